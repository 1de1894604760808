/*
 * Represents one account on a server: it keeps the URL, user, credentials, capabilities, TLS and
 * proxy settings, and sends the account's requests through one network access manager. create()
 * must make the object, because methods that pass the account on rely on the weak self-reference
 * set there. setCredentials() then installs the manager, and replacing it later carries the cookie
 * jar and proxy over. sendRawRequest() attaches the TLS configuration and picks the matching call
 * of the manager, whose TLS errors come back to slotHandleSslErrors(). Setters mostly store a
 * value, pass it to the manager where it matters, and signal the change.
 */
#include "account.h"

#include "accessmanager.h"
#include "asserts.h"
#include "clientstatusreporting.h"
#include "configfile.h"
#include "cookiejar.h"
#include "creds/abstractcredentials.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"

#include <QAuthenticator>
#include <QDir>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcAccount, "corvath.sync.account", QtInfoMsg)

namespace TLN {

namespace {
constexpr int PushSetupRetryMsec = 120000;

// Deleter of the shared manager pointer. The last reference may be dropped inside a slot that the
// manager itself called, so the object goes with the event loop and not under its own running
// code.
void deleteLaterManager(QNetworkAccessManager *manager)
{
    if (manager)
        manager->deleteLater();
}
} // namespace

AbstractSslErrorHandler::~AbstractSslErrorHandler() = default;

Account::Account(QObject *parent)
    : QObject(parent)
    , _capabilities(QVariantMap())
    , _serverColor(Theme::defaultColor())
    // Read once: the token search asks for the module on a worker thread, and the account keeps
    // one answer for its life (the change signals are never emitted).
    , _hardwareTokenEnforced(ConfigFile().enforceUseHardwareTokenEncryption())
    , _hardwareTokenDriverPath(ConfigFile().encryptionHardwareTokenDriverPath())
{
    // Registered by name so that both types can travel through queued connections and QVariant.
    qRegisterMetaType<AccountPtr>("AccountPtr");
    qRegisterMetaType<Account *>("Account*");

    // Only the interval is set here, two minutes; the constructor does not start the timer.
    _pushSetupRetryTimer.setInterval(PushSetupRetryMsec);
    connect(&_pushSetupRetryTimer, &QTimer::timeout, this, &Account::trySetupPushNotifications);

    connect(&_e2e, &ClientSideEncryption::userCertificateNeedsMigrationChanged, this,
        &Account::userCertificateNeedsMigrationChanged);
}

Account::~Account() = default;

// The shared pointer exists only after the constructor has run, so the account learns of it in a
// second step. Until then sharedFromThis() gives null.
AccountPtr Account::create()
{
    AccountPtr acc = AccountPtr(new Account);
    acc->setSharedThis(acc);
    return acc;
}

void Account::setSharedThis(AccountPtr sharedThis)
{
    // A weak reference, since a strong one would keep the account alive for ever. It is set before
    // the connector, so that sharedFromThis() works from there on.
    _sharedThis = sharedThis.toWeakRef();
    setupUserStatusConnector();
}

// Null once the last strong reference is gone, for instance while the destructor runs.
AccountPtr Account::sharedFromThis()
{
    return _sharedThis.toStrongRef();
}

// Also resets the user-visible URL, so setUserVisibleHost() has to come after this call or its
// host is lost. The manager's authorized origin moves along, or requests to the new server would
// leave without credentials.
void Account::setUrl(const QUrl &url)
{
    _url = url;
    _userVisibleUrl = url;
    if (auto manager = qobject_cast<AccessManager *>(_networkAccessManager.data()))
        manager->setAuthorizedOrigin(_url);
}

void Account::setUserVisibleHost(const QString &host)
{
    _userVisibleUrl.setHost(host, QUrl::DecodedMode);
}

// Falls back to the login name while no separate DAV user is stored; the result is empty when
// there are no credentials either.
QString Account::davUser() const
{
    if (!_davUser.isEmpty())
        return _davUser;
    return _credentials ? _credentials->user() : _davUser;
}

void Account::setDavUser(const QString &newDavUser)
{
    // Compares with the stored value and not with davUser(): a name equal to the login name is
    // still stored and saved the first time.
    if (_davUser == newDavUser)
        return;
    _davUser = newDavUser;
    Q_EMIT wantsAccountSaved(sharedFromThis());
    Q_EMIT prettyNameChanged();
}

// Signals even when the name is the same as before.
void Account::setDavDisplayName(const QString &newDisplayName)
{
    _davDisplayName = newDisplayName;
    Q_EMIT accountChangedDisplayName();
    Q_EMIT prettyNameChanged();
}

// The pretty name depends on the display name and the DAV user, which is why the setters of both
// emit prettyNameChanged().
QString Account::prettyName() const
{
    return _davDisplayName.isEmpty() ? davUser() : _davDisplayName;
}

namespace {
// url.port() is -1 when the URL names none. Ports 80 and 443 are left out whatever the scheme, so
// port 8443 gives "host:8443" and port 443 just "host".
QString hostWithPort(const QUrl &url)
{
    QString host = url.host(QUrl::FullyDecoded);
    const int port = url.port();
    if (port > 0 && port != 80 && port != 443)
        host += QLatin1Char(':') + QString::number(port);
    return host;
}
} // namespace

// Prefers the login name and falls back to the DAV user, the reverse of davUser().
QString Account::displayName() const
{
    QString user = _credentials ? _credentials->user() : QString();
    if (user.isEmpty())
        user = _davUser;
    return QStringLiteral("%1@%2").arg(user, hostWithPort(_url));
}

// Built from the stored DAV user alone, without the fallback to the login name; the part before
// "@" is empty until setDavUser() was called.
QString Account::userIdAtHostWithPort() const
{
    return QStringLiteral("%1@%2").arg(_davUser, hostWithPort(_url));
}

void Account::setAvatar(const QImage &img)
{
    _avatar = img;
    Q_EMIT accountChangedAvatar();
}

// The id is percent-encoded, so no character in it can open a further path segment or a query. An
// id of "00042" ends the link in "/index.php/f/00042".
QUrl Account::deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const
{
    return Utility::concatUrlPath(_userVisibleUrl,
        QLatin1String("/index.php/f/")
            + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(numericFileId))));
}

