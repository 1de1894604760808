// The application object in process, offscreen: options, help and version boxes, configuration
// migration with its question, translations, and the single-instance peer's checks.

#include "application.h"
#include "configfile.h"
#include "messageboxanswer.h"
#include "platform/localsocket.h"
#include "singleinstance/qtlocalpeer.h"
#include "singleinstance/qtlockedfile.h"
#include "testenvironment.h"

#include <QAbstractButton>
#include <QDir>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtEndian>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace TLN;
using namespace TLN::Test;
using SharedTools::QtLocalPeer;
using SharedTools::QtLockedFile;

namespace {

// Yields the permission bits together with the set-id and sticky bits, so a mode such as 01777 can
// be compared whole. When stat fails the result is mode_t(-1), which no masked value can equal, so
// a missing path fails the comparison instead of passing for some mode.
mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : mode_t(-1);
}

// The cast holds because main() constructs an Application as the process's one application object
// before any test runs.
Application *app()
{
    return static_cast<Application *>(qApp);
}

// Asks a fresh ConfigFile on each call, so the tests open whichever settings file is in effect at
// that moment.
QString settingsPath()
{
    return ConfigFile().configFile();
}

} // namespace

// Qt Test runs these slots in the order they are declared, all against the one Application made in
// main() and one temporary configuration folder. Whatever a test leaves in the settings, the
// environment or the folder is seen by those after it, which is why several of them restore
// variables, remove keys or delete files at the end. A slot ending in _data supplies the rows for
// the slot of the same name.
class TestApplication : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parseOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        // Puts the program path in front of the arguments, since a forwarded command line starts
        // with it; the rows then list only the options under test. An empty error means that the
        // arguments must be accepted.
        const auto row = [](const char *name, const QStringList &arguments, const QString &error) {
            QTest::newRow(name) << (QStringList { QStringLiteral("/bin/tolvane") } + arguments) << error;
        };
        // A value that itself looks like an option counts as missing: --logdebug is not taken as
        // the file name. The --apppassword and --vfsmode rows below check the same rule with
        // another option following.
        row("log file followed by an option", { "--logfile", "--logdebug" }, "Log file not specified");
        row("log dir missing", { "--logdir" }, "Log dir not specified");
        row("log expire missing", { "--logexpire" }, "Log expiration not specified");
        row("confdir missing", { "--confdir" }, "Path for confdir not specified");
        // Parsing ends at -h, so the unknown option after it is never reached and no error is
        // expected.
        row("help stops parsing", { "-h", "--bogus" }, {});
        row("letter case counts", { "--Help" }, "Unrecognized option '--Help'");
        row("override url of another scheme", { "--overrideserverurl", "ftp://cloud.example.com" },
            "Invalid URL passed to --overrideserverurl");
        row("override url missing", { "--overrideserverurl" }, "Invalid URL passed to --overrideserverurl");
        row("override local dir missing", { "--overridelocaldir" }, "Invalid URL passed to --overridelocaldir");
        row("app password missing", { "--apppassword", "--userid", "u" }, "apppassword not specified");
        row("user id missing", { "--userid" }, "userid not specified");
        row("vfs flag missing", { "--isvfsenabled" }, "isvfsenabled not specified");
        row("vfs mode missing", { "--vfsmode", "--isvfsenabled", "1" }, "vfsmode not specified");
        row("vfs mode suffix", { "--vfsmode", "suffix" }, {});
        row("vfs mode cloud files", { "--vfsmode", "wincfapi" }, {});
        row("vfs mode of another name", { "--vfsmode", "xattr" },
            "Invalid virtual files mode 'xattr' passed to --vfsmode (use suffix or wincfapi)");
        row("vfs mode off is no mode", { "--vfsmode", "off" },
            "Invalid virtual files mode 'off' passed to --vfsmode (use suffix or wincfapi)");
        // The joined message ends in a bare separator, "/bin/tolvane|", which splits into the path
        // and an empty string. That empty piece has to be reported as an unknown option, not
        // skipped.
        row("empty piece of a split argument", { "" }, "Unrecognized option ''");
    }

    void parseOptions()
    {
        // Parsed as another start's forwarded command line: a bad one is dropped with a warning
        // instead of ending this process.
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        // Builds the text form the application receives, for example
        // "MSG_PARSEOPTIONS:/bin/tolvane|--vfsmode|suffix".
        const QString message = QStringLiteral("MSG_PARSEOPTIONS:") + arguments.join(QLatin1Char('|'));
        // Both directions are enforced: an accepted row fails if the dropping warning appears, and
        // a refused row fails if its exact warning never comes, because Qt Test reports an ignored
        // message that was not received.
        if (error.isEmpty()) {
            QTest::failOnWarning(QRegularExpression(QStringLiteral("Ignoring the options")));
        } else {
            QTest::ignoreMessage(QtWarningMsg,
                qPrintable(QStringLiteral("Ignoring the options of another instance: \"%1\"").arg(error)));
        }
        app()->slotParseMessage(message, nullptr);
    }

    void redactedArguments()
    {
        const QStringList shown = Application::redactedArguments({ QStringLiteral("/bin/tolvane"),
            QStringLiteral("--apppassword"), QStringLiteral("secret"), QStringLiteral("--userid"),
            QStringLiteral("alice"), QStringLiteral("cv://open/alice@cloud.example.com/a.txt?token=abc") });
        QCOMPARE(shown,
            QStringList({ QStringLiteral("/bin/tolvane"), QStringLiteral("--apppassword"), QStringLiteral("[redacted]"),
                QStringLiteral("--userid"), QStringLiteral("alice"), QStringLiteral("[redacted]") }));
    }

    void messageWithBadOptionIsDropped()
    {
        const QString confBefore = ConfigFile().configPath();
        QTest::ignoreMessage(
            QtWarningMsg, "Ignoring the options of another instance: \"Unrecognized option '--bogus'\"");
        // --quit is valid and comes before the bad option, so this checks that options take effect
        // only once the whole list has been parsed, not one by one as they are read.
        app()->slotParseMessage(QStringLiteral("MSG_PARSEOPTIONS:/bin/tolvane|--quit|--bogus"), nullptr);
        QTest::ignoreMessage(QtWarningMsg, "Ignoring --confdir from another instance");
        // This command line parses without error, yet a running program must not switch its
        // configuration folder on another start's word. Only --confdir is refused, with its own
        // warning, and the path is compared with the one read beforehand.
        app()->slotParseMessage(QStringLiteral("MSG_PARSEOPTIONS:/bin/tolvane|--confdir|/tmp/elsewhere"), nullptr);
        QCOMPARE(ConfigFile().configPath(), confBefore);
        // Neither message quit the program: the quit of the first was dropped with it.
        bool quitSeen = false;
        connect(app(), &QCoreApplication::aboutToQuit, this, [&quitSeen] { quitSeen = true; });
        // Runs the event loop for 50 ms so that anything the messages queued is delivered before
        // the flag is read.
        QTest::qWait(50);
        QVERIFY(!quitSeen);
    }

    void helpAndVersionBoxes_data()
    {
        QTest::addColumn<bool>("help");
        QTest::addColumn<QString>("expected");
        // The expected text has &lt; and &gt; because the box shows HTML; unescaped angle brackets
        // around dirname would be taken for a tag and vanish from the display.
        QTest::newRow("help") << true
                              << QStringLiteral(
                                     "--confdir &lt;dirname&gt;        : Use the given configuration folder.");
        QTest::newRow("version") << false << QStringLiteral("Tolvane version " TLN_VERSION_STRING);
    }

    void helpAndVersionBoxes()
    {
        QFETCH(bool, help);
        QFETCH(QString, expected);
        QString text;
        QString title;
        // The answer is arranged before the box is opened, and the callback copies the text and
        // title while the box exists, so they can still be checked after it has been closed.
        answerBox(QStringLiteral("helpTextBox"), QStringLiteral("OK"), [&](QMessageBox *box) {
            text = box->text();
            title = box->windowTitle();
        });
        if (help)
            app()->showHelp();
        else
            app()->showVersion();
        QCOMPARE(title, QStringLiteral("Tolvane"));
        QVERIFY(text.startsWith(QLatin1String("<html><pre")));
        QVERIFY2(text.contains(expected), qPrintable(text));
    }

    void legacyImportText()
    {
        // Between them the two calls cover singular and plural for both nouns: 1 account with 0
        // folders, then 2 accounts with 1 folder. Zero takes the plural, and each account name
        // gets a line of its own.
        QCOMPARE(Application::legacyImportText(1, 0, { QStringLiteral("alice@cloud.example.com") }),
            QStringLiteral(
                "Imported 1 account and 0 folders from a legacy desktop client.\n- alice@cloud.example.com"));
        QCOMPARE(Application::legacyImportText(2, 1, { QStringLiteral("a"), QStringLiteral("b") }),
            QStringLiteral("Imported 2 accounts and 1 folder from a legacy desktop client.\n- a\n- b"));
    }

    // Removing clientVersion makes the settings look as if no version had ever been recorded. The
    // migration must then back up each .cfg file here, drop the stale updater keys and store the
    // running version; a second call with the version now matching must leave everything alone.
    void firstMigrationBacksUpAndStoresTheVersion()
    {
        const QString folder = ConfigFile().configPath();
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.remove(QStringLiteral("clientVersion"));
        settings.setValue(QStringLiteral("Updater/updateAvailable"), QStringLiteral("4.0.0"));
        settings.setValue(QStringLiteral("Updater/autoUpdateAttempted"), true);
        // Writes the changes to disk now, because the migration copies the file itself and the
        // comparisons further down read it as bytes.
        settings.sync();
        // The name is appended directly to the folder, which relies on configPath() ending in a
        // slash.
        QVERIFY(writeFile(folder + QStringLiteral("other.cfg"), "[General]\nkept=1\n"));
        const QByteArray otherBefore = readFile(folder + QStringLiteral("other.cfg"));
        // Clears backups from earlier runs so that the counts of one per file below belong to this
        // migration alone.
        removeBackups();

        // The second .cfg file is backed up, but moving it to the settings file's name must fail,
        // and this warning is the sign that the attempt was turned down.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("Failed to rename configuration file from.*other.cfg")));
        QVERIFY(app()->configVersionMigration());

        QSettings after(settingsPath(), QSettings::IniFormat);
        QCOMPARE(after.value(QStringLiteral("clientVersion")).toString(), QStringLiteral(TLN_VERSION_STRING));
        QVERIFY(!after.contains(QStringLiteral("Updater/updateAvailable")));
        QVERIFY(!after.contains(QStringLiteral("Updater/autoUpdateAttempted")));
        QCOMPARE(backups(QStringLiteral("tolvane.cfg")).size(), 1);
        QCOMPARE(backups(QStringLiteral("other.cfg")).size(), 1);
        // The other file was not put in the settings file's place, nor changed.
        QCOMPARE(readFile(folder + QStringLiteral("other.cfg")), otherBefore);
        QVERIFY(!after.contains(QStringLiteral("kept")));
        // Left in place, this file would be picked up again by the next migration and bring its
        // warning with it.
        QFile::remove(folder + QStringLiteral("other.cfg"));

        // The same version again: nothing is written and nothing backed up.
        removeBackups();
        const QByteArray settingsBefore = readFile(settingsPath());
        // The modification time is compared as well as the content, since rewriting the file with
        // identical bytes would pass a content check.
        const QDateTime modified = QFileInfo(settingsPath()).lastModified();
        QVERIFY(app()->configVersionMigration());
        QCOMPARE(readFile(settingsPath()), settingsBefore);
        QCOMPARE(QFileInfo(settingsPath()).lastModified(), modified);
        QVERIFY(backups(QStringLiteral("tolvane.cfg")).isEmpty());
    }

    void backupQuestion_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("goesOn");
        QTest::newRow("quit keeps everything") << QStringLiteral("Quit") << false;
        QTest::newRow("continue") << QStringLiteral("Continue") << true;
    }

    // A stored version of 99.0.0 plays the part of settings written by a newer program. "Quit"
    // must make the migration return false and leave 99.0.0 in the file; "Continue" must make it
    // return true and replace that with the running version.
    void backupQuestion()
    {
        QFETCH(QString, answer);
        QFETCH(bool, goesOn);
        {
            // The enclosing block matters: the QSettings destructor writes pending changes to the
            // file, so they are on disk before the migration opens it.
            QSettings settings(settingsPath(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("clientVersion"), QStringLiteral("99.0.0"));
            settings.setValue(QStringLiteral("showConfigBackupWarning"), true);
            settings.setValue(QStringLiteral("Updater/updateAvailable"), QStringLiteral("99.1.0"));
        }
        removeBackups();
        QString text;
        // Has to be set up ahead of the migration call, which opens the box and returns only once
        // it has been answered.
        answerBox(QStringLiteral("configBackupWarningBox"), answer, [&text](QMessageBox *box) { text = box->text(); });
        bool quitSeen = false;
        auto connection = connect(app(), &QCoreApplication::aboutToQuit, this, [&quitSeen] { quitSeen = true; });

        QCOMPARE(app()->configVersionMigration(), goesOn);
        QVERIFY2(text.contains(QLatin1String("configured in newer versions")), qPrintable(text));
        QVERIFY(text.contains(QLatin1String("<b>ignoring these settings</b>")));
        QVERIFY(text.contains(QLatin1String(".backup_")));
        // A new object is used to read the outcome, after the migration has done its own writing.
        QSettings after(settingsPath(), QSettings::IniFormat);
        QCOMPARE(after.value(QStringLiteral("clientVersion")).toString(),
            goesOn ? QStringLiteral(TLN_VERSION_STRING) : QStringLiteral("99.0.0"));
        // The quit is queued; drop it here so the test goes on.
        if (!goesOn)
            QCoreApplication::removePostedEvents(nullptr, QEvent::MetaCall);
        // The lambda refers to a local variable, so the connection must not outlive this function.
        disconnect(connection);
        Q_UNUSED(quitSeen);
        QSettings cleanup(settingsPath(), QSettings::IniFormat);
        // Without this, a later migration in the same folder would still find the request to ask.
        cleanup.remove(QStringLiteral("showConfigBackupWarning"));
    }

    void translations_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("catalog");
        QTest::addColumn<bool>("folderExists");
        QTest::addColumn<QVariant>("uiLang");
        // The rows tell three outcomes apart. A loaded catalog gives its language, a missing
        // German one falls back to "C", and English keeps its own name without a catalog because
        // the source texts are already English.
        QTest::newRow("catalog found") << QStringLiteral("de") << true << true << QVariant(QStringLiteral("de"));
        QTest::newRow("catalog missing") << QStringLiteral("de") << false << true << QVariant(QStringLiteral("C"));
        QTest::newRow("english without catalog")
            << QStringLiteral("en_GB") << false << true << QVariant(QStringLiteral("en_GB"));
        // An invalid QVariant means the property is not set at all. As the rows share one
        // application object, a value left by an earlier row, such as "en_GB", must have been
        // cleared too.
        QTest::newRow("no translation folder") << QStringLiteral("de") << false << false << QVariant();
    }

    void translations()
    {
        QFETCH(QString, language);
        QFETCH(bool, catalog);
        QFETCH(bool, folderExists);
        QFETCH(QVariant, uiLang);
        QString folder = TestEnvironment::makeTempDir(QStringLiteral("i18n"));
        if (!folderExists) {
            // The folder is created and then removed, which leaves a path that is unique but does
            // not exist.
            QDir(folder).removeRecursively();
            QTest::ignoreMessage(
                QtWarningMsg, QRegularExpression(QStringLiteral("folder containing translations is missing")));
        }
        if (catalog) {
            // The smallest valid catalog: its magic number and nothing else.
            static const unsigned char magic[]
                = { 0x3c, 0xb8, 0x64, 0x18, 0xca, 0xef, 0x9c, 0x95, 0xcd, 0x21, 0x1c, 0xbf, 0x60, 0xa1, 0xbd, 0xdd };
            // The file is named after the language, client_de.qm for "de". The length is passed
            // explicitly because the bytes are binary data, not a terminated string.
            QVERIFY(writeFile(folder + QStringLiteral("/client_") + language + QStringLiteral(".qm"),
                QByteArray(reinterpret_cast<const char *>(magic), sizeof(magic))));
        }
        // Just the German row with a folder but no catalog promises this warning. An English one
        // must not be listed here, since an expected message that never arrives fails the test.
        if (folderExists && !catalog && !language.startsWith(QLatin1String("en")))
            QTest::ignoreMessage(QtWarningMsg, "translation catalog failed to load");
        app()->setupTranslations(language, folder);
        QCOMPARE(app()->property("ui_lang"), uiLang);
    }

    void lockModes_data()
    {
        QTest::addColumn<int>("held");
        QTest::addColumn<int>("wanted");
        QTest::addColumn<bool>("granted");
        // Shared and exclusive locking in four rows: readers may hold the file together, while a
        // writer tolerates neither a reader nor another writer.
        QTest::newRow("two readers") << int(QtLockedFile::ReadLock) << int(QtLockedFile::ReadLock) << true;
        QTest::newRow("writer after reader") << int(QtLockedFile::ReadLock) << int(QtLockedFile::WriteLock) << false;
        QTest::newRow("reader after writer") << int(QtLockedFile::WriteLock) << int(QtLockedFile::ReadLock) << false;
        QTest::newRow("two writers") << int(QtLockedFile::WriteLock) << int(QtLockedFile::WriteLock) << false;
    }

    void lockModes()
    {
        QFETCH(int, held);
        QFETCH(int, wanted);
        QFETCH(bool, granted);
        const QString path = TestEnvironment::makeTempDir(QStringLiteral("lock")) + QStringLiteral("/file");
        // Both objects open the same path within one process, so the lock has to belong to the
        // open file and not to the process. POSIX record locks taken with fcntl are owned by the
        // process and would grant every row here.
        QtLockedFile holder(path);
        QtLockedFile other(path);
        QVERIFY(holder.open(QIODevice::ReadWrite));
        QVERIFY(other.open(QIODevice::ReadWrite));
        // Passing false asks for an answer at once instead of waiting. A waiting call for a
        // refused row would hang, as the holder's unlock comes later on this same thread.
        QVERIFY(holder.lock(QtLockedFile::LockMode(held), false));
        QCOMPARE(other.lock(QtLockedFile::LockMode(wanted), false), granted);
        QVERIFY(holder.unlock());
        // Once the holder has let go, the wanted mode must be granted in every row. In the row
        // with two readers this asks again for a lock already held, which must succeed as well.
        QVERIFY(other.lock(QtLockedFile::LockMode(wanted), false));
        // Unlocking leaves the file where a waiter finds it.
        QVERIFY(other.unlock());
        QVERIFY(QFile::exists(path));
        // The lock file is created by the open calls above, and neither the group nor others may
        // read it.
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
            QFileDevice::Permissions());
    }

    void runtimeFolder()
    {
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        const QString fallback = Platform::runtimeFolder();
        // The variable is restored before the first check, because a failing QVERIFY returns from
        // the function and would leave later tests without it.
        qputenv("XDG_RUNTIME_DIR", saved);
        QVERIFY(fallback.startsWith(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)));
        QCOMPARE(fallback, Platform::instanceFolder());
        QCOMPARE(modeOf(fallback), mode_t(0700));
        QCOMPARE(Platform::runtimeFolder(), QFile::decodeName(saved) + QStringLiteral("/tolvane"));
        // The one-instance lock is in the same place with or without the session's variable.
        QVERIFY(QtLocalPeer(nullptr, QStringLiteral("x")).socketPath().startsWith(Platform::instanceFolder() + QLatin1Char('/')));
    }

    void runtimeFolderOfTheSessionIsLeftAsItIs_data()
    {
        // sessionMode is applied to the folder that XDG_RUNTIME_DIR names, ownFolderMode to the
        // program's subfolder in it. A value of -1 means that the subfolder does not exist
        // beforehand and has to be created by the call under test.
        QTest::addColumn<int>("sessionMode");
        QTest::addColumn<int>("ownFolderMode");
        QTest::newRow("private session folder") << 0700 << -1;
        QTest::newRow("session folder open to all") << 01777 << -1;
        // Here the subfolder starts at 0755 and must end at 0700, while the session folder around
        // it keeps its 0777.
        QTest::newRow("own folder open to others") << 0777 << 0755;
    }

    void runtimeFolderOfTheSessionIsLeftAsItIs()
    {
        QFETCH(int, sessionMode);
        QFETCH(int, ownFolderMode);
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        const QString session = TestEnvironment::makeTempDir(QStringLiteral("session"));
        QCOMPARE(::chmod(QFile::encodeName(session).constData(), mode_t(sessionMode)), 0);
        const QString own = session + QStringLiteral("/tolvane");
        if (ownFolderMode >= 0) {
            QVERIFY(QDir().mkpath(own));
            QCOMPARE(::chmod(QFile::encodeName(own).constData(), mode_t(ownFolderMode)), 0);
        }
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(session));
        const QString folder = Platform::runtimeFolder();
        // Put back before the checks, so that a failure cannot leave the variable pointing at this
        // temporary folder.
        qputenv("XDG_RUNTIME_DIR", saved);
        QCOMPARE(folder, own);
        // The session folder is not the program's to change, so its mode must come through
        // untouched; only the subfolder is tightened.
        QCOMPARE(modeOf(session), mode_t(sessionMode));
        QCOMPARE(modeOf(own), mode_t(0700));
    }

    void runtimeFolderOfAnotherUserIsNotUsed()
    {
        // Giving a folder to another user with chown takes root's rights, so the test is skipped
        // for ordinary users.
        if (::getuid() != 0)
            QSKIP("needs root to make a folder of another user");
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        const QString session = TestEnvironment::makeTempDir(QStringLiteral("session"));
        // In a folder that everyone may write to, another user could have made the subfolder
        // first. That is the situation built here, with the subfolder handed to a different user
        // id.
        QCOMPARE(::chmod(QFile::encodeName(session).constData(), mode_t(01777)), 0);
        const QString own = session + QStringLiteral("/tolvane");
        QVERIFY(QDir().mkpath(own));
        QCOMPARE(::chown(QFile::encodeName(own).constData(), 65534, 65534), 0);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(session));
        const QString folder = Platform::runtimeFolder();
        qputenv("XDG_RUNTIME_DIR", saved);
        // Finding the subfolder owned by someone else, the lookup must fall back to the instance
        // folder. The stat below confirms that the owner was not changed in the attempt.
        QCOMPARE(folder, Platform::instanceFolder());
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(own).constData(), &info), 0);
        QCOMPARE(info.st_uid, uid_t(65534));
    }

    // Connects to the listening peer from a child process running under another user id. The peer
    // must close the connection without a reply and without emitting messageReceived, even though
    // the file permissions let the client through.
    void peerOfAnotherUserIsRefused()
    {
        if (::getuid() != 0)
            QSKIP("needs root to run a client as another user");
        QtLocalPeer peer(nullptr, QStringLiteral("other-user-check"));
        // The peer has to be the first instance under this name; as a client it would have no
        // listening socket to test.
        QVERIFY(!peer.isClient());
        QSignalSpy received(&peer, &QtLocalPeer::messageReceived);
        // Open the way to the socket for the other user, as a careless folder would.
        const QString folder = QFileInfo(peer.socketPath()).absolutePath();
        // Connecting needs search permission on every folder along the path and write permission
        // on the socket itself. All of these are opened, so that a refusal can come only from the
        // peer's own check and not from the file system.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(peer.socketPath()).constData(), 0777) == 0);
        for (QString parent = QFileInfo(folder).absolutePath(); parent != QLatin1String("/");
             parent = QFileInfo(parent).absolutePath())
            ::chmod(QFile::encodeName(parent).constData(), 0755);

        // Encoded before the fork, so the child has the bytes at hand and needs no Qt calls of its
        // own.
        const QByteArray path = QFile::encodeName(peer.socketPath());
        // The child leaves through _exit on every path. A normal exit would run the parent's exit
        // handlers a second time in the copied process.
        const pid_t child = ::fork();
        if (child == 0) {
            // Exit status: 0 refused without an answer, 1 answered, 2 set-up failed.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            // The group is given up before the user above, since after setuid the process would no
            // longer have the right to change its group.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            // The structure starts zeroed and one byte is held back, so the path stays terminated
            // even if it were cut short.
            std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
                ::_exit(2);
            // A four-byte big-endian length followed by the text: 0x12 is 18, the number of
            // characters in MSG_SHOWMAINDIALOG. One is subtracted from sizeof when writing to
            // leave out the literal's terminating zero.
            const char frame[] = "\0\0\0\x12MSG_SHOWMAINDIALOG";
            if (::write(fd, frame, sizeof(frame) - 1) < 0)
                ::_exit(0);
            char reply[3];
            // Zero bytes or an error means the connection was closed without an answer; any byte
            // at all counts as a reply.
            const ssize_t got = ::read(fd, reply, sizeof(reply));
            ::_exit(got > 0 ? 1 : 0);
        }
        QVERIFY(child > 0);
        int status = -1;
        // Polls without blocking, because the peer lives in this thread and can handle the
        // connection only while qWait runs the event loop. It gives up after about 5 seconds (500
        // turns of 10 ms); status is then still -1, which WIFEXITED does not accept as a normal
        // exit.
        for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
            QTest::qWait(10);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(received.count(), 0);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }

