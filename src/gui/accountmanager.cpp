/*
 * Keeps the list of configured accounts and moves them between memory, the settings file and the
 * keychain. At start-up restore reads each account group through loadAccountHelper, or imports an
 * older client's configuration when nothing is stored yet, and hands each account to
 * addAccountState, which appends it, starts sign-in and announces it. Saving walks the same list
 * and writes the keys that loading reads. Proxy passwords travel through asynchronous keychain
 * jobs, and the set _proxyPasswordsBeingRead stops a save from touching a stored password before
 * its read has finished. Deletion takes the account out of the list first and forgets its secrets
 * once the server has answered the token revocation or a timeout has passed.
 */
#include "accountmanager.h"
#include "proxyauthhandler.h"

#include "account.h"
#include "clientproxy.h"
#include "configfile.h"
#include "cookiejar.h"
#include "creds/abstractcredentials.h"
#include "creds/credentialsfactory.h"
#include "creds/webflowcredentials.h"
#include "theme.h"
#include "utility.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSettings>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTimer>

#include <memory>
#include <utility>

#include <qt6keychain/keychain.h>

// The default threshold is info, so the qCDebug messages below stay silent until logging rules
// enable them.
Q_LOGGING_CATEGORY(lcAccountManager, "corvath.gui.account.manager", QtInfoMsg)

