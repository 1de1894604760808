#pragma once

#include "clientstatusreportingcommon.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QHash>
#include <QSharedPointer>

#include <memory>

namespace TLN {

class Account;
class ClientStatusReportingDatabase;
class ClientStatusReportingNetwork;

/// Counts the statuses an account reports and has them sent to the server. Exists while the
/// server asks for the reports; owned by the account.
class TLN_SYNC_EXPORT ClientStatusReporting
{
public:
    explicit ClientStatusReporting(Account *account);
    ~ClientStatusReporting();
    ClientStatusReporting(const ClientStatusReporting &) = delete;
    ClientStatusReporting &operator=(const ClientStatusReporting &) = delete;

    bool isInitialized() const { return _isInitialized; }

private:
    friend class Account;
    void reportClientStatus(ClientStatusReportingStatus status) const;

    bool _isInitialized = false;
    QHash<int, QByteArray> _statusStrings;
    QSharedPointer<ClientStatusReportingDatabase> _database;
    std::unique_ptr<ClientStatusReportingNetwork> _reporter;
};

} // namespace TLN
