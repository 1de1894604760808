/*
 * Runs a FolderWatcher on a temporary directory and checks which paths its signals carry for real
 * file operations. init() gives each case a fresh root; most cases then prepare files, call
 * startWatcher(), change something on disk and look into the _changed spy. Cases that expect an
 * absence or an exact count call settle() first, whose sentinel file marks the end of the earlier
 * events. A few cases build their own FolderWatcher and feed it paths by hand, so that the result
 * does not depend on kernel events. thread() reaches the platform thread, which can be held or
 * limited in its watches to force lost events and refused watches.
 */
#include "accountstate.h"
#include "folderwatcher.h"
#include "folderwatcher_linux.h"
#include "testenvironment.h"

#include "filesystem.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

using namespace TLN;

namespace {

// Keeps the order of emission and any repeats: countOf() counts the repeats, and the cases that
// compare whole lists depend on the order.
QStringList spiedPaths(const QSignalSpy &spy)
{
    QStringList paths;
    for (const auto &arguments : spy)
        paths.append(arguments.at(0).toString());
    return paths;
}

// `index` selects the emission and must be below spy.size(); the inner index 0 is the signal's
// first argument.
QSet<QString> spiedSet(const QSignalSpy &spy, int index)
{
    return spy.at(index).at(0).value<QSet<QString>>();
}

// Creates missing parents as well and also returns true when the directory is already there, so
// success does not prove that something new was made.
bool makeDir(const QString &path)
{
    return QDir().mkpath(path);
}

} // namespace

class TestFolderWatcher : public QObject
{
    Q_OBJECT

    QString _root; // ends with "/"
    // Declared before the spy: members are destroyed in reverse order, so the spy goes before the
    // object it listens to.
    std::unique_ptr<FolderWatcher> _watcher;
    std::unique_ptr<QSignalSpy> _changed;

    // The spy is connected before init(), so reports made while the watcher starts are caught too.
    // The wait for isReady() matters just as much: a file changed before the watches are in place
    // brings no event, and the case would then wait for a report that cannot come.
    void startWatcher(AccountState *accountState = nullptr)
    {
        _watcher = std::make_unique<FolderWatcher>(nullptr, accountState);
        _changed = std::make_unique<QSignalSpy>(_watcher.get(), &FolderWatcher::pathChanged);
        _watcher->init(_root);
        QTRY_VERIFY(_watcher->platformWatcher()->isReady());
    }

    // Needs a watcher made by startWatcher(); the pointer is dereferenced without a check.
    WatcherThread *thread() const { return _watcher->platformWatcher()->thread(); }

    /// Waits until `path` was reported.
    bool waitForPath(const QString &path)
    {
        // The list is searched before waiting, since the report may have arrived during an earlier
        // wait. A round ends at the next report of any path or after 100 ms, so with nothing
        // coming in the limit is 100 x 100 ms, about ten seconds.
        for (int round = 0; round < 100; ++round) {
            if (spiedPaths(*_changed).contains(path))
                return true;
            _changed->wait(100);
        }
        // Printing what did arrive tells a report under a different path from no report at all.
        qWarning() << "never reported:" << path << "reported:" << spiedPaths(*_changed);
        return false;
    }

    /// Events of one watch arrive in order: once a file made afterwards was reported, everything
    /// about what came before has been reported too.
    bool settle()
    {
        // Static, so that a sentinel name is not used twice. A name already in the spy would
        // satisfy waitForPath() at once and settle() would prove nothing.
        static int counter = 0;
        const QString sentinel = _root + QStringLiteral("sentinel%1").arg(++counter);
        return Test::writeFile(sentinel, "s") && waitForPath(sentinel);
    }

    int countOf(const QString &path) const { return int(spiedPaths(*_changed).count(path)); }

private Q_SLOTS:
    // With the slash at the end, `_root + "name"` is a complete path. The root itself is also
    // expected in this form when the watcher reports it.
    void init() { _root = Test::TestEnvironment::makeTempDir(QStringLiteral("watched")) + QLatin1Char('/'); }

    void cleanup()
    {
        _changed.reset();
        _watcher.reset();
    }

