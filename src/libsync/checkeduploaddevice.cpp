#include "checkeduploaddevice.h"

#include "uploadcontentcheck.h"

#include <QMetaObject>

#include <algorithm>
#include <cstring>

namespace TLN {

namespace {

// The counters and flags of the device are shared with the thread that drives it.
template <typename T>
std::atomic_ref<T> shared(T &field)
{
    return std::atomic_ref<T>(field);
}

} // namespace

bool CheckedUploadDevice::open(QIODevice::OpenMode mode)
{
    if (!_hasContent)
        return UploadDevice::open(mode);
    if (mode & QIODevice::WriteOnly)
        return false;
    _size = std::clamp<qint64>(_size, 0, std::max<qint64>(0, _content.size() - _start));
    shared(_read).store(0);
    return QIODevice::open(mode);
}

bool CheckedUploadDevice::seek(qint64 pos)
{
    if (_hasContent) {
        if (!QIODevice::seek(pos) || pos < 0 || pos > _size)
            return false;
        shared(_read).store(pos);
    } else if (!UploadDevice::seek(pos)) {
        return false;
    }
    if (_contentCheck)
        _contentCheck->rewind(_start + pos);
    // A byte held back comes again, like the others from `pos` on.
    _lastByteIsHeld = false;
    return true;
}

void CheckedUploadDevice::setContentCheck(std::shared_ptr<UploadContentCheck> check, bool lastStep)
{
    _contentCheck = std::move(check);
    _lastStep = lastStep;
    if (_contentCheck)
        _contentCheck->rewind(_start + shared(_read).load());
}

qint64 CheckedUploadDevice::readData(char *data, qint64 maxlen)
{
    return readInto(data, maxlen, nullptr);
}

qint64 CheckedUploadDevice::readBlock(QByteArray &block, qint64 maxSize)
{
    if (!isOpen() || maxSize <= 0)
        return -1;
    // A block the hash still holds is left to it: a new one costs less than the copy that
    // writing into a shared one would make first.
    if (!block.isDetached() || block.capacity() < maxSize)
        block = QByteArray(qsizetype(maxSize), Qt::Uninitialized);
    else
        block.resize(qsizetype(maxSize));
    return readInto(block.data(), maxSize, &block);
}

qint64 CheckedUploadDevice::readContent(char *data, qint64 maxlen, qint64 offset)
{
    if (_size - offset <= 0)
        return UploadDevice::readData(data, maxlen); // the end of the range, as for the file
    maxlen = std::min(maxlen, _size - offset);
    if (maxlen <= 0 || shared(_choked).load())
        return 0;
    if (shared(_bandwidthLimited).load()) {
        maxlen = std::min(maxlen, shared(_bandwidthQuota).load());
        if (maxlen <= 0)
            return 0;
        shared(_bandwidthQuota).fetch_sub(maxlen);
    }
    memcpy(data, _content.constData() + _start + offset, size_t(maxlen));
    shared(_read).fetch_add(maxlen);
    return maxlen;
}

qint64 CheckedUploadDevice::readInto(char *data, qint64 maxlen, QByteArray *block)
{
    if (_lastByteIsHeld) {
        if (!_lastByteReleased || shared(_choked).load())
            return 0;
        // Read and hashed already: it only has to go.
        data[0] = _heldByte;
        if (block)
            block->resize(1);
        _lastByteIsHeld = false;
        shared(_read).fetch_add(1);
        return 1;
    }

    const qint64 offset = shared(_read).load();
    qint64 count = _hasContent ? readContent(data, maxlen, offset) : UploadDevice::readData(data, maxlen);
    if (count <= 0)
        return count;

    if (_contentCheck) {
        if (block) {
            block->resize(qsizetype(count));
            _contentCheck->add(_start + offset, *block);
        } else {
            _contentCheck->add(_start + offset, data, count);
        }
        if (_lastStep && offset + count >= _size && !_contentCheck->verify()) {
            // These bytes never leave: without them the server cannot take the request as a
            // whole file, and it keeps the version it has.
            _refusedChangedContent = true;
            setErrorString(tr("Local file changed during syncing. It will be resumed."));
            return -1;
        }
    }
    if (_holdLastByte && !_lastByteReleased && offset + count >= _size) {
        _heldByte = data[count - 1];
        _lastByteIsHeld = true;
        shared(_read).fetch_sub(1);
        Q_EMIT lastByteHeld();
        return count - 1;
    }
    return count;
}

void CheckedUploadDevice::releaseLastByte()
{
    _lastByteReleased = true;
    QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
}

} // namespace TLN
