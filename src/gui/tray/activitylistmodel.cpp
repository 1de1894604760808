/*
 * Feeds the tray's activity view from one flat list that mixes server activities, notifications,
 * sync errors and placeholder rows, and carries out what the user clicks. Server pages travel from
 * startFetchJob through activitiesReceived and ingestActivities to addEntriesToActivityList, the
 * one place where rows are inserted. Paging rests on shared state: _currentItem is the cursor,
 * _knownActivityIds filters repeats, and _currentlyFetching and _doneFetching hold back further
 * requests. Texts, paths and icons are worked out in data() when they are read. A click opens a
 * dialog, file or link here, or leaves as the sendNotificationRequest signal.
 */
#include "activitylistmodel.h"

#include "pelliongui.h"

#include "caseclashfilenamedialog.h"
#include "conflictdialog.h"
#include "invalidfilenamedialog.h"

#include "accountmanager.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "systray.h"
#include "traypath.h"
#include "utility.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

namespace TLN {

// Uses the same category name as activity.cpp, so one logging rule switches both.
Q_LOGGING_CATEGORY(lcActivityModel, "corvath.gui.activity", QtInfoMsg)

namespace {
// These two strings mark the placeholder rows. The code recognises such a row by its _objectType,
// at the front of the list for fetching and at the end for more activities.
const QString fetchingObjectType = QStringLiteral("dummy_fetching_activity");
const QString moreObjectType = QStringLiteral("activity_fetch_more_activities");

// Decides whether a new notification raises interactiveActivityReceived. DELETE isn't among the
// verbs, so a notification that can merely be dismissed raises nothing.
bool isInteractiveVerb(const QByteArray &verb)
{
    return verb == "POST" || verb == "REPLY" || verb == "WEB";
}

// The statuses for which slotTriggerDefaultAction opens a dialog. The same set keeps a row from
// being dismissed and lets the local repair verbs work, so a status added here needs its case in
// that switch too.
bool isSyncProblem(SyncFileItem::Status status)
{
    return status == SyncFileItem::Conflict || status == SyncFileItem::FileNameInvalid
        || status == SyncFileItem::FileNameInvalidOnServer || status == SyncFileItem::FileNameClash;
}
} // namespace

namespace {
// The shortest step of the relative times is a minute.
constexpr int RelativeTimeRefreshMsecs = 60 * 1000;
}

// The timer runs for as long as the model lives, with or without an account.
ActivityListModel::ActivityListModel(QObject *parent)
    : QAbstractListModel(parent)
{
    _relativeTimeTimer.setInterval(RelativeTimeRefreshMsecs);
    connect(&_relativeTimeTimer, &QTimer::timeout, this, &ActivityListModel::refreshRelativeTimes);
    _relativeTimeTimer.start();
}

// Delegates to the other constructor so that the timer is set up exactly once.
ActivityListModel::ActivityListModel(AccountState *accountState, QObject *parent)
    : ActivityListModel(parent)
{
    _accountState = accountState;
    if (_accountState) {
        // Connects a signal to a signal: a change of the account's state is passed on to whoever
        // listens to this model.
        connect(_accountState, &AccountState::stateChanged, this, &ActivityListModel::accountStateChanged);
        // The tray user's own model lists network errors too, so it follows disconnections.
        connect(_accountState, &AccountState::stateChanged, this, &ActivityListModel::accountStateHasChanged);
        // Takes in the state the account has right now, since the signal reports later changes
        // alone.
        accountStateHasChanged();
    }
}

void ActivityListModel::refreshRelativeTimes()
{
    // A row's time is text made when it is read: without this, a row says "now" for good.
    if (!_displayedList.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(_displayedList.size()) - 1), { PointInTimeRole });
}

// These names are what QML delegates bind to, and several differ from their role: "type" is
// ActionRole, "subject" is ActionTextRole, and "dateTime" delivers words, not a date. Renaming one
// breaks the delegates without a compile error. AccountRole and AccountConnectedRole are answered
// by data() but have no name here, so they are reached by number.
QHash<int, QByteArray> ActivityListModel::roleNames() const
{
    QHash<int, QByteArray> roles = QAbstractListModel::roleNames();
    roles[DisplayPathRole] = "displayPath";
    roles[PathRole] = "path";
    roles[OpenablePathRole] = "openablePath";
    roles[DisplayLocationRole] = "displayLocation";
    roles[LinkRole] = "link";
    roles[MessageRole] = "message";
    roles[ActionRole] = "type";
    roles[IconRole] = "icon";
    roles[ActionTextRole] = "subject";
    roles[ActionsLinksRole] = "links";
    roles[ActionsLinksContextMenuRole] = "linksContextMenu";
    roles[ActionsLinksForActionButtonsRole] = "linksForActionButtons";
    roles[ActionTextColorRole] = "activityTextTitleColor";
    roles[ObjectTypeRole] = "objectType";
    roles[ObjectIdRole] = "objectId";
    roles[ObjectNameRole] = "objectName";
    roles[PointInTimeRole] = "dateTime";
    roles[DisplayActions] = "displayActions";
    roles[ShowFileDetailsRole] = "showFileDetails";
    roles[ShareableRole] = "isShareable";
    roles[DismissableRole] = "isDismissable";
    roles[IsCurrentUserFileActivityRole] = "isCurrentUserFileActivity";
    roles[ThumbnailRole] = "thumbnail";
    roles[TalkNotificationConversationTokenRole] = "conversationToken";
    roles[TalkNotificationMessageIdRole] = "messageId";
    roles[TalkNotificationMessageSentRole] = "messageSent";
    roles[TalkNotificationUserAvatarRole] = "userAvatar";
    roles[ActivityIndexRole] = "activityIndex";
    roles[ActivityRole] = "activity";
    return roles;
}

