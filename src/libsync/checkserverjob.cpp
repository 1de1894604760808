/*
 * Three probes that a client runs against a server before it has logged in. CheckServerJob sends a
 * GET, lets slotRedirected() correct the address while redirects are followed, and judges the
 * document in finished(), which may send one second request before it reports.
 * CheckRedirectCostFreeUrlJob passes on one raw status code. DetermineAuthTypeJob sends three
 * requests whose handlers each store a result and set a flag; checkAllDone() weighs the results
 * once all three flags are set. Results leave by signals, so receivers must be connected before
 * the event loop delivers the replies.
 */
#include "checkserverjob.h"

#include "account.h"
#include "configfile.h"
#include "creds/httpcredentials.h"
#include "networkjobs.h"
#include "utility.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSslConfiguration>

Q_LOGGING_CATEGORY(lcCheckServerJob, "corvath.sync.networkjob.checkserver", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCheckRedirectCostFreeUrlJob, "corvath.sync.networkjob.checkredirectcostfreeurl", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDetermineAuthTypeJob, "corvath.sync.networkjob.determineauthtype", QtInfoMsg)

namespace TLN {

namespace {
// The folder name ends in a slash, so the two strings joined give "corvath/status.php".
const QString statusphpC = QStringLiteral("status.php");
const QString corvathDirC = QStringLiteral("corvath/");
// Thirty seconds, set on each of the three login probes separately.
constexpr int authProbeTimeoutMsec = 30000;

/// Keeps the TLS details of a reply in the account, where the user can look at them.
void mergeSslConfigurationForSslButton(const QSslConfiguration &config, const AccountPtr &account)
{
    // A detail is replaced only when this reply has one, so a reply without a chain, cipher or
    // ticket leaves what an earlier reply stored. CheckServerJob merges at three moments because a
    // session ticket may arrive only after the handshake is over.
    if (config.peerCertificateChain().length() > 0)
        account->_peerCertificateChain = config.peerCertificateChain();
    if (!config.sessionCipher().isNull())
        account->_tlsCipher = config.sessionCipher();
    if (config.sessionTicket().length() > 0)
        account->_tlsResumptionTicket = config.sessionTicket();
}

/// A permanent redirect may move the server address only on the same host, keeping or
/// raising the security of the scheme: whoever answers the status document must not be able
/// to send the account to a host of their choice or strip its TLS.
/// Only a reply that came over TLS has a TLS configuration worth reading: asking any other for
/// one loads the TLS back end for nothing.
bool cameOverTls(const QNetworkReply *reply)
{
    // This is the URL the reply ended at, not the one first requested: an http request that was
    // redirected to https counts as TLS.
    return reply->url().scheme() == QLatin1String("https");
}

// Host names are compared without regard to case. With an equal host, http to http, https to https
// and http to https pass, while https to http is refused.
bool mayMoveServerUrl(const QUrl &from, const QUrl &to)
{
    if (from.host().compare(to.host(), Qt::CaseInsensitive) != 0)
        return false;
    const QString fromScheme = from.scheme().toLower();
    const QString toScheme = to.scheme().toLower();
    return fromScheme == toScheme || (fromScheme == QLatin1String("http") && toScheme == QLatin1String("https"));
}

} // namespace

// The status document

CheckServerJob::CheckServerJob(AccountPtr account, QObject *parent)
    : AbstractNetworkJob(account, statusphpC, parent)
{
    setIgnoreCredentialFailure(true);
    setWholeRequestDeadline(true);
    connect(this, &AbstractNetworkJob::redirected, this, &CheckServerJob::slotRedirected);
}

// Runs a second time when finished() falls back to the sub-folder. path() then holds the new path,
// and the address starts again from the account's, so whatever redirects taught during the first
// attempt is dropped.
void CheckServerJob::start()
{
    _serverUrl = account()->url();
    QNetworkReply *newReply = sendRequest("GET", Utility::concatUrlPath(_serverUrl, path()));
    connect(newReply, &QNetworkReply::metaDataChanged, this, &CheckServerJob::metaDataChangedSlot);
    connect(newReply, &QNetworkReply::encrypted, this, &CheckServerJob::encryptedSlot);
    // A status document is small; a peer that sends without end is not a server of ours.
    connect(newReply, &QNetworkReply::downloadProgress, this, [newReply](qint64 received, qint64) {
        // The bytes that actually arrived are counted, so the limit also holds for a reply that
        // announces no length or a wrong one. The isRunning() test keeps a reply that is already
        // complete from being aborted; finished() checks its size again.
        if (received > MaxStatusDocumentSize && newReply->isRunning()) {
            qCWarning(lcCheckServerJob) << "status.php is larger than" << MaxStatusDocumentSize << "bytes, giving up";
            newReply->abort();
        }
    });
    AbstractNetworkJob::start();
}

// timeout() is emitted only while the reply is still running. Deletion is deferred, so the
// receivers of the signal still find the job alive, but nobody may keep a pointer to it
// afterwards.
void CheckServerJob::onTimedOut()
{
    qCWarning(lcCheckServerJob) << "TIMEOUT";
    if (reply() && reply()->isRunning()) {
        Q_EMIT timeout(reply()->url());
    } else if (!reply()) {
        qCWarning(lcCheckServerJob) << "Timeout even there was no reply?";
    }
    deleteLater();
}

// A missing key, or a value that is not a string, gives an empty string.
QString CheckServerJob::version(const QJsonObject &info)
{
    return info.value(QLatin1String("version")).toString();
}

QString CheckServerJob::versionString(const QJsonObject &info)
{
    return info.value(QLatin1String("versionstring")).toString();
}

// Only a JSON true counts: a missing key or the text "true" gives false. finished() reports a
// server as soon as the key exists, so a receiver of instanceFound() needs this to learn its
// value.
bool CheckServerJob::installed(const QJsonObject &info)
{
    return info.value(QLatin1String("installed")).toBool();
}

// Needs no cameOverTls() test, since Qt emits encrypted() only after a TLS handshake.
void CheckServerJob::encryptedSlot()
{
    mergeSslConfigurationForSslButton(reply()->sslConfiguration(), account());
}

// Runs when the reply's headers are in, before finished(), so the account has the TLS
// configuration by the time the result is reported.
void CheckServerJob::metaDataChangedSlot()
{
    if (!cameOverTls(reply()))
        return;
    account()->setSslConfiguration(reply()->sslConfiguration());
    mergeSslConfigurationForSslButton(reply()->sslConfiguration(), account());
}

void CheckServerJob::slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount)
{
    const int httpCode = httpStatusOf(reply);
    const QString path = targetUrl.path(QUrl::FullyDecoded);
    const QString suffix = QLatin1Char('/') + statusphpC;

    // Only an unbroken chain of permanent redirects tells where the server really lives.
    if ((httpCode != 301 && httpCode != 308) || redirectCount != _permanentRedirects || !path.endsWith(suffix))
        return;

    if (!mayMoveServerUrl(_serverUrl, targetUrl)) {
        qCWarning(lcCheckServerJob) << "status.php was permanently redirected to"
                                    << targetUrl.toDisplayString(QUrl::RemoveUserInfo)
                                    << "which is another host or a less secure scheme; keeping" << _serverUrl;
        return;
    }

    _serverUrl = targetUrl;
    // Cutting the suffix leaves the folder: "/cloud/status.php" has 17 characters and
    // "/status.php" 11, so the first 6, "/cloud", remain. The path was read fully decoded and must
    // be set in decoded mode, or a literal percent sign in a folder name would be taken for the
    // start of an escape.
    _serverUrl.setPath(path.left(path.size() - suffix.size()), QUrl::DecodedMode);
    qCInfo(lcCheckServerJob) << "status.php was permanently redirected to"
                             << targetUrl.toDisplayString(QUrl::RemoveUserInfo) << "new server url is" << _serverUrl;
    ++_permanentRedirects;
}

