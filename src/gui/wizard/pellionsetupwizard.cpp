/*
 * Leads a new account from a typed server address to a registered account with a synced folder.
 * The steps run as a chain of network jobs: slotCheckServer sets up proxy and TLS, CheckServerJob
 * looks for the server, DetermineAuthTypeJob finds the kind of login, slotConnectToPLUrl tries the
 * credentials, and slotCreateLocalAndRemoteFolders prepares both folders. They work on the account
 * held by the wizard dialog, which becomes a managed one only in registerNewAccount. _checkedUrl
 * ties the chain together: it is empty until the server check succeeds, and slotConnectToPLUrl
 * refuses any other server.
 */
#include "wizard/pellionsetupwizard.h"

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "checkserverjob.h"
#include "clientproxy.h"
#include "common/filesystembase.h"
#include "common/utility.h"
#include "common/utility_win.h"
#include "common/vfs.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "creds/credentialsfactory.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "pelliongui.h"
#include "propagateupload.h"
#include "theme.h"
#include "wizard/pellionsetuppage.h"
#include "wizard/pellionwizard.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QTimer>
#include <QUuid>

namespace TLN {

Q_LOGGING_CATEGORY(lcPellionSetupWizard, "corvath.gui.wizard", QtInfoMsg)

namespace {
// A QPointer turns null when the object is destroyed, so a finished wizard never leaves a dangling
// pointer behind the checks below.
QPointer<PellionSetupWizard> runningWizard;

// Used for log lines and messages, because an address can carry a user name and password.
QString withoutUserInfo(const QUrl &url)
{
    return url.toString(QUrl::RemoveUserInfo);
}
} // namespace

PellionSetupWizard::PellionSetupWizard(QObject *parent)
    : QObject(parent)
    , _pellionWizard(new PellionWizard)
    , _remoteFolder()
{
    connect(_pellionWizard, &PellionWizard::determineAuthType, this, &PellionSetupWizard::slotCheckServer);
    connect(_pellionWizard, &PellionWizard::connectToPLUrl, this, &PellionSetupWizard::slotConnectToPLUrl);
    connect(_pellionWizard, &PellionWizard::createLocalAndRemoteFolders, this, &PellionSetupWizard::slotCreateLocalAndRemoteFolders);
    // Queued, so slotAssistantFinished, which closes the dialog and may block in a message box,
    // runs from the event loop and not inside the code that emits the signal.
    connect(_pellionWizard, &PellionWizard::basicSetupFinished, this, &PellionSetupWizard::slotAssistantFinished, Qt::QueuedConnection);
    // The dialog's end also ends this object; the destructor then removes the dialog, which was
    // created without a parent.
    connect(_pellionWizard, &QDialog::finished, this, &QObject::deleteLater);
    connect(_pellionWizard, &PellionWizard::skipFolderConfiguration, this, &PellionSetupWizard::slotSkipFolderConfiguration);
}

PellionSetupWizard::~PellionSetupWizard()
{
    _pellionWizard->deleteLater();
}

void PellionSetupWizard::runWizard(QObject *receiver, const char *member, QWidget *parent)
{
    const QString overrideServerUrl = ConfigFile().overrideServerUrl();
    // A server set in the configuration overrides the theme. Forcing it together with the
    // automatic start makes openForNewAccount begin on the address page, which checks a single
    // fixed server without a click.
    if (!overrideServerUrl.isEmpty()) {
        Theme *theme = Theme::instance();
        theme->setOverrideServerUrl(overrideServerUrl);
        theme->setForceOverrideServerUrl(true);
        theme->setVfsEnabled(ConfigFile().isVfsEnabled());
        theme->setStartLoginFlowAutomatically(true);
    }
    // One wizard at a time: a second call only raises the open one, and its receiver is not
    // connected.
    if (runningWizard) {
        PellionGui::raiseDialog(runningWizard->_pellionWizard);
        return;
    }
    qCInfo(lcPellionSetupWizard) << "Running the account wizard";
    runningWizard = new PellionSetupWizard(parent);
    // The text-based connect is needed since the receiver's slot arrives as a string at run time.
    // It comes before the dialog opens, so no result can be missed.
    connect(runningWizard.data(), SIGNAL(PellionWizardDone(int)), receiver, member);
    connect(runningWizard->_pellionWizard, &PellionWizard::wizardClosed, [] { runningWizard.clear(); });
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->setSyncEnabled(false);
    runningWizard->openForNewAccount();
    // After openForNewAccount, since that raises the wizard above the other windows.
    raiseWaitingDialogs(runningWizard->_pellionWizard);
}

void PellionSetupWizard::raiseWaitingDialogs(const QWidget *wizardWindow)
{
    // A question opened before the wizard (an update ready to install at start-up, say) waits
    // for an answer: the wizard must not cover it.
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *dialog = qobject_cast<QDialog *>(window);
        if (dialog && dialog != wizardWindow && dialog->isVisible() && dialog->isModal())
            dialog->raise();
    }
}

