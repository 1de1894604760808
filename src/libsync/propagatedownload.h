#pragma once

#include "abstractnetworkjob.h"
#include "checksums.h"
#include "contenthash.h"
#include "directhttpcodec.h"
#include "downloadrecordsahead.h"
#include "durablewrites.h"
#include "encryptionhelper.h"
#include "foldermetadata.h"
#include "pellionpropagator.h"
#include "requesttargetpolicy.h"
#include "syncfileitem.h"
#include "syncjournalfilerecord.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QIODevice;

namespace TLN {

class BandwidthManager;
class DirectBodySink;
class PropagateDownloadEncrypted;

/// Downloads the body of one file into a device the caller opened. A partial download continues
/// with a byte range, provided the server still has the same version (ETag) and answers with the
/// expected start; the body is written only while the bandwidth manager allows it.
///
/// Into a file without a download limit, the transport's worker writes the body itself when the
/// request goes by the direct transport and the head of the answer is one this job takes as it
/// is (DirectBodySink); the body hash is then fed on the worker as well.
///
/// When finishedSignal() arrives, the caller reads reply(), errorStatus(), errorString(),
/// localWriteError(), etag(), lastModified() and resumeStart(); the job deletes itself
/// afterwards.
class TLN_SYNC_EXPORT GETFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// A WebDAV download of `path`, relative to the account's WebDAV root.
    GETFileJob(AccountPtr account, const QString &path, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtagForResume, qint64 resumeStart, QObject *parent = nullptr);
    /// A download from a full URL the server handed out; no ETag is checked.
    GETFileJob(AccountPtr account, const QUrl &url, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtagForResume, qint64 resumeStart, QObject *parent = nullptr);
    ~GETFileJob() override;

    void start() override;
    QString errorString() const override;

    /// Aborts the request (the reply ends with an error) and closes the device.
    void cancel();

    qint64 currentDownloadPosition();
    /// Whether a download limit is in force, so the body is read in small pieces.
    [[nodiscard]] bool readsInSmallPieces() const;

    void giveBandwidthQuota(qint64 q);
    void setBandwidthLimited(bool b);
    void setChoked(bool c);
    void setBandwidthManager(BandwidthManager *bwm);

    void setErrorString(const QString &s) { _errorString = s; }
    SyncFileItem::Status errorStatus() const { return _errorStatus; }
    void setErrorStatus(const SyncFileItem::Status &s) { _errorStatus = s; }

    QByteArray &etag() { return _etag; }
    qint64 lastModified() const { return _lastModified; }
    qint64 resumeStart() const { return _resumeStart; }
    qint64 contentLength() const { return _contentLength; }
    qint64 expectedContentLength() const { return _expectedContentLength; }
    /// Hashes every body byte written to the device, in order, so that the file need not be read
    /// back to be checked; `bodyHashedBytes()` counts them.
    void setBodyHash(std::shared_ptr<StreamingContentHash> hash) { _bodyHash = std::move(hash); }
    [[nodiscard]] qint64 bodyHashedBytes() const { return _bodyHashedBytes; }
    /// The file's error when the transport's worker could not write the body to it.
    [[nodiscard]] QFileDevice::FileError localWriteError() const { return _localWriteError; }
    /// Whether the transport's worker wrote the body (so far) straight into the file.
    [[nodiscard]] bool bodyWrittenByWorker() const;
    void setExpectedContentLength(qint64 size) { _expectedContentLength = size; }

