#include "accountstate.h"

#include "account.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "networkjobs.h"
#include "pushnotifications.h"
#include "remotewipe.h"
#include "termsofservicechecker.h"
#include "tray/ocsnavigationappsjob.h"
#include "userstatusconnector.h"
#include "utility.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSettings>
#include <QSslConfiguration>

Q_LOGGING_CATEGORY(lcAccountState, "corvath.gui.account.state", QtInfoMsg)

namespace TLN {

namespace {
constexpr int ConnectionCheckIntervalMsec = 62000;
constexpr int MaxRetryDelayMsec = 496000;
constexpr int MaintenanceDelayBaseMsec = 60000;
constexpr int MaintenanceDelayRangeMsec = 240000;
} // namespace

AccountState::AccountState(AccountPtr account)
    : _account(account)
    , _termsOfServiceChecker(std::make_unique<TermsOfServiceChecker>(account))
    , _remoteWipe(std::make_unique<RemoteWipe>(account))
    , _maintenanceToConnectedDelay(
          MaintenanceDelayBaseMsec + int(QRandomGenerator::global()->generate() % MaintenanceDelayRangeMsec))
{
    qRegisterMetaType<AccountState *>("AccountState*");

    connect(account.data(), &Account::invalidCredentials, this, &AccountState::slotHandleRemoteWipeCheck);
    connect(account.data(), &Account::credentialsFetched, this, &AccountState::slotCredentialsFetched);
    connect(account.data(), &Account::credentialsAsked, this, &AccountState::slotCredentialsAsked);
    connect(account.data(), &Account::pushNotificationsReady, this, &AccountState::slotPushNotificationsReady);
    connect(account.data(), &Account::serverUserStatusChanged, this, &AccountState::slotServerUserStatusChanged);
    connect(account.data(), &Account::termsOfServiceNeedToBeChecked, _termsOfServiceChecker.get(),
        &TermsOfServiceChecker::start);
    connect(_termsOfServiceChecker.get(), &TermsOfServiceChecker::done, this, &AccountState::onTermsOfServiceChecked);

    connect(this, &AccountState::isConnectedChanged, this, [this] {
        if (isConnected())
            fetchNavigationApps();
    });

    _checkConnectionTimer.setInterval(ConnectionCheckIntervalMsec);
    connect(&_checkConnectionTimer, &QTimer::timeout, this, &AccountState::slotCheckConnection);
    _checkConnectionTimer.start();

    _checkServerAvailibilityTimer.setInterval(ConnectionCheckIntervalMsec);
    connect(&_checkServerAvailibilityTimer, &QTimer::timeout, this, &AccountState::slotCheckServerAvailibility);
    _checkServerAvailibilityTimer.start();

    QTimer::singleShot(0, this, &AccountState::slotCheckConnection);
}

AccountState::~AccountState()
{
    qDeleteAll(_apps);
}

QString AccountState::stateString(State state)
{
    switch (state) {
    case SignedOut:
        return tr("Signed out");
    case Disconnected:
        return tr("Disconnected");
    case Connected:
        return tr("Connected");
    case ServiceUnavailable:
        return tr("Service unavailable");
    case RedirectDetected:
        return tr("Redirect detected");
    case MaintenanceMode:
        return tr("Maintenance mode");
    case NetworkError:
        return tr("Network error");
    case ConfigurationError:
        return tr("Configuration error");
    case AskingCredentials:
        return tr("Asking Credentials");
    case NeedToSignTermsOfService:
        return tr("Need the user to accept the terms of service");
    }
    return tr("Unknown account state");
}

std::chrono::milliseconds AccountState::connectionRetryDelay(int retryCount)
{
    const qint64 delay = qBound(qint64(ConnectionCheckIntervalMsec), qint64(retryCount) * ConnectionCheckIntervalMsec,
        qint64(MaxRetryDelayMsec));
    return std::chrono::milliseconds(delay);
}

void AccountState::setState(State state)
{
    if (_state != state) {
        qCInfo(lcAccountState) << "AccountState state change: " << stateString(_state) << "->" << stateString(state);
        const State oldState = _state;
        _state = state;

        if (_state == SignedOut) {
            _connectionStatus = ConnectionValidator::Undefined;
        } else if (oldState == SignedOut && _state == Disconnected) {
            checkConnectivity();
        } else if (_state == ServiceUnavailable || _state == RedirectDetected) {
            // The running check no longer decides; its result is still handled when it comes.
            _connectionValidator.clear();
            checkConnectivity();
        }
        if (oldState == Connected || _state == Connected)
            Q_EMIT isConnectedChanged();
        if (_state == Connected)
            _retryCount = 0;
    }
    Q_EMIT stateChanged(_state);
}

void AccountState::signIn()
{
    if (_state != SignedOut)
        return;
    _waitingForNewCredentials = false;
    setState(Disconnected);
}

void AccountState::trySignIn()
{
    if (!isSignedOut() || !_account)
        return;
    _account->resetRejectedCertificates();
    signIn();
}

void AccountState::signOutByUi()
{
    if (auto creds = _account->credentials())
        creds->forgetSensitiveData();
    _account->clearCookieJar();
    setState(SignedOut);
}

void AccountState::freshConnectionAttempt()
{
    if (isConnected())
        setState(Disconnected);
    checkConnectivity();
}

void AccountState::tagLastSuccessfulEtagRequest(const QDateTime &tp)
{
    _timeOfLastETagCheck = tp;
}

std::unique_ptr<QSettings> AccountState::settings()
{
    std::unique_ptr<QSettings> settings(ConfigFile::settingsWithGroup(QStringLiteral("Accounts")));
    settings->beginGroup(_account->id());
    return settings;
}

void AccountState::checkConnectivity()
{
    qCInfo(lcAccountState) << "check connectivity";
    if (isSignedOut() || _waitingForNewCredentials)
        return;

    if (_connectionValidator) {
        qCWarning(lcAccountState) << "ConnectionValidator already running, ignoring" << _account->displayName();
        return;
    }

    AbstractCredentials *creds = _account->credentials();
    if (creds && !creds->wasFetched()) {
        _waitingForNewCredentials = true;
        creds->fetchFromKeychain();
        return;
    }

    const qint64 pollSeconds = ConfigFile().remotePollInterval().count() / 1000;
    const qint64 elapsedSeconds
        = _timeOfLastETagCheck.isValid() ? _timeOfLastETagCheck.secsTo(QDateTime::currentDateTimeUtc()) : 0;
    if (isConnected() && _timeOfLastETagCheck.isValid() && pollSeconds >= elapsedSeconds) {
        qCDebug(lcAccountState) << _account->displayName() << "The last ETag check succeeded within the last "
                                << pollSeconds << "s (" << elapsedSeconds << "s). No connection check needed!";
        return;
    }

    auto validator = new ConnectionValidator(AccountStatePtr(this), _connectionErrors);
    _connectionErrors.clear();
    _connectionValidator = validator;
    connect(validator, &ConnectionValidator::connectionResult, this, &AccountState::slotConnectionValidatorResult);
    if (isConnected() || _state == NeedToSignTermsOfService) {
        validator->checkAuthentication();
    } else {
        _account->resetNetworkAccessManager();
        _account->setSslConfiguration(QSslConfiguration::defaultConfiguration());
        validator->checkServerAndAuth();
    }
}

void AccountState::slotCheckConnection()
{
    if (_lastCheckConnectionTimer.isValid()) {
        const auto delay = connectionRetryDelay(_retryCount);
        const qint64 elapsed = _lastCheckConnectionTimer.elapsed();
        if (elapsed < delay.count()) {
            qCInfo(lcAccountState) << "timer has not expired: do not check now" << elapsed << delay.count();
            return;
        }
    }
    const bool pushReady = _account->pushNotifications() && _account->pushNotifications()->isReady();
    if (!isSignedOut()) {
        if (_state != ConfigurationError && _state != AskingCredentials && !pushReady)
            checkConnectivity();
    } else if (_lastConnectionValidatorStatus == ConnectionValidator::SslError) {
        qCWarning(lcAccountState)
            << "Account is signed out due to SSL Handshake error. Going to perform a sign-in attempt...";
        trySignIn();
    }
}

void AccountState::slotCheckServerAvailibility()
{
    if (_state == Connected || _state == SignedOut || _state == MaintenanceMode || _state == AskingCredentials) {
        qCInfo(lcAccountState) << "Skipping server availability check for account" << _account->davUser()
                               << "with state" << int(_state);
        return;
    }
    qCInfo(lcAccountState) << "Checking server availability for account" << _account->davUser();
    auto job = _account->sendRequest("GET", Utility::concatUrlPath(_account->url(), QStringLiteral("/index.php/204")));
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        if (httpStatusOf(reply) != 204)
            return;
        qCInfo(lcAccountState) << "Server is now available for account" << _account->davUser();
        _lastCheckConnectionTimer.invalidate();
        _retryCount = 0;
        QMetaObject::invokeMethod(this, &AccountState::slotCheckConnection, Qt::QueuedConnection);
    });
}