// Exchanges the account without touching the rows or the paging state; slotRemoveAccount is what
// clears those.
void ActivityListModel::setAccountState(AccountState *state)
{
    if (_accountState == state)
        return;
    // Drops all connections from the old account state to this model, so that its later changes
    // can't start or stop the disconnection timer.
    if (_accountState)
        disconnect(_accountState, nullptr, this, nullptr);
    _accountState = state;
    Q_EMIT accountStateChanged();
    if (_accountState) {
        connect(_accountState, &AccountState::stateChanged, this, &ActivityListModel::accountStateHasChanged);
        // Makes the next report of a connected account count as a change in
        // accountStateHasChanged.
        _lastConnected = false;
    }
}

// The flag is set before the rows are adjusted, because insertOrRemoveDummyFetchingActivity reads
// it to choose between adding and removing.
void ActivityListModel::setAndRefreshCurrentlyFetching(bool value)
{
    if (_currentlyFetching == value)
        return;
    _currentlyFetching = value;
    insertOrRemoveDummyFetchingActivity();
}

void ActivityListModel::setDoneFetching(bool value)
{
    _doneFetching = value;
}
// Takes effect as pages arrive in ingestActivities; rows that are already listed stay.
void ActivityListModel::setHideOldActivities(bool value)
{
    _hideOldActivities = value;
}
void ActivityListModel::setDisplayActions(bool value)
{
    _displayActions = value;
}
// Moves the paging cursor: the id is sent as "since" with the next request.
void ActivityListModel::setCurrentItem(int currentItem)
{
    _currentItem = currentItem;
}

// The list is flat, so a row has no children and a valid parent reports none.
int ActivityListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_displayedList.size());
}

bool ActivityListModel::canFetchActivities() const
{
    return _accountState && _accountState->isConnected() && _accountState->account()->capabilities().hasActivities();
}

// Besides the connection and the two fetching flags, the tray window has to be open, so a hidden
// view doesn't page through the history. slotRefreshActivity doesn't ask this and can load while
// the window is closed.
bool ActivityListModel::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && _accountState && _accountState->isConnected() && !_doneFetching
        && !_currentlyFetching && Systray::instance()->isOpen();
}

void ActivityListModel::fetchMore(const QModelIndex &parent)
{
    // Views and model checkers call this at any time, also from inside a change of the rows:
    // without anything left to fetch, or while the fetching row is being taken away, a request
    // would start over and insert its fetching row in the middle of that change.
    if (canFetchMore(parent) && canFetchActivities())
        startFetchJob();
}

// Refuses to run while a request is under way, so there is at most one and its answer belongs to
// the current cursor. Callers check the server's capability through canFetchActivities; this
// method doesn't.
void ActivityListModel::startFetchJob()
{
    if (!_accountState || !_accountState->isConnected() || _currentlyFetching)
        return;
    auto *job
        = new JsonApiJob(_accountState->account(), QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity"), this);
    connect(job, &JsonApiJob::jsonReceived, this, &ActivityListModel::activitiesReceived);
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("previews"), QStringLiteral("true"));
    // The id of the last activity read, or 0 after a refresh, which starts from the beginning.
    params.addQueryItem(QStringLiteral("since"), QString::number(_currentItem));
    params.addQueryItem(QStringLiteral("limit"), QStringLiteral("50"));
    job->addQueryParams(params);
    // Set before the job starts, so that a call to fetchMore made while the placeholder row is
    // inserted finds a request already running.
    setAndRefreshCurrentlyFetching(true);
    qCInfo(lcActivityModel) << "Start fetching activities for " << _accountState->account()->displayName();
    job->start();
}

// A body without the expected objects reads as an empty array and is handled like an empty page.
// The status code is passed on in both cases, after the rows have changed.
void ActivityListModel::activitiesReceived(const QJsonDocument &json, int statusCode)
{
    const QJsonArray activities
        = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    // The account may have gone while the request was running, and ingestActivities uses it
    // without a check.
    if (!_accountState)
        return;
    // An empty page means the end is reached. This has to be known before the placeholder is
    // removed: a view that calls fetchMore during the removal would otherwise start the next
    // request.
    if (activities.isEmpty())
        _doneFetching = true;
    if (_currentlyFetching) {
        _currentlyFetching = false;
        insertOrRemoveDummyFetchingActivity();
    }
    ingestActivities(activities);
    Q_EMIT activityJobStatusCode(statusCode);
}

// Needs a valid _accountState, which activitiesReceived has checked. New activities are gathered
// first and inserted as one block, so views get a single insertion for a page.
void ActivityListModel::ingestActivities(const QJsonArray &activities)
{
    const QDateTime oldestDate = QDateTime::currentDateTime().addDays(-30);
    ActivityList list;
    for (const QJsonValue &value : activities) {
        const Activity activity = Activity::fromServerJson(value.toObject(), _accountState->account());
        // The next page starts after the last activity read, known or not: a page of known ones
        // would otherwise ask for itself again for as long as the view pages.
        _currentItem = int(activity._id);
        if (_knownActivityIds.contains(activity._id))
            continue;
        list.append(activity);
        _knownActivityIds.insert(activity._id);
        // The activity that reaches a limit is still listed, and the rest of the page is dropped.
        // With old activities hidden and a page aged 1, 31 and 40 days, the first two are shown
        // and the third is not. The count covers ids from earlier pages too, not just this one.
        if (_knownActivityIds.size() >= MaxActivities || (_hideOldActivities && activity._dateTime < oldestDate)) {
            _moreActivitiesAvailable = true;
            _doneFetching = true;
            break;
        }
    }
    // A page of known activities adds no rows, but the cursor has moved on, so the next request
    // asks for older ones. A limit can't be lost here, because reaching it always leaves an entry
    // in the list.
    if (list.isEmpty())
        return;
    // The order puts the closing row after the new activities.
    addEntriesToActivityList(list);
    appendMoreActivitiesAvailableEntry();
    // Not shown from here; slotRefreshActivityInitial uses it to tell whether a first load has
    // already brought something.
    _receivedActivities.append(list);
}

