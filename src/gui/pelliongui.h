#pragma once

#include "accountfwd.h"
#include "accountstate.h"
#include "logbrowser.h"
#include "settingsdialog.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

namespace TLN {

class LogBrowser;
class SettingsDialog;
class Systray;

/// The GUI controller of the tray program. A placeholder that only logs what it is asked to do;
/// the tray fills it in later.
class PellionGui : public QObject
{
    Q_OBJECT
public:
    /// The import name of the tray's QML module.
    static constexpr const char *TrayQmlModule = "com.corvath.desktopclient";

    explicit PellionGui(QObject *parent = nullptr);
    ~PellionGui() override;

    /// Registers the types of the tray's QML module; the constructor does it before any QML
    /// is loaded.
    static void registerQmlTypes();

    /// Creates the tray's main window.
    void createTray();
    void hideAndShowTray();
    static void raiseDialog(QWidget *widget);

    /// The settings window while it is open, else null.
    SettingsDialog *settingsDialog() const { return _settingsDialog; }
    LogBrowser *logBrowser() const { return _logBrowser; }

Q_SIGNALS:
    void isShowingSettingsDialog();

public Q_SLOTS:
    void slotComputeOverallSyncStatus();
    void slotFolderOpenAction(const QString &alias);
    void slotSettingsDialogActivated();
    void slotShowSettings();
    void slotNeedToAcceptTermsOfService(TLN::AccountPtr account, TLN::AccountState::State state);
    void slotNewAccountWizard();
    void slotOpenMainDialog();
    void slotOpenSettingsDialog();
    void slotShowFileActivityDialog(const QString &localPath);
    void slotShowShareDialog(const QString &localPath);
    void slotShowTrayUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl);
    void slotShutdown();
    void slotToggleLogBrowser();
    void slotTrayMessageIfServerUnsupported(TLN::AccountPtr account);

private:
    Systray *_tray = nullptr;
    QPointer<SettingsDialog> _settingsDialog;
    QPointer<LogBrowser> _logBrowser;
};

} // namespace TLN
