#include "directbodysink.h"

#include "contenthash.h"
#include "filesystem.h"

#include <QtGlobal>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace TLN {

namespace {
/// A large body is handed to the disk as it is written, in blocks of this size, so that the
/// final sync of a file of gigabytes does not have to write all of it at the end.
constexpr qint64 WriteBackBlock = 8 * 1024 * 1024;
/// How far the sink's thread may fall behind the network: the memory the bytes in between take.
constexpr qint64 MaximumBacklog = 4 * 1024 * 1024;
} // namespace

DirectBodySink::DirectBodySink(int fd, qint64 offset, HeadCheck check, std::shared_ptr<StreamingContentHash> hash)
    : _check(std::move(check))
    , _hash(std::move(hash))
    , _offset(offset)
{
    if (fd >= 0 && offset >= 0)
        _fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

DirectBodySink::~DirectBodySink()
{
    release();
}

bool DirectBodySink::isOpen() const
{
    std::lock_guard lock(_mutex);
    return _fd >= 0;
}

bool DirectBodySink::accepts(const DirectHttpCodec::ResponseHead &head)
{
    {
        std::lock_guard lock(_mutex);
        if (_fd < 0 || _engaged.load())
            return false;
    }
    if (!_check || !_check(head))
        return false;
    _engaged = true;
    if (head.contentLength >= OwnThreadMinimumSize) {
        std::lock_guard lock(_mutex);
        _writer = std::thread([this] { run(); });
    }
    return true;
}

bool DirectBodySink::writeToFile(const char *data, qint64 length)
{
    if (_fd < 0 || _error.load() != 0)
        return false;
    qint64 done = 0;
    while (done < length) {
        const qint64 at = _offset + _written.load();
        const ssize_t count = ::pwrite(_fd, data + done, size_t(length - done), off_t(at));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // A file that takes nothing more without saying why is full.
            _error = count == 0 ? ENOSPC : errno;
            return false;
        }
        done += count;
        _written += count;
    }
    const qint64 written = _written.load();
    if (written - _writtenBack >= WriteBackBlock) {
        FileSystem::startWritingBack(_fd, _offset + _writtenBack, written - _writtenBack);
        _writtenBack = written;
    }
    return true;
}

void DirectBodySink::hash(QByteArray &&block)
{
    if (!_hash)
        return;
    if (_hash->hashesOnItsOwnThread())
        _hash->addData(std::move(block));
    else
        _hash->addData(block.constData(), block.size());
}

bool DirectBodySink::takesMore(qint64 length)
{
    if (_limit >= 0 && _accepted + length > _limit) {
        // Nothing of the block goes in: the file holds at most what it may.
        _limitExceeded.store(true);
        _error.store(EFBIG);
        return false;
    }
    _accepted += length;
    return true;
}

bool DirectBodySink::write(const char *data, qint64 length)
{
    if (length <= 0)
        return true;
    if (!takesMore(length))
        return false;
    if (_writer.joinable())
        return write(QByteArray(data, qsizetype(length)));
    if (!writeNow(data, length))
        return false;
    if (_hash)
        _hash->addData(data, length);
    return true;
}

bool DirectBodySink::write(QByteArray &&block)
{
    if (block.isEmpty())
        return true;
    if (!takesMore(block.size()))
        return false;
    // Only the worker writes, and only it starts the sink's thread: this look needs no lock.
    if (_writer.joinable()) {
        std::unique_lock lock(_mutex);
        _progress.wait(lock, [this] { return _backlog < MaximumBacklog || _error.load() != 0; });
        if (_error.load() != 0)
            return false;
        _backlog += block.size();
        _queue.push_back(std::move(block));
        _wake.notify_one();
        return true;
    }
    if (!writeNow(block.constData(), block.size()))
        return false;
    hash(std::move(block));
    return true;
}

bool DirectBodySink::writeNow(const char *data, qint64 length)
{
    std::lock_guard lock(_mutex);
    return writeToFile(data, length);
}

void DirectBodySink::run()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return !_queue.empty() || _stopping; });
        if (_queue.empty())
            return; // stopping, with everything written
        QByteArray block = std::move(_queue.front());
        _queue.pop_front();
        _busy = true;
        lock.unlock();
        // The descriptor stays open while this thread runs: release() joins it first.
        const bool ok = writeToFile(block.constData(), block.size());
        const qint64 size = block.size();
        if (ok)
            hash(std::move(block));
        lock.lock();
        _busy = false;
        _backlog -= size;
        if (!ok) {
            // What follows would only leave a gap: it is dropped.
            _queue.clear();
            _backlog = 0;
        }
        _progress.notify_all();
    }
}

bool DirectBodySink::drain()
{
    std::unique_lock lock(_mutex);
    _progress.wait(lock, [this] { return (_queue.empty() && !_busy) || _error.load() != 0; });
    return _error.load() == 0;
}

void DirectBodySink::release()
{
    std::lock_guard releasing(_releaseMutex);
    if (_writer.joinable()) {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        _writer.join();
    }
    std::lock_guard lock(_mutex);
    if (_fd >= 0 && _writeBackOnRelease && _engaged.load() && _error.load() == 0) {
        const qint64 written = _written.load();
        FileSystem::startWritingBack(_fd, _offset + _writtenBack, written - _writtenBack);
        _writtenBack = written;
    }
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

int DirectBodySink::writeError() const
{
    return _error.load();
}

QString DirectBodySink::writeErrorString() const
{
    const int error = writeError();
    return error == 0 ? QString() : qt_error_string(error);
}

bool DirectBodySink::diskFull() const
{
    const int error = writeError();
    return error == ENOSPC
#ifdef EDQUOT
        || error == EDQUOT
#endif
        ;
}

} // namespace TLN
