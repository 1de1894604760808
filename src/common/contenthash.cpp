/*
 * Keeps a running checksum over bytes handed in piece by piece, using OpenSSL digests or zlib's
 * Adler-32. StreamingContentHash wraps such a hash and, when asked, moves the work to a thread
 * that takes blocks from a queue in the order they were added. The mutex guards the queue, the
 * backlog count and the busy and stopping flags, but the hash itself is worked on outside the
 * lock. result() therefore waits until the queue is empty and the worker idle before it reads the
 * hash.
 */
#include "contenthash.h"

#include "checksums.h"

#include <QLoggingCategory>

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

namespace TLN {

Q_LOGGING_CATEGORY(lcContentHash, "corvath.common.contenthash", QtInfoMsg)

namespace {
/// The crypto library's implementation of `legacy`, looked up once: starting a digest of the
/// library's built-in type looks its implementation up anew every time, which costs more than
/// hashing a small file.
const EVP_MD *fetchedOnce(const EVP_MD *legacy)
{
    // The fetched digest is never released: the callers keep it in static variables for the life
    // of the process. If the fetch fails, the built-in type still works, only with the repeated
    // lookup.
    const EVP_MD *fetched = EVP_MD_fetch(nullptr, EVP_MD_get0_name(legacy), nullptr);
    return fetched ? fetched : legacy;
}

// Each static is initialised on the first request for its type, and the language guarantees that
// this happens once even with several threads. The pointers are shared, so no ContentHash may free
// them.
const EVP_MD *digestOfType(const QByteArray &name)
{
    // SHA3-256 is the standardised SHA-3, not the earlier Keccak submission.
    if (name == checksumTypeMD5) {
        static const EVP_MD *const md5 = fetchedOnce(EVP_md5());
        return md5;
    }
    if (name == checksumTypeSHA1) {
        static const EVP_MD *const sha1 = fetchedOnce(EVP_sha1());
        return sha1;
    }
    if (name == checksumTypeSHA256) {
        static const EVP_MD *const sha256 = fetchedOnce(EVP_sha256());
        return sha256;
    }
    if (name == checksumTypeSHA3_256) {
        static const EVP_MD *const sha3 = fetchedOnce(EVP_sha3_256());
        return sha3;
    }
    return nullptr;
}
// How far the hash may fall behind the bytes before the feeding thread waits for it: the memory
// the bytes in between take.
constexpr qint64 MaximumBacklog = 16 * 1024 * 1024;
} // namespace

struct ContentHash::Digest
{
    const EVP_MD *type = nullptr;
    EVP_MD_CTX *context = nullptr;
    // Only the context is owned. Freeing a null context does nothing, so a failed allocation needs
    // no special case.
    ~Digest() { EVP_MD_CTX_free(context); }
};

ContentHash::ContentHash(const QByteArray &checksumTypeName)
{
    if (checksumTypeName == checksumTypeAdler32) {
        _adlerType = true;
        _valid = true;
    } else if (const EVP_MD *type = digestOfType(checksumTypeName)) {
        _digest = std::make_unique<Digest>();
        _digest->type = type;
        _digest->context = EVP_MD_CTX_new();
        _valid = _digest->context != nullptr;
    }
    // A new digest context cannot take data until it has been initialised, which reset() does. It
    // can also clear _valid, so it has to come after the assignments above.
    reset();
}

ContentHash::~ContentHash() = default;

void ContentHash::reset()
{
    _adler = quint32(adler32(0L, Z_NULL, 0));
    // _valid is set to true only in the constructor, so a hash that has failed once stays invalid
    // through later resets.
    if (_digest && _valid && EVP_DigestInit_ex(_digest->context, _digest->type, nullptr) != 1) {
        qCWarning(lcContentHash) << "Could not start a digest of type" << EVP_MD_get0_name(_digest->type);
        _valid = false;
    }
}

void ContentHash::addData(const char *data, qint64 length)
{
    if (!_valid || length <= 0)
        return;
    if (_adlerType) {
        // adler32 takes at most an unsigned int of bytes a call.
        while (length > 0) {
            // A piece of 2.5 GiB goes in as two blocks of 1 GiB and one of half a GiB; passed
            // whole, larger lengths would be cut to 32 bits.
            const auto block = uInt(std::min<qint64>(length, 1 << 30));
            _adler = quint32(adler32(_adler, reinterpret_cast<const Bytef *>(data), block));
            data += block;
            length -= block;
        }
        return;
    }
    if (EVP_DigestUpdate(_digest->context, data, size_t(length)) != 1) {
        qCWarning(lcContentHash) << "Could not add to a digest of type" << EVP_MD_get0_name(_digest->type);
        _valid = false;
    }
}

QByteArray ContentHash::result() const
{
    if (!_valid)
        return {};
    if (_adlerType)
        return QByteArray::number(_adler, 16);
    // The running context stays as it is: a copy gives the result.
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising ends a context for further data. Working on a copy lets the caller add more bytes
    // after asking for an interim result.
    const bool ok = copy && EVP_MD_CTX_copy_ex(copy, _digest->context) == 1
        && EVP_DigestFinal_ex(copy, value, &length) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) {
        qCWarning(lcContentHash) << "Could not finish a digest of type" << EVP_MD_get0_name(_digest->type);
        return {};
    }
    // Only `length` bytes of the buffer are filled: 32 for SHA-256, which become 64 hexadecimal
    // characters.
    return QByteArray(reinterpret_cast<const char *>(value), int(length)).toHex();
}

