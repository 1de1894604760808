/*
 * Records status events for an account in a local database that is shared with a network sender.
 * Construction passes three gates in order, status names, database and sender, and reporting is a
 * no-op unless all three succeed.
 */
#include "clientstatusreporting.h"

#include "clientstatusreportingdatabase.h"
#include "clientstatusreportingnetwork.h"
#include "clientstatusreportingrecord.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcClientStatusReporting, "corvath.sync.clientstatusreporting", QtInfoMsg)

namespace TLN {

ClientStatusReporting::ClientStatusReporting(Account *account)
{
    const int count = static_cast<int>(ClientStatusReportingStatus::Count);
    for (int i = 0; i < count; ++i) {
        const QByteArray name = clientStatusstatusStringFromNumber(static_cast<ClientStatusReportingStatus>(i));
        if (!name.isEmpty())
            _statusStrings[i] = name;
    }
    // An unnamed status leaves a gap in the hash: with seven statuses and one name missing, the
    // size is 6 and setup stops before a database is opened.
    if (_statusStrings.size() < count)
        return;

    _database = QSharedPointer<ClientStatusReportingDatabase>::create(account);
    if (!_database->isInitialized())
        return;

    _reporter = std::make_unique<ClientStatusReportingNetwork>(account, _database);
    if (!_reporter->isInitialized())
        return;

    _isInitialized = true;
}

ClientStatusReporting::~ClientStatusReporting()
{
    // The sender goes first: it still uses the store.
    _reporter.reset();
    _database.reset();
}

// The status number is range-checked because it is used to look up the name, which is the key the
// database counts by.
void ClientStatusReporting::reportClientStatus(ClientStatusReportingStatus status) const
{
    if (!_isInitialized)
        return;

    const int value = static_cast<int>(status);
    if (value < 0 || value >= static_cast<int>(ClientStatusReportingStatus::Count)) {
        qCDebug(lcClientStatusReporting) << "Trying to report invalid status:" << value;
        return;
    }

    ClientStatusReportingRecord record;
    record.name = _statusStrings.value(value);
    record.status = value;
    // One call stands for one occurrence; the database does the adding up when the name is already
    // stored.
    record.count = 1;
    record.lastOccurrence = static_cast<quint64>(QDateTime::currentMSecsSinceEpoch());
    // A failed write is logged and the event is dropped, so reporting doesn't disturb the caller.
    const auto result = _database->setClientStatusReportingRecord(record);
    if (!result)
        qCDebug(lcClientStatusReporting) << "Could not report client status:" << result.error();
}

} // namespace TLN
