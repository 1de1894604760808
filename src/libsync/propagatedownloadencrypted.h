#pragma once

#include "encryptedfoldermetadatahandler.h"
#include "foldermetadata.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace TLN {

class PellionPropagator;

/// Serves the download of a file inside an encrypted folder: finds the file's key in its
/// folder's metadata before the transfer, and decrypts the downloaded temporary file into place
/// afterwards. It takes no lock.
class TLN_SYNC_EXPORT PropagateDownloadEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateDownloadEncrypted(PellionPropagator *propagator, const QString &localParentPath, SyncFileItemPtr item,
        QObject *parent = nullptr);
    ~PropagateDownloadEncrypted() override;

    void start();
    /// Decrypts the downloaded `tmpFile`; afterwards `tmpFile` names the decrypted file. On a
    /// failure neither temporary file is left and errorString() says why.
    bool decryptFile(QFile &tmpFile);
    [[nodiscard]] QString errorString() const { return _errorString; }
    [[nodiscard]] const FolderMetadata::EncryptedFile &encryptedInfo() const { return _encryptedInfo; }

Q_SIGNALS:
    void fileMetadataFound();
    void failed();

private Q_SLOTS:
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);

private:
    /// A file this small is decrypted in memory.
    static constexpr qint64 inMemoryMaximumSize = 1024 * 1024;
    /// Decrypts `tmpFile` in memory into the file named `decrypted`; nothing when that cannot be
    /// tried (the file cannot be read or moved), and the decryption from disk to disk is left.
    std::optional<bool> decryptSmallFile(QFile &tmpFile, QFile &decrypted);

    PellionPropagator *_propagator;
    SyncFileItemPtr _item;
    QFileInfo _info;
    FolderMetadata::EncryptedFile _encryptedInfo;
    QString _errorString;
    QString _remoteParentPath;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
};

} // namespace TLN
