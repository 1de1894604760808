/*
 * Boots the desktop client, owns its long-lived parts and lets a later start hand its command line
 * to the running instance. The constructor settles the configuration folder, then options,
 * logging, translations, migration, accounts with folders and last the tray; for help, version,
 * quit or a second start it returns early and leaves the later parts unset. Options are first
 * parsed into ParsedOptions and then applied, for this process's own arguments and for text
 * arriving in slotParseMessage alike. slotCleanup and then the destructor take the parts down, and
 * both cope with parts that were never created.
 */
#include "application.h"
#include "encryptiondialogs.h"

#include "abstractnetworkjob.h"
#include "account.h"
#include "common/utility.h"
#include "common/utility_win.h"
#include "common/vfs.h"
#include "configfile.h"
#include "editlocallymanager.h"
#include "folderman.h"
#include "logger.h"
#include "pelliongui.h"
#include "shellextensionsserver.h"
#include "virtualfileopener.h"
#include "socketapi/socketapi.h"
#include "ssldialogerrorhandler.h"
#include "systray.h"
#include "theme.h"
#include "updaterscheduler.h"
#include "wizard/accountsetupcommandlinemanager.h"
#include "wizard/accountsetupfromcommandlinejob.h"
#include "wizard/pellionsetupwizard.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QLibraryInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMetaEnum>
#include <QNetworkInformation>
#include <QNetworkProxy>
#include <QPointer>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTranslator>
#include <QVersionNumber>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace TLN {

Q_LOGGING_CATEGORY(lcApplication, "corvath.gui.application", QtInfoMsg)

namespace {

constexpr auto parseOptionsPrefix = "MSG_PARSEOPTIONS:";
constexpr auto showMainDialogMessage = "MSG_SHOWMAINDIALOG";
// The reverse-domain identifier of the product family.
constexpr auto organisationDomain = "org.tolvane";
// In milliseconds, so 62 seconds. While accounts exist the tick does nothing; without any, the
// first tick opens the settings and stops the timer.
constexpr int checkConnectionIntervalMs = 62000;
// A start within this time of the first is taken for the session's own double start (restored
// session plus autostart entry), not for the user asking for the window.
constexpr qint64 showMainDialogAfterMs = 10000;
constexpr auto redacted = "[redacted]";
constexpr auto editLocallyScheme = "cv://open";

QString helpText(const Theme *theme)
{
    QString text = theme->appName() + QLatin1String(" version ") + theme->version() + QLatin1Char('\n')
        + QLatin1String("File synchronisation desktop utility.") + QLatin1String("\n\n");
    // Neighbouring literals without a comma between them join into one entry, which is how long
    // descriptions are split here. A comma left out by mistake would glue two options into one
    // line.
    static const char *const lines[] = {
        "Options:",
        "  --help, -h                 : show this help screen.",
        "  --version, -v              : show version information.",
        "  -q --quit                  : quit the running instance",
        "  --logwindow, -l            : open a window to show log output.",
        "  --logfile <filename>       : write log output to file <filename>.",
        "  --logdir <name>            : write each sync log output in a new file",
        "                               in folder <name>.",
        "  --logexpire <hours>        : removes logs older than <hours> hours.",
        "                               (to be used with --logdir)",
        "  --logflush                 : flush the log file after every write.",
        "  --logdebug                 : also output debug-level messages in the log.",
        "  --confdir <dirname>        : Use the given configuration folder.",
        "  --background               : launch the application in the background.",
        "  --overrideserverurl        : specify a server URL to use for the force override to be used in the account "
        "setup wizard.",
        "  --overridelocaldir         : specify a local dir to be used in the account setup wizard.",
        "  --userid                   : userId (username as on the server) to pass when creating an account via "
        "command-line.",
        "  --apppassword              : appPassword to pass when creating an account via command-line.",
        "  --apppassword-file <file>  : read the appPassword from <file> (readable by its owner only), or from "
        "standard input for '-', so that it is not on the command line.",
        "  --localdirpath             : (optional) path where to create a local sync folder when creating an account "
        "via command-line.",
        "  --isvfsenabled             : whether to set a VFS or non-VFS folder (1 for 'yes' or 0 for 'no') when "
        "creating an account via command-line.",
        "  --vfsmode <mode>           : (optional) the virtual files mode of that folder: 'suffix' or 'wincfapi' "
        "(default: the best this machine offers).",
        "  --remotedirpath            : (optional) path to a remote subfolder when creating an account via "
        "command-line.",
        "  --serverurl                : a server URL to use when creating an account via command-line.",
        "  --forcelegacyconfigimport  : forcefully import account configurations from legacy clients (if available).",
        "  --reverse            : use a reverse layout direction.",
    };
    for (const char *line : lines)
        text += QLatin1String(line) + QLatin1Char('\n');
    // The closing line belongs to one brand: a theme with another application name gets the text
    // without it.
    if (theme->appName() == QLatin1String("Pellion"))
        text += QLatin1String("\nFor more information, see https://pellion.example.org\n\n");
    return text;
}

// Gives the language in the form the catalog names use, with an underscore: a system language
// "de-DE" becomes "de_DE". A locale enforced by the theme wins over the system's, and "C" stands
// in if the system names none.
QString uiLanguageOf(const Theme *theme)
{
    QString language = theme->enforcedLocale();
    if (language.isEmpty()) {
        const QStringList languages = QLocale::system().uiLanguages();
        language = languages.value(0, QStringLiteral("C"));
        language.replace(QLatin1Char('-'), QLatin1Char('_'));
    }
    // The catalogs are named by region and not by script, so the bare script names are mapped.
    // This also covers an enforced locale, which skips the replacement above.
    if (language == QLatin1String("zh_Hans"))
        language = QStringLiteral("zh_CN");
    else if (language == QLatin1String("zh_Hant"))
        language = QStringLiteral("zh_TW");
    return language;
}

// Tries a name in every folder before going to the next name, so the order of the names weighs
// more than the order of the folders. Stops at the first catalog that loads.
bool loadFirst(QTranslator *translator, const QStringList &names, const QStringList &folders)
{
    for (const QString &name : names) {
        for (const QString &folder : folders) {
            if (translator->load(name, folder))
                return true;
        }
    }
    return false;
}

} // namespace

// The options of one command line, parsed but not yet acted on, so that a bad command line from
// another start changes nothing in the running instance.
struct Application::ParsedOptions
{
    bool help = false;
    bool version = false;
    bool quit = false;
    bool logWindow = false;
    bool logFlush = false;
    bool logDebug = false;
    bool background = false;
    bool forceLegacyImport = false;
    // Counted and not just flagged, because each occurrence flips the layout: applyOptions acts on
    // an odd count only.
    int reverseCount = 0;
    // An empty optional means the option was not given. applyOptions then keeps the value from
    // before, which a plain empty string could not express.
    std::optional<QString> logFile;
    std::optional<QString> logDir;
    std::optional<int> logExpire;
    std::optional<QString> confDir;
    std::optional<QString> overrideServerUrl;
    std::optional<QString> overrideLocalDir;
    QStringList virtualFiles;
    QUrl editFileLocallyUrl;
};

