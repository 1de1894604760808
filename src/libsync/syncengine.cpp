/*
 * Takes a sync of one folder pair from its first checks through discovery and reconciliation to
 * propagation and clean-up. startSync() makes the checks and startDiscovery() sets up the phase,
 * whose items come back through slotItemDiscovered(): plain metadata changes of files are settled
 * there, the rest gathers in path order in _runItems. slotDiscoveryFinished() may wait for an
 * answer about mass deletions before finishSync() moves the items into a propagator, whose queued
 * finished signal leads to finalize(). That releases the per-run state and the running flag shared
 * by the engines. Timers for delayed runs and the memory of touched files outlive single runs.
 */
#include "syncengine.h"

#include "account.h"
#include "asserts.h"
#include "capabilities.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "encryptionhelper.h"
#include "configfile.h"
#include "deletejob.h"
#include "discovery.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "lowsync_exclude.h"
#include "pellionpropagator.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "platform/placeholderstate.h"
#include "vfs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QSslSocket>

#include <algorithm>
#include <limits>
#include <optional>

namespace TLN {

Q_LOGGING_CATEGORY(lcEngine, "corvath.sync.engine", QtInfoMsg)

bool SyncEngine::s_anySyncRunning = false;
std::chrono::milliseconds SyncEngine::minimumFileAgeForUpload(2000);

namespace {

// Delays are grouped by whole multiples of this: 61 s and 119 s both give 1 and share a run, 120 s
// gives 2 and gets another.
constexpr qint64 scheduledSyncBucketSeconds = 60;
// Folders found sooner than this after the last reported one are not reported, so that a tree of
// many small folders does not flood the listeners with progress signals.
constexpr int folderProgressThrottleMs = 200;
// Age up to which wasFileTouched() still answers yes. Older entries are dropped as new ones come
// in.
constexpr qint64 touchedFileMemoryMs = 3000;
// Counts from the end of a run and is stopped by the start of the next one, so the list is emptied
// this way only when no run followed in time.
constexpr int clearTouchedFilesDelayMs = 30000;
// A delayed run that comes due while a sync is running tries again this much later.
constexpr int busyRetryDelayMs = 2000;
// Less room than this where the journal lives is taken as the reason it cannot be written.
constexpr qint64 journalRoomBytes = 1024 * 1024;

/// Items are kept in path order with "/" before every other character, so that a directory
/// comes right before its contents.
bool itemLessThan(const SyncFileItemPtr &a, const SyncFileItemPtr &b)
{
    // Plain character order would put "a.txt" between "a" and "a/b", since "." comes before "/" in
    // Unicode. Here the order is "a", "a/b", "a.txt", and the contents of "a" stay next to it.
    const QString da = a->destination();
    const QString db = b->destination();
    const qsizetype n = std::min(da.size(), db.size());
    for (qsizetype i = 0; i < n; ++i) {
        const QChar ca = da.at(i);
        const QChar cb = db.at(i);
        if (ca == cb)
            continue;
        if (ca == QLatin1Char('/'))
            return true;
        if (cb == QLatin1Char('/'))
            return false;
        return ca.unicode() < cb.unicode();
    }
    // One path is the beginning of the other: the shorter one, the parent, goes first. Equal paths
    // give false, as a strict ordering has to.
    return da.size() < db.size();
}

bool isFileTransferInstruction(int instruction)
{
    // These are the instructions that may move a file's content, and so the ones for which partial
    // transfer data in the journal is still of use.
    return instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW
        || instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT
        || instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC
        || instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE;
}

bool isReadOnlyByPermissions(const SyncFileItem &item)
{
    // Null permissions are not read as a ban on writing: a file that came without any counts as
    // writable.
    return !item._remotePerm.isNull() && !item._remotePerm.hasPermission(RemotePermissions::CanWrite);
}

// A transfer held back by an earlier error waits out its delay with the version it was cut off
// at (a new version ends the delay): a download's partial file and an upload's chunks on the
// server are what the retry continues from.
bool isHeldBackTransfer(const SyncFileItem &item, SyncFileItem::Direction direction)
{
    // checkErrorBlacklisting() overwrites the instruction with IGNORE but leaves the direction
    // alone, so direction and status together are what still identify such a transfer.
    return item._direction == direction && item._instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE
        && item._status == SyncFileItem::BlacklistedError;
}

/// Whether a path is one of the files the run transfers in `direction`. The set of those paths
/// is built on the first question only: the tables it checks are empty on most runs, and a run
/// that uploads a big tree would otherwise hold a set of all its paths beside all its items.
class TransferredFilePaths
{
public:
    TransferredFilePaths(const SyncFileItemVector &items, SyncFileItem::Direction direction)
        : _items(items)
        , _direction(direction)
    { }

    bool contains(const QString &path)
    {
        if (!_paths) {
            _paths.emplace();
            for (const auto &item : _items) {
                if (item->_direction == _direction && item->_type == LowSyncEnums::ItemTypeFile
                    && (isFileTransferInstruction(item->_instruction) || isHeldBackTransfer(*item, _direction)))
                    _paths->insert(item->_file);
            }
        }
        return _paths->contains(path);
    }

private:
    // Only a reference: the vector has to outlive this object, and a change to it after the first
    // question no longer shows in the set.
    const SyncFileItemVector &_items;
    SyncFileItem::Direction _direction;
    std::optional<QSet<QString>> _paths;
};

} // namespace

bool SyncEngine::SingleItemDiscoveryOptions::isValid() const
{
    // Two forms are valid: a folder together with its item, or the root "/", which needs no item.
    // Options left at their defaults are invalid, and that is what makes a run cover the whole
    // folder.
    return !directoryPath.isEmpty() && !filePath.isEmpty()
        && ((directoryItem && !directoryItem->_file.isEmpty()) || directoryPath == QLatin1String("/"));
}

SyncEngine::SyncEngine(AccountPtr account, const QString &localPath, const SyncOptions &syncOptions,
    const QString &remotePath, SyncJournalDb *journal)
    : _account(std::move(account))
    , _localPath(localPath)
    , _remotePath(remotePath)
    , _journal(journal)
    , _discoveryPhase(nullptr,
          [](DiscoveryPhase *phase) {
              // A phase can be dropped from within one of its own signals, as when fatalError
              // leads to finalize(), so its deletion is left to the event loop.
              if (phase)
                  phase->deleteLater();
          })
    , _progressInfo(std::make_unique<ProgressInfo>())
    , _syncOptions(syncOptions)
{
    // Queued connections copy their arguments by registered type, so these have to be known to Qt
    // before such a signal is sent.
    qRegisterMetaType<SyncFileItem>("SyncFileItem");
    qRegisterMetaType<SyncFileItemPtr>("SyncFileItemPtr");
    qRegisterMetaType<SyncFileItem::Status>("SyncFileItem::Status");
    qRegisterMetaType<SyncFileStatus>("SyncFileStatus");
    qRegisterMetaType<SyncFileItemVector>("SyncFileItemVector");
    qRegisterMetaType<SyncFileItem::Direction>("SyncFileItem::Direction");

    // Local paths are built all over this class as _localPath plus a relative path, without a
    // separator in between.
    TLN_ASSERT(_localPath.endsWith(QLatin1Char('/')));

    _excludedFiles = std::make_unique<ExcludedFiles>(_localPath);
    _syncFileStatusTracker = std::make_unique<SyncFileStatusTracker>(this);

    _clearTouchedFilesTimer.setSingleShot(true);
    _clearTouchedFilesTimer.setInterval(clearTouchedFilesDelayMs);
    connect(&_clearTouchedFilesTimer, &QTimer::timeout, this, &SyncEngine::slotClearTouchedFiles);

    connect(this, &SyncEngine::finished, this, [this](bool success) {
        if (!_journal)
            return;
        // Written after failed runs too; the start time stored below is the stricter mark.
        _journal->keyValueStoreSet(QStringLiteral("last_sync"), QDateTime::currentSecsSinceEpoch());
        // Every file this run recorded was recorded after its start: a file recorded before
        // with a time earlier than that was seen changed or unchanged in a later second than
        // its time says, so its time and size are to be trusted from now on. Only a run that
        // saw the whole folder through moves this on.
        if (success && _runWasComplete && _runStart > 0)
            _journal->keyValueStoreSet(QString::fromLatin1(lastCompleteSyncStartKey), _runStart);
    });
}

SyncEngine::~SyncEngine()
{
    // Ending a run that is still in discovery emits finished() from here, so this has to come
    // while the members are intact.
    abort();
    // The propagator holds the bulk-upload list by reference.
    _propagator.clear();
    // Pending listings hold the exclusion list; nothing of the discovery may outlive it.
    if (auto *phase = _discoveryPhase.release()) {
        // A phase can still be here after abort() if the run had reached propagation. It is
        // deleted at once, not through the holder's deleteLater(), which would act only after the
        // exclusion list is gone.
        phase->disconnect(this);
        delete phase;
    }
    _excludedFiles.reset();
    _scheduledSyncTimerByFile.clear();
    // Dropping the last reference merely defers a timer's deletion, so each one is stopped first.
    for (const auto &timer : std::as_const(_scheduledSyncTimers)) {
        if (timer)
            timer->stop();
    }
    _scheduledSyncTimers.clear();
}

AccountPtr SyncEngine::account() const
{
    return _account;
}

// ---------------------------------------------------------------------------------------------
// The run

void SyncEngine::unlockFoldersLeftLocked()
{
    // This list is a copy, so entries can be deleted from the journal while it is walked. Each
    // stored lock ends in one of four ways: left to the job that holds it, kept until the keys are
    // there, dropped because the keys cannot read it, or lifted by an unlock job.
    const auto lockedFolders = _journal->e2EeLockedFolders();
    for (const auto &[folderId, token] : lockedFolders) {
        if (_account->isE2eeLockHeldHere(folderId)) {
            // Encrypting a folder, say, from the settings: its job unlocks when it is done.
            qCInfo(lcEngine) << "folder" << folderId << "is locked by a job still under way";
            continue;
        }
        qCInfo(lcEngine) << "start unlock job for folderId:" << folderId;
        ClientSideEncryption *e2e = _account->e2e();
        if (!e2e->canDecrypt()) {
            // The keys may still be on their way from the keychain: the token is the only way to
            // lift the lock before it times out, so it waits for a run that can read it.
            qCInfo(lcEngine) << "keeping the stored lock of" << folderId << "until the keys are loaded";
            continue;
        }
        const auto decrypted
            = EncryptionHelper::decryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, token);
        if (!decrypted) {
            // The loaded keys cannot read it: it was made with keys this account no longer has,
            // so no run ever could. The server's lock times out on its own.
            qCWarning(lcEngine) << "decrypt failed; dropping the stored lock of" << folderId;
            _journal->deleteE2EeLockedFolder(folderId);
            continue;
        }
        // The decrypted token is still base64 text and is decoded for the job. Whoever took the
        // lock did not get to the end, so the job is told to roll the metadata changes back, not
        // to keep them.
        auto *job = new UnlockEncryptFolderApiJob(_account, folderId, QByteArray::fromBase64(*decrypted), _journal, this);
        job->setShouldRollbackMetadataChanges(true);
        job->start();
    }
}

