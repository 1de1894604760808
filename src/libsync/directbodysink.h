#pragma once

#include "directhttpcodec.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace TLN {

class StreamingContentHash;

/// A file that the direct transport writes the body of a download into itself, on its worker
/// thread, with the body's checksum computed as the bytes pass. The reply's thread then never
/// sees the body: it gets the head, progress now and then, and the outcome at the end, instead
/// of a wake-up, a copy and a write for every block.
///
/// The worker hands the body over only when the head of the answer passes the caller's check,
/// run on the worker before any byte is written: a check that is at least as strict as the
/// caller's own, so that no body the caller would refuse reaches the file. Every other answer
/// (a redirect, an error, anything unexpected) comes to the reply as before, and so does every
/// answer that does not go by the direct transport: the sink is then never engaged.
///
/// The sink writes to a duplicate of the caller's descriptor: the caller may close its file
/// whenever it likes without the worker ever writing to a descriptor that meanwhile names
/// another file. The body goes into the file from a given offset on (where the caller's device
/// stands, the end of the part a resumed download has).
///
/// A large body is written on a thread of the sink's own, so that reading the next bytes from the
/// network and putting the last ones into the file overlap; the bytes in between are bounded.
class TLN_SYNC_EXPORT DirectBodySink
{
public:
    /// A body of this length or more is written on the sink's own thread.
    static constexpr qint64 OwnThreadMinimumSize = 8 * 1024 * 1024;

    /// Run on the worker thread with the final head of the answer.
    using HeadCheck = std::function<bool(const DirectHttpCodec::ResponseHead &)>;

    /// `fd` stays the caller's; the body is written from `offset` on. `hash`, when given, is fed
    /// every byte written, in order.
    DirectBodySink(int fd, qint64 offset, HeadCheck check, std::shared_ptr<StreamingContentHash> hash);
    ~DirectBodySink();
    DirectBodySink(const DirectBodySink &) = delete;
    DirectBodySink &operator=(const DirectBodySink &) = delete;

    /// Whether the sink could take a body at all (its descriptor could be duplicated).
    [[nodiscard]] bool isOpen() const;
    /// Hands what is written to the disk as the worker releases the file, before the exchange is
    /// told to be over: for a caller that syncs the file later and would rather not start its
    /// writing itself, on its own thread. Set before the exchange starts.
    void setWriteBackOnRelease(bool on) { _writeBackOnRelease = on; }

    /// The body may bring at most `bytes` into the file; a write that would go beyond is refused
    /// whole. -1 for no limit. Set before the exchange starts.
    void setLimit(qint64 bytes) { _limit = bytes; }

    // The worker's side.

    /// Whether the body of the answer with `head` goes to the file; the sink is engaged then.
    bool accepts(const DirectHttpCodec::ResponseHead &head);
    /// Writes the block whole (or hands it to the sink's thread); false when the file refused
    /// some of what it was given (what was written stays, and is counted).
    bool write(const char *data, qint64 length);
    /// Like the other write(), but the sink's thread, or a hash on its own thread, keeps the block
    /// instead of a copy.
    bool write(QByteArray &&block);
    /// Waits until every block handed over is in the file; false when the file refused some.
    bool drain();
    /// The worker is done with the file: what it handed over is written, and the descriptor is
    /// closed. Also safe on the caller's thread once the exchange is over.
    void release();

    // The caller's side, once the exchange is over (written() at any time).

    [[nodiscard]] bool engaged() const { return _engaged.load(); }
    [[nodiscard]] qint64 written() const { return _written.load(); }
    /// The errno of a write the file refused, 0 for none.
    [[nodiscard]] int writeError() const;
    [[nodiscard]] QString writeErrorString() const;
    /// Whether the failed write was for want of room.
    [[nodiscard]] bool diskFull() const;
    /// Whether the body was refused for going beyond the limit.
    [[nodiscard]] bool limitExceeded() const { return _limitExceeded.load(); }

private:
    /// Counts a block the worker hands over; false when it would go beyond the limit.
    bool takesMore(qint64 length);
    /// Writes to the file; the caller holds `_mutex`, or is the sink's thread.
    bool writeToFile(const char *data, qint64 length);
    /// writeToFile() under the lock, for a sink with no thread of its own.
    bool writeNow(const char *data, qint64 length);
    void hash(QByteArray &&block);
    /// The sink's thread: writes the blocks handed over, in order.
    void run();

    const HeadCheck _check;
    const std::shared_ptr<StreamingContentHash> _hash;
    mutable std::mutex _mutex;
    /// Serialises release(), which may come from the worker and the caller.
    std::mutex _releaseMutex;
    std::condition_variable _wake;
    std::condition_variable _progress;
    std::deque<QByteArray> _queue;
    qint64 _backlog = 0;
    bool _busy = false;
    bool _stopping = false;
    std::thread _writer;
    int _fd = -1;
    std::atomic<int> _error { 0 };
    const qint64 _offset;
    /// How much of what was written is handed to the disk already.
    qint64 _writtenBack = 0;
    bool _writeBackOnRelease = false;
    std::atomic<bool> _engaged { false };
    std::atomic<qint64> _written { 0 };
    qint64 _limit = -1;
    /// What the worker handed over so far; only the worker touches it.
    qint64 _accepted = 0;
    std::atomic<bool> _limitExceeded { false };
};

} // namespace TLN

Q_DECLARE_METATYPE(std::shared_ptr<TLN::DirectBodySink>)
