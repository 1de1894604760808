/*
 * Runs the client's place in the notification area: the context menu, the tray window and the
 * dialogs made from QML. One object listens to the account, user and folder managers and passes
 * changes on to the menu, the pause state and the QML context. QML windows need an engine, so
 * setTrayEngine() comes before create(), and showWindow() has nothing to show until create() has
 * made the window. Positions are calculated by TrayPlacement from the screen, the taskbar edge and
 * the icon's place, which are gathered anew for each request.
 */
#include "systray.h"

#include "accessmanager.h"
#include "accountmanager.h"
#include "configfile.h"
#include "folderman.h"
#include "guiutility.h"
#include "theme.h"
#include "trayplacement.h"
#include "tray/activitylistmodel.h"
#include "tray/imageprovider.h"
#include "tray/userappsmodel.h"
#include "tray/usermodel.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMenu>
#include <QNetworkDiskCache>
#include <QQmlApplicationEngine>
#include "tray/svgimageprovider.h"
#include "tray/trayimageprovider.h"
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>

namespace TLN {

Q_LOGGING_CATEGORY(lcSystray, "corvath.gui.systray", QtInfoMsg)

QNetworkAccessManager *AccessManagerFactory::create(QObject *parent)
{
    // The QML engine may call this from its worker threads, so it uses no members. The cache
    // belongs to its manager and goes with it.
    auto *manager = new AccessManager(parent);
    auto *cache = new QNetworkDiskCache(manager);
    cache->setCacheDirectory(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    manager->setCache(cache);
    return manager;
}

Systray *Systray::instance()
{
    // Made on the first call and not deleted at exit. Code run by the constructor must not call
    // instance(), as the static is still being initialised then.
    static Systray *tray = new Systray;
    return tray;
}

Systray::Systray()
{
    rebuildContextMenu();
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &Systray::rebuildContextMenu);
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &Systray::rebuildContextMenu);
    connect(UserModel::instance(), &UserModel::currentUserChanged, this, &Systray::slotCurrentUserChanged);
    connect(UserModel::instance(), &UserModel::addAccount, this, &Systray::openAccountWizard);
    // Connected after the menu rebuild for the same signal: slots run in connection order, so the
    // menu is renewed before the window opens.
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, [this] { showWindow(); });
    if (FolderMan *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderListChanged, this, &Systray::slotSyncFoldersChanged);
        // Folders loaded before this object existed sent their signal unheard, so the present map
        // is taken over by hand.
        slotSyncFoldersChanged(folderMan->map());
    }
}

Systray::~Systray() = default;

// Replaces the engine that later windows are made with; null leaves the tray without one, and no
// QML window can be made.
void Systray::setTrayEngine(QQmlApplicationEngine *trayEngine)
{
    if (_trayEngine)
        _trayEngine->deleteLater();
    // The engine passed in is not used itself: it becomes the parent of a new one, which is
    // deleted with it at the latest.
    _trayEngine = trayEngine ? new QQmlApplicationEngine(trayEngine) : nullptr;
    if (!_trayEngine)
        return;
    // The engine does not take ownership of the factory, so the member has to outlive it. Image
    // providers are different: the engine owns and deletes them.
    _trayEngine->setNetworkAccessManagerFactory(&_accessManagerFactory);
    _trayEngine->addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/qml"));
    _trayEngine->addImportPath(QStringLiteral("qrc:/qml/theme"));
    _trayEngine->addImageProvider(QStringLiteral("avatars"), new ImageProvider);
    _trayEngine->addImageProvider(QStringLiteral("svgimage-custom-color"), new Ui::SvgImageProvider);
    _trayEngine->addImageProvider(QStringLiteral("tray-image-provider"), new TrayImageProvider);
}

