#pragma once

#include "lowsynclib.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace TLN {

/// One running content checksum of a type the sync speaks ("MD5", "SHA1", "SHA256", "SHA3-256",
/// "Adler32", compared byte for byte). The digests are the crypto library's, which uses the
/// processor's hashing instructions where there are any: a whole file goes through them before
/// each upload and after each download, so their speed is the speed of large transfers.
class TLN_LOWSYNC_EXPORT ContentHash
{
public:
    /// An unknown type gives a hash that is not valid(): it adds nothing and has no result.
    explicit ContentHash(const QByteArray &checksumTypeName);
    ~ContentHash();
    ContentHash(const ContentHash &) = delete;
    ContentHash &operator=(const ContentHash &) = delete;

    [[nodiscard]] bool isValid() const { return _valid; }
    /// Starts over, as if nothing had been added.
    void reset();
    void addData(const char *data, qint64 length);
    /// The checksum of what was added, in lower-case hexadecimal; null when not valid.
    [[nodiscard]] QByteArray result() const;

private:
    struct Digest;
    std::unique_ptr<Digest> _digest;
    quint32 _adler = 0;
    bool _adlerType = false;
    bool _valid = false;
};

/// A ContentHash fed by one thread, for a transfer's bytes as they pass: with `ownThread` the
/// hashing runs on a thread of its own, so that moving the bytes (to the network, to the disk)
/// does not wait for it. The bytes are copied; when the hash falls behind by a bounded backlog,
/// addData() waits for it, so memory stays bounded whatever the file size.
class TLN_LOWSYNC_EXPORT StreamingContentHash
{
public:
    /// Below this a thread costs more than the hash it takes off the transfer.
    static constexpr qint64 OwnThreadMinimumSize = 8 * 1024 * 1024;

    StreamingContentHash(const QByteArray &checksumTypeName, bool ownThread);
    ~StreamingContentHash();
    StreamingContentHash(const StreamingContentHash &) = delete;
    StreamingContentHash &operator=(const StreamingContentHash &) = delete;

    [[nodiscard]] bool isValid() const { return _hash.isValid(); }
    void reset();
    void addData(const char *data, qint64 length);
    /// Like the other addData(), but a hashing thread keeps the block itself instead of a copy.
    void addData(QByteArray block);
    [[nodiscard]] bool hashesOnItsOwnThread() const { return _worker.joinable(); }
    /// The checksum of everything added since the last reset, once all of it is hashed.
    [[nodiscard]] QByteArray result();

private:
    void run();

    ContentHash _hash;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _drained;
    std::deque<QByteArray> _queue; ///< a null entry starts the hash over
    qint64 _backlog = 0;
    bool _busy = false;
    bool _stopping = false;
    std::thread _worker;
};

} // namespace TLN
