#pragma once

// The requests of the server's end-to-end encryption API: the key jobs, the folder flag and lock
// jobs and the folder-metadata jobs. They form one family, like the jobs of networkjobs.h.

#include "abstractnetworkjob.h"
#include "accountfwd.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSslKey>

class QLoggingCategory;

namespace TLN {

class SyncJournalDb;

/// The base of the three key jobs: a form body sent once, the JSON reply handed on whatever the
/// status.
class TLN_SYNC_EXPORT KeyApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    using AbstractNetworkJob::AbstractNetworkJob;

Q_SIGNALS:
    void jsonReceived(const QJsonDocument &json, int statusCode);

protected:
    void sendForm(const QByteArray &verb, const char *contentType);
    bool finished() override;
    void setForm(const char *field, const QByteArray &value);
    virtual const char *endedText() const = 0;
    virtual bool logEveryEnd() const { return false; }
    /// The logging category of the job's own messages.
    virtual const QLoggingCategory &category() const = 0;

    QByteArray _formBody;
};

/// Sends the certificate signing request of a new key pair; the reply holds the certificate.
class TLN_SYNC_EXPORT SignPublicKeyApiJob : public KeyApiJob
{
    Q_OBJECT
public:
    explicit SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void setCsr(const QByteArray &csr);

public Q_SLOTS:
    void start() override;

protected:
    const char *endedText() const override { return "Sending CSR ended with"; }
    bool logEveryEnd() const override { return true; }
    const QLoggingCategory &category() const override;
};

/// Stores the user's certificate (from a hardware token) as the user's public key.
class TLN_SYNC_EXPORT StorePublicKeyApiJob : public KeyApiJob
{
    Q_OBJECT
public:
    explicit StorePublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void setPublicKey(const QByteArray &publicKey);

public Q_SLOTS:
    void start() override;

protected:
    const char *endedText() const override { return "Sending public key ended with"; }
    const QLoggingCategory &category() const override;
};

/// Stores the wrapped private key.
class TLN_SYNC_EXPORT StorePrivateKeyApiJob : public KeyApiJob
{
    Q_OBJECT
public:
    explicit StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void setPrivateKey(const QByteArray &privateKey);

public Q_SLOTS:
    void start() override;

protected:
    const char *endedText() const override { return "Sending private key ended with"; }
    const QLoggingCategory &category() const override;
};

/// Marks a folder encrypted (PUT) or not (DELETE).
class TLN_SYNC_EXPORT SetEncryptionFlagApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    enum FlagAction { Clear = 0, Set = 1 };

    SetEncryptionFlagApiJob(
        const AccountPtr &account, const QByteArray &fileId, FlagAction flagAction = Set, QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode, const QString &errorMessage);

protected:
    bool finished() override;

private:
    QByteArray _fileId;
    FlagAction _flagAction = Set;
};

/// Takes the server's lock of an encrypted folder. A lock that an earlier run left behind (its
/// token kept, encrypted, in the journal) is lifted with a roll-back unlock first.
class TLN_SYNC_EXPORT LockEncryptFolderApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId,
        const QByteArray &certificateSha256Fingerprint, SyncJournalDb *journalDb, const QSslKey publicKey,
        QObject *parent = nullptr);

    void setCounter(quint64 counter) { _counter = counter; }

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void success(const QByteArray &fileId, const QByteArray &token);
    void error(const QByteArray &fileId, int httpErrorCode, const QString &errorMessage);

protected:
    bool finished() override;

private:
    void sendLockRequest();

    QByteArray _fileId;
    QByteArray _certificateSha256Fingerprint;
    QPointer<SyncJournalDb> _journalDb;
    quint64 _counter = 0;
};

/// Releases the lock of an encrypted folder, with "abort=true" when the changes made under it
/// are to be rolled back. Any answer of the server removes the folder's journal row.
class TLN_SYNC_EXPORT UnlockEncryptFolderApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    UnlockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &token,
        SyncJournalDb *journalDb, QObject *parent = nullptr);

    bool shouldRollbackMetadataChanges() const { return _shouldRollbackMetadataChanges; }

public Q_SLOTS:
    void start() override;
    void setShouldRollbackMetadataChanges(bool shouldRollbackMetadataChanges);

Q_SIGNALS:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode, const QString &errorMessage);
    void done();

protected:
    bool finished() override;

private:
    QByteArray _fileId;
    QByteArray _token;
    QPointer<SyncJournalDb> _journalDb;
    bool _shouldRollbackMetadataChanges = false;
};

/// Fetches the metadata document of an encrypted folder (and, from version 2, its signature).
class TLN_SYNC_EXPORT GetMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    GetMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);

    QByteArray signature() const { return _signature; }

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void error(const QByteArray &fileId, int httpReturnCode);

protected:
    bool finished() override;

private:
    QByteArray _fileId;
    QByteArray _signature;
};

/// The base of the store and update jobs: the document as a form body under the folder's lock.
class TLN_SYNC_EXPORT MetadataUploadApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    MetadataUploadApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &b64Metadata,
        const QByteArray &token, const QByteArray &signature, QObject *parent);

Q_SIGNALS:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

protected:
    void send(const QByteArray &verb, const char *startText, bool warnOnEmptySignature);
    bool finished() override;
    virtual const char *failureText() const = 0;

    QByteArray _fileId;
    QByteArray _b64Metadata;
    QByteArray _token;
    QByteArray _signature;
    QByteArray _body;
};

/// Stores the first metadata document of a folder (POST).
class TLN_SYNC_EXPORT StoreMetaDataApiJob : public MetadataUploadApiJob
{
    Q_OBJECT
public:
    StoreMetaDataApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &token,
        const QByteArray &b64Metadata, const QByteArray &signature, QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

protected:
    const char *failureText() const override { return "error sending the metadata"; }
};

/// Replaces the metadata document of a folder (PUT).
class TLN_SYNC_EXPORT UpdateMetadataApiJob : public MetadataUploadApiJob
{
    Q_OBJECT
public:
    UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &b64Metadata,
        const QByteArray &lockedToken, const QByteArray &signature, QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

protected:
    const char *failureText() const override { return "error updating the metadata"; }
};

/// Removes the metadata document of a folder.
class TLN_SYNC_EXPORT DeleteMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    DeleteMetadataApiJob(
        const AccountPtr &account, const QByteArray &fileId, const QByteArray &token, QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpErrorCode);

protected:
    bool finished() override;

private:
    QByteArray _fileId;
    QByteArray _token;
};

} // namespace TLN
