#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QPointer>

#include <atomic>
#include <memory>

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
/// Only plain HTTP without a proxy goes this way: everything else keeps the network layer's path.
class TLN_SYNC_EXPORT DirectUploadReply : public QNetworkReply
{
    Q_OBJECT
public:
    /// Starts sending `request` with the bytes of `body` from its current position to its end,
    /// once the event loop runs. The body must outlive the reply (it is usually its child).
    DirectUploadReply(const QNetworkRequest &request, QIODevice *body, QNetworkCookieJar *cookieJar,
        QObject *parent = nullptr);
    ~DirectUploadReply() override;

    /// Whether a request may be sent this way: a PUT of a device that can tell its size, to an
    /// http URL.
    static bool canSend(QNetworkAccessManager::Operation op, const QNetworkRequest &request, const QIODevice *body);

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxlen) override;

private:
    struct Outcome;

    void startWorker();
    /// Runs on the worker thread: the whole exchange.
    void send(Outcome &outcome);
    /// Back on the reply's thread: hands the outcome over like a finished network reply does.
    void deliver(const std::shared_ptr<Outcome> &outcome);
    void postProgress(qint64 sent, qint64 total);
    void finishAsAborted();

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
};

} // namespace TLN
