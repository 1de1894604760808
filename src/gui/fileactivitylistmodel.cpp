/*
 * Finds the server's file id for a local path in the sync journal and requests the activities for
 * that id. A new path or an account state signal runs load(), which clears the rows and the id
 * before it looks anything up, so a failed lookup cannot leave the previous item's id behind.
 * startFetchJob() sends nothing until an id is known and the account is connected.
 */
#include "fileactivitylistmodel.h"

#include "account.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "sharemanager.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcFileActivityListModel, "corvath.gui.fileactivitylistmodel", QtInfoMsg)

namespace TLN {

FileActivityListModel::FileActivityListModel(QObject *parent)
    : ActivityListModel(parent)
{
    setDisplayActions(false);
    // A path may be set before there is an account. load() then returns at once, and this signal
    // runs it again later.
    connect(this, &ActivityListModel::accountStateChanged, this, &FileActivityListModel::load);
}

void FileActivityListModel::setLocalPath(const QString &localPath)
{
    if (localPath == _localPath)
        return;
    _localPath = localPath;
    Q_EMIT localPathChanged();
    load();
}

void FileActivityListModel::load()
{
    if (!accountState() || _localPath.isEmpty() || currentlyFetching())
        return;
    // Another item's or another account's rows never stay under this one.
    slotRemoveAccount();
    _fileId = -1;
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(_localPath) : nullptr;
    if (!folder) {
        qCWarning(lcFileActivityListModel) << "Invalid folder for localPath:" << _localPath
                                           << "will not load activity list model.";
        return;
    }
    const QString relativePath = folderRelativePath(*folder, _localPath);
    SyncJournalFileRecord record;
    // A failed journal query and a record that is not valid end the same way: the id stays -1 and
    // nothing is requested.
    if (!folder->journalDb()->getFileRecord(relativePath, &record) || !record.isValid()) {
        qCWarning(lcFileActivityListModel) << "Invalid file record for path:" << _localPath
                                           << "will not load activity list model.";
        return;
    }
    bool ok = false;
    // Leading zeros do no harm: "00000042" gives 42. Empty text, other characters or a number
    // beyond 64 bits clear ok.
    const qint64 id = QString::fromLatin1(record.numericFileId()).toLongLong(&ok);
    // Not a number: nothing is sent rather than the activities of file 0.
    _fileId = ok && id >= 0 ? id : -1;
    if (_fileId < 0) {
        qCWarning(lcFileActivityListModel) << "No numeric file id for path:" << _localPath;
        return;
    }
    slotRefreshActivity();
}

void FileActivityListModel::startFetchJob()
{
    if (!accountState() || !accountState()->isConnected() || _fileId == -1 || currentlyFetching())
        return;
    // Set before the job starts, so that another call made while the request is running stops at
    // the check above.
    setAndRefreshCurrentlyFetching(true);
    auto job = new JsonApiJob(accountState()->account(), QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity/filter"), this);
    connect(job, &JsonApiJob::jsonReceived, this, &FileActivityListModel::activitiesReceived);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("sort"), QStringLiteral("asc"));
    query.addQueryItem(QStringLiteral("object_type"), QStringLiteral("files"));
    query.addQueryItem(QStringLiteral("object_id"), QString::number(_fileId));
    job->addQueryParams(query);
    // Set before the answer arrives, as this one request carries no paging parameters and asks for
    // everything at once.
    setDoneFetching(true);
    setHideOldActivities(true);
    job->start();
}

} // namespace TLN
