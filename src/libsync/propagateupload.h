#pragma once

#include "abstractnetworkjob.h"
#include "pellionpropagator.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "tolvanesynclib.h"
#include "uploadprotocolhelpers.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace TLN {

class BandwidthManager;
class CheckedUploadDevice;
class ComputeChecksum;
class PropagateUploadEncrypted;
class UploadContentCheck;

/// A read-only device over one byte range of a local file, fed to a PUT. It reads the file only
/// when the network layer asks for data and obeys the bandwidth manager: while choked it
/// delivers nothing, while limited at most the quota it was given.
///
/// A direct upload reads the device on its connection's worker thread while the bandwidth
/// manager sets and reads the counters and flags on the device's own thread: every access to
/// them from either side goes through std::atomic_ref.
class TLN_SYNC_EXPORT UploadDevice : public QIODevice
{
    Q_OBJECT
public:
    UploadDevice(const QString &fileName, qint64 start, qint64 size, BandwidthManager *bwm);
    ~UploadDevice() override;

    bool isSequential() const override { return false; }
    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    qint64 size() const override { return _size; }
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

    void giveBandwidthQuota(qint64 bwq);
    void setBandwidthLimited(bool limited);
    void setChoked(bool choked);

public Q_SLOTS:
    void slotJobUploadProgress(qint64 sent, qint64 total);

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    qint64 writeData(const char *data, qint64 len) override;

    QFile _file;
    qint64 _start = 0;
    qint64 _size = 0;

public:
    /// Bytes of the range delivered so far; the bandwidth manager measures a transfer by it and by
    /// the bytes the network layer reported as sent.
    qint64 _read = 0;

protected:
    QPointer<BandwidthManager> _bandwidthManager;
    qint64 _bandwidthQuota = 0;

public:
    /// Bytes the network layer reported as sent.
    qint64 _readWithProgress = 0;
    /// Read by the bandwidth manager along with the two counters above.
    bool _bandwidthLimited = false;
    bool _choked = false;
};

/// One PUT whose body comes from a device: a whole file or one chunk of it.
class TLN_SYNC_EXPORT PUTFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// A PUT to `path`, relative to the account's WebDAV root. The job takes the device over.
    PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    /// A PUT to a full URL; the job's path stays empty.
    PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    ~PUTFileJob() override;

    void start() override;
    QString errorString() const override;

    [[nodiscard]] QIODevice *device() const { return _device.data(); }
    /// Lets the request go by a connection of its own on a worker thread where it can (a chunk of
    /// a large file: the network layer's own path costs more than the transfer). Before start().
    void setDirectUpload(bool direct) { _directUpload = direct; }
    /// Milliseconds since the request left.
    [[nodiscard]] qint64 msSinceStart() const { return _requestTimer.elapsed(); }

Q_SIGNALS:
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

protected:
    bool finished() override;

private:
    // Moves under the reply once sent; the guard notices when the reply takes it along.
    QPointer<QIODevice> _device;
    QMap<QByteArray, QByteArray> _headers;
    QString _errorString;
    QUrl _url;
    QElapsedTimer _requestTimer;

public:
    /// Number of the chunk this job carries.
    int _chunk = 0;

private:
    bool _directUpload = false;
};

/// Asks the server whether an upload it finishes on its own is done, and writes the outcome into
/// the item. While the server says the upload is still running, the same job asks again later.
class TLN_SYNC_EXPORT PollJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
        const QString &localPath, QObject *parent = nullptr);

    void start() override;

Q_SIGNALS:
    void finishedSignal();

protected:
    bool finished() override;

private:
    void removePollInfo();

    SyncJournalDb *_journal;
    QString _localPath;

public:
    /// The item whose upload is polled; the poll writes its result into it.
    SyncFileItemPtr _item;
};

