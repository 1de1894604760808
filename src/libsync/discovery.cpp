#include "discovery.h"

#include "account.h"
#include "asserts.h"
#include "capabilities.h"
#include "checksums.h"
#include "clientsideencryption.h"
#include "clientsideencryptiontokenselector.h"
#include "discoverydiagnostic.h"
#include "filesystem.h"
#include "loggablepath.h"
#include "logger.h"
#include "lowsync_exclude.h"
#include "lowsync_vio_local_win.h"
#include "networkjobs.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "utility_win.h"
#include "vfs.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>

namespace TLN {

namespace {
Q_LOGGING_CATEGORY(lcDisco, "corvath.sync.discovery", QtInfoMsg)

// An end-to-end encrypted file is this much larger on the server than its plain content.
constexpr qint64 e2eeTagSize = 16;

// Local modification times at or above this value are as useless as 0.
constexpr qint64 invalidModtimeLimit = 0xFFFFFFFFLL;

// Editors that keep a file open and lock it while it is being uploaded.
const QStringList fileNameEndingsOfBusyEditors = { QStringLiteral(".pdf") };
const QStringList processNamePrefixesOfBusyEditors = { QStringLiteral("PowerPDF") };
constexpr qint64 busyEditorRetryDelaySeconds = 60;

const QString recallFileName = QStringLiteral(".sys.admin#recall#");
const QString caseClashMarker = QStringLiteral("(case clash from");

bool isInvalidModtime(qint64 modtime)
{
    return modtime <= 0 || modtime >= invalidModtimeLimit;
}

bool isVirtualType(LowSyncEnums::ItemType type)
{
    return type == LowSyncEnums::ItemTypeVirtualFile || type == LowSyncEnums::ItemTypeVirtualFileDownload;
}

bool hasServerEntry(const RemoteInfo &entry)
{
    return !entry.name.isNull();
}

bool hasLocalEntry(const LocalInfo &entry)
{
    return !entry.name.isNull();
}

/// A synced plain file (no placeholder, not encrypted) that is still a plain file on disk but
/// changed there since it was recorded.
bool isChangedPlainFile(const SyncJournalFileRecord &record, const LocalInfo &local)
{
    return record.isValid() && record._type == LowSyncEnums::ItemTypeFile && record._e2eMangledName.isEmpty()
        && local.type == LowSyncEnums::ItemTypeFile && !local.isVirtualFile
        && (local.modtime != record._modtime || local.size != record._fileSize);
}

/// A moved item is the recorded one under another name: it keeps what the journal knows of it.
void takeRecordedIdentity(SyncFileItem &item, const SyncJournalFileRecord &base)
{
    item._modtime = base._modtime;
    item._inode = base._inode;
    item._fileId = base._fileId;
    item._remotePerm = base._remotePerm;
    item._isShared = base._isShared;
    item._sharedByMe = base._sharedByMe;
    item._lastShareStateFetchedTimestamp = base._lastShareStateFetchedTimestamp;
    item._etag = base._etag;
    item._type = base._type;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and pin state

ProcessDirectoryJob::ProcessDirectoryJob(
    DiscoveryPhase *data, PinState basePinState, qint64 lastSyncTime, QObject *parent)
    : QObject(parent)
    , _lastSyncTime(lastSyncTime)
    , _discovery(data)
{
    qCDebug(lcDisco) << data;
    initPinState(basePinState);
}

ProcessDirectoryJob::ProcessDirectoryJob(const PathTuple &path, const SyncFileItemPtr &dirItem, QueryMode queryLocal,
    QueryMode queryServer, qint64 lastSyncTime, ProcessDirectoryJob *parent)
    : QObject(parent)
    , _dirItem(dirItem)
    , _parentDirItem(parent->_dirItem)
    , _lastSyncTime(lastSyncTime)
    , _serverQueryMode(queryServer)
    , _localQueryMode(queryLocal)
    , _discovery(parent->_discovery)
    , _paths(path)
{
    qCDebug(lcDisco) << "PREPARING" << loggable(_paths.serverPath) << _serverQueryMode << loggable(_paths.localPath)
                     << _localQueryMode;
    initPinState(parent->_dirPinState);
}

ProcessDirectoryJob::ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, const PathTuple &path,
    const SyncFileItemPtr &dirItem, const SyncFileItemPtr &parentDirItem, QueryMode queryLocal, qint64 lastSyncTime,
    QObject *parent)
    : QObject(parent)
    , _dirItem(dirItem)
    , _parentDirItem(parentDirItem)
    , _lastSyncTime(lastSyncTime)
    , _serverQueryMode(NormalQuery)
    , _localQueryMode(queryLocal)
    , _discovery(data)
    , _paths(path)
{
    qCDebug(lcDisco) << "PREPARING" << loggable(_paths.serverPath) << _serverQueryMode << loggable(_paths.localPath)
                     << _localQueryMode;
    initPinState(basePinState);
}

ProcessDirectoryJob::~ProcessDirectoryJob()
{
    // A local listing still running on the pool reports to nobody any more: give its slot back.
    if (_localQueryRunning && _discovery)
        --_discovery->_currentlyActiveJobs;
    if (_discovery)
        abandonServerListing();
}

Vfs *ProcessDirectoryJob::vfs() const
{
    return _discovery->_syncOptions._vfs.data();
}

Vfs::Mode ProcessDirectoryJob::vfsMode() const
{
    const auto *plugin = vfs();
    return plugin ? plugin->mode() : Vfs::Off;
}

bool ProcessDirectoryJob::isVfsWithSuffix() const
{
    return vfsMode() == Vfs::WithSuffix;
}

SyncFileItem::ItemEncryptionStatus ProcessDirectoryJob::serverEncryptionCapability() const
{
    return EncryptionStatusEnums::fromEndToEndEncryptionApiVersion(
        _discovery->_account->capabilities().clientSideEncryptionVersion());
}

void ProcessDirectoryJob::initPinState(PinState basePinState)
{
    _dirPinState = basePinState;
    if (_localQueryMode == ParentDontExist)
        return;
    if (!FileSystem::fileExists(_discovery->_localDir + _paths.localPath))
        return;
    if (auto *plugin = vfs()) {
        const auto state = plugin->pinState(_paths.localPath);
        if (state.isValid())
            _dirPinState = state.get();
    }
}

void ProcessDirectoryJob::chopVirtualFileSuffix(QString &str) const
{
    if (!isVfsWithSuffix())
        return;
    const QString suffix = vfs()->fileSuffix();
    const bool hasSuffix = str.endsWith(suffix);
    TLN_ASSERT(hasSuffix);
    if (hasSuffix)
        str.chop(suffix.size());
}

void ProcessDirectoryJob::addVirtualFileSuffix(QString &str) const
{
    if (auto *plugin = vfs())
        str.append(plugin->fileSuffix());
}

namespace {
/// Whether an encrypted folder's record was written under another certificate than the one the
/// account uses now, so that the folder's document must be written again for the new one. A
/// record that names this device's own certificate is current: a document is never rewritten
/// (and signed again) when nobody changed anything.
bool encryptionCertificateChanged(Account &account, const QByteArray &recordFingerprint)
{
    if (recordFingerprint == account.encryptionCertificateFingerprint())
        return false;
    const QSslCertificate certificate = account.e2e()->getCertificate();
    return certificate.isNull() || recordFingerprint != sha256FingerprintOf(certificate);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Listings

void ProcessDirectoryJob::start()
{
    qCInfo(lcDisco) << "STARTING" << loggable(_paths.serverPath) << _serverQueryMode << loggable(_paths.localPath)
                    << _localQueryMode;

    if (_insideEncryptedTree) {
        SyncJournalFileRecord record;
        if (_discovery->_statedb->getFileRecord(_paths.localPath, &record) && record.isValid()
            && encryptionCertificateChanged(*_discovery->_account, record._e2eCertificateFingerprint)) {
            qCDebug(lcDisco) << "encryption certificate needs update. Forcing full discovery";
            _serverQueryMode = NormalQuery;
        }
    }

    if (!_discovery->_caseConflictRecordsLookedUp) {
        _discovery->_noCaseConflictRecordsInDb = _discovery->_statedb->caseClashConflictRecordPaths().isEmpty();
        _discovery->_caseConflictRecordsLookedUp = true;
    }

    if (_serverQueryMode == NormalQuery) {
        _serverListingJob = startAsyncServerQuery();
    } else {
        _serverQueryDone = true;
    }

    if (_localQueryMode == NormalQuery && !_discovery->_shouldDiscoverLocally(_paths.localPath)
        && (_paths.localPath == _paths.originalPath || !_discovery->_shouldDiscoverLocally(_paths.originalPath))
        && !_discovery->isInSelectiveSyncBlackList(_paths.originalPath)) {
        _localQueryMode = ParentNotChanged;
        qCDebug(lcDisco) << "adjusted discovery policy" << loggable(_paths.serverPath) << _serverQueryMode
                         << loggable(_paths.localPath) << _localQueryMode;
    }

    if (_localQueryMode == NormalQuery) {
        startAsyncLocalQuery();
    } else {
        _localQueryDone = true;
    }

    if (_localQueryDone && _serverQueryDone)
        process();
    else
        prefetchDbEntries();
}

void ProcessDirectoryJob::prefetchDbEntries()
{
    EntriesMap entries;
    if (!readDbEntries(entries))
        return; // process() reads again and reports the failure
    _prefetchedEntries = std::move(entries);
    _prefetchedDbStamp = _discovery->_statedb->changeStamp();
}

bool ProcessDirectoryJob::readDbEntries(EntriesMap &entries)
{
    const bool suffixMode = isVfsWithSuffix();
    const QByteArray originalPathUtf8 = _paths.originalPath.toUtf8();
    const qsizetype nameStart = originalPathUtf8.isEmpty() ? 0 : originalPathUtf8.size() + 1;
    if (!suffixMode) {
        // A row's name is the last part of its path: the row is decoded straight into its entry.
        // The rows of a folder mostly come in the order they were first written, which is often
        // the order of their names: then each one goes to the end of the map without a search.
        const auto placeOf = [&](QByteArrayView rowPath) {
            const auto at = entries.try_emplace(entries.end(), QString::fromUtf8(rowPath.sliced(nameStart)));
            return &at->second.dbEntry;
        };
        return _discovery->_statedb->listFilesInPathInto(originalPathUtf8, placeOf, SyncJournalDb::ListOrder::Any);
    }
    // With suffixes the name depends on the row's type, and two rows can stand for one name.
    const auto fileDbEntry = [&](SyncJournalFileRecord &rec) {
        QString name = QString::fromUtf8(QByteArrayView(rec._path).sliced(nameStart));
        if (rec.isVirtualFile())
            chopVirtualFileSuffix(name);
        auto &dbEntry = entries.try_emplace(entries.end(), std::move(name))->second.dbEntry;
        dbEntry = std::move(rec);
        auto pinState = _discovery->_statedb->internalPinStates().rawForPath(dbEntry._path);
        const PinState effective
            = (!pinState.isValid() || pinState.get() == PinState::Inherited) ? _dirPinState : pinState.get();
        if (dbEntry._type == LowSyncEnums::ItemTypeFile && effective == PinState::OnlineOnly)
            dbEntry._type = LowSyncEnums::ItemTypeVirtualFileDehydration;
        else if (dbEntry._type == LowSyncEnums::ItemTypeVirtualFile && effective == PinState::AlwaysLocal)
            dbEntry._type = LowSyncEnums::ItemTypeVirtualFileDownload;
    };
    // The later of two rows for one name wins: their order is kept.
    return _discovery->_statedb->listFilesInPath(originalPathUtf8, fileDbEntry);
}

void ProcessDirectoryJob::resolveUnknownEncryptedEntries(DiscoverySingleDirectoryJob &serverJob)
{
    // An entry the folder's metadata forgot (an interrupted delete, an older document) that this
    // client synced before keeps its plain name from the journal, so it is neither downloaded
    // under its random name nor lost: a local delete can still remove it on the server.
    const auto rootLength = qMax<qsizetype>(0, _discovery->_remoteFolder.size() - 1);
    for (RemoteInfo entry : serverJob.unknownEncryptedEntries()) {
        SyncJournalFileRecord record;
        const QString mangled = entry.e2eMangledName.mid(rootLength);
        if (_discovery->_statedb->getFileRecordByE2eMangledName(mangled, &record) && record.isValid()
            && record.path().section(QLatin1Char('/'), 0, -2) == _paths.originalPath) {
            _unknownEncryptedNames.remove(entry.name);
            entry.name = record.path().section(QLatin1Char('/'), -1);
            _serverEntries.append(entry);
            continue;
        }
        if (isUnconfirmedUpload(mangled)) {
            // Sent by this client under a lock that was lifted before the unlock could keep its
            // entry: the end of the run removes it, and the local file goes up again meanwhile.
            qCInfo(lcDisco) << "an encrypted server entry this client sent without a kept entry waits for its removal";
            continue;
        }
        serverJob.reportUnknownEncryptedEntry(entry.name, true);
    }
}

bool ProcessDirectoryJob::isUnconfirmedUpload(const QString &mangledPath) const
{
    const QString folder = mangledPath.section(QLatin1Char('/'), 0, -2);
    const QString name = mangledPath.section(QLatin1Char('/'), -1);
    return _discovery->_statedb->hasE2eePendingUpload(folder, name);
}

DiscoverySingleDirectoryJob *ProcessDirectoryJob::startAsyncServerQuery()
{
    if (_dirItem && _dirItem->isEncrypted() && _dirItem->_encryptedFileName.isEmpty())
        _discovery->_topLevelE2eeFolderPaths.insert(_discovery->_remoteFolder + _dirItem->_file);

    auto *serverJob = new DiscoverySingleDirectoryJob(
        _discovery->_account, _paths.serverPath, _discovery->_remoteFolder, _discovery->_topLevelE2eeFolderPaths, this);
    if (!_dirItem)
        serverJob->setIsRootPath(true);
    serverJob->setJournal(_discovery->_statedb);
    connect(serverJob, &DiscoverySingleDirectoryJob::etag, this, &ProcessDirectoryJob::etag);
    // Entries the listing refuses (names no local path can be built from) are reported as
    // ignored items; the directory then must not be removed as empty.
    connect(serverJob, &DiscoverySingleDirectoryJob::itemDiscovered, this, [this](const SyncFileItemPtr &item) {
        _hasIgnoredChild = true;
        announce(item);
    });
    _discovery->_currentlyActiveJobs++;
    _pendingQueries++;
    _serverQueryRunning = true;
    connect(serverJob, &DiscoverySingleDirectoryJob::finished, this,
        [this, serverJob](const HttpResult<QList<RemoteInfo>> &results) {
            if (_dirItem && _dirItem->isEncrypted()) {
                _dirItem->_isFileDropDetected = serverJob->isFileDropDetected();
                SyncJournalFileRecord record;
                const bool recordValid
                    = _discovery->_statedb->getFileRecord(_dirItem->_file, &record) && record.isValid();
                _dirItem->_isEncryptedMetadataNeedUpdate = recordValid && serverJob->encryptedMetadataNeedUpdate();
                _dirItem->_e2eCertificateFingerprint = serverJob->certificateSha256Fingerprint();
                _dirItem->_e2eEncryptionStatus = serverJob->currentEncryptionStatus();
                _dirItem->_e2eEncryptionStatusRemote = serverJob->currentEncryptionStatus();
                _dirItem->_e2eEncryptionServerCapability = serverJob->requiredEncryptionStatus();
                _discovery->_anotherSyncNeeded = !recordValid && serverJob->encryptedMetadataNeedUpdate();
            }
            if (_dirItem) {
                qCInfo(lcDisco) << "serverJob has finished for folder:" << _dirItem->loggablePath()
                                << " and it has _isFileDropDetected:" << _dirItem->_isFileDropDetected;
            }
            _serverQueryRunning = false;
            _discovery->_currentlyActiveJobs--;
            _pendingQueries--;
            if (!results) {
                const auto &error = results.error();
                qCWarning(lcDisco) << "Server error in directory" << loggable(_paths.serverPath) << error.code;
                if (_dirItem && (error.code >= 403 || serverJob->listingRefused() || serverJob->metadataRefused())) {
                    // The directory is not entered; everything else goes on.
                    _dirItem->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE;
                    _dirItem->_errorString = error.message;
                    if (serverJob->listingRefused() || (serverJob->metadataRefused() && error.code < 500))
                        _dirItem->_status = SyncFileItem::NormalError;
                    // A server that failed (5xx) says nothing about the folder: its content was
                    // not compared, so the run must not count as complete. A soft error is
                    // retried by the next run without a blacklist entry.
                    if (error.code >= 500)
                        _dirItem->_status = SyncFileItem::SoftError;
                    // An encrypted folder whose metadata was refused (tampered with, rolled back,
                    // unreadable) stays out of sync until someone acts: the user must see why,
                    // not a folder that counts as synced.
                    if (_dirItem->isEncrypted() && !error.message.isEmpty())
                        _dirItem->_status = SyncFileItem::NormalError;
                    finishOnce();
                } else {
                    Q_EMIT _discovery->fatalError(tr("Server replied with an error while reading directory \"%1\" : %2")
                                                      .arg(_paths.serverPath, error.message),
                        ErrorCategory::NetworkError);
                }
                return;
            }
            _serverEntries = results.get();
            if (_dirItem && _dirItem->isEncrypted())
                recordEncryptionFromListing();
            _unknownEncryptedNames = serverJob->unknownEncryptedNames();
            resolveUnknownEncryptedEntries(*serverJob);
            _serverQueryDone = true;
            if (!serverJob->dataFingerprint().isEmpty() && _discovery->_dataFingerprint.isEmpty())
                _discovery->_dataFingerprint = serverJob->dataFingerprint();
            if (_localQueryDone)
                process();
        });
    connect(serverJob, &DiscoverySingleDirectoryJob::firstDirectoryPermissions, this,
        [this](const RemotePermissions &perms) { _dirPermissions = perms; });
    serverJob->start();
    return serverJob;
}

void ProcessDirectoryJob::startAsyncLocalQuery()
{
    auto *localJob = new DiscoverySingleLocalDirectoryJob(
        _discovery->_account, _discovery->_localDir + _paths.localPath, vfs(), nullptr);
    _discovery->_currentlyActiveJobs++;
    _pendingQueries++;
    _localQueryRunning = true;

    auto listingEnded = [this] {
        _localQueryRunning = false;
        _discovery->_currentlyActiveJobs--;
        _pendingQueries--;
    };

    connect(localJob, &DiscoverySingleLocalDirectoryJob::itemDiscovered, _discovery, &DiscoveryPhase::itemDiscovered,
        Qt::QueuedConnection);
    connect(
        localJob, &DiscoverySingleLocalDirectoryJob::childIgnored, this, [this](bool b) { _hasIgnoredChild |= b; },
        Qt::QueuedConnection);
    connect(
        localJob, &DiscoverySingleLocalDirectoryJob::finishedFatalError, this,
        [this, listingEnded](const QString &msg) {
            listingEnded();
            // The run ends here: the server listing's own end must not report a second error.
            abandonServerListing();
            Q_EMIT _discovery->fatalError(msg, ErrorCategory::NetworkError);
        },
        Qt::QueuedConnection);
    connect(
        localJob, &DiscoverySingleLocalDirectoryJob::finishedNonFatalError, this,
        [this, listingEnded](const QString &msg) {
            listingEnded();
            if (_dirItem) {
                _dirItem->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE;
                _dirItem->_errorString = msg;
                finishOnce();
            } else {
                Q_EMIT _discovery->fatalError(msg, ErrorCategory::GenericError);
            }
        },
        Qt::QueuedConnection);
    connect(
        localJob, &DiscoverySingleLocalDirectoryJob::finished, this,
        [this, listingEnded](const QList<LocalInfo> &results) {
            listingEnded();
            _localEntries = results;
            _localQueryDone = true;
            if (_serverQueryDone)
                process();
        },
        Qt::QueuedConnection);

    QThreadPool::globalInstance()->start(localJob, 0);
}

void ProcessDirectoryJob::abandonServerListing()
{
    if (!_serverQueryRunning)
        return;
    _serverQueryRunning = false;
    _discovery->_currentlyActiveJobs--;
    _pendingQueries--;
    if (_serverListingJob) {
        _serverListingJob->disconnect(this);
        _serverListingJob->abort();
    }
}

void ProcessDirectoryJob::finishOnce()
{
    if (_pendingQueries < 0)
        return;
    _pendingQueries = -1;
    Q_EMIT finished();
}

// ---------------------------------------------------------------------------------------------
// Merge

void ProcessDirectoryJob::process()
{
    TLN_ASSERT(_localQueryDone && _serverQueryDone);
    if (_pendingQueries < 0)
        return; // the directory was given up while a listing was still running

    // The rows read while the listings ran are used when the journal took no write since: a move
    // found by another folder may have rewritten or dropped rows of this one meanwhile.
    EntriesMap entries;
    bool dbOk = true;
    if (_prefetchedDbStamp != 0 && _prefetchedDbStamp == _discovery->_statedb->changeStamp())
        entries = std::move(_prefetchedEntries);
    else
        dbOk = readDbEntries(entries);
    _prefetchedEntries = EntriesMap();
    _prefetchedDbStamp = 0;
    if (!dbOk) {
        reportDatabaseError();
        return;
    }

    // The listings are read through const references: they may still share their storage with
    // the job that produced them, and a write access would copy the whole listing first. The
    // copies into the map share the entries' strings.
    for (const auto &e : std::as_const(_serverEntries))
        entries[e.name].serverEntry = e;
    // Dropped, not cleared: clearing a shared list allocates an empty one of the same capacity.
    _serverEntries = QList<RemoteInfo>();

    const bool suffixMode = isVfsWithSuffix();

    for (const auto &[name, e] : entries) {
        if (e.dbEntry.isValid() && hasServerEntry(e.serverEntry)
            && e.serverEntry.isDirectory != e.dbEntry.isDirectory())
            _namesRetypedOnServer.insert(name);
    }

    // Where the local listing comes in name order, as the map is kept, a walk through both files
    // each entry with a comparison or two rather than a search; the map searches only where the
    // order does not hold.
    auto next = entries.begin();
    for (const auto &e : std::as_const(_localEntries)) {
        int order = 1;
        while (next != entries.end() && (order = QString::compare(next->first, e.name)) < 0)
            ++next;
        if (order != 0)
            next = entries.try_emplace(next, e.name); // the existing entry, if the hint was wrong
        next->second.localEntry = e;
        ++next;
    }
    if (suffixMode) {
        for (const auto &e : std::as_const(_localEntries)) {
            if (!e.isVirtualFile)
                continue;
            auto suffixedIt = entries.find(e.name);
            if (suffixedIt == entries.end())
                continue;
            const bool keep = hasServerEntry(suffixedIt->second.serverEntry) || suffixedIt->second.dbEntry.isValid();
            QString base = e.name;
            chopVirtualFileSuffix(base);
            auto &baseEntries = entries[base]; // inserting into the map keeps suffixedIt valid
            if (!hasLocalEntry(baseEntries.localEntry)) {
                std::swap(baseEntries.localEntry, suffixedIt->second.localEntry);
                if (!keep)
                    entries.erase(suffixedIt);
            } else if (!keep) {
                suffixedIt->second.effectiveName = base;
            }
        }
    }
    _localEntries = QList<LocalInfo>();
    findCaseOnlyServerRenamesOfChangedFiles(entries);
    mergeNamesDifferingInCase(entries);
    findSyncedNamesHeldByOtherLetters(entries);

    for (auto &[key, e] : entries) {
        const QString &name = e.effectiveName.isEmpty() ? key : e.effectiveName;
        PathTuple path = _paths.childPaths(name);

        if (!_discovery->_listExclusiveFiles.isEmpty() && !_discovery->_listExclusiveFiles.contains(path.serverPath)) {
            qCInfo(lcDisco) << "Skipping a file:" << loggable(path.serverPath)
                            << "as it is not listed in the _listExclusiveFiles";
            continue;
        }

        // A known item whose encrypted entry is still on the server but missing from the folder's
        // metadata is not gone: removing the local file would lose it.
        if (e.dbEntry.isValid() && !hasServerEntry(e.serverEntry) && !e.dbEntry._e2eMangledName.isEmpty()
            && _unknownEncryptedNames.contains(
                QString::fromUtf8(e.dbEntry._e2eMangledName).section(QLatin1Char('/'), -1))) {
            qCWarning(lcDisco) << "Keeping an encrypted item whose metadata entry is missing"
                               << e.dbEntry._e2eMangledName;
            _hasIgnoredChild = true;
            continue;
        }

        if (suffixMode) {
            if (e.dbEntry.isValid()) {
                path.originalPath = e.dbEntry.path();
            } else if (e.localEntry.isVirtualFile) {
                path.originalPath = PathTuple::joinPath(_paths.originalPath, e.localEntry.name);
            }
            if (hasLocalEntry(e.localEntry)) {
                path.localPath = PathTuple::joinPath(_paths.localPath, e.localEntry.name);
            } else if (e.dbEntry.isVirtualFile()) {
                addVirtualFileSuffix(path.localPath);
            }
        }

        if (!e.serverEntry.e2eMangledName.isEmpty()) {
            const auto rootLength = qMax<qsizetype>(0, _discovery->_remoteFolder.size() - 1);
            path.serverPath = e.serverEntry.e2eMangledName.mid(rootLength);
        }

        // The recall file is the server's instruction to the client, never a hidden file to skip,
        // whatever the local listing says of dot-names.
        const bool isHidden
            = key != recallFileName && (e.localEntry.isHidden || (!key.isEmpty() && key.startsWith(QLatin1Char('.'))));

        const bool isBlacklisted
            = _serverQueryMode == InBlackList || _discovery->isInSelectiveSyncBlackList(path.originalPath);
        if (handleExcluded(path.targetPath, e, entries, isHidden, isBlacklisted))
            continue;

        if (!isBlacklisted && isUndecryptableFolder(e)) {
            skipUndecryptableFolder(path, e);
            continue;
        }

        if (isBlacklisted) {
            processBlacklisted(path, e.localEntry, e.dbEntry);
            continue;
        }

        // Most names of a quiet run have no server entry (their folder was not listed): no ETag to
        // normalize then, and no copy of the empty entry for each of them.
        if (e.serverEntry.etag.isEmpty()) {
            processFile(std::move(path), e.localEntry, e.serverEntry, e.dbEntry);
            continue;
        }
        RemoteInfo serverEntry = e.serverEntry;
        serverEntry.etag = Utility::normalizeEtag(serverEntry.etag);
        processFile(std::move(path), e.localEntry, serverEntry, e.dbEntry);
    }

    _forbiddenNames.reset();
    _discovery->_listExclusiveFiles.clear();
    scheduleMoreJobsLater();
}

/// On a case-preserving file system the old and the new name of a case-only rename cannot both
/// exist locally. When the local file changed since the last run, uploading it under its old name
/// would leave the server with two names of which only one can come down; instead the server's
/// rename is applied to the changed file (its content stays as the user left it) and the next run
/// uploads the change under the new name. Only when the server's copy is unchanged: otherwise the
/// two versions meet as an ordinary conflict.
void ProcessDirectoryJob::findCaseOnlyServerRenamesOfChangedFiles(const EntriesMap &entries)
{
    if (!_discovery->namesDifferingInCaseClash() || _serverQueryMode != NormalQuery || _localQueryMode != NormalQuery)
        return;
    QList<const EntriesMap::value_type *> changed;
    for (const auto &entry : entries) {
        const Entries &e = entry.second;
        if (!hasServerEntry(e.serverEntry) && hasLocalEntry(e.localEntry)
            && isChangedPlainFile(e.dbEntry, e.localEntry))
            changed.append(&entry);
    }
    if (changed.isEmpty())
        return;
    QHash<QString, const EntriesMap::value_type *> serverOnly; // by lower-case name
    for (const auto &entry : entries) {
        const Entries &e = entry.second;
        if (hasServerEntry(e.serverEntry) && !e.serverEntry.isDirectory && !e.dbEntry.isValid()
            && !hasLocalEntry(e.localEntry)) {
            serverOnly.insert(entry.first.toLower(), &entry);
        }
    }
    for (const auto *entry : std::as_const(changed)) {
        const SyncJournalFileRecord &base = entry->second.dbEntry;
        const auto renamed = serverOnly.constFind(entry->first.toLower());
        if (renamed == serverOnly.constEnd())
            continue;
        const RemoteInfo &server = (*renamed)->second.serverEntry;
        if (server.fileId != base._fileId || server.modtime != base._modtime || server.size != base._fileSize)
            continue;
        qCInfo(lcDisco) << "The server renamed the locally changed" << loggable(base.path()) << "to"
                        << loggable((*renamed)->first) << "- renaming it here too, its change goes up afterwards";
        _caseRenamedChangedFiles.insert(base.path());
    }
}

/// On a disk that ignores letter case, two synced names that differ only in case are one file
/// (written there by another program, or copied there with the folder): the name missing from
/// the listing was not removed by the user, it is held by the one of other letters. Taken for a
/// removal, it would be deleted on the server.
void ProcessDirectoryJob::findSyncedNamesHeldByOtherLetters(const EntriesMap &entries)
{
    if (!_discovery->_folderIgnoresCase || _localQueryMode != NormalQuery)
        return;
    QHash<QString, QString> localNames; // lower-case name -> a local name
    for (const auto &[name, e] : entries) {
        if (hasLocalEntry(e.localEntry))
            localNames.insert(name.toCaseFolded(), name);
    }
    for (const auto &[name, e] : entries) {
        // An unchanged server folder is not listed: its names are the journal's.
        const bool onServer = hasServerEntry(e.serverEntry) || _serverQueryMode == ParentNotChanged;
        if (!e.dbEntry.isValid() || hasLocalEntry(e.localEntry) || !onServer)
            continue;
        const auto held = localNames.constFind(name.toCaseFolded());
        if (held == localNames.constEnd() || *held == name)
            continue;
        qCWarning(lcDisco) << "The synced" << loggable(e.dbEntry.path()) << "is held here by" << loggable(*held)
                           << "on a disk that ignores case: it comes down beside it";
        _discovery->_heldByOtherLetters.insert(e.dbEntry.path());
    }
}

/// On a case-preserving file system a name only present locally and one only present on the
/// server that differ only in letter case are one place: synced apart, the local one would be
/// uploaded next to the server's, which could then never come down. The local entry takes the
/// server's spelling (a rename in case only) and the two meet as one name: new on both sides,
/// equal files are simply recorded, different ones (or a file and a folder) become a conflict,
/// folders are merged; against a known server file the usual change detection decides.
void ProcessDirectoryJob::mergeNamesDifferingInCase(EntriesMap &entries)
{
    if (!_discovery->namesDifferingInCaseClash() || _serverQueryMode != NormalQuery || _localQueryMode != NormalQuery
        || isVfsWithSuffix()) {
        return;
    }
    // Known names count when nothing else can bring them together: a local file that changed, or
    // a local name whose type changed, while the server dropped it (it would go up again as new),
    // a server file that changed, or a server name whose type changed, while the local one was
    // renamed (the rename cannot go up).
    // So does a synced folder the server dropped: whatever keeps it here (a conflicted copy, say)
    // would block a new server folder of the same name in other letters for good. Its records
    // follow it, so what was synced inside is still removed as dropped on the server.
    const auto localOnly = [&](const Entries &e) {
        if (!hasLocalEntry(e.localEntry) || hasServerEntry(e.serverEntry) || e.localEntry.isVirtualFile
            || e.localEntry.isSymLink || !(e.localEntry.isDirectory || e.localEntry.type == LowSyncEnums::ItemTypeFile))
            return false;
        if (!e.dbEntry.isValid() || e.dbEntry.isDirectory() != e.localEntry.isDirectory)
            return true;
        if (e.localEntry.isDirectory)
            return true;
        return isChangedPlainFile(e.dbEntry, e.localEntry) && !_caseRenamedChangedFiles.contains(e.dbEntry.path());
    };
    // So does a synced folder removed here that changed on the server: it comes back for its new
    // content, and a new local file of another spelling would then hold its name.
    const auto serverOnly = [&](const Entries &e) {
        if (!hasServerEntry(e.serverEntry) || hasLocalEntry(e.localEntry))
            return false;
        const bool serverChanged = e.dbEntry._etag != Utility::normalizeEtag(e.serverEntry.etag);
        return !e.dbEntry.isValid() || e.dbEntry.isDirectory() != e.serverEntry.isDirectory
            || (e.dbEntry._type == LowSyncEnums::ItemTypeFile && e.dbEntry._e2eMangledName.isEmpty()
                && !e.serverEntry.isDirectory && serverChanged)
            || (e.dbEntry.isDirectory() && e.serverEntry.isDirectory && serverChanged);
    };
    QHash<QString, QString> candidates; // lower-case name -> local-only name; empty when not unique
    for (const auto &[name, e] : entries) {
        if (localOnly(e)) {
            const QString key = name.toLower();
            candidates.insert(key, candidates.contains(key) ? QString() : name);
        }
    }
    if (candidates.isEmpty())
        return;
    QList<std::pair<QString, QString>> merges; // local name -> server name
    QSet<QString> serverKeys;
    for (const auto &[name, e] : entries) {
        if (!serverOnly(e))
            continue;
        const QString key = name.toLower();
        const auto candidate = candidates.constFind(key);
        if (candidate == candidates.constEnd() || candidate->isEmpty())
            continue;
        if (serverKeys.contains(key)) {
            merges.removeIf([&](const auto &merge) { return merge.second.toLower() == key; });
            continue; // the server holds this name in more than one spelling itself
        }
        serverKeys.insert(key);
        const Entries &local = entries.at(*candidate);
        if (local.dbEntry.isValid() && e.dbEntry.isValid())
            continue; // both were synced: the server held both spellings
        // A new local folder merges with a synced one that comes back from the server: what was
        // synced in it and is not in the new one still goes as removed here. The same folder
        // renamed here is left to the detection of local moves.
        const bool newFolderMeetsReturningFolder = e.dbEntry.isDirectory() && local.localEntry.isDirectory
            && local.localEntry.inode != e.dbEntry._inode;
        if (e.dbEntry.isValid() && e.dbEntry.isDirectory() == e.serverEntry.isDirectory
            && local.localEntry.type != LowSyncEnums::ItemTypeFile && !newFolderMeetsReturningFolder)
            continue;
        // A dropped folder never becomes a conflict with a new server file, and the same folder
        // renamed on the server is left to the detection of server moves.
        if (local.dbEntry.isValid() && local.dbEntry.isDirectory() && local.localEntry.isDirectory
            && (!e.serverEntry.isDirectory || e.serverEntry.fileId == local.dbEntry._fileId))
            continue;
        merges.append({ *candidate, name });
    }
    for (const auto &[localName, serverName] : std::as_const(merges)) {
        const QString from = _discovery->_localDir + PathTuple::joinPath(_paths.localPath, localName);
        const QString to = _discovery->_localDir + PathTuple::joinPath(_paths.localPath, serverName);
        QString error;
        if (!FileSystem::rename(from, to, &error)) {
            qCWarning(lcDisco) << "Could not give" << loggable(from) << "the server's spelling" << loggable(serverName)
                               << error;
            continue;
        }
        qCInfo(lcDisco) << "Only locally as" << loggable(localName) << "and only on the server as"
                        << loggable(serverName) << "- one name: the local entry takes the server's spelling";
        Entries &source = entries.at(localName);
        Entries &target = entries.at(serverName);
        if (source.dbEntry.isValid() && source.dbEntry.isDirectory()) {
            const QByteArray oldPath = source.dbEntry._path;
            const QByteArray newPath = oldPath.left(oldPath.lastIndexOf('/') + 1) + serverName.toUtf8();
            if (!_discovery->_statedb->renameFileRecordsBelow(oldPath, newPath))
                qCWarning(lcDisco) << "Could not move the records below" << loggable(oldPath) << "to"
                                   << loggable(newPath);
        }
        target.localEntry = std::move(source.localEntry);
        target.localEntry.name = serverName;
        if (source.dbEntry.isValid())
            source.localEntry = LocalInfo(); // the record of the old name goes, as gone on both sides
        else
            entries.erase(localName);
    }
}

// ---------------------------------------------------------------------------------------------
// Child jobs

int ProcessDirectoryJob::processSubJobs(int nbJobs)
{
    if (_pendingQueries < 0)
        return 0;
    if (_queuedSubJobs.empty() && _runningSubJobs.isEmpty() && _pendingQueries == 0) {
        _pendingQueries = -1;
        if (_dirItem)
            settleDirectoryItem();
        Q_EMIT finished();
        return 0;
    }

    int started = 0;
    for (auto *running : std::as_const(_runningSubJobs)) {
        started += running->processSubJobs(nbJobs - started);
        if (started >= nbJobs)
            return started;
    }

    while (started < nbJobs && !_queuedSubJobs.empty()) {
        auto *f = _queuedSubJobs.front();
        _queuedSubJobs.pop_front();
        _runningSubJobs.append(f);
        f->start();
        started++;
    }
    return started;
}

void ProcessDirectoryJob::settleDirectoryItem()
{
    using namespace LowSyncEnums;
    if (_hasModifiedChild && _dirItem->_instruction == LOWSYNC_INSTRUCTION_REMOVE) {
        // Something below changed since the last sync: bring the directory back instead.
        _dirItem->_instruction = LOWSYNC_INSTRUCTION_NEW;
        RemotePermissions perms = _dirPermissions;
        // The rights of a file that replaced the parent folder on the server say nothing of what
        // may go into the folder (see checkPermissions); refusing here would have the folder,
        // with what was added to it, deleted as a read-only remnant.
        const bool belowTypeChange = _parentDirItem && _parentDirItem->_instruction == LOWSYNC_INSTRUCTION_TYPE_CHANGE;
        const bool belowConflictingFile = _parentDirItem && !_parentDirItem->isDirectory()
            && _parentDirItem->_instruction == LOWSYNC_INSTRUCTION_CONFLICT;
        if (perms.isNull() && _parentDirItem && !belowConflictingFile)
            perms = _parentDirItem->_remotePerm;
        if (!belowTypeChange && !perms.isNull() && _dirItem->isDirectory()
            && !perms.hasPermission(RemotePermissions::CanAddSubDirectories)) {
            qCWarning(lcDisco) << "checkForPermission: Not allowed because you don't have permission to add "
                                  "subfolders to that folder: "
                               << _dirItem->loggablePath();
            _dirItem->_instruction = LOWSYNC_INSTRUCTION_IGNORE;
            _dirItem->_errorString
                = tr("Not allowed because you don't have permission to add subfolders to that folder");
            Q_EMIT _discovery->remnantReadOnlyFolderDiscovered(_dirItem);
        }
        _dirItem->_direction = _dirItem->_direction == SyncFileItem::Up ? SyncFileItem::Down : SyncFileItem::Up;
    }
    if (_hasModifiedChild && _dirItem->_instruction == LOWSYNC_INSTRUCTION_TYPE_CHANGE && !_dirItem->isDirectory())
        DiscoveryPhase::keepFolderReplacedByFile(*_dirItem);
    if (_hasIgnoredChild && _dirItem->_instruction == LOWSYNC_INSTRUCTION_REMOVE) {
        qCInfo(lcDisco) << "Child ignored for a folder to remove" << _dirItem->loggablePath() << "direction"
                        << _dirItem->_direction;
        _dirItem->_instruction = LOWSYNC_INSTRUCTION_NONE;
    }
}

void ProcessDirectoryJob::subJobFinished()
{
    auto *job = qobject_cast<ProcessDirectoryJob *>(sender());
    TLN_ASSERT(job);
    if (!job)
        return;

    _hasIgnoredChild |= job->_hasIgnoredChild;
    _hasModifiedChild |= job->_hasModifiedChild;

    if (job->_dirItem)
        announce(job->_dirItem);

    const auto count = _runningSubJobs.removeAll(job);
    TLN_ASSERT(count == 1);
    job->deleteLater();
    scheduleMoreJobsLater();
}

void ProcessDirectoryJob::queueSubJob(ProcessDirectoryJob *job)
{
    connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
    _queuedSubJobs.push_back(job);
}

void ProcessDirectoryJob::scheduleMoreJobsLater()
{
    QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
}

void ProcessDirectoryJob::announce(const SyncFileItemPtr &item)
{
    Q_EMIT _discovery->itemDiscovered(item);
}

QString ProcessDirectoryJob::loggable(const QString &path) const
{
    // The encrypted folder's own name is no secret, the names below it are.
    if (_dirItem && path == _dirItem->_file)
        return _dirItem->loggablePath();
    return LoggablePath::of(path, _insideEncryptedTree);
}

void ProcessDirectoryJob::reportDatabaseError()
{
    Q_EMIT _discovery->fatalError(tr("Error while reading the database"), ErrorCategory::GenericError);
}

void ProcessDirectoryJob::recordEncryptionFromListing()
{
    // Uploads, new folders and downloads below a folder learn from its journal record whether
    // they go through the folder's metadata. A record that still holds the folder as plain (it
    // was encrypted elsewhere after it came here), or no record beside a local folder of that
    // name, would send plain names and bytes into it: the listing of this run decides.
    SyncJournalFileRecord record;
    if (!_discovery->_statedb->getFileRecord(_dirItem->_file, &record)) {
        reportDatabaseError();
        return;
    }
    if (record.isValid() && record.isE2eEncrypted())
        return;
    const QString localPath = _discovery->_localDir + _dirItem->_file;
    if (!record.isValid()) {
        // A folder only on the server gets its record once it exists here; nothing goes up into
        // it before that.
        if (!QFileInfo(localPath).isDir())
            return;
        record = _dirItem->toSyncJournalFileRecordWithInode(localPath);
        record._type = LowSyncEnums::ItemTypeDirectory;
        // Not the listed ETag: until its content is through, the folder is not in sync, and a
        // run that ends before must list it again.
        record._etag = QByteArrayLiteral("_invalid_");
    }
    record._e2eEncryptionStatus = EncryptionStatusEnums::toDbEncryptionStatus(_dirItem->_e2eEncryptionStatus);
    if (!record.isE2eEncrypted())
        record._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted;
    qCInfo(lcDisco) << "The listing shows" << _dirItem->loggablePath() << "encrypted; recording it so";
    if (const auto result = _discovery->_statedb->setFileRecord(record); !result)
        qCWarning(lcDisco) << "Could not record the encryption of" << _dirItem->loggablePath() << result.error();
}

bool ProcessDirectoryJob::isUndecryptableFolder(const Entries &entries) const
{
    const ClientSideEncryption *e2e = _discovery->_account->e2e();
    if (e2e && e2e->canDecrypt())
        return false;
    // The listing of this run decides; the journal only stands in where the folder was not listed.
    if (hasServerEntry(entries.serverEntry))
        return entries.serverEntry.isE2eEncrypted;
    return _serverQueryMode == ParentNotChanged && entries.dbEntry.isValid() && entries.dbEntry.isDirectory()
        && entries.dbEntry.isE2eEncrypted();
}

void ProcessDirectoryJob::skipUndecryptableFolder(const PathTuple &path, const Entries &entries)
{
    // Without the keys neither the names nor the contents below can be told apart: whatever is
    // there on either side stays as it is, untouched and unrecorded, until a run that holds the
    // keys looks at it. Listing the parent again next time keeps that run from taking the
    // folder for seen.
    auto item = SyncFileItem::fromSyncJournalFileRecord(entries.dbEntry, path.targetPath);
    item->_originalFile = path.originalPath;
    item->_type = LowSyncEnums::ItemTypeDirectory;
    item->_e2eEncryptionStatus = SyncFileItem::ItemEncryptionStatus::Encrypted;
    item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE;
    item->_direction = SyncFileItem::None;
    item->_status = SyncFileItem::NormalError;
    item->_errorString = _discovery->_syncOptions.isCmd()
        ? tr("The folder is end-to-end encrypted, which this program cannot decrypt. It is left as it is.")
        : tr("The folder is end-to-end encrypted and this device has no keys for it yet. It is left as it is "
             "until the encryption is set up.");
    item->_isInsideEncryptedFolder = _insideEncryptedTree;
    _hasIgnoredChild = true;
    _discovery->_skippedEncryptedFolders.append(path.originalPath);
    qCWarning(lcDisco) << "Skipping an encrypted folder without keys:" << item->loggablePath();
    announce(item);
}

bool ProcessDirectoryJob::mayBeRewrittenUnseen(const SyncJournalFileRecord &record) const
{
    // Recorded in the second of its time, a file may have been saved again within that second
    // after the record was written: same size and time, other bytes. That is only possible for a
    // time no earlier than the start of the run that wrote the record.
    return record._type == LowSyncEnums::ItemTypeFile && record._modtime >= _discovery->_unsureModtimesFrom;
}

bool ProcessDirectoryJob::rewrittenWithSameSizeAndTime(
    const SyncJournalFileRecord &record, const LocalInfo &local, const QString &localPath) const
{
    using namespace LowSyncEnums;
    if (record._type != ItemTypeFile || !record._e2eMangledName.isEmpty() || record.isE2eEncrypted()
        || local.type != ItemTypeFile || local.isDirectory || local.isVirtualFile || local.isSymLink) {
        return false;
    }
    // Another inode under the same size and time: saved by writing a new file and renaming it
    // over the old one (as editors do), maybe in the same second; or the same file restored or
    // copied. Its bytes tell.
    const bool newInode = local.inode != record._inode;
    if (!newInode && !mayBeRewrittenUnseen(record))
        return false;
    const QByteArray type = parseChecksumHeaderType(record._checksumHeader);
    if (type.isEmpty()) {
        qCInfo(lcDisco) << "No checksum recorded for" << loggable(localPath) << "- taking it for changed:"
                        << (newInode ? "its inode changed" : "its time is that of its last sync");
        return true;
    }
    const QByteArray checksum = ComputeChecksum::computeNowOnFile(_discovery->_localDir + localPath, type);
    const bool changed = checksum.isEmpty() || makeChecksumHeader(type, checksum) != record._checksumHeader;
    if (changed) {
        qCInfo(lcDisco) << "Local file" << loggable(localPath) << "changed with the size and time it was synced with"
                        << (newInode ? "(another inode)" : "(saved again in the second of its last sync)");
    }
    return changed;
}

bool ProcessDirectoryJob::computeLocalChecksum(
    const QByteArray &header, const QString &path, const SyncFileItemPtr &item)
{
    const QByteArray type = parseChecksumHeaderType(header);
    if (type.isEmpty())
        return false;
    const QByteArray checksum = ComputeChecksum::computeNowOnFile(path, type);
    if (checksum.isEmpty())
        return false;
    item->_checksumHeader = makeChecksumHeader(type, checksum);
    return true;
}

QStringList ProcessDirectoryJob::queryEditorsKeepingFileBusy(const SyncFileItemPtr &item, const PathTuple &path) const
{
    QStringList result;
    if (item->isDirectory() || item->_direction != SyncFileItem::Up)
        return result;
    const bool watchedEnding = std::any_of(fileNameEndingsOfBusyEditors.begin(), fileNameEndingsOfBusyEditors.end(),
        [&](const QString &ending) { return path.localPath.endsWith(ending, Qt::CaseInsensitive); });
    if (!watchedEnding)
        return result;
    const auto processes = Utility::queryProcessInfosKeepingFileOpen(_discovery->_localDir + path.localPath);
    for (const auto &process : processes) {
        const bool isEditor
            = std::any_of(processNamePrefixesOfBusyEditors.begin(), processNamePrefixesOfBusyEditors.end(),
                [&](const QString &prefix) { return process.processName.startsWith(prefix, Qt::CaseInsensitive); });
        if (isEditor)
            result.append(process.processName);
    }
    if (!result.isEmpty())
        result.append(QStringLiteral("PowerPDF.exe"));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Exclusions

bool ProcessDirectoryJob::handleExcluded(
    const QString &path, const Entries &entries, const EntriesMap &allEntries, bool isHidden, bool isBlacklisted)
{
    using namespace LowSyncEnums;
    const bool isDirectory = entries.localEntry.isDirectory || entries.serverEntry.isDirectory;

    auto excluded = _discovery->_excludes
        ? _discovery->_excludes->traversalPatternMatch(path, isDirectory ? ItemTypeDirectory : ItemTypeFile)
        : LOWSYNC_NOT_EXCLUDED;

    // Only a copy that a case clash really produced is the client's own: a name that merely
    // looks like one is the user's file and syncs like any other.
    // Below a folder renamed here the record is still under the folder's old name until the
    // rename has run.
    const auto hasCaseClashRecord = [&] {
        if (_discovery->_statedb->caseConflictRecordByPath(path).isValid())
            return true;
        const QString underOldName = PathTuple::joinPath(_paths.originalPath, path.section(QLatin1Char('/'), -1));
        return underOldName != path && _discovery->_statedb->caseConflictRecordByPath(underOldName).isValid();
    };
    if (excluded == LOWSYNC_FILE_EXCLUDE_CASE_CLASH_CONFLICT && !hasCaseClashRecord()) {
        if (_discovery->_statedb->conflictRecord(path.toUtf8()).isValid()) {
            // A case-clash copy kept after its clash went: still the client's own, and not uploaded.
            excluded = LOWSYNC_FILE_EXCLUDE_CONFLICT;
        } else {
            qCInfo(lcDisco) << "No case clash record for" << loggable(path) << "- syncing it as an ordinary file";
            excluded = LOWSYNC_NOT_EXCLUDED;
        }
    }

    const QString localName = entries.localEntry.name;
    const QStringView name = QStringView(path).mid(path.lastIndexOf(QLatin1Char('/')) + 1);

    if (excluded == LOWSYNC_NOT_EXCLUDED && !name.isEmpty()) {
        const bool leading = name.startsWith(QLatin1Char(' '));
        const bool trailing = name.endsWith(QLatin1Char(' '));
        if (leading && trailing)
            excluded = LOWSYNC_FILE_EXCLUDE_LEADING_AND_TRAILING_SPACE;
        else if (leading)
            excluded = LOWSYNC_FILE_EXCLUDE_LEADING_SPACE;
        else if (trailing)
            excluded = LOWSYNC_FILE_EXCLUDE_TRAILING_SPACE;
    }

    const bool wasSynced = hasServerEntry(entries.serverEntry) || entries.dbEntry.isValid();

    const bool isSpaceKind = excluded == LOWSYNC_FILE_EXCLUDE_TRAILING_SPACE
        || excluded == LOWSYNC_FILE_EXCLUDE_LEADING_SPACE
        || excluded == LOWSYNC_FILE_EXCLUDE_LEADING_AND_TRAILING_SPACE;
    if (isSpaceKind
        && (!_discovery->_shouldEnforceWindowsFileNameCompatibility
            || _discovery->_acceptedInvalidFileNames.contains(_discovery->_localDir + path))) {
        excluded = LOWSYNC_NOT_EXCLUDED;
    }

    bool invalidPattern = false;
    if (excluded == LOWSYNC_NOT_EXCLUDED && !wasSynced && !_discovery->_invalidFilenameRx.pattern().isEmpty()
        && path.contains(_discovery->_invalidFilenameRx)) {
        excluded = LOWSYNC_FILE_EXCLUDE_INVALID_CHAR;
        invalidPattern = true;
    } else if (excluded == LOWSYNC_NOT_EXCLUDED && !entries.dbEntry.isValid() && _discovery->_ignoreHiddenFiles
        && isHidden) {
        excluded = LOWSYNC_FILE_EXCLUDE_HIDDEN;
    }

    if (!_forbiddenNames) {
        const auto &capabilities = _discovery->_account->capabilities();
        _forbiddenNames = std::make_unique<ForbiddenNames>(
            ForbiddenNames { capabilities.forbiddenFilenames(), capabilities.forbiddenFilenameBasenames(),
                capabilities.forbiddenFilenameExtensions(), capabilities.forbiddenFilenameCharacters() });
    }
    // The base name runs to the first dot, the extension from the last one: views, as most names
    // of a large folder are looked at here and nowhere else.
    const qsizetype firstDot = localName.indexOf(QLatin1Char('.'));
    const QStringView base = firstDot < 0 ? QStringView(localName) : QStringView(localName).left(firstDot);
    const QStringView extension
        = firstDot < 0 ? QStringView() : QStringView(localName).mid(localName.lastIndexOf(QLatin1Char('.')) + 1);
    const bool forbiddenName = !localName.isEmpty() && _forbiddenNames->names.contains(localName);
    const bool forbiddenBase = !localName.isEmpty() && _forbiddenNames->basenames.contains(base);
    const bool forbiddenExtension = !extension.isEmpty() && _forbiddenNames->extensions.contains(extension);
    QString forbiddenChar;
    if (!localName.isEmpty()) {
        for (const auto &c : std::as_const(_forbiddenNames->characters)) {
            if (!c.isEmpty() && localName.contains(c)) {
                forbiddenChar = c;
                break;
            }
        }
    }
    if (excluded == LOWSYNC_NOT_EXCLUDED && !localName.isEmpty() && !wasSynced
        && (_discovery->_serverBlacklistedFiles.contains(localName) || forbiddenName || forbiddenBase
            || forbiddenExtension || !forbiddenChar.isEmpty())) {
        excluded = LOWSYNC_FILE_EXCLUDE_SERVER_BLACKLISTED;
        invalidPattern = true;
    }

    if (excluded == LOWSYNC_NOT_EXCLUDED && !entries.localEntry.isSymLink)
        return false;

    if (excluded == LOWSYNC_FILE_SILENTLY_EXCLUDED || excluded == LOWSYNC_FILE_EXCLUDE_AND_REMOVE) {
        Q_EMIT _discovery->silentlyExcluded(path);
        return true;
    }

    auto item = SyncFileItemPtr::create();
    item->_isInsideEncryptedFolder = _insideEncryptedTree;
    item->_file = path;
    item->_originalFile = path;
    item->_instruction = LOWSYNC_INSTRUCTION_IGNORE;

    if (excluded == LOWSYNC_FILE_EXCLUDE_CASE_CLASH_CONFLICT && canRemoveCaseClashConflictedCopy(path, allEntries)) {
        item->_instruction = LOWSYNC_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
        announce(item);
        return true;
    }

    if (entries.localEntry.isSymLink) {
        item->_errorString = tr("Symbolic links are not supported in syncing.");
    } else {
        switch (excluded) {
        case LOWSYNC_NOT_EXCLUDED:
        case LOWSYNC_FILE_SILENTLY_EXCLUDED:
        case LOWSYNC_FILE_EXCLUDE_AND_REMOVE:
            qCWarning(lcDisco) << "unreachable exclusion kind for" << loggable(path) << excluded;
            break;
        case LOWSYNC_FILE_EXCLUDE_LIST:
            item->_errorString = tr("File is listed on the ignore list.");
            break;
        case LOWSYNC_FILE_EXCLUDE_INVALID_CHAR:
            item->_status = SyncFileItem::FileNameInvalid;
            if (item->_file.endsWith(QLatin1Char('.'))) {
                item->_errorString = tr("File names ending with a period are not supported on this file system.");
            } else {
                const QString entityName = isDirectory
                    ? tr("Folder")
                    : tr("File", "name of folder entity to use when warning about invalid name");
                static const QList<QChar> invalidChars = { QLatin1Char('\\'), QLatin1Char(':'), QLatin1Char('?'),
                    QLatin1Char('*'), QLatin1Char('"'), QLatin1Char('<'), QLatin1Char('>'), QLatin1Char('|') };
                const auto found = std::find_if(
                    invalidChars.begin(), invalidChars.end(), [&](QChar c) { return item->_file.contains(c); });
                if (found != invalidChars.end()) {
                    item->_errorString
                        = tr("%1 name containing the character \"%2\" is not supported on this file system.",
                            "folder or file impossible to sync due to an invalid name, placeholders will be file or "
                            "folder and the invalid character")
                              .arg(entityName, QString(*found));
                } else if (invalidPattern) {
                    item->_errorString = tr("%1 name contains at least one invalid character").arg(entityName);
                } else {
                    item->_errorString = tr("%1 name is a reserved name on this file system.").arg(entityName);
                }
            }
            break;
        case LOWSYNC_FILE_EXCLUDE_TRAILING_SPACE:
        case LOWSYNC_FILE_EXCLUDE_LEADING_SPACE:
        case LOWSYNC_FILE_EXCLUDE_LEADING_AND_TRAILING_SPACE:
            item->_status = SyncFileItem::FileNameInvalid;
            if (excluded == LOWSYNC_FILE_EXCLUDE_TRAILING_SPACE)
                item->_errorString = tr("Filename contains trailing spaces.");
            else if (excluded == LOWSYNC_FILE_EXCLUDE_LEADING_SPACE)
                item->_errorString = tr("Filename contains leading spaces.");
            else
                item->_errorString = tr("Filename contains leading and trailing spaces.");
            if (!trimNameForWindows(_discovery->_localDir + item->_file, excluded))
                item->_errorString += QStringLiteral(" %1").arg(tr("Cannot be renamed or uploaded."));
            break;
        case LOWSYNC_FILE_EXCLUDE_LONG_FILENAME:
            item->_status = SyncFileItem::FileNameInvalid;
            item->_errorString = tr("Filename is too long.");
            break;
        case LOWSYNC_FILE_EXCLUDE_HIDDEN:
            item->_errorString = tr("File/Folder is ignored because it's hidden.");
            break;
        case LOWSYNC_FILE_EXCLUDE_STAT_FAILED:
            item->_errorString = tr("Stat failed.");
            break;
        case LOWSYNC_FILE_EXCLUDE_CONFLICT:
            item->_status = SyncFileItem::Conflict;
            item->_errorString = tr("Conflict: Server version downloaded, local copy renamed and not uploaded.");
            break;
        case LOWSYNC_FILE_EXCLUDE_CASE_CLASH_CONFLICT:
            item->_status = SyncFileItem::FileNameClash;
            item->_errorString = tr("Case Clash Conflict: Server file downloaded and renamed to avoid clash.");
            break;
        case LOWSYNC_FILE_EXCLUDE_CANNOT_ENCODE:
            item->_errorString = tr("The filename cannot be encoded on your file system.");
            break;
        case LOWSYNC_FILE_EXCLUDE_SERVER_BLACKLISTED: {
            item->_status = SyncFileItem::FileNameInvalidOnServer;
            QString reason;
            if (forbiddenName)
                reason = tr("Reason: the entire filename is forbidden.");
            if (forbiddenBase)
                reason = tr("Reason: the filename has a forbidden base name (filename start).");
            if (forbiddenExtension)
                reason = tr("Reason: the file has a forbidden extension (.%1).").arg(extension);
            if (!forbiddenChar.isEmpty())
                reason = tr("Reason: the filename contains a forbidden character (%1).").arg(forbiddenChar);
            const QString text = tr("The filename is blacklisted on the server.");
            item->_errorString = reason.isEmpty() ? text : QStringLiteral("%1 %2").arg(text, reason);
            break;
        }
        }
    }

    if (_dirItem) {
        if (item->_status == SyncFileItem::FileNameInvalid)
            _dirItem->_isAnyInvalidCharChild = true;
        if (item->_status == SyncFileItem::FileNameClash)
            _dirItem->_isAnyCaseClashChild = true;
    }
    _hasIgnoredChild = true;

    if (isBlacklisted) {
        Q_EMIT _discovery->silentlyExcluded(path);
    } else {
        announce(item);
    }
    return true;
}

bool ProcessDirectoryJob::canRemoveCaseClashConflictedCopy(const QString &path, const EntriesMap &allEntries)
{
    const auto record = _discovery->_statedb->caseConflictRecordByPath(path);
    if (!record.isValid())
        return false; // not a copy this client made: never delete it
    const QString basePath = QString::fromUtf8(record.basePath);
    const QString clashName = basePath.mid(basePath.lastIndexOf(QLatin1Char('/')) + 1);

    if (allEntries.find(clashName) == allEntries.end()) {
        // Moved away or removed on the server: the copy may hold the only remaining version of it
        // (later server changes stayed up there while the clash stood). It stays, as a conflicted
        // copy the user can remove.
        qCInfo(lcDisco) << "original entry:" << loggable(clashName) << "is no longer here on the server, keeping"
                        << loggable(path) << "as a conflicted copy";
        keepAsConflictedCopy(record);
        return false;
    }

    // The server's file synced here under its own name, with the copy's very bytes: the copy
    // stands for nothing any more, whatever else of other letters the server holds.
    const Entries &original = allEntries.at(clashName);
    if (original.dbEntry.isValid() && !original.dbEntry.isDirectory() && hasServerEntry(original.serverEntry)
        && !original.serverEntry.isDirectory && hasLocalEntry(original.localEntry) && !original.localEntry.isDirectory
        && FileSystem::fileEquals(
            _discovery->_localDir + path, _discovery->_localDir + PathTuple::joinPath(_paths.localPath, clashName))) {
        qCDebug(lcDisco) << "original entry:" << loggable(clashName)
                         << "is synced under its own name with the same content,"
                         << "remove conflicted copy:" << loggable(path);
        return true;
    }

    int count = 0;
    bool clashGoesAway = false;
    for (const auto &[key, e] : allEntries) {
        if (key.compare(clashName, Qt::CaseInsensitive) != 0)
            continue;
        const bool otherSpelling = key != clashName;
        // A local name of another spelling that the server lacks (a folder kept for a conflict
        // copy inside it) still holds the place of the server's file on this file system.
        const bool heldLocally
            = otherSpelling && hasLocalEntry(e.localEntry) && _discovery->namesDifferingInCaseClash();
        if (hasServerEntry(e.serverEntry) || heldLocally)
            ++count;
        // Removed on one side, the other spelling goes in this run; the copy goes in the next.
        clashGoesAway = clashGoesAway
            || (otherSpelling && e.dbEntry.isValid() && hasServerEntry(e.serverEntry) != hasLocalEntry(e.localEntry));
    }
    if (count > 1) {
        if (clashGoesAway)
            _discovery->_anotherSyncNeeded = true;
        return false;
    }
    _discovery->_anotherSyncNeeded = true;
    if (!copyMatchesServerFile(path, clashName, allEntries)) {
        // The server changed the file while the clash stood (those changes stayed up there), or the
        // user edited the copy: it holds what exists nowhere else. It stays, as a conflicted copy
        // of the name that is free again, and the server's file comes down in the next run.
        qCInfo(lcDisco) << "case clash of" << loggable(clashName) << "is gone, keeping" << loggable(path)
                        << "as a conflicted copy: it differs from the server's file";
        keepAsConflictedCopy(record);
        return false;
    }
    qCDebug(lcDisco) << "original entry:" << loggable(clashName)
                     << "is present on the server, but there is no case-clas conflict anymore, remove conflicted copy:"
                     << loggable(path);
    return true;
}

void ProcessDirectoryJob::keepAsConflictedCopy(const ConflictRecord &caseClashRecord)
{
    _discovery->_statedb->setConflictRecord(caseClashRecord);
    _discovery->_statedb->deleteCaseClashConflictByPathRecord(QString::fromUtf8(caseClashRecord.path));
}

bool ProcessDirectoryJob::copyMatchesServerFile(
    const QString &path, const QString &clashName, const EntriesMap &allEntries)
{
    // Moved away or removed on the server since the copy came down: the copy may hold the only
    // remaining version of it (later server changes stayed up there while the clash stood).
    const auto base = allEntries.find(clashName);
    if (base == allEntries.end() || !hasServerEntry(base->second.serverEntry))
        return false;
    const auto copy = allEntries.find(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
    if (copy == allEntries.end() || !hasLocalEntry(copy->second.localEntry))
        return true;
    const auto &server = base->second.serverEntry;
    const auto &local = copy->second.localEntry;
    // The download gave the copy the server's modification time.
    if (server.isDirectory || local.isDirectory || server.size != local.size || server.modtime != local.modtime)
        return false;
    // An edit of the same length within the same second: only the content tells. A copy whose
    // checksum cannot be computed is judged by size and time alone.
    const auto computed = SyncFileItemPtr::create();
    if (server.checksumHeader.isEmpty()
        || !computeLocalChecksum(server.checksumHeader, _discovery->_localDir + path, computed))
        return true;
    return computed->_checksumHeader == server.checksumHeader;
}

/// The copy lies in this folder, under its current local name (which a case-only rename of a
/// folder above may have changed since the copy was recorded).
bool ProcessDirectoryJob::caseClashCopyStays(const QByteArray &recordedPath) const
{
    const QString copyName = QString::fromUtf8(recordedPath).section(QLatin1Char('/'), -1);
    if (FileSystem::fileExists(_discovery->_localDir + PathTuple::joinPath(_paths.localPath, copyName)))
        return true;
    // Removed by the user, or with its folder: the server's file is decided afresh and comes down
    // again as a copy while a name in other letters still holds its place here.
    qCInfo(lcDisco) << "the case clash copy" << loggable(recordedPath) << "is gone";
    return false;
}

bool ProcessDirectoryJob::trimNameForWindows(const QString &absolutePath, LOWSYNC_EXCLUDE_TYPE kind)
{
    if (!_discovery->_shouldEnforceWindowsFileNameCompatibility
        || _discovery->_acceptedInvalidFileNames.contains(absolutePath)) {
        return true;
    }
    switch (kind) {
    case LOWSYNC_FILE_EXCLUDE_TRAILING_SPACE:
    case LOWSYNC_FILE_EXCLUDE_LEADING_SPACE:
    case LOWSYNC_FILE_EXCLUDE_LEADING_AND_TRAILING_SPACE: {
        const QFileInfo info(absolutePath);
        const QString trimmed = info.fileName().trimmed();
        // A name of nothing but spaces and dots has no usable trimmed form.
        if (trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String(".."))
            return false;
        return FileSystem::rename(absolutePath, info.dir().path() + QLatin1Char('/') + trimmed);
    }
    default:
        return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Selective sync and permissions

void ProcessDirectoryJob::processBlacklisted(
    const PathTuple &path, const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry)
{
    using namespace LowSyncEnums;
    if (!hasLocalEntry(localEntry))
        return;

    auto item = SyncFileItem::fromSyncJournalFileRecord(dbEntry, path.targetPath);
    item->_isInsideEncryptedFolder = _insideEncryptedTree;
    item->_originalFile = path.originalPath;
    item->_inode = localEntry.inode;
    item->_isSelectiveSync = true;

    const bool bothDirectories = localEntry.isDirectory && dbEntry.isDirectory();
    if (!dbEntry.isValid()
        || (!bothDirectories && (dbEntry._modtime != localEntry.modtime || dbEntry._fileSize != localEntry.size))) {
        item->_instruction = LOWSYNC_INSTRUCTION_IGNORE;
        item->_status = SyncFileItem::FileIgnored;
        item->_errorString = tr("Ignored because of the \"choose what to sync\" blacklist");
        qCInfo(lcDisco) << item->_errorString << item->loggablePath() << "direction" << item->_direction;
        _hasIgnoredChild = true;
    } else {
        item->_instruction = LOWSYNC_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
    }

    qCInfo(lcDisco) << "Discovered (blacklisted) " << item->loggablePath() << item->_instruction << item->_direction
                    << item->isDirectory();

    if (item->isDirectory() && item->_instruction != LOWSYNC_INSTRUCTION_IGNORE) {
        auto *job = new ProcessDirectoryJob(path, item, NormalQuery, InBlackList, _lastSyncTime, this);
        queueSubJob(job);
    } else {
        announce(item);
    }
}

bool ProcessDirectoryJob::checkPermissions(const SyncFileItemPtr &item)
{
    using namespace LowSyncEnums;
    if (item->_direction != SyncFileItem::Up)
        return true;

    auto restore = [&](const QString &message) {
        item->_instruction = LOWSYNC_INSTRUCTION_NEW;
        item->_direction = SyncFileItem::Down;
        item->_isRestoration = true;
        item->_errorString = message;
        qCWarning(lcDisco) << "checkForPermission: RESTORING" << item->loggablePath() << item->_errorString;
        return true;
    };

    switch (item->_instruction) {
    case LOWSYNC_INSTRUCTION_TYPE_CHANGE:
    case LOWSYNC_INSTRUCTION_NEW: {
        // Where a file and a folder replaced one another, the server's rights are those of a file
        // (nothing can be added to it) and say nothing of what may go into the folder: the folder
        // is created by this run, or kept aside as a conflict copy with what was added to it.
        if (_dirItem && _dirItem->_instruction == LOWSYNC_INSTRUCTION_TYPE_CHANGE)
            return true;
        RemotePermissions perms = _dirPermissions;
        if (perms.isNull() && _dirItem)
            perms = _dirItem->_remotePerm;
        if (perms.isNull())
            return true;
        if (!item->isDirectory()) {
            if (perms.hasPermission(RemotePermissions::CanAddFile))
                return true;
            qCWarning(lcDisco) << "checkForPermission: Not allowed because you don't have permission to add files "
                                  "in that folder:"
                               << item->loggablePath();
            item->_instruction = LOWSYNC_INSTRUCTION_IGNORE;
            item->_errorString = tr("Not allowed because you don't have permission to add files in that folder");
        } else {
            if (perms.hasPermission(RemotePermissions::CanAddSubDirectories))
                return true;
            qCWarning(lcDisco) << "checkForPermission: Not allowed because you don't have permission to add "
                                  "subfolders to that folder:"
                               << item->loggablePath();
            item->_instruction = LOWSYNC_INSTRUCTION_IGNORE;
            item->_errorString = tr("Not allowed because you don't have permission to add subfolders to that folder");
        }
        Q_EMIT _discovery->remnantReadOnlyFolderDiscovered(item);
        return false;
    }
    case LOWSYNC_INSTRUCTION_SYNC: {
        const auto perms = item->_remotePerm;
        if (perms.isNull() || perms.hasPermission(RemotePermissions::CanWrite))
            return true;
        item->_instruction = LOWSYNC_INSTRUCTION_CONFLICT;
        item->_errorString = tr("Not allowed to upload this file because it is read-only on the server, restoring");
        item->_direction = SyncFileItem::Down;
        item->_isRestoration = true;
        qCWarning(lcDisco) << "checkForPermission: RESTORING" << item->loggablePath() << item->_errorString;
        std::swap(item->_size, item->_previousSize);
        std::swap(item->_modtime, item->_previousModtime);
        return false;
    }
    case LOWSYNC_INSTRUCTION_REMOVE: {
        const QString fileSlash = item->_file + QLatin1Char('/');
        const auto &forbidden = _discovery->_forbiddenDeletes;
        auto it = forbidden.upperBound(fileSlash);
        if (it != forbidden.begin())
            --it;
        if (it != forbidden.end() && fileSlash.startsWith(it.key()))
            return restore(tr("Moved to invalid target, restoring"));
        const auto perms = item->_remotePerm;
        if (perms.isNull())
            return true;
        if (!perms.hasPermission(RemotePermissions::CanDelete) || isAnyParentBeingRestored(item->_file))
            return restore(tr("Not allowed to remove, restoring"));
        return true;
    }
    default:
        return true;
    }
}

bool ProcessDirectoryJob::isAnyParentBeingRestored(const QString &path) const
{
    for (const auto &directory : std::as_const(_discovery->_directoryNamesToRestoreOnPropagation)) {
        if (path.startsWith(directory + QLatin1Char('/'))) {
            qCWarning(lcDisco) << "File" << loggable(path) << " is within the tree that's being restored"
                               << loggable(directory);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Per-name decision

void ProcessDirectoryJob::processFile(
    PathTuple path, const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    using namespace LowSyncEnums;
    const bool hasServer = hasServerEntry(serverEntry);
    const bool hasLocal = hasLocalEntry(localEntry);
    auto presence
        = [](bool exists, QueryMode mode) { return exists ? "true" : (mode == ParentNotChanged ? "db" : "false"); };

    // Every file of every run passes here, and the item keeps the line until propagation starts:
    // it is only put together when it is logged, here or with a deletion.
    QString diagnostic;
    if (lcDisco().isInfoEnabled() || lcPermanentLog().isInfoEnabled()) {
        diagnostic = DiscoveryDiagnostic::line({ loggable(path.originalPath), dbEntry, localEntry, serverEntry,
            presence(hasLocal, _localQueryMode), presence(hasServer, _serverQueryMode), hasServer });
        // The finished line goes to the log as it is: a debug stream would be set up and fill a
        // copy of it, for every name.
        if (lcDisco().isInfoEnabled()) {
            const QMessageLogContext context(
                QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, lcDisco().categoryName());
            qt_message_output(QtInfoMsg, context, diagnostic);
        }
    }

    // A local move away from this record still waits for the server: what stands at its place
    // now is left to the next run, as it is once the move is settled (below), whichever of the two
    // is looked at first.
    const bool moveAwayPending = hasLocalEntry(localEntry) && dbEntry.isValid()
        && _discovery->isMoveSourceBeingChecked(path.originalPath);
    if (moveAwayPending) {
        qCInfo(lcDisco) << "A move away from" << loggable(path.originalPath) << "is being checked; left to the next run";
        _discovery->_anotherSyncNeeded = true;
        // Should the move not be taken after all, a change the server made here must not be
        // taken as seen through its folder's new ETag.
        if (hasServer && (serverEntry.etag != dbEntry._etag || serverEntry.fileId != dbEntry._fileId))
            _discovery->_statedb->schedulePathForRemoteDiscovery(path.serverPath);
        return;
    }
    if (_discovery->isRenamed(path.originalPath)) {
        qCDebug(lcDisco) << "Ignoring renamed";
        if (hasLocalEntry(localEntry) && localEntry.inode != dbEntry._inode) {
            // Something new took the moved item's place: once the move has carried the record
            // away, the next run finds it as new.
            qCInfo(lcDisco) << "A new local item stands where" << loggable(path.originalPath) << "moved from";
            _discovery->_anotherSyncNeeded = true;
        }
        if (hasServer && serverEntry.fileId != dbEntry._fileId) {
            // The same on the server: the moved item's old place still holds it here until the
            // move runs, so the new item comes down in the next run, which must list its folder
            // again rather than take that folder's new ETag as seen.
            qCInfo(lcDisco) << "A new server item stands where" << loggable(path.originalPath) << "moved from";
            _discovery->_statedb->schedulePathForRemoteDiscovery(path.serverPath);
            _discovery->_anotherSyncNeeded = true;
        }
        return;
    }
    if (_caseRenamedChangedFiles.contains(path.originalPath)) {
        qCInfo(lcDisco) << "Left to the server's case-only rename:" << loggable(path.originalPath);
        return;
    }

    auto item = SyncFileItem::fromSyncJournalFileRecord(dbEntry, path.targetPath);
    item->_isInsideEncryptedFolder = _insideEncryptedTree;
    item->_originalFile = path.originalPath;
    item->_previousSize = dbEntry._fileSize;
    item->_previousModtime = dbEntry._modtime;
    item->_discoveryResult = diagnostic;

    if (dbEntry._modtime == localEntry.modtime && dbEntry._type == ItemTypeVirtualFile
        && localEntry.type == ItemTypeFile) {
        item->_type = ItemTypeFile;
        qCInfo(lcDisco) << "Changing item type from virtual to normal file" << item->loggablePath();
    }

    if (item->_type == ItemTypeVirtualFileDownload) {
        item->_type = ItemTypeVirtualFile;
    } else if (item->_type == ItemTypeVirtualFileDehydration) {
        item->_type = ItemTypeFile;
        qCInfo(lcDisco) << "Changing item type from virtual to normal file" << item->loggablePath();
    }

    if (isVfsWithSuffix()) {
        const QString suffix = vfs()->fileSuffix();
        const bool serverHasSuffix = hasServer && serverEntry.name.endsWith(suffix);
        const bool localVirtualOverRealRecord
            = localEntry.isVirtualFile && !dbEntry.isVirtualFile() && dbEntry.path().endsWith(suffix);
        if (serverHasSuffix || localVirtualOverRealRecord) {
            item->_instruction = LOWSYNC_INSTRUCTION_IGNORE;
            item->_errorString = tr("File has extension reserved for virtual files.");
            _hasIgnoredChild = true;
            announce(item);
            return;
        }
    }

    if (hasServer) {
        processFileAnalyzeRemoteInfo(item, path, localEntry, serverEntry, dbEntry);
        return;
    }

    if (_serverQueryMode == ParentNotChanged && dbEntry.isValid()
        && (dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload)
        && (hasLocal || _localQueryMode == ParentNotChanged)) {
        item->_direction = SyncFileItem::Down;
        item->_instruction = LOWSYNC_INSTRUCTION_SYNC;
        item->_type = ItemTypeVirtualFileDownload;
    }

    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
}

// ---------------------------------------------------------------------------------------------
// Remote side

void ProcessDirectoryJob::processFileAnalyzeRemoteInfo(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    using namespace LowSyncEnums;
    item->_checksumHeader = serverEntry.checksumHeader;
    item->_fileId = serverEntry.fileId;
    item->_remotePerm = serverEntry.remotePerm;
    item->_isShared = serverEntry.remotePerm.hasPermission(RemotePermissions::IsShared) || serverEntry.isShared;
    item->_sharedByMe = serverEntry.isShared;
    item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
    item->_type = serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
    item->_etag = serverEntry.etag;
    item->_directDownloadUrl = serverEntry.directDownloadUrl;
    item->_directDownloadCookies = serverEntry.directDownloadCookies;
    item->_e2eEncryptionStatus = serverEntry.isE2eEncrypted ? SyncFileItem::ItemEncryptionStatus::Encrypted
                                                            : SyncFileItem::ItemEncryptionStatus::NotEncrypted;
    if (serverEntry.isE2eEncrypted) {
        item->_e2eEncryptionServerCapability = serverEncryptionCapability();
        item->_e2eCertificateFingerprint.clear();
    }
    item->_encryptedFileName = serverEntry.e2eMangledName.isEmpty()
        ? QString()
        : serverEntry.e2eMangledName.mid(qMax<qsizetype>(0, _discovery->_remoteFolder.size() - 1));
    item->_locked = serverEntry.locked;
    item->_lockOwnerType = serverEntry.lockOwnerType;
    item->_lockOwnerId = serverEntry.lockOwnerId;
    item->_lockOwnerDisplayName = serverEntry.lockOwnerDisplayName;
    item->_lockEditorApp = serverEntry.lockEditorApp;
    item->_lockTime = serverEntry.lockTime;
    item->_lockTimeout = serverEntry.lockTimeout;
    item->_lockToken = serverEntry.lockToken;
    item->_isLivePhoto = serverEntry.isLivePhoto;
    item->_livePhotoFile = serverEntry.livePhotoFile;

    QStringList missingData;
    if (serverEntry.size == -1)
        missingData.append(tr("size"));
    if (serverEntry.remotePerm.isNull())
        missingData.append(tr("permission"));
    if (serverEntry.etag.isEmpty())
        missingData.append(QStringLiteral("ETag"));
    if (serverEntry.fileId.isEmpty())
        missingData.append(tr("file id"));
    if (!missingData.isEmpty()) {
        item->_instruction = LOWSYNC_INSTRUCTION_ERROR;
        _hasIgnoredChild = true;
        item->_errorString = tr("Server reported no %1").arg(missingData.join(QStringLiteral(", ")));
        announce(item);
        return;
    }

    if (serverEntry.locked == SyncFileItem::LockStatus::LockedItem && serverEntry.lockTimeout > 0) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 remaining = serverEntry.lockTime + serverEntry.lockTimeout - now;
        _discovery->_anotherSyncNeeded = true;
        _discovery->_filesNeedingScheduledSync.insert(path.originalPath, qMax<qint64>(5, remaining + 1));
    } else if (serverEntry.locked == SyncFileItem::LockStatus::UnlockedItem && dbEntry._lockInfo._locked) {
        _discovery->_filesUnscheduleSync.append(path.originalPath);
    }

    if (!dbEntry.isValid()) {
        item->_instruction = LOWSYNC_INSTRUCTION_NEW;
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = serverEntry.size;

        // A local entry of this very spelling means nothing here holds the name in other letters
        // any more: the server's file meets it as any new file on both sides does.
        if (!_discovery->_noCaseConflictRecordsInDb && !hasLocalEntry(localEntry)) {
            // Below a folder renamed here the record keeps the folder's old name until the rename runs.
            auto conflictRecord = _discovery->_statedb->caseConflictRecordByBasePath(item->_file);
            if (!conflictRecord.isValid() && path.originalPath != item->_file)
                conflictRecord = _discovery->_statedb->caseConflictRecordByBasePath(path.originalPath);
            if (conflictRecord.isValid() && QString::fromUtf8(conflictRecord.path).contains(caseClashMarker)
                && caseClashCopyStays(conflictRecord.path)) {
                qCInfo(lcDisco) << "should ignore" << item->loggablePath() << "has already a case clash conflict record"
                                << conflictRecord.path;
                item->_instruction = LOWSYNC_INSTRUCTION_IGNORE;
                return;
            }
        }

        if (!serverEntry.isDirectory && !serverEntry.remotePerm.isNull()
            && !serverEntry.remotePerm.hasPermission(RemotePermissions::CanRead)) {
            item->_instruction = LOWSYNC_INSTRUCTION_IGNORE;
            announce(item);
            return;
        }

        if (hasLocalEntry(localEntry)) {
            postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
            return;
        }

        // No local entry: maybe the server moved a file we know.
        bool done = false;
        bool async = false;
        bool settled = false;
        auto renameCandidate = [&](const SyncJournalFileRecord &base) {
            if (done || !base.isValid())
                return;
            if (base._type == ItemTypeVirtualFileDownload) {
                item->_type = ItemTypeVirtualFileDownload;
                done = true;
                return;
            }
            if (base._type == ItemTypeVirtualFileDehydration) {
                done = true;
                return;
            }
            if (base.isDirectory() != item->isDirectory()) {
                qCInfo(lcDisco) << "file types different, not a rename";
                done = true;
                return;
            }
            if (!serverEntry.isDirectory
                && (base._modtime != serverEntry.modtime || base._fileSize != serverEntry.size)) {
                qCInfo(lcDisco) << "file metadata different, forcing a download of the new file";
                done = true;
                return;
            }
            const QString originalPath = base.path();
            if (_discovery->isRenamed(originalPath)) {
                qCInfo(lcDisco) << "folder already has a rename entry, skipping";
                return;
            }
            if (!base._e2eMangledName.isEmpty()) {
                qCWarning(lcDisco) << "Encrypted file can not rename";
                done = true;
                return;
            }
            const QString localSource = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Up);
            const QString localSourceAbsolute = _discovery->_localDir + localSource;
            // Holds the item and the record found with its file id; the path tuple it is given
            // follows the rename.
            const auto applyRemoteRename = [this, item, base](PathTuple &path) {
                const QString sourcePath = base.path();
                const QString localSource = _discovery->adjustRenamedPath(sourcePath, SyncFileItem::Up);
                _discovery->_renamedItemsRemote.insert(sourcePath, path.targetPath);
                item->_modtime = base._modtime;
                item->_inode = base._inode;
                item->_instruction = LOWSYNC_INSTRUCTION_RENAME;
                item->_direction = SyncFileItem::Down;
                item->_renameTarget = path.targetPath;
                item->_file = localSource;
                item->_originalFile = sourcePath;
                path.originalPath = sourcePath;
                path.localPath = localSource;
                qCInfo(lcDisco) << "Rename detected (down) " << item->loggablePath() << " -> "
                                << item->loggableDestination();
            };
            if (base.isDirectory()) {
                if (!QFileInfo(localSourceAbsolute).isDir()) {
                    qCInfo(lcDisco) << "Local directory does not exist anymore." << loggable(localSource);
                    return;
                }
            } else {
                lowsync_file_stat_s buf;
                if (lowsync_vio_local_stat(localSourceAbsolute, &buf) != 0) {
                    qCInfo(lcDisco) << "Local file does not exist anymore." << loggable(localSource);
                    return;
                }
                if (buf.modtime != base._modtime || buf.size != base._fileSize || buf.type == ItemTypeDirectory) {
                    if (!_caseRenamedChangedFiles.contains(originalPath)) {
                        qCInfo(lcDisco) << "File has changed locally, not a rename." << loggable(originalPath);
                        return;
                    }
                    // The change is uploaded under the new name once the rename is done.
                    _discovery->_anotherSyncNeeded = true;
                }
            }

            if (isVirtualType(base._type))
                item->_type = ItemTypeVirtualFile;

            // The walk of its old place brought it back for what is new in it here: it goes up
            // from there, and what the server moved comes down as new.
            if (_discovery->isBroughtBack(originalPath)) {
                qCInfo(lcDisco) << "Not a rename, the source comes back for what is new in it here"
                                << loggable(originalPath);
                done = true;
                return;
            }

            // The user moved the folder that the server moved this one into, into this one: the two
            // moves together would put a folder inside itself. The user's move, found first, stays
            // and this one is put back on the server; nothing is moved into itself.
            if (item->isDirectory() && path.targetPath.startsWith(localSource + QLatin1Char('/'))
                && _discovery->findAndCancelDeletedJob(originalPath).first) {
                qCInfo(lcDisco) << "Not applying the server's move of" << loggable(originalPath) << "into"
                                << loggable(path.targetPath) << "which lies inside it here";
                putBackMoveIntoItself(item, path, base, SyncFileItem::Up, path.serverPath);
                done = true;
                settled = true;
                return;
            }

            const bool wasDeleted = _discovery->findAndCancelDeletedJob(originalPath).first;
            if (wasDeleted) {
                applyRemoteRename(path);
                done = true;
                return;
            }

            // The old path must be gone on the server before this counts as a move.
            _pendingQueries++;
            auto *job = new RequestEtagJob(_discovery->_account, _discovery->_remoteFolder + originalPath, this);
            connect(job, &RequestEtagJob::finishedWithResult, this,
                [this, item, path, serverEntry, localEntry, dbEntry, originalPath, applyRemoteRename](
                    const HttpResult<QByteArray> &etag) mutable {
                    _pendingQueries--;
                    scheduleMoreJobsLater();
                    if (etag || etag.error().code != 404 || _discovery->isRenamed(originalPath)) {
                        qCInfo(lcDisco) << "Can't rename" << loggable(originalPath)
                                        << "- the old path is still on the server";
                        postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
                        return;
                    }
                    _discovery->findAndCancelDeletedJob(originalPath);
                    applyRemoteRename(path);
                    // As for a move found at once: what moves in keeps its new parent folder, even
                    // one replaced here by a file.
                    _hasModifiedChild = true;
                    processFileFinalize(item, path, item->isDirectory(),
                        item->_instruction == LOWSYNC_INSTRUCTION_RENAME ? NormalQuery : ParentDontExist,
                        _serverQueryMode);
                });
            job->start();
            done = true;
            async = true;
        };
        if (!_discovery->_statedb->getFileRecordsByFileId(serverEntry.fileId, renameCandidate)) {
            reportDatabaseError();
            return;
        }
        if (async || settled)
            return;
        if (item->_instruction == LOWSYNC_INSTRUCTION_NEW) {
            postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
            return;
        }
        processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
        return;
    }

    // Synced before.
    // The server side of an unchanged folder needs no listing, except to migrate an encrypted
    // folder's placeholders to their plain sizes.
    const auto serverQueryModeForUnchanged = [&]() -> QueryMode {
        if (vfsMode() == Vfs::Off || !dbEntry.isDirectory() || !dbEntry.isE2eEncrypted())
            return ParentNotChanged;
        qint64 localFolderSize = 0;
        const bool listed = _discovery->_statedb->listFilesInPath(dbEntry._path, [&](const SyncJournalFileRecord &rec) {
            switch (rec._type) {
            case ItemTypeFile:
            case ItemTypeVirtualFileDehydration:
                localFolderSize += rec._fileSize + e2eeTagSize;
                break;
            case ItemTypeVirtualFile:
            case ItemTypeVirtualFileDownload:
                localFolderSize += rec._fileSize;
                break;
            default:
                break;
            }
        });
        if (listed && localFolderSize != 0 && localFolderSize == serverEntry.sizeOfFolder) {
            qCInfo(lcDisco) << "Migration of E2EE folder " << loggable(dbEntry.path())
                            << " from older version to the one, supporting the implicit VFS hydration.";
            return NormalQuery;
        }
        return ParentNotChanged;
    };
    qint64 serverSize = serverEntry.size;
    bool sizeMigration = false;
    if ((dbEntry._type == ItemTypeVirtualFile || dbEntry._type == ItemTypeVirtualFileDownload)
        && !dbEntry._e2eMangledName.isEmpty() && serverEntry.size >= e2eeTagSize) {
        serverSize = serverEntry.size - e2eeTagSize;
        sizeMigration = dbEntry._fileSize == serverEntry.size;
    }

    if (serverEntry.isDirectory)
        _discovery->checkSelectiveSyncExistingFolder(path.serverPath);

    if (serverEntry.isDirectory != dbEntry.isDirectory()) {
        item->_instruction = LOWSYNC_INSTRUCTION_TYPE_CHANGE;
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = serverSize;
    } else if ((dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload)
        && (hasLocalEntry(localEntry) || _localQueryMode == ParentNotChanged)) {
        item->_direction = SyncFileItem::Down;
        item->_instruction = LOWSYNC_INSTRUCTION_SYNC;
        item->_type = ItemTypeVirtualFileDownload;
    } else if (dbEntry._etag != serverEntry.etag) {
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = serverSize;
        if (serverEntry.isDirectory) {
            item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        } else if (!hasLocalEntry(localEntry) && _localQueryMode != ParentNotChanged) {
            item->_instruction = LOWSYNC_INSTRUCTION_NEW;
        } else {
            item->_instruction = LOWSYNC_INSTRUCTION_SYNC;
            qCDebug(lcDisco) << "LOWSYNC_INSTRUCTION_SYNC: File" << item->loggablePath()
                             << "if (dbEntry._etag != serverEntry.etag)"
                             << "dbEntry._etag:" << dbEntry._etag << "serverEntry.etag:" << serverEntry.etag
                             << "serverEntry.isDirectory:" << serverEntry.isDirectory
                             << "dbEntry.isDirectory:" << dbEntry.isDirectory();
        }
    } else if (dbEntry._modtime != serverEntry.modtime && localEntry.size == serverEntry.size
        && dbEntry._fileSize == serverEntry.size) {
        item->_direction = SyncFileItem::Down;
        item->_modtime = serverEntry.modtime;
        item->_size = serverSize;
        item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
    } else if (!serverEntry.isDirectory && !serverEntry.remotePerm.isNull()
        && !serverEntry.remotePerm.hasPermission(RemotePermissions::CanRead)) {
        item->_instruction = LOWSYNC_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
    } else if (dbEntry._remotePerm == serverEntry.remotePerm && dbEntry._fileId == serverEntry.fileId
        && !sizeMigration) {
        processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, serverQueryModeForUnchanged());
        return;
    } else if (sizeMigration) {
        qCDebug(lcDisco) << "Migrating the E2EE VFS placeholder" << loggable(dbEntry.path())
                         << " from older version. The old size is" << item->_size << ". The new size is" << serverSize;
        item->_size = serverSize;
        item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        item->_direction = SyncFileItem::Down;
    } else {
        item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        item->_direction = SyncFileItem::Down;
    }

    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
}

void ProcessDirectoryJob::putBackMoveIntoItself(const SyncFileItemPtr &item, PathTuple &path,
    const SyncJournalFileRecord &base, SyncFileItem::Direction where, const QString &currentPath)
{
    // Up puts the server's item back where the journal knows it; Down puts the local one back.
    const QString sourcePath = base.path();
    item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME;
    item->_direction = where;
    item->_file = currentPath;
    item->_originalFile = sourcePath;
    item->_renameTarget = sourcePath;
    takeRecordedIdentity(*item, base);
    path.originalPath = sourcePath;
    path.localPath = sourcePath;
    path.serverPath = sourcePath;
    path.targetPath = sourcePath;
    // Should the other side's move not get through in this run, the next one carries it out from
    // the names both sides agree on again.
    _discovery->_anotherSyncNeeded = true;
    processFileFinalize(item, path, false, ParentNotChanged, ParentNotChanged);
}

void ProcessDirectoryJob::postProcessServerNew(const SyncFileItemPtr &item, PathTuple &path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    using namespace LowSyncEnums;
    if (item->isDirectory()) {
        _pendingQueries++;
        QPointer<ProcessDirectoryJob> self(this);
        _discovery->checkSelectiveSyncNewFolder(path.serverPath, serverEntry.remotePerm,
            [self, item, path, localEntry, serverEntry, dbEntry](bool notSynced) {
                if (!self)
                    return;
                self->_pendingQueries--;
                if (!notSynced)
                    self->processFileAnalyzeLocalInfo(
                        item, path, localEntry, serverEntry, dbEntry, self->_serverQueryMode);
                self->scheduleMoreJobsLater();
            });
        return;
    }

    const auto mode = vfsMode();
    if (!hasLocalEntry(localEntry) && item->_type == ItemTypeFile && mode != Vfs::Off
        && _dirPinState != PinState::AlwaysLocal && !FileSystem::isExcludeFile(item->_file)) {
        item->_type = ItemTypeVirtualFile;
        if (mode == Vfs::WithSuffix)
            addVirtualFileSuffix(path.originalPath);
    }
    if (mode != Vfs::Off && !item->_encryptedFileName.isEmpty())
        item->_size = serverEntry.size - e2eeTagSize;
    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
}

// ---------------------------------------------------------------------------------------------
// Local side

void ProcessDirectoryJob::processFileAnalyzeLocalInfo(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry,
    QueryMode recurseQueryServer)
{
    using namespace LowSyncEnums;
    const bool hasServer = hasServerEntry(serverEntry);
    const bool hasLocal = hasLocalEntry(localEntry);

    const bool noServerEntry = (_serverQueryMode != ParentNotChanged && !hasServer)
        || (_serverQueryMode == ParentNotChanged && !dbEntry.isValid());
    if (noServerEntry)
        recurseQueryServer = ParentDontExist;

    bool serverModified = item->_instruction == LOWSYNC_INSTRUCTION_NEW
        || item->_instruction == LOWSYNC_INSTRUCTION_SYNC || item->_instruction == LOWSYNC_INSTRUCTION_RENAME
        || item->_instruction == LOWSYNC_INSTRUCTION_TYPE_CHANGE;

    qCDebug(lcDisco) << "File" << item->loggablePath() << "- servermodified:" << serverModified
                     << "noServerEntry:" << noServerEntry;

    const bool downloadRequested = item->_type == ItemTypeVirtualFileDownload;
    const bool serverTypeChange = item->_instruction == LOWSYNC_INSTRUCTION_TYPE_CHANGE;

    const bool localPlaceholder
        = localEntry.isVirtualFile || (_localQueryMode == ParentNotChanged && dbEntry.isVirtualFile());
    if (serverModified && !downloadRequested && !serverTypeChange && localPlaceholder) {
        // A server change to a placeholder only updates the placeholder.
        item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        item->_type = ItemTypeVirtualFile;
        serverModified = false;
    }
    if (dbEntry.isVirtualFile() && (!hasLocal || localEntry.isVirtualFile) && !downloadRequested && !serverTypeChange) {
        item->_type = ItemTypeVirtualFile;
    }

    _hasModifiedChild |= serverModified;

    auto finalize = [&] { finishLocalClosing(item, path, localEntry, serverEntry, dbEntry, recurseQueryServer); };

    if (!hasLocal) {
        if (_localQueryMode == ParentNotChanged && dbEntry.isValid()) {
            if (noServerEntry) {
                qCInfo(lcDisco) << "File" << item->loggablePath()
                                << "is not anymore on server. Going to delete it locally.";
                item->_instruction = LOWSYNC_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration) {
                item->_instruction = LOWSYNC_INSTRUCTION_SYNC;
                item->_direction = SyncFileItem::Down;
                item->_type = ItemTypeVirtualFileDehydration;
            }
        } else if (noServerEntry) {
            qCInfo(lcDisco) << "Stale DB entry";
            if (!_discovery->_statedb->deleteFileRecord(path.originalPath, true)) {
                Q_EMIT _discovery->fatalError(
                    tr("Error while deleting file record %1 from the database").arg(path.originalPath),
                    ErrorCategory::GenericError);
                qCWarning(lcDisco) << "Failed to delete a file record from the local DB" << loggable(path.originalPath);
            }
            return;
        } else if (dbEntry._isLivePhoto
            && QMimeDatabase()
                   .mimeTypeForFile(item->_file, QMimeDatabase::MatchExtension)
                   .inherits(QStringLiteral("video/quicktime"))) {
            qCInfo(lcDisco) << "Live photo video file deletion detected, redownloading" << item->loggablePath();
            item->_instruction = LOWSYNC_INSTRUCTION_SYNC;
            item->_direction = SyncFileItem::Down;
        } else if (serverModified || dbEntry._ignoredChildrenRemote) {
            // the server's decision stands
        } else if (!_discovery->_heldByOtherLetters.isEmpty() && _discovery->isHeldByOtherLetters(path.originalPath)) {
            // Not removed here: it comes down again and meets the name that holds its place.
            item->_instruction = LOWSYNC_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_size = hasServer ? serverEntry.size : dbEntry._fileSize;
            item->_modtime = hasServer ? serverEntry.modtime : dbEntry._modtime;
            item->_type
                = (hasServer ? serverEntry.isDirectory : dbEntry.isDirectory()) ? ItemTypeDirectory : ItemTypeFile;
            _hasModifiedChild = true;
        } else {
            item->_instruction = LOWSYNC_INSTRUCTION_REMOVE;
            item->_direction = SyncFileItem::Up;
        }
        finalize();
        return;
    }

    item->_inode = localEntry.inode;
    const bool suffixMode = isVfsWithSuffix();

    if (dbEntry.isValid()) {
        const bool typeChange = localEntry.isDirectory != dbEntry.isDirectory();
        const bool sameMetadata = dbEntry._modtime == localEntry.modtime && dbEntry._fileSize == localEntry.size
            && !rewrittenWithSameSizeAndTime(dbEntry, localEntry, path.localPath);

        if (localEntry.isDirectory && dbEntry.isE2eEncrypted()
            && encryptionCertificateChanged(*_discovery->_account, dbEntry._e2eCertificateFingerprint)) {
            item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_ENCRYPTION_METADATA;
            item->_direction = SyncFileItem::Up;
        } else if (!typeChange && localEntry.isVirtualFile) {
            if (noServerEntry) {
                item->_instruction = LOWSYNC_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry.isVirtualFile()) {
                if (vfsMode() == Vfs::WindowsCfApi && !sameMetadata && !serverModified
                    && item->_instruction == LOWSYNC_INSTRUCTION_NONE) {
                    // A placeholder whose size or time changed still has no content: a change of
                    // metadata is no edit, and absent content is never uploaded. It gets the
                    // server's size and time back.
                    qCInfo(lcDisco) << "The size or time of the placeholder" << item->loggablePath()
                                    << "changed without its content, restoring them";
                    item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
                    item->_direction = SyncFileItem::Down;
                    item->_type = ItemTypeVirtualFile;
                }
            } else if (suffixMode && sameMetadata) {
                qCInfo(lcDisco) << "Base file was renamed to virtual file:" << item->loggablePath();
                item->_instruction = LOWSYNC_INSTRUCTION_SYNC;
                item->_direction = SyncFileItem::Down;
                item->_type = ItemTypeVirtualFileDehydration;
                addVirtualFileSuffix(item->_file);
                item->_renameTarget = item->_file;
            } else if (suffixMode) {
                qCInfo(lcDisco) << "Virtual file with non-virtual db entry, ignoring:" << item->loggablePath();
                item->_instruction = LOWSYNC_INSTRUCTION_IGNORE;
            }
        } else if (!typeChange && (sameMetadata || localEntry.isDirectory)) {
            if (noServerEntry) {
                item->_instruction = LOWSYNC_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration
                || localEntry.type == ItemTypeVirtualFileDehydration) {
                item->_instruction = LOWSYNC_INSTRUCTION_SYNC;
                item->_direction = SyncFileItem::Down;
                item->_type = ItemTypeVirtualFileDehydration;
            } else if (serverModified) {
                // the server's change goes down
            } else if (dbEntry._inode != localEntry.inode
                || (localEntry.isMetadataMissing && item->_type == ItemTypeFile && !FileSystem::isLnkFile(item->_file))
                || (vfs() && vfs()->needsMetadataUpdate(*item))) {
                item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
                item->_direction = SyncFileItem::Down;
            }
        } else if (!typeChange && suffixMode && dbEntry.isVirtualFile() && !localEntry.isVirtualFile
            && dbEntry._inode == localEntry.inode && dbEntry._modtime == localEntry.modtime && localEntry.size == 1) {
            item->_direction = SyncFileItem::Down;
            if (noServerEntry) {
                item->_instruction = LOWSYNC_INSTRUCTION_REMOVE;
                item->_type = ItemTypeFile;
            } else {
                item->_instruction = LOWSYNC_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDownload;
                item->_previousSize = 1;
            }
        } else if (serverModified || (suffixMode && dbEntry.isVirtualFile())) {
            processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        } else if (typeChange) {
            item->_instruction = LOWSYNC_INSTRUCTION_TYPE_CHANGE;
            item->_direction = SyncFileItem::Up;
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_modtime = localEntry.modtime;
            item->_type = localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
            _hasModifiedChild = true;
        } else if (dbEntry._modtime > 0 && isInvalidModtime(localEntry.modtime)
            && dbEntry._fileSize == localEntry.size) {
            item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
            item->_size = localEntry.size > 0 ? localEntry.size : dbEntry._fileSize;
            item->_modtime = dbEntry._modtime;
            item->_previousModtime = dbEntry._modtime;
            item->_type = localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
            qCDebug(lcDisco) << "LOWSYNC_INSTRUCTION_SYNC: File" << item->loggablePath()
                             << "if (dbEntry._modtime > 0 && localEntry.modtime <= 0)"
                             << "dbEntry._modtime:" << dbEntry._modtime << "localEntry.modtime:" << localEntry.modtime;
            _hasModifiedChild = true;
        } else {
            // Changed locally.
            item->_instruction = noServerEntry ? LOWSYNC_INSTRUCTION_NEW : LOWSYNC_INSTRUCTION_SYNC;
            item->_direction = SyncFileItem::Up;
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_modtime = localEntry.modtime;
            _hasModifiedChild = true;
            qCDebug(lcDisco) << "Local file was changed: File" << item->loggablePath()
                             << "item->_instruction:" << item->_instruction << "noServerEntry:" << noServerEntry
                             << "item->_direction:" << item->_direction << "item->_size:" << item->_size
                             << "item->_modtime:" << item->_modtime;
            // Mail clients rewrite messages with the same content; a checksum tells.
            if (path.originalPath.endsWith(QStringLiteral(".eml"), Qt::CaseInsensitive)
                && dbEntry._fileSize == localEntry.size && !dbEntry._checksumHeader.isEmpty()
                && computeLocalChecksum(dbEntry._checksumHeader, _discovery->_localDir + path.localPath, item)
                && item->_checksumHeader == dbEntry._checksumHeader) {
                qCInfo(lcDisco) << "NOTE: Checksums are identical, file did not actually change: "
                                << loggable(path.localPath);
                item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
            }
        }
        finalize();
        return;
    }

    // A local entry without a journal record.
    if (localEntry.isVirtualFile && !noServerEntry) {
        TLN_ASSERT(item->_instruction == LOWSYNC_INSTRUCTION_UPDATE_METADATA);
        TLN_ASSERT(item->_type == ItemTypeVirtualFile);
        if (localEntry.size > 1) {
            // The user's own file under the placeholder's name: recorded as a placeholder, it would
            // be replaced by the download or removed with the server's file. Creating the
            // placeholder instead refuses to overwrite it, and the item tells the user why.
            qCWarning(lcDisco) << "A file that is no placeholder has the placeholder name" << loggable(path.localPath);
            item->_instruction = LOWSYNC_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
        }
        finalize();
        return;
    }
    if (serverModified) {
        processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        finalize();
        return;
    }

    item->_instruction = LOWSYNC_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Up;
    item->_checksumHeader.clear();
    item->_size = localEntry.size;
    item->_modtime = localEntry.modtime;
    item->_type
        = localEntry.isDirectory ? ItemTypeDirectory : (localEntry.isVirtualFile ? ItemTypeVirtualFile : ItemTypeFile);
    _hasModifiedChild = true;

    const auto conflictRecord = _discovery->_statedb->caseConflictRecordByBasePath(item->_file);
    if (conflictRecord.isValid() && QString::fromUtf8(conflictRecord.path).contains(caseClashMarker)) {
        qCInfo(lcDisco) << "should ignore" << item->loggablePath() << "has already a case clash conflict record"
                        << conflictRecord.path;
        return;
    }

    SyncJournalFileRecord base;
    if (!_discovery->_statedb->getFileRecordByInode(localEntry.inode, &base)) {
        reportDatabaseError();
        return;
    }
    processLocalNew(item, path, localEntry, serverEntry, base, recurseQueryServer);
}

void ProcessDirectoryJob::finishLocalClosing(const SyncFileItemPtr &item, const PathTuple &path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry,
    QueryMode recurseQueryServer)
{
    using namespace LowSyncEnums;
    bool recurse = item->isDirectory() || localEntry.isDirectory || serverEntry.isDirectory;
    // Nothing is walked below a folder that became a file on both sides: what the journal knew
    // of its contents would stay behind for good.
    if (!recurse && dbEntry.isDirectory() && hasLocalEntry(localEntry) && hasServerEntry(serverEntry)
        && !dropRecordsBelowReplacedFolder(path.originalPath)) {
        reportDatabaseError();
        return;
    }
    if (item->_instruction == LOWSYNC_INSTRUCTION_CONFLICT && !item->isDirectory())
        recurse = false;
    if (_localQueryMode != NormalQuery && _serverQueryMode != NormalQuery)
        recurse = false;
    if (localEntry.isPermissionsInvalid)
        recurse = true;

    if ((item->_direction == SyncFileItem::Down || item->_instruction == LOWSYNC_INSTRUCTION_NEW
            || item->_instruction == LOWSYNC_INSTRUCTION_CONFLICT || item->_instruction == LOWSYNC_INSTRUCTION_SYNC)
        && item->_direction != SyncFileItem::Up && isInvalidModtime(item->_modtime)) {
        item->_instruction = LOWSYNC_INSTRUCTION_ERROR;
        item->_errorString = tr("Cannot sync due to invalid modification time");
        item->_status = SyncFileItem::NormalError;
    }

    if (item->_type != ItemTypeVirtualFile) {
        const auto editors = queryEditorsKeepingFileBusy(item, path);
        if (!editors.isEmpty()) {
            const QString list = editors.join(QStringLiteral(", "));
            item->_instruction = LOWSYNC_INSTRUCTION_ERROR;
            qCInfo(lcDisco) << "Failed, because it is open in the editor." << item->loggablePath() << "direction"
                            << item->_direction << list;
            item->_errorString = tr("Could not upload file, because it is open in \"%1\".").arg(list);
            item->_status = SyncFileItem::SoftError;
            _discovery->_anotherSyncNeeded = true;
            _discovery->_filesNeedingScheduledSync.insert(path.originalPath, busyEditorRetryDelaySeconds);
        }
    }

    if (item->isDirectory() && dbEntry.isValid()) {
        // The journal knows the format the folder was recorded with; but a folder that the
        // listing of this run shows encrypted stays encrypted whatever an older record says.
        const bool encryptedSinceRecorded
            = hasServerEntry(serverEntry) && serverEntry.isE2eEncrypted && !dbEntry.isE2eEncrypted();
        if (!encryptedSinceRecorded)
            item->_e2eEncryptionStatus = EncryptionStatusEnums::fromDbEncryptionStatus(dbEntry._e2eEncryptionStatus);
        if (item->isEncrypted()) {
            item->_e2eEncryptionServerCapability = serverEncryptionCapability();
        }
    }

    if (localEntry.isPermissionsInvalid && item->_instruction == LOWSYNC_INSTRUCTION_NONE) {
        item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        item->_direction = SyncFileItem::Down;
    }
    item->_isPermissionsInvalid = localEntry.isPermissionsInvalid;

    QueryMode recurseQueryLocal = ParentDontExist;
    if (_localQueryMode == ParentNotChanged)
        recurseQueryLocal = ParentNotChanged;
    else if (localEntry.isDirectory || item->_instruction == LOWSYNC_INSTRUCTION_RENAME)
        recurseQueryLocal = NormalQuery;

    processFileFinalize(item, path, recurse, recurseQueryLocal, recurseQueryServer);
}

bool ProcessDirectoryJob::dropRecordsBelowReplacedFolder(const QString &path)
{
    QStringList below;
    if (!_discovery->_statedb->getFilesBelowPath(
            path.toUtf8(), [&below](const SyncJournalFileRecord &rec) { below.append(rec.path()); }))
        return false;
    for (const QString &child : std::as_const(below)) {
        qCInfo(lcDisco) << "dropping the record of" << loggable(child) << "below the replaced folder" << loggable(path);
        if (!_discovery->_statedb->deleteFileRecord(child))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Local moves

bool ProcessDirectoryJob::isMove(
    const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry, const SyncJournalFileRecord &base)
{
    using namespace LowSyncEnums;
    if (!base.isValid()) {
        qCInfo(lcDisco) << "Not a move, no item in db with inode" << localEntry.inode;
        return false;
    }
    if (base.isDirectory() != item->isDirectory()) {
        qCInfo(lcDisco) << "Not a move, types don't match" << base._type << item->_type << localEntry.type;
        return false;
    }
    // A placeholder's record has the server file's size, so only its kind can tell: a file with
    // real content was not the placeholder, it took over the inode of one removed meanwhile.
    // (A placeholder renamed without its suffix is still one byte.)
    if (isVfsWithSuffix() && base.isVirtualFile() && !localEntry.isVirtualFile && !localEntry.isDirectory
        && localEntry.size != 1) {
        qCInfo(lcDisco) << "Not a move, a placeholder's inode now holds a file of" << localEntry.size << "bytes";
        return false;
    }
    // A cloud placeholder without content under the inode of a file's record is that file moved
    // (its content was never here, or was freed): the record's size may be of a hydration cut
    // by the very move.
    const bool movedPlaceholder = vfsMode() == Vfs::WindowsCfApi && localEntry.isVirtualFile;
    if (!localEntry.isDirectory && !base.isVirtualFile() && !movedPlaceholder
        && (base._modtime != localEntry.modtime || base._fileSize != localEntry.size)) {
        qCInfo(lcDisco) << "Not a move, mtime or size differs, "
                        << "modtime:" << base._modtime << localEntry.modtime << ", "
                        << "size:" << base._fileSize << localEntry.size;
        return false;
    }
    const QString sourcePath = base.path();
    // The server's entry at the source is another item now: moving it would carry that item away.
    const qsizetype sourceSlash = sourcePath.lastIndexOf(QLatin1Char('/'));
    const bool sourceInThisDirectory = sourceSlash < 0
        ? _paths.originalPath.isEmpty()
        : QStringView(sourcePath).left(sourceSlash) == _paths.originalPath;
    if (sourceInThisDirectory
        && _namesRetypedOnServer.contains(sourcePath.mid(sourcePath.lastIndexOf(QLatin1Char('/')) + 1))) {
        qCInfo(lcDisco) << "Not a move, the server replaced" << loggable(sourcePath) << "by an item of another type";
        return false;
    }
    const bool caseOnlyRename = _discovery->namesDifferingInCaseClash()
        && sourcePath.compare(path.localPath, Qt::CaseInsensitive) == 0 && sourcePath != path.localPath;
    if (QFile::exists(_discovery->_localDir + sourcePath) && !caseOnlyRename) {
        qCInfo(lcDisco) << "Not a move, base file still exists at" << loggable(sourcePath);
        return false;
    }
    if (!base._checksumHeader.isEmpty() && item->_type == ItemTypeFile && base._type == ItemTypeFile) {
        if (computeLocalChecksum(base._checksumHeader, _discovery->_localDir + path.originalPath, item)) {
            qCInfo(lcDisco) << "checking checksum of potential rename " << loggable(path.originalPath)
                            << item->_checksumHeader << base._checksumHeader;
            if (item->_checksumHeader != base._checksumHeader) {
                qCInfo(lcDisco) << "Not a move, checksums differ";
                return false;
            }
        }
    }
    if (_discovery->isRenamed(sourcePath)) {
        qCInfo(lcDisco) << "Not a move, base path already renamed";
        return false;
    }
    // Its server changes are already planned to come down there; moving it on the server would
    // take them away from under those downloads.
    if (_discovery->isBroughtBack(sourcePath)) {
        qCInfo(lcDisco) << "Not a move, the source comes back for what the server changed in it"
                        << loggable(sourcePath);
        return false;
    }
    return true;
}

bool ProcessDirectoryJob::isRenameWithinThisDirectory(const QString &sourcePath) const
{
    // In the sync root no source counts: a source without "/" has no "/" at index 0, so moving
    // it within the root asks for the right to move, not only to rename.
    return sourcePath.startsWith(_paths.originalPath)
        && sourcePath.lastIndexOf(QLatin1Char('/')) == _paths.originalPath.size();
}

void ProcessDirectoryJob::processLocalNew(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &base, QueryMode recurseQueryServer)
{
    using namespace LowSyncEnums;
    // The journal record under this name is invalid: that is why the item is new.
    const SyncJournalFileRecord noRecord;
    const QString sourcePath = base.path();
    const bool moveCheck = isMove(item, path, localEntry, base);

    const bool isE2eeMove = moveCheck && (base.isE2eEncrypted() || _insideEncryptedTree);
    const bool isOnlineOnly = vfsMode() == Vfs::WindowsCfApi
        && (localEntry.isDirectory || vfs()->isDehydratedPlaceholder(_discovery->_localDir + path.localPath));
    const bool restoreInstead = isE2eeMove && isOnlineOnly;

    if (isE2eeMove) {
        qCInfo(lcDisco) << "requesting permanent deletion for" << loggable(sourcePath);
        _discovery->_permanentDeletionRequests.insert(sourcePath);
    }
    if (restoreInstead) {
        item->_instruction = LOWSYNC_INSTRUCTION_NEW;
        item->_direction = SyncFileItem::Down;
        item->_isRestoration = true;
        item->_errorString = tr("Moved to invalid target, restoring");
    }

    if (!moveCheck || (isE2eeMove && !restoreInstead)) {
        if (base.isValid() && base.isE2eEncrypted()) {
            item->_e2eEncryptionStatus = EncryptionStatusEnums::fromDbEncryptionStatus(base._e2eEncryptionStatus);
            item->_e2eEncryptionServerCapability = serverEncryptionCapability();
            item->_e2eCertificateFingerprint = base._e2eCertificateFingerprint;
        }
        postProcessLocalNew(item, path, localEntry);
        finishLocalClosing(item, path, localEntry, serverEntry, noRecord, recurseQueryServer);
        return;
    }

    const bool serverHasMountRootProperty = _discovery->_account->serverHasMountRootProperty();
    const bool isExternalStorage = base._remotePerm.hasPermission(RemotePermissions::IsMounted) && base.isDirectory();
    RemotePermissions destPerms = _dirPermissions;
    if (destPerms.isNull() && _dirItem)
        destPerms = _dirItem->_remotePerm;
    const bool isRename = isRenameWithinThisDirectory(sourcePath);
    const bool destinationNewOk = destPerms.isNull()
        || destPerms.hasPermission(
            item->isDirectory() ? RemotePermissions::CanAddSubDirectories : RemotePermissions::CanAddFile);
    const bool destinationOk = destinationNewOk || isRename;
    const bool sourceOk = base._remotePerm.isNull()
        || base._remotePerm.hasPermission(isRename ? RemotePermissions::CanRename : RemotePermissions::CanMove);

    if (!sourceOk || !destinationOk || (serverHasMountRootProperty && isExternalStorage) || restoreInstead) {
        qCInfo(lcDisco) << "Move without permission to rename base file, "
                        << "source:" << sourceOk << ", target:" << destinationOk << ", targetNew:" << destinationNewOk
                        << ", isExternalStorage:" << isExternalStorage
                        << ", serverHasMountRootProperty:" << serverHasMountRootProperty
                        << ", base._remotePerm:" << base._remotePerm.toString()
                        << ", base.path():" << loggable(sourcePath);
        postProcessLocalNew(item, path, localEntry);
        finishLocalClosing(item, path, localEntry, serverEntry, noRecord, recurseQueryServer);
        if (destinationNewOk && !isExternalStorage && !restoreInstead)
            return; // the source keeps its own removal

        // The source must stay on the server.
        if (_discovery->findAndCancelDeletedJob(sourcePath).first) {
            qCInfo(lcDisco) << "Undid remove instruction on source" << loggable(sourcePath);
            if (!_discovery->_statedb->deleteFileRecord(sourcePath, true))
                qCWarning(lcDisco) << "Failed to delete a file record from the local DB" << loggable(sourcePath);
            _discovery->_statedb->schedulePathForRemoteDiscovery(sourcePath);
            _discovery->_anotherSyncNeeded = true;
        } else {
            qCInfo(lcDisco) << "Preventing future remove on source" << loggable(sourcePath);
            _discovery->_forbiddenDeletes.insert(sourcePath + QLatin1Char('/'), true);
        }
        return;
    }

    // The server moved the folder that this one was moved into, into this one: the two moves
    // together would put a folder inside itself. The server's move, found first, stays and this
    // folder goes back to its old name here.
    if (item->isDirectory()
        && path.targetPath.startsWith(_discovery->adjustRenamedPath(sourcePath, SyncFileItem::Down) + QLatin1Char('/'))
        && _discovery->findAndCancelDeletedJob(sourcePath).first) {
        qCInfo(lcDisco) << "Not a move, the server moved" << loggable(sourcePath) << "so that"
                        << loggable(path.targetPath) << "lies inside it";
        putBackMoveIntoItself(item, path, base, SyncFileItem::Down, path.localPath);
        return;
    }

    const auto [wasDeleted, deletedEtag] = _discovery->findAndCancelDeletedJob(sourcePath);
    if (wasDeleted) {
        recurseQueryServer = deletedEtag == base._etag ? ParentNotChanged : NormalQuery;
        processRename(item, path, base);
        finishLocalClosing(item, path, localEntry, serverEntry, noRecord, recurseQueryServer);
        return;
    }

    // The source has not been seen yet: accept the move only while it is unchanged on the server.
    _pendingQueries++;
    QString serverSourcePath
        = _discovery->_remoteFolder + _discovery->adjustRenamedPath(sourcePath, SyncFileItem::Down);
    if (base.isVirtualFile() && isVfsWithSuffix())
        chopVirtualFileSuffix(serverSourcePath);
    auto *job = new RequestEtagJob(_discovery->_account, serverSourcePath, this);
    ++_discovery->_moveSourcesBeingChecked[sourcePath];
    connect(job, &RequestEtagJob::finishedWithResult, this,
        [this, job, item, path, base, sourcePath, localEntry, isRename, recurseQueryServer](
            const HttpResult<QByteArray> &etag) mutable {
            if (--_discovery->_moveSourcesBeingChecked[sourcePath] <= 0)
                _discovery->_moveSourcesBeingChecked.remove(sourcePath);
            const bool etagChanged = etag && *etag != base._etag;
            // A folder's ETag changes with its content, so only the type tells that the server replaced it.
            const bool retyped = etag && job->hasResourceType() && job->isCollection() != item->isDirectory();
            if (retyped)
                qCInfo(lcDisco) << "Not a move, the server replaced" << loggable(sourcePath)
                                << "by an item of another type";
            if (!etag || retyped || (etagChanged && !item->isDirectory()) || _discovery->isRenamed(sourcePath)
                || (isAnyParentBeingRestored(sourcePath) && !isRename)) {
                qCInfo(lcDisco) << "Can't rename because the etag has changed or the directory is gone or we are "
                                   "restoring one of the file's parents."
                                << loggable(sourcePath);
                postProcessLocalNew(item, path, localEntry);
            } else {
                _discovery->findAndCancelDeletedJob(sourcePath);
                processRename(item, path, base);
                recurseQueryServer = *etag == base._etag ? ParentNotChanged : NormalQuery;
            }
            processFileFinalize(item, path, item->isDirectory(), NormalQuery, recurseQueryServer);
            _pendingQueries--;
            scheduleMoreJobsLater();
        });
    job->start();
}

void ProcessDirectoryJob::processRename(const SyncFileItemPtr &item, PathTuple &path, const SyncJournalFileRecord &base)
{
    using namespace LowSyncEnums;
    const QString sourcePath = base.path();
    const QString adjustedSourcePath = _discovery->adjustRenamedPath(sourcePath, SyncFileItem::Down);
    _discovery->_renamedItemsLocal.insert(sourcePath, path.targetPath);
    item->_renameTarget = path.targetPath;
    path.serverPath = adjustedSourcePath;
    item->_file = path.serverPath;
    path.originalPath = sourcePath;
    item->_originalFile = sourcePath;
    takeRecordedIdentity(*item, base);
    item->_instruction = LOWSYNC_INSTRUCTION_RENAME;
    item->_direction = SyncFileItem::Up;
    if (item->_type == ItemTypeVirtualFileDownload) {
        item->_type = ItemTypeVirtualFile;
    } else if (item->_type == ItemTypeVirtualFileDehydration) {
        item->_type = ItemTypeFile;
        qCInfo(lcDisco) << "Changing item type from virtual to normal file" << item->loggablePath();
    }
    qCInfo(lcDisco) << "Rename detected (up) " << item->loggablePath() << " -> " << item->loggableDestination();
}

void ProcessDirectoryJob::postProcessLocalNew(
    const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry)
{
    if (!localEntry.isVirtualFile)
        return;
    if (vfs() && vfs()->isDehydratedPlaceholder(_discovery->_localDir + path.localPath)) {
        qCWarning(lcDisco) << "Wiping virtual file without db entry for" << loggable(path.localPath);
        item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
    } else {
        qCWarning(lcDisco) << "Virtual file without db entry for" << loggable(path.localPath)
                           << "but looks odd, keeping";
        item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE;
    }
}

// ---------------------------------------------------------------------------------------------
// Conflicts and the last step of every item

void ProcessDirectoryJob::processFileConflict(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    using namespace LowSyncEnums;
    item->_previousSize = localEntry.size;
    item->_previousModtime = localEntry.modtime;

    if (serverEntry.isDirectory && localEntry.isDirectory) {
        item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        return;
    }

    if (dbEntry.isVirtualFile() || localEntry.isVirtualFile)
        item->_type = ItemTypeVirtualFileDownload;

    if (serverEntry.checksumHeader.isEmpty()) {
        const bool isConflict = serverEntry.size != localEntry.size || serverEntry.modtime != localEntry.modtime
            || (dbEntry.isValid() && dbEntry._modtime != localEntry.modtime);
        item->_instruction = isConflict ? LOWSYNC_INSTRUCTION_CONFLICT : LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        item->_direction = isConflict ? SyncFileItem::None : SyncFileItem::Down;
        qCDebug(lcDisco) << "LOWSYNC_INSTRUCTION_CONFLICT: File" << item->loggablePath()
                         << "if (serverEntry.checksumHeader.isEmpty())";
        qCDebug(lcDisco) << "LOWSYNC_INSTRUCTION_CONFLICT: serverEntry.size:" << serverEntry.size
                         << "localEntry.size:" << localEntry.size << "serverEntry.modtime:" << serverEntry.modtime
                         << "localEntry.modtime:" << localEntry.modtime;
        return;
    }

    qCDebug(lcDisco) << "LOWSYNC_INSTRUCTION_CONFLICT: File" << item->loggablePath()
                     << "if (!serverEntry.checksumHeader.isEmpty())";
    qCDebug(lcDisco) << "LOWSYNC_INSTRUCTION_CONFLICT: serverEntry.size:" << serverEntry.size
                     << "localEntry.size:" << localEntry.size << "serverEntry.modtime:" << serverEntry.modtime
                     << "localEntry.modtime:" << localEntry.modtime;

    const auto up = _discovery->_statedb->getUploadInfo(path.originalPath);
    if (up._valid && up._contentChecksum == serverEntry.checksumHeader) {
        // The last upload reached the server, only its answer got lost.
        item->_instruction = (up._modtime == localEntry.modtime && up._size == localEntry.size)
            ? LOWSYNC_INSTRUCTION_NONE
            : LOWSYNC_INSTRUCTION_SYNC;
        item->_direction = SyncFileItem::Up;
        qCDebug(lcDisco) << "LOWSYNC_INSTRUCTION_SYNC: File" << item->loggablePath()
                         << "if (up._valid && up._contentChecksum == serverEntry.checksumHeader)";
        qCDebug(lcDisco) << "LOWSYNC_INSTRUCTION_SYNC: up._valid:" << up._valid
                         << "up._contentChecksum:" << up._contentChecksum
                         << "serverEntry.checksumHeader:" << serverEntry.checksumHeader;

        SyncJournalFileRecord rec;
        const bool hasRecord = _discovery->_statedb->getFileRecord(path.originalPath, &rec) && rec.isValid();
        if (!hasRecord && item->_instruction == LOWSYNC_INSTRUCTION_NONE) {
            // A new file whose upload was cut off after the server stored it: without a record
            // the next runs would find both sides equal and never write one.
            item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
            return;
        }
        if (hasRecord) {
            rec._path = path.originalPath.toUtf8();
            rec._etag = serverEntry.etag;
            rec._fileId = serverEntry.fileId;
            rec._modtime = serverEntry.modtime;
            rec._type = item->_type;
            rec._fileSize = serverEntry.size;
            rec._remotePerm = serverEntry.remotePerm;
            rec._isShared = serverEntry.remotePerm.hasPermission(RemotePermissions::IsShared) || serverEntry.isShared;
            rec._sharedByMe = serverEntry.isShared;
            rec._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
            rec._checksumHeader = serverEntry.checksumHeader;
            const auto result = _discovery->_statedb->setFileRecord(rec);
            if (!result)
                qCWarning(lcDisco) << "Error when setting the file record to the database" << loggable(rec._path)
                                   << result.error();
        }
        return;
    }

    qCDebug(lcDisco) << "LOWSYNC_INSTRUCTION_SYNC: File" << item->loggablePath()
                     << "if (!up._valid && up._contentChecksum != serverEntry.checksumHeader)";
    qCDebug(lcDisco) << "LOWSYNC_INSTRUCTION_SYNC: up._valid:" << up._valid
                     << "up._contentChecksum:" << up._contentChecksum
                     << "serverEntry.checksumHeader:" << serverEntry.checksumHeader;
    // Whether the contents really differ is decided when the conflict is carried out.
    item->_instruction = LOWSYNC_INSTRUCTION_CONFLICT;
    item->_direction = SyncFileItem::None;
}

void ProcessDirectoryJob::processFileFinalize(const SyncFileItemPtr &item, PathTuple path, bool recurse,
    QueryMode recurseQueryLocal, QueryMode recurseQueryServer)
{
    using namespace LowSyncEnums;
    if (item->isEncrypted() && !_discovery->_account->capabilities().clientSideEncryptionAvailable()) {
        item->_instruction = LOWSYNC_INSTRUCTION_IGNORE;
        item->_direction = SyncFileItem::None;
        announce(item);
        return;
    }

    if (isVfsWithSuffix()) {
        if (item->_type == ItemTypeVirtualFile) {
            addVirtualFileSuffix(path.targetPath);
            if (item->_instruction == LOWSYNC_INSTRUCTION_RENAME)
                addVirtualFileSuffix(item->_renameTarget);
            else
                addVirtualFileSuffix(item->_file);
        }
        if (item->_type == ItemTypeVirtualFileDehydration && item->_instruction == LOWSYNC_INSTRUCTION_SYNC
            && item->_renameTarget.isEmpty()) {
            item->_renameTarget = item->_file;
            addVirtualFileSuffix(item->_renameTarget);
        }
    }

    if (auto *plugin = vfs()) {
        if (plugin->mode() != Vfs::Off && (item->_type == ItemTypeFile || item->_type == ItemTypeDirectory)
            && item->_instruction == LOWSYNC_INSTRUCTION_NONE
            && !plugin->isPlaceHolderInSync(_discovery->_localDir + path.localPath)) {
            item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_VFS_METADATA;
        }
        if (item->_instruction == LOWSYNC_INSTRUCTION_NONE && !item->isDirectory() && plugin->mode() == Vfs::Off
            && (isVirtualType(item->_type) || item->_type == ItemTypeVirtualFileDehydration)) {
            item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
            item->_type = ItemTypeFile;
        }
    }

    if (path.originalPath != path.targetPath
        && (item->_instruction == LOWSYNC_INSTRUCTION_UPDATE_VFS_METADATA
            || item->_instruction == LOWSYNC_INSTRUCTION_NONE
            || item->_instruction == LOWSYNC_INSTRUCTION_UPDATE_METADATA)) {
        // Renamed together with its directory.
        const bool dirRenamed = _dirItem && _dirItem->_instruction == LOWSYNC_INSTRUCTION_RENAME;
        TLN_ASSERT(_dirItem && _dirItem->_instruction == LOWSYNC_INSTRUCTION_RENAME);
        if (dirRenamed) {
            // Unchanged on both sides: the folder's move is all the item needs.
            item->_carriedByParentMove = item->_instruction == LOWSYNC_INSTRUCTION_NONE;
            auto &renamed = _dirItem->_direction == SyncFileItem::Down ? _discovery->_renamedItemsRemote
                                                                       : _discovery->_renamedItemsLocal;
            // A folder's children come in name order, each sorting after the one before: at the
            // end the map takes it without a search (anywhere else it searches as ever).
            renamed.insert(renamed.cend(), path.originalPath, path.targetPath);
            item->_instruction = LOWSYNC_INSTRUCTION_RENAME;
            item->_renameTarget = path.targetPath;
            item->_direction = _dirItem->_direction;
        }
    }

    {
        const bool quiet = item->_instruction == LOWSYNC_INSTRUCTION_NONE
            || item->_instruction == LOWSYNC_INSTRUCTION_IGNORE
            || item->_instruction == LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        const auto instruction = static_cast<SyncInstructions>(item->_instruction);
        if (quiet)
            qCDebug(lcDisco) << "discovered" << item->loggablePath() << instruction << item->_direction << item->_type;
        else
            qCInfo(lcDisco) << "discovered" << item->loggablePath() << instruction << item->_direction << item->_type;
    }

    if (item->_direction == SyncFileItem::Up && item->isEncrypted() && !_discovery->_account->e2e()->canEncrypt()) {
        item->_instruction = LOWSYNC_INSTRUCTION_ERROR;
        item->_errorString = tr("Cannot modify encrypted item because the selected certificate is not valid.");
        item->_status = SyncFileItem::NormalError;
    }

    if (item->isDirectory() && item->_instruction == LOWSYNC_INSTRUCTION_SYNC)
        item->_instruction = LOWSYNC_INSTRUCTION_UPDATE_METADATA;

    const bool removed = item->_instruction == LOWSYNC_INSTRUCTION_REMOVE;
    if (!checkPermissions(item)) {
        recurse = false;
    } else if (item->_isRestoration && item->isDirectory()) {
        recurse = true;
    }

    if (recurse && item->_file.count(QLatin1Char('/')) + 1 > MaxFolderDepth) {
        // Neither side's copy is touched: the folder stays as it is, and the user is told once.
        qCWarning(lcDisco) << "Not following" << item->loggablePath() << "deeper than" << MaxFolderDepth << "folders";
        item->_instruction = LOWSYNC_INSTRUCTION_IGNORE;
        item->_status = SyncFileItem::NormalError;
        item->_errorString
            = tr("The folder lies more than %1 folders deep; it and what it holds are not synced").arg(MaxFolderDepth);
        _hasIgnoredChild = true;
        announce(item);
        return;
    }

    if (recurse) {
        auto *job = new ProcessDirectoryJob(path, item, recurseQueryLocal, recurseQueryServer, _lastSyncTime, this);
        job->setInsideEncryptedTree(_insideEncryptedTree || item->isEncrypted());
        if (!_insideEncryptedTree && item->isEncrypted()) {
            LoggablePath::markEncryptedFolder(item->_file);
            LoggablePath::markEncryptedFolder(_discovery->_localDir + item->_file);
        }
        if (removed) {
            job->setParent(_discovery);
            _discovery->_deletedItem[path.originalPath] = item;
            _discovery->enqueueDirectoryToDelete(path.originalPath, job);
        } else {
            if (item->_instruction == LOWSYNC_INSTRUCTION_TYPE_CHANGE && !item->isDirectory())
                _discovery->_typeChangedFolders[path.originalPath] = item;
            queueSubJob(job);
        }
        return;
    }

    if (removed || (item->_type == ItemTypeVirtualFile && item->_instruction == LOWSYNC_INSTRUCTION_NEW))
        _discovery->_deletedItem[path.originalPath] = item;
    announce(item);
}

} // namespace TLN