namespace TLN {

namespace {
// These strings are the on-disk key names shared by loading and saving. Changing the text of one
// leaves the values already stored under the old name unread.
const QString urlC = QStringLiteral("url");
const QString versionC = QStringLiteral("version");
const QString authTypeC = QStringLiteral("authType");
const QString userC = QStringLiteral("user");
const QString httpUserC = QStringLiteral("http_user");
const QString davUserC = QStringLiteral("dav_user");
const QString displayNameC = QStringLiteral("displayName");
const QString serverVersionC = QStringLiteral("serverVersion");
const QString serverColorC = QStringLiteral("serverColor");
const QString serverTextColorC = QStringLiteral("serverTextColor");
const QString serverHasValidSubscriptionC = QStringLiteral("serverHasValidSubscription");
const QString encryptionCertificateSha256FingerprintC = QStringLiteral("encryptionCertificateSha256Fingerprint");
const QString skipE2eeMetadataChecksumValidationC = QStringLiteral("skipE2eeMetadataChecksumValidation");
const QString caCertsKeyC = QStringLiteral("CaCertificates");
const QString accountsC = QStringLiteral("Accounts");
const QString generalC = QStringLiteral("General");
const QString networkProxySettingC = QStringLiteral("networkProxySetting");
const QString networkProxyTypeC = QStringLiteral("networkProxyType");
const QString networkProxyHostNameC = QStringLiteral("networkProxyHostName");
const QString networkProxyPortC = QStringLiteral("networkProxyPort");
const QString networkProxyNeedsAuthC = QStringLiteral("networkProxyNeedsAuth");
const QString networkProxyUserC = QStringLiteral("networkProxyUser");
const QString networkUploadLimitSettingC = QStringLiteral("networkUploadLimitSetting");
const QString networkDownloadLimitSettingC = QStringLiteral("networkDownloadLimitSetting");
const QString networkUploadLimitC = QStringLiteral("networkUploadLimit");
const QString networkDownloadLimitC = QStringLiteral("networkDownloadLimit");
// Read solely to infer the authentication type of a group that names none; see loadAccountHelper.
const QString legacyShibbolethUserC = QStringLiteral("shibboleth_shib_user");
const QString legacyWebflowUserC = QStringLiteral("webflow_user");
// Folder and file names from which findLegacySettings builds its candidate paths; the branded pair
// is added for branded themes alone.
const QString legacyCfgFileParentFolder = QStringLiteral("Pellion");
const QString legacyCfgFileName = QStringLiteral("pellion.cfg");
const QString brandedLegacyCfgFileParentFolder = QStringLiteral("Corvath");
const QString brandedLegacyCfgFileName = QStringLiteral("corvath.cfg");
// Upper limit, 30 seconds, on how long deleteAccount keeps the credentials while it waits for the
// revocation to end.
constexpr int RevocationWaitMsec = 30000;

// Holds the one hook shared by setAccountSetupHook, which writes through the returned reference,
// and createAccount, which reads it. Being a function-local static, it is built on first use and
// does not depend on the initialisation order of other statics.
AccountManager::AccountSetupHook &accountSetupHook()
{
    static AccountManager::AccountSetupHook hook;
    return hook;
}

// Read, write and delete jobs must all use this key, and it also identifies the account in
// _proxyPasswordsBeingRead. It is built from user and host rather than the account id, so its
// value follows the account's current identity.
QString proxyPasswordKey(const AccountPtr &account)
{
    return account->userIdAtHostWithPort() + QStringLiteral("_proxy_password");
}

// Prepares a keychain job without starting it, so that the caller can set data and connect to
// finished first. Returning the concrete type gives callers access to setBinaryData or binaryData.
// QtKeychain jobs delete themselves after finishing by default, so callers don't free them.
template<typename KeychainJob> KeychainJob *newProxyPasswordJob(const AccountPtr &account, QObject *parent)
{
    auto job = new KeychainJob(Theme::instance()->appName(), parent);
    // Without a usable keychain the job fails instead of falling back to unencrypted storage.
    job->setInsecureFallback(false);
    job->setKey(proxyPasswordKey(account));
    return job;
}

/// The path up to its last "/".
QString folderOf(const QString &path)
{
    // "/a/b/c.cfg" gives "/a/b". Without a slash lastIndexOf returns -1, and left(-1) returns the
    // whole string unchanged.
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}
} // namespace

// The manager is created on the first call and lives until the program exits; callers must not
// delete the pointer.
AccountManager *AccountManager::instance()
{
    static AccountManager instance;
    return &instance;
}

// Affects accounts created from now on, so it has to be set before restore to reach the restored
// accounts.
void AccountManager::setAccountSetupHook(AccountSetupHook hook)
{
    accountSetupHook() = std::move(hook);
}

// Both loading and new set-ups need accounts made here, as this is where the proxy authentication
// handler gets connected. The hook runs last, on an account that has no URL, user or credentials
// from the settings yet: loadAccountHelper fills those in afterwards.
AccountPtr AccountManager::createAccount()
{
    AccountPtr account = Account::create();
    connect(account.data(), &Account::proxyAuthenticationRequired, ProxyAuthHandler::instance(),
        &ProxyAuthHandler::handleProxyAuthenticationRequired);
    if (const auto &hook = accountSetupHook())
        hook(account);
    return account;
}

// Restoring

AccountManager::AccountsRestoreResult AccountManager::restore(bool alsoRestoreLegacySettings)
{
    // The same list serves as both outputs, because restore treats a structure that is too new and
    // a single account that is too new alike: it skips them and leaves their settings in place.
    QStringList skipSettingsKeys;
    backwardMigrationSettingsKeys(&skipSettingsKeys, &skipSettingsKeys);

    const std::unique_ptr<QSettings> settings(ConfigFile::settingsWithGroup(accountsC));
    // A file that can be read but not written counts as a failure too, and no account is loaded
    // from it.
    if (settings->status() != QSettings::NoError || !settings->isWritable()) {
        qCWarning(lcAccountManager) << "Could not read settings from" << settings->fileName() << settings->status();
        return AccountsRestoreFailure;
    }

    // Present in the list when the version of the whole accounts group is above
    // MaxAccountsVersion; then no account is looked at.
    if (skipSettingsKeys.contains(settings->group())) {
        qCInfo(lcAccountManager) << "Accounts structure is too new, ignoring";
        return AccountsRestoreSuccessWithSkipped;
    }

    // The import runs when there is neither an account group nor a version key. Since save writes
    // the version key even with an empty list, a user who has removed every account is not offered
    // the old configuration again after a save.
    if (settings->childGroups().isEmpty() && !settings->contains(versionC) && alsoRestoreLegacySettings) {
        restoreFromLegacySettings();
        return AccountsRestoreSuccessFromLegacyVersion;
    }

    auto result = AccountsRestoreSuccess;
    // childGroups is relative to the current group, so the names are collected before beginGroup
    // moves into the first account.
    const QStringList groups = settings->childGroups();
    for (const QString &accountId : groups) {
        settings->beginGroup(accountId);
        // group() returns the full path, such as "Accounts/3", which is the form
        // backwardMigrationSettingsKeys recorded.
        if (skipSettingsKeys.contains(settings->group())) {
            qCInfo(lcAccountManager) << "Account" << accountId << "is too new, ignoring";
            // Reserves the id. Otherwise generateFreeAccountId could hand it to a new account, and
            // saving that one would overwrite the group of the skipped account.
            _additionalBlockedAccountIds.insert(accountId);
            result = AccountsRestoreSuccessWithSkipped;
        } else if (const AccountPtr account = loadAccountHelper(*settings)) {
            // The id must be the name of the group just read, because save and deleteAccount use
            // it to find the group again.
            account->_id = accountId;
            auto accountState = new AccountState(account);
            // Cookies are restored before addAccountState, which starts the sign-in. The cast
            // gives null for a missing manager as well as for another kind of jar, and both are
            // skipped.
            if (auto jar = qobject_cast<CookieJar *>(
                    account->networkAccessManager() ? account->networkAccessManager()->cookieJar() : nullptr))
                jar->restore(account->cookieJarPath());
            addAccountState(accountState);
        }
        settings->endGroup();
    }
    return result;
}

// Reads versions and changes nothing in the file. A too new accounts group goes to deleteKeys and
// ends the check, while too new single accounts go to ignoreKeys as full group paths. What happens
// to the listed keys is up to the caller.
void AccountManager::backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    const std::unique_ptr<QSettings> settings(ConfigFile::settingsWithGroup(accountsC));
    // A missing version reads as 0 and passes the check.
    const int accountsVersion = settings->value(versionC).toInt();
    qCInfo(lcAccountManager) << "Checking for accounts versions.";
    qCInfo(lcAccountManager) << "Config accounts version:" << accountsVersion;
    qCInfo(lcAccountManager) << "Max accounts Version is set to:" << MaxAccountsVersion;
    if (accountsVersion > MaxAccountsVersion) {
        deleteKeys->append(settings->group());
        return;
    }
    const QStringList groups = settings->childGroups();
    for (const QString &accountId : groups) {
        settings->beginGroup(accountId);
        // An account group without a version counts as version 1.
        const int accountVersion = settings->value(versionC, 1).toInt();
        if (accountVersion > MaxAccountsVersion) {
            ignoreKeys->append(settings->group());
            qCInfo(lcAccountManager) << "Ignoring account" << accountId << "because of version" << accountVersion;
        }
        settings->endGroup();
    }
}

