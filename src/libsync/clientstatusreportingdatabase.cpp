/*
 * Stores status counts and a small key-value table in an SQLite file per account. The constructor
 * opens a private connection, creates both tables and compares a hash of the current status names
 * with the stored one, wiping the counts when they differ. Reads and writes of the two tables take
 * the same mutex, one lock per operation. Failures are logged and come back as an error, an empty
 * value or an uninitialized object.
 */
#include "clientstatusreportingdatabase.h"

#include "account.h"
#include "clientstatusreportingcommon.h"
#include "configfile.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

Q_LOGGING_CATEGORY(lcClientStatusReportingDatabase, "corvath.sync.clientstatusreportingdatabase", QtInfoMsg)

namespace TLN {

namespace {
const auto lastSentReportTimestampKey = QStringLiteral("lastClientStatusReportSentTime");
const auto statusNamesHashKey = QStringLiteral("statusNamesHash");

// Connection names are global to the process, and adding one that exists replaces the earlier
// connection. The atomic counter gives each instance its own name, even when instances are created
// on different threads.
QString nextConnectionName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("clientstatusreporting_%1").arg(counter.fetchAndAddRelaxed(1));
}
} // namespace

// When not empty, this path is used for every account, so it must be set before the object is
// constructed.
QString ClientStatusReportingDatabase::dbPathForTesting;

ClientStatusReportingDatabase::ClientStatusReportingDatabase(const Account *account)
    : _connectionName(nextConnectionName())
{
    const QString dbPath = makeDbPath(account);
    // SQLite creates the file, not the folder; a fresh profile has no configuration folder yet.
    QDir().mkpath(QFileInfo(dbPath).absolutePath());
    _database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connectionName);
    _database.setDatabaseName(dbPath);

    // This and the failures below return early and leave `_isInitialized` false, which the owner
    // has to check through isInitialized().
    if (!_database.open()) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not setup client reporting, database connection error." << _database.lastError().text();
        return;
    }

    QSqlQuery createStatusTable(_database);
    // The name is the primary key, and the conflict clause in setClientStatusReportingRecord()
    // depends on that uniqueness.
    if (!createStatusTable.prepare(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS clientstatusreporting(name VARCHAR(4096) PRIMARY KEY,status INTEGER(8),count "
            "INTEGER,lastOccurrence INTEGER(8))"))
        || !createStatusTable.exec()) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not setup client clientstatusreporting table:" << createStatusTable.lastError().text();
        return;
    }

    QSqlQuery createKeyValueTable(_database);
    if (!createKeyValueTable.prepare(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS keyvalue(key VARCHAR(4096), value VARCHAR(4096), PRIMARY KEY(key))"))
        || !createKeyValueTable.exec()) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not setup client keyvalue table:" << createKeyValueTable.lastError().text();
        return;
    }

    // Comes last because it needs both tables: the hash lives in `keyvalue`, the counts it may
    // wipe in `clientstatusreporting`.
    _isInitialized = updateStatusNamesHash();
}

ClientStatusReportingDatabase::~ClientStatusReportingDatabase()
{
    if (_database.isOpen())
        _database.close();
    // The handle must be gone before the connection can be removed.
    _database = QSqlDatabase();
    QSqlDatabase::removeDatabase(_connectionName);
}

// The file name depends on user and server address, so a change of either leads to a different
// file. The first 6 digest bytes become 12 hex digits, giving ".userdata_", those digits and
// ".db". MD5 serves just to get a short, file-system-friendly name here.
QString ClientStatusReportingDatabase::dbFileName(const Account *account)
{
    const QString identity = QStringLiteral("%1@%2").arg(account->davUser(), account->url().toString());
    const QByteArray digest = QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Md5);
    return QStringLiteral(".userdata_%1.db").arg(QString::fromLatin1(digest.left(6).toHex()));
}

QString ClientStatusReportingDatabase::makeDbPath(const Account *account)
{
    if (!dbPathForTesting.isEmpty())
        return dbPathForTesting;
    // The two parts are joined as they are; no separator is added between them.
    return ConfigFile().configPath() + dbFileName(account);
}

// Joins the names in numeric order and appends their number, so adding, renaming or reordering
// statuses changes the result. The MD5 digest is returned as 32 hex characters.
QByteArray ClientStatusReportingDatabase::computeStatusNamesHash()
{
    QByteArray names;
    const int count = static_cast<int>(ClientStatusReportingStatus::Count);
    for (int i = 0; i < count; ++i)
        names += clientStatusstatusStringFromNumber(static_cast<ClientStatusReportingStatus>(i));
    names += QByteArray::number(count);
    return QCryptographicHash::hash(names, QCryptographicHash::Md5).toHex();
}

