#pragma once

#include "account.h"
#include "accountsettingsaccess.h"
#include "creds/httpcredentials.h"

#include <QUrl>

namespace TLN::Test {

/// Asking the user is the front ends' part: here it only reports that it was asked.
class AskingCredentials : public HttpCredentials
{
public:
    using HttpCredentials::HttpCredentials;
    void askFromUser() override { Q_EMIT asked(); }
};

/// An account of `user` on the server at `url` with HTTP credentials (they take the settings'
/// user name when `user` is empty).
inline AccountPtr makeHttpAccount(const QUrl &url, const QString &id, HttpCredentials *credentials,
    const QString &user = QStringLiteral("alice"), const QVariantMap &settings = {})
{
    AccountPtr account = Account::create();
    account->setUrl(url);
    account->setProperty("id", id);
    account->setDavUser(user);
    TLN::Test::AccountSettingsAccess::setSettingsMap(account, settings);
    account->setCredentials(credentials);
    return account;
}

} // namespace TLN::Test
