// The debug archive: its entries and their order, consistent journal snapshots, no secrets, and
// no file at all when it cannot be written.

#include "../foldermanager/foldertestsupport.h"
#include "debugarchive.h"
#include "logger.h"
#include "messageboxanswer.h"

#include <QApplication>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <sqlite3.h>
#include <zip.h>

using namespace TLN;

namespace {

// One archive member copied into memory, so names, order and contents can be checked after the zip
// is closed. readZip() lists members in index order; the main test compares that order, searches
// the data for planted secrets and writes the journal member back to disk, where rowsIn() and the
// sqlite3 tool query it.
struct ZipEntry
{
    QString name;
    QByteArray data;
};

// An archive that cannot be opened gives an empty list. The caller's comparison of names then
// fails and returns before it reaches entries.first().
QList<ZipEntry> readZip(const QString &path)
{
    QList<ZipEntry> entries;
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!archive)
        return entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, zip_uint64_t(i), 0, &st);
        // The size in the stat record is the uncompressed one, so a single read can fill the
        // buffer.
        QByteArray data(qsizetype(st.size), '\0');
        zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        zip_fread(file, data.data(), st.size);
        zip_fclose(file);
        // The name is copied here because st.name points into memory owned by the archive, which
        // zip_close() releases.
        entries.append({ QString::fromUtf8(st.name), data });
    }
    zip_close(archive);
    return entries;
}

