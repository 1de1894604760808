#pragma once

#include "accountfwd.h"
#include "folder.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

namespace TLN {

class RequestEtagJob;
class SocketApi;

/// The synced folders. A placeholder without folders; the sync folders fill it in later.
class FolderMan : public QObject
{
    Q_OBJECT
public:
    explicit FolderMan(QObject *parent = nullptr);
    ~FolderMan() override;

    /// The folder manager; null before it is made and after it is gone.
    static FolderMan *instance();
    static void backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys);

    /// Sets up the folders of the settings file; returns their number.
    int setupFolders();
    /// Returns the number of folders unloaded.
    int unloadAndDeleteAllFolders();
    void setSyncEnabled(bool enabled);
    bool isSyncEnabled() const { return _syncEnabled; }
    SocketApi *socketApi() const { return _socketApi; }
    Folder *folderForPath(const QString &path) const;

    const Folder::Map &map() const { return _folderMap; }
    static QString escapeAlias(const QString &alias);
    static QString unescapeAlias(const QString &alias);

    /// Queues the folder; the placeholder only keeps the queue.
    void scheduleFolder(TLN::Folder *folder);
    /// Puts the folder at the front of the queue.
    void scheduleFolderForImmediateSync(TLN::Folder *folder);
    QList<Folder *> scheduleQueue() const;

Q_SIGNALS:
    void scheduleQueueChanged();

public Q_SLOTS:
    void slotAccountStateChanged();
    void slotServerVersionChanged(TLN::AccountPtr account);
    void slotScheduleAppRestart();
    void slotSyncOnceFileUnlocks(const QString &path);
    /// Starts the job; the placeholder runs every job at once.
    void slotScheduleETagJob(const QString &alias, TLN::RequestEtagJob *job);

private:
    SocketApi *_socketApi = nullptr;
    bool _syncEnabled = true;
    Folder::Map _folderMap;
    QList<QPointer<Folder>> _scheduleQueue;
    static FolderMan *_instance;
};

} // namespace TLN
