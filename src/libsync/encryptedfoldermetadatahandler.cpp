/*
 * Reads the metadata document of one encrypted folder and stores a changed one under the folder's
 * lock. A read without a shared reader looks up the folder id, requests the document, parses it
 * and checks its counter, and ends in fetchFinished. A write takes the lock if no token is held,
 * sends the document, releases the lock unless told to keep it, and ends in uploadFinished.
 * Writing needs a valid document and the folder id, so a fetch or setPrefetchedMetadataAndId has
 * to come first. The token, the lock flag and the upload mode carry the state from one network
 * answer to the next.
 */
#include "encryptedfoldermetadatahandler.h"

#include "abstractnetworkjob.h"
#include "account.h"
#include "capabilities.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "clientsideencryptiontokenselector.h"
#include "common/syncjournaldb.h"
#include "encryptedfoldercounters.h"
#include "encryptedmetadatareads.h"
#include "networkjobs.h"
#include "utility.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cctype>
#include <QNetworkReply>

namespace TLN {

Q_LOGGING_CATEGORY(lcFetchAndUploadE2eeFolderMetadataJob, "corvath.sync.propagator.encryptedfoldermetadatahandler",
    QtInfoMsg)

namespace {
// The constructor passes both the folder path and the remote root through here, so that the prefix
// test in fetchMetadata compares two paths of the same form.
QString normalizedPath(const QString &path)
{
    return Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(path));
}

/// The folder's numeric id: the "id" form carries it in front of the instance id.
QString numericId(const QByteArray &folderId)
{
    // Leading zeros vanish in the conversion: "00000123ocabc" has eight digits in front, which
    // read as 123, so the result is "123". An id without leading digits gives "0".
    qsizetype digits = 0;
    // The cast matters because std::isdigit is undefined for negative values, which a plain char
    // above 127 can be.
    while (digits < folderId.size() && std::isdigit(static_cast<unsigned char>(folderId.at(digits))))
        ++digits;
    const QByteArray number = folderId.left(digits);
    return QString::number(number.toLongLong());
}

// For the id "00000123ocabc" the key is "e2ee_counter_123". acceptCounter only reads this journal
// value; new counters go to the account's EncryptedFolderCounters.
QString counterKey(const QByteArray &folderId)
{
    return QStringLiteral("e2ee_counter_") + numericId(folderId);
}

/// Set once a document of format 2.0 or later was seen for the folder.
QString signedFormatKey(const QByteArray &folderId)
{
    return QStringLiteral("e2ee_signed_format_") + numericId(folderId);
}
} // namespace

// Returns whether a parsed document may be used, and records what it learned on the way. With 7 as
// the highest known counter, a signed document with 6 is refused, one with 7 passes unchanged, and
// one with 9 passes and becomes the new mark.
bool EncryptedFolderMetadataHandler::acceptCounter(
    const Account *account, SyncJournalDb *journal, const QByteArray &folderId, const FolderMetadata &metadata)
{
    if (folderId.isEmpty())
        return true;
    EncryptedFolderCounters counters(account);
    // What this folder's journal remembers from before the account kept the counters still counts.
    const qint64 journalCounter = journal ? journal->keyValueStoreGetInt(counterKey(folderId), 0) : 0;
    // The journal is optional: without one, only what the account remembers decides.
    const bool journalSawSigned = journal && journal->keyValueStoreGetInt(signedFormatKey(folderId), 0) > 0;
    // The larger of the two memories wins: with 5 in the account and 8 in the journal, a document
    // with counter 6 is refused.
    const qint64 highest = std::max(counters.highestCounter(folderId), journalCounter);
    if (!metadata.isVersion2AndUp()) {
        // The older formats carry neither a signature nor a counter: a server that hands one
        // back for a folder once seen at 2.0 would get past both checks.
        const bool seenSigned = journalSawSigned || counters.signedFormatSeen(folderId) || highest > 0;
        // One sign out of the three is enough. A positive counter proves a signed document by
        // itself, since the older formats carry none. A folder with no such sign is accepted in
        // the old format and nothing is recorded for it.
        if (seenSigned)
            qCWarning(lcFetchAndUploadE2eeFolderMetadataJob)
                << "Refusing a metadata document of an older format for folder" << folderId;
        return !seenSigned;
    }
    // Marked before the counter is compared, so even a signed document that is then refused as too
    // old rules out the older formats for this folder.
    counters.markSignedFormatSeen(folderId);
    // Only a strictly smaller counter is refused. An equal one has to pass, because reading an
    // unchanged document again brings the same number.
    if (qint64(metadata.counter()) < highest) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob)
            << "Refusing an older metadata document of folder" << folderId << metadata.counter() << "<" << highest;
        return false;
    }
    counters.raiseCounter(folderId, qint64(metadata.counter()));
    return true;
}