// Returns -1 when opening, preparing or stepping fails, so a broken snapshot differs from an empty
// table, which gives 0. The table name is joined into the SQL because a bound parameter cannot
// stand for one.
int rowsIn(const QString &dbPath, const char *table)
{
    sqlite3 *db = nullptr;
    int rows = -1;
    // Without the create flag a missing file is an error instead of a new, empty database.
    if (sqlite3_open_v2(QFile::encodeName(dbPath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        const QByteArray sql = QByteArray("SELECT COUNT(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) == SQLITE_OK
            && sqlite3_step(stmt) == SQLITE_ROW)
            rows = sqlite3_column_int(stmt, 0);
        // Finalizing a null statement does nothing, so this also suits a failed prepare.
        sqlite3_finalize(stmt);
    }
    // SQLite may hand out a handle even when opening fails, so the close stands outside the
    // branch.
    sqlite3_close(db);
    return rows;
}

} // namespace

class TestDebugArchive : public QObject
{
    Q_OBJECT

    TestServer::CorvathTestServer _server;
    // Declared after the server and therefore destroyed before it.
    std::unique_ptr<FolderMan> _folderMan;
    // Borrowed from _folderMan and not deleted here.
    Folder *_folder = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        // Redirected before the first ConfigFile is used, so the planted secrets go into a
        // temporary configuration.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        const QUrl base = _server.start();
        QVERIFY(base.isValid());
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        AccountState *state = Test::addConnectedAccount(
            base, QStringLiteral("0"), QStringLiteral("alice"), QStringLiteral("secret"), false);
        _folderMan = std::make_unique<FolderMan>();
        _folder = _folderMan->addFolder(state,
            Test::definition(QStringLiteral("docs"),
                QFileInfo(Test::TestEnvironment::makeTempDir(QStringLiteral("local"))).canonicalFilePath()));
        QVERIFY(_folder);
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        // The two secrets are distinctive strings that the archive test searches for. The user
        // name below is the counterpart: it must survive, which shows the settings were filtered
        // and not just left out.
        settings.setValue(QStringLiteral("Proxy/pass"), QStringLiteral("pr0xy-s3cr3t"));
        settings.setValue(QStringLiteral("Accounts/0/http_oauth_token"), QStringLiteral("t0ken-s3cr3t"));
        settings.setValue(QStringLiteral("Accounts/0/dav_user"), QStringLiteral("alice"));
        // Forces the values to disk, where the archive's settings entry has to come from.
        settings.sync();
    }

    void redactsSecretOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QStringList { "/usr/bin/tolvane", "--logdebug", "--background" }
                               << "/usr/bin/tolvane --logdebug --background";
        // Exactly one argument after the option is replaced: "s3cr3t" goes, while "--background"
        // behind it stays.
        QTest::newRow("app password value") << QStringList { "tolvane", "--apppassword", "s3cr3t", "--background" }
                                            << "tolvane --apppassword [redacted] --background";
        QTest::newRow("joined value") << QStringList { "tolvane", "--apppassword=s3cr3t" }
                                      << "tolvane --apppassword=[redacted]";
        // The option is recognised by its name containing a secret word, not by being one fixed
        // option; "--user bob" is kept.
        QTest::newRow("any secret-named option") << QStringList { "tolvane", "--proxy-password", "x", "--user", "bob" }
                                                 << "tolvane --proxy-password [redacted] --user bob";
    }

    void redactsSecretOptions()
    {
        QFETCH(QStringList, arguments);
        QTEST(redactedCommandLine(arguments), "expected");
    }

    void writesEntriesInOrderWithConsistentJournalsAndNoSecrets()
    {
        // Rows committed into the journal's write-ahead log but not yet into its main file.
        SyncJournalDb *journal = _folder->journalDb();
        // Makes 20 rows, file-0 to file-19 with ids 1000 to 1019; the row check on the snapshot
        // relies on this number.
        for (int i = 0; i < 20; ++i) {
            SyncJournalFileRecord record;
            record._path = QByteArray("file-") + QByteArray::number(i);
            record._type = LowSyncEnums::ItemTypeFile;
            record._fileId = QByteArray::number(1000 + i);
            record._etag = "e";
            record._remotePerm = RemotePermissions::fromDbValue("WDNVR");
            QVERIFY(journal->setFileRecord(record));
        }
        const QString journalPath = journal->databaseFilePath();
        // A precondition of the test: without a write-ahead log beside the journal, the snapshot
        // check would prove nothing about rows still waiting there.
        QVERIFY(QFile::exists(journalPath + QStringLiteral("-wal")));

        const QString target = Test::TestEnvironment::makeTempDir(QStringLiteral("out")) + QStringLiteral("/debug.zip");
        QVERIFY(writeDebugArchive(target));
        // Only the two read bits are kept by the mask, so mode 0600 passes and 0640 fails.
        QCOMPARE(QFile::permissions(target) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

        const QList<ZipEntry> entries = readZip(target);
        QStringList names;
        for (const ZipEntry &e : entries)
            names.append(e.name);
        const QString journalName = QFileInfo(journalPath).fileName();
        QVERIFY(journalName.startsWith(QStringLiteral(".sync_")));
        QStringList expected { QStringLiteral("tolvane.cfg") };
        // The number and names of the logs are not known here, so they are taken from the archive
        // itself. Their place is still checked: a log after the journal would come before it in
        // the expected list, and the lists would differ.
        for (const QString &name : names) {
            if (name.startsWith(QStringLiteral("logs/")))
                expected.append(name);
        }
        expected << journalName << QStringLiteral("__corvath_client_parameters.txt")
                 << QStringLiteral("__corvath_client_buildinfo.txt");
        QCOMPARE(names, expected);

        const QByteArray settings = entries.first().data;
        QVERIFY(settings.contains("dav_user=alice"));
        for (const ZipEntry &e : entries) {
            QVERIFY2(!e.data.contains("pr0xy-s3cr3t"), qPrintable(e.name));
            QVERIFY2(!e.data.contains("t0ken-s3cr3t"), qPrintable(e.name));
            QVERIFY2(!e.data.contains("s3cr3t-on-the-command-line"), qPrintable(e.name));
        }
        // The arguments include the secret added in main(), so this compares a redacted line, not
        // a harmless one.
        QCOMPARE(entries.at(names.indexOf(QStringLiteral("__corvath_client_parameters.txt"))).data,
            redactedCommandLine(QCoreApplication::arguments()).toUtf8());

        const QString snapshot
            = Test::TestEnvironment::makeTempDir(QStringLiteral("snap")) + QStringLiteral("/journal.db");
        // Only the database itself goes into the new folder, with no log beside it, so rows
        // missing from the main file would not be counted.
        Test::writeFile(snapshot, entries.at(names.indexOf(journalName)).data);
        QVERIFY(rowsIn(snapshot, "metadata") >= 20);
        // The command-line tool reads the snapshot as it stands: no write-ahead log is needed.
        const QString integrity = [&snapshot] {
            QProcess sqlite;
            // Needs the sqlite3 program on the path. Error output is appended to the result, so a
            // complaint from the tool breaks the comparison with the plain number.
            sqlite.start(QStringLiteral("sqlite3"), { snapshot, QStringLiteral("SELECT COUNT(*) FROM metadata;") });
            sqlite.waitForFinished();
            return QString::fromUtf8(sqlite.readAllStandardOutput() + sqlite.readAllStandardError()).trimmed();
        }();
        QCOMPARE(integrity, QString::number(rowsIn(snapshot, "metadata")));
    }

    void failuresLeaveNoFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("target is a folder") << "folder";
        QTest::newRow("folder cannot be made") << "missing";
    }

    void failuresLeaveNoFile()
    {
        QFETCH(QString, kind);
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("fail"));
        QString target;
        if (kind == QLatin1String("folder")) {
            target = dir + QStringLiteral("/archive.zip");
            QVERIFY(QDir().mkpath(target));
        } else {
            // A plain file stands where the parent folder would have to be, so that folder cannot
            // be created.
            Test::writeFile(dir + QStringLiteral("/plain"), "x");
            target = dir + QStringLiteral("/plain/archive.zip");
        }
        QString message;
        // Prepared before the call because the box appears while writeDebugArchive() runs.
        Test::answerBox(QStringLiteral("debugArchiveFailedBox"), QStringLiteral("OK"),
            [&message](QMessageBox *box) { message = box->text(); });
        QVERIFY(!writeDebugArchive(target));
        QVERIFY(message.startsWith(QStringLiteral("Could not create debug archive in selected location!\n")));
        // Longer than the fixed sentence, so a reason must follow the line break.
        QVERIFY(message.size() > int(qstrlen("Could not create debug archive in selected location!\n")));
        // Hidden files are listed too, so a leftover temporary file with a leading dot would be
        // noticed.
        const QStringList left
            = QDir(QFileInfo(dir).absoluteFilePath()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(left, kind == QLatin1String("folder") ? QStringList() : QStringList { QStringLiteral("plain") });
        if (kind == QLatin1String("folder"))
            QVERIFY(QFileInfo(target).isDir());
    }

    // "x1" and "x2" occur only as secret values, so searching for them is exact. The authType line
    // must stay although its value contains "webflow": the key decides, not the value.
    void settingsCopyDropsSecretKeys()
    {
        const QByteArray ini("[General]\nclientVersion=3.16.5\n[Proxy]\nhost=proxy\npass=x1\n[Accounts]\n0\\url=https:/"
                             "/a\n0\\webflow_password=x2\n0\\authType=webflow\n");
        const QByteArray copy = redactedSettings(ini);
        QVERIFY(copy.contains("clientVersion=3.16.5"));
        QVERIFY(copy.contains("host=proxy"));
        QVERIFY(copy.contains("0\\authType=webflow"));
        QVERIFY(!copy.contains("x1"));
        QVERIFY(!copy.contains("x2"));
    }
};

int main(int argc, char *argv[])
{
    TLN::Test::TestEnvironment::setUp();
    // A secret on the program's command line, as a user starting it with an app password has;
    // the test runner itself gets the arguments it was given.
    std::vector<char *> appArgs(argv, argv + argc);
    // Writable arrays local to main(), because QApplication takes non-const pointers and needs
    // them valid for as long as it lives.
    char option[] = "--apppassword";
    char value[] = "s3cr3t-on-the-command-line";
    appArgs.push_back(option);
    appArgs.push_back(value);
    appArgs.push_back(nullptr);
    // The closing null pointer is not counted: with one original argument the vector holds four
    // elements and the count is 3.
    int appArgc = int(appArgs.size()) - 1;
    QApplication app(appArgc, appArgs.data());
    TestDebugArchive tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_debugarchive.moc"
