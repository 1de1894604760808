/*
 * Connects the tray icon with the accounts, the folders, the logger and the program's windows. The
 * constructor wires the signals, and from then on folder changes and sync progress lead to
 * slotComputeOverallSyncStatus(), which derives the icon and tool tip afresh from the current
 * state instead of tracking changes. Clicks and menu requests lead to the tray window, the
 * settings window or the account wizard. The windows are held in QPointers that turn null when a
 * window is deleted, so the slots test them before use and create a window again when needed.
 */
#include "pelliongui.h"

#include "syncconflictsmodel.h"

#include "accountmanager.h"
#include "application.h"
#include "clientsideencryptiontokenselector.h"
#include "callstatechecker.h"
#include "emojimodel.h"
#include "fileactivitylistmodel.h"
#include "filedetails/datefieldbackend.h"
#include "filedetails/filedetails.h"
#include "filedetails/shareemodel.h"
#include "filedetails/sharemodel.h"
#include "filedetails/sortedsharemodel.h"
#include "folder.h"
#include "folderman.h"
#include "logbrowser.h"
#include "logger.h"
#include "platform/desktopsession.h"
#include "platform/foregroundwindow.h"
#include "settingsdialog.h"
#include "systray.h"
#include "theme.h"
#include "tray/activity.h"
#include "tray/activitylistmodel.h"
#include "tray/sortedactivitylistmodel.h"
#include "tray/syncstatussummary.h"
#include "tray/unifiedsearchresultslistmodel.h"
#include "tray/user.h"
#include "tray/userappsmodel.h"
#include "tray/usermodel.h"
#include "userstatusselectormodel.h"
#include "wheelhandler.h"
#include "wizard/pellionsetupwizard.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace TLN {

Q_LOGGING_CATEGORY(lcPellionGui, "corvath.gui.application", QtInfoMsg)

namespace {
constexpr const char *trayModule = PellionGui::QmlModuleUri;
} // namespace

PellionGui::PellionGui(Application *parent)
    : QObject(parent)
    , _tray(Systray::instance())
    , _app(parent)
{
    // The engine is a child of this object and is destroyed by the QObject destructor, which runs
    // after the body of ~PellionGui().
    _tray->setTrayEngine(new QQmlApplicationEngine(this));
    // The icon starts as offline and stays so until the first status computation replaces it.
    _tray->setIcon(Theme::instance()->folderOfflineIcon(true));
    _tray->show();

    connect(_tray.data(), &QSystemTrayIcon::activated, this, &PellionGui::slotTrayClicked);
    connect(_tray.data(), &Systray::openHelp, this, &PellionGui::slotHelp);
    connect(_tray.data(), &Systray::openAccountWizard, this, &PellionGui::slotNewAccountWizard);
    connect(_tray.data(), &Systray::openSettings, this, &PellionGui::slotShowSettings);
    connect(_tray.data(), &Systray::shutdown, this, [] { QCoreApplication::quit(); });
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this, &PellionGui::slotUpdateProgress);
    if (FolderMan *folderMan = FolderMan::instance()) {
        // Qt calls slots in the order they were connected, so the change is logged before the icon
        // is recomputed. Without a FolderMan neither connection exists.
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &PellionGui::slotSyncStateChange);
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &PellionGui::slotComputeOverallSyncStatus);
    }
    connect(Logger::instance(), &Logger::guiLog, this, &PellionGui::slotShowTrayMessage);
    connect(Logger::instance(), &Logger::guiMessage, this, &PellionGui::slotShowGuiMessage);
    // Registration happens in the constructor so that the types are known before createTray() is
    // called on this object.
    registerQmlTypes();
}

PellionGui::~PellionGui()
{
    // The tray window belongs to no engine object: it goes before the engine that made it.
    delete _tray->window();
}

