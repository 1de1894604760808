#pragma once

#include "accountfwd.h"
#include "accountstate.h"
#include "logbrowser.h"
#include "settingsdialog.h"
#include "progressdispatcher.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QUrl>

namespace TLN {

class Application;
class Folder;
class LogBrowser;
class SettingsDialog;
class Systray;

/// The controller that joins the tray to the rest of the program: the tray icon and its tool tip
/// follow the accounts and folders, balloons and message boxes reach the user, and the settings
/// window, the log window and the account wizard open from here.
class PellionGui : public QObject
{
    Q_OBJECT
public:
    explicit PellionGui(Application *parent = nullptr);
    ~PellionGui() override;

    /// Creates the tray's main window.
    void createTray();
    void hideAndShowTray();
    static void raiseDialog(QWidget *widget);

    /// The settings window while it is open, else null.
    SettingsDialog *settingsDialog() const { return _settingsDialog; }
    LogBrowser *logBrowser() const { return _logBrowser; }
    /// Registers the tray's QML types; the windows of other parts add theirs here.
    static void registerQmlTypes();
    /// How long after a finished run the tray icon is recomputed: the folder's state settles first.
    static constexpr int DoneRecomputeDelayMsecs = 2000;
    /// The tray's QML module, version 1.0.
    static constexpr const char QmlModuleUri[] = "com.corvath.desktopclient";

Q_SIGNALS:
    void isShowingSettingsDialog();

public Q_SLOTS:
    void slotComputeOverallSyncStatus();
    void slotSyncStateChange(TLN::Folder *folder);
    void slotUpdateProgress(const QString &folder, const TLN::ProgressInfo &progress);
    void slotTrayClicked(QSystemTrayIcon::ActivationReason reason);
    void slotShowTrayMessage(const QString &title, const QString &message);
    void slotShowTrayUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl);
    void slotShowGuiMessage(const QString &title, const QString &message);
    void slotTrayMessageIfServerUnsupported(TLN::AccountPtr account);
    void slotNeedToAcceptTermsOfService(TLN::AccountPtr account, TLN::AccountState::State state);
    void slotOpenSettingsDialog();
    void slotShowSettings();
    void slotSettingsDialogActivated();
    void slotToggleLogBrowser();
    void slotOpenMainDialog();
    void slotNewAccountWizard();
    void slotHelp();
    void slotFolderOpenAction(const QString &alias);
    void slotShowShareDialog(const QString &localPath);
    void slotShowFileActivityDialog(const QString &localPath);
    void slotShutdown();

private:
    void runWizard();

    QPointer<Systray> _tray;
    QPointer<SettingsDialog> _settingsDialog;
    QPointer<LogBrowser> _logBrowser;
    Application *_app = nullptr;
};

} // namespace TLN