bool SyncEngine::waitsForEncryptionKeys()
{
    // The connection doubles as the mark of a start that is already waiting: further calls of
    // startSync() add no second connection, and a single run follows.
    if (_keysWait)
        return true;
    ClientSideEncryption *e2e = _account ? _account->e2e() : nullptr;
    if (!e2e || !e2e->isInitializing())
        return false;
    // A run that looked at encrypted folders before their keys are in would have to leave
    // them out: the keys are a moment away, so the run waits for them.
    qCInfo(lcEngine) << "The account's encryption keys are being loaded; the run starts once that has ended";
    _keysWait = connect(e2e, &ClientSideEncryption::initializationFinished, this, [this] {
        // The wait has to be cleared before startSync() is called, which would otherwise find it
        // still set and return at once. If the keys are being loaded again by then, a new wait
        // begins.
        disconnect(_keysWait);
        _keysWait = {};
        startSync();
    });
    return true;
}

QString SyncEngine::folderHeldByAnotherProgramText(const JournalOwnerLock::Holder &holder)
{
    return tr("This folder is being synced by another program: %1. It is synced here again once that program "
              "has let go of it.")
        .arg(holder.description());
}

void SyncEngine::startSync()
{
    // A start passes three gates before it counts as a run: keys still being loaded, poll jobs
    // left in the journal, and another run under way. The first two come back to startSync() once
    // they are done, so all the gates are checked again then. The third drops the request without
    // a signal.
    if (waitsForEncryptionKeys())
        return;

    if (_journal && _journal->exists()) {
        const auto pollInfos = _journal->getPollInfos();
        if (!pollInfos.isEmpty()) {
            qCInfo(lcEngine) << "Finish Poll jobs before starting a sync";
            auto *job = new CleanupPollsJob(_account, _journal, _localPath, _syncOptions._vfs, this);
            connect(job, &CleanupPollsJob::finished, this, &SyncEngine::startSync);
            connect(job, &CleanupPollsJob::aborted, this, &SyncEngine::slotCleanPollsJobAborted);
            job->start();
            return;
        }
    }

    // The static flag spans all engines of the process, so only one folder is synced at a time.
    if (s_anySyncRunning || _syncRunning)
        return;

    // Only once no run of this engine is under way: a running one holds its locks on purpose.
    if (_journal && _journal->exists())
        unlockFoldersLeftLocked();

    if (_journal) {
        // Folders recorded with a lower encryption status than the one that matches the server's
        // version are scheduled for a fresh remote listing, so that this run looks at them even if
        // nothing else in them changed.
        const auto bound
            = EncryptionStatusEnums::toDbEncryptionStatus(EncryptionStatusEnums::fromEndToEndEncryptionApiVersion(
                _account->capabilities().clientSideEncryptionVersion()));
        QStringList outdated;
        _journal->listAllE2eeFoldersWithEncryptionStatusLessThan(
            static_cast<int>(bound), [&outdated](const SyncJournalFileRecord &record) { outdated << record.path(); });
        // Scheduled after the walk, so that the journal is not changed in the middle of its own
        // query.
        for (const auto &path : std::as_const(outdated))
            _journal->schedulePathForRemoteDiscovery(path);
    }

    // From here on each way out has to go through finalize(), which alone clears both flags. A
    // plain return would keep every engine of the process from starting again.
    s_anySyncRunning = true;
    _syncRunning = true;
    _anotherSyncNeeded = AnotherSyncNeeded::NoFollowUp;
    _clearTouchedFilesTimer.stop();
    _hasUnremovedFiles = false;
    _hasRemovedFiles = false;
    _conflictFilesOfRun.clear();
    _skippedEncryptedFolders.clear();
    _progressInfo->reset();
    // Taken at the start, not at the end: a file changed while the run goes on must not fall
    // before the mark that is stored once the run has finished.
    _runStart = QDateTime::currentSecsSinceEpoch();
    // A run for a single item sees only a part of the folder and must not move the mark of the
    // last complete run. It is noted now because finalize() resets the options before finished()
    // is emitted.
    _runWasComplete = !_singleItemDiscoveryOptions.isValid();

    // A missing folder ends the run. Read as an empty one, it would look as if the user had
    // deleted everything in it. A later run is asked for, since the folder may come back, for
    // instance with its drive.
    if (!QDir(_localPath).exists()) {
        _anotherSyncNeeded = AnotherSyncNeeded::DelayedFollowUp;
        Q_EMIT syncError(QStringLiteral("Unable to find local sync folder."), ErrorCategory::GenericError);
        finalize(false);
        return;
    }

    {
        const qint64 minFree = criticalFreeSpaceLimit();
        const qint64 freeBytes = Utility::freeDiskSpace(_localPath);
        // A negative value means that the free space could not be found out. That is no sign of a
        // full disk, so the run goes on.
        if (freeBytes < 0) {
            qCWarning(lcEngine) << "Could not determine free space available at" << _localPath;
        } else if (freeBytes < minFree) {
            qCWarning(lcEngine) << "Too little space available at" << _localPath << ". Have" << freeBytes
                                << "bytes and require at least" << minFree << "bytes";
            _anotherSyncNeeded = AnotherSyncNeeded::DelayedFollowUp;
            Q_EMIT syncError(tr("Only %1 are available, need at least %2 to start")
                                 .arg(Utility::octetsToString(freeBytes), Utility::octetsToString(minFree)),
                ErrorCategory::GenericError);
            finalize(false);
            return;
        } else {
            qCInfo(lcEngine) << "There are" << freeBytes << "bytes available at" << _localPath;
        }
    }

    _runItems.clear();
    _hasItemsToPropagate = false;

    if (_journal && _journal->exists())
        qCInfo(lcEngine) << "Sync with existing sync journal";
    else
        qCInfo(lcEngine) << "New sync (no sync journal exists)";
    qCInfo(lcEngine) << (QStringLiteral("Using Qt ") + QString::fromLatin1(qVersion()) + QStringLiteral(" SSL library ")
        + QSslSocket::sslLibraryVersionString() + QStringLiteral(" on ") + Utility::platformName());

    const bool journalOpen = _journal && _journal->open();
    if (_journal && !journalOpen) {
        if (const auto holder = _journal->heldByAnotherProgram()) {
            // Two programs syncing one folder would each take the other's changes for the
            // user's: this one waits until the other has let go of the folder.
            qCWarning(lcEngine) << "The folder" << _localPath << "is being synced by" << holder->description();
            // The other program will let go at some point, so a later run is asked for. The
            // journal failures below ask for none.
            _anotherSyncNeeded = AnotherSyncNeeded::DelayedFollowUp;
            Q_EMIT syncError(folderHeldByAnotherProgramText(*holder), ErrorCategory::GenericError);
            finalize(false);
            return;
        }
    }
    if (!journalOpen) {
        qCWarning(lcEngine) << "No way to create a sync journal!";
        // A full disk refuses the journal's writes as well: name it rather than send the user
        // looking for a permission problem.
        const QString journalDir
            = QFileInfo(_journal && !_journal->databaseFilePath().isEmpty() ? _journal->databaseFilePath() : _localPath)
                  .absolutePath();
        const qint64 journalRoom = Utility::freeDiskSpace(journalDir);
        // An unknown amount (negative) and one of 1 MiB or more both lead to the message about
        // write access.
        if (journalRoom >= 0 && journalRoom < journalRoomBytes) {
            qCWarning(lcEngine) << "Only" << journalRoom << "bytes free at" << journalDir;
            Q_EMIT syncError(tr("Unable to open or create the local sync database. The disk is full: only %1 "
                                "available at \"%2\".")
                                 .arg(Utility::octetsToString(journalRoom), QDir::toNativeSeparators(journalDir)),
                ErrorCategory::GenericError);
        } else {
            Q_EMIT syncError(tr("Unable to open or create the local sync database. Make sure you have write access "
                                "in the sync folder."),
                ErrorCategory::GenericError);
        }
        finalize(false);
        return;
    }

    // _journal is not null from here on: without a journal, journalOpen was false and the run has
    // already ended above.
    _journal->clearEtagStorageFilter();
    _excludedFiles->setExcludeConflictFiles(!_account->capabilities().uploadConflictFiles());
    // Kept for questions after the run, when finalize() has set _localDiscoveryStyle back to its
    // default.
    _lastLocalDiscoveryStyle = _localDiscoveryStyle;

    // With an empty suffix a placeholder's name would be the same as the real file's, and nothing
    // could tell the two apart by name.
    if (_syncOptions._vfs && _syncOptions._vfs->mode() == Vfs::WithSuffix
        && _syncOptions._vfs->fileSuffix().isEmpty()) {
        Q_EMIT syncError(tr("Using virtual files with suffix, but suffix is not set"), ErrorCategory::GenericError);
        finalize(false);
        return;
    }

    bool ok = false;
    const QStringList blackList = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    // A list that cannot be read has to stop the run. Taken as empty, it would bring down every
    // folder the user chose to leave out.
    if (!ok) {
        qCWarning(lcEngine) << "Could not retrieve selective sync list from DB";
        Q_EMIT syncError(tr("Unable to read the blacklist from the local database"), ErrorCategory::GenericError);
        finalize(false);
        return;
    }
    qCInfo(lcEngine) << (blackList.isEmpty() ? "NOT Using Selective Sync" : "Using Selective Sync");

    // Has to come before discovery starts, so that the folders it schedules are listed from the
    // server in this very run.
    processCaseClashConflictsBeforeDiscovery();

    _stopWatch.start();
    _progressInfo->setStatus(ProgressInfo::Starting);
    Q_EMIT transmissionProgress(*_progressInfo);
    qCInfo(lcEngine) << "#### Discovery start ####################################################";
    qCInfo(lcEngine) << "Server" << _account->serverVersion() << (_account->isHttp2Supported() ? "Using HTTP/2" : "");
    _progressInfo->setStatus(ProgressInfo::Discovery);
    Q_EMIT transmissionProgress(*_progressInfo);

    _remnantReadOnlyFolders.clear();
    // Discovery writes the records it only refreshes (permissions, ids, times) right away; one
    // transaction until the post-discovery commit keeps that from costing a commit per file.
    _journal->commitIfNeededAndStartNewTransaction(QStringLiteral("Discovery start"));
    // The result needs no check here: on failure startDiscovery() has already called finalize()
    // itself.
    startDiscovery(blackList);
}

