#pragma once

#include "proxyauthdialog.h"

#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class QAuthenticator;
class QNetworkAccessManager;
class QSettings;

namespace QKeychain {
class ReadPasswordJob;
}

namespace TLN {

class ConfigFile;

/// Answers the proxy's requests for credentials of the accounts' connections: from memory,
/// from the settings file with the password in the system keychain, or by asking the user.
/// Keeps the credentials of one proxy at a time.
class ProxyAuthHandler : public QObject
{
    Q_OBJECT
public:
    static ProxyAuthHandler *instance();
    ~ProxyAuthHandler() override;

    /// The proxy window, for tests and screenshots.
    ProxyAuthDialog *dialog();

public Q_SLOTS:
    void handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);

private Q_SLOTS:
    void slotSenderDestroyed(QObject *);

private:
    ProxyAuthHandler();

    bool getCredsFromDialog();
    bool getCredsFromKeychain();
    void storeCredsInKeychain();
    QString keychainUsernameKey() const;
    QString keychainPasswordKey() const;

    QString _proxy;
    QString _username;
    QString _password;
    bool _blocked = false;
    int _waitingForDialog = 0;
    int _waitingForKeychain = 0;
    bool _readJobDone = true;
    QPointer<ProxyAuthDialog> _dialog;
    std::unique_ptr<QSettings> _settings;
    std::unique_ptr<QKeychain::ReadPasswordJob> _readPasswordJob;
    std::unique_ptr<ConfigFile> _configFile;
    QSet<QNetworkAccessManager *> _gaveCredentialsTo;
};

} // namespace TLN
