#include "accountmanager.h"

namespace TLN {

AccountManager *AccountManager::instance()
{
    static AccountManager manager;
    return &manager;
}

AccountManager::AccountsRestoreResult AccountManager::restore(bool alsoRestoreLegacySettings)
{
    if (alsoRestoreLegacySettings && restoreFromLegacySettings())
        return AccountsRestoreSuccessFromLegacyVersion;
    return AccountsRestoreSuccess;
}

bool AccountManager::restoreFromLegacySettings()
{
    return false;
}

void AccountManager::backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    Q_UNUSED(deleteKeys);
    Q_UNUSED(ignoreKeys);
}

void AccountManager::save(bool saveAccountsCredentials)
{
    Q_UNUSED(saveAccountsCredentials);
}

void AccountManager::shutdown()
{
    _accounts.clear();
}

void AccountManager::setForceLegacyImport(bool forceLegacyImport)
{
    _forceLegacyImport = forceLegacyImport;
}

} // namespace TLN
