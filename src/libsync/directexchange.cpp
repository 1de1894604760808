/*
 * Holds the state of one request between a worker thread that fills it and a reply thread that
 * drains it, with one mutex over the buffer, the outcome and the flags. The worker starts with
 * claim(), then stores the head and body bytes; publish() queues a single wake-up, and take()
 * re-arms it and uncovers the bytes that read() may hand out. One condition variable serves all
 * the waits, so a waiter checks its own condition again after waking. finish() settles the outcome
 * once, and later calls change nothing.
 */
#include "directexchange.h"

#include "directbodysink.h"

#include <QObject>

#include <algorithm>
#include <cstring>

namespace TLN {

namespace {
/// How often a waiting worker looks whether the exchange was stopped meanwhile.
constexpr auto WaitSlice = std::chrono::milliseconds(50);
/// A body that goes to a sink is reported to the reply after this many bytes, or this long: often
/// enough for progress and the job's idle timer, rarely enough to cost its thread nothing.
constexpr qint64 SunkReportBytes = 4 * 1024 * 1024;
constexpr auto SunkReportInterval = std::chrono::milliseconds(250);
} // namespace

DirectExchange::DirectExchange(QByteArray verb, QUrl url, QByteArray head, QIODevice *body, qint64 bodySize,
    std::optional<QSslConfiguration> sslConfiguration, QObject *receiver, std::function<void()> onWake)
    : _verb(std::move(verb))
    , _url(std::move(url))
    , _head(std::move(head))
    , _body(body)
    , _bodySize(bodySize)
    , _requestSslConfiguration(std::move(sslConfiguration))
    , _receiver(receiver)
    , _onWake(std::move(onWake))
{
}

void DirectExchange::stop()
{
    std::lock_guard lock(_mutex);
    if (_done)
        return; // nothing left to stop: the connection is as clean as the answer left it
    _stop = true;
    // claim() tests both flags under the same mutex, so either a worker holds the exchange and
    // releases the body itself, or its claim() will fail and the body is released here.
    if (!_claimed.load()) {
        _bodyReleased = true; // no worker will ever read it
        if (_sink)
            _sink->release();
    }
    _changed.notify_all();
}

void DirectExchange::detach()
{
    // post() and publish() test the receiver under this mutex, so nothing more is queued to it
    // once this returns.
    std::lock_guard lock(_mutex);
    _receiver = nullptr;
}

void DirectExchange::post(const std::function<void()> &function)
{
    std::lock_guard lock(_mutex);
    if (_receiver)
        QMetaObject::invokeMethod(_receiver, function, Qt::QueuedConnection);
}

void DirectExchange::waitUntilBodyReleased()
{
    std::unique_lock lock(_mutex);
    if ((!_body && !_sink) || !_claimed.load())
        return;
    // This wait has no time limit: stop() alone does not end it once a worker has claimed the
    // exchange, only finish() or releaseBody() does.
    _changed.wait(lock, [this] { return _bodyReleased; });
}

DirectExchange::Snapshot DirectExchange::take()
{
    std::lock_guard lock(_mutex);
    // Cleared under the same lock that copies the state, so whatever arrives after this call gets
    // a wake-up of its own.
    _wakePending = false;
    _news = false;
    Snapshot s;
    if (_headArrived && !_headTaken) {
        s.headArrived = true;
        s.head = _responseHead;
        _headTaken = true;
    }
    s.received = _received;
    s.bodyInSink = _bodyInSink;
    // With 4000 bytes visible and 10000 buffered, bytesAvailable() rises to 10000 here and not
    // when append() ran.
    _visible = _buffered;
    s.sent = _sent.load();
    // publish() compares against this value, so upload progress alone is enough for a wake-up. It
    // starts at -1, which lets the first one through with nothing sent yet.
    _lastSentSeen = s.sent;
    s.done = _done;
    s.error = _error;
    s.errorString = _errorString;
    return s;
}

bool DirectExchange::hasOutcome() const
{
    std::lock_guard lock(_mutex);
    return _done;
}

qint64 DirectExchange::bytesAvailable() const
{
    std::lock_guard lock(_mutex);
    return _visible;
}

qint64 DirectExchange::bufferedBytes() const
{
    std::lock_guard lock(_mutex);
    return _buffered;
}

qint64 DirectExchange::read(char *data, qint64 maxlen)
{
    std::lock_guard lock(_mutex);
    // With visible blocks of 5 and 8 bytes and a maxlen of 7, the first pass copies 5 and drops
    // its block, and the second copies 2 and leaves _frontOffset at 2.
    maxlen = std::min(maxlen, _visible);
    qint64 copied = 0;
    while (copied < maxlen && !_blocks.empty()) {
        const QByteArray &front = _blocks.front();
        const qint64 count = std::min<qint64>(maxlen - copied, front.size() - _frontOffset);
        std::memcpy(data + copied, front.constData() + _frontOffset, size_t(count));
        copied += count;
        _frontOffset += count;
        if (_frontOffset == front.size()) {
            _blocks.pop_front();
            _frontOffset = 0;
        }
    }
    // A worker is woken only when the read crosses the limit: with a limit of 100 and 120
    // buffered, reading 10 wakes nobody, reading 30 does.
    const bool wasFull = _readLimit > 0 && _buffered >= _readLimit;
    _buffered -= copied;
    _visible -= copied;
    if (wasFull && _buffered < _readLimit)
        _changed.notify_all();
    return copied;
}

void DirectExchange::setReadLimit(qint64 limit)
{
    std::lock_guard lock(_mutex);
    _readLimit = std::max<qint64>(0, limit);
    _changed.notify_all();
}

QSslConfiguration DirectExchange::connectionSslConfiguration() const
{
    std::lock_guard lock(_mutex);
    if (_connectionSslConfiguration && !_connectionSslConfiguration->isNull())
        return *_connectionSslConfiguration;
    return requestSslConfiguration();
}

void DirectExchange::answerSslErrors(bool ignore)
{
    std::lock_guard lock(_mutex);
    // The answer and its ready flag are separate, so that a refusal can be told from no answer
    // yet.
    _sslAnswer = ignore;
    _sslAnswerReady = true;
    _changed.notify_all();
}

bool DirectExchange::claim()
{
    std::lock_guard lock(_mutex);
    if (_stop.load() || _claimed.load())
        return false;
    _claimed = true;
    if (!_body && !_sink)
        _bodyReleased = true;
    return true;
}

void DirectExchange::setConnectionSslConfiguration(const QSslConfiguration &configuration)
{
    std::lock_guard lock(_mutex);
    _connectionSslConfiguration = configuration;
}

void DirectExchange::setHead(const DirectHttpCodec::ResponseHead &head)
{
    std::lock_guard lock(_mutex);
    _responseHead = head;
    _headArrived = true;
    _news = true;
}

void DirectExchange::append(const char *data, qint64 length)
{
    if (length <= 0)
        return;
    std::lock_guard lock(_mutex);
    // The bytes are copied, so the caller may reuse its buffer. The limit is not applied here: one
    // block can take the buffer past it, and the worker waits in waitForRoom().
    _blocks.emplace_back(data, qsizetype(length));
    _buffered += length;
    _received += length;
    _news = true;
}

void DirectExchange::append(QByteArray &&block)
{
    if (block.isEmpty())
        return;
    std::lock_guard lock(_mutex);
    _buffered += block.size();
    _received += block.size();
    _blocks.push_back(std::move(block));
    _news = true;
}

bool DirectExchange::isFull() const
{
    std::lock_guard lock(_mutex);
    return _readLimit > 0 && _buffered >= _readLimit;
}

bool DirectExchange::waitForRoom()
{
    std::unique_lock lock(_mutex);
    while (!_stop.load() && _readLimit > 0 && _buffered >= _readLimit)
        _changed.wait_for(lock, WaitSlice);
    return !_stop.load();
}

bool DirectExchange::bodyGoesToSink(const DirectHttpCodec::ResponseHead &head)
{
    if (!_sink || !_sink->accepts(head))
        return false;
    std::lock_guard lock(_mutex);
    _bodyInSink = true;
    // The report interval counts from here; from an unset time the very first write would already
    // seem overdue.
    _sunkAnnouncedAt = std::chrono::steady_clock::now();
    return true;
}

bool DirectExchange::sink(const char *data, qint64 length)
{
    // Written without holding the mutex, so a slow write does not block the reply's calls.
    if (!_sink->write(data, length)) {
        failSink();
        return false;
    }
    noteSunk(length);
    return true;
}

bool DirectExchange::sink(QByteArray &&block)
{
    // Read before the move, after which the block's size can no longer be relied on.
    const qint64 length = block.size();
    if (!_sink->write(std::move(block))) {
        failSink();
        return false;
    }
    noteSunk(length);
    return true;
}

bool DirectExchange::drainSink()
{
    if (_sink->drain())
        return true;
    failSink();
    return false;
}

void DirectExchange::noteSunk(qint64 length)
{
    std::lock_guard lock(_mutex);
    _received += length;
    // With 1 MiB announced, 3 MiB received 100 ms later stays unreported, while 5 MiB is reported
    // at once. A remainder below both bounds reaches the reply with the outcome, since take()
    // copies the full count.
    if (_received - _sunkAnnounced < SunkReportBytes) {
        const auto now = std::chrono::steady_clock::now();
        if (now - _sunkAnnouncedAt < SunkReportInterval)
            return;
        _sunkAnnouncedAt = now;
    } else {
        _sunkAnnouncedAt = std::chrono::steady_clock::now();
    }
    _sunkAnnounced = _received;
    _news = true;
}

void DirectExchange::failSink()
{
    finish(QNetworkReply::UnknownContentError, _sink->writeErrorString());
}

void DirectExchange::finish(QNetworkReply::NetworkError error, const QString &errorString)
{
    {
        std::lock_guard lock(_mutex);
        if (_done)
            return;
        _done = true;
        _error = error;
        _errorString = errorString;
        _news = true;
        if (_sink)
            _sink->release();
        _bodyReleased = true;
        _changed.notify_all();
    }
    // Called after the lock's scope has closed, because publish() takes the same mutex, which is
    // not recursive.
    publish();
}

void DirectExchange::releaseBody()
{
    std::lock_guard lock(_mutex);
    if (_sink)
        _sink->release();
    _bodyReleased = true;
    _changed.notify_all();
}

void DirectExchange::publish()
{
    std::lock_guard lock(_mutex);
    if (!_receiver || _wakePending || (!_news && _sent.load() == _lastSentSeen))
        return;
    _wakePending = true;
    QMetaObject::invokeMethod(_receiver, _onWake, Qt::QueuedConnection);
}

bool DirectExchange::waitForSslAnswer(const QList<QSslError> &errors)
{
    if (!_sslErrorHandler)
        return false;
    {
        // Reset before the question is posted: an earlier answer must not count for it, and a
        // quick answer must not be wiped.
        std::lock_guard lock(_mutex);
        _sslAnswerReady = false;
    }
    // The handler and the errors are captured by value, because the call may run after a stop has
    // ended this function.
    post([handler = _sslErrorHandler, errors] { handler(errors); });
    // The decision may wait for the user; a reply that goes meanwhile ends the wait.
    std::unique_lock lock(_mutex);
    while (!_sslAnswerReady && !_stop.load())
        _changed.wait_for(lock, WaitSlice);
    return _sslAnswerReady && _sslAnswer;
}

} // namespace TLN
