#include "accountstate.h"

#include "account.h"

namespace TLN {

AccountState::AccountState(AccountPtr account)
    : _account(std::move(account))
{
}

AccountState::~AccountState() = default;

AccountPtr AccountState::account() const
{
    return _account;
}

void AccountState::slotCheckConnection()
{
}

} // namespace TLN
