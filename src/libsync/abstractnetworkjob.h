#pragma once

#include "accountfwd.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

class QHttpMultiPart;
class QIODevice;

namespace TLN {

/// Base of every HTTP request of an account: sends through the account's access manager, watches
/// the reply with a time-out, follows redirects and HTTP/2 resend requests, lets the credentials
/// retry, and hands the reply to finished() before it deletes itself.
class TLN_SYNC_EXPORT AbstractNetworkJob : public QObject
{
    Q_OBJECT
public:
    explicit AbstractNetworkJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    ~AbstractNetworkJob() override;

    virtual void start();

    AccountPtr account() const { return _account; }

    void setPath(const QString &path);
    QString path() const { return _path; }

    void setReply(QNetworkReply *reply);
    QNetworkReply *reply() const { return _reply; }

    void setIgnoreCredentialFailure(bool ignore);
    bool ignoreCredentialFailure() const { return _ignoreCredentialFailure; }

    void setFollowRedirects(bool follow);
    bool followRedirects() const { return _followRedirects; }

    /// The "X-Request-ID" of the current reply's request.
    QByteArray requestId();
    QByteArray responseTimestamp();

    qint64 timeoutMsec() const { return _timer.interval(); }
    bool timedOut() const { return _timedout; }

    /// With a whole-request deadline the time-out counts from the request's start to its end:
    /// progress does not extend it. For answers that are small by nature (a listing, OCS), which
    /// a server that trickles them would otherwise keep open for ever.
    void setWholeRequestDeadline(bool on) { _wholeRequestDeadline = on; }
    [[nodiscard]] bool wholeRequestDeadline() const { return _wholeRequestDeadline; }
    /// The least a body that is moving must bring (or send) in one time-out; less is a server too
    /// slow to wait for, and the request is ended.
    static constexpr qint64 MinimumBytesPerTimeout = 4 * 1024;
    /// Whether the current request was ended for moving less than MinimumBytesPerTimeout.
    [[nodiscard]] bool tooSlow() const { return _tooSlow; }

    /// The most a reply's body may hold in memory before it is read, decoded bytes; a larger one
    /// is aborted with replyTooLarge() set. 0 (the default) leaves it unbounded, for jobs that
    /// read the body as it arrives.
    void setMaxReplySize(qint64 bytes) { _maxReplySize = bytes; }
    /// The most any small answer of the server (OCS, JSON, a PROPFIND of one resource) needs.
    static constexpr qint64 SmallReplyLimit = 64LL * 1024 * 1024;
    /// Whether the current reply was aborted for outgrowing setMaxReplySize().
    [[nodiscard]] bool replyTooLarge() const { return _replyTooLarge; }

    /// Sends the current reply's request again, with its body from the start.
    void retry();

    virtual QString errorString() const;
    /// Reads the rest of the body (copied to `body` when given) and prefers the server's XML message.
    QString errorStringParsingBody(QByteArray *body = nullptr);
    QString errorStringParsingBodyException(const QByteArray &body) const;

    /// Seconds; 0 means 300. Taken from "PELLION_TIMEOUT", else from the settings at the first job.
    static int httpTimeout;
    /// Whether an expired time-out aborts the request. On by default: no request may hang for ever.
    static bool enableTimeout;
    /// The time-out a request without progress gets, in seconds (httpTimeout, or the settings').
    static int timeoutSeconds();

public Q_SLOTS:
    void setTimeout(qint64 msec);
    void resetTimeout();

Q_SIGNALS:
    void networkError(QNetworkReply *reply);
    void networkActivity();
    void redirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

protected:
    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);
    QNetworkReply *sendRequest(
        const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &requestBody);
    QNetworkReply *sendRequest(
        const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *requestBody);

    void adoptRequest(QNetworkReply *reply);

    virtual void newReplyHook(QNetworkReply *) { }
    /// The subclass handles the finished reply; true when the job may be deleted.
    virtual bool finished() = 0;
    virtual void onTimedOut();
    /// The body moved less than MinimumBytesPerTimeout in a time-out; aborts the reply.
    virtual void onTooSlow();
    /// "The server is too slow: …", for errorString() of a request ended by onTooSlow().
    QString tooSlowErrorString() const;

    QUrl makeDavUrl(const QString &relativePath) const;
    QUrl makeAccountUrl(const QString &relativePath) const;

    QString replyStatusString();
    int maxRedirects() const { return 10; }

    QByteArray _responseTimestamp;
    bool _timedout = false;

private Q_SLOTS:
    void slotFinished();
    void slotTimeout();
    void checkProgress();

private:
    /// Sends `verb` again with the remembered body; false when the body cannot be sent again.
    bool resend(const QByteArray &verb, const QUrl &url, const QNetworkRequest &req);
    /// Resends once where `url`'s host name leads is known.
    void resendAfterLookup(const QByteArray &verb, const QUrl &url, const QNetworkRequest &req);

    /// Aborts the reply once more of its body waits in memory than the job allows.
    void checkReplySize();

    /// Counts what the body of the current reply moved in each time-out.
    void noteTransferred(qint64 total);

    qint64 _maxReplySize = 0;
    bool _replyTooLarge = false;
    bool _wholeRequestDeadline = false;
    bool _tooSlow = false;
    QTimer _progressTimer;
    qint64 _transferredTotal = 0; ///< bytes down and up of the current reply so far
    qint64 _transferredAtWindowStart = 0;
    qint64 _lastDownloaded = 0;
    qint64 _lastUploaded = 0;
    qint64 _downloadTotal = -1; ///< as the reply reports it; -1 while unknown
    qint64 _uploadTotal = -1;
    bool _followRedirects = true;
    AccountPtr _account;
    bool _ignoreCredentialFailure = false;
    QPointer<QNetworkReply> _reply;
    QString _path;
    QTimer _timer;
    int _redirectCount = 0;
    int _http2ResendCount = 0;
    QPointer<QIODevice> _requestBody;
    // A multipart body cannot be rewound; a redirect or resend of it is refused, never sent empty.
    bool _requestBodyIsMultipart = false;
};

/// The reply's HTTP status code; 0 without a reply or before its headers arrived.
TLN_SYNC_EXPORT int httpStatusOf(const QNetworkReply *reply);
/// The reply's error text, or "Server replied "<code> <reason>" to "<verb> <url>"".
TLN_SYNC_EXPORT QString networkReplyErrorString(const QNetworkReply &reply);
/// The "message" (else "exception") of a server's XML error body; empty when it is none.
TLN_SYNC_EXPORT QString extractErrorMessage(const QByteArray &errorResponse);
TLN_SYNC_EXPORT QString extractException(const QByteArray &errorResponse);
TLN_SYNC_EXPORT QString errorMessage(const QString &baseError, const QByteArray &body);

} // namespace TLN
