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
    return true;
}

bool DirectBodySink::writeLocked(const char *data, qint64 length)
{
    if (_fd < 0 || _error != 0)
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

bool DirectBodySink::write(const char *data, qint64 length)
{
    if (length <= 0)
        return true;
    {
        std::lock_guard lock(_mutex);
        if (!writeLocked(data, length))
            return false;
    }
    if (_hash)
        _hash->addData(data, length);
    return true;
}

bool DirectBodySink::write(QByteArray &&block)
{
    if (block.isEmpty())
        return true;
    {
        std::lock_guard lock(_mutex);
        if (!writeLocked(block.constData(), block.size()))
            return false;
    }
    if (_hash) {
        if (_hash->hashesOnItsOwnThread())
            _hash->addData(std::move(block));
        else
            _hash->addData(block.constData(), block.size());
    }
    return true;
}

void DirectBodySink::release()
{
    std::lock_guard lock(_mutex);
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

int DirectBodySink::writeError() const
{
    std::lock_guard lock(_mutex);
    return _error;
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