// Called once an unlock has succeeded, not when the document is sent. Raised earlier, the mark
// would stand above the document that a lifted lock brings back, and acceptCounter would then
// refuse the server's rightful one.
void EncryptedFolderMetadataHandler::rememberCounter(
    const Account *account, const QByteArray &folderId, quint64 counter)
{
    if (folderId.isEmpty())
        return;
    EncryptedFolderCounters counters(account);
    counters.raiseCounter(folderId, qint64(counter));
    counters.markSignedFormatSeen(folderId);
}

EncryptedFolderMetadataHandler::EncryptedFolderMetadataHandler(const AccountPtr &account, const QString &folderPath,
    const QString &remoteFolderRoot, SyncJournalDb *journalDb, const QString &pathForTopLevelFolder, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journalDb(journalDb)
    , _folderFullRemotePath(normalizedPath(folderPath))
    , _remoteFolderRoot(normalizedPath(remoteFolderRoot))
    , _pathForTopLevelFolder(pathForTopLevelFolder)
{
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_folderFullRemotePath, _remoteFolderRoot);
    // Only the path is known at this point; the other fields start empty. The fetchMetadata
    // overload that takes a RootEncryptedFolderInfo replaces the whole value.
    _rootEncryptedFolderInfo =
        RootEncryptedFolderInfo(RootEncryptedFolderInfo::createRootPath(relative, pathForTopLevelFolder), {}, {}, {});
}

// The outcome arrives through fetchFinished. The mode matters only when the server answers 404:
// AllowEmptyMetadata lets a folder without entries start with an empty document. A read through
// the shared reader does not hand the mode on.
void EncryptedFolderMetadataHandler::fetchMetadata(FetchMode fetchMode)
{
    _fetchMode = fetchMode;
    if (_sharedReads) {
        // The run fetched (or fetches) this folder's document once for all its downloads.
        _sharedReads->read(_folderFullRemotePath, _pathForTopLevelFolder, this,
            [this](int statusCode, const QString &message, const QSharedPointer<FolderMetadata> &metadata) {
                _fetchMode = FetchMode::NonEmptyMetadata;
                // A failed shared read leaves the document held before in place, so callers have
                // to go by the status code and not by whether a document is present.
                if (metadata)
                    _folderMetadata = metadata;
                Q_EMIT fetchFinished(statusCode, message);
            });
        return;
    }
    fetchFolderEncryptedId();
}

// Both refusals emit fetchFinished before this call returns, so the caller has to be connected
// beforehand.
void EncryptedFolderMetadataHandler::fetchMetadata(
    const RootEncryptedFolderInfo &rootEncryptedFolderInfo, FetchMode fetchMode)
{
    const auto refuse = [this](const QString &why) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Error fetching metadata for" << _folderFullRemotePath << why;
        Q_EMIT fetchFinished(-1, tr("Error fetching metadata."));
    };
    if (rootEncryptedFolderInfo.path.isEmpty())
        return refuse(QStringLiteral(". Invalid rootEncryptedFolderInfo!"));
    // Has to be set before the fetch starts, because slotMetadataReceived passes it to
    // FolderMetadata when the answer is parsed.
    _rootEncryptedFolderInfo = rootEncryptedFolderInfo;
    if (_remoteFolderRoot != QStringLiteral("/") && !_folderFullRemotePath.startsWith(_remoteFolderRoot))
        return refuse(QStringLiteral("and remote root %1. Invalid _remoteFolderRoot or _folderFullRemotePath!")
                          .arg(_remoteFolderRoot));
    fetchMetadata(fetchMode);
}