    // Creating, writing and closing one file brings several kernel events, which must end in a
    // single report. The count is taken after settle(), because a second report could still be on
    // its way when the first is seen.
    void savedFileIsReportedOnce()
    {
        QVERIFY(makeDir(_root + QStringLiteral("sub")));
        startWatcher();
        const QString file = _root + QStringLiteral("sub/report.txt");
        QVERIFY(Test::writeFile(file, "first"));
        QVERIFY(waitForPath(file));
        QVERIFY(settle());
        QCOMPARE(countOf(file), 1);
    }

    // For a rename into the tree the kernel names just the top directory. Everything below it has
    // to be found by listing, and the new directories need watches of their own.
    void treeMovedInIsReportedWithItsEntries()
    {
        const QString outside = Test::TestEnvironment::makeTempDir(QStringLiteral("outside"));
        QVERIFY(Test::writeFile(outside + QStringLiteral("/tree/a.txt"), "a"));
        QVERIFY(Test::writeFile(outside + QStringLiteral("/tree/deep/er/b.txt"), "b"));
        QVERIFY(Test::writeFile(outside + QStringLiteral("/tree/.hidden"), "h"));
        QVERIFY(Test::writeFile(outside + QStringLiteral("/tree/.hiddendir/c.txt"), "c"));
        startWatcher();

        QVERIFY(QDir().rename(outside + QStringLiteral("/tree"), _root + QStringLiteral("tree")));
        QVERIFY(waitForPath(_root + QStringLiteral("tree")));
        QVERIFY(settle());
        const QStringList reported = spiedPaths(*_changed);
        for (const char *entry : { "tree/a.txt", "tree/deep", "tree/deep/er", "tree/deep/er/b.txt" })
            QVERIFY2(reported.contains(_root + QLatin1String(entry)), entry);
        // The listing leaves hidden entries out, while a later event inside a hidden directory is
        // reported, as the end of this case shows. The two behaviours must not be mixed up.
        QVERIFY(!reported.contains(_root + QStringLiteral("tree/.hidden")));
        QVERIFY(!reported.contains(_root + QStringLiteral("tree/.hiddendir/c.txt")));

        // The moved-in directories are watched now, hidden ones too.
        QVERIFY(Test::writeFile(_root + QStringLiteral("tree/deep/er/new.txt"), "n"));
        QVERIFY(waitForPath(_root + QStringLiteral("tree/deep/er/new.txt")));
        QVERIFY(Test::writeFile(_root + QStringLiteral("tree/.hiddendir/d.txt"), "d"));
        QVERIFY(waitForPath(_root + QStringLiteral("tree/.hiddendir/d.txt")));
    }

    // An inotify watch belongs to the directory itself and not to its name, so it goes on
    // delivering events after a rename. The watcher has to translate those events to the new path,
    // for subdirectories such as "inner" too.
    void renamedDirectoryReportsItsNewPaths()
    {
        QVERIFY(Test::writeFile(_root + QStringLiteral("old/inner/f.txt"), "f"));
        startWatcher();
        QVERIFY(QDir().rename(_root + QStringLiteral("old"), _root + QStringLiteral("new")));
        QVERIFY(waitForPath(_root + QStringLiteral("new")));
        // No wait here: by the time the new name was reported, the old one must have been as well.
        QVERIFY(spiedPaths(*_changed).contains(_root + QStringLiteral("old")));

        // The rename rightly reported "old". Without clearing the spy, the loop below would
        // stumble over that report.
        _changed->clear();
        QVERIFY(Test::writeFile(_root + QStringLiteral("new/inner/f.txt"), "changed"));
        QVERIFY(waitForPath(_root + QStringLiteral("new/inner/f.txt")));
        QVERIFY(settle());
        for (const QString &path : spiedPaths(*_changed))
            QVERIFY2(!path.startsWith(_root + QStringLiteral("old")), qPrintable(path));
    }

