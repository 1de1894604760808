#pragma once

#include "clientstatusreportingrecord.h"
#include "result.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QList>
#include <QRecursiveMutex>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

namespace TLN {

class Account;

/// The per-account SQLite store of counted statuses and of the time of the last report.
class TLN_SYNC_EXPORT ClientStatusReportingDatabase
{
public:
    explicit ClientStatusReportingDatabase(const Account *account);
    ~ClientStatusReportingDatabase();
    ClientStatusReportingDatabase(const ClientStatusReportingDatabase &) = delete;
    ClientStatusReportingDatabase &operator=(const ClientStatusReportingDatabase &) = delete;

    bool isInitialized() const { return _isInitialized; }

    /// Counts one occurrence of the record's status (the record's own count is not used).
    Result<void, QString> setClientStatusReportingRecord(const ClientStatusReportingRecord &record) const;
    QList<ClientStatusReportingRecord> getClientStatusReportingRecords() const;
    Result<void, QString> deleteClientStatusReportingRecords() const;

    void setLastSentReportTimestamp(quint64 timestamp) const;
    quint64 getLastSentReportTimestamp() const;

    Result<void, QString> setStatusNamesHash(const QByteArray &hash) const;
    QByteArray getStatusNamesHash() const;

    /// When not empty, the database file of every store of the process.
    static QString dbPathForTesting;

    /// The file name ".userdata_<12 hex digits>.db" of `account`'s store.
    static QString dbFileName(const Account *account);
    /// Digest of the present status vocabulary; stored rows of another vocabulary are dropped.
    static QByteArray computeStatusNamesHash();

private:
    static QString makeDbPath(const Account *account);
    bool updateStatusNamesHash() const;
    Result<void, QString> writeKeyValue(const QString &key, const QVariant &value) const;
    /// The value stored under `key`; a null variant, after the message, when there is none.
    QVariant readKeyValue(const QString &key, const char *failureMessage, const char *noRecordMessage) const;
    QList<QByteArray> getTableColumns(const QString &table) const;
    bool addColumn(const QString &table, const QString &column, const QString &type, bool withIndex) const;

    QSqlDatabase _database;
    bool _isInitialized = false;
    mutable QRecursiveMutex _mutex;
    QString _connectionName;
};

} // namespace TLN
