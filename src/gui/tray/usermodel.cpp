/*
 * Keeps one User per account as rows of a list model and tracks which one is current. Signals of
 * AccountManager drive it: an added account leads to addUserForAccount, a removed one to
 * removeUserRow. A user's id is simply its row, so ids move down when an earlier user goes and
 * must not be kept across a removal. The current user is stored twice, as _currentUserId and as a
 * flag in each User, which setCurrentUserId and removeUserRow update. The methods that open
 * something for the current account do nothing when there is no current user.
 */
#include "usermodel.h"

#include "accountmanager.h"
#include "activitylistmodel.h"
#include "configfile.h"
#include "folder.h"
#include "guiutility.h"
#include "user.h"

#include <QDesktopServices>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>

namespace TLN {

Q_LOGGING_CATEGORY(lcUserModel, "corvath.gui.usermodel", QtInfoMsg)

UserModel *UserModel::instance()
{
    static UserModel *model = new UserModel;
    return model;
}

UserModel::UserModel()
{
    // Accounts that were there before this model existed are not announced to it, so they are
    // picked up by hand.
    if (!AccountManager::instance()->accounts().isEmpty())
        syncUsersWithAccounts();
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &UserModel::syncUsersWithAccounts);
    // An account removed elsewhere (the settings window, a remote wipe) leaves the list too.
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &UserModel::accountRemoved);
}

UserModel::~UserModel()
{
    // Users are created without a parent, so the model has to delete them.
    qDeleteAll(_users);
}

void UserModel::syncUsersWithAccounts()
{
    // Goes through all accounts on each call. Those that already have a user are turned away by
    // addUserForAccount, so repeated calls add no duplicates.
    for (const AccountStatePtr &account : AccountManager::instance()->accounts())
        addUserForAccount(account, false);
    if (_init && !_users.isEmpty()) {
        _users.first()->setCurrentUser(true);
        _init = false;
    }
}

void UserModel::addUserForAccount(AccountStatePtr account, bool isCurrent)
{
    if (!account)
        return;
    // Compares the Account pointers, so a second AccountState around the same Account counts as a
    // duplicate too.
    for (const User *user : std::as_const(_users)) {
        if (user->accountState()->account() == account->account())
            return;
    }
    const int row = int(_users.size());
    beginInsertRows({}, row, row);
    auto *user = new User(account, isCurrent, nullptr);
    // The row is looked up when a signal arrives instead of being captured, because it can move: a
    // user added as row 2 reports row 1 once row 0 has been removed. After its own removal indexOf
    // gives -1, and a late signal is dropped while the User waits for its deletion.
    const auto changed = [this, user](QList<int> roles) {
        const int at = int(_users.indexOf(user));
        if (at >= 0)
            Q_EMIT dataChanged(index(at), index(at), roles);
    };
    connect(user, &User::avatarChanged, this, [changed] { changed({ AvatarRole }); });
    connect(user, &User::statusChanged, this, [changed] {
        changed({ StatusRole, StatusIconRole, StatusEmojiRole, StatusMessageRole });
    });
    connect(user, &User::desktopNotificationsAllowedChanged, this,
        [changed] { changed({ DesktopNotificationsAllowedRole }); });
    connect(user, &User::accountStateChanged, this, [changed] { changed({ IsConnectedRole }); });
    _users.append(user);
    // The user must be in _users by now, since setCurrentUserId ignores an id past the end. With
    // _currentUserId at -1, the first user becomes current as row 0 even though isCurrent is
    // false.
    if (isCurrent || _currentUserId < 0)
        setCurrentUserId(int(_users.size()) - 1);
    endInsertRows();
    user->setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
    // Sent for each added user, even when the current one stays the same, so receivers have to
    // cope with a repeat.
    Q_EMIT currentUserChanged();
}

int UserModel::rowCount(const QModelIndex &) const
{
    return int(_users.size());
}

QVariant UserModel::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.row() >= _users.size())
        return {};
    const User *user = _users.at(index.row());
    switch (role) {
    case NameRole:
        return user->name();
    case ServerRole:
        return user->server(true);
    case ServerHasUserStatusRole:
        return user->serverHasUserStatus();
    case StatusRole:
        return QVariant::fromValue(user->status());
    case StatusIconRole:
        return user->statusIcon();
    case StatusEmojiRole:
        return user->statusEmoji();
    case StatusMessageRole:
        return user->statusMessage();
    case DesktopNotificationsAllowedRole:
        return user->isDesktopNotificationsAllowed();
    case AvatarRole:
        return user->avatarUrl();
    case IsCurrentUserRole:
        return user->isCurrentUser();
    case IsConnectedRole:
        return user->isConnected();
    case IdRole:
        return index.row();
    default:
        return {};
    }
}