bool PellionSetupWizard::bringWizardToFrontIfVisible()
{
    if (!runningWizard)
        return false;
    PellionGui::raiseDialog(runningWizard->_pellionWizard);
    return true;
}

PellionSetupWizard *PellionSetupWizard::running()
{
    return runningWizard.data();
}

void PellionSetupWizard::openForNewAccount()
{
    AccountPtr account = AccountManager::createAccount();
    // Placeholder credentials until slotConnectToPLUrl sets the ones from the login page.
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
    const Theme *theme = Theme::instance();
    // With several servers the override text is a JSON list for the combo box, not an address, so
    // the account starts without one.
    account->setUrl(QUrl(theme->multipleOverrideServers() ? QString() : theme->overrideServerUrl()));
    _pellionWizard->setAccount(account);
    _pellionWizard->setServerUrl(account->url().toString());
    _remoteFolder = Theme::instance()->defaultServerFolder();
    QString localFolder = Theme::instance()->defaultClientFolder();
    // A plain name is placed under the home folder: "Sync" becomes the home path plus "/Sync". An
    // absolute path stays, and the configured folder wins over both.
    if (QDir(localFolder).isRelative())
        localFolder = QDir::homePath() + QLatin1Char('/') + localFolder;
    const QString overrideDir = ConfigFile().overrideLocalDir();
    _pellionWizard->setProperty("localFolder", overrideDir.isEmpty() ? localFolder : overrideDir);
    _pellionWizard->setRemoteFolder(_remoteFolder);
    const bool startWithTheServer = theme->startLoginFlowAutomatically() && theme->forceOverrideServerUrl()
        && !account->url().isEmpty();
    // Set before restart(), which jumps to the start page.
    _pellionWizard->setStartId(startWithTheServer ? PellionWizard::PageServerAddress : PellionWizard::PageWelcome);
    _pellionWizard->restart();
    _pellionWizard->adjustWizardSize();
    _pellionWizard->open();
    _pellionWizard->raise();
}

void PellionSetupWizard::slotCheckServer(const QString &address)
{
    QUrl url = QUrl::fromUserInput(address);
    if (!address.startsWith(QLatin1String("http://")) && !address.startsWith(QLatin1String("https://")))
        url.setScheme(QStringLiteral("https"));
    // User and password typed into the address belong to the password page, never to the URL.
    url.setUserInfo(QString());
    AccountPtr account = _pellionWizard->account();
    account->setUrl(url);
    account->resetRejectedCertificates();
    // Until this check succeeds slotConnectToPLUrl refuses every login, even for a server checked
    // earlier.
    _checkedUrl.clear();
    _certificateRejected = false;
    account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    // The TLS setup is built anew for each check: system CAs plus those of the imported bundle,
    // and the client certificate if there is one.
    account->setSslConfiguration(QSslConfiguration::defaultConfiguration());
    QSslConfiguration ssl = account->getOrCreateSslConfig();
    if (!_pellionWizard->_clientSslCertificate.isNull()) {
        ssl.setLocalCertificate(_pellionWizard->_clientSslCertificate);
        ssl.setPrivateKey(_pellionWizard->_clientSslKey);
    }
    ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() + _pellionWizard->_clientSslCaCertificates);
    account->setSslConfiguration(ssl);
    // Drops cached connections and authentication data, so that the next request makes a new
    // handshake with the configuration just set.
    account->networkAccessManager()->clearAccessCache();

    // Two ways lead to slotFindServer: by way of the system proxy lookup, which reports to
    // slotSystemProxyLookupDone, or directly with the application's default proxy. The direct way
    // is queued, so it starts after this slot has returned.
    if ((ClientProxy::isUsingSystemDefault()
            && account->networkProxySetting() == Account::AccountNetworkProxySetting::GlobalProxy)
        || account->proxyType() == QNetworkProxy::DefaultProxy) {
        qCInfo(lcPellionSetupWizard) << "Trying to look up system proxy";
        ClientProxy::lookupSystemProxyAsync(account->url(), this, SLOT(slotSystemProxyLookupDone(QNetworkProxy)));
    } else {
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        QMetaObject::invokeMethod(this, &PellionSetupWizard::slotFindServer, Qt::QueuedConnection);
    }
}