// Returns false only when a second request has just been sent; the other ways through emit either
// instanceFound() or instanceNotFound() exactly once and return true.
bool CheckServerJob::finished()
{
    // This only writes a warning; the result does not depend on the ticket.
    if (reply()->request().url().scheme() == QLatin1String("https")
        && reply()->sslConfiguration().sessionTicket().isEmpty() && reply()->error() == QNetworkReply::NoError) {
        qCWarning(lcCheckServerJob)
            << "No SSL session identifier / session ticket is used, this might impact sync performance negatively.";
    }

    if (cameOverTls(reply()))
        mergeSslConfigurationForSslButton(reply()->sslConfiguration(), account());

    // The server may be installed in a sub-folder of the host.
    if (reply()->error() == QNetworkReply::ContentNotFoundError && !_subdirFallback) {
        // The flag is set before start(), so a 404 for the sub-folder as well is reported as no
        // instance instead of starting another round.
        _subdirFallback = true;
        setPath(corvathDirC + statusphpC);
        start();
        qCInfo(lcCheckServerJob) << "Retrying with" << reply()->url().toDisplayString(QUrl::RemoveUserInfo);
        return false;
    }

    // One byte more than the limit is asked for, to tell a full-size document from a longer one:
    // 1048576 bytes pass, 1048577 are refused. Peeking leaves the data in the reply, so a receiver
    // of instanceNotFound() can still read it.
    const QByteArray body = reply()->peek(MaxStatusDocumentSize + 1);
    const int httpStatus = httpStatusOf(reply());
    if (body.isEmpty() || httpStatus != 200) {
        qCWarning(lcCheckServerJob) << "error: status.php replied " << httpStatus << body.left(4096);
        Q_EMIT instanceNotFound(reply());
    } else if (body.size() > MaxStatusDocumentSize) {
        qCWarning(lcCheckServerJob) << "status.php from server is larger than" << MaxStatusDocumentSize << "bytes"
                                    << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo);
        Q_EMIT instanceNotFound(reply());
    } else {
        QJsonParseError error;
        const auto status = QJsonDocument::fromJson(body, &error);
        // empty or invalid response
        if (error.error != QJsonParseError::NoError || status.isNull()) {
            qCWarning(lcCheckServerJob) << "status.php from server is not valid JSON!" << body.left(4096)
                                        << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                                        << error.errorString();
        }

        qCInfo(lcCheckServerJob) << "status.php returns: " << status << " " << reply()->error()
                                 << " Reply: " << reply();
        if (status.object().contains(QLatin1String("installed"))) {
            Q_EMIT instanceFound(_serverUrl, status.object());
        } else {
            qCWarning(lcCheckServerJob) << "No proper answer on "
                                        << reply()->url().toDisplayString(QUrl::RemoveUserInfo);
            Q_EMIT instanceNotFound(reply());
        }
    }
    return true;
}