    // The kernel keeps watching a directory that leaves the tree. If the watcher kept those
    // watches, the writes made outside would show up as changes below the former path "leaving/".
    void directoryMovedOutIsNoLongerWatched()
    {
        QVERIFY(Test::writeFile(_root + QStringLiteral("leaving/inner/f.txt"), "f"));
        const QString outside = Test::TestEnvironment::makeTempDir(QStringLiteral("away"));
        startWatcher();
        QVERIFY(QDir().rename(_root + QStringLiteral("leaving"), outside + QStringLiteral("/leaving")));
        // The move must have been handled before the writes outside start; otherwise their events
        // could rightly still count for the old place.
        QVERIFY(waitForPath(_root + QStringLiteral("leaving")));
        QVERIFY(Test::writeFile(outside + QStringLiteral("/leaving/inner/f.txt"), "changed outside"));
        QVERIFY(Test::writeFile(outside + QStringLiteral("/leaving/g.txt"), "g"));
        QVERIFY(settle());
        // The slash in the prefix matters: "leaving" itself is an expected report, and just paths
        // below it are wrong.
        for (const QString &path : spiedPaths(*_changed))
            QVERIFY2(!path.startsWith(_root + QStringLiteral("leaving/")), qPrintable(path));
    }

    // A removed directory cannot be listed any more, so "dir/inside.txt" has to be reported from
    // its own event. waitForPath() searches all reports so far, so the order of the last two waits
    // does not matter.
    void removalIsReported()
    {
        QVERIFY(Test::writeFile(_root + QStringLiteral("gone.txt"), "g"));
        QVERIFY(Test::writeFile(_root + QStringLiteral("dir/inside.txt"), "i"));
        startWatcher();
        QVERIFY(QFile::remove(_root + QStringLiteral("gone.txt")));
        QVERIFY(waitForPath(_root + QStringLiteral("gone.txt")));
        QVERIFY(QDir(_root + QStringLiteral("dir")).removeRecursively());
        QVERIFY(waitForPath(_root + QStringLiteral("dir")));
        QVERIFY(waitForPath(_root + QStringLiteral("dir/inside.txt")));
    }

    // Changing the time or the mode of a directory changes no content, and a report would cause
    // needless work. The case covers a directory, a nested one and the root; settle() itself adds
    // a file to the root and still must not get the root reported.
    void touchedDirectoryReportsNothing()
    {
        QVERIFY(makeDir(_root + QStringLiteral("dir/sub")));
        startWatcher();
        const QString dir = _root + QStringLiteral("dir");
        QVERIFY(FileSystem::setModTime(dir, FileSystem::getModTime(dir) - 100));
        QVERIFY(::chmod(QFile::encodeName(dir + QStringLiteral("/sub")).constData(), 0700) == 0);
        QVERIFY(FileSystem::setModTime(_root, FileSystem::getModTime(_root) - 100));
        QVERIFY(settle());
        QCOMPARE(countOf(dir), 0);
        QCOMPARE(countOf(dir + QStringLiteral("/sub")), 0);
        QCOMPARE(countOf(_root), 0);
    }

    // The counterpart for files: here a new modification time alone, with the same content, has to
    // be reported.
    void touchedFileIsReported()
    {
        const QString file = _root + QStringLiteral("file.txt");
        QVERIFY(Test::writeFile(file, "f"));
        startWatcher();
        QVERIFY(FileSystem::setModTime(file, FileSystem::getModTime(file) - 100));
        QVERIFY(waitForPath(file));
    }

    void lockFilesAreBatched_data()
    {
        QTest::addColumn<bool>("lockingAvailable");
        QTest::newRow("server locks files") << true;
        QTest::newRow("server without locking") << false;
    }

