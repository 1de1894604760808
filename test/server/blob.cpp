/*
 * Stores bodies in memory or in files, and joins uploaded chunks with as little copying as it can.
 * BodySink collects bytes, moves to a file in the spool folder once they pass a threshold, and
 * take() turns the result into a Blob, which removes its file on destruction if it owns it.
 * ChunkJoin first tries to write the other chunks around the largest one, inside that chunk's
 * file, and otherwise has concatenateBlobs() fill a new BodySink. An in-place join that is not
 * kept is undone by the destructor, so file ownership moves between chunk and joined blob.
 */
#include "blob.h"

#include <QAtomicInteger>
#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcBlob, "corvath.testserver.blob", QtInfoMsg)

namespace TLN::TestServer {

namespace {
// With a backing folder, bodies above this go to disk, so that gigabytes of uploads in many files
// fit; the bodies of listings and other small requests stay in memory.
constexpr qint64 SpoolThreshold = 8 * 1024;

// The process id and the counter keep names apart between processes sharing the folder and between
// threads of one.
QString nextSpoolName(const QString &dir)
{
    static QAtomicInteger<quint64> counter;
    return dir + QStringLiteral("/blob-%1-%2").arg(::getpid()).arg(++counter);
}

bool writeAll(int fd, const char *data, qint64 length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, size_t(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}
} // namespace

BlobPtr Blob::fromData(const QByteArray &data)
{
    auto blob = std::shared_ptr<Blob>(new Blob);
    blob->_data = data;
    blob->_size = data.size();
    return blob;
}

// The blob takes over the file and removes it when destroyed. Its bytes start at fileOffset; what
// lies before is not part of the blob.
BlobPtr Blob::adoptFile(const QString &filePath, qint64 size, qint64 fileOffset)
{
    auto blob = std::shared_ptr<Blob>(new Blob);
    blob->_filePath = filePath;
    blob->_fileOffset = fileOffset;
    blob->_size = size;
    blob->_ownsFile = true;
    return blob;
}

BlobPtr Blob::fromStoredFile(const QString &filePath, qint64 size)
{
    auto blob = std::shared_ptr<Blob>(new Blob);
    blob->_filePath = filePath;
    blob->_size = size;
    return blob;
}

Blob::~Blob()
{
    if (_ownsFile && ::unlink(QFile::encodeName(_filePath).constData()) != 0)
        qCWarning(lcBlob) << "Could not remove" << _filePath << std::strerror(errno);
}

// Reads are cut to the end of the blob: with a size of 10, offset 8 and length 5 give 2 bytes.
// Returns 0 for a position outside, -1 if the file cannot be opened, and fewer bytes than asked if
// reading stops early.
qint64 Blob::read(qint64 offset, char *out, qint64 length) const
{
    if (offset < 0 || offset >= _size || length <= 0)
        return 0;
    length = qMin(length, _size - offset);
    if (_filePath.isEmpty()) {
        std::memcpy(out, _data.constData() + offset, size_t(length));
        return length;
    }
    const int fd = ::open(QFile::encodeName(_filePath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qCWarning(lcBlob) << "Could not open" << _filePath << std::strerror(errno);
        return -1;
    }
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out + done, size_t(length - done), _fileOffset + offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
    return done;
}

QByteArray Blob::data() const
{
    if (_filePath.isEmpty())
        return _data;
    QByteArray out(_size, Qt::Uninitialized);
    const qint64 n = read(0, out.data(), _size);
    // Shrinks the uninitialized buffer to what was read; the -1 of a failed open becomes an empty
    // array.
    out.resize(qMax<qint64>(n, 0));
    return out;
}

BodySink::BodySink(const QString &spoolDir)
    : _spoolDir(spoolDir)
{ }

BodySink::~BodySink()
{
    if (_fd >= 0) {
        ::close(_fd);
        if (!_filePath.isEmpty())
            ::unlink(QFile::encodeName(_filePath).constData());
    }
}

bool BodySink::startSpooling()
{
    // A body on its way has no name yet: should the process die before the body is complete,
    // nothing of it stays in the folder. It gets its name when it is taken.
    _fd = ::open(QFile::encodeName(_spoolDir).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (_fd < 0) {
        // A file system without nameless files.
        _filePath = nextSpoolName(_spoolDir);
        _fd = ::open(QFile::encodeName(_filePath).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    // The bytes gathered in memory go to the file first, so that later writes follow them in
    // order. With 100 bytes of room asked for, the seek makes the body start at offset 100 and
    // leaves a hole before it.
    if (_fd < 0 || (_front > 0 && ::lseek(_fd, _front, SEEK_SET) != _front)
        || !writeAll(_fd, _memory.constData(), _memory.size())) {
        _error = QStringLiteral("Could not spool the request body to %1: %2")
                     .arg(_filePath.isEmpty() ? _spoolDir : _filePath, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool BodySink::nameSpoolFile()
{
    if (!_filePath.isEmpty())
        return true;
    const QString name = nextSpoolName(_spoolDir);
    // The nameless file is reached through its entry under /proc; AT_SYMLINK_FOLLOW is needed
    // because that entry is a symbolic link, and the file behind it is what gets the name.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(_fd);
    if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, QFile::encodeName(name).constData(), AT_SYMLINK_FOLLOW) != 0) {
        _error = QStringLiteral("Could not name the request body %1: %2")
                     .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    _filePath = name;
    return true;
}

// Works only before the first byte, as afterwards the start of the body is fixed. The room exists
// only in a spooled body; one that stays in memory has none.
void BodySink::leaveRoomInFront(qint64 bytes)
{
    if (_size == 0 && _fd < 0 && bytes >= 0)
        _front = bytes;
}

bool BodySink::append(const char *data, qint64 length)
{
    if (length <= 0)
        return true;
    // _size does not yet count the new bytes: 8000 held plus 192 stay in memory, plus 193 start
    // the file. Without a spool folder everything stays in memory.
    if (_fd < 0 && !_spoolDir.isEmpty() && _size + length > SpoolThreshold && !startSpooling())
        return false;
    if (_fd >= 0) {
        if (!writeAll(_fd, data, length)) {
            _error = QStringLiteral("Could not write the request body to %1: %2")
                         .arg(_filePath, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    } else {
        _memory.append(data, length);
    }
    _size += length;
    return true;
}

bool BodySink::append(const Blob &part)
{
    qint64 offset = 0;
    if (part.isFile() && !_spoolDir.isEmpty() && part.size() > 0 && (_fd >= 0 || startSpooling())) {
        // The chunks of a large upload are files already: joining them through a buffer would
        // read and write every byte once more in this process.
        const int in = ::open(QFile::encodeName(part.filePath()).constData(), O_RDONLY | O_CLOEXEC);
        if (in >= 0) {
            loff_t from = part.fileOffset();
            const loff_t end = part.fileOffset() + part.size();
            while (from < end) {
                // A null output position makes the kernel write at the position of _fd and advance
                // it, so later writes continue right behind.
                const ssize_t n = ::copy_file_range(in, &from, _fd, nullptr, size_t(end - from), 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break; // another file system, or no support: the buffer below does the rest
            }
            ::close(in);
            offset = from - part.fileOffset();
            _size += offset;
        }
    }
    // Handles the whole part when it is in memory, or the rest after a partial kernel copy: of 3
    // MiB with 2 MiB copied, offset is 2 MiB and 1 MiB remains. An empty part skips the loop.
    QByteArray buffer(int(std::min<qint64>(part.size() - offset, 1024 * 1024)), Qt::Uninitialized);
    while (offset < part.size()) {
        const qint64 n = part.read(offset, buffer.data(), buffer.size());
        if (n <= 0) {
            if (_error.isEmpty())
                _error = QStringLiteral("Could not read an uploaded chunk");
            return false;
        }
        if (!append(buffer.constData(), n))
            return false;
        offset += n;
    }
    return true;
}

QByteArray BodySink::readAll() const
{
    if (_fd < 0)
        return _memory;
    QByteArray out(_size, Qt::Uninitialized);
    qint64 done = 0;
    while (done < _size) {
        const ssize_t n = ::pread(_fd, out.data() + done, size_t(_size - done), _front + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    out.resize(done);
    return out;
}

BlobPtr BodySink::take()
{
    BlobPtr blob;
    if (_fd >= 0) {
        // The file must have its name before the descriptor is closed, since a nameless file is
        // gone with its last descriptor. If naming fails the result is null and errorString()
        // tells why.
        if (!nameSpoolFile())
            return {};
        ::close(_fd);
        _fd = -1;
        blob = Blob::adoptFile(_filePath, _size, _front);
    } else {
        blob = Blob::fromData(_memory);
    }
    _memory.clear();
    _filePath.clear();
    _front = 0;
    _size = 0;
    return blob;
}

namespace {

/// Copies `length` bytes of `in` from `from` to `out` at `to`, in the kernel where it can.
bool copyRange(int in, loff_t from, int out, loff_t to, qint64 length)
{
    const loff_t end = from + length;
    while (from < end) {
        // The kernel advances from and to by the bytes copied, so both this loop and the buffered
        // copy below go on from where it stopped.
        const ssize_t n = ::copy_file_range(in, &from, out, &to, size_t(end - from), 0);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (n == 0)
            return false; // the source ended early
        // Another file system, or no support: through a buffer.
        QByteArray buffer(int(std::min<qint64>(end - from, 1024 * 1024)), Qt::Uninitialized);
        while (from < end) {
            const ssize_t got = ::pread(in, buffer.data(), size_t(std::min<qint64>(buffer.size(), end - from)), from);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::pwrite(out, buffer.constData() + done, size_t(got - done), to + done);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0)
                    return false;
                done += put;
            }
            from += got;
            to += got;
        }
    }
    return true;
}

bool copyBlob(const Blob &part, int out, loff_t to)
{
    const int in = ::open(QFile::encodeName(part.filePath()).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const bool copied = copyRange(in, part.fileOffset(), out, to, part.size());
    ::close(in);
    return copied;
}

} // namespace

BlobPtr concatenateBlobs(const QList<BlobPtr> &parts, const QString &spoolDir, QString *error)
{
    BodySink sink(spoolDir);
    for (const auto &part : parts) {
        if (!sink.append(*part)) {
            if (error)
                *error = sink.errorString();
            return {};
        }
    }
    BlobPtr joined = sink.take();
    if (!joined && error)
        *error = sink.errorString();
    return joined;
}

ChunkJoin::ChunkJoin(const QList<BlobPtr> &parts, const QString &spoolDir)
{
    // True means the parts were dealt with here, even if that ended in an error; false means
    // nothing was written and they can still be joined into a new body.
    if (!spoolDir.isEmpty() && joinInPlace(parts))
        return;
    if (_error.isEmpty())
        _joined = concatenateBlobs(parts, spoolDir, &_error);
}

ChunkJoin::~ChunkJoin()
{
    // _base is set only once an in-place join has begun; a join through concatenateBlobs() leaves
    // nothing to undo.
    if (_base && !_kept)
        putBack();
}

// With chunks of 5, 10 and 3 bytes, the 10-byte one is the base, and its data must start at offset
// 5 of its file. The first chunk is then written at 0, the last at 15, and the joined file has 18
// bytes. The other chunks are copied and keep their own files.
bool ChunkJoin::joinInPlace(const QList<BlobPtr> &parts)
{
    if (parts.size() < 2)
        return false;
    qsizetype base = 0;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const Blob &part = *parts.at(i);
        if (!part.isFile() || !part._ownsFile)
            return false;
        if (part.size() > parts.at(base)->size())
            base = i;
    }
    qint64 prefix = 0;
    for (qsizetype i = 0; i < base; ++i)
        prefix += parts.at(i)->size();
    const Blob &largest = *parts.at(base);
    // The chunks before the largest fill the room in front of it, exactly.
    if (largest.fileOffset() != prefix)
        return false;
    const int fd = ::open(QFile::encodeName(largest.filePath()).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Set before anything is written, so that the destructor also undoes a copy that fails
    // halfway.
    _base = parts.at(base);
    loff_t offset = 0;
    bool copied = true;
    for (qsizetype i = 0; i < parts.size() && copied; ++i) {
        if (i != base)
            copied = copyBlob(*parts.at(i), fd, offset);
        offset += parts.at(i)->size();
    }
    // Saved at once, because close() may overwrite errno.
    const int copyErrno = errno;
    ::close(fd);
    if (!copied) {
        _error = QStringLiteral("Could not join the chunks in %1: %2")
                     .arg(largest.filePath(), QString::fromLocal8Bit(std::strerror(copyErrno)));
        return true; // the destructor puts the chunk back
    }
    // The joined blob owns the file while it lives; the chunk gets it back if the join goes.
    largest._ownsFile = false;
    auto joined = std::shared_ptr<Blob>(new Blob);
    joined->_filePath = largest.filePath();
    joined->_size = offset;
    joined->_ownsFile = true;
    _joined = joined;
    return true;
}

void ChunkJoin::putBack()
{
    if (_joined) {
        // The joined blob must give up the file before it is released, or its destructor would
        // remove what the chunk needs.
        _joined->_ownsFile = false;
        _joined.reset();
    }
    // The chunk's own bytes never moved: only what was added around it goes again.
    const int fd = ::open(QFile::encodeName(_base->filePath()).constData(), O_RDWR | O_CLOEXEC);
    // For chunks of 5, 10 and 3 bytes, the cut at 15 drops the last one, and the hole clears the
    // first 5 bytes. KEEP_SIZE leaves the file length alone and punching shifts nothing, so the
    // base chunk still starts at 5.
    if (fd < 0 || ::ftruncate(fd, _base->fileOffset() + _base->size()) != 0)
        qCWarning(lcBlob) << "Could not put the chunk" << _base->filePath() << "back:" << std::strerror(errno);
    else if (_base->fileOffset() > 0)
        ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, _base->fileOffset());
    if (fd >= 0)
        ::close(fd);
    _base->_ownsFile = true;
}

} // namespace TLN::TestServer
