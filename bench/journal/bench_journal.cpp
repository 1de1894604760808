// Writes and reads back a journal of 100,000 file records and prints records per second for
// inserting, looking up by path, listing a subtree, refreshing records and renaming a folder.
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>

using namespace TLN;

namespace {
// With the folder's own record, each folder makes 100 records, so 1,000 folders give the 100,000
// in all.
constexpr int folderCount = 1000;
constexpr int filesPerFolder = 99;

// The numbers are not padded, so "tree/folder10" is also a textual prefix of "tree/folder100"; a
// listing of the one must not take in the other.
QByteArray folderPath(int folder)
{
    return "tree/folder" + QByteArray::number(folder);
}

// A span of zero prints a rate of 0 instead of dividing by it.
void report(const char *what, qint64 records, qint64 nsecs)
{
    const double seconds = double(nsecs) / 1e9;
    std::printf("%-28s %8lld records %9.3f s %12.0f records/s\n", what, static_cast<long long>(records), seconds,
        seconds > 0 ? double(records) / seconds : 0.0);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Every stored record is logged at info level; that would measure the terminal instead.
    QLoggingCategory::setFilterRules(
        QStringLiteral("corvath.sync.database.info=false\ncorvath.sync.database.debug=false"));

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    SyncJournalDb journal(dir.filePath(QStringLiteral(".sync_bench.db")));
    if (!journal.open()) {
        std::fprintf(stderr, "cannot open the journal\n");
        return 1;
    }

    // Each folder comes directly before its files, so every index divisible by 100 is a folder.
    // The insert loop relies on this order. "tree" itself gets no record, which is why later
    // counts are compared with the size of this list.
    QList<QByteArray> paths;
    paths.reserve(folderCount * (filesPerFolder + 1));
    for (int folder = 0; folder < folderCount; ++folder) {
        paths.append(folderPath(folder));
        for (int file = 0; file < filesPerFolder; ++file)
            paths.append(folderPath(folder) + "/file" + QByteArray::number(file) + ".txt");
    }

    QElapsedTimer timer;
    timer.start();
    // One record is reused for all inserts; only the path, type, file id and inode change from one
    // to the next.
    SyncJournalFileRecord record;
    record._etag = "0123456789abcdef";
    record._checksumHeader = "SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709";
    record._modtime = 1700000000;
    record._fileSize = 4096;
    journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench insert"));
    for (qsizetype i = 0; i < paths.size(); ++i) {
        record._path = paths.at(i);
        // For example, index 100 is "tree/folder1", a directory, and index 101 is
        // "tree/folder1/file0.txt".
        record._type = i % (filesPerFolder + 1) == 0 ? LowSyncEnums::ItemTypeDirectory : LowSyncEnums::ItemTypeFile;
        record._fileId = QByteArray::number(i) + "ocinstance";
        // Starts at 1, so that no record carries inode 0.
        record._inode = quint64(i + 1);
        if (!journal.setFileRecord(record)) {
            std::fprintf(stderr, "insert failed\n");
            return 1;
        }
        // Commits after indexes 9,999, 19,999 and so on, keeping each transaction to 10,000
        // records.
        if (i % 10000 == 9999)
            journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench insert"));
    }
    // Committed before the time is taken, so the insert figure includes the cost of storing the
    // last batch.
    journal.commit(QStringLiteral("bench insert done"), false);
    report("insert", paths.size(), timer.nsecsElapsed());

    // Reopened so that the look-ups do not run on the connection that has just written the
    // records.
    journal.close();
    journal.open();

    timer.restart();
    qint64 found = 0;
    for (const auto &path : std::as_const(paths)) {
        SyncJournalFileRecord rec;
        // A successful query and an existing record are separate conditions, so both are tested
        // before the path counts as found.
        if (journal.getFileRecord(path, &rec) && rec.isValid())
            ++found;
    }
    report("look-up by path", found, timer.nsecsElapsed());

    timer.restart();
    qint64 listed = 0;
    // Every tenth folder from 0 to 990 makes 100 folders. With 99 files below each, the listing
    // comes to 9,900 records.
    for (int folder = 0; folder < folderCount; folder += 10)
        journal.getFilesBelowPath(folderPath(folder), [&](const SyncJournalFileRecord &) { ++listed; });
    report("subtree listing (100 dirs)", listed, timer.nsecsElapsed());

    timer.restart();
    qint64 all = 0;
    journal.getFilesBelowPath("tree", [&](const SyncJournalFileRecord &) { ++all; });
    report("subtree listing (whole)", all, timer.nsecsElapsed());

    timer.restart();
    qint64 children = 0;
    // These folders hold files only, so their direct children are the same records as in the
    // subtree listing above; the two times compare the two kinds of query.
    for (int folder = 0; folder < folderCount; folder += 10)
        journal.listFilesInPath(folderPath(folder), [&](const SyncJournalFileRecord &) { ++children; });
    report("children listing (100 dirs)", children, timer.nsecsElapsed());

    // Refreshing records as discovery does after an upload: one commit per record, then one
    // transaction for all of them.
    constexpr qsizetype refreshed = 10000;
    // Reads, changes and stores the first 10,000 paths, which are the first 100 folders with their
    // files. The lambda has its own timer, and the closing commit falls within the measured span.
    const auto refresh = [&](const char *what, bool inTransaction) {
        QElapsedTimer t;
        t.start();
        if (inTransaction)
            journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench refresh"));
        for (qsizetype i = 0; i < refreshed; ++i) {
            SyncJournalFileRecord rec;
            journal.getFileRecord(paths.at(i), &rec);
            // The two runs store different permissions, so the second run also changes every
            // record instead of writing back the same value.
            rec._remotePerm = RemotePermissions::fromDbValue(inTransaction ? "WDNVR" : "WDNV");
            journal.setFileRecord(rec);
        }
        journal.commit(QStringLiteral("bench refresh done"), false);
        report(what, refreshed, t.nsecsElapsed());
    };
    refresh("refresh, commit per record", false);
    refresh("refresh, one transaction", true);

    // A folder holding every record renamed: one statement inside one transaction.
    timer.restart();
    journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench rename"));
    // Only the leading part of each path changes: "tree/folder0/file0.txt" becomes
    // "moved/folder0/file0.txt".
    const bool renamed = journal.renameFileRecordsBelow("tree", "moved");
    journal.commit(QStringLiteral("bench rename done"), false);
    report("rename of the whole tree", paths.size(), timer.nsecsElapsed());
    qint64 movedCount = 0;
    // Counted after the rename's time was reported, so the check does not add to the figure.
    journal.getFilesBelowPath("moved", [&](const SyncJournalFileRecord &) { ++movedCount; });

    if (!renamed || movedCount != paths.size()) {
        std::fprintf(stderr, "renamed %lld of %lld records\n", static_cast<long long>(movedCount),
            static_cast<long long>(paths.size()));
        return 1;
    }
    // The counts are compared only after all figures are printed; a mismatch still makes the
    // program end with 1.
    if (found != paths.size() || all != paths.size()) {
        std::fprintf(stderr, "read back %lld and %lld of %lld records\n", static_cast<long long>(found),
            static_cast<long long>(all), static_cast<long long>(paths.size()));
        return 1;
    }
    return 0;
}
