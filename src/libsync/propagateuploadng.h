#pragma once

#include "propagateupload.h"

#include <QMap>
#include <QString>

#include <limits>

namespace TLN {

/// Sends a large file into a private upload folder on the server, one numbered chunk at a time,
/// and has the server assemble it with a final MOVE. An interrupted transfer of an unchanged file
/// resumes with the chunks the server already holds.
class TLN_SYNC_EXPORT PropagateUploadFileNG : public PropagateUploadFileCommon
{
    Q_OBJECT
public:
    PropagateUploadFileNG(PellionPropagator *propagator, const SyncFileItemPtr &item);

    void doStartUpload() override;

    /// The name of a chunk in the upload folder: at least five digits, zero-filled.
    static QString chunkName(qint64 chunk);
    /// The next chunk size after a chunk of `chunkBytes` took `elapsedMs`: the average of the
    /// current size and the size that would take `targetMs`, within [minSize, maxSize].
    static qint64 nudgedChunkSize(
        qint64 currentSize, qint64 chunkBytes, qint64 elapsedMs, qint64 targetMs, qint64 minSize, qint64 maxSize);
    /// The ceiling after a chunk of `chunkBytes` went through: it rises by a quarter when the
    /// chunk was as large as the ceiling allowed, so that a link that got better regains large
    /// chunks step by step, and one that did not soon cuts a chunk again.
    static qint64 raisedChunkSizeCeiling(qint64 ceiling, qint64 chunkBytes);
    /// How many chunks in a row, each already as small as chunks get, may be cut before the
    /// upload fails as on any other error.
    static constexpr int maxCutsOfSmallestChunk = 5;

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private Q_SLOTS:
    void slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties);
    void slotPropfindFinished();
    void slotPropfindFinishedWithError();
    void slotDeleteJobFinished();
    void slotMkColFinished();
    void slotPutFinished();
    void slotUploadProgress(qint64 sent, qint64 total);
    void slotMoveJobFinished();

private:
    void startNewUpload();
    /// Hashes the part of the local file the record says was sent (on a worker thread), and
    /// resumes from the chunks on the server when it has the recorded checksum; else the upload
    /// starts over.
    void resumeIfSentPartUnchanged(const SyncJournalDb::UploadInfo &info);
    /// Lists the upload folder of `_uploadTransferId` to resume from the chunks in it.
    void listUploadFolder();
    void startNextChunk();
    /// A chunk cut by a dropped connection carried nothing in all the time it ran: the slowest
    /// answer there is. The next chunks get smaller, and the cut one goes again at once. False
    /// when the upload has to end instead.
    bool resendCutChunk(qint64 elapsedMs);
    /// Adjusts the propagator's chunk size after a chunk went through in `elapsedMs`.
    void nudgeChunkSizeAfterChunk(qint64 elapsedMs);
    /// Records that the first `end` bytes may be on the server, with the checksum of what was
    /// sent of them: before the last byte of a chunk goes, so that a chunk the server holds is
    /// always one the record vouches for.
    void recordSentPart(qint64 end);
    /// Records the checksum of the whole file once the chunks are known to hold it.
    void recordContentChecksum();
    void finishUpload();
    /// Deletes the upload folder of `_uploadTransferId` without waiting for the answer.
    void deleteStaleUploadFolder();
    /// The checksum the MOVE gave the server for the assembled file.
    [[nodiscard]] QByteArray assembledChecksumHeader() const;
    /// Whether the blank-separated list of checksum headers has `header` (type and value alike).
    static bool holdsChecksum(const QByteArray &checksums, const QByteArray &header);
    /// A MOVE refused as a repeat of one that went through: reads the target, and when it holds
    /// this upload (its size and checksum) takes it as the uploaded file; otherwise the item fails
    /// with the MOVE's error.
    void checkAssembledTarget(const RequestFailure &moveFailure);
    /// Sends no MOVE for chunks that are not the announced version: drops them and ends the item.
    void dropChangedUpload();

    [[nodiscard]] QUrl uploadFolderUrl() const;
    [[nodiscard]] QUrl chunkUrl(qint64 chunk) const;
    [[nodiscard]] QByteArray destinationHeaderValue() const;
    [[nodiscard]] QString destinationPath() const;

    struct ServerChunk
    {
        qint64 size = 0;
        QString name;
    };
    QMap<qint64, ServerChunk> _chunksOnServer;
    qint64 _sent = 0;
    uint _uploadTransferId = 0;
    int _nextChunk = 1;
    qint64 _chunkBytes = 0;
    bool _chunkDeleteFailed = false;
    /// Chunks cut in a row that could not get smaller any more.
    int _cutsOfSmallestChunk = 0;
    /// How many bytes from the start the chunks reused from the server may hold: those of the
    /// part whose checksum was found unchanged.
    qint64 _reusableOnServer = std::numeric_limits<qint64>::max();
};

} // namespace TLN
