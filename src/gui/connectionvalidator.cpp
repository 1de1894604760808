/*
 * Checks step by step whether an account can be used and emits at most one connectionResult.
 * checkServerAndAuth() settles the proxy, then the steps follow one another: redirect check,
 * server status, an authenticated propfind, capabilities, terms of service, user info and
 * encryption keys. A step is started by the slot that handles the previous success, while a
 * failure goes to reportResult() and ends the chain. _errors collects the texts sent along with
 * the result. If _isCheckingServerAndAuth is not set, checkAuthentication() leads to a result
 * right after the propfind.
 */
#include "connectionvalidator.h"

#include "account.h"
#include "capabilities.h"
#include "accountstate.h"
#include "checkserverjob.h"
#include "clientsideencryption.h"
#include "clientproxy.h"
#include "creds/abstractcredentials.h"
#include "networkjobs.h"
#include "userinfo.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

Q_LOGGING_CATEGORY(lcConnectionValidator, "corvath.sync.connectionvalidator", QtInfoMsg)

namespace TLN {

namespace {
// Set on single jobs, so a whole check can take longer than 57 seconds.
constexpr int TimeoutToUseMsec = 57000;
// The doubled backslashes are C++ escapes: the string itself has single ones, and slotAuthFailed()
// compares the whole name.
const char termsNotSignedExceptionC[] = "PLA\\TermsOfService\\TermsNotSignedException";
} // namespace

// A null account state gives a null account, which checkServerAndAuth() reports as NotConfigured.
// Members are initialised in the order the header declares them, so _account has to stay declared
// before _termsOfServiceChecker, which is built from it.
ConnectionValidator::ConnectionValidator(
    AccountStatePtr accountState, const QStringList &previousErrors, QObject *parent)
    : QObject(parent)
    , _previousErrors(previousErrors)
    , _accountState(accountState)
    , _account(accountState ? accountState->account() : AccountPtr())
    , _termsOfServiceChecker(_account)
{
    connect(&_termsOfServiceChecker, &TermsOfServiceChecker::done, this, &ConnectionValidator::termsOfServiceCheckDone);
}

int ConnectionValidator::minimumServerVersion()
{
    return Account::makeServerVersion(7, 0, 0);
}

void ConnectionValidator::checkServerAndAuth()
{
    if (!_account) {
        _errors << tr("No Corvath account configured");
        // Emitted inside the call, so a caller has to connect to connectionResult before it calls
        // this method.
        reportResult(NotConfigured);
        return;
    }
    qCDebug(lcConnectionValidator) << "Checking server and authentication";
    _isCheckingServerAndAuth = true;

    // The system proxy is looked up in two cases: the account follows the global setting and that
    // is the system default, or the account's own proxy type is DefaultProxy.
    if ((ClientProxy::isUsingSystemDefault()
            && _account->networkProxySetting() == Account::AccountNetworkProxySetting::GlobalProxy)
        || _account->proxyType() == QNetworkProxy::DefaultProxy) {
        qCDebug(lcConnectionValidator) << "Trying to look up system proxy";
        ClientProxy::lookupSystemProxyAsync(_account->url(), this, SLOT(systemProxyLookupDone(QNetworkProxy)));
    } else {
        if (_account->networkAccessManager())
            _account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        QMetaObject::invokeMethod(this, &ConnectionValidator::slotCheckRedirectCostFreeUrl, Qt::QueuedConnection);
    }
}

void ConnectionValidator::systemProxyLookupDone(const QNetworkProxy &proxy)
{
    if (!_account) {
        qCWarning(lcConnectionValidator) << "Bailing out, Account had been deleted";
        return;
    }
    if (proxy.type() != QNetworkProxy::NoProxy)
        qCInfo(lcConnectionValidator) << "Setting QNAM proxy to be system proxy"
                                      << ClientProxy::printQNetworkProxy(proxy);
    else
        qCInfo(lcConnectionValidator) << "No system proxy set by OS";
    if (_account->networkAccessManager())
        _account->networkAccessManager()->setProxy(proxy);
    slotCheckRedirectCostFreeUrl();
}

void ConnectionValidator::slotCheckRedirectCostFreeUrl()
{
    auto job = new CheckRedirectCostFreeUrlJob(_account, this);
    job->setTimeout(TimeoutToUseMsec);
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckRedirectCostFreeUrlJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    connect(job, &CheckRedirectCostFreeUrlJob::jobFinished, this,
        &ConnectionValidator::slotCheckRedirectCostFreeUrlFinished);
    job->start();
}

void ConnectionValidator::slotCheckRedirectCostFreeUrlFinished(int statusCode)
{
    if (statusCode >= 301 && statusCode <= 307) {
        qCInfo(lcConnectionValidator) << "Redirect detected, status" << statusCode;
        reportResult(StatusRedirect);
        return;
    }
    slotCheckServerAndAuth();
}

void ConnectionValidator::slotCheckServerAndAuth()
{
    auto job = new CheckServerJob(_account, this);
    job->setTimeout(TimeoutToUseMsec);
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckServerJob::instanceFound, this, &ConnectionValidator::slotStatusFound);
    connect(job, &CheckServerJob::instanceNotFound, this, &ConnectionValidator::slotNoStatusFound);
    connect(job, &CheckServerJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    job->start();
}

void ConnectionValidator::slotStatusFound(const QUrl &url, const QJsonObject &info)
{
    const QString version = CheckServerJob::version(info);
    qCInfo(lcConnectionValidator) << url << CheckServerJob::versionString(info) << "(" << version << ")";

    if (url != _account->url()) {
        qCInfo(lcConnectionValidator) << "status.php was redirected to" << url.toString();
        _account->setUrl(url);
        Q_EMIT _account->wantsAccountSaved(_account);
    }

    // An empty version is no error here, as the capabilities may supply one later. A failed check
    // has already reported its result, so returning is enough.
    if (!version.isEmpty() && !setAndCheckServerVersion(version))
        return;

    // Goes through QVariant so that text counts too: "true" gives true, "false" and "0" give
    // false, whereas QJsonValue::toBool() gives false for any string.
    if (info.value(QLatin1String("maintenance")).toVariant().toBool()) {
        reportResult(MaintenanceMode);
        return;
    }
    QTimer::singleShot(0, this, &ConnectionValidator::checkAuthentication);
}

void ConnectionValidator::slotNoStatusFound(QNetworkReply *reply)
{
    auto job = qobject_cast<AbstractNetworkJob *>(sender());
    const QString jobError = job ? job->errorString() : reply->errorString();
    qCWarning(lcConnectionValidator) << reply->error() << reply->errorString() << jobError << reply->peek(1024);
    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        reportResult(SslError);
        return;
    }
    if (_account->credentials() && !_account->credentials()->stillValid(reply))
        _errors.append(tr("Authentication error: Either username or password are wrong."));
    else
        _errors.append(jobError);
    reportResult(StatusNotFound);
}

