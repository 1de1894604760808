/*
 * Logs a user in through the browser and ends with an app password. fetchNewToken() posts for a
 * login link and a poll token, handleTokenReply() stores both, passes the link on and starts a
 * one-second timer, and the timer counts down to each poll, whose answer handlePollReply() reads.
 * The _isBusy flag lets one request run at a time: fetches and ticks that come in between are
 * dropped. Success clears the link and the token, so another login needs a new fetch.
 */
#include "flow2auth.h"

#include "account.h"
#include "common/utility.h"
#include "configfile.h"
#include "creds/httpcredentials.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "platform/desktopsession.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcFlow2auth, "corvath.sync.credentials.flow2auth", QtInfoMsg)

namespace TLN {

namespace {
// Upper bound only: a job with a shorter timeout of its own keeps it, so 10000 stays 10000 while
// 300000 becomes 30000.
constexpr qint64 MaxRequestTimeoutMsec = 30000;

/// A reply that the flow can read: no network error, a JSON object that is not empty.
bool parseReply(QNetworkReply *reply, const QByteArray &body, QJsonObject *json, QString *parseError)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    *json = document.object();
    // The object is filled even when the request failed, because errorText() looks in it for the
    // server's own error message. A body that is no JSON object, such as an array, leaves it empty
    // and so counts as unusable.
    if (error.error != QJsonParseError::NoError)
        *parseError = error.errorString();
    return reply->error() == QNetworkReply::NoError && error.error == QJsonParseError::NoError && !json->isEmpty();
}
} // namespace

Flow2Auth::Flow2Auth(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    qRegisterMetaType<Flow2Auth::Result>("Flow2Auth::Result");
    qRegisterMetaType<Flow2Auth::PollStatus>("Flow2Auth::PollStatus");
    // One tick per second drives the countdown. The timer is not started here, since there is
    // nothing to poll for before a token has arrived.
    _pollTimer.setInterval(1000);
    connect(&_pollTimer, &QTimer::timeout, this, &Flow2Auth::slotPollTimerTimeout);
}

Flow2Auth::~Flow2Auth() = default;

void Flow2Auth::openBrowser()
{
    fetchNewToken(ActionOpenBrowser);
}

void Flow2Auth::copyLinkToClipboard()
{
    fetchNewToken(ActionCopyLinkToClipboard);
}

// Picks the most specific message: the server's own "error" field, then the network error, then
// the JSON error. A reply that passes all three, say one with a login link but no poll token, is
// reported as lacking fields.
QString Flow2Auth::errorText(QNetworkReply *reply, const QJsonObject &json, const QString &parseError)
{
    const QString serverError = json.value(QLatin1String("error")).toString();
    if (!serverError.isEmpty())
        return tr("Error returned from the server: <em>%1</em>").arg(Utility::escape(serverError));
    if (reply->error() != QNetworkReply::NoError) {
        return tr("There was an error accessing the \"token\" endpoint: <br><em>%1</em>")
            .arg(Utility::escape(reply->errorString()));
    }
    if (!parseError.isEmpty())
        return tr("Could not parse the JSON returned from the server: <br><em>%1</em>").arg(parseError);
    return tr("The reply from the server did not contain all expected fields");
}

void Flow2Auth::fetchNewToken(TokenAction action)
{
    // A call during a running request is dropped without a signal, so a poll in flight cannot mix
    // its state with that of a new token.
    if (_isBusy || !_account)
        return;
    _isBusy = true;
    Q_EMIT statusChanged(StatusFetchToken, 0);

    const QUrl url = Utility::concatUrlPath(QUrl(_account->url().toString()), QStringLiteral("/index.php/login/v2"));
    // Remembered for the whole flow: when the login starts over https, both the poll endpoint and
    // the server URL returned later must be https as well.
    _enforceHttps = url.scheme() == QLatin1String("https");

    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    req.setHeader(QNetworkRequest::UserAgentHeader, Utility::friendlyUserAgentString());
    // The login link is asked for anonymously: the stored password may be the refused one.
    req.setAttribute(HttpCredentials::DontAddCredentialsAttribute, true);
    auto job = _account->sendRequest("POST", url, req);
    job->setTimeout(qMin(MaxRequestTimeoutMsec, job->timeoutMsec()));
    connect(job, &SimpleNetworkJob::finishedSignal, this,
        [this, action](QNetworkReply *reply) { handleTokenReply(reply, action); });
}

