#pragma once

#include <QVariant>

#include "propagateupload.h"

namespace TLN {

/// Sends a file in one PUT to its own path, or, when it is larger than one chunk, as chunks PUT
/// next to it whose names carry the transfer id, the chunk count and the index. Chunks may go in
/// parallel; the one with the highest index always goes alone, after all others.
class TLN_SYNC_EXPORT PropagateUploadFileV1 : public PropagateUploadFileCommon
{
    Q_OBJECT
public:
    PropagateUploadFileV1(PellionPropagator *propagator, const SyncFileItemPtr &item);

    void doStartUpload() override;

    /// The path a chunk goes to: "<file>-chunking-<remote transfer id>-<count>-<index>".
    static QString chunkPath(const QString &file, uint remoteTransferId, int chunkTotal, int index);

    /// Adds the headers that tell the server a file's length and the chunk size of its transfer,
    /// which every request of this protocol carries, a whole file's in one PUT too.
    static void addLengthHeaders(QMap<QByteArray, QByteArray> &headers, qint64 fileSize, qint64 chunkSize);
    /// The chunk size of the propagator's options, at least one byte.
    static qint64 chunkSizeOf(const PellionPropagator &propagator);

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private Q_SLOTS:
    void slotPutFinished();
    void slotUploadProgress(qint64 sent, qint64 total);
    void slotChunkRemoved();

private:
    void startFirstChunk();
    void startNextChunk();
    [[nodiscard]] qint64 chunkSize() const;
    [[nodiscard]] bool parallelChunksAllowed() const;
    /// Whether the answer to the chunk this attempt sent as its `ordinal`-th may end the upload:
    /// only the chunk of the highest index (sent alone, after all others) or one sent after it
    /// completes the set on a server that joins chunks.
    [[nodiscard]] bool mayCompleteFile(int ordinal) const;
    [[nodiscard]] bool putsRunning() const;
    /// Ends the upload with `error` for a server that did not join the chunks into the file:
    /// no resume of them, and, once every chunk's PUT has answered, no chunk left on the server,
    /// where each would be a file of its own.
    void failUnassembled(const QString &error);
    void removeChunksFromServer();

    int _firstChunk = 0;
    int _chunksStarted = 0;
    int _chunkTotal = 0;
    uint _uploadTransferId = 0;
    /// Whether the journal holds a whole-file record this upload wrote or took over in this run,
    /// for bytes that have not left yet.
    bool _holdsRecordOfUnsentBytes = false;
    /// Set once the server is known not to have joined the chunks: the upload's error.
    QString _unassembledError;
};

} // namespace TLN
