/*
 * Turns sync events, server notifications and state changes of one account into rows of its
 * activity model and into desktop popups, and carries out what the user does with them. Sync
 * signals come from a dispatcher shared between accounts, so the slots that add sync rows first
 * check that the folder belongs to this one. Refreshing runs on a timer until push messages are
 * ready and returns to the timer when they are disabled. Popups go through
 * mayShowDesktopNotification() and a set of ids already notified. A notification fetch is skipped
 * while another fetch or a request for a notification action is still open.
 */
#include "user.h"
#include "avatarjob.h"

#include "accountmanager.h"
#include "clientsideencryption.h"
#include "configfile.h"
#include "filesystem.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "logger.h"
#include "networkjobs.h"
#include "notificationconfirmjob.h"
#include "pushnotifications.h"
#include "servernotificationhandler.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "systray.h"
#include "talkreply.h"
#include "traypath.h"
#include "unifiedsearchresultslistmodel.h"
#include "userappsmodel.h"
#include "utility.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>

namespace TLN {

Q_LOGGING_CATEGORY(lcUser, "corvath.gui.activity", QtInfoMsg)

namespace {
const char propertyActivityC[] = "pl_activity";

QUrl urlFromShortPath(const QString &path)
{
    return QUrl::fromUserInput(path);
}
} // namespace

User::User(AccountStatePtr account, bool isCurrent, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _isCurrentUser(isCurrent)
    , _activityModel(new ActivityListModel(_account.data(), this))
    , _unifiedSearchListModel(new UnifiedSearchResultsListModel(_account.data(), this))
{
    // The dispatcher reports folders of other accounts too, which is why the slots behind these
    // connections look the folder up again by its alias before they add anything.
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this, &User::slotProgressInfo);
    // The lambda drops the error category, which slotItemCompleted() doesn't take. With this as
    // context object, the connection ends together with the User.
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted, this,
        [this](const QString &folder, const SyncFileItemPtr &item, ErrorCategory) { slotItemCompleted(folder, item); });
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::syncError, this, &User::slotAddError);
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::addErrorToGui, this, &User::slotAddErrorToGui);

    connect(&_notificationCheckTimer, &QTimer::timeout, this, &User::slotRefresh);
    connect(&_expiredActivitiesCheckTimer, &QTimer::timeout, this, &User::slotCheckExpiredActivities);

    // Connected before accountStateChanged is forwarded below, so with direct delivery the refresh
    // has been started by the time listeners hear of the new state.
    connect(_account.data(), &AccountState::stateChanged, this, [this] {
        if (isConnected())
            slotRefreshImmediately();
    });
    connect(_account.data(), &AccountState::stateChanged, this, &User::accountStateChanged);
    connect(_account.data(), &AccountState::hasFetchedNavigationApps, this, &User::slotRebuildNavigationAppList);
    const AccountPtr acc = _account->account();
    connect(acc.data(), &Account::accountChangedDisplayName, this, &User::nameChanged);
    if (FolderMan::instance())
        connect(FolderMan::instance(), &FolderMan::folderListChanged, this, &User::hasLocalFolderChanged);
    connect(acc.data(), &Account::accountChangedAvatar, this, &User::avatarChanged);
    connect(acc.data(), &Account::userStatusChanged, this, &User::statusChanged);
    connect(_account.data(), &AccountState::desktopNotificationsAllowedChanged, this,
        &User::desktopNotificationsAllowedChanged);
    // The theme colours are read from the account on each call, so QML only has to be told to read
    // them again when new capabilities arrive.
    connect(acc.data(), &Account::capabilitiesChanged, this, &User::headerColorChanged);
    connect(acc.data(), &Account::capabilitiesChanged, this, &User::headerTextColorChanged);
    connect(acc.data(), &Account::capabilitiesChanged, this, &User::accentColorChanged);
    connect(acc.data(), &Account::capabilitiesChanged, this, &User::slotAccountCapabilitiesChangedRefreshGroupFolders);

    connect(_activityModel, &ActivityListModel::sendNotificationRequest, this, &User::slotSendNotificationRequest);
    // The tray is reached when the signal comes: users are made while the tray itself is made.
    connect(_activityModel, &ActivityListModel::showSettingsDialog, this,
        [] { Q_EMIT Systray::instance()->openSettings(); });
    connect(this, &User::sendReplyMessage, this, &User::slotSendReplyMessage);
    connect(acc.data(), &Account::userCertificateNeedsMigrationChanged, this, &User::onCertificateMigrationChanged);
}

User::~User() = default;

bool User::trayIsOpen()
{
    return Systray::instance()->isOpen();
}

bool User::isConnected() const
{
    return _account && _account->connectionStatus() == ConnectionValidator::Connected;
}

bool User::needsToSignTermsOfService() const
{
    return _account && _account->connectionStatus() == ConnectionValidator::NeedToSignTermsOfService;
}

QString User::name() const
{
    return _account->account()->prettyName();
}

QString User::server(bool shortened) const
{
    QString url = _account->account()->url().toString();
    if (shortened) {
        url.remove(QStringLiteral("https://"));
        url.remove(QStringLiteral("http://"));
    }
    return url;
}

Folder *User::accountFolder() const
{
    // The folder manager may not exist yet or any more, so its instance is tested before use here
    // and in the other methods that reach for it.
    if (!FolderMan::instance())
        return nullptr;
    // Returns the first match in the order of the map. An account with several sync folders is
    // therefore represented by just one of them wherever this method is used.
    for (Folder *folder : FolderMan::instance()->map()) {
        if (folder->accountState() == _account.data())
            return folder;
    }
    return nullptr;
}

Folder *User::ownFolder(const QString &alias) const
{
    // An unknown alias and an alias of another account both end as null, so callers need a single
    // test to drop foreign events.
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
    return folder && folder->accountState() == _account.data() ? folder : nullptr;
}

bool User::hasLocalFolder() const
{
    return accountFolder() != nullptr;
}

bool User::serverHasUserStatus() const
{
    return _account->account()->capabilities().userStatus();
}

