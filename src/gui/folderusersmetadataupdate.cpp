#include "folderusersmetadataupdate.h"

#include <QTimer>

namespace TLN {

namespace {
FolderUsersMetadataUpdate::Factory &factory()
{
    static FolderUsersMetadataUpdate::Factory f;
    return f;
}
} // namespace

FolderUsersMetadataUpdate *FolderUsersMetadataUpdate::create(const Request &request, QObject *parent)
{
    if (factory())
        return factory()(request, parent);
    return new FolderUsersMetadataUpdate(request, parent);
}

void FolderUsersMetadataUpdate::setFactory(Factory f)
{
    factory() = std::move(f);
}

FolderUsersMetadataUpdate::FolderUsersMetadataUpdate(const Request &request, QObject *parent)
    : QObject(parent)
    , _request(request)
{ }

void FolderUsersMetadataUpdate::start(bool keepLock)
{
    Q_UNUSED(keepLock);
    // Without an encrypted-metadata implementation the update cannot start; report it as such
    // from the event loop, as a real update would.
    QTimer::singleShot(0, this, [this] {
        Q_EMIT finished(-1, tr("Error updating metadata for a folder %1").arg(path()));
    });
}

QString FolderUsersMetadataUpdate::path() const
{
    QString p = _request.path;
    while (p.startsWith(QLatin1Char('/')))
        p.remove(0, 1);
    return p;
}

} // namespace TLN
