/*
 * Hashes an upload's bytes in file order and compares the result with the announced checksum,
 * along with the file's size, time and inode. The hash only moves forward: _position counts the
 * bytes given to _hasher, a gap is filled from the file, and going back means starting at zero. An
 * empty _type means that nothing is hashed. With hashAs(), expect() has to follow before verify()
 * can succeed.
 */
#include "uploadcontentcheck.h"

#include "checksums.h"
#include "contenthash.h"
#include "filesystem.h"
#include "uploadprotocolhelpers.h"

#include <QFile>
#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcUploadContentCheck, "corvath.sync.propagator.upload.contentcheck", QtInfoMsg)

namespace {

constexpr qint64 FileReadBlock = 512 * 1024;

} // namespace

UploadContentCheck::UploadContentCheck(
    const QString &path, const QByteArray &checksumHeader, qint64 size, qint64 mtime, std::optional<quint64> inode)
    : _path(path)
    , _size(size)
    , _mtime(mtime)
{
    // If the lookup fails, _hasInode stays false and fileUnchanged() compares size and time alone.
    if (inode) {
        _inode = *inode;
        _hasInode = true;
    } else {
        _hasInode = FileSystem::getInode(path, &_inode);
    }
    QByteArray type;
    QByteArray checksum;
    if (parseChecksumHeader(checksumHeader, &type, &checksum) && !checksum.isEmpty()) {
        auto hasher
            = std::make_unique<StreamingContentHash>(type, size >= StreamingContentHash::OwnThreadMinimumSize);
        if (hasher->isValid()) {
            // _type is set only together with a valid hasher, so the other methods test _type
            // before they use _hasher.
            _hasher = std::move(hasher);
            _type = type;
            _expected = checksum.toLower();
        }
    }
}

UploadContentCheck::~UploadContentCheck() = default;

void UploadContentCheck::hashAs(const QByteArray &type)
{
    // Bytes already counted cannot be hashed again under another type, and a type already chosen
    // is kept.
    if (_position > 0 || !_type.isEmpty())
        return;
    auto hasher = std::make_unique<StreamingContentHash>(type, _size >= StreamingContentHash::OwnThreadMinimumSize);
    if (!hasher->isValid())
        return;
    _hasher = std::move(hasher);
    _type = type;
    _expectedPending = true;
}

void UploadContentCheck::expect(const QByteArray &checksumHeader)
{
    if (!_expectedPending)
        return;
    _expectedPending = false;
    QByteArray type;
    QByteArray checksum;
    // The digest must be of the type being hashed: after hashAs("MD5"), a "SHA1:..." header gives
    // nothing to compare.
    if (parseChecksumHeader(checksumHeader, &type, &checksum) && type == _type && !checksum.isEmpty()) {
        _expected = checksum.toLower();
        return;
    }
    // Nothing of that type to compare with: the file's size, time and inode are all there is.
    // The hash goes on, as the bytes sent so far are still recorded by their checksum; it is
    // fed on another thread, which must not find it gone.
    _nothingToCompare = true;
}

void UploadContentCheck::restart()
{
    // The position and the hasher go back together; otherwise later bytes would be hashed at the
    // wrong place.
    _position = 0;
    if (_hasher)
        _hasher->reset();
}

void UploadContentCheck::hash(const char *data, qint64 length)
{
    _hasher->addData(data, length);
    _position += length;
}

void UploadContentCheck::rewind(qint64 offset)
{
    // What was hashed beyond `offset` may not be what goes now: start over, and let the file
    // stand in for the bytes before it.
    if (offset < _position)
        restart();
}

void UploadContentCheck::add(qint64 offset, const char *data, qint64 length)
{
    if (_type.isEmpty() || length <= 0 || _unreadable)
        return;
    if (offset > _position && !hashFromFile(offset))
        return;
    // The part hashed before is left out. With _position 100, 50 bytes at offset 80 give skip 20,
    // so 30 bytes are hashed and _position becomes 130. At offset 200, the file first supplies
    // bytes 100 to 199 and skip is 0.
    const qint64 skip = _position - offset;
    if (skip >= length)
        return; // hashed already, from the file
    hash(data + skip, length - skip);
}

