#pragma once

#include "blocksource.h"
#include "propagateupload.h"
#include "tolvanesynclib.h"

#include <QByteArray>

#include <atomic>
#include <memory>

namespace TLN {

class UploadContentCheck;

/// The upload device the upload protocols send with. Beside the plain device's work it hands
/// every byte it delivers to the check of the announced content, so that the bytes completing
/// the file never leave when the file is no longer the version announced; it can send bytes
/// already read instead of reading the file again; and it can keep the last byte of its range
/// back until what must be on disk before the server has the range has been written.
///
/// Blocks read through readBlock() may be kept by the content check (hashing on a thread of its
/// own) without a copy.
class TLN_SYNC_EXPORT CheckedUploadDevice : public UploadDevice, public BlockSource
{
    Q_OBJECT
public:
    using UploadDevice::UploadDevice;

    bool open(QIODevice::OpenMode mode) override;
    bool seek(qint64 pos) override;

    /// Hands every byte delivered to `check`. With `lastStep` the device carries the bytes that
    /// complete the file on the server: it fails the read of the final ones unless the check
    /// passes, so that the request breaks off before the server has it all.
    void setContentCheck(std::shared_ptr<UploadContentCheck> check, bool lastStep);
    /// True once the check refused the final bytes.
    [[nodiscard]] bool refusedChangedContent() const { return _refusedChangedContent; }
    /// Sends `content`, the whole file as read a moment before, instead of reading the file again;
    /// only before open(). The content check's look at the file before the last bytes go still
    /// tells whether the file is the version read.
    void useContent(const QByteArray &content)
    {
        _content = content;
        _hasContent = true;
    }

    qint64 readBlock(QByteArray &block, qint64 maxSize) override;

    /// Keeps the last byte of the range back until releaseLastByte(), before open(): the bytes
    /// before it go out, the last one is read and handed to the content check with them, and
    /// lastByteHeld() says so. The server cannot take the range without that byte, so whatever
    /// must be on disk before it may have the range is written in between.
    void holdLastByte() { _holdLastByte = true; }
    /// Lets the byte held back go; on the device's own thread.
    void releaseLastByte();

Q_SIGNALS:
    /// The last byte was read and waits for releaseLastByte(); emitted on the reading thread.
    void lastByteHeld();

protected:
    qint64 readData(char *data, qint64 maxlen) override;

private:
    /// readData() for both ways in; `block`, when given, holds `data` and may go to the check.
    qint64 readInto(char *data, qint64 maxlen, QByteArray *block);
    /// readData() from the content given instead of the file.
    qint64 readContent(char *data, qint64 maxlen, qint64 offset);

    QByteArray _content;
    bool _hasContent = false;
    std::shared_ptr<UploadContentCheck> _contentCheck;
    bool _lastStep = false;
    bool _refusedChangedContent = false;
    bool _holdLastByte = false;
    std::atomic<bool> _lastByteReleased { false };
    /// Read and hashed, not yet delivered; only the reading thread touches these two.
    bool _lastByteIsHeld = false;
    char _heldByte = 0;
};

} // namespace TLN
