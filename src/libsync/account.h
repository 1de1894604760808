#pragma once

#include "accountfwd.h"
#include "capabilities.h"
#include "clientstatusreportingcommon.h"
#include "pushnotifications.h"
#include "syncfileitem.h"
#include "userstatusconnector.h"
#include "clientsideencryption.h"
#include "tolvanesynclib.h"

#include <QAuthenticator>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QWeakPointer>

#include <memory>

class QHttpMultiPart;
class TestAccountServices;
class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

namespace TLN {

/// WebDAV property namespaces of the server, and the OCS namespace.
namespace DavNamespace {
/// The older family's properties (prefix "pl").
inline constexpr char Pl[] = "http://pellion.org/ns";
/// The family's own properties (prefix "cv").
inline constexpr char Cv[] = "http://corvath.org/ns";
inline constexpr char Ocs[] = "http://open-collaboration-services.org/ns";
} // namespace DavNamespace

class AbstractCredentials;
class Account;
class ClientStatusReporting;
class SyncJournalDb;
class SimpleNetworkJob;
namespace Test {
struct AccountSettingsAccess;
}

/// Decides about certificate errors of an account's requests; supplied by the front ends.
class TLN_SYNC_EXPORT AbstractSslErrorHandler
{
public:
    virtual ~AbstractSslErrorHandler();
    /// True when the errors may be ignored; approved certificates may be added to `certs`.
    virtual bool handleErrors(QList<QSslError> errors, const QSslConfiguration &configuration,
        QList<QSslCertificate> *certs, AccountPtr account)
        = 0;
};

/// One user on one server: identity, server URLs and version, capabilities, network access and
/// the per-account settings. Lives on the main thread; shared as AccountPtr.
class TLN_SYNC_EXPORT Account : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString id MEMBER _id)
    Q_PROPERTY(QString davUser MEMBER _davUser)
    Q_PROPERTY(QString davDisplayName MEMBER _davDisplayName)
    Q_PROPERTY(QString prettyName READ prettyName NOTIFY prettyNameChanged)
    Q_PROPERTY(QUrl url MEMBER _url)
    Q_PROPERTY(bool e2eEncryptionKeysGenerationAllowed MEMBER _e2eEncryptionKeysGenerationAllowed)
    Q_PROPERTY(
        bool askUserForMnemonic READ askUserForMnemonic WRITE setAskUserForMnemonic NOTIFY askUserForMnemonicChanged)
    Q_PROPERTY(AccountNetworkProxySetting networkProxySetting READ networkProxySetting WRITE setNetworkProxySetting
            NOTIFY networkProxySettingChanged)
    Q_PROPERTY(QNetworkProxy::ProxyType proxyType READ proxyType WRITE setProxyType NOTIFY proxyTypeChanged)
    Q_PROPERTY(QString proxyHostName READ proxyHostName WRITE setProxyHostName NOTIFY proxyHostNameChanged)
    Q_PROPERTY(int proxyPort READ proxyPort WRITE setProxyPort NOTIFY proxyPortChanged)
    Q_PROPERTY(bool proxyNeedsAuth READ proxyNeedsAuth WRITE setProxyNeedsAuth NOTIFY proxyNeedsAuthChanged)
    Q_PROPERTY(QString proxyUser READ proxyUser WRITE setProxyUser NOTIFY proxyUserChanged)
    Q_PROPERTY(QString proxyPassword READ proxyPassword WRITE setProxyPassword NOTIFY proxyPasswordChanged)
    Q_PROPERTY(AccountNetworkTransferLimitSetting uploadLimitSetting READ uploadLimitSetting WRITE setUploadLimitSetting
            NOTIFY uploadLimitSettingChanged)
    Q_PROPERTY(AccountNetworkTransferLimitSetting downloadLimitSetting READ downloadLimitSetting WRITE
            setDownloadLimitSetting NOTIFY downloadLimitSettingChanged)
    Q_PROPERTY(unsigned int uploadLimit READ uploadLimit WRITE setUploadLimit NOTIFY uploadLimitChanged)
    Q_PROPERTY(unsigned int downloadLimit READ downloadLimit WRITE setDownloadLimit NOTIFY downloadLimitChanged)
    Q_PROPERTY(bool enforceUseHardwareTokenEncryption READ enforceUseHardwareTokenEncryption NOTIFY
            enforceUseHardwareTokenEncryptionChanged)
    Q_PROPERTY(QString encryptionHardwareTokenDriverPath READ encryptionHardwareTokenDriverPath NOTIFY
            encryptionHardwareTokenDriverPathChanged)
    Q_PROPERTY(QByteArray encryptionCertificateFingerprint READ encryptionCertificateFingerprint WRITE
            setEncryptionCertificateFingerprint NOTIFY encryptionCertificateFingerprintChanged)