AccountApp *User::chatApp() const
{
    return _account->findApp(QStringLiteral("murmel"));
}

bool User::isAssistantEnabled() const
{
    return _account->account()->capabilities().cvAssistantEnabled();
}

bool User::isFeaturedAppEnabled() const
{
    return isAssistantEnabled() || chatApp() != nullptr;
}

QString User::featuredAppIcon() const
{
    // The assistant wins when both apps are available. The chat icon is also the answer when
    // neither is, so isFeaturedAppEnabled() has to be asked before this is shown.
    return isAssistantEnabled() ? QStringLiteral("image://svgimage-custom-color/cv-assistant-app.svg")
                                : QStringLiteral("image://svgimage-custom-color/talk-app.svg");
}

QString User::featuredAppAccessibleName() const
{
    return isAssistantEnabled() ? tr("Open the assistant of %1 in the browser").arg(QStringLiteral("Corvath"))
                                : tr("Open the chat of %1 in the browser").arg(QStringLiteral("Corvath"));
}

QString User::avatarUrl() const
{
    // Without a usable picture the URL stays empty, so QML can tell that there is no avatar
    // instead of asking the image provider for one.
    if (AvatarJob::makeCircularAvatar(_account->account()->avatar()).isNull())
        return {};
    return QStringLiteral("image://avatars/") + _account->account()->id();
}

bool User::isDesktopNotificationsAllowed() const
{
    return _account->isDesktopNotificationsAllowed();
}

UserStatus::OnlineStatus User::status() const
{
    // An account may have no status connector. It then counts as online with empty message, icon
    // and emoji, and so slotBuildIncomingCallDialogs() doesn't take it for "do not disturb".
    const auto connector = _account->account()->userStatusConnector();
    return connector ? connector->userStatus().state() : UserStatus::OnlineStatus::Online;
}

QString User::statusMessage() const
{
    const auto connector = _account->account()->userStatusConnector();
    return connector ? connector->userStatus().message() : QString();
}

QUrl User::statusIcon() const
{
    const auto connector = _account->account()->userStatusConnector();
    return connector ? connector->userStatus().stateIcon() : QUrl();
}

QString User::statusEmoji() const
{
    const auto connector = _account->account()->userStatusConnector();
    return connector ? connector->userStatus().icon() : QString();
}

QColor User::headerColor() const
{
    return _account->account()->headerColor();
}
QColor User::headerTextColor() const
{
    return _account->account()->headerTextColor();
}
QColor User::accentColor() const
{
    return _account->account()->accentColor();
}

QVariantList User::groupFolders() const
{
    QVariantList list;
    // Each entry is wrapped in a QVariant because QML can't read a QList of a custom type handed
    // over as plain C++.
    for (const TrayFolderInfo &info : _trayFolderInfos)
        list.append(QVariant::fromValue(info));
    return list;
}

// Refreshing

void User::slotRefreshActivitiesInitial()
{
    // While the tray is closed no activities are requested, as nobody would see them.
    // Notifications don't have this condition, since their popups appear without the tray.
    if (_account->isConnected() && trayIsOpen())
        _activityModel->slotRefreshActivityInitial();
}

void User::slotRefreshActivities()
{
    if (_account->isConnected() && trayIsOpen())
        _activityModel->slotRefreshActivity();
}

void User::slotRefreshImmediately()
{
    // Used on reconnect. It neither asks nor sets _lastCheck, so it works at once even if the
    // timer has only just polled, and it doesn't delay the next poll.
    if (_account && _account->isConnected())
        slotRefreshActivities();
    slotRefreshNotifications();
}

void User::slotRefreshUserStatus()
{
    if (_account && _account->isConnected() && _account->account()->userStatusConnector())
        _account->account()->userStatusConnector()->fetchUserStatus();
}

void User::slotRefresh()
{
    // Runs ahead of the push and interval checks below, so the user status is fetched on each call
    // while connected, whatever those checks decide.
    slotRefreshUserStatus();
    if (usePushNotificationsIfReady()) {
        if (_account->isConnected() && trayIsOpen())
            _activityModel->slotRefreshActivityInitial();
        // Forgets the last poll while push is in charge. If push is disabled later, the first
        // timed refresh then isn't held back by an old time stamp.
        _lastCheck.invalidate();
        return;
    }
    // An invalid timer means that no poll has been recorded yet, and the first one goes through.
    // After that, calls closer together than MinRefreshMsecs end here.
    if (_lastCheck.isValid() && _lastCheck.elapsed() < MinRefreshMsecs) {
        qCDebug(lcUser) << "Do not check as last check is only secs ago: " << _lastCheck.elapsed() / 1000;
        return;
    }
    if (_account && _account->isConnected()) {
        slotRefreshActivitiesInitial();
        slotRefreshNotifications();
        // Started only when connected, so an attempt made offline doesn't use up the interval and
        // the next call may try again.
        _lastCheck.start();
    }
}

void User::setNotificationRefreshInterval(std::chrono::milliseconds interval)
{
    // With push ready the timer isn't started at all. Otherwise the call has also left a
    // connection behind that stops the timer as soon as push becomes ready.
    if (usePushNotificationsIfReady())
        return;
    qCDebug(lcUser) << "Starting Notification refresh timer with " << interval.count() / 1000 << " sec interval";
    _notificationCheckTimer.start(interval);
}

bool User::usePushNotificationsIfReady()
{
    const AccountPtr account = _account->account();
    const auto kinds = account->capabilities().availablePushNotifications();
    PushNotifications *push = account->pushNotifications();
    // Both kinds must be offered. With push for activities alone, for example, notifications would
    // never be fetched again once the timer has stopped, so such a server is polled.
    if (kinds.testFlag(PushNotificationType::Activities) && kinds.testFlag(PushNotificationType::Notifications) && push
        && push->isReady()) {
        // The question has a side effect: a true answer also means that the push signals are
        // attached. Repeated calls are harmless because attaching is skipped when connections
        // exist.
        attachPushNotificationSignals();
        return true;
    }
    // Made once and kept, as this method runs on each refresh. Without the test,
    // slotPushNotificationsReady() would be connected again and again and run several times per
    // signal.
    if (!_pushReadyConnection)
        _pushReadyConnection
            = connect(account.data(), &Account::pushNotificationsReady, this, &User::slotPushNotificationsReady);
    return false;
}

