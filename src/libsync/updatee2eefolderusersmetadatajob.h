#pragma once

#include "accountfwd.h"
#include "corvathsslcertificate.h"
#include "encryptedfoldermetadatahandler.h"
#include "encryptionstatusenums.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QSslCertificate>

#include <memory>

namespace TLN {

class Sharee;
class SyncJournalDb;

/// Adds a user to, or removes one from, the metadata of a top-level encrypted folder, stores it
/// under the folder's lock and stores the metadata of every folder below again with the new key.
/// Deletes itself once the folder is unlocked.
class TLN_SYNC_EXPORT UpdateE2eeFolderUsersMetadataJob : public QObject
{
    Q_OBJECT
public:
    enum Operation { Add = 0, Remove = 1, ReEncrypt = 2 };

    /// What the sharing code hands through the job untouched: the sharee, the share's
    /// permissions and its password.
    struct UserData
    {
        QSharedPointer<Sharee> sharee;
        int desiredPermissions = 0;
        QString password;
    };

    /// `path` is the folder's path on the server (full or relative to the sync folder's root);
    /// `journalPath` its plain path relative to that root, when it differs (folders below an
    /// encrypted one carry encrypted names on the server).
    UpdateE2eeFolderUsersMetadataJob(const AccountPtr &account, SyncJournalDb *journalDb,
        const QString &syncFolderRemotePath, Operation operation, const QString &path = {},
        const QString &folderUserId = {}, const QSslCertificate &certificate = QSslCertificate(), QObject *parent = nullptr,
        const QString &journalPath = {});
    ~UpdateE2eeFolderUsersMetadataJob() override;

    QByteArray folderToken() const;
    QString path() const { return _path; }
    UserData userData() const { return _userData; }
    EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus() const;
    void unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result);

public Q_SLOTS:
    void start(bool keepLock = false);
    void setFolderToken(const QByteArray &folderToken) { _folderToken = folderToken; }
    void setMetadataKeyForEncryption(const QByteArray &key) { _metadataKeyForEncryption = key; }
    void setMetadataKeyForDecryption(const QByteArray &key) { _metadataKeyForDecryption = key; }
    void setKeyChecksums(const QSet<QByteArray> &keyChecksums) { _keyChecksums = keyChecksums; }
    void setUserData(const TLN::UpdateE2eeFolderUsersMetadataJob::UserData &userData) { _userData = userData; }
    /// Items whose encryption status follows the sub-job of their folder, keyed by the folder's
    /// server path relative to the sync folder's remote root (encrypted below an encrypted folder).
    void setSubJobSyncItems(const QHash<QString, SyncFileItemPtr> &subJobSyncItems);

Q_SIGNALS:
    void certificateReady();
    void finished(int code, const QString &message = {});
    void folderUnlocked();

private Q_SLOTS:
    void slotStartE2eeMetadataJobs();
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);
    void slotSubJobFinished(int code, const QString &message);
    void slotFolderUnlocked(const QByteArray &folderId, int httpStatus);
    void slotUpdateMetadataFinished(int code, const QString &message);
    void slotCertificatesFetchedFromServer(const QHash<QString, TLN::CorvathSslCertificate> &results);
    void slotCertificateFetchedFromKeychain(const QSslCertificate &certificate);

private:
    QString relativePath() const;
    QString errorText() const;
    void startUpdate();
    void scheduleSubJobs();
    void startNextSubJob();

    AccountPtr _account;
    QPointer<SyncJournalDb> _journalDb;
    QString _syncFolderRemotePath;
    Operation _operation = ReEncrypt;
    QString _path;
    QString _journalPath;
    QString _folderUserId;
    QSslCertificate _folderUserCertificate;
    QByteArray _folderToken;
    QByteArray _metadataKeyForEncryption;
    QByteArray _metadataKeyForDecryption;
    QSet<QByteArray> _keyChecksums;
    UserData _userData;
    QSet<UpdateE2eeFolderUsersMetadataJob *> _subJobs;
    QHash<QString, SyncFileItemPtr> _subJobSyncItems;
    QMutex _subJobSyncItemsMutex;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    bool _keepLock = false;
    bool _failed = false;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::UpdateE2eeFolderUsersMetadataJob::UserData)
