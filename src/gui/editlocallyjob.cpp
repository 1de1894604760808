/*
 * Carries one edit request from a relative path to an opened local file, as a chain of steps that
 * call each other or wait for a signal. The path is mapped to a sync folder and the parent's
 * server data is fetched; then a sync limited to one item runs if the journal calls for it, a
 * server lock is requested where the account offers locks, and the desktop opens the file. The
 * steps share the chosen folder, the derived paths and the parent item, so their order matters:
 * later steps read what earlier ones stored.
 */
#include "editlocallyjob.h"

#include "account.h"
#include "capabilities.h"
#include "common/syncjournaldb.h"
#include "editlocallymanager.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "syncengine.h"
#include "systray.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QThreadPool>

#include <algorithm>

namespace TLN {

Q_LOGGING_CATEGORY(lcEditLocallyJob, "corvath.gui.editlocallyjob", QtInfoMsg)

namespace {
// These texts are translated through EditLocallyJob::tr, so free functions share the translation
// context of the class.
QString setupFailed()
{
    return EditLocallyJob::tr("Could not start editing locally.");
}

QString syncFailed()
{
    return EditLocallyJob::tr("An error occurred trying to synchronise the file to edit locally.");
}

QString notFoundText()
{
    return EditLocallyJob::tr("Could not find a file for local editing. Make sure it is not excluded via selective sync.");
}

QString lockDurationText(int minutes)
{
    return EditLocallyJob::tr("Lock will last for %1 minutes. You can also unlock this file manually once you are finished editing.")
        .arg(minutes);
}

/// Whether `path` lies strictly inside the folder `root` ("…/"), after resolving links.
bool liesInside(const QString &path, const QString &root)
{
    // canonicalFilePath resolves links and returns an empty string for a path that does not exist,
    // so a missing file or root counts as not inside.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonical.isEmpty() || canonicalRoot.isEmpty())
        return false;
    // The canonical root has lost its trailing slash. Without putting it back,
    // "/home/u/Sync2/a.txt" would pass as lying in "/home/u/Sync". A root of "/" already ends in
    // one.
    if (!canonicalRoot.endsWith(QLatin1Char('/')))
        canonicalRoot += QLatin1Char('/');
    return canonical.startsWith(canonicalRoot) && canonical.size() > canonicalRoot.size();
}
} // namespace

EditLocallyJob::EditLocallyJob(const AccountStatePtr &accountState, const QString &relPath, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _relPath(relPath)
{
    // callShowError is emitted from a pool thread in openFile. The queued connection moves the
    // call to the thread of the job, where dialogs and message boxes may be used.
    connect(this, &EditLocallyJob::callShowError, this, &EditLocallyJob::showError, Qt::QueuedConnection);
    _lockTimeout.setSingleShot(true);
    _lockTimeout.setInterval(lockTimeoutMsecs);
    // A server that stays silent counts as a failed lock, and that path still opens the file. The
    // timer is stopped in fileLockProcedureComplete.
    connect(&_lockTimeout, &QTimer::timeout, this, [this] {
        qCWarning(lcEditLocallyJob) << "No answer to the lock request for" << _relPath << "in time";
        fileLockError(tr("The server did not answer the lock request in time."));
    });
}

// Connect to `error` and `finished` before calling this: a bad argument or an unknown folder emits
// `error` before the call returns.
void EditLocallyJob::startSetup()
{
    if (_relPath.isEmpty() || !_accountState) {
        qCWarning(lcEditLocallyJob) << "Could not start setup."
                                    << "relPath:" << _relPath << "accountState:" << bool(_accountState);
        return showError(setupFailed(), tr("An error occurred during setup."));
    }
    // "Docs/a.txt" gives "a.txt". A path ending in a slash gives an empty name, which
    // startEditLocally turns into an error.
    _fileName = _relPath.split(QLatin1Char('/')).last();
    Systray::instance()->createEditFileLocallyLoadingDialog(_fileName);
    findAfolderAndConstructPaths();
}

// Walks the folder map in its order and returns the first match, or null when no folder of this
// user holds the path.
Folder *EditLocallyJob::folderForRelativePath(const QString &relPath, const QString &userId)
{
    if (relPath.isEmpty() || !FolderMan::instance())
        return nullptr;
    const Folder::Map folders = FolderMan::instance()->map();
    const QStringList segments = relPath.split(QLatin1Char('/'));
    const auto ownedByUser = [&userId](Folder *folder) {
        return folder->accountState() && folder->accountState()->account()
            && folder->accountState()->account()->userIdAtHostWithPort() == userId;
    };
    // A bare file name such as "a.txt" sits directly in the user's root, so only a folder that
    // syncs "/" can hold it. A path with a leading slash splits into two segments and takes the
    // general way below.
    if (segments.size() == 1) {
        for (Folder *folder : folders) {
            if (folder->remotePath() == QLatin1String("/") && ownedByUser(folder))
                return folder;
        }
        return nullptr;
    }
    const QString slashed = relPath.startsWith(QLatin1Char('/')) ? relPath : QLatin1Char('/') + relPath;
    for (Folder *folder : folders) {
        // A whole-segment prefix: the folder "/Doc" holds nothing of "/Docs/a.txt".
        const QString remote = folder->remotePathTrailingSlash();
        if (!(remote == QLatin1String("/") || slashed.startsWith(remote)) || !ownedByUser(folder))
            continue;
        // The block list names paths below the folder's own root.
        const QString inFolder = slashed.mid(remote.size());
        // With the remote "/Docs/", "/Docs/sub/a.txt" becomes "sub/a.txt" (6 characters cut), and
        // a block list entry "sub/" then excludes it. The search goes on after an exclusion, since
        // another folder may sync the same path.
        bool ok = false;
        const QStringList blocked = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        const bool excluded = std::any_of(blocked.cbegin(), blocked.cend(), [&inFolder](const QString &entry) {
            return !entry.isEmpty() && inFolder.startsWith(entry);
        });
        if (excluded)
            continue;
        return folder;
    }
    return nullptr;
}

// Cuts the folder's remote path off the request path: for the remote "/Docs/" the prefix is
// "Docs/", so "Docs/sub/a.txt" becomes "sub/a.txt". That is the form in which the journal and the
// sync items name a file.
QString EditLocallyJob::pathRelativeToFolderRoot() const
{
    if (!_folderForFile)
        return {};
    const QString remote = _folderForFile->remotePathTrailingSlash();
    if (remote == QLatin1String("/"))
        return _relPath;
    const QString prefix = remote.mid(1);
    return _relPath.startsWith(prefix) ? _relPath.mid(prefix.size()) : _relPath;
}

// Fills in the folder, the path inside it and the parent path, then either fetches the parent's
// data or skips that step.
void EditLocallyJob::findAfolderAndConstructPaths()
{
    _folderForFile = folderForRelativePath(_relPath, _accountState->account()->userIdAtHostWithPort());
    if (!_folderForFile)
        return showError(notFoundText(), _relPath);
    _relativePathToRemoteRoot = pathRelativeToFolderRoot();
    if (_relativePathToRemoteRoot.isEmpty()) {
        qCWarning(lcEditLocallyJob) << "_relativePathToRemoteRoot is empty for" << _relPath;
        return showError(notFoundText(), _relPath);
    }
    const QStringList segments = _relativePathToRemoteRoot.split(QLatin1Char('/'));
    // "sub/a.txt" has the parent "sub", while "a.txt" has "/", the marker for the folder's root
    // that the later steps test for. A path like "/a.txt" in a root folder yields an empty parent
    // and ends in the error below.
    _parentRelativePath = segments.size() < 2 ? QStringLiteral("/") : segments.mid(0, segments.size() - 1).join(QLatin1Char('/'));
    if (_parentRelativePath.isEmpty())
        return showError(notFoundText(), _relPath);
    // A file in the folder's root has no parent item to look up, so the listing is left out and
    // _fileParentItem stays null.
    if (_parentRelativePath == QLatin1String("/"))
        proceedWithSetup();
    else
        fetchRemoteFileParentInfo();
}

void EditLocallyJob::fetchRemoteFileParentInfo()
{
    if (_parentRelativePath == QLatin1String("/")) {
        qCWarning(lcEditLocallyJob) << "LsColJob must only be used for nested folders.";
        return showError(setupFailed(), tr("An error occurred during data retrieval."));
    }
    // For the remote "/Docs/" and the parent "sub" this lists "/Docs/sub". The parent path is
    // relative to the sync folder, not to the user's root, hence the prefix.
    const QString listingPath = QDir::cleanPath(_folderForFile->remotePathTrailingSlash() + _parentRelativePath);
    auto *job = new LsColJob(_accountState->account(), listingPath);
    job->setProperties({ QByteArrayLiteral("resourcetype"), QByteArrayLiteral("getlastmodified"),
        QByteArrayLiteral("getetag"), QByteArray(DavNamespace::Pl) + ":size", QByteArray(DavNamespace::Pl) + ":id",
        QByteArray(DavNamespace::Pl) + ":permissions", QByteArray(DavNamespace::Pl) + ":checksums",
        QByteArray(DavNamespace::Cv) + ":is-mount-root" });
    // The entries arrive through the first signal and fill _fileParentItem before the finish
    // signal lets the setup go on. If no entry matched, proceedWithSetup finds the item missing
    // and reports it.
    connect(job, &LsColJob::directoryListingIterated, this, &EditLocallyJob::slotDirectoryListingIterated);
    connect(job, &LsColJob::finishedWithoutError, this, &EditLocallyJob::proceedWithSetup);
    connect(job, &LsColJob::finishedWithError, this, &EditLocallyJob::slotLsColJobFinishedWithError);
    job->start();
}

void EditLocallyJob::slotDirectoryListingIterated(const QString &name, const QMap<QString, QString> &properties)
{
    if (_parentRelativePath == QLatin1String("/")) {
        qCWarning(lcEditLocallyJob) << "LsColJob must only be used for nested folders.";
        return showError(setupFailed(), tr("An error occurred during data retrieval."));
    }
    // The job is needed to end its own connection further down, and sender() gives it only while
    // this slot runs from a signal; a direct call ends in an error.
    auto *job = qobject_cast<LsColJob *>(sender());
    if (!job) {
        qCWarning(lcEditLocallyJob) << "Must call slotDirectoryListingIterated from a signal.";
        return showError(setupFailed(), tr("An error occurred during data retrieval."));
    }
    // The listing also reports what the folder contains. Entries whose name does not end with the
    // parent path are passed over.
    if (!name.endsWith(_parentRelativePath))
        return;
    QString path = name;
    const QString davPath = _accountState->account()->davPath();
    const qsizetype davAt = path.indexOf(davPath);
    // What follows the dav path is relative to the user's root. With the remote prefix "Docs/", a
    // remaining "Docs/sub" becomes "sub", which matches the parent's key in the journal.
    path = davAt < 0 ? path : path.mid(davAt + davPath.size());
    const QString remotePrefix = _folderForFile->remotePathTrailingSlash().mid(1);
    if (path.startsWith(remotePrefix))
        path = path.mid(remotePrefix.size());
    // The first match settles the parent; further entries must not replace it.
    disconnect(job, &LsColJob::directoryListingIterated, this, &EditLocallyJob::slotDirectoryListingIterated);
    _fileParentItem = SyncFileItem::fromProperties(path, properties,
        _accountState->account()->serverHasMountRootProperty() ? RemotePermissions::UseMountRootProperty
                                                                : RemotePermissions::IgnoreMountRootProperty);
}

void EditLocallyJob::slotLsColJobFinishedWithError(QNetworkReply *reply)
{
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    const bool isXml = contentType.contains(QLatin1String("application/xml; charset=utf-8"))
        || contentType.contains(QLatin1String("application/xml; charset=\"utf-8\""))
        || contentType.contains(QLatin1String("text/xml; charset=utf-8"))
        || contentType.contains(QLatin1String("text/xml; charset=\"utf-8\""));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qCWarning(lcEditLocallyJob) << "LSCOL job error" << reply->errorString() << status << reply->error();
    // A reply without a network error can still fail because it is not XML, and errorString would
    // not tell that. This text goes to the log only; the user gets the general message below.
    const QString errorText = reply->error() == QNetworkReply::NoError && !isXml
        ? tr("Server error: PROPFIND reply is not XML formatted!")
        : reply->errorString();
    qCWarning(lcEditLocallyJob) << "Could not proceed with setup as file PROPFIND job has failed." << status << errorText;
    showError(tr("Could not find a remote file info for local editing. Make sure its path is valid."), _relPath);
}

// A null or empty item is acceptable only for the folder's root, where no listing was made.
bool EditLocallyJob::hasValidParentItem() const
{
    return (_fileParentItem && !_fileParentItem->isEmpty()) || _parentRelativePath == QLatin1String("/");
}

void EditLocallyJob::proceedWithSetup()
{
    // The folder is looked up again because it may have been removed or its block list changed
    // while the listing was under way.
    _folderForFile = folderForRelativePath(_relPath, _accountState->account()->userIdAtHostWithPort());
    if (!_folderForFile)
        return showError(notFoundText(), _relPath);
    if (!hasValidParentItem()) {
        return showError(
            tr("Could not find a file for local editing. Make sure its path is valid and it is synced locally."), _relPath);
    }
    _localFilePath = _folderForFile->path() + _relativePathToRemoteRoot;
    startEditLocally();
}

// Ends the setup and makes sure that no other sync run is active in the folder before the
// single-item sync is prepared.
void EditLocallyJob::startEditLocally()
{
    if (_fileName.isEmpty() || _localFilePath.isEmpty() || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "Could not start to edit locally."
                                    << "fileName:" << _fileName << "localFilePath:" << _localFilePath
                                    << "folderForFile:" << _folderForFile;
        return showError(setupFailed(), tr("An error occurred during setup."));
    }
    if (!_folderForFile->isBusy())
        return startSyncBeforeOpening();
    // Connected before the running sync is told to stop, so that its end cannot be missed. The
    // handler runs once: it clears the member first, because startSyncBeforeOpening may store its
    // own connection there.
    _syncFinishedConnection = connect(_folderForFile, &Folder::syncFinished, this, [this] {
        disconnect(_syncFinishedConnection);
        _syncFinishedConnection = {};
        startSyncBeforeOpening();
    });
    _folderForFile->setSilenceErrorsUntilNextSync(true);
    _folderForFile->slotTerminateSync();
    // The interrupted run is made up for by openFileFinished, which starts a normal sync of the
    // folder.
    _syncFolderAfterOpening = true;
}

// Removes the journal's error entry for the parent folder, if there is one, before the sync. A
// false result makes the caller give up; a file in the folder's root has no parent entry to remove
// and counts as success.
bool EditLocallyJob::eraseBlacklistRecordForItem()
{
    if (!_folderForFile || !hasValidParentItem()) {
        qCWarning(lcEditLocallyJob) << "_folderForFile or _fileParentItem is invalid!";
        return false;
    }
    if (!_fileParentItem && _parentRelativePath == QLatin1String("/"))
        return true;
    // The journal entry is changed only between runs. startEditLocally has waited for a running
    // sync to end, so a busy folder here means that another run has begun since.
    if (_folderForFile->isBusy()) {
        qCWarning(lcEditLocallyJob) << "_folderForFile is syncing";
        return false;
    }
    SyncJournalDb *journal = _folderForFile->journalDb();
    if (journal->errorBlacklistEntry(_fileParentItem->_file).isValid())
        journal->wipeErrorBlacklistEntry(_fileParentItem->_file);
    return true;
}

// Compares the parent's server data with the journal. Besides giving the answer, it sets the
// direction and instruction of _fileParentItem, which startSingleItemSync hands to the sync
// engine, so it has to run before that call.
bool EditLocallyJob::isParentSyncNeeded()
{
    if (_parentRelativePath == QLatin1String("/") || !_fileParentItem || _fileParentItem->isEmpty())
        return true;
    SyncJournalDb *journal = _folderForFile->journalDb();
    SyncJournalFileRecord parentRecord;
    // The parent folder has not been synced yet, so it is to be created locally along with the
    // file.
    if (!journal->getFileRecord(_fileParentItem->_file, &parentRecord) || !parentRecord.isValid()) {
        _fileParentItem->_direction = SyncFileItem::Down;
        _fileParentItem->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
        return true;
    }
    if (parentRecord._etag != _fileParentItem->_etag && parentRecord._modtime != _fileParentItem->_modtime) {
        _fileParentItem->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        // The newer side wins: a journal time of 100 against 200 on the server means Down, 200
        // against 100 means Up.
        _fileParentItem->_direction = parentRecord._modtime < _fileParentItem->_modtime ? SyncFileItem::Down : SyncFileItem::Up;
        return true;
    }
    _fileParentItem->_direction = SyncFileItem::Down;
    _fileParentItem->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA;
    SyncJournalFileRecord fileRecord;
    // With the parent settled, the file's own record decides: a valid one means that it was synced
    // before and can be opened without a run.
    return !(journal->getFileRecord(_relativePathToRemoteRoot, &fileRecord) && fileRecord.isValid());
}

// Used twice: to bring the file in before opening, and after a granted lock so that discovery
// reports the file with its lock data. The options must be set before the sync is forced, as the
// run works from them.
void EditLocallyJob::startSingleItemSync()
{
    _folderForFile->syncEngine().setSingleItemDiscoveryOptions({ _parentRelativePath, _relativePathToRemoteRoot, _fileParentItem });
    FolderMan::instance()->forceSyncForFolder(_folderForFile);
}

// Goes straight to processLocalItem if no sync is needed. Otherwise discovery, completion and the
// end of the run are watched, and these connections must exist before the run starts.
void EditLocallyJob::startSyncBeforeOpening()
{
    if (!eraseBlacklistRecordForItem())
        return showError(setupFailed(), syncFailed());
    if (!isParentSyncNeeded())
        return processLocalItem();
    SyncEngine *engine = &_folderForFile->syncEngine();
    connect(engine, &SyncEngine::itemDiscovered, this, &EditLocallyJob::slotItemDiscovered);
    // A run that never reports the file (it is gone from the server, say) must not leave the
    // job waiting for ever: once the run has ended, a file that is there is opened all the same.
    _syncFinishedConnection = connect(_folderForFile, &Folder::syncFinished, this, [this, engine] {
        disconnect(_syncFinishedConnection);
        _syncFinishedConnection = {};
        // At most one of the two item connections exists at a time, as the second is made when the
        // first is dropped. If neither is left, the file has been dealt with already and must not
        // be processed again.
        if (!disconnect(engine, &SyncEngine::itemDiscovered, this, &EditLocallyJob::slotItemDiscovered)
            && !disconnect(engine, &SyncEngine::itemCompleted, this, &EditLocallyJob::slotItemCompleted))
            return;
        if (!QFileInfo::exists(_folderForFile->path() + _relativePathToRemoteRoot)) {
            qCWarning(lcEditLocallyJob) << "The sync run did not bring" << _relPath;
            return showError(setupFailed(), syncFailed());
        }
        processLocalItem();
    });
    startSingleItemSync();
}

// Waits for the requested file among the discovered items, then switches from watching discovery
// to watching completion.
void EditLocallyJob::slotItemDiscovered(const SyncFileItemPtr &item)
{
    if (!item || item->isEmpty()) {
        qCWarning(lcEditLocallyJob) << "invalid item";
        return showError(setupFailed(), syncFailed());
    }
    if (item->_file != _relativePathToRemoteRoot)
        return;
    SyncEngine *engine = &_folderForFile->syncEngine();
    disconnect(engine, &SyncEngine::itemDiscovered, this, &EditLocallyJob::slotItemDiscovered);
    // An item with nothing to transfer is treated as completed at once, so the job does not wait
    // for a completion signal.
    if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NONE)
        return slotItemCompleted(item);
    connect(engine, &SyncEngine::itemCompleted, this, &EditLocallyJob::slotItemCompleted);
}

void EditLocallyJob::slotItemCompleted(const SyncFileItemPtr &item)
{
    // Unlike in discovery, an empty item does not end the job here; the handler for the end of the
    // run still covers the file.
    if (!item || item->isEmpty()) {
        qCWarning(lcEditLocallyJob) << "invalid item";
        return;
    }
    if (item->_file != _relativePathToRemoteRoot)
        return;
    SyncEngine *engine = &_folderForFile->syncEngine();
    disconnect(engine, &SyncEngine::itemCompleted, this, &EditLocallyJob::slotItemCompleted);
    disconnect(engine, &SyncEngine::itemDiscovered, this, &EditLocallyJob::slotItemDiscovered);
    // Drops the end-of-run handler too, so that the file goes on to processLocalItem once.
    disconnect(_syncFinishedConnection);
    _syncFinishedConnection = {};
    processLocalItem();
}

void EditLocallyJob::processLocalItem()
{
    // Nothing is locked for a file that will not be opened: what the folder holds under that
    // name must be the file itself, not a link out of the folder.
    if (!liesInside(_localFilePath, _folderForFile->path())) {
        qCWarning(lcEditLocallyJob) << "Not opening" << _localFilePath << "which does not lie inside" << _folderForFile->path();
        return showError(setupFailed(), tr("Invalid local file path."));
    }
    SyncJournalFileRecord record;
    _folderForFile->journalDb()->getFileRecord(_relativePathToRemoteRoot, &record);
    // Directories, and accounts without file locking, go straight to opening with no lock and no
    // notification.
    if (record._type == LowSyncEnums::ItemTypeDirectory || !_accountState->account()->capabilities().filesLockAvailable())
        return openFile();
    lockFile(QString::fromUtf8(record._etag));
}

// Asks the server for a lock on the file. Success is reported by a later sync item that shows the
// file as locked, not by the server's answer itself.
void EditLocallyJob::lockFile(const QString &etag)
{
    const AccountPtr account = _accountState->account();
    if (account->fileLockStatus(_folderForFile->journalDb(), _relativePathToRemoteRoot) == SyncFileItem::LockStatus::LockedItem)
        return fileAlreadyLocked();

    SyncEngine *engine = &_folderForFile->syncEngine();
    const auto lockedItemSeen = [this](const SyncFileItemPtr &item) {
        if (item && item->_file == _relativePathToRemoteRoot && item->_locked == SyncFileItem::LockStatus::LockedItem)
            fileLockSuccess(item);
    };
    // Both signals are watched because the lock may show up at discovery or at completion.
    // fileLockProcedureComplete ends these connections, so only the first report counts.
    _folderSignalConnections.append(connect(engine, &SyncEngine::itemCompleted, this, lockedItemSeen));
    _folderSignalConnections.append(connect(engine, &SyncEngine::itemDiscovered, this, lockedItemSeen));
    // The account answers every lock request of every folder through the same signals, naming no
    // file: the first answer after this file's lock left the work in progress is this file's.
    const auto takeAnswer = [this, account = account.data(), path = serverPath()] {
        // While the request for this path is still in progress, the answer belongs to another
        // file, and both connections stay in place.
        if (account->isLockStatusChangeInprogress(path, SyncFileItem::LockStatus::LockedItem))
            return false;
        disconnect(_lockSuccessConnection);
        disconnect(_lockErrorConnection);
        return true;
    };
    // A granted lock starts another single-item sync, which brings the new lock data to the
    // handlers above.
    _lockSuccessConnection = connect(account.data(), &Account::lockFileSuccess, this, [this, takeAnswer] {
        if (takeAnswer())
            startSingleItemSync();
    });
    _lockErrorConnection
        = connect(account.data(), &Account::lockFileError, this, [this, takeAnswer](const QString &message) {
              if (takeAnswer())
                  fileLockError(message);
          });
    _folderSignalConnections.append(_lockSuccessConnection);
    _folderSignalConnections.append(_lockErrorConnection);
    // Started before the request is sent, and it keeps running through the sync that follows a
    // granted lock.
    _lockTimeout.start();
    account->setLockFileState(serverPath(), _folderForFile->remotePathTrailingSlash(), _folderForFile->path(), etag,
        _folderForFile->journalDb(), SyncFileItem::LockStatus::LockedItem, SyncFileItem::LockOwnerType::TokenLock);
}

int EditLocallyJob::lockMinutesRemaining(qint64 lockTime, qint64 lockTimeout)
{
    // A lock taken at 1000 for 1800 seconds has 1799 left at 1001, which gives 29 minutes;
    // anything under a minute gives 0.
    const qint64 remaining = lockTime + lockTimeout - QDateTime::currentSecsSinceEpoch();
    return remaining > 0 ? int(remaining / 60) : 0;
}

void EditLocallyJob::fileAlreadyLocked()
{
    // No sync item is at hand here, so the lock times come from the journal record.
    SyncJournalFileRecord record;
    _folderForFile->journalDb()->getFileRecord(_relativePathToRemoteRoot, &record);
    const int minutes = lockMinutesRemaining(record._lockInfo._lockTime, record._lockInfo._lockTimeout);
    fileLockProcedureComplete(tr("File %1 already locked.").arg(_fileName), lockDurationText(minutes), true);
}

void EditLocallyJob::fileLockSuccess(const SyncFileItemPtr &item)
{
    qCDebug(lcEditLocallyJob) << "File lock succeeded, showing notification" << _relPath;
    const int minutes = lockMinutesRemaining(item->_lockTime, item->_lockTimeout);
    fileLockProcedureComplete(tr("File %1 now locked.").arg(_fileName), lockDurationText(minutes), true);
}

void EditLocallyJob::fileLockError(const QString &errorMessage)
{
    qCWarning(lcEditLocallyJob) << "File lock failed, showing notification" << _relPath << errorMessage;
    fileLockProcedureComplete(tr("File %1 could not be locked.").arg(_fileName), errorMessage, false);
}

// Success, failure, time-out and an existing lock all meet here, and the file is opened in each
// case. The timer and the connections are ended first, or a late answer or sync report could open
// the file a second time.
void EditLocallyJob::fileLockProcedureComplete(const QString &notificationTitle, const QString &notificationMessage, bool success)
{
    _lockTimeout.stop();
    EditLocallyManager::showNotification(notificationTitle, notificationMessage,
        success ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
    disconnectFolderSignals();
    openFile();
}

void EditLocallyJob::disconnectFolderSignals()
{
    // Some of these connections may have ended already, such as the two for the account's answers;
    // disconnecting them again has no effect.
    for (const auto &connection : std::as_const(_folderSignalConnections))
        disconnect(connection);
}

// Checks the path again, because a lock request may have taken up to a minute since
// processLocalItem and the file may have been replaced by a link.
void EditLocallyJob::openFile()
{
    if (_localFilePath.isEmpty()) {
        qCWarning(lcEditLocallyJob) << "Could not edit locally. Invalid local file path.";
        return showError(setupFailed(), tr("Invalid local file path."));
    }
    // What the desktop opens must be the synced file itself, not where a link in the folder
    // points to.
    if (!liesInside(_localFilePath, _folderForFile->path())) {
        qCWarning(lcEditLocallyJob) << "Not opening" << _localFilePath << "which does not lie inside" << _folderForFile->path();
        return showError(setupFailed(), tr("Invalid local file path."));
    }
    const QUrl url = QUrl::fromLocalFile(_localFilePath);
    const QString fileName = _fileName;
    // openUrl runs on a pool thread, so the event loop keeps going while the desktop takes over.
    // The worker uses copies of the URL and the name, and its result returns to the job's thread
    // through queued calls.
    QThreadPool::globalInstance()->start([this, url, fileName] {
        const bool opened = QDesktopServices::openUrl(url);
        if (!opened)
            Q_EMIT callShowError(tr("Could not open %1").arg(fileName), tr("Please try again."));
        QMetaObject::invokeMethod(this, [this, opened] { openFileFinished(opened); }, Qt::QueuedConnection);
    });
}

void EditLocallyJob::openFileFinished(bool opened)
{
    Q_UNUSED(opened);
    Systray::instance()->destroyEditFileLocallyLoadingDialog();
    // Only needed if startEditLocally stopped a running sync; the folder pointer becomes null if
    // the folder has been deleted meanwhile.
    if (_syncFolderAfterOpening && _folderForFile)
        _folderForFile->startSync();
    Q_EMIT finished();
}

void EditLocallyJob::showError(const QString &message, const QString &informativeText)
{
    Systray::instance()->destroyEditFileLocallyLoadingDialog();
    EditLocallyManager::showError(message, informativeText);
    // Emitted last, because the manager drops its reference to the job on this signal. Callers
    // return right after showError, so no further step runs.
    Q_EMIT error(message, informativeText);
}

} // namespace TLN
