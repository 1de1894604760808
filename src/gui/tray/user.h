/*
 * Presents one account to the tray as a QObject whose properties QML can bind. UserModel creates
 * one User per account, keeps it as a row, and turns its signals for avatar, status, notification
 * permission and account state into changed roles of that row. Several properties share one
 * signal, so a change in any of them has to emit it. The public slots take in sync results, errors
 * and server replies, and the refresh slots can be called directly, as UserModel does with
 * slotRefresh. A User knows nothing of the other users: it just stores the current flag that
 * UserModel gives it.
 */
#pragma once

#include "accountstate.h"
#include "activity.h"
#include "activitylistmodel.h"
#include "progressdispatcher.h"
#include "syncfileitem.h"
#include "trayfolderinfo.h"
#include "userstatusconnector.h"

#include <QColor>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QMimeDatabase>
#include <QNetworkReply>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <chrono>

namespace TLN {

// Pointers to these classes are all this header needs, so a source file that calls into a Folder
// has to include folder.h itself, as usermodel.cpp does.
class Folder;
class UnifiedSearchResultsListModel;

/// The tray's object for one account: what the tray window binds for it (name, server, colours,
/// status, avatar, featured app, group folders), its activity list and search, and when both are
/// fetched. Desktop notifications of the account pass its gate.
class User : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString server READ server CONSTANT)
    Q_PROPERTY(QColor headerColor READ headerColor NOTIFY headerColorChanged)
    Q_PROPERTY(QColor headerTextColor READ headerTextColor NOTIFY headerTextColorChanged)
    Q_PROPERTY(QColor accentColor READ accentColor NOTIFY accentColorChanged)
    Q_PROPERTY(bool serverHasUserStatus READ serverHasUserStatus NOTIFY accountStateChanged)
    Q_PROPERTY(TLN::UserStatus::OnlineStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(QUrl statusIcon READ statusIcon NOTIFY statusChanged)
    Q_PROPERTY(QString statusEmoji READ statusEmoji NOTIFY statusChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusChanged)
    Q_PROPERTY(
        bool desktopNotificationsAllowed READ isDesktopNotificationsAllowed NOTIFY desktopNotificationsAllowedChanged)
    Q_PROPERTY(bool hasLocalFolder READ hasLocalFolder NOTIFY hasLocalFolderChanged)
    Q_PROPERTY(bool isFeaturedAppEnabled READ isFeaturedAppEnabled NOTIFY featuredAppChanged)
    Q_PROPERTY(QString featuredAppIcon READ featuredAppIcon NOTIFY featuredAppChanged)
    Q_PROPERTY(QString featuredAppAccessibleName READ featuredAppAccessibleName NOTIFY featuredAppChanged)
    Q_PROPERTY(QString avatar READ avatarUrl NOTIFY avatarChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY accountStateChanged)
    Q_PROPERTY(bool needsToSignTermsOfService READ needsToSignTermsOfService NOTIFY accountStateChanged)
    Q_PROPERTY(TLN::UnifiedSearchResultsListModel *unifiedSearchResultsListModel READ getUnifiedSearchResultsListModel
            CONSTANT)
    Q_PROPERTY(QVariantList groupFolders READ groupFolders NOTIFY groupFoldersChanged)

public:
    /// Polling fetches activities and notifications at most this often.
    static constexpr qint64 MinRefreshMsecs = 15000;
    /// Shown notification ids are forgotten this long after the last single notification.
    static constexpr qint64 NotifiedIdsLifeMsecs = 3600000;
    /// Error rows of single items live this long.
    static constexpr qint64 ErrorExpiryMsecs = 600000;

    // UserModel passes no parent and deletes the User itself. isCurrent sets just the flag of this
    // object, not the current id in UserModel.
    User(AccountStatePtr account, bool isCurrent = false, QObject *parent = nullptr);
    ~User() override;

    // UserModel follows this handle without a null check; it can, because addUserForAccount turns
    // away a null account state before a User is built.
    [[nodiscard]] AccountStatePtr accountState() const { return _account; }
    [[nodiscard]] bool isConnected() const;
    [[nodiscard]] bool needsToSignTermsOfService() const;
    [[nodiscard]] bool isCurrentUser() const { return _isCurrentUser; }
    // Stores the flag and emits nothing. Clearing the flag of the other users and sending
    // currentUserChanged is the work of UserModel, so a direct call from elsewhere would leave the
    // two out of step.
    void setCurrentUser(bool isCurrent) { _isCurrentUser = isCurrent; }
    // Can be null, so test it before use, as UserModel::openCurrentAccountLocalFolder does.
    [[nodiscard]] Folder *accountFolder() const;
    [[nodiscard]] ActivityListModel *activityModel() const { return _activityModel; }
    // The property is CONSTANT and has no change signal, so the pointer must stay the same once
    // QML has read it.
    [[nodiscard]] UnifiedSearchResultsListModel *getUnifiedSearchResultsListModel() const
    {
        return _unifiedSearchListModel;
    }
    [[nodiscard]] QString name() const;
    // The shortened form is for display, as in the server property and ServerRole. Callers that
    // build a web address pass false, and they supply a scheme themselves if the result has none.
    [[nodiscard]] QString server(bool shortened = true) const;
    [[nodiscard]] bool hasLocalFolder() const;
    [[nodiscard]] bool serverHasUserStatus() const;
    // Null when there is no such app; test it before reading id() or url().
    [[nodiscard]] AccountApp *chatApp() const;
    // Decides between two featured apps: when true, UserModel opens the assistant even if a chat
    // app exists, and UserAppsModel then keeps the chat app in its list.
    [[nodiscard]] bool isAssistantEnabled() const;
    [[nodiscard]] bool isFeaturedAppEnabled() const;
    [[nodiscard]] QString featuredAppIcon() const;
    [[nodiscard]] QString featuredAppAccessibleName() const;
    [[nodiscard]] QString avatarUrl() const;
    [[nodiscard]] bool isDesktopNotificationsAllowed() const;
    [[nodiscard]] UserStatus::OnlineStatus status() const;
    [[nodiscard]] QString statusMessage() const;
    [[nodiscard]] QUrl statusIcon() const;
    [[nodiscard]] QString statusEmoji() const;
    [[nodiscard]] QColor headerColor() const;
    [[nodiscard]] QColor headerTextColor() const;
    [[nodiscard]] QColor accentColor() const;
    [[nodiscard]] QVariantList groupFolders() const;
    void processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item);
    void openFolderLocallyOrInBrowser(const QString &fullRemotePath);
    /// Whether a desktop notification with this id may be shown now.
    [[nodiscard]] bool mayShowDesktopNotification(int id);
    [[nodiscard]] bool usePushNotificationsIfReady();
    static QString localActionMessage(const QString &fileAction, const QString &fileName);
    /// The id of an error row: the same subject and message give the same id.
    static qint64 errorId(const QString &subject, const QString &message);
    /// Whether the window of the tray is open; tests and the tray set it through the tray.
    [[nodiscard]] static bool trayIsOpen();