// Builds an account from the group that settings is currently in, and leaves settings in that same
// group on return. It does not set the id or add the account to the list; both callers do so
// afterwards. A group without a usable URL gives a null pointer.
AccountPtr AccountManager::loadAccountHelper(QSettings &settings)
{
    const QVariant urlConfig = settings.value(urlC);
    if (!urlConfig.isValid() || !QUrl(urlConfig.toString()).isValid() || urlConfig.toString().isEmpty()) {
        qCWarning(lcAccountManager) << "No URL for account " << settings.group();
        return {};
    }

    // Created after the URL check, so the set-up hook does not run for a group that is dropped.
    AccountPtr account = createAccount();

    // A missing or "dummy" type is inferred from the user key that is present. With both http_user
    // and webflow_user stored, http is chosen and then converted to the web flow below.
    QString authType = settings.value(authTypeC).toString();
    if (authType.isEmpty() || authType == QLatin1String("dummy")) {
        if (settings.contains(httpUserC))
            authType = QStringLiteral("http");
        else if (settings.contains(legacyShibbolethUserC))
            authType = QStringLiteral("shibboleth");
        else if (settings.contains(legacyWebflowUserC))
            authType = QStringLiteral("webflow");
    }

    const Theme *theme = Theme::instance();
    const QString overrideUrl = theme->overrideServerUrl();
    const QString forceAuth = theme->forceConfigAuthType();
    // URL and authentication type are replaced together, and only if the theme fixes both and
    // offers a single server. The stored URL must still have passed the check above.
    if (!forceAuth.isEmpty() && !overrideUrl.isEmpty() && !theme->multipleOverrideServers()) {
        account->setUrl(QUrl(overrideUrl));
        authType = forceAuth;
    } else {
        account->setUrl(QUrl(urlConfig.toString()));
    }

    QVariantMap settingsMap;
    if (authType == QLatin1String("http")) {
        // Basic authentication became the web flow; its keys follow under the new prefix. The
        // old keys stay in the file, so that an older client still finds them.
        authType = QStringLiteral("webflow");
        settingsMap.insert(authTypeC, authType);
        // The five characters of "http_" are cut off and replaced: http_user becomes webflow_user
        // in the map, with its value unchanged.
        const QStringList keys = settings.childKeys();
        for (const QString &key : keys) {
            if (key.startsWith(QLatin1String("http_")))
                settingsMap.insert(QStringLiteral("webflow_") + key.mid(5), settings.value(key));
        }
    }

    qCInfo(lcAccountManager) << "Account for" << account->url() << "using auth type" << authType;

    account->setServerVersion(settings.value(serverVersionC).toString());
    // Until the server's capabilities arrive, the windows show the colours it named last time.
    if (const auto color = settings.value(serverColorC).value<QColor>(); color.isValid())
        account->_serverColor = color;
    if (const auto color = settings.value(serverTextColorC).value<QColor>(); color.isValid())
        account->_serverTextColor = color;
    account->_shouldSkipE2eeMetadataChecksumValidation
        = settings.value(skipE2eeMetadataChecksumValidationC, false).toBool();
    account->setDavUser(settings.value(davUserC).toString());
    // Inserted even when the key is absent; the invalid QVariant is then left out by
    // saveAccountHelper.
    settingsMap.insert(userC, settings.value(userC));
    account->setDavDisplayName(settings.value(displayNameC).toString());

    // Copies the keys belonging to the chosen type, for example webflow_user for "webflow". After
    // a conversion from http this runs second, so a webflow_ key already in the file replaces the
    // value converted from its http_ counterpart.
    const QString authTypePrefix = authType + QLatin1Char('_');
    const QStringList keys = settings.childKeys();
    for (const QString &key : keys) {
        if (key.startsWith(authTypePrefix))
            settingsMap.insert(key, settings.value(key));
    }
    account->_settingsMap = settingsMap;
    account->setCredentials(CredentialsFactory::create(authType));

    // The password is passed as empty because it isn't in the settings file; readProxyPassword
    // fetches it from the keychain later. A missing port or type reads as 0.
    account->setProxySettings(Account::AccountNetworkProxySetting(settings.value(networkProxySettingC, 0).toInt()),
        QNetworkProxy::ProxyType(settings.value(networkProxyTypeC, 0).toInt()),
        settings.value(networkProxyHostNameC).toString(), settings.value(networkProxyPortC, 0).toInt(),
        settings.value(networkProxyNeedsAuthC, false).toBool(), settings.value(networkProxyUserC).toString(),
        QString());
    account->setUploadLimitSetting(
        Account::AccountNetworkTransferLimitSetting(settings.value(networkUploadLimitSettingC, -2).toInt()));
    account->setDownloadLimitSetting(
        Account::AccountNetworkTransferLimitSetting(settings.value(networkDownloadLimitSettingC, -2).toInt()));
    account->setUploadLimit(settings.value(networkUploadLimitC, 0).toUInt());
    account->setDownloadLimit(settings.value(networkDownloadLimitC, 0).toUInt());

    // Started after the user, URL and proxy settings are in place. It returns at once, so the
    // account is handed out before its proxy password is known.
    readProxyPassword(account);

    account->setEncryptionCertificateFingerprint(settings.value(encryptionCertificateSha256FingerprintC).toByteArray());

    // The group nests inside the account's own, giving for example
    // "Accounts/0/General/CaCertificates". fromData reads several PEM blocks in a row and returns
    // an empty list for empty data.
    settings.beginGroup(generalC);
    const QList<QSslCertificate> certs = QSslCertificate::fromData(settings.value(caCertsKeyC).toByteArray());
    qCInfo(lcAccountManager) << "Restored: " << certs.count() << " unknown certs.";
    account->setApprovedCerts(certs);
    settings.endGroup();

    return account;
}

