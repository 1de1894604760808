/*
 * Holds the display state of the sync summary and offers it to QML as read-only properties. The
 * private setters are the way to change a value after construction, since they also emit the
 * matching NOTIFY signal.
 */
#pragma once

#include "accountstate.h"
#include "folder.h"
#include "progressdispatcher.h"

#include <QObject>
#include <QUrl>

#include <set>

namespace TLN {

/// What the tray shows of the current account's folders: a status line, a detail line, an icon
/// and the progress of a running sync.
class SyncStatusSummary : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double syncProgress READ syncProgress NOTIFY syncProgressChanged)
    Q_PROPERTY(QUrl syncIcon READ syncIcon NOTIFY syncIconChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)
    Q_PROPERTY(QString syncStatusString READ syncStatusString NOTIFY syncStatusStringChanged)
    Q_PROPERTY(QString syncStatusDetailString READ syncStatusDetailString NOTIFY syncStatusDetailStringChanged)
    Q_PROPERTY(qint64 totalFiles READ totalFiles NOTIFY totalFilesChanged)

public:
    explicit SyncStatusSummary(QObject *parent = nullptr);

    [[nodiscard]] double syncProgress() const { return _progress; }
    [[nodiscard]] QUrl syncIcon() const { return _syncIcon; }
    [[nodiscard]] bool syncing() const { return _isSyncing; }
    [[nodiscard]] QString syncStatusString() const { return _syncStatusString; }
    [[nodiscard]] QString syncStatusDetailString() const { return _syncStatusDetailString; }
    [[nodiscard]] qint64 totalFiles() const { return _totalFiles; }

Q_SIGNALS:
    void syncProgressChanged();
    void syncIconChanged();
    void syncingChanged();
    void syncStatusStringChanged();
    void syncStatusDetailStringChanged();
    void totalFilesChanged();

public Q_SLOTS:
    // Has to be called once at the start and again whenever the current user changes, since this
    // class does not watch for that. Without a current user it changes nothing.
    void load();

private:
    /// Applies the progress of a running sync of one of the account's folders.
    void onProgressInfo(const TLN::ProgressInfo &progress);
    void connectToFoldersProgress(const Folder::Map &map);
    void onFolderSyncStateChanged(const Folder *folder);
    void setSyncStateForFolder(const Folder *folder);
    // Looks only at the connection, not at folder results; used when the connection changes and
    // when there are no folders.
    void setSyncStateToConnectedState();
    void setSyncProgress(double value);
    void setSyncing(bool value);
    void setSyncStatusString(const QString &value);
    void setSyncStatusDetailString(const QString &value);
    void setSyncIcon(const QUrl &value);
    void setTotalFiles(qint64 value);
    void markFolderAsError(const Folder *folder);
    void markFolderAsSuccess(const Folder *folder);
    [[nodiscard]] bool folderErrors() const { return !_foldersWithErrors.empty(); }
    [[nodiscard]] bool folderError(const Folder *folder) const;

    // Null until load() has found a current user.
    AccountStatePtr _accountState;
    // Aliases of folders that ended in an error or a problem. A folder leaves the set on its own
    // success, and load() empties it.
    std::set<QString> _foldersWithErrors;
    QUrl _syncIcon;
    // From 0 to 1. Only onProgressInfo changes it, so the last value remains after a sync has
    // ended.
    double _progress = 1.0;
    bool _isSyncing = false;
    // The larger of the current file's number and the reported total; it also selects the text of
    // a running sync.
    qint64 _totalFiles = 0;
    QString _syncStatusString;
    QString _syncStatusDetailString;
};

} // namespace TLN
