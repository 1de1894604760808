/*
 * Drives the Linux cloud-files filter from outside, with separate provider, reader and shell
 * processes working on one sync root. The test makes a placeholder in the root, starts a provider
 * in a chosen mode and lets another program open the file. It then compares exit codes and output,
 * the state on disk and the log texts of filter and provider. Roots and child processes belong to
 * one test row, while the filter process is shared and gets replaced when a test ends it. Kills
 * are timed by waiting for the provider's output or for the reader to hang in its open.
 */
#include "platform/cloudfiles.h"
#include "platform/cloudfilterprotocol.h"
#include "platform/fileattributes.h"
#include "platform/placeholderstate.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace TLN::Platform;
using namespace TLN::Platform::CloudFiles;

namespace {

// Placeholders get this modification time, so a file whose time was touched by a failed or
// finished fetch shows up in a comparison.
constexpr qint64 PlaceholderTime = 1700000000;
constexpr qint64 FileSize = 1024 * 1024;

// The byte depends on the offset alone: offsets 0, 1 and 2 give 7, 138 and 269 % 251 = 18. A
// shorter file is therefore a prefix of a longer one, and shifted or zeroed blocks change the
// result.
QByteArray expectedContent(qint64 size)
{
    QByteArray content(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        content[i] = char((i * 131 + 7) % 251);
    return content;
}

// What the reader prints for a whole read of `content`.
QByteArray readLine(const QByteArray &content)
{
    // The sum depends on the order of the bytes: 7 then 138 gives 7 * 31 + 138 = 355, so the line
    // is "read 2 355". It is unsigned, so a large file wraps around in a defined way.
    unsigned long long sum = 0;
    // The cast keeps bytes above 127 from being added as negative numbers where char is signed.
    for (const char c : content)
        sum = sum * 31 + static_cast<unsigned char>(c);
    return "read " + QByteArray::number(content.size()) + ' ' + QByteArray::number(sum) + '\n';
}

// Tells whether the process is blocked in an open at this moment. The kernel puts the system call
// number first in this file, or the word "running" when the process is not blocked, which then
// matches neither number. The numbers are those of x86-64.
bool isHeldInOpen(qint64 pid)
{
    QFile syscall(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    const QByteArray number = syscall.readAll().split(' ').value(0).trimmed();
    return number == "257" || number == "2"; // openat, open
}

// The -1 defaults stay when the file cannot be examined, so a missing file equals no expected
// size, time or block count.
struct Disk
{
    qint64 size = -1;
    qint64 modTime = -1;
    qint64 blocks = -1;
};

// Uses lstat because it reads the metadata without opening the file; an open would itself be
// something for the filter to act on.
Disk diskOf(const QString &path)
{
    // The word struct is needed here, since a function named stat exists as well.
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return { qint64(st.st_size), qint64(st.st_mtim.tv_sec), qint64(st.st_blocks) };
}

// Reads the whole log again at each call, so it can be used in a polled condition or as the
// message of a failed check. An unreadable log gives an empty string, and a search for a text in
// it then fails.
QString filterLog()
{
    QFile log(CloudFilter::folder() + QStringLiteral("/filter.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

} // namespace

// The helpers return a value or just warn, because QVERIFY leaves the function it stands in with a
// bare return and so fits the void test slots. A failed check thus skips the rest of a test, and
// ending the processes is left to cleanup().
class TestCloudFilter : public QObject
{
    Q_OBJECT

    QString _root;
    // Holds what start() launched, so that cleanup() also reaches processes a failed test left
    // running.
    QList<QProcess *> _processes;
    // Standard error read so far, per process. Reading drains the pipe, so without this store a
    // second search could not find a message that arrived with an earlier one.
    QHash<QProcess *, QByteArray> _logged;

    QProcess *start(const QString &program, const QStringList &arguments)
    {
        auto *process = new QProcess(this);
        _processes << process;
        process->start(program, arguments);
        process->waitForStarted(10000);
        return process;
    }

    /// A provider process serving the root; it has connected when this returns.
    QProcess *startProvider(const QString &mode, int heldOpenTimeoutMs = 0)
    {
        // A time-out of 0 leaves the argument out, and the provider then keeps its own default.
        QStringList arguments { _root, mode };
        if (heldOpenTimeoutMs)
            arguments << QString::number(heldOpenTimeoutMs);
        QProcess *provider = start(QStringLiteral(TLN_BINARY_DIR "/cloudfilter_provider"), arguments);
        // Takes just the first line and leaves later output for waitForLine(). Another line, or
        // none within 30 seconds, gives a warning here and lets the test fail at its own checks.
        provider->waitForReadyRead(30000);
        const QByteArray line = provider->readLine();
        if (line != "connected\n")
            qWarning() << "provider did not connect:" << line;
        return provider;
    }

    QProcess *startReader(const QString &path)
    {
        return start(QStringLiteral(TLN_BINARY_DIR "/cloudfilter_reader"), { path });
    }

    // Looks for the text anywhere in the output, not for a complete line. What it reads is gone
    // for later calls, so successive waits must be in the order in which the process prints.
    static bool waitForLine(QProcess *process, const QByteArray &line)
    {
        QByteArray seen;
        return QTest::qWaitFor([&] {
            process->waitForReadyRead(50);
            seen += process->readAll();
            return seen.contains(line);
        }, 30000);
    }

    /// Whether the process said `text` on its standard error (its log) within 30 seconds.
    bool waitForLogged(QProcess *process, const QByteArray &text)
    {
        // The reference stays valid during the wait because nothing is inserted into the hash
        // meanwhile.
        QByteArray &said = _logged[process];
        return QTest::qWaitFor(
            [&] {
                said += process->readAllStandardError();
                return said.contains(text);
            },
            30000);
    }

    // The state is checked first because waitForFinished() returns false for a process that has
    // already ended.
    static bool waitForEnd(QProcess *process)
    {
        return process->state() == QProcess::NotRunning || process->waitForFinished(60000);
    }

    // Makes one in-sync placeholder and returns its full path. The name may contain folders:
    // "new/g.bin" is split into the base folder "new" under the root and the relative name
    // "g.bin", so the folder must exist already. A failure is just warned about, and the path is
    // returned all the same.
    QString placeholder(const QString &name, qint64 size = FileSize)
    {
        const QFileInfo where(_root + QLatin1Char('/') + name);
        PlaceholderCreateInfo info;
        info.relativeFileName = where.fileName();
        info.fileIdentity = "id";
        info.flags = PlaceholderCreateFlag::MarkInSync;
        info.metadata.lastWriteTime = unixTimeToFileTime(PlaceholderTime);
        info.metadata.fileSize = size;
        info.metadata.fileAttributes = FileAttribute::Normal;
        const Status status = createPlaceholders(where.absolutePath(), &info, 1, nullptr);
        if (status != StatusCode::Success)
            qWarning() << "placeholder not made:" << resultText(status);
        return _root + QLatin1Char('/') + name;
    }

    /// Without content, of its size and time, and nothing left of a fetch.
    static bool isUntouchedPlaceholder(const QString &path, qint64 size = FileSize)
    {
        // Zero blocks next to the full size means that no content takes up space on disk, so a
        // half-written fetch is noticed even if the state flags look right.
        PlaceholderState state;
        const Disk disk = diskOf(path);
        return readPlaceholderState(path, &state) && state.dehydrated && !state.hydrating && state.inSync
            && disk.size == size && disk.modTime == PlaceholderTime && disk.blocks == 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!Driver::hasFilter())
            QSKIP("watching other programs' opens needs CAP_SYS_ADMIN (fanotify)");
        QVERIFY(CloudFilter::runningFilterId() > 0);
    }

    // Runs before each data row, so a row starts with an empty root and a fresh provider id.
    // Registering here makes the test process a provider as well, which decides how its own moves
    // are treated.
    void init()
    {
        _root = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("root"));
        SyncRegistration registration;
        registration.providerName = QStringLiteral("Tolvane");
        registration.providerId = QUuid::createUuid();
        QCOMPARE(registerSyncRoot(_root, registration, SyncPolicies(), RegisterFlag::None), StatusCode::Success);
    }

    // The processes end before the root is unregistered, so no provider still serves it at that
    // point. The wait after the kill lets the QProcess be deleted without a running child.
    void cleanup()
    {
        for (QProcess *process : std::as_const(_processes)) {
            process->kill();
            process->waitForFinished(10000);
            delete process;
        }
        _processes.clear();
        // The keys are pointers to objects just deleted; a later QProcess may get the same address
        // and would inherit the old text.
        _logged.clear();
        unregisterSyncRoot(_root);
    }

    void cleanupTestCase()
    {
        // The filter outlives its providers on purpose; the test's own one ends here.
        const qint64 pid = CloudFilter::runningFilterId();
        // kill() takes 0 and negative numbers as process groups or as many processes at once, so
        // such an id must not reach it.
        if (pid <= 0)
            return;
        ::kill(pid_t(pid), SIGTERM);
        QVERIFY(QTest::qWaitFor([pid] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }, 10000));
    }

    // The second column is what the provider prints once its fetch has reached the state in
    // question.
    void testAProviderKilledMidFetchLeavesThePlaceholder_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("signalled");
        QTest::newRow("half of the content written") << "half" << QByteArray("half");
        QTest::newRow("no content yet") << "stall" << QByteArray("stalled");
    }

    void testAProviderKilledMidFetchLeavesThePlaceholder()
    {
        QFETCH(QString, mode);
        QFETCH(QByteArray, signalled);
        const QString path = placeholder("big.bin");
        QProcess *provider = startProvider(mode);
        QProcess *reader = startReader(path);
        QVERIFY(waitForLine(provider, signalled));
        // Both waits are needed: the provider has begun the fetch and the reader hangs in its
        // open, so the kill hits a fetch somebody is waiting for. SIGKILL gives the provider no
        // chance to tidy up.
        QTRY_VERIFY2_WITH_TIMEOUT(isHeldInOpen(reader->processId()), qPrintable(filterLog()), 30000);
        ::kill(pid_t(provider->processId()), SIGKILL);

        QVERIFY(waitForEnd(reader));
        QCOMPARE(reader->exitCode(), 3);
        QCOMPARE(reader->readAllStandardOutput(), QByteArray("error: Input/output error\n"));
        // Nothing of the cut fetch stays: the next run sees the placeholder it made.
        QVERIFY(isUntouchedPlaceholder(path));
        QVERIFY(filterLog().contains("The cloud file provider stopped before the content arrived."));

        // The next provider fetches it again, whole.
        startProvider(QStringLiteral("whole"));
        QProcess *again = startReader(path);
        QVERIFY(waitForEnd(again));
        QCOMPARE(again->readAllStandardOutput(), readLine(expectedContent(FileSize)));
        PlaceholderState state;
        QVERIFY(readPlaceholderState(path, &state));
        QVERIFY(!state.dehydrated && !state.hydrating);
        // Filling in the content must leave the modification time as it was, or the file would
        // look changed.
        QCOMPARE(diskOf(path).modTime, PlaceholderTime);
    }

    void testWithoutAProviderOpensFail_data()
    {
        QTest::addColumn<bool>("providerQuitFirst");
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QByteArray>("errorText");
        const QByteArray text = "Resource temporarily unavailable";
        // Two provider states times three commands give six rows. The text is the system's message
        // for EAGAIN, which tells a missing provider apart from a failed fetch with its
        // input/output error.
        for (const bool quit : { false, true }) {
            const char *when = quit ? "provider quit: " : "never connected: ";
            QTest::addRow("%sread", when) << quit << QStringList { "cat", "%1" } << text;
            // With sh -c, the first argument after the script becomes $0, so the path reaches the
            // script without being pasted into it.
            QTest::addRow("%sappend", when) << quit << QStringList { "sh", "-c", "printf line >> \"$0\"", "%1" } << text;
            QTest::addRow("%soverwrite", when) << quit << QStringList { "sh", "-c", "printf line > \"$0\"", "%1" } << text;
        }
    }

    void testWithoutAProviderOpensFail()
    {
        QFETCH(bool, providerQuitFirst);
        QFETCH(QStringList, command);
        QFETCH(QByteArray, errorText);
        const QString path = placeholder("f.txt", 4096);
        if (providerQuitFirst) {
            QProcess *provider = startProvider(QStringLiteral("whole"));
            // The provider leaves by itself with exit code 0, unlike in the tests that kill it.
            provider->write("quit\n");
            QVERIFY(waitForEnd(provider));
            QCOMPARE(provider->exitCode(), 0);
        }
        // Takes the program off the list, so what remains is exactly its arguments, with the path
        // put in for "%1".
        const QString program = command.takeFirst();
        command.replaceInStrings(QStringLiteral("%1"), path);
        QProcess *process = start(program, command);
        QVERIFY(waitForEnd(process));
        QVERIFY(process->exitCode() != 0);
        QCOMPARE(process->readAllStandardOutput(), QByteArray()); // never zeros
        QVERIFY2(process->readAllStandardError().contains(errorText), qPrintable(program));
        // For the overwrite row this also shows that the refused open did not truncate the file:
        // it still has 4096 bytes.
        QVERIFY(isUntouchedPlaceholder(path, 4096));
        QVERIFY(filterLog().contains("The cloud file provider is not running."));
    }

    void testAPlaceholderMovedOutByAnotherProgramComesBack()
    {
        const QString path = placeholder("f.bin");
        startProvider(QStringLiteral("whole"));
        const QString outside = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("outside")) + "/f.bin";
        QProcess *mv = start(QStringLiteral("mv"), { path, outside });
        QVERIFY(waitForEnd(mv));
        // The move itself succeeds and is undone afterwards, which is why the next check polls.
        QCOMPARE(mv->exitCode(), 0);

        // No unreadable file outside, and none missing inside for the sync run to delete.
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(path) && !QFileInfo::exists(outside), qPrintable(filterLog()), 30000);
        QVERIFY(isUntouchedPlaceholder(path));
        QVERIFY(filterLog().contains("Moved the placeholder " + path + " back"));
        QProcess *reader = startReader(path);
        QVERIFY(waitForEnd(reader));
        QCOMPARE(reader->readAllStandardOutput(), readLine(expectedContent(FileSize)));
    }

    void testAPlaceholderTheProviderMovedOutIsNotRead()
    {
        const QString path = placeholder("f.bin");
        startProvider(QStringLiteral("whole"));
        // This process is a provider too (it registered the root): its move stands, as the
        // program's move of a removed file to the trash does.
        const QString outside = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("outside")) + "/f.bin";
        QCOMPARE(::rename(QFile::encodeName(path).constData(), QFile::encodeName(outside).constData()), 0);

        for (const QString &program : { QStringLiteral(TLN_BINARY_DIR "/cloudfilter_reader"), QStringLiteral("cat") }) {
            QProcess *reader = start(program, { outside });
            QVERIFY(waitForEnd(reader));
            QVERIFY(reader->exitCode() != 0);
            // The reader reports its error on standard output and cat on standard error, so both
            // streams are joined.
            const QByteArray output = reader->readAllStandardOutput() + reader->readAllStandardError();
            QVERIFY(output.contains("Input/output error"));
        }
        QVERIFY(isUntouchedPlaceholder(outside));
        QVERIFY(filterLog().contains("outside every sync folder"));
    }

    void testAPlaceholderMovedIntoANewFolderHydrates_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("new folder") << "new";
        QTest::newRow("new folder in a new folder") << "new/deeper";
    }

    void testAPlaceholderMovedIntoANewFolderHydrates()
    {
        QFETCH(QString, folder);
        const QString path = placeholder("f.bin");
        startProvider(QStringLiteral("whole"));
        // For "new/deeper" this creates two levels at once, and the move follows directly.
        QVERIFY(QDir().mkpath(_root + "/" + folder));
        const QString moved = _root + "/" + folder + "/f.bin";
        QCOMPARE(::rename(QFile::encodeName(path).constData(), QFile::encodeName(moved).constData()), 0);
        // At once, before any scan could have seen the folder.
        QProcess *reader = startReader(moved);
        QVERIFY(waitForEnd(reader));
        QCOMPARE(reader->readAllStandardOutput(), readLine(expectedContent(FileSize)));

        // And a placeholder made in the new folder later on.
        const QString later = placeholder(folder + "/g.bin", 5000);
        QProcess *second = startReader(later);
        QVERIFY(waitForEnd(second));
        // The size is part of the printed line, so 5000 here cannot be confused with the first
        // file's 1048576.
        QCOMPARE(second->readAllStandardOutput(), readLine(expectedContent(5000)));
    }

    // The filter dies while a fetch writes and a reader waits. Its group lives on in the
    // provider: the reader gets an error instead of the half-written file, and the provider
    // starts a new filter that takes the group over.
    void testAReaderHeldWhenTheFilterDiesGetsAnError_data()
    {
        // SIGKILL cannot be caught, so that filter has no chance to answer the open it holds; the
        // new filter refuses it, and the last check looks for this in the log. The two ways of
        // ending give the reader different errors.
        QTest::addColumn<int>("signal");
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("killed") << SIGKILL << QByteArray("error: Input/output error\n");
        QTest::newRow("stopped") << SIGTERM << QByteArray("error: Resource temporarily unavailable\n");
    }

    void testAReaderHeldWhenTheFilterDiesGetsAnError()
    {
        QFETCH(int, signal);
        QFETCH(QByteArray, error);
        const QString path = placeholder("big.bin");
        QProcess *provider = startProvider(QStringLiteral("half"));
        QProcess *reader = startReader(path);
        QVERIFY(waitForLine(provider, "half"));
        QTRY_VERIFY2_WITH_TIMEOUT(isHeldInOpen(reader->processId()), qPrintable(filterLog()), 30000);
        // Taken before the kill, since the new filter is recognised by a different id and the
        // provider's log names the old one.
        const qint64 stopped = CloudFilter::runningFilterId();
        QVERIFY(stopped > 0);
        ::kill(pid_t(stopped), signal);

        QVERIFY(waitForEnd(reader));
        QCOMPARE(reader->exitCode(), 3); // its open failed: not one byte was read
        QCOMPARE(reader->readAllStandardOutput(), error);
        // An id above 0 alone could still be the old filter's, so it must differ too.
        QTRY_VERIFY_WITH_TIMEOUT(
            CloudFilter::runningFilterId() > 0 && CloudFilter::runningFilterId() != stopped, 30000);
        QVERIFY2(waitForLogged(provider, "Started a new cloud-files filter"), _logged[provider].constData());
        // Searches the text that waitForLogged() has stored, which works because this message
        // comes before the one waited for.
        QVERIFY(_logged[provider].contains(
            QStringLiteral("The cloud-files filter (process %1) stopped; starting a new one").arg(stopped).toUtf8()));
        QVERIFY(filterLog().contains("started with the watching group of the filter that stopped"));
        if (signal == SIGKILL)
            QVERIFY2(filterLog().contains("Refused 1 open(s) that the stopped filter held"), qPrintable(filterLog()));
    }

    // Right after the filter died, before a new one runs: an open waits in the group that the
    // provider kept, and the new filter serves it once the provider is back; it never reads the
    // empty stand-in, and an append never lands on it.
    void testOpensRightAfterTheFilterDiedAreGuarded_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("read") << "cat \"$0\"";
        QTest::newRow("append") << "printf line >> \"$0\"";
    }

    void testOpensRightAfterTheFilterDiedAreGuarded()
    {
        QFETCH(QString, script);
        const QString path = placeholder("f.txt", 4096);
        QProcess *provider = startProvider(QStringLiteral("whole"));
        const qint64 stopped = CloudFilter::runningFilterId();
        ::kill(pid_t(stopped), SIGKILL);
        // The shell must start after the old filter is really gone, or its open could still reach
        // that one.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(stopped)), 10000);

        QProcess *shell = start(QStringLiteral("sh"), { QStringLiteral("-c"), script, path });
        QVERIFY(waitForEnd(shell));
        const QByteArray output = shell->readAllStandardOutput();
        const QByteArray content = expectedContent(4096);
        const bool reads = script.startsWith(QLatin1String("cat"));
        // The open is delayed but succeeds, in contrast to an open that the dying filter already
        // held.
        QCOMPARE(shell->exitCode(), 0);
        QCOMPARE(output, reads ? content : QByteArray());
        // After the append the file has the 4096 fetched bytes plus "line", 4100 in all; "line"
        // alone would mean that the append hit an unfilled file.
        QCOMPARE(TLN::Test::readFile(path), reads ? content : content + "line");
        QVERIFY2(waitForLogged(provider, "Started a new cloud-files filter"), _logged[provider].constData());
    }

    void testAHeldOpenEndsWithAnError_data()
    {
        // A value of 0 keeps the default time-out, so that row ends through the signal; 1000 ms
        // appears in the log as 1 s.
        QTest::addColumn<bool>("interrupt");
        QTest::addColumn<int>("heldOpenTimeoutMs");
        QTest::addColumn<QString>("logged");
        QTest::newRow("interrupted by a signal") << true << 0 << "interrupted by a signal";
        QTest::newRow("nothing arrives within the time-out") << false << 1000 << "no content arrived within 1 s";
    }

    void testAHeldOpenEndsWithAnError()
    {
        QFETCH(bool, interrupt);
        QFETCH(int, heldOpenTimeoutMs);
        QFETCH(QString, logged);
        const QString path = placeholder("slow.bin");
        QProcess *provider = startProvider(QStringLiteral("stall"), heldOpenTimeoutMs);
        QProcess *reader = startReader(path);
        QVERIFY(waitForLine(provider, "stalled"));
        if (interrupt) {
            // The signal has to arrive while the open is held, or it would not interrupt anything.
            QTRY_VERIFY2_WITH_TIMEOUT(isHeldInOpen(reader->processId()), qPrintable(filterLog()), 30000);
            ::kill(pid_t(reader->processId()), SIGINT);
        }
        // Well before the default time-out of five minutes.
        QVERIFY(waitForEnd(reader));
        // Exit code 3 shows that the reader outlives SIGINT and reports the failed open itself;
        // its "interrupted" line follows the error.
        QCOMPARE(reader->exitCode(), 3);
        QCOMPARE(reader->readAllStandardOutput(),
            QByteArray("error: Input/output error\n") + (interrupt ? "interrupted\n" : ""));
        // The provider hears that nobody waits any more and may stop.
        QVERIFY(waitForLine(provider, "cancelled"));
        // Polled, because the reader may have its error before the placeholder is back in its
        // first state.
        QTRY_VERIFY_WITH_TIMEOUT(isUntouchedPlaceholder(path), 30000);
        QVERIFY2(filterLog().contains(logged), qPrintable(filterLog()));
    }
};

// The class is declared in a source file, so its moc output has to be included below for the
// Q_OBJECT parts to link.
TLN_TEST_MAIN(TestCloudFilter)
#include "tst_cloudfilter.moc"
