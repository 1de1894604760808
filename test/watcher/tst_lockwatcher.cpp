/*
 * Checks that a LockWatcher reports a file once when nobody holds a lock on it any more, and then
 * forgets it. LockHolder runs a helper process that keeps a lock until its input is closed; the
 * cases add the files, call checkFiles() themselves and compare the spied paths. Two cases use a
 * missing file instead, which needs no helper.
 */
#include "lockwatcher.h"
#include "testenvironment.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;

namespace {

/// Another process that holds a lock on a file while it runs.
class LockHolder
{
public:
    // The lock has to be held by another process, because a process's own POSIX record locks do
    // not conflict with its requests. The constructor does not wait: call waitUntilLocked() before
    // relying on the lock.
    explicit LockHolder(const QString &path)
    {
        _process.start(QStringLiteral(TLN_BINARY_DIR "/tst_lockwatcher_lockhelper"), { path });
    }
    ~LockHolder() { release(); }

    bool waitUntilLocked()
    {
        return _process.waitForStarted(10000) && _process.waitForReadyRead(10000)
            && _process.readAll().startsWith("locked");
    }
    // Closing the input ends the helper's read loop, and its lock goes with the process. Killing
    // is the fallback. A second call returns at once, as when the destructor follows an explicit
    // release.
    void release()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.closeWriteChannel();
        if (!_process.waitForFinished(10000))
            _process.kill();
        _process.waitForFinished(10000);
    }

private:
    QProcess _process;
};

QStringList spiedPaths(const QSignalSpy &spy)
{
    QStringList paths;
    for (const auto &arguments : spy)
        paths.append(arguments.at(0).toString());
    // Sorted, so that the order in which files are checked does not matter.
    paths.sort();
    return paths;
}

} // namespace

class TestLockWatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void releasedLockIsReportedOnce()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("locks"));
        const QString file = dir + QStringLiteral("/open.docx");
        QVERIFY(Test::writeFile(file, "document"));
        LockHolder holder(file);
        QVERIFY(holder.waitUntilLocked());

        LockWatcher watcher;
        QSignalSpy unlocked(&watcher, &LockWatcher::fileUnlocked);
        watcher.addFile(file);
        // Adding the file twice must not lead to two reports later.
        watcher.addFile(file);
        watcher.checkFiles();
        watcher.checkFiles();
        QCOMPARE(unlocked.size(), 0);
        QVERIFY(watcher.contains(file));

        holder.release();
        watcher.checkFiles();
        QCOMPARE(spiedPaths(unlocked), QStringList { file });
        QVERIFY(!watcher.contains(file));
        watcher.checkFiles();
        QCOMPARE(unlocked.size(), 1);
    }

    void releasedLocksComeInOneCheck()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("locks"));
        QStringList files;
        std::vector<std::unique_ptr<LockHolder>> holders;
        for (const char *name : { "a.xlsx", "b.odt", "c.pptx" }) {
            files.append(dir + QLatin1Char('/') + QLatin1String(name));
            QVERIFY(Test::writeFile(files.last(), "x"));
            holders.push_back(std::make_unique<LockHolder>(files.last()));
            QVERIFY(holders.back()->waitUntilLocked());
        }
        // `files` now holds just the two to be released, already in sorted order.
        const QString stillLocked = files.takeLast();

        LockWatcher watcher;
        QSignalSpy unlocked(&watcher, &LockWatcher::fileUnlocked);
        for (const QString &file : std::as_const(files) + QStringList { stillLocked })
            watcher.addFile(file);
        holders[0]->release();
        holders[1]->release();
        watcher.checkFiles();
        QCOMPARE(spiedPaths(unlocked), files);
        QVERIFY(watcher.contains(stillLocked));
    }

    // A file that cannot be locked because it is gone must not stay in the list for ever.
    void missingFileCountsAsUnlocked()
    {
        LockWatcher watcher;
        QSignalSpy unlocked(&watcher, &LockWatcher::fileUnlocked);
        const QString missing
            = Test::TestEnvironment::makeTempDir(QStringLiteral("locks")) + QStringLiteral("/gone.docx");
        watcher.addFile(missing);
        watcher.checkFiles();
        watcher.checkFiles();
        QCOMPARE(spiedPaths(unlocked), QStringList { missing });
    }

    void theTimerChecksTheFiles()
    {
        LockWatcher watcher;
        QSignalSpy unlocked(&watcher, &LockWatcher::fileUnlocked);
        const QString missing
            = Test::TestEnvironment::makeTempDir(QStringLiteral("locks")) + QStringLiteral("/gone.docx");
        watcher.addFile(missing);
        auto *timer = watcher.findChild<QTimer *>();
        QVERIFY(timer);
        QCOMPARE(timer->interval(), 20000);
        QVERIFY(timer->isActive());
        // Fires the timer's signal directly instead of waiting its 20 seconds; the report comes
        // during the call.
        QMetaObject::invokeMethod(timer, "timeout");
        QCOMPARE(spiedPaths(unlocked), QStringList { missing });
    }
};

TLN_TEST_MAIN(TestLockWatcher)
#include "tst_lockwatcher.moc"