    /// Which bound a body went beyond, so that the download was cut.
    enum class BodyLimit { None, AnnouncedSize, DiskReserve };
    /// Bounds what the body may bring into the device: at most `announcedSize` bytes of file
    /// (counting the part a resumed download has already), and at most `roomOnDisk` bytes
    /// written; -1 for either where it is not known. Set before start().
    void setBodyLimits(qint64 announcedSize, qint64 roomOnDisk);
    [[nodiscard]] BodyLimit bodyLimitHit() const { return _bodyLimitHit; }

Q_SIGNALS:
    void finishedSignal();
    void downloadProgress(qint64 received, qint64 total);

protected:
    void newReplyHook(QNetworkReply *reply) override;
    /// Off for a job whose writeToDevice() changes the bytes: they must all pass through it.
    void setBodyMayBeWrittenByWorker(bool may) { _bodyMayBeWrittenByWorker = may; }
    bool finished() override;
    void onTimedOut() override;
    void onTooSlow() override;

protected Q_SLOTS:
    /// Writes body bytes to the device; returns the count written, or another count on failure.
    virtual qint64 writeToDevice(const QByteArray &data);

private Q_SLOTS:
    void slotReadyRead();
    void slotMetaDataChanged();

private:
    void failHeaderCheck(const QString &text);
    /// How many body bytes may still come in; -1 for no bound.
    [[nodiscard]] qint64 bodyLimit() const;
    /// Records that the body would go beyond bodyLimit(); returns the error text.
    QString noteOversizedBody();
    /// Ends a transfer whose body would go beyond bodyLimit().
    void refuseOversizedBody(bool bodyStarted);
    /// Ends the transfer after the body could not be read or written: the reply is aborted, and
    /// the job finishes even when the reply had already finished (then abort changes nothing).
    void failTransfer(const QString &text);
    void unregisterFromBandwidthManager();
    void emitFinishedOnce();
    [[nodiscard]] qint64 replyReadBufferSize() const;
    /// The sink for the transport's worker, when the body may go straight into the device.
    std::shared_ptr<DirectBodySink> makeBodySink();
    /// Takes what the worker's writing came to, once the reply is over.
    void takeWorkerOutcome();
    /// Hands the bytes written since the last call to the disk once there are enough of them.
    void writeBackAsWritten();

    QIODevice *_device;
    QMap<QByteArray, QByteArray> _headers;
    QString _errorString;
    QByteArray _expectedEtagForResume;
    qint64 _expectedContentLength = -1;
    qint64 _resumeStart = 0;
    SyncFileItem::Status _errorStatus = SyncFileItem::NoStatus;
    QUrl _directDownloadUrl;
    /// Where the direct-download URL's host name leads, once looked up (unset before).
    std::optional<RequestTargetPolicy::Verdict> _directDownloadTarget;
    QByteArray _etag;
    bool _bandwidthLimited = false;
    bool _bandwidthChoked = false;
    qint64 _bandwidthQuota = 0;
    QPointer<BandwidthManager> _bandwidthManager;
    bool _hasEmittedFinishedSignal = false;
    qint64 _lastModified = 0;
    /// Set once the reply's headers passed every check; only then is the body written.
    bool _saveBodyToFile = false;
    qint64 _contentLength = -1;
    std::shared_ptr<StreamingContentHash> _bodyHash;
    qint64 _bodyHashedBytes = 0;
    std::shared_ptr<DirectBodySink> _sink;
    bool _bodyMayBeWrittenByWorker = true;
    QFileDevice::FileError _localWriteError = QFileDevice::NoError;
    qint64 _announcedSize = -1;
    qint64 _roomOnDisk = -1;
    /// Body bytes taken from the reply so far.
    qint64 _bodyBytes = 0;
    BodyLimit _bodyLimitHit = BodyLimit::None;
    /// Where the data not yet handed to the disk by writeBackAsWritten() starts; -1 before the
    /// first write.
    qint64 _writeBackFrom = -1;
};

/// Downloads a file of an encrypted folder and hands only the decrypted bytes to the device; the
/// authentication tag at the end of the body is checked with the last bytes.
class TLN_SYNC_EXPORT GETEncryptedFileJob : public GETFileJob
{
    Q_OBJECT
public:
    GETEncryptedFileJob(AccountPtr account, const QString &path, QIODevice *device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
        const FolderMetadata::EncryptedFile &encryptedInfo, QObject *parent = nullptr);
    GETEncryptedFileJob(AccountPtr account, const QUrl &url, QIODevice *device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
        const FolderMetadata::EncryptedFile &encryptedInfo, QObject *parent = nullptr);
    ~GETEncryptedFileJob() override;

    /// The encrypted size known from the listing, used when the reply names no length.
    void setEncryptedSize(qint64 size) { _encryptedSize = size; }

protected Q_SLOTS:
    qint64 writeToDevice(const QByteArray &data) override;

private:
    FolderMetadata::EncryptedFile _encryptedFile;
    std::shared_ptr<EncryptionHelper::StreamingDecryptor> _decryptor;
    QByteArray _pendingBytes;
    qint64 _processedSoFar = 0;
    qint64 _totalSize = -1;
    qint64 _encryptedSize = -1;
};

