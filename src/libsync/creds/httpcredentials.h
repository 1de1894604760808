#pragma once

#include "accessmanager.h"
#include "creds/abstractcredentials.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>

class QAuthenticator;

namespace QKeychain {
class Job;
class ReadPasswordJob;
} // namespace QKeychain

namespace TLN {

namespace KeychainChunk {
class ReadJob;
class WriteJob;
} // namespace KeychainChunk

class HttpCredentials;

/// The access manager of an account with a user name and password: it adds HTTP Basic
/// authorisation and the TLS client certificate to the account's own requests.
class TLN_SYNC_EXPORT HttpCredentialsAccessManager : public AccessManager
{
    Q_OBJECT
public:
    explicit HttpCredentialsAccessManager(const HttpCredentials *credentials, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    // Null once the credentials are gone; the manager may outlive them while replies finish.
    QPointer<const HttpCredentials> _credentials;
};

/// Credentials of the kind "http": a user name and a password (usually an app password) sent as
/// HTTP Basic authorisation, with an optional TLS client certificate. Secrets live in the system
/// keychain; the user name in the account's credential settings. Asking the user is left to
/// the front ends' subclasses.
class TLN_SYNC_EXPORT HttpCredentials : public AbstractCredentials
{
    Q_OBJECT
    friend class HttpCredentialsAccessManager;

public:
    /// A request whose attribute of this number is true is sent without "Authorization".
    static constexpr QNetworkRequest::Attribute DontAddCredentialsAttribute = QNetworkRequest::User;

    HttpCredentials();
    /// Ready at once. A PKCS#12 bundle (certificate and private key) is unpacked right away
    /// and kept until persist() has stored it.
    explicit HttpCredentials(const QString &user, const QString &password, const QByteArray &clientCertBundle = {},
        const QByteArray &clientCertPassword = {});
    HttpCredentials(
        const QString &user, const QString &password, const QSslCertificate &certificate, const QSslKey &key);
    ~HttpCredentials() override;

    /// Takes the user name from the credential setting "user".
    QString fetchUser();

    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;
    bool retryIfNeeded(AbstractNetworkJob *job) override;

    /// Whether the user accepted the server's certificate for this session; the front ends decide.
    virtual bool sslIsTrusted() { return false; }

    QString previousPassword() const { return _previousPassword; }
    /// The keychain's error text of the last failed password read; empty for a missing entry.
    QString fetchErrorString() const { return _fetchErrorString; }
    QSslCertificate clientSslCertificate() const { return _clientSslCertificate; }
    QSslKey clientSslKey() const { return _clientSslKey; }

private Q_SLOTS:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void slotReadClientCertPasswordJobDone(QKeychain::Job *incoming);
    void slotReadClientCertPEMJobDone(QKeychain::Job *incoming);
    void slotReadClientKeyPEMJobDone(QKeychain::Job *incoming);
    void slotReadPasswordFromKeychain();
    void slotReadJobDone(QKeychain::Job *incoming);
    void slotWriteClientCertPasswordJobDone(QKeychain::Job *finishedJob);
    void slotWriteClientCertPEMJobDone(QKeychain::Job *finishedJob);
    void slotWriteClientKeyPEMJobDone(QKeychain::Job *finishedJob);
    void slotWritePasswordToKeychain();
    void slotWriteJobDone(QKeychain::Job *finishedJob);

protected:
    void fetchFromKeychainHelper();
    void deleteOldKeychainEntries();
    bool unpackClientCertBundle();
    /// A keychain that cannot be reached is not retried later.
    bool keychainUnavailableRetryLater(QKeychain::ReadPasswordJob *job);

    QString _user;
    QString _password;
    QString _previousPassword;
    QString _fetchErrorString;
    bool _ready = false;
    QByteArray _clientCertBundle;
    QByteArray _clientCertPassword;
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    bool _keychainMigration = false;

private:
    /// The keychain entry of `key` for this account, in the current form or, while migrating
    /// and `followMigration` is set, in the older form without the account id.
    QString keychainEntry(const QString &key, bool followMigration) const;
    void startRead(const QString &key, bool followMigration, void (HttpCredentials::*done)(QKeychain::Job *));
    /// Writes `data` under the current entry form.
    void startWrite(const QString &key, const QByteArray &data, void (HttpCredentials::*done)(QKeychain::Job *));
    void startBundleRead();
    void slotReadClientCertBundleDone(KeychainChunk::ReadJob *job);
    void slotWriteClientCertBundleDone(KeychainChunk::WriteJob *job);
    void writeBundlePassword();
    void readPemCertificate();
    void writePemCertificateOrPassword();

    // The client-certificate bundle holds a private key: it is kept in the keychain, never in
    // the settings file. This notes that the keychain holds one for this account.
    bool _clientCertBundleInKeychain = false;
};

} // namespace TLN
