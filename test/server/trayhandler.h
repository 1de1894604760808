#pragma once

#include "httpexchange.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>

#include <optional>

namespace TLN::TestServer {

/// What the tray program asks of the server beside files: activities, notifications with their
/// actions, unified search, the chat app's replies and calls, and group folders.
class TrayHandler
{
public:
    /// The path below which action links of seeded notifications may point; every request there
    /// is answered with OCS XML carrying actionStatus().
    static constexpr const char ActionPath[] = "/test/actions/";

    /// OCS requests of the tray; nullopt when the path is none of them.
    std::optional<Reply> handleOcs(const Request &request, const QString &tail);
    /// Requests outside the OCS API: group folders, file-type icons and the action links.
    std::optional<Reply> handleOther(const Request &request);

    mutable QMutex mutex;
    QHash<QString, QJsonArray> activities; ///< per user, any order
    QHash<QString, QJsonArray> notifications; ///< per user, in the order they are listed
    bool notificationsEtag = true;
    int actionStatus = 200;
    QJsonArray searchProviders;
    QHash<QString, QJsonArray> searchEntries; ///< provider id -> all its entries
    int searchPageSize = 5;
    QJsonArray chatMessages; ///< replies received: token, message, replyTo
    QHash<QString, QJsonArray> callParticipants; ///< conversation token -> participants
    QHash<QString, QStringList> groupFolders; ///< per user, mount points

private:
    Reply activityList(const Request &request);
    Reply notificationList(const Request &request);
    Reply search(const Request &request, const QString &path);
    Reply chat(const Request &request, const QString &path);
};

/// The capabilities of a server with the activity, notifications, user status and group
/// folder apps.
QJsonObject trayCapabilities();

} // namespace TLN::TestServer