// Adds the closing row once: it needs the limit to have been reached and some row to follow, and
// it does nothing when the last row is already this one.
void ActivityListModel::appendMoreActivitiesAvailableEntry()
{
    if (!_moreActivitiesAvailable || _displayedList.isEmpty() || _displayedList.last()._objectType == moreObjectType)
        return;
    Activity more;
    more._type = Activity::DummyMoreActivitiesAvailableType;
    more._accountName = _accountState->account()->displayName();
    // data() treats the id -1 specially: the text turns grey and the time stays empty.
    more._id = -1;
    more._objectType = moreObjectType;
    more._subject = tr("For more activities please open the Activity app.");
    more._dateTime = QDateTime::currentDateTime();
    // Without an activity app on the server the row appears with an empty link.
    if (AccountApp *app = _accountState->findApp(QStringLiteral("activity")))
        more._link = app->url();
    addEntriesToActivityList({ more });
}

// The placeholder is meant for an empty list, so it is row 0 when present, and loading a further
// page shows none. A call with the flag set but rows present adds nothing.
void ActivityListModel::insertOrRemoveDummyFetchingActivity()
{
    if (_currentlyFetching && _displayedList.isEmpty()) {
        // Kept as a member so that the removal compares with the very row that was inserted, even
        // if the account's display name has changed since. Its id -2 keeps it apart from the
        // closing row's -1.
        _fetchingRow = Activity();
        _fetchingRow._type = Activity::DummyFetchingActivityType;
        _fetchingRow._accountName = _accountState ? _accountState->account()->displayName() : QString();
        _fetchingRow._id = -2;
        _fetchingRow._objectType = fetchingObjectType;
        _fetchingRow._subject = tr("Fetching activities …");
        _fetchingRow._dateTime = QDateTime::currentDateTime();
        _fetchingRow._icon = QStringLiteral("image://svgimage-custom-color/change-bordered.svg/");
        addEntriesToActivityList({ _fetchingRow });
    } else if (!_displayedList.isEmpty() && _displayedList.first()._objectType == fetchingObjectType) {
        removeActivityFromActivityList(_fetchingRow);
    }
}

// Views and the conflict flag stay right because insertions pass through here. A caller needs no
// begin or end calls of its own.
void ActivityListModel::addEntriesToActivityList(const ActivityList &activityList)
{
    // An empty list would announce a last row below the first, which beginInsertRows doesn't
    // allow.
    if (activityList.isEmpty())
        return;
    const int first = int(_displayedList.size());
    // Both bounds are inclusive: with 3 rows present and 2 added, rows 3 to 4 are announced.
    beginInsertRows({}, first, first + int(activityList.size()) - 1);
    _displayedList.append(activityList);
    endInsertRows();
    // Runs after endInsertRows, so that a listener of the signal finds the model complete.
    recomputeSyncConflicts();
}

// Scans the whole list instead of keeping a counter, so it can't drift from the rows. The signal
// is sent when the answer flips, not for a second conflict.
void ActivityListModel::recomputeSyncConflicts()
{
    const bool conflicts = std::any_of(_displayedList.cbegin(), _displayedList.cend(),
        [](const Activity &a) { return a._syncFileItemStatus == SyncFileItem::Conflict; });
    if (conflicts != _hasSyncConflicts) {
        _hasSyncConflicts = conflicts;
        Q_EMIT hasSyncConflictsChanged();
    }
}

// Returns copies in list order, which stay usable after the rows change.
ActivityList ActivityListModel::allConflicts() const
{
    ActivityList result;
    for (const Activity &activity : _displayedList) {
        if (activity._syncFileItemStatus == SyncFileItem::Conflict)
            result.append(activity);
    }
    return result;
}

void ActivityListModel::addNotificationToActivityList(const Activity &activity)
{
    qCDebug(lcActivityModel) << "Notification successfully added to the notification list: " << activity._subject;
    addEntriesToActivityList({ activity });
    // The signal is sent per matching action: a notification with POST and WEB raises it twice,
    // one with DELETE alone not at all. The row is already in the list at that moment.
    for (const ActivityLink &link : activity._links) {
        if (isInteractiveVerb(link.verb))
            Q_EMIT interactiveActivityReceived();
    }
}

void ActivityListModel::addSyncFileItemToActivityList(const Activity &activity)
{
    qCDebug(lcActivityModel) << "Successfully added to the activity list: " << activity._subject;
    addEntriesToActivityList({ activity });
}

// Sync errors are listed at once. Network errors are listed when the account has been disconnected
// for longer than NetworkErrorDelayMsecs, so a short drop stays quiet; other types are ignored.
void ActivityListModel::addErrorToActivityList(const Activity &activity, ErrorType type)
{
    // isValid comes first because elapsed() is undefined on a timer that isn't running, which is
    // the case while the account is connected.
    const bool longDisconnected = _disconnectedTimer.isValid() && _disconnectedTimer.elapsed() > NetworkErrorDelayMsecs;
    if (type != ErrorType::SyncError && !(type == ErrorType::NetworkError && longDisconnected))
        return;
    qCDebug(lcActivityModel) << "Error successfully added to the notification list: " << type << activity._message
                             << activity._subject << activity._syncResultStatus << activity._syncFileItemStatus;
    // The subject is changed on a copy. Since operator== ignores the subject, the caller's own
    // activity still finds this row when it is removed.
    Activity copy = activity;
    if (type == ErrorType::NetworkError)
        copy._subject = tr("Network error occurred: client will retry syncing.");
    addEntriesToActivityList({ copy });
    // The newest error stands first here, while the displayed list grows at its end.
    _errorActivities.prepend(copy);
}

