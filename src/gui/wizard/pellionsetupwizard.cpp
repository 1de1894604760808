#include "wizard/pellionsetupwizard.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcPellionSetupWizard, "corvath.gui.wizard", QtInfoMsg)

void PellionSetupWizard::runWizard(QObject *receiver, const char *member, QWidget *parent)
{
    Q_UNUSED(receiver);
    Q_UNUSED(member);
    Q_UNUSED(parent);
    qCInfo(lcPellionSetupWizard) << "Running the account wizard";
}

bool PellionSetupWizard::bringWizardToFrontIfVisible()
{
    return false;
}

} // namespace TLN
