#pragma once

#include "directexchange.h"
#include "tolvanesynclib.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>

#include <memory>

class QNetworkCookieJar;

namespace TLN {

class DirectConnectionPool;

/// A GET, or a PUT of a device that can tell its size, carried out by the direct transport: a
/// worker thread with a kept-alive HTTP/1.1 connection of its own sends the request and reads the
/// answer (DirectConnectionPool).
///
/// The network layer's own path costs its single network thread, and the thread of the reply, a
/// lot per request, and hands every few kilobytes of a body between threads; for the many small
/// requests of a sync and for a large file that costs more than the transfer. This reply sends
/// the same request (every header the access manager put on it, the cookies of the jar) and
/// reports like the network layer's replies do: status, headers, body, the same errors, upload
/// and download progress, abort. The body of an answer comes to the reply as it arrives, bounded
/// by its read buffer size (a worker that finds the buffer full waits for the reader), and one
/// wake-up of the reply's thread hands over all that arrived meanwhile.
///
/// A GET whose request carries a sink (BodySinkAttribute) has its body written to the sink's file
/// on the worker thread when the answer's head passes the sink's check: the reply then has no
/// bytes to read, reports the download's progress now and then, and finishes with the file's error
/// when the file refused a write.
///
/// A PUT's body device is read on the worker thread while the request goes out and nowhere else
/// then; the bandwidth limits reach it as before (a device that gives no bytes for now is asked
/// again a moment later).
///
/// Over TLS the connection uses the request's TLS configuration; certificate errors of a new
/// connection are reported by sslErrors() on the reply's thread, as the network layer's replies
/// report them, and the handshake goes on only for the errors ignored there. Only requests
/// without a proxy go this way: everything else keeps the network layer's path.
class TLN_SYNC_EXPORT DirectReply : public QNetworkReply
{
    Q_OBJECT
public:
    /// Queues `request` on `pool`. A PUT sends the bytes of `body` from its current position to
    /// its end; the body must outlive the reply (it is usually its child).
    DirectReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *body,
        QNetworkCookieJar *cookieJar, DirectConnectionPool &pool, QObject *parent = nullptr);
    ~DirectReply() override;

    /// A std::shared_ptr<DirectBodySink> on a GET: where the worker may write the body itself.
    static constexpr QNetworkRequest::Attribute BodySinkAttribute
        = QNetworkRequest::Attribute(QNetworkRequest::User + 2);

    /// Whether a request may be sent this way: a GET without a body, or a PUT of a device that
    /// can tell its size, to an http or https URL.
    static bool canSend(QNetworkAccessManager::Operation op, const QNetworkRequest &request, const QIODevice *body);

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;
    using QNetworkReply::ignoreSslErrors;
    void ignoreSslErrors() override;

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    void sslConfigurationImplementation(QSslConfiguration &configuration) const override;
    void ignoreSslErrorsImplementation(const QList<QSslError> &errors) override;

private:
    /// On the reply's thread: hands over what the worker published, as a network reply does.
    void takeNews();
    /// `contentLength` is the length the head announced as the transport checked it, -1 for none.
    void applyHead(int status, const QByteArray &reason, const QList<QPair<QByteArray, QByteArray>> &headers,
        qint64 contentLength);
    void finishWith(QNetworkReply::NetworkError error, QString errorString);
    /// Reports certificate errors like a network reply does and answers the worker.
    void askAboutSslErrors(const QList<QSslError> &errors);

    std::shared_ptr<DirectExchange> _exchange;
    QPointer<QNetworkCookieJar> _cookieJar;
    qint64 _bodySize = 0;
    bool _hasBody = false;
    bool _over = false;
    qint64 _received = 0;
    qint64 _sent = 0;
    qint64 _total = -1;
    QList<QSslError> _ignoredSslErrors;
    bool _ignoreAllSslErrors = false;
};

} // namespace TLN
