// The case-clash dialog over a real clash: two server files whose names differ in letter case
// only, synced by a sync folder, one of them renamed on the server through the dialog.

#include "settingstestsupport.h"

#include "caseclashfilenamedialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");
}

// Works on one shared server, account and folder manager, set up once in initTestCase. Before each
// test, init syncs a new local folder into a state with two clashes, one at the top level and one
// in docs/, and cleanup takes the folder away again. Tests open the dialog through dialogFor and
// reach its widgets by object name, so those names are part of what the tests depend on.
class TestCaseClashFilenameDialog : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Set once in initTestCase and shared by all tests; nothing in this class deletes it.
    AccountState *_state = nullptr;
    // Declared after _server, so it is destroyed first and the server outlives the manager.
    std::unique_ptr<FolderMan> _folderMan;
    // Replaced by init for each test and set back to null by cleanup.
    Folder *_folder = nullptr;

    bool runSync() { return Test::runFolderSync(_folder); }

    /// Names of a local folder of the sync folder.
    QStringList localNames(const QString &subfolder = {}) const
    {
        // Paths are joined by plain concatenation, so a subfolder has to bring its trailing slash,
        // as in "docs/". Directories are left out and the names come sorted.
        return QDir(_folder->path() + subfolder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }

    /// The case-clash copy in a local folder of the sync folder, as a full path.
    QString clashCopy(const QString &subfolder = {}) const
    {
        // Takes the first match in name order, which is enough because init creates one clash per
        // folder. The search doesn't descend, so the copy in docs/ is found only when that
        // subfolder is passed.
        for (const QString &name : localNames(subfolder)) {
            if (Utility::isCaseClashConflictFile(name))
                return _folder->path() + subfolder + name;
        }
        // An empty string means the folder holds no copy; init and renameOnTheServer both test for
        // that.
        return {};
    }

    /// The server's spelling that the sync kept out, as the case-clash copy.
    static QString clashingName(const QString &subfolder)
    {
        // Fixed by the upload order in init: Doc.txt and docs/Note.txt are synced first, so the
        // lower-case spellings come second and are kept out. Changing the names or their order
        // there means changing them here too.
        return subfolder.isEmpty() ? QStringLiteral("doc.txt") : QStringLiteral("note.txt");
    }

    /// The dialog for the server's `clashing` name, once the permission check has answered.
    std::unique_ptr<CaseClashFilenameDialog> dialogFor(const QString &subfolder, const QString &clashing)
    {
        // The dialog gets the path the clashing name would have had locally, followed by the path
        // of the copy that holds its content.
        auto dialog = std::make_unique<CaseClashFilenameDialog>(
            _state->account(), _folder, _folder->path() + subfolder + clashing, clashCopy(subfolder));
        dialog->show();
        // The line edit becoming enabled is the sign that the check is over. qWaitFor keeps the
        // event loop running, so the server's answer can arrive meanwhile. After ten seconds the
        // result is null, which is why callers verify the pointer before using it.
        if (!QTest::qWaitFor([&] { return edit(*dialog)->isEnabled(); }, 10000))
            return {};
        return dialog;
    }

    static QPushButton *ok(CaseClashFilenameDialog &dialog)
    {
        return dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
    }
    static QLineEdit *edit(CaseClashFilenameDialog &dialog)
    {
        return dialog.findChild<QLineEdit *>(QStringLiteral("filenameLineEdit"));
    }
    static QString text(CaseClashFilenameDialog &dialog, const char *name)
    {
        return dialog.findChild<QLabel *>(QString::fromLatin1(name))->text();
    }
    // Counts what was logged since the last clearRequestLog(). As init ends with that call, the
    // requests of its own sync runs don't count.
    int requests(const QByteArray &method) const
    {
        int count = 0;
        for (const auto &request : _server.requestLog())
            count += request.method == method;
        return count;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes before the account and the folder manager are made, so that what they store goes
        // to a temporary directory.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        const QUrl base = _server.start();
        QVERIFY(base.isValid());
        _server.addUser(Alice, QStringLiteral("secret"));
        _state = Test::addConnectedAccount(base, QStringLiteral("0"), Alice, QStringLiteral("secret"));
        QVERIFY(_state->isConnected());
        _folderMan = std::make_unique<FolderMan>();
        // Keeps the manager from syncing by itself, so that the runs happen where a test calls
        // runSync().
        _folderMan->setSyncEnabled(false);
    }

    void init()
    {
        // The server lives through all tests, so files left by the previous one have to go first.
        _server.clearAccount(Alice);
        // Only the first spelling of each pair is uploaded here. Taken.txt has no twin; it is the
        // occupied name for takenNameSendsNoMove.
        for (const auto &[path, content] : { std::pair { "Doc.txt", "upper" }, std::pair { "docs/Note.txt", "upper note" },
                 std::pair { "docs/Taken.txt", "taken" } })
            QVERIFY(_server.putFile(Alice, QString::fromLatin1(path), content));
        // The directory is named after the test and its data row, with spaces in the row's tag
        // turned into hyphens: "slash twice" gives "local-namesCheckedWhileTypingslash-twice".
        // Tests without data have no tag and use the function name alone.
        _folder = _folderMan->addFolder(_state,
            Test::definition(QStringLiteral("docs"),
                Test::canonicalTempDir(QStringLiteral("local-") + QString::fromLatin1(QTest::currentTestFunction())
                    + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')))));
        QVERIFY(_folder);
        // This run has to finish before the second spellings are uploaded. With both on the server
        // from the start, nothing here would settle which one keeps its name, and clashingName()
        // relies on that.
        QVERIFY(runSync());
        // The other spelling arrives once the first is here.
        QVERIFY(_server.putFile(Alice, QStringLiteral("doc.txt"), "lower"));
        QVERIFY(_server.putFile(Alice, QStringLiteral("docs/note.txt"), "lower note"));
        QVERIFY(runSync());
        // One of each pair is kept under its name, the other as a case-clash copy.
        QVERIFY(!clashCopy().isEmpty());
        QVERIFY(!clashCopy(QStringLiteral("docs/")).isEmpty());
        // From here on the log holds just what the test itself causes.
        _server.clearRequestLog();
    }

    void cleanup()
    {
        if (_folder)
            _folderMan->removeFolder(_folder);
        _folder = nullptr;
    }

    // The name "current" is a marker, which the test replaces with the clashing name. The
    // subfolder picks the clash to open, so the unchanged name is tried at both levels.
    void namesCheckedWhileTyping_data()
    {
        QTest::addColumn<QString>("subfolder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("message");
        QTest::newRow("fine") << QString() << QStringLiteral("Doc-2.txt") << true << QString();
        // Each offending character is listed once, in order of appearance: "a/b:c" gives "/ :",
        // while "a/b/c" in the next row gives a single "/".
        QTest::newRow("slash and colon") << QString() << QStringLiteral("a/b:c") << false
                                         << QStringLiteral("Filename contains illegal characters: / :");
        QTest::newRow("slash twice") << QString() << QStringLiteral("a/b/c") << false
                                     << QStringLiteral("Filename contains illegal characters: /");
        // Names refused for another reason than a character get the same message with nothing
        // after the colon. This goes for a final dot, the unchanged name and an empty one.
        QTest::newRow("ends in dot") << QString() << QStringLiteral("name.") << false
                                     << QStringLiteral("Filename contains illegal characters: ");
        QTest::newRow("current name at the top") << QString() << QStringLiteral("current") << false
                                                 << QStringLiteral("Filename contains illegal characters: ");
        QTest::newRow("current name in a subfolder") << QStringLiteral("docs/") << QStringLiteral("current") << false
                                                     << QStringLiteral("Filename contains illegal characters: ");
        QTest::newRow("empty") << QString() << QString() << false << QStringLiteral("Filename contains illegal characters: ");
        // Spaces at the ends bring a message but leave OK enabled, unlike the rows above.
        QTest::newRow("leading space") << QString() << QStringLiteral(" Doc-2.txt") << true
                                       << QStringLiteral("Filename contains leading spaces.");
        QTest::newRow("both spaces") << QString() << QStringLiteral(" Doc-2.txt ") << true
                                     << QStringLiteral("Filename contains leading and trailing spaces.");
    }

    void namesCheckedWhileTyping()
    {
        QFETCH(QString, subfolder);
        QFETCH(QString, name);
        QFETCH(bool, enabled);
        QFETCH(QString, message);
        const QString clashing = clashingName(subfolder);
        auto dialog = dialogFor(subfolder, clashing);
        QVERIFY(dialog);
        QCOMPARE(edit(*dialog)->text(), clashing);
        // The dialog opens with the clashing name filled in, and that name can't be accepted as it
        // stands.
        QVERIFY(!ok(*dialog)->isEnabled());
        // QLineEdit signals a change only when the text differs. The clashing name is already
        // there, so "x" goes in first and makes setting it again a real change that runs the
        // check.
        edit(*dialog)->setText(name == QLatin1String("current") ? QStringLiteral("x") : name);
        if (name == QLatin1String("current"))
            edit(*dialog)->setText(clashing);
        QCOMPARE(ok(*dialog)->isEnabled(), enabled);
        QCOMPARE(text(*dialog, "errorLabel"), message);
    }

    void showsBothFiles()
    {
        const QString copy = clashCopy();
        const QString copyName = QFileInfo(copy).fileName();
        // The copy holds the file the clash kept out: its twin keeps the other spelling.
        const QString clashing = clashingName(QString());
        const QString existing = clashing == QLatin1String("doc.txt") ? QStringLiteral("Doc.txt") : QStringLiteral("doc.txt");
        auto dialog = dialogFor(QString(), clashing);
        QVERIFY(dialog);
        QCOMPARE(text(*dialog, "localVersionFilename"), existing);
        QCOMPARE(text(*dialog, "remoteVersionFilename"), clashing);
        QCOMPARE(text(*dialog, "descriptionLabel"),
            QStringLiteral("The file \"%1\" could not be synced because of a case clash conflict with an existing file on "
                           "this system.")
                .arg(clashing));
        // The label holds HTML, so the path is looked for as an encoded URL that has then been
        // HTML-escaped. The raw path might not match.
        QVERIFY(text(*dialog, "remoteVersionLink").contains(QUrl::fromLocalFile(copy).toString(QUrl::FullyEncoded).toHtmlEscaped()));
        QVERIFY(text(*dialog, "localVersionLink").contains(QStringLiteral("Open existing file")));
        QVERIFY(!copyName.isEmpty());
    }

    // findExistingTwin is static and works on plain paths, so this test needs neither the dialog
    // nor the clashes from init.
    void twinLookedForBesideTheFileThenBelowIt()
    {
        const QString dir = Test::canonicalTempDir(QStringLiteral("twins"));
        QDir(dir).mkpath(QStringLiteral("sub"));
        for (const QString &name : { QStringLiteral("sub/report.TXT"), QStringLiteral("Other.txt") }) {
            QFile file(dir + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // A twin only in a subfolder is still found.
        QCOMPARE(CaseClashFilenameDialog::findExistingTwin(dir + QStringLiteral("/Report.txt")),
            dir + QStringLiteral("/sub/report.TXT"));
        QCOMPARE(CaseClashFilenameDialog::findExistingTwin(dir + QStringLiteral("/other.txt")), dir + QStringLiteral("/Other.txt"));
        // A file is not its own twin: with the exact spelling on disk and no other one, the result
        // is empty.
        QCOMPARE(CaseClashFilenameDialog::findExistingTwin(dir + QStringLiteral("/Other.txt")), QString());
        // The one beside the file comes before one further down.
        {
            // Created only now, because it is another spelling of Other.txt and would get in the
            // way of the empty result above.
            QFile file(dir + QStringLiteral("/sub/OTHER.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QCOMPARE(CaseClashFilenameDialog::findExistingTwin(dir + QStringLiteral("/other.txt")),
            dir + QStringLiteral("/Other.txt"));
    }

    void renameOnTheServer()
    {
        const QString subfolder = QStringLiteral("docs/");
        const QString copy = clashCopy(subfolder);
        const QString clashing = clashingName(subfolder);
        // Read before the rename, as the old path is gone afterwards. The two spellings have
        // different contents, so comparing later shows that the right one was moved.
        const QByteArray clashingContent = _server.fileContent(Alice, subfolder + clashing);
        auto dialog = dialogFor(subfolder, clashing);
        QVERIFY(dialog);
        QSignalSpy renamed(dialog.get(), &CaseClashFilenameDialog::successfulRename);
        // The leading space is deliberate: the names checked below come without it.
        edit(*dialog)->setText(QStringLiteral(" Renamed.txt"));
        QVERIFY(ok(*dialog)->isEnabled());
        ok(*dialog)->click();
        QVERIFY(renamed.wait(10000));
        // The accessor gives the path without a leading slash, the signal with one.
        QCOMPARE(dialog->newFilename(), QStringLiteral("docs/Renamed.txt"));
        QCOMPARE(renamed.first().first().toString(), QStringLiteral("/docs/Renamed.txt"));
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        // Kept in a variable because the iterator found below points into it and is compared with
        // its end.
        const auto log = _server.requestLog();
        const auto move = std::find_if(log.begin(), log.end(), [](const auto &request) { return request.method == "MOVE"; });
        QVERIFY(move != log.end());
        // In WebDAV, "Overwrite: F" makes the server refuse the move if the target exists, so a
        // file that turns up there after the dialog's check isn't replaced.
        QCOMPARE(move->header("Overwrite"), QByteArray("F"));
        QCOMPARE(_server.fileContent(Alice, QStringLiteral("docs/Renamed.txt")), clashingContent);
        QVERIFY(!QFile::exists(copy));
        // The journal stores paths relative to the sync folder as UTF-8, so the folder's path is
        // cut off the front before comparing.
        QVERIFY(!_folder->journalDb()->caseClashConflictRecordPaths().contains(copy.mid(_folder->path().size()).toUtf8()));

        // The rename itself only touched the server and the copy; this run brings the file down
        // under its new name and must not create another copy.
        QVERIFY(runSync());
        QVERIFY(localNames(subfolder).contains(QStringLiteral("Renamed.txt")));
        QVERIFY(clashCopy(subfolder).isEmpty());
        QFile renamedFile(_folder->path() + QStringLiteral("docs/Renamed.txt"));
        QVERIFY(renamedFile.open(QIODevice::ReadOnly));
        QCOMPARE(renamedFile.readAll(), clashingContent);
    }

    void takenNameSendsNoMove()
    {
        const QString subfolder = QStringLiteral("docs/");
        const QString copy = clashCopy(subfolder);
        const QString clashing = clashingName(subfolder);
        auto dialog = dialogFor(subfolder, clashing);
        QVERIFY(dialog);
        edit(*dialog)->setText(QStringLiteral("Taken.txt"));
        ok(*dialog)->click();
        auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        // The box has no No button until the dialog learns that the name is taken, so its
        // appearance marks the end of the check.
        QVERIFY(QTest::qWaitFor([&] { return buttons->button(QDialogButtonBox::No) != nullptr; }, 10000));
        QVERIFY(text(*dialog, "errorLabel").contains(QStringLiteral("already exists")));
        QVERIFY(!ok(*dialog)->isEnabled());
        // The name is checked before anything is moved, so the refusal leaves the server as it
        // was, and the local copy too.
        QCOMPARE(requests("MOVE"), 0);
        QVERIFY(QFile::exists(copy));
        QVERIFY(dialog->isVisible());
        // Editing again takes No away and lets the new name be tried.
        edit(*dialog)->setText(QStringLiteral("Free.txt"));
        // No waiting is needed here, as setText() delivers the change before it returns.
        QVERIFY(!buttons->button(QDialogButtonBox::No));
        QVERIFY(ok(*dialog)->isEnabled());
    }
};

QTEST_MAIN(TestCaseClashFilenameDialog)
#include "tst_caseclashfilenamedialog.moc"