void UploadContentCheck::add(qint64 offset, const QByteArray &block)
{
    // Only a block that starts exactly at _position can be handed over whole; others go through
    // the overload that fills gaps and trims overlaps.
    if (offset != _position) {
        add(offset, block.constData(), block.size());
        return;
    }
    if (_type.isEmpty() || block.isEmpty() || _unreadable)
        return;
    _hasher->addData(block);
    _position += block.size();
}

bool UploadContentCheck::hashFromFile(qint64 offset)
{
    qCInfo(lcUploadContentCheck) << "Hashing" << _path << "from" << _position << "to" << offset
                                 << "from the file: those bytes did not come in order";
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !file.seek(_position)) {
        _unreadable = true;
        return false;
    }
    // The buffer is never larger than the gap: 10 bytes missing take a 10-byte buffer, 1 MiB takes
    // 512 KiB and at least two reads.
    QByteArray buffer(int(std::min(FileReadBlock, offset - _position)), Qt::Uninitialized);
    while (_position < offset) {
        const qint64 count = file.read(buffer.data(), std::min<qint64>(buffer.size(), offset - _position));
        // Zero counts as failure too: the file ended before `offset`, so the gap cannot be closed.
        if (count <= 0) {
            _unreadable = true;
            return false;
        }
        hash(buffer.constData(), count);
    }
    return true;
}

bool UploadContentCheck::hashFileUpTo(qint64 offset)
{
    if (_type.isEmpty())
        return false;
    // The hasher cannot drop bytes it has taken, so a smaller offset means hashing again from the
    // start of the file.
    if (offset < _position)
        restart();
    if (_unreadable)
        return false;
    return offset == _position || hashFromFile(offset);
}

QByteArray UploadContentCheck::checksumSoFar()
{
    if (_type.isEmpty() || _unreadable)
        return {};
    return makeChecksumHeader(_type, result());
}

QByteArray UploadContentCheck::result() const
{
    return _hasher->result();
}

bool UploadContentCheck::fileUnchanged() const
{
    // One look at the file: it runs for every file sent.
    UploadProtocol::LocalFileState now;
    if (!UploadProtocol::localFileState(_path, &now) || now.size != _size || now.modtime != _mtime)
        return false;
    // The inode differs when another file was put in this one's place, even with equal size and
    // time.
    return !_hasInode || now.inode == _inode;
}

bool UploadContentCheck::verify()
{
    // A failure is final: later calls return false without looking at the file again.
    if (_failed)
        return false;
    // Comes before the hash comparison, as the file may still have to supply the missing end
    // below.
    if (!fileUnchanged()) {
        qCWarning(lcUploadContentCheck) << "The file changed while it was sent:" << _path;
        _failed = true;
        return false;
    }
    if (_expectedPending) {
        qCWarning(lcUploadContentCheck) << "No checksum yet to compare what was sent of" << _path << "with";
        _failed = true;
        return false;
    }
    if (_type.isEmpty() || _nothingToCompare)
        return true;
    // Bytes that were never handed in are read now: with 600 of 1000 hashed, the last 400 come
    // from the file.
    if (_position < _size && !_unreadable)
        hashFromFile(_size);
    // An incomplete hash, or one that ran past _size, becomes an empty value. _expected is not
    // empty at this point, so that counts as a mismatch.
    const QByteArray sent = _unreadable || _position != _size ? QByteArray() : result();
    if (sent != _expected) {
        qCWarning(lcUploadContentCheck) << "What was sent of" << _path << "is not the version announced:" << _type
                                        << sent << "instead of" << _expected;
        _failed = true;
        return false;
    }
    return true;
}

} // namespace TLN