QString Account::davPathBase()
{
    return QStringLiteral("/remote.php/dav/files");
}

namespace {
QString userPathSegment(const QString &user)
{
    // Only what would change the path's structure is escaped, so that a user id holding "/",
    // a backslash, "?", "#" or "%" stays one segment. Everything else stays as it is: callers compare
    // this path with the decoded paths of the server's answers, where an e-mail address as user
    // id appears with its "@".
    QString segment;
    segment.reserve(user.size());
    // One pass over the input, so the percent signs written for other characters are not escaped
    // again: "a/b%c" becomes "a%2Fb%25c".
    for (const QChar c : user) {
        switch (c.unicode()) {
        case '%':
            segment += QLatin1String("%25");
            break;
        case '/':
            segment += QLatin1String("%2F");
            break;
        case '\\':
            segment += QLatin1String("%5C");
            break;
        case '?':
            segment += QLatin1String("%3F");
            break;
        case '#':
            segment += QLatin1String("%23");
            break;
        default:
            segment += c;
        }
    }
    return segment;
}
} // namespace

// Has no trailing slash; davPath() is the form with one. The user "ann" gives
// "/remote.php/dav/files/ann".
QString Account::davPathRoot() const
{
    return davPathBase() + QLatin1Char('/') + userPathSegment(davUser());
}

QString Account::davPath() const
{
    return davPathRoot() + QLatin1Char('/');
}

// The path already holds the escapes of userPathSegment(), so it must be joined in encoded form.
QUrl Account::davUrl() const
{
    return appendEncodedPath(_url, davPath());
}