// Removes the first row that equals the activity, by type, id and account. The argument must not
// be a reference into _displayedList, because it is read again after the row has gone.
void ActivityListModel::removeActivityFromActivityList(const Activity &activity)
{
    const qsizetype index = _displayedList.indexOf(activity);
    if (index != -1) {
        beginRemoveRows({}, int(index), int(index));
        _displayedList.removeAt(index);
        endRemoveRows();
        recomputeSyncConflicts();
    }
    // Errors can come from sync results and file entries, so the other types leave before the
    // error list is searched. This second step also runs when no row was displayed.
    switch (activity._type) {
    case Activity::DummyFetchingActivityType:
    case Activity::OpenSettingsNotificationType:
    case Activity::NotificationType:
    case Activity::ActivityType:
    case Activity::DummyMoreActivitiesAvailableType:
        return;
    default:
        break;
    }
    const qsizetype errorIndex = _errorActivities.indexOf(activity);
    if (errorIndex != -1)
        _errorActivities.removeAt(errorIndex);
}

void ActivityListModel::removeActivityFromActivityList(int row)
{
    if (row < 0 || row >= _displayedList.size())
        return;
    // The copy is needed: a reference to the row would dangle once the other overload has removed
    // it.
    removeActivityFromActivityList(Activity(_displayedList.at(row)));
}

// Treats the given list as the notifications that still exist. Chat and call rows missing from it
// are taken away and other rows are left alone; an empty list therefore clears out the chats and
// calls.
void ActivityListModel::checkAndRemoveSeenActivities(const ActivityList &newActivities)
{
    ActivityList seen;
    for (const Activity &activity : std::as_const(_displayedList)) {
        const bool chat
            = activity._objectType == QLatin1String("chat") || activity._objectType == QLatin1String("call");
        if (chat && !newActivities.contains(activity))
            seen.append(activity);
    }
    // Removing happens in a second pass, since it would invalidate the iteration over
    // _displayedList above.
    for (const Activity &activity : std::as_const(seen))
        removeActivityFromActivityList(activity);
}

// Stores the sent reply in the row itself and reports that single role, so the view shows the text
// without reading the rest of the row again.
void ActivityListModel::setReplyMessageSent(int activityIndex, const QString &message)
{
    if (activityIndex < 0 || activityIndex >= _displayedList.size()) {
        qCWarning(lcActivityModel) << "Couldn't trigger action on activity at index" << activityIndex
                                   << "/ final list size:" << _displayedList.size();
        return;
    }
    _displayedList[activityIndex]._talkNotificationData.messageSent = message;
    const QModelIndex changed = index(activityIndex);
    Q_EMIT dataChanged(changed, changed, { TalkNotificationMessageSentRole });
}

// Starts again at the newest page but keeps the rows and the known ids, so activities that are
// already listed are skipped and just the new ones are added.
void ActivityListModel::slotRefreshActivity()
{
    _doneFetching = false;
    _currentItem = 0;
    _moreActivitiesAvailable = false;
    if (canFetchActivities())
        startFetchJob();
    else
        _doneFetching = true;
}

// Safe to call repeatedly, for example whenever the window opens: once activities have arrived or
// a request is running, it does nothing.
void ActivityListModel::slotRefreshActivityInitial()
{
    if (!_receivedActivities.isEmpty() || _currentlyFetching)
        return;
    slotRefreshActivity();
}

// Brings rows and paging back to the state before the first load. The known ids have to go along
// with the rows, or ingestActivities would skip the same activities when they are fetched again.
void ActivityListModel::slotRemoveAccount()
{
    if (!_displayedList.isEmpty()) {
        beginRemoveRows({}, 0, int(_displayedList.size()) - 1);
        _displayedList.clear();
        endRemoveRows();
        recomputeSyncConflicts();
    }
    _receivedActivities.clear();
    _knownActivityIds.clear();
    // The flag is cleared before the call: with it still set and the list now empty, the call
    // would insert a new fetching row.
    if (_currentlyFetching) {
        _currentlyFetching = false;
        insertOrRemoveDummyFetchingActivity();
    }
    _doneFetching = false;
    _currentItem = 0;
    _moreActivitiesAvailable = false;
}

void ActivityListModel::accountStateHasChanged()
{
    if (!_accountState)
        return;
    const bool connected = _accountState->isConnected();
    // Changes between two states that both count as not connected are ignored, so the timer keeps
    // running from the moment the connection was lost and isn't restarted by a failed attempt to
    // reconnect.
    if (connected == _lastConnected)
        return;
    if (connected)
        _disconnectedTimer.invalidate();
    else
        _disconnectedTimer.start();
    _lastConnected = connected;
}

// Turns a name relative to a sync folder into a path on the server: with the remote path /Docs,
// a/b.txt becomes /Docs/a/b.txt, and with / it becomes /a/b.txt without a doubled slash. If the
// row names no known folder, the name is returned as it is.
QString ActivityListModel::serverPathOf(const Activity &activity, const QString &fileName) const
{
    if (Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(activity._folder) : nullptr) {
        QString remote = folder->remotePath();
        if (!remote.endsWith(QLatin1Char('/')))
            remote += QLatin1Char('/');
        return remote + fileName;
    }
    return fileName;
}

QStringList ActivityListModel::localCandidates(const QString &serverPath) const
{
    // Server data names the path: nothing that could climb out of a folder or read two ways.
    if (!TrayPath::isClean(serverPath) || !FolderMan::instance())
        return {};
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    return FolderMan::instance()->findFileInLocalFolders(serverPath, account);
}