// First step of a read of its own: the metadata requests are addressed by the folder's file id,
// which only a listing of the path supplies. The same listing also tells whether the folder has
// entries, which a later 404 depends on.
void EncryptedFolderMetadataHandler::fetchFolderEncryptedId()
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Folder is encrypted, let's get the Id from it.";
    auto job = new LsColJob(_account, _folderFullRemotePath);
    job->setParent(this);
    job->setProperties({ "resourcetype", QByteArray(DavNamespace::Pl) + ":fileid" });
    connect(job, &LsColJob::directoryListingSubfolders, this,
        &EncryptedFolderMetadataHandler::slotFolderEncryptedIdReceived);
    connect(job, &LsColJob::finishedWithError, this, &EncryptedFolderMetadataHandler::slotFolderEncryptedIdError);
    job->start();
}

// Works only as a slot of LsColJob, since the id is taken from the sending job's map. Called in
// another way, or with an empty list, it ends the fetch with -1.
void EncryptedFolderMetadataHandler::slotFolderEncryptedIdReceived(const QStringList &list)
{
    auto job = qobject_cast<LsColJob *>(sender());
    if (!job || list.isEmpty()) {
        Q_EMIT fetchFinished(-1, tr("Error fetching encrypted folder ID."));
        return;
    }
    // The first path is the key under which the job filed the folder's own properties.
    _folderId = job->_folderInfoByPath.value(list.first()).fileId;
    // The listing holds the folder itself first, then what is in it.
    _folderHasServerEntries = list.size() > 1;
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Received id of folder. Fetching metadata...";
    startFetchMetadata();
}

// Ends the fetch with the HTTP status of the reply, or with -1 when there is no reply to take one
// from.
void EncryptedFolderMetadataHandler::slotFolderEncryptedIdError(QNetworkReply *reply)
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Error retrieving the Id of the encrypted folder.";
    if (!reply) {
        Q_EMIT fetchFinished(-1, tr("Error fetching encrypted folder ID."));
        return;
    }
    Q_EMIT fetchFinished(httpStatusOf(reply), reply->errorString());
}

// Needs _folderId to be set. Both outcomes come back to slots of this handler, and the job has to
// be the direct sender because slotMetadataReceived reads the signature from it.
void EncryptedFolderMetadataHandler::startFetchMetadata()
{
    auto job = new GetMetadataApiJob(_account, _folderId, this);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &EncryptedFolderMetadataHandler::slotMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, &EncryptedFolderMetadataHandler::slotMetadataReceivedError);
    job->start();
}

// A 404 has three outcomes. In NonEmptyMetadata mode it is an error; in AllowEmptyMetadata mode it
// is an error for a folder with entries and the start of a new document for one without. Other
// codes are passed on as errors.
void EncryptedFolderMetadataHandler::slotMetadataReceivedError(const QByteArray &folderId, int httpReturnCode)
{
    Q_UNUSED(folderId)
    if (_fetchMode == FetchMode::AllowEmptyMetadata && httpReturnCode == 404 && folderHasEntries()) {
        // Only the document explains the names and keys of what is in the folder: an empty one
        // stored in its place would make every entry unreadable on every device.
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob)
            << "The server has no metadata for folder" << _folderId << "which has entries; not replacing it";
        Q_EMIT fetchFinished(httpReturnCode, tr("The server has lost the encryption data of this folder."));
        return;
    }
    if (_fetchMode == FetchMode::AllowEmptyMetadata && httpReturnCode == 404) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob)
            << "Error Getting the encrypted metadata. Pretend we got empty metadata. In case when posting it for "
               "the first time.";
        // startUploadMetadata reads this flag to create the document on the server instead of
        // updating one that does not exist.
        _isNewMetadataCreated = true;
        // A direct call, so sender() in there still names the GetMetadataApiJob whose error signal
        // is being handled. Deferred to a later event, it would find no sender and end in an
        // error.
        slotMetadataReceived({}, httpReturnCode);
        return;
    }
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Error Getting the encrypted metadata.";
    Q_EMIT fetchFinished(httpReturnCode, tr("Error fetching metadata."));
}