void User::attachPushNotificationSignals()
{
    // A filled list means the signals are already attached. A second round would make each push
    // message trigger its refresh twice.
    if (!_pushConnections.isEmpty())
        return;
    const AccountPtr account = _account->account();
    // Stored with the push connections so that slotDisconnectPushNotifications() removes it too,
    // and the next attachment starts from an empty list.
    _pushConnections.append(
        connect(account.data(), &Account::pushNotificationsDisabled, this, &User::slotDisconnectPushNotifications));
    if (PushNotifications *push = account->pushNotifications()) {
        _pushConnections.append(
            connect(push, &PushNotifications::notificationsChanged, this, &User::slotReceivedPushNotification));
        _pushConnections.append(
            connect(push, &PushNotifications::activitiesChanged, this, &User::slotReceivedPushActivity));
    }
}

void User::slotPushNotificationsReady()
{
    qCInfo(lcUser) << "Push notifications are ready";
    // From here on push messages start the refreshes, so polling as well would only double the
    // requests.
    if (_notificationCheckTimer.isActive())
        _notificationCheckTimer.stop();
    attachPushNotificationSignals();
}

void User::slotDisconnectPushNotifications()
{
    // The handles have to be dropped along with the connections: attachPushNotificationSignals()
    // takes a list that isn't empty as proof that push is still attached, and would do nothing
    // when push returns.
    for (const auto &connection : std::as_const(_pushConnections))
        disconnect(connection);
    _pushConnections.clear();
    // Goes back to polling with the configured interval, unless push turns out to be ready again
    // at this moment.
    setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
}

void User::slotReceivedPushNotification(Account *account)
{
    // Compared by id because the signal carries the account it is meant for. A null account is
    // ignored.
    if (account && account->id() == _account->account()->id())
        slotRefreshNotifications();
}

void User::slotReceivedPushActivity(Account *account)
{
    if (account && account->id() == _account->account()->id() && _account->isConnected() && trayIsOpen())
        _activityModel->slotRefreshActivity();
}

void User::slotRebuildNavigationAppList()
{
    // The chat app is looked up among the navigation apps, so a newly fetched app list can change
    // whether there is a featured app and which one it is.
    Q_EMIT featuredAppChanged();
    UserAppsModel::instance()->rebuildAppList();
}

void User::forceSyncNow() const
{
    if (FolderMan::instance())
        FolderMan::instance()->forceSyncForFolder(accountFolder());
}

// Desktop notifications

void User::checkNotifiedNotifications()
{
    // The time runs from the latest popup that started the timer, not from each id, and the set is
    // emptied as a whole. Before the first such popup the timer is invalid and nothing is
    // forgotten.
    if (_guiLogTimer.isValid() && _guiLogTimer.elapsed() > NotifiedIdsLifeMsecs)
        _notifiedNotifications.clear();
}

bool User::mayShowDesktopNotification(int id)
{
    // Two switches have to be on: the one in the client's configuration and the one kept for this
    // account.
    if (!ConfigFile().optionalServerNotifications() || !isDesktopNotificationsAllowed())
        return false;
    // Old ids have to go before the lookup, or a notification whose time has run out would be held
    // back once more.
    checkNotifiedNotifications();
    return !_notifiedNotifications.contains(id);
}

void User::notify(qint64 id)
{
    _notifiedNotifications.insert(notifiedId(id));
}

void User::showDesktopNotification(const QString &title, const QString &message, long notificationId)
{
    if (!mayShowDesktopNotification(notifiedId(notificationId)))
        return;
    // Marked before posting, so that the same id is refused from now on. The timer restarted below
    // gives all remembered ids a new lease.
    notify(notificationId);
    Logger::instance()->postGuiLog(title, message);
    _guiLogTimer.start();
}

void User::showDesktopNotification(const Activity &activity)
{
    // The account name is only worth showing when there are several accounts to tell apart.
    const QString message = AccountManager::instance()->accounts().size() == 1 ? QString() : activity._accountName;
    // Something with links needs an action from the user, so it gets a row even if the popup below
    // is suppressed by a setting or by an id already notified.
    if (!activity._links.isEmpty())
        _activityModel->addNotificationToActivityList(activity);
    showDesktopNotification(activity._subject, message, activity._id);
}

void User::showDesktopNotification(const ActivityList &activityList)
{
    const QString title = tr("%n notification(s)", nullptr, int(activityList.size()));
    // Seed 0 makes the hash the same in each run, where Qt's default seed may vary. The value is
    // widened before it is negated: a hash of 7 gives -7, and even the largest 32-bit hash keeps
    // its sign before notifiedId() makes an int of it.
    const int id = notifiedId(-qint64(quint32(qHash(title, 0))));
    // The empty list has to be caught before first() is called on it for the account name below.
    if (!mayShowDesktopNotification(id) || activityList.isEmpty())
        return;
    const QString message
        = AccountManager::instance()->accounts().size() < 2 ? QString() : activityList.first()._accountName;
    Logger::instance()->postGuiLog(title, message);
    // One popup stands for the whole list, but each activity is marked and listed on its own. The
    // next fetch then skips these and reports only what is new.
    for (const Activity &activity : activityList) {
        notify(activity._id);
        _activityModel->addNotificationToActivityList(activity);
    }
}