StreamingContentHash::StreamingContentHash(const QByteArray &checksumTypeName, bool ownThread)
    : _hash(checksumTypeName)
{
    // An invalid hash gets no thread, since it would ignore the bytes anyway. The calls then go
    // straight to _hash.
    if (ownThread && _hash.isValid())
        _worker = std::thread([this] { run(); });
}

StreamingContentHash::~StreamingContentHash()
{
    if (!_worker.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        // Blocks still queued are dropped, as run() tests this flag before it looks at the queue.
        // The join below waits only for the block being hashed.
        _stopping = true;
    }
    _wake.notify_all();
    _worker.join();
}

void StreamingContentHash::reset()
{
    if (!_worker.joinable()) {
        _hash.reset();
        return;
    }
    const std::lock_guard<std::mutex> lock(_mutex);
    // The reset is queued like a block, so that bytes added earlier are hashed before it and later
    // ones after it. Calling _hash.reset() here would interfere with the worker.
    _queue.push_back(QByteArray());
    _wake.notify_all();
}

void StreamingContentHash::addData(const char *data, qint64 length)
{
    if (length <= 0)
        return;
    if (!_worker.joinable()) {
        _hash.addData(data, length);
        return;
    }
    addData(QByteArray(data, qsizetype(length)));
}

void StreamingContentHash::addData(QByteArray block)
{
    // Empty blocks must not reach the queue, where a null entry means a reset.
    if (block.isEmpty())
        return;
    if (!_worker.joinable()) {
        _hash.addData(block.constData(), block.size());
        return;
    }
    // The length is taken now because the block is moved into the queue before it is added to the
    // backlog.
    const qint64 length = block.size();
    std::unique_lock<std::mutex> lock(_mutex);
    // The limit is tested before the block is added, so one block may exceed it: at 15 MiB a block
    // of 4 MiB still goes in, making 19, and the next call waits until less than 16 MiB is left.
    _drained.wait(lock, [this] { return _backlog < MaximumBacklog; });
    _queue.push_back(std::move(block));
    _backlog += length;
    _wake.notify_all();
}

QByteArray StreamingContentHash::result()
{
    if (_worker.joinable()) {
        std::unique_lock<std::mutex> lock(_mutex);
        // An empty queue is not enough, because the worker removes an entry before hashing it;
        // _busy covers that last block. The hash is then read without the lock, which relies on
        // the same thread doing the adding.
        _drained.wait(lock, [this] { return _queue.empty() && !_busy; });
    }
    return _hash.result();
}

void StreamingContentHash::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
        if (_stopping)
            return;
        const QByteArray entry = std::move(_queue.front());
        _queue.pop_front();
        // Set before the lock is released, so that result() can't see an empty queue while this
        // entry is still being hashed.
        _busy = true;
        // Hashing without the lock lets the feeding thread queue more blocks in the meantime.
        lock.unlock();
        if (entry.isNull())
            _hash.reset();
        else
            _hash.addData(entry.constData(), entry.size());
        lock.lock();
        _busy = false;
        // The bytes leave the backlog only once they are hashed, so the limit includes the block
        // in work. A reset entry has size 0 and changes nothing.
        _backlog -= entry.size();
        _drained.notify_all();
    }
}

} // namespace TLN
