/*
 * Builds accounts for the service tests, with HTTP credentials of one fixed user and capabilities
 * that can be written as JSON text.
 */
#pragma once

#include "corvathtestserver.h"
#include "httptestaccount.h"
#include "testserverlog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace TLN::Test {

inline const QString ServiceUser = QStringLiteral("alice");
inline const QString ServicePassword = QStringLiteral("secret");

/// An account of alice on `url` with HTTP credentials and the given capabilities.
inline AccountPtr makeServiceAccount(const QUrl &url, const QVariantMap &capabilities = {},
    const QString &id = QStringLiteral("0"), const QString &davUser = ServiceUser)
{
    AccountPtr account = makeHttpAccount(url, id, new AskingCredentials(ServiceUser, ServicePassword), davUser);
    // With an empty map the account stays as makeHttpAccount left it.
    if (!capabilities.isEmpty())
        account->setCapabilities(capabilities);
    return account;
}

inline QVariantMap capabilitiesFrom(const char *json)
{
    // Malformed JSON gives an empty map, which makeServiceAccount treats as no capabilities.
    return QJsonDocument::fromJson(json).object().toVariantMap();
}

} // namespace TLN::Test
