#pragma once

#include "account.h"
#include "corvathtestserver.h"
#include "creds/httpcredentials.h"
#include "testserverlog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace TLN::Test {

inline const QString ServiceUser = QStringLiteral("alice");
inline const QString ServicePassword = QStringLiteral("secret");

/// Asking the user is the front ends' part: here it only reports that it was asked.
class ServiceCredentials : public HttpCredentials
{
public:
    using HttpCredentials::HttpCredentials;
    void askFromUser() override { Q_EMIT asked(); }
};

/// An account of alice on `url` with HTTP credentials and the given capabilities.
inline AccountPtr makeServiceAccount(const QUrl &url, const QVariantMap &capabilities = {},
    const QString &id = QStringLiteral("0"), const QString &davUser = ServiceUser)
{
    AccountPtr account = Account::create();
    account->setUrl(url);
    account->setId(id);
    account->setDavUser(davUser);
    account->setCredentials(new ServiceCredentials(ServiceUser, ServicePassword));
    if (!capabilities.isEmpty())
        account->setCapabilities(capabilities);
    return account;
}

inline QVariantMap capabilitiesFrom(const char *json)
{
    return QJsonDocument::fromJson(json).object().toVariantMap();
}

} // namespace TLN::Test