private:
    // Lists the backups of one file by pattern, so "tolvane.cfg" matches names beginning with
    // "tolvane.cfg.backup_" and not those of other.cfg.
    static QStringList backups(const QString &name)
    {
        return QDir(ConfigFile().configPath()).entryList({ name + QStringLiteral(".backup_*") }, QDir::Files);
    }
    // Deletes the backups of every file in the configuration folder, not just those of the
    // settings file.
    static void removeBackups()
    {
        QDir folder(ConfigFile().configPath());
        for (const QString &name : folder.entryList({ QStringLiteral("*.backup_*") }, QDir::Files))
            folder.remove(name);
    }
};

// Written out by hand because the tests need an Application, started with arguments of its own.
// The environment is set up first, as the constructor already works with it, and --confdir keeps
// the settings in a temporary folder. The test runner's argc and argv go to qExec alone, so
// options meant for Qt Test never reach the application's parser.
int main(int argc, char *argv[])
{
    TestEnvironment::setUp();
    const QByteArray confDir = QFile::encodeName(TestEnvironment::makeTempDir(QStringLiteral("conf")));
    // The argument strings are kept in named arrays because Qt requires the data behind argc and
    // argv to stay valid for as long as the application object exists.
    QByteArray background("--background");
    QByteArray confOption("--confdir");
    char *appArgv[]
        = { argv[0], confOption.data(), const_cast<char *>(confDir.constData()), background.data(), nullptr };
    // Counts the program name and three arguments, without the closing null pointer. It must be a
    // variable, since the application object keeps a reference to it.
    int appArgc = 4;
    Application application(appArgc, appArgv);
    TestApplication test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