Q_SIGNALS:
    void nameChanged();
    void hasLocalFolderChanged();
    // Covers the enabled state, the icon and the accessible name together, so QML reads all three
    // again.
    void featuredAppChanged();
    void avatarChanged();
    // Announces three properties at once: serverHasUserStatus, isConnected and
    // needsToSignTermsOfService. UserModel passes it on as a change of IsConnectedRole.
    void accountStateChanged();
    // One signal for status, icon, emoji and message; UserModel reports its four matching roles as
    // changed.
    void statusChanged();
    void desktopNotificationsAllowedChanged();
    void headerColorChanged();
    void headerTextColorChanged();
    void accentColorChanged();
    // Has the same parameters as slotSendReplyMessage, so the two can be connected directly.
    void sendReplyMessage(
        int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo);
    void groupFoldersChanged();

public Q_SLOTS:
    // Types in signal and slot signatures carry the TLN prefix because moc records them as text,
    // and string-based connections or QML lookups need the full name to match.
    void slotItemCompleted(const QString &folder, const TLN::SyncFileItemPtr &item);
    void slotProgressInfo(const QString &folder, const TLN::ProgressInfo &progress);
    void slotAddError(const QString &folderAlias, const QString &message, TLN::ErrorCategory category);
    void slotAddErrorToGui(const QString &folderAlias, TLN::SyncFileItem::Status status, const QString &errorMessage,
        const QString &subject, TLN::ErrorCategory category);
    void slotAddNotification(const TLN::Folder *folder, const TLN::Activity &activity);
    void slotNotificationRequestFinished(int statusCode);
    void slotNotifyNetworkError(QNetworkReply *reply);
    void slotEndNotificationRequest(int replyCode);
    void slotNotifyServerFinished(const QString &reply, int replyCode);
    void slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);
    void slotBuildNotificationDisplay(const TLN::ActivityList &list);
    void slotNotificationFetchFinished();
    void slotBuildIncomingCallDialogs(const TLN::ActivityList &list);
    void slotRefreshNotifications();
    void slotRefreshActivitiesInitial();
    void slotRefreshActivities();
    void slotRefresh();
    void slotRefreshUserStatus();
    void slotRefreshImmediately();
    // UserModel calls this with the configured interval for each user it adds, after the row has
    // been inserted.
    void setNotificationRefreshInterval(std::chrono::milliseconds interval);
    void slotRebuildNavigationAppList();
    void slotSendReplyMessage(
        int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo);
    void forceSyncNow() const;
    void slotAccountCapabilitiesChangedRefreshGroupFolders();
    void slotFetchGroupFolders();

