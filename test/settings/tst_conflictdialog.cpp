// The conflict dialog and its solver over a real conflict: a file changed on both sides, synced
// by a sync folder against the test server, resolved each way, and synced again.

#include "testenvironment.h"
#include "settingstestsupport.h"

#include "conflictdialog.h"
#include "conflictsolver.h"
#include "filesystem.h"
#include "messageboxanswer.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");

// A failing QVERIFY here marks the test as failed but returns from this helper only; the caller
// carries on. The file is closed when the function ends, so a sync run afterwards sees the full
// content.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A missing file and an empty one both give an empty array. eachChoiceEndsOnBothSides uses this to
// expect "no file" as empty content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// Shares one server, account and folder manager between all tests, while each test gets its own
// sync folder from init. The dialog tests call makeConflict for a real conflict copy and then
// drive a shown dialog through its tick boxes and accept(). The last two tests call ConflictSolver
// directly, without a dialog.
class TestConflictDialog : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    AccountState *_state = nullptr;
    // Destroyed before _server, which is declared earlier.
    std::unique_ptr<FolderMan> _folderMan;
    // Holds a folder only from init to cleanup.
    Folder *_folder = nullptr;

    bool runSync(bool fullLocalDiscovery = false) { return Test::runFolderSync(_folder, fullLocalDiscovery); }

    QStringList localNames() const
    {
        return QDir(_folder->path()).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }

    /// Makes report.txt conflict: changed locally and on the server since the last sync.
    QString makeConflict()
    {
        // Times are spread over the past hour: the base is 3600 seconds old, the local edit 3570
        // and the server's edit 3540. Three different times let both sides count as changed since
        // the base was synced.
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 3600;
        if (!_server.putFile(Alice, QStringLiteral("report.txt"), "base", past) || !runSync())
            return {};
        // The user's edit is a while old: content written moments before a run waits for the
        // run after it, as it may still be being written.
        writeFile(_folder->path() + QStringLiteral("report.txt"), "local edit");
        if (!FileSystem::setModTime(_folder->path() + QStringLiteral("report.txt"), past + 30))
            return {};
        _server.putFile(Alice, QStringLiteral("report.txt"), "server edit", past + 60);
        if (!runSync())
            return {};
        // After the run, report.txt holds the server's content and the conflict copy the local
        // edit. Without such a copy the result is empty, which callers check first.
        for (const QString &name : localNames()) {
            if (Utility::isConflictFile(name))
                return _folder->path() + name;
        }
        return {};
    }

    std::unique_ptr<ConflictDialog> dialogFor(const QString &conflictPath)
    {
        auto dialog = std::make_unique<ConflictDialog>();
        // The local version is the conflict copy and the remote one is report.txt itself, because
        // the sync has already put the server's content under the original name.
        dialog->setBaseFilename(QStringLiteral("report.txt"));
        dialog->setLocalVersionFilename(conflictPath);
        dialog->setRemoteVersionFilename(_folder->path() + QStringLiteral("report.txt"));
        // show() returns at once, unlike exec(), so the tests can set the tick boxes and call
        // accept() themselves.
        dialog->show();
        return dialog;
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        const QUrl base = _server.start();
        QVERIFY(base.isValid());
        _server.addUser(Alice, QStringLiteral("secret"));
        _state = Test::addConnectedAccount(base, QStringLiteral("0"), Alice, QStringLiteral("secret"));
        QVERIFY(_state->isConnected());
        _folderMan = std::make_unique<FolderMan>();
        // Leaves the sync runs to the tests, which need local and server changes to pile up before
        // a run.
        _folderMan->setSyncEnabled(false);
    }

    void init()
    {
        _server.clearAccount(Alice);
        // A bystander that no choice in the dialog may change or remove.
        QVERIFY(_server.putFile(Alice, QStringLiteral("other.txt"), "untouched"));
        // No sync happens here; makeConflict does the first run, and the solver tests work on the
        // folder unsynced.
        _folder = _folderMan->addFolder(_state,
            Test::definition(QStringLiteral("docs"), Test::canonicalTempDir(QStringLiteral("local-") + QString::fromLatin1(QTest::currentDataTag()) + QString::fromLatin1(QTest::currentTestFunction()))));
        QVERIFY(_folder);
    }

    void cleanup()
    {
        if (_folder)
            _folderMan->removeFolder(_folder);
        _folder = nullptr;
    }

    void okButtonFollowsTheTicks()
    {
        const QString conflict = makeConflict();
        QVERIFY(!conflict.isEmpty());
        auto dialog = dialogFor(conflict);
        auto *local = dialog->findChild<QCheckBox *>(QStringLiteral("localVersionRadio"));
        auto *remote = dialog->findChild<QCheckBox *>(QStringLiteral("remoteVersionRadio"));
        QPushButton *ok = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("conflictMessage"))->text(),
            QStringLiteral("Conflicting versions of report.txt."));
        QVERIFY(!ok->isEnabled());
        // Ordered so that each step flips just one box, starting from both unticked. Every check
        // therefore follows a single change, and the last step returns to the state in which OK is
        // disabled.
        const QList<std::tuple<bool, bool, QString>> steps = {
            { true, false, QStringLiteral("Keep local version") },
            { true, true, QStringLiteral("Keep both versions") },
            { false, true, QStringLiteral("Keep server version") },
            { false, false, QStringLiteral("Keep selected version") },
        };
        for (const auto &[tickLocal, tickRemote, text] : steps) {
            local->setChecked(tickLocal);
            remote->setChecked(tickRemote);
            QCOMPARE(ok->text(), text);
            QCOMPARE(ok->isEnabled(), tickLocal || tickRemote);
        }
        // The link carries the file as a URL, and its size is shown.
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("localVersionLink"))->text().contains(QStringLiteral("file://")));
        // 11 is the length of "server edit" in bytes; the 2 is the number of decimals.
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("remoteVersionSize"))->text(), QLocale().formattedDataSize(11, 2));
    }

    // "report" is the final content of report.txt and "copy" that of report_1.txt, where empty
    // means the file must not exist.
    void eachChoiceEndsOnBothSides_data()
    {
        QTest::addColumn<bool>("keepLocal");
        QTest::addColumn<bool>("keepRemote");
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QByteArray>("copy");
        QTest::newRow("local") << true << false << QByteArray("local edit") << QByteArray();
        QTest::newRow("server") << false << true << QByteArray("server edit") << QByteArray();
        // With both kept, the server's version stays under the original name and the local edit
        // moves to the first free numbered one.
        QTest::newRow("both") << true << true << QByteArray("server edit") << QByteArray("local edit");
    }

    void eachChoiceEndsOnBothSides()
    {
        QFETCH(bool, keepLocal);
        QFETCH(bool, keepRemote);
        QFETCH(QByteArray, report);
        QFETCH(QByteArray, copy);
        const QString conflict = makeConflict();
        QVERIFY(!conflict.isEmpty());
        QCOMPARE(readFile(conflict), QByteArray("local edit"));
        // Taken after makeConflict, so only the effects of the choice and the run after it are
        // compared.
        const QStringList trashBefore = _server.trash(Alice);

        auto dialog = dialogFor(conflict);
        dialog->findChild<QCheckBox *>(QStringLiteral("localVersionRadio"))->setChecked(keepLocal);
        dialog->findChild<QCheckBox *>(QStringLiteral("remoteVersionRadio"))->setChecked(keepRemote);
        QString question;
        // Keeping just the server's version is the one choice that throws the local edit away, so
        // it is the one that asks first.
        if (keepRemote && !keepLocal) {
            // "No" first: the copy stays and the dialog stays open.
            Test::answerBox(QStringLiteral("confirmDeletion"), QStringLiteral("No"));
            dialog->accept();
            QVERIFY(QFile::exists(conflict));
            QVERIFY(dialog->isVisible());
            // The answer is set up before accept() because the box opens during that call. The
            // callback saves the text, as the box is gone by the time it is checked.
            Test::answerBox(QStringLiteral("confirmDeletion"), QStringLiteral("Yes"),
                [&question](QMessageBox *box) { question = box->text(); });
        }
        dialog->accept();
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        // The file name has to appear in the question HTML-escaped, inside the italic tags.
        if (keepRemote && !keepLocal)
            QVERIFY2(question.contains(QStringLiteral("<i>%1</i>").arg(Utility::escape(QFileInfo(conflict).fileName()))),
                qPrintable(question));
        // Whatever the choice, the copy is gone under its conflict name: it has replaced
        // report.txt, been deleted or been renamed.
        QVERIFY(!QFile::exists(conflict));
        // Asks for a full look at the local folder, so the run finds what the solver has just
        // changed on disk.
        QVERIFY(runSync(true));

        QCOMPARE(readFile(_folder->path() + QStringLiteral("report.txt")), report);
        QCOMPARE(_server.fileContent(Alice, QStringLiteral("report.txt")), report);
        QCOMPARE(readFile(_folder->path() + QStringLiteral("report_1.txt")), copy);
        QCOMPARE(_server.fileContent(Alice, QStringLiteral("report_1.txt")), copy);
        QCOMPARE(_server.fileContent(Alice, QStringLiteral("other.txt")), QByteArray("untouched"));
        // In the order localNames() sorts: "report.txt" comes before "report_1.txt". Comparing the
        // whole list also catches a leftover conflict copy or an empty report_1.txt, which the
        // content checks would let pass.
        QStringList expected = { QStringLiteral("other.txt"), QStringLiteral("report.txt") };
        if (!copy.isEmpty())
            expected.append(QStringLiteral("report_1.txt"));
        QCOMPARE(localNames(), expected);
        // Resolving must not delete anything on the server, not even for a moment with a new
        // upload after it.
        QCOMPARE(_server.trash(Alice), trashBefore);
    }

    void serverVersionRefusedWhenTheBaseFileIsGone()
    {
        const QString conflict = makeConflict();
        QVERIFY(!conflict.isEmpty());
        // Leaves the conflict copy as the only local version, so deleting it in favour of
        // report.txt would leave nothing.
        QVERIFY(QFile::remove(_folder->path() + QStringLiteral("report.txt")));
        auto dialog = dialogFor(conflict);
        dialog->findChild<QCheckBox *>(QStringLiteral("remoteVersionRadio"))->setChecked(true);
        dialog->accept();
        // The refusal keeps the dialog open and the local edit in place.
        QVERIFY(dialog->isVisible());
        QCOMPARE(readFile(conflict), QByteArray("local edit"));
    }

    void solverRefusesPathsOutsideTheSyncFolders_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("outside") << QStringLiteral("outside");
        QTest::newRow("sync root") << QStringLiteral("root");
        QTest::newRow("escaping with ..") << QStringLiteral("dots");
    }

    void solverRefusesPathsOutsideTheSyncFolders()
    {
        QFETCH(QString, where);
        const QString outsideDir = Test::canonicalTempDir(QStringLiteral("outside-") + where);
        const QString outside = outsideDir + QStringLiteral("/precious.txt");
        writeFile(outside, "keep me");
        // The "dots" row starts with the sync folder's own path and leaves it through "..", as in
        // "<folder>/../outside-dots/precious.txt". Comparing the start of the string alone would
        // take it for a path inside. It relies on both temporary directories having the same
        // parent.
        QString path = outside;
        if (where == QLatin1String("root"))
            path = _folder->path();
        else if (where == QLatin1String("dots"))
            path = _folder->path() + QStringLiteral("../") + QFileInfo(outsideDir).fileName() + QStringLiteral("/precious.txt");
        ConflictSolver solver;
        solver.setLocalVersionFilename(path);
        bool asked = false;
        // Answers Yes on purpose: if the solver did ask, it would go ahead, and the checks on the
        // file and folder would notice.
        Test::answerBox(QStringLiteral("confirmDeletion"), QStringLiteral("Yes"), [&asked](QMessageBox *) { asked = true; });
        for (auto solution : { ConflictSolver::KeepRemoteVersion, ConflictSolver::KeepBothVersions })
            QVERIFY(!solver.exec(solution));
        // Gives a box that opens late the chance to be answered before the flag is read.
        QTest::qWait(50);
        QVERIFY(!asked);
        // Matters for the "sync root" row, where the path handed to the solver is the folder
        // itself.
        QVERIFY(QFileInfo::exists(_folder->path()));
        QCOMPARE(readFile(outside), QByteArray("keep me"));
    }

    // The expected name drops the conflict tag and puts "_1" before the extension, counting up
    // while the name is taken: with report_1.txt present the result is report_2.txt.
    void bothVersionsNames_data()
    {
        QTest::addColumn<QString>("conflictName");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first free") << QStringLiteral("report (conflicted copy 2024-01-01 101010).txt") << QStringList()
                                    << QStringLiteral("report_1.txt");
        QTest::newRow("one taken") << QStringLiteral("report (conflicted copy 2024-01-01 101010).txt")
                                   << QStringList { QStringLiteral("report_1.txt") } << QStringLiteral("report_2.txt");
        QTest::newRow("no extension") << QStringLiteral("notes (conflicted copy 2024-01-01 101010)") << QStringList()
                                      << QStringLiteral("notes_1");
        // The dot belongs to the folder, not the file. Searching the whole path for the last dot
        // would put the number inside "my.files".
        QTest::newRow("dotted folder") << QStringLiteral("my.files/notes (conflicted copy 2024-01-01 101010)")
                                       << QStringList() << QStringLiteral("my.files/notes_1");
        // A name without the tag is not a conflict copy, and the result is empty.
        QTest::newRow("no conflict tag") << QStringLiteral("plain.txt") << QStringList() << QString();
    }

    void bothVersionsNames()
    {
        QFETCH(QString, conflictName);
        QFETCH(QStringList, taken);
        QFETCH(QString, expected);
        const QString dir = Test::canonicalTempDir(QStringLiteral("names-") + QString::fromLatin1(QTest::currentDataTag()));
        QDir(dir).mkpath(QStringLiteral("my.files"));
        for (const QString &name : taken)
            writeFile(dir + QLatin1Char('/') + name, "taken");
        // The conflict file itself is never created, so the result follows from its name and from
        // the files already there. An empty expectation is compared as it is, without the
        // directory in front.
        QCOMPARE(ConflictSolver::freeNameForBothVersions(dir + QLatin1Char('/') + conflictName),
            expected.isEmpty() ? QString() : dir + QLatin1Char('/') + expected);
    }
};

TLN_TEST_WIDGETS_MAIN(TestConflictDialog)
#include "tst_conflictdialog.moc"
