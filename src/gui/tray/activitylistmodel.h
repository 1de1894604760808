/*
 * Sits between one account and the activity views: slots take in fetched pages, notifications,
 * sync results and errors, and views read the rows back through roles. Received and error
 * activities have lists of their own beside the displayed one. Shared flags for fetching, done and
 * more available go with the paging, where one virtual slot starts the job and another slot takes
 * a JSON reply with its status code. Account and dialogs are held as guarded pointers, so they can
 * vanish while the model lives.
 */
#pragma once

#include "accountstate.h"
#include "activity.h"

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

class QDialog;
#include <QSet>
#include <QTimer>

namespace TLN {

/// The rows of the tray's activity list for one account: server activities fetched page by page,
/// and the notifications, sync results and errors the tray user feeds in, plus a "fetching" and a
/// "more activities" placeholder row. Rows keep the order they were added in; the sort proxy in
/// front of it orders them.
class ActivityListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(quint32 maxActionButtons READ maxActionButtons CONSTANT)
    Q_PROPERTY(TLN::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool hasSyncConflicts READ hasSyncConflicts NOTIFY hasSyncConflictsChanged)
    Q_PROPERTY(TLN::ActivityList allConflicts READ allConflicts NOTIFY allConflictsChanged)

public:
    enum DataRole {
        // Starting one past Qt::UserRole stays clear of Qt's built-in roles. The rest count up
        // from here, so a role inserted in the middle renumbers those after it.
        IconRole = Qt::UserRole + 1,
        AccountRole,
        ObjectTypeRole,
        ObjectIdRole,
        ObjectNameRole,
        ActionsLinksRole,
        ActionsLinksContextMenuRole,
        ActionsLinksForActionButtonsRole,
        ActionTextRole,
        ActionTextColorRole,
        ActionRole,
        MessageRole,
        DisplayPathRole,
        PathRole,
        OpenablePathRole,
        DisplayLocationRole,
        LinkRole,
        PointInTimeRole,
        AccountConnectedRole,
        DisplayActions,
        ShowFileDetailsRole,
        ShareableRole,
        DismissableRole,
        IsCurrentUserFileActivityRole,
        ThumbnailRole,
        TalkNotificationConversationTokenRole,
        TalkNotificationMessageIdRole,
        TalkNotificationMessageSentRole,
        TalkNotificationUserAvatarRole,
        ActivityIndexRole,
        ActivityRole,
    };
    Q_ENUM(DataRole)

    enum class ErrorType {
        SyncError = 0,
        NetworkError,
    };
    Q_ENUM(ErrorType)

    /// How many server activities the list takes before it offers the activity app instead.
    static constexpr int MaxActivities = 100;
    /// How long a disconnection lasts before network errors are listed.
    static constexpr qint64 NetworkErrorDelayMsecs = 180000;

    explicit ActivityListModel(QObject *parent = nullptr);
    ActivityListModel(AccountState *accountState, QObject *parent = nullptr);

    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    // Qt views ask this near the end of the rows and call fetchMore() on true, so it has to turn
    // false once nothing is left to load.
    [[nodiscard]] bool canFetchMore(const QModelIndex &) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // Null when no account is set or the account state has been destroyed, as the QPointer behind
    // it does not own the object.
    [[nodiscard]] AccountState *accountState() const { return _accountState; }
    [[nodiscard]] bool currentlyFetching() const { return _currentlyFetching; }
    // Reads a stored flag without looking through the rows, so the flag has to be updated and
    // hasSyncConflictsChanged emitted when the conflicts change, or QML bindings keep the old
    // answer.
    [[nodiscard]] bool hasSyncConflicts() const { return _hasSyncConflicts; }
    [[nodiscard]] ActivityList allConflicts() const;
    [[nodiscard]] ActivityList errorsList() const { return _errorActivities; }
    // Hands out the live list, where errorsList() returns by value: the reference follows later
    // row changes and ends with the model. Copy it before a loop that may add or remove rows.
    [[nodiscard]] const ActivityList &displayedList() const { return _displayedList; }
    [[nodiscard]] static quint32 maxActionButtons() { return 3; }

Q_SIGNALS:
    void accountStateChanged();
    void hasSyncConflictsChanged();
    void allConflictsChanged();
    void activityJobStatusCode(int statusCode);
    void sendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);
    void interactiveActivityReceived();
    void showSettingsDialog();

