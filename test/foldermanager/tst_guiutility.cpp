// The small desktop helpers of the tray program and the shell-extension message envelope.

#include "common/shellextensionutils.h"
#include "configfile.h"
#include "guiutility.h"
#include "messagecapture.h"
#include "testenvironment.h"

#include <QApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

using namespace TLN;

/// Stands in for the desktop's handler of a URL scheme and records what it was asked to open.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Holds the URLs in the order they were opened. One list serves every scheme, so a test sees
    // an opening whichever scheme it came through.
    QList<QUrl> opened;

public Q_SLOTS:
    // QDesktopServices calls this by its name, "open", so it has to stay a slot that takes one
    // QUrl. A renamed method would still compile and just record nothing.
    void open(const QUrl &url) { opened.append(url); }
};

// The tests share one catcher and one process-wide list of captured log messages. QTest runs
// init() before each test function and before each data row, so a row can count openings and
// messages from zero.
class TestGuiUtility : public QObject
{
    Q_OBJECT

    UrlCatcher _catcher;

private Q_SLOTS:
    // Runs once, before the first test. The handlers and the message capture stay in place for the
    // whole run; init() empties only what they have collected.
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        // The schemes that must be refused are registered as well. Without a handler, a URL
        // accepted by mistake would go to the real desktop program, and the count in openBrowser()
        // would stay at 0 as if it had been refused.
        for (const char *scheme : { "http", "https", "mailto", "file", "ftp", "javascript", "corvath" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &_catcher, "open");
        Test::startCapturingMessages();
    }

    void init()
    {
        _catcher.opened.clear();
        Test::capturedMessages().clear();
    }

