/*
 * Drives the one Logger instance through its kinds of output and reads the resulting files back
 * from disk: numbered files in a log directory, a single log file, the separate deletion log and
 * the crash log. Settings on that instance last from test to test, so cleanup() switches the
 * outputs off after each one. Info lines may be held in memory, so the tests close the file, send
 * a warning or rotate before they look for text. Compressed generations are examined with the
 * external gzip program. The fatal case runs in a child process because it ends the process that
 * logs.
 */
#include "logger.h"
#include "testenvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <sys/time.h>

using namespace TLN;

// The threshold lets info and above through, which the tests rely on when they count lines.
Q_LOGGING_CATEGORY(lcLoggerTest, "corvath.test.logger", QtInfoMsg)

namespace {

// Has gzip test the whole file. A program that cannot be started, runs past 30 seconds, crashes or
// reports an error all gives false.
bool gzipIntact(const QString &path)
{
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), { QStringLiteral("-t"), path });
    return gzip.waitForFinished(30000) && gzip.exitStatus() == QProcess::NormalExit && gzip.exitCode() == 0;
}

// Returns what gzip wrote to its standard output; a failure shows up as missing text in the
// caller's comparison.
QByteArray gunzip(const QString &path)
{
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), { QStringLiteral("-dc"), path });
    gzip.waitForFinished(30000);
    return gzip.readAllStandardOutput();
}

// Sets the modification time back by the given hours. The function returns void because QVERIFY
// leaves it with a plain return.
void setAge(const QString &path, int hours)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(
        f.setFileTime(QDateTime::currentDateTime().addSecs(-qint64(hours) * 3600), QFileDevice::FileModificationTime));
}