QUrl Account::appendEncodedPath(const QUrl &url, const QString &encodedPath)
{
    // Joined in encoded form, so that escapes in the path are not encoded a second time.
    QUrl result = url;
    // A null string removes the query altogether, and this happens even when there is no path to
    // append.
    result.setQuery(QString());
    if (encodedPath.isEmpty())
        return result;
    // The two parts are joined with exactly one slash between them: "/cloud/" and "/remote.php"
    // give "/cloud/remote.php", and an empty path with "x" gives "/x".
    QString path = url.path(QUrl::FullyEncoded);
    if (path.endsWith(QLatin1Char('/')) && encodedPath.startsWith(QLatin1Char('/')))
        path.chop(1);
    else if (!path.endsWith(QLatin1Char('/')) && !encodedPath.startsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    // TolerantMode keeps an existing "%2F" as it is. The default DecodedMode would take the
    // percent sign literally and produce "%252F".
    result.setPath(path + encodedPath, QUrl::TolerantMode);
    return result;
}

// Looks for the key under the credentials' type first and then for the bare key: with type "t" and
// key "k", "t_k" wins over "k". Gives an invalid value without credentials, as the prefix is
// unknown then.
QVariant Account::credentialSetting(const QString &key) const
{
    if (!_credentials)
        return QVariant();
    const QString prefix = _credentials->authType();
    QVariant value = _settingsMap.value(prefix + QLatin1Char('_') + key);
    if (value.isNull())
        value = _settingsMap.value(key);
    return value;
}

// Writes only the prefixed key, so a bare entry stays in the map but is hidden from
// credentialSetting(). Without credentials the value is dropped.
void Account::setCredentialSetting(const QString &key, const QVariant &value)
{
    if (!_credentials)
        return;
    _settingsMap.insert(_credentials->authType() + QLatin1Char('_') + key, value);
}

void Account::setAskUserForMnemonic(bool ask)
{
    _askUserForMnemonic = ask;
    Q_EMIT askUserForMnemonicChanged();
}

void Account::setEncryptionCertificateFingerprint(const QByteArray &fingerprint)
{
    if (_encryptionCertificateFingerprint == fingerprint)
        return;
    _encryptionCertificateFingerprint = fingerprint;
    // The token information is updated before the signals go out, so that receivers find both
    // fingerprints in step.
    _e2e.usbTokenInformation()->setSha256Fingerprint(fingerprint);
    Q_EMIT encryptionCertificateFingerprintChanged();
    Q_EMIT wantsAccountSaved(sharedFromThis());
}

// Server version

void Account::setServerVersion(const QString &version)
{
    if (version == _serverVersion)
        return;
    // The old version is kept for the signal, whose receivers can compare the two.
    const QString oldServerVersion = _serverVersion;
    _serverVersion = version;
    Q_EMIT serverVersionChanged(sharedFromThis(), version, oldServerVersion);
}

int Account::serverVersionInt() const
{
    const QStringList components = _serverVersion.split(QLatin1Char('.'));
    return makeServerVersion(components.value(0).toInt(), components.value(1).toInt(), components.value(2).toInt());
}

// Packs the parts so that plain integer comparison orders versions: 28.0.3 is 28 * 65536 + 0 * 256
// + 3 = 1835011. The order holds only while minor and patch stay below 256.
int Account::makeServerVersion(int majorVersion, int minorVersion, int patchVersion)
{
    return (majorVersion << 16) + (minorVersion << 8) + patchVersion;
}

bool Account::serverVersionUnsupported() const
{
    // A version not yet known is not reported as unsupported; otherwise an account would be
    // rejected before the server has answered.
    if (serverVersionInt() == 0)
        return false;
    return serverVersionInt() < makeServerVersion(18, 0, 0);
}

// An unknown version, 0, fails this comparison, so the feature counts as absent until the server
// has reported.
bool Account::isUsernamePrefillSupported() const
{
    return serverVersionInt() >= makeServerVersion(24, 0, 0);
}

bool Account::isChecksumRecalculateRequestSupported() const
{
    return serverVersionInt() >= makeServerVersion(checksumRecalculateServerVersionMinSupportedMajor(), 0, 0);
}

// Here an unknown version counts as supported, unlike in the neighbouring checks.
bool Account::secureFileDropSupported() const
{
    return serverVersionInt() == 0 || serverVersionInt() >= makeServerVersion(26, 0, 0);
}

bool Account::serverHasMountRootProperty() const
{
    if (serverVersionInt() == 0)
        return false;
    // The patch level matters: 28.0.2 lacks the property, 28.0.3 has it.
    return serverVersionInt() >= makeServerVersion(28, 0, 3);
}

// An unknown version is below the limit as well and thus gets the legacy header.
bool Account::bulkUploadNeedsLegacyChecksumHeader() const
{
    return serverVersionInt() < makeServerVersion(32, 0, 0);
}

// Colours, subscription, channel

void Account::updateServerColors()
{
    // A name that is no colour is skipped like an absent one: the last colour stays.
    if (const QColor color = _capabilities.serverColor(); color.isValid())
        _serverColor = color;
    if (const QColor color = _capabilities.serverTextColor(); color.isValid())
        _serverTextColor = color;
}

// A dark colour is returned as it is. A lighter one is darkened the more, the lighter it is: a
// darkness of 0.25 gives the factor 6 and darker(161), which divides the brightness by 1.61.
QColor Account::accentColor() const
{
    const QColor color = _serverColor;
    const double darkness = Theme::getColorDarkness(color);
    const int factor = static_cast<int>((1.0 - darkness) * 8.0);
    if (Theme::isDarkColor(color))
        return color;
    return color.darker(factor * factor + 125);
}

void Account::updateServerSubcription()
{
    // Once the server reported a valid subscription, the settings keep remembering it.
    ConfigFile cfgFile;
    const bool valid = _capabilities.serverHasValidSubscription();
    if (valid && valid != cfgFile.serverHasValidSubscription())
        cfgFile.setServerHasValidSubscription(valid);
    // The value in memory follows the server both ways, while the settings are written only on the
    // change to true.
    setServerHasValidSubscription(valid);
}

void Account::updateDesktopEnterpriseChannel()
{
    ConfigFile cfgFile;
    const QString channel = _capabilities.desktopEnterpriseChannel();
    // Capabilities may be set repeatedly, so the settings are written only when the channel
    // differs.
    if (channel != cfgFile.desktopEnterpriseChannel())
        cfgFile.setDesktopEnterpriseChannel(channel);
}

// Capabilities

void Account::setCapabilities(const QVariantMap &caps)
{
    // Replaced first, as the update steps below read from it. The signal follows them, so its
    // receivers already see the new colours, subscription and channel; the optional services are
    // set up last.
    _capabilities = Capabilities(caps);
    updateServerColors();
    updateServerSubcription();
    updateDesktopEnterpriseChannel();
    Q_EMIT capabilitiesChanged();
    setupUserStatusConnector();
    trySetupPushNotifications();
    trySetupClientStatusReporting();
}

// The arguments only tell whether the server offers direct editing; the request itself goes to the
// fixed OCS path. If either is empty, nothing is sent.
void Account::fetchDirectEditors(const QUrl &directEditingURL, const QString &directEditingETag)
{
    if (directEditingURL.isEmpty() || directEditingETag.isEmpty())
        return;

    auto job = new JsonApiJob(sharedFromThis(), QStringLiteral("ocs/v2.php/apps/files/api/v1/directEditing"), this);
    connect(job, &JsonApiJob::jsonReceived, this, &Account::slotDirectEditingRecieved);
    job->start();
}

void Account::slotDirectEditingRecieved(const QJsonDocument &json)
{
    // A missing or mistyped level yields an empty object, so an unexpected answer ends in a loop
    // that does not run.
    const QJsonObject editors = json.object()
                                    .value(QLatin1String("ocs"))
                                    .toObject()
                                    .value(QLatin1String("data"))
                                    .toObject()
                                    .value(QLatin1String("editors"))
                                    .toObject();

    for (auto it = editors.constBegin(); it != editors.constEnd(); ++it) {
        const QJsonObject editor = it.value().toObject();
        const QString id = editor.value(QLatin1String("id")).toString();
        const QString name = editor.value(QLatin1String("name")).toString();
        // An editor without an id or a name is skipped; the others are still added.
        if (id.isEmpty() || name.isEmpty())
            continue;

        auto directEditor = new DirectEditor(id, name, &_directEditorOwner);
        const QJsonArray mimeTypes = editor.value(QLatin1String("mimetypes")).toArray();
        for (const QJsonValue &mimeType : mimeTypes)
            directEditor->addMimetype(mimeType.toString().toLatin1());
        const QJsonArray optionalMimeTypes = editor.value(QLatin1String("optionalMimetypes")).toArray();
        for (const QJsonValue &mimeType : optionalMimeTypes)
            directEditor->addOptionalMimetype(mimeType.toString().toLatin1());
        _capabilities.addDirectEditor(directEditor);
    }
}

// Credentials

void Account::setCredentials(AbstractCredentials *cred)
{
    // The jar and the proxy survive the new manager; the jar must survive the old one too.
    QPointer<QNetworkCookieJar> jar;
    QNetworkProxy proxy;
    // The manager owns its cookie jar as a child object, so the jar is detached before the manager
    // is released. The manager also goes before the credentials that created it are replaced.
    if (_networkAccessManager) {
        jar = _networkAccessManager->cookieJar();
        jar->setParent(nullptr);
        proxy = _networkAccessManager->proxy();
        _networkAccessManager.reset();
    }

    // Handing the current credentials in again must not delete them under the caller, nor bind
    // them a second time.
    const bool newCredentials = cred != _credentials.get();
    if (newCredentials)
        _credentials.reset(cred);
    // Null credentials leave the account without a manager; managerForRequests() makes one if a
    // request comes nevertheless.
    if (!_credentials) {
        qCWarning(lcAccount) << "No credentials given for" << _url;
        return;
    }
    // The credentials are bound to the account before they are asked for a manager.
    if (newCredentials)
        _credentials->setAccount(this);

    installNetworkAccessManager(_credentials->createQNAM());
    // Setting the jar makes the new manager its parent, which ends the ownerless state from above.
    if (jar)
        _networkAccessManager->setCookieJar(jar);
    // DefaultProxy means that no proxy was chosen on the old manager, so the new one keeps what it
    // was created with.
    if (proxy.type() != QNetworkProxy::DefaultProxy)
        _networkAccessManager->setProxy(proxy);

    // When the same credentials come in again, the connections already exist; without
    // UniqueConnection each signal would then arrive twice.
    connect(_credentials.get(), &AbstractCredentials::fetched, this, &Account::slotCredentialsFetched,
        Qt::UniqueConnection);
    connect(_credentials.get(), &AbstractCredentials::asked, this, &Account::slotCredentialsAsked,
        Qt::UniqueConnection);

    trySetupPushNotifications();
}

void Account::slotCredentialsAsked()
{
    Q_EMIT credentialsAsked(_credentials.get());
}

// Network access

void Account::installNetworkAccessManager(QNetworkAccessManager *manager)
{
    // Takes ownership of the manager. The former one is released by the assignment and is
    // destroyed once no one else holds it.
    _networkAccessManager = QSharedPointer<QNetworkAccessManager>(manager, deleteLaterManager);
    // Every new manager starts without an origin, so it is set here, before a request can go out.
    if (auto accessManager = qobject_cast<AccessManager *>(manager))
        accessManager->setAuthorizedOrigin(_url);
    connect(manager, &QNetworkAccessManager::sslErrors, this, &Account::slotHandleSslErrors);
    connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, this, &Account::proxyAuthenticationRequired);
}