public:
    enum class AccountNetworkProxySetting { GlobalProxy = 0, AccountSpecificProxy = 1 };
    Q_ENUM(AccountNetworkProxySetting)

    enum class AccountNetworkTransferLimitSetting { GlobalLimit = -2, AutoLimit = -1, NoLimit = 0, ManualLimit = 1 };
    Q_ENUM(AccountNetworkTransferLimitSetting)

    static AccountPtr create();
    ~Account() override;

    AccountPtr sharedFromThis();

    // Identity
    QString id() const { return _id; }
    QUrl url() const { return _url; }
    void setUrl(const QUrl &url);
    void setUserVisibleHost(const QString &host);
    QString davUser() const;
    void setDavUser(const QString &newDavUser);
    QString davDisplayName() const { return _davDisplayName; }
    void setDavDisplayName(const QString &newDisplayName);
    QString prettyName() const;
    QString displayName() const;
    QString userIdAtHostWithPort() const;
    QImage avatar() const { return _avatar; }
    void setAvatar(const QImage &img);
    QUrl deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const;

    // WebDAV paths; the user id is escaped where it would change the path's structure.
    static QString davPathBase();
    QString davPathRoot() const;
    QString davPath() const;
    QUrl davUrl() const;
    /// `url` with `encodedPath` (already percent-encoded) joined to its path by one "/", no query.
    static QUrl appendEncodedPath(const QUrl &url, const QString &encodedPath);

    // Per-account credential settings, stored under "<authType>_<key>".
    QVariant credentialSetting(const QString &key) const;
    void setCredentialSetting(const QString &key, const QVariant &value);

    bool isHttp2Supported() const { return _http2Supported; }
    void setHttp2Supported(bool value) { _http2Supported = value; }
    bool trustCertificates() const { return _trustCertificates; }
    void setTrustCertificates(bool trust) { _trustCertificates = trust; }
    bool e2eEncryptionKeysGenerationAllowed() const { return _e2eEncryptionKeysGenerationAllowed; }
    void setE2eEncryptionKeysGenerationAllowed(bool allowed) { _e2eEncryptionKeysGenerationAllowed = allowed; }
    bool askUserForMnemonic() const { return _askUserForMnemonic; }
    bool isRemoteWipeRequested_HACK() const { return _remoteWipeRequested; }
    void setRemoteWipeRequested_HACK() { _remoteWipeRequested = true; }
    /// Whether the account must keep its encryption key on a hardware token, and the PKCS#11
    /// module of that token. Only a deployment's policy sets them, read when the account is made;
    /// without one the account uses no token and names no module.
    bool enforceUseHardwareTokenEncryption() const { return _hardwareTokenEnforced; }
    QString encryptionHardwareTokenDriverPath() const { return _hardwareTokenDriverPath; }
    QByteArray encryptionCertificateFingerprint() const { return _encryptionCertificateFingerprint; }
    void setEncryptionCertificateFingerprint(const QByteArray &fingerprint);
    bool shouldSkipE2eeMetadataChecksumValidation() const { return _shouldSkipE2eeMetadataChecksumValidation; }
    void resetShouldSkipE2eeMetadataChecksumValidation();

    // Server version
    QString serverVersion() const { return _serverVersion; }
    void setServerVersion(const QString &version);
    int serverVersionInt() const;
    static int makeServerVersion(int majorVersion, int minorVersion, int patchVersion);
    bool serverVersionUnsupported() const;
    bool isUsernamePrefillSupported() const;
    bool isChecksumRecalculateRequestSupported() const;
    static int checksumRecalculateServerVersionMinSupportedMajor() { return 24; }
    bool secureFileDropSupported() const;
    bool serverHasMountRootProperty() const;
    bool bulkUploadNeedsLegacyChecksumHeader() const;

    // Colours, subscription, enterprise channel
    QColor serverColor() const { return _serverColor; }
    QColor headerColor() const { return _serverColor; }
    QColor headerTextColor() const { return _serverTextColor; }
    /// The server colour darkened for text and lines on light backgrounds; a dark colour as it is.
    QColor accentColor() const;
    bool serverHasValidSubscription() const { return _serverHasValidSubscription; }
    void setServerHasValidSubscription(bool valid) { _serverHasValidSubscription = valid; }
    void updateServerSubcription();
    void updateDesktopEnterpriseChannel();

    // Capabilities
    const Capabilities &capabilities() const { return _capabilities; }
    void setCapabilities(const QVariantMap &caps);
    void fetchDirectEditors(const QUrl &directEditingURL, const QString &directEditingETag);

    // Credentials
    AbstractCredentials *credentials() const { return _credentials.get(); }
    /// Takes ownership, binds the credentials and builds the access manager from them.
    void setCredentials(AbstractCredentials *cred);
    void handleInvalidCredentials();

    // Network access
    QNetworkAccessManager *networkAccessManager() const { return _networkAccessManager.data(); }
    QSharedPointer<QNetworkAccessManager> sharedNetworkAccessManager() const { return _networkAccessManager; }
    void resetNetworkAccessManager();
    QString cookieJarPath() const;
    void clearCookieJar();
    void lendCookieJarTo(QNetworkAccessManager *guest);

    QNetworkReply *sendRawRequest(
        const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(), QIODevice *data = nullptr);
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &data);
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *data);
    SimpleNetworkJob *sendRequest(
        const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(), QIODevice *data = nullptr);

    // TLS
    QSslConfiguration sslConfiguration() const { return _sslConfiguration; }
    void setSslConfiguration(const QSslConfiguration &config);
    QSslConfiguration getOrCreateSslConfig();
    QList<QSslCertificate> approvedCerts() const { return _approvedCerts; }
    void setApprovedCerts(const QList<QSslCertificate> &certs);
    void addApprovedCerts(const QList<QSslCertificate> &certs);
    void resetRejectedCertificates();
    void setSslErrorHandler(AbstractSslErrorHandler *handler);
    QSslCipher _tlsCipher;
    QByteArray _tlsResumptionTicket;
    QList<QSslCertificate> _peerCertificateChain;

    // Proxy
    AccountNetworkProxySetting networkProxySetting() const { return _networkProxySetting; }
    void setNetworkProxySetting(AccountNetworkProxySetting setting);
    QNetworkProxy::ProxyType proxyType() const { return _proxyType; }
    void setProxyType(QNetworkProxy::ProxyType proxyType);
    QString proxyHostName() const { return _proxyHostName; }
    void setProxyHostName(const QString &hostName);
    int proxyPort() const { return _proxyPort; }
    void setProxyPort(int port);
    bool proxyNeedsAuth() const { return _proxyNeedsAuth; }
    void setProxyNeedsAuth(bool needsAuth);
    QString proxyUser() const { return _proxyUser; }
    void setProxyUser(const QString &user);
    QString proxyPassword() const { return _proxyPassword; }
    void setProxyPassword(const QString &password);
    void setProxySettings(AccountNetworkProxySetting proxySetting, QNetworkProxy::ProxyType proxyType,
        const QString &host, int port, bool needsAuth, const QString &user, const QString &password);

    // Bandwidth
    AccountNetworkTransferLimitSetting uploadLimitSetting() const { return _uploadLimitSetting; }
    void setUploadLimitSetting(AccountNetworkTransferLimitSetting setting);
    AccountNetworkTransferLimitSetting downloadLimitSetting() const { return _downloadLimitSetting; }
    void setDownloadLimitSetting(AccountNetworkTransferLimitSetting setting);
    unsigned int uploadLimit() const { return _uploadLimit; }
    void setUploadLimit(unsigned int limit);
    unsigned int downloadLimit() const { return _downloadLimit; }
    void setDownloadLimit(unsigned int limit);

    ClientSideEncryption *e2e() { return &_e2e; }
    /// Encrypted-folder locks a live job of this process holds; a run starting meanwhile must not
    /// take them for the leftovers of an interrupted one.
    void setE2eeLockHeldHere(const QByteArray &folderId, bool held);
    bool isE2eeLockHeldHere(const QByteArray &folderId) const { return _e2eeLocksHeldHere.contains(folderId); }

    // App password in the system keychain, and its revocation on the server
    void writeAppPasswordOnce(const QString &appPassword);
    void retrieveAppPassword();
    void deleteAppPassword();
    void deleteAppToken();

    // File locks
    void setLockFileState(const QString &serverRelativePath, const QString &folderRemotePath,
        const QString &folderLocalPath, const QString &fileEtag, SyncJournalDb *const journal,
        SyncFileItem::LockStatus lockStatus, SyncFileItem::LockOwnerType lockOwnerType);
    SyncFileItem::LockStatus fileLockStatus(SyncJournalDb *const journal, const QString &path) const;
    bool fileCanBeUnlocked(SyncJournalDb *const journal, const QString &path) const;
    /// Whether a lock job for the path and status is running. Its entry goes just before its
    /// answer is emitted, so a caller receiving lockFileSuccess or lockFileError while its own
    /// request is no longer in progress holds the answer to that request.
    bool isLockStatusChangeInprogress(const QString &serverRelativePath, SyncFileItem::LockStatus lockStatus) const;

    // User status
    void setupUserStatusConnector();
    QSharedPointer<UserStatusConnector> userStatusConnector() const { return _userStatusConnector; }

    // Push notifications
    void trySetupPushNotifications();
    PushNotifications *pushNotifications() const { return _pushNotifications.data(); }
    /// Interval of the account's retry of the whole push set-up after a failure.
    void setPushNotificationsReconnectInterval(int interval);

    // Client-status reporting: exists while the server's capabilities ask for it.
    void trySetupClientStatusReporting();
    void reportClientStatus(ClientStatusReportingStatus status) const;