bool SyncEngine::startDiscovery(const QStringList &selectiveSyncBlackList)
{
    _discoveryPhase.reset(new DiscoveryPhase);
    DiscoveryPhase *phase = _discoveryPhase.get();
    phase->_acceptedInvalidFileNames = _acceptedInvalidFileNames;
    phase->_account = _account;
    // The exclusion list and the journal are lent to the phase as plain pointers, so both have to
    // live longer than it does.
    phase->_excludes = _excludedFiles.get();
    phase->_statedb = _journal;
    phase->_localDir = Utility::trailingSlashPath(_localPath);
    phase->_remoteFolder = Utility::trailingSlashPath(_remotePath);
    phase->_syncOptions = _syncOptions;
    phase->_shouldDiscoverLocally = [this](const QString &path) { return shouldDiscoverLocally(path); };
    // Probed once a run and handed to the propagator later as well, so that both phases judge
    // names that differ only in case by the same answer. A probe set from outside takes the place
    // of the check on the real folder.
    _folderIgnoresCase = _folderCaseProbe ? _folderCaseProbe(_localPath) : FolderCaseProbe::ignoresCase(_localPath);
    phase->_folderIgnoresCase = _folderIgnoresCase;
    phase->_unsureModtimesFrom = unsureModtimesFrom();

    // Looked for at each run, so that a list added or edited between two runs takes effect in the
    // next one.
    const QString folderExcludeFile = _localPath + QStringLiteral(".sync-exclude.lst");
    if (QFile::exists(folderExcludeFile)) {
        _excludedFiles->addExcludeFilePath(folderExcludeFile);
        _excludedFiles->reloadExcludeFiles();
    }

    phase->setSelectiveSyncBlackList(selectiveSyncBlackList);
    bool ok = false;
    const QStringList whiteList = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
    if (!ok) {
        qCWarning(lcEngine) << "Unable to read selective sync list, aborting.";
        Q_EMIT syncError(tr("Unable to read from the sync journal."), ErrorCategory::GenericError);
        // This drops the phase created above, so `phase` must not be used any more after it.
        finalize(false);
        return false;
    }
    phase->setSelectiveSyncWhiteList(whiteList);

    const Capabilities &caps = _account->capabilities();
    phase->_forbiddenFilenames = caps.forbiddenFilenames();
    phase->_forbiddenBasenames = caps.forbiddenFilenameBasenames();
    phase->_forbiddenExtensions = caps.forbiddenFilenameExtensions();
    phase->_forbiddenChars = caps.forbiddenFilenameCharacters();
    phase->_shouldEnforceWindowsFileNameCompatibility = true;
    _enforceWindowsFileNameCompatibility = true;

    // A null pattern and an empty one differ: only a null one, on a server older than 8.1, is
    // replaced by the built-in set, which a name such as "a:b.txt" would match. An empty pattern
    // stays empty, and no expression is set.
    QString invalidFilenamePattern = caps.invalidFilenameRegex();
    if (invalidFilenamePattern.isNull() && _account->serverVersionInt() < Account::makeServerVersion(8, 1, 0))
        invalidFilenamePattern = QStringLiteral("[\\\\:?*\"<>|]");
    if (!invalidFilenamePattern.isEmpty())
        phase->_invalidFilenameRx = QRegularExpression(invalidFilenamePattern);
    phase->_serverBlacklistedFiles = caps.blacklistedFiles();
    phase->_ignoreHiddenFiles = _ignoreHiddenFiles;

    connect(phase, &DiscoveryPhase::itemDiscovered, this, &SyncEngine::slotItemDiscovered);
    connect(phase, &DiscoveryPhase::newBigFolder, this, &SyncEngine::newBigFolder);
    connect(phase, &DiscoveryPhase::existingFolderNowBig, this, &SyncEngine::existingFolderNowBig);
    connect(phase, &DiscoveryPhase::fatalError, this, [this](const QString &message, ErrorCategory category) {
        Q_EMIT syncError(message, category);
        finalize(false);
    });
    connect(phase, &DiscoveryPhase::finished, this, &SyncEngine::slotDiscoveryFinished);
    connect(phase, &DiscoveryPhase::silentlyExcluded, _syncFileStatusTracker.get(),
        &SyncFileStatusTracker::slotAddSilentlyExcluded);
    connect(
        phase, &DiscoveryPhase::remnantReadOnlyFolderDiscovered, this, &SyncEngine::remnantReadOnlyFolderDiscovered);

    // A run for a single item is narrowed in two ways: by the list of exclusive files here and by
    // the folder in which the job below starts.
    const bool singleItem = _singleItemDiscoveryOptions.isValid();
    if (singleItem)
        phase->_listExclusiveFiles = QStringList { _singleItemDiscoveryOptions.filePath };

    const qint64 lastSync = _journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0);
    ProcessDirectoryJob *job = nullptr;
    // An item right in the root may come without a directory item. It is then served by the
    // ordinary root job, still held to the exclusive file.
    if (singleItem && _singleItemDiscoveryOptions.directoryItem) {
        // Taken over so that finishSync() finds no difference. Left unset, a run that starts below
        // the root would look like one against a server restored from a backup.
        phase->_dataFingerprint = _journal->dataFingerprint();
        const QString dirPath = _singleItemDiscoveryOptions.directoryPath;
        SyncJournalFileRecord record;
        const bool recordValid = _journal->getFileRecord(dirPath, &record) && record.isValid();
        // This value stands only where virtual files are off. With them on, a recorded folder gets
        // its stored pin state, or Unspecified if it has none, and a folder unknown to the journal
        // starts as OnlineOnly.
        PinState pinState = PinState::AlwaysLocal;
        if (_syncOptions._vfs && _syncOptions._vfs->mode() != Vfs::Off) {
            if (recordValid) {
                const auto stored = _journal->internalPinStates().rawForPath(dirPath.toUtf8());
                pinState = stored ? *stored : PinState::Unspecified;
            } else {
                pinState = PinState::OnlineOnly;
            }
        }
        // No rename is known of at the start, so each member of the tuple gets the same path.
        ProcessDirectoryJob::PathTuple paths { dirPath, dirPath, dirPath, dirPath };
        // A folder without a valid record leaves the job nothing in the journal to compare its
        // contents with, and the query mode says so.
        job = new ProcessDirectoryJob(phase, pinState, paths, _singleItemDiscoveryOptions.directoryItem, {},
            recordValid ? ProcessDirectoryJob::NormalQuery : ProcessDirectoryJob::ParentDontExist, lastSync, phase);
    } else {
        job = new ProcessDirectoryJob(phase, PinState::AlwaysLocal, lastSync, phase);
    }
    phase->startJob(job);
    connect(job, &ProcessDirectoryJob::etag, this, &SyncEngine::slotRootEtagReceived);
    connect(phase, &DiscoveryPhase::addErrorToGui, this, &SyncEngine::addErrorToGui);
    return true;
}

void SyncEngine::slotFolderDiscovered(bool local, const QString &folder)
{
    // An invalid timer means that nothing has been reported yet, so the very first folder gets
    // through. After that, folders within 200 ms of the last report are skipped.
    if (_lastFolderProgressEmit.isValid() && _lastFolderProgressEmit.elapsed() < folderProgressThrottleMs)
        return;
    _lastFolderProgressEmit.start();
    // Only one side is shown at a time, so the name of the other one is cleared.
    if (local) {
        _progressInfo->_currentDiscoveredLocalFolder = folder;
        _progressInfo->_currentDiscoveredRemoteFolder.clear();
    } else {
        _progressInfo->_currentDiscoveredRemoteFolder = folder;
        _progressInfo->_currentDiscoveredLocalFolder.clear();
    }
    Q_EMIT transmissionProgress(*_progressInfo);
}

void SyncEngine::slotRootEtagReceived(const QByteArray &etag, const QDateTime &time)
{
    if (!_rootEtag.isEmpty())
        return;
    qCDebug(lcEngine) << "Root etag:" << etag;
    _rootEtag = etag;
    Q_EMIT rootEtag(_rootEtag, time);
}

void SyncEngine::slotDiscoveryFinished()
{
    // Without a phase the run has already been ended by finalize(), and there is nothing left to
    // reconcile.
    if (!_discoveryPhase)
        return;

    qCInfo(lcEngine) << "#### Discovery end #################################################### "
                     << _stopWatch.addLapTime(QStringLiteral("Discovery Finished")) << "ms";

    if (!_journal->open()) {
        qCWarning(lcEngine) << "Bailing out, DB failure";
        Q_EMIT syncError(tr("Cannot open the sync journal"), ErrorCategory::GenericError);
        finalize(false);
        return;
    }
    _journal->commitIfNeededAndStartNewTransaction(QStringLiteral("Post discovery"));
    // Copied, because finalize() drops the phase while this list stays readable until the next run
    // starts.
    _skippedEncryptedFolders = _discoveryPhase->_skippedEncryptedFolders;

    _progressInfo->_currentDiscoveredLocalFolder.clear();
    _progressInfo->_currentDiscoveredRemoteFolder.clear();
    _progressInfo->setStatus(ProgressInfo::Reconcile);
    Q_EMIT transmissionProgress(*_progressInfo);

    // True means that the run is no longer in this method's hands: it has been ended, or it waits
    // for the user's answer and goes on from cancelSyncOrContinue().
    if (handleMassDeletion())
        return;
    if (!_remnantReadOnlyFolders.isEmpty())
        handleRemnantReadOnlyFolders();
    finishSync();
}

bool SyncEngine::handleMassDeletion()
{
    const bool allowAsking = ConfigFile().promptDeleteFiles() && !_syncOptions.isCmd();
    // Both flags come from slotItemDiscovered(). A file that changed on the server does not set
    // _hasUnremovedFiles there, which is why the stricter test below also looks at the items
    // themselves.
    const bool allFilesDeleted = !_hasUnremovedFiles && _hasRemovedFiles;
    // A server that answers with an empty tree (its storage not mounted, restored without its
    // data) or a local folder whose disk is gone looks exactly like this: every file the journal
    // knew goes and none of them stays. Carrying it out would wipe the only copy on the other
    // side, so it is always asked, whatever the setting and whoever runs the engine. New files
    // change nothing about that: one written meanwhile on the surviving side must not let every
    // other file go unasked.
    const bool nothingLeft = allFilesDeleted && !anyKnownFileStays();
    if (!allowAsking && !nothingLeft)
        return false;

    // Counted only once it matters, since the count reads the journal for each removed folder.
    const qint64 removedFiles = countRemovedFiles();
    // Empty folders alone lose nothing.
    const bool mustAsk = nothingLeft && removedFiles > 0;
    // The limit itself is still allowed: with a threshold of 100, 100 removed files pass unasked
    // and 101 are asked about, unless no file stays at all, which is asked about at any number.
    const bool mayAsk = allowAsking && (allFilesDeleted || removedFiles > ConfigFile().deleteFilesThreshold());
    if (!mustAsk && !mayAsk)
        return false;

    qCWarning(lcEngine) << "Many files are going to be deleted, asking the user" << removedFiles
                        << (mustAsk ? "(all files)" : "");
    const auto direction = removalDirection();
    // Without a listener the answer would not come, and the run would hold the shared running flag
    // for good.
    if (!isSignalConnected(QMetaMethod::fromSignal(&SyncEngine::aboutToRemoveAllFiles))) {
        // Nobody can say yes: the files stay.
        qCWarning(lcEngine) << "Nobody to ask before removing all files; the run stops";
        Q_EMIT syncError(direction == SyncFileItem::Down
                ? tr("All files would be removed locally because the server lists none of them. Nothing was done.")
                : tr("All files would be removed from the server because the local folder holds none of them. "
                     "Nothing was done."),
            ErrorCategory::GenericError);
        finalize(false);
        return true;
    }
    // The callback may be kept for as long as the question is open, and the engine may be deleted
    // in the meantime.
    QPointer<SyncEngine> guardedThis(this);
    // The guard belongs to this run's discovery: an answer that arrives after the run ended (or
    // once a later run started) finds no matching guard and does nothing.
    QPointer<QObject> answerGuard(new QObject(_discoveryPhase.get()));
    Q_EMIT aboutToRemoveAllFiles(direction, [guardedThis, answerGuard](bool cancel) {
        // The third test is needed because a phase is deleted late: after its run has ended, the
        // old phase and its guard can still exist for a moment, though the engine holds no phase
        // any more or already a new one.
        if (!guardedThis || !answerGuard || answerGuard->parent() != guardedThis->_discoveryPhase.get())
            return;
        // Only the first answer counts: the guard goes with it.
        delete answerGuard.data();
        guardedThis->cancelSyncOrContinue(cancel);
    });
    return true;
}

