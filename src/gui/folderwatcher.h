#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>

namespace TLN {

class AccountState;
class Folder;
class FolderWatcherPrivate;

/// Watches the local tree of one synced folder and tells the folder which paths changed, so
/// that it can schedule a (partial) sync run. It also notices office lock files appearing and
/// disappearing next to documents, and checks once after start that notifications arrive.
///
/// The watching runs on a thread of its own; everything here runs on the main thread.
class FolderWatcher : public QObject
{
    Q_OBJECT
public:
    /// `folder` becomes the parent; the watcher follows its account's file-locking capability
    /// (whether disappearing lock files are tracked).
    explicit FolderWatcher(Folder *folder = nullptr);
    /// A watcher without a folder (tests, tools): `parent` owns it, `accountState` decides about
    /// tracking disappearing lock files.
    FolderWatcher(QObject *parent, AccountState *accountState);
    ~FolderWatcher() override;

    /// Starts watching `path` (an existing directory). Call once.
    void init(const QString &path);

    /// Touches the hidden file `path` (the folder path followed by ".corvathsync.log") once the
    /// thread is ready; without a notification for it in time, `becameUnreliable` follows.
    void startNotificationTest(const QString &path);

    /// False once the watcher reported that it may miss changes.
    [[nodiscard]] bool isReliable() const { return _isReliable; }

    /// Whether the self-test still waits for its notification.
    [[nodiscard]] bool isNotificationTestPending() const { return !_testNotificationPath.isEmpty(); }

    /// How long the self-test waits for its notification (5000 ms unless changed for a test).
    void setNotificationTestTimeout(std::chrono::milliseconds timeout) { _notificationTestTimeout = timeout; }

    /// The platform part, for tests and measurements; null before `init`.
    [[nodiscard]] FolderWatcherPrivate *platformWatcher() const { return _d.get(); }

Q_SIGNALS:
    void pathChanged(const QString &path);
    void filesLockReleased(const QSet<QString> &files);
    void filesLockImposed(const QSet<QString> &files);
    void lockedFilesFound(const QSet<QString> &files);
    void lostChanges();
    void becameUnreliable(const QString &message);

public Q_SLOTS:
    /// `path` and, for a directory, every non-hidden entry below it.
    void changeDetected(const QString &path);
    /// The paths as given; the watcher thread has already added the entries of new directories.
    void changeDetected(const QStringList &paths);
    void folderAccountCapabilitiesChanged();
    void startNotificationTestWhenReady();
    void lockChangeDebouncingTimerTimedOut();
    void slotLockFileDetectedExternally(const QString &path);

private:
    friend class FolderWatcherPrivate;
    /// The platform part found it cannot watch everything.
    void setUnreliable(const QString &message);
    static void appendSubPaths(const QString &dirPath, QStringList *paths);

    std::unique_ptr<FolderWatcherPrivate> _d;
    QElapsedTimer _timer;
    QSet<QString> _lastPaths;
    Folder *_folder = nullptr;
    QPointer<AccountState> _accountState;
    bool _isReliable = true;
    bool _shouldWatchForFileUnlocking = false;
    QString _testNotificationPath;
    std::chrono::milliseconds _notificationTestTimeout { 5000 };
    QSet<QString> _unlockedFiles;
    QSet<QString> _lockedFiles;
    QTimer _lockChangeDebouncingTimer;
};

} // namespace TLN
