#pragma once

#include "directhttpcodec.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslError>

#include <optional>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QIODevice;
class QObject;

namespace TLN {

class DirectBodySink;

/// One request and its answer, shared by the reply (on its own thread) and the connection worker
/// that carries it out.
///
/// The worker fills in what arrives (the head, body bytes, the outcome) and calls publish()
/// before it waits for anything: the reply is then woken once for all of it, so that a small
/// answer costs its thread one wake-up and a large body arrives in few large pieces. The body
/// buffer is bounded by the reply's read buffer size: a worker that finds it full waits until the
/// reply has read from it.
///
/// A download may name a sink (DirectBodySink) that the worker writes the body into itself; the
/// reply is then told of the body's progress only now and then, and of its end.
class TLN_SYNC_EXPORT DirectExchange
{
public:
    /// What the reply sees when it is woken.
    struct Snapshot
    {
        bool headArrived = false;
        DirectHttpCodec::ResponseHead head;
        qint64 received = 0;
        /// The body goes to the sink: nothing of it is there to read.
        bool bodyInSink = false;
        qint64 sent = 0;
        bool done = false;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorString;
    };

    /// `onWake` runs on the thread of `receiver` (the reply) whenever something new arrived.
    DirectExchange(QByteArray verb, QUrl url, QByteArray head, QIODevice *body, qint64 bodySize,
        std::optional<QSslConfiguration> sslConfiguration, QObject *receiver, std::function<void()> onWake);

    const QByteArray &verb() const { return _verb; }
    const QUrl &url() const { return _url; }
    const QByteArray &head() const { return _head; }
    QIODevice *body() const { return _body; }
    qint64 bodySize() const { return _bodySize; }
    /// The request's TLS configuration; a null one for a plain-http request, which has none.
    const QSslConfiguration &requestSslConfiguration() const
    {
        return _requestSslConfiguration ? *_requestSslConfiguration : nullSslConfiguration();
    }
    /// Whether sending the request twice does no harm: a body-less GET or HEAD.
    bool isIdempotent() const { return !_body && (_verb == "GET" || _verb == "HEAD"); }
    /// Set before the exchange is queued.
    void setBodySink(std::shared_ptr<DirectBodySink> sink) { _sink = std::move(sink); }

    // The reply's side.

    /// Stops the exchange: the worker drops it at its next look. Also ends waits for answers.
    void stop();
    /// The receiver goes: nothing is posted to it any more.
    void detach();
    bool stopped() const { return _stop.load(); }
    /// Whether the worker has settled the outcome (not merely been asked to stop): it is then
    /// about to leave the exchange.
    [[nodiscard]] bool hasOutcome() const;
    /// Waits until the worker no longer reads the body device nor writes to the sink (at once
    /// when it never started).
    void waitUntilBodyReleased();
    /// What arrived since the last call, which the reply may read from now on; clears the pending
    /// wake-up first.
    Snapshot take();
    qint64 bytesAvailable() const;
    /// All body bytes held, seen by the reply or not (the worker's measure).
    qint64 bufferedBytes() const;
    /// Copies up to `maxlen` body bytes out and lets a waiting worker go on.
    qint64 read(char *data, qint64 maxlen);
    /// The bound of the body buffer; 0 means none.
    void setReadLimit(qint64 limit);
    /// The TLS configuration of the connection, with the server's certificates.
    QSslConfiguration connectionSslConfiguration() const;
    /// Answers the worker's question about certificate errors.
    void answerSslErrors(bool ignore);

    // The worker's side.

    /// Whether the worker is the first to take the exchange; false when it was stopped or taken.
    bool claim();
    void setConnectionSslConfiguration(const QSslConfiguration &configuration);
    void setSent(qint64 sent) { _sent = sent; }
    void setHead(const DirectHttpCodec::ResponseHead &head);
    /// Adds body bytes.
    void append(const char *data, qint64 length);
    void append(QByteArray &&block);
    /// Whether the body buffer holds its bound or more.
    bool isFull() const;
    /// Waits while the body buffer holds its bound or more; false when the exchange stopped.
    bool waitForRoom();
    /// Whether the body of the answer with `head` goes to the sink; asked once, before setHead().
    bool bodyGoesToSink(const DirectHttpCodec::ResponseHead &head);
    /// Writes body bytes to the sink; false when the file refused them (the exchange is then
    /// finished with the file's error).
    bool sink(const char *data, qint64 length);
    bool sink(QByteArray &&block);
    /// Waits until the sink has all of the body in the file; false when the file refused some
    /// (the exchange is then finished with the file's error).
    bool drainSink();
    void finish(QNetworkReply::NetworkError error = QNetworkReply::NoError, const QString &errorString = {});
    /// The worker is done with the body device (the request is sent, or will not be) and with
    /// the sink.
    void releaseBody();
    /// Wakes the reply when anything is new and no wake-up is on its way.
    void publish();
    /// Hands certificate errors of the handshake to `handler` on the reply's thread and waits
    /// for its answer (answerSslErrors) or the end of the exchange. True when they may be ignored.
    bool waitForSslAnswer(const QList<QSslError> &errors);
    void setSslErrorHandler(std::function<void(const QList<QSslError> &)> handler) { _sslErrorHandler = std::move(handler); }

private:
    static const QSslConfiguration &nullSslConfiguration()
    {
        static const QSslConfiguration null;
        return null;
    }
    /// Runs `function` on the receiver's thread, unless the receiver is gone.
    void post(const std::function<void()> &function);
    /// Counts `length` bytes written to the sink, and tells the reply at a coarse rate.
    void noteSunk(qint64 length);
    void failSink();

    const QByteArray _verb;
    const QUrl _url;
    const QByteArray _head;
    QIODevice *const _body;
    const qint64 _bodySize;
    /// Unset for a plain-http request: any TLS configuration, even a null one, loads the TLS
    /// back end, which a plain-http run never needs.
    const std::optional<QSslConfiguration> _requestSslConfiguration;
    QObject *_receiver;
    const std::function<void()> _onWake;
    std::function<void(const QList<QSslError> &)> _sslErrorHandler;
    std::shared_ptr<DirectBodySink> _sink;

    std::atomic<bool> _stop { false };
    std::atomic<bool> _claimed { false };
    std::atomic<qint64> _sent { 0 };

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _bodyReleased = false;
    bool _wakePending = false;
    bool _news = false;
    bool _headArrived = false;
    bool _headTaken = false;
    DirectHttpCodec::ResponseHead _responseHead;
    std::deque<QByteArray> _blocks;
    qsizetype _frontOffset = 0;
    qint64 _buffered = 0;
    /// The part of the buffer the reply has been told of: what it sees changes only when it is
    /// woken, as with any reply, never in the middle of its reading.
    qint64 _visible = 0;
    qint64 _received = 0;
    bool _bodyInSink = false;
    /// What the reply was last told of the bytes written to the sink, and when.
    qint64 _sunkAnnounced = 0;
    std::chrono::steady_clock::time_point _sunkAnnouncedAt;
    qint64 _readLimit = 0;
    qint64 _lastSentSeen = -1;
    bool _done = false;
    QNetworkReply::NetworkError _error = QNetworkReply::NoError;
    QString _errorString;
    /// Unset until a TLS connection reports its own.
    std::optional<QSslConfiguration> _connectionSslConfiguration;
    bool _sslAnswerReady = false;
    bool _sslAnswer = false;
};

} // namespace TLN