void User::showDesktopTalkNotification(const Activity &activity)
{
    if (!mayShowDesktopNotification(notifiedId(activity._id)) || !ConfigFile().showChatNotifications())
        return;
    // Without a message id there is nothing a reply could refer to, so an ordinary popup is shown.
    // This has to come before notify() below: the ordinary path checks the id again and would
    // refuse one that was already marked.
    if (activity._talkNotificationData.messageId.isEmpty()) {
        showDesktopNotification(activity._subject, activity._message, activity._id);
        return;
    }
    notify(activity._id);
    _activityModel->addNotificationToActivityList(activity);
    Systray::instance()->showTalkMessage(activity._subject, activity._message,
        activity._talkNotificationData.conversationToken, activity._talkNotificationData.messageId, _account);
    _guiLogTimer.start();
}

// Server notifications

void User::slotRefreshNotifications()
{
    // While an action such as a dismissal is on its way, the server's list may still hold the
    // notification concerned. Fetching now could bring back a row that is about to be removed.
    if (_notificationRequestsRunning != 0) {
        qCWarning(lcUser) << "Notification request counter not zero.";
        return;
    }
    if (_isNotificationFetchRunning) {
        qCDebug(lcUser) << "Notification fetch is already running.";
        return;
    }
    auto *handler = new ServerNotificationHandler(_account.data());
    // Connected before the fetch is started, so that no result can be missed. Lists of
    // notifications and of incoming calls arrive by separate signals.
    connect(handler, &ServerNotificationHandler::newNotificationList, this, &User::slotBuildNotificationDisplay);
    connect(handler, &ServerNotificationHandler::newIncomingCallsList, this, &User::slotBuildIncomingCallDialogs);
    connect(handler, &ServerNotificationHandler::jobFinished, this, &User::slotNotificationFetchFinished);
    // A handler that goes without reporting (its request dropped) must not block later fetches.
    connect(handler, &QObject::destroyed, this, &User::slotNotificationFetchFinished);
    // The return value tells whether a request went out. If none did, the flag stays false and the
    // next refresh may try again.
    _isNotificationFetchRunning = handler->startFetchNotifications();
}

void User::slotNotificationFetchFinished()
{
    _isNotificationFetchRunning = false;
}

void User::slotBuildNotificationDisplay(const ActivityList &list)
{
    // Chat and call entries are counted together over the whole list, including those already
    // notified, so that the number can be compared with the previous fetch.
    const auto chatCount = std::count_if(list.cbegin(), list.cend(), [](const Activity &a) {
        return a._objectType == QLatin1String("chat") || a._objectType == QLatin1String("call");
    });
    // Fewer than last time means that some were read elsewhere. If the count goes from 3 to 2, the
    // model gets the current list to drop what is no longer in it.
    if (chatCount < _lastChatNotificationsReceivedCount)
        _activityModel->checkAndRemoveSeenActivities(list);
    _lastChatNotificationsReceivedCount = int(chatCount);

    ActivityList toNotify;
    for (const Activity &activity : list) {
        // The server keeps sending a notification until it is dismissed, so the same entry arrives
        // with each fetch and must not pop up again.
        if (_notifiedNotifications.contains(notifiedId(activity._id))) {
            qCInfo(lcUser) << "Activity already notified, skip";
            continue;
        }
        if (!activity._shouldNotify) {
            qCDebug(lcUser) << "Activity should not be notified";
            continue;
        }
        toNotify.append(activity);
    }
    // One or two new entries get their own popups; from three on a single summary replaces them,
    // so that a long absence doesn't flood the desktop. An empty list takes this branch and shows
    // nothing.
    if (toNotify.size() < 3) {
        for (const Activity &activity : std::as_const(toNotify)) {
            if (activity._objectType == QLatin1String("chat"))
                showDesktopTalkNotification(activity);
            else
                showDesktopNotification(activity);
        }
    } else {
        showDesktopNotification(toNotify);
    }
}

void User::slotBuildIncomingCallDialogs(const ActivityList &list)
{
    const ConfigFile cfg;
    // All conditions must allow the call: the user's status, the general switch, the one for calls
    // and the one of this account. The status is checked here because the dialog doesn't pass
    // mayShowDesktopNotification().
    if (status() == UserStatus::OnlineStatus::DoNotDisturb || !cfg.optionalServerNotifications()
        || !cfg.showCallNotifications() || !isDesktopNotificationsAllowed())
        return;
    for (const Activity &activity : list) {
        if (activity._shouldNotify)
            Systray::instance()->createCallDialog(activity, _account);
        else
            qCDebug(lcUser) << "Activity should not be notified";
    }
}

void User::slotAddNotification(const Folder *folder, const Activity &activity)
{
    // The id is marked without a popup: the activity is only listed, but a later attempt to notify
    // it is refused as long as the id is remembered.
    if (!folder || folder->accountState() != _account.data() || _notifiedNotifications.contains(notifiedId(activity._id)))
        return;
    notify(activity._id);
    _activityModel->addNotificationToActivityList(activity);
}

void User::slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row)
{
    qCInfo(lcUser) << "Server Notification Request " << verb << link << "on account" << accountName;
    // Link and verb come with the notification, that is, from the server. Only these four methods
    // are passed on, and the comparison is case sensitive, so "get" is rejected.
    static const QList<QByteArray> validVerbs { "GET", "PUT", "POST", "DELETE" };
    if (!validVerbs.contains(verb)) {
        qCWarning(lcUser) << "Notification Links: Invalid verb:" << verb;
        return;
    }
    // Looked up by name instead of using this user's own account; an unknown name ends the request
    // without a row being touched.
    const AccountStatePtr accountState = AccountManager::instance()->account(accountName);
    if (!accountState)
        return;
    auto *job = new NotificationConfirmJob(accountState->account());
    job->setLinkAndVerb(QUrl(link), verb);
    if (!job->canStart()) {
        // Logged by the job; nothing is sent, nothing waits for an answer, the row stays.
        job->start();
        job->deleteLater();
        return;
    }
    job->setProperty("activityRow", row);
    // The job carries a copy of the activity rather than its row number, because rows can move
    // before the answer comes. With a row out of range nothing is attached, and nothing is removed
    // later.
    const ActivityList &rows = _activityModel->displayedList();
    if (row >= 0 && row < rows.size())
        job->setProperty(propertyActivityC, QVariant::fromValue(rows.at(row)));
    connect(job, &AbstractNetworkJob::networkError, this, &User::slotNotifyNetworkError);
    connect(job, &NotificationConfirmJob::jobFinished, this, &User::slotNotifyServerFinished);
    job->start();
    // Counted only for jobs that were really started. A refused job never reports back, and
    // counting it would block slotRefreshNotifications() for good.
    ++_notificationRequestsRunning;
}