    // The lock files "~$report.docx" and ".~lock.notes.odt#" must be traced to report.docx and
    // notes.odt. Imposed locks are signalled in both rows; the release is signalled only if the
    // account's server offers locking.
    void lockFilesAreBatched()
    {
        QFETCH(bool, lockingAvailable);
        auto account = Account::create();
        if (lockingAvailable)
            account->setCapabilities(
                { { QStringLiteral("files"), QVariantMap { { QStringLiteral("locking"), "1.0" } } } });
        const AccountStatePtr accountState(new AccountState(account));

        const QString word = _root + QStringLiteral("report.docx");
        const QString writer = _root + QStringLiteral("notes.odt");
        QVERIFY(Test::writeFile(word, "w"));
        QVERIFY(Test::writeFile(writer, "o"));
        startWatcher(accountState.data());
        QSignalSpy imposed(_watcher.get(), &FolderWatcher::filesLockImposed);
        QSignalSpy found(_watcher.get(), &FolderWatcher::lockedFilesFound);
        QSignalSpy released(_watcher.get(), &FolderWatcher::filesLockReleased);

        const QString wordLock = _root + QStringLiteral("~$report.docx");
        const QString writerLock = _root + QStringLiteral(".~lock.notes.odt#");
        QVERIFY(Test::writeFile(wordLock, "lock"));
        QVERIFY(Test::writeFile(writerLock, "lock"));
        QVERIFY(imposed.wait(5000));
        QVERIFY(waitForPath(writerLock));
        if (imposed.size() == 1 && spiedSet(imposed, 0).size() == 1)
            QVERIFY(imposed.wait(5000)); // the two files came more than a debounce apart
        // One signal with both documents and two signals with one each are equally right,
        // depending on timing, so the union of all sets is compared.
        QSet<QString> documents;
        for (int i = 0; i < imposed.size(); ++i)
            documents += spiedSet(imposed, i);
        QCOMPARE(documents, (QSet<QString> { word, writer }));
        QCOMPARE(found.size(), imposed.size());
        QCOMPARE(spiedSet(found, 0), spiedSet(imposed, 0));

        QVERIFY(QFile::remove(wordLock));
        QVERIFY(waitForPath(wordLock));
        if (lockingAvailable) {
            QVERIFY(released.wait(5000));
            // Just the first lock file was removed, so notes.odt must not appear here.
            QCOMPARE(spiedSet(released, 0), QSet<QString> { word });
        } else {
            // settle() shows that the removal has been processed, which alone does not rule out a
            // signal still held back by the debounce.
            QVERIFY(settle());
            QTest::qWait(600); // one debounce interval: nothing may follow
            QCOMPARE(released.size(), 0);
        }
    }

    // This watcher has no init(), so the two calls by hand are its whole input. They follow each
    // other directly and fall into one debounce, which must give one signal with both documents.
    void lockFilesWithinTheDebounceComeTogether()
    {
        QVERIFY(Test::writeFile(_root + QStringLiteral("a.docx"), "a"));
        QVERIFY(Test::writeFile(_root + QStringLiteral("b.xlsx"), "b"));
        FolderWatcher watcher;
        QSignalSpy imposed(&watcher, &FolderWatcher::filesLockImposed);
        QVERIFY(Test::writeFile(_root + QStringLiteral("~$a.docx"), "l"));
        QVERIFY(Test::writeFile(_root + QStringLiteral("~$b.xlsx"), "l"));
        watcher.changeDetected(QStringList { _root + QStringLiteral("~$a.docx") });
        watcher.changeDetected(QStringList { _root + QStringLiteral("~$b.xlsx") });
        QVERIFY(imposed.wait(5000));
        QCOMPARE(imposed.size(), 1);
        QCOMPARE(spiedSet(imposed, 0),
            (QSet<QString> { _root + QStringLiteral("a.docx"), _root + QStringLiteral("b.xlsx") }));
    }

    // A set is dropped when it equals the one just before it, in whatever order, within a second.
    // Traced: {a, b} gives 2 reports, {b, a} none, {a} one more for 3, and {a, b} two more for 5,
    // because {a} came in between. After 1.1 seconds the same set counts again, for 7.
    void duplicatesWithinASecondAreDropped()
    {
        FolderWatcher watcher;
        watcher.init(_root);
        QSignalSpy changed(&watcher, &FolderWatcher::pathChanged);
        const QStringList set { _root + QStringLiteral("a"), _root + QStringLiteral("b") };
        watcher.changeDetected(set);
        watcher.changeDetected(QStringList { set.at(1), set.at(0) }); // the same set
        QCOMPARE(spiedPaths(changed), set);

        watcher.changeDetected(QStringList { set.at(0) }); // another set
        QCOMPARE(changed.size(), 3);
        watcher.changeDetected(set);
        QCOMPARE(changed.size(), 5);

        QTest::qWait(1100);
        watcher.changeDetected(set);
        QCOMPARE(changed.size(), 7);
    }

    // Empty strings before and after a real path are dropped one by one; the rest of the list
    // still goes through.
    void emptyPathsAreNeverReported()
    {
        FolderWatcher watcher;
        watcher.init(_root);
        QSignalSpy changed(&watcher, &FolderWatcher::pathChanged);
        watcher.changeDetected(QStringList { QString(), _root + QStringLiteral("x"), QString() });
        QCOMPARE(spiedPaths(changed), QStringList { _root + QStringLiteral("x") });
    }