// Starts an asynchronous read and marks the password as unknown until it ends. Until the mark is
// removed, saveProxyPassword does nothing for this account: the empty password held in memory
// would otherwise be taken as a request to delete the stored one.
void AccountManager::readProxyPassword(const AccountPtr &account)
{
    auto job = newProxyPasswordJob<QKeychain::ReadPasswordJob>(account, this);
    // The callback holds a weak reference, so a pending keychain job doesn't keep a removed
    // account alive.
    const QWeakPointer<Account> weak = account.toWeakRef();
    // Computed once and captured by value, so the entry removed later is the very one inserted
    // here, even if the account's user or URL changes in between.
    const QString id = proxyPasswordKey(account);
    _proxyPasswordsBeingRead.insert(id);
    // A password the user types in meanwhile is known as well: it may be written.
    connect(account.data(), &Account::proxyPasswordChanged, this,
        [this, id] { _proxyPasswordsBeingRead.remove(id); }, Qt::SingleShotConnection);
    connect(job, &QKeychain::Job::finished, this, [this, weak, id](QKeychain::Job *incoming) {
        const AccountPtr account = weak.toStrongRef();
        if (!account)
            return;
        if (incoming->error() != QKeychain::NoError) {
            qCWarning(lcAccountManager) << "Failed to read proxy password to keychain" << incoming->errorString();
            // Nothing stored: a save may write the password the user gives. Any other error
            // keeps the stored one from being replaced by the empty one held here.
            if (incoming->error() == QKeychain::EntryNotFound)
                _proxyPasswordsBeingRead.remove(id);
            return;
        }
        const auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
        account->setProxyPassword(QString::fromUtf8(readJob->binaryData()));
        // The proxyPasswordChanged connection may have removed the mark already; removing it twice
        // has no effect.
        _proxyPasswordsBeingRead.remove(id);
        qCInfo(lcAccountManager) << "Read proxy password to keychain for" << account->userIdAtHostWithPort();
    });
    job->start();
}

// Saving

void AccountManager::save(bool saveCredentials)
{
    const std::unique_ptr<QSettings> settings(ConfigFile::settingsWithGroup(accountsC));
    // Also marks the file as initialised, which keeps restore from trying the legacy import again.
    settings->setValue(versionC, MaxAccountsVersion);
    for (const AccountStatePtr &accountState : std::as_const(_accounts)) {
        settings->beginGroup(accountState->account()->id());
        saveAccountHelper(accountState->account(), *settings, saveCredentials);
        settings->endGroup();
    }
    // QSettings writes the file through a temporary file that replaces it in one step.
    settings->sync();
    qCInfo(lcAccountManager) << "Saved all account settings, status:" << settings->status();
}

// Slot for wantsAccountSaved, connected in addAccountState. It writes one account's group and
// passes false for the credentials, so the account's own secrets are not persisted here, though
// its proxy password and cookies are saved.
void AccountManager::saveAccount(const AccountPtr &newAccountData)
{
    qCDebug(lcAccountManager) << "Saving account" << newAccountData->url().toString();
    const std::unique_ptr<QSettings> settings(ConfigFile::settingsWithGroup(accountsC));
    settings->beginGroup(newAccountData->id());
    saveAccountHelper(newAccountData, *settings, false);
    settings->endGroup();
    settings->sync();
    qCDebug(lcAccountManager) << "Saved account settings, status:" << settings->status();
}

void AccountManager::saveAccountState(AccountState *a)
{
    qCDebug(lcAccountManager) << "Saving account state" << a->account()->url().toString();
    const std::unique_ptr<QSettings> settings(ConfigFile::settingsWithGroup(accountsC));
    settings->beginGroup(a->account()->id());
    settings->endGroup();
    settings->sync();
    qCDebug(lcAccountManager) << "Saved account state settings, status:" << settings->status();
}

