/*
 * Gives network tests an account that can log in without a user or a keychain. makeAccount ties
 * the parts together: the account gets BasicTestCredentials, whose manager adds the login header
 * to each request it creates. CountingSslErrorHandler is separate and answers certificate errors
 * with a fixed decision.
 */
#pragma once

#include "accessmanager.h"
#include "account.h"
#include "creds/abstractcredentials.h"

#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTest>

namespace TLN::Test {

/// Decides TLS errors as a front end would, counting how often it is asked.
class CountingSslErrorHandler : public AbstractSslErrorHandler
{
public:
    CountingSslErrorHandler(bool accept, int *asked)
        : _accept(accept)
        , _asked(asked)
    { }
    // Accepting also hands back the certificate of each reported error, so one with two errors is
    // appended twice. When refusing, the list stays as it was.
    bool handleErrors(
        QList<QSslError> errors, const QSslConfiguration &, QList<QSslCertificate> *certs, AccountPtr) override
    {
        ++*_asked;
        if (_accept) {
            for (const QSslError &e : errors)
                certs->append(e.certificate());
        }
        return _accept;
    }

private:
    bool _accept;
    // Belongs to the caller and must outlive the handler.
    int *_asked;
};

/// Credentials that send HTTP Basic authentication on every request, as a login would.
class BasicTestCredentials : public AbstractCredentials
{
public:
    BasicTestCredentials(const QString &user, const QString &password)
        : _user(user)
        , _password(password)
    { }

    class Manager : public AccessManager
    {
    public:
        explicit Manager(const QByteArray &authorization)
            : _authorization(authorization)
        { }

    protected:
        QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
        {
            // The request arrives as const, so the header is added to a copy.
            QNetworkRequest req(request);
            req.setRawHeader("Authorization", _authorization);
            return AccessManager::createRequest(op, req, data);
        }

    private:
        QByteArray _authorization;
    };

    QString authType() const override { return QStringLiteral("http"); }
    QString user() const override { return _user; }
    QString password() const override { return _password; }
    QNetworkAccessManager *createQNAM() const override
    {
        // The header is built once per manager: user "u" and password "p" give "Basic dTpw".
        return new Manager("Basic " + (_user + QLatin1Char(':') + _password).toUtf8().toBase64());
    }
    bool ready() const override { return true; }
    // Answers at once, within the call, so a waiting slot must be connected beforehand.
    void fetchFromKeychain() override { Q_EMIT fetched(); }
    void askFromUser() override { Q_EMIT asked(); }
    bool stillValid(QNetworkReply *) override { return true; }
    void persist() override { }
    void invalidateToken() override { }
    void forgetSensitiveData() override { }

private:
    QString _user;
    QString _password;
};

/// An account of `user` on the server at `base`, logged in with Basic authentication.
inline AccountPtr makeAccount(const QUrl &base, const QString &user, const QString &password)
{
    AccountPtr account = Account::create();
    account->setUrl(base);
    account->setDavUser(user);
    account->setCredentials(new BasicTestCredentials(user, password));
    return account;
}

} // namespace TLN::Test