void PellionSetupWizard::slotSystemProxyLookupDone(const QNetworkProxy &proxy)
{
    if (proxy.type() == QNetworkProxy::NoProxy)
        qCInfo(lcPellionSetupWizard) << "No system proxy set by OS";
    else
        qCInfo(lcPellionSetupWizard) << "Setting QNAM proxy to be system proxy" << ClientProxy::printQNetworkProxy(proxy);
    _pellionWizard->account()->networkAccessManager()->setProxy(proxy);
    slotFindServer();
}

void PellionSetupWizard::startCheckServerJob(bool second)
{
    AccountPtr account = _pellionWizard->account();
    auto *job = new CheckServerJob(account, this);
    job->setIgnoreCredentialFailure(true);
    job->setTimeout(account->url().scheme() == QLatin1String("https") ? 30000 : 10000);
    connect(job, &CheckServerJob::instanceFound, this, &PellionSetupWizard::slotFoundServer);
    // The flag decides what a miss means. The first job's miss leads to
    // slotFindServerBehindRedirect, which starts the second job, and the second one's miss is
    // final, so a check makes at most two tries. A timeout ends it in either round.
    if (second)
        connect(job, &CheckServerJob::instanceNotFound, this, &PellionSetupWizard::slotNoServerFound);
    else
        connect(job, &CheckServerJob::instanceNotFound, this, &PellionSetupWizard::slotFindServerBehindRedirect);
    connect(job, &CheckServerJob::timeout, this, &PellionSetupWizard::slotNoServerFoundTimeout);
    job->start();
}

void PellionSetupWizard::slotFindServer()
{
    _pellionWizard->account()->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
    startCheckServerJob(false);
}

void PellionSetupWizard::slotFindServerBehindRedirect()
{
    AccountPtr account = _pellionWizard->account();
    SimpleNetworkJob *job = account->sendRequest("GET", account->url());
    // Caps the lookup at two seconds; a shorter timeout of the job is kept.
    job->setTimeout(qMin<qint64>(2000, job->timeoutMsec()));
    // Shared, because the lambda lives on after this function has returned and counts across
    // several signals.
    auto permanentRedirects = QSharedPointer<int>::create(0);
    connect(job, &AbstractNetworkJob::redirected, this, [this, permanentRedirects](QNetworkReply *reply, const QUrl &target, int count) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QUrl current = _pellionWizard->account()->url();
        // Never let a redirect take an encrypted address to plain HTTP.
        const bool downgrade = current.scheme() == QLatin1String("https") && target.scheme() != QLatin1String("https");
        // Only an unbroken run of permanent redirects from the start moves the account. For hops
        // numbered 0, 1, 2 with status 301, 302, 308, hop 0 matches the counter and raises it to
        // 1; hop 1 is temporary and leaves it; hop 2 no longer equals 1, so the last permanent
        // address is ignored.
        if (count == *permanentRedirects && (status == 301 || status == 308) && !downgrade) {
            qCInfo(lcPellionSetupWizard) << "Permanently redirected to" << withoutUserInfo(target);
            _pellionWizard->account()->setUrl(target);
            ++*permanentRedirects;
        }
    });
    // Runs whether or not the address moved; the second job then asks the account's present
    // address.
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this] { startCheckServerJob(true); });
}

void PellionSetupWizard::slotFoundServer(const QUrl &url, const QJsonObject &info)
{
    AccountPtr account = _pellionWizard->account();
    const QString appName = Theme::instance()->appNameGUI();
    _pellionWizard->appendToConfigurationLog(
        tr("<font color=\"green\">Successfully connected to %1: %2 version %3 (%4)</font><br/><br/>")
            .arg(Utility::escape(withoutUserInfo(url)), Utility::escape(appName),
                Utility::escape(CheckServerJob::versionString(info)), Utility::escape(CheckServerJob::version(info))));
    account->setServerVersion(CheckServerJob::version(info));
    // The job may report another address than the one asked, after redirects. A change from https
    // to anything else is refused before _checkedUrl is set, so no login can follow; otherwise the
    // account takes the reported address.
    if (url != account->url()) {
        const bool downgrade = account->url().scheme() == QLatin1String("https") && url.scheme() != QLatin1String("https");
        if (downgrade) {
            showError(tr("The server at %1 redirects to an unencrypted address. The connection was refused.")
                          .arg(Utility::escape(withoutUserInfo(account->url()))),
                false);
            return;
        }
        account->setUrl(url);
        qCInfo(lcPellionSetupWizard) << " was redirected to" << withoutUserInfo(url);
    }
    // slotConnectToPLUrl and slotAuthError compare later addresses with this one.
    _checkedUrl = account->url();
    slotDetermineAuthType();
}

