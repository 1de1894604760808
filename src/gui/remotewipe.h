#pragma once

#include "accountfwd.h"

#include <QObject>

namespace TLN {

class AccountState;

/// Asks the server, after a refused login, whether this device is to wipe the account, with
/// the app password the server refused. One for each account state.
class RemoteWipe : public QObject
{
    Q_OBJECT
public:
    explicit RemoteWipe(AccountPtr account, QObject *parent = nullptr);

Q_SIGNALS:
    /// The wipe of that account's data is authorised.
    void authorized(TLN::AccountState *accountState);

public Q_SLOTS:
    void startCheckJobWithAppPassword(const QString &appPassword);
    void notifyServerSuccessJob(TLN::AccountState *accountState, bool dataWiped);

private:
    AccountPtr _account;
    QString _appPassword;
};

} // namespace TLN
