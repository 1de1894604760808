#pragma once

#include "accountfwd.h"
#include "userstatusconnector.h"

#include <QJsonDocument>
#include <QPointer>

namespace TLN {

class JsonApiJob;

/// The user status through the server's OCS user-status API.
class TLN_SYNC_EXPORT OcsUserStatusConnector : public UserStatusConnector
{
    Q_OBJECT
public:
    explicit OcsUserStatusConnector(AccountPtr account, QObject *parent = nullptr);
    ~OcsUserStatusConnector() override;

    void fetchUserStatus() override;
    void fetchPredefinedStatuses() override;
    void setUserStatus(const UserStatus &userStatus) override;
    void clearMessage() override;
    UserStatus userStatus() const override { return _userStatus; }

    /// Stores only the online state; the message stays as the server has it.
    void setOnlineStatus(UserStatus::OnlineStatus state);

    /// The moment, in seconds since the epoch, at which a message with `clearAt` clears.
    static qint64 clearAtToTimestamp(const ClearAt &clearAt);

private:
    void onUserStatusFetched(const QJsonDocument &json, int statusCode);
    void onPredefinedStatusesFetched(const QJsonDocument &json, int statusCode);
    void onUserStatusOnlineStatusSet(const QJsonDocument &json, int statusCode);
    void onUserStatusMessageSet(const QJsonDocument &json, int statusCode);
    void onMessageCleared(const QJsonDocument &json, int statusCode);

    void logResponse(const QString &message, const QJsonDocument &json, int statusCode);
    void startFetchUserStatusJob();
    void startFetchPredefinedStatuses();
    void setUserStatusOnlineStatus(UserStatus::OnlineStatus onlineStatus);
    void setUserStatusMessage(const UserStatus &userStatus);
    void setUserStatusMessagePredefined(const UserStatus &userStatus);
    void setUserStatusMessageCustom(const UserStatus &userStatus);
    /// A request of the API, started at once; null when the account is gone.
    JsonApiJob *startJob(const QString &path, int verb, const QJsonObject *body, QObject *parent,
        void (OcsUserStatusConnector::*handler)(const QJsonDocument &, int));

    // Weak: the account holds its connector, and a strong reference back would keep both alive.
    QWeakPointer<Account> _account;
    bool _userStatusSupported = false;
    bool _userStatusEmojisSupported = false;
    QPointer<JsonApiJob> _clearMessageJob;
    QPointer<JsonApiJob> _setMessageJob;
    QPointer<JsonApiJob> _setOnlineStatusJob;
    QPointer<JsonApiJob> _getPredefinedStatusesJob;
    QPointer<JsonApiJob> _getUserStatusJob;
    UserStatus _userStatus;
};

} // namespace TLN