    // A directory passed in by hand is reported together with what lies below it, except for the
    // hidden subtree. The signals come during the call, so no wait is needed; sorting removes the
    // dependence on the listing order.
    void directoryGivenByHandListsItsEntries()
    {
        QVERIFY(Test::writeFile(_root + QStringLiteral("d/e/f.txt"), "f"));
        QVERIFY(Test::writeFile(_root + QStringLiteral("d/.hidden/g.txt"), "g"));
        FolderWatcher watcher;
        watcher.init(_root);
        QSignalSpy changed(&watcher, &FolderWatcher::pathChanged);
        watcher.slotLockFileDetectedExternally(_root + QStringLiteral("d"));
        QStringList reported = spiedPaths(changed);
        reported.sort();
        QCOMPARE(reported,
            (QStringList {
                _root + QStringLiteral("d"), _root + QStringLiteral("d/e"), _root + QStringLiteral("d/e/f.txt") }));
    }

    void selfTestPasses_data()
    {
        QTest::addColumn<bool>("fileExists");
        QTest::newRow("new file") << false;
        QTest::newRow("existing file") << true;
    }

    void selfTestPasses()
    {
        QFETCH(bool, fileExists);
        const QString testFile = _root + QStringLiteral(".corvathsync.log");
        if (fileExists) {
            QVERIFY(Test::writeFile(testFile, ""));
            // A fixed old time makes the effect of the self-test exact: 1000000000 must become
            // 1000000001 below, a step of one second.
            QVERIFY(FileSystem::setModTime(testFile, 1000000000));
        }
        // Started after the file was made, so that the report awaited below comes from the
        // self-test and not from the preparation.
        startWatcher();
        QSignalSpy unreliable(_watcher.get(), &FolderWatcher::becameUnreliable);
        _watcher->startNotificationTest(testFile);
        QVERIFY(waitForPath(testFile));
        QVERIFY(!_watcher->isNotificationTestPending());
        QVERIFY(QFile::exists(testFile));
        if (fileExists)
            QCOMPARE(FileSystem::getModTime(testFile), 1000000001);
        QVERIFY(_watcher->isReliable());
        QCOMPARE(unreliable.size(), 0);
    }

    // Holding the thread keeps the test file's event from arriving. The timeout is shortened
    // before the test starts, since otherwise the case would wait for the normal one.
    void selfTestWithoutNotificationMakesTheWatcherUnreliable()
    {
        startWatcher();
        QSignalSpy unreliable(_watcher.get(), &FolderWatcher::becameUnreliable);
        thread()->setHeld(true);
        _watcher->setNotificationTestTimeout(std::chrono::milliseconds(200));
        _watcher->startNotificationTest(_root + QStringLiteral(".corvathsync.log"));
        QVERIFY(unreliable.wait(5000));
        QCOMPARE(unreliable.at(0).at(0).toString(), QStringLiteral("The watcher did not receive a test notification."));
        QVERIFY(!_watcher->isReliable());
        QVERIFY(!_watcher->isNotificationTestPending());
    }