/// Whether a fresh download of a whole file takes the answer with `head` as it is, so that its
/// body may go straight into the file: a 200 with an ETag, a length that agrees with the body's,
/// none of these headers repeated. Stricter than the checks of GETFileJob where that is simpler.
TLN_SYNC_EXPORT bool downloadBodyMayGoStraightToFile(const DirectHttpCodec::ResponseHead &head);

/// The checksum the server names for a downloaded body, from the values of its "PL-Checksum" and
/// "Content-MD5" headers: the best of the former, else the latter as MD5; empty for none.
TLN_SYNC_EXPORT QByteArray downloadChecksumHeader(const QByteArray &plChecksum, const QByteArray &contentMd5);

/// Gives the downloaded file `fileName` the modification time `modtime` and returns the time the
/// file system kept (it may keep less precision); 0 or less when `modtime` is not a valid time or
/// the file's time cannot be read back, which fails the download.
TLN_SYNC_EXPORT qint64 setDownloadedModTime(const QString &fileName, qint64 modtime);

/// Whether the relative path names a recall file: once downloaded, it asks for more files to be
/// fetched again.
TLN_SYNC_EXPORT bool isRecallFile(const QString &path);

/// The hidden temporary name, next to the file, that a download of the relative path `previous`
/// is written to before it replaces the file. The suffix is random and unguessable.
TLN_SYNC_EXPORT QString createDownloadTmpFileName(const QString &previous);

/// Brings one remote file into the local folder: creates or dehydrates a placeholder, or
/// downloads the file into a hidden temporary file next to it (resuming a partial download the
/// journal remembers), validates it and moves it over the local file.
class TLN_SYNC_EXPORT PropagateDownloadFile : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateDownloadFile(PellionPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateDownloadFile() override;

    void start() override;
    bool isLikelyFinishedQuickly() override { return _item->_size < propagator()->smallFileSize(); }
    /// What is left to write of the body while the job runs.
    [[nodiscard]] qint64 committedDiskSpace() const override;

    /// A local directory of the item's name is in the way and must go first (type change).
    void setDeleteExisting(bool enabled) { _deleteExisting = enabled; }

public Q_SLOTS:
    void done(TLN::SyncFileItem::Status status, const QString &errorString = QString(),
        TLN::ErrorCategory category = TLN::ErrorCategory::NoError) override;
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private Q_SLOTS:
    void conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void startDownload();
    void slotGetFinished();
    void transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum);
    void contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void localFileContentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void finalizeDownload();
    void downloadFinished();
    void updateMetadata(bool isConflict);
    void slotDownloadProgress(qint64, qint64);
    void slotChecksumFail(const QString &errMsg, const QByteArray &calculatedChecksumType,
        const QByteArray &calculatedChecksum, TLN::ValidateChecksumHeader::FailureReason reason);
    void processChecksumRecalculate(
        const QNetworkReply *reply, const QByteArray &originalChecksumHeader, const QString &errorMessage);
    void checksumValidateFailedAbortDownload(const QString &errorMessage);

