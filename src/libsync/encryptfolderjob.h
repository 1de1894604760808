#pragma once

#include "accountfwd.h"
#include "encryptionstatusenums.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QObject>
#include <QPointer>

#include <memory>

namespace TLN {

class EncryptedFolderMetadataHandler;
class PellionPropagator;
class SyncJournalDb;

/// Turns an empty remote folder into an encrypted one: sets its flag on the server, marks its
/// journal record and stores its first metadata document under the folder's lock. A failure
/// after the flag was set leaves the flag; the folder's first upload stores the document then.
class TLN_SYNC_EXPORT EncryptFolderJob : public QObject
{
    Q_OBJECT
public:
    enum Status { Success = 0, Error = 1 };
    Q_ENUM(Status)

    EncryptFolderJob(const AccountPtr &account, SyncJournalDb *journal, const QString &path,
        const QString &pathNonEncrypted, const QString &remoteSyncRootPath, const QByteArray &fileId,
        PellionPropagator *propagator = nullptr, SyncFileItemPtr item = {}, QObject *parent = nullptr);
    ~EncryptFolderJob() override;

    void start();
    QString errorString() const { return _errorString; }

Q_SIGNALS:
    void finished(int status, TLN::EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus);

private Q_SLOTS:
    void slotSetEncryptionFlag();
    void slotEncryptionFlagSuccess(const QByteArray &folderId);
    void slotEncryptionFlagError(const QByteArray &folderId, int httpReturnCode, const QString &errorMessage);
    void slotUploadMetadataFinished(int statusCode, const QString &message);

private:
    QString currentPath() const;
    QString relativeCurrentPath() const;
    void uploadMetadata();
    /// Reports a failure of a step after the flag was set.
    void failAfterFlag(const QString &errorString);

    AccountPtr _account;
    QPointer<SyncJournalDb> _journal;
    QString _path;
    QString _pathNonEncrypted;
    QString _remoteSyncRootPath;
    QByteArray _fileId;
    QString _errorString;
    QPointer<PellionPropagator> _propagator;
    SyncFileItemPtr _item;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    bool _finished = false;
};

} // namespace TLN
