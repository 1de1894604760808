/*
 * Drives the tracker of local paths through whole sync runs and checks which paths the next run
 * would have to look at again. Paths enter through addTouchedPath() or through an item that
 * failed. Starting a run empties the visible set, slotSyncFinished(false) puts back what no
 * completed item took out, and slotSyncFinished(true) drops it. The order of calls therefore
 * matters: touch, start, report items, finish. The helpers build the reported items and turn the
 * tracker's set into a list that QCOMPARE can print.
 */
#include "localdiscoverytracker.h"
#include "testenvironment.h"

#include <QTest>

using namespace TLN;
using namespace LowSyncEnums;

namespace {
// Fills just these four fields and leaves the others at their defaults. For a move, file is the
// old path and renameTarget the new one.
SyncFileItemPtr item(const QString &file, SyncFileItem::Status status, int instruction = LOWSYNC_INSTRUCTION_NEW,
    const QString &renameTarget = {})
{
    auto i = SyncFileItemPtr::create();
    i->_file = file;
    i->_status = status;
    i->_instruction = instruction;
    i->_renameTarget = renameTarget;
    return i;
}

// The list keeps the iteration order of the set, so a comparison with a literal list checks the
// sorting too. Both iterators must belong to one container, which holds as long as
// localDiscoveryPaths() returns a reference and not a fresh copy.
QStringList paths(const LocalDiscoveryTracker &tracker)
{
    return QStringList(tracker.localDiscoveryPaths().cbegin(), tracker.localDiscoveryPaths().cend());
}
} // namespace

class TestLocalDiscoveryTracker : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void touchedPathsAreASortedSet()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("b/x"));
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.addTouchedPath(QStringLiteral("b/x"));
        QCOMPARE(paths(tracker), QStringList({ QStringLiteral("a"), QStringLiteral("b/x") }));

        tracker.startSyncFullDiscovery();
        QVERIFY(tracker.localDiscoveryPaths().empty());
        // A full sync leaves nothing to restore when it fails.
        tracker.slotSyncFinished(false);
        QVERIFY(tracker.localDiscoveryPaths().empty());
    }

    // The status decides in the rows that have one. With NoStatus the instruction decides: NONE
    // and UPDATE_METADATA count as done, REMOVE as not done, so its path stays for the next run.
    void itemOutcome_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("failed");
        QTest::newRow("success") << int(SyncFileItem::Success) << int(LOWSYNC_INSTRUCTION_NEW) << false;
        QTest::newRow("conflict") << int(SyncFileItem::Conflict) << int(LOWSYNC_INSTRUCTION_CONFLICT) << false;
        QTest::newRow("ignored") << int(SyncFileItem::FileIgnored) << int(LOWSYNC_INSTRUCTION_IGNORE) << false;
        QTest::newRow("restoration") << int(SyncFileItem::Restoration) << int(LOWSYNC_INSTRUCTION_NEW) << false;
        QTest::newRow("no status, none") << int(SyncFileItem::NoStatus) << int(LOWSYNC_INSTRUCTION_NONE) << false;
        QTest::newRow("no status, metadata")
            << int(SyncFileItem::NoStatus) << int(LOWSYNC_INSTRUCTION_UPDATE_METADATA) << false;
        QTest::newRow("no status, remove") << int(SyncFileItem::NoStatus) << int(LOWSYNC_INSTRUCTION_REMOVE) << true;
        QTest::newRow("locked") << int(SyncFileItem::FileLocked) << int(LOWSYNC_INSTRUCTION_NEW) << true;
        QTest::newRow("soft error") << int(SyncFileItem::SoftError) << int(LOWSYNC_INSTRUCTION_NEW) << true;
        QTest::newRow("normal error") << int(SyncFileItem::NormalError) << int(LOWSYNC_INSTRUCTION_SYNC) << true;
        QTest::newRow("fatal error") << int(SyncFileItem::FatalError) << int(LOWSYNC_INSTRUCTION_NEW) << true;
        QTest::newRow("blacklisted") << int(SyncFileItem::BlacklistedError) << int(LOWSYNC_INSTRUCTION_NEW) << true;
    }
    void itemOutcome()
    {
        QFETCH(int, status);
        QFETCH(int, instruction);
        QFETCH(bool, failed);

        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("f"));
        tracker.startSyncPartialDiscovery();
        // The touched path has to leave the set here. Otherwise the next check could not tell a
        // path put back by a failed item from one that had been there all along.
        QVERIFY(tracker.localDiscoveryPaths().empty());
        tracker.slotItemCompleted(item(QStringLiteral("f"), SyncFileItem::Status(status), instruction));
        QCOMPARE(paths(tracker), failed ? QStringList { QStringLiteral("f") } : QStringList());

        // A failed sync puts back what did not complete; a completed item is not looked at again.
        tracker.slotSyncFinished(false);
        QCOMPARE(paths(tracker), failed ? QStringList { QStringLiteral("f") } : QStringList());
    }

    // Of the five touched paths, a and b complete and the move takes old and c, which leaves d.
    // The path e was not touched but failed, and f was touched during the run, so the failed
    // finish yields d, e and f.
    void failedSyncKeepsWhatDidNotComplete()
    {
        LocalDiscoveryTracker tracker;
        for (const char *p : { "a", "b", "c", "d", "old" })
            tracker.addTouchedPath(QString::fromLatin1(p));
        tracker.startSyncPartialDiscovery();

        tracker.slotItemCompleted(item(QStringLiteral("a"), SyncFileItem::Success));
        tracker.slotItemCompleted(item(QStringLiteral("b"), SyncFileItem::Success));
        // A move removes both its source and its target.
        tracker.slotItemCompleted(
            item(QStringLiteral("old"), SyncFileItem::Success, LOWSYNC_INSTRUCTION_RENAME, QStringLiteral("c")));
        tracker.slotItemCompleted(item(QStringLiteral("e"), SyncFileItem::NormalError));
        tracker.addTouchedPath(QStringLiteral("f"));

        tracker.slotSyncFinished(false);
        QCOMPARE(paths(tracker), QStringList({ QStringLiteral("d"), QStringLiteral("e"), QStringLiteral("f") }));

        // The next, successful partial sync forgets them once handed over.
        tracker.startSyncPartialDiscovery();
        tracker.slotSyncFinished(true);
        QVERIFY(tracker.localDiscoveryPaths().empty());
        // A second finish without a start in between: paths still held for restoring after the
        // successful run would show up here.
        tracker.slotSyncFinished(false);
        QVERIFY(tracker.localDiscoveryPaths().empty());
    }
};

TLN_TEST_MAIN(TestLocalDiscoveryTracker)
#include "tst_localdiscoverytracker.moc"