private:
    /// A conflict whose server copy does not decrypt: the local edit is kept and uploaded by the
    /// next run. False when the item is no such conflict.
    bool keepLocalEditOverUnreadableServerCopy();
    void recordInstalledFile(bool isConflict);
    /// Moves a suffix placeholder that holds bytes of its own (an editor saved into it while the
    /// content was absent) aside as a conflict copy; false, with the item failed, when that fails.
    bool keepBytesWrittenIntoPlaceholder(const QString &placeholder);
    /// Ends the item with a failure of the download itself (not of the network).
    void fail(SyncFileItem::Status status, const QString &errorString);
    void failInvalidModtime();
    /// What is left to write of the body while the job runs; called wherever that changes.
    void updateCommittedDiskSpace();
    void startAfterIsEncryptedIsChecked();
    void deleteExistingFolder();
    /// Opens `_tmpFile` for appending when resuming, else creates it new under a fresh name.
    bool openTemporaryFile(bool resuming, QString *tmpFileName);
    /// Sets the journal row that names the temporary file of this download; the caller commits it.
    void recordDownloadStart(const QString &tmpFileName);
    /// Creates or reopens the temporary file, once its row is on disk, and starts the request.
    void startTransfer(bool resuming, QString tmpFileName, const QByteArray &expectedEtagForResume);
    /// Opens the temporary file created for this download off the event loop and starts the
    /// request into it; the job leaves the active job list it waited in.
    void openCreatedTemporaryFile(const DurableWrites::CreatedFile &created, QString tmpFileName);
    /// Whether the free space allows the download to start; ends the item when not, with the
    /// temporary file and row of a download that has nothing yet (one resumed from nothing, or
    /// one whose row or file was written ahead).
    bool checkFreeSpace(bool resuming, bool rowAhead, bool fileAhead);
    /// Ends the item when its temporary file could not be created or opened; the row of a new
    /// download goes with it.
    void failToOpenTemporaryFile(const QString &error);
    /// Ends the item as the trip to the disk that put its file in place went, with the journal's
    /// part once the file is in place and on disk.
    void installDownloadedFile(const DurableWrites::Installed &installed, bool isConflict);
    /// Whether the local file about to be replaced is no longer what the journal recorded of
    /// it: its checksum when the record has one, else its size, time and inode.
    [[nodiscard]] bool localFileDiffersFromRecord(const QString &fileName) const;
    /// Files the downloaded data as a case-clash copy: a name of other letters holds the place.
    void fileAsCaseClash();
    /// Starts the request into the open temporary file.
    void transferIntoTemporaryFile(const QByteArray &expectedEtagForResume);
    void installCompleteTemporaryFile();
    /// Bounds the body of the download by the listing's size and the free-space limit.
    void setDownloadBounds();
    /// Fails a download whose body went beyond those bounds, and keeps nothing of it.
    void failOversizedBody(const GETFileJob &job);
    void makeParentFolderModifiable(const QString &fileName);
    void restoreParentFolderPermissions();
    void removeTemporaryFile();
    /// Keeps the whole, checked body and its row for the next run when it could not take the
    /// file's place.
    void keepCompleteTemporaryFile();
    /// The body could not be written: the item ends with the error, and a full disk stops the
    /// downloads still to come.
    void failLocalWrite(QFileDevice::FileError error, const QString &errorString);
    /// Read-only when the server denies writing or someone else locks the file.
    void applyReadOnlyState(const QString &fileName, bool tokenLockOfUserKeepsWritable);
    [[nodiscard]] Vfs::Mode vfsMode() const;

    /// The body's checksum as it was written, when the download started with an empty file
    /// and the item names the type to expect.
    bool validatedWhileWritten(const QByteArray &checksumHeader);

    qint64 _resumeStart = 0;
    qint64 _downloadProgress = 0;
    QPointer<GETFileJob> _job;
    QFile _tmpFile;
    bool _deleteExisting = false;
    bool _isEncrypted = false;
    ConflictRecord _conflictRecord;
    QElapsedTimer _stopwatch;
    PropagateDownloadEncrypted *_downloadEncryptedHelper = nullptr;
    QString _parentPath;
    bool _needParentFolderRestorePermissions = false;
    // The installed file's inode, read by the install itself, is the item's.
    bool _inodeIsCurrent = false;
    // The temporary file got the item's read-only state before it was renamed into place.
    bool _readOnlyStateApplied = false;
    // What the item was to do before a case clash at the start of the download turned it into a
    // case-clash copy; the clash may be gone (removed by this run) once the data is in.
    int _instructionBeforeCaseClash = LowSyncEnums::LOWSYNC_INSTRUCTION_NONE;
    std::shared_ptr<StreamingContentHash> _bodyHash;
    QByteArray _bodyHashType;
    // Once the body is in whole (or could not be written), a failure that follows leaves nothing
    // worth resuming: the temporary file and its journal row go with it, unless only the file's
    // place was taken or locked (keepCompleteTemporaryFile).
    bool _discardTemporaryOnFailure = false;
    // An abort came while the body was being checked and moved into place; it is reported done
    // when the item is.
    bool _abortFinishPending = false;
};

} // namespace TLN