void PellionSetupWizard::slotDetermineAuthType()
{
    auto *job = new DetermineAuthTypeJob(_pellionWizard->account(), this);
    connect(job, &DetermineAuthTypeJob::authType, _pellionWizard, &PellionWizard::setAuthType);
    job->start();
}

void PellionSetupWizard::slotNoServerFound(QNetworkReply *reply)
{
    AccountPtr account = _pellionWizard->account();
    auto *job = qobject_cast<CheckServerJob *>(sender());
    QString message;
    if (account->url().isValid()) {
        message = tr("Failed to connect to %1 at %2:<br/>%3")
                      .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(withoutUserInfo(account->url())),
                          Utility::escape(job ? job->errorString() : (reply ? reply->errorString() : QString())));
    } else {
        message = tr("Invalid URL");
    }
    showError(message, isHttpFallbackAdvised(reply));
    account->resetRejectedCertificates();
}

void PellionSetupWizard::slotNoServerFoundTimeout(const QUrl &url)
{
    // The false at the end keeps the http choice out of a mere timeout.
    showError(tr("Timeout while trying to connect to %1 at %2.")
                  .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(withoutUserInfo(url))),
        false);
}

bool PellionSetupWizard::isHttpFallbackAdvised(QNetworkReply *reply)
{
    // A plain-HTTP server typed without its scheme fails the TLS handshake ("wrong version
    // number"): the retry over HTTP is offered then too. The user still has to take it.
    if (!reply || reply->url().scheme() != QLatin1String("https"))
        return false;
    // These outcomes are not TLS trouble: the host has no address, or the server answered over
    // https. Another scheme would not help.
    switch (reply->error()) {
    case QNetworkReply::NoError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
        return false;
    default:
        break;
    }
    // A server that sends this header demands https, so plain http is not offered for it, whatever
    // the error was.
    return !reply->hasRawHeader("Strict-Transport-Security");
}

bool PellionSetupWizard::isSameServer(const QUrl &checked, const QUrl &candidate)
{
    // Compares scheme, host without regard to case, and port, with a missing port read as 443 or
    // 80: https on "host" equals https on "HOST:443" but not "host:8443". The path is ignored, so
    // a move within the server passes.
    return checked.scheme() == candidate.scheme() && checked.host().compare(candidate.host(), Qt::CaseInsensitive) == 0
        && checked.port(checked.scheme() == QLatin1String("https") ? 443 : 80)
        == candidate.port(candidate.scheme() == QLatin1String("https") ? 443 : 80);
}

void PellionSetupWizard::backToAddressPage()
{
    // Both login pages end on the server's word: after a failure the address page shows why.
    const int page = _pellionWizard->currentId();
    if (page == PellionWizard::PageLoginFlow || page == PellionWizard::PageWebViewLogin)
        _pellionWizard->back();
}

void PellionSetupWizard::showError(const QString &message, bool retryHTTPonly)
{
    _pellionWizard->appendToConfigurationLog(message);
    _pellionWizard->showPageError(message, retryHTTPonly);
}

