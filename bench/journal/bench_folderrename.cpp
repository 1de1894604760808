// Moves the records below a renamed folder as a folder rename's propagation does, and prints how
// long the rewrite and the commit after it take and how many pages of log the commit adds, for a
// folder of 10,000 records alone, one of 10,000 among 100,000 records and one of 100,000.
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace TLN;

namespace {
constexpr int renamesPerCase = 7;
/// A log frame: the page and its 24-byte header.
constexpr qint64 logFrameBytes = 4096 + 24;

struct RenameCase
{
    const char *title;
    int filesInFolder;
    int otherFiles;
};

struct RenameFigures
{
    double rewriteMs = 0;
    double commitMs = 0;
    qint64 logPages = 0;
};

/// Files of a synced tree below "tree/...": the renamed folder and, beside it, folders of 100
/// files each, so that the moved records are a part of the journal's b-trees.
bool fillJournal(SyncJournalDb &journal, const RenameCase &c)
{
    SyncJournalFileRecord record;
    record._etag = "0123456789abcdef";
    record._checksumHeader = "SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709";
    record._modtime = 1700000000;
    record._remotePerm = RemotePermissions::fromDbValue("WDNVR");
    quint64 id = 0;
    const auto add = [&](const QByteArray &path, LowSyncEnums::ItemType type) {
        record._path = path;
        record._type = type;
        record._fileSize = type == LowSyncEnums::ItemTypeDirectory ? 0 : 4096;
        record._fileId = QByteArray::number(++id).rightJustified(8, '0') + "tlnsrv0";
        record._inode = id;
        if (id % 10000 == 0)
            journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench fill"));
        return static_cast<bool>(journal.setFileRecord(record));
    };
    journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench fill"));
    bool ok = add("tree", LowSyncEnums::ItemTypeDirectory) && add("tree/moving", LowSyncEnums::ItemTypeDirectory);
    for (int file = 0; ok && file < c.filesInFolder; ++file)
        ok = add(
            "tree/moving/f" + QByteArray::number(file).rightJustified(7, '0') + ".bin", LowSyncEnums::ItemTypeFile);
    for (int file = 0; ok && file < c.otherFiles; ++file) {
        const QByteArray folder = "tree/d" + QByteArray::number(file / 100).rightJustified(4, '0');
        if (file % 100 == 0)
            ok = add(folder, LowSyncEnums::ItemTypeDirectory);
        ok = ok
            && add(folder + "/f" + QByteArray::number(file % 100).rightJustified(3, '0') + ".bin",
                LowSyncEnums::ItemTypeFile);
    }
    journal.commit(QStringLiteral("bench fill done"), false);
    return ok;
}

qint64 logSize(const SyncJournalDb &journal)
{
    return QFileInfo(journal.databaseFilePath() + QLatin1String("-wal")).size();
}

/// One rename as a folder's move finishes it: the folder's record, the records below it, one commit.
bool renameOnce(SyncJournalDb &journal, const QByteArray &from, const QByteArray &to, RenameFigures &figures)
{
    SyncJournalFileRecord folder;
    if (!journal.getFileRecord(from, &folder) || !folder.isValid())
        return false;
    journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench rename"));
    if (!journal.deleteFileRecord(QString::fromUtf8(from)))
        return false;
    folder._path = to;
    if (!journal.setFileRecord(folder))
        return false;
    // Pages the rewrite cannot keep in its cache already go to the log while it runs.
    const qint64 logBefore = logSize(journal);
    QElapsedTimer timer;
    timer.start();
    const bool moved = journal.renameFileRecordsBelow(from, to);
    figures.rewriteMs = double(timer.nsecsElapsed()) / 1e6;
    timer.restart();
    journal.commit(QStringLiteral("bench rename done"), false);
    figures.commitMs = double(timer.nsecsElapsed()) / 1e6;
    // A commit that folds the log back into the database leaves it shorter than before: no figure.
    figures.logPages = std::max<qint64>(0, logSize(journal) - logBefore) / logFrameBytes;
    return moved;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

bool runCase(const RenameCase &c)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return false;
    SyncJournalDb journal(dir.filePath(QStringLiteral(".sync_bench.db")));
    if (!journal.open() || !fillJournal(journal, c))
        return false;
    QList<double> rewrites;
    QList<double> commits;
    qint64 logPages = 0;
    QByteArray from = "tree/moving";
    QByteArray to = "tree/back";
    for (int run = 0; run < renamesPerCase; ++run) {
        RenameFigures figures;
        if (!renameOnce(journal, from, to, figures))
            return false;
        rewrites.append(figures.rewriteMs);
        commits.append(figures.commitMs);
        logPages = std::max(logPages, figures.logPages);
        std::swap(from, to);
    }
    qint64 below = 0;
    journal.getFilesBelowPath(from, [&below](const SyncJournalFileRecord &) { ++below; });
    if (below != c.filesInFolder) {
        std::fprintf(stderr, "%s: %lld of %d records below the folder\n", c.title, static_cast<long long>(below),
            c.filesInFolder);
        return false;
    }
    std::printf("%-34s rewrite %8.1f ms  commit %6.1f ms  (medians of %d)  log pages %6lld, the most of one rename\n",
        c.title, median(rewrites), median(commits), renamesPerCase, static_cast<long long>(logPages));
    return true;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Every stored record is logged at info level; that would measure the terminal instead.
    QLoggingCategory::setFilterRules(
        QStringLiteral("corvath.sync.database.info=false\ncorvath.sync.database.debug=false"));

    const RenameCase cases[] = {
        { "10,000 records, alone", 10000, 0 },
        { "10,000 records among 100,000", 10000, 90000 },
        { "100,000 records, alone", 100000, 0 },
    };
    for (const auto &c : cases) {
        if (!runCase(c)) {
            std::fprintf(stderr, "%s: the rename failed\n", c.title);
            return 1;
        }
    }
    return 0;
}
