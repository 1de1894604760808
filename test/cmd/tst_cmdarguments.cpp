#include "cmdarguments.h"
#include "testenvironment.h"

#include <QDir>
#include <QTest>

using namespace TLN;

class TestCmdArguments : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void outcome_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("outcome");

        const QString dir = QStringLiteral("@dir");
        const QString url = QStringLiteral("http://127.0.0.1:1");
        const auto row = [&](const char *name, QStringList args, CmdParseOutcome outcome) {
            QTest::newRow(name) << args.replaceInStrings(QStringLiteral("@dir"), QDir::tempPath()) << int(outcome);
        };
        row("no argument", {}, CmdParseOutcome::UsageError);
        row("one argument", { dir }, CmdParseOutcome::UsageError);
        row("help", { QStringLiteral("--help") }, CmdParseOutcome::Usage);
        row("help among options", { QStringLiteral("--help"), dir, url }, CmdParseOutcome::Usage);
        row("-v", { QStringLiteral("-v") }, CmdParseOutcome::Version);
        row("--version", { QStringLiteral("--version") }, CmdParseOutcome::Version);
        row("version with others", { QStringLiteral("--version"), dir, url }, CmdParseOutcome::UsageError);
        row("unknown option", { QStringLiteral("--bogus"), dir, url }, CmdParseOutcome::UsageError);
        row("options are case-sensitive", { QStringLiteral("--Silent"), dir, url }, CmdParseOutcome::UsageError);
        row("value missing", { QStringLiteral("--user"), dir, url }, CmdParseOutcome::UsageError);
        row("value beginning with -", { QStringLiteral("--user"), QStringLiteral("-x"), dir, url },
            CmdParseOutcome::UsageError);
        row("plain sync", { dir, url }, CmdParseOutcome::Sync);
        row("missing source", { QStringLiteral("/no/such/folder"), url }, CmdParseOutcome::SourceMissing);
        row("source is a file", { QCoreApplication::applicationFilePath(), url }, CmdParseOutcome::SourceMissing);
    }

    void outcome()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, outcome);
        arguments.prepend(QStringLiteral("tolvanecmd"));
        CmdArguments options;
        QString error;
        QCOMPARE(int(parseArguments(arguments, &options, &error)), outcome);
    }

    void values()
    {
        const QString dir = Test::TestEnvironment::makeTempDir();
        QDir::setCurrent(QFileInfo(dir).path());
        const QStringList args { QStringLiteral("tolvanecmd"), QStringLiteral("-u"), QStringLiteral("ann"),
            QStringLiteral("-p"), QStringLiteral("pw"), QStringLiteral("--max-sync-retries"), QStringLiteral("x"),
            QStringLiteral("--uplimit"), QStringLiteral("50"), QStringLiteral("--downlimit"),
            QStringLiteral("99999999999"), QStringLiteral("--path"), QStringLiteral("/Docs"),
            QStringLiteral("--non-interactive"), QStringLiteral("-n"), QStringLiteral("-h"), QStringLiteral("-s"),
            QStringLiteral("--trust"), QFileInfo(dir).fileName(), QStringLiteral("https://h") };
        CmdArguments options;
        QString error;
        QCOMPARE(parseArguments(args, &options, &error), CmdParseOutcome::Sync);
        QCOMPARE(options.sourceFolder, dir + QLatin1Char('/')); // relative, made absolute with "/"
        QCOMPARE(options.userName, QStringLiteral("ann"));
        QCOMPARE(options.password, QStringLiteral("pw"));
        QCOMPARE(options.maxSyncRetries, 0);
        QCOMPARE(options.uploadLimit, 50000);
        QCOMPARE(options.downloadLimit, std::numeric_limits<qint32>::max() / 1000 * 1000);
        QCOMPARE(options.remoteFolder, QStringLiteral("/Docs"));
        QVERIFY(!options.interactive && options.useNetrc && !options.ignoreHiddenFiles && options.silent
            && options.trustCertificates);
    }

    void davEndpoint_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("dav");
        QTest::newRow("root") << "" << false;
        QTest::newRow("dav") << "/remote.php/dav" << true;
        QTest::newRow("dav below") << "/remote.php/dav/files/ann" << true;
        QTest::newRow("webdav any case") << "/WebDAV" << true;
        QTest::newRow("folder starting with dav") << "/davids" << false;
        QTest::newRow("folder ending with dav") << "/cloud/mydav/" << false;
    }

    void davEndpoint()
    {
        QFETCH(QString, path);
        QFETCH(bool, dav);
        QCOMPARE(pathNamesDavEndpoint(path), dav);
    }

    void serverUrl_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("url");
        QTest::newRow("trailing slash") << "https://h/cloud/"
                                        << "https://h/cloud";
        QTest::newRow("trailing backslash") << "https://h\\"
                                            << "https://h";
        QTest::newRow("pellions") << "pellions://h"
                                  << "https://h";
        QTest::newRow("pellion") << "pellion://h:8080"
                                 << "http://h:8080";
        QTest::newRow("user input") << "h.test"
                                    << "http://h.test";
    }

    void serverUrl()
    {
        QFETCH(QString, argument);
        QFETCH(QString, url);
        QCOMPARE(serverUrlFromArgument(argument).toString(), url);
    }

    void proxy()
    {
        QString host;
        int port = -1;
        QVERIFY(parseProxy(QStringLiteral("http://proxy.test:3128"), &host, &port));
        QCOMPARE(host, QStringLiteral("proxy.test"));
        QCOMPARE(port, 3128);
        QVERIFY(!parseProxy(QStringLiteral("proxy.test:3128"), &host, &port));
        QVERIFY(!parseProxy(QStringLiteral("http://u:p@proxy.test:3128"), &host, &port));
    }

    void unsyncedFolders_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("folders");
        QTest::newRow("lf") << QByteArray("Photos\n  \n# note\nMusic/\n") << QStringList { "Photos/", "Music/" };
        QTest::newRow("crlf") << QByteArray("Photos\r\n\r\n#x\r\nMusic/\r\n") << QStringList { "Photos/", "Music/" };
        QTest::newRow("empty") << QByteArray() << QStringList();
        QTest::newRow("utf-8") << QByteArray("B\xc3\xbc"
                                             "cher")
                               << QStringList { QString::fromUtf8("B\xc3\xbc"
                                                                  "cher/") };
    }

    void unsyncedFolders()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, folders);
        QCOMPARE(parseUnsyncedFolders(content), folders);
    }

    void usage()
    {
        const QStringList lines = usageText().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 27); // 26 lines, the last one empty, then the final line end
        QCOMPARE(lines.first(), QStringLiteral("tolvanecmd - command line Tolvane client tool"));
        QCOMPARE(lines.at(2), QStringLiteral("Usage: tolvanecmd [OPTION] <source_dir> <server_url>"));
        QCOMPARE(lines.at(24), QStringLiteral("  --path                 Path to a folder on a remote server"));
    }
};

TLN_TEST_MAIN(TestCmdArguments)
#include "tst_cmdarguments.moc"