// Asks the listing first and the journal second, so entries known to either one keep an empty
// document from taking the place of a lost one.
bool EncryptedFolderMetadataHandler::folderHasEntries() const
{
    if (_folderHasServerEntries)
        return true;
    if (!_journalDb)
        return false;
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_folderFullRemotePath, _remoteFolderRoot);
    if (relative.isEmpty())
        return false;
    SyncJournalFileRecord folder;
    // The path built from the remote side may hold the mangled name, so that lookup comes first;
    // the plain path is tried when it finds no valid record.
    if (!_journalDb->getFileRecordByE2eMangledName(relative, &folder) || !folder.isValid()) {
        if (!_journalDb->getFileRecord(relative, &folder) || !folder.isValid())
            return false;
    }
    bool hasEntries = false;
    _journalDb->getFilesBelowPath(folder.path().toUtf8(), [&hasEntries](const SyncJournalFileRecord &) { hasEntries = true; });
    return hasEntries;
}

// Handles a document from the server (200) and the empty start that slotMetadataReceivedError
// passes in with 404. For the latter raw stays empty, and FolderMetadata builds a document from
// nothing.
void EncryptedFolderMetadataHandler::slotMetadataReceived(const QJsonDocument &json, int statusCode)
{
    auto job = qobject_cast<GetMetadataApiJob *>(sender());
    if (!job) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob)
            << "slotMetadataReceived must be called from GetMetadataApiJob's signal";
        Q_EMIT fetchFinished(statusCode, tr("Error fetching metadata."));
        return;
    }
    // The permission to start with an empty document is good for one fetch only.
    _fetchMode = FetchMode::NonEmptyMetadata;
    QByteArray raw;
    if (statusCode == 200) {
        raw = json.toJson(QJsonDocument::Compact);
    } else if (statusCode != 404) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Error fetching metadata for folder" << _folderFullRemotePath;
        Q_EMIT fetchFinished(statusCode, tr("Error fetching metadata."));
        return;
    }
    // The result is awaited through setupComplete. The lambda holds a copy of the pointer, without
    // which the object would be destroyed when this function returns.
    const QSharedPointer<FolderMetadata> metadata(
        new FolderMetadata(_account, _remoteFolderRoot, raw, _rootEncryptedFolderInfo, job->signature()));
    connect(metadata.data(), &FolderMetadata::setupComplete, this, [this, metadata] {
        if (!metadata->isValid()) {
            qCDebug(lcFetchAndUploadE2eeFolderMetadataJob)
                << "Error parsing or decrypting metadata for folder" << _folderFullRemotePath;
            Q_EMIT fetchFinished(-1, tr("Error parsing or decrypting metadata."));
            return;
        }
        // Comes after the validity check, since the counter is taken from the parsed document.
        // _folderMetadata is assigned only when both have passed, so a refused document never
        // replaces the one held.
        if (!acceptCounter(_account.data(), _journalDb.data(), _folderId, *metadata)) {
            Q_EMIT fetchFinished(-1, tr("The server sent an older version of the folder's metadata."));
            return;
        }
        _folderMetadata = metadata;
        // Reports 200 for a newly started document too, although the server answered 404: for the
        // caller there is now a usable document.
        Q_EMIT fetchFinished(200);
    });
}

