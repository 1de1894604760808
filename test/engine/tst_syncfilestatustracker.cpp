/*
 * Hand-built sync items go through a real SyncEngine whose signals are emitted directly, and the
 * tests compare what its status tracker announces and answers. Before each test, init() builds a
 * new engine over a journal and records a few known paths. propagate() then plays one run, while a
 * connected lambda collects the announcements in order. Tests check that list for order and
 * counts, and call fileStatus() for the state left afterwards.
 */
#include "account.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TLN;
using Tag = SyncFileStatus::SyncFileStatusTag;

namespace {

// Leaving `status` at NoStatus lets propagate() complete the item as Success; another value is
// kept, which is how tests inject errors and ignored files.
SyncFileItemPtr makeItem(const QString &path, int instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW,
    SyncFileItem::Status status = SyncFileItem::NoStatus)
{
    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_instruction = instruction;
    item->_direction = SyncFileItem::Up;
    item->_type = LowSyncEnums::ItemTypeFile;
    item->_status = status;
    return item;
}

} // namespace

/// Drives the tracker through the signals of its engine, as a run would, without a server.
class TestSyncFileStatusTracker : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    // The engine receives this as a raw pointer, so the journal must outlive it. Members are
    // destroyed in reverse order, hence its place before `_engine`.
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<SyncEngine> _engine;
    // Path and tag of each announcement in arrival order, so that tests can compare positions as
    // well as counts.
    QList<QPair<QString, Tag>> _announced;

    SyncFileStatusTracker &tracker() { return _engine->syncFileStatusTracker(); }

    void addRecord(const QString &path, bool shared = false)
    {
        SyncJournalFileRecord record;
        record._path = path.toUtf8();
        // Folders such as "A" and "B" are recorded with this type too; the tests tell them apart
        // by path alone.
        record._type = LowSyncEnums::ItemTypeFile;
        record._etag = "e";
        record._fileId = "1";
        record._remotePerm
            = RemotePermissions::fromServerString(shared ? QStringLiteral("WDNVS") : QStringLiteral("WDNV"),
                RemotePermissions::IgnoreMountRootProperty, QVariantMap());
        // A failing QVERIFY returns from this helper only, so the caller carries on.
        QVERIFY(_journal->setFileRecord(record));
    }

    /// One propagation of `items`, each completing with its status (Success unless it has one).
    void propagate(const SyncFileItemVector &items)
    {
        // The copy holds the same shared items, so a status set in the loop below also shows in
        // the list already handed out by aboutToPropagate.
        SyncFileItemVector list = items;
        Q_EMIT _engine->started();
        Q_EMIT _engine->aboutToPropagate(list);
        for (const auto &item : items) {
            // Set only now, so aboutToPropagate still sees NoStatus for items that will succeed.
            // The caller's item is changed and keeps Success if it is used again.
            if (item->_status == SyncFileItem::NoStatus)
                item->_status = SyncFileItem::Success;
            Q_EMIT _engine->itemCompleted(item, ErrorCategory::NoError);
        }
        Q_EMIT _engine->finished(true);
    }

    // The local path ends in a slash, and subtracting 1 keeps that slash in the result. With
    // "/tmp/s/" (7 characters), mid(6) turns "/tmp/s/A" into "/A" and "/tmp/s" into "".
    QString relative(const QString &systemPath) const
    {
        return systemPath.mid(_engine->localPath().size() - 1); // "" for the root, else "/path"
    }