private Q_SLOTS:
    void slotPushNotificationsReady();
    void slotDisconnectPushNotifications();
    void slotReceivedPushNotification(TLN::Account *account);
    void slotReceivedPushActivity(TLN::Account *account);
    void slotCheckExpiredActivities();
    void slotGroupFoldersFetched(QNetworkReply *reply);
    void checkNotifiedNotifications();
    // A long has 32 bits on Windows and 64 on 64-bit Linux and macOS. The low 32 bits survive
    // either way, and those are the ones notifiedId keeps. The name is overloaded, so connecting
    // to it by pointer needs qOverload.
    void showDesktopNotification(const QString &title, const QString &message, long notificationId);
    void showDesktopNotification(const TLN::Activity &activity);
    void showDesktopNotification(const TLN::ActivityList &activityList);
    void showDesktopTalkNotification(const TLN::Activity &activity);

private:
    void attachPushNotificationSignals();
    void addGroupFolderFromMountPoint(const QString &mountPoint);
    void prependLocalFolderEntry();
    void onCertificateMigrationChanged();
    /// The folder of that alias when it belongs to this account.
    [[nodiscard]] Folder *ownFolder(const QString &alias) const;
    // Takes the id in full width, while notifiedId below folds it: 4294967297 becomes 1, the same
    // as id 1, and 4294967295 becomes -1. Ids that differ by a multiple of 2^32 therefore count as
    // the same one in the set.
    void notify(qint64 id);
    /// The form in which an activity id stands among the notified ids: its low 32 bits, signed.
    static int notifiedId(qint64 id) { return static_cast<int>(static_cast<quint32>(id)); }

    AccountStatePtr _account;
    // Mirrors _currentUserId of UserModel; the two have to change together.
    bool _isCurrentUser = false;
    ActivityListModel *_activityModel = nullptr;
    UnifiedSearchResultsListModel *_unifiedSearchListModel = nullptr;
    QList<TrayFolderInfo> _trayFolderInfos;
    // Both timers are held by value, so they stop when the User is destroyed.
    QTimer _expiredActivitiesCheckTimer;
    QTimer _notificationCheckTimer;
    // This timer and the next start out invalid: call start(), or check isValid(), before using
    // elapsed().
    QElapsedTimer _lastCheck;
    QElapsedTimer _guiLogTimer;
    /// The low 32 bits of the activity ids, as a signed number (see notifiedId).
    QSet<int> _notifiedNotifications;
    QMimeDatabase _mimeDb;
    int _notificationRequestsRunning = 0;
    int _lastChatNotificationsReceivedCount = 0;
    bool _isNotificationFetchRunning = false;
    // Keeping the handles allows exactly these connections to be cut, without touching other
    // connections between the same objects.
    QList<QMetaObject::Connection> _pushConnections;
    // Held apart from the list, so this connection can be cut or kept independently of those.
    QMetaObject::Connection _pushReadyConnection;
};

} // namespace TLN
