#pragma once

#include "accountstate.h"
#include "folder.h"
#include "tray/activity.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlNetworkAccessManagerFactory>
#include <QQuickWindow>
#include <QSet>
#include <QStringListModel>
#include <QSystemTrayIcon>

#include <memory>

class QNetworkAccessManager;
class QScreen;

namespace TLN {

class TrayPlacement;

/// Network access for the tray's QML: the program's request headers and a disk cache.
class AccessManagerFactory : public QQmlNetworkAccessManagerFactory
{
public:
    QNetworkAccessManager *create(QObject *parent) override;
};

/// The program's notification-area icon with its menu and balloons, and the host of the tray's
/// QML windows. One per process.
class Systray : public QSystemTrayIcon
{
    Q_OBJECT
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)
    Q_PROPERTY(bool useNormalWindow READ useNormalWindow CONSTANT)
    Q_PROPERTY(bool syncIsPaused READ syncIsPaused WRITE setSyncIsPaused NOTIFY syncIsPausedChanged)
    Q_PROPERTY(bool anySyncFolders READ anySyncFolders NOTIFY anySyncFoldersChanged)
    Q_PROPERTY(bool isOpen READ isOpen WRITE setIsOpen NOTIFY isOpenChanged)
    Q_PROPERTY(bool enableAddAccount READ enableAddAccount CONSTANT)

public:
    enum class WindowPosition { Default, Center };
    Q_ENUM(WindowPosition)
    enum class NotificationPosition { Default, TopLeft, TopRight, BottomLeft, BottomRight };
    Q_ENUM(NotificationPosition)
    enum class TaskBarPosition { Bottom, Left, Top, Right };
    Q_ENUM(TaskBarPosition)
    enum class FileDetailsPage { Activity, Sharing };
    Q_ENUM(FileDetailsPage)

    /// How long a balloon stays.
    static constexpr int MessageTimeoutMsecs = 10000;

    static Systray *instance();
    ~Systray() override;

    void setTrayEngine(QQmlApplicationEngine *trayEngine);
    [[nodiscard]] QQmlApplicationEngine *trayEngine() const { return _trayEngine; }
    /// Creates the tray's main window, hidden.
    void create();
    void showMessage(const QString &title, const QString &message, MessageIcon icon = Information);
    void showUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl);
    void setToolTip(const QString &tip);
    [[nodiscard]] QString windowTitle() const;
    [[nodiscard]] bool useNormalWindow() const;
    [[nodiscard]] bool syncIsPaused() const { return _syncIsPaused; }
    [[nodiscard]] bool anySyncFolders() const { return _anySyncFolders; }
    [[nodiscard]] bool isOpen() const { return _isOpen; }
    /// Whether the tray's main window was made (its QML loaded).
    [[nodiscard]] bool hasWindow() const { return _trayWindow; }
    [[nodiscard]] QQuickWindow *window() const { return _trayWindow; }
    [[nodiscard]] bool enableAddAccount() const { return true; }
    /// Brings the file details windows still open to the front; true when there is one.
    bool raiseOpenDialogs() { return raiseFileDetailsWindows({}); }
    [[nodiscard]] QMenu *menu() const { return _contextMenu; }
    /// Placement by the tray icon on the screen under the mouse cursor (the primary screen when
    /// the cursor is on none).
    [[nodiscard]] TaskBarPosition taskbarScreenEdge() const;
    /// The rectangle between the corners, moved back inside the screen with `margin` to spare.
    [[nodiscard]] QRect clampToScreen(QPoint topLeft, QPoint bottomRight, int margin) const;
    [[nodiscard]] QPoint computeWindowReferencePoint() const;
    /// The top-left corner of a window of that size next to the tray icon.
    [[nodiscard]] QPoint computeWindowPosition(int width, int height) const;
    [[nodiscard]] QPoint computeNotificationReferencePoint(int spacing, NotificationPosition position) const;
    /// The top-left corner of a notification window of that size, `spacing` away from the edges.
    [[nodiscard]] QPoint computeNotificationPosition(
        int width, int height, int spacing, NotificationPosition position) const;
    Q_INVOKABLE void createEditFileLocallyLoadingDialog(const QString &fileName);
    Q_INVOKABLE void destroyEditFileLocallyLoadingDialog();
    Q_INVOKABLE void createResolveConflictsDialog(const TLN::ActivityList &allConflicts);
    /// Opens a web page for the tray's QML: http and https only, never a local file or program.
    Q_INVOKABLE bool openBrowser(const QUrl &url) const;