// Gives the local file a row can open, or an empty string. Rows with a renamed file are looked up
// under the new name, since the old one is no longer on disk.
QString ActivityListModel::localPathOf(const Activity &activity) const
{
    const QString fileName
        = activity._fileAction == QLatin1String("file_renamed") ? activity._renamedFile : activity._file;
    if (fileName.isEmpty())
        return {};
    const QStringList candidates = localCandidates(serverPathOf(activity, fileName));
    if (candidates.isEmpty())
        return {};
    // FolderMan::instance() needs no check here: without an instance localCandidates has returned
    // nothing and the method has already left.
    if (Folder *folder = FolderMan::instance()->folder(activity._folder)) {
        SyncJournalFileRecord record;
        // An entry marked as end-to-end encrypted gets no path, so the row offers no local file. A
        // failed journal read is logged and doesn't hide the path.
        if (!folder->journalDb()->getFileRecord(fileName, &record)) {
            qCWarning(lcActivityModel) << "could not get file from local DB" << fileName;
        } else if (record.isValid() && (record.isE2eEncrypted() || !record.e2eMangledName().isEmpty())) {
            return {};
        }
    }
    // The file may lie in more than one sync folder; the first hit is used.
    return candidates.first();
}

// The kind of row decides before the server's icon does: chat notifications with an avatar, then
// sync results, then file entries by status. A file entry always gets its icon in its own block
// and never reaches _icon.
QString ActivityListModel::rowIcon(const Activity &a)
{
    const QString colored = QStringLiteral("image://svgimage-custom-color/%1");
    if (a._type == Activity::NotificationType && !a._talkNotificationData.userAvatar.isEmpty())
        return QStringLiteral("image://svgimage-custom-color/talk-bordered.svg");
    if (a._type == Activity::SyncResultType)
        return colored.arg(QStringLiteral("state-error.svg"));
    if (a._type == Activity::SyncFileItemType) {
        switch (a._syncFileItemStatus) {
        case SyncFileItem::FatalError:
        case SyncFileItem::NormalError:
        case SyncFileItem::DetailError:
        case SyncFileItem::BlacklistedError:
            return colored.arg(QStringLiteral("state-error.svg"));
        case SyncFileItem::SoftError:
        case SyncFileItem::Conflict:
        case SyncFileItem::FileLocked:
        case SyncFileItem::Restoration:
        case SyncFileItem::FileNameInvalid:
        case SyncFileItem::FileNameInvalidOnServer:
        case SyncFileItem::FileNameClash:
            return colored.arg(QStringLiteral("state-warning.svg"));
        case SyncFileItem::FileIgnored:
            return colored.arg(QStringLiteral("state-info.svg"));
        default:
            break;
        }
        // Statuses without an icon of their own fall back to what happened to the file. A created
        // file gets add-bordered.svg when it has a preview and add.svg when it has none.
        const bool previews = !a._previews.isEmpty();
        if (a._fileAction == QLatin1String("file_created"))
            return colored.arg(previews ? QStringLiteral("add-bordered.svg") : QStringLiteral("add.svg"));
        if (a._fileAction == QLatin1String("file_deleted"))
            return colored.arg(previews ? QStringLiteral("delete-bordered.svg") : QStringLiteral("delete.svg"));
        return colored.arg(previews ? QStringLiteral("change-bordered.svg") : QStringLiteral("change.svg"));
    }
    // An icon that names its own provider already is used as it is: the URL provider cannot
    // fetch another provider's image and would show none.
    if (a._icon.startsWith(QLatin1String("image://")))
        return a._icon;
    if (!a._icon.isEmpty())
        return QStringLiteral("image://tray-image-provider/%1").arg(a._icon);
    return colored.arg(QStringLiteral("activity.svg"));
}

QVariant ActivityListModel::buttonLinks(const Activity &a) const
{
    QList<QVariant> links;
    for (qsizetype i = 0; i < a._links.size() && i <= qsizetype(maxActionButtons()); ++i) {
        ActivityLink link = a._links.at(i);
        // DELETE gets a button for remote shares alone; other rows are dismissed through
        // slotTriggerDismiss.
        if (link.verb == "DELETE" && a._objectType != QLatin1String("remote_share"))
            continue;
        if (link.verb == "WEB" && a._objectType == QLatin1String("chat"))
            continue;
        // Changes the copy made above, so the images reach the view while the stored action stays
        // as it was.
        if (link.verb == "REPLY") {
            link.imageSource = QStringLiteral("image://svgimage-custom-color/reply.svg/");
            link.imageSourceHovered = QStringLiteral("image://svgimage-custom-color/reply.svg/");
        }
        links.append(QVariant::fromValue(link));
    }
    return links;
}