void ConnectionValidator::slotJobTimeout(const QUrl &url)
{
    Q_UNUSED(url);
    _errors.append(tr("Timeout"));
    reportResult(Timeout);
}

void ConnectionValidator::checkAuthentication()
{
    if (!_account || !_account->credentials() || !_account->credentials()->ready()) {
        reportResult(CredentialsNotReady);
        return;
    }
    qCDebug(lcConnectionValidator) << "# Check whether authenticated propfind works.";
    auto job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setTimeout(TimeoutToUseMsec);
    // One property is enough: what matters is whether the request is accepted, and
    // slotAuthSuccess() takes no data from it.
    job->setProperties({ QByteArrayLiteral("getlastmodified") });
    connect(job, &PropfindJob::result, this, &ConnectionValidator::slotAuthSuccess);
    connect(job, &PropfindJob::finishedWithError, this, &ConnectionValidator::slotAuthFailed);
    job->start();
}

// The order of the tests decides the status: a failed SSL handshake first, then refused
// credentials, then other errors by HTTP code. Timeout is also the catch-all: a 500 with
// credentials still valid ends as Timeout, with the job's error text in _errors.
void ConnectionValidator::slotAuthFailed(QNetworkReply *reply)
{
    auto job = qobject_cast<PropfindJob *>(sender());
    if (!reply || !job) {
        reportResult(Timeout);
        return;
    }
    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        _errors << job->errorStringParsingBody();
        reportResult(SslError);
        return;
    }
    if (reply->error() == QNetworkReply::AuthenticationRequiredError
        || (_account->credentials() && !_account->credentials()->stillValid(reply))) {
        qCWarning(lcConnectionValidator) << "******** Password is wrong!" << reply->error() << job->errorString();
        _errors << tr("The provided credentials are not correct");
        reportResult(CredentialsWrong);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        QByteArray body;
        _errors << job->errorStringParsingBody(&body);
        const int httpStatus = httpStatusOf(reply);
        if (httpStatus == 503) {
            // Drops the text just added, so ServiceUnavailable is reported without an error
            // message.
            _errors.clear();
            reportResult(ServiceUnavailable);
            return;
        }
        // A 403 alone is not enough; with another exception name it falls through to Timeout.
        if (httpStatus == 403
            && job->errorStringParsingBodyException(body) == QLatin1String(termsNotSignedExceptionC)) {
            qCInfo(lcConnectionValidator) << "The terms of service need to be signed";
            reportResult(NeedToSignTermsOfService);
            return;
        }
        reportResult(Timeout);
        return;
    }
    reportResult(Timeout);
}

