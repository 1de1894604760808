#pragma once

#include "account.h"

#include <QVariantMap>

namespace TLN::Test {

/// The per-account credential settings as the account manager fills and saves them: tests stand in
/// for it to seed an account and to see what would be saved.
struct AccountSettingsAccess
{
    static QVariantMap settingsMap(const AccountPtr &account) { return account->_settingsMap; }
    static void setSettingsMap(const AccountPtr &account, const QVariantMap &map) { account->_settingsMap = map; }
};

} // namespace TLN::Test