// The order of the steps matters throughout: each relies on what the ones before it have set up.
// After an early return the GUI and the folder manager do not exist, which is why the slots test
// _gui and _folderManager before they use them.
Application::Application(int &argc, char **argv)
    : SharedTools::QtSingleApplication(Theme::instance()->appName(), argc, argv)
    , _theme(Theme::instance())
{
    _startedAt.start();
    EncryptionDialogs::install();
    applyEnvironment();

    setOrganizationDomain(QLatin1String(organisationDomain));
    setDesktopFileName(QLatin1String(organisationDomain) + QLatin1String(".tolvane"));
    setApplicationName(_theme->appName());
    setWindowIcon(Theme::instance()->applicationIcon());

    // The folders of a running instance are in use: its live sync logs are no old configuration.
    if (isRunning() || !instanceCheckError().isEmpty()) {
        qCDebug(lcApplication) << "Another instance runs, leaving the configuration folders as they are";
    } else if (ConfigFile().exists()) {
        setupConfigFile();
    } else {
        setApplicationName(_theme->appNameGUI());
        const QString oldFolder
            = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1String("/tolvane");
        setApplicationName(_theme->appName());
        moveOldConfigFolder(oldFolder);
    }

    if (_theme->doNotUseProxy())
        ConfigFile().setProxyType(QNetworkProxy::NoProxy, QString(), 0, false, QString(), QString());

    // For a bad command line of this process the call does not return, as showHint exits. It also
    // runs in a second start, because messageForRunningInstance needs the configuration folder and
    // the app password that are read here.
    parseOptions(arguments());

    if (_helpOnly || _versionOnly)
        return;
    // The event loop is not running yet, and quitting before it starts would have no effect; the
    // zero timer fires once it does.
    if (_quitInstance) {
        QTimer::singleShot(0, qApp, &QApplication::quit);
        return;
    }
    if (!instanceCheckError().isEmpty()) {
        // Without the lock a second instance would wait on the first one's journals, silently.
        std::fprintf(stderr, "Cannot tell whether %s already runs: %s\n", qPrintable(_theme->appNameGUI()),
            qPrintable(instanceCheckError()));
        std::fflush(stderr);
        std::exit(1);
    }
    // A second start ends its set-up here, so it never opens the log files, accounts or folders
    // that the first one is using.
    if (isRunning())
        return;

    ConfigFile::preparePrivateSettingsFile();
    // Has to follow parseOptions, whose log file, folder, expiry and debug choices it reads. It
    // comes before the migration so that the messages from there reach the log.
    setupLogging();
    setupTranslations();

    if (!configVersionMigration())
        qCWarning(lcApplication) << "Config version migration was not possible.";

    ConfigFile cfg;
    {
        if (!_overrideServerUrl.isEmpty())
            cfg.setOverrideServerUrl(_overrideServerUrl);
        if (!_overrideLocalDir.isEmpty())
            cfg.setOverrideLocalDir(_overrideLocalDir);
        cfg.setVfsEnabled(AccountSetupCommandLineManager::instance()->isVfsEnabled());
        // A start with an override only stores it: the values are written to the configuration and
        // the process ends with code 0, without a tray or any syncing. The next normal start picks
        // them up.
        if (!_overrideServerUrl.isEmpty() || !_overrideLocalDir.isEmpty())
            std::exit(0);
    }

    // Zero means that nobody has chosen a timeout yet; a value set earlier wins over the
    // configuration.
    if (AbstractNetworkJob::httpTimeout == 0)
        AbstractNetworkJob::httpTimeout = cfg.timeout();

    if (_theme->showVirtualFilesOption() && bestAvailableVfsMode() == Vfs::Off)
        qCWarning(lcApplication) << "Theme wants to show vfs mode, but no vfs plugins are available";
    if (isVfsPluginAvailable(Vfs::WindowsCfApi)) {
        qCInfo(lcApplication) << "VFS windows plugin is available";
        if (!isVfsModeAvailable(Vfs::WindowsCfApi))
            qCInfo(lcApplication) << "VFS windows plugin is not offered: its filter needs CAP_SYS_ADMIN, which this process lacks";
    }
    if (isVfsPluginAvailable(Vfs::WithSuffix))
        qCInfo(lcApplication) << "VFS suffix plugin is available";

    _theme->setSystrayUseMonoIcons(cfg.monoIcons());
    connect(this, &Application::systemPaletteChanged, Theme::instance(), &Theme::systemPaletteHasChanged);

    _shellExtensionsServer = std::make_unique<ShellExtensionsServer>();
    // Connected before the GUI exists. A message box during the account set-up runs its own event
    // loop, so a message can arrive that early, and slotParseMessage has to check _gui.
    connect(this, &SharedTools::QtSingleApplication::messageReceived, this, &Application::slotParseMessage);

    setupAccountsAndFolders();

    // The program lives in the tray. By default Qt would quit as soon as the user closes the last
    // window.
    setQuitOnLastWindowClosed(false);

    _gui = new PellionGui(this);
    connect(_theme, &Theme::systrayUseMonoIconsChanged, _gui.data(), &PellionGui::slotComputeOverallSyncStatus);
    if (_showLogWindow)
        _gui->slotToggleLogBrowser();

    _proxy.setupQtProxyFromConfig();

    auto accountManager = AccountManager::instance();
    connect(accountManager, &AccountManager::accountAdded, this, &Application::slotAccountStateAdded);
    connect(accountManager, &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    // These accounts were restored before accountAdded was connected, so the signal never reported
    // them; they are wired up by hand in the same way.
    for (const auto &accountState : accountManager->accounts())
        slotAccountStateAdded(accountState.data());

    connect(
        _folderManager->socketApi(), &SocketApi::shareCommandReceived, _gui.data(), &PellionGui::slotShowShareDialog);
    connect(_folderManager->socketApi(), &SocketApi::fileActivityCommandReceived, _gui.data(),
        &PellionGui::slotShowFileActivityDialog);

    connect(&_checkConnectionTimer, &QTimer::timeout, this, &Application::slotCheckConnection);
    _checkConnectionTimer.setInterval(checkConnectionIntervalMs);
    _checkConnectionTimer.start();
    // Makes the first check as soon as the event loop runs, instead of one full timer interval
    // later.
    QTimer::singleShot(0, this, &Application::slotCheckConnection);

    // The instance is null when no network information backend has been loaded. The client then
    // works without the hint that the network is back.
    if (auto networkInformation = QNetworkInformation::instance()) {
        connect(networkInformation, &QNetworkInformation::reachabilityChanged, this,
            &Application::slotSystemOnlineConfigurationChanged);
    }

    auto updaterScheduler = new UpdaterScheduler(this);
    connect(
        updaterScheduler, &UpdaterScheduler::updaterAnnouncement, _gui.data(), &PellionGui::slotShowTrayUpdateMessage);
    connect(
        updaterScheduler, &UpdaterScheduler::requestRestart, _folderManager.get(), &FolderMan::slotScheduleAppRestart);

    connect(this, &QCoreApplication::aboutToQuit, this, &Application::slotCleanup);
    connect(_gui.data(), &PellionGui::isShowingSettingsDialog, this, &Application::slotGuiIsShowingSettings);

    _gui->createTray();

    // The request was read with the options but has to wait until the accounts and folders exist.
    // It is cleared afterwards so that a later message from another start does not open the same
    // file again.
    if (_editFileLocallyUrl.isValid()) {
        EditLocallyManager::instance()->handleRequest(_editFileLocallyUrl);
        _editFileLocallyUrl.clear();
    }
    if (AccountSetupCommandLineManager::instance()->isCommandLineParsed())
        AccountSetupCommandLineManager::instance()->setupAccountFromCommandLine();
    // Drops the values of this command line. A later forwarded one goes through instance() again
    // and must not find the old options there.
    AccountSetupCommandLineManager::destroy();
}

Application::~Application()
{
    // The tray's QML engine ends its image thread through the event loop: it has to go while the
    // application is still whole, not among its children after it.
    delete _gui.data();
    // The folders go while their accounts are still there, so this has to stay before the account
    // manager's shutdown.
    if (_folderManager)
        _folderManager->unloadAndDeleteAllFolders();
    // An account removed during the shutdown would otherwise call back into
    // slotAccountStateRemoved while the parts that slot touches are being taken down.
    disconnect(
        AccountManager::instance(), &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    AccountManager::instance()->shutdown();
    _shellExtensionsServer.reset();
    _folderManager.reset();
}

void Application::applyEnvironment()
{
    // Our own TLS configuration only when it ships with the program; otherwise the system's stays.
    const QString opensslConf = applicationDirPath() + QLatin1String("/openssl.cnf");
    // OpenSSL reads this variable when it initialises, so it has to be set early, before the first
    // encrypted connection.
    if (QFileInfo::exists(opensslConf))
        qputenv("OPENSSL_CONF", opensslConf.toLocal8Bit());

    // The first variable counts by merely being set, whatever its value. The session name has to
    // begin with the prefix Windows gives remote desktop sessions, so a local "Console" session
    // does not match.
    if (qEnvironmentVariableIsSet("VMWARE")
        || (qEnvironmentVariableIsSet("SESSIONNAME")
            && qEnvironmentVariable("SESSIONNAME").startsWith(QLatin1String("RDP-")))) {
        qputenv("SVGA_ALLOW_LLVMPIPE", QByteArray());
        qCInfo(lcApplication)
            << "Disabling graphics acceleration, application might be running in a virtual or in a remote desktop.";
    }
}

// --- configuration folder -----------------------------------------------------------------------

void Application::setupConfigFile()
{
    setApplicationName(_theme->appNameGUI());
    setApplicationName(_theme->appName());
    QString oldFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (oldFolder.endsWith(QLatin1Char('/')))
        oldFolder.chop(1);
    moveOldConfigFolder(oldFolder);
}

// Moves an old configuration into the current folder, first as a whole by one rename, and file by
// file if that fails. A missing old folder, or one that is the target itself, is left alone. The
// outcome is not returned: on failure the client goes on with whatever is in the target.
void Application::moveOldConfigFolder(const QString &oldFolder)
{
    if (!QFileInfo(oldFolder).isDir())
        return;
    QString target = ConfigFile().configPath();
    if (target.endsWith(QLatin1Char('/')))
        target.chop(1);
    // Both paths are cleaned first so that two spellings of one folder, such as "/a/b" and
    // "/a/./b", compare equal and the folder is not moved onto itself.
    if (QDir::cleanPath(oldFolder) == QDir::cleanPath(target))
        return;
    qCInfo(lcApplication) << "Migrating old config from" << oldFolder << "to" << target;
    // Takes subfolders along too, but cannot succeed when a target with content already exists.
    // The steps below are for that case.
    if (QFile::rename(oldFolder, target))
        return;
    qCWarning(lcApplication) << "Failed to move the old config directory to its new location (" << oldFolder << "to"
                             << target << ")";
    if (!QFileInfo(target).isDir() && !QDir().mkpath(target))
        return;
    // Lists only visible files directly in the folder; subfolders and hidden files are not part of
    // the fallback and stay behind.
    const QStringList files = QDir(oldFolder).entryList(QDir::Files, QDir::Unsorted);
    qCInfo(lcApplication) << "Will move the individual files" << files;
    for (const QString &name : files) {
        // The folders' sync run logs are written to the application-data folder: they stay.
        if (name.contains(QLatin1String("_sync.log")))
            continue;
        // QFile::rename never replaces an existing file: what is in the new folder wins.
        if (!QFile::rename(oldFolder + QLatin1Char('/') + name, target + QLatin1Char('/') + name))
            qCWarning(lcApplication) << "Fallback move of " << name << "also failed";
    }
}

// --- options --------------------------------------------------------------------------------------

namespace {

// Reads the options from left to right into *parsed without touching the application. Account
// set-up options are the exception: their values go into the AccountSetupCommandLineManager
// singleton, which is why parseOptions destroys it after a failure. On an error *error holds the
// text for the user and the rest is not read.
bool parseOptionList(const QStringList &options, Application::ParsedOptions *parsed, QString *error)
{
    QStringListIterator it(options);
    // The first entry is the program's name. Forwarded lists have it too, because
    // messageForRunningInstance starts at index 0.
    if (it.hasNext())
        it.next();
    // Takes the next argument unless it looks like another option: "--logfile --logdebug" fails
    // with a missing log file instead of logging to a file called "--logdebug". A single dash is
    // accepted, so a value may begin with one.
    const auto takeValue = [&it](std::optional<QString> *value) {
        if (!it.hasNext() || it.peekNext().startsWith(QLatin1String("--")))
            return false;
        *value = it.next();
        return true;
    };
    while (it.hasNext()) {
        const QString option = it.next();
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            // Nothing after the help option is read. "--help --nonsense" shows the help, while
            // "--nonsense --help" is an error.
            parsed->help = true;
            break;
        } else if (option == QLatin1String("--quit") || option == QLatin1String("-q")) {
            parsed->quit = true;
        } else if (option == QLatin1String("--logwindow") || option == QLatin1String("-l")) {
            parsed->logWindow = true;
        } else if (option == QLatin1String("--logfile")) {
            if (!takeValue(&parsed->logFile)) {
                *error = QStringLiteral("Log file not specified");
                return false;
            }
        } else if (option == QLatin1String("--logdir")) {
            if (!takeValue(&parsed->logDir)) {
                *error = QStringLiteral("Log dir not specified");
                return false;
            }
        } else if (option == QLatin1String("--logexpire")) {
            std::optional<QString> value;
            if (!takeValue(&value)) {
                *error = QStringLiteral("Log expiration not specified");
                return false;
            }
            // Text that is not a number becomes 0, and setupLogging treats 0 as not given and
            // falls back to the configured expiry.
            parsed->logExpire = value->toInt();
        } else if (option == QLatin1String("--logflush")) {
            parsed->logFlush = true;
        } else if (option == QLatin1String("--logdebug") || option == QLatin1String("--debug")) {
            parsed->logDebug = true;
        } else if (option == QLatin1String("--confdir")) {
            if (!takeValue(&parsed->confDir)) {
                *error = QStringLiteral("Path for confdir not specified");
                return false;
            }
        } else if (option == QLatin1String("--background")) {
            parsed->background = true;
        } else if (option == QLatin1String("--version") || option == QLatin1String("-v")) {
            parsed->version = true;
        } else if (option == QLatin1String("--reverse")) {
            ++parsed->reverseCount;
        } else if (option.endsWith(QLatin1String(".tolvane"))) {
            // A bare argument with this suffix is a virtual file to open. It is recognised by its
            // ending, wherever it stands in the list.
            parsed->virtualFiles.append(option);
        } else if (option.startsWith(QLatin1String(editLocallyScheme))) {
            // The error text gets the placeholder and not the URL, since it goes to the log and
            // possibly to the terminal.
            const QUrl url = QUrl::fromUserInput(option);
            if (!url.isValid()) {
                parsed->editFileLocallyUrl.clear();
                *error = QStringLiteral("The supplied url for local file editing '%1' is invalid!")
                             .arg(QLatin1String(redacted));
                qCInfo(lcApplication) << *error;
                return false;
            }
            parsed->editFileLocallyUrl = url;
        } else if (option == QLatin1String("--overrideserverurl")) {
            std::optional<QString> value;
            // The scheme is tested on the raw text because fromUserInput would add one: a bare
            // host name would come out as a valid URL and pass the last test.
            const bool valid = takeValue(&value)
                && (value->startsWith(QLatin1String("http://")) || value->startsWith(QLatin1String("https://")))
                && QUrl::fromUserInput(*value).isValid();
            if (!valid) {
                *error = QStringLiteral("Invalid URL passed to --overrideserverurl");
                return false;
            }
            parsed->overrideServerUrl = value;
        } else if (option == QLatin1String("--overridelocaldir")) {
            if (!takeValue(&parsed->overrideLocalDir)) {
                *error = QStringLiteral("Invalid URL passed to --overridelocaldir");
                return false;
            }
        } else if (option == QLatin1String("--forcelegacyconfigimport")) {
            parsed->forceLegacyImport = true;
        } else {
            QString setupError;
            // The manager gets the iterator so that it can take an option's value itself. It
            // leaves the error text empty for an option it does not know, and fills it for one it
            // knows but cannot use.
            if (!AccountSetupCommandLineManager::instance()->parseCommandlineOption(option, it, setupError)) {
                *error = setupError.isEmpty() ? QStringLiteral("Unrecognized option '%1'").arg(option) : setupError;
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Parses first and applies only if that succeeded. On failure the two callers part ways: for this
// process's own arguments showHint exits, so false is only ever returned for a line forwarded by
// another start.
bool Application::parseOptions(const QStringList &options)
{
    ParsedOptions parsed;
    QString error;
    if (parseOptionList(options, &parsed, &error) && applyOptions(parsed, &error))
        return true;
    if (!_parsingForwardedOptions)
        showHint(error);
    // Another start's bad command line must not end the running program.
    qCWarning(lcApplication) << "Ignoring the options of another instance:" << error;
    // Part of the rejected line may already be in the singleton; without this the next command
    // line would inherit it.
    AccountSetupCommandLineManager::destroy();
    return false;
}

bool Application::applyOptions(const ParsedOptions &options, QString *error)
{
    // The one step that can fail comes first, so that a false return leaves all the members below
    // as they were.
    if (options.confDir) {
        if (_parsingForwardedOptions) {
            // The running instance has its configuration open; switching under it would split
            // what it reads from what it writes.
            qCWarning(lcApplication) << "Ignoring --confdir from another instance";
        } else if (!ConfigFile::setConfDir(*options.confDir)) {
            *error = QStringLiteral("Invalid path passed to --confdir");
            return false;
        }
    }
    // The flags are only ever switched on. A forwarded line without "--logdebug" does not turn off
    // debug logging that an earlier one asked for. A flag that should count for one message has to
    // be reset by the caller, as slotParseMessage does with _showLogWindow.
    _helpOnly |= options.help;
    _versionOnly |= options.version;
    _quitInstance |= options.quit;
    _showLogWindow |= options.logWindow;
    _logFlush |= options.logFlush;
    _logDebug |= options.logDebug;
    _backgroundMode |= options.background;
    if (options.logFile)
        _logFile = *options.logFile;
    if (options.logDir)
        _logDir = *options.logDir;
    if (options.logExpire)
        _logExpire = *options.logExpire;
    if (options.overrideServerUrl)
        _overrideServerUrl = *options.overrideServerUrl;
    if (options.overrideLocalDir)
        _overrideLocalDir = *options.overrideLocalDir;
    if (options.editFileLocallyUrl.isValid())
        _editFileLocallyUrl = options.editFileLocallyUrl;
    // Flips whatever direction is set now: one or three occurrences change it, two cancel each
    // other out. A forwarded line flips the running instance again.
    if (options.reverseCount % 2 == 1)
        setLayoutDirection(layoutDirection() == Qt::LeftToRight ? Qt::RightToLeft : Qt::LeftToRight);
    if (options.forceLegacyImport)
        AccountManager::instance()->setForceLegacyImport(true);
    // Deferred to the event loop because at start-up the folders do not exist yet. The lambda
    // keeps its own copy of the name, as the options are gone by then.
    for (const QString &file : options.virtualFiles)
        QTimer::singleShot(0, this, [this, file] { openVirtualFile(file); });
    return true;
}

// Makes a copy of the arguments that is fit for the log: edit requests and the word after
// "--apppassword" are replaced. "app --apppassword abc -l" becomes "app --apppassword [redacted]
// -l". The comparison is exact, so the path after "--apppassword-file" stays readable.
QStringList Application::redactedArguments(const QStringList &arguments)
{
    QStringList shown;
    bool hideNext = false;
    for (const QString &argument : arguments) {
        if (hideNext || argument.startsWith(QLatin1String(editLocallyScheme)))
            shown.append(QLatin1String(redacted));
        else
            shown.append(argument);
        hideNext = argument == QLatin1String("--apppassword");
    }
    return shown;
}

// Never returns: it prints the error with a pointer to the help and exits with code 1.
void Application::showHint(const QString &errorHint)
{
    static const QString binaryName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    std::fprintf(stderr, "%s\nTry '%s --help' for more information\n", qPrintable(errorHint), qPrintable(binaryName));
    std::fflush(stderr);
    std::exit(1);
}

// Runs at start-up and again for each accepted message from another start, so it must be
// repeatable. In each setting a command line value comes before the configured one.
void Application::setupLogging()
{
    auto logger = Logger::instance();
    const ConfigFile cfg;
    // Opening a log file starts it afresh: the file already written to stays open, so that a
    // message from another start does not wipe the running instance's log.
    if (_logFile.isEmpty() || _logFile != logger->logFile() || !logger->isLoggingToFile())
        logger->setLogFile(_logFile);
    // A log folder is set only when no log file was named: the single file has precedence over the
    // folder.
    if (_logFile.isEmpty())
        logger->setLogDir(_logDir.isEmpty() ? cfg.logDir() : _logDir);
    logger->setLogExpire(_logExpire > 0 ? _logExpire : cfg.logExpire());
    logger->setLogFlush(_logFlush || cfg.logFlush());
    logger->setLogDebug(_logDebug || cfg.logDebug());
    // A last resort, for when neither a file nor a folder has been opened and the configuration
    // allows automatic logging.
    if (!logger->isLoggingToFile() && cfg.automaticLogDir())
        logger->setupTemporaryFolderLogDir();
    logger->enterNextLogFile(QStringLiteral("corvath.log"), Logger::Log);
    logger->enterNextLogFile(QStringLiteral("permanent_delete.log"), Logger::DeleteLog);

    qCInfo(lcApplication) << "##################" << _theme->appName() << "locale:" << QLocale::system().name()
                          << "ui_lang:" << property("ui_lang").toString() << "version:" << _theme->version()
                          << "os:" << Utility::platformName();
    qCInfo(lcApplication) << "Arguments:" << redactedArguments(arguments());
}

// Handles text from another start, of which there are two kinds: a command line behind the options
// prefix, with "|" between the arguments, or the plain request to show the window. Anything else
// is ignored. The socket leads back to the sender and is used only to answer an account set-up.
void Application::slotParseMessage(const QString &message, QObject *socket)
{
    if (message.startsWith(QLatin1String(parseOptionsPrefix))) {
        const QStringList options = message.mid(int(qstrlen(parseOptionsPrefix))).split(QLatin1Char('|'));
        // Parsing can only switch this flag on. Without the reset, a window asked for by an
        // earlier message would be toggled again by every later one.
        _showLogWindow = false;
        // Restores the old value on each way out of this block, including the early returns. While
        // it is set, a bad line is logged instead of ending the program.
        const QScopedValueRollback forwarded(_parsingForwardedOptions, true);
        if (!parseOptions(options))
            return;
        setupLogging();
        if (_showLogWindow && _gui)
            _gui->slotToggleLogBrowser();
        if (_quitInstance) {
            qApp->quit();
            return;
        }
        if (_editFileLocallyUrl.isValid()) {
            EditLocallyManager::instance()->handleRequest(_editFileLocallyUrl);
            _editFileLocallyUrl.clear();
        }
        if (auto manager = AccountSetupCommandLineManager::instance(); manager->isCommandLineParsed()) {
            manager->setEndsProgram(false);
            // The connection has to be in place before the set-up begins, otherwise its start
            // signal, and with it the reply to the waiting process, could be missed.
            answerSetupOutcome(manager, socket);
            manager->setupAccountFromCommandLine();
        }
        AccountSetupCommandLineManager::destroy();
    } else if (message.startsWith(QLatin1String(showMainDialogMessage))) {
        // Example: a second start after 4 seconds is below the 10000 ms limit and ignored, one
        // after 15 seconds opens the window.
        const qint64 running = _startedAt.elapsed();
        qCInfo(lcApplication) << "Running for" << running / 1000 << "sec";
        if (running < showMainDialogAfterMs) {
            qCWarning(lcApplication) << "Ignoring MSG_SHOWMAINDIALOG, possibly double-invocation of client via session "
                                        "restore and auto start";
            return;
        }
        if (!_gui)
            return;
        // Without accounts there is nothing to show in the main window, so the user is led to
        // creating one.
        if (!AccountManager::instance()->accounts().isEmpty())
            _gui->slotOpenMainDialog();
        else
            _gui->slotNewAccountWizard();
    }
}

void Application::answerSetupOutcome(AccountSetupCommandLineManager *manager, QObject *socket)
{
    // The start that handed the set-up over waits on its terminal for the outcome.
    const QPointer<QObject> sender(socket);
    // Works in two steps: when the job starts, the sender is told to wait, and when it finishes,
    // it gets the outcome. The inner connection belongs to the job and not to the manager, because
    // slotParseMessage destroys the manager straight after starting it. The QPointer turns null if
    // the sender goes away in the meantime.
    connect(manager, &AccountSetupCommandLineManager::setupStarted, this, [sender](AccountSetupFromCommandLineJob *job) {
        SharedTools::QtLocalPeer::holdForReply(sender);
        connect(job, &AccountSetupFromCommandLineJob::setupFinished, job, [sender](const QString &status, bool isFailure) {
            SharedTools::QtLocalPeer::sendReply(sender, setupOutcomeReply(status, isFailure));
        });
    });
}

// The first line is the verdict and everything after it is the text, so success with the text
// "Account added" travels as "done", a line break and "Account added". readSetupOutcomeReply takes
// it apart, so both have to change together.
QString Application::setupOutcomeReply(const QString &status, bool isFailure)
{
    return (isFailure ? QStringLiteral("failed\n") : QStringLiteral("done\n")) + status;
}

// The reverse of setupOutcomeReply. Text without a line break, or with another first word, is no
// reply: the result is false and the output arguments stay untouched.
bool Application::readSetupOutcomeReply(const QString &reply, QString *status, bool *isFailure)
{
    const qsizetype lineEnd = reply.indexOf(QLatin1Char('\n'));
    // Without a line break the index is -1 and left() gives the whole text, which the test below
    // then rejects because of the index.
    const QString outcome = reply.left(lineEnd);
    if (lineEnd < 0 || (outcome != QLatin1String("done") && outcome != QLatin1String("failed")))
        return false;
    *isFailure = outcome == QLatin1String("failed");
    *status = reply.mid(lineEnd + 1);
    return true;
}

namespace {

// The options that say an account is wanted. Those that merely refine it, such as "--localdirpath"
// or "--vfsmode", do not count on their own.
bool isAccountSetupOption(const QString &option)
{
    return option == QLatin1String("--serverurl") || option == QLatin1String("--userid")
        || option == QLatin1String("--apppassword") || option == QLatin1String("--apppassword-file");
}

// Resolves symbolic links, so that two ways to the same folder compare equal. A path that does not
// exist has no canonical form and falls back to its absolute one.
QString comparablePath(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? QFileInfo(path).absoluteFilePath() : canonical);
}

} // namespace

bool Application::setsUpAnAccount() const
{
    const QStringList own = arguments();
    return std::any_of(own.cbegin(), own.cend(), isAccountSetupOption);
}

// Writes this start's command line in the form slotParseMessage reads, program name included: "app
// -l" becomes "MSG_PARSEOPTIONS:app|-l". A start without options just asks for the window.
// Arguments that mean something only in this process, such as relative paths, are replaced by what
// they stand for here.
QString Application::messageForRunningInstance() const
{
    const QStringList own = arguments();
    if (own.size() <= 1)
        return QLatin1String(showMainDialogMessage);
    QStringList forwarded;
    for (qsizetype i = 0; i < own.size(); ++i) {
        const QString &option = own.at(i);
        // An option in last place has no value to replace; it is passed on as it stands.
        const bool hasValue = i + 1 < own.size();
        if (option == QLatin1String("--confdir") && hasValue) {
            // The running instance has its own working folder: the folder this start means.
            forwarded << option << comparablePath(ConfigFile().configPath());
            // Skips the value, which has been replaced by what was just added. The same goes for
            // the password file below.
            ++i;
        } else if (option == QLatin1String("--apppassword-file") && hasValue) {
            // Read here already, perhaps from this start's standard input; the private socket
            // carries the password itself.
            forwarded << QStringLiteral("--apppassword") << AccountSetupCommandLineManager::instance()->appPassword();
            ++i;
        } else if (option.endsWith(QLatin1String(".tolvane"))) {
            // A placeholder named relative to this start's working folder, which is not the
            // running instance's.
            forwarded << QFileInfo(option).absoluteFilePath();
        } else {
            forwarded << option;
        }
    }
    return QLatin1String(parseOptionsPrefix) + forwarded.join(QLatin1Char('|'));
}

// Decides whether a message may be handled at all. Requests to show the window and command lines
// without an account set-up pass, while a set-up must not name a configuration folder other than
// this instance's.
bool Application::acceptsMessage(const QString &message) const
{
    if (!message.startsWith(QLatin1String(parseOptionsPrefix)))
        return true;
    const QStringList options = message.mid(int(qstrlen(parseOptionsPrefix))).split(QLatin1Char('|'));
    if (options.contains(QLatin1String("--apppassword-file"))) {
        // It would be read here, from this instance's files or standard input.
        qCWarning(lcApplication) << "Refusing a command line with --apppassword-file from another start";
        return false;
    }
    // Without a set-up a different folder does no harm, since applyOptions ignores "--confdir" in
    // forwarded lines.
    if (!std::any_of(options.cbegin(), options.cend(), isAccountSetupOption))
        return true;
    const qsizetype confDirAt = options.indexOf(QLatin1String("--confdir"));
    if (confDirAt < 0 || confDirAt + 1 >= options.size())
        return true;
    // Both sides go through comparablePath, so a link to this instance's own folder is not
    // mistaken for another one.
    const QString wanted = comparablePath(options.at(confDirAt + 1));
    const QString own = comparablePath(ConfigFile().configPath());
    if (wanted == own)
        return true;
    // An account meant for another configuration would land in this one.
    qCWarning(lcApplication) << "Refusing an account set-up for the configuration folder" << wanted
                             << "of another start; this instance uses" << own;
    return false;
}

// --- help and version -------------------------------------------------------------------------------

void Application::showHelp()
{
    displayHelpText(helpText(_theme));
}

void Application::showVersion()
{
    displayHelpText(_theme->versionSwitchOutput());
}

void Application::displayHelpText(const QString &text)
{
    QString html = text;
    // The ampersand has to be replaced first. Done last, it would also hit the ones the other two
    // bring in, and "<" would end up as "&amp;lt;" and show as "&lt;".
    html.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    html.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    html.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    QMessageBox box(QMessageBox::Information, _theme->appNameGUI(),
        QLatin1String("<html><pre>") + html + QLatin1String("</pre></html>"), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("helpTextBox"));
    // The option table is laid out in columns: wrapping it would break them, so the box is made
    // wide enough for its longest line instead.
    const QFontMetrics metrics(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Measured on the raw text, since the escaped one is longer than what is displayed. The
    // fixed-width font is used because that is how the preformatted block is drawn.
    int widest = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    // The message box offers no call for its width, so the style sheet addresses Qt's inner text
    // label by its object name. The 16 pixels are spare room for the longest line.
    box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_label { min-width: %1px; }").arg(widest + 16));
    box.setTextFormat(Qt::RichText);
    box.exec();
}

void Application::showMainDialog()
{
    if (_gui)
        _gui->slotOpenMainDialog();
}

// --- translations -----------------------------------------------------------------------------------

void Application::setupTranslations()
{
    if (lcApplication().isInfoEnabled())
        qCInfo(lcApplication) << "System UI languages are:"
                              << QLocale::system().uiLanguages().join(QLatin1String(", "));
    const QString language = uiLanguageOf(_theme);
    qCInfo(lcApplication) << "selected application language:" << language;

    // A source folder beside the program's folder is taken as the sign of a build tree, and the
    // catalogs are then looked for there. An installed program has them in its own "i18n" folder.
    QString folder = applicationDirPath() + QLatin1String("/../src/gui/");
    if (QFileInfo(folder).isDir())
        qCWarning(lcApplication) << "Running from build location! Translations may be incomplete!";
    else
        folder = applicationDirPath() + QLatin1String("/i18n/");
    setupTranslations(language, folder);
}

// Can be called again to change the language: the translators of the last call are removed before
// new ones are installed, so no strings of the old language remain.
void Application::setupTranslations(const QString &language, const QString &folder)
{
    for (QTranslator *translator : std::as_const(_translators)) {
        removeTranslator(translator);
        delete translator;
    }
    _translators.clear();
    // Cleared so that the test at the end can tell whether this call found a language.
    setProperty("ui_lang", QVariant());

    if (!QFileInfo(folder).isDir()) {
        qCWarning(lcApplication) << folder
                                 << "folder containing translations is missing. Impossible to load translations";
        return;
    }
    auto ownTranslator = new QTranslator(this);
    auto qtTranslator = new QTranslator(this);
    auto keychainTranslator = new QTranslator(this);
    const QString catalog = QLatin1String("client_") + language;
    qCDebug(lcApplication) << "trying to load" << language << "in" << catalog << "from" << folder;
    // QTranslator also tries shorter names, so "client_de_DE" can be served by "client_de". A
    // missing English catalog is no failure, as the texts in the code are English already. For
    // other languages a failure also skips the Qt and keychain catalogs, so that the interface
    // does not mix two languages.
    if (!ownTranslator->load(catalog, folder) && !language.startsWith(QLatin1String("en"))) {
        qCWarning(lcApplication) << "translation catalog failed to load";
        qCDebug(lcApplication) << "folder content" << QDir(folder).entryList().join(QLatin1String(", "));
    } else {
        qCInfo(lcApplication) << "Using" << language << "translation";
        setProperty("ui_lang", language);
        const QString qtFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        const QStringList folders { qtFolder, folder };
        // The "qt_" name is tried in both folders before "qtbase_", which serves when only the
        // base catalog is present.
        if (!loadFirst(qtTranslator, { QLatin1String("qt_") + language }, folders)
            && !loadFirst(qtTranslator, { QLatin1String("qtbase_") + language }, folders))
            qCDebug(lcApplication) << "impossible to load Qt translation catalog"
                                   << QLatin1String("qtbase_") + language;
        if (!loadFirst(keychainTranslator, { QLatin1String("qtkeychain_") + language }, folders))
            qCDebug(lcApplication) << "impossible to load QtKeychain translation catalog"
                                   << QLatin1String("qtkeychain_") + language;
    }
    for (QTranslator *translator : { ownTranslator, qtTranslator, keychainTranslator }) {
        // A translator that loaded nothing is dropped; only the installed ones are kept, for
        // removal by the next call.
        if (translator->isEmpty()) {
            delete translator;
            continue;
        }
        installTranslator(translator);
        _translators.append(translator);
    }
    if (!property("ui_lang").isValid())
        setProperty("ui_lang", QStringLiteral("C"));
}

// --- configuration migration --------------------------------------------------------------------------

bool Application::configVersionMigration()
{
    // Prepares the configuration for this version: the managers name the settings keys to delete
    // or ignore, the configuration files are backed up, the user may be asked, and only then are
    // keys removed. False means that the user chose to quit.
    QStringList deleteKeys;
    QStringList ignoreKeys;
    AccountManager::instance()->backwardMigrationSettingsKeys(&deleteKeys, &ignoreKeys);
    FolderMan::backwardMigrationSettingsKeys(&deleteKeys, &ignoreKeys);

    ConfigFile configFile;
    const QString currentVersion = _theme->version();
    const QString previousVersion = configFile.clientVersionString();
    const auto current = QVersionNumber::fromString(currentVersion);
    const auto previous = QVersionNumber::fromString(previousVersion);
    // An empty version, as in a fresh configuration, counts as a change. It parses to a null
    // number, which is lower than any real one, so it is not taken for a downgrade: that needs,
    // for example, a stored 3.2 under a running 3.1.
    const bool versionChanged = previousVersion.isEmpty() || current != previous;
    const bool downgrade = previous > current;

    if (versionChanged) {
        qCInfo(lcApplication) << "Version changed. Removing updater settings from config.";
        configFile.cleanUpdaterConfiguration();
    } else if (deleteKeys.isEmpty()) {
        return true;
    }

    const bool launchOnStartup = configFile.launchOnSystemStartup();
    configFile.setLaunchOnSystemStartup(launchOnStartup);
    Utility::setLaunchOnStartup(_theme->appName(), _theme->appNameGUI(), launchOnStartup);
    configFile.setPromptDeleteFiles(false);

    QStringList backupFiles;
    const QString configFolder = configFile.configPath();
    const QString settingsFile = QFileInfo(configFile.configFile()).absoluteFilePath();
    const QStringList cfgFiles = QDir(configFolder).entryList({ QStringLiteral("*.cfg") }, QDir::Files, QDir::Unsorted);
    for (const QString &name : cfgFiles) {
        // The backup is made before the rename below and before any key is removed; a name comes
        // back only if there is something to show to the user.
        const QString backupFile = configFile.backup(name);
        if (!backupFile.isEmpty())
            backupFiles.append(backupFile);
        const QString path = QFileInfo(configFolder + name).absoluteFilePath();
        if (path == settingsFile)
            continue;
        // A rename never replaces an existing settings file; the settings file itself is only
        // ever written through the settings library's atomic save.
        if (QFileInfo::exists(settingsFile) || !QFile::rename(path, settingsFile))
            qCWarning(lcApplication) << "Failed to rename configuration file from" << path << "to" << settingsFile;
    }

    if (configFile.showConfigBackupWarning() && !backupFiles.isEmpty()) {
        if (!askToContinueMigration(downgrade, !deleteKeys.isEmpty(), backupFiles)) {
            QTimer::singleShot(0, qApp, &QApplication::quit);
            // Leaves before the keys are removed and the version is stored, so the next start
            // finds the same situation and asks again.
            return false;
        }
    }

    if (!deleteKeys.isEmpty()) {
        // Removing a key also removes the keys grouped below it. The sync writes the file at once,
        // so the version stored afterwards through another object meets the cleaned settings.
        QSettings settings(configFile.configFile(), QSettings::IniFormat);
        for (const QString &key : std::as_const(deleteKeys)) {
            settings.remove(key);
            qCInfo(lcApplication) << "Migration: removed" << key << "key from settings.";
        }
        settings.sync();
    }
    configFile.setClientVersionString(currentVersion);
    return true;
}

// Returns true only for a click on Continue. The wording follows the two flags, and the backup
// paths are listed so that the user can find the old settings.
bool Application::askToContinueMigration(bool downgrade, bool deletingKeys, const QStringList &backupFiles)
{
    const QString versionText
        = downgrade ? tr("newer", "newer software version") : tr("older", "older software version");
    const QString actionText = deletingKeys ? tr("deleting") : tr("ignoring");
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Tolvane"),
        tr("Some settings were configured in %1 versions of this client and use features that are not available in "
           "this version.<br><br>Continuing will mean <b>%2 these settings</b>.<br><br>The current configuration file "
           "was already backed up to <i>%3</i>.")
            .arg(versionText, actionText, backupFiles.join(QLatin1String("<br>"))));
    box.setObjectName(QStringLiteral("configBackupWarningBox"));
    box.setWindowModality(Qt::ApplicationModal);
    QPushButton *quitButton = box.addButton(tr("Quit"), QMessageBox::AcceptRole);
    quitButton->setObjectName(QStringLiteral("quitButton"));
    QPushButton *continueButton = box.addButton(tr("Continue"), QMessageBox::DestructiveRole);
    continueButton->setObjectName(QStringLiteral("continueButton"));
    // The Enter and Escape keys both lead to Quit, so the settings cannot be given up by an
    // absent-minded key press.
    box.setDefaultButton(quitButton);
    box.setEscapeButton(quitButton);
    box.exec();
    return box.clickedButton() == continueButton;
}

// --- accounts and folders -------------------------------------------------------------------------------

void Application::setupAccountsAndFolders()
{
    // Every account, restored or made later by the wizard, reports certificate problems and
    // failed file locks to the user through the tray.
    AccountManager::setAccountSetupHook([](const AccountPtr &account) {
        account->setSslErrorHandler(new SslDialogErrorHandler);
        QObject::connect(account.data(), &Account::lockFileError, account.data(), [](const QString &message) {
            if (Systray *tray = Systray::instance())
                tray->showErrorMessageDialog(message);
        });
    });
    _folderManager = std::make_unique<FolderMan>();
    _folderManager->setSyncEnabled(true);
    // The accounts come before the folders, because a folder is set up for an account that has to
    // exist by then.
    const auto result = restoreLegacyAccount();
    const int folderCount = _folderManager->setupFolders();
    reportLegacyImport(result, folderCount);
}

AccountManager::AccountsRestoreResult Application::restoreLegacyAccount()
{
    // With an override server URL in force, accounts of an older client are not taken over, as
    // they could belong to another server.
    const bool allowLegacy = ConfigFile().overrideServerUrl().isEmpty();
    auto result = AccountManager::instance()->restore(allowLegacy);
    if (result != AccountManager::AccountsRestoreFailure)
        return result;
    // One pause and a second try, for a settings file that is only briefly out of reach, such as
    // during a login. If that fails too, the user is told.
    Utility::sleep(5);
    result = AccountManager::instance()->restore(allowLegacy);
    if (result != AccountManager::AccountsRestoreFailure)
        return result;

    qCCritical(lcApplication) << "Could not read the account settings, quitting";
    QMessageBox box(QMessageBox::Critical, tr("Error accessing the configuration file"),
        tr("There was an error while accessing the configuration file at %1. Please make sure the file can be "
           "accessed by your system account.")
            .arg(ConfigFile().configFile()),
        QMessageBox::Ok);
    box.setObjectName(QStringLiteral("configFileErrorBox"));
    box.exec();
    // Deferred, because this runs in the constructor, before the event loop. The constructor goes
    // on until then, with the failure as its result.
    QTimer::singleShot(0, qApp, &QApplication::quit);
    return AccountManager::AccountsRestoreFailure;
}

// Example: 1 account and 3 folders give "1 account" and "3 folders" in the first sentence,
// followed by one line with a dash for each name.
QString Application::legacyImportText(int accountCount, int folderCount, const QStringList &accountNames)
{
    const QString accounts
        = accountCount == 1 ? tr("1 account") : tr("%1 accounts", "number of accounts imported").arg(accountCount);
    const QString folders
        = folderCount == 1 ? tr("1 folder") : tr("%1 folders", "number of folders imported").arg(folderCount);
    QStringList lines;
    for (const QString &name : accountNames)
        lines.append(QLatin1String("- ") + name);
    // The three texts go in with a single arg() call, which fills all places in one pass: an
    // account name that contains "%1" stays as it is.
    return tr("Imported %1 and %2 from a legacy desktop client.\n%3",
        "number of accounts and folders imported. list of users.")
        .arg(accounts, folders, lines.join(QLatin1Char('\n')));
}

void Application::reportLegacyImport(AccountManager::AccountsRestoreResult result, int folderCount)
{
    const auto accounts = AccountManager::instance()->accounts();
    const char *resultName = QMetaEnum::fromType<AccountManager::AccountsRestoreResult>().valueToKey(result);
    if (result == AccountManager::AccountsRestoreSuccessFromLegacyVersion && !accounts.isEmpty()) {
        QStringList names;
        // An account state without an account adds an empty name, so the list stays as long as the
        // number reported with it.
        for (const auto &accountState : accounts)
            names.append(accountState->account() ? accountState->account()->prettyName() : QString());
        if (_theme->displayLegacyImportDialog()) {
            _legacyImportBox = new QMessageBox(QMessageBox::Information, tr("Legacy import"),
                legacyImportText(int(accounts.size()), folderCount, names));
            _legacyImportBox->setObjectName(QStringLiteral("legacyImportBox"));
            // open() returns at once, so the box cannot live on the stack. It deletes itself when
            // closed, and the start goes on behind it.
            _legacyImportBox->setAttribute(Qt::WA_DeleteOnClose);
            _legacyImportBox->setStandardButtons(QMessageBox::Ok);
            _legacyImportBox->open();
        }
        qCWarning(lcApplication) << "Migration result AccountManager::AccountsRestoreResult:" << resultName;
        qCWarning(lcApplication) << "Folders migrated: " << folderCount;
        qCWarning(lcApplication) << accounts.size() << "account(s) were migrated:" << names;
    } else {
        qCWarning(lcApplication) << "Migration result AccountManager::AccountsRestoreResult: " << resultName;
        qCWarning(lcApplication) << "Folders migrated: " << folderCount;
        qCWarning(lcApplication)
            << "No accounts were migrated, prompting user to set up accounts and folders from scratch.";
    }
}

// --- slots -------------------------------------------------------------------------------------------------

void Application::slotAccountStateAdded(TLN::AccountState *accountState)
{
    // Before the GUI exists nothing is connected. The constructor makes up for it by going through
    // the existing accounts once _gui is there.
    if (!accountState || !_gui)
        return;
    connect(accountState, &AccountState::stateChanged, _gui.data(), &PellionGui::slotComputeOverallSyncStatus);
    connect(
        accountState, &AccountState::termsOfServiceChanged, _gui.data(), &PellionGui::slotNeedToAcceptTermsOfService);
    connect(accountState, &AccountState::stateChanged, _folderManager.get(), &FolderMan::slotAccountStateChanged);
    if (const auto account = accountState->account()) {
        connect(account.data(), &Account::serverVersionChanged, _gui.data(),
            &PellionGui::slotTrayMessageIfServerUnsupported);
        connect(
            account.data(), &Account::serverVersionChanged, _folderManager.get(), &FolderMan::slotServerVersionChanged);
        // Called directly as well, because the signal tells only of later changes: an account
        // whose version is already known would otherwise go unchecked.
        _gui->slotTrayMessageIfServerUnsupported(account);
    }
}

void Application::slotAccountStateRemoved(TLN::AccountState *accountState)
{
    if (!accountState)
        return;
    const auto account = accountState->account();
    // Undoes the connections to the tray and the folders separately, since during a shutdown one
    // of the two may already be gone.
    if (_gui) {
        disconnect(accountState, &AccountState::stateChanged, _gui.data(), &PellionGui::slotComputeOverallSyncStatus);
        if (account)
            disconnect(account.data(), &Account::serverVersionChanged, _gui.data(),
                &PellionGui::slotTrayMessageIfServerUnsupported);
    }
    if (_folderManager) {
        disconnect(
            accountState, &AccountState::stateChanged, _folderManager.get(), &FolderMan::slotAccountStateChanged);
        if (account)
            disconnect(account.data(), &Account::serverVersionChanged, _folderManager.get(),
                &FolderMan::slotServerVersionChanged);
    }
    // With the last account gone there is nothing to sync, so the wizard opens. Its slot is given
    // as text, so a renamed slotPellionWizardDone would compile and then fail to connect.
    if (_gui && AccountManager::instance()->accounts().isEmpty())
        PellionSetupWizard::runWizard(this, SLOT(slotPellionWizardDone(int)));
}

void Application::slotPellionWizardDone(int result)
{
    // Syncing is switched on again however the wizard ended, also when it was cancelled.
    if (_folderManager)
        _folderManager->setSyncEnabled(true);
    // 1 is the value of QDialog::Accepted; any other result leaves the rest as it was.
    if (result != 1)
        return;
    // slotCheckConnection stops this timer once it has shown the settings, so it has to be started
    // again now that there may be an account.
    _checkConnectionTimer.start();
    slotCheckConnection();
    Utility::setLaunchOnStartup(_theme->appName(), _theme->appNameGUI(), true);
    Systray::instance()->showWindow();
}

void Application::slotCheckConnection()
{
    if (!AccountManager::instance()->accounts().isEmpty())
        return;
    if (_gui)
        _gui->slotOpenSettingsDialog();
    // The settings open once and not again at each tick; the wizard restarts the timer when it
    // succeeds.
    _checkConnectionTimer.stop();
}

void Application::slotSystemOnlineConfigurationChanged()
{
    // The instance needs no null check, as this slot is connected only when there is one. Site is
    // accepted beside Online, because a server in the local network can be reached without
    // internet access.
    const auto reachability = QNetworkInformation::instance()->reachability();
    if (reachability != QNetworkInformation::Reachability::Site
        && reachability != QNetworkInformation::Reachability::Online)
        return;
    // Queued, so each check starts from the event loop after this signal has been dealt with. The
    // call goes by name, which must match the slot in AccountState.
    for (const auto &accountState : AccountManager::instance()->accounts())
        QMetaObject::invokeMethod(accountState.data(), "slotCheckConnection", Qt::QueuedConnection);
}

void Application::slotGuiIsShowingSettings()
{
    Q_EMIT isShowingSettingsDialog();
}

void Application::slotCrash()
{
    Utility::crash();
}

void Application::tryTrayAgain()
{
    qCInfo(lcApplication) << "Trying tray icon, tray available:" << QSystemTrayIcon::isSystemTrayAvailable();
    if (_gui)
        _gui->hideAndShowTray();
}

void Application::slotCleanup()
{
    // The accounts are saved first, while they and their folders are still complete.
    AccountManager::instance()->save(true);
    if (_folderManager)
        _folderManager->unloadAndDeleteAllFolders();
    if (_gui) {
        _gui->slotShutdown();
        // deleteLater leaves the object in place for calls still under way. If the event loop ends
        // before it takes effect, the destructor deletes the object instead.
        _gui->deleteLater();
    }
}

// Opens a placeholder only if it lies in one of the sync folders, since the opener needs the
// folder as well. Other names are logged and dropped without a message to the user.
void Application::openVirtualFile(const QString &filename)
{
    const QString suffix = QStringLiteral(".tolvane");
    if (!filename.endsWith(suffix)) {
        qCWarning(lcApplication) << "Can only handle file ending in .pellion. Unable to open" << filename;
        return;
    }
    auto folderManager = FolderMan::instance();
    Folder *folder = folderManager ? folderManager->folderForPath(filename) : nullptr;
    if (!folder) {
        qCWarning(lcApplication) << "Can't find sync folder for" << filename;
        return;
    }
    VirtualFileOpener::open(folder, filename);
}

bool Application::event(QEvent *event)
{
    if (event->type() == QEvent::FileOpen) {
        const auto openEvent = static_cast<QFileOpenEvent *>(event);
        qCDebug(lcApplication) << "macOS: Received a QFileOpenEvent";
        if (!openEvent->file().isEmpty()) {
            const QString fileName = openEvent->file();
            qCDebug(lcApplication) << "QFileOpenEvent" << fileName;
            // Deferred with a copy of the name, because the event does not outlive this call.
            QTimer::singleShot(0, this, [this, fileName] { openVirtualFile(fileName); });
        } else {
            const QUrl url = openEvent->url();
            if (url.isEmpty() || !url.isValid()) {
                const QString error = QStringLiteral("The supplied url for local file editing '%1' is invalid!")
                                          .arg(QLatin1String(redacted));
                qCInfo(lcApplication) << error;
                showHint(error);
            }
            // Only the host is logged, not the rest of the URL.
            qCInfo(lcApplication) << "macOS: Opening local file for editing: " << url.host();
            EditLocallyManager::instance()->handleRequest(url);
        }
    } else if (event->type() == QEvent::ApplicationPaletteChange) {
        qCInfo(lcApplication) << "application palette changed";
        Q_EMIT systemPaletteChanged();
    }
    // The event goes on to the base class also when it was handled above, so Qt's own reaction to
    // it, for instance to a new palette, is not lost.
    return SharedTools::QtSingleApplication::event(event);
}

} // namespace TLN