void User::slotNotifyNetworkError(QNetworkReply *reply)
{
    if (!qobject_cast<NotificationConfirmJob *>(sender()))
        return;
    // Without a reply the code is 0, which counts as a failure further on, so the notification
    // stays visible.
    const int code = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    slotEndNotificationRequest(code);
    qCWarning(lcUser) << "Server notify job failed with code " << code;
}

void User::slotNotifyServerFinished(const QString &reply, int replyCode)
{
    if (!qobject_cast<NotificationConfirmJob *>(sender()))
        return;
    slotEndNotificationRequest(replyCode);
    qCInfo(lcUser) << "Server Notification reply code" << replyCode << reply;
}

void User::slotEndNotificationRequest(int replyCode)
{
    // Kept from going below zero because slotRefreshNotifications() takes any value other than 0
    // as a request still running, and a negative one would stop the fetches too.
    _notificationRequestsRunning = qMax(0, _notificationRequestsRunning - 1);
    slotNotificationRequestFinished(replyCode);
}

void User::slotNotificationRequestFinished(int statusCode)
{
    // 100 is the success code of the first OCS version, while 200 and 202 are the usual HTTP ones.
    // Any other code leaves the row in place so that the user can try again.
    if (statusCode == 100 || statusCode == 200 || statusCode == 202) {
        qCWarning(lcUser) << "Notification Request to Server succeeded, rebuilding list.";
        // The row acted on, found again: rows may have come and gone while the request ran.
        const QVariant acted = sender() ? sender()->property(propertyActivityC) : QVariant();
        if (acted.isValid())
            _activityModel->removeActivityFromActivityList(acted.value<Activity>());
    } else {
        qCWarning(lcUser) << "Notification Request to Server failed, leave notification visible.";
    }
}

void User::slotSendReplyMessage(
    int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo)
{
    QPointer<TalkReply> reply = new TalkReply(_account.data(), this);
    // A reply that is refused must not vanish without a word (it may be refused before any request),
    // as the typed text is already gone from the field.
    connect(reply, &TalkReply::replyMessageFailed, this,
        [](const QString &, const QString &error) { Logger::instance()->postGuiLog(tr("Reply not sent"), error); });
    reply->sendReplyMessage(conversationToken, message, replyTo);
    // The guarded pointer shows whether the reply object was deleted during the call. Connecting
    // to it after that would use a dead object.
    if (!reply)
        return;
    connect(reply, &TalkReply::replyMessageSent, this,
        [this, activityIndex](const QString &sent) { _activityModel->setReplyMessageSent(activityIndex, sent); });
}

void User::onCertificateMigrationChanged()
{
    Activity activity;
    activity._type = Activity::OpenSettingsNotificationType;
    activity._subject = tr("End-to-end certificate needs to be migrated to a new one");
    activity._message = tr("Trigger the migration");
    activity._dateTime = QDateTime::currentDateTime();
    activity._accountName = _account->account()->displayName();
    // Hashed from a fixed text with seed 0, so each call builds the same id. The popup therefore
    // isn't repeated while that id is remembered.
    activity._id = qint32(qHash(QStringLiteral("migrate-certificate"), 0));
    // The old row goes first in either case: it is replaced if the migration is still due and
    // simply disappears once it is done.
    _activityModel->removeActivityFromActivityList(activity);
    if (_account->account()->e2e()->userCertificateNeedsMigration()) {
        _activityModel->addNotificationToActivityList(activity);
        showDesktopNotification(activity);
    }
}

// Sync activities

qint64 User::errorId(const QString &subject, const QString &message)
{
    // Seed 0 gives the same id for the same texts in each run. The subtraction is done unsigned,
    // where wrapping is defined: a hash of 5 becomes 4294967291 and, read as a signed 32-bit
    // number, -5.
    const quint32 hash = quint32(qHash(subject + message, 0));
    return qint64(qint32(0u - hash));
}

QString User::localActionMessage(const QString &fileAction, const QString &fileName)
{
    // Anything that isn't a rename, a deletion or a creation falls through to "changed", which
    // matches the default action set in processCompletedSyncItem().
    if (fileAction == QLatin1String("file_renamed"))
        return tr("You renamed %1").arg(fileName);
    if (fileAction == QLatin1String("file_deleted"))
        return tr("You deleted %1").arg(fileName);
    if (fileAction == QLatin1String("file_created"))
        return tr("You created %1").arg(fileName);
    return tr("You changed %1").arg(fileName);
}

void User::slotItemCompleted(const QString &folder, const SyncFileItemPtr &item)
{
    Folder *f = ownFolder(folder);
    if (!f || !item)
        return;
    // A conflict is listed only under the name of its conflict copy. The event for the file
    // without the conflict marking is dropped here.
    if (item->_status == SyncFileItem::Conflict && !Utility::isConflictFile(item->_file))
        return;
    qCDebug(lcUser) << "Item " << item->_file << " retrieved resulted in " << item->_errorString;
    processCompletedSyncItem(f, item);
}