// The counterpart of loadAccountHelper: it expects settings to be inside the account's group and
// leaves it there. Besides the settings it starts a keychain job for the proxy password and writes
// the cookie file, so it has effects outside the QSettings object. A key added here needs its
// reading side in loadAccountHelper.
void AccountManager::saveAccountHelper(const AccountPtr &account, QSettings &settings, bool saveCredentials)
{
    qCDebug(lcAccountManager) << "Saving settings to" << settings.fileName();
    settings.setValue(versionC, MaxAccountsVersion);
    settings.setValue(urlC, account->url().toString());
    settings.setValue(davUserC, account->davUser());
    settings.setValue(displayNameC, account->davDisplayName());
    settings.setValue(serverVersionC, account->serverVersion());
    settings.setValue(serverColorC, account->serverColor());
    settings.setValue(serverTextColorC, account->headerTextColor());
    settings.setValue(serverHasValidSubscriptionC, account->serverHasValidSubscription());
    settings.setValue(encryptionCertificateSha256FingerprintC, account->encryptionCertificateFingerprint());
    // Stored only while it is true; a missing key reads as false.
    if (account->_shouldSkipE2eeMetadataChecksumValidation)
        settings.setValue(skipE2eeMetadataChecksumValidationC, true);
    else
        settings.remove(skipE2eeMetadataChecksumValidationC);
    settings.setValue(networkProxySettingC, int(account->networkProxySetting()));
    settings.setValue(networkProxyTypeC, int(account->proxyType()));
    settings.setValue(networkProxyHostNameC, account->proxyHostName());
    settings.setValue(networkProxyPortC, account->proxyPort());
    settings.setValue(networkProxyNeedsAuthC, account->proxyNeedsAuth());
    settings.setValue(networkProxyUserC, account->proxyUser());
    settings.setValue(networkUploadLimitSettingC, int(account->uploadLimitSetting()));
    settings.setValue(networkDownloadLimitSettingC, int(account->downloadLimitSetting()));
    settings.setValue(networkUploadLimitC, account->uploadLimit());
    settings.setValue(networkDownloadLimitC, account->downloadLimit());

    saveProxyPassword(account);

    if (account->credentials()) {
        // Credentials not read back from the keychain yet hold nothing: persisting them would
        // replace the stored secret with an empty one and sign the account out.
        if (saveCredentials && account->credentials()->ready())
            account->credentials()->persist();
        else if (saveCredentials)
            qCInfo(lcAccountManager) << "Credentials of" << account->id() << "not loaded, keeping the stored ones";
        const QVariantMap settingsMap = account->_settingsMap;
        QVariant user = settingsMap.value(userC);
        // A valid http_user takes precedence over the plain user value.
        if (settingsMap.value(httpUserC).isValid())
            user = settingsMap.value(httpUserC);
        for (auto it = settingsMap.cbegin(); it != settingsMap.cend(); ++it) {
            // Invalid entries are skipped, so a value that was absent when the account was loaded
            // is not created now.
            if (it.value().isValid())
                settings.setValue(it.key(), it.value());
        }
        // Written after the map, since the map can carry an authType of its own from the http
        // conversion; the type reported by the live credentials wins. The user value follows last
        // for the same reason.
        settings.setValue(authTypeC, account->credentials()->authType());
        if (user.isValid())
            settings.setValue(userC, user);
    }

    settings.beginGroup(generalC);
    const QList<QSslCertificate> certs = account->approvedCerts();
    qCInfo(lcAccountManager) << "Saving " << certs.count() << " unknown certs.";
    if (!certs.isEmpty()) {
        // The certificates are joined as PEM text into one value, which QSslCertificate::fromData
        // can split again on loading.
        QByteArray pems;
        for (const QSslCertificate &cert : certs)
            pems += cert.toPem() + '\n';
        settings.setValue(caCertsKeyC, pems);
    }
    settings.endGroup();

    if (auto jar = qobject_cast<CookieJar *>(
            account->networkAccessManager() ? account->networkAccessManager()->cookieJar() : nullptr)) {
        qCDebug(lcAccountManager) << "Saving cookies." << account->cookieJarPath();
        if (!jar->save(account->cookieJarPath()))
            qCWarning(lcAccountManager) << "Failed to save cookies to" << account->cookieJarPath();
    }
}

// Brings the keychain in line with the password in memory: an empty one deletes the entry, any
// other replaces it. The jobs run asynchronously and their outcome is only logged, so the caller
// learns nothing of a failure.
void AccountManager::saveProxyPassword(const AccountPtr &account)
{
    if (_proxyPasswordsBeingRead.contains(proxyPasswordKey(account))) {
        qCInfo(lcAccountManager) << "Proxy password of" << account->userIdAtHostWithPort()
                                 << "not read yet, keeping the stored one";
        return;
    }
    if (account->proxyPassword().isEmpty()) {
        auto job = newProxyPasswordJob<QKeychain::DeletePasswordJob>(account, this);
        connect(job, &QKeychain::Job::finished, this, [](QKeychain::Job *incoming) {
            if (incoming->error() == QKeychain::NoError)
                qCInfo(lcAccountManager) << "Deleted proxy password from keychain";
            else if (incoming->error() == QKeychain::EntryNotFound)
                qCDebug(lcAccountManager) << "Proxy password not found in keychain, can't delete";
            else
                qCWarning(lcAccountManager) << "Failed to delete proxy password to keychain" << incoming->errorString();
        });
        job->start();
        return;
    }
    auto job = newProxyPasswordJob<QKeychain::WritePasswordJob>(account, this);
    job->setBinaryData(account->proxyPassword().toUtf8());
    connect(job, &QKeychain::Job::finished, this, [](QKeychain::Job *incoming) {
        if (incoming->error() == QKeychain::NoError)
            qCInfo(lcAccountManager) << "Saved proxy password to keychain";
        else
            qCWarning(lcAccountManager) << "Failed to save proxy password to keychain" << incoming->errorString();
    });
    job->start();
}