void PellionSetupWizard::slotConnectToPLUrl(const QString &url)
{
    AccountPtr account = _pellionWizard->account();
    const QUrl target(url);
    qCInfo(lcPellionSetupWizard) << "Connect to url: " << withoutUserInfo(target);
    // The login may name another server than the one the user checked: never send it the
    // credentials.
    if (_checkedUrl.isEmpty() || !isSameServer(_checkedUrl, target)) {
        // Leaves the login page first, so that the error belongs to the address page.
        backToAddressPage();
        showError(tr("The login answered with the server address %1, which is not the server you checked (%2). "
                     "No credentials were sent to it.")
                      .arg(Utility::escape(withoutUserInfo(target)), Utility::escape(withoutUserInfo(_checkedUrl))),
            false);
        return;
    }
    // The web login names the account's address; on the checked server it may only move the path.
    if (_pellionWizard->currentId() == PellionWizard::PageWebViewLogin)
        account->setUrl(target.adjusted(QUrl::RemoveUserInfo));
    if (AbstractCredentials *credentials = _pellionWizard->credentials())
        account->setCredentials(credentials);
    // The secrets reach the keychain only when the account is registered, so a run that ends
    // without an account leaves none behind.
    _userRequestOk = false;
    auto *job = new JsonApiJob(account, QStringLiteral("/ocs/v1.php/cloud/user"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, job, url](const QJsonDocument &json, int statusCode) {
        job->deleteLater();
        // Any status but 100 counts as a failed user request, yet the login goes on: the names are
        // then empty or whatever the answer held, and testPellionConnect decides. The flag matters
        // later, when slotAuthError has to judge a 404.
        _userRequestOk = statusCode == 100;
        if (!_userRequestOk)
            qCWarning(lcPellionSetupWizard) << "Could not fetch username.";
        const QJsonObject data = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
        AccountPtr account = _pellionWizard->account();
        account->setDavUser(data.value(QLatin1String("id")).toString());
        account->setDavDisplayName(data.value(QLatin1String("display-name")).toString());
        // Writes the address into the line edit of the setup page. If the text changes, the known
        // login type is dropped there, and going back means a new check.
        _pellionWizard->setField(QStringLiteral("PLUrl"), url);
        _pellionWizard->appendToConfigurationLog(
            tr("Trying to connect to %1 at %2 …").arg(Theme::instance()->appNameGUI(), withoutUserInfo(QUrl(url))));
        testPellionConnect();
    });
    job->start();
}

