#pragma once

#include "contenthash.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace TLN {

/// Guards one upload against a file edited while it is sent: the devices of the upload hand it
/// every byte they give to the network, it hashes them in file order, and before the step that
/// makes the server keep the file (the last byte of a PUT, the final MOVE) verify() tells whether
/// those bytes are the version the checksum announced for the upload names, and whether the file
/// on disk is still that version.
///
/// Bytes that do not arrive in order (a chunk sent again, chunks sent side by side, chunks the
/// server kept from an earlier run) are taken from the file instead, so that the hash still
/// covers the whole file; the unchanged size, modification time and inode vouch for them.
class TLN_SYNC_EXPORT UploadContentCheck
{
public:
    /// `checksumHeader` is "<type>:<hex>"; without one of a known type only the file is checked.
    /// `inode` is the file's as the caller just saw it; without one it is looked up here.
    UploadContentCheck(const QString &path, const QByteArray &checksumHeader, qint64 size, qint64 mtime,
        std::optional<quint64> inode = std::nullopt);
    ~UploadContentCheck();
    UploadContentCheck(const UploadContentCheck &) = delete;
    UploadContentCheck &operator=(const UploadContentCheck &) = delete;

    /// Hashes what is sent as `type` while the checksum to compare with is still being computed
    /// (expect() gives it later); only before any bytes came.
    void hashAs(const QByteArray &type);
    /// The checksum announced for the upload ("<type>:<hex>"), once known; an empty or other type
    /// leaves only the file to check.
    void expect(const QByteArray &checksumHeader);

    /// A device starts (again) at `offset`: bytes from there on come once more.
    void rewind(qint64 offset);
    /// Bytes at `offset` of the file, as they leave.
    void add(qint64 offset, const char *data, qint64 length);
    /// The same for a whole block, which a hash on its own thread keeps instead of a copy: the
    /// caller writes no more into it.
    void add(qint64 offset, const QByteArray &block);

    /// True when the whole file hashes to the announced checksum and the file is unchanged; else
    /// false, with the reason logged, and failed() stays true. A checksum still awaited by
    /// expect() counts as not matching.
    bool verify();
    [[nodiscard]] bool failed() const { return _failed; }
    /// Whether the bytes are hashed at all (a checksum type is known).
    [[nodiscard]] bool hashes() const { return !_type.isEmpty(); }

    /// How far the bytes were hashed in order; the bytes of a resumed transfer are hashed up to
    /// what the server holds, and the checksum of what was sent so far covers this many bytes.
    [[nodiscard]] qint64 hashedUpTo() const { return _position; }
    /// Hashes the file itself from where the hash is up to `offset` (from its start, if the hash
    /// is beyond it): what the chunks of an earlier run hold must be this file's bytes. False
    /// when the file cannot be read. Reads the file where it is called, with nothing else using
    /// the check meanwhile.
    bool hashFileUpTo(qint64 offset);
    /// The checksum header ("<type>:<hex>") of the first hashedUpTo() bytes; empty when there is
    /// no hash or the bytes could not all be read. Waits for a hash on its own thread to catch up.
    [[nodiscard]] QByteArray checksumSoFar();

private:
    void restart();
    void hash(const char *data, qint64 length);
    /// Hashes [_position, offset) from the file; false when it cannot be read.
    bool hashFromFile(qint64 offset);
    [[nodiscard]] QByteArray result() const;
    [[nodiscard]] bool fileUnchanged() const;

    QString _path;
    QByteArray _type;
    QByteArray _expected;
    qint64 _size = 0;
    qint64 _mtime = 0;
    quint64 _inode = 0;
    bool _hasInode = false;

    /// Hashes the bytes in their order; on a thread of its own for large files, so that the
    /// upload's reading from the file (which the network waits for) does not wait for the hash.
    std::unique_ptr<StreamingContentHash> _hasher;
    qint64 _position = 0;
    bool _unreadable = false;
    bool _failed = false;
    bool _expectedPending = false;
    /// The checksum awaited could not be had: the file alone is checked.
    bool _nothingToCompare = false;
};

} // namespace TLN