// Lookups and ids

AccountStatePtr AccountManager::account(const QString &name)
{
    for (const AccountStatePtr &state : std::as_const(_accounts)) {
        if (state->account()->displayName() == name)
            return state;
    }
    return {};
}

// Finds an account by "user@host" or "user@host:port". The port is compared only if the id
// contains a colon. For an account on port 8443, "user@host" and "user@host:8443" both match.
AccountStatePtr AccountManager::accountFromUserId(const QString &id) const
{
    const bool withPort = id.split(QLatin1Char(':')).size() >= 2;
    for (const AccountStatePtr &state : _accounts) {
        const AccountPtr account = state->account();
        QString userId = QStringLiteral("%1@%2").arg(account->davUser(), account->url().host());
        const int port = account->url().port();
        // QUrl::port returns -1 when the URL names no port. That case and the standard ports 80
        // and 443 leave the name without a port suffix.
        if (withPort && port > 0 && port != 80 && port != 443)
            userId += QStringLiteral(":%1").arg(port);
        if (userId == id)
            return state;
    }
    return {};
}

// An id is taken if an account in the list has it or if it belongs to a group that restore skipped
// as too new.
bool AccountManager::isAccountIdAvailable(const QString &id) const
{
    if (_additionalBlockedAccountIds.contains(id))
        return false;
    return std::none_of(_accounts.cbegin(), _accounts.cend(),
        [&id](const AccountStatePtr &state) { return state->account()->id() == id; });
}

// Returns the lowest free number: with "0" and "1" in the list and "2" blocked, the result is "3".
// Nothing is reserved, so the account must be added before the next call, or both get the same id.
QString AccountManager::generateFreeAccountId() const
{
    for (int i = 0;; ++i) {
        const QString id = QString::number(i);
        if (isAccountIdAvailable(id))
            return id;
    }
}

// Keeps the account's own id if it is set and free, otherwise assigns a new one. The list owns the
// returned state; callers must not delete it.
AccountState *AccountManager::addAccount(const AccountPtr &newAccount)
{
    QString id = newAccount->id();
    if (id.isEmpty() || !isAccountIdAvailable(id))
        id = generateFreeAccountId();
    newAccount->_id = id;
    auto newAccountState = new AccountState(newAccount);
    addAccountState(newAccountState);
    return newAccountState;
}

// Common end of restore, import and addAccount. It takes ownership of the raw state pointer, so
// the caller must not wrap or delete it. The id must already be set, because a save can be
// requested as soon as the signals are connected.
void AccountManager::addAccountState(AccountState *accountState)
{
    const AccountPtr account = accountState->account();
    connect(account.data(), &Account::wantsAccountSaved, this, &AccountManager::saveAccount);
    connect(account.data(), &Account::capabilitiesChanged, this, &AccountManager::capabilitiesChanged);

    const AccountStatePtr ptr(accountState);
    // Appended before the sign-in and the subscription update: the update looks through _accounts
    // and would otherwise miss the new account.
    _accounts.append(ptr);
    accountState->trySignIn();

    if (account->serverHasValidSubscription() && !ConfigFile().serverHasValidSubscription())
        updateServerHasValidSubscriptionConfig();
    Q_EMIT accountAdded(accountState);
}

// Recomputes the flag from the whole list, so the list must already reflect an addition or
// removal. An empty list gives false.
void AccountManager::updateServerHasValidSubscriptionConfig()
{
    const bool valid = std::any_of(_accounts.cbegin(), _accounts.cend(),
        [](const AccountStatePtr &state) { return state->account()->serverHasValidSubscription(); });
    ConfigFile().setServerHasValidSubscription(valid);
}

// Deleting

