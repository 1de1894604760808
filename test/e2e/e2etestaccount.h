#pragma once

// Accounts of the Corvath test server with end-to-end encryption offered, for the encryption
// tests; they run with the session's secret service (scripts/with-test-session.sh).

#include "account.h"
#include "capabilities.h"
#include "clientsideencryption.h"
#include "corvathtestserver.h"
#include "httptestaccount.h"

#include <QJsonObject>
#include <QSignalSpy>

namespace TLN::Test {

/// Offers end-to-end encryption with the API version `version` ("1.2", "2.0").
inline void offerE2ee(TestServer::CorvathTestServer &server, const QString &version)
{
    server.mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"),
        QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), version } } } });
}

inline AccountPtr makeE2eAccount(TestServer::CorvathTestServer &server, const QUrl &base, const QString &id,
    const QString &user, const QString &password)
{
    AccountPtr account = makeHttpAccount(base, id, new AskingCredentials(user, password), user);
    account->setCapabilities(server.capabilities().toVariantMap());
    account->setE2eEncryptionKeysGenerationAllowed(true);
    account->setAskUserForMnemonic(true);
    return account;
}

/// Runs one set-up attempt to its end; the arguments of every initializationFinished seen until
/// then and shortly after (a second one would be a fault).
inline QList<bool> runInitialize(const AccountPtr &account, QWidget *settingsDialog = nullptr, int timeoutMs = 60000)
{
    QSignalSpy finished(account->e2e(), &ClientSideEncryption::initializationFinished);
    account->e2e()->initialize(settingsDialog, account);
    if (finished.isEmpty())
        finished.wait(timeoutMs);
    // Let the keychain and network jobs still under way end, so that a late second signal shows.
    QSignalSpy settle(account->e2e(), &ClientSideEncryption::initializationFinished);
    settle.wait(300);
    QList<bool> results;
    for (const QList<QVariant> &args : std::as_const(finished))
        results << args.value(0).toBool();
    return results;
}

} // namespace TLN::Test