qint64 SyncEngine::countRemovedFiles() const
{
    // Every file below a removed folder goes with it, so each one counts; removal items inside
    // a folder already counted are not counted again.
    qint64 removedFiles = 0;
    // One remembered folder is enough because _runItems is in path order, with a folder right
    // before its contents. Example: folder "a" with 3 recorded files, then "a/x" and "b.txt", all
    // removed, count as 3 + 0 + 1 = 4.
    QString countedDirectory;
    for (const auto &item : std::as_const(_runItems)) {
        if (item->_instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE)
            continue;
        if (!countedDirectory.isEmpty() && item->_file.startsWith(countedDirectory))
            continue;
        if (!item->isDirectory()) {
            ++removedFiles;
            continue;
        }
        // The slash at the end keeps a removed "photos" from hiding the items of "photos-old".
        countedDirectory = item->_file + QLatin1Char('/');
        const bool listed
            = _journal->getFilesBelowPath(item->_file.toUtf8(), [&removedFiles](const SyncJournalFileRecord &record) {
                  // Counted are files that have their content on this computer, among them those
                  // that are only due to lose it.
                  if (record._type == LowSyncEnums::ItemTypeFile
                      || record._type == LowSyncEnums::ItemTypeVirtualFileDehydration)
                      ++removedFiles;
              });
        if (!listed)
            qCDebug(lcEngine) << "unable to find the number of files within a deleted folder:" << item->loggablePath();
    }
    return removedFiles;
}

bool SyncEngine::anyKnownFileStays() const
{
    // The instructions are bit flags, so one mask covers them all. Unchanged files need no place
    // in it: they are not put into _runItems but set _hasUnremovedFiles instead. New files are
    // left out on purpose, since the journal did not know them.
    constexpr int keepsAFile = LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC | LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT
        | LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE | LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME | LowSyncEnums::LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT;
    return std::any_of(_runItems.cbegin(), _runItems.cend(),
        [](const SyncFileItemPtr &item) { return !item->isDirectory() && (item->_instruction & keepsAFile); });
}

SyncFileItem::Direction SyncEngine::removalDirection() const
{
    // Each removal votes for its side. With 3 removals on this computer and 5 on the server the
    // sum is -2, which gives Up. A tie, or no removal at all, gives Down.
    int directionSum = 0;
    for (const auto &item : std::as_const(_runItems)) {
        if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE)
            directionSum += item->_direction == SyncFileItem::Down ? 1 : -1;
    }
    return directionSum < 0 ? SyncFileItem::Up : SyncFileItem::Down;
}

void SyncEngine::cancelSyncOrContinue(bool cancel)
{
    // Reached only while the phase that asked is still the current one, so both ways act on the
    // run the question was about.
    if (cancel) {
        qCInfo(lcEngine) << "User aborted sync";
        finalize(false);
    } else {
        finishSync();
    }
}

void SyncEngine::finishSync()
{
    if (!_discoveryPhase) {
        // The run was aborted while the user was asked.
        return;
    }
    const QByteArray storedFingerprint = _journal->dataFingerprint();
    // An empty stored fingerprint is no sign of a restored server: there is simply nothing yet to
    // compare with.
    if (!storedFingerprint.isEmpty() && _discoveryPhase->_dataFingerprint != storedFingerprint) {
        qCInfo(lcEngine) << "data fingerprint changed, assume restore from backup" << storedFingerprint
                         << _discoveryPhase->_dataFingerprint;
        restoreOldFiles(_runItems);
    }

    // Files that have to wait for a known time get timers and no immediate follow-up, which would
    // come too early for them. Only a need for another run without such files asks for one right
    // away.
    if (_discoveryPhase->_anotherSyncNeeded && !_discoveryPhase->_filesNeedingScheduledSync.isEmpty()) {
        slotScheduleFilesDelayedSync();
    } else if (_discoveryPhase->_anotherSyncNeeded && _anotherSyncNeeded == AnotherSyncNeeded::NoFollowUp) {
        _anotherSyncNeeded = AnotherSyncNeeded::ImmediateFollowUp;
    }
    // Comes after the scheduling, so that a file found in both lists ends up without a timer.
    if (!_discoveryPhase->_filesUnscheduleSync.isEmpty())
        slotUnscheduleFilesDelayedSync();
    // Set without a look at the current value, so it also takes the place of a delayed follow-up.
    if (_discoveryPhase->_hasUploadErrorItems && _discoveryPhase->_hasDownloadRemovedItems)
        _anotherSyncNeeded = AnotherSyncNeeded::ImmediateFollowUp;

    qCInfo(lcEngine) << "#### Reconcile (aboutToPropagate) #################################################### "
                     << _stopWatch.addLapTime(QStringLiteral("Reconcile (aboutToPropagate)")) << "ms";
    _localDiscoveryPaths.clear();
    // The last point at which listeners get the complete list: further down the items are moved
    // into the propagator.
    Q_EMIT aboutToPropagate(_runItems);
    qCInfo(lcEngine) << "#### Reconcile (aboutToPropagate OK) #################################################### "
                     << _stopWatch.addLapTime(QStringLiteral("Reconcile (aboutToPropagate OK)")) << "ms";

    _progressInfo->setStatus(ProgressInfo::Propagation);
    Q_EMIT transmissionProgress(*_progressInfo);
    _progressInfo->startEstimateUpdates();

    if (!qEnvironmentVariableIsEmpty("PELLION_POST_UPDATE_SCRIPT"))
        qCWarning(lcEngine)
            << "**** Attention: POST_UPDATE_SCRIPT installed, but not executed because compiled with NDEBUG";

    // Makes the records refreshed by discovery final before any file is transferred, so that a
    // crash during propagation cannot take them back.
    _journal->commit(QStringLiteral("post treewalk"), true);

    _propagator
        = QSharedPointer<PellionPropagator>::create(_account, _localPath, _remotePath, _journal, _bulkUploadBlackList);
    _propagator->setSyncOptions(_syncOptions);
    // Within the bounds of this run's options, which may have changed meanwhile.
    if (_chunkSizeOfLastRun > 0 && _syncOptions._targetChunkUploadDuration > 0) {
        // The chunk size the last run arrived at is the starting point of this one, so it need not
        // be found again. If that was 50 MB and the options now allow 5 to 20 MB, the run starts
        // with 20 MB. The minimum is applied last and wins if the two bounds contradict each
        // other. The ceiling is only lifted to the minimum, not cut to the maximum.
        const auto bounded = [this](qint64 size) {
            return std::max(std::min(size, _syncOptions.maxChunkSize()), _syncOptions.minChunkSize());
        };
        _propagator->_chunkSize = bounded(_chunkSizeOfLastRun);
        _propagator->_chunkSizeCeiling = std::max(_chunkSizeCeilingOfLastRun, _syncOptions.minChunkSize());
    }
    _propagator->_folderIgnoresCase = _folderIgnoresCase;
    connect(_propagator.data(), &PellionPropagator::itemCompleted, this, &SyncEngine::slotItemCompleted);
    connect(_propagator.data(), &PellionPropagator::progress, this, &SyncEngine::slotProgress);
    // Queued because the handler ends in finalize(), which releases the propagator, and that must
    // not happen while it is still in the middle of its own signal.
    connect(_propagator.data(), &PellionPropagator::finished, this, &SyncEngine::slotPropagationFinished,
        Qt::QueuedConnection);
    connect(_propagator.data(), &PellionPropagator::seenLockedFile, this, &SyncEngine::seenLockedFile);
    connect(_propagator.data(), &PellionPropagator::touchedFile, this, &SyncEngine::slotAddTouchedFile);
    connect(_propagator.data(), &PellionPropagator::insufficientLocalStorage, this,
        &SyncEngine::slotInsufficientLocalStorage);
    connect(_propagator.data(), &PellionPropagator::insufficientRemoteStorage, this,
        &SyncEngine::slotInsufficientRemoteStorage);
    connect(_propagator.data(), &PellionPropagator::newItem, this, &SyncEngine::slotNewItem);

    // Limits set while there was no propagator were only stored. This call passes them on to the
    // new one.
    setNetworkLimits(_uploadLimit, _downloadLimit);

    // All three compare the journal with this run's items, so they have to come before start()
    // takes the items away. What is left in these tables afterwards belongs to files that the run
    // still deals with.
    deleteStaleDownloadInfos(_runItems);
    deleteStaleUploadInfos(_runItems);
    deleteStaleErrorBlacklistEntries(_runItems);
    _journal->commit(QStringLiteral("post stale entry removal"), true);

    // A run with nothing to do does not announce itself, but the propagator is started all the
    // same, so that it too ends through slotPropagationFinished().
    if (_hasItemsToPropagate)
        Q_EMIT started();

    _propagator->start(std::move(_runItems));
    // Not clear(): that keeps the list's block (16 bytes an item) for the whole propagation.
    _runItems = SyncFileItemVector();

    qCInfo(lcEngine) << "#### Post-Reconcile end #################################################### "
                     << _stopWatch.addLapTime(QStringLiteral("Post-Reconcile Finished")) << "ms";
}

void SyncEngine::restoreOldFiles(SyncFileItemVector &items)
{
    for (const auto &item : std::as_const(items)) {
        // Only changes coming from the server are turned round. What goes because of selective
        // sync was the user's own choice and stays as it is.
        if (item->_direction != SyncFileItem::Down || item->_isSelectiveSync)
            continue;
        // After a restore the server's version may be the older one. As a conflict, the local
        // version is kept beside it and not overwritten.
        if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC) {
            qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << item->loggablePath();
            item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT;
        } else if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE
            && item->_type != LowSyncEnums::ItemTypeVirtualFile
            && item->_type != LowSyncEnums::ItemTypeVirtualFileDownload) {
            // The restored server no longer has the file, so the local copy goes up as a new one.
            // Placeholders are left out by the condition above: they have no content to send.
            qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << item->loggablePath();
            item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Up;
        }
    }
}

void SyncEngine::slotNewItem(const SyncFileItemPtr &item)
{
    _progressInfo->adjustTotalsForFile(*item);
}

void SyncEngine::slotProgress(const SyncFileItem &item, qint64 current)
{
    _progressInfo->setProgressItem(item, current);
    Q_EMIT transmissionProgress(*_progressInfo);
}

void SyncEngine::slotItemCompleted(const SyncFileItemPtr &item, ErrorCategory category)
{
    _progressInfo->setProgressComplete(*item);
    Q_EMIT transmissionProgress(*_progressInfo);
    Q_EMIT itemCompleted(item, category);
    detectFileLock(item);
}

void SyncEngine::slotSummaryError(const QString &message)
{
    // The same condition can be met by many files of a run. It is reported once, until finalize()
    // empties the set.
    if (_reportedSummaryErrors.contains(message))
        return;
    _reportedSummaryErrors.insert(message);
    Q_EMIT syncError(message, ErrorCategory::GenericError);
}

void SyncEngine::slotInsufficientLocalStorage()
{
    slotSummaryError(tr("Disk space is low: Downloads that would reduce free space below %1 were skipped.")
                         .arg(Utility::octetsToString(freeSpaceLimit())));
}

