#pragma once

#include "accountfwd.h"
#include "accountstate.h"

#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>

class QSettings;

namespace TLN {

/// The process-wide list of the program's accounts, kept in the group "Accounts" of the
/// settings file.
class AccountManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool forceLegacyImport READ forceLegacyImport WRITE setForceLegacyImport NOTIFY forceLegacyImportChanged)

public:
    enum AccountsRestoreResult {
        AccountsRestoreFailure = 0,
        AccountsRestoreSuccess,
        AccountsRestoreSuccessFromLegacyVersion,
        AccountsRestoreSuccessWithSkipped,
    };
    Q_ENUM(AccountsRestoreResult)

    /// The layout version of the accounts this client writes and reads.
    static constexpr int MaxAccountsVersion = 13;

    static AccountManager *instance();
    ~AccountManager() override = default;

    AccountsRestoreResult restore(bool alsoRestoreLegacySettings);
    void backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys);

    QList<AccountStatePtr> accounts() const { return _accounts; }
    AccountStatePtr account(const QString &name);
    AccountStatePtr accountFromUserId(const QString &id) const;
    AccountState *addAccount(const AccountPtr &newAccount);

    bool forceLegacyImport() const { return _forceLegacyImport; }

    /// A new account wired to the program's handlers (see setAccountSetupHook).
    static AccountPtr createAccount();

    /// The tray part of the program installs its handlers on every new account here: the
    /// certificate-error dialog, the proxy authentication handler and the tray's error message
    /// for lock failures. Called by createAccount for each account it makes.
    using AccountSetupHook = std::function<void(const AccountPtr &account)>;
    static void setAccountSetupHook(AccountSetupHook hook);

public Q_SLOTS:
    void save(bool saveCredentials = true);
    void saveAccount(const TLN::AccountPtr &newAccountData);
    void saveAccountState(TLN::AccountState *a);
    void deleteAccount(TLN::AccountState *account);
    void shutdown();
    void setForceLegacyImport(bool forceLegacyImport);

Q_SIGNALS:
    void accountAdded(TLN::AccountState *account);
    void accountRemoved(TLN::AccountState *account);
    void accountSyncConnectionRemoved(TLN::AccountState *account);
    void removeAccountFolders(TLN::AccountState *account);
    void forceLegacyImportChanged();
    void capabilitiesChanged();

private:
    AccountManager() = default;

    bool restoreFromLegacySettings();
    /// The legacy file to import from, chosen among the candidates; nullptr when none is taken.
    /// `asked` tells whether the user was asked, `skipped` whether the user declined.
    std::unique_ptr<QSettings> findLegacySettings(bool *asked, bool *skipped);
    void copyLegacyOptions(const QSettings &source);

    AccountPtr loadAccountHelper(QSettings &settings);
    void saveAccountHelper(const AccountPtr &account, QSettings &settings, bool saveCredentials = true);
    void addAccountState(AccountState *accountState);
    QString generateFreeAccountId() const;
    bool isAccountIdAvailable(const QString &id) const;
    void updateServerHasValidSubscriptionConfig();
    void readProxyPassword(const AccountPtr &account);
    void saveProxyPassword(const AccountPtr &account);
    void deleteKeychainEntriesOf(const AccountPtr &account, const QString &user);

    QList<AccountStatePtr> _accounts;
    QSet<QString> _additionalBlockedAccountIds;
    // Accounts whose proxy password is still being read from the keychain: saving them then
    // would delete the stored password in favour of the empty one held so far.
    QSet<QString> _proxyPasswordsBeingRead;
    bool _forceLegacyImport = false;
};

} // namespace TLN
