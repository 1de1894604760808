#pragma once

#include "httpexchange.h"

#include <QHash>
#include <QMutex>

#include <optional>

namespace TLN::TestServer {

/// The end-to-end encryption API: the users' certificates and wrapped private keys, the
/// server's signing key, the encrypted flag of folders, folder locks and folder metadata.
///
/// With a state file all of it but the encrypted flag (which the tree keeps) outlives the
/// process: every change is written at once, so that a server killed at any point comes back
/// with the keys, documents, counters and locks its clients were told it holds.
/// A lock that is neither renewed nor released expires after lockTimeout() seconds as if its
/// holder had aborted it, so that a client that died while holding it blocks nobody for good.
class E2eeHandler
{
public:
    static constexpr qint64 DefaultLockTimeout = 1800;

    explicit E2eeHandler(ServerModel &model);
    ~E2eeHandler();

    /// Reads the state kept in `path` (nothing when the file does not exist yet) and writes every
    /// change there from now on. False, with the reason, when the file cannot be read: serving no
    /// keys in its place would make clients think they were never stored.
    bool open(const QString &path, QString *error);
    void setLockTimeout(qint64 seconds);
    qint64 lockTimeout() const;

    /// Answers requests under ".../apps/end_to_end_encryption/api/vN/"; nullopt for other paths.
    std::optional<Reply> handle(const Request &request);

    /// The stored metadata document of a folder, identified by its file id; nullopt when none.
    std::optional<QByteArray> metadata(const QString &user, qint64 fileId) const;
    QByteArray signature(qint64 fileId) const;
    /// Replaces a folder's stored document and signature, as another client could; a null
    /// document removes it with the folder's counter and lock.
    void setMetadata(const QString &user, qint64 fileId, const QByteArray &document, const QByteArray &signature);
    /// Forgets what is kept for folders that were deleted: document, signature, counter and lock.
    void forgetFolders(const QList<qint64> &fileIds);
    /// The file ids of the folders that are locked now.
    QList<qint64> lockedFolders() const;
    /// A WebDAV change at `path` inside an encrypted folder needs the "e2e-token" of a lock held
    /// on that folder or an encrypted ancestor.
    DavError checkChangeToken(const Request &request, const QString &user, const QString &path) const;
    QByteArray certificate(const QString &user) const;
    /// The token of the folder's lock; empty when it is not locked.
    QByteArray lockToken(qint64 fileId) const;
    QByteArray privateKey(const QString &user) const;
    void setKeys(const QString &user, const QByteArray &certificatePem, const QByteArray &wrappedKey);
    QByteArray signAndStore(const QString &user, const QByteArray &csrPem);
    void replaceSigningKey();
    QString lastSigningRequestSubject() const;
    long lastSigningRequestVersion() const;

private:
    struct Folder
    {
        QString owner;
        std::optional<QByteArray> metadata;
        QByteArray signature;
        QByteArray token;
        quint64 counter = 0;
        std::optional<QByteArray> metadataAtLock; ///< restored by an aborted unlock
        QByteArray signatureAtLock;
        quint64 counterAtLock = 0; ///< restored when nothing was stored under the lock
        bool storedUnderLock = false;
        qint64 lockedAtMs = 0; ///< when the lock was taken or last renewed
    };

    bool lockExpired(const Folder &folder) const;
    /// Rolls back and releases a lock whose time ran out.
    void expireLock(qint64 fileId, Folder &folder);
    /// Releases the lock, restoring what it stored when `abort`.
    static void releaseLock(Folder &folder, bool abort);
    /// Writes the state file when there is one; the caller holds the mutex.
    void save() const;
    QJsonObject stateToJson() const;
    bool stateFromJson(const QJsonObject &state, QString *error);

    Reply publicKey(const Request &request, const QJsonObject &form);
    Reply privateKey(const Request &request, const QJsonObject &form);
    Reply serverKey(const Request &request);
    /// Stores a key under the requesting user (the lock is held); refuses to replace one unless asked.
    Reply storeKey(const Request &request, QHash<QString, QByteArray> *store, const QByteArray &key, bool replace,
        const QString &field);
    Reply removeKey(const Request &request, QHash<QString, QByteArray> *store, const QString &what);
    Reply encryptedFlag(const Request &request, qint64 fileId);
    Reply lock(const Request &request, qint64 fileId);
    Reply metadataRequest(const Request &request, qint64 fileId, const QJsonObject &form);
    QByteArray signCsr(const QByteArray &csrPem, const QString &user, QString *error);
    bool ensureServerKey();
    /// The folder the user owns with this file id; an error when there is none.
    DavError folderOf(const Request &request, qint64 fileId, std::optional<FileInfo> *info) const;

    ServerModel &_model;
    mutable QMutex _mutex;
    QHash<QString, QByteArray> _certificates;
    QHash<QString, QByteArray> _privateKeys;
    QHash<qint64, Folder> _folders;
    QByteArray _serverKeyPem; ///< private key of the signing authority
    QByteArray _serverPublicKeyPem;
    QByteArray _serverCertificatePem;
    QString _stateFile;
    qint64 _lockTimeoutMs = DefaultLockTimeout * 1000;
    QString _lastCsrSubject;
    long _lastCsrVersion = -1;
};

} // namespace TLN::TestServer