void SyncEngine::slotInsufficientRemoteStorage()
{
    // Does not go through slotSummaryError(), which reports each message as a generic error: here
    // the category has to tell listeners that the server is out of space. The set of reported
    // messages is shared.
    const QString message = tr("There is insufficient space available on the server for some uploads.");
    if (_reportedSummaryErrors.contains(message))
        return;
    _reportedSummaryErrors.insert(message);
    Q_EMIT syncError(message, ErrorCategory::InsufficientRemoteStorage);
}

void SyncEngine::slotCleanPollsJobAborted(const QString &error, ErrorCategory category)
{
    // No run had begun when the poll jobs failed. finalize() is called all the same, so that
    // whoever asked for a sync gets a finished() signal.
    Q_EMIT syncError(error, category);
    finalize(false);
}

void SyncEngine::slotPropagationFinished(SyncFileItem::Status status)
{
    // Only an engine without any follow-up gets an immediate one: a delayed one chosen earlier is
    // not cut short.
    if (_propagator && _propagator->_anotherSyncNeeded && _anotherSyncNeeded == AnotherSyncNeeded::NoFollowUp)
        _anotherSyncNeeded = AnotherSyncNeeded::ImmediateFollowUp;

    // The new fingerprint is stored only after a run that got through. After a failed one the next
    // run sees the same difference again and goes on restoring. Items held back by earlier errors
    // do not prevent this, though such a run is still not reported as a success below.
    if ((status == SyncFileItem::Success || status == SyncFileItem::BlacklistedError) && _discoveryPhase)
        _journal->setDataFingerprint(_discoveryPhase->_dataFingerprint);

    // Done after propagation, when conflict files made or removed by this run are already in their
    // final state on the disk.
    conflictRecordMaintenance();
    caseClashConflictRecordMaintenance();
    _journal->deleteStaleFlagsEntries();
    _journal->commit(QStringLiteral("All Finished."), false);

    // Emptied so that the last progress signal does not name a file any more.
    _progressInfo->_lastCompletedItem = SyncFileItem();
    _progressInfo->setStatus(ProgressInfo::Done);
    Q_EMIT transmissionProgress(*_progressInfo);

    finalize(status == SyncFileItem::Success);
}

qint64 SyncEngine::unsureModtimesFrom() const
{
    // Journals of earlier versions know only when the last run ended: a little more is checked
    // once, nothing is missed from then on.
    const qint64 lastSync = _journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0);
    return _journal->keyValueStoreGetInt(QString::fromLatin1(lastCompleteSyncStartKey), lastSync);
}

void SyncEngine::finalize(bool success)
{
    // The options serve one run only: unless they are set again, the next run covers the whole
    // folder.
    _singleItemDiscoveryOptions = {};

    qCInfo(lcEngine) << "Sync run took " << _stopWatch.addLapTime(QStringLiteral("Sync Finished")) << "ms";
    _stopWatch.stop();

    if (_discoveryPhase) {
        // Its deletion is deferred, so without this the phase could still send items or errors
        // into a run that is over.
        _discoveryPhase->disconnect(this);
        _discoveryPhase.reset();
    }
    // A run that stops in discovery keeps what discovery already refreshed.
    if (_journal && _journal->isOpen())
        _journal->commit(QStringLiteral("Sync end"), false);

    // A call that ends before the run proper (poll clean-up, locked folders) must not release
    // the flag that another engine holds.
    if (_syncRunning)
        s_anySyncRunning = false;
    _syncRunning = false;
    // The propagator, the conflict list and the discovery scope are still in place for the
    // listeners of this signal. They are reset once it returns, so a scope for the next run has to
    // be set after that.
    Q_EMIT finished(success);

    if (_account && _account->shouldSkipE2eeMetadataChecksumValidation()) {
        qCDebug(lcEngine) << "shouldSkipE2eeMetadataChecksumValidation was set. Sync is finished, so resetting it...";
        _account->resetShouldSkipE2eeMetadataChecksumValidation();
    }

    // What a run without chunked uploads left as it was says nothing of the link.
    if (_propagator
        && (_propagator->_chunkSize != _propagator->syncOptions()._initialChunkSize
            || _propagator->_chunkSizeCeiling != std::numeric_limits<qint64>::max())) {
        // Taken over before the propagator is released, for finishSync() of the next run to start
        // from.
        _chunkSizeOfLastRun = _propagator->_chunkSize;
        _chunkSizeCeilingOfLastRun = _propagator->_chunkSizeCeiling;
    }
    _propagator.clear();
    _conflictFilesOfRun.clear();
    _reportedSummaryErrors.clear();
    _localDiscoveryPaths.clear();
    // Back to a full look at the disk: a narrower scope is valid for one run only, as are the
    // accepted file names cleared below.
    _localDiscoveryStyle = LocalDiscoveryEnums::LocalDiscoveryStyle::FilesystemOnly;
    _clearTouchedFilesTimer.start();
    _acceptedInvalidFileNames.clear();
}

void SyncEngine::abort()
{
    // No run has started yet, so there is nothing to stop but the wait itself. finalize() still
    // tells the listeners that the requested sync will not take place.
    if (_keysWait) {
        qCInfo(lcEngine) << "Aborting sync while waiting for the encryption keys";
        disconnect(_keysWait);
        _keysWait = {};
        finalize(false);
        return;
    }
    // Asked before the phase, which stays alive during propagation and would otherwise be taken
    // for a run still in discovery. finalize() is not called here: the run ends through the
    // propagator's finished signal.
    if (_propagator) {
        qCInfo(lcEngine) << "Aborting sync in propagator...";
        _propagator->abort();
    } else if (_discoveryPhase) {
        _discoveryPhase->disconnect(this);
        _discoveryPhase.reset();
        qCInfo(lcEngine) << "Aborting sync in discovery...";
        finalize(false);
    }
}

void SyncEngine::setNetworkLimits(int upload, int download)
{
    _uploadLimit = upload;
    _downloadLimit = download;
    // Between runs the values are only stored, and finishSync() applies them to the next
    // propagator. During a run they take effect on the current one.
    if (!_propagator)
        return;
    _propagator->_uploadLimit = upload;
    _propagator->_downloadLimit = download;
    if (upload != 0 || download != 0)
        qCInfo(lcEngine) << "Network Limits (down/up) " << download << upload;
}

void SyncEngine::setSingleItemDiscoveryOptions(const SingleItemDiscoveryOptions &singleItemDiscoveryOptions)
{
    _singleItemDiscoveryOptions = singleItemDiscoveryOptions;
}

void SyncEngine::setSyncOptions(const SyncOptions &options)
{
    _syncOptions = options;
}

void SyncEngine::addAcceptedInvalidFileName(const QString &filePath)
{
    _acceptedInvalidFileNames.append(filePath);
}

void SyncEngine::setLocalDiscoveryEnforceWindowsFileNameCompatibility(bool value)
{
    _enforceWindowsFileNameCompatibility = value;
}

// ---------------------------------------------------------------------------------------------
// Discovered items

void SyncEngine::slotItemDiscovered(const SyncFileItemPtr &item)
{
    // Sent before the instruction or status is changed below, so that a directly connected
    // listener sees the item as discovery left it.
    Q_EMIT itemDiscovered(item);

    // Asked once: every unchanged file of a run passes here.
    const bool conflictFile = Utility::isConflictFile(item->_file);
    if (conflictFile)
        _conflictFilesOfRun.insert(item->_file);

    // An item that needs no propagation returns from within the switch. Those that break out of it
    // are checked for earlier errors and put into _runItems.
    switch (item->_instruction) {
    case LowSyncEnums::LOWSYNC_INSTRUCTION_NONE:
        _hasUnremovedFiles = true;
        _syncFileStatusTracker->slotCheckAndRemoveSilentlyExcluded(item->_file);
        // Where conflict files are uploaded they count as ordinary synced files, and only this
        // mark says that the conflict is still open.
        if (conflictFile && _account->capabilities().uploadConflictFiles()) {
            item->_errorString = tr("Unresolved conflict.");
            item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE;
            item->_status = SyncFileItem::Conflict;
        }
        return;
    case LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA:
        // For a file only its attributes and its record are involved, which is done on the spot. A
        // folder goes on to the propagator with the other items.
        if (!item->isDirectory()) {
            if (item->_direction == SyncFileItem::Down)
                updateMetadataFromServer(item);
            else
                updateLocalMetadata(item);
            return;
        }
        break;
    case LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE:
        // Folders the user deselected are removed on purpose and must not look like a mass
        // deletion.
        if (!item->_isSelectiveSync)
            _hasRemovedFiles = true;
        break;
    case LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME:
        _hasUnremovedFiles = true;
        break;
    case LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC:
    case LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE:
        // A file that goes up still exists on the server as the journal knows it, so that side has
        // not been emptied. One that comes down leaves the flag alone and is found by
        // anyKnownFileStays().
        if (item->_direction == SyncFileItem::Up)
            _hasUnremovedFiles = true;
        break;
    default:
        break;
    }

    // An item that only follows its folder's move is unchanged, like those returned above: its
    // record goes along with the folder's whatever an old failure of its own says.
    if (!item->_carriedByParentMove)
        checkErrorBlacklisting(*item);
    _hasItemsToPropagate = true;
    // A folder's items come in name order, so most go at the end: one comparison then, not a search.
    if (_runItems.isEmpty() || itemLessThan(_runItems.constLast(), item)) {
        _runItems.append(item);
    } else {
        // Puts a latecomer in its place, so that the list is in order at all times.
        // countRemovedFiles() relies on a folder standing right before its contents.
        const auto position = std::lower_bound(_runItems.begin(), _runItems.end(), item, itemLessThan);
        _runItems.insert(position, item);
    }
    // Comes after the check for earlier errors, which may have turned the item into an ignored
    // one, so that the totals see the final instruction.
    _progressInfo->adjustTotalsForFile(*item);

    // A folder without an etag was not seen on the server, so it is reported as a local one.
    if (item->isDirectory())
        slotFolderDiscovered(item->_etag.isEmpty(), item->_file);
}