void Account::resetNetworkAccessManager()
{
    // Without credentials there is nothing that could create the replacement, so the call does
    // nothing.
    if (!_credentials || !_networkAccessManager)
        return;

    qCDebug(lcAccount) << "Resetting QNAM";
    QNetworkCookieJar *jar = _networkAccessManager->cookieJar();
    const QNetworkProxy proxy = _networkAccessManager->proxy();

    // The old manager lives on while replies of it are held; it must not take the jar with it.
    jar->setParent(nullptr);
    // Unlike setCredentials(), this keeps the credentials and only swaps the manager, which gives
    // later requests fresh connections.
    installNetworkAccessManager(_credentials->createQNAM());
    _networkAccessManager->setCookieJar(jar);
    _networkAccessManager->setProxy(proxy);
}

void Account::clearQNAMCache()
{
    if (_networkAccessManager)
        _networkAccessManager->clearAccessCache();
}

// The account id is part of the file name, which keeps the cookies of several accounts apart: the
// id "3" gives "cookies3.db".
QString Account::cookieJarPath() const
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1String("/cookies") + id()
        + QLatin1String(".db");
}

void Account::clearCookieJar()
{
    auto jar = _networkAccessManager ? qobject_cast<CookieJar *>(_networkAccessManager->cookieJar()) : nullptr;
    TLN_ASSERT(jar);
    // The jar is emptied and not replaced, so a manager that borrowed it through lendCookieJarTo()
    // loses the cookies too.
    if (jar)
        jar->setAllCookies(QList<QNetworkCookie>());
}