QHash<int, QByteArray> UserModel::roleNames() const
{
    return { { NameRole, "name" }, { ServerRole, "server" }, { ServerHasUserStatusRole, "serverHasUserStatus" },
        { StatusRole, "status" }, { StatusIconRole, "statusIcon" }, { StatusEmojiRole, "statusEmoji" },
        { StatusMessageRole, "statusMessage" }, { DesktopNotificationsAllowedRole, "desktopNotificationsAllowed" },
        { AvatarRole, "avatar" }, { IsCurrentUserRole, "isCurrentUser" }, { IsConnectedRole, "isConnected" },
        { IdRole, "id" } };
}

User *UserModel::currentUser() const
{
    // The upper bound matters during removeUserRow: when the last of three rows is current and is
    // taken out, _currentUserId is still 2 with two users left, and a view that asks during
    // endRemoveRows gets null.
    return _currentUserId >= 0 && _currentUserId < _users.size() ? _users.at(_currentUserId) : nullptr;
}

User *UserModel::findUserForAccount(AccountState *account) const
{
    const int id = findUserIdForAccount(account);
    return id >= 0 ? _users.at(id) : nullptr;
}

// Gives -1 for a null state, a state without an account, or an account that no user has. Matching
// is by account id, unlike addUserForAccount, which compares pointers.
int UserModel::findUserIdForAccount(AccountState *account) const
{
    if (!account || !account->account())
        return -1;
    for (int i = 0; i < _users.size(); ++i) {
        if (_users.at(i)->accountState()->account()->id() == account->account()->id())
            return i;
    }
    return -1;
}

ActivityListModel *UserModel::currentActivityModel() const
{
    User *user = currentUser();
    return user ? user->activityModel() : nullptr;
}

QString UserModel::currentUserServer() const
{
    User *user = currentUser();
    return user ? user->server(true) : QString();
}

bool UserModel::isUserConnected(int id) const
{
    return id >= 0 && id < _users.size() && _users.at(id)->isConnected();
}

// An id outside the list or an account without a connector gives an empty pointer, so callers have
// to test the result.
std::shared_ptr<UserStatusConnector> UserModel::userStatusConnector(int id) const
{
    if (id < 0 || id >= _users.size())
        return {};
    const QSharedPointer<UserStatusConnector> connector = _users.at(id)->accountState()->account()->userStatusConnector();
    if (!connector)
        return {};
    // The account owns the connector: this handle keeps the account's one alive while it is held.
    return std::shared_ptr<UserStatusConnector>(connector.data(), [held = connector](UserStatusConnector *) mutable {
        // Runs when the last copy of the returned handle goes. It lets go of the held
        // QSharedPointer and leaves the raw pointer alone: the two pointer kinds keep separate
        // counts, so the default deleter would delete the connector a second time.
        held.reset();
    });
}

void UserModel::fetchCurrentActivityModel()
{
    if (User *user = currentUser())
        user->slotRefresh();
}

void UserModel::openCurrentAccountLocalFolder()
{
    User *user = currentUser();
    if (Folder *folder = user ? user->accountFolder() : nullptr)
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder->path()));
}

void UserModel::openCurrentAccountServer()
{
    User *user = currentUser();
    if (!user)
        return;
    QString url = user->server(false);
    // Without a scheme QUrl would read the host as a relative path, so https is put in front. An
    // address that already names http keeps it.
    if (!url.startsWith(QLatin1String("http://")) && !url.startsWith(QLatin1String("https://")))
        url.prepend(QStringLiteral("https://"));
    QDesktopServices::openUrl(QUrl(url));
}

void UserModel::openCurrentAccountFolderFromTrayInfo(const QString &fullRemotePath)
{
    if (User *user = currentUser())
        user->openFolderLocallyOrInBrowser(fullRemotePath);
}

void UserModel::openCurrentAccountFeaturedApp()
{
    User *user = currentUser();
    if (!user)
        return;
    // Past this check a disabled assistant implies a chat app, which is why the last branch uses
    // chatApp() without testing it. When both exist, the assistant wins.
    if (!user->isAssistantEnabled() && !user->chatApp()) {
        qCWarning(lcUserModel) << "There is no feature app enabled on" << user->server(true);
        return;
    }
    if (user->isAssistantEnabled())
        QDesktopServices::openUrl(QUrl::fromUserInput(user->server(false) + QStringLiteral("/apps/assistant/")));
    else
        Utility::openBrowser(user->chatApp()->url());
}