private Q_SLOTS:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/syncXXXXXX"));
        _journal
            = std::make_unique<SyncJournalDb>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/journal.db"));
        _engine = std::make_unique<SyncEngine>(
            Account::create(), _dir->path() + QLatin1Char('/'), SyncOptions(), QStringLiteral("/"), _journal.get());
        // One test object serves all tests, so entries of the previous one would spoil counts and
        // positions.
        _announced.clear();
        connect(&tracker(), &SyncFileStatusTracker::fileStatusChanged, this,
            [this](const QString &path, SyncFileStatus status) {
                _announced.append({ relative(path), status.tag() });
            });
        // Known paths answer UpToDate when idle, whereas an unrecorded one answers None. The names
        // x/xy and a/ab are there for the prefix checks.
        for (const char *path : { "A", "A/x", "A/xy", "A/a", "A/ab", "B", "B/b1", "B/b2" })
            addRecord(QString::fromLatin1(path));
    }

    void cleanup()
    {
        _engine.reset();
        _journal.reset();
        _dir.reset();
    }

    void testParentsSyncOnceForManyFiles()
    {
        // Both files lie in B, so B must turn to Sync once and stay there when b1 completes,
        // because b2 is still outstanding.
        propagate({ makeItem(QStringLiteral("B/b1")), makeItem(QStringLiteral("B/b2")) });
        QCOMPARE(_announced.count({ "/B", SyncFileStatus::StatusSync }), 1);
        QCOMPARE(_announced.count({ "/B", SyncFileStatus::StatusUpToDate }), 1);
        QVERIFY(_announced.indexOf({ "/B/b2", SyncFileStatus::StatusUpToDate })
            < _announced.indexOf({ "/B", SyncFileStatus::StatusUpToDate }));
        QCOMPARE(tracker().fileStatus(QStringLiteral("B")).tag(), SyncFileStatus::StatusUpToDate);
    }

    void testErrorsAndWarnings_data()
    {
        QTest::addColumn<QString>("errorPath");
        QTest::addColumn<QString>("path");
        // Stored as int, matching the int() casts in the rows and in the comparison; the column
        // type and the fetched type have to agree.
        QTest::addColumn<int>("tag");
        QTest::newRow("the file") << "A/x"
                                  << "A/x" << int(SyncFileStatus::StatusError);
        QTest::newRow("its folder") << "A/x"
                                    << "A" << int(SyncFileStatus::StatusWarning);
        // The empty path is the sync root, a parent of every item, so it warns as well.
        QTest::newRow("the root") << "A/x"
                                  << "" << int(SyncFileStatus::StatusWarning);
        QTest::newRow("a sibling") << "A/x"
                                   << "A/xy" << int(SyncFileStatus::StatusUpToDate);
        // "A/a" is a plain string prefix of "A/ab" but not its folder, since the next character is
        // "b" and not a slash. A bare startsWith() would give a false warning here.
        QTest::newRow("a name it begins with") << "A/ab"
                                               << "A/a" << int(SyncFileStatus::StatusUpToDate);
        // The rows with other case apply on every platform, so problem paths have to match
        // regardless of case.
        QTest::newRow("folder, other case") << "A/x"
                                            << "a" << int(SyncFileStatus::StatusWarning);
        QTest::newRow("file, other case") << "A/x"
                                          << "a/X" << int(SyncFileStatus::StatusError);
        QTest::newRow("another folder") << "A/x"
                                        << "B" << int(SyncFileStatus::StatusUpToDate);
    }

    void testErrorsAndWarnings()
    {
        QFETCH(QString, errorPath);
        QFETCH(QString, path);
        propagate({ makeItem(errorPath, LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::NormalError) });
        QTEST(int(tracker().fileStatus(path).tag()), "tag");
    }

    void testSolvedErrorIsAnnouncedAgain()
    {
        propagate(
            { makeItem(QStringLiteral("A/x"), LowSyncEnums::LOWSYNC_INSTRUCTION_NEW, SyncFileItem::NormalError) });
        _announced.clear();
        // An empty run reports no error for A/x, which is what makes the earlier one count as
        // solved.
        propagate({});
        // Root first, then down to the file.
        const auto root = _announced.indexOf({ "", SyncFileStatus::StatusUpToDate });
        const auto folder = _announced.indexOf({ "/A", SyncFileStatus::StatusUpToDate });
        const auto file = _announced.indexOf({ "/A/x", SyncFileStatus::StatusUpToDate });
        // Checking root against -1 is enough: the strict order forces the other two indexes above
        // it, so they were found too.
        QVERIFY(root >= 0 && root < folder && folder < file);
        QCOMPARE(tracker().fileStatus(QStringLiteral("A/x")).tag(), SyncFileStatus::StatusUpToDate);
    }

    void testExcludedItemLeavesItsFolderUpToDate()
    {
        // Unlike NormalError, an ignored file must not raise a warning on its parents.
        propagate(
            { makeItem(QStringLiteral("A/x"), LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE, SyncFileItem::FileIgnored) });
        QCOMPARE(tracker().fileStatus(QStringLiteral("A/x")).tag(), SyncFileStatus::StatusExcluded);
        QCOMPARE(tracker().fileStatus(QStringLiteral("A")).tag(), SyncFileStatus::StatusUpToDate);
    }

    void testSharedFlagComesFromTheJournal()
    {
        // Added after the engine was built and queried without a run, so the flag has to be read
        // from the journal at query time.
        addRecord(QStringLiteral("S"), true);
        QVERIFY(tracker().fileStatus(QStringLiteral("S")).shared());
        QVERIFY(!tracker().fileStatus(QStringLiteral("A")).shared());
        QVERIFY(!tracker().fileStatus(QString()).shared());
    }

    void testTouchedUnknownFileSyncsUntilThePropagation()
    {
        QCOMPARE(tracker().fileStatus(QStringLiteral("new.txt")).tag(), SyncFileStatus::StatusNone);
        // This slot takes an absolute path, while fileStatus() takes one relative to the root.
        tracker().slotPathTouched(_engine->localPath() + QStringLiteral("new.txt"));
        QCOMPARE(_announced.last(), qMakePair(QStringLiteral("/new.txt"), SyncFileStatus::StatusSync));
        QCOMPARE(tracker().fileStatus(QStringLiteral("new.txt")).tag(), SyncFileStatus::StatusSync);
        // The run drops the touched mark, and with no journal record for the file the answer falls
        // back to None.
        propagate({});
        QCOMPARE(tracker().fileStatus(QStringLiteral("new.txt")).tag(), SyncFileStatus::StatusNone);
    }

    void testSilentlyExcludedPaths()
    {
        // Removing a path that was never added must stay silent.
        tracker().slotCheckAndRemoveSilentlyExcluded(QStringLiteral("never"));
        QVERIFY(_announced.isEmpty());
        tracker().slotAddSilentlyExcluded(QStringLiteral("B/b1"));
        QCOMPARE(_announced.last(), qMakePair(QStringLiteral("/B/b1"), SyncFileStatus::StatusExcluded));
        // Once the exclusion is gone, the journal record of B/b1 decides again, giving UpToDate.
        tracker().slotCheckAndRemoveSilentlyExcluded(QStringLiteral("B/b1"));
        QCOMPARE(_announced.last(), qMakePair(QStringLiteral("/B/b1"), SyncFileStatus::StatusUpToDate));
    }

    void testRetriedBlacklistedItemIsNoLongerAnError()
    {
        auto item = makeItem(QStringLiteral("A/x"));
        // The entry marks an earlier failure; since the item now completes with Success, neither
        // the file nor its folder may keep a problem status.
        item->_hasBlacklistEntry = true;
        propagate({ item });
        QCOMPARE(tracker().fileStatus(QStringLiteral("A/x")).tag(), SyncFileStatus::StatusUpToDate);
        QCOMPARE(tracker().fileStatus(QStringLiteral("A")).tag(), SyncFileStatus::StatusUpToDate);
    }
};

// The moc include that follows is needed because a class with Q_OBJECT is defined in a .cpp file.
TLN_TEST_MAIN(TestSyncFileStatusTracker)
#include "tst_syncfilestatustracker.moc"