void User::processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item)
{
    // Only updates of files that already exist locally are left out. Files that are new, renamed
    // or deleted on the server still get a row.
    if (item->_direction == SyncFileItem::Down && item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC) {
        qCDebug(lcUser) << "Skipping activities about changes coming from server.";
        return;
    }
    const AccountPtr account = _account->account();
    Activity activity;
    activity._type = Activity::SyncFileItemType;
    activity._objectType = QStringLiteral("files");
    activity._syncFileItemStatus = item->_status;
    activity._dateTime = QDateTime::currentDateTime();
    // The path as it was before a rename. For an error it stays as the message and goes into the
    // id; after a success it is replaced by a full sentence.
    activity._message = item->_originalFile;
    activity._link = account->url();
    activity._accountName = account->displayName();
    activity._file = item->_file;
    activity._folder = folder->alias();
    switch (item->_instruction) {
    case LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE:
        activity._fileAction = QStringLiteral("file_deleted");
        break;
    case LowSyncEnums::LOWSYNC_INSTRUCTION_NEW:
        activity._fileAction = QStringLiteral("file_created");
        break;
    case LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME:
        activity._fileAction = QStringLiteral("file_renamed");
        // The row opens the file under its new name.
        activity._renamedFile = item->_renameTarget;
        break;
    default:
        activity._fileAction = QStringLiteral("file_changed");
        break;
    }
    const QString fileName = QFileInfo(item->_originalFile).fileName();

    if (item->_status != SyncFileItem::NoStatus && item->_status != SyncFileItem::Success) {
        qCInfo(lcUser) << "Item " << item->_file << " retrieved resulted in error " << item->_errorString;
        // The text may hold what the server sent (a name, its message): shown, never obeyed.
        activity._subject = Utility::escapeControlCharacters(item->_errorString);
        // Built from error text and path, so the same problem with the same file keeps its id in
        // each sync run, and the popup for an invalid name isn't repeated while the id is
        // remembered.
        activity._id = errorId(activity._subject, activity._message);
        ActivityLink link;
        link.link = activity._link.toString();
        link.primary = true;
        switch (item->_status) {
        case SyncFileItem::Conflict:
        case SyncFileItem::FileNameClash:
            link.label = tr("Resolve conflict");
            link.verb = "FIX_CONFLICT_LOCALLY";
            activity._links.append(link);
            break;
        // Leaves the whole method, not just the switch: an ignored file gets no row, neither as an
        // error nor as a success.
        case SyncFileItem::FileIgnored:
            return;
        case SyncFileItem::FileNameInvalid:
        case SyncFileItem::FileNameInvalidOnServer:
            link.label = tr("Rename file");
            link.verb = "RENAME_LOCAL_FILE";
            activity._links.append(link);
            // The popup is posted directly, since the file name serves as its title, so the check,
            // the mark and the timer start of showDesktopNotification() have to be repeated here.
            if (mayShowDesktopNotification(notifiedId(activity._id))) {
                notify(activity._id);
                Logger::instance()->postGuiLog(item->_file, activity._subject);
                _guiLogTimer.start();
            }
            break;
        default:
            break;
        }
        _activityModel->addErrorToActivityList(activity, ActivityListModel::ErrorType::SyncError);
        return;
    }

    qCDebug(lcUser) << "Item " << item->_file << " retrieved successfully.";
    // Uploads are the user's own doing and are worded as "You created" or the like. Everything
    // else just says "Synced", whatever the action was.
    activity._message = item->_direction == SyncFileItem::Up ? localActionMessage(activity._fileAction, fileName)
                                                             : tr("Synced %1").arg(fileName);
    // A deleted file has nothing left to show, so the search for a local copy and its type is only
    // made for files that still exist.
    if (activity._fileAction != QLatin1String("file_deleted") && !item->isEmpty() && FolderMan::instance()) {
        QString remote = folder->remotePath();
        // The remote path may come with or without its final slash, and the two parts must be
        // joined by exactly one: "/Docs" and "a.txt" give "/Docs/a.txt".
        if (!remote.endsWith(QLatin1Char('/')))
            remote += QLatin1Char('/');
        const QStringList local = FolderMan::instance()->findFileInLocalFolders(remote + item->_file, account);
        if (!local.isEmpty()) {
            const SyncJournalFileRecord record = item->toSyncJournalFileRecordWithInode(local.first());
            // A virtual file is only a placeholder on disk. Finding out its type could mean
            // reading its content, so it gets no preview.
            if (record._type != LowSyncEnums::ItemTypeVirtualFile
                && record._type != LowSyncEnums::ItemTypeVirtualFileDownload) {
                const QMimeType mime = _mimeDb.mimeTypeForFile(local.first());
                PreviewData preview;
                preview.mimeType = mime.name();
                preview.filename = fileName;
                preview.isMimeTypeIcon = true;
                preview.source = account->url().toString()
                    + (item->isDirectory() ? QStringLiteral("/index.php/apps/theming/img/core/filetypes/folder.svg")
                                           : Activity::mimeTypeIconPath(mime));
                activity._previews.append(preview);
            }
        }
    }
    _activityModel->addSyncFileItemToActivityList(activity);
}

void User::slotAddError(const QString &folderAlias, const QString &message, ErrorCategory category)
{
    Folder *folder = ownFolder(folderAlias);
    if (!folder)
        return;
    qCWarning(lcUser) << "Item " << folder->shortGuiLocalPath() << " retrieved resulted in " << message;
    Activity activity;
    activity._type = Activity::SyncResultType;
    activity._syncResultStatus = SyncResult::Error;
    activity._dateTime = QDateTime::currentDateTime();
    activity._subject = Utility::escapeControlCharacters(message);
    activity._message = folder->shortGuiLocalPath();
    activity._link = urlFromShortPath(folder->shortGuiLocalPath());
    activity._accountName = folder->accountState()->account()->displayName();
    activity._folder = folderAlias;
    // An id of its own, so that removing one folder error leaves the others listed.
    activity._id = errorId(activity._subject + folderAlias, activity._message);
    ActivityListModel::ErrorType type = ActivityListModel::ErrorType::SyncError;
    // Only this category marks the row as a network error. Missing space on the server gets a
    // retry link instead, which carries the local folder path.
    if (category == ErrorCategory::NetworkError) {
        type = ActivityListModel::ErrorType::NetworkError;
    } else if (category == ErrorCategory::InsufficientRemoteStorage) {
        ActivityLink link;
        link.label = tr("Retry all uploads");
        link.link = folder->path();
        link.primary = true;
        activity._links.append(link);
    }
    _activityModel->addErrorToActivityList(activity, type);
}