void AccountManager::deleteAccount(AccountState *account)
{
    const auto it = std::find(_accounts.begin(), _accounts.end(), account);
    if (it == _accounts.end())
        return;
    // Keeps the state alive after the erase, because the signals at the end still pass the raw
    // pointer.
    const AccountStatePtr copy = *it;
    _accounts.erase(it);
    const AccountPtr acc = copy->account();
    // A connection check still running holds the state; without this its answer, once the
    // credentials are forgotten below, would ask the user to log in to the deleted account.
    copy->setState(AccountState::SignedOut);

    // The revocation carries the app password it revokes, so the credentials forget it only
    // when the request has ended: else the server would keep a working password for a deleted
    // account. Forgetting also resets the connections, which would cut the request short.
    const QString user = acc->credentials() ? acc->credentials()->user() : QString();
    // Shared by the reply watch and the timer, whichever fires first. The connection is known only
    // after the callback has been built, so both reach it through a shared pointer instead of a
    // captured copy.
    struct Revocation
    {
        bool forgotten = false;
        QMetaObject::Connection replyWatch;
    };
    auto revocation = std::make_shared<Revocation>();
    const auto forget = [this, acc, user, revocation] {
        // The first call sets the flag and goes on; the second, usually the timer after a reply,
        // finds it set and returns.
        if (std::exchange(revocation->forgotten, true))
            return;
        // The watch holds the account: let go of it, or account and manager would keep
        // each other alive.
        disconnect(revocation->replyWatch);
        if (auto creds = acc->credentials())
            creds->forgetSensitiveData();
        // The user was read before the credentials were told to forget, so this step doesn't
        // depend on what they still report afterwards.
        deleteKeychainEntriesOf(acc, user);
    };
    acc->deleteAppToken();
    // The account reports nothing when the revocation ends; its manager reports every reply.
    if (QNetworkAccessManager *manager = acc->networkAccessManager()) {
        // Derived from the account's URL so that a server installed in a subfolder is recognised
        // too. It must match the path deleteAppToken requests, otherwise only the timer ends the
        // wait.
        const QString revocationPath
            = Utility::concatUrlPath(acc->url(), QStringLiteral("/ocs/v2.php/core/apppassword")).path();
        revocation->replyWatch
            = connect(manager, &QNetworkAccessManager::finished, this, [forget, revocationPath](QNetworkReply *reply) {
                  // Without an HTTP response the attribute is empty and reads as 0, so a failed
                  // connection also ends the wait. A 302 gives 302 / 100 = 3 and is passed over.
                  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                  // A redirect is sent again by the job: its end is the next reply.
                  if (reply->operation() == QNetworkAccessManager::DeleteOperation
                      && reply->url().path() == revocationPath && status / 100 != 3)
                      forget();
              });
    }
    // A revocation that never ends (its connection reset under it) must not keep the secrets.
    QTimer::singleShot(RevocationWaitMsec, this, forget);

    QFile::remove(acc->cookieJarPath());

    const std::unique_ptr<QSettings> settings(ConfigFile::settingsWithGroup(accountsC));
    // Removes the account's group with everything nested in it, including the certificates. The id
    // must not be empty, since QSettings would then clear the entire current group; addAccount,
    // restore and the import each assign one.
    settings->remove(acc->id());
    settings->sync();

    // Certificate, private key and mnemonic leave the keychain and memory with the account.
    acc->e2e()->forgetSensitiveData(acc);

    // The account has already left the list, so the flag stays true only if another account has a
    // valid subscription.
    if (acc->serverHasValidSubscription())
        updateServerHasValidSubscriptionConfig();

    Q_EMIT accountSyncConnectionRemoved(account);
    Q_EMIT accountRemoved(account);
}

void AccountManager::deleteKeychainEntriesOf(const AccountPtr &account, const QString &user)
{
    // A sign-out keeps these for the next sign-in; a deleted account takes them along. The proxy
    // password stays: it belongs to the proxy, which a new account at the same address uses again.
    WebFlowCredentials::removeClientCertificateEntries(account, user);
}

// Announces the removal of each account without deleting anything from the settings or the
// keychain. The list is emptied first, so slots that look up accounts find none, while the copy
// keeps the states alive during the signals.
void AccountManager::shutdown()
{
    const QList<AccountStatePtr> accountsCopy = _accounts;
    _accounts.clear();
    for (const AccountStatePtr &state : accountsCopy) {
        Q_EMIT accountRemoved(state.data());
        Q_EMIT removeAccountFolders(state.data());
    }
}

// When set, findLegacySettings imports without asking the user.
void AccountManager::setForceLegacyImport(bool forceLegacyImport)
{
    if (_forceLegacyImport == forceLegacyImport)
        return;
    _forceLegacyImport = forceLegacyImport;
    Q_EMIT forceLegacyImportChanged();
}

// Import from an older client