void AccountState::retryStep()
{
    ++_retryCount;
    qCInfo(lcAccountState) << "connection retry count" << _retryCount;
    _lastCheckConnectionTimer.start();
}

void AccountState::slotConnectionValidatorResult(ConnectionValidator::Status status, const QStringList &errors)
{
    if (isSignedOut()) {
        qCWarning(lcAccountState) << "Signed out, ignoring" << status << _account->url().toString();
        return;
    }
    const ConnectionValidator::Status previousStatus = _lastConnectionValidatorStatus;
    _lastConnectionValidatorStatus = status;

    if (status == ConnectionValidator::Connected
        && (_connectionStatus == ConnectionValidator::StatusRedirect
            || _connectionStatus == ConnectionValidator::ServiceUnavailable
            || _connectionStatus == ConnectionValidator::MaintenanceMode)) {
        if (!_maintenanceToConnectedTime.isValid()) {
            qCInfo(lcAccountState) << "AccountState reconnection: delaying for" << _maintenanceToConnectedDelay << "ms";
            _maintenanceToConnectedTime.start();
            QTimer::singleShot(_maintenanceToConnectedDelay + 100, this, &AccountState::checkConnectivity);
            return;
        }
        if (_maintenanceToConnectedTime.elapsed() < _maintenanceToConnectedDelay) {
            qCInfo(lcAccountState) << "AccountState reconnection: only" << _maintenanceToConnectedTime.elapsed()
                                   << "ms have passed";
            return;
        }
    }

    if (_connectionStatus != status) {
        qCInfo(lcAccountState) << "AccountState connection status change: " << _connectionStatus << "->" << status;
        _connectionStatus = status;
        Q_EMIT stateChanged(_state);
    }
    _connectionErrors = errors;

    switch (status) {
    case ConnectionValidator::Connected:
        if (_state != Connected) {
            setState(Connected);
            qCInfo(lcAccountState) << "reset retry count";
            _retryCount = 0;
            _lastCheckConnectionTimer.start();
            fetchNavigationApps();
            _account->trySetupPushNotifications();
        }
        break;
    case ConnectionValidator::Undefined:
    case ConnectionValidator::NotConfigured:
        setState(Disconnected);
        retryStep();
        break;
    case ConnectionValidator::ServerVersionMismatch:
        setState(ConfigurationError);
        break;
    case ConnectionValidator::CredentialsNotReady:
    case ConnectionValidator::CredentialsWrong:
        handleInvalidCredentials();
        break;
    case ConnectionValidator::SslError:
        setState(SignedOut);
        break;
    case ConnectionValidator::StatusNotFound:
    case ConnectionValidator::Timeout:
        setState(NetworkError);
        retryStep();
        break;
    case ConnectionValidator::StatusRedirect:
        _maintenanceToConnectedTime.invalidate();
        setState(RedirectDetected);
        break;
    case ConnectionValidator::ServiceUnavailable:
        _maintenanceToConnectedTime.invalidate();
        setState(ServiceUnavailable);
        break;
    case ConnectionValidator::MaintenanceMode:
        _maintenanceToConnectedTime.invalidate();
        setState(MaintenanceMode);
        break;
    case ConnectionValidator::NeedToSignTermsOfService:
        setState(NeedToSignTermsOfService);
        break;
    }

    if ((previousStatus == ConnectionValidator::NeedToSignTermsOfService && status == ConnectionValidator::Connected)
        || (status == ConnectionValidator::NeedToSignTermsOfService
            && previousStatus != ConnectionValidator::NeedToSignTermsOfService)) {
        Q_EMIT termsOfServiceChanged(
            _account, status == ConnectionValidator::NeedToSignTermsOfService ? NeedToSignTermsOfService : Connected);
    }
}

