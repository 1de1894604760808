/*
 * Drives FolderSyncRunLog through start, logLap, logItem and finish, then checks the files it
 * leaves in the application data folder: their names, permissions, lines and rotation. The path
 * returned by fileName() leads each test to the file, which is read back from disk once finish has
 * been called. The tests share the folder in _logDir, so init deletes it before each of them. Two
 * tests also plant files there by hand, to steer the choice of a name or the fate of an older
 * generation.
 */
#include "foldersyncrunlog.h"

#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

using namespace TLN;

namespace {

// A file that cannot be opened gives an empty list, just as an empty file does. Empty parts are
// skipped, so the newline ending the last line adds no entry and the sizes compared below count
// lines with text.
QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestFolderSyncRunLog : public QObject
{
    Q_OBJECT

    QString _logDir;

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. A "Work_sync.log" left by an
    // earlier test would otherwise push the next folder on to a longer name.
    void init()
    {
        _logDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir(_logDir).removeRecursively();
    }

    // A name is free for a folder when no file has it, or when that file's first line is the
    // folder itself. Here "/home/ann/Docs/Work/" takes "Work"; the other two find a foreign first
    // line there and put their parent's name in front, giving "Other_Work" and "Docs_Work".
    void testNamesFollowTheFolderUntilTheFirstLineMatches()
    {
        const QString first = QStringLiteral("/home/ann/Docs/Work/");
        const QString second = QStringLiteral("/home/ann/Other/Work/");
        const QString third = QStringLiteral("/srv/ann/Docs/Work/");
        FolderSyncRunLog a;
        FolderSyncRunLog b;
        FolderSyncRunLog c;
        // The order matters: the log started first gets the short name. All three are still
        // unfinished when the names are compared.
        a.start(first);
        b.start(second);
        c.start(third);
        QCOMPARE(QFileInfo(a.fileName()).fileName(), QStringLiteral("Work_sync.log"));
        QCOMPARE(QFileInfo(b.fileName()).fileName(), QStringLiteral("Other_Work_sync.log"));
        QCOMPARE(QFileInfo(c.fileName()).fileName(), QStringLiteral("Docs_Work_sync.log"));
        a.finish();
        b.finish();
        c.finish();

        // Later runs find their own files again.
        FolderSyncRunLog again;
        // "Work_sync.log" is passed over because it begins with another folder, and
        // "Other_Work_sync.log" is taken because its first line matches.
        again.start(second);
        QCOMPARE(QFileInfo(again.fileName()).fileName(), QStringLiteral("Other_Work_sync.log"));
        again.finish();
        QCOMPARE(linesOf(again.fileName()).first(), second);
    }

    void testLogFolderIsForItsOwnerOnly_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("made by the log") << false;
        QTest::newRow("made open to others before") << true;
    }

    // Covers a folder that start has to create and one that already exists with wide permissions,
    // which has to be narrowed.
    void testLogFolderIsForItsOwnerOnly()
    {
        QFETCH(bool, existing);
        constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        if (existing) {
            QVERIFY(QDir().mkpath(_logDir));
            // The bits are added explicitly because the umask may have kept mkpath from granting
            // them.
            QVERIFY(QFile::setPermissions(_logDir, QFile::permissions(_logDir) | others));
        }
        FolderSyncRunLog log;
        log.start(QStringLiteral("/data/Private/"));
        log.finish();
        // Masking with the group and other bits leaves the owner's bits out of the comparison.
        QCOMPARE(QFile::permissions(_logDir) & others, QFileDevice::Permissions());
        // Without the execute bit the owner could not reach the files inside the folder.
        QVERIFY(QFile::permissions(_logDir) & QFileDevice::ExeOwner);
        QCOMPARE(QFile::permissions(log.fileName()) & others, QFileDevice::Permissions());
    }

    void testCandidatesRunOutOfParts()
    {
        // "/Work/" has the parts "", "Work", "": after "Work" and "_Work" only "_1" is left.
        const QString folder = QStringLiteral("/Work/");
        // Both planted files begin with a different folder that also ends in "Work", so neither
        // name may be reused for "/Work/".
        QVERIFY(Test::writeFile(_logDir + QStringLiteral("/Work_sync.log"), "/elsewhere/Work/\n"));
        QVERIFY(Test::writeFile(_logDir + QStringLiteral("/_Work_sync.log"), "/other/Work/\n"));
        QCOMPARE(QFileInfo(FolderSyncRunLog::logFilePath(_logDir, folder)).fileName(),
            QStringLiteral("_Work_1_sync.log"));
    }

