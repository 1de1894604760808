#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace TLN::TestServer {

/// The immutable bytes of one file version: in memory, or in a file of the backing folder that
/// the blob owns and removes when the last reference goes.
class Blob
{
public:
    static std::shared_ptr<const Blob> fromData(const QByteArray &data);
    /// Takes over `filePath` (already complete: `size` bytes from `fileOffset` on).
    static std::shared_ptr<const Blob> adoptFile(const QString &filePath, qint64 size, qint64 fileOffset = 0);
    /// Reads `filePath` but leaves it in place when the last reference goes (a kept tree's content).
    static std::shared_ptr<const Blob> fromStoredFile(const QString &filePath, qint64 size);

    ~Blob();
    Blob(const Blob &) = delete;
    Blob &operator=(const Blob &) = delete;

    qint64 size() const { return _size; }
    bool isFile() const { return !_filePath.isEmpty(); }
    QString filePath() const { return _filePath; }
    /// Where the bytes begin in the file: a chunk of an upload may sit at its place in the file.
    qint64 fileOffset() const { return _fileOffset; }
    /// Reads up to `length` bytes from `offset` into `out`; returns the count read, -1 on error.
    qint64 read(qint64 offset, char *out, qint64 length) const;
    /// The whole content; for file blobs this reads the file (tests only use small ones).
    QByteArray data() const;

private:
    friend class ChunkJoin;

    Blob() = default;
    QByteArray _data;
    QString _filePath;
    qint64 _fileOffset = 0;
    qint64 _size = 0;
    /// Mutable only for a join that takes the file over from a blob on its way out.
    mutable bool _ownsFile = false;
};

using BlobPtr = std::shared_ptr<const Blob>;

/// Collects a request body: in memory, or spooled to a file of the backing folder once it grows.
class BodySink
{
public:
    explicit BodySink(const QString &spoolDir);
    ~BodySink();
    BodySink(const BodySink &) = delete;
    BodySink &operator=(const BodySink &) = delete;

    /// Once spooled, the body starts `bytes` into its file, after a hole: a chunk of an upload at
    /// its offset in the file, so that the chunks before it can later be put in front of it. Only
    /// before any bytes came.
    void leaveRoomInFront(qint64 bytes);
    bool append(const char *data, qint64 length);
    /// Appends the whole of `part`; a file's bytes are copied by the kernel where it can.
    bool append(const Blob &part);
    qint64 size() const { return _size; }
    /// The first bytes of the body (all of it when it stayed in memory).
    const QByteArray &head() const { return _memory; }
    bool inMemory() const { return _fd < 0; }
    /// The whole body, read back from the spool file when it went there.
    QByteArray readAll() const;
    /// Hands the collected body over as a blob; the sink is empty afterwards. Null, with the
    /// error set, when a spooled body cannot be given its name in the folder.
    BlobPtr take();
    QString errorString() const { return _error; }

private:
    /// Moves what is in memory to a spool file; false, with the error set, when it cannot.
    bool startSpooling();
    /// Gives a nameless spool file its name in the folder.
    bool nameSpoolFile();

    QString _spoolDir;
    QByteArray _memory;
    QString _filePath;
    int _fd = -1;
    qint64 _front = 0;
    qint64 _size = 0;
    QString _error;
};

/// Joins blobs into one (the chunks of an upload).
BlobPtr concatenateBlobs(const QList<BlobPtr> &parts, const QString &spoolDir, QString *error);

/// Joins the chunks of an upload, which stay in their folder until the joined file is kept. When
/// the largest chunk sits at its place in its file (see BodySink::leaveRoomInFront), that file
/// becomes the joined file and the others are copied around it, so that a large upload is not
/// copied once more; unless keep() is called, that chunk is put back as it was when the join goes.
/// Otherwise the chunks are copied into a new file.
class ChunkJoin
{
public:
    ChunkJoin(const QList<BlobPtr> &parts, const QString &spoolDir);
    ~ChunkJoin();
    ChunkJoin(const ChunkJoin &) = delete;
    ChunkJoin &operator=(const ChunkJoin &) = delete;

    /// The joined file; null when the join failed (see errorString()).
    BlobPtr result() const { return _joined; }
    QString errorString() const { return _error; }
    /// The joined file is the stored one now: its chunks are not to come back.
    void keep() { _kept = true; }

private:
    /// False, with nothing changed, when the chunks cannot be joined in place.
    bool joinInPlace(const QList<BlobPtr> &parts);
    void putBack();

    BlobPtr _joined;
    QString _error;
    BlobPtr _base; ///< the chunk whose file became the joined one
    bool _kept = false;
};

} // namespace TLN::TestServer