// Loads the tray window without showing it. If the QML fails to load, the error is logged and the
// rest of the set-up still runs.
void Systray::create()
{
    qCInfo(lcSystray) << "Creating the tray window";
    if (_trayEngine) {
        QAbstractItemModel *model = UserModel::instance()->currentActivityModel();
        // Set before the component is created, so that bindings find activityModel on their first
        // evaluation. Without an account or a model the placeholder takes its place.
        _trayEngine->rootContext()->setContextProperty(QStringLiteral("activityModel"),
            AccountManager::instance()->accounts().isEmpty() || !model
                ? static_cast<QObject *>(&_placeholderActivityModel)
                : model);
        QQmlComponent component(_trayEngine, QUrl(QStringLiteral("qrc:/qml/src/gui/tray/MainWindow.qml")));
        if (component.isError())
            qCWarning(lcSystray) << component.errorString();
        else
            _trayWindow = qobject_cast<QQuickWindow *>(component.create());
    }
    // Does nothing unless a window is marked as open.
    hideWindow();
    slotUpdateSyncPausedState();
    // The unique connection keeps a repeated create() from running the slot twice for each signal.
    if (FolderMan *folderMan = FolderMan::instance())
        connect(
            folderMan, &FolderMan::folderListChanged, this, &Systray::slotUpdateSyncPausedState, Qt::UniqueConnection);
}

void Systray::showMessage(const QString &title, const QString &message, MessageIcon icon)
{
    QSystemTrayIcon::showMessage(title, message, icon, MessageTimeoutMsecs);
}

void Systray::showUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl)
{
    Q_UNUSED(webUrl);
    showMessage(title, message, Information);
}

void Systray::showTalkMessage(const QString &title, const QString &message, const QString &token,
    const QString &replyTo, const AccountStatePtr &accountState)
{
    // A system tray message takes only a title, a text and an icon, so the data for a reply goes
    // unused.
    Q_UNUSED(token);
    Q_UNUSED(replyTo);
    Q_UNUSED(accountState);
    showMessage(title, message, Information);
}

void Systray::setToolTip(const QString &tip)
{
    QSystemTrayIcon::setToolTip(tip);
}

QString Systray::windowTitle() const
{
    return Theme::instance()->appNameGUI();
}

// The exact opposite of placesWindows(); a change to one condition has to be made in both.
bool Systray::useNormalWindow() const
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return true;
    return ConfigFile().showMainDialogAsNormalWindow();
}

// Emits even when the value stays the same, so the callers do the checking.
void Systray::setIsOpen(bool isOpen)
{
    _isOpen = isOpen;
    Q_EMIT isOpenChanged();
}

// Places, shows and activates the window, then has the current user's activities fetched. A window
// that is already open is left as it is, neither moved nor raised.
void Systray::showWindow(WindowPosition position)
{
    if (_isOpen || !_trayWindow)
        return;
    // With a normal window (the setting, or no notification area) the window keeps its place.
    if (position == WindowPosition::Center)
        positionWindowAtScreenCenter(_trayWindow);
    else
        positionWindowAtTray(_trayWindow);
    // Shown only after it has been placed, so that it does not appear in one spot and jump to
    // another.
    _trayWindow->show();
    _trayWindow->raise();
    _trayWindow->requestActivate();
    setIsOpen(true);
    UserModel::instance()->fetchCurrentActivityModel();
}

void Systray::hideWindow()
{
    if (!_isOpen || !_trayWindow)
        return;
    _trayWindow->hide();
    setIsOpen(false);
}

void Systray::slotCurrentUserChanged()
{
    if (_trayEngine) {
        // Without a current user the last user's model is about to go: the views must not keep it.
        QAbstractItemModel *model = UserModel::instance()->currentActivityModel();
        _trayEngine->rootContext()->setContextProperty(
            QStringLiteral("activityModel"), model ? model : &_placeholderActivityModel);
    }
    UserAppsModel::instance()->rebuildAppList();
}

// Context menu and pausing