// The redirect check

CheckRedirectCostFreeUrlJob::CheckRedirectCostFreeUrlJob(const AccountPtr &account, QObject *parent)
    : AbstractNetworkJob(account, statusphpC, parent)
{
    setIgnoreCredentialFailure(true);
}

void CheckRedirectCostFreeUrlJob::start()
{
    // With redirects not followed, finished() sees the status of the redirect itself rather than
    // that of its target.
    setFollowRedirects(false);
    sendRequest("GET", Utility::concatUrlPath(account()->url(), QStringLiteral("/index.php/204")));
    AbstractNetworkJob::start();
}

bool CheckRedirectCostFreeUrlJob::finished()
{
    const int statusCode = httpStatusOf(reply());
    // The range only decides whether a redirect is logged; jobFinished() carries the status
    // whatever it is.
    if (statusCode >= 301 && statusCode <= 307) {
        const auto redirectionTarget = reply()->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        qCDebug(lcCheckRedirectCostFreeUrlJob)
            << "Redirecting cost-free URL" << reply()->url().toDisplayString(QUrl::RemoveUserInfo) << " to"
            << redirectionTarget.toDisplayString(QUrl::RemoveUserInfo);
    }
    Q_EMIT jobFinished(statusCode);
    return true;
}

void CheckRedirectCostFreeUrlJob::onTimedOut()
{
    qCDebug(lcCheckRedirectCostFreeUrlJob) << "TIMEOUT";
    if (reply() && reply()->isRunning()) {
        Q_EMIT timeout(reply()->url());
    } else if (!reply()) {
        qCDebug(lcCheckRedirectCostFreeUrlJob) << "Timeout without a reply?";
    }
    AbstractNetworkJob::onTimedOut();
}

// The login method