void ConnectionValidator::slotAuthSuccess()
{
    _errors.clear();
    if (!_isCheckingServerAndAuth) {
        reportResult(Connected);
        return;
    }
    auto job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/capabilities"), this);
    job->setTimeout(TimeoutToUseMsec);
    connect(job, &JsonApiJob::jsonReceived, this, &ConnectionValidator::slotCapabilitiesRecieved);
    job->start();
}

void ConnectionValidator::slotCapabilitiesRecieved(const QJsonDocument &json)
{
    const QJsonObject caps = Capabilities::fromOcsReply(json);
    qCInfo(lcConnectionValidator) << "Server capabilities" << caps.keys();
    _account->setCapabilities(caps.toVariantMap());

    const QString serverVersion = Capabilities::serverVersionOf(caps);
    // This also covers a server whose status reply had an empty version.
    if (!serverVersion.isEmpty() && !setAndCheckServerVersion(serverVersion))
        return;

    const QJsonObject directEditing
        = caps.value(QLatin1String("files")).toObject().value(QLatin1String("directEditing")).toObject();
    // Missing keys read as empty objects, so a server without direct editing leads to a call with
    // an empty URL and etag.
    _account->fetchDirectEditors(QUrl(directEditing.value(QLatin1String("url")).toString()),
        directEditing.value(QLatin1String("etag")).toString());

    _termsOfServiceChecker.start();
}

void ConnectionValidator::termsOfServiceCheckDone()
{
    if (_termsOfServiceChecker.needToSign()) {
        reportResult(NeedToSignTermsOfService);
        return;
    }
    auto userInfo = new UserInfo(_accountState.data(), true, true, this);
    connect(userInfo, &UserInfo::fetchedLastInfo, this, &ConnectionValidator::slotUserFetched);
    // A server that answers for another user must not leave the account waiting for a result:
    // the check ends as refused credentials, and the account state asks for new ones.
    connect(userInfo, &UserInfo::authenticatedAsOtherUser, this, [this](UserInfo *info) {
        info->setActive(false);
        info->deleteLater();
        _errors << tr("The provided credentials are not correct");
        reportResult(CredentialsWrong);
    });
    // Activated last, when both handlers are connected, so that no answer can be missed.
    userInfo->setActive(true);
}

void ConnectionValidator::slotUserFetched(UserInfo *userInfo)
{
    if (userInfo) {
        userInfo->setActive(false);
        userInfo->deleteLater();
    }
    // The keys are loaded before the account counts as connected, so that no folder of the
    // account runs without them: a run that cannot decrypt its encrypted folders must leave
    // them out rather than take their files for gone.
    ClientSideEncryption *e2e = _account->e2e();
    // Connected before initialize(), so a finish within that call is caught too. The single-shot
    // connection goes after the first signal, and `this` as context ends it if the validator is
    // destroyed earlier, since the e2e object is obtained from the account.
    connect(e2e, &ClientSideEncryption::initializationFinished, this, [this] { reportResult(Connected); },
        Qt::SingleShotConnection);
    e2e->initialize(nullptr, _account);
}

bool ConnectionValidator::setAndCheckServerVersion(const QString &version)
{
    qCInfo(lcConnectionValidator) << _account->url() << "has server version" << version;
    _account->setServerVersion(version);

    // A version number of 0 is let through instead of being taken for an old server. The
    // comparison is strict, so 7.0.0 itself is accepted.
    if (_account->serverVersionInt() != 0 && _account->serverVersionInt() < minimumServerVersion()) {
        _errors.append(tr("The configured server for this client is too old"));
        _errors.append(tr("Please update to the latest server and restart the client."));
        reportResult(ServerVersionMismatch);
        return false;
    }
    // Both callers are slots run by a job's signal and call this method directly, so sender() is
    // that job. Without such a sender the cast gives null and the HTTP/2 flag is left unchanged.
    if (auto job = qobject_cast<AbstractNetworkJob *>(sender())) {
        if (auto reply = job->reply())
            _account->setHttp2Supported(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
    }
    return true;
}

void ConnectionValidator::reportResult(Status status)
{
    // deleteLater() keeps the object alive until control returns to the event loop, so another
    // slot may still report; the first result stands.
    if (_reported)
        return;
    _reported = true;
    Q_EMIT connectionResult(status, _errors);
    // A retry that fails with the same texts as last time still emits them but does not log them
    // again.
    if (!_errors.isEmpty() && _errors != _previousErrors)
        qCWarning(lcConnectionValidator) << "Connection issues:" << _errors;
    // The validator deletes itself after its result, so a new check needs a new object.
    deleteLater();
}

} // namespace TLN