void PellionSetupWizard::testPellionConnect()
{
    auto *job = new PropfindJob(_pellionWizard->account(), QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    // Redirects are not followed, so that slotAuthError can compare the target with the checked
    // server before the credentials go there.
    job->setFollowRedirects(false);
    job->setProperties({ QByteArrayLiteral("getlastmodified") });
    connect(job, &PropfindJob::result, _pellionWizard, &PellionWizard::successfulStep);
    connect(job, &PropfindJob::finishedWithError, this, &PellionSetupWizard::slotAuthError);
    job->start();
}

void PellionSetupWizard::slotAuthError()
{
    auto *job = qobject_cast<PropfindJob *>(sender());
    // sender() is null or of another type if the slot is called by hand, and without the job there
    // is no reply to judge.
    if (!job) {
        qCWarning(lcPellionSetupWizard) << "Cannot check for authed redirects. This slot should be invoked from PropfindJob!";
        return;
    }
    QNetworkReply *reply = job->reply();
    AccountPtr account = _pellionWizard->account();
    // The login itself worked here: only the terms are unsigned. The step therefore counts as
    // done, and the pending flag is set before successfulStep so that the wizard can act on it.
    if (reply && reply->error() == QNetworkReply::ContentAccessDenied
        && getExceptionFromReply(reply).first == "PLA\\TermsOfService\\TermsNotSignedException") {
        qCInfo(lcPellionSetupWizard) << "Terms of service not accepted yet!  Will prompt the user in the next step";
        _pellionWizard->setTermsOfServicePending(true);
        _pellionWizard->successfulStep();
        return;
    }
    const QUrl redirect = reply ? reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl() : QUrl();
    QString message;
    if (redirect.isEmpty()) {
        if (reply && reply->error() == QNetworkReply::ContentNotFoundError && _userRequestOk) {
            // Some servers answer 404 on the root; the user request already proved the login.
            _pellionWizard->successfulStep();
            return;
        }
        // Three texts: no reply or a reply without an error means the answer was not usable
        // WebDAV; with credentials still valid the job's own message is shown; a 404 or rejected
        // credentials give the access text with a link.
        if (!reply || reply->error() == QNetworkReply::NoError)
            message = tr("There was an invalid response to an authenticated WebDAV request");
        else if (reply->error() != QNetworkReply::ContentNotFoundError && account->credentials()->stillValid(reply))
            message = job->errorStringParsingBody();
        else
            message = tr("Access forbidden by server. To verify that you have proper access, "
                         "<a href=\"%1\">click here</a> to access the service with your browser.")
                          .arg(Utility::escape(withoutUserInfo(account->url())));
    } else {
        const QUrl target = account->url().resolved(redirect);
        qCInfo(lcPellionSetupWizard) << "Authed request was redirected to" << withoutUserInfo(target);
        const QString expectedSuffix = QLatin1Char('/') + account->davPath();
        // Read fully decoded and written back with DecodedMode, as the two must match: otherwise a
        // percent sign in the path would change its meaning.
        QString path = target.path(QUrl::FullyDecoded);
        // The redirect is accepted only on the checked server and if its path still ends with the
        // DAV path. With "dav/" as DAV path, "/cloud/dav/" ends with "/dav/"; cutting those 5
        // characters leaves "/cloud" as the account's path, and the request is repeated there.
        if (path.endsWith(expectedSuffix) && isSameServer(_checkedUrl, target)) {
            path.chop(expectedSuffix.size());
            QUrl accountUrl = target;
            accountUrl.setPath(path, QUrl::DecodedMode);
            qCInfo(lcPellionSetupWizard) << "Setting account url to" << withoutUserInfo(accountUrl);
            account->setUrl(accountUrl);
            testPellionConnect();
            return;
        }
        message = tr("The authenticated request to the server was redirected to \"%1\". The URL is bad, the server is misconfigured.")
                      .arg(Utility::escape(withoutUserInfo(target)));
    }
    _pellionWizard->raiseWindow();
    if (_pellionWizard->currentId() == PellionWizard::PageLoginFlow)
        _pellionWizard->back();
    // Evaluated after the step back, since currentId() may have just become the address page; on
    // any other page the http choice is not offered.
    const bool retry = _pellionWizard->currentId() == PellionWizard::PageServerAddress && isHttpFallbackAdvised(reply);
    showError(message, retry);
}

QString PellionSetupWizard::remoteFolderPath(const QString &davPath, const QString &remoteFolder)
{
    // Slashes at both ends are dropped, so exactly one joins the parts: "/dav/" and "/Photos/"
    // give "dav/Photos", while a remote folder of "/" leaves just "dav".
    const auto strip = [](QString text) {
        while (text.startsWith(QLatin1Char('/')))
            text.remove(0, 1);
        while (text.endsWith(QLatin1Char('/')))
            text.chop(1);
        return text;
    };
    const QString dav = strip(davPath);
    const QString remote = strip(remoteFolder);
    return remote.isEmpty() ? dav : dav + QLatin1Char('/') + remote;
}

// Works in two steps: the local folder is made ready at once, and only then the server is asked
// for the remote one. Its answer comes in slotRemoteFolderExists. A local failure ends the step
// without a request.
void PellionSetupWizard::slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder)
{
    qCInfo(lcPellionSetupWizard) << "Setup local sync folder for new pL connection " << localFolder;
    const QDir dir(localFolder);
    bool failed = false;
    if (dir.exists()) {
        FileSystem::setFolderMinimumPermissions(localFolder);
        Utility::setupFavLink(localFolder);
        _pellionWizard->appendToConfigurationLog(
            tr("Local sync folder %1 already exists, setting it up for sync.<br/><br/>").arg(Utility::escape(localFolder)));
    } else {
        QString line = tr("Creating local sync folder %1 …").arg(Utility::escape(localFolder));
        if (FileSystem::createPrivateFolder(localFolder)) {
            FileSystem::setFolderMinimumPermissions(localFolder);
            Utility::setupFavLink(localFolder);
            line += tr("OK");
        } else {
            line += tr("failed.");
            qCWarning(lcPellionSetupWizard) << "Failed to create " << localFolder;
            _pellionWizard->showPageError(tr("Could not create local folder %1").arg(Utility::escape(localFolder)), false);
            failed = true;
        }
        _pellionWizard->appendToConfigurationLog(line);
    }
    if (failed) {
        reportFolderSetupResult(false);
        return;
    }
    qCDebug(lcPellionSetupWizard) << "Sanitize got URL path:"
                                  << _pellionWizard->account()->davPath() + QLatin1Char('/') + remoteFolder;
    const QString path = remoteFolderPath(_pellionWizard->account()->davPath(), remoteFolder);
    qCDebug(lcPellionSetupWizard) << "Sanitized to URL path:" << path;
    auto *job = new EntityExistsJob(_pellionWizard->account(), path, this);
    connect(job, &EntityExistsJob::exists, this, &PellionSetupWizard::slotRemoteFolderExists);
    job->start();
}

