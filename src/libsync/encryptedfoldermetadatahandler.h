#pragma once

#include "accountfwd.h"
#include "encryptedmetadatareads.h"
#include "foldermetadata.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

class QNetworkReply;

namespace TLN {

class SyncJournalDb;

/// Reads and writes the metadata of one encrypted folder on the server: finds the folder's id,
/// fetches and parses its document, and stores a new one under the folder's lock.
class TLN_SYNC_EXPORT EncryptedFolderMetadataHandler : public QObject
{
    Q_OBJECT
public:
    enum class FetchMode { NonEmptyMetadata, AllowEmptyMetadata };
    Q_ENUM(FetchMode)
    enum class UploadMode { DoNotKeepLock, KeepLock };
    Q_ENUM(UploadMode)
    enum class UnlockFolderWithResult { Success, Failure };
    Q_ENUM(UnlockFolderWithResult)

    EncryptedFolderMetadataHandler(const AccountPtr &account, const QString &folderPath,
        const QString &remoteFolderRoot, SyncJournalDb *journalDb, const QString &pathForTopLevelFolder,
        QObject *parent = nullptr);

    void fetchMetadata(FetchMode fetchMode = FetchMode::NonEmptyMetadata);
    void fetchMetadata(const RootEncryptedFolderInfo &rootEncryptedFolderInfo, FetchMode fetchMode);
    void setPrefetchedMetadataAndId(const QSharedPointer<FolderMetadata> &metadata, const QByteArray &id);
    void uploadMetadata(UploadMode uploadMode = UploadMode::DoNotKeepLock);
    void unlockFolder(UnlockFolderWithResult result = UnlockFolderWithResult::Success);

    QSharedPointer<FolderMetadata> folderMetadata() const { return _folderMetadata; }
    const QByteArray &folderId() const { return _folderId; }
    const QByteArray &folderToken() const { return _folderToken; }
    void setFolderToken(const QByteArray &token) { _folderToken = token; }

    /// Roll-back protection of 2.0 documents: false when `metadata` counts below the highest
    /// counter the account has seen for the folder on this device (an older document brought
    /// back), or is of a format before 2.0 for a folder once seen at 2.0; otherwise that counter
    /// is raised to the document's. The journal's own memory of earlier versions counts too.
    static bool acceptCounter(
        const Account *account, SyncJournalDb *journal, const QByteArray &folderId, const FolderMetadata &metadata);
    /// Remembers the counter of a document this client stored, once the server keeps it.
    static void rememberCounter(const Account *account, const QByteArray &folderId, quint64 counter);
    /// The text of a refused lock request: "Error locking folder." and, when the server says the
    /// folder is locked (423), that another device holds the lock.
    static QString lockRefusedMessage(int httpErrorCode);
    /// Serves the fetches of this handler from `reads`, the run's one copy per folder of the
    /// documents its downloads read; only for a handler that reads and never stores.
    void setSharedReads(EncryptedMetadataReads *reads) { _sharedReads = reads; }
    bool isFolderLocked() const { return _isFolderLocked; }
    bool isUnlockRunning() const { return _isUnlockRunning; }

Q_SIGNALS:
    void fetchFinished(int code, const QString &message = {});
    void uploadFinished(int code, const QString &message = {});
    void folderUnlocked(const QByteArray &folderId, int httpStatus);

private Q_SLOTS:
    void slotFolderEncryptedIdReceived(const QStringList &list);
    void slotFolderEncryptedIdError(QNetworkReply *reply);
    void slotMetadataReceived(const QJsonDocument &json, int statusCode);
    void slotMetadataReceivedError(const QByteArray &folderId, int httpReturnCode);
    void slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token);
    void slotFolderLockedError(const QByteArray &folderId, int httpErrorCode);
    void slotUploadMetadataSuccess(const QByteArray &folderId);
    void slotUploadMetadataError(const QByteArray &folderId, int httpReturnCode);
    void slotEmitUploadSuccess();
    void slotEmitUploadError();

private:
    void fetchFolderEncryptedId();
    void startFetchMetadata();
    void lockFolder();
    bool validateBeforeLock();
    /// Whether the server's listing or the journal shows something in the folder.
    bool folderHasEntries() const;
    void startUploadMetadata();

    AccountPtr _account;
    QPointer<SyncJournalDb> _journalDb;
    QString _folderFullRemotePath;
    QString _remoteFolderRoot;
    QByteArray _folderId;
    QByteArray _folderToken;
    QSharedPointer<FolderMetadata> _folderMetadata;
    RootEncryptedFolderInfo _rootEncryptedFolderInfo;
    int _uploadErrorCode = 200;
    FetchMode _fetchMode = FetchMode::NonEmptyMetadata;
    bool _isFolderLocked = false;
    bool _isUnlockRunning = false;
    bool _isNewMetadataCreated = false;
    bool _folderHasServerEntries = false;
    UploadMode _uploadMode = UploadMode::DoNotKeepLock;
    quint64 _storedCounter = 0; ///< of the document stored under the lock, until the unlock keeps it
    QString _pathForTopLevelFolder;
    QPointer<EncryptedMetadataReads> _sharedReads;
};

} // namespace TLN