// Answers most roles from the stored row, but paths, icon and time are worked out on each read.
// The path roles may search the sync folders and read the journal, so a view should ask for them
// sparingly.
QVariant ActivityListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _displayedList.size())
        return {};
    const Activity &a = _displayedList.at(index.row());
    const AccountStatePtr rowAccount = AccountManager::instance()->account(a._accountName);
    // In a model bound to an account, a row whose account no longer exists reads as empty. A model
    // without one goes on, so the code below must still expect rowAccount to be null.
    if (!rowAccount && _accountState)
        return {};

    // Gives a path when the file is found in a local sync folder and nothing otherwise. The
    // leading separator is cut: /Docs/a.txt is shown as Docs/a.txt.
    auto displayPath = [&]() -> QString {
        if (a._file.isEmpty())
            return {};
        const QString serverPath = serverPathOf(a, a._file);
        if (localCandidates(serverPath).isEmpty())
            return {};
        if (serverPath.startsWith(QLatin1Char('/')) || serverPath.startsWith(QLatin1Char('\\')))
            return serverPath.mid(1);
        return serverPath;
    };

    switch (role) {
    case IconRole:
        return rowIcon(a);
    case AccountRole:
        return a._accountName;
    case ObjectTypeRole:
        return a._objectType;
    case ObjectIdRole:
        return a._objectId;
    case ObjectNameRole:
        return a._objectName;
    case ActionsLinksRole: {
        QList<QVariant> links;
        for (const ActivityLink &link : a._links)
            links.append(QVariant::fromValue(link));
        return links;
    }
    case ActionsLinksContextMenuRole: {
        // Lists the actions beyond the button limit. The actionIndex counts in the full _links
        // list, so it can be handed to slotTriggerAction as it is.
        QList<QVariant> entries;
        for (qsizetype i = maxActionButtons(); i < a._links.size(); ++i)
            entries.append(QVariantMap {
                { QStringLiteral("actionIndex"), int(i) }, { QStringLiteral("label"), a._links.at(i).label } });
        return entries;
    }
    case ActionsLinksForActionButtonsRole:
        return buttonLinks(a);
    case ActionTextRole:
        // The resolved text exists when the server sent a rich subject; otherwise the plain one is
        // used.
        return a._resolvedSubject.isEmpty() ? a._subject : a._resolvedSubject;
    case ActionTextColorRole:
        return a._id == -1 ? QStringLiteral("#808080") : QStringLiteral("#222");
    case ActionRole:
        switch (a._type) {
        case Activity::OpenSettingsNotificationType:
        case Activity::NotificationType:
            return QStringLiteral("Notification");
        case Activity::SyncResultType:
            return QStringLiteral("Sync");
        case Activity::SyncFileItemType:
            return QStringLiteral("File");
        case Activity::DummyFetchingActivityType:
        case Activity::ActivityType:
        case Activity::DummyMoreActivitiesAvailableType:
            return QStringLiteral("Activity");
        }
        return {};
    case MessageRole:
        return a._message;
    case DisplayPathRole:
        return displayPath();
    case PathRole:
    case OpenablePathRole:
        return localPathOf(a);
    case DisplayLocationRole: {
        // For Docs/a.txt this is Docs. A file at the top gives a dot, which would mean nothing to
        // the user and is left out.
        const QString location = QFileInfo(displayPath()).path();
        return location == QLatin1String(".") || location == QLatin1String("/") ? QString() : location;
    }
    case LinkRole:
        return a._link.isEmpty() ? QString() : a._link.toString();
    case PointInTimeRole:
        // The closing row carries the moment of its creation, which says nothing about an
        // activity, so no time is shown for it.
        return a._id == -1 ? QString()
                           : Utility::timeAgoInWords(a._dateTime.toLocalTime(), QDateTime::currentDateTime());
    case AccountConnectedRole:
        return rowAccount && rowAccount->isConnected();
    case DisplayActions:
        return _displayActions;
    case ShowFileDetailsRole:
        // localPathOf stands last because it is the costly test; the cheap ones rule out most
        // other rows first.
        return _displayActions && a._objectType == QLatin1String("files")
            && a._fileAction != QLatin1String("file_deleted") && a._syncFileItemStatus != SyncFileItem::FileIgnored
            && !localPathOf(a).isEmpty();
    case ShareableRole:
        return {};
    case DismissableRole:
        // Sync problems can't be dismissed, because they last until the file itself is put right.
        return !a._links.isEmpty() && !isSyncProblem(a._syncFileItemStatus);
    case IsCurrentUserFileActivityRole:
        return a._isCurrentUserFileActivity;
    case ThumbnailRole: {
        // A notification's avatar goes before any preview, and of several previews the first is
        // shown. The isUserAvatar key is present in both maps, so the view can test it without
        // checking for its existence.
        const bool notification
            = a._type == Activity::OpenSettingsNotificationType || a._type == Activity::NotificationType;
        if (notification && !a._talkNotificationData.userAvatar.isEmpty())
            // The server answers avatars only to the signed-in account: fetch it through it.
            return QVariantMap { { QStringLiteral("source"),
                                     QString(QStringLiteral("image://tray-image-provider/")
                                         + a._talkNotificationData.userAvatar) },
                { QStringLiteral("isMimeTypeIcon"), false }, { QStringLiteral("isUserAvatar"), true } };
        if (a._previews.isEmpty())
            return {};
        const PreviewData &p = a._previews.first();
        return QVariantMap { { QStringLiteral("source"),
                                 QString(QStringLiteral("image://tray-image-provider/") + p.source) },
            { QStringLiteral("link"), p.link }, { QStringLiteral("mimeType"), p.mimeType },
            { QStringLiteral("fileId"), p.fileId }, { QStringLiteral("view"), p.view },
            { QStringLiteral("isMimeTypeIcon"), p.isMimeTypeIcon }, { QStringLiteral("filename"), p.filename },
            { QStringLiteral("isUserAvatar"), false } };
    }
    case TalkNotificationConversationTokenRole:
        return a._talkNotificationData.conversationToken;
    case TalkNotificationMessageIdRole:
        return a._talkNotificationData.messageId;
    case TalkNotificationMessageSentRole:
        return a._talkNotificationData.messageSent;
    case TalkNotificationUserAvatarRole:
        return a._talkNotificationData.userAvatar;
    case ActivityIndexRole:
        return index.row();
    case ActivityRole:
        return QVariant::fromValue(a);
    default:
        return {};
    }
}

