#include "clientsideencryption.h"

namespace TLN {

ClientSideEncryption::ClientSideEncryption() = default;

void ClientSideEncryption::initialize(QWidget *settingsDialog, const AccountPtr &account)
{
    Q_UNUSED(settingsDialog);
    Q_UNUSED(account);
    Q_EMIT initializationFinished(false);
}

void ClientSideEncryption::forgetSensitiveData(const AccountPtr &account)
{
    Q_UNUSED(account);
}

} // namespace TLN