Q_SIGNALS:
    void propagatorNetworkActivity();
    void invalidCredentials();
    void credentialsFetched(TLN::AbstractCredentials *credentials);
    void credentialsAsked(TLN::AbstractCredentials *credentials);
    void proxyAuthenticationRequired(const QNetworkProxy &, QAuthenticator *);
    void wantsAccountSaved(TLN::AccountPtr acc);
    void wantsFoldersSynced();
    void serverVersionChanged(TLN::AccountPtr account, const QString &newVersion, const QString &oldVersion);
    void accountChangedAvatar();
    void accountChangedDisplayName();
    void prettyNameChanged();
    void askUserForMnemonicChanged();
    void enforceUseHardwareTokenEncryptionChanged();
    void encryptionHardwareTokenDriverPathChanged();
    void appPasswordRetrieved(QString);
    void pushNotificationsReady(TLN::AccountPtr account);
    void pushNotificationsDisabled(TLN::AccountPtr account);
    void userStatusChanged();
    void serverUserStatusChanged();
    void capabilitiesChanged();
    /// The answers to setLockFileState. They name no file: a caller tells its own answer by its
    /// request no longer being in progress (isLockStatusChangeInprogress).
    void lockFileSuccess();
    void lockFileError(const QString &message);
    void networkProxySettingChanged();
    void proxyTypeChanged();
    void proxyHostNameChanged();
    void proxyPortChanged();
    void proxyNeedsAuthChanged();
    void proxyUserChanged();
    void proxyPasswordChanged();
    void uploadLimitSettingChanged();
    void downloadLimitSettingChanged();
    void uploadLimitChanged();
    void downloadLimitChanged();
    void termsOfServiceNeedToBeChecked();
    void encryptionCertificateFingerprintChanged();
    void userCertificateNeedsMigrationChanged();

