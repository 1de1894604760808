#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qt6keychain/keychain.h>

namespace TLN {
class Account;
}

namespace TLN::KeychainChunk {

/// Largest number of bytes kept in one keychain entry.
inline constexpr int ChunkSize = 2048;
/// Largest number of entries one value is spread over.
inline constexpr int MaxChunks = 10;

/// Name of the entry holding chunk `index` of the value stored under `key`: the key itself for
/// the first chunk, then key.1, key.2 ...
TLN_SYNC_EXPORT QString chunkKey(const QString &key, int index);

/// Shared state of the chunked keychain jobs. A long value is spread over several entries
/// because some keychains refuse secrets of more than a few kilobytes.
class TLN_SYNC_EXPORT Job : public QObject
{
    Q_OBJECT
public:
    explicit Job(QObject *parent = nullptr);
    ~Job() override;

    QKeychain::Error error() const { return _error; }
    QString errorString() const { return _errorString; }

    QByteArray binaryData() const { return _chunkBuffer; }
    QString textData() const { return QString::fromUtf8(_chunkBuffer); }

    bool insecureFallback() const { return _insecureFallback; }

    /// Whether the job deletes itself after it has reported that it finished (default true).
    bool autoDelete() const { return _autoDelete; }
    void setAutoDelete(bool autoDelete) { _autoDelete = autoDelete; }

protected:
    /// The keychain entry of chunk `index`: the account's credential key form when an account
    /// is set, otherwise the plain key.
    QString entryName(int index) const;
    void setJobError(QKeychain::Error error, const QString &errorString);

    QString _serviceName;
    Account *_account = nullptr;
    QString _key;
    bool _insecureFallback = false;
    bool _autoDelete = true;
    bool _keychainMigration = false;

    QKeychain::Error _error = QKeychain::NoError;
    QString _errorString;

    int _chunkCount = 0;
    QByteArray _chunkBuffer;
};

/// Reads a value that may be spread over several keychain entries.
class TLN_SYNC_EXPORT ReadJob : public Job
{
    Q_OBJECT
public:
    /// The entry name is the application name, "_" and `key`.
    explicit ReadJob(const QString &key, QObject *parent = nullptr);
    /// Entry names from the account's URL and id; `keychainMigration` reads the older form
    /// without the id.
    ReadJob(Account *account, const QString &key, bool keychainMigration, QObject *parent = nullptr);

    void start();
    /// Starts the job, waits for it in a local event loop and answers whether it succeeded.
    bool exec();

Q_SIGNALS:
    void finished(TLN::KeychainChunk::ReadJob *incomingJob);

private Q_SLOTS:
    void slotReadJobDone(QKeychain::Job *incomingJob);

private:
    void startChunk(int index);
    void finish(QKeychain::Job *incomingJob);
};

/// Writes a value in chunks of ChunkSize bytes. A value that does not fit into MaxChunks
/// entries is refused, and entries left over from an earlier, longer value are deleted, so
/// that reading the value back gives exactly what was written.
class TLN_SYNC_EXPORT WriteJob : public Job
{
    Q_OBJECT
public:
    explicit WriteJob(const QString &key, const QByteArray &data, QObject *parent = nullptr);
    WriteJob(Account *account, const QString &key, const QByteArray &data, QObject *parent = nullptr);

    void start();
    bool exec();

Q_SIGNALS:
    void finished(TLN::KeychainChunk::WriteJob *incomingJob);

private Q_SLOTS:
    void slotWriteJobDone(QKeychain::Job *incomingJob);
    void slotLeftoverDeleteDone(QKeychain::Job *incomingJob);

private:
    void writeNextChunk();
    void deleteLeftover(int index);
    void finish();

    QByteArray _data;
};

/// Deletes a value and all its further chunks.
class TLN_SYNC_EXPORT DeleteJob : public Job
{
    Q_OBJECT
public:
    explicit DeleteJob(const QString &key, QObject *parent = nullptr);
    DeleteJob(Account *account, const QString &key, bool keychainMigration, QObject *parent = nullptr);

    void start();
    bool exec();

Q_SIGNALS:
    void finished(TLN::KeychainChunk::DeleteJob *incomingJob);

private Q_SLOTS:
    void slotDeleteJobDone(QKeychain::Job *incomingJob);

private:
    void startChunk(int index);
    void finish(QKeychain::Job *incomingJob);
};

} // namespace TLN::KeychainChunk
