#pragma once

// Accounts with web-flow credentials for the tests of the account classes, and keychain waits.

#include "account.h"
#include "accountmanager.h"
#include "accountsettingsaccess.h"
#include "creds/webflowcredentials.h"
#include "rawkeychainentry.h"

#include <QTest>

namespace TLN::Test {

/// An account of `user` at `url` with ready web-flow credentials.
inline AccountPtr makeWebFlowAccount(const QUrl &url, const QString &id, const QString &user, const QString &password,
    const QSslCertificate &certificate = {}, const QSslKey &key = {}, const QList<QSslCertificate> &caCertificates = {})
{
    AccountPtr account = AccountManager::createAccount();
    account->setUrl(url);
    account->setProperty("id", id);
    account->setCredentials(new WebFlowCredentials(user, password, certificate, key, caCertificates));
    return account;
}

/// The same account as a fresh start of the program finds it: empty credentials that still
/// have to be read from the keychain.
inline AccountPtr reloadWebFlowAccount(const AccountPtr &original, const QString &user)
{
    AccountPtr account = AccountManager::createAccount();
    account->setUrl(original->url());
    account->setProperty("id", original->id());
    TLN::Test::AccountSettingsAccess::setSettingsMap(account, { { QStringLiteral("webflow_user"), user } });
    account->setCredentials(new WebFlowCredentials);
    return account;
}

/// Keychain writes and deletes report to nobody: a test can only watch the entries.
inline bool waitForEntry(const QString &name, const QByteArray &expected = {})
{
    for (int i = 0; i < 250; ++i) {
        const RawKeychainEntry entry = readRawKeychainEntry(name);
        if (entry.error == QKeychain::NoError && (expected.isNull() || entry.data == expected))
            return true;
        QTest::qWait(20);
    }
    return false;
}

inline bool waitForNoEntry(const QString &name)
{
    for (int i = 0; i < 250; ++i) {
        if (readRawKeychainEntry(name).error == QKeychain::EntryNotFound)
            return true;
        QTest::qWait(20);
    }
    return false;
}

} // namespace TLN::Test

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

namespace TLN::Test {

/// Stands in for the desktop's browser: every http and https page the program opens lands in
/// `opened` instead.
class BrowserCatcher : public QObject
{
    Q_OBJECT
public:
    BrowserCatcher()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    ~BrowserCatcher() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace TLN::Test