void User::slotAddErrorToGui(const QString &folderAlias, SyncFileItem::Status status, const QString &errorMessage,
    const QString &subject, ErrorCategory category)
{
    Folder *folder = ownFolder(folderAlias);
    if (!folder)
        return;
    qCWarning(lcUser) << "Item " << folder->shortGuiLocalPath() << " retrieved resulted in " << errorMessage;
    Activity activity;
    activity._type = Activity::SyncFileItemType;
    activity._syncFileItemStatus = status;
    // Read once, so that the expiry lies exactly ErrorExpiryMsecs after the time shown.
    const QDateTime now = QDateTime::currentDateTime();
    activity._dateTime = now;
    activity._expiryMsecs = now.addMSecs(ErrorExpiryMsecs).toMSecsSinceEpoch();
    // Callers may leave the subject empty, and the folder's short path then takes its place so
    // that the row has a heading.
    activity._subject = subject.isEmpty() ? folder->shortGuiLocalPath() : Utility::escapeControlCharacters(subject);
    activity._message = Utility::escapeControlCharacters(errorMessage);
    activity._link = urlFromShortPath(folder->shortGuiLocalPath());
    activity._accountName = folder->accountState()->account()->displayName();
    activity._folder = folderAlias;
    if (status == SyncFileItem::Conflict || status == SyncFileItem::FileNameClash) {
        ActivityLink link;
        link.label = tr("Resolve conflict");
        link.link = activity._link.toString();
        link.verb = "FIX_CONFLICT_LOCALLY";
        link.primary = true;
        activity._links.append(link);
    }
    // Has to follow the assignments of subject and message, as it is computed from their final,
    // escaped texts.
    activity._id = errorId(activity._subject, activity._message);
    _activityModel->addErrorToActivityList(activity,
        category == ErrorCategory::NetworkError ? ActivityListModel::ErrorType::NetworkError
                                                : ActivityListModel::ErrorType::SyncError);
    showDesktopNotification(activity);
    // Left alone if it is already running: restarting it with each new error would push the next
    // check back and could keep expired rows in the list. It fires once a minute.
    if (!_expiredActivitiesCheckTimer.isActive())
        _expiredActivitiesCheckTimer.start(60000);
}

void User::slotProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    // At this stage local discovery is over, so its result can tell which old errors the running
    // sync will look at again. Those are removed and come back only if the problem persists.
    if (progress.status() == ProgressInfo::Reconcile) {
        Folder *f = FolderMan::instance() ? FolderMan::instance()->folder(folder) : nullptr;
        if (!f)
            return;
        const SyncEngine &engine = f->syncEngine();
        for (const Activity &activity : _activityModel->errorsList()) {
            // Rows with an expiry time are left to slotCheckExpiredActivities(). Only rows without
            // one, marked by -1, and of this folder are considered.
            if (activity._expiryMsecs != -1 || activity._folder != folder)
                continue;
            // With this style the file system was searched as a whole and not just the places
            // known to have changed, so the path needn't be looked at.
            if (engine.lastLocalDiscoveryStyle() == LocalDiscoveryEnums::LocalDiscoveryStyle::FilesystemOnly) {
                _activityModel->removeActivityFromActivityList(activity);
                continue;
            }
            // The file the error was about is gone, so nothing is left to resolve.
            if (!FileSystem::fileExists(f->path() + activity._file)) {
                _activityModel->removeActivityFromActivityList(activity);
                continue;
            }
            // QFileInfo gives "." for a file directly in the sync folder, while the engine is
            // asked with an empty path for the root: "a.txt" becomes "" and "docs/a.txt" becomes
            // "docs".
            QString dir = QFileInfo(activity._file).dir().path();
            if (dir == QLatin1String("."))
                dir.clear();
            // Where the directory wasn't part of this discovery the row stays, because the error
            // wouldn't be reported again even though it still exists.
            if (engine.shouldDiscoverLocally(dir))
                _activityModel->removeActivityFromActivityList(activity);
        }
    }
    if (progress.status() == ProgressInfo::Done) {
        QStringList conflicts;
        for (const Activity &activity : _activityModel->errorsList()) {
            if (activity._folder == folder && activity._syncFileItemStatus == SyncFileItem::Conflict)
                conflicts.append(activity._file);
        }
        Q_EMIT ProgressDispatcher::instance()->folderConflicts(folder, conflicts);
    }
}

void User::slotCheckExpiredActivities()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const Activity &activity : _activityModel->errorsList()) {
        // The test for a positive value spares rows without an expiry, whose -1 would otherwise
        // count as long past.
        if (activity._expiryMsecs > 0 && activity._expiryMsecs <= now)
            _activityModel->removeActivityFromActivityList(activity);
    }
    // Stopped once no errors are left; slotAddErrorToGui() starts it again with the next one.
    if (_activityModel->errorsList().isEmpty())
        _expiredActivitiesCheckTimer.stop();
}

// Group folders

void User::slotAccountCapabilitiesChangedRefreshGroupFolders()
{
    if (_account->account()->capabilities().groupFoldersAvailable()) {
        slotFetchGroupFolders();
        return;
    }
    // The server no longer offers group folders, so old entries must not remain. The signal is
    // sent only if there was something to clear, as capabilities can be refreshed without a
    // change.
    if (!_trayFolderInfos.isEmpty()) {
        _trayFolderInfos.clear();
        Q_EMIT groupFoldersChanged();
    }
}

void User::slotFetchGroupFolders()
{
    QUrl url = Utility::concatUrlPath(
        _account->account()->url(), QStringLiteral("/index.php/apps/groupfolders/folders"), {});
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    query.addQueryItem(QStringLiteral("applicable"), QStringLiteral("1"));
    url.setQuery(query);
    QNetworkRequest request;
    // Marks the request as an API call, which the server's OCS interface asks for.
    request.setRawHeader("OCS-APIREQUEST", "true");
    SimpleNetworkJob *job = _account->account()->sendRequest("GET", url, request);
    connect(job, &SimpleNetworkJob::finishedSignal, this, &User::slotGroupFoldersFetched);
}