std::unique_ptr<QSettings> AccountManager::findLegacySettings(bool *asked, bool *skipped)
{
    // folderOf searches for "/", so native separators are converted first.
    const QString configFile = QDir::fromNativeSeparators(ConfigFile().configFile());
    const QString configFolder = folderOf(configFile);
    const QString appDataParent = folderOf(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    QStringList candidates {
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
            + legacyCfgFileParentFolder + QLatin1Char('/') + legacyCfgFileName,
        appDataParent + QLatin1Char('/') + legacyCfgFileParentFolder + QLatin1Char('/') + legacyCfgFileName,
        configFolder + QLatin1Char('/') + legacyCfgFileName,
        folderOf(configFolder) + QLatin1Char('/') + legacyCfgFileParentFolder + QLatin1Char('/') + legacyCfgFileName,
    };
    if (Theme::instance()->isBranded()) {
        candidates << configFolder + QLatin1Char('/') + brandedLegacyCfgFileName
                   << folderOf(configFolder) + QLatin1Char('/') + brandedLegacyCfgFileParentFolder + QLatin1Char('/')
                + brandedLegacyCfgFileName;
    }

    for (const QString &candidate : std::as_const(candidates)) {
        auto legacy = std::make_unique<QSettings>(candidate, QSettings::IniFormat);
        if (legacy->status() != QSettings::NoError) {
            qCInfo(lcAccountManager) << "Error reading legacy configuration file" << legacy->status();
            return {};
        }
        // The count decides about the question below. The group is closed again because the
        // callers read options and accounts from the top level of the file.
        legacy->beginGroup(accountsC);
        const auto accountsCount = legacy->childGroups().size();
        legacy->endGroup();

        // QSettings reports no error for a file that doesn't exist, so existence is checked
        // separately.
        const QFileInfo info(candidate);
        if (!info.exists() || !info.isReadable()) {
            qCInfo(lcAccountManager) << "Migrate: could not read old config " << candidate;
            continue;
        }
        qCInfo(lcAccountManager) << "Migrate: checking old config " << candidate;
        if (!_forceLegacyImport && accountsCount > 0 && Theme::instance()->displayLegacyImportDialog()) {
            *asked = true;
            QMessageBox box(QMessageBox::Question, tr("Legacy import"),
                accountsCount < 2
                    ? tr("1 account was detected from a legacy desktop client.\nShould the account be imported?")
                    : tr("%1 accounts were detected from a legacy desktop client.\nShould the accounts be imported?")
                          .arg(accountsCount));
            box.setObjectName(QStringLiteral("legacyImportQuestionBox"));
            const QPushButton *importButton = box.addButton(tr("Import"), QMessageBox::AcceptRole);
            box.addButton(tr("Skip"), QMessageBox::DestructiveRole);
            box.exec();
            // Any outcome other than the Import button counts as skipping.
            if (box.clickedButton() != importButton) {
                *skipped = true;
                return {};
            }
        }
        qCInfo(lcAccountManager) << "Copy settings" << legacy->allKeys().join(QStringLiteral(", "));
        // canonicalPath is the folder containing the file, with symbolic links resolved, not the
        // path of the file itself.
        ConfigFile::setDiscoveredLegacyConfigPath(info.canonicalPath());
        return legacy;
    }
    return {};
}

void AccountManager::copyLegacyOptions(const QSettings &source)
{
    // Only what the older configuration holds is copied: an option it never had keeps this
    // installation's default rather than becoming false or 0 (a fresh install has no source at
    // all and must keep launch on start-up and its notifications).
    ConfigFile config;
    // The setter is a member function pointer, so each line below pairs one key with one
    // ConfigFile setter, and the contains check lives in one place.
    const auto copyBool = [&source, &config](const char *key, void (ConfigFile::*setter)(bool)) {
        if (source.contains(QLatin1String(key)))
            (config.*setter)(source.value(QLatin1String(key)).toBool());
    };
    const auto copyInt = [&source, &config](const char *key, void (ConfigFile::*setter)(int)) {
        if (source.contains(QLatin1String(key)))
            (config.*setter)(source.value(QLatin1String(key)).toInt());
    };
    copyBool(isVfsEnabledC, &ConfigFile::setVfsEnabled);
    copyBool(launchOnSystemStartupC, &ConfigFile::setLaunchOnSystemStartup);
    copyBool(optionalServerNotificationsC, &ConfigFile::setOptionalServerNotifications);
    copyBool(promptDeleteC, &ConfigFile::setPromptDeleteFiles);
    copyBool(showCallNotificationsC, &ConfigFile::setShowCallNotifications);
    copyBool(showChatNotificationsC, &ConfigFile::setShowChatNotifications);
    copyBool(showInExplorerNavigationPaneC, &ConfigFile::setShowInExplorerNavigationPane);
    // The proxy settings are handed over as a whole, without a check per key, so an empty source
    // has to be held back here.
    if (!source.allKeys().isEmpty())
        ClientProxy().saveProxyConfigurationFromSettings(source);
    copyInt(useUploadLimitC, &ConfigFile::setUseUploadLimit);
    copyInt(uploadLimitC, &ConfigFile::setUploadLimit);
    copyInt(useDownloadLimitC, &ConfigFile::setUseDownloadLimit);
    copyInt(downloadLimitC, &ConfigFile::setDownloadLimit);
}

// Uses the settings group named after the application if it has keys of its own, and searches for
// an older client's file otherwise. Options are copied first, then the accounts are loaded. The
// result is true if the source held any key, even if none of its groups gave a usable account.
bool AccountManager::restoreFromLegacySettings()
{
    const QString appName = Theme::instance()->appName();
    qCInfo(lcAccountManager) << "Migrate: restoreFromLegacySettings, checking settings group" << appName;

    std::unique_ptr<QSettings> source(ConfigFile::settingsWithGroup(appName));
    bool asked = false;
    // childKeys sees only keys directly in the group; subgroups alone don't stop the search.
    if (source->childKeys().isEmpty()) {
        bool skipped = false;
        std::unique_ptr<QSettings> legacy = findLegacySettings(&asked, &skipped);
        // Returns before any option is copied, so declining leaves this installation's
        // configuration as it is.
        if (skipped)
            return false;
        if (legacy)
            source = std::move(legacy);
    }

    copyLegacyOptions(*source);

    if (!source->allKeys().isEmpty()) {
        source->beginGroup(accountsC);
        const QStringList groups = source->childGroups();
        for (const QString &accountId : groups) {
            source->beginGroup(accountId);
            if (const AccountPtr account = loadAccountHelper(*source)) {
                // Old ids are not reused, as they could clash with existing ones. addAccountState
                // appends at once, so the next round sees this id as taken: two accounts imported
                // into an empty list get "0" and "1".
                account->_id = generateFreeAccountId();
                addAccountState(new AccountState(account));
            }
            source->endGroup();
        }
        source->endGroup();
        return true;
    }

    // Reached when the source has no keys at all. The message appears only if the user had been
    // asked; otherwise the import attempt ends silently.
    if (asked) {
        QMessageBox::information(
            nullptr, tr("Legacy import"), tr("Could not import accounts from legacy client configuration."));
    }
    return false;
}

} // namespace TLN