void Systray::rebuildContextMenu()
{
    // Deleted later rather than at once, because the rebuild can be set off while the old menu is
    // still handling an action.
    if (_contextMenu)
        _contextMenu->deleteLater();
    _contextMenu = new QMenu;
    _contextMenu->setObjectName(QStringLiteral("trayContextMenu"));
    if (!AccountManager::instance()->accounts().isEmpty())
        _contextMenu->addAction(tr("Open main dialog"), this, [this] { showWindow(); });
    else
        _contextMenu->addAction(tr("Add account"), this, &Systray::openAccountWizard);
    // Both pointers belong to the menu just made and are replaced on each rebuild;
    // updateContextMenu() relies on them being current.
    _pauseAction = _contextMenu->addAction(tr("Pause sync"), this, &Systray::slotPauseAllFolders);
    _resumeAction = _contextMenu->addAction(tr("Resume sync"), this, &Systray::slotUnpauseAllFolders);
    _contextMenu->addAction(tr("Settings"), this, &Systray::openSettings);
    _contextMenu->addAction(tr("Help"), this, &Systray::openHelp);
    _contextMenu->addAction(tr("Exit %1").arg(Theme::instance()->appNameGUI()), this, &Systray::shutdown);
    connect(_contextMenu, &QMenu::aboutToShow, this, &Systray::updateContextMenu);
    // The tray icon does not take ownership of the menu, which is why a rebuild has to delete the
    // old one itself.
    setContextMenu(_contextMenu);
}

// Runs each time the menu is about to open, so the texts and visibility need no upkeep in between.
// With three folders, one of them paused, both entries show, worded "for all"; with a single
// running folder only "Pause sync" shows; with no folders neither does.
void Systray::updateContextMenu()
{
    const Folder::Map folders = FolderMan::instance() ? FolderMan::instance()->map() : Folder::Map();
    const bool several = folders.size() > 1;
    const bool anyPaused
        = std::any_of(folders.cbegin(), folders.cend(), [](const Folder *f) { return f->syncPaused(); });
    const bool anyRunning
        = std::any_of(folders.cbegin(), folders.cend(), [](const Folder *f) { return !f->syncPaused(); });
    _pauseAction->setText(several ? tr("Pause sync for all") : tr("Pause sync"));
    _pauseAction->setVisible(anyRunning);
    _pauseAction->setEnabled(anyRunning);
    _resumeAction->setText(several ? tr("Resume sync for all") : tr("Resume sync"));
    _resumeAction->setVisible(anyPaused);
    _resumeAction->setEnabled(anyPaused);
}

// Shared by the menu entries and the syncIsPaused property. Folders whose account is not in the
// account manager's list are left alone.
void Systray::pauseOrResumeAllFolders(bool pause)
{
    if (!FolderMan::instance())
        return;
    const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
    for (Folder *folder : FolderMan::instance()->map()) {
        const bool known = std::any_of(accounts.cbegin(), accounts.cend(),
            [folder](const AccountStatePtr &account) { return account.data() == folder->accountState(); });
        if (!known)
            continue;
        // The pause is set before the running sync is stopped, so the folder already counts as
        // paused when the sync ends.
        folder->setSyncPaused(pause);
        if (pause)
            folder->slotTerminateSync();
    }
}

void Systray::slotPauseAllFolders()
{
    pauseOrResumeAllFolders(true);
}

void Systray::slotUnpauseAllFolders()
{
    pauseOrResumeAllFolders(false);
}

// Changing the folders can run slotUpdateSyncPausedState() through their signals, and that
// recalculates the member while the loop is still under way. The signal at the end reports
// whatever value came out of it.
void Systray::setSyncIsPaused(bool syncIsPaused)
{
    _syncIsPaused = syncIsPaused;
    pauseOrResumeAllFolders(syncIsPaused);
    Q_EMIT syncIsPausedChanged();
}

// Works out the overall state: paused means that no folder is running, which also holds when there
// are none.
void Systray::slotUpdateSyncPausedState()
{
    bool paused = true;
    if (FolderMan *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map()) {
            // Connects as it goes and may stop at the first running folder. Take A paused, B
            // running and C running: A and B are connected, C is not. C cannot alter the result
            // while B runs, and when B pauses the slot runs again and reaches C. The unique
            // connection allows for these repeated visits.
            connect(
                folder, &Folder::syncPausedChanged, this, &Systray::slotUpdateSyncPausedState, Qt::UniqueConnection);
            if (!folder->syncPaused()) {
                paused = false;
                break;
            }
        }
    }
    _syncIsPaused = paused;
    Q_EMIT syncIsPausedChanged();
}

