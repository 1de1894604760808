#pragma once

#include "accountfwd.h"
#include "encryptionstatusenums.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QString>

#include <memory>

namespace TLN {

class CertificateInformation;
class EncryptedFolderMetadataHandler;

/// What a folder nested in an encrypted folder needs of its top-level encrypted folder.
struct TLN_SYNC_EXPORT RootEncryptedFolderInfo
{
    RootEncryptedFolderInfo();
    RootEncryptedFolderInfo(const QString &path, const QByteArray &keyForEncryption,
        const QByteArray &keyForDecryption, const QSet<QByteArray> &keyChecksums, quint64 counter = 0);

    static RootEncryptedFolderInfo makeDefault();
    /// "/" when both name the same folder (one leading "/" ignored), else the top-level path.
    static QString createRootPath(const QString &currentPath, const QString &topLevelPath);

    bool keysSet() const;

    QString path;
    QByteArray keyForEncryption;
    QByteArray keyForDecryption;
    QSet<QByteArray> keyChecksums;
    quint64 counter = 0;
};

/// The metadata document of one encrypted folder: its entries and, for a top-level encrypted
/// folder, its users and key checksums. Reads formats 1.0 to 2.0 and writes the newest format
/// the server supports. Set-up ends with setupComplete(), always posted to the event loop.
class TLN_SYNC_EXPORT FolderMetadata : public QObject
{
    Q_OBJECT
public:
    enum MetadataVersion {
        VersionUndefined = -1,
        Version1 = 0,
        Version1_2 = 1,
        Version2_0 = 2,
    };

    enum class FolderType {
        Nested = 0,
        Root = 1,
    };
    Q_ENUM(FolderType)

    enum CertificateType {
        SoftwareCorvathCertificate = 0,
        HardwareCertificate = 1,
    };
    Q_ENUM(CertificateType)

    struct EncryptedFile
    {
        QByteArray encryptionKey;
        QByteArray mimetype;
        QByteArray initializationVector;
        QByteArray authenticationTag;
        QString encryptedFilename;
        QString plainFilename;

        bool isDirectory() const;
    };

    struct FolderUser
    {
        QString userId;
        QByteArray certificatePem;
        QByteArray encryptedMetadataKey;
    };

    struct FileDropEntry
    {
        QString encryptedFilename;
        QByteArray cipherText;
        QByteArray nonce;
        QByteArray authenticationTag;
        QString userId;
        QByteArray decryptedFiledropKey;
    };

    /// From a fetched reply (the whole JSON reply; empty when the folder has no document yet).
    FolderMetadata(AccountPtr account, const QString &remoteFolderRoot, const QByteArray &metadata,
        const RootEncryptedFolderInfo &rootEncryptedFolderInfo, const QByteArray &signature,
        QObject *parent = nullptr);
    /// Empty metadata of a folder being encrypted.
    FolderMetadata(AccountPtr account, const QString &remoteFolderRoot, FolderType folderType = FolderType::Nested);
    ~FolderMetadata() override;

    bool isValid() const { return _isMetadataValid; }
    /// Whether the fetched document failed its check: its signature does not verify against the
    /// users it names, or its encrypted part does not decrypt (altered, or signed by an unknown key).
    bool failedCheck() const { return _failedCheck; }
    bool isRootEncryptedFolder() const { return _isRootEncryptedFolder; }
    bool isVersion2AndUp() const { return _existingMetadataVersion >= Version2_0; }
    bool isFileDropPresent() const { return !_fileDropEntries.isEmpty(); }
    MetadataVersion existingMetadataVersion() const { return _existingMetadataVersion; }
    EncryptionStatusEnums::ItemEncryptionStatus existingMetadataEncryptionStatus() const;
    EncryptionStatusEnums::ItemEncryptionStatus encryptedMetadataEncryptionStatus() const;
    bool encryptedMetadataNeedUpdate() const;
    QList<EncryptedFile> files() const { return _files; }
    /// The first entry whose encrypted name is `encryptedFilename`, valid until the entries change;
    /// null when there is none. Looked up through an index, so that the downloads of a large folder
    /// do not each scan its entries.
    [[nodiscard]] const EncryptedFile *fileByEncryptedName(const QString &encryptedFilename) const;
    /// Enters each of `files` as addEncryptedFile() would, one after the other, with one pass over
    /// the entries instead of one per file.
    void addEncryptedFiles(const QList<EncryptedFile> &files);
    /// The entries others dropped into the folder that are not regular entries yet.
    QList<FileDropEntry> fileDropEntries() const { return _fileDropEntries; }
    QByteArray initialMetadata() const { return _initialMetadata; }
    QByteArray metadataKeyForEncryption() const { return _metadataKeyForEncryption; }
    QByteArray metadataKeyForDecryption() const { return _metadataKeyForDecryption; }
    QSet<QByteArray> keyChecksums() const { return _keyChecksums; }
    QByteArray metadataSignature() const { return _metadataSignature; }
    QByteArray certificateSha256Fingerprint() const { return _certificateSha256Fingerprint; }
    QMap<QString, FolderUser> folderUsers() const { return _folderUsers; }
    quint64 counter() const { return _counter; }
    quint64 newCounter() const { return _counter + 1; }

