// The invalid file name dialog against the test server: a local-only file renamed locally, a
// server file renamed by a MOVE below the folder's remote path, names refused while typing and
// a server that cannot answer leaving both names as they were.

#include "testenvironment.h"
#include "settingstestsupport.h"

#include "invalidfilenamedialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");
}

// One server, account and folder serve the whole class; each test opens the dialog on a path below
// that folder, drives its widgets directly and checks both the widgets and the server's request
// log. Files that a test puts down are not removed afterwards, so each test that creates files
// uses names of its own. Capabilities set by one test are not reset here either, so a new test
// that depends on them should set its own.
class TestInvalidFilenameDialog : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    AccountState *_state = nullptr;
    // Declared after the server, so it is destroyed before it: members go in reverse order.
    std::unique_ptr<FolderMan> _folderMan;
    // Borrowed from the folder manager; do not delete it here.
    Folder *_folder = nullptr;

    // This helper and the next two reach the widgets by object name. A rename in the dialog still
    // compiles and only shows when the tests run.
    QPushButton *ok(InvalidFilenameDialog &dialog)
    {
        return dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
    }
    QString error(InvalidFilenameDialog &dialog)
    {
        return dialog.findChild<QLabel *>(QStringLiteral("errorLabel"))->text();
    }
    QLineEdit *edit(InvalidFilenameDialog &dialog)
    {
        return dialog.findChild<QLineEdit *>(QStringLiteral("filenameLineEdit"));
    }
    // Counts the logged requests with exactly this method. init() empties the log, so the number
    // covers the current test or data row and not the set-up traffic.
    int requests(const QByteArray &method)
    {
        int count = 0;
        for (const auto &request : _server.requestLog())
            count += request.method == method;
        return count;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes first, so that whatever below reads or writes the configuration finds a temporary
        // directory.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        const QUrl base = _server.start();
        QVERIFY(base.isValid());
        _server.addUser(Alice, QStringLiteral("secret"));
        // The parent is made before its child, as a WebDAV collection cannot be created below a
        // missing one.
        QVERIFY(_server.mkdir(Alice, QStringLiteral("Projects")));
        QVERIFY(_server.mkdir(Alice, QStringLiteral("Projects/docs")));
        _state = Test::addConnectedAccount(base, QStringLiteral("0"), Alice, QStringLiteral("secret"));
        _folderMan = std::make_unique<FolderMan>();
        // The files of these tests are meant to be changed by the dialog alone, not by a sync run.
        _folderMan->setSyncEnabled(false);
        const QString local = Test::canonicalTempDir(QStringLiteral("local"));
        // QFile does not create directories, so the tests that write below docs/ need it to exist
        // already.
        QDir(local).mkpath(QStringLiteral("docs"));
        // The remote path is /Projects, so the local docs/a?b.txt corresponds to
        // Projects/docs/a?b.txt on the server. The MOVE checks rely on this mapping.
        _folder = _folderMan->addFolder(_state, Test::definition(QStringLiteral("projects"), local, QStringLiteral("/Projects")));
        QVERIFY(_folder);
    }

    // Runs before each test function and each data row. Without it an injected fault would still
    // answer the next test's lookup, and requests() would add up earlier traffic.
    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
    }

    void namesCheckedWhileTyping_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("message");
        QTest::newRow("fine") << QStringLiteral("fine.txt") << true << QString();
        QTest::newRow("current name") << QStringLiteral("a:b.txt") << false << QStringLiteral("Filename contains illegal characters: :");
        // The name is refused because it is the one the file already has. It holds nothing
        // illegal, so the list after the colon stays empty.
        QTest::newRow("current name, no illegal character") << QStringLiteral("plain.txt") << false
                                                            << QStringLiteral("Filename contains illegal characters: ");
        // The final dot makes the name unusable although no single character can be listed, so the
        // message again ends after the colon.
        QTest::newRow("ends in dot") << QStringLiteral("name.") << false << QStringLiteral("Filename contains illegal characters: ");
        // The colon occurs twice in the name but is reported once, and the characters come in the
        // order of their first appearance: ": *".
        QTest::newRow("colon and star") << QStringLiteral("x:y*z:.txt") << false
                                        << QStringLiteral("Filename contains illegal characters: : *");
        // A trailing space gives a message but leaves OK enabled: it is a warning, not a refusal.
        QTest::newRow("trailing space") << QStringLiteral("spaced.txt ") << true << QStringLiteral("Filename contains trailing spaces.");
    }

    void namesCheckedWhileTyping()
    {
        QFETCH(QString, name);
        QFETCH(bool, enabled);
        QFETCH(QString, message);
        // The file's present name depends on the row's tag, so the text here must match the tag in
        // the data function. With a different tag the file would be a:b.txt and typing plain.txt
        // would no longer repeat the current name.
        const QString current = QString::fromLatin1(QTest::currentDataTag()) == QLatin1String("current name, no illegal character")
            ? QStringLiteral("plain.txt")
            : QStringLiteral("a:b.txt");
        InvalidFilenameDialog dialog(_state->account(), _folder, _folder->path() + current, 1, 0);
        // A file that is only here is never looked up on the server.
        QVERIFY(edit(dialog)->isEnabled());
        QCOMPARE(requests("PROPFIND"), 0);
        // An empty name must be refused too. Clearing first also makes the setText() below a real
        // change in each row, since QLineEdit emits no textChanged when the text stays the same.
        edit(dialog)->clear();
        QVERIFY(!ok(dialog)->isEnabled());
        edit(dialog)->setText(name);
        QCOMPARE(ok(dialog)->isEnabled(), enabled);
        QCOMPARE(error(dialog), message);
    }

    void serverExplanationLines()
    {
        // The server's rules reach the dialog through the "files" capability. The characters and
        // basenames appear in the order of these arrays, each list on its own line and separated
        // by spaces.
        QJsonObject files { { QStringLiteral("forbidden_filename_characters"), QJsonArray { QStringLiteral("?"), QStringLiteral("*") } },
            { QStringLiteral("forbidden_filename_basenames"), QJsonArray { QStringLiteral("con") } } };
        _state->account()->setCapabilities(QVariantMap { { QStringLiteral("files"), files.toVariantMap() } });
        InvalidFilenameDialog dialog(_state->account(), _folder, _folder->path() + QStringLiteral("docs/a?b.txt"), 1, 1);
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("explanationLabel"))->text(),
            QStringLiteral(
                "The following characters are not allowed: ? *\nThe following basenames are not allowed: con"));
        // The description names the file relative to the folder root, so docs/ is kept and the
        // local path is dropped.
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("descriptionLabel"))->text(),
            QStringLiteral("The file \"docs/a?b.txt\" could not be synced because the name contains characters which are not "
                           "allowed on the server."));
        // A new name must suit the server as well as this system.
        QJsonObject hashes { { QStringLiteral("forbidden_filename_characters"), QJsonArray { QStringLiteral("#") } } };
        _state->account()->setCapabilities(QVariantMap { { QStringLiteral("files"), hashes.toVariantMap() } });
        InvalidFilenameDialog hashDialog(_state->account(), _folder, _folder->path() + QStringLiteral("a#b.txt"), 1, 1);
        // The hash comes from the server's list and the colon from the local check. Both end up in
        // one message, in the order in which they stand in the name: "# :".
        edit(hashDialog)->setText(QStringLiteral("c#d:e.txt"));
        QVERIFY(!ok(hashDialog)->isEnabled());
        QCOMPARE(error(hashDialog), QStringLiteral("Filename contains illegal characters: # :"));
    }

    void localOnlyFileRenamedLocally()
    {
        const QString path = _folder->path() + QStringLiteral("docs/only?here.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("local");
        // Closed before the dialog runs, so that the content is written out and no handle is open
        // during the rename.
        file.close();
        InvalidFilenameDialog dialog(_state->account(), _folder, path, 1, 1);
        edit(dialog)->setText(QStringLiteral("onlyhere.txt"));
        dialog.accept();
        // accept() need not finish the dialog at once, because the server is asked about the names
        // first. The result is therefore awaited.
        QVERIFY(QTest::qWaitFor([&] { return dialog.result() == QDialog::Accepted; }, 5000));
        QVERIFY(!QFile::exists(path));
        QVERIFY(QFile::exists(_folder->path() + QStringLiteral("docs/onlyhere.txt")));
        QCOMPARE(requests("MOVE"), 0);
    }

    void serverFileRenamedByMove()
    {
        QVERIFY(_server.putFile(Alice, QStringLiteral("Projects/docs/a?b.txt"), "server"));
        InvalidFilenameDialog dialog(_state->account(), _folder, _folder->path() + QStringLiteral("docs/a?b.txt"), 0, 0);
        // For a file on the server the field becomes usable only after the dialog's first lookup,
        // so typing has to wait for it.
        QVERIFY(QTest::qWaitFor([&] { return edit(dialog)->isEnabled(); }, 5000));
        edit(dialog)->setText(QStringLiteral("ab.txt"));
        dialog.accept();
        QVERIFY(QTest::qWaitFor([&] { return dialog.result() == QDialog::Accepted; }, 5000));
        QCOMPARE(_server.fileContent(Alice, QStringLiteral("Projects/docs/ab.txt")), QByteArray("server"));
        QVERIFY(!_server.exists(Alice, QStringLiteral("Projects/docs/a?b.txt")));
        // Without this flag the loop would also pass when the log held no MOVE at all.
        bool sawMove = false;
        for (const auto &request : _server.requestLog()) {
            if (request.method != "MOVE")
                continue;
            sawMove = true;
            QVERIFY(request.path.endsWith(QLatin1String("/Projects/docs/a?b.txt")));
            bool overwriteF = false;
            // Header names are compared without regard to case, the value exactly. "Overwrite: F"
            // makes a WebDAV server refuse the MOVE when the target exists, which covers a file
            // that appears between lookup and rename.
            for (const auto &[key, value] : request.headers)
                overwriteF |= key.compare("Overwrite", Qt::CaseInsensitive) == 0 && value == "F";
            QVERIFY(overwriteF);
        }
        QVERIFY(sawMove);
    }

    void takenNameSendsNoMove()
    {
        QVERIFY(_server.putFile(Alice, QStringLiteral("Projects/docs/c?d.txt"), "one"));
        QVERIFY(_server.putFile(Alice, QStringLiteral("Projects/docs/cd.txt"), "two"));
        InvalidFilenameDialog dialog(_state->account(), _folder, _folder->path() + QStringLiteral("docs/c?d.txt"), 0, 0);
        QVERIFY(QTest::qWaitFor([&] { return edit(dialog)->isEnabled(); }, 5000));
        edit(dialog)->setText(QStringLiteral("cd.txt"));
        dialog.accept();
        // The refusal shows as a disabled OK button together with the error text; the dialog stays
        // open for another name.
        QVERIFY(QTest::qWaitFor([&] { return !ok(dialog)->isEnabled(); }, 5000));
        QVERIFY(error(dialog).contains(QStringLiteral("does already exist on the server")));
        QCOMPARE(requests("MOVE"), 0);
    }

    void unansweredLookupTouchesNothing()
    {
        const QString path = _folder->path() + QStringLiteral("docs/e?f.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        InvalidFilenameDialog dialog(_state->account(), _folder, path, 1, 1);
        TestServer::Fault unavailable;
        unavailable.method = "PROPFIND";
        unavailable.status = 503;
        unavailable.count = -1;
        // Injected after the dialog is built, so it meets the lookups that accept() starts. init()
        // removes it before any later test.
        _server.injectFault(unavailable);
        edit(dialog)->setText(QStringLiteral("ef.txt"));
        dialog.accept();
        // Waiting for the message proves that the failed answer has arrived. Checked earlier, the
        // conditions below would hold merely because nothing had happened yet.
        QVERIFY(QTest::qWaitFor([&] { return error(dialog).contains(QStringLiteral("make sure you are connected")); }, 5000));
        QVERIFY(QFile::exists(path));
        QVERIFY(!QFile::exists(_folder->path() + QStringLiteral("docs/ef.txt")));
        QCOMPARE(requests("MOVE"), 0);
        QVERIFY(dialog.result() != QDialog::Accepted);
    }
};

TLN_TEST_WIDGETS_MAIN(TestInvalidFilenameDialog)
#include "tst_invalidfilenamedialog.moc"