void Flow2Auth::handleTokenReply(QNetworkReply *reply, TokenAction action)
{
    const QByteArray body = reply->readAll();
    QJsonObject json;
    QString parseError;
    const bool usable = parseReply(reply, body, &json, &parseError);

    QString pollToken;
    QString pollEndpoint;
    QUrl loginUrl;
    if (usable) {
        const QJsonObject poll = json.value(QLatin1String("poll")).toObject();
        pollToken = poll.value(QLatin1String("token")).toString();
        pollEndpoint = poll.value(QLatin1String("endpoint")).toString();
        if (_enforceHttps && QUrl(pollEndpoint).scheme() != QLatin1String("https")) {
            qCWarning(lcFlow2auth) << "Can not poll endpoint because the returned url" << pollEndpoint
                                   << "does not start with https";
            // The flow stays busy: it asks no further token and never polls.
            Q_EMIT result(Error,
                tr("The polling URL does not start with HTTPS despite the login URL started with HTTPS. Login will "
                   "not be possible because this might be a security issue. Please contact your administrator."));
            return;
        }
        loginUrl = QUrl(json.value(QLatin1String("login")).toString());
    }

    // Nothing is stored before this check, so a failed fetch leaves the link, token and endpoint
    // as they were and stops the timer.
    if (!usable || pollToken.isEmpty() || pollEndpoint.isEmpty() || loginUrl.isEmpty()) {
        const QString text = errorText(reply, json, parseError);
        // The reply is not logged: it may hold the poll token, which is as good as the password.
        qCWarning(lcFlow2auth) << "Error when getting the loginUrl" << text;
        Q_EMIT result(Error, text);
        _pollTimer.stop();
        _isBusy = false;
        return;
    }

    _loginUrl = loginUrl;
    if (_account->isUsernamePrefillSupported()) {
        const QString userName = Platform::currentUserName();
        if (!userName.isEmpty()) {
            // Starting from the link's existing query keeps the items the server put there.
            QUrlQuery query(_loginUrl);
            query.addQueryItem(QStringLiteral("user"), userName);
            _loginUrl.setQuery(query);
        }
    }
    _pollToken = pollToken;
    _pollEndpoint = pollEndpoint;

    const auto interval = ConfigFile().remotePollInterval();
    qCInfo(lcFlow2auth) << "setting remote poll timer interval to" << interval.count() << "msec";
    // Whole seconds: 30500 msec gives 30, and the poll comes on the 30th tick. A value below 1000
    // gives 0, which makes a tick poll at once.
    _secondsInterval = interval.count() / 1000;
    _secondsLeft = _secondsInterval;
    Q_EMIT statusChanged(StatusPollCountdown, int(_secondsLeft));
    if (!_pollTimer.isActive())
        _pollTimer.start();

    if (action == ActionOpenBrowser) {
        // When the browser cannot be opened the flow still goes on: the token is kept,
        // authorisationLink() gives the link, and polling starts all the same.
        if (!Utility::openBrowser(_loginUrl, nullptr))
            Q_EMIT result(NotSupported);
    } else {
        QGuiApplication::clipboard()->setText(_loginUrl.toString(QUrl::FullyEncoded));
        Q_EMIT statusChanged(StatusCopyLinkToClipboard, 0);
    }
    _isBusy = false;
    _hasToken = true;
}

void Flow2Auth::slotPollTimerTimeout()
{
    if (_isBusy || !_hasToken || !_account)
        return;
    // Set before the signals, so that a receiver calling slotPollNow() from statusChanged does not
    // start a second step inside this one.
    _isBusy = true;
    --_secondsLeft;
    if (_secondsLeft > 0) {
        Q_EMIT statusChanged(StatusPollCountdown, int(_secondsLeft));
        _isBusy = false;
        return;
    }
    Q_EMIT statusChanged(StatusPollNow, 0);

    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    req.setAttribute(HttpCredentials::DontAddCredentialsAttribute, true);
    QUrlQuery arguments;
    arguments.addQueryItem(QStringLiteral("token"), _pollToken);
    // The request reads the buffer while it is sent, so the buffer has to live as long as the job;
    // it is handed to the job as soon as that exists.
    auto body = new QBuffer(this);
    body->setData(arguments.query(QUrl::FullyEncoded).toLatin1());
    auto job = _account->sendRequest("POST", QUrl(_pollEndpoint), req, body);
    body->setParent(job);
    job->setTimeout(qMin(MaxRequestTimeoutMsec, job->timeoutMsec()));
    connect(job, &SimpleNetworkJob::finishedSignal, this, &Flow2Auth::handlePollReply);
}

void Flow2Auth::handlePollReply(QNetworkReply *reply)
{
    const QByteArray body = reply->readAll();
    QJsonObject json;
    QString parseError;
    const bool usable = parseReply(reply, body, &json, &parseError);

    QUrl serverUrl;
    QString loginName;
    QString appPassword;
    if (usable) {
        serverUrl = QUrl(json.value(QLatin1String("server")).toString());
        if (_enforceHttps && serverUrl.scheme() != QLatin1String("https")) {
            qCWarning(lcFlow2auth) << "Returned server url" << serverUrl << "does not start with https";
            // Busy for good: the flow polls no more.
            Q_EMIT result(Error,
                tr("The returned server URL does not start with HTTPS despite the login URL started with HTTPS. "
                   "Login will not be possible because this might be a security issue. Please contact your "
                   "administrator."));
            return;
        }
        loginName = json.value(QLatin1String("loginName")).toString();
        appPassword = json.value(QLatin1String("appPassword")).toString();
    }

    if (usable && !serverUrl.isEmpty() && !loginName.isEmpty() && !appPassword.isEmpty()) {
        _pollTimer.stop();
        qCInfo(lcFlow2auth) << "Success getting the appPassword for user: " << loginName
                            << ", server: " << serverUrl.toString();
        _account->setUrl(serverUrl);
        Q_EMIT result(LoggedIn, QString(), loginName, appPassword);
        // Wiped only after the signal, whose arguments refer to these strings.
        appPassword.fill(QLatin1Char('\0'));
        appPassword.clear();
        loginName.clear();
        _loginUrl.clear();
        _pollToken.clear();
        _pollEndpoint.clear();
        _isBusy = false;
        _hasToken = false;
        return;
    }

    const QString text = errorText(reply, json, parseError);
    qCDebug(lcFlow2auth) << "Error when polling for the appPassword" << text;
    // A 404 is the normal answer while the user has not granted access yet, so it is not reported.
    // Other failures are, but polling goes on after them too, with a full countdown.
    if (reply->error() != QNetworkReply::ContentNotFoundError)
        Q_EMIT result(Error, text);
    _secondsLeft = _secondsInterval;
    _isBusy = false;
}

void Flow2Auth::slotPollNow()
{
    if (_isBusy || !_hasToken)
        return;
    // The call below counts this one second down to zero and therefore polls at once instead of
    // showing a countdown.
    _secondsLeft = 1;
    slotPollTimerTimeout();
}

} // namespace TLN