void Systray::slotSyncFoldersChanged(const Folder::Map &folderMap)
{
    const bool any = !folderMap.isEmpty();
    // Signals only a change between none and some: going from two folders to three sends nothing.
    if (any != _anySyncFolders) {
        _anySyncFolders = any;
        Q_EMIT anySyncFoldersChanged();
    }
}

// Windows made from QML; without a tray engine none is made.

namespace {
// Makes an object from a QML file and returns null on failure, with a log entry where loading or
// creation failed. The result has no parent, so the caller has to see to its lifetime; it does not
// depend on the local component.
QObject *createFromComponent(QQmlApplicationEngine *engine, const QString &url, const QVariantMap &properties)
{
    if (!engine)
        return nullptr;
    QQmlComponent component(engine, QUrl(url));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return nullptr;
    }
    // The properties are set before creation completes, which QML needs for properties marked as
    // required.
    QObject *object = component.createWithInitialProperties(properties);
    if (!object)
        qCWarning(lcSystray) << component.errorString();
    return object;
}
} // namespace

void Systray::createCallDialog(const Activity &callNotification, const AccountStatePtr &accountState)
{
    qCDebug(lcSystray).noquote() << "Starting a new call dialog for notification with id: "
            + QString::number(callNotification._id) + "with text: " + callNotification._subject;
    // A call notification that comes in again under the same id does not open a second dialog.
    if (!_trayEngine || _notifiedCallIds.contains(callNotification._id))
        return;
    QVariantList links;
    for (const ActivityLink &link : callNotification._links)
        links.append(QVariantMap { { QStringLiteral("imageSource"), link.imageSource },
            { QStringLiteral("imageSourceHovered"), link.imageSourceHovered }, { QStringLiteral("label"), link.label },
            { QStringLiteral("link"), link.link }, { QStringLiteral("primary"), link.primary },
            { QStringLiteral("verb"), link.verbText() } });
    const TalkNotificationData &talk = callNotification._talkNotificationData;
    const QVariantMap properties { { QStringLiteral("accountState"), QVariant::fromValue(accountState.data()) },
        { QStringLiteral("talkNotificationData"),
            QVariantMap { { QStringLiteral("conversationToken"), talk.conversationToken },
                { QStringLiteral("messageId"), talk.messageId }, { QStringLiteral("messageSent"), talk.messageSent },
                { QStringLiteral("userAvatar"), talk.userAvatar } } },
        { QStringLiteral("links"), links }, { QStringLiteral("subject"), callNotification._subject },
        { QStringLiteral("link"), callNotification._link } };
    // The id is remembered only once the dialog exists, so a failed attempt can be repeated.
    if (createFromComponent(
            _trayEngine, QStringLiteral("qrc:/qml/src/gui/tray/CallNotificationDialog.qml"), properties))
        _notifiedCallIds.insert(callNotification._id);
}

void Systray::createEditFileLocallyLoadingDialog(const QString &fileName)
{
    // One loading dialog at a time: a second request while one exists is ignored, even for another
    // file name.
    if (_editFileLocallyLoadingDialog)
        return;
    qCDebug(lcSystray) << "Opening a file local editing dialog...";
    _editFileLocallyLoadingDialog
        = createFromComponent(_trayEngine, QStringLiteral("qrc:/qml/src/gui/tray/EditFileLocallyLoadingDialog.qml"),
            { { QStringLiteral("fileName"), fileName } });
}