void SyncEngine::updateMetadataFromServer(const SyncFileItemPtr &item)
{
    // Brings a file whose content is unchanged in line with the server: first its mode, then the
    // placeholder or the time, and the journal record last. A step that fails returns before the
    // record is written, so the old record stays and the next run finds the same difference again.
    const QString filePath = _localPath + item->_file;
    SyncJournalFileRecord oldRecord;
    _journal->getFileRecord(item->_file, &oldRecord);
    const bool readOnly = isReadOnlyByPermissions(*item);

    // The mode is touched here only when the right to write differs from the recorded one. Without
    // a valid old record there is nothing to compare, and this step is skipped.
    bool permissionChanged = false;
    if (oldRecord.isValid()
        && oldRecord._remotePerm.hasPermission(RemotePermissions::CanWrite)
            != item->_remotePerm.hasPermission(RemotePermissions::CanWrite)) {
        permissionChanged = FileSystem::setFileReadOnlyWeak(filePath, readOnly);
    }
    if (item->_isPermissionsInvalid)
        FileSystem::setFileReadOnly(filePath, readOnly);

    SyncJournalFileRecord record = item->toSyncJournalFileRecordWithInode(filePath);
    // The server's answer may lack a checksum. The recorded one is still right, as the content has
    // not changed.
    if (record._checksumHeader.isEmpty())
        record._checksumHeader = oldRecord._checksumHeader;
    // Once set, the flag stays: a record refreshed without it must not forget that remote children
    // were ignored.
    record._ignoredChildrenRemote = record._ignoredChildrenRemote || oldRecord._ignoredChildrenRemote;

    // Decides further down whether a placeholder gets its size, time and id written anew. The
    // first of its tests compares with the old record, not with the disk.
    bool contentChanged = permissionChanged || item->_size != oldRecord._fileSize;
    Vfs *vfs = _syncOptions._vfs.data();
    // A placeholder whose size or time another program changed gets the server's back.
    if (item->_type == LowSyncEnums::ItemTypeVirtualFile && vfs && vfs->mode() == Vfs::WindowsCfApi
        && (FileSystem::getSize(filePath) != item->_size || FileSystem::getModTime(filePath) != item->_modtime))
        contentChanged = true;

    if (item->_type == LowSyncEnums::ItemTypeFile && vfs && vfs->mode() != Vfs::Off) {
        // From here on a failure marks the item as an error and reports it at once, since the item
        // is not passed on to the propagator, which would report it otherwise.
        const auto result = vfs->convertToPlaceholder(filePath, *item, QString(), Vfs::DatabaseMetadata);
        if (!result) {
            item->_status = SyncFileItem::NormalError;
            item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_ERROR;
            item->_errorString = tr("Could not update file: %1").arg(result.error());
            Q_EMIT itemCompleted(item, ErrorCategory::GenericError);
            return;
        }
        contentChanged = true;
    }

    if (item->_type == LowSyncEnums::ItemTypeVirtualFile) {
        // Only a lock of this user and of the expected kind leaves the placeholder writable. The
        // expected kind is TokenLock where the server knows lock types and UserLock elsewhere, so
        // a lock of the same user but of the other kind makes it read only as well.
        const auto expectedOwnerType = _account->capabilities().filesLockTypeAvailable()
            ? SyncFileItem::LockOwnerType::TokenLock
            : SyncFileItem::LockOwnerType::UserLock;
        if (item->_locked == SyncFileItem::LockStatus::LockedItem
            && (item->_lockOwnerType != expectedOwnerType || item->_lockOwnerId != _account->davUser())) {
            qCDebug(lcEngine) << filePath << "file is locked: making it read only";
            FileSystem::setFileReadOnly(filePath, true);
        } else {
            qCDebug(lcEngine) << filePath << "file is not locked: making it" << (readOnly ? "read only" : "read write");
            FileSystem::setFileReadOnlyWeak(filePath, readOnly);
        }
    }

    // A placeholder in need of an update gets its time through the virtual file layer. The other
    // branch serves everything else, and there the time is set only if it differs from the
    // recorded one.
    if (contentChanged && item->_type == LowSyncEnums::ItemTypeVirtualFile && vfs) {
        const auto result = vfs->updateMetadata(filePath, item->_modtime, item->_size, item->_fileId);
        if (!result) {
            item->_status = SyncFileItem::NormalError;
            item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_ERROR;
            item->_errorString = tr("Could not update virtual file metadata: %1").arg(result.error());
            Q_EMIT itemCompleted(item, ErrorCategory::GenericError);
            return;
        }
    } else if (item->_modtime != oldRecord._modtime && !FileSystem::setModTime(filePath, item->_modtime)) {
        item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_ERROR;
        item->_errorString = tr("Could not update file metadata: %1").arg(filePath);
        Q_EMIT itemCompleted(item, ErrorCategory::GenericError);
        return;
    }

    // Only encrypted items note the certificate, so that their record tells with which one they
    // were last in step.
    if (record._e2eEncryptionStatus != EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted)
        record._e2eCertificateFingerprint = _account->encryptionCertificateFingerprint();

    const auto written = _journal->setFileRecord(record);
    if (!written) {
        item->_status = SyncFileItem::NormalError;
        item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_ERROR;
        item->_errorString = tr("Could not set file record to local DB: %1").arg(record.path());
        qCWarning(lcEngine) << "Could not set file record to local DB" << record.path();
    }
    Q_EMIT itemCompleted(item, ErrorCategory::NoError);
    _hasUnremovedFiles = true;
}

void SyncEngine::updateLocalMetadata(const SyncFileItemPtr &item)
{
    // Nothing but the journal is changed: time, size, inode and lock data follow what discovery
    // found. A failed write is only logged, and the old record then shows the same difference in
    // the next run.
    SyncJournalFileLockInfo lockInfo;
    lockInfo._locked = item->_locked == SyncFileItem::LockStatus::LockedItem;
    lockInfo._lockOwnerDisplayName = item->_lockOwnerDisplayName;
    lockInfo._lockOwnerId = item->_lockOwnerId;
    lockInfo._lockOwnerType = static_cast<qint64>(item->_lockOwnerType);
    lockInfo._lockOwnerEditor = item->_lockEditorApp;
    lockInfo._lockTime = item->_lockTime;
    lockInfo._lockTimeout = item->_lockTimeout;
    lockInfo._lockToken = item->_lockToken;
    if (!_journal->updateLocalMetadata(item->_file, item->_modtime, item->_size, item->_inode, lockInfo))
        qCWarning(lcEngine) << "Could not update local metadata for file" << item->loggablePath();
    _hasUnremovedFiles = true;
}

// Decides whether an item with an earlier error sits this run out. False lets it go ahead: there
// is no entry, the waiting time is over, or the file is no longer the version that failed. True
// turns it into an ignored item that carries the old error's text.
bool SyncEngine::checkErrorBlacklisting(SyncFileItem &item)
{
    if (!_journal) {
        qCCritical(lcEngine) << "Journal is undefined!";
        return false;
    }
    const SyncJournalErrorBlacklistRecord entry = _journal->errorBlacklistEntry(item._file);
    item._hasBlacklistEntry = false;
    if (!entry.isValid())
        return false;

    // Set even if the item may try again below: deleteStaleErrorBlacklistEntries() keeps the
    // entries of items marked like this, and with them the count of retries.
    item._hasBlacklistEntry = true;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // With a last try at second 1000 and a wait of 60 s, the item is held back up to 1059 and
    // tried again from 1060. At 1025 the message further down names the remaining 35 s.
    if (now >= entry._lastTryTime + entry._ignoreDuration) {
        qCInfo(lcEngine) << "blacklist entry for " << item._file << " has expired!";
        return false;
    }

    if (item._direction == SyncFileItem::Up) {
        // Without a time on both sides it cannot be told whether the file has changed since, so it
        // is given another try.
        if (item._modtime == 0 || entry._lastTryModtime == 0)
            return false;
        if (item._modtime != entry._lastTryModtime) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed mtime!";
            return false;
        }
        // The same content under another new name is a different request to the server, and the
        // old error need not apply to it.
        if (item._renameTarget != entry._renameTarget) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but rename target changed from" << entry._renameTarget;
            return false;
        }
    } else if (item._direction == SyncFileItem::Down) {
        // For downloads the etag plays the part of the modification time: if one is missing
        // nothing can be compared, and if the two differ the server has a new version that the old
        // error says nothing about.
        if (item._etag.isEmpty() || entry._lastTryEtag.isEmpty()) {
            qCInfo(lcEngine) << item._file << "one ETag is empty, no blacklisting";
            return false;
        }
        if (item._etag != entry._lastTryEtag) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed etag!";
            return false;
        }
    }

    const qint64 waitSeconds = entry._lastTryTime + entry._ignoreDuration - now;
    qCInfo(lcEngine) << "Item is on blacklist: " << entry._file << "retries:" << entry._retryCount << "for another"
                     << waitSeconds << "s";
    item._instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE;
    item._status = SyncFileItem::BlacklistedError;
    item._errorString
        = tr("%1 (skipped due to earlier error, trying again in %2)")
              .arg(entry._errorString, Utility::durationToDescriptiveString1(static_cast<quint64>(waitSeconds) * 1000));
    // Uploads waiting for room on the server are not tried in this run, so without this the user
    // would hear of the full server only in the run that failed.
    if (entry._errorCategory == SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage)
        slotInsufficientRemoteStorage();
    return true;
}

void SyncEngine::detectFileLock(const SyncFileItemPtr &item)
{
    // A program can have a new office document open, with its lock file beside it, before the
    // document first reaches the server, where there was nothing to lock until then. So only a new
    // file just uploaded with success is looked at, and only where the server offers locks and the
    // item is not locked yet.
    if (item->isDirectory() || item->_instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_NEW
        || item->_direction != SyncFileItem::Up || item->_status != SyncFileItem::Success
        || item->_locked == SyncFileItem::LockStatus::LockedItem || !_account->capabilities().filesLockAvailable()
        || !FileSystem::isMatchingOfficeFileExtension(item->_file))
        return;

    SyncJournalFileRecord record;
    if (!_journal->getFileRecord(item->_file, &record) || !record.isValid()) {
        qCWarning(lcEngine) << "Newly-created office file just uploaded but not in sync journal. Not going to lock it."
                            << item->loggablePath();
        return;
    }
    const QString fullPath = _localPath + item->_file;
    const QString dir = QFileInfo(fullPath).absolutePath();
    for (const QString &lockFile : FileSystem::findAllLockFilesInDir(dir)) {
        const QString pattern = FileSystem::filePathLockFilePatternMatch(lockFile);
        const auto info = FileSystem::lockFileTargetFilePath(lockFile, pattern);
        // The directory may hold lock files of other documents, so only one that leads back to
        // this very path counts.
        if (info.lockState == FileSystem::FileLockingInfo::Locked && info.lockedFilePath == fullPath) {
            qCInfo(lcEngine) << "Newly-created office file lock detected. Let FolderWatcher take it from here..."
                             << item->loggablePath();
            Q_EMIT lockFileDetected(lockFile);
        }
    }
}

void SyncEngine::processCaseClashConflictsBeforeDiscovery()
{
    // A set, so that several clashes in one folder schedule it once: "a/b/X.txt" and "a/b/y.txt"
    // both give "a/b". A clash right in the root has no parent part and adds nothing.
    QSet<QString> parents;
    for (const QByteArray &path : _journal->caseClashConflictRecordPaths()) {
        const QStringList parts = QString::fromUtf8(path).split(QLatin1Char('/'));
        if (parts.size() > 1)
            parents.insert(parts.mid(0, parts.size() - 1).join(QLatin1Char('/')));
    }
    for (const QString &parent : std::as_const(parents))
        _journal->schedulePathForRemoteDiscovery(parent);
}

void SyncEngine::remnantReadOnlyFolderDiscovered(const SyncFileItemPtr &item)
{
    _remnantReadOnlyFolders.append(item);
}