// Stored numbers and names are meaningful just for the set of statuses they were written with, so
// a changed set discards the counts. In a new database the stored hash reads as empty, which takes
// the same path and ends with the first hash written.
bool ClientStatusReportingDatabase::updateStatusNamesHash() const
{
    const QByteArray present = computeStatusNamesHash();
    if (getStatusNamesHash() == present)
        return true;
    // Deleting comes before storing the hash. If the deletion fails, the old hash remains and the
    // next start tries again; in the opposite order, outdated records would be taken for current
    // ones.
    if (!deleteClientStatusReportingRecords())
        return false;
    return bool(setStatusNamesHash(present));
}

// Inserts a row for a new name or raises the count of an existing one in a single statement. Three
// reports of the same status leave one row with count 3 and the time of the last report.
Result<void, QString> ClientStatusReportingDatabase::setClientStatusReportingRecord(
    const ClientStatusReportingRecord &record) const
{
    if (!record.isValid()) {
        qCDebug(lcClientStatusReportingDatabase) << "Failed to set ClientStatusReportingRecord";
        return QStringLiteral("Invalid parameter");
    }

    QMutexLocker locker(&_mutex);
    QSqlQuery query(_database);
    const bool ok = query.prepare(QStringLiteral(
                        "INSERT OR REPLACE INTO clientstatusreporting (name, status, count, lastOccurrence) "
                        "VALUES(:name, :status, :count, :lastOccurrence) ON CONFLICT(name) DO UPDATE SET count = "
                        "count + 1, lastOccurrence = :lastOccurrence;"))
        && [&] {
               query.bindValue(QStringLiteral(":name"), record.name);
               query.bindValue(QStringLiteral(":status"), record.status);
               // A new row starts at 1 whatever `record.count` holds; later reports add 1 in the
               // conflict clause.
               query.bindValue(QStringLiteral(":count"), 1);
               query.bindValue(QStringLiteral(":lastOccurrence"), record.lastOccurrence);
               return query.exec();
           }();
    if (!ok) {
        const QString error = query.lastError().text();
        qCDebug(lcClientStatusReportingDatabase) << "Could not report client status:" << error;
        return error;
    }
    return {};
}

// An empty list can mean an empty table or a failed query; the difference shows only in the log.
// The rows come in no guaranteed order.
QList<ClientStatusReportingRecord> ClientStatusReportingDatabase::getClientStatusReportingRecords() const
{
    QList<ClientStatusReportingRecord> records;

    // Held until the method returns, so no other locked operation of this object runs between the
    // query and the last row read.
    QMutexLocker locker(&_mutex);
    QSqlQuery query(_database);
    if (!query.prepare(QStringLiteral("SELECT * FROM clientstatusreporting")) || !query.exec()) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not get records from clientstatusreporting:" << query.lastError().text();
        return records;
    }

    while (query.next()) {
        ClientStatusReportingRecord record;
        record.status = static_cast<int>(query.value(QStringLiteral("status")).toLongLong());
        record.name = query.value(QStringLiteral("name")).toByteArray();
        record.count = query.value(QStringLiteral("count")).toULongLong();
        record.lastOccurrence = query.value(QStringLiteral("lastOccurrence")).toULongLong();
        records.push_back(record);
    }
    return records;
}

// Removes the rows but keeps the table, so the next report of any status starts again at 1.
Result<void, QString> ClientStatusReportingDatabase::deleteClientStatusReportingRecords() const
{
    QMutexLocker locker(&_mutex);
    QSqlQuery query(_database);
    if (!query.prepare(QStringLiteral("DELETE FROM clientstatusreporting")) || !query.exec()) {
        const QString error = query.lastError().text();
        qCDebug(lcClientStatusReportingDatabase) << "Could not delete records from clientstatusreporting:" << error;
        return error;
    }
    return {};
}

// The key is the table's primary key, so writing an existing key replaces its value instead of
// adding a second row.
Result<void, QString> ClientStatusReportingDatabase::writeKeyValue(const QString &key, const QVariant &value) const
{
    QMutexLocker locker(&_mutex);
    QSqlQuery query(_database);
    const bool ok
        = query.prepare(QStringLiteral("INSERT OR REPLACE INTO keyvalue (key, value) VALUES(:key, :value);")) && [&] {
              query.bindValue(QStringLiteral(":key"), key);
              query.bindValue(QStringLiteral(":value"), value);
              return query.exec();
          }();
    if (!ok)
        return query.lastError().text();
    return {};
}