void User::slotGroupFoldersFetched(QNetworkReply *reply)
{
    // Without a reply nothing is known about the folders, so the list shown so far is kept. An
    // HTTP or parse error further down empties it.
    if (!reply) {
        qCWarning(lcUser) << "Group folders fetch error";
        return;
    }
    // Kept for comparison: the list is rebuilt from scratch, and QML should only hear of it if the
    // result differs.
    const QList<TrayFolderInfo> previous = _trayFolderInfos;
    _trayFolderInfos.clear();
    const QByteArray body = reply->readAll();
    if (reply->error() != QNetworkReply::NoError) {
        if (!previous.isEmpty())
            Q_EMIT groupFoldersChanged();
        qCWarning(lcUser) << "Group folders fetch error"
                          << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << body;
        return;
    }
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        qCWarning(lcUser) << "Group folders JSON parse error" << error.error << error.errorString();
        if (!previous.isEmpty())
            Q_EMIT groupFoldersChanged();
        return;
    }
    // A missing "ocs" or "data", or a value of another type, converts to an empty map. The list
    // then ends up empty without a special case.
    const QVariantMap data
        = json.object().toVariantMap().value(QStringLiteral("ocs")).toMap().value(QStringLiteral("data")).toMap();
    for (const QVariant &value : data)
        addGroupFolderFromMountPoint(value.toMap().value(QStringLiteral("mount_point")).toString());
    // Sorted before the local folder is put in front, since sorting afterwards could move that
    // entry away from the top.
    std::sort(_trayFolderInfos.begin(), _trayFolderInfos.end(),
        [](const TrayFolderInfo &a, const TrayFolderInfo &b) { return a._fullPath < b._fullPath; });
    // The local entry only accompanies group folders. Without any, the list stays empty even if a
    // local folder exists.
    if (!_trayFolderInfos.isEmpty() && accountFolder())
        prependLocalFolderEntry();
    if (previous != _trayFolderInfos)
        Q_EMIT groupFoldersChanged();
}

void User::addGroupFolderFromMountPoint(const QString &mountPoint)
{
    if (mountPoint.isEmpty())
        return;
    QString fullPath = mountPoint;
    // "Team//Docs/Plans" becomes "Team/Docs/Plans", which gives the name "Plans" and the parent
    // "Team/Docs". A mount point made only of slashes has no parts and is skipped below.
    fullPath.replace(QStringLiteral("//"), QStringLiteral("/"));
    QStringList parts = fullPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return;
    const QString name = parts.takeLast();
    _trayFolderInfos.append(TrayFolderInfo(name, parts.join(QLatin1Char('/')), fullPath, TrayFolderInfo::GroupFolder));
}

void User::prependLocalFolderEntry()
{
    // A first entry that isn't a group folder is the local one from an earlier call, and it must
    // not be added twice.
    if (!_trayFolderInfos.isEmpty() && !_trayFolderInfos.first().isGroupFolder())
        return;
    Folder *folder = accountFolder();
    if (!folder)
        return;
    QStringList parts = folder->path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The comma operator makes sure the last part is gone before the rest is joined. A folder
    // directly below the root has one part, and its parent is "/".
    const QString parentPath
        = parts.size() <= 1 ? QStringLiteral("/") : (parts.removeLast(), parts.join(QLatin1Char('/')));
    _trayFolderInfos.prepend(
        TrayFolderInfo(folder->shortGuiLocalPath(), parentPath, folder->path(), TrayFolderInfo::Folder));
}

void User::openFolderLocallyOrInBrowser(const QString &fullRemotePath)
{
    Folder *folder = accountFolder();
    if (!folder)
        return;
    // The prefix is cut only where it ends at a segment boundary, and the rest must not climb.
    QString relative;
    // When the whole account is synced, remote and local relative paths are the same and nothing
    // has to be cut off.
    if (folder->remotePath() == QLatin1String("/")) {
        relative = fullRemotePath;
    } else {
        // The slash at the end of the prefix sets the boundary: with "/Docs/" the path
        // "/Docs/Plans" gives "Plans", while "/Docs2/Plans" doesn't match. Both sides get a
        // leading slash first, as either may come without one.
        QString prefix = folder->remotePathTrailingSlash();
        QString path = fullRemotePath;
        if (!path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
        if (!prefix.startsWith(QLatin1Char('/')))
            prefix.prepend(QLatin1Char('/'));
        if (path.startsWith(prefix))
            relative = path.mid(prefix.size());
    }
    if (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    // An empty rest means the path lies outside the synced part or is its root, and such a path is
    // opened in the browser.
    if (!relative.isEmpty() && TrayPath::isClean(relative)) {
        SyncJournalFileRecord record;
        // The journal confirms that the path was synced and is a directory. The disk is asked as
        // well, since the folder may have been removed after the last sync.
        if (folder->journalDb()->getFileRecord(relative, &record) && record.isValid() && record.isDirectory()) {
            const QString localPath = folder->path() + record.path();
            if (FileSystem::isDir(localPath)) {
                qCInfo(lcUser) << "Opening locally a folder" << fullRemotePath;
                QDesktopServices::openUrl(QUrl::fromLocalFile(localPath));
                return;
            }
        }
    }
    QUrl url = Utility::concatUrlPath(_account->account()->url(), QStringLiteral("/index.php/apps/files/"), {});
    QUrlQuery query;
    // The full remote path is used, not the shortened one, because the web interface counts from
    // the root of the account.
    query.addQueryItem(QStringLiteral("dir"), fullRemotePath);
    url.setQuery(query);
    // The address goes to the system's browser, so a scheme that doesn't begin with "http" is
    // replaced. Both "http" and "https" stay as they are.
    if (!url.scheme().startsWith(QLatin1String("http")))
        url.setScheme(QStringLiteral("https"));
    qCInfo(lcUser) << "Opening in browser a folder" << fullRemotePath;
    Utility::openBrowser(url);
}

} // namespace TLN