void PellionGui::registerQmlTypes()
{
    static bool registered = false;
    if (registered)
        return;
    // Set before the registrations start, so a nested call made while the singletons below are
    // fetched returns at once.
    registered = true;
    qmlRegisterType<SyncStatusSummary>(trayModule, 1, 0, "SyncStatusSummary");
    qmlRegisterType<EmojiModel>(trayModule, 1, 0, "EmojiModel");
    qmlRegisterType<UserStatusSelectorModel>(trayModule, 1, 0, "UserStatusSelectorModel");
    qmlRegisterType<ActivityListModel>(trayModule, 1, 0, "ActivityListModel");
    qmlRegisterType<FileActivityListModel>(trayModule, 1, 0, "FileActivityListModel");
    qmlRegisterType<SortedActivityListModel>(trayModule, 1, 0, "SortedActivityListModel");
    qmlRegisterType<WheelHandler>(trayModule, 1, 0, "WheelHandler");
    qmlRegisterType<CallStateChecker>(trayModule, 1, 0, "CallStateChecker");
    qmlRegisterType<Quick::DateFieldBackend>(trayModule, 1, 0, "DateFieldBackend");
    qmlRegisterType<FileDetails>(trayModule, 1, 0, "FileDetails");
    qmlRegisterType<ShareModel>(trayModule, 1, 0, "ShareModel");
    qmlRegisterType<ShareeModel>(trayModule, 1, 0, "ShareeModel");
    qmlRegisterType<SortedShareModel>(trayModule, 1, 0, "SortedShareModel");
    qmlRegisterType<SyncConflictsModel>(trayModule, 1, 0, "SyncConflictsModel");

    // QML can refer to an uncreatable type and its enumerations but cannot instantiate it; the
    // last text is the error shown when it tries.
    qmlRegisterUncreatableType<QAbstractItemModel>(
        trayModule, 1, 0, "QAbstractItemModel", QStringLiteral("QAbstractItemModel"));
    // Value types reach QML through the enumerations of their meta-objects.
    qmlRegisterUncreatableMetaObject(Activity::staticMetaObject, trayModule, 1, 0, "Activity", QStringLiteral("Activity"));
    qmlRegisterUncreatableMetaObject(
        TalkNotificationData::staticMetaObject, trayModule, 1, 0, "TalkNotificationData", QStringLiteral("TalkNotificationData"));
    qmlRegisterUncreatableType<UnifiedSearchResultsListModel>(
        trayModule, 1, 0, "UnifiedSearchResultsListModel", QStringLiteral("UnifiedSearchResultsListModel"));
    qmlRegisterUncreatableMetaObject(
        UserStatus::staticMetaObject, trayModule, 1, 0, "UserStatus", QStringLiteral("Access to Status enum"));
    qmlRegisterUncreatableMetaObject(Sharee::staticMetaObject, trayModule, 1, 0, "Sharee", QStringLiteral("Access to Type enum"));
    qmlRegisterUncreatableType<ClientSideEncryptionTokenSelector>(trayModule, 1, 0, "ClientSideEncryptionTokenSelector",
        QStringLiteral("Access to the certificate selector"));

    // Registering the types by name lets them travel in a QVariant and in queued signal
    // connections.
    qRegisterMetaType<ActivityListModel *>("ActivityListModel*");
    qRegisterMetaType<UnifiedSearchResultsListModel *>("UnifiedSearchResultsListModel*");
    qRegisterMetaType<UserStatus>("UserStatus");
    qRegisterMetaType<SharePtr>("SharePtr");
    qRegisterMetaType<ShareePtr>("ShareePtr");
    qRegisterMetaType<Sharee>("Sharee");
    qRegisterMetaType<ActivityList>("ActivityList");
    qRegisterMetaType<QList<ShareePtr>>();

    // QML receives these existing objects and does not take them over, so each must outlive the
    // engine that uses it.
    qmlRegisterSingletonInstance(trayModule, 1, 0, "UserModel", UserModel::instance());
    qmlRegisterSingletonInstance(trayModule, 1, 0, "UserAppsModel", UserAppsModel::instance());
    qmlRegisterSingletonInstance(trayModule, 1, 0, "Theme", Theme::instance());
    qmlRegisterSingletonInstance(trayModule, 1, 0, "Systray", Systray::instance());
}

void PellionGui::createTray()
{
    _tray->create();
}

void PellionGui::hideAndShowTray()
{
    _tray->hide();
    _tray->show();
}

// Acts on top-level widgets only; null and embedded widgets are ignored. showNormal() comes first
// for two reasons: it restores a minimized window, and it creates the native window, before which
// windowHandle() may be null.
void PellionGui::raiseDialog(QWidget *widget)
{
    if (!widget || widget->parentWidget())
        return;
    widget->showNormal();
    widget->raise();
    widget->activateWindow();
    Platform::bringToForeground(widget->windowHandle());
}