void SyncEngine::handleRemnantReadOnlyFolders()
{
    QStringList paths;
    for (const auto &item : std::as_const(_remnantReadOnlyFolders))
        paths << item->_file;
    qCInfo(lcEngine) << "will delete invalid read-only folders:" << paths.join(QStringLiteral(", "));

    for (const auto &item : std::as_const(_remnantReadOnlyFolders)) {
        const QString fullPath = _localPath + item->_file;
        const QString parent = QFileInfo(fullPath).absolutePath();
        // Noted before the change is made, so that a question to wasFileTouched() prompted by the
        // change already finds the entry.
        slotAddTouchedFile(parent);
        // Removing an entry takes write access to the folder that holds it, and that folder may be
        // read-only too. The object lives until the end of this round, and with it the wider
        // permissions.
        FileSystem::FilePermissionsRestore restore(parent, FileSystem::FolderPermissions::ReadWrite);
        slotAddTouchedFile(fullPath);
        if (item->isDirectory()) {
            // Each path below the folder is noted as well, since its removal is a change of its
            // own on the disk.
            const auto touch = [this](const QString &path, bool) { slotAddTouchedFile(path); };
            FileSystem::removeRecursively(fullPath, touch, nullptr, touch);
        } else {
            FileSystem::remove(fullPath);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Journal upkeep

bool SyncEngine::isInsideLocalFolder(const QString &relativePath) const
{
    // Backslashes count as separators and a colon in second place as a drive, whatever the
    // platform, so the answer does not depend on where the journal was written.
    QString normalized = relativePath;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (normalized.isEmpty() || QDir::isAbsolutePath(normalized)
        || (normalized.size() > 1 && normalized.at(1) == QLatin1Char(':')))
        return false;
    // Judged by where the path ends up, not by whether it contains "..": "a/../b.tmp" becomes
    // "b.tmp" and is inside, "a/../../b.tmp" becomes "../b.tmp" and is not. The folder itself,
    // ".", is refused too.
    const QString cleaned = QDir::cleanPath(normalized);
    return cleaned != QLatin1String("..") && !cleaned.startsWith(QLatin1String("../")) && cleaned != QLatin1String(".");
}

void SyncEngine::deleteStaleDownloadInfos(const SyncFileItemVector &items)
{
    // Rows of files that this run downloads or still holds back are kept, so that their partial
    // files can be continued. The others lose their row first and then, below, their temporary
    // file.
    TransferredFilePaths transferred(items, SyncFileItem::Down);
    const auto deleted = _journal->getAndDeleteDownloadInfosNotKept(
        [&transferred](const QString &path) { return transferred.contains(path); });
    for (const auto &info : deleted) {
        // A row names its temporary file by a relative path; one that points elsewhere was not
        // written by us and is left alone.
        if (!isInsideLocalFolder(info._tmpfile)) {
            qCWarning(lcEngine) << "Not removing a temporary file outside the sync folder:" << info._tmpfile;
            continue;
        }
        FileSystem::remove(_propagator ? _propagator->fullLocalPath(info._tmpfile) : _localPath + info._tmpfile);
    }
}

void SyncEngine::deleteStaleUploadInfos(const SyncFileItemVector &items)
{
    TransferredFilePaths transferred(items, SyncFileItem::Up);
    const auto ids
        = _journal->deleteUploadInfosNotKept([&transferred](const QString &path) { return transferred.contains(path); });
    // The journal's rows are gone by now for any server. Only with this way of chunking is there
    // an upload folder on the server to remove as well.
    if (!_account->capabilities().chunkingNg())
        return;
    for (const uint id : ids) {
        // An id of 0 names no upload, so there is no folder on the server that would go with it.
        if (id == 0)
            continue;
        const QUrl url = Utility::concatUrlPath(_account->url(),
            QStringLiteral("remote.php/dav/uploads/") + _account->davUser() + QLatin1Char('/') + QString::number(id),
            {});
        // Nobody waits for the answer: propagation starts while these requests are still on their
        // way.
        auto *job = new DeleteJob(_account, url, {}, this);
        job->start();
    }
}

void SyncEngine::deleteStaleErrorBlacklistEntries(const SyncFileItemVector &items)
{
    // An entry lives on only while its file turns up among the items of a run. Once the file is in
    // step or gone, the entry is dropped, and a later error starts counting from the beginning.
    QSet<QString> keep;
    for (const auto &item : items) {
        if (item->_hasBlacklistEntry)
            keep.insert(item->_file);
    }
    if (!_journal->deleteStaleErrorBlacklistEntries(keep))
        qCWarning(lcEngine) << "Could not delete StaleErrorBlacklistEntries from DB";
}

void SyncEngine::conflictRecordMaintenance()
{
    // Works in two directions: records whose file has gone from the disk are deleted, and conflict
    // files seen in discovery without a record get one. The list is read once, before the
    // deletions.
    const QByteArrayList known = _journal->conflictRecordPaths();
    for (const QByteArray &path : known) {
        if (!FileSystem::fileExists(_localPath + QString::fromUtf8(path)))
            _journal->deleteConflictRecord(path);
    }
    for (const QString &path : std::as_const(_conflictFilesOfRun)) {
        TLN_ASSERT(Utility::isConflictFile(path));
        const QByteArray utf8 = path.toUtf8();
        if (known.contains(utf8))
            continue;
        ConflictRecord record;
        record.path = utf8;
        record.basePath = Utility::conflictFileBaseNameFromPattern(utf8);
        // The file the conflict came from may have no record any more. The conflict is then stored
        // with its path but without a file id.
        SyncJournalFileRecord baseRecord;
        if (_journal->getFileRecord(record.basePath, &baseRecord) && baseRecord.isValid())
            record.baseFileId = baseRecord._fileId;
        _journal->setConflictRecord(record);
    }
}

void SyncEngine::caseClashConflictRecordMaintenance()
{
    for (const QByteArray &path : _journal->caseClashConflictRecordPaths()) {
        const QString relative = QString::fromUtf8(path);
        // If the copy is gone from the disk, the clash needs no further attention, and its folder
        // is no longer scheduled at the start of each run.
        if (!FileSystem::fileExists(_localPath + relative))
            _journal->deleteCaseClashConflictByPathRecord(relative);
    }
}

// ---------------------------------------------------------------------------------------------
// Delayed runs

QHash<qint64, SyncEngine::ScheduledSyncBucket> SyncEngine::groupNeededScheduledSyncRuns(qint64 interval) const
{
    // Files due at about the same time share one run, which waits for the last of them. With an
    // interval of 60 s, delays of 61, 100 and 130 s give two groups: the first two files with a
    // delay of 100 s, the third with 130 s.
    QHash<qint64, ScheduledSyncBucket> buckets;
    if (!_discoveryPhase || interval <= 0)
        return buckets;
    const auto &needed = _discoveryPhase->_filesNeedingScheduledSync;
    for (auto it = needed.cbegin(); it != needed.cend(); ++it) {
        const QString &path = it.key();
        const qint64 delay = it.value();
        const auto existing = _scheduledSyncTimerByFile.value(path);
        // Compares with the full length of the file's timer, not with what is left of it: a file
        // that was given 300 s and now asks for 240 s is simply 60 s further along, and its timer
        // still fits. Only a longer wait than the timer was set for is grouped anew.
        if (existing && existing->interval() / 1000 >= delay)
            continue;
        const qint64 number = delay / interval;
        auto bucket = buckets.find(number);
        if (bucket != buckets.end()) {
            // The longest delay wins, or the run would come before some of the group's files are
            // due.
            bucket->delaySeconds = std::max(bucket->delaySeconds, delay);
            bucket->files.append(path);
        } else {
            buckets.insert(number, ScheduledSyncBucket { delay, { path } });
        }
    }
    return buckets;
}

QSharedPointer<SyncEngine::ScheduledSyncTimer> SyncEngine::nearbyScheduledSyncTimer(
    qint64 seconds, qint64 interval) const
{
    const qint64 wanted = seconds * 1000;
    // The interval is in seconds and the tolerance in milliseconds, so the factor of 500 makes it
    // half an interval: 60 s give 30000 ms to either side.
    const qint64 tolerance = interval * 500;
    for (const auto &timer : _scheduledSyncTimers) {
        if (!timer || !timer->isActive())
            continue;
        const qint64 remaining = timer->remainingTime();
        // With 100 s wanted and a tolerance of 30 s, a timer with 120 s left is taken as it is,
        // one with 80 s left is set to 100 s, and one with 130 s left is too far off.
        const qint64 difference = remaining - wanted;
        if (difference <= -tolerance || difference >= tolerance)
            continue;
        // A timer is only ever put off, not brought forward: the files it already serves may wait
        // a little longer, but a run before the new files are due would be of no use to them.
        if (difference < 0) {
            timer->start(static_cast<int>(wanted));
            qCDebug(lcEngine) << "Delayed sync timer with remaining time" << remaining / 1000 << "by"
                              << -difference / 1000 << "seconds due to nearby new sync run needed.";
        }
        return timer;
    }
    return {};
}

void SyncEngine::slotScheduleFilesDelayedSync()
{
    if (!_discoveryPhase || _discoveryPhase->_filesNeedingScheduledSync.isEmpty())
        return;
    const auto buckets = groupNeededScheduledSyncRuns(scheduledSyncBucketSeconds);
    qCDebug(lcEngine) << "Active scheduled sync run timers:" << _scheduledSyncTimers.size();

    // Keeps the two sides of the link in step: the set of files in each timer and the timer of
    // each file in the map. A timer that loses its last file this way is removed by the clean-up
    // at the end.
    const auto takeOver = [this](const QSharedPointer<ScheduledSyncTimer> &timer, const QStringList &files) {
        for (const QString &file : files) {
            // A file is served by one timer only.
            const auto previous = _scheduledSyncTimerByFile.value(file);
            if (previous && previous != timer)
                previous->files.remove(file);
            timer->files.insert(file);
            _scheduledSyncTimerByFile.insert(file, timer);
        }
    };

    for (const auto &bucket : buckets) {
        const QDateTime moment = QDateTime::currentDateTime().addSecs(bucket.delaySeconds);
        if (const auto nearby = nearbyScheduledSyncTimer(bucket.delaySeconds, scheduledSyncBucketSeconds)) {
            takeOver(nearby, bucket.files);
            qCInfo(lcEngine) << "Using a nearby scheduled sync run at:" << moment << "for files:" << bucket.files
                             << "this timer is now resoponsible for files:" << nearby->files;
            continue;
        }
        qCInfo(lcEngine) << "Will have a new sync run in" << bucket.delaySeconds << "seconds, at" << moment
                         << "for files:" << bucket.files;
        // Deferred deletion: the last reference may go inside the timer's own timeout.
        QSharedPointer<ScheduledSyncTimer> timer(new ScheduledSyncTimer, &QObject::deleteLater);
        timer->setSingleShot(true);
        // The connection holds a weak reference: the lists own the timer.
        QWeakPointer<ScheduledSyncTimer> weak = timer;
        connect(timer.data(), &QTimer::timeout, this, [this, weak] {
            if (const auto strong = weak.toStrongRef())
                fireScheduledSyncTimer(strong);
        });
        takeOver(timer, bucket.files);
        // Started before the clean-up below, which throws out timers that are not active.
        timer->start(static_cast<int>(bucket.delaySeconds * 1000));
        _scheduledSyncTimers.append(timer);
    }
    slotCleanupScheduledSyncTimers();
}

void SyncEngine::fireScheduledSyncTimer(const QSharedPointer<ScheduledSyncTimer> &timer)
{
    if (s_anySyncRunning || _syncRunning) {
        // The run in progress may have listed these files before they were due: keep them and
        // try again soon, so that they get the run after this one.
        qCInfo(lcEngine) << "A sync is running; the delayed sync run for" << timer->files << "waits for it";
        // The timer is active again after this, so a clean-up during the run in progress leaves it
        // in place along with its files.
        timer->start(busyRetryDelayMs);
        return;
    }
    qCInfo(lcEngine) << "Rescanning now that delayed sync run is scheduled for:" << timer->files;
    // The files are let go before the new run starts: its discovery may ask for another delay for
    // them, and a link to this spent timer could make it look as if they were already served.
    for (const QString &file : std::as_const(timer->files)) {
        // The map may by now name a later timer for this file, which must keep it.
        if (_scheduledSyncTimerByFile.value(file) == timer)
            _scheduledSyncTimerByFile.remove(file);
    }
    timer->files.clear();
    startSync();
    // The timer has fired and is no longer active, so it goes here. The caller's own reference
    // keeps it alive until this method returns.
    slotCleanupScheduledSyncTimers();
}

void SyncEngine::slotUnscheduleFilesDelayedSync()
{
    if (!_discoveryPhase || _discoveryPhase->_filesUnscheduleSync.isEmpty())
        return;
    for (const QString &file : std::as_const(_discoveryPhase->_filesUnscheduleSync)) {
        // Taken out of the map and then out of the timer's set. The timer itself runs on for its
        // other files, and if there are none the clean-up below stops it.
        const auto timer = _scheduledSyncTimerByFile.take(file);
        if (!timer)
            continue;
        timer->files.remove(file);
        qCInfo(lcEngine) << "Removed" << file << "from sync run timer elapsing at"
                         << QDateTime::currentDateTime().addMSecs(timer->remainingTime())
                         << "this timer is still running for files:" << timer->files;
    }
    slotCleanupScheduledSyncTimers();
}

void SyncEngine::slotCleanupScheduledSyncTimers()
{
    qCDebug(lcEngine) << "Beginning scheduled sync timer cleanup.";
    for (auto it = _scheduledSyncTimers.begin(); it != _scheduledSyncTimers.end();) {
        const auto &timer = *it;
        if (!timer) {
            qCInfo(lcEngine) << "Erasing a null scheduled sync run timer.";
            it = _scheduledSyncTimers.erase(it);
        } else if (timer->files.isEmpty() || !timer->isActive()) {
            qCInfo(lcEngine) << "Stopping and erasing an expired/empty scheduled sync run timer.";
            // Everything that needs `timer` comes before erase(), since it is a reference to the
            // list's element. Files of a timer that was no longer active lose their link as well,
            // so that they can be scheduled again.
            timer->stop();
            for (const QString &file : std::as_const(timer->files)) {
                if (_scheduledSyncTimerByFile.value(file) == timer)
                    _scheduledSyncTimerByFile.remove(file);
            }
            it = _scheduledSyncTimers.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Virtual files

void SyncEngine::switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    qCInfo(lcEngine) << "Convert to virtual files inside" << localPath;
    // An empty path covers the whole journal. A file that cannot be converted is logged and stays
    // as it was, and the walk goes on with the next.
    const bool walked = journal.getFilesBelowPath({}, [&](const SyncJournalFileRecord &record) {
        const QString path = record.path();
        // Exclude lists stay ordinary files: the engine has to read their content itself before a
        // run.
        if (FileSystem::isExcludeFile(path.section(QLatin1Char('/'), -1)))
            return;
        const QString localFile = localPath + path;
        const auto result = vfs.convertToPlaceholder(localFile, SyncFileItem(), localFile, Vfs::AllMetadata);
        if (!result)
            qCWarning(lcEngine) << "Could not convert file to placeholder" << result.error();
    });
    if (!walked)
        qCWarning(lcEngine) << "Failed to get files below path" << localPath;
}

namespace {

// Each attempt moves the time in the name on by one second, so this is the number of seconds
// searched for a free name.
constexpr int maxWipeConflictNameAttempts = 100;

// A placeholder that holds what a program wrote into it without its content is no version of
// the server's file, and without virtual files it would go up under its placeholder name: it
// becomes a conflict copy beside the file's own name, where the server's version comes down.
// (A cloud placeholder keeps its name: the next run tells its bytes from the server's file.)
void keepAsideWrittenPlaceholder(const QString &localPath, const QString &path, const Vfs &vfs)
{
    // With a suffix of ".virtual", "a.txt.virtual" stands for "a.txt", and the conflict copy is
    // named after the latter.
    QString realPath = path;
    const QString suffix = vfs.fileSuffix();
    if (!suffix.isEmpty() && realPath.endsWith(suffix))
        realPath.chop(suffix.size());
    const QString localFile = localPath + path;
    // The time of the last write goes into the name, so that it tells when the bytes were put
    // there.
    QDateTime stamp = QDateTime::fromSecsSinceEpoch(FileSystem::getModTime(localFile));
    QString conflictPath = Utility::makeConflictFileName(localPath + realPath, stamp, QString());
    for (int attempt = 0; attempt < maxWipeConflictNameAttempts && FileSystem::fileExists(conflictPath); ++attempt) {
        stamp = stamp.addSecs(1);
        conflictPath = Utility::makeConflictFileName(localPath + realPath, stamp, QString());
    }
    QString error;
    // The bytes are not deleted in any case: if the file cannot be renamed, it stays under its
    // placeholder name.
    if (!FileSystem::rename(localFile, conflictPath, &error)) {
        qCWarning(lcEngine) << "Could not keep aside what was written into the placeholder" << path << error;
        return;
    }
    // From here on the copy is an ordinary file with its own content, so nothing may mark it as a
    // placeholder any more.
    Platform::removePlaceholderState(conflictPath);
    qCInfo(lcEngine) << "Kept what was written into the placeholder" << path << "as" << conflictPath;
}

} // namespace

void SyncEngine::wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    qCInfo(lcEngine) << "Wiping virtual files inside" << localPath;
    QList<SyncJournalFileRecord> virtualRecords;
    const bool walked = journal.getFilesBelowPath({}, [&](const SyncJournalFileRecord &record) {
        if (record._type == LowSyncEnums::ItemTypeVirtualFile
            || record._type == LowSyncEnums::ItemTypeVirtualFileDownload)
            virtualRecords.append(record);
    });
    // The records are changed only after the walk: the walk reads from the same table.
    for (const auto &record : std::as_const(virtualRecords)) {
        const QString path = record.path();
        qCDebug(lcEngine) << "Removing db record for" << path;
        if (!journal.deleteFileRecord(path)) {
            // The placeholder stays with its record: without it, the record alone would read as
            // a file removed here and take the server's copy away in the next run.
            qCWarning(lcEngine) << "Could not update delete file record" << path;
            continue;
        }
        const QString localFile = localPath + path;
        // If the file is missing as well, deleting the record was all there was to do. Without a
        // record its absence no longer reads as a deletion by the user.
        if (!FileSystem::fileExists(localFile))
            continue;
        // Only a placeholder without content is deleted. One that holds data is kept, either moved
        // aside below or, where placeholders have no suffix of their own, under its name.
        if (vfs.isDehydratedPlaceholder(localFile)) {
            qCDebug(lcEngine) << "Removing local dehydrated placeholder" << path;
            QFile::remove(localFile);
        } else if (!vfs.fileSuffix().isEmpty() && path.endsWith(vfs.fileSuffix())) {
            // Under a placeholder's name are only the bytes a program wrote into the placeholder.
            keepAsideWrittenPlaceholder(localPath, path, vfs);
        }
    }
    if (!walked)
        qCWarning(lcEngine) << "Failed to get files below path" << localPath;
    // The server's folders have not changed, so without this the next run could pass over them and
    // not bring down the files whose records have just gone.
    journal.forceRemoteDiscoveryNextSync();
}

// ---------------------------------------------------------------------------------------------
// Local discovery scope and touched files

void SyncEngine::setLocalDiscoveryOptions(LocalDiscoveryEnums::LocalDiscoveryStyle style, std::set<QString> paths)
{
    _localDiscoveryStyle = style;
    _localDiscoveryPaths = std::move(paths);

    if (lcEngine().isDebugEnabled() && !_localDiscoveryPaths.empty()) {
        const QStringList list(_localDiscoveryPaths.begin(), _localDiscoveryPaths.end());
        qCDebug(lcEngine) << "paths to discover locally" << list;
    }

    // Drops each path already covered by one before it, so that no entry lies within another. Any
    // character up to "/" counts as a boundary: with "foo" listed, "foo/x" goes, and "foo.bar" as
    // well. Such entries sort right after "foo", so a comparison with the last one kept is enough.
    // shouldDiscoverLocally() relies on this.
    const QString *previous = nullptr;
    for (auto it = _localDiscoveryPaths.begin(); it != _localDiscoveryPaths.end();) {
        const QString &path = *it;
        if (previous && path.startsWith(*previous)
            && (previous->endsWith(QLatin1Char('/')) || path.size() == previous->size()
                || path.at(previous->size()) <= QLatin1Char('/'))) {
            it = _localDiscoveryPaths.erase(it);
            continue;
        }
        // Points into the set itself, which holds because std::set does not move its elements and
        // only entries after this one are erased.
        previous = &*it;
        ++it;
    }
}

bool SyncEngine::shouldDiscoverLocally(const QString &path) const
{
    if (_localDiscoveryStyle == LocalDiscoveryEnums::LocalDiscoveryStyle::FilesystemOnly)
        return true;

    // In sorted order, the path itself or anything that begins with it starts at this position. An
    // empty path, the root, matches as soon as the list has an entry, since each listed path lies
    // below it.
    auto it = _localDiscoveryPaths.lower_bound(path);
    if (it != _localDiscoveryPaths.end() && it->startsWith(path)) {
        if (*it == path || path.isEmpty())
            return true;
        // The path may be a parent of a listed one. Other names can come in between, as "foo-bar"
        // stands before "foo/x", so the search goes on while the beginning still matches.
        for (; it != _localDiscoveryPaths.end() && it->startsWith(path); ++it) {
            if (it->size() > path.size() && it->at(path.size()) == QLatin1Char('/'))
                return true;
        }
        qCDebug(lcEngine) << path << "no local discovery needed";
        // There is no need to look for a listed parent of the path as well: the entry found above
        // would then have been dropped as covered by that parent.
        return false;
    }

    if (it != _localDiscoveryPaths.begin()) {
        // Since no entry lies within another, only the direct predecessor can cover the path.
        --it;
        if (path.startsWith(*it)) {
            // The same loose boundary as in setLocalDiscoveryOptions(): "foo.bar" was dropped
            // there because of "foo", so "foo" has to answer for it here. At worst a folder is
            // looked at without need.
            if (it->endsWith(QLatin1Char('/')) || (path.size() > it->size() && path.at(it->size()) <= QLatin1Char('/')))
                return true;
        }
    }
    qCDebug(lcEngine) << path << "no local discovery needed";
    return false;
}

void SyncEngine::slotAddTouchedFile(const QString &fileName)
{
    QElapsedTimer now;
    now.start();
    // Stored in normalised form, so that different spellings of one path end up as the same entry.
    const QString cleaned = QDir::cleanPath(fileName);
    // The entries are ordered by the time they were made, so the expired ones are at the front and
    // the loop can stop at the first that is still young enough.
    while (!_touchedFiles.empty() && _touchedFiles.begin()->first.elapsed() > touchedFileMemoryMs)
        _touchedFiles.erase(_touchedFiles.begin());
    _touchedFiles.emplace(now, cleaned);
}

bool SyncEngine::wasFileTouched(const QString &fileName) const
{
    // Walked from the newest entry back, so the first match is the latest touch and settles the
    // question: any other entry for the same path is older still.
    for (auto it = _touchedFiles.rbegin(); it != _touchedFiles.rend(); ++it) {
        // The name is compared as it was passed in, while the stored ones went through
        // QDir::cleanPath(), so callers have to pass a path in that form.
        if (it->second == fileName)
            return it->first.elapsed() <= touchedFileMemoryMs;
    }
    return false;
}

void SyncEngine::slotClearTouchedFiles()
{
    _touchedFiles.clear();
}

} // namespace TLN