    // While the thread is held nobody empties the kernel's queue. With a queue of 16384, for
    // example, 16384 / 2 + 1000 = 9192 files bring at least 18384 events, so the queue overflows.
    void overflowReportsLostChangesAndTheRoot()
    {
        bool ok = false;
        const int queueSize
            = QString::fromLatin1(Test::readFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events")).trimmed())
                  .toInt(&ok);
        if (!ok || queueSize > 200000)
            QSKIP("the event queue is too large to flood quickly here");
        QVERIFY(makeDir(_root + QStringLiteral("before")));
        startWatcher();
        QSignalSpy lost(_watcher.get(), &FolderWatcher::lostChanges);
        thread()->setHeld(true);
        // Each new file in a watched directory brings at least a creation and a close: more
        // events than the queue holds.
        const int files = queueSize / 2 + 1000;
        for (int i = 0; i < files; ++i)
            QVERIFY(Test::writeFile(_root + QStringLiteral("f%1").arg(i), ""));
        // Made after the flood, so the events for these directories and for the rename are lost.
        // The watcher can learn of them just by looking through the tree again.
        QVERIFY(makeDir(_root + QStringLiteral("made/while/lost")));
        QVERIFY(QDir().rename(_root + QStringLiteral("before"), _root + QStringLiteral("after")));
        thread()->setHeld(false);

        QVERIFY(lost.wait(10000));
        QVERIFY(waitForPath(_root));
        // Not expanded into the tree on this thread: the root alone stands for everything.
        QVERIFY(!spiedPaths(*_changed).contains(_root + QStringLiteral("f0")));
        // Directories made while changes were lost are watched afterwards.
        const QString late = _root + QStringLiteral("made/while/lost/late.txt");
        QVERIFY(Test::writeFile(late, "l"));
        QVERIFY(waitForPath(late));
        // A directory renamed while changes were lost reports under its new name.
        QVERIFY(Test::writeFile(_root + QStringLiteral("after/moved.txt"), "m"));
        QVERIFY(waitForPath(_root + QStringLiteral("after/moved.txt")));
        QVERIFY(!spiedPaths(*_changed).contains(_root + QStringLiteral("before/moved.txt")));
        QVERIFY(_watcher->isReliable());
    }

    void refusedWatchMakesTheWatcherUnreliable()
    {
        startWatcher();
        QSignalSpy unreliable(_watcher.get(), &FolderWatcher::becameUnreliable);
        // With the limit at the present count, the next watch is refused, whatever the machine's
        // real limit is.
        thread()->setWatchLimit(thread()->watchCount());
        // Both levels exist before the watcher hears of the first: "two" made after the refused
        // watch of "one" could rightly never be seen.
        thread()->setHeld(true);
        QVERIFY(makeDir(_root + QStringLiteral("one/two")));
        thread()->setHeld(false);
        QVERIFY(unreliable.wait(5000));
        QVERIFY(unreliable.at(0).at(0).toString().contains(QStringLiteral("fs.inotify.max_user_watches")));
        QVERIFY(!_watcher->isReliable());
        // What could still be seen is reported.
        QVERIFY(waitForPath(_root + QStringLiteral("one")));
        QVERIFY(waitForPath(_root + QStringLiteral("one/two")));
        QVERIFY(makeDir(_root + QStringLiteral("three")));
        QVERIFY(settle());
        // "three" needs a refused watch too, but the loss of reliability is announced once.
        QCOMPARE(unreliable.size(), 1);
    }

    // Stopping must work in each state of the thread. The hundred directories give it something to
    // do at the start, so the short-lived watchers in the loop may be destroyed while it is still
    // setting up.
    void stopReturnsPromptly()
    {
        for (int i = 0; i < 50; ++i)
            QVERIFY(makeDir(_root + QStringLiteral("d%1/e").arg(i)));
        // Destroyed while waiting for events, while held, and right after starting.
        startWatcher();
        _watcher.reset();
        startWatcher();
        thread()->setHeld(true);
        _watcher.reset();
        for (int i = 0; i < 20; ++i) {
            FolderWatcher watcher;
            watcher.init(_root);
        }
    }

    // With the root gone there is nothing left to watch, so the watcher has to look for its
    // return. meanwhile.txt may be written before the new watch exists, which is why lostChanges
    // is expected; later.txt then proves that the new watch works.
    void rootThatGoesAwayIsReportedAndWatchedWhenBack()
    {
        const QString root = Test::TestEnvironment::makeTempDir(QStringLiteral("vanishing"));
        // The helpers work on _root, so this case points it to a directory that it may delete.
        _root = root + QLatin1Char('/');
        startWatcher();
        QSignalSpy lost(_watcher.get(), &FolderWatcher::lostChanges);
        QVERIFY(QDir(root).removeRecursively());
        QVERIFY(waitForPath(_root));

        // Tried again every two seconds; once back, what happened meanwhile counts as lost.
        QVERIFY(makeDir(root));
        QVERIFY(Test::writeFile(_root + QStringLiteral("meanwhile.txt"), "m"));
        QVERIFY(lost.wait(10000));
        const QString later = _root + QStringLiteral("later.txt");
        QVERIFY(Test::writeFile(later, "l"));
        QVERIFY(waitForPath(later));
    }
};

TLN_TEST_MAIN(TestFolderWatcher)
#include "tst_folderwatcher.moc"
