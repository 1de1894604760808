#pragma once

#include "accountmanager.h"
#include "clientproxy.h"
#include "singleinstance/qtsingleapplication.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <memory>

class QMessageBox;
class QTranslator;

namespace TLN {

class AccountSetupCommandLineManager;
class FolderMan;
class PellionGui;
class ShellExtensionsServer;
class Theme;

/// The one application object of the tray program. Its constructor runs the whole start-up of
/// the first instance; a later start only parses its command line and hands it to the first.
class Application : public SharedTools::QtSingleApplication
{
    Q_OBJECT
public:
    /// One command line, parsed but not yet acted on.
    struct ParsedOptions;

    explicit Application(int &argc, char **argv);
    ~Application() override;

    bool giveHelp() const { return _helpOnly; }
    bool versionOnly() const { return _versionOnly; }
    bool backgroundMode() const { return _backgroundMode; }

    /// Whether the command line sets up an account.
    bool setsUpAnAccount() const;
    /// What a later start hands the running instance: its command line, with the configuration
    /// folder made absolute and an app password read from a file or standard input put in.
    QString messageForRunningInstance() const;
    /// The running instance's answer to an account set-up handed to it: "done" or "failed", a
    /// line feed, and the set-up's status.
    static QString setupOutcomeReply(const QString &status, bool isFailure);
    /// Reads an answer of setupOutcomeReply; false when `reply` is none.
    static bool readSetupOutcomeReply(const QString &reply, QString *status, bool *isFailure);

    void showHelp();
    void showVersion();
    void showMainDialog();

    /// Parses `options` (the program path first) and acts on them. A bad option ends a starting
    /// program; in the running instance it drops the whole forwarded command line and returns
    /// false, so that another start's mistake changes nothing here.
    bool parseOptions(const QStringList &options);
    /// The arguments as the log shows them: passwords and edit-locally links hidden.
    static QStringList redactedArguments(const QStringList &arguments);
    /// The text of the report after a legacy import.
    static QString legacyImportText(int accountCount, int folderCount, const QStringList &accountNames);

    bool configVersionMigration();
    AccountManager::AccountsRestoreResult restoreLegacyAccount();
    void setupConfigFile();
    /// Loads the catalogs of `language` from `folder`; the application property "ui_lang" tells
    /// the language in use ("C" when none could be loaded).
    void setupTranslations(const QString &language, const QString &folder);

Q_SIGNALS:
    void isShowingSettingsDialog();
    void systemPaletteChanged();

public Q_SLOTS:
    void slotPellionWizardDone(int result);
    void slotCrash();
    void openVirtualFile(const QString &filename);
    void tryTrayAgain();
    void slotParseMessage(const QString &message, QObject *socket);

protected:
    bool event(QEvent *event) override;
    /// Refuses an account set-up meant for another configuration folder than this instance's.
    bool acceptsMessage(const QString &message) const override;

protected Q_SLOTS:
    void slotCheckConnection();
    void slotCleanup();
    void slotAccountStateAdded(TLN::AccountState *accountState);
    void slotAccountStateRemoved(TLN::AccountState *accountState);
    void slotSystemOnlineConfigurationChanged();
    void slotGuiIsShowingSettings();

private:
    /// Answers the set-up that `manager` is about to start on `socket`, the connection of the
    /// start that handed it over, once it has ended.
    void answerSetupOutcome(AccountSetupCommandLineManager *manager, QObject *socket);
    void applyEnvironment();
    void moveOldConfigFolder(const QString &oldFolder);
    /// Acts on parsed options; false with `error` set when one of them cannot be used.
    bool applyOptions(const ParsedOptions &options, QString *error);
    [[noreturn]] void showHint(const QString &errorHint);
    void setupLogging();
    void setupTranslations();
    void setupAccountsAndFolders();
    void reportLegacyImport(AccountManager::AccountsRestoreResult result, int folderCount);
    bool askToContinueMigration(bool downgrade, bool deletingKeys, const QStringList &backupFiles);
    void displayHelpText(const QString &text);

    QPointer<PellionGui> _gui;
    Theme *_theme = nullptr;
    bool _helpOnly = false;
    bool _versionOnly = false;
    QElapsedTimer _startedAt;
    bool _showLogWindow = false;
    bool _quitInstance = false;
    QString _logFile;
    QString _logDir;
    int _logExpire = 0;
    bool _logFlush = false;
    bool _logDebug = false;
    bool _backgroundMode = false;
    QUrl _editFileLocallyUrl;
    ClientProxy _proxy;
    QTimer _checkConnectionTimer;
    QString _overrideServerUrl;
    QString _overrideLocalDir;
    std::unique_ptr<FolderMan> _folderManager;
    std::unique_ptr<ShellExtensionsServer> _shellExtensionsServer;
    QList<QTranslator *> _translators;
    QPointer<QMessageBox> _legacyImportBox;
    bool _parsingForwardedOptions = false;
};

} // namespace TLN