// Stands in for a fetch when the caller already has the document and the id. Both are checked
// before anything is assigned, so a bad argument leaves the handler as it was.
void EncryptedFolderMetadataHandler::setPrefetchedMetadataAndId(
    const QSharedPointer<FolderMetadata> &metadata, const QByteArray &id)
{
    if (!metadata || !metadata->isValid()) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "invalid metadata argument";
        return;
    }
    if (id.isEmpty()) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "invalid id argument";
        return;
    }
    _folderId = id;
    _folderMetadata = metadata;
    // Empty initial metadata means the document was not read from the server, so the next upload
    // has to create it.
    _isNewMetadataCreated = metadata->initialMetadata().isEmpty();
}

// The mode is kept because the answers to the lock, the upload and the unlock arrive later and
// depend on it. Without a token the lock comes first, and slotFolderLockedSuccessfully goes on
// with the sending.
void EncryptedFolderMetadataHandler::uploadMetadata(UploadMode uploadMode)
{
    _uploadMode = uploadMode;
    if (_folderToken.isEmpty()) {
        lockFolder();
        return;
    }
    startUploadMetadata();
}

// Emits uploadFinished itself when it refuses, so lockFolder can simply return without leaving its
// caller waiting.
bool EncryptedFolderMetadataHandler::validateBeforeLock()
{
    if (_isFolderLocked) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Error locking folder" << _folderId << "already locked";
        Q_EMIT uploadFinished(-1, tr("Error locking folder."));
        return false;
    }
    if (!_folderMetadata || !_folderMetadata->isValid()) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Error locking folder" << _folderId << "invalid or null metadata";
        Q_EMIT uploadFinished(-1, tr("Error locking folder."));
        return false;
    }
    return true;
}

void EncryptedFolderMetadataHandler::lockFolder()
{
    if (!validateBeforeLock())
        return;
    ClientSideEncryption *e2e = _account->e2e();
    auto job = new LockEncryptFolderApiJob(_account, _folderId, sha256FingerprintOf(e2e->getCertificate()),
        _journalDb.data(), e2e->getPublicKey(), this);
    // Servers from version 2.0 are told the counter with the lock request. It is the same
    // newCounter() that slotUploadMetadataSuccess keeps for the time after the unlock.
    if (_account->capabilities().clientSideEncryptionVersion() >= 2.0)
        job->setCounter(_folderMetadata->newCounter());
    connect(job, &LockEncryptFolderApiJob::success, this, &EncryptedFolderMetadataHandler::slotFolderLockedSuccessfully);
    connect(job, &LockEncryptFolderApiJob::error, this,
        [this](const QByteArray &folderId, int httpErrorCode) { slotFolderLockedError(folderId, httpErrorCode); });
    job->start();
}

// Keeps the token, which both the upload and the unlock have to present, and sets the flag that
// later decides whether there is a lock to release.
void EncryptedFolderMetadataHandler::slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token)
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Folder" << folderId << "Locked Successfully for Upload, Fetching Metadata";
    _folderToken = token;
    _isFolderLocked = true;
    startUploadMetadata();
}

void EncryptedFolderMetadataHandler::slotFolderLockedError(const QByteArray &folderId, int httpErrorCode)
{
    // The refusal ends the upload that asked for the lock: its caller waits for uploadFinished.
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Error locking folder" << folderId << httpErrorCode;
    Q_EMIT uploadFinished(httpErrorCode, lockRefusedMessage(httpErrorCode));
}

QString EncryptedFolderMetadataHandler::lockRefusedMessage(int httpErrorCode)
{
    const QString message = tr("Error locking folder.");
    // 423: the lock is held by another device (or an earlier run of this one that was cut short).
    // The server does not say until when; it gives the lock up when its holder is done, or once
    // the lock expires without being renewed.
    if (httpErrorCode == 423)
        return message + QLatin1Char(' ')
            + tr("Another device holds the lock of this folder. It is tried again once that device releases it "
                 "or the lock expires on the server.");
    return message;
}