// The checks run from the most to the least urgent and the first that applies sets both icon and
// tool tip: a disconnected account, nobody signed in, everything paused, then the combined folder
// status. That last step is therefore reached only when every account is connected and at least
// one folder is not paused.
void PellionGui::slotComputeOverallSyncStatus()
{
    // Without any account the loop does not run, this stays true, and the tool tip asks the user
    // to sign in.
    bool allSignedOut = true;
    QStringList problemAccounts;
    for (const AccountStatePtr &account : AccountManager::instance()->accounts()) {
        if (!account->isSignedOut())
            allSignedOut = false;
        if (!account->isConnected())
            problemAccounts.append(account->account()->displayName());
    }
    const QList<Folder *> folders = FolderMan::instance() ? FolderMan::instance()->map().values() : QList<Folder *>();
    // std::all_of is true for an empty list, so having no folders gives the same icon and tool tip
    // as having all of them paused.
    const bool allPaused
        = std::all_of(folders.cbegin(), folders.cend(), [](const Folder *f) { return f->syncPaused(); });

    // One unconnected account is enough, and only the unconnected ones are named: with "Home"
    // online and "Work" offline the tool tip reads "Disconnected from Work".
    if (!problemAccounts.isEmpty()) {
        _tray->setIcon(Theme::instance()->folderOfflineIcon(true));
        _tray->setToolTip(tr("Disconnected from %1").arg(problemAccounts.join(QStringLiteral(", "))));
        return;
    }
    if (allSignedOut) {
        _tray->setIcon(Theme::instance()->folderOfflineIcon(true));
        _tray->setToolTip(tr("Please sign in"));
        return;
    }
    if (allPaused) {
        _tray->setIcon(Theme::instance()->syncStateIcon(SyncResult::Paused, true));
        _tray->setToolTip(tr("Account synchronization is disabled"));
        return;
    }
    SyncResult::Status overallStatus = SyncResult::Undefined;
    bool hasUnresolvedConflicts = false;
    ProgressInfo *progress = nullptr;
    FolderMan::trayOverallStatus(folders, &overallStatus, &hasUnresolvedConflicts, &progress);
    // Only the icon is adjusted. A successful sync with open conflicts shows the problem icon,
    // while the tool tip still receives Success together with the conflict flag and can word the
    // two separately.
    SyncResult::Status iconStatus = overallStatus;
    if (overallStatus == SyncResult::Undefined || (overallStatus == SyncResult::Success && hasUnresolvedConflicts))
        iconStatus = SyncResult::Problem;
    _tray->setIcon(Theme::instance()->syncStateIcon(iconStatus, true));
    _tray->setToolTip(FolderMan::trayTooltipStatusString(overallStatus, hasUnresolvedConflicts, false, progress));
}

void PellionGui::slotSyncStateChange(Folder *folder)
{
    if (!folder)
        return;
    const SyncResult result = folder->syncResult();
    qCInfo(lcPellionGui).noquote() << "Sync state changed for folder " + folder->remoteUrl().toString() + ": "
            + result.statusString();
    // These four results make the logger move on to its next file. Others, such as Paused or
    // Undefined, leave just the log line above.
    switch (result.status()) {
    case SyncResult::Success:
    case SyncResult::Problem:
    case SyncResult::SyncAbortRequested:
    case SyncResult::Error:
        Logger::instance()->enterNextLogFile(QStringLiteral("corvath.log"), Logger::Log);
        break;
    default:
        break;
    }
}

// The folder does not matter because the recomputation covers all of them. Propagation updates the
// icon at once, Done after the delay, and other stages not at all. The timer is bound to this
// object, so it does not fire once the object is gone.
void PellionGui::slotUpdateProgress(const QString &folder, const ProgressInfo &progress)
{
    Q_UNUSED(folder);
    if (progress.status() == ProgressInfo::Done)
        QTimer::singleShot(DoneRecomputeDelayMsecs, this, &PellionGui::slotComputeOverallSyncStatus);
    else if (progress.status() == ProgressInfo::Propagation)
        slotComputeOverallSyncStatus();
}

void PellionGui::runWizard()
{
    // SLOT() yields plain text, so the compiler does not notice when the slot it names is renamed
    // or its signature changes.
    PellionSetupWizard::runWizard(_app, SLOT(slotPellionWizardDone(int)));
}

// The order of the tests decides what a click does. A visible wizard or an open dialog comes to
// the front before the tray window is considered; an open tray window is closed; without accounts
// the wizard starts; only then does the tray window open.
void PellionGui::slotTrayClicked(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick) {
        User *user = UserModel::instance()->currentUser();
        // property() returns an invalid QVariant for an unknown name, which converts to false, so
        // a missing property just means that no folder is opened.
        if (user && user->property("hasLocalFolder").toBool())
            UserModel::instance()->openCurrentAccountLocalFolder();
        return;
    }
    // Trigger is the ordinary single click. Other reasons, such as a middle click or the context
    // menu, end here.
    if (reason != QSystemTrayIcon::Trigger)
        return;
    if (PellionSetupWizard::bringWizardToFrontIfVisible())
        return;
    if (_tray->raiseOpenDialogs())
        return;
    if (_tray->isOpen()) {
        _tray->hideWindow();
        return;
    }
    if (AccountManager::instance()->accounts().isEmpty()) {
        qCInfo(lcPellionGui) << "No configured folders yet, starting setup wizard";
        runWizard();
        return;
    }
    _tray->showWindow();
    // A tray window that failed to load must not leave the user without any window.
    if (!_tray->hasWindow())
        slotShowSettings();
}

