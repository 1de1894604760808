// The folder tree of the account page over a real folder, journal and test server: rows, roles,
// listings that are slow or fail, check-state propagation, undecided folders, and its delegate.

#include "settingstestsupport.h"

#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "ignorelisttablewidget.h"
#include "messageboxanswer.h"
#include "theme.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using Model = FolderStatusModel;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");

// Rows that carry a SubFolderInfo give their _displayName, which leaves out what the display text
// adds, such as the "(" part after "Alpha". Rows without one fall back to their display text, so a
// fetching or error row shows up in the list and makes a name comparison fail instead of being
// skipped.
QStringList childNames(const Model &model, const QModelIndex &parent)
{
    QStringList names;
    for (int i = 0; i < model.rowCount(parent); ++i)
        names.append(model.subfolderInfo(model.index(i, 0, parent))
                ? model.subfolderInfo(model.index(i, 0, parent))->_displayName
                : model.index(i, 0, parent).data().toString());
    return names;
}
} // namespace

// The server, account, folder manager and folder are set up once and shared by all tests, while
// each test builds its own model. The journal lists and server faults outlive a test, so init()
// resets them. Anything else a test changes, such as the theme or an extra folder, it has to put
// back itself.
class TestFolderStatusModel : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    AccountState *_state = nullptr;
    std::unique_ptr<FolderMan> _folderMan;
    Folder *_folder = nullptr;

    // The info is looked up again on each poll and a null one counts as not ready, so no pointer
    // is kept across the event loop. A failed listing ends the wait with true as well: a caller
    // that needs a successful listing has to check the rows or _listed itself.
    bool waitListed(Model &model, const QModelIndex &index)
    {
        return QTest::qWaitFor(
            [&] {
                const Model::SubFolderInfo *info = model.subfolderInfo(index);
                return info && (info->_listed || info->_listingFailed);
            },
            10000);
    }

    // Waits for the first level only, the children of row 0; deeper folders need fetchMore() and
    // waitListed(). A timeout just logs a warning, because QVERIFY cannot return from a function
    // with a result, so the test goes on and fails at its own first check.
    std::unique_ptr<Model> loadedModel()
    {
        auto model = std::make_unique<Model>();
        model->loadAccount(_state);
        if (!waitListed(*model, model->index(0)))
            qWarning() << "the folder row was not listed";
        return model;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes first, so that the account and the folder manager created below already work with
        // the temporary configuration directory.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        const QUrl base = _server.start();
        QVERIFY(base.isValid());
        _server.addUser(Alice, QStringLiteral("secret"));
        // The lower-case "beta" is what tests the sorting: by character code it would come after
        // "Secret", without regard to case it comes between "Alpha" and "Gamma".
        for (const char *dir : { "Alpha", "Alpha/Inner", "beta", "Gamma", "Secret" })
            QVERIFY(_server.mkdir(Alice, QString::fromLatin1(dir)));
        QVERIFY(_server.putFile(Alice, QStringLiteral("Alpha/a.txt"), QByteArray(3000, 'a')));
        // A file at the top level, which must not turn up among the rows of the folder tree.
        QVERIFY(_server.putFile(Alice, QStringLiteral("top.txt"), "file, not a folder"));
        QVERIFY(_server.setEncrypted(Alice, QStringLiteral("Secret"), true));
        QVERIFY(_server.setMountRoot(Alice, QStringLiteral("Gamma"), true));
        _state = Test::addConnectedAccount(base, QStringLiteral("0"), Alice, QStringLiteral("secret"));
        QVERIFY(_state->isConnected());
        _folderMan = std::make_unique<FolderMan>();
        _folder = _folderMan->addFolder(
            _state, Test::definition(QStringLiteral("docs"), Test::canonicalTempDir(QStringLiteral("local"))));
        QVERIFY(_folder);
    }

    void init()
    {
        // Applying a selection asks for a sync, which lists the same folders and rewrites the same
        // lists as the model does: on a loaded machine it is still running when the next test
        // begins, so each test waits for a quiet folder.
        QVERIFY(QTest::qWaitFor(
            [this] { return !_folderMan->isAnySyncRunning() && _folderMan->scheduleQueue().isEmpty(); }, 60000));
        // A fault that a test did not use up, or that has no end, would otherwise hit the listings
        // of the next test.
        _server.clearFaults();
        _server.clearRequestLog();
        // Each model takes its ticks and red rows from these lists when the listing arrives, so
        // they have to be empty before a test writes its own entries and loads a model.
        _folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
        _folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
    }

    void rowsKindsAndRoles()
    {
        auto model = loadedModel();
        // The tester reports model inconsistencies as test failures. It also queries the model on
        // its own, so it can set off listings of deeper folders before the test asks for them.
        QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model->rowCount(), 2);
        const QModelIndex folderRow = model->index(0);
        const QModelIndex addRow = model->index(1);
        QCOMPARE(model->rowKind(folderRow), Model::RowKind::FolderRow);
        QCOMPARE(model->rowKind(addRow), Model::RowKind::AddFolderRow);
        // The numeric values are pinned as well as the names, so renumbering the roles fails here.
        QCOMPARE(int(Model::AliasRole), 356);
        QCOMPARE(int(Model::HeaderTextRole), 373);

        QCOMPARE(folderRow.data(Model::AliasRole).toString(), QStringLiteral("docs"));
        QCOMPARE(folderRow.data(Model::RemotePathRole).toString(), QStringLiteral("/"));
        QCOMPARE(
            folderRow.data(Model::HeaderTextRole).toString(), QStringLiteral("Synchronizing files in local folder"));
        QVERIFY(folderRow.data(Model::ConnectedRole).toBool());
        QVERIFY(!folderRow.data(Qt::DisplayRole).isValid());
        QVERIFY(!qvariant_cast<QIcon>(folderRow.data(Model::StatusIconRole)).isNull());
        QCOMPARE(folderRow.data(Model::ConflictMessagesRole).toStringList(), QStringList());
        QVERIFY(folderRow.data(Qt::ToolTipRole).toString().contains(_folder->path()));
        // The comparison is exact: the folder row can be neither selected nor ticked by the user,
        // unlike the subfolder rows below it.
        QCOMPARE(model->flags(folderRow), Qt::ItemIsEnabled);

        QVERIFY(addRow.data(Model::AddButtonRole).toBool());
        QCOMPARE(addRow.data(Qt::ToolTipRole).toString(),
            QStringLiteral("Click this button to add a folder to synchronize."));
        QCOMPARE(model->flags(addRow), Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);

        // Folders only, sorted numerically and without case; files do not appear.
        QCOMPARE(childNames(*model, folderRow), (QStringList { "Alpha", "beta", "Gamma", "Secret" }));
        const QModelIndex alpha = model->index(0, 0, folderRow);
        QCOMPARE(model->rowKind(alpha), Model::RowKind::SubfolderRow);
        QVERIFY(alpha.data(Qt::DisplayRole).toString().startsWith(QStringLiteral("Alpha (")));
        QCOMPARE(alpha.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        QCOMPARE(alpha.data(Model::LocalPathTextRole).toString(), _folder->path() + QStringLiteral("Alpha/"));
        QVERIFY(!alpha.data(Qt::UserRole + 1).toByteArray().isEmpty());
        QCOMPARE(model->flags(alpha), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        QCOMPARE(model->parent(alpha), folderRow);
        QCOMPARE(model->indexOfPath(_folder, QStringLiteral("Alpha")), alpha);

        // Deeper levels are listed when asked for (the tester may have asked already).
        model->fetchMore(alpha);
        // fetchMore() only starts the request; the child rows exist once the reply has been
        // handled.
        QVERIFY(waitListed(*model, alpha));
        QCOMPARE(childNames(*model, alpha), QStringList { "Inner" });
        QCOMPARE(model->indexOfPath(_folder, QStringLiteral("Alpha/Inner")), model->index(0, 0, alpha));
        const QModelIndex inner = model->index(0, 0, alpha);
        model->fetchMore(inner);
        QVERIFY(waitListed(*model, inner));
        // Whether a folder has subfolders is known only after its own listing. An empty result has
        // to end both the expand arrow and further fetching, or a view would keep asking.
        QVERIFY2(!model->hasChildren(inner), "a folder without subfolders loses its expand arrow");
        QVERIFY(!model->canFetchMore(inner));
    }

    void encryptedSubfolderWithoutKeysReadsUndecryptable()
    {
        auto model = loadedModel();
        const QModelIndex secret = model->indexOfPath(_folder, QStringLiteral("Secret"));
        QVERIFY(secret.isValid());
        QVERIFY(secret.data(Qt::DisplayRole).toString().endsWith(QStringLiteral(" - Could not decrypt!")));
        QCOMPARE(qvariant_cast<QColor>(secret.data(Qt::ForegroundRole)), QColor(Qt::red));
        QVERIFY2(!secret.data(Qt::ToolTipRole).toString().contains(QStringLiteral("decrypt")),
            "the tool tip names the folder only");
        // The suffix depends on the tick: a subfolder that is not to be synchronized no longer
        // reports that it could not be decrypted.
        model->setData(secret, Qt::Unchecked, Qt::CheckStateRole);
        QVERIFY(!secret.data(Qt::DisplayRole).toString().contains(QStringLiteral("decrypt")));
    }

    void slowListingShowsOneFetchingRow()
    {
        auto model = loadedModel();
        // Before the model tester, which may ask for the listing at once.
        TestServer::Fault slow;
        slow.method = "PROPFIND";
        // Matches a path that ends in "/beta" or "/beta/", so the listings of the other folders
        // are not slowed down.
        slow.pathPattern = QStringLiteral("/beta/?$");
        slow.delayMs = 1500;
        _server.injectFault(slow);
        QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const QModelIndex beta = model->indexOfPath(_folder, QStringLiteral("beta"));
        model->fetchMore(beta);
        // The job is already set when fetchMore() returns, whether this call or the tester started
        // it.
        QVERIFY(model->subfolderInfo(beta)->_fetchingJob);
        // The message row has to be seen during the 1500 ms for which the reply is held back.
        // After that beta is listed with no subfolders, the count is 0 and waiting longer would
        // not help.
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(beta), 1, 3000);
        QCOMPARE(model->rowKind(model->index(0, 0, beta)), Model::RowKind::MessageRow);
        QCOMPARE(model->index(0, 0, beta).data().toString(), QStringLiteral("Fetching folder list from server …"));
        QVERIFY(QTest::qWaitFor([&] { return model->subfolderInfo(beta)->_listed; }, 5000));
        // The message row goes away with the listing; beta has no subfolders, so nothing takes its
        // place.
        QCOMPARE(model->rowCount(beta), 0);
    }

    // Both statuses end the fetch, but only the 500 is shown to the user. A 404 means the folder
    // is gone and leaves beta without rows.
    void failedListings_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("rows");
        QTest::newRow("server error shows one error row") << 500 << 1;
        QTest::newRow("gone folder shows nothing") << 404 << 0;
    }

    void failedListings()
    {
        QFETCH(int, status);
        auto model = loadedModel();
        // Before the model tester, which may ask for the listing at once.
        _server.injectFault("PROPFIND", QStringLiteral("/beta/?$"), status);
        QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const QModelIndex beta = model->indexOfPath(_folder, QStringLiteral("beta"));
        // As a view does (the model tester may have asked already).
        if (model->canFetchMore(beta))
            model->fetchMore(beta);
        // Works for both data rows, because waitListed() accepts a failed listing as well as a
        // finished one.
        QVERIFY(waitListed(*model, beta));
        QTEST(model->rowCount(beta), "rows");
        if (status == 500) {
            const QString text = model->index(0, 0, beta).data().toString();
            QVERIFY(text.startsWith(QStringLiteral("Error while loading the list of folders from the server.\n")));
            // The fixed sentence with its line break is 57 characters long, so more than 60 means
            // that at least four characters of error detail follow it.
            QVERIFY(text.size() > 60);
        }
        QVERIFY2(!model->canFetchMore(beta), "no retry until the row is cleared");
        // Counts the listing requests for beta that reached the server. Comparing the count before
        // and after a pause shows a silent retry even when the rows look the same.
        auto listings = [this] {
            int count = 0;
            for (const auto &request : _server.requestLog())
                count += request.method == "PROPFIND" && request.path.contains(QStringLiteral("/beta"));
            return count;
        };
        const int before = listings();
        QTest::qWait(1100); // past the fetching-row check: nothing asks again on its own
        QCOMPARE(listings(), before);
        QCOMPARE(model->rowCount(beta), status == 500 ? 1 : 0);
    }

    // Each data row names the children to untick first, then the row to set, its new state and the
    // state expected of the folder row above it.
    void checkStates_data()
    {
        // Rows: 0 Alpha, 1 beta, 2 Gamma, 3 Secret.
        QTest::addColumn<QList<int>>("uncheckFirst");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("parentState");
        QTest::newRow("uncheck one of a checked parent")
            << QList<int> {} << 1 << int(Qt::Unchecked) << int(Qt::PartiallyChecked);
        // With beta unticked first, the folder row is partial. Ticking beta again leaves no child
        // off, so the folder row returns to Checked.
        QTest::newRow("check the last unchecked") << QList<int> { 1 } << 1 << int(Qt::Checked) << int(Qt::Checked);
        // Setting Checked on a row that is Checked still counts as a change: setData() returns
        // true, both signals are expected and the model has pending changes.
        QTest::newRow("setting the same value") << QList<int> {} << 1 << int(Qt::Checked) << int(Qt::Checked);
        // Rows 0 to 2 are unticked first and row 3 last, so all four children are off. The folder
        // row still stays partial and does not become Unchecked.
        QTest::newRow("uncheck every child")
            << QList<int> { 0, 1, 2 } << 3 << int(Qt::Unchecked) << int(Qt::PartiallyChecked);
    }

    void checkStates()
    {
        QFETCH(QList<int>, uncheckFirst);
        QFETCH(int, row);
        QFETCH(int, state);
        auto model = loadedModel();
        const QModelIndex top = model->index(0);
        // The folder row starts partially checked; make it Checked with all children.
        model->setData(top, Qt::Checked, Qt::CheckStateRole);
        for (int r : uncheckFirst)
            model->setData(model->index(r, 0, top), Qt::Unchecked, Qt::CheckStateRole);
        // The spies are created after the preparing setData() calls, so they see only the signals
        // of the one call under test.
        QSignalSpy dirty(model.get(), &Model::dirtyChanged);
        QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
        QVERIFY(model->setData(model->index(row, 0, top), state, Qt::CheckStateRole));
        // At least one, not exactly one: the test leaves open how often the signal is sent while
        // the change spreads through the tree.
        QVERIFY(dirty.count() >= 1);
        QVERIFY(!changed.isEmpty());
        QVERIFY(model->hasPendingChanges());
        QCOMPARE(model->subfolderInfo(model->index(row, 0, top))->_checkState, Qt::CheckState(state));
        QTEST(int(model->subfolderInfo(top)->_checkState), "parentState");
    }

    void checkingAChildOfAnUncheckedParentMakesItPartial()
    {
        auto model = loadedModel();
        const QModelIndex alpha = model->indexOfPath(_folder, QStringLiteral("Alpha"));
        // Alpha has to be listed first, as otherwise it has no child row to which the tick could
        // spread.
        model->fetchMore(alpha);
        QVERIFY(waitListed(*model, alpha));
        model->setData(alpha, Qt::Unchecked, Qt::CheckStateRole);
        // Unticking Alpha works in both directions: down to Inner, which becomes Unchecked, and up
        // to the folder row, which becomes partial because its other children are still on.
        QCOMPARE(model->subfolderInfo(model->index(0, 0, alpha))->_checkState, Qt::Unchecked);
        QCOMPARE(model->subfolderInfo(model->index(0))->_checkState, Qt::PartiallyChecked);
        // Alpha has one child: checking it checks Alpha, and the folder row stays partial.
        model->setData(model->index(0, 0, alpha), Qt::Checked, Qt::CheckStateRole);
        QCOMPARE(model->subfolderInfo(alpha)->_checkState, Qt::Checked);
        // The add row has no tick, so setData() refuses it.
        QCOMPARE(model->setData(model->index(1), Qt::Checked, Qt::CheckStateRole), false);
    }

    void blockListGivesTheCheckStatesAndApplyWritesIt()
    {
        // Entries are paths relative to the folder and end in a slash. They are written before the
        // model is loaded, because the listing turns them into ticks.
        _folder->journalDb()->setSelectiveSyncList(
            SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("beta/"), QStringLiteral("Alpha/Inner/") });
        auto model = loadedModel();
        const QModelIndex beta = model->indexOfPath(_folder, QStringLiteral("beta"));
        QCOMPARE(beta.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        // Alpha is partial because of "Alpha/Inner/", although this test never asks for Alpha's
        // own listing: an entry below a folder is enough.
        QCOMPARE(model->indexOfPath(_folder, QStringLiteral("Alpha")).data(Qt::CheckStateRole).toInt(),
            int(Qt::PartiallyChecked));
        model->setData(beta, Qt::Checked, Qt::CheckStateRole);
        model->setData(model->indexOfPath(_folder, QStringLiteral("Gamma")), Qt::Unchecked, Qt::CheckStateRole);
        // Applying merges the ticks with the old list. "beta/" goes out, "Gamma/" comes in, and
        // "Alpha/Inner/" has to survive although the test never expanded Alpha.
        model->slotApplySelectiveSync();
        bool ok = false;
        QStringList blocked = _folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        // Sorted so that the comparison does not depend on the order in which the model writes the
        // entries.
        blocked.sort();
        QCOMPARE(blocked, (QStringList { "Alpha/Inner/", "Gamma/" }));
        QVERIFY(!model->hasPendingChanges());
    }

    void applyingAnUnlistedFolderSettlesOnlyItsBigFolders()
    {
        SyncJournalDb *db = _folder->journalDb();
        db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("Alpha/") });
        db->setSelectiveSyncList(
            SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("Alpha/"), QStringLiteral("beta/") });
        // Not loadedModel(), which would wait for the listing. No event loop runs between loading
        // and applying here, so the server's reply cannot have been handled yet.
        Model model;
        model.loadAccount(_state);
        // Applied before the folder's listing came: the tree holds no ticks of it.
        QVERIFY(!model.subfolderInfo(model.index(0))->_listed);
        // Without ticks to go by, applying must not rebuild the block list from an empty tree,
        // which would unblock everything. It empties the undecided list and leaves both blocked
        // entries in place.
        model.slotApplySelectiveSync();
        bool ok = false;
        QCOMPARE(db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok), QStringList());
        QCOMPARE(db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            (QStringList { QStringLiteral("Alpha/"), QStringLiteral("beta/") }));
    }

    void undecidedFoldersStayUndecidedWhenListed()
    {
        _folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList,
            { QStringLiteral("Alpha/"), QStringLiteral("Gone/"), QStringLiteral("beta/Gone/") });
        auto model = loadedModel();
        const QModelIndex alpha = model->indexOfPath(_folder, QStringLiteral("Alpha"));
        // An undecided folder is drawn in the same red as one that could not be decrypted.
        QCOMPARE(qvariant_cast<QColor>(alpha.data(Qt::ForegroundRole)), QColor(Qt::red));
        bool ok = false;
        // "Gone/" is not on the server any more; "beta/Gone/" waits for beta's own listing.
        const auto undecided = [this, &ok] {
            return _folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
        };
        // The top-level listing can judge only direct children: "Gone/" is missing from it and is
        // dropped, while "beta/Gone/" says nothing wrong about beta and is kept.
        QCOMPARE(undecided(), (QStringList { QStringLiteral("Alpha/"), QStringLiteral("beta/Gone/") }));

        const QModelIndex beta = model->indexOfPath(_folder, QStringLiteral("beta"));
        model->fetchMore(beta);
        QVERIFY(waitListed(*model, beta));
        // Beta's own listing came back without "Gone", so that entry is dropped now too.
        QCOMPARE(undecided(), QStringList { QStringLiteral("Alpha/") });

        // Listing the undecided folder itself keeps it undecided: only the user decides about it.
        model->fetchMore(alpha);
        QVERIFY(waitListed(*model, alpha));
        QCOMPARE(undecided(), QStringList { QStringLiteral("Alpha/") });
    }

    void deeperUndecidedEntrySuggestsExpanding()
    {
        _folder->journalDb()->setSelectiveSyncList(
            SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("Alpha/Inner/") });
        Model model;
        // The spy has to exist before loadAccount(), because the suggestion arrives with the first
        // listing. That is why loadedModel() cannot be used here.
        QSignalSpy expand(&model, &Model::suggestExpand);
        model.loadAccount(_state);
        QVERIFY(waitListed(model, model.index(0)));
        QCOMPARE(expand.count(), 1);
        // The suggestion names Alpha, the listed parent to be expanded, and not Inner, for which
        // there is no row yet.
        QCOMPARE(expand.first().first().value<QModelIndex>(), model.indexOfPath(_folder, QStringLiteral("Alpha")));
    }

    void queueAndPreparationTexts()
    {
        Folder *more = _folderMan->addFolder(
            _state, Test::definition(QStringLiteral("more"), Test::canonicalTempDir(QStringLiteral("more"))));
        QVERIFY(more);
        // A failing check returns from the function at once. The guard still removes the extra
        // folder and turns synchronizing on again, which later tests rely on.
        const auto restore = qScopeGuard([this, more] {
            _folderMan->removeFolder(more);
            _folderMan->setSyncEnabled(true);
        });
        // With synchronizing off, the two folders scheduled below stay in the queue, so their
        // waiting texts can be read.
        _folderMan->setSyncEnabled(false);
        // The first folder may still be in the run its addition started.
        QVERIFY(QTest::qWaitFor([this] { return !_folder->isBusy(); }, 10000));
        auto model = loadedModel();
        // Looks the row up by alias, so the test does not rely on the order in which the two
        // folders are shown.
        auto rowOf = [&model](const QString &alias) {
            for (int row = 0; row < model->rowCount(); ++row) {
                if (model->data(model->index(row), Model::AliasRole).toString() == alias)
                    return model->index(row);
            }
            return QModelIndex();
        };
        auto text = [&model](const QModelIndex &index) { return model->data(index, Model::OverallTextRole).toString(); };
        _folderMan->scheduleFolder(_folder);
        _folderMan->scheduleFolder(more);
        // First in the queue means about to start. The second folder counts the one ahead of it,
        // which gives 1.
        QCOMPARE(text(rowOf(QStringLiteral("docs"))), QStringLiteral("About to start syncing"));
        QCOMPARE(text(rowOf(QStringLiteral("more"))), QStringLiteral("Waiting for 1 other folder(s) …"));

        // A run that starts shows its preparation; the folder queued behind it waits for it once,
        // though it is both running and queued.
        QString seen;
        // The text is read inside the signal, at the moment the run starts, and is compared only
        // after the run has ended.
        connect(_folder, &Folder::syncStarted, this, [&] { seen = text(rowOf(QStringLiteral("docs"))); });
        TestServer::Fault hold;
        hold.method = "PROPFIND";
        // Holding back each listing for a second keeps the run busy long enough to read the text
        // of the waiting folder.
        hold.delayMs = 1000;
        hold.count = -1;
        _server.injectFault(hold);
        QSignalSpy finished(_folder, &Folder::syncFinished);
        // Started directly and not from the queue, so "docs" is running while its queue entry is
        // still there. Counting both would give 2 for "more"; the expected number is 1.
        _folder->startSync();
        QVERIFY(QTest::qWaitFor([this] { return _folder->isBusy(); }, 5000));
        // Called by name to bring the texts up to date now, without waiting for the next change of
        // the queue.
        QMetaObject::invokeMethod(model.get(), "slotFolderScheduleQueueChanged");
        QCOMPARE(text(rowOf(QStringLiteral("more"))), QStringLiteral("Waiting for 1 other folder(s) …"));
        QVERIFY(finished.wait(30000));
        _server.clearFaults();
        // The lambda holds references to locals of this function, but the connection lasts as long
        // as the test object, so it has to go before the function returns.
        disconnect(_folder, &Folder::syncStarted, this, nullptr);
        QCOMPARE(seen, QStringLiteral("Preparing to sync …"));
    }

    void singleFolderBrandingHasNoAddRow()
    {
        // The theme is one shared object, so the flag has to be switched back: the other tests
        // expect the add row at index 1.
        Theme::instance()->setSingleSyncFolder(true);
        auto model = loadedModel();
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->rowKind(model->index(0)), Model::RowKind::FolderRow);
        Theme::instance()->setSingleSyncFolder(false);
        // The same model shows the add row again without being reloaded, so the row count follows
        // the flag as it is now.
        QCOMPARE(model->rowCount(), 2);
    }

    void writingAnIgnoreListForcesRediscovery()
    {
        SyncJournalDb *journal = _folder->journalDb();
        // Reads the record afresh on each call. A folder that is not in the journal yet gives an
        // empty etag.
        auto etagOfAlpha = [journal] {
            SyncJournalFileRecord record;
            journal->getFileRecord(QStringLiteral("Alpha"), &record);
            return record._etag;
        };
        if (etagOfAlpha().isEmpty())
            _folderMan->scheduleFolder(_folder);
        // A real etag has to be there first. If it were "_invalid_" already, the final comparison
        // would pass without the ignore list having done anything.
        QTRY_VERIFY_WITH_TIMEOUT(!etagOfAlpha().isEmpty() && etagOfAlpha() != "_invalid_", 15000);

        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("lists"));
        // A plain file stands where the path below needs a directory, so exclude.lst cannot be
        // created and the write fails.
        Test::writeFile(dir + QStringLiteral("/not-a-folder"), "x");
        IgnoreListTableWidget table;
        table.appendPattern(QStringLiteral("*.bak"), false, false);
        // Written or not, every folder rediscovers the server tree.
        Test::answerBox(QString(), QStringLiteral("OK"));
        table.slotWriteIgnoreFile(dir + QStringLiteral("/not-a-folder/exclude.lst"));
        QCOMPARE(etagOfAlpha(), QByteArray("_invalid_"));
    }

    void delegateSizeHints()
    {
        auto model = loadedModel();
        FolderStatusDelegate delegate;
        QStyleOptionViewItem option;
        option.font = QFont();
        const QFontMetrics fm(option.font);
        const QFontMetrics aliasFm(FolderStatusDelegate::headerFont(option.font));
        const int header = FolderStatusDelegate::rootFolderHeightWithoutErrors(fm, aliasFm);
        // The height is built from half an alias line, a whole alias line, three margins and two
        // text lines. With an alias height of 20 and a text height of 16 that is 10 + 20 + 3 * 4 +
        // 32 = 74. The quarter is rounded down before it is multiplied: a text height of 18 gives
        // 3 * 4 = 12, not 13.
        QCOMPARE(aliasFm.height() / 2 + aliasFm.height() + 3 * (fm.height() / 4) + 2 * fm.height(), header);
        // Every run names the encrypted subfolder this device has no keys for; the sizes here are
        // those of a row without messages.
        FolderTestAccess::clearErrors(*_folder);
        QCOMPARE(delegate.sizeHint(option, model->index(0)).height(), header);

        // Each message list adds three margins and a line per message.
        FolderTestAccess::setResult(*_folder, SyncResult::Problem, 1);
        // One message adds three margins and one line: with a text height of 16 that is 12 + 16 =
        // 28, so a header of 74 grows to 102.
        QCOMPARE(delegate.sizeHint(option, model->index(0)).height(), header + 3 * (fm.height() / 4) + fm.height());
        // The folder is shared, so the made-up problem must not stay on it for the tests that
        // follow.
        FolderTestAccess::setResult(*_folder, SyncResult::Success, 0);

        const QSize add = delegate.sizeHint(option, model->index(1));
        QCOMPARE(add.height(),
            FolderStatusDelegate::addFolderButtonRect(QRect(0, 0, 500, 200), Qt::LeftToRight).height() + aliasFm.height());
    }

    void delegateGeometryMirrors()
    {
        const QRect row(0, 0, 600, 120);
        const QRect ltr = FolderStatusDelegate::optionsButtonArea(row, Qt::LeftToRight);
        const QRect rtl = FolderStatusDelegate::optionsButtonArea(row, Qt::RightToLeft);
        QVERIFY(ltr.right() > 500);
        QVERIFY(rtl.left() < 100);
        QCOMPARE(rtl.width(), ltr.width());
        // The gap to the row's edge has to be the same on both sides. QRect::right() is left +
        // width - 1, here 599, so a button that ends at 595 has a gap of 4 and has to start at 4
        // when mirrored.
        QCOMPARE(rtl.left() - row.left(), row.right() - ltr.right());
        const QRect addLtr = FolderStatusDelegate::addFolderButtonRect(row, Qt::LeftToRight);
        const QRect addRtl = FolderStatusDelegate::addFolderButtonRect(row, Qt::RightToLeft);
        QCOMPARE(addLtr.left(), 0);
        QCOMPARE(addRtl.right(), row.right());
        QCOMPARE(addLtr.center().y(), row.center().y());
        // The message area sits at the bottom of the row and must not reach into the options
        // button, so that a point belongs to one of them at most.
        const QRect messages = FolderStatusDelegate::messagesAreaRect(row);
        QCOMPARE(messages.bottom(), row.bottom());
        QVERIFY(messages.top() > 0);
        QVERIFY(!messages.intersects(ltr));
    }

    void viewHitsTheAddButtonOnly()
    {
        auto model = loadedModel();
        FolderStatusView view;
        // The view takes ownership of neither the model nor the delegate; both belong to this
        // function.
        view.setModel(model.get());
        FolderStatusDelegate delegate;
        view.setItemDelegate(&delegate);
        view.resize(600, 400);
        view.show();
        // Positions are asked for only once the window is shown and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QModelIndex add = model->index(1);
        const QRect button = view.visualRect(add);
        // For the add row the view reports the button's rectangle and not the full 600 pixels of
        // the row; the hit test below relies on that.
        QVERIFY(button.width() < 600);
        QCOMPARE(view.indexAt(button.center()), add);
        QVERIFY2(!view.indexAt(QPoint(button.right() + 30, button.center().y())).isValid(),
            "beside the button hits nothing");

        // Pressing draws the button sunken until release.
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, button.center());
        QVERIFY(delegate.isAddButtonPressed(add));
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, button.center());
        QVERIFY(!delegate.isAddButtonPressed(add));
        // A painted folder row is not empty.
        const QImage image = view.viewport()->grab().toImage();
        QVERIFY(!image.isNull());
    }
};

TLN_TEST_WIDGETS_MAIN(TestFolderStatusModel)
#include "tst_folderstatusmodel.moc"