void ActivityListModel::slotTriggerDefaultAction(int activityIndex)
{
    if (activityIndex < 0 || activityIndex >= _displayedList.size()) {
        qCWarning(lcActivityModel) << "Couldn't trigger default action at index" << activityIndex
                                   << "/ final list size:" << _displayedList.size();
        return;
    }
    // The path comes from data(), so the click opens the same file that the row offers through its
    // path role.
    const QString path = data(index(activityIndex), PathRole).toString();
    // A copy, since the dialogs and signals below may lead to changes in the list while the
    // activity is still in use.
    const Activity activity = _displayedList.at(activityIndex);
    switch (activity._syncFileItemStatus) {
    case SyncFileItem::Conflict:
        openConflictDialog(activity);
        return;
    case SyncFileItem::FileNameClash:
        triggerCaseClashAction(activity);
        return;
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
        openInvalidFilenameDialog(activity);
        return;
    default:
        break;
    }
    if (activity._type == Activity::OpenSettingsNotificationType)
        Q_EMIT showSettingsDialog();
    // A file found on this computer is opened with its desktop program; otherwise the row's link
    // goes to the browser.
    if (path.isEmpty())
        Utility::openBrowser(QUrl(data(index(activityIndex), LinkRole).toString()));
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// Returns true once a list has been changed, which slotTriggerAction takes as leave to remove the
// row. Here _file has to be a full local path, as it is compared with the folder's own.
bool ActivityListModel::changeSelectiveSync(const Activity &activity, bool whitelist)
{
    // Only a folder of a sync folder of this row's account, named by whole segments.
    const QString path = QDir::cleanPath(activity._file);
    // isClean is asked about the raw _file, because cleanPath has already resolved any parent
    // steps in path and would hide them.
    if (activity._file.isEmpty() || !TrayPath::isClean(activity._file) || !FolderMan::instance())
        return false;
    const AccountStatePtr rowAccount = AccountManager::instance()->account(activity._accountName);
    for (Folder *folder : FolderMan::instance()->map()) {
        if (!rowAccount || folder->accountState() != rowAccount.data())
            continue;
        const QString root = QDir::cleanPath(folder->path());
        // The added slash makes the match end at a folder name: with the root /data/Sync,
        // /data/Sync/Docs passes, while /data/Sync2/Docs and the root itself don't.
        if (!path.startsWith(root + QLatin1Char('/')))
            continue;
        if (whitelist)
            FolderMan::instance()->whitelistPath(activity._file);
        else
            FolderMan::instance()->blacklistPath(activity._file);
        return true;
    }
    qCWarning(lcActivityModel) << "Not changing the selective sync lists for a path outside the account's folders:"
                               << activity._file;
    return false;
}

// Tries the actions the program carries out itself, from the browser link to a new sync, and
// passes what remains to the signal at the end. The index refers to the full _links list, not to
// the visible buttons.
void ActivityListModel::slotTriggerAction(int activityIndex, int actionIndex)
{
    if (activityIndex < 0 || activityIndex >= _displayedList.size()) {
        qCWarning(lcActivityModel) << "Couldn't trigger action on activity at index" << activityIndex
                                   << "/ final list size:" << _displayedList.size();
        return;
    }
    // Row and action are copied because removeActivityFromActivityList below takes the row out of
    // the list while both are in use.
    const Activity activity = _displayedList.at(activityIndex);
    if (actionIndex < 0 || actionIndex >= activity._links.size()) {
        qCWarning(lcActivityModel) << "Couldn't trigger action at index" << actionIndex
                                   << "/ actions list size:" << activity._links.size();
        return;
    }
    const ActivityLink action = activity._links.at(actionIndex);
    if (action.verb == "WEB") {
        Utility::openBrowser(QUrl(action.link));
        return;
    }
    // The verb alone isn't enough: the row must be a file entry with a sync problem, so that the
    // default action leads to one of the dialogs.
    if ((action.verb == "FIX_CONFLICT_LOCALLY" || action.verb == "RENAME_LOCAL_FILE")
        && activity._type == Activity::SyncFileItemType && isSyncProblem(activity._syncFileItemStatus)) {
        slotTriggerDefaultAction(activityIndex);
        return;
    }
    if (action.verb == "WHITELIST_FOLDER" || action.verb == "BLACKLIST_FOLDER") {
        if (changeSelectiveSync(activity, action.verb == "WHITELIST_FOLDER")) {
            removeActivityFromActivityList(activity);
            return;
        }
    }
    // ActivityLink::fromJson also leaves an empty verb when it drops a server's action. Those rows
    // have the type ActivityType, so the type test keeps them from starting a sync.
    if (action.verb.isEmpty() && activity._type == Activity::SyncResultType && FolderMan::instance()) {
        // "Retry all uploads": the folder of this row syncs again now.
        Folder *folder = FolderMan::instance()->folder(activity._folder);
        const AccountStatePtr rowAccount = AccountManager::instance()->account(activity._accountName);
        // The folder has to belong to the account the row names, and forcing a sync is left out
        // when either is gone.
        if (folder && rowAccount && folder->accountState() == rowAccount.data()) {
            FolderMan::instance()->forceSyncForFolder(folder);
            return;
        }
    }
    Q_EMIT sendNotificationRequest(activity._accountName, action.link, action.verb, activityIndex);
}

// Builds the request from the row's id, so that the notification 42 is deleted under a path ending
// in /42. The row stays in the list here; the receiver of the signal gets its index.
void ActivityListModel::slotTriggerDismiss(int activityIndex)
{
    if (activityIndex < 0 || activityIndex >= _displayedList.size() || !_accountState) {
        qCWarning(lcActivityModel) << "Couldn't trigger action on activity at index" << activityIndex
                                   << "/ final list size:" << _displayedList.size();
        return;
    }
    const Activity &activity = _displayedList.at(activityIndex);
    const QUrl url = Utility::concatUrlPath(_accountState->account()->url(),
        QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications/") + QString::number(activity._id), {});
    Q_EMIT sendNotificationRequest(activity._accountName, url.toString(), "DELETE", activityIndex);
}

// Needs the folder's journal to find which file the conflict copy belongs to. Without a recorded
// base name there is nothing to compare, and no dialog appears.
void ActivityListModel::openConflictDialog(const Activity &activity)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(activity._folder) : nullptr;
    if (!folder)
        return;
    const QString conflictedRelativePath = activity._file;
    const QString baseRelativePath
        = QString::fromUtf8(folder->journalDb()->conflictFileBaseName(conflictedRelativePath.toUtf8()));
    if (baseRelativePath.isEmpty()) {
        qCWarning(lcActivityModel) << "No base file recorded for the conflict" << conflictedRelativePath;
        return;
    }
    // One conflict dialog at a time: a second click brings the open one to the front.
    if (_conflictDialog) {
        // The open dialog is replaced, not reused, since it may belong to another conflict. Its
        // pointer is cleared at once because closing also deletes the dialog through
        // WA_DeleteOnClose.
        _conflictDialog->close();
        _conflictDialog = nullptr;
    }
    auto *dialog = new ConflictDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Despite its name this is a local path. The file under the base name is taken as the server's
    // version, and the conflict copy as the local one.
    const QString remotePath = folder->filePath(baseRelativePath);
    dialog->setBaseFilename(QFileInfo(remotePath).fileName());
    dialog->setLocalVersionFilename(folder->filePath(conflictedRelativePath));
    dialog->setRemoteVersionFilename(remotePath);
    // The dialog can stay open for long, and the folder may be removed meanwhile. Capturing the
    // alias and looking the folder up on acceptance avoids a dangling pointer.
    const QString alias = folder->alias();
    connect(dialog, &ConflictDialog::accepted, this, [alias] {
        FolderMan *folderMan = FolderMan::instance();
        if (Folder *solved = folderMan ? folderMan->folder(alias) : nullptr)
            solved->scheduleThisFolderSoon();
    });
    _conflictDialog = dialog;
    // open() returns at once, so what follows the user's choice has to happen in the connected
    // lambda.
    dialog->open();
    PellionGui::raiseDialog(dialog);
}

// Needs the account as well as the folder, since the dialog gets both. A dialog that is still open
// is closed first, as with conflicts.
void ActivityListModel::openInvalidFilenameDialog(const Activity &activity)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(activity._folder) : nullptr;
    if (!folder || !_accountState)
        return;
    if (_invalidFilenameDialog) {
        _invalidFilenameDialog->close();
        _invalidFilenameDialog = nullptr;
    }
    // A name the server refuses belongs to a file that is only here; a name this system refuses
    // came from the server.
    const bool onServer = activity._syncFileItemStatus == SyncFileItem::FileNameInvalidOnServer;
    // One number fills both of the dialog's last arguments: 1 for a name refused by the server, 0
    // otherwise.
    const int locationAndMode = onServer ? 1 : 0;
    auto *dialog = new InvalidFilenameDialog(_accountState->account(), folder, folder->filePath(activity._file),
        locationAndMode, locationAndMode);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const QString alias = folder->alias();
    auto schedule = [alias] {
        FolderMan *folderMan = FolderMan::instance();
        if (Folder *target = folderMan ? folderMan->folder(alias) : nullptr)
            target->scheduleThisFolderSoon();
    };
    connect(dialog, &InvalidFilenameDialog::accepted, this, schedule);
    // The name is accepted before the sync is scheduled, so the coming run already knows of it.
    connect(dialog, &InvalidFilenameDialog::acceptedInvalidName, this, [alias, schedule](const QString &filePath) {
        FolderMan *folderMan = FolderMan::instance();
        if (Folder *target = folderMan ? folderMan->folder(alias) : nullptr)
            target->acceptInvalidFileName(filePath);
        schedule();
    });
    _invalidFilenameDialog = dialog;
    dialog->open();
    PellionGui::raiseDialog(dialog);
}

