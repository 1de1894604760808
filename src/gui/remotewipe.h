#pragma once

#include "accountfwd.h"
#include "accountstate.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>

class QNetworkReply;

namespace TLN {

/// Asks the server, after a refused login, whether this device is to wipe the account, with the
/// app password the server refused. When it is, the account's folders, settings and secrets go
/// and the server is told; when not, the user is asked for credentials. One for each account
/// state.
class RemoteWipe : public QObject
{
    Q_OBJECT
public:
    explicit RemoteWipe(AccountPtr account, QObject *parent = nullptr);
    ~RemoteWipe() override;

Q_SIGNALS:
    /// The wipe of that account's data is authorised.
    void authorized(TLN::AccountState *accountState);

public Q_SLOTS:
    void startCheckJobWithAppPassword(const QString &appPassword);
    void notifyServerSuccessJob(TLN::AccountState *accountState, bool dataWiped);

private Q_SLOTS:
    void checkJobSlot();
    void notifyServerSuccessJobSlot();

private:
    /// A form POST of the app password to `path` below the account's server, without account
    /// credentials and without following redirects.
    QNetworkReply *postToken(const QString &path);
    /// The state of this very account; display names may be shared by two accounts.
    AccountStatePtr findAccountState() const;
    void askForCredentials();
    /// Sends the success notice once both the folders were wiped and the account is gone.
    void notifyWhenDone();

    AccountPtr _account;
    QString _appPassword;
    /// The credentials' password when the server refused it: another one afterwards means the
    /// user has logged in anew.
    QString _passwordAtRefusal;
    bool _refusalSeen = false;
    bool _accountRemoved = false;
    bool _wiping = false;
    bool _dataWiped = false;
    bool _noticeSent = false;
    QNetworkAccessManager _networkManager;
    QPointer<QNetworkReply> _networkReplyCheck;
    QPointer<QNetworkReply> _networkReplySuccess;
    /// Keeps the wiped account's state alive until the server has heard of the wipe.
    AccountStatePtr _wipedState;
};

} // namespace TLN
