#pragma once

#include "tolvanesynclib.h"

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace TLN {

class AbstractNetworkJob;
class Account;

/// The credentials of one account: they make the access manager that authenticates its requests,
/// judge whether a reply shows that they were refused, and may resend a refused request.
class TLN_SYNC_EXPORT AbstractCredentials : public QObject
{
    Q_OBJECT
public:
    AbstractCredentials();

    /// Binds the credentials to their account; a second call is a programming error.
    virtual void setAccount(Account *account);

    virtual QString authType() const = 0;
    virtual QString user() const = 0;
    virtual QString password() const = 0;
    /// A new access manager for the account's requests; the caller owns it.
    virtual QNetworkAccessManager *createQNAM() const = 0;
    virtual bool ready() const = 0;
    virtual void fetchFromKeychain() = 0;
    virtual void askFromUser() = 0;
    virtual bool stillValid(QNetworkReply *reply) = 0;
    virtual void persist() = 0;
    virtual void invalidateToken() = 0;
    virtual void forgetSensitiveData() = 0;
    /// True when the job's request was already sent again.
    virtual bool retryIfNeeded(AbstractNetworkJob *job);

    bool wasFetched() const { return _wasFetched; }

    /// The name of a keychain entry: application name, "_", user, ":", url with a trailing "/",
    /// and ":" + accountId when one is given. Empty when url or user is empty.
    static QString keychainKey(const QString &url, const QString &user, const QString &accountId);

Q_SIGNALS:
    void fetched();
    void asked();

protected:
    Account *_account = nullptr;
    bool _wasFetched = false;
};

} // namespace TLN
