#include "remotewipe.h"

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcRemoteWipe, "corvath.gui.remotewipe", QtInfoMsg)

namespace TLN {

RemoteWipe::RemoteWipe(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    connect(_account.data(), &Account::appPasswordRetrieved, this, &RemoteWipe::startCheckJobWithAppPassword);
}

void RemoteWipe::startCheckJobWithAppPassword(const QString &appPassword)
{
    // An account without a stored app password cannot have been ordered to wipe.
    if (appPassword.isEmpty())
        return;
    _appPassword = appPassword;

    // Asking the server and wiping come later; until then no wipe is ever ordered.
    qCInfo(lcRemoteWipe) << "No wipe check yet for" << _account->displayName() << "- asking for credentials";
    if (const AccountStatePtr accountState = AccountManager::instance()->account(_account->displayName()))
        accountState->handleInvalidCredentials();
}

void RemoteWipe::notifyServerSuccessJob(AccountState *accountState, bool dataWiped)
{
    // Nothing is wiped yet, so there is never a success to report.
    Q_UNUSED(accountState);
    Q_UNUSED(dataWiped);
}

} // namespace TLN
