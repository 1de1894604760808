#pragma once

#include "accountstate.h"
#include "syncfileitem.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

class QNetworkReply;

namespace TLN {

class Folder;

/// Takes one confirmed edit-locally request (an account and a file path below the user's root)
/// to the point where the file is open in its local application: chooses the sync folder,
/// brings the file in with a single-item sync, takes a server lock where the server offers
/// locks, tells the user about the lock and opens the local file.
///
/// Every failure closes the loading dialog, is shown with EditLocallyManager::showError and
/// ends in `error`; `finished` follows the hand-over to the desktop (also when that failed).
class EditLocallyJob : public QObject
{
    Q_OBJECT
public:
    explicit EditLocallyJob(const AccountStatePtr &accountState, const QString &relPath, QObject *parent = nullptr);

    /// The folder that holds `relPath` (below the user's root) for the account of `userId`:
    /// the first by alias whose remote path is "/" or a whole-segment prefix of the path and
    /// whose selective-sync block list does not exclude it.
    [[nodiscard]] static Folder *folderForRelativePath(const QString &relPath, const QString &userId);
    /// Whole minutes from now until lock time + time-out (seconds since the epoch); 0 when past.
    [[nodiscard]] static int lockMinutesRemaining(qint64 lockTime, qint64 lockTimeout);

    /// How long the job waits for the server's answer to its lock request before it opens the
    /// file without the lock.
    static constexpr int lockTimeoutMsecs = 60000;

Q_SIGNALS:
    void error(const QString &message, const QString &informativeText);
    void finished();
    void callShowError(const QString &message, const QString &informativeText);

public Q_SLOTS:
    void startSetup();
    void startEditLocally();
    void fetchRemoteFileParentInfo();
    void startSyncBeforeOpening();
    void proceedWithSetup();
    void findAfolderAndConstructPaths();
    void showError(const QString &message, const QString &informativeText);
    void slotItemDiscovered(const TLN::SyncFileItemPtr &item);
    void slotItemCompleted(const TLN::SyncFileItemPtr &item);
    void slotLsColJobFinishedWithError(QNetworkReply *reply);
    void slotDirectoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void processLocalItem();
    void openFile();
    void lockFile(const QString &etag);
    void fileAlreadyLocked();
    void fileLockSuccess(const TLN::SyncFileItemPtr &item);
    void fileLockError(const QString &errorMessage);
    void fileLockProcedureComplete(const QString &notificationTitle, const QString &notificationMessage, bool success);
    void disconnectFolderSignals();

private:
    [[nodiscard]] bool eraseBlacklistRecordForItem();
    [[nodiscard]] bool isParentSyncNeeded();
    [[nodiscard]] bool hasValidParentItem() const;
    [[nodiscard]] QString pathRelativeToFolderRoot() const;
    [[nodiscard]] QString serverPath() const { return QLatin1Char('/') + _relPath; }
    void startSingleItemSync();
    void openFileFinished(bool opened);

    bool _syncFolderAfterOpening = false;
    AccountStatePtr _accountState;
    QString _relPath;
    QString _relativePathToRemoteRoot;
    QString _parentRelativePath;
    SyncFileItemPtr _fileParentItem;
    QString _fileName;
    QString _localFilePath;
    QPointer<Folder> _folderForFile;
    QMetaObject::Connection _syncFinishedConnection;
    QList<QMetaObject::Connection> _folderSignalConnections;
    // The account's two answers to this job's lock; the first one that is this job's ends both.
    QMetaObject::Connection _lockSuccessConnection;
    QMetaObject::Connection _lockErrorConnection;
    QTimer _lockTimeout;
};

} // namespace TLN
