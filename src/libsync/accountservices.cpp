// The services an account runs around its identity and network access: credentials and the
// user id, the app password, file locks, user status, push notifications and client-status
// reporting.

#include "account.h"

#include "clientstatusreporting.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcAccount)

namespace TLN {

// Client-status reporting

void Account::trySetupClientStatusReporting()
{
    if (!_capabilities.isClientStatusReportingEnabled()) {
        _clientStatusReporting.reset();
        return;
    }
    if (!_clientStatusReporting)
        _clientStatusReporting = std::make_unique<ClientStatusReporting>(this);
}

void Account::reportClientStatus(ClientStatusReportingStatus status) const
{
    if (_clientStatusReporting)
        _clientStatusReporting->reportClientStatus(status);
}

} // namespace TLN
