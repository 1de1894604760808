#pragma once

#include "accountfwd.h"
#include "termsofservicechecker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QObject>
#include <QStringList>
#include <QUrl>

class QNetworkReply;

namespace TLN {

class AccountState;
class UserInfo;

using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;

/// One check of an account against its server: no redirect on the way, a readable status of a
/// recent enough version, no maintenance, accepted credentials and, on a full check, readable
/// capabilities, terms of service and user data. Reports once, then deletes itself.
class ConnectionValidator : public QObject
{
    Q_OBJECT
public:
    enum Status {
        Undefined,
        Connected,
        NotConfigured,
        ServerVersionMismatch,
        CredentialsNotReady,
        CredentialsWrong,
        SslError,
        StatusNotFound,
        StatusRedirect,
        ServiceUnavailable,
        MaintenanceMode,
        Timeout,
        NeedToSignTermsOfService,
    };
    Q_ENUM(Status)

    explicit ConnectionValidator(
        AccountStatePtr accountState, const QStringList &previousErrors = {}, QObject *parent = nullptr);

    /// The oldest server version this client works with.
    static int minimumServerVersion();

Q_SIGNALS:
    void connectionResult(TLN::ConnectionValidator::Status status, const QStringList &errors);

public Q_SLOTS:
    void checkServerAndAuth();
    void checkAuthentication();

private Q_SLOTS:
    void systemProxyLookupDone(const QNetworkProxy &proxy);
    void slotCheckRedirectCostFreeUrl();
    void slotCheckRedirectCostFreeUrlFinished(int statusCode);
    void slotCheckServerAndAuth();
    void slotStatusFound(const QUrl &url, const QJsonObject &info);
    void slotNoStatusFound(QNetworkReply *reply);
    void slotJobTimeout(const QUrl &url);
    void slotAuthFailed(QNetworkReply *reply);
    void slotAuthSuccess();
    void slotCapabilitiesRecieved(const QJsonDocument &json);
    void slotUserFetched(TLN::UserInfo *userInfo);
    void termsOfServiceCheckDone();

private:
    bool setAndCheckServerVersion(const QString &version);
    void reportResult(Status status);

    QStringList _previousErrors;
    QStringList _errors;
    AccountStatePtr _accountState;
    AccountPtr _account;
    TermsOfServiceChecker _termsOfServiceChecker;
    bool _isCheckingServerAndAuth = false;
    bool _reported = false;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::ConnectionValidator::Status)