// Sorted by name, so files of the same minute come in the order of their single-digit rotation
// numbers.
QStringList logFiles(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT

    Logger *_logger = nullptr;

private Q_SLOTS:
    void initTestCase() { _logger = Logger::instance(); }

    // Runs after each test and each data row, also after a failed one. Emptying the file name
    // closes the log, so the next test starts without an open file.
    void cleanup()
    {
        _logger->setLogFile(QString());
        _logger->setPermanentDeleteLogFile(QString());
        _logger->setLogDir(QString());
        _logger->setLogExpire(0);
    }

    void rotationNumbersAndCompression()
    {
        // Rotations within one minute count up; a compressed file still holds its number.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("logs"));
            _logger->setLogDir(dir);
            // Three calls open the files 0, 1 and 2. The third call is there to finish the second
            // file, so that it gets compressed as well.
            _logger->enterNextLogFile(QStringLiteral("corvath.log"), Logger::Log);
            qCInfo(lcLoggerTest) << "first file";
            _logger->enterNextLogFile(QStringLiteral("corvath.log"), Logger::Log);
            qCInfo(lcLoggerTest) << "second file";
            _logger->enterNextLogFile(QStringLiteral("corvath.log"), Logger::Log);
            QVERIFY(_logger->isLoggingToFile());

            const QStringList files = logFiles(dir);
            QCOMPARE(files.size(), 3);
            // The names start with a stamp such as 20240131_0945: eight digits, an underscore and
            // four digits, 13 characters in all.
            const QString minute = files.first().left(13);
            if (!files.last().startsWith(minute))
                continue; // a minute passed between the rotations; try again
            QVERIFY(QRegularExpression(QStringLiteral("^\\d{8}_\\d{4}$")).match(minute).hasMatch());
            const QString base = minute + QStringLiteral("_corvath.log.");
            // The newest file stays uncompressed because it is still being written.
            QCOMPARE(files,
                (QStringList {
                    base + QStringLiteral("0.gz"), base + QStringLiteral("1.gz"), base + QStringLiteral("2") }));
            QCOMPARE(_logger->logFile(), dir + QLatin1Char('/') + base + QStringLiteral("2"));
            QVERIFY(gzipIntact(dir + QLatin1Char('/') + files.at(0)));
            QVERIFY(gzipIntact(dir + QLatin1Char('/') + files.at(1)));
            QVERIFY(gunzip(dir + QLatin1Char('/') + files.at(0)).contains("first file"));
            QVERIFY(gunzip(dir + QLatin1Char('/') + files.at(1)).contains("second file"));
            return;
        }
        // Reached only if a minute changed during both attempts.
        QFAIL("the rotations never stayed within one minute");
    }

    void expiryAndLeftoverOfEarlierRun()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("expiry"));
        // All the names carry a date in the year 2000, yet only one of the files may go. This
        // shows that the age comes from the modification time and not from the name.
        const QString old = dir + QStringLiteral("/20000101_0000_corvath.log.0.gz");
        const QString recent = dir + QStringLiteral("/20000101_0001_corvath.log.0.gz");
        const QString unrelated = dir + QStringLiteral("/notes.txt");
        const QString leftover = dir + QStringLiteral("/20000101_0002_corvath.log.0");
        for (const auto &f : { old, recent, unrelated })
            QVERIFY(Test::writeFile(f, "x"));
        QVERIFY(Test::writeFile(leftover, "unfinished run\n"));
        // With a limit of 24 hours the first file is one hour over and the second one hour under.
        // The third is far older but does not have the name of a log file, so it has to stay.
        setAge(old, 25);
        setAge(recent, 23);
        setAge(unrelated, 100);

        _logger->setLogDir(dir);
        _logger->setLogExpire(24);
        // This one call does both jobs: it removes expired files and compresses the uncompressed
        // file found in the directory.
        _logger->enterNextLogFile(QStringLiteral("corvath.log"), Logger::Log);

        QVERIFY(!QFile::exists(old));
        QVERIFY(QFile::exists(recent));
        QVERIFY(QFile::exists(unrelated));
        // The last file of an earlier run is finished off by the first rotation.
        QVERIFY(!QFile::exists(leftover));
        QVERIFY(gzipIntact(leftover + QStringLiteral(".gz")));
        QCOMPARE(gunzip(leftover + QStringLiteral(".gz")), QByteArray("unfinished run\n"));
    }

    void permanentDeletionLog()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("perm"));
        const QString mainLog = dir + QStringLiteral("/main.log");
        // The main log lies in the same directory but does not match the filter for deletion logs
        // used below, so the count there is not disturbed.
        _logger->setLogFile(mainLog);
        _logger->setLogDir(dir);
        // Opens the deletion log beside the main log. Lines of the permanent category then go to
        // both files, other lines to the main log only.
        _logger->enterNextLogFile(QStringLiteral("permanent_delete.log"), Logger::DeleteLog);
        qCInfo(lcPermanentLog) << "removed /sync/a.txt";
        qInfo() << "uncategorised line";
        // Closing the main log writes out the info lines still held for it, so that they can be
        // read back. The deletion log stays in use for the loop further down.
        _logger->setLogFile(QString());

        const QStringList deleteLogs = QDir(dir).entryList({ QStringLiteral("*_permanent_delete.log.*") }, QDir::Files);
        QCOMPARE(deleteLogs.size(), 1);
        const QByteArray deleteLog = Test::readFile(dir + QLatin1Char('/') + deleteLogs.first());
        QVERIFY(deleteLog.contains("removed /sync/a.txt"));
        QVERIFY(!deleteLog.contains("uncategorised line"));
        const QByteArray main = Test::readFile(mainLog);
        QVERIFY(main.contains("removed /sync/a.txt"));
        QVERIFY(main.contains("uncategorised line"));
        // The line format: time, level, category, file and line, then the text.
        QVERIFY(QRegularExpression(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} \\[ info corvath.log.permanent "
                           "[^ ]*tst_logger.cpp:\\d+ \\]:\\tremoved /sync/a.txt$"),
            QRegularExpression::MultilineOption)
                    .match(QString::fromUtf8(main))
                    .hasMatch());

        // Past its size limit the deletion log moves on to a new file.
        for (int i = 0; i < 150; ++i)
            qCInfo(lcPermanentLog) << "removed a file with a rather long name number" << i;
        const QStringList rotated
            = QDir(dir).entryList({ QStringLiteral("*_permanent_delete.log.*") }, QDir::Files, QDir::Name);
        // The names are sorted, so the first is the oldest generation, which must be finished and
        // compressed by now.
        QVERIFY(rotated.size() >= 2);
        QVERIFY(gzipIntact(dir + QLatin1Char('/') + rotated.first()));
    }

    void singleFileKeepsLogging()
    {
        // A single log file does not end after the automatic rotation.
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("single"));
        const QString path = dir + QStringLiteral("/tolvane.log");
        _logger->setLogFile(path);
        // The loop includes its upper bound and so sends one message more than a file takes. That
        // forces a rotation wherever the counter stood at the start.
        for (qint64 i = 0; i <= Logger::MaxMessagesPerFile; ++i)
            qCInfo(lcLoggerTest) << "message" << i;
        qCWarning(lcLoggerTest) << "after the rotation";
        QVERIFY(_logger->isLoggingToFile());
        // The name in use does not change: the old content moves to ".1.gz" and logging goes on
        // under the original path.
        QCOMPARE(_logger->logFile(), path);
        QVERIFY(Test::readFile(path).contains("after the rotation"));
        QVERIFY(gzipIntact(path + QStringLiteral(".1.gz")));
    }

    void singleFileRotationsInARow()
    {
        // Two rotations in a row: the newest generation is kept, whole and in order, and nothing
        // else is left beside it.
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("single-twice"));
        const QString path = dir + QStringLiteral("/tolvane.log");
        _logger->setLogFile(path);
        // Twice the limit plus ten lines gives at least two rotations, whatever the counter was
        // before.
        for (qint64 i = 0; i < 2 * Logger::MaxMessagesPerFile + 10; ++i)
            qCInfo(lcLoggerTest) << "line" << i;
        // A warning is written to disk at once, so the file can be read without closing it first.
        qCWarning(lcLoggerTest) << "after two rotations";
        QVERIFY(Test::readFile(path).contains("after two rotations"));
        // The second rotation has to replace the earlier generation: neither a ".2.gz" nor an
        // uncompressed ".1" may remain.
        QCOMPARE(logFiles(dir), QStringList({ QStringLiteral("tolvane.log"), QStringLiteral("tolvane.log.1.gz") }));
        const QList<QByteArray> previous = gunzip(path + QStringLiteral(".1.gz")).split('\n');
        QCOMPARE(previous.size(), Logger::MaxMessagesPerFile + 1); // and the empty rest after the last line break
        // The counter of the rotation runs across tests: where the generation starts is not known,
        // only that its lines follow one another.
        const qint64 first = previous.first().mid(previous.first().lastIndexOf(' ') + 1).toLongLong();
        for (qsizetype n = 0; n < previous.size() - 1; ++n) {
            if (!previous.at(n).endsWith(QByteArray(":\tline " + QByteArray::number(first + n))))
                QFAIL(qPrintable(QStringLiteral("line %1 of the kept generation: %2").arg(n).arg(QString::fromUtf8(previous.at(n)))));
        }
        _logger->setLogFile(QString());
    }

    void lineFormat_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("category");
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("info") << int(QtInfoMsg) << QByteArray("corvath.sync.engine") << QByteArray("../a/b.cpp");
        QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("corvath.gui.folder") << QByteArray("x.cpp");
        // A null byte array stands for a missing category or file and is handed on as a null
        // pointer, which differs from an empty string.
        QTest::newRow("critical, no category") << int(QtCriticalMsg) << QByteArray() << QByteArray("x.cpp");
        QTest::newRow("no file") << int(QtInfoMsg) << QByteArray("default") << QByteArray();
        QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("corvath.sync.discovery") << QByteArray("d.cpp");
    }

    void lineFormat()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, category);
        QFETCH(QByteArray, file);
        // The context stores bare pointers, so the two byte arrays have to live as long as it
        // does.
        const QMessageLogContext context(file.isNull() ? nullptr : file.constData(), 42,
            "void TLN::Folder::startSync(const QStringList &)", category.isNull() ? nullptr : category.constData());
        // The accented letters take two bytes each in UTF-8 and would expose a wrong encoding in
        // the file.
        const QString text = QStringLiteral("Processing \"d/\u00e9t\u00e9.txt\" | valid: true");
        const QString line = Logger::formatMessage(QtMsgType(type), context, text);
        // The same line as the message pattern gives; only the clock may have moved on.
        const QString patterned = qFormatLogMessage(QtMsgType(type), context, text);
        // The time stamp "yyyy-MM-dd hh:mm:ss:zzz" is 23 characters long, so the comparison starts
        // right after it.
        QCOMPARE(line.mid(23), patterned.mid(23));
        QVERIFY(QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz")).isValid());

        // The file gets that same line in UTF-8, ended by one line feed.
        const QString path = Test::TestEnvironment::makeTempDir(QStringLiteral("format")) + QStringLiteral("/x.log");
        _logger->setLogFile(path);
        // Called directly instead of through the logging macros, so that the row decides on type,
        // category and file and no category filter steps in.
        _logger->doLog(QtMsgType(type), context, text);
        _logger->setLogFile(QString());
        const QByteArray written = Test::readFile(path);
        QVERIFY(written.endsWith('\n'));
        QCOMPARE(written.count('\n'), 1);
        QCOMPARE(QString::fromUtf8(written.chopped(1)).mid(23), patterned.mid(23));
    }

    void linesReachTheFileByTensAndWarningsAtOnce()
    {
        const QString path = Test::TestEnvironment::makeTempDir(QStringLiteral("flush")) + QStringLiteral("/x.log");
        _logger->setLogFile(path);
        // Counts what has reached the disk, not what the logger has accepted. The difference
        // between the two is what this test is about.
        const auto linesInFile = [&path] { return Test::readFile(path).count('\n'); };
        // A warning goes at once and starts the count of ten anew, whatever came before.
        qCWarning(lcLoggerTest) << "a first warning";
        QCOMPARE(linesInFile(), 1);
        for (int i = 1; i <= 9; ++i)
            qCInfo(lcLoggerTest) << "line" << i;
        // Nine lines are waiting, so the file still holds only the warning.
        QCOMPARE(linesInFile(), 1);
        qCInfo(lcLoggerTest) << "line" << 10;
        // The tenth line releases the whole group: 1 + 10 = 11.
        QCOMPARE(linesInFile(), 11);
        qCInfo(lcLoggerTest) << "line" << 11;
        QCOMPARE(linesInFile(), 11);
        qCCritical(lcLoggerTest) << "a critical line";
        QCOMPARE(linesInFile(), 13);
        // With the flush switch every line goes at once.
        _logger->setLogFlush(true);
        qCInfo(lcLoggerTest) << "line" << 12;
        // Switched off again before the check, because a failed check leaves the function and
        // cleanup() does not reset this switch.
        _logger->setLogFlush(false);
        QCOMPARE(linesInFile(), 14);
        // Lines still held when the file is changed are written to it first.
        qCInfo(lcLoggerTest) << "line" << 13;
        _logger->setLogFile(QString());
        QCOMPARE(linesInFile(), 15);
        QVERIFY(Test::readFile(path).endsWith(":\tline 13\n"));
    }

    void logFileNames()
    {
        // The name "-" counts as logging to a file, although no file name is reported for it.
        _logger->setLogFile(QStringLiteral("-"));
        QVERIFY(_logger->isLoggingToFile());
        QCOMPARE(_logger->logFile(), QString());
        _logger->setLogFile(QString());
        QVERIFY(!_logger->isLoggingToFile());

        QString title;
        connect(_logger, &Logger::guiMessage, this, [&title](const QString &t, const QString &) { title = t; });
        // The parent directory does not exist, so the file cannot be opened. The error comes
        // through guiMessage during this call, and the title can be compared straight after it.
        _logger->setLogFile(Test::TestEnvironment::makeTempDir() + QStringLiteral("/missing/dir/x.log"));
        QCOMPARE(title, QStringLiteral("Error"));
        QVERIFY(!_logger->isLoggingToFile());
        QVERIFY(!Logger::temporaryFolderLogDirPath().startsWith(QDir::tempPath() + QStringLiteral("/Tolvane")));
        // The directory has to lie below the user's runtime directory and not directly in the
        // general temporary one.
        QVERIFY(Logger::temporaryFolderLogDirPath().startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")));
    }

    void temporaryFolder()
    {
        _logger->setupTemporaryFolderLogDir();
        QVERIFY(_logger->isLoggingToTemporaryFolder());
        QCOMPARE(_logger->logDir(), Logger::temporaryFolderLogDirPath());
        _logger->enterNextLogFile(QStringLiteral("corvath.log"), Logger::Log);
        // Switching off clears the directory setting but does not close the file already open
        // there, as the checks below show. The directory itself is removed only at the end.
        _logger->disableTemporaryFolderLogDir();
        QVERIFY(!_logger->isLoggingToTemporaryFolder());
        QVERIFY(_logger->logDir().isEmpty());
        QVERIFY(_logger->isLoggingToFile());
        QVERIFY(_logger->logFile().startsWith(Logger::temporaryFolderLogDirPath()));
        QDir(Logger::temporaryFolderLogDirPath()).removeRecursively();
    }

    void crashLogAfterFatal_data()
    {
        QTest::addColumn<int>("lines");
        QTest::newRow("more than the ring") << 25;
        QTest::newRow("fewer than the ring") << 5;
    }

    void crashLogAfterFatal()
    {
        QFETCH(int, lines);
        const QString mainLog
            = Test::TestEnvironment::makeTempDir(QStringLiteral("crash")) + QStringLiteral("/main.log");
        // Removes an older crash log, which could otherwise satisfy the checks without the child
        // having written one.
        QFile::remove(Logger::crashLogPath());
        QProcess child;
        child.start(QStringLiteral(TLN_BINARY_DIR "/tst_logger_crashhelper"), { mainLog, QString::number(lines) });
        QVERIFY(child.waitForFinished(30000));
        // CrashExit means that the helper died abnormally instead of returning an exit code.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        const QList<QByteArray> crashLines = Test::readFile(Logger::crashLogPath()).split('\n');
        QCOMPARE(crashLines.size(), 21); // 20 entries, each ended by a line feed
        QVERIFY(crashLines.at(19).contains("fatal end of the helper"));
        // The fatal message fills the last entry, index 19, so the last ordinary line is at index
        // 18.
        QVERIFY(crashLines.at(18).contains(QByteArray("line ").append(QByteArray::number(lines))));
        if (lines >= 19) {
            // Beside the fatal message there is room for 19 lines. With 25 lines, 7 to 25 are
            // kept, and the oldest is 25 - 18 = 7.
            QVERIFY(crashLines.at(0).contains(QByteArray("line ").append(QByteArray::number(lines - 18))));
        } else {
            QVERIFY(crashLines.at(0).isEmpty());
            QVERIFY(crashLines.at(19 - lines).contains("line 1"));
        }
        // The main log was flushed and closed before the process died.
        QVERIFY(Test::readFile(mainLog).contains("fatal end of the helper"));
        QFile::remove(Logger::crashLogPath());
    }
};

TLN_TEST_MAIN(TestLogger)
#include "tst_logger.moc"
