#include "pelliongui.h"

#include "emojimodel.h"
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
}

void PellionGui::slotOpenSettingsDialog()
{
    qCInfo(lcPellionGui) << "Opening the settings window";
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
}

void PellionGui::slotToggleLogBrowser()
{
    qCInfo(lcPellionGui) << "Toggling the log window";
}

void PellionGui::slotTrayMessageIfServerUnsupported(TLN::AccountPtr account)
{
    Q_UNUSED(account);
    qCDebug(lcPellionGui) << "Checking the server version of an account";
}

} // namespace TLN
