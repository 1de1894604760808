#pragma once

#include "accountstate.h"

#include <QList>
#include <QObject>
#include <QStringList>

namespace TLN {

/// The accounts of the settings file (stand-in until the account code lands).
class AccountManager : public QObject
{
    Q_OBJECT
public:
    enum AccountsRestoreResult {
        AccountsRestoreFailure = 0,
        AccountsRestoreSuccess,
        AccountsRestoreSuccessFromLegacyVersion,
        AccountsRestoreSuccessWithSkipped,
    };
    Q_ENUM(AccountsRestoreResult)

    static AccountManager *instance();

    QList<AccountStatePtr> accounts() const { return _accounts; }
    AccountsRestoreResult restore(bool alsoRestoreLegacySettings = true);
    static void backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys);

public Q_SLOTS:
    void save(bool saveAccountsCredentials = true);
    void shutdown();
    void setForceLegacyImport(bool forceLegacyImport);

Q_SIGNALS:
    void accountAdded(TLN::AccountState *account);
    void accountRemoved(TLN::AccountState *account);

private:
    bool restoreFromLegacySettings();

    QList<AccountStatePtr> _accounts;
    bool _forceLegacyImport = false;
};

} // namespace TLN
