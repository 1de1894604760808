/*
 * Lets Qt views read the _users list through rowCount(), data() and roleNames(), and lets QML
 * follow and steer the current account through properties, invokable getters and slots. Both
 * properties share the one signal currentUserChanged, so a binding to either is read again when it
 * is emitted. The constructor is private, so other code reaches the model through instance().
 * Slots for the current account take no id, while login(), logout() and removeAccount() are told
 * which user they act on.
 */
#pragma once

#include "accountstate.h"
#include "userstatusconnector.h"

#include <QAbstractListModel>

#include <memory>

namespace TLN {

class ActivityListModel;
class User;

/// The accounts of the tray, one User each, with the current one and the account menu's actions.
class UserModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(TLN::User *currentUser READ currentUser NOTIFY currentUserChanged)
    Q_PROPERTY(int currentUserId READ currentUserId WRITE setCurrentUserId NOTIFY currentUserChanged)

public:
    enum UserRoles {
        // Starts above Qt::UserRole so that no role here collides with one of Qt's own, such as
        // Qt::DisplayRole.
        NameRole = Qt::UserRole + 1,
        ServerRole,
        ServerHasUserStatusRole,
        StatusRole,
        StatusIconRole,
        StatusEmojiRole,
        StatusMessageRole,
        DesktopNotificationsAllowedRole,
        AvatarRole,
        IsCurrentUserRole,
        IsConnectedRole,
        IdRole,
    };

    static UserModel *instance();
    ~UserModel() override;

    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] User *currentUser() const;
    [[nodiscard]] int currentUserId() const { return _currentUserId; }
    [[nodiscard]] User *findUserForAccount(AccountState *account) const;
    [[nodiscard]] int findUserIdForAccount(AccountState *account) const;
    [[nodiscard]] ActivityListModel *currentActivityModel() const;
    void syncUsersWithAccounts();
    void addUserForAccount(AccountStatePtr account, bool isCurrent);

    Q_INVOKABLE [[nodiscard]] int numUsers() const { return int(_users.size()); }
    Q_INVOKABLE [[nodiscard]] QString currentUserServer() const;
    Q_INVOKABLE [[nodiscard]] bool isUserConnected(int id) const;
    Q_INVOKABLE [[nodiscard]] std::shared_ptr<TLN::UserStatusConnector> userStatusConnector(int id) const;

Q_SIGNALS:
    void addAccount();
    void currentUserChanged();

public Q_SLOTS:
    void fetchCurrentActivityModel();
    void openCurrentAccountLocalFolder();
    void openCurrentAccountServer();
    void openCurrentAccountFolderFromTrayInfo(const QString &fullRemotePath);
    void openCurrentAccountFeaturedApp();
    void setCurrentUserId(int id);
    void login(int id);
    void logout(int id);
    void removeAccount(int id);

private:
    UserModel();
    /// Takes the user at that row out of the list and chooses the current one again.
    void removeUserRow(int id);
    void accountRemoved(AccountState *account);

    // removeUserRow() takes its id as a row of this list, so removing a user shifts the ids of
    // those behind it.
    QList<User *> _users;
    // -1 is no valid row and stands for no current user until one is set.
    int _currentUserId = -1;
    bool _init = true;
};

} // namespace TLN