void Account::lendCookieJarTo(QNetworkAccessManager *guest)
{
    if (!_networkAccessManager || !guest)
        return;
    QNetworkCookieJar *jar = _networkAccessManager->cookieJar();
    // setCookieJar() makes the guest the parent of the jar. The old parent is restored afterwards,
    // or deleting the guest would delete the jar this account still uses.
    QObject *oldParent = jar->parent();
    guest->setCookieJar(jar);
    jar->setParent(oldParent);
}

// Never returns null. A manager made here is replaced by the next setCredentials(), which takes
// its cookie jar and proxy along.
QNetworkAccessManager *Account::managerForRequests()
{
    if (!_networkAccessManager) {
        // Requests before the credentials exist would have no manager; they get one without
        // credentials rather than a crash, and a log line for the programming error.
        qCWarning(lcAccount) << "Request sent before the account has credentials" << _url;
        installNetworkAccessManager(new AccessManager);
    }
    return _networkAccessManager.data();
}

QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    // The URL has to be set first, because setSslConfigurationFor() decides by the scheme of the
    // request. The request is a copy, so the caller's stays unchanged.
    req.setUrl(url);
    setSslConfigurationFor(&req);
    QNetworkAccessManager *nam = managerForRequests();
    // head(), get() and deleteResource() take no body; such a verb with data goes out as a custom
    // request at the end, so that the data is not lost. The device must stay open until the reply
    // has finished.
    if (verb == "HEAD" && !data)
        return nam->head(req);
    if (verb == "GET" && !data)
        return nam->get(req);
    if (verb == "POST")
        return nam->post(req, data);
    if (verb == "PUT")
        return nam->put(req, data);
    if (verb == "DELETE" && !data)
        return nam->deleteResource(req);
    return nam->sendCustomRequest(req, verb, data);
}