void Systray::destroyEditFileLocallyLoadingDialog()
{
    if (!_editFileLocallyLoadingDialog)
        return;
    qCDebug(lcSystray) << "Closing a file local editing dialog...";
    _editFileLocallyLoadingDialog->deleteLater();
    // Cleared at once because deleteLater() waits for the event loop; until then a new request
    // would find the old dialog and be ignored.
    _editFileLocallyLoadingDialog.clear();
}

void Systray::createEncryptionTokenDiscoveryDialog()
{
    if (_encryptionTokenDiscoveryDialog)
        return;
    qCDebug(lcSystray) << "Opening an encryption token discovery dialog...";
    // Stays null if creation fails, so the next request tries again.
    _encryptionTokenDiscoveryDialog = createFromComponent(
        _trayEngine, QStringLiteral("qrc:/qml/src/gui/tray/EncryptionTokenDiscoveryDialog.qml"), {});
}

void Systray::destroyEncryptionTokenDiscoveryDialog()
{
    if (!_encryptionTokenDiscoveryDialog)
        return;
    qCDebug(lcSystray) << "Closing an encryption token discovery dialog...";
    _encryptionTokenDiscoveryDialog->deleteLater();
    // Cleared for the same reason as the loading dialog: a new one can be opened before the old
    // one is really deleted.
    _encryptionTokenDiscoveryDialog.clear();
}

void Systray::createResolveConflictsDialog(const ActivityList &allConflicts)
{
    // Sent before the dialog is made, so listeners hear of the request even when there is no
    // engine.
    Q_EMIT resolveConflictsDialogRequested(allConflicts);
    QObject *dialog = createFromComponent(_trayEngine, QStringLiteral("qrc:/qml/src/gui/ResolveConflictsDialog.qml"),
        { { QStringLiteral("allConflicts"), QVariant::fromValue(allConflicts) } });
    if (!dialog)
        return;
    // Gives the dialog an owner, as no member keeps a pointer to it.
    dialog->setParent(QGuiApplication::instance());
    if (auto *window = qobject_cast<QQuickWindow *>(dialog)) {
        window->show();
        window->raise();
        window->requestActivate();
    }
}

// Brings the details windows for a path to the front, or all visible ones when the path is empty,
// and tidies the list on the way. The iterator moves on through erase() or ++it, never both.
bool Systray::raiseFileDetailsWindows(const QString &localPath)
{
    for (auto it = _fileDetailsWindows.begin(); it != _fileDetailsWindows.end();) {
        QQuickWindow *window = *it;
        // The window was deleted elsewhere; only its entry is left.
        if (!window) {
            it = _fileDetailsWindows.erase(it);
        } else if (!window->isVisible()) {
            // A hidden window counts as closed. destroy() releases the native window now, while
            // deleteLater() removes the object once the event loop runs.
            window->destroy();
            window->deleteLater();
            it = _fileDetailsWindows.erase(it);
        } else if (localPath.isEmpty() || window->property("localPath").toString() == localPath) {
            window->show();
            window->raise();
            window->requestActivate();
            ++it;
        } else {
            it = _fileDetailsWindows.erase(it);
        }
    }
    // Entries still in the list were raised above, so a list that is not empty means a window was
    // found.
    return !_fileDetailsWindows.isEmpty();
}

// Reuses the window already open for the path if there is one. A new one needs both an engine and
// a sync folder holding the path, because the folder supplies the account state.
void Systray::createFileDetailsDialog(const QString &localPath)
{
    if (raiseFileDetailsWindows(localPath)) {
        qCDebug(lcSystray).noquote() << "Reopening an existing file details dialog for " + localPath;
        return;
    }
    qCDebug(lcSystray).noquote() << "Opening new file details dialog for " + localPath;
    if (!_trayEngine) {
        qCWarning(lcSystray) << "Could not open file details dialog for" << localPath
                             << "as no tray engine was available";
        return;
    }
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcSystray) << "Could not open file details dialog for" << localPath << "no responsible folder found";
        return;
    }
    QObject *object
        = createFromComponent(_trayEngine, QStringLiteral("qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml"),
            { { QStringLiteral("accountState"), QVariant::fromValue(folder->accountState()) },
                { QStringLiteral("localPath"), localPath } });
    if (auto *window = qobject_cast<QQuickWindow *>(object)) {
        // Recorded so that the next request for this path can find the window by its localPath
        // property.
        _fileDetailsWindows.append(window);
        window->show();
        window->raise();
        window->requestActivate();
    } else if (object) {
        qCWarning(lcSystray) << "File details dialog window resulted in creation of object that was not a window!";
    }
}

