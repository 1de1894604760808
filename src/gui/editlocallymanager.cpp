#include "editlocallymanager.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcEditLocallyManager, "corvath.gui.editlocallymanager", QtInfoMsg)

EditLocallyManager *EditLocallyManager::instance()
{
    static EditLocallyManager *manager = new EditLocallyManager;
    return manager;
}

void EditLocallyManager::handleRequest(const QUrl &url)
{
    // The URL carries a token that opens the file; it stays out of the log.
    qCInfo(lcEditLocallyManager) << "Edit-locally request for" << url.host() << "not handled yet";
}

} // namespace TLN
