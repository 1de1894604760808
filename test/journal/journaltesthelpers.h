#pragma once

#include "syncjournaldb.h"
#include "testenvironment.h"

#include <QDir>
#include <QStringList>

#include <sqlite3.h>

namespace TLN::Test {

/// A fresh folder with the path of a journal file in it.
inline QString newJournalPath()
{
    return QDir(TestEnvironment::makeTempDir(QStringLiteral("journal"))).filePath(QStringLiteral(".sync_test.db"));
}

/// Runs `sql` on its own connection and returns every row, its columns joined by "|".
/// The journal keeps its file locked while open, so close it first.
inline QStringList queryRows(const QString &dbPath, const QByteArray &sql)
{
    QStringList rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return { QStringLiteral("<cannot open>") };
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) != SQLITE_OK) {
        rows.append(QStringLiteral("<error> ") + QString::fromUtf8(sqlite3_errmsg(db)));
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList columns;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
                columns.append(text ? QString::fromUtf8(text) : QStringLiteral("NULL"));
            }
            rows.append(columns.join(QLatin1Char('|')));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

/// Runs statements that change the file, outside the journal (for building old layouts).
inline bool execSql(const QString &dbPath, const QList<QByteArray> &statements)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(dbPath.toUtf8().constData(), &db) == SQLITE_OK;
    for (const auto &sql : statements) {
        if (!ok)
            break;
        char *error = nullptr;
        ok = sqlite3_exec(db, sql.constData(), nullptr, nullptr, &error) == SQLITE_OK;
        if (!ok)
            qWarning("%s: %s", sql.constData(), error);
        sqlite3_free(error);
    }
    sqlite3_close(db);
    return ok;
}

inline SyncJournalFileRecord makeRecord(
    const QByteArray &path, LowSyncEnums::ItemType type = LowSyncEnums::ItemTypeFile, const QByteArray &etag = "etag")
{
    SyncJournalFileRecord record;
    record._path = path;
    record._type = type;
    record._etag = etag;
    record._fileId = "id-" + path;
    record._modtime = 1700000000;
    record._fileSize = 42;
    return record;
}

/// Paths of every record below `path`, in the order the journal delivers them.
inline QStringList pathsBelow(SyncJournalDb &journal, const QByteArray &path)
{
    QStringList paths;
    journal.getFilesBelowPath(path, [&](const SyncJournalFileRecord &rec) { paths.append(rec.path()); });
    return paths;
}

inline QStringList childrenOf(SyncJournalDb &journal, const QByteArray &path)
{
    QStringList paths;
    journal.listFilesInPath(path, [&](const SyncJournalFileRecord &rec) { paths.append(rec.path()); });
    return paths;
}

} // namespace TLN::Test