public Q_SLOTS:
    void clearQNAMCache();
    void slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors);
    void setAskUserForMnemonic(bool ask);

protected Q_SLOTS:
    void slotCredentialsFetched();
    void slotCredentialsAsked();
    void slotDirectEditingRecieved(const QJsonDocument &json);

private Q_SLOTS:
    void removeLockStatusChangeInprogress(const QString &serverRelativePath, TLN::SyncFileItem::LockStatus lockStatus);

private:
    Account(QObject *parent = nullptr);
    void setSharedThis(AccountPtr sharedThis);
    void updateServerColors();
    /// Gives `request` the account's TLS configuration when it goes over TLS.
    void setSslConfigurationFor(QNetworkRequest *request);
    void installNetworkAccessManager(QNetworkAccessManager *manager);
    void writeAppPassword(const QString &appPassword, int attempt);
    QNetworkAccessManager *managerForRequests();
    /// Applies one proxy attribute to the manager's proxy while the account's own proxy is in use.
    template<typename Apply> void applyToManagerProxy(Apply apply);

    bool _trustCertificates = false;
    bool _e2eEncryptionKeysGenerationAllowed = false;
    bool _askUserForMnemonic = false;
    QWeakPointer<Account> _sharedThis;
    QString _id;
    QString _davUser;
    QString _davDisplayName;
    QTimer _pushSetupRetryTimer;
    QImage _avatar;
    QVariantMap _settingsMap;
    QUrl _url;
    QUrl _userVisibleUrl;
    QList<QSslCertificate> _approvedCerts;
    QSslConfiguration _sslConfiguration;
    Capabilities _capabilities;
    QString _serverVersion;
    // The account manager assigns the id, restores these from the settings file and writes them back.
    friend class AccountManager;
    // Reads whether the app password reached the keychain.
    friend class ::TestAccountServices;
    // Tests stand in for the account manager with the settings map.
    friend struct Test::AccountSettingsAccess;
    QColor _serverColor;
    QColor _serverTextColor = Qt::white;
    bool _shouldSkipE2eeMetadataChecksumValidation = false;
    std::unique_ptr<AbstractSslErrorHandler> _sslErrorHandler;
    QSharedPointer<QNetworkAccessManager> _networkAccessManager;
    std::unique_ptr<AbstractCredentials> _credentials;
    bool _http2Supported = false;
    QList<QSslCertificate> _rejectedCertificates;
    ClientSideEncryption _e2e;
    bool _wroteAppPassword = false;
    QPointer<PushNotifications> _pushNotifications;
    std::unique_ptr<ClientStatusReporting> _clientStatusReporting;
    QSharedPointer<UserStatusConnector> _userStatusConnector;
    QHash<QString, QList<SyncFileItem::LockStatus>> _lockStatusChangeInprogress;
    AccountNetworkProxySetting _networkProxySetting = AccountNetworkProxySetting::GlobalProxy;
    QNetworkProxy::ProxyType _proxyType = QNetworkProxy::NoProxy;
    QString _proxyHostName;
    int _proxyPort = 0;
    bool _proxyNeedsAuth = false;
    QString _proxyUser;
    QString _proxyPassword;
    AccountNetworkTransferLimitSetting _uploadLimitSetting = AccountNetworkTransferLimitSetting::GlobalLimit;
    AccountNetworkTransferLimitSetting _downloadLimitSetting = AccountNetworkTransferLimitSetting::GlobalLimit;
    unsigned int _uploadLimit = 0;
    unsigned int _downloadLimit = 0;
    bool _serverHasValidSubscription = false;
    QByteArray _encryptionCertificateFingerprint;
    bool _remoteWipeRequested = false;

    const bool _hardwareTokenEnforced;
    const QString _hardwareTokenDriverPath;
    QSet<QByteArray> _e2eeLocksHeldHere;
    bool _appPasswordWriteInFlight = false;
    // The owner of the direct editors listed by any copy of the capabilities.
    QObject _directEditorOwner;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::AccountPtr)
Q_DECLARE_METATYPE(TLN::Account *)