// A failed query and a missing key both give an invalid QVariant, which callers convert to 0 or to
// an empty array. The two messages let the log tell the cases apart.
QVariant ClientStatusReportingDatabase::readKeyValue(
    const QString &key, const char *failureMessage, const char *noRecordMessage) const
{
    QMutexLocker locker(&_mutex);
    QSqlQuery query(_database);
    const bool ok = query.prepare(QStringLiteral("SELECT value FROM keyvalue WHERE key = (:key)")) && [&] {
        query.bindValue(QStringLiteral(":key"), key);
        return query.exec();
    }();
    if (!ok) {
        qCDebug(lcClientStatusReportingDatabase) << failureMessage << query.lastError().text();
        return {};
    }
    if (!query.next()) {
        qCDebug(lcClientStatusReportingDatabase) << noRecordMessage << key;
        return {};
    }
    return query.value(QStringLiteral("value"));
}

void ClientStatusReportingDatabase::setLastSentReportTimestamp(quint64 timestamp) const
{
    // The value column has a text type, so SQLite keeps 1500 as "1500"; the getter converts it
    // back to a number.
    const auto result = writeKeyValue(lastSentReportTimestampKey, timestamp);
    if (!result) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not set last sent report timestamp from keyvalue table. No such record:"
            << lastSentReportTimestampKey << result.error();
    }
}

// Returns 0 when no report time has been stored or the read fails.
quint64 ClientStatusReportingDatabase::getLastSentReportTimestamp() const
{
    return readKeyValue(lastSentReportTimestampKey, "Could not get last sent report timestamp from keyvalue table:",
        "Could not get last sent report timestamp from keyvalue table. No such record:")
        .toULongLong();
}

Result<void, QString> ClientStatusReportingDatabase::setStatusNamesHash(const QByteArray &hash) const
{
    // Converted to a string because Qt binds a QByteArray as a blob; the hash is plain hex, so
    // Latin-1 loses nothing.
    auto result = writeKeyValue(statusNamesHashKey, QString::fromLatin1(hash));
    if (!result)
        qCDebug(lcClientStatusReportingDatabase) << "Could not set status names hash." << result.error();
    return result;
}

QByteArray ClientStatusReportingDatabase::getStatusNamesHash() const
{
    return readKeyValue(
        statusNamesHashKey, "Could not get status names hash:", "Could not get status names hash. No such record:")
        .toByteArray();
}

// An unknown table yields no rows and hence an empty list, the same result as a failed query.
QList<QByteArray> ClientStatusReportingDatabase::getTableColumns(const QString &table) const
{
    QList<QByteArray> columns;
    QSqlQuery query(_database);
    // Table names can't be bound as placeholders, so the name goes into the statement text as it
    // is; callers must pass a plain identifier.
    if (!query.prepare(QStringLiteral("PRAGMA table_info('%1');").arg(table)) || !query.exec()) {
        qCDebug(lcClientStatusReportingDatabase) << "Could get table columns" << query.lastError().text();
        return columns;
    }
    while (query.next())
        columns.append(query.value(1).toByteArray());
    return columns;
}

// Can be repeated: a column that is already there counts as success and nothing is changed, not
// even an index. The new column is added before its index, which refers to it.
bool ClientStatusReportingDatabase::addColumn(
    const QString &table, const QString &column, const QString &type, bool withIndex) const
{
    if (getTableColumns(table).contains(column.toLatin1()))
        return true;

    QSqlQuery alter(_database);
    if (!alter.prepare(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3;").arg(table, column, type)) || !alter.exec()) {
        qCDebug(lcClientStatusReportingDatabase)
            << QStringLiteral("Failed to update table %1 structure: add %2 column").arg(table, column)
            << alter.lastError().text();
        return false;
    }
    if (withIndex) {
        QSqlQuery index(_database);
        // The index is named after table and column, so column "c" of table "t" gets the index
        // "t_c".
        if (!index.prepare(QStringLiteral("CREATE INDEX %1_%2 ON %1(%2);").arg(table, column)) || !index.exec()) {
            qCDebug(lcClientStatusReportingDatabase)
                << QStringLiteral("Failed to update table %1 structure: create index %2 column").arg(table, column)
                << index.lastError().text();
            return false;
        }
    }
    return true;
}

} // namespace TLN