QNetworkReply *Account::sendRawRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &data)
{
    req.setUrl(url);
    setSslConfigurationFor(&req);
    QNetworkAccessManager *nam = managerForRequests();
    // An empty array counts as no body here, just as a null device does in the overload above.
    if (verb == "HEAD" && data.isEmpty())
        return nam->head(req);
    if (verb == "GET" && data.isEmpty())
        return nam->get(req);
    if (verb == "POST")
        return nam->post(req, data);
    if (verb == "PUT")
        return nam->put(req, data);
    if (verb == "DELETE" && data.isEmpty())
        return nam->deleteResource(req);
    return nam->sendCustomRequest(req, verb, data);
}

QNetworkReply *Account::sendRawRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *data)
{
    req.setUrl(url);
    setSslConfigurationFor(&req);
    QNetworkAccessManager *nam = managerForRequests();
    // A multipart body comes with PUT, POST or a custom verb, so there are no branches for verbs
    // without a body. The multipart object stays the caller's and must outlive the reply.
    if (verb == "PUT")
        return nam->put(req, data);
    if (verb == "POST")
        return nam->post(req, data);
    return nam->sendCustomRequest(req, verb, data);
}

SimpleNetworkJob *Account::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    // The job has no parent and is already started when it is returned, so callers connect to it
    // before control goes back to the event loop.
    auto job = new SimpleNetworkJob(sharedFromThis());
    job->startRequest(verb, url, req, data);
    return job;
}

// TLS

void Account::setSslConfigurationFor(QNetworkRequest *request)
{
    // A plain HTTP request carries no TLS configuration; one that is redirected to HTTPS gets
    // the system's.
    if (request->url().scheme() == QLatin1String("https"))
        request->setSslConfiguration(getOrCreateSslConfig());
}

// Replaces the default that getOrCreateSslConfig() would build; setting a null configuration
// brings that default back.
void Account::setSslConfiguration(const QSslConfiguration &config)
{
    _sslConfiguration = config;
}

QSslConfiguration Account::getOrCreateSslConfig()
{
    if (!_sslConfiguration.isNull())
        return _sslConfiguration;

    // The default is built anew on each call and not stored, so it follows the application's
    // default configuration until setSslConfiguration() provides one.
    QSslConfiguration sslConfig = QSslConfiguration::defaultConfiguration();
    // These options disable a feature, so false turns it on: tickets, sharing and persistence
    // together let later connections resume a TLS session instead of making a full handshake.
    sslConfig.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
    sslConfig.setSslOption(QSsl::SslOptionDisableSessionSharing, false);
    sslConfig.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    sslConfig.setOcspStaplingEnabled(Theme::instance()->enableStaplingOCSP());
    return sslConfig;
}

void Account::setApprovedCerts(const QList<QSslCertificate> &certs)
{
    _approvedCerts = certs;
}

// Appends without looking for duplicates, while setApprovedCerts() replaces the whole list.
void Account::addApprovedCerts(const QList<QSslCertificate> &certs)
{
    _approvedCerts += certs;
}

// After this the error handler is asked again about certificates that were turned down before.
void Account::resetRejectedCertificates()
{
    _rejectedCertificates.clear();
}

void Account::setSslErrorHandler(AbstractSslErrorHandler *handler)
{
    // The account owns the handler and drops the former one. Handing in the current one again must
    // not delete it.
    if (handler != _sslErrorHandler.get())
        _sslErrorHandler.reset(handler);
}