DetermineAuthTypeJob::DetermineAuthTypeJob(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _forceLoginV2(ConfigFile().forceLoginV2())
{ }

// Call once per object: the done flags are never cleared, and the object deletes itself after
// reporting.
void DetermineAuthTypeJob::start()
{
    qCInfo(lcDetermineAuthTypeJob) << "Determining auth type for" << _account->davUrl();

    QNetworkRequest req;
    // The GET and PROPFIND probes must see how the server treats a request without any
    // credentials: none added by the access manager, none stored or cached offered.
    req.setAttribute(HttpCredentials::DontAddCredentialsAttribute, true);
    req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);

    // A server that answers the bare GET with a Basic or Bearer challenge insists on that login.
    auto get = _account->sendRequest("GET", _account->url(), req);
    auto propfind = _account->sendRequest("PROPFIND", _account->davUrl(), req);
    // The capabilities tell whether the server only offers the older web login.
    auto oldFlowRequired = new JsonApiJob(_account, QStringLiteral("/ocs/v2.php/cloud/capabilities"), this);

    get->setTimeout(authProbeTimeoutMsec);
    propfind->setTimeout(authProbeTimeoutMsec);
    oldFlowRequired->setTimeout(authProbeTimeoutMsec);
    get->setIgnoreCredentialFailure(true);
    propfind->setIgnoreCredentialFailure(true);
    oldFlowRequired->setIgnoreCredentialFailure(true);

    connect(get, &SimpleNetworkJob::finishedSignal, this, [this, get]() {
        const auto reply = get->reply();
        const auto wwwAuthenticateHeader = reply->rawHeader("WWW-Authenticate");
        if (reply->error() == QNetworkReply::AuthenticationRequiredError
            && (wwwAuthenticateHeader.startsWith("Basic") || wwwAuthenticateHeader.startsWith("Bearer"))) {
            // checkAllDone() only asks whether this result is Basic, which then overrides every
            // other rule. A Bearer challenge is stored as Basic too, and any other outcome, a
            // network error included, leaves the choice to the other rules.
            _resultGet = Basic;
        } else {
            _resultGet = LoginFlowV2;
        }
        _getDone = true;
        checkAllDone();
    });

    connect(propfind, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        auto authChallenge = reply->rawHeader("WWW-Authenticate").toLower();
        if (authChallenge.isEmpty()) {
            qCWarning(lcDetermineAuthTypeJob) << "Did not receive WWW-Authenticate reply to auth-test PROPFIND";
        } else {
            qCWarning(lcDetermineAuthTypeJob)
                << "Unknown WWW-Authenticate reply to auth-test PROPFIND:" << authChallenge;
        }
        // The challenge is only logged. The result is Basic in either case and serves as the
        // starting value in checkAllDone(), which stands for servers older than version 12.
        _resultPropfind = Basic;
        _propfindDone = true;
        checkAllDone();
    });

    connect(oldFlowRequired, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int statusCode) {
        if (statusCode == 200) {
            _resultCapabilities = LoginFlowV2;

            // A level missing from the document turns into an empty object, so the lookup ends in
            // Undefined instead of failing, and LoginFlowV2 stays. Only a "desktoplogin" of 1
            // without the forced setting gives WebViewFlow, the one value from here that changes
            // the outcome.
            const auto data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
            const auto gs
                = data.toObject().value(QStringLiteral("capabilities")).toObject().value(QStringLiteral("globalscale"));
            if (gs != QJsonValue::Undefined) {
                const auto flow = gs.toObject().value(QStringLiteral("desktoplogin"));
                if (flow != QJsonValue::Undefined && flow.toInt() == 1) {
                    if (!_forceLoginV2) {
                        _resultCapabilities = WebViewFlow;
                    } else {
                        qCWarning(lcDetermineAuthTypeJob)
                            << "Server only supports flow1, but this client was configured to only use flow2";
                    }
                }
            }
        } else {
            // Without capabilities there is no web login to offer.
            _resultCapabilities = Basic;
        }
        _capabilitiesDone = true;
        checkAllDone();
    });

    // Started last, when all three handlers are connected; the other two requests were already
    // launched through the account.
    oldFlowRequired->start();
}

void DetermineAuthTypeJob::checkAllDone()
{
    // Do not conclude before all three probes have answered.
    if (!_getDone || !_propfindDone || !_capabilitiesDone)
        return;

    // Without the forced setting, version 11 keeps Basic, version 15 gets WebViewFlow and version
    // 16 LoginFlowV2. Version 16 with "desktoplogin" 1 goes back to WebViewFlow, and a Basic or
    // Bearer challenge to the GET turns any of these into Basic. The order of the tests is the
    // ranking, so moving one changes the result.
    auto result = _resultPropfind;

    // Newer servers offer the web logins; each later rule outranks the earlier ones.
    if (_account->serverVersionInt() >= Account::makeServerVersion(12, 0, 0))
        result = _forceLoginV2 ? LoginFlowV2 : WebViewFlow;

    if (_account->serverVersionInt() >= Account::makeServerVersion(16, 0, 0))
        result = LoginFlowV2;

    if (_resultCapabilities == WebViewFlow)
        result = _forceLoginV2 ? LoginFlowV2 : WebViewFlow;

    if (_resultGet == Basic)
        result = Basic;

    qCInfo(lcDetermineAuthTypeJob) << "Auth type for" << _account->davUrl() << "is" << result;
    Q_EMIT authType(result);
    deleteLater();
}

} // namespace TLN