void PellionGui::slotShowTrayMessage(const QString &title, const QString &message)
{
    // The category starts at the info level, so this line appears only when debug output is
    // switched on for it.
    qCDebug(lcPellionGui).noquote()
        << "Going to show notification with title: '" + title + "' and message: '" + message + "'";
    // _tray turns null when the Systray object is destroyed; a message arriving after that goes to
    // the log instead.
    if (_tray)
        _tray->showMessage(title, message, QSystemTrayIcon::Information);
    else
        qCWarning(lcPellionGui).noquote() << "Tray not ready: " + message;
}

void PellionGui::slotShowTrayUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl)
{
    if (_tray)
        _tray->showUpdateMessage(title, message, webUrl);
    else
        qCWarning(lcPellionGui).noquote() << "Tray not ready: " + message;
}

// open() returns at once, so the caller is not blocked and several boxes can be on screen
// together. The box has no parent and no pointer to it is kept; WA_DeleteOnClose is what frees it.
void PellionGui::slotShowGuiMessage(const QString &title, const QString &message)
{
    auto *box = new QMessageBox;
    box->setObjectName(QStringLiteral("guiMessageBox"));
    // Added before the box is shown, because changing the flags of a visible widget hides it.
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setText(message);
    box->setWindowTitle(title);
    box->setIcon(QMessageBox::Information);
    box->open();
}

void PellionGui::slotTrayMessageIfServerUnsupported(AccountPtr account)
{
    if (!account || !account->serverVersionUnsupported())
        return;
    // Both texts go into a single arg() call, which fills %1 and %2 together. With chained calls
    // an account named "%2" would have its own name replaced by the version.
    slotShowTrayMessage(tr("Unsupported Server Version"),
        tr("The server on account %1 runs an unsupported version %2. Using this client with unsupported server "
           "versions is untested and potentially dangerous. Proceed at your own risk.")
            .arg(account->displayName(), account->serverVersion()));
}

// Meant to be called on any change of account state: everything except the pending terms of
// service is ignored. The balloon is requested first, so that the browser page does not open
// unexplained.
void PellionGui::slotNeedToAcceptTermsOfService(AccountPtr account, AccountState::State state)
{
    if (state != AccountState::NeedToSignTermsOfService || !account)
        return;
    slotShowTrayMessage(tr("Terms of service"),
        tr("Your account %1 requires you to accept the terms of service of your server. You will be redirected to %2 "
           "to acknowledge that you have read it and agrees with it.")
            .arg(account->displayName(), account->url().toString()));
    QDesktopServices::openUrl(account->url());
}

void PellionGui::slotOpenSettingsDialog()
{
    // Without accounts the wizard takes the place of the settings window.
    if (AccountManager::instance()->accounts().isEmpty()) {
        qCInfo(lcPellionGui) << "No configured folders yet, starting setup wizard";
        runWizard();
        return;
    }
    // A request while the window is in front closes it; otherwise it is shown and raised.
    if (_settingsDialog && _settingsDialog->isActiveWindow()) {
        _settingsDialog->close();
        return;
    }
    slotShowSettings();
}

// Closing the window deletes it and resets the QPointer, so the next call builds a new one. While
// it exists, further calls only bring it to the front.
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

// The log window is created on first use. Hiding does not delete it, so the same object is shown
// again by the next toggle.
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

void PellionGui::slotOpenMainDialog()
{
    _tray->showWindow();
}

void PellionGui::slotNewAccountWizard()
{
    qCInfo(lcPellionGui) << "Opening the account wizard";
    runWizard();
}

void PellionGui::slotHelp()
{
    QDesktopServices::openUrl(QUrl(Theme::instance()->helpUrl()));
}

void PellionGui::slotFolderOpenAction(const QString &alias)
{
    FolderMan *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folder(alias) : nullptr;
    // An unknown alias and a missing FolderMan both end here without a message.
    if (!folder)
        return;
    qCInfo(lcPellionGui).noquote() << "opening local url " + folder->path();
    QString path = folder->path();
    // A folder on a network share must name the share, not a local path of that name.
    if (path.startsWith(QLatin1String("\\\\")) || path.startsWith(QLatin1String("//")))
        path = QDir::toNativeSeparators(path);
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void PellionGui::slotShowShareDialog(const QString &localPath)
{
    _tray->createShareDialog(localPath);
}

void PellionGui::slotShowFileActivityDialog(const QString &localPath)
{
    _tray->createFileActivityDialog(localPath);
}

// The windows go while the event loop can still delete them: the settings window deletes itself
// when closed, the log window is scheduled for deletion.
void PellionGui::slotShutdown()
{
    qCInfo(lcPellionGui) << "Closing the windows before quitting";
    // Either window may never have been opened, or may already be gone; its pointer is then null.
    // Both deletions are deferred to the event loop, so the objects can still exist when this slot
    // returns.
    if (_settingsDialog)
        _settingsDialog->close();
    if (_logBrowser)
        _logBrowser->deleteLater();
}

} // namespace TLN