// Decides whether a reply may go on despite its TLS errors. Only the path that reaches
// ignoreSslErrors() lets it continue; on every other path the errors stand and Qt fails the
// request.
void Account::slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    if (!reply)
        return;
    // The job's time-out must not run out while the user decides.
    auto timer = reply->property("timer").value<QTimer *>();
    // Remembered so that a timer that was not running is not started at the end. A restarted one
    // begins its full interval again.
    const bool timerWasActive = timer && timer->isActive();
    if (timer)
        timer->stop();

    QString out;
    QDebug(&out) << "SSL-Errors happened for url " << reply->url().toDisplayString(QUrl::RemoveUserInfo);
    for (const QSslError &error : std::as_const(errors)) {
        QDebug(&out) << "\tError in " << error.certificate() << ":" << error.errorString() << "(" << error.error()
                     << ")"
                     << "\n";
    }
    qCInfo(lcAccount) << "ssl errors" << out;
    qCInfo(lcAccount) << reply->sslConfiguration().peerCertificateChain();

    const auto restartTimer = [&] {
        if (timer && timerWasActive)
            timer->start();
    };

    // One certificate that was not rejected before is enough to ask again: with A rejected and B
    // new, the handler gets the errors of both. If all were rejected, the user is not bothered a
    // second time.
    bool allPreviouslyRejected = true;
    for (const QSslError &error : std::as_const(errors)) {
        if (!_rejectedCertificates.contains(error.certificate()))
            allPreviouslyRejected = false;
    }
    if (allPreviouslyRejected) {
        qCInfo(lcAccount) << out << "Certs not trusted by user decision, returning.";
        restartTimer();
        return;
    }

    if (!_sslErrorHandler) {
        qCWarning(lcAccount) << out << "called without valid SSL error handler for account" << url();
        restartTimer();
        return;
    }

    // The handler may wait for the user; keep the manager and watch the reply meanwhile.
    QSharedPointer<QNetworkAccessManager> keepManager = _networkAccessManager;
    // The reply can be deleted while the handler waits, so after that call it is reached only
    // through this guard.
    QPointer<QNetworkReply> guard(reply);
    // Copied beforehand, so that the handler does not depend on the reply staying alive.
    const QSslConfiguration replyConfig = reply->sslConfiguration();

    QList<QSslCertificate> approvedCerts;
    if (_sslErrorHandler->handleErrors(errors, replyConfig, &approvedCerts, sharedFromThis())) {
        // The user's approval came too late for this reply; nothing is stored, and the next
        // request asks again.
        if (!guard)
            return;
        // The handler can accept without naming certificates; then there is nothing new to save.
        if (!approvedCerts.isEmpty()) {
            addApprovedCerts(approvedCerts);
            Q_EMIT wantsAccountSaved(sharedFromThis());
            qCInfo(lcAccount) << out << "Certs are known and trusted! This is not an actual error.";
        }
        // Only the listed errors are ignored; a different one on the same connection still fails
        // it.
        guard->ignoreSslErrors(errors);
    } else if (guard) {
        // Several errors can concern the same certificate, so each is entered only once. The
        // rejection lasts until resetRejectedCertificates().
        for (const QSslError &error : std::as_const(errors)) {
            if (!_rejectedCertificates.contains(error.certificate()))
                _rejectedCertificates.append(error.certificate());
        }
    }
    if (guard)
        restartTimer();
}

// Proxy

template<typename Apply> void Account::applyToManagerProxy(Apply apply)
{
    // Under the global setting, changed values are only stored in the account;
    // setNetworkProxySetting() hands them to the manager when the account's own proxy is switched
    // on.
    if (_networkProxySetting != AccountNetworkProxySetting::AccountSpecificProxy || !_networkAccessManager)
        return;
    // proxy() returns a copy, so the changed object has to be set back to take effect.
    QNetworkProxy proxy = _networkAccessManager->proxy();
    apply(proxy);
    _networkAccessManager->setProxy(proxy);
}

void Account::setNetworkProxySetting(AccountNetworkProxySetting setting)
{
    if (setting == _networkProxySetting)
        return;
    // Assigned before the branches: on the way to the global proxy, the setters called below then
    // no longer touch the manager, which has already received the application's proxy as a whole.
    _networkProxySetting = setting;

    if (setting == AccountNetworkProxySetting::AccountSpecificProxy) {
        if (_networkAccessManager) {
            // All stored values are applied to one copy and set once, so the manager never works
            // with a half-changed proxy.
            QNetworkProxy proxy = _networkAccessManager->proxy();
            proxy.setType(_proxyType);
            proxy.setHostName(_proxyHostName);
            proxy.setPort(static_cast<quint16>(_proxyPort));
            proxy.setUser(_proxyUser);
            proxy.setPassword(_proxyPassword);
            _networkAccessManager->setProxy(proxy);
        }
    } else {
        // The account's fields take over the application's proxy, so the getters and their signals
        // show the values in use. The account's own former values are overwritten by this.
        const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
        if (_networkAccessManager)
            _networkAccessManager->setProxy(proxy);
        if (proxy.type() != _proxyType) {
            _proxyType = proxy.type();
            Q_EMIT proxyTypeChanged();
        }
        setProxyHostName(proxy.hostName());
        if (proxy.port() != _proxyPort) {
            _proxyPort = proxy.port();
            Q_EMIT proxyPortChanged();
        }
        setProxyUser(proxy.user());
        setProxyPassword(proxy.password());
    }
    Q_EMIT networkProxySettingChanged();
}