void UserModel::setCurrentUserId(int id)
{
    // A negative id means that there is no current user, as after the last account has gone. The
    // flags of the users are left as they are.
    if (id < 0) {
        if (id != _currentUserId) {
            _currentUserId = id;
            Q_EMIT currentUserChanged();
        }
        return;
    }
    if (id >= _users.size())
        return;
    bool flagged = false;
    if (!_users.at(id)->isCurrentUser()) {
        for (User *user : std::as_const(_users))
            user->setCurrentUser(false);
        _users.at(id)->setCurrentUser(true);
        flagged = true;
    }
    // The signal goes out at most once per call: for a new id, or for the same id when its user
    // did not have the flag yet. A call that changes neither stays silent.
    if (id != _currentUserId) {
        _currentUserId = id;
        Q_EMIT currentUserChanged();
    } else if (flagged) {
        Q_EMIT currentUserChanged();
    }
}

void UserModel::login(int id)
{
    if (id < 0 || id >= _users.size())
        return;
    // Done before signIn, so that the new attempt starts after the reset.
    _users.at(id)->accountState()->account()->resetRejectedCertificates();
    _users.at(id)->accountState()->signIn();
}

void UserModel::logout(int id)
{
    if (id < 0 || id >= _users.size())
        return;
    _users.at(id)->accountState()->signOutByUi();
}

void UserModel::removeAccount(int id)
{
    if (id < 0 || id >= _users.size())
        return;
    // The message is rich text, so the account name is escaped; a name containing a less-than sign
    // could otherwise be read as markup. NoButton leaves the box with just the two buttons added
    // below.
    QMessageBox messageBox(QMessageBox::Question, tr("Confirm Account Removal"),
        tr("<p>Do you really want to remove the connection to the account <i>%1</i>?</p>"
           "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
            .arg(_users.at(id)->name().toHtmlEscaped()),
        QMessageBox::NoButton);
    messageBox.setObjectName(QStringLiteral("confirmAccountRemovalBox"));
    QPushButton *yesButton = messageBox.addButton(tr("Remove connection"), QMessageBox::YesRole);
    messageBox.addButton(tr("Cancel"), QMessageBox::NoRole);
    messageBox.exec();
    // Closing the box without choosing also ends here, since just a click on the first button goes
    // on.
    if (messageBox.clickedButton() != yesButton)
        return;
    // Found again: the list may have changed while the question was open.
    User *user = id < _users.size() ? _users.at(id) : nullptr;
    if (!user)
        return;
    const AccountStatePtr state = user->accountState();
    state->signOutByUi();
    // Deleting the account announces its removal, which takes the row out (accountRemoved).
    AccountManager::instance()->deleteAccount(state.data());
    AccountManager::instance()->save();
    // If accountRemoved has already taken the row out, indexOf gives -1 and nothing is left to do.
    // The search compares addresses, and removeUserRow puts off the deletion.
    const int row = int(_users.indexOf(user));
    if (row >= 0)
        removeUserRow(row);
}

void UserModel::accountRemoved(AccountState *account)
{
    // The pointer is just compared with those of the users. An account without a row is ignored,
    // so a removal that has already been handled has no further effect.
    for (int i = 0; i < _users.size(); ++i) {
        if (_users.at(i)->accountState().data() == account) {
            removeUserRow(i);
            return;
        }
    }
}

void UserModel::removeUserRow(int id)
{
    beginRemoveRows({}, id, id);
    User *removed = _users.takeAt(id);
    endRemoveRows();
    const int remaining = int(_users.size());
    // With current id 2 of four users, removing row 0 gives 1, the same user at its new row;
    // removing row 2 keeps 2, now the user that followed; removing row 3 changes nothing. If the
    // current row was the last one, the id steps back by one. With at most one user left it
    // becomes 0 or -1.
    int newId = _currentUserId;
    bool choose = true;
    if (remaining <= 1) {
        newId = remaining - 1;
    } else if (id < _currentUserId) {
        newId = _currentUserId - 1;
    } else if (id == _currentUserId) {
        newId = id < remaining ? id : id - 1;
    } else {
        choose = false;
    }
    if (choose) {
        // The row that now stands at the id may be another user: flag it anew.
        if (newId >= 0 && newId < remaining && !_users.at(newId)->isCurrentUser()) {
            for (User *user : std::as_const(_users))
                user->setCurrentUser(false);
        }
        // Where the number stays the same, the signal is sent here even if the flag was already
        // right. Otherwise setCurrentUserId stores the new id, or -1 when nobody is left, and
        // sends the signal for the change.
        if (newId == _currentUserId && newId >= 0) {
            _users.at(newId)->setCurrentUser(true);
            Q_EMIT currentUserChanged();
        } else {
            setCurrentUserId(newId);
        }
    }
    // Deletion waits for the event loop, so code further up the call stack that still holds the
    // pointer, such as removeAccount, can finish first.
    removed->deleteLater();
}

} // namespace TLN
