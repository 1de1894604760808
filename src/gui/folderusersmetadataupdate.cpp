/*
 * Makes and runs updates of an encrypted folder's user list. create asks the replaceable factory
 * or builds the default object, whose start hands the request to an
 * UpdateE2eeFolderUsersMetadataJob and passes that job's result on through finished.
 */
#include "folderusersmetadataupdate.h"

#include "updatee2eefolderusersmetadatajob.h"

#include <QTimer>

namespace TLN {

namespace {
// The function-local static is built on first use, so setFactory works even during static
// initialisation. The factory is shared by the whole process.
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
    const auto operation =
        _request.operation == Add ? UpdateE2eeFolderUsersMetadataJob::Add : UpdateE2eeFolderUsersMetadataJob::Remove;
    // The job lives at most as long as this update; once it has unlocked the folder it goes itself.
    auto job = new UpdateE2eeFolderUsersMetadataJob(_request.account, _request.journal, _request.syncFolderRemotePath,
        operation, path(), _request.folderUserId, _request.certificate, this);
    // The data is handed over here, so setUserData has to be called before start. The connection
    // below likewise precedes the job's start, so an immediate result is not lost.
    job->setUserData(_userData);
    connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this,
        [this](int code, const QString &message) { Q_EMIT finished(code, message); });
    job->start(keepLock);
}

QString FolderUsersMetadataUpdate::path() const
{
    QString p = _request.path;
    // Strips every leading slash, so "//a/b" becomes "a/b" and "/" becomes empty.
    while (p.startsWith(QLatin1Char('/')))
        p.remove(0, 1);
    return p;
}

} // namespace TLN