void AccountState::handleInvalidCredentials()
{
    if (isSignedOut() || _waitingForNewCredentials)
        return;
    if (!_account->credentials()) {
        setState(SignedOut);
        return;
    }
    qCInfo(lcAccountState) << "Invalid credentials for" << _account->url().toString() << "asking user";
    _waitingForNewCredentials = true;
    setState(AskingCredentials);
    if (auto creds = _account->credentials()) {
        _refusedPassword = creds->ready() ? creds->password() : QString();
        if (creds->ready())
            creds->invalidateToken();
        creds->askFromUser();
    }
}

void AccountState::slotCredentialsFetched(AbstractCredentials *)
{
    qCInfo(lcAccountState) << "Fetched credentials for" << _account->url().toString() << "attempting to connect";
    _waitingForNewCredentials = false;
    checkConnectivity();
}

void AccountState::slotCredentialsAsked(AbstractCredentials *creds)
{
    const bool ready = creds && creds->ready();
    qCInfo(lcAccountState) << "Credentials asked for" << _account->url().toString() << "are they ready?" << ready;
    _waitingForNewCredentials = false;
    if (!ready) {
        setState(SignedOut);
        return;
    }
    const bool unchanged = !_refusedPassword.isEmpty() && creds->password() == _refusedPassword;
    _refusedPassword.clear();
    if (unchanged) {
        // Nobody gave new credentials: checking again at once would only be refused again, in a
        // loop as fast as the server answers. The account waits for a new login.
        qCInfo(lcAccountState) << "Credentials unchanged after asking, waiting for a new login"
                               << _account->url().toString();
        setState(SignedOut);
        return;
    }
    if (_connectionValidator) {
        _connectionValidator->deleteLater();
        _connectionValidator.clear();
    }
    checkConnectivity();
}

