#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QPointer>

#include <QSslConfiguration>
#include <QSslError>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class QNetworkCookieJar;
class QThread;

namespace TLN {

/// A PUT whose body goes out through a connection of its own on a worker thread, which reads the
/// body device and writes to the socket in large blocks.
///
/// The network layer's own upload path hands every few kilobytes of a body from the thread that
/// owns the device to its network thread and back; for the chunks of a large file that costs more
/// than the transfer itself. This reply sends the same request (every header the access manager
/// put on it) and reports like the network layer's replies do: status, headers, body, the same
/// errors, upload progress, abort. The device is read on the worker thread while the request runs
/// and nowhere else then; the bandwidth limits reach it as before (a device that gives no bytes
/// for now is asked again a moment later).
///
/// Over TLS the connection uses the request's TLS configuration; certificate errors are reported by
/// sslErrors() on the reply's thread, as the network layer's replies report them, and the
/// handshake goes on only for the errors ignored there. Only requests without a
/// proxy go this way: everything else keeps the network layer's path.
class TLN_SYNC_EXPORT DirectUploadReply : public QNetworkReply
{
    Q_OBJECT
public:
    /// Starts sending `request` with the bytes of `body` from its current position to its end,
    /// once the event loop runs. The body must outlive the reply (it is usually its child).
    DirectUploadReply(
        const QNetworkRequest &request, QIODevice *body, QNetworkCookieJar *cookieJar, QObject *parent = nullptr);
    ~DirectUploadReply() override;

    /// Whether a request may be sent this way: a PUT of a device that can tell its size, to an
    /// http URL.
    static bool canSend(QNetworkAccessManager::Operation op, const QNetworkRequest &request, const QIODevice *body);

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    using QNetworkReply::ignoreSslErrors;
    void ignoreSslErrors() override;

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    void sslConfigurationImplementation(QSslConfiguration &configuration) const override;
    void ignoreSslErrorsImplementation(const QList<QSslError> &errors) override;

private:
    struct Outcome;

    void startWorker();
    /// Runs on the worker thread: the whole exchange.
    void send(Outcome &outcome);
    /// Back on the reply's thread: hands the outcome over like a finished network reply does.
    void deliver(const std::shared_ptr<Outcome> &outcome);
    void postProgress(qint64 sent, qint64 total);
    void finishAsAborted();
    /// On the worker thread: asks the reply's thread about certificate errors and waits for the
    /// answer (or for the reply to stop). True when all of them may be ignored.
    bool mayIgnoreSslErrors(const QList<QSslError> &errors, const QSslConfiguration &peer);
    /// On the reply's thread: reports the errors like a network reply does and answers the worker.
    void askAboutSslErrors(const QList<QSslError> &errors);

    QPointer<QIODevice> _body;
    QPointer<QNetworkCookieJar> _cookieJar;
    QByteArray _head;
    qint64 _bodySize = 0;
    QThread *_worker = nullptr;
    std::atomic<bool> _stop { false };
    /// Bytes sent so far, and whether a progress report is on its way to the reply's thread.
    std::atomic<qint64> _sent { 0 };
    std::atomic<bool> _progressPosted { false };
    bool _over = false;
    QByteArray _content;
    qint64 _contentRead = 0;

    /// The TLS configuration of the connection (with the server's certificates), and what was
    /// decided about its errors; shared with the worker under the lock.
    mutable std::mutex _sslMutex;
    std::condition_variable _sslAnswered;
    QSslConfiguration _sslConfiguration;
    QList<QSslError> _ignoredSslErrors;
    bool _ignoreAllSslErrors = false;
    bool _sslAnswer = false;
    bool _sslAnswerReady = false;
};

} // namespace TLN