void Systray::createShareDialog(const QString &localPath)
{
    // The window comes first, so that it exists when the signal tells it which page to show.
    createFileDetailsDialog(localPath);
    Q_EMIT showFileDetailsPage(localPath, FileDetailsPage::Sharing);
}

void Systray::createFileActivityDialog(const QString &localPath)
{
    createFileDetailsDialog(localPath);
    Q_EMIT showFileDetailsPage(localPath, FileDetailsPage::Activity);
}

// Unlike createShareDialog() this opens no window: it only sends a signal with the account state
// and the path, and a path outside the sync folders is logged and dropped.
void Systray::presentShareViewInTray(const QString &localPath)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcSystray) << "Could not open file details view in tray for" << localPath
                             << "no responsible folder found";
        return;
    }
    qCDebug(lcSystray).noquote() << "Opening file details view in tray for " + localPath;
    Q_EMIT showFileDetails(folder->accountState(), localPath, FileDetailsPage::Sharing);
}

void Systray::forceWindowInit(QQuickWindow *window) const
{
    if (!window)
        return;
    // Showing the window once makes Qt create the native window behind it.
    window->show();
    window->hide();
}

bool Systray::openBrowser(const QUrl &url) const
{
    return Utility::openBrowser(url);
}

// True when windows belong next to the tray icon. The positioning methods check it first and leave
// a normal window where the user put it.
bool Systray::placesWindows() const
{
    return QSystemTrayIcon::isSystemTrayAvailable() && !ConfigFile().showMainDialogAsNormalWindow();
}

// The screen under the cursor, or the primary one if the cursor is on none. This can still be null
// when no screen is connected, so callers have to check.
QScreen *Systray::currentScreen() const
{
    if (QScreen *screen = QGuiApplication::screenAt(QCursor::pos()))
        return screen;
    return QGuiApplication::primaryScreen();
}

// Collects what the calculations need at this moment. Without a screen both rectangles stay at
// their defaults.
TrayPlacement Systray::currentPlacement() const
{
    TrayPlacement placement;
    QScreen *screen = currentScreen();
    if (screen) {
        placement.screenGeometry = screen->geometry();
        placement.availableGeometry = screen->availableGeometry();
    }
    placement.taskbarEdge = TrayPlacement::taskbarScreenEdge();
    const QRect iconGeometry = geometry();
    // Some platforms do not report where the icon is; the cursor stands in then, as it is likely
    // to be near the icon after a click.
    placement.trayIconCenter = iconGeometry.isValid() ? iconGeometry.center() : QCursor::pos(screen);
    return placement;
}

void Systray::placeWindow(QQuickWindow *window, QPoint position) const
{
    // Moving to another screen may change the size: keep the one the window had.
    const QSize size = window->size();
    // The position comes before the screen, and the size is restored last because either step can
    // change it.
    window->setPosition(position);
    if (QScreen *screen = currentScreen())
        window->setScreen(screen);
    window->resize(size);
}

Systray::TaskBarPosition Systray::taskbarScreenEdge() const
{
    return TrayPlacement::taskbarScreenEdge();
}

QRect Systray::clampToScreen(QPoint topLeft, QPoint bottomRight, int margin) const
{
    QScreen *screen = currentScreen();
    // Without a screen an empty rectangle is passed on.
    return TrayPlacement::clampToScreen(topLeft, bottomRight, screen ? screen->geometry() : QRect(), margin);
}