    // Reuses one log object for two runs, so the second must append to the first without repeating
    // the two header lines.
    void testContentOfTwoRuns()
    {
        const QString folder = QStringLiteral("/data/Work/");
        FolderSyncRunLog log;
        for (int run = 0; run < 2; ++run) {
            log.start(folder);
            log.logLap(QStringLiteral("Propagation starts"));
            SyncFileItem upload;
            upload._file = QStringLiteral("a.txt");
            upload._instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
            upload._direction = SyncFileItem::Up;
            upload._modtime = 1700000000;
            upload._size = 5;
            upload._etag = "e1";
            upload._fileId = "00000001";
            upload._status = SyncFileItem::Success;
            upload._httpErrorCode = 201;
            upload._responseTimeStamp = "Tue, 17 Dec 2026 20:43:02 GMT";
            upload._requestId = "rid";
            log.logItem(upload);
            SyncFileItem rename = upload;
            rename._instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME;
            rename._renameTarget = QStringLiteral("b.txt");
            // With no response time the first field stays empty, which is why the rename line
            // begins with "||".
            rename._responseTimeStamp = {};
            log.logItem(rename);
            // An ignored item and one without a direction leave no line, so each run writes five:
            // started, lap, upload, rename, finished.
            SyncFileItem ignored = upload;
            ignored._instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE;
            log.logItem(ignored);
            SyncFileItem noDirection = upload;
            noDirection._direction = SyncFileItem::None;
            log.logItem(noDirection);
            log.finish();
        }
        const QStringList lines = linesOf(log.fileName());
        // Two header lines plus five for each of two runs make 12, and the second run starts at
        // index 2 + 5 = 7.
        QCOMPARE(lines.size(), 2 + 2 * 5);
        QCOMPARE(lines.at(0), folder);
        QVERIFY(lines.at(1).startsWith(QStringLiteral("# timestamp | duration | file |")));
        QVERIFY(lines.at(1).endsWith(QStringLiteral("| X-Request-ID")));
        // Compares just the start of the line, as the time in it differs with each run.
        QVERIFY(lines.at(2).startsWith(QStringLiteral("#=#=#=# Syncrun started 20")));
        QVERIFY(lines.at(3).startsWith(QStringLiteral("#=#=#=#=# Propagation starts 20")));
        QVERIFY(lines.at(3).contains(QStringLiteral(" msec, total: ")));
        // The time of day is cut out of the response's date: "Tue, 17 Dec 2026 20:43:02 GMT" gives
        // "20:43:02". The empty second field is the duration.
        QCOMPARE(lines.at(4), QStringLiteral("20:43:02||a.txt|%1|1|1700000000|e1|5|00000001|%2||201|0|0|rid|")
                                  .arg(int(LowSyncEnums::LOWSYNC_INSTRUCTION_NEW))
                                  .arg(int(SyncFileItem::Success)));
        QVERIFY(lines.at(5).startsWith(QStringLiteral("||a.txt -> b.txt|%1|").arg(int(LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME))));
        QVERIFY(lines.at(6).startsWith(QStringLiteral("#=#=#=# Syncrun finished 20")));
        QVERIFY(lines.at(7).startsWith(QStringLiteral("#=#=#=# Syncrun started ")));
    }

    void testRotationPastTheLimit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotated");
        // The limit is exclusive: a file of exactly maxLogSize bytes is appended to, and one byte
        // more causes rotation.
        QTest::newRow("at the limit") << FolderSyncRunLog::maxLogSize << false;
        QTest::newRow("past the limit") << FolderSyncRunLog::maxLogSize + 1 << true;
    }

    void testRotationPastTheLimit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotated);
        const QString folder = QStringLiteral("/data/Big/");
        FolderSyncRunLog log;
        // A first run creates the file, so that its path is known and its first line names the
        // folder.
        log.start(folder);
        log.finish();
        const QString path = log.fileName();
        QVERIFY(Test::writeFile(path + QStringLiteral(".1"), "older generation"));
        // A sparse file stands in for a log that grew to `size` bytes.
        QVERIFY(QFile(path).resize(size));

        // Growing the file kept its first line, so this start still recognises it as the folder's
        // own log.
        log.start(folder);
        log.finish();
        QCOMPARE(log.fileName(), path);
        if (rotated) {
            // The full log has become ".1" and replaced the "older generation" text there.
            QCOMPARE(QFileInfo(path + QStringLiteral(".1")).size(), size);
            const QStringList lines = linesOf(path);
            // The new file holds the folder, the column header, and the started and finished lines
            // of one run.
            QCOMPARE(lines.size(), 4);
            QCOMPARE(lines.at(0), folder);
        } else {
            QCOMPARE(Test::readFile(path + QStringLiteral(".1")), QByteArray("older generation"));
            QVERIFY(QFileInfo(path).size() > size);
        }
        // One old generation is kept; rotation does not shift ".1" on to ".2".
        QVERIFY(!QFile::exists(path + QStringLiteral(".2")));
    }
};

TLN_TEST_MAIN(TestFolderSyncRunLog)
#include "tst_foldersyncrunlog.moc"