void Account::setProxyType(QNetworkProxy::ProxyType proxyType)
{
    if (_proxyType == proxyType)
        return;
    _proxyType = proxyType;
    applyToManagerProxy([proxyType](QNetworkProxy &proxy) { proxy.setType(proxyType); });
    Q_EMIT proxyTypeChanged();
}

void Account::setProxyHostName(const QString &hostName)
{
    if (_proxyHostName == hostName)
        return;
    _proxyHostName = hostName;
    applyToManagerProxy([&hostName](QNetworkProxy &proxy) { proxy.setHostName(hostName); });
    Q_EMIT proxyHostNameChanged();
}

// Expects 0 to 65535, as QNetworkProxy holds a 16-bit port.
void Account::setProxyPort(int port)
{
    if (_proxyPort == port)
        return;
    _proxyPort = port;
    applyToManagerProxy([port](QNetworkProxy &proxy) { proxy.setPort(static_cast<quint16>(port)); });
    Q_EMIT proxyPortChanged();
}

// Not passed to the manager, since QNetworkProxy has no such flag; what it gets are the user and
// password.
void Account::setProxyNeedsAuth(bool needsAuth)
{
    if (_proxyNeedsAuth == needsAuth)
        return;
    _proxyNeedsAuth = needsAuth;
    Q_EMIT proxyNeedsAuthChanged();
}

void Account::setProxyUser(const QString &user)
{
    if (_proxyUser == user)
        return;
    _proxyUser = user;
    applyToManagerProxy([&user](QNetworkProxy &proxy) { proxy.setUser(user); });
    Q_EMIT proxyUserChanged();
}

void Account::setProxyPassword(const QString &password)
{
    if (_proxyPassword == password)
        return;
    _proxyPassword = password;
    applyToManagerProxy([&password](QNetworkProxy &proxy) { proxy.setPassword(password); });
    Q_EMIT proxyPasswordChanged();
}

// Stores the values first and switches the setting last, so a change from the global to the
// account's own proxy reaches the manager in one step. If the own proxy is already active, each
// setter applies its value itself and the last call returns early. For the global proxy the other
// arguments are ignored.
void Account::setProxySettings(AccountNetworkProxySetting proxySetting, QNetworkProxy::ProxyType proxyType,
    const QString &host, int port, bool needsAuth, const QString &user, const QString &password)
{
    if (proxySetting != AccountNetworkProxySetting::GlobalProxy) {
        setProxyType(proxyType);
        setProxyHostName(host);
        setProxyPort(port);
        setProxyNeedsAuth(needsAuth);
        setProxyUser(user);
        setProxyPassword(password);
    }
    setNetworkProxySetting(proxySetting);
}

// Bandwidth

void Account::setUploadLimitSetting(AccountNetworkTransferLimitSetting setting)
{
    // Only a real change is signalled, here as in the setters below, so a receiver that writes the
    // value back does not start a loop.
    if (setting == _uploadLimitSetting)
        return;
    _uploadLimitSetting = setting;
    Q_EMIT uploadLimitSettingChanged();
}

void Account::setDownloadLimitSetting(AccountNetworkTransferLimitSetting setting)
{
    if (setting == _downloadLimitSetting)
        return;
    _downloadLimitSetting = setting;
    Q_EMIT downloadLimitSettingChanged();
}

// Stores the number independently of the limit setting; neither setter touches the other's value.
void Account::setUploadLimit(unsigned int limit)
{
    if (limit == _uploadLimit)
        return;
    _uploadLimit = limit;
    Q_EMIT uploadLimitChanged();
}

// Keeps a set and not a count: marking a folder twice has no further effect, and a single call
// with false removes it. Removing an unknown folder does nothing.
void Account::setE2eeLockHeldHere(const QByteArray &folderId, bool held)
{
    if (held)
        _e2eeLocksHeldHere.insert(folderId);
    else
        _e2eeLocksHeldHere.remove(folderId);
}

// Kept apart from the upload limit, with a signal of its own.
void Account::setDownloadLimit(unsigned int limit)
{
    if (limit == _downloadLimit)
        return;
    _downloadLimit = limit;
    Q_EMIT downloadLimitChanged();
}

} // namespace TLN