    void openBrowser_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("http") << "http://example.org/a" << true;
        QTest::newRow("https") << "https://example.org/login?x=1" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("ftp") << "ftp://example.org/" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("own scheme") << "corvath://open?path=/x" << false;
        QTest::newRow("upper-case scheme is normalised by QUrl") << "HTTPS://example.org/" << true;
    }

    void openBrowser()
    {
        QFETCH(QString, url);
        QFETCH(bool, accepted);
        QCOMPARE(Utility::openBrowser(QUrl(url)), accepted);
        QCOMPARE(_catcher.opened.size(), accepted ? 1 : 0);
        if (!accepted) {
            // filter() keeps the messages that contain the text, so any prefix or the appended URL
            // does not matter. A refusal has to leave at least one such message.
            QVERIFY(!Test::capturedMessages().filter(QStringLiteral("URL format is not supported, or it has been compromised for:")).isEmpty());
        }
    }

    void emailComposerKeepsSubjectAndBody()
    {
        // Both texts hold characters that mean something in a URL query. An unescaped "&" in
        // "Share & care" would end the subject after "Share ", and the "&b=2" of the link would
        // become an item of its own. The umlauts, the line break and the "+" have to survive too.
        const QString subject = QStringLiteral("Share & care: \u00e4\u00f6\u00fc");
        const QString body = QStringLiteral("Line one & two\nhttps://x.example/?a=1&b=2 + more");
        QVERIFY(Utility::openEmailComposer(subject, body));
        QCOMPARE(_catcher.opened.size(), 1);
        const QUrl url = _catcher.opened.first();
        QCOMPARE(url.scheme(), QStringLiteral("mailto"));
        const QUrlQuery query(url);
        // Fixes the order of the items as well: the subject has to come before the body.
        QCOMPARE(query.queryItems().first().first, QStringLiteral("subject"));
        // FullyDecoded undoes the percent escapes, so the result can be compared with the text as
        // it was passed in.
        QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), subject);
        QCOMPARE(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), body);
    }

    void availabilityTexts_data()
    {
        QTest::addColumn<VfsItemAvailability>("availability");
        QTest::addColumn<QString>("text");
        QTest::newRow("always local") << VfsItemAvailability::AlwaysLocal << "Always available locally";
        QTest::newRow("hydrated") << VfsItemAvailability::AllHydrated << "Currently available locally";
        QTest::newRow("mixed") << VfsItemAvailability::Mixed << "Some available online only";
        QTest::newRow("dehydrated") << VfsItemAvailability::AllDehydrated << "Available online only";
        // Two states share this text, so a caller cannot tell AllDehydrated from OnlineOnly by the
        // wording.
        QTest::newRow("online only") << VfsItemAvailability::OnlineOnly << "Available online only";
    }

    void availabilityTexts()
    {
        QFETCH(VfsItemAvailability, availability);
        QFETCH(QString, text);
        QCOMPARE(Utility::vfsCurrentAvailabilityText(availability), text);
    }

    void showInFileManagerOpensTheFolder()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("shown"));
        const QString record = dir + QStringLiteral("/record.txt");
        const QString script = dir + QStringLiteral("/opener.sh");
        // The script appends its first argument as one line to the record file. The record
        // therefore shows both which path was handed over and how many launches there were.
        QVERIFY(Test::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + record.toUtf8() + "\"\n"));
        // The script is run as a program, so its owner needs the execute permission, which a newly
        // written file normally lacks.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("TLN_FILE_MANAGER", script.toUtf8());

        const QString file = dir + QStringLiteral("/doc.txt");
        QVERIFY(Test::writeFile(file, "x"));
        // The missing file goes first. The record expected below has a single line, which belongs
        // to the existing file, so this call has no line of its own there.
        Utility::showInFileManager(dir + QStringLiteral("/missing.txt"));
        Utility::showInFileManager(file);
        // The script runs in another process, so the record is polled until it matches. The path
        // is the folder, not doc.txt, and in canonical form, because the temporary directory may
        // be reached through a symbolic link.
        QTRY_COMPARE(Test::readFile(record), QFileInfo(dir).canonicalFilePath().toUtf8() + "\n");
        // The variable belongs to the whole process; left set, it would still name this script in
        // later tests.
        qunsetenv("TLN_FILE_MANAGER");
    }

    void envelopeSetsVersion_data()
    {
        QTest::addColumn<QVariantMap>("message");
        QTest::newRow("no version") << QVariantMap { { QStringLiteral("type"), QStringLiteral("thumbnail") } };
        QTest::newRow("old version") << QVariantMap { { QStringLiteral("version"), QStringLiteral("1.0") },
            { QStringLiteral("type"), QStringLiteral("customState") } };
        QTest::newRow("numeric version") << QVariantMap { { QStringLiteral("version"), 2 } };
    }

    // Whatever version the caller passes, or none, the envelope has to carry the string "2.0" and
    // keep the other entries unchanged.
    void envelopeSetsVersion()
    {
        QFETCH(QVariantMap, message);
        const QByteArray json = VfsShellExtensions::Protocol::createJsonMessage(message);
        // The JSON has to be on a single line, so the indented form of QJsonDocument would fail
        // here.
        QVERIFY(!json.contains('\n'));
        const QJsonObject object = QJsonDocument::fromJson(json).object();
        // toString() gives an empty string for a JSON number, so the numeric 2 of the last row
        // must have been replaced by a string, not kept.
        QCOMPARE(object.value(QStringLiteral("version")).toString(), QStringLiteral("2.0"));
        // The version is left out because it is meant to change: "1.0" goes in and "2.0" comes
        // out. Each other key has to come back with its value.
        for (auto it = message.cbegin(); it != message.cend(); ++it) {
            if (it.key() != QLatin1String("version"))
                QCOMPARE(object.value(it.key()).toVariant(), it.value());
        }
        // Ties the two halves of the protocol together: what createJsonMessage() writes has to
        // pass the check made on received messages.
        QVERIFY(VfsShellExtensions::Protocol::validateProtocolVersion(object.toVariantMap()));
    }

    void versionCheck_data()
    {
        QTest::addColumn<QVariantMap>("message");
        QTest::addColumn<bool>("valid");
        QTest::newRow("2.0") << QVariantMap { { QStringLiteral("version"), QStringLiteral("2.0") } } << true;
        QTest::newRow("missing") << QVariantMap {} << false;
        QTest::newRow("1.0") << QVariantMap { { QStringLiteral("version"), QStringLiteral("1.0") } } << false;
        // Only the string form counts. The number 2.0 is refused, and converting it would not
        // help, as a QVariant holding 2.0 turns into the string "2".
        QTest::newRow("number") << QVariantMap { { QStringLiteral("version"), 2.0 } } << false;
    }

    void versionCheck()
    {
        QFETCH(QVariantMap, message);
        QFETCH(bool, valid);
        QCOMPARE(VfsShellExtensions::Protocol::validateProtocolVersion(message), valid);
        // The list has to be empty exactly when the message is valid: an accepted one logs
        // nothing, a refused one logs its reason. This relies on init() having cleared the
        // messages of the previous row.
        QCOMPARE(Test::capturedMessages().filter(QStringLiteral("Invalid shell extensions IPC protocol: ")).isEmpty(), valid);
    }

    void serverName()
    {
        QCOMPARE(VfsShellExtensions::serverNameForApplicationNameDefault(), QStringLiteral("Tolvane:VfsShellExtensionsServer"));
    }
};

// The .moc file is included below because the Q_OBJECT classes are declared in this .cpp file and
// not in a header.
TLN_TEST_MAIN_IMPL(TestGuiUtility, QApplication)
#include "tst_guiutility.moc"
