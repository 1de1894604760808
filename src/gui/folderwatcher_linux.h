#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

namespace TLN {

class FolderWatcher;

/// Watches one folder tree through inotify: one watch per directory. The thread adds the
/// watches of directories that are created or moved in and reports their entries itself, so
/// the main thread never walks a tree. Events of one path that arrive together leave the
/// thread as one path.
class WatcherThread : public QThread
{
    Q_OBJECT
public:
    explicit WatcherThread(const QString &path);
    ~WatcherThread() override;

    /// Asks the thread to end; it wakes at once, also in the middle of walking a tree.
    void stop();

    /// While held, the thread reads no events, so the kernel's queue fills up (for tests of
    /// the overflow path and for measurements).
    void setHeld(bool held);
    /// Behaves as if the system refused every watch past `limit` (for tests); -1 for none.
    void setWatchLimit(int limit) { _watchLimit = limit; }
    /// The number of directories watched now.
    [[nodiscard]] int watchCount() const { return _watchCount; }
    /// The system's id of the thread once it runs, else 0 (for measurements).
    [[nodiscard]] int systemThreadId() const { return _systemThreadId; }

Q_SIGNALS:
    void changed(const QStringList &paths);
    void lostChanges();
    void ready();
    void unreliable(const QString &message);

protected:
    void run() override;

private:
    enum class Walk { WatchOnly, WatchAndReport };

    bool watchRoot();
    void watchChanges();
    bool readEvents(QStringList *batch, QSet<QString> *seen, bool *overflow);
    void handleEvent(int wd, quint32 mask, const QString &name, QStringList *batch, QSet<QString> *seen);
    void walk(const QString &dirPath, Walk mode, QStringList *batch, QSet<QString> *seen);
    /// 0, or the errno of the refusal.
    int addWatch(const QString &dirPath);
    void closeWatches();
    /// Reports once per thread that not every change will be seen.
    void tellUnreliable(const QString &message);
    void dropWatchesBelow(const QString &dirPath);
    void forgetWatch(int wd);
    void drainWakeUp();
    /// Waits up to `timeoutMs` (-1: without end) for events or a wake-up; true when events wait.
    bool waitForEvents(int timeoutMs);

    const QString _path; // ends with "/"
    int _inotifyFd = -1;
    int _wakeFd = -1;
    int _rootWd = -1;
    QHash<int, QString> _dirOfWatch; // directory paths end with "/"
    QHash<QString, int> _watchOfDir;
    bool _toldUnreliable = false;
    bool _rootLost = false; // the root's watch went away; changes until it is back are unknown
    std::atomic<int> _done { 0 };
    std::atomic<bool> _held { false };
    std::atomic<int> _watchLimit { -1 };
    std::atomic<int> _watchCount { 0 };
    std::atomic<int> _systemThreadId { 0 };
};

/// The platform part of the folder watcher: owns the thread and knows whether it is ready.
class FolderWatcherPrivate : public QObject
{
    Q_OBJECT
public:
    FolderWatcherPrivate(FolderWatcher *parent, const QString &path);
    ~FolderWatcherPrivate() override;

    [[nodiscard]] bool isReady() const { return _ready != 0; }
    [[nodiscard]] WatcherThread *thread() const { return _thread.get(); }

private:
    int _ready = 0;
    FolderWatcher *_parent;
    std::unique_ptr<WatcherThread> _thread;
};

} // namespace TLN
