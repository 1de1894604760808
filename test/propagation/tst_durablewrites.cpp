/*
 * Checks that DurableWrites carries out disk work in batches and answers each request through a
 * callback. The tests queue requests with a context object, then let QTRY macros run the event
 * loop until the expected answers are in, and only then look at results and files. Answers are
 * collected under a key of their own, so a lost or mixed-up one shows. Plain requests answer with
 * an errno value, 0 for success, while installations answer with an outcome and its details. Each
 * test works in a temporary folder and with a DurableWrites of its own.
 */
#include "durablewrites.h"
#include "filesystem.h"
#include "testenvironment.h"

#include <QtTest>

#include <cerrno>
#include <optional>

using namespace TLN;
using TLN::Test::readFile;
using TLN::Test::writeFile;

class TestDurableWrites : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every request is answered with its own result, also when several share a batch and a
    // folder, and those asked for while a batch runs are carried out by the next one.
    void testAnswersEveryRequest()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        QVERIFY(writeFile(dir + "/a", "A"));
        QVERIFY(writeFile(dir + "/b", "B"));
        DurableWrites writes;
        // Declared after the writes and so destroyed before them: an answer still due when a check
        // fails and the test returns has no context left to be called for.
        QObject context;
        QHash<QString, int> answers;
        // Makes a callback that files its result under a name. The name is copied, because the
        // parameter is gone when the answer comes; the hash is shared by reference.
        const auto answer = [&answers](const QString &what) {
            return [&answers, what](int error) { answers.insert(what, error); };
        };
        writes.syncFileData(dir + "/a", &context, answer("a"));
        writes.syncFileData(dir + "/b", &context, answer("b"));
        // Fails between requests that succeed, to show that its error stays with it and does not
        // spread over the batch.
        writes.syncFileData(dir + "/missing", &context, answer("missing"));
        writes.syncFolder(dir, &context, answer("folder"));
        // The same folder a second time: however often the disk is really synced, both callers
        // must hear of it.
        writes.syncFolder(dir, &context, answer("folder again"));
        writes.syncFolder(dir + "/no-folder", &context, answer("no folder"));
        // Keys are distinct, so six entries mean that six different requests were answered; a
        // repeated answer would not add to the count.
        QTRY_COMPARE(answers.size(), 6);
        QCOMPARE(answers.value("a"), 0);
        QCOMPARE(answers.value("b"), 0);
        QCOMPARE(answers.value("missing"), ENOENT);
        QCOMPARE(answers.value("folder"), 0);
        QCOMPARE(answers.value("folder again"), 0);
        QCOMPARE(answers.value("no folder"), ENOENT);

        // Asked for from an answer: the batch that answered has ended, the next one takes it.
        bool second = false;
        // The inner request is made while the outer answer is being delivered. The flag turns true
        // only if the inner one is answered, and with 0.
        writes.syncFolder(dir, &context,
            [&](int) { writes.syncFolder(dir, &context, [&](int error) { second = error == 0; }); });
        QTRY_VERIFY(second);
    }

    // A job that is gone by the time the disk is done is not called back.
    void testForgetsGoneContext()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        DurableWrites writes;
        // On the heap, so that it can be deleted while its request is pending.
        auto *gone = new QObject;
        QObject stays;
        bool goneCalled = false;
        bool staysCalled = false;
        writes.syncFolder(dir, gone, [&](int) { goneCalled = true; });
        // Marks the moment to look: once this later request for the same folder is answered, an
        // unset goneCalled means the other callback was dropped and is not just late.
        writes.syncFolder(dir, &stays, [&](int) { staysCalled = true; });
        // Deleted before the test returns to the event loop, which first runs again in the check
        // below.
        delete gone;
        QTRY_VERIFY(staysCalled);
        QVERIFY(!goneCalled);
    }

    // A new file is made only where nothing carries the name; the caller can tell that the file
    // it opens is the one made for it.
    void testCreatesOnlyNewFiles()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        QVERIFY(writeFile(dir + "/taken", "someone else's"));
        QVERIFY(writeFile(dir + "/other", "other"));
        DurableWrites writes;
        QObject context;
        QHash<QString, DurableWrites::CreatedFile> answers;
        // Covers a free name, a name in use and a missing parent folder. Each callback copies the
        // name, as the loop variable ends with its turn.
        for (const QString name : { "new", "taken", "no-folder/new" })
            writes.createNewFile(dir + '/' + name, &context,
                [&answers, name](const DurableWrites::CreatedFile &created) { answers.insert(name, created); });
        QTRY_COMPARE(answers.size(), 3);
        QCOMPARE(answers.value("new").error, 0);
        QCOMPARE(answers.value("taken").error, EEXIST);
        QCOMPARE(readFile(dir + "/taken"), QByteArray("someone else's"));
        // A missing parent folder is reported and not created on the way.
        QCOMPARE(answers.value("no-folder/new").error, ENOENT);

        QFile created(dir + "/new");
        // ExistingOnly makes the open fail where it would otherwise create a file, and Append
        // keeps WriteOnly from truncating. What opens here is thus the file as createNewFile()
        // left it.
        QVERIFY(created.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::ExistingOnly));
        QCOMPARE(created.size(), 0);
        // The answer is compared with an open descriptor and not with a path, since another file
        // could have taken the name in between.
        QVERIFY(answers.value("new").isOpenAs(int(created.handle())));
        QFile other(dir + "/other");
        QVERIFY(other.open(QIODevice::ReadOnly));
        QVERIFY(!answers.value("new").isOpenAs(int(other.handle())));
        // A failed creation matches no file, not even one that was really made.
        QVERIFY(!answers.value("taken").isOpenAs(int(created.handle())));
    }

    // The file goes in place only when its data is on disk and the file it replaces is as the
    // caller last saw it; otherwise both stay as they are.
    void testInstallsFile_data()
    {
        QTest::addColumn<QByteArray>("before"); // empty: no file stands there
        QTest::addColumn<bool>("mustBeUnchanged");
        QTest::addColumn<bool>("changedMeanwhile");
        QTest::addColumn<bool>("temporaryMissing");
        QTest::addColumn<bool>("folderInTheWay");
        QTest::addColumn<int>("outcome");
        QTest::newRow("new file") << QByteArray() << false << false << false << false
                                  << int(DurableWrites::Installed::Done);
        QTest::newRow("unchanged file replaced") << QByteArray("old") << true << false << false << false
                                                 << int(DurableWrites::Installed::Done);
        // The caller's knowledge is out of date here, so the newer content wins over the download.
        QTest::newRow("changed file kept") << QByteArray("old") << true << true << false << false
                                           << int(DurableWrites::Installed::TargetChanged);
        // The missing temporary file makes the step before the rename fail, so the target is not
        // touched.
        QTest::newRow("no data") << QByteArray() << false << false << true << false
                                 << int(DurableWrites::Installed::DataNotWritten);
        // No check for changes is asked for in this row, so the obstacle is met by the rename
        // itself and reported as its failure, not as TargetChanged.
        QTest::newRow("folder in the way") << QByteArray() << false << false << false << true
                                           << int(DurableWrites::Installed::RenameFailed);
    }

    void testInstallsFile()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, mustBeUnchanged);
        QFETCH(bool, changedMeanwhile);
        QFETCH(bool, temporaryMissing);
        QFETCH(bool, folderInTheWay);
        QFETCH(int, outcome);
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        const QString target = dir + "/file";
        const QString temporary = dir + "/.file.~1";
        if (!temporaryMissing)
            QVERIFY(writeFile(temporary, "downloaded"));
        if (folderInTheWay) {
            QVERIFY(QDir().mkpath(target));
            // With something inside, the folder could not be cleared away as an empty one either.
            QVERIFY(writeFile(target + "/inside", "x"));
        }
        DurableWrites::Installation installation;
        installation.temporaryFile = temporary;
        installation.target = target;
        installation.targetMustBeUnchanged = mustBeUnchanged;
        // Size and time are taken before the edit below, as a caller would have seen them earlier.
        // With no file there, both fields keep their defaults.
        if (!before.isEmpty()) {
            QVERIFY(writeFile(target, before));
            installation.previousSize = FileSystem::getSize(target);
            installation.previousModtime = FileSystem::getModTime(target);
        }
        if (changedMeanwhile) {
            QVERIFY(writeFile(target, "the user's edit"));
            // The edit may fall into the same second as the first write. Moving the time by ten
            // seconds makes it differ for certain, as the size does with 15 bytes against 3.
            QVERIFY(FileSystem::setModTime(target, installation.previousModtime + 10));
        }

        DurableWrites writes;
        QObject context;
        // Empty until the callback runs, which tells an answer that is still to come from one with
        // a default outcome.
        std::optional<DurableWrites::Installed> installed;
        writes.installFile(installation, &context,
            [&installed](const DurableWrites::Installed &answer) { installed = answer; });
        QTRY_VERIFY(installed.has_value());
        QCOMPARE(int(installed->outcome), outcome);
        if (outcome == DurableWrites::Installed::Done) {
            QCOMPARE(readFile(target), QByteArray("downloaded"));
            // The length of "downloaded". The answer carries the size of the installed file, so
            // the caller need not ask the disk again.
            QCOMPARE(installed->size, qint64(10));
            // The folder's result is reported apart from the outcome, so Done alone does not say
            // that the new name is on disk.
            QCOMPARE(installed->folderError, 0);
            QVERIFY(!QFile::exists(temporary));
            return;
        }
        // A failed installation leaves the downloaded data under its temporary name, where a later
        // attempt can use it.
        if (!temporaryMissing)
            QCOMPARE(readFile(temporary), QByteArray("downloaded"));
        if (changedMeanwhile)
            QCOMPARE(readFile(target), QByteArray("the user's edit"));
        if (outcome == DurableWrites::Installed::DataNotWritten)
            QCOMPARE(installed->error, ENOENT);
        if (outcome == DurableWrites::Installed::RenameFailed)
            QVERIFY(!installed->renameError.isEmpty());
    }

    // Many files of one batch, synced side by side, each answered with its own outcome.
    void testInstallsManyAtOnce()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        DurableWrites writes;
        QObject context;
        QHash<int, DurableWrites::Installed> answers;
        for (int i = 0; i < 20; ++i) {
            DurableWrites::Installation installation;
            installation.temporaryFile = dir + QStringLiteral("/.f%1.~1").arg(i);
            installation.target = dir + QStringLiteral("/f%1").arg(i);
            // File 7 gets no temporary file and must fail alone, with the 19 others installed
            // around it.
            if (i != 7) // one without data
                QVERIFY(writeFile(installation.temporaryFile, QByteArray::number(i)));
            writes.installFile(installation, &context,
                [&answers, i](const DurableWrites::Installed &answer) { answers.insert(i, answer); });
        }
        // Waiting for all 20 keys matters for the loop below: value() gives a default answer for a
        // missing key and would hide the gap.
        QTRY_COMPARE(answers.size(), 20);
        for (int i = 0; i < 20; ++i) {
            QCOMPARE(int(answers.value(i).outcome),
                int(i == 7 ? DurableWrites::Installed::DataNotWritten : DurableWrites::Installed::Done));
            if (i != 7)
                QCOMPARE(readFile(dir + QStringLiteral("/f%1").arg(i)), QByteArray::number(i));
        }
    }

    // New files put in place: never over anything that appeared at the target meanwhile, which
    // keeps its content, and the others asked for with it go in all the same.
    void testInstallsNewFilesNow_data()
    {
        QTest::addColumn<QString>("inTheWay"); // "", "file" or "folder"
        QTest::addColumn<int>("outcome");
        QTest::newRow("nothing there") << QString() << int(DurableWrites::Installed::Done);
        QTest::newRow("a file appeared") << QStringLiteral("file") << int(DurableWrites::Installed::TargetChanged);
        QTest::newRow("a folder appeared")
            << QStringLiteral("folder") << int(DurableWrites::Installed::TargetChanged);
    }

    void testInstallsNewFilesNow()
    {
        QFETCH(QString, inTheWay);
        QFETCH(int, outcome);
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        QList<DurableWrites::Installation> installations;
        // The middle one of three gets the obstacle, so that a request before it and one after it
        // show whether its failure stops the others.
        for (int i = 0; i < 3; ++i) {
            DurableWrites::Installation installation;
            installation.temporaryFile = dir + QStringLiteral("/.f%1.~1").arg(i);
            installation.target = dir + QStringLiteral("/f%1").arg(i);
            // Stricter than targetMustBeUnchanged: there is no earlier size or time to compare,
            // and whatever stands at the target refuses the file.
            installation.targetMustNotExist = true;
            QVERIFY(writeFile(installation.temporaryFile, "downloaded " + QByteArray::number(i)));
            installations.append(installation);
        }
        // Placed after the installations are described and before they are asked for, which stands
        // for something appearing in the meantime.
        const QString target = installations[1].target;
        if (inTheWay == QLatin1String("file"))
            QVERIFY(writeFile(target, "the user's own"));
        else if (inTheWay == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(target));

        DurableWrites writes;
        QObject context;
        QHash<int, DurableWrites::Installed> answers;
        for (int i = 0; i < 3; ++i) {
            writes.installFile(installations[i], &context,
                [&answers, i](const DurableWrites::Installed &answer) { answers.insert(i, answer); });
        }
        QTRY_COMPARE(answers.size(), 3);
        const QList<DurableWrites::Installed> installed = { answers.value(0), answers.value(1), answers.value(2) };
        QCOMPARE(int(installed[1].outcome), outcome);
        for (int i : { 0, 2 }) {
            QCOMPARE(int(installed[i].outcome), int(DurableWrites::Installed::Done));
            QCOMPARE(readFile(installations[i].target), "downloaded " + QByteArray::number(i));
            // "downloaded " and one digit make 12 bytes.
            QCOMPARE(installed[i].size, qint64(12));
            // The inode comes with the answer, and 0 would mean that none was read.
            QVERIFY(installed[i].inode != 0);
        }
        if (outcome == DurableWrites::Installed::Done) {
            QCOMPARE(readFile(target), QByteArray("downloaded 1"));
            return;
        }
        // Nothing of the download went over what stands there.
        QCOMPARE(readFile(installations[1].temporaryFile), QByteArray("downloaded 1"));
        // The obstacle must survive in its own kind: a file with its text, a folder still as a
        // folder.
        if (inTheWay == QLatin1String("file"))
            QCOMPARE(readFile(target), QByteArray("the user's own"));
        else
            QVERIFY(QFileInfo(target).isDir());
    }
};

// The callbacks need an event loop but no display, so an application object without a GUI is
// enough.
QTEST_GUILESS_MAIN(TestDurableWrites)
#include "tst_durablewrites.moc"