QPoint Systray::computeWindowReferencePoint() const
{
    const TrayPlacement placement = currentPlacement();
    const QPoint reference = placement.windowReferencePoint();
    qCDebug(lcSystray) << "screenRect:" << placement.availableGeometry << "taskbarScreenEdge:" << placement.taskbarEdge
                       << "trayIconCenter:" << placement.trayIconCenter << "referencePoint" << reference;
    return reference;
}

// Returns the adjusted corner. The log also shows the corner before adjustment, so a shift made to
// keep the window on the screen can be seen there.
QPoint Systray::computeWindowPosition(int width, int height) const
{
    const TrayPlacement placement = currentPlacement();
    const QPoint position = placement.windowPosition(width, height);
    qCDebug(lcSystray) << "screenRect:" << placement.screenGeometry << "taskbarScreenEdge:" << placement.taskbarEdge
                       << "trayIconCenter:" << placement.trayIconCenter << "windowRect (reference)"
                       << QRect(placement.windowTopLeft(width, height), QSize(width, height)) << "windowRect (adjusted)"
                       << QRect(position, QSize(width, height));
    return position;
}

QPoint Systray::computeNotificationReferencePoint(int spacing, NotificationPosition position) const
{
    const TrayPlacement placement = currentPlacement();
    const QPoint reference = placement.notificationReferencePoint(spacing, position);
    qCDebug(lcSystray) << "screenRect:" << placement.availableGeometry << "taskbarScreenEdge:" << placement.taskbarEdge
                       << "trayIconCenter:" << placement.trayIconCenter << "referencePoint" << reference;
    return reference;
}

// The counterpart of computeWindowPosition() for notifications, with the spacing and the wanted
// position as further inputs.
QPoint Systray::computeNotificationPosition(int width, int height, int spacing, NotificationPosition position) const
{
    const TrayPlacement placement = currentPlacement();
    const QPoint topLeft = placement.notificationPosition(width, height, spacing, position);
    qCDebug(lcSystray) << "screenRect:" << placement.screenGeometry << "taskbarScreenEdge:" << placement.taskbarEdge
                       << "trayIconCenter:" << placement.trayIconCenter << "windowRect (reference)"
                       << QRect(placement.notificationTopLeft(width, height, spacing, position), QSize(width, height))
                       << "windowRect (adjusted)" << QRect(topLeft, QSize(width, height));
    return topLeft;
}

void Systray::positionWindowAtTray(QQuickWindow *window) const
{
    if (!window || !placesWindows())
        return;
    // Uses the window's present size, so it has to be set before this call.
    placeWindow(window, computeWindowPosition(window->width(), window->height()));
}

void Systray::positionNotificationWindow(QQuickWindow *window) const
{
    if (!window || !placesWindows())
        return;
    // Set first, so the window belongs to the screen under the cursor before its size is read for
    // the calculation.
    if (QScreen *screen = currentScreen())
        window->setScreen(screen);
    // The choice depends on whether the icon's place is known and on the desktop's name; the plan
    // either asks for the centre or supplies spacing and position.
    const TrayPlacement::NotificationPlan plan
        = TrayPlacement::notificationPlan(geometry().isValid(), qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
    if (plan.centre) {
        positionWindowAtScreenCenter(window);
        return;
    }
    window->setPosition(computeNotificationPosition(window->width(), window->height(), plan.spacing, plan.position));
}

void Systray::positionWindowAtScreenCenter(QQuickWindow *window) const
{
    if (!window || !placesWindows())
        return;
    QScreen *screen = currentScreen();
    if (!screen)
        return;
    window->setScreen(screen);
    const QRect area = screen->availableGeometry();
    // Takes half the window's size off the centre. In an area of 1920 x 1040 at 0,0 the centre is
    // 959,519, so a window of 400 x 510 is placed at 759,264.
    window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
}

// Frees the native window at once and the object later, so it can be called from one of the
// window's own handlers. The pointer must not be used afterwards.
void Systray::destroyDialog(QQuickWindow *window) const
{
    if (!window)
        return;
    window->destroy();
    window->deleteLater();
}

} // namespace TLN
