#include "progressdispatcher.h"
#include "syncoptions.h"
#include "syncresult.h"
#include "testenvironment.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using namespace LowSyncEnums;

namespace {
SyncFileItemPtr makeItem(int instruction, SyncFileItem::Direction direction,
    SyncFileItem::Status status = SyncFileItem::Success, ItemType type = ItemTypeFile, qint64 size = 0)
{
    auto item = SyncFileItemPtr::create();
    item->_file = QStringLiteral("f%1").arg(instruction);
    item->_instruction = instruction;
    item->_direction = direction;
    item->_status = status;
    item->_type = type;
    item->_size = size;
    return item;
}
} // namespace

class TestSyncResult : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void optionDefaults()
    {
        const SyncOptions o;
        QCOMPARE(o._newBigFolderSizeLimit, qint64(-1));
        QCOMPARE(o._initialChunkSize, qint64(104857600));
        QCOMPARE(o.minChunkSize(), qint64(5000000));
        QCOMPARE(o.maxChunkSize(), qint64(5000000000LL));
        QCOMPARE(o._targetChunkUploadDuration, qint64(60000));
        QCOMPARE(o._parallelNetworkJobs, 6);
        QVERIFY(!o.fileRegex().isValid());
        QVERIFY(o._vfs);
        QCOMPARE(o._vfs->mode(), Vfs::Off);
    }

    void environmentOverrides_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QByteArray>("parallel");
        QTest::addColumn<qint64>("expectedChunk");
        QTest::addColumn<int>("expectedParallel");
        QTest::newRow("numbers") << QByteArray("2000000") << QByteArray("3") << qint64(2000000) << 3;
        QTest::newRow("not numbers") << QByteArray("abc") << QByteArray("abc") << qint64(0) << 6;
        QTest::newRow("octal-looking parallel") << QByteArray() << QByteArray("010") << qint64(104857600) << 10;
        QTest::newRow("zero parallel") << QByteArray() << QByteArray("0") << qint64(104857600) << 6;
    }
    void environmentOverrides()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QByteArray, parallel);
        qputenv("PELLION_CHUNK_SIZE", chunk);
        qputenv("PELLION_MAX_PARALLEL", parallel);
        SyncOptions o;
        o.fillFromEnvironmentVariables();
        qunsetenv("PELLION_CHUNK_SIZE");
        qunsetenv("PELLION_MAX_PARALLEL");
        QTEST(o._initialChunkSize, "expectedChunk");
        QTEST(o._parallelNetworkJobs, "expectedParallel");
    }

    void chunkRange()
    {
        SyncOptions o;
        o.setMaxChunkSize(10);
        QCOMPARE(o.maxChunkSize(), qint64(5000000));
        SyncOptions p;
        p.setMinChunkSize(10);
        QCOMPARE(p.minChunkSize(), qint64(5000000));

        SyncOptions q;
        q.setMaxChunkSize(104857600);
        q.setMinChunkSize(5242880);
        QCOMPARE(q.minChunkSize(), qint64(5242880));
        QCOMPARE(q.maxChunkSize(), qint64(104857600));
        q._initialChunkSize = 200000000;
        q.verifyChunkSizes();
        QCOMPARE(q.maxChunkSize(), qint64(200000000));
    }

    void filePattern()
    {
        SyncOptions o;
        o.setFilePattern(QStringLiteral("a.*\\.txt"));
        QVERIFY(o.fileRegex().match(QStringLiteral("dir/abc.txt")).hasMatch());
        QVERIFY(!o.fileRegex().match(QStringLiteral("dir/xabc.txt")).hasMatch());
    }

    void statusStrings()
    {
        SyncResult r;
        r.setStatus(SyncResult::Problem);
        QCOMPARE(r.statusString(), QStringLiteral("Success, some files were ignored."));
        QVERIFY(r.syncTime().isValid());
        r.setStatus(SyncResult::SyncAbortRequested);
        QCOMPARE(r.statusString(), QStringLiteral("Sync request cancelled"));
    }

    void counting()
    {
        SyncResult r;
        r.setFolder(QStringLiteral("alias"));
        r.processCompletedItem(makeItem(LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up));
        QCOMPARE(r.numNewItems(), 0); // the user's own upload
        const auto downloaded = makeItem(LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down);
        r.processCompletedItem(downloaded);
        r.processCompletedItem(makeItem(LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down));
        QCOMPARE(r.numNewItems(), 2);
        QCOMPARE(r.firstItemNew(), downloaded);
        r.processCompletedItem(makeItem(LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::Down));
        r.processCompletedItem(makeItem(LOWSYNC_INSTRUCTION_RENAME, SyncFileItem::Down));
        r.processCompletedItem(makeItem(LOWSYNC_INSTRUCTION_SYNC, SyncFileItem::Down));
        QCOMPARE(r.numRemovedItems(), 1);
        QCOMPARE(r.numRenamedItems(), 1);
        QCOMPARE(r.numUpdatedItems(), 1);

        auto failed = makeItem(LOWSYNC_INSTRUCTION_SYNC, SyncFileItem::Up, SyncFileItem::NormalError);
        failed->_errorString = QStringLiteral("boom");
        r.processCompletedItem(failed);
        QCOMPARE(r.numErrorItems(), 1);
        QCOMPARE(r.errorString(), QStringLiteral("f64: boom"));
        QVERIFY(r.foundFilesNotSynced());

        r.processCompletedItem(makeItem(LOWSYNC_INSTRUCTION_CONFLICT, SyncFileItem::Down, SyncFileItem::Conflict));
        r.processCompletedItem(makeItem(LOWSYNC_INSTRUCTION_NONE, SyncFileItem::None, SyncFileItem::Conflict));
        QCOMPARE(r.numNewConflictItems(), 1);
        QCOMPARE(r.numOldConflictItems(), 1);
        QVERIFY(r.hasUnresolvedConflicts());

        r.processCompletedItem(makeItem(LOWSYNC_INSTRUCTION_SYNC, SyncFileItem::Down, SyncFileItem::FileLocked));
        QVERIFY(r.hasLockedFiles());

        r.reset();
        QCOMPARE(r.folder(), QString());
        QCOMPARE(r.numNewItems(), 0);
    }

    void ignoredSoftErrorOnlyMarksNotSynced()
    {
        SyncResult r;
        r.processCompletedItem(makeItem(LOWSYNC_INSTRUCTION_IGNORE, SyncFileItem::Down, SyncFileItem::SoftError));
        QVERIFY(r.foundFilesNotSynced());
        QCOMPARE(r.numNewItems() + r.numUpdatedItems() + r.numErrorItems(), 0);
    }

    void directoryChangesFolderStructure()
    {
        SyncResult r;
        r.processCompletedItem(
            makeItem(LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Up, SyncFileItem::Success, ItemTypeDirectory));
        QVERIFY(r.folderStructureWasChanged());
    }

    void progressTotals()
    {
        ProgressInfo info;
        info.adjustTotalsForFile(
            *makeItem(LOWSYNC_INSTRUCTION_IGNORE, SyncFileItem::Down, SyncFileItem::NoStatus, ItemTypeFile, 100));
        info.adjustTotalsForFile(
            *makeItem(LOWSYNC_INSTRUCTION_ERROR, SyncFileItem::Down, SyncFileItem::NoStatus, ItemTypeFile, 100));
        info.adjustTotalsForFile(*makeItem(
            LOWSYNC_INSTRUCTION_UPDATE_METADATA, SyncFileItem::Down, SyncFileItem::NoStatus, ItemTypeFile, 100));
        QCOMPARE(info.totalFiles(), qint64(0));
        info.adjustTotalsForFile(
            *makeItem(LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::Down, SyncFileItem::NoStatus, ItemTypeFile, 100));
        info.adjustTotalsForFile(
            *makeItem(LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down, SyncFileItem::NoStatus, ItemTypeDirectory, 100));
        info.adjustTotalsForFile(
            *makeItem(LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down, SyncFileItem::NoStatus, ItemTypeVirtualFile, 100));
        QCOMPARE(info.totalFiles(), qint64(3));
        QCOMPARE(info.totalSize(), qint64(0));

        const auto upload
            = makeItem(LOWSYNC_INSTRUCTION_SYNC, SyncFileItem::Up, SyncFileItem::NoStatus, ItemTypeFile, 1000);
        info.adjustTotalsForFile(*upload);
        QCOMPARE(info.totalSize(), qint64(1000));
        info.setProgressItem(*upload, 5000);
        QCOMPARE(info.completedSize(), qint64(1000));
        QCOMPARE(info.currentFile(), qint64(1));
        info.setProgressComplete(*upload);
        QCOMPARE(info.completedFiles(), qint64(1));
        QCOMPARE(info.completedSize(), qint64(1000));

        auto many = makeItem(LOWSYNC_INSTRUCTION_REMOVE, SyncFileItem::Down);
        many->_affectedItems = 5;
        info.setProgressComplete(*many);
        QCOMPARE(info.completedFiles(), info.totalFiles());

        // Copies carry the counters.
        const ProgressInfo copy(info);
        QCOMPARE(copy.completedFiles(), info.completedFiles());
    }

    void progressOfItemsInFlight()
    {
        ProgressInfo info;
        auto a = makeItem(LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down, SyncFileItem::NoStatus, ItemTypeFile, 1000);
        a->_file = QStringLiteral("a");
        auto b = makeItem(LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down, SyncFileItem::NoStatus, ItemTypeFile, 2000);
        b->_file = QStringLiteral("b");
        info.adjustTotalsForFile(*a);
        info.adjustTotalsForFile(*b);

        info.setProgressItem(*a, 300);
        info.setProgressItem(*b, 500);
        QCOMPARE(info.completedSize(), qint64(800));
        // A later report replaces the item's bytes instead of adding to them.
        info.setProgressItem(*a, 600);
        QCOMPARE(info.completedSize(), qint64(1100));
        // An item that turns into a case clash no longer counts its bytes.
        b->_instruction = LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT;
        info.setProgressItem(*b, 700);
        QCOMPARE(info.completedSize(), qint64(600));
        b->_instruction = LOWSYNC_INSTRUCTION_NEW;
        info.setProgressItem(*b, 900);
        QCOMPARE(info.completedSize(), qint64(1500));
        // A finished item counts whole, and its bytes in flight no longer.
        info.setProgressComplete(*a);
        QCOMPARE(info.completedSize(), qint64(1900));
        info.setProgressComplete(*b);
        QCOMPARE(info.completedSize(), qint64(3000));
        QVERIFY(info._currentItems.isEmpty());
        QCOMPARE(ProgressInfo(info).completedSize(), info.completedSize());

        info.reset();
        info.adjustTotalsForFile(*b);
        info.setProgressItem(*b, 100);
        QCOMPARE(info.completedSize(), qint64(100));
    }

    void optimisticEta()
    {
        ProgressInfo info;
        for (int i = 0; i < 20; ++i)
            info.adjustTotalsForFile(
                *makeItem(LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down, SyncFileItem::NoStatus, ItemTypeFile, 200000));
        QCOMPARE(info.totalSize(), qint64(4000000));
        QCOMPARE(info.optimisticEta(), quint64(4000));
        // Without any transfer yet there is no file rate and no byte total ETA part.
        QCOMPARE(info.totalProgress().estimatedBandwidth, qint64(0));
    }

    void progressTexts()
    {
        QCOMPARE(Progress::asResultString(*makeItem(LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT, SyncFileItem::Down)),
            QStringLiteral("Server version downloaded, copied changed local file into case conflict conflict file"));
        QCOMPARE(Progress::asActionString(*makeItem(LOWSYNC_INSTRUCTION_SYNC, SyncFileItem::Up)),
            QStringLiteral("Uploading"));
        QCOMPARE(Progress::asResultString(*makeItem(
                     LOWSYNC_INSTRUCTION_NEW, SyncFileItem::Down, SyncFileItem::Success, ItemTypeVirtualFile)),
            QStringLiteral("Virtual file created"));
        QVERIFY(Progress::isWarningKind(SyncFileItem::Restoration));
        QVERIFY(!Progress::isWarningKind(SyncFileItem::Success));
        QVERIFY(Progress::isIgnoredKind(SyncFileItem::FileIgnored));
    }

    void dispatcherSkipsEmptyFolder()
    {
        QSignalSpy spy(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo);
        ProgressInfo info;
        ProgressDispatcher::instance()->setProgressInfo(QString(), info);
        ProgressDispatcher::instance()->setProgressInfo(QStringLiteral("f"), info);
        QCOMPARE(spy.count(), 1);
    }
};

TLN_TEST_MAIN(TestSyncResult)
#include "tst_syncresult.moc"
