#include "durablewrites.h"
#include "testenvironment.h"

#include <QtTest>

#include <cerrno>

using namespace TLN;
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
        QObject context;
        QHash<QString, int> answers;
        const auto answer = [&answers](const QString &what) {
            return [&answers, what](int error) { answers.insert(what, error); };
        };
        writes.syncFileData(dir + "/a", &context, answer("a"));
        writes.syncFileData(dir + "/b", &context, answer("b"));
        writes.syncFileData(dir + "/missing", &context, answer("missing"));
        writes.syncFolder(dir, &context, answer("folder"));
        writes.syncFolder(dir, &context, answer("folder again"));
        writes.syncFolder(dir + "/no-folder", &context, answer("no folder"));
        QTRY_COMPARE(answers.size(), 6);
        QCOMPARE(answers.value("a"), 0);
        QCOMPARE(answers.value("b"), 0);
        QCOMPARE(answers.value("missing"), ENOENT);
        QCOMPARE(answers.value("folder"), 0);
        QCOMPARE(answers.value("folder again"), 0);
        QCOMPARE(answers.value("no folder"), ENOENT);

        // Asked for from an answer: the batch that answered has ended, the next one takes it.
        bool second = false;
        writes.syncFolder(dir, &context,
            [&](int) { writes.syncFolder(dir, &context, [&](int error) { second = error == 0; }); });
        QTRY_VERIFY(second);
    }

    // A job that is gone by the time the disk is done is not called back.
    void testForgetsGoneContext()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        DurableWrites writes;
        auto *gone = new QObject;
        QObject stays;
        bool goneCalled = false;
        bool staysCalled = false;
        writes.syncFolder(dir, gone, [&](int) { goneCalled = true; });
        writes.syncFolder(dir, &stays, [&](int) { staysCalled = true; });
        delete gone;
        QTRY_VERIFY(staysCalled);
        QVERIFY(!goneCalled);
    }
};

QTEST_GUILESS_MAIN(TestDurableWrites)
#include "tst_durablewrites.moc"
