#pragma once

#include "accountfwd.h"

#include <QObject>
#include <QStringList>

namespace TLN {

class Folder;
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

public Q_SLOTS:
    void slotAccountStateChanged();
    void slotServerVersionChanged(TLN::AccountPtr account);
    void slotScheduleAppRestart();

private:
    SocketApi *_socketApi = nullptr;
    bool _syncEnabled = true;
    static FolderMan *_instance;
};

} // namespace TLN