    bool addUser(const QString &userId, const QSslCertificate &certificate, CertificateType certificateType);
    bool removeUser(const QString &userId);
    bool moveFromFileDropToFiles();

    /// A new document in the newest format the server supports; empty on failure.
    QByteArray encryptedMetadata();

    static MetadataVersion latestSupportedMetadataVersion(double apiVersion);
    static EncryptionStatusEnums::ItemEncryptionStatus encryptionStatusOf(MetadataVersion version);

Q_SIGNALS:
    void setupComplete();

public Q_SLOTS:
    void addEncryptedFile(const TLN::FolderMetadata::EncryptedFile &file);
    void removeEncryptedFile(const TLN::FolderMetadata::EncryptedFile &file);
    void removeAllEncryptedFiles();

private Q_SLOTS:
    void initMetadata();
    void initEmptyMetadata();
    void initEmptyMetadataLegacy();
    void setupExistingMetadata(const QByteArray &metadata);
    void setupExistingMetadataLegacy(const QByteArray &metadata);
    void setupVersionFromExistingMetadata(const QByteArray &metadata);
    /// Fetches the top-level folder's document for its keys, then sets this one up.
    void startFetchRootE2eeFolderMetadata(const QString &path);
    void slotRootE2eeFolderMetadataReceived(int statusCode, const QString &message);
    void updateUsersEncryptedMetadataKey();
    void createNewMetadataKeyForEncryption();
    void emitSetupComplete();

private:
    MetadataVersion latestSupportedMetadataVersion() const;
    double apiVersion() const;
    QJsonDocument documentOf(const QByteArray &reply) const;
    QByteArray encryptedMetadataLatest();
    QByteArray encryptedMetadataLegacy();
    QByteArray computeMetadataKeyChecksum(const QByteArray &encryptedKey) const;
    bool verifyMetadataKey(const QByteArray &key) const;
    bool parseFileDropPart(const QJsonDocument &document);
    EncryptedFile parseEncryptedFileFromJson(const QString &encryptedFilename, const QJsonValue &value) const;
    QJsonObject convertFileToJsonObject(const EncryptedFile &file) const;
    /// The text a 2.0 signature covers: the document without "filedrop", compact JSON.
    static QByteArray prepareMetadataForSignature(const QJsonDocument &document);
    QByteArray encryptDataWithPublicKey(const QByteArray &data, const CertificateInformation &certificate) const;
    QByteArray decryptDataWithPrivateKey(const QByteArray &data, const QByteArray &certificateFingerprint) const;
    void reportE2eeError() const;

    AccountPtr _account;
    QString _remoteFolderRoot;
    QByteArray _initialMetadata;
    bool _isRootEncryptedFolder = false;
    QByteArray _metadataKeyForEncryption;
    QByteArray _metadataKeyForDecryption;
    QByteArray _metadataNonce;
    QSet<QByteArray> _keyChecksums;
    QJsonObject _fileDrop;
    QMap<QString, FolderUser> _folderUsers;
    quint64 _counter = 0;
    MetadataVersion _existingMetadataVersion = VersionUndefined;
    MetadataVersion _encryptedMetadataVersion = VersionUndefined;
    QByteArray _metadataSignature;
    QByteArray _initialSignature;
    QByteArray _certificateSha256Fingerprint;
    bool _failedCheck = false;
    QList<EncryptedFile> _files;
    /// Encrypted name -> position of its first entry in `_files`; built when asked, dropped by
    /// every change of the entries.
    mutable QHash<QString, qsizetype> _encryptedNameIndex;
    QList<FileDropEntry> _fileDropEntries;
    bool _isMetadataValid = false;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::FolderMetadata::EncryptedFile)