void AccountState::slotHandleRemoteWipeCheck()
{
    // One refused request proves little: the stored password stays until the server has said
    // whether a wipe is ordered and, if not, the user was asked. The wipe check then hands over
    // to handleInvalidCredentials.
    if (isSignedOut() || _waitingForNewCredentials || _state == AskingCredentials)
        return;
    qCInfo(lcAccountState) << "Invalid credentials for" << _account->url().toString()
                           << "checking for remote wipe request";
    setState(AskingCredentials);
}

void AccountState::onTermsOfServiceChecked()
{
    if (_termsOfServiceChecker->needToSign())
        slotConnectionValidatorResult(ConnectionValidator::NeedToSignTermsOfService, {});
}

AccountApp *AccountState::findApp(const QString &appId) const
{
    if (appId.isEmpty())
        return nullptr;
    for (AccountApp *app : _apps) {
        if (app->id() == appId)
            return app;
    }
    return nullptr;
}

void AccountState::fetchNavigationApps()
{
    auto job = new OcsNavigationAppsJob(_account);
    job->addRawHeader("If-None-Match", _navigationAppsEtagResponseHeader);
    connect(job, &OcsNavigationAppsJob::appsJobFinished, this, &AccountState::slotNavigationAppsFetched);
    connect(job, &OcsJob::etagResponseHeaderReceived, this, &AccountState::slotEtagResponseHeaderReceived);
    connect(job, &OcsJob::ocsError, this, &AccountState::slotOcsError);
    job->getNavigationApps();
}

void AccountState::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    if (statusCode != 200)
        return;
    qCDebug(lcAccountState) << "New navigation apps ETag Response Header received " << value;
    _navigationAppsEtagResponseHeader = value;
}

void AccountState::slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode)
{
    if (!_account)
        return;
    if (statusCode == 304) {
        qCWarning(lcAccountState) << "Status code " << statusCode << " Not Modified - No new navigation apps.";
        return;
    }
    qDeleteAll(_apps);
    _apps.clear();
    if (!reply.isEmpty()) {
        const QJsonArray navLinks
            = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray();
        for (const QJsonValue &value : navLinks) {
            const QJsonObject navLink = value.toObject();
            _apps.append(new AccountApp(navLink.value(QLatin1String("name")).toString(),
                QUrl(navLink.value(QLatin1String("href")).toString()), navLink.value(QLatin1String("id")).toString(),
                QUrl(navLink.value(QLatin1String("icon")).toString())));
        }
    }
    Q_EMIT hasFetchedNavigationApps();
}

void AccountState::slotOcsError(int statusCode, const QString &message)
{
    qCDebug(lcAccountState) << "Error " << statusCode << " while fetching new navigation apps: " << message;
}

void AccountState::slotPushNotificationsReady()
{
    if (!isConnected())
        setState(Connected);
}

void AccountState::slotServerUserStatusChanged()
{
    const auto connector = _account->userStatusConnector();
    const bool allowed = !connector || connector->userStatus().state() != UserStatus::OnlineStatus::DoNotDisturb;
    if (allowed == _isDesktopNotificationsAllowed)
        return;
    _isDesktopNotificationsAllowed = allowed;
    Q_EMIT desktopNotificationsAllowedChanged();
}

AccountApp::AccountApp(const QString &name, const QUrl &url, const QString &id, const QUrl &iconUrl, QObject *parent)
    : QObject(parent)
    , _name(name)
    , _url(url)
    , _id(id)
    , _iconUrl(iconUrl)
{ }

} // namespace TLN
