#pragma once

#include "common/syncjournalfilerecord.h"
#include "encryptedfoldermetadatahandler.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>

#include <memory>

namespace TLN {

class PellionPropagator;

/// The steps the deletes inside an encrypted folder share: fetch a folder's metadata, delete one
/// item with the folder's token, unlock, fail. Every path ends in exactly one finished().
class TLN_SYNC_EXPORT BasePropagateRemoteDeleteEncrypted : public QObject
{
    Q_OBJECT
public:
    BasePropagateRemoteDeleteEncrypted(PellionPropagator *propagator, SyncFileItemPtr item, QObject *parent);
    ~BasePropagateRemoteDeleteEncrypted() override;

    virtual void start() = 0;

    [[nodiscard]] QString errorString() const { return _errorString; }
    [[nodiscard]] QNetworkReply::NetworkError networkError() const { return _networkError; }

Q_SIGNALS:
    void finished(bool success);

protected Q_SLOTS:
    virtual void slotFolderUnLockFinished(const QByteArray &folderId, int statusCode);
    virtual void slotFetchMetadataJobFinished(int statusCode, const QString &message) = 0;
    virtual void slotUpdateMetadataJobFinished(int statusCode, const QString &message) = 0;
    void slotDeleteRemoteItemFinished();

protected:
    void fetchMetadataForPath(const QString &path);
    [[nodiscard]] QSharedPointer<FolderMetadata> folderMetadata() const;
    [[nodiscard]] QByteArray folderToken() const;
    void deleteRemoteItem(const QString &filename);
    void unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result);
    void taskFailed();
    void setError(QNetworkReply::NetworkError error, const QString &text);
    void finish(bool success);

    QPointer<PellionPropagator> _propagator;
    SyncFileItemPtr _item;
    bool _isTaskFailed = false;
    QNetworkReply::NetworkError _networkError = QNetworkReply::NoError;
    QString _errorString;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    bool _finished = false;
};

/// Deletes an item below an encrypted folder: its entry leaves the parent's metadata under the
/// parent's lock, then the item is deleted with the lock's token and the lock released. The
/// journal lists the item's name from before the delete until a 200 unlock, for a later run to
/// mend the entry that lifting a lock left behind brings back.
class TLN_SYNC_EXPORT PropagateRemoteDeleteEncrypted : public BasePropagateRemoteDeleteEncrypted
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncrypted(PellionPropagator *propagator, SyncFileItemPtr item, QObject *parent);

    void start() override;

protected Q_SLOTS:
    void slotFolderUnLockFinished(const QByteArray &folderId, int statusCode) override;
    void slotFetchMetadataJobFinished(int statusCode, const QString &message) override;
    void slotUpdateMetadataJobFinished(int statusCode, const QString &message) override;

private:
    bool _uploadAsked = false;
};

/// Deletes a top-level encrypted folder: empties its metadata, deletes its direct children under
/// the lock, unlocks, clears the folder's encrypted flag and deletes the folder.
class TLN_SYNC_EXPORT PropagateRemoteDeleteEncryptedRootFolder : public BasePropagateRemoteDeleteEncrypted
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncryptedRootFolder(PellionPropagator *propagator, SyncFileItemPtr item, QObject *parent);

    void start() override;

protected Q_SLOTS:
    void slotFolderUnLockFinished(const QByteArray &folderId, int statusCode) override;
    void slotFetchMetadataJobFinished(int statusCode, const QString &message) override;
    void slotUpdateMetadataJobFinished(int statusCode, const QString &message) override;

private Q_SLOTS:
    void slotDeleteNestedRemoteItemFinished();

private:
    void deleteNestedRemoteItems();
    void deleteNestedRemoteItem(const QString &filename);
    void decryptAndRemoteDelete();

    QMap<QString, SyncJournalFileRecord> _nestedItems;
    bool _uploadAsked = false;
    bool _nestedFailed = false;
    bool _flagCleared = false;
};

} // namespace TLN
