#pragma once

#include "account.h"
#include "corvathtestserver.h"
#include "creds/httpcredentials.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

#include <functional>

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

/// The server records a request just after answering it: wait until `done` holds for the log.
inline QList<TestServer::LoggedRequest> waitForRequests(const TestServer::CorvathTestServer &server,
    const std::function<bool(const QList<TestServer::LoggedRequest> &)> &done, int timeoutMs = 5000)
{
    QList<TestServer::LoggedRequest> log = server.requestLog();
    for (int waited = 0; waited < timeoutMs && !done(log); waited += 10) {
        QTest::qWait(10);
        log = server.requestLog();
    }
    return log;
}

/// The logged requests whose method and decoded path end match.
inline QList<TestServer::LoggedRequest> requestsTo(
    const QList<TestServer::LoggedRequest> &log, const QByteArray &method, const QString &pathEnd)
{
    QList<TestServer::LoggedRequest> matching;
    for (const auto &request : log) {
        if (request.method == method && request.path.endsWith(pathEnd))
            matching.append(request);
    }
    return matching;
}

} // namespace TLN::Test