void EncryptedFolderMetadataHandler::startUploadMetadata()
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Metadata created, sending to the server.";
    // Clears the code of an earlier attempt; slotEmitUploadSuccess reports this value once the
    // lock is released.
    _uploadErrorCode = 200;
    if (!_folderMetadata || !_folderMetadata->isValid()) {
        // Local failures take the same way as a refusal by the server, so a lock that is held gets
        // released here too. The code -1 marks that no HTTP status exists.
        slotUploadMetadataError(_folderId, -1);
        return;
    }
    const QByteArray encrypted = _folderMetadata->encryptedMetadata();
    if (encrypted.isEmpty()) {
        slotUploadMetadataError(_folderId, -1);
        return;
    }
    const QByteArray signature = _folderMetadata->metadataSignature();
    // Both jobs share this base class, so one pair of connections serves creating and updating.
    MetadataUploadApiJob *job = nullptr;
    if (_isNewMetadataCreated)
        job = new StoreMetaDataApiJob(_account, _folderId, _folderToken, encrypted, signature, this);
    else
        job = new UpdateMetadataApiJob(_account, _folderId, encrypted, _folderToken, signature, this);
    connect(job, &MetadataUploadApiJob::success, this, &EncryptedFolderMetadataHandler::slotUploadMetadataSuccess);
    connect(job, &MetadataUploadApiJob::error, this, &EncryptedFolderMetadataHandler::slotUploadMetadataError);
    job->start();
}

void EncryptedFolderMetadataHandler::slotUploadMetadataSuccess(const QByteArray &folderId)
{
    Q_UNUSED(folderId)
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Uploading of the metadata success.";
    // Once stored, the document is no longer new: a later upload of this handler replaces it.
    _isNewMetadataCreated = false;
    // The server keeps the document only once the lock is released without a roll-back (an
    // aborted or expired lock brings back the one before): its counter counts from then on.
    if (_folderMetadata && _folderMetadata->encryptedMetadataEncryptionStatus()
            == EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0)
        _storedCounter = _folderMetadata->newCounter();
    // With KeepLock the caller hears of the success at once and releases the lock itself.
    // Otherwise uploadFinished waits for the unlock, because only then is it known whether the
    // document stays.
    if (_uploadMode != UploadMode::KeepLock && _isFolderLocked) {
        // unlockFolder makes the same connection in DoNotKeepLock mode. Without UniqueConnection
        // the slot would run twice and report the upload twice.
        connect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this,
            &EncryptedFolderMetadataHandler::slotEmitUploadSuccess, Qt::UniqueConnection);
        unlockFolder(UnlockFolderWithResult::Success);
        return;
    }
    // Drops a connection left from an earlier upload, so that the unlock the caller does later is
    // not reported as another finished upload.
    disconnect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this,
        &EncryptedFolderMetadataHandler::slotEmitUploadSuccess);
    Q_EMIT uploadFinished(_uploadErrorCode);
}

void EncryptedFolderMetadataHandler::slotUploadMetadataError(const QByteArray &folderId, int httpReturnCode)
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Update metadata error for folder" << folderId << "with error" << httpReturnCode;
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Unlocking the folder.";
    // Kept because the report may have to wait for the unlock, whose own status would otherwise be
    // the only one at hand.
    _uploadErrorCode = httpReturnCode;
    // With no lock held, or with one the caller wants to keep, there is nothing to wait for and
    // the failure is reported immediately.
    if (!_isFolderLocked || _uploadMode == UploadMode::KeepLock) {
        Q_EMIT uploadFinished(_uploadErrorCode);
        return;
    }
    connect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this,
        &EncryptedFolderMetadataHandler::slotEmitUploadError, Qt::UniqueConnection);
    unlockFolder(UnlockFolderWithResult::Failure);
}

