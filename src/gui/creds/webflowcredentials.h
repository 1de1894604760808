#pragma once

#include "accessmanager.h"
#include "accountfwd.h"
#include "creds/abstractcredentials.h"
#include "creds/webflowcredentialsdialog.h"

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>

class QAuthenticator;

namespace QKeychain {
class Job;
}

namespace TLN {

namespace KeychainChunk {
class ReadJob;
class WriteJob;
} // namespace KeychainChunk

class WebFlowCredentials;

/// The access manager of web-flow credentials: it adds Basic authorisation and the client
/// certificate, but only to requests for the account's own server.
class WebFlowCredentialsAccessManager : public AccessManager
{
    Q_OBJECT
public:
    explicit WebFlowCredentialsAccessManager(const WebFlowCredentials *cred, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    QPointer<const WebFlowCredentials> _cred;
};

/// Credentials of an account that signed in through the browser login flow: a user name and an
/// app password, optionally a TLS client certificate with its key and CA certificates. The
/// secrets live in the system keychain.
class WebFlowCredentials : public AbstractCredentials
{
    Q_OBJECT
    friend class WebFlowCredentialsAccessManager;

public:
    /// At most this many CA certificates are kept with the client certificate.
    static constexpr int MaxClientCaCerts = 10;

    WebFlowCredentials();
    WebFlowCredentials(const QString &user, const QString &password, const QSslCertificate &certificate = QSslCertificate(),
        const QSslKey &key = {}, const QList<QSslCertificate> &caCertificates = {});
    ~WebFlowCredentials() override;

    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain() override;
    void askFromUser() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;

    QSslCertificate clientSslCertificate() const { return _clientSslCertificate; }
    QSslKey clientSslKey() const { return _clientSslKey; }
    QList<QSslCertificate> clientSslCaCertificates() const { return _clientSslCaCertificates; }
    /// The re-login window while it is open.
    WebFlowCredentialsDialog *askDialog() const { return _askDialog; }

    /// Deletes the client certificate, key and CA entries of `user` on `account` from the
    /// keychain; they outlive a sign-out, so removing the account must take them.
    static void removeClientCertificateEntries(const AccountPtr &account, const QString &user);

Q_SIGNALS:
    /// The password's keychain write of a persist() ended; `stored` tells whether it is there.
    void passwordPersisted(bool stored);

private Q_SLOTS:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void slotFinished(QNetworkReply *reply);
    void slotReadClientCertPEMJobDone(TLN::KeychainChunk::ReadJob *readJob);
    void slotReadClientKeyPEMJobDone(TLN::KeychainChunk::ReadJob *readJob);
    void slotReadClientCaCertsPEMJobDone(TLN::KeychainChunk::ReadJob *readJob);
    void slotReadPasswordJobDone(QKeychain::Job *incomingJob);
    void slotWriteClientCertPEMJobDone(TLN::KeychainChunk::WriteJob *writeJob);
    void slotWriteClientKeyPEMJobDone(TLN::KeychainChunk::WriteJob *writeJob);
    void slotWriteClientCaCertsPEMJobDone(TLN::KeychainChunk::WriteJob *writeJob);
    void slotWriteJobDone(QKeychain::Job *job);
    void slotAskFromUserCredentialsProvided(const QString &user, const QString &pass, const QString &host);
    void slotAskFromUserCancelled();
    void askFromUserAsync();

private:
    QString readUserSetting();
    void readKeychainEntries();
    void readSingleClientCaCertPEM();
    void writeSingleClientCaCertPEM();
    void removeKeychainEntries(bool oldKeychainEntries);
    template<typename Job> void startChunkJob(Job *job, void (WebFlowCredentials::*done)(Job *));
    /// Whether `url` is the account's own server, the only one that may see the secrets.
    bool isAccountOrigin(const QUrl &url) const;

    QString _user;
    QString _password;
    QSslCertificate _clientSslCertificate;
    QSslKey _clientSslKey;
    QList<QSslCertificate> _clientSslCaCertificates;
    QList<QSslCertificate> _clientSslCaCertificatesWriteQueue;
    bool _ready = false;
    bool _credentialsValid = false;
    bool _keychainMigration = false;
    QPointer<WebFlowCredentialsDialog> _askDialog;
};

} // namespace TLN