/// The exception name and message of a WebDAV error body (400, 403 and 415 only); the body stays
/// readable.
TLN_SYNC_EXPORT QPair<QByteArray, QByteArray> getExceptionFromReply(QNetworkReply *reply);

/// What all upload protocols share: the start of an upload, its checksums, the last checks before
/// data leaves, the request headers, the poll of an upload the server finishes on its own, the
/// journal update at the end, the abort of running requests and the common error handling. The
/// protocols send the data in `doStartUpload`.
class TLN_SYNC_EXPORT PropagateUploadFileCommon : public PropagateItemJob
{
    Q_OBJECT
public:
    struct UploadFileInfo
    {
        /// Path relative to the sync root.
        QString _file;
        /// Absolute local path of the bytes to send.
        QString _path;
        qint64 _size = 0;
    };

    PropagateUploadFileCommon(PellionPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateUploadFileCommon() override;

    /// Delete the remote item before the upload (a file replacing a folder, or the reverse).
    void setDeleteRemoteFirst(bool enabled) { _deleteExisting = enabled; }

    bool isLikelyFinishedQuickly() override { return _item->_size < PellionPropagator::smallFileSize(); }

    void start() override;

    /// Entry point of the protocol, called once every check passed.
    virtual void doStartUpload() = 0;

    /// The headers every upload request carries.
    [[nodiscard]] QMap<QByteArray, QByteArray> headers();

    void setupEncryptedFile(const QString &path, const QString &filename, quint64 size);

    // Already a slot of the base: overridden here without a slot of its own.
    void done(TLN::SyncFileItem::Status status, const QString &errorString = QString(),
        TLN::ErrorCategory category = TLN::ErrorCategory::NoError) override;

private:
    /// Hands the upload to the encrypted helper, which reports through finalized or error.
    void startEncryptedHelper();
    /// The request headers that do not depend on the protocol nor on encryption: the content
    /// type, the time, the precondition and the conflict's details.
    [[nodiscard]] static QMap<QByteArray, QByteArray> itemHeaders(
        const SyncFileItem &item, SyncJournalDb *journal, bool deleteExisting, bool replacedFolderRemoved);

private Q_SLOTS:
    void slotComputeContentChecksum();
    void slotComputeTransmissionChecksum(const QByteArray &contentChecksumType, const QByteArray &contentChecksum);
    void slotStartUpload(const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    void slotFolderUnlocked(const QByteArray &folderId, int httpReturnCode);
    void slotOnErrorStartFolderUnlock(TLN::SyncFileItem::Status status, const QString &errorString);

protected Q_SLOTS:
    void slotJobDestroyed(QObject *job);
    void slotPollFinished();

protected:
    void startUploadFile();
    /// Hands the upload over to a poll of the status path the server returned.
    void startPollJob(const QString &path);
    /// When the server took the upload to finish on its own (202), hands it over to a poll of the
    /// status path it names, or fails the item without one: true then.
    bool startPollIfAccepted(QNetworkReply *reply);
    /// Completes a successful upload: journal, quota, pin state, result.
    void finalize();
    /// What a failed upload request said, kept for a decision that needs another request first.
    struct RequestFailure
    {
        QNetworkReply::NetworkError networkError = QNetworkReply::UnknownNetworkError;
        QString errorString;
        QByteArray body;
    };
    /// Reads the failure out of the request's reply and keeps the server's reason in the item.
    RequestFailure takeRequestFailure(AbstractNetworkJob *job);
    /// Turns a failed upload request into the item's result, keeping the server's reason in it.
    void commonErrorHandling(AbstractNetworkJob *job);
    void commonErrorHandling(const RequestFailure &failure);
    /// Counts the errors after which a resumable upload starts over.
    void checkResettingErrors();
    void failAndAbort(SyncFileItem::Status status, const QString &error);
    void abortRunningJobs(AbortType abortType, const std::function<bool(AbstractNetworkJob *)> &mayAbortJob);
    void stretchTimeoutForSize(AbstractNetworkJob *job, qint64 fileSize);
    /// Registers a request of this upload so that an abort reaches it.
    void addNetworkJob(AbstractNetworkJob *job);

    /// The largest file whose transfer record is written ahead of its upload.
    [[nodiscard]] qint64 recordAheadMaxSize() const;
    /// Writes the transfer records of the small uploads queued after this one (uncommitted): the
    /// commit this upload waits for makes them durable too.
    void writeRecordsAhead();
    enum class RecordAhead {
        None, ///< no record was written ahead for what this upload sends
        Pending, ///< written, its commit is still to run
        Durable, ///< written and on disk
    };
    /// Takes over the record written ahead for this upload, if any; one that does not describe
    /// what is sent is removed.
    RecordAhead takeRecordAhead();

    /// A device over `size` bytes of the file to upload from `start`, opened for reading; null when
    /// the file cannot be read, with the reason in `error` (and a locked file reported).
    /// The device hands what it sends to the content check; `lastStep` as for the device.
    std::unique_ptr<CheckedUploadDevice> openUploadDevice(qint64 start, qint64 size, bool lastStep, QString *error);

    /// After a request of a transfer in parts: when the local file is gone or changed, fails the
    /// item while bytes are still to go (true then), and only asks for another run once the
    /// server has them all (`finished`).
    bool failIfLocalFileChangedMidTransfer(bool finished);

    /// When the local file is no longer what the upload read (size or modification time), ends
    /// the item with a soft error and asks for another run: true then.
    bool failIfLocalFileChanged();

    /// The check of what this upload sends against the checksum it announces; made when the
    /// upload starts.
    [[nodiscard]] const std::shared_ptr<UploadContentCheck> &contentCheck() const { return _contentCheck; }
    /// When the content check refused the upload, or refuses it now (`verifyNow`), ends the item
    /// with a soft error and asks for another run: true then.
    bool failIfContentChanged(bool verifyNow);

    QList<AbstractNetworkJob *> _jobs;
    bool _finished = false;
    bool _deleteExisting = false;
    bool _aborting = false;
    UploadFileInfo _fileToUpload;
    QByteArray _transmissionChecksumHeader;
    /// Present only for uploads into an encrypted folder.
    PropagateUploadEncrypted *_uploadEncryptedHelper = nullptr;
    bool _uploadingEncrypted = false;
    struct PendingResult
    {
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        QString message;
    } _uploadStatus;
    /// The item the upload replaces is gone from the server: the name is meant to be free.
    bool _replacedFolderRemoved = false;
    /// The folder's unlock has been asked for: the next done() is the final one.
    bool _unlockStarted = false;
    bool _unlockFinished = false;

private:
    /// Files up to this size have their checksums computed on the spot instead of on a worker
    /// thread.
    static constexpr qint64 inlineChecksumMaxSize = 64 * 1024;
    /// Computes the checksum of the file to upload and hands it to `next` (both empty when it
    /// could not be computed).
    void computeChecksumThen(const QByteArray &checksumType,
        void (PropagateUploadFileCommon::*next)(const QByteArray &type, const QByteArray &checksum));
    /// Whether the local file's size or modification time is no longer what the upload read.
    [[nodiscard]] bool localFileChangedSinceUploadStart() const;

    /// Size and modification time of the local file when its upload started.
    qint64 _sizeAtUploadStart = -1;
    qint64 _modtimeAtUploadStart = 0;
    std::shared_ptr<UploadContentCheck> _contentCheck;
    /// A small file as read for its checksums: what is sent is then exactly what they describe,
    /// and the file is read once.
    std::optional<QByteArray> _smallFileContent;
    /// The look at the file that found it as its record written ahead read it: nothing is read
    /// between that look and the start of the transfer, so the start takes it instead of another.
    std::optional<UploadProtocol::LocalFileState> _lookWhenReadAhead;
};

} // namespace TLN