void PellionSetupWizard::slotRemoteFolderExists(QNetworkReply *reply)
{
    QString error;
    if (reply->error() == QNetworkReply::NoError) {
        qCInfo(lcPellionSetupWizard) << "Remote folder found, all cool!";
        reportFolderSetupResult(true);
        return;
    }
    // A 404 is the one error that leads on: the folder is then created, provided _remoteFolder
    // names one. Other errors, such as a refused login, end the step.
    if (reply->error() == QNetworkReply::ContentNotFoundError) {
        if (!_remoteFolder.isEmpty()) {
            requestRemoteFolderCreation();
            return;
        }
        error = tr("No remote folder specified!");
    } else {
        auto *job = qobject_cast<EntityExistsJob *>(sender());
        error = tr("Error: %1").arg(job ? job->errorString() : reply->errorString());
    }
    _pellionWizard->showPageError(Utility::escape(error), false);
    reportFolderSetupResult(false);
}

void PellionSetupWizard::requestRemoteFolderCreation()
{
    _pellionWizard->appendToConfigurationLog(tr("creating folder on Corvath: %1").arg(Utility::escape(_remoteFolder)));
    auto *job = new MkColJob(_pellionWizard->account(), _remoteFolder, this);
    // An existing folder also arrives as an error, so slotCreateRemoteFolderFinished can still
    // report success.
    connect(job, &MkColJob::finishedWithError, this, &PellionSetupWizard::slotCreateRemoteFolderFinished);
    connect(job, &MkColJob::finishedWithoutError, this, [this] {
        _pellionWizard->appendToConfigurationLog(tr("Remote folder %1 created successfully.").arg(Utility::escape(_remoteFolder)));
        reportFolderSetupResult(true);
    });
    job->start();
}

void PellionSetupWizard::slotCreateRemoteFolderFinished(QNetworkReply *reply)
{
    const auto error = reply->error();
    bool success = false;
    if (error == QNetworkReply::ContentOperationNotPermittedError) {
        // 405: the folder is there already.
        _pellionWizard->appendToConfigurationLog(
            tr("The remote folder %1 already exists. Connecting it for syncing.").arg(Utility::escape(_remoteFolder)));
        success = true;
    } else if (error == QNetworkReply::OperationCanceledError) {
        _pellionWizard->appendToConfigurationLog(
            tr("<p><font color=\"red\">Remote folder creation failed probably because the provided credentials are wrong.</font>"
               "<br/>Please go back and check your credentials.</p>"));
        _pellionWizard->showPageError(tr("The remote folder creation failed because the provided credentials are wrong!"
                                         "<br/>Please go back and check your credentials.</p>"),
            false);
    } else {
        // Any other answer, 401, 404 and 409 too, left no folder on the server.
        const QString text = tr("Remote folder %1 creation failed with error <tt>%2</tt>.")
                                 .arg(Utility::escape(_remoteFolder))
                                 .arg(static_cast<int>(error));
        _pellionWizard->appendToConfigurationLog(text);
        _pellionWizard->showPageError(text, false);
    }
    // With the name gone, a later 404 in slotRemoteFolderExists is reported as an error and not
    // answered by another creation request.
    if (!success)
        _remoteFolder.clear();
    reportFolderSetupResult(success);
}

// Closes the folder step. Success moves the wizard on through successfulStep; failure only writes
// to the log, so callers put their message on the page first.
void PellionSetupWizard::reportFolderSetupResult(bool ok)
{
    const QString appName = Theme::instance()->appNameGUI();
    if (!ok) {
        _pellionWizard->appendToConfigurationLog(QStringLiteral("<p><font color=\"red\">")
            + tr("Connection to %1 could not be established. Please check again.").arg(Utility::escape(appName))
            + QStringLiteral("</font></p>"));
        return;
    }
    const QString localFolder = _pellionWizard->property("localFolder").toString();
    if (!localFolder.isEmpty() && !_remoteFolder.isEmpty())
        _pellionWizard->appendToConfigurationLog(tr("A sync connection from %1 to remote directory %2 was set up.")
                                                     .arg(Utility::escape(localFolder), Utility::escape(_remoteFolder)));
    _pellionWizard->appendToConfigurationLog(QStringLiteral(" "));
    _pellionWizard->appendToConfigurationLog(QStringLiteral("<p><font color=\"green\"><b>")
        + tr("Successfully connected to %1!").arg(Utility::escape(appName)) + QStringLiteral("</b></font></p>"));
    _pellionWizard->successfulStep();
}