Q_SIGNALS:
    void openAccountWizard();
    void openSettings();
    void openHelp();
    void shutdown();
    void showFileDetailsPage(const QString &fileLocalPath, TLN::Systray::FileDetailsPage page);
    void showFileDetails(
        TLN::AccountState *accountState, const QString &localPath, TLN::Systray::FileDetailsPage fileDetailsPage);
    void showErrorMessageDialog(const QString &error);
    void syncIsPausedChanged();
    void anySyncFoldersChanged();
    void isOpenChanged();
    /// The user asked to resolve the listed conflicts (the conflicts window opens for them).
    void resolveConflictsDialogRequested(const TLN::ActivityList &allConflicts);

public Q_SLOTS:
    void slotCurrentUserChanged();
    void showWindow(TLN::Systray::WindowPosition position = TLN::Systray::WindowPosition::Default);
    void hideWindow();
    void setIsOpen(bool isOpen);
    void setSyncIsPaused(bool syncIsPaused);
    void showTalkMessage(const QString &title, const QString &message, const QString &token, const QString &replyTo,
        const TLN::AccountStatePtr &accountState);
    void createCallDialog(const TLN::Activity &callNotification, const TLN::AccountStatePtr &accountState);
    void createEncryptionTokenDiscoveryDialog();
    void destroyEncryptionTokenDiscoveryDialog();
    void createShareDialog(const QString &localPath);
    void createFileActivityDialog(const QString &localPath);
    void presentShareViewInTray(const QString &localPath);
    void forceWindowInit(QQuickWindow *window) const;
    void positionWindowAtTray(QQuickWindow *window) const;
    void positionWindowAtScreenCenter(QQuickWindow *window) const;
    void positionNotificationWindow(QQuickWindow *window) const;
    void destroyDialog(QQuickWindow *window) const;
    void slotUpdateSyncPausedState();
    void slotPauseAllFolders();
    void slotUnpauseAllFolders();
    void slotSyncFoldersChanged(const TLN::Folder::Map &folderMap);

private:
    Systray();
    /// Windows are placed by the tray icon only with a notification area and without the
    /// setting that shows the main window as a normal one.
    [[nodiscard]] bool placesWindows() const;
    [[nodiscard]] QScreen *currentScreen() const;
    [[nodiscard]] TrayPlacement currentPlacement() const;
    void placeWindow(QQuickWindow *window, QPoint position) const;
    void rebuildContextMenu();
    void updateContextMenu();
    void pauseOrResumeAllFolders(bool pause);
    void createFileDetailsDialog(const QString &localPath);
    bool raiseFileDetailsWindows(const QString &localPath);

    bool _isOpen = false;
    bool _syncIsPaused = true;
    bool _anySyncFolders = false;
    QPointer<QQmlApplicationEngine> _trayEngine;
    QPointer<QMenu> _contextMenu;
    QAction *_pauseAction = nullptr;
    QAction *_resumeAction = nullptr;
    QPointer<QQuickWindow> _trayWindow;
    AccessManagerFactory _accessManagerFactory;
    QSet<qint64> _notifiedCallIds;
    QPointer<QObject> _editFileLocallyLoadingDialog;
    QPointer<QObject> _encryptionTokenDiscoveryDialog;
    QList<QPointer<QQuickWindow>> _fileDetailsWindows;
    QStringListModel _placeholderActivityModel;
};

} // namespace TLN