// Offers to rename one of two files whose names differ in case alone. The journal's record
// supplies the path of the second copy, which the row doesn't carry.
void ActivityListModel::triggerCaseClashAction(const Activity &activity)
{
    qCInfo(lcActivityModel) << "case clash conflict" << activity._file << activity._syncFileItemStatus;
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(activity._folder) : nullptr;
    if (!folder || !_accountState)
        return;
    const ConflictRecord record = folder->journalDb()->caseConflictRecordByBasePath(activity._file);
    if (!record.isValid()) {
        // Solved meanwhile, or never recorded: show where the file is.
        qCInfo(lcActivityModel) << "no case clash record for" << activity._file;
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(folder->filePath(activity._file)).path()));
        return;
    }
    if (_caseClashDialog) {
        _caseClashDialog->close();
        _caseClashDialog = nullptr;
    }
    // The row's own file goes in first and the recorded copy second, both as full local paths.
    auto *dialog = new CaseClashFilenameDialog(_accountState->account(), folder, folder->filePath(activity._file),
        folder->filePath(QString::fromUtf8(record.path)));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The folder checks the name against its own case-clash records before it lets any copy go.
    const QString alias = folder->alias();
    // The activity is captured by value because its row may be gone when the user confirms. The
    // path from the signal is just logged; the folder receives the row's _message, and that
    // happens before the sync is scheduled.
    connect(dialog, &CaseClashFilenameDialog::successfulRename, this, [alias, activity](const QString &filePath) {
        qCInfo(lcActivityModel) << "successfulRename" << filePath << activity._message;
        FolderMan *folderMan = FolderMan::instance();
        if (Folder *target = folderMan ? folderMan->folder(alias) : nullptr) {
            target->acceptCaseClashConflictFileName(activity._message);
            target->scheduleThisFolderSoon();
        }
    });
    _caseClashDialog = dialog;
    dialog->open();
    PellionGui::raiseDialog(dialog);
}

} // namespace TLN