AccountState *PellionSetupWizard::registerNewAccount()
{
    AccountPtr account = _pellionWizard->account();
    // The dialog gets a new account before the old one is registered, so later changes made
    // through the dialog miss the registered account. The local pointer keeps it alive in between.
    _pellionWizard->setAccount(AccountManager::createAccount());
    AccountManager *manager = AccountManager::instance();
    AccountState *state = manager->addAccount(account);
    manager->saveAccount(account);
    // Settings alone would leave the next start without the password: the registered account's
    // secrets go to the keychain now, and only now.
    if (AbstractCredentials *credentials = account->credentials())
        credentials->persist();
    return state;
}

void PellionSetupWizard::slotAssistantFinished(int result)
{
    if (result == QDialog::Rejected) {
        qCInfo(lcPellionSetupWizard) << "Rejected the new config, use the old!";
    } else if (result == QDialog::Accepted) {
        // Before any folder work: addFolder needs the account state. Aborting the loop below skips
        // just the folder, the account stays registered.
        AccountState *state = registerNewAccount();
        const QString localFolder = FolderDefinition::prepareLocalPath(_pellionWizard->localFolder());
        FolderMan *folderMan = FolderMan::instance();
        bool startFolder = true;
        if (_pellionWizard->field(QStringLiteral("PLSyncFromScratch")).toBool()) {
            while (!folderMan->startFromScratch(localFolder)) {
                const auto answer = QMessageBox::question(nullptr, tr("Folder rename failed"),
                    tr("Cannot remove and back up the folder because the folder or a file in it is open in another program. "
                       "Please close the folder or file and hit retry or cancel the setup."),
                    QMessageBox::Retry | QMessageBox::Abort, QMessageBox::Retry);
                if (answer != QMessageBox::Retry) {
                    startFolder = false;
                    break;
                }
            }
        }
        if (startFolder) {
            qCInfo(lcPellionSetupWizard) << "Adding folder definition for" << localFolder << _remoteFolder;
            FolderDefinition definition;
            definition.localPath = localFolder;
            definition.targetPath = FolderDefinition::prepareTargetPath(_remoteFolder);
            definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
            // Virtual files stay off unless the user ticked them, even if a mode is available.
            definition.virtualFilesMode = _pellionWizard->isVirtualFileSyncChecked() ? _pellionWizard->chosenVirtualFilesMode() : Vfs::Off;
            if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
                definition.navigationPaneClsid = QUuid::createUuid();
            // A null result leaves the account in place without a folder, which the warning tells
            // the user.
            if (Folder *folder = folderMan->addFolder(state, definition)) {
                if (definition.virtualFilesMode != Vfs::Off && _pellionWizard->isVirtualFileSyncChecked())
                    folder->setRootPinState(PinState::OnlineOnly);
                folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, _pellionWizard->selectiveSyncBlackList());
                // Without the confirmation for big folders the whitelist gets the root "/", which
                // covers the whole tree.
                if (!_pellionWizard->isBigFolderConfirmationChecked())
                    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { QStringLiteral("/") });
                _pellionWizard->appendToConfigurationLog(
                    tr("<font color=\"green\"><b>Local sync folder %1 successfully created!</b></font>").arg(Utility::escape(localFolder)));
            } else {
                _pellionWizard->appendToConfigurationLog(
                    tr("<font color=\"red\"><b>Local sync folder %1 could not be added.</b></font>").arg(Utility::escape(localFolder)));
                QMessageBox::warning(nullptr, tr("Folder not added"),
                    tr("The account was added, but the local folder %1 could not be set up for syncing.")
                        .arg(QDir::toNativeSeparators(localFolder)));
            }
        }
    }
    // QWizard makes done() protected, so it is called through QDialog; being virtual, it still
    // runs the wizard's own version. It emits finished, which schedules this object's deletion,
    // but deleteLater waits for the event loop, so the signal after it is still sent by a live
    // object.
    static_cast<QDialog *>(_pellionWizard)->done(result);
    Q_EMIT PellionWizardDone(result);
}

void PellionSetupWizard::slotSkipFolderConfiguration()
{
    registerNewAccount();
    // Cut before done(), so that a basicSetupFinished emitted while closing cannot start
    // slotAssistantFinished.
    disconnect(_pellionWizard, &PellionWizard::basicSetupFinished, this, &PellionSetupWizard::slotAssistantFinished);
    static_cast<QDialog *>(_pellionWizard)->done(QDialog::Rejected);
    // The dialog closes as rejected since no folder was set up, yet the receiver is told Accepted
    // because the account exists.
    Q_EMIT PellionWizardDone(QDialog::Accepted);
}

} // namespace TLN