void EncryptedFolderMetadataHandler::slotEmitUploadSuccess()
{
    // The connection serves one unlock only; left in place, it would answer the next one as well.
    disconnect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this,
        &EncryptedFolderMetadataHandler::slotEmitUploadSuccess);
    // A document stored under a lock that could not be released is no success: the folder stays
    // blocked for everyone until the lock is lifted.
    if (_isFolderLocked && _uploadMode == UploadMode::DoNotKeepLock) {
        Q_EMIT uploadFinished(-1, tr("Error unlocking folder."));
        return;
    }
    Q_EMIT uploadFinished(_uploadErrorCode);
}

// Reports the code of the failed upload, not that of the unlock that followed: after a 500 on
// sending, the caller sees 500 however the unlock went.
void EncryptedFolderMetadataHandler::slotEmitUploadError()
{
    disconnect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this,
        &EncryptedFolderMetadataHandler::slotEmitUploadError);
    Q_EMIT uploadFinished(_uploadErrorCode, tr("Failed to upload metadata"));
}

// Releases the lock and answers through folderUnlocked. In DoNotKeepLock mode the result chooses
// which slot then reports the end of the upload; in KeepLock mode it has no effect.
void EncryptedFolderMetadataHandler::unlockFolder(UnlockFolderWithResult result)
{
    // The second call gets no signal of its own; the folderUnlocked of the request under way
    // answers both callers.
    if (_isUnlockRunning) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Double-call to unlockFolder.";
        return;
    }
    // Still answers, with the same 204 the server gives when it holds no lock, so a caller waiting
    // for folderUnlocked is not left hanging.
    if (!_isFolderLocked) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Folder is not locked.";
        Q_EMIT folderUnlocked(_folderId, 204);
        return;
    }
    // Connected here as well for callers that release the lock directly, and before the first
    // folderUnlocked that could follow, so the report is not missed.
    if (_uploadMode == UploadMode::DoNotKeepLock) {
        if (result == UnlockFolderWithResult::Failure)
            connect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this,
                &EncryptedFolderMetadataHandler::slotEmitUploadError, Qt::UniqueConnection);
        else
            connect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this,
                &EncryptedFolderMetadataHandler::slotEmitUploadSuccess, Qt::UniqueConnection);
    }
    if (_folderToken.isEmpty()) {
        Q_EMIT folderUnlocked(_folderId, 200);
        return;
    }
    _isUnlockRunning = true;
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Calling Unlock";
    auto job = new UnlockEncryptFolderApiJob(_account, _folderId, _folderToken, _journalDb.data(), this);
    // The counter is recorded and the flags are cleared before folderUnlocked goes out, because
    // its listeners act on them: slotEmitUploadSuccess would take a lock flag still set for a
    // failed unlock.
    connect(job, &UnlockEncryptFolderApiJob::success, this, [this](const QByteArray &folderId) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Successfully Unlocked";
        if (_storedCounter > 0)
            rememberCounter(_account.data(), _folderId, _storedCounter);
        // Zero means that no signed document awaits its unlock, so a later unlock without an
        // upload records nothing.
        _storedCounter = 0;
        _isFolderLocked = false;
        _isUnlockRunning = false;
        Q_EMIT folderUnlocked(folderId, 200);
    });
    // The stored counter is not recorded here, since no unlock has confirmed the document. With a
    // status other than 204 the lock flag stays set, which makes slotEmitUploadSuccess report -1.
    // The running flag is cleared in either case, so the unlock can be tried again.
    connect(job, &UnlockEncryptFolderApiJob::error, this, [this](const QByteArray &folderId, int httpStatus) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Unlock Error" << httpStatus;
        // 204: the server held no lock, so the folder is unlocked all the same.
        if (httpStatus == 204)
            _isFolderLocked = false;
        _isUnlockRunning = false;
        Q_EMIT folderUnlocked(folderId, httpStatus);
    });
    job->start();
}

} // namespace TLN
