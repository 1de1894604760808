#include "pelliongui.h"

#include "emojimodel.h"
#include "folder.h"
#include "folderman.h"
#include "logbrowser.h"
#include "platform/desktopsession.h"
#include "settingsdialog.h"
#include "systray.h"

#include <QLoggingCategory>
#include <QQmlEngine>
#include <QWidget>

namespace TLN {

Q_LOGGING_CATEGORY(lcPellionGui, "corvath.gui.pelliongui", QtInfoMsg)

PellionGui::PellionGui(QObject *parent)
    : QObject(parent)
    , _tray(Systray::instance())
{
    registerQmlTypes();
}

void PellionGui::registerQmlTypes()
{
    const char *uri = TrayQmlModule;
    qmlRegisterType<EmojiModel>(uri, 1, 0, "EmojiModel");
}

// The windows go in slotShutdown: by the time the controller is destroyed with the application
// object, widgets can no longer be deleted.
PellionGui::~PellionGui() = default;

void PellionGui::createTray()
{
    _tray->create();
}

void PellionGui::hideAndShowTray()
{
    qCInfo(lcPellionGui) << "Hiding and showing the tray icon";
}

void PellionGui::raiseDialog(QWidget *widget)
{
    if (!widget)
        return;
    widget->showNormal();
    widget->raise();
    widget->activateWindow();
}

void PellionGui::slotComputeOverallSyncStatus()
{
    qCDebug(lcPellionGui) << "Computing the overall sync status";
}

void PellionGui::slotNeedToAcceptTermsOfService(TLN::AccountPtr account, TLN::AccountState::State state)
{
    Q_UNUSED(account);
    qCInfo(lcPellionGui) << "Terms of service to accept, state" << state;
}

void PellionGui::slotNewAccountWizard()
{
    qCInfo(lcPellionGui) << "Opening the account wizard";
}

void PellionGui::slotOpenMainDialog()
{
    qCInfo(lcPellionGui) << "Opening the main window";
    _tray->showWindow();
    // Until the tray has a window of its own, the settings window is the one to show.
    slotShowSettings();
}

void PellionGui::slotOpenSettingsDialog()
{
    // A request while the window is in front closes it; otherwise it is shown and raised.
    if (_settingsDialog && _settingsDialog->isActiveWindow()) {
        _settingsDialog->close();
        return;
    }
    slotShowSettings();
}

void PellionGui::slotShowSettings()
{
    if (!_settingsDialog) {
        qCInfo(lcPellionGui) << "Opening the settings window";
        _settingsDialog = new SettingsDialog(this);
        _settingsDialog->setAttribute(Qt::WA_DeleteOnClose, true);
        _settingsDialog->show();
    }
    raiseDialog(_settingsDialog);
}

void PellionGui::slotSettingsDialogActivated()
{
    Q_EMIT isShowingSettingsDialog();
}

void PellionGui::slotFolderOpenAction(const QString &alias)
{
    FolderMan *folderMan = FolderMan::instance();
    if (Folder *folder = folderMan ? folderMan->folder(alias) : nullptr) {
        if (!Platform::showInFileManager(folder->path()))
            qCWarning(lcPellionGui) << "Could not open the folder" << folder->path();
    }
}

void PellionGui::slotShowFileActivityDialog(const QString &localPath)
{
    qCInfo(lcPellionGui) << "Showing the activity of" << localPath;
}

void PellionGui::slotShowShareDialog(const QString &localPath)
{
    qCInfo(lcPellionGui) << "Showing the sharing of" << localPath;
}

void PellionGui::slotShowTrayUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl)
{
    qCInfo(lcPellionGui) << "Update message" << title << message << webUrl;
}

void PellionGui::slotShutdown()
{
    qCInfo(lcPellionGui) << "Closing the windows before quitting";
    delete _logBrowser.data();
    delete _settingsDialog.data();
}

void PellionGui::slotToggleLogBrowser()
{
    if (_logBrowser.isNull())
        _logBrowser = new LogBrowser;
    if (_logBrowser->isVisible()) {
        _logBrowser->hide();
    } else {
        raiseDialog(_logBrowser);
    }
}

void PellionGui::slotTrayMessageIfServerUnsupported(TLN::AccountPtr account)
{
    Q_UNUSED(account);
    qCDebug(lcPellionGui) << "Checking the server version of an account";
}

} // namespace TLN
