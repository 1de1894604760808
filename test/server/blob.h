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
    /// Takes over `filePath` (already complete, `size` bytes long).
    static std::shared_ptr<const Blob> adoptFile(const QString &filePath, qint64 size);
    /// Reads `filePath` but leaves it in place when the last reference goes (a kept tree's content).
    static std::shared_ptr<const Blob> fromStoredFile(const QString &filePath, qint64 size);

    ~Blob();
    Blob(const Blob &) = delete;
    Blob &operator=(const Blob &) = delete;

    qint64 size() const { return _size; }
    bool isFile() const { return !_filePath.isEmpty(); }
    QString filePath() const { return _filePath; }
    /// Reads up to `length` bytes from `offset` into `out`; returns the count read, -1 on error.
    qint64 read(qint64 offset, char *out, qint64 length) const;
    /// The whole content; for file blobs this reads the file (tests only use small ones).
    QByteArray data() const;

private:
    friend std::shared_ptr<const Blob> joinInPlace(const QList<std::shared_ptr<const Blob>> &parts, QString *error);

    Blob() = default;
    QByteArray _data;
    QString _filePath;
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

    bool append(const char *data, qint64 length);
    /// Appends the whole of `part`; a file's bytes are copied by the kernel where it can.
    bool append(const Blob &part);
    qint64 size() const { return _size; }
    /// The first bytes of the body (all of it when it stayed in memory).
    const QByteArray &head() const { return _memory; }
    bool inMemory() const { return _fd < 0; }
    /// The whole body, read back from the spool file when it went there.
    QByteArray readAll() const;
    /// Hands the collected body over as a blob; the sink is empty afterwards.
    BlobPtr take();
    QString errorString() const { return _error; }

private:
    /// Moves what is in memory to a spool file; false, with the error set, when it cannot.
    bool startSpooling();

    QString _spoolDir;
    QByteArray _memory;
    QString _filePath;
    int _fd = -1;
    qint64 _size = 0;
    QString _error;
};

/// Joins blobs into one (the chunks of an upload). When `parts` alone holds them, the file of the
/// largest becomes the joined file and the others are copied around it, so that a large upload is
/// not copied once more; those parts are spent then.
BlobPtr concatenateBlobs(const QList<BlobPtr> &parts, const QString &spoolDir, QString *error);

} // namespace TLN::TestServer
