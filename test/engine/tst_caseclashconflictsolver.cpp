/*
 * Drives CaseClashConflictSolver against an in-process test server, an account on it, a temporary
 * sync folder and a journal. Before each test a server file and a local clash copy of it are set
 * up, with a journal record that ties the two together. A test then builds its own solver on that
 * state, asks it to check permissions or to rename, and waits for its signals. What counts is the
 * outcome in four places: the solver's properties, the server's files, the local disk and the
 * journal.
 */
#include "account.h"
#include "caseclashconflictsolver.h"
#include "corvathtestserver.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"

#include "../network/networktestutil.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString User = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");
// Relative to the sync folder, since it serves twice: local() turns it into the path on disk, and
// its UTF-8 form is the path of the journal record. Both uses must stay the same string, or the
// solver's copy and the record would no longer belong together.
const QString ConflictName = QStringLiteral("Docs/report (case clash from 2026-12-21 120000).txt");
} // namespace

// The server and account live for the whole run, while the folder and journal are replaced by
// init() for each data row. Solvers are locals of the test functions, so they are gone before
// cleanup() drops the journal whose raw pointer they were given.
class TestCaseClashConflictSolver : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    AccountPtr _account;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<SyncJournalDb> _journal;

    // Needs _dir, so it can be called only after init() has made it. With no argument it yields
    // the folder with a final slash, the form in which the solver is given its local root.
    QString local(const QString &relative = {}) const { return _dir->path() + QLatin1Char('/') + relative; }

    // Joins the fixture's pieces for a solver whose remote folder is the account's root. Only the
    // server holds the default target; init() creates just the clash copy on disk.
    std::unique_ptr<CaseClashConflictSolver> makeSolver(const QString &target = QStringLiteral("Docs/Report.txt"))
    {
        return std::make_unique<CaseClashConflictSolver>(
            local(target), local(ConflictName), QStringLiteral("/"), local(), _account, _journal.get());
    }

    /// Waits until the solver has said something: a signal of its outcome or a new error text.
    static bool settle(QSignalSpy &done, QSignalSpy &failed, QSignalSpy &error)
    {
        // The condition is looked at before any waiting, so a signal sent while solveConflict()
        // was still running counts too, provided the spies were made before that call. False means
        // ten seconds passed with none of the three.
        return QTest::qWaitFor([&] { return !done.isEmpty() || !failed.isEmpty() || !error.isEmpty(); }, 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QUrl base = _server.start();
        // A failure in initTestCase() makes Qt Test skip the test functions, so none of them runs
        // without a server.
        QVERIFY2(base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        _account = Test::makeAccount(base, User, Password);
    }

    void init()
    {
        _server.clearAccount(User);
        // Faults injected by one row, such as the failing MOVE of testSolve(), must not reach the
        // next.
        _server.clearFaults();
        QVERIFY(_server.mkdir(User, QStringLiteral("Docs")));
        QVERIFY(_server.putFile(User, QStringLiteral("Docs/Report.txt"), "server"));
        // The old folder is replaced here, so every path taken from local() must be built after
        // this line.
        _dir = std::make_unique<QTemporaryDir>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/syncXXXXXX"));
        QVERIFY(QDir(local()).mkpath(QStringLiteral("Docs")));
        QFile copy(local(ConflictName));
        QVERIFY(copy.open(QIODevice::WriteOnly));
        copy.write("server");
        // Closing flushes the six bytes to disk before a solver can look at the copy.
        copy.close();
        _journal
            = std::make_unique<SyncJournalDb>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/journal.db"));
        // The record names the clash copy and the file it clashes with, both relative to the sync
        // folder. testSolve() checks that it goes away only when the conflict is solved.
        ConflictRecord record;
        record.path = ConflictName.toUtf8();
        record.basePath = "Docs/Report.txt";
        _journal->setCaseConflictRecord(record);
    }

    void cleanup()
    {
        // The journal closes its database before the folder is deleted.
        _journal.reset();
        _dir.reset();
    }

    void testRemotePaths_data()
    {
        QTest::addColumn<QString>("remoteFolder");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("newName");
        QTest::addColumn<QString>("remoteTarget");
        QTest::addColumn<QString>("remoteNew");
        QTest::newRow("root, bare name stays in its folder") << "/"
                                                             << "Docs/Report.txt"
                                                             << "report-2.txt"
                                                             << "Docs/Report.txt"
                                                             << "Docs/report-2.txt";
        QTest::newRow("subfolder") << "/Team/"
                                   << "Docs/Report.txt"
                                   << "report-2.txt"
                                   << "/Team/Docs/Report.txt"
                                   << "/Team/Docs/report-2.txt";
        QTest::newRow("subfolder without final slash") << "/Team"
                                                       << "Docs/Report.txt"
                                                       << "report-2.txt"
                                                       << "/Team/Docs/Report.txt"
                                                       << "/Team/Docs/report-2.txt";
        QTest::newRow("top level") << "/"
                                   << "Report.txt"
                                   << "report-2.txt"
                                   << "Report.txt"
                                   << "report-2.txt";
        // A name with a slash counts from the sync root and not from the target's folder:
        // "Other/r.txt" does not become "Docs/Other/r.txt", while the bare name in the first row
        // does land in "Docs".
        QTest::newRow("relative path") << "/"
                                       << "Docs/Report.txt"
                                       << "Other/r.txt"
                                       << "Docs/Report.txt"
                                       << "Other/r.txt";
        QTest::newRow("climbing out") << "/Team/"
                                      << "Docs/Report.txt"
                                      << "../x.txt"
                                      << "/Team/Docs/Report.txt"
                                      << "";
        // Looking only for a leading ".." would miss this one: "Docs" goes one level down, the
        // first ".." returns to the root and the second leaves it.
        QTest::newRow("climbing out through a folder") << "/"
                                                       << "Docs/Report.txt"
                                                       << "Docs/../../x.txt"
                                                       << "Docs/Report.txt"
                                                       << "";
        QTest::newRow("absolute") << "/"
                                  << "Docs/Report.txt"
                                  << "/etc/x"
                                  << "Docs/Report.txt"
                                  << "";
    }

    void testRemotePaths()
    {
        QFETCH(QString, remoteFolder);
        QFETCH(QString, target);
        QFETCH(QString, newName);
        // Nothing to rename on the server: only the path rules are looked at.
        QVERIFY(_server.remove(User, QStringLiteral("Docs/Report.txt")));
        // The local paths are made up, as only their text matters. In the "subfolder" row,
        // "/sync/Docs/Report.txt" without "/sync/" leaves "Docs/Report.txt", which behind "/Team/"
        // gives "/Team/Docs/Report.txt".
        CaseClashConflictSolver solver(QStringLiteral("/sync/") + target, QStringLiteral("/sync/copy"), remoteFolder,
            QStringLiteral("/sync/"), _account, _journal.get());
        QTEST(solver.remoteTargetFilePath(), "remoteTarget");
        QSignalSpy error(&solver, &CaseClashConflictSolver::errorStringChanged);
        solver.solveConflict(newName);
        QTEST(solver.remoteNewFilename(), "remoteNew");
        // An empty remote name is how the solver shows that it refused the new one. The error must
        // have been sent from within solveConflict(), because no event loop runs between that call
        // and the count.
        if (solver.remoteNewFilename().isEmpty()) {
            QCOMPARE(error.count(), 1);
            QVERIFY(!solver.allowedToRename());
        }
    }

    void testPermissions_data()
    {
        QTest::addColumn<QString>("permissions"); // empty: the file is not on the server
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("error");
        const QString refused = QStringLiteral(
            "You don't have the permission to rename this file. Please ask the author of the file to rename it.");
        QTest::newRow("rename and move") << "RGDNVW" << true << "";
        // This row lacks V and the next lacks N, so together they show that either letter missing
        // is enough to refuse.
        QTest::newRow("no move") << "RGDNW" << false << refused;
        QTest::newRow("no rename") << "RGDVW" << false << refused;
        QTest::newRow("not on the server") << "" << true << "";
    }

    void testPermissions()
    {
        QFETCH(QString, permissions);
        if (permissions.isEmpty())
            QVERIFY(_server.remove(User, QStringLiteral("Docs/Report.txt")));
        else
            QVERIFY(_server.setPermissions(User, QStringLiteral("Docs/Report.txt"), permissions));
        auto solver = makeSolver();
        QSignalSpy allowed(solver.get(), &CaseClashConflictSolver::allowedToRenameChanged);
        solver->checkIfAllowedToRename();
        QVERIFY(allowed.wait(10000));
        // One check can send the signal more than once, as testSpacesInTheNewName() relies on, so
        // the event loop runs a little longer before the final values are read.
        QTest::qWait(50);
        QTEST(solver->allowedToRename(), "allowed");
        QTEST(solver->errorString(), "error");
    }

    void testPermissionRequestFailure()
    {
        // A lookup that breaks differs from one that finds no file: a missing file still allows
        // the rename, as in testPermissions(), while a 500 forbids it and puts the status into the
        // error text.
        _server.injectFault("PROPFIND", QStringLiteral("/Docs/Report\\.txt$"), 500);
        auto solver = makeSolver();
        QSignalSpy error(solver.get(), &CaseClashConflictSolver::errorStringChanged);
        solver->checkIfAllowedToRename();
        QVERIFY(error.wait(10000));
        QVERIFY(!solver->allowedToRename());
        QCOMPARE(solver->errorString(), QStringLiteral("Failed to fetch permissions with error 500"));
    }

    void testSpacesInTheNewName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::newRow("leading") << " a.txt"
                                 << "Filename contains leading spaces.";
        QTest::newRow("trailing") << "a.txt "
                                  << "Filename contains trailing spaces.";
        QTest::newRow("both") << " a.txt "
                              << "Filename contains leading and trailing spaces.";
        QTest::newRow("inside") << "a b.txt"
                                << "";
    }

    void testSpacesInTheNewName()
    {
        QFETCH(QString, name);
        // The entry is gone from the server, so the rename itself fails and nothing is moved.
        QVERIFY(_server.remove(User, QStringLiteral("Docs/Report.txt")));
        auto solver = makeSolver();
        QSignalSpy failed(solver.get(), &CaseClashConflictSolver::failed);
        // This call hands the solver the new name, which its constructor does not take. The
        // permission check further down then judges that name as well.
        solver->solveConflict(name);
        QVERIFY(failed.wait(10000));

        // Made only after the failed rename, so that signals from that attempt do not count
        // towards the two awaited below.
        QSignalSpy allowed(solver.get(), &CaseClashConflictSolver::allowedToRenameChanged);
        solver->checkIfAllowedToRename();
        QVERIFY(QTest::qWaitFor([&] { return allowed.count() == 2; }, 10000));
        QTEST(solver->errorString(), "error");
        QCOMPARE(solver->allowedToRename(), solver->errorString().isEmpty());
    }

    void testSolve_data()
    {
        QTest::addColumn<QString>("newName");
        QTest::addColumn<bool>("moveFails");
        QTest::addColumn<bool>("lookupFails");
        QTest::addColumn<bool>("solved");
        QTest::addColumn<QString>("error");
        QTest::newRow("free name") << "Report-2.txt" << false << false << true << "";
        QTest::newRow("taken name") << "Taken.txt" << false << false << false
                                    << "Cannot rename file because a file with the same name already exists on the "
                                       "server. Please pick another name.";
        QTest::newRow("move fails") << "Report-2.txt" << true << false << false
                                    << "Could not rename file. Please make sure you are connected to the server.";
        // A lookup of the new name that is not answered with "not found" sends no MOVE.
        QTest::newRow("new name lookup unanswered") << "Report-2.txt" << false << true << false
                                    << "Could not rename file. Please make sure you are connected to the server.";
    }

    void testSolve()
    {
        QFETCH(QString, newName);
        QFETCH(bool, moveFails);
        QFETCH(bool, lookupFails);
        QFETCH(bool, solved);
        // Present in each row, though only "taken name" asks for it.
        QVERIFY(_server.putFile(User, QStringLiteral("Docs/Taken.txt"), "other"));
        if (moveFails)
            _server.injectFault("MOVE", QStringLiteral("/Docs/Report\\.txt$"), 500);
        if (lookupFails) {
            // init() leaves the request log alone, so without this a MOVE from an earlier row
            // would fail the check below.
            _server.clearRequestLog();
            _server.injectFault("PROPFIND", QStringLiteral("/Docs/Report-2\\.txt$"), 503);
        }
        auto solver = makeSolver();
        QSignalSpy done(solver.get(), &CaseClashConflictSolver::done);
        QSignalSpy failed(solver.get(), &CaseClashConflictSolver::failed);
        QSignalSpy error(solver.get(), &CaseClashConflictSolver::errorStringChanged);
        solver->solveConflict(newName);
        QVERIFY(settle(done, failed, error));
        // Gives a late or second signal time to arrive before done is counted.
        QTest::qWait(20);

        QCOMPARE(done.count(), solved ? 1 : 0);
        QTEST(solver->errorString(), "error");
        if (lookupFails) {
            for (const auto &request : _server.requestLog())
                QVERIFY(request.method != "MOVE");
        }
        // Solving is all or nothing. For "free name" the server has Report-2.txt and no
        // Report.txt, and the local copy and its record are gone; in the failing rows all four are
        // the other way round.
        QCOMPARE(_server.exists(User, QStringLiteral("Docs/Report-2.txt")), solved);
        QCOMPARE(_server.exists(User, QStringLiteral("Docs/Report.txt")), !solved);
        QCOMPARE(QFile::exists(local(ConflictName)), !solved);
        QCOMPARE(_journal->caseClashConflictRecordPaths().contains(ConflictName.toUtf8()), !solved);
    }
};

// The class with Q_OBJECT is declared in a .cpp, so the moc output has to be included after it.
TLN_TEST_MAIN(TestCaseClashConflictSolver)
#include "tst_caseclashconflictsolver.moc"