public Q_SLOTS:
    void fetchMore(const QModelIndex &) override;
    void slotRefreshActivity();
    void slotRefreshActivityInitial();
    void slotRemoveAccount();
    void slotTriggerDefaultAction(int activityIndex);
    void slotTriggerAction(int activityIndex, int actionIndex);
    void slotTriggerDismiss(int activityIndex);
    void addNotificationToActivityList(const TLN::Activity &activity);
    void addErrorToActivityList(const TLN::Activity &activity, TLN::ActivityListModel::ErrorType type);
    void addSyncFileItemToActivityList(const TLN::Activity &activity);
    void removeActivityFromActivityList(int row);
    void removeActivityFromActivityList(const TLN::Activity &activity);
    void checkAndRemoveSeenActivities(const TLN::ActivityList &newActivities);
    void setAccountState(TLN::AccountState *state);
    void setReplyMessageSent(int activityIndex, const QString &message);
    void setCurrentItem(int currentItem);
    /// Tells the views that every row's relative time ("now", "5m", …) was read anew.
    void refreshRelativeTimes();

protected Q_SLOTS:
    void activitiesReceived(const QJsonDocument &json, int statusCode);
    void setAndRefreshCurrentlyFetching(bool value);
    void setDoneFetching(bool value);
    void setHideOldActivities(bool value);
    void setDisplayActions(bool value);
    // A subclass can override this to replace the request and pass its own reply to
    // activitiesReceived(), which is protected and so within its reach.
    virtual void startFetchJob();

private Q_SLOTS:
    void addEntriesToActivityList(const TLN::ActivityList &activityList);
    void accountStateHasChanged();
    void ingestActivities(const QJsonArray &activities);
    void appendMoreActivitiesAvailableEntry();
    void insertOrRemoveDummyFetchingActivity();
    void triggerCaseClashAction(const TLN::Activity &activity);

private:
    [[nodiscard]] bool canFetchActivities() const;
    [[nodiscard]] QString localPathOf(const Activity &activity) const;
    [[nodiscard]] QString serverPathOf(const Activity &activity, const QString &fileName) const;
    [[nodiscard]] QStringList localCandidates(const QString &serverPath) const;
    [[nodiscard]] QVariant buttonLinks(const Activity &activity) const;
    [[nodiscard]] static QString rowIcon(const Activity &activity);
    void openConflictDialog(const Activity &activity);
    void openInvalidFilenameDialog(const Activity &activity);
    /// Lists or unlists a folder that a row of this account names, only inside one of its folders.
    bool changeSelectiveSync(const Activity &activity, bool whitelist);
    void recomputeSyncConflicts();

    ActivityList _displayedList;
    ActivityList _receivedActivities;
    ActivityList _errorActivities;
    // Holds an id once however often it is inserted. The ids are stored apart from the rows, so
    // removing a row leaves its id here unless that is removed too.
    QSet<qint64> _knownActivityIds;
    Activity _fetchingRow;
    QPointer<AccountState> _accountState;
    bool _displayActions = true;
    int _currentItem = 0;
    bool _moreActivitiesAvailable = false;
    bool _currentlyFetching = false;
    bool _doneFetching = false;
    bool _hideOldActivities = true;
    bool _hasSyncConflicts = false;
    bool _lastConnected = false;
    // Invalid until start() is called, and elapsed() means nothing before that.
    // NetworkErrorDelayMsecs uses the same unit as elapsed(): 180000 ms are three minutes.
    QElapsedTimer _disconnectedTimer;
    // Turns null by itself when the dialog is deleted, but a dialog that is merely closed still
    // counts as existing. The same holds for the two below.
    QPointer<QDialog> _conflictDialog;
    QPointer<QDialog> _invalidFilenameDialog;
    QPointer<QDialog> _caseClashDialog;
    QTimer _relativeTimeTimer;
};

} // namespace TLN
