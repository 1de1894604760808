/*
 * Keeps a value in the keychain as up to ten numbered entries and reads, writes or deletes them
 * one after the other. A job has one keychain operation under way at a time; the slot or callback
 * that gets its result records an error in the state shared through Job, then either goes on to
 * the next index or ends the job. A missing entry after at least one chunk marks the end of a
 * value, so the numbering must have no gaps. Callers connect to finished and call start(), or call
 * exec(), which wraps start() in a local event loop.
 */
#include "keychainchunk.h"

#include "account.h"
#include "creds/abstractcredentials.h"
#include "theme.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QPointer>
#include <QVariant>

#include <functional>

Q_LOGGING_CATEGORY(lcKeychainChunk, "corvath.sync.credentials.keychainchunk", QtInfoMsg)

namespace TLN::KeychainChunk {

namespace {

QString prefixedKey(const QString &key)
{
    return QCoreApplication::applicationName() + QLatin1Char('_') + key;
}

QString keychainServiceName()
{
    return Theme::instance()->appName();
}

/// A keychain job of this value, deleted by its owner rather than by itself.
template<typename KeychainJob>
KeychainJob *newKeychainJob(QObject *owner, const QString &service, bool insecureFallback, const QString &key)
{
    auto job = new KeychainJob(service, owner);
    job->setAutoDelete(false);
    job->setInsecureFallback(insecureFallback);
    job->setKey(key);
    return job;
}

/// Reports the end of `job` and lets go of the keychain job that finished last.
template<typename JobT> void endJob(JobT *job, QKeychain::Job *incomingJob)
{
    // Deleted later, not at once, because this runs inside the finished signal of that very job.
    // It is null when the caller has already let go of it.
    if (incomingJob)
        incomingJob->deleteLater();
    // The job is used again after this signal, so a receiver may call deleteLater() on it but must
    // not delete it directly.
    Q_EMIT job->finished(job);
    if (job->autoDelete())
        job->deleteLater();
}

/// Starts `job` and spins a local event loop until it has emitted `finished`. A job that
/// finishes inside start() (nothing to do) does not wait at all.
template<typename JobT> void runInLocalLoop(JobT *job)
{
    QEventLoop loop;
    // quit() has no effect on a loop that is not running yet, so without this flag a job that
    // finishes inside start(), such as a write over the size limit, would leave exec() waiting
    // forever.
    bool done = false;
    QObject::connect(job, &JobT::finished, &loop, [&done, &loop] {
        done = true;
        loop.quit();
    });
    job->start();
    if (!done)
        loop.exec();
}

/// Some keychains report success for deleting an entry that is not there, so whether an entry
/// exists is asked first; `then` gets the error of that read (NoError: the entry exists).
void probeEntry(QObject *owner, const QString &service, const QString &key, bool insecureFallback,
    const std::function<void(QKeychain::Error, const QString &)> &then)
{
    auto probe = newKeychainJob<QKeychain::ReadPasswordJob>(owner, service, insecureFallback, key);
    // With the owner as context the callback is dropped if the owner is destroyed first, so `then`
    // can rely on the `this` it captured.
    QObject::connect(probe, &QKeychain::Job::finished, owner, [probe, then](QKeychain::Job *) {
        // Deletion waits for the event loop, so the error can still be read on the next line.
        probe->deleteLater();
        then(probe->error(), probe->errorString());
    });
    probe->start();
}

/// Runs `job` to its end in a local event loop. The job stays alive until `check` has read
/// its result; with auto-delete on it is deleted afterwards.
template<typename JobT, typename Check> bool execLocally(JobT *job, Check check)
{
    const bool deleteAfterwards = job->autoDelete();
    // Otherwise endJob() would schedule the deletion while the local loop is still running, before
    // the result is read.
    job->setAutoDelete(false);
    runInLocalLoop(job);
    const bool ok = check();
    job->setAutoDelete(deleteAfterwards);
    // The deletion is only scheduled, so the caller of exec() can still read the data and the
    // error until control returns to the event loop.
    if (deleteAfterwards)
        job->deleteLater();
    return ok;
}

} // namespace

QString chunkKey(const QString &key, int index)
{
    return index == 0 ? key : key + QLatin1Char('.') + QString::number(index);
}

Job::Job(QObject *parent)
    : QObject(parent)
    , _serviceName(keychainServiceName())
{ }

Job::~Job() = default;

QString Job::entryName(int index) const
{
    // The chunk number goes into the key before the account's URL and id are added. Changing that
    // order could make entries that are already stored impossible to find. The account is read
    // again for every chunk, so it has to outlive the running job.
    const QString name = chunkKey(_key, index);
    if (!_account)
        return name;
    return AbstractCredentials::keychainKey(
        _account->url().toString(), name, _keychainMigration ? QString() : _account->id());
}

void Job::setJobError(QKeychain::Error error, const QString &errorString)
{
    _error = error;
    _errorString = errorString;
}

// --- read -------------------------------------------------------------------------------------

ReadJob::ReadJob(const QString &key, QObject *parent)
    : Job(parent)
{
    // No account is set here, so entryName() uses this key as it is: for application "App" and key
    // "proxy" the entries are App_proxy, App_proxy.1 and so on.
    _key = prefixedKey(key);
}

ReadJob::ReadJob(Account *account, const QString &key, bool keychainMigration, QObject *parent)
    : Job(parent)
{
    _account = account;
    _key = key;
    _keychainMigration = keychainMigration;
}

void ReadJob::start()
{
    // Clearing the results of an earlier run lets a job without auto-delete be started again once
    // it has finished.
    _chunkCount = 0;
    _chunkBuffer.clear();
    setJobError(QKeychain::NoError, QString());
    startChunk(0);
}

void ReadJob::startChunk(int index)
{
    auto job = newKeychainJob<QKeychain::ReadPasswordJob>(this, _serviceName, _insecureFallback, entryName(index));
    connect(job, &QKeychain::Job::finished, this, &ReadJob::slotReadJobDone);
    job->start();
}

// Appends one chunk and asks for the next until an entry is missing or empty. A value of 5000
// bytes comes back as 2048, 2048 and 904 bytes; the read of index 3 then finds no entry and the
// job ends without an error.
void ReadJob::slotReadJobDone(QKeychain::Job *incomingJob)
{
    auto readJob = qobject_cast<QKeychain::ReadPasswordJob *>(incomingJob);
    if (!readJob) {
        qCWarning(lcKeychainChunk) << "Unexpected keychain job finished for" << _key;
        finish(incomingJob);
        return;
    }
    const QByteArray chunk = readJob->error() == QKeychain::NoError ? readJob->binaryData() : QByteArray();
    if (readJob->error() == QKeychain::NoError && !chunk.isEmpty()) {
        _chunkBuffer.append(chunk);
        ++_chunkCount;
        // After the tenth entry no further one is looked up, and the job ends with what it has and
        // no error.
        if (_chunkCount < MaxChunks) {
            startChunk(_chunkCount);
            incomingJob->deleteLater();
            return;
        }
        qCWarning(lcKeychainChunk) << "Maximum chunk count for" << readJob->key() << "reached, ignoring after"
                                   << MaxChunks;
    } else if (readJob->error() != QKeychain::NoError
        && (readJob->error() != QKeychain::EntryNotFound || _chunkCount == 0)) {
        // Reached when the first entry is missing, meaning there is no such value, or when a read
        // fails in another way. Chunks read before stay in the buffer, so users of start() must
        // check error() before they take the data.
        setJobError(readJob->error(), readJob->errorString());
        qCWarning(lcKeychainChunk) << "Unable to read" << readJob->key() << "chunk" << _chunkCount
                                   << readJob->errorString();
    }
    finish(incomingJob);
}

void ReadJob::finish(QKeychain::Job *incomingJob)
{
    endJob(this, incomingJob);
}

bool ReadJob::exec()
{
    return execLocally(this, [this] {
        bool ok = true;
        if (_error != QKeychain::NoError) {
            // Drops the chunks read before the failure, so that part of a value is not taken for
            // the whole. A missing value also answers false, but without a warning.
            _chunkCount = 0;
            _chunkBuffer.clear();
            if (_error != QKeychain::EntryNotFound)
                qCWarning(lcKeychainChunk) << "ReadPasswordJob failed with" << _errorString;
            ok = false;
        }
        return ok;
    });
}

// --- write ------------------------------------------------------------------------------------

WriteJob::WriteJob(const QString &key, const QByteArray &data, QObject *parent)
    : Job(parent)
    , _data(data)
{
    _key = prefixedKey(key);
}

WriteJob::WriteJob(Account *account, const QString &key, const QByteArray &data, QObject *parent)
    : Job(parent)
    , _data(data)
{
    _account = account;
    _key = key;
}

void WriteJob::start()
{
    setJobError(QKeychain::NoError, QString());
    _chunkCount = 0;
    // Works on a copy that shrinks with each chunk; _data stays whole, so the job can be started
    // again.
    _chunkBuffer = _data;
    // Checked before the first write, so a refused value leaves the stored entries untouched. The
    // limit is 2048 * 10 = 20480 bytes; a value of exactly that size is still accepted.
    if (_chunkBuffer.size() > qsizetype(ChunkSize) * MaxChunks) {
        // Cutting the value off would store something other than what the caller handed in
        // (a truncated certificate or password) and report success; refuse it instead.
        setJobError(QKeychain::OtherError,
            QStringLiteral("The value of %1 bytes exceeds the keychain limit of %2 bytes")
                .arg(_chunkBuffer.size())
                .arg(qsizetype(ChunkSize) * MaxChunks));
        qCWarning(lcKeychainChunk) << "Maximum chunk count exceeded while writing" << _key << "-" << _errorString;
        _chunkBuffer.clear();
        // This emits finished before start() returns, so receivers have to be connected
        // beforehand.
        finish();
        return;
    }
    writeNextChunk();
}

// Writes the next chunk, or moves on to the cleanup when none is left. 5000 bytes go to indexes 0,
// 1 and 2, and the cleanup begins at 3. Empty data writes nothing and begins the cleanup at 0,
// which removes the stored value altogether.
void WriteJob::writeNextChunk()
{
    if (_chunkBuffer.isEmpty()) {
        // Everything is written; whatever lies beyond the last chunk belongs to an older,
        // longer value and would be read back as part of this one.
        deleteLeftover(_chunkCount);
        return;
    }
    const QByteArray chunk = _chunkBuffer.left(ChunkSize);
    _chunkBuffer.remove(0, chunk.size());
    const int index = _chunkCount++;

    auto job = newKeychainJob<QKeychain::WritePasswordJob>(this, _serviceName, _insecureFallback, entryName(index));
    job->setBinaryData(chunk);
    connect(job, &QKeychain::Job::finished, this, &WriteJob::slotWriteJobDone);
    job->start();
}

void WriteJob::slotWriteJobDone(QKeychain::Job *incomingJob)
{
    incomingJob->deleteLater();
    if (incomingJob->error() != QKeychain::NoError) {
        setJobError(incomingJob->error(), incomingJob->errorString());
        qCWarning(lcKeychainChunk) << "Error while writing" << incomingJob->key() << "chunk"
                                   << incomingJob->errorString();
        // Stops at the first failure: the rest is dropped and the cleanup is skipped, while chunks
        // already written stay in the keychain.
        _chunkBuffer.clear();
        finish();
        return;
    }
    writeNextChunk();
}

// Removes entries from `index` upwards until one is missing. If the old value had five chunks and
// the new one has three, indexes 3 and 4 are deleted and the probe of 5 ends the job.
void WriteJob::deleteLeftover(int index)
{
    if (index >= MaxChunks) {
        finish();
        return;
    }
    const QString key = entryName(index);
    probeEntry(
        this, _serviceName, key, _insecureFallback, [this, key, index](QKeychain::Error error, const QString &text) {
            if (error == QKeychain::EntryNotFound) {
                finish();
                return;
            }
            if (error != QKeychain::NoError) {
                // The new value is fully written by now, but the job still fails, because an old
                // chunk may remain behind it.
                setJobError(error, text);
                qCWarning(lcKeychainChunk) << "Unable to check for a leftover chunk" << key << text;
                finish();
                return;
            }
            auto job = newKeychainJob<QKeychain::DeletePasswordJob>(this, _serviceName, _insecureFallback, key);
            // The slot receives only the keychain job, so the index travels with it as a property.
            job->setProperty("chunkIndex", index);
            connect(job, &QKeychain::Job::finished, this, &WriteJob::slotLeftoverDeleteDone);
            job->start();
        });
}

void WriteJob::slotLeftoverDeleteDone(QKeychain::Job *incomingJob)
{
    incomingJob->deleteLater();
    const int index = incomingJob->property("chunkIndex").toInt();
    if (incomingJob->error() == QKeychain::NoError) {
        qCInfo(lcKeychainChunk) << "Removed leftover chunk" << index << "of" << _key;
        deleteLeftover(index + 1);
        return;
    }
    if (incomingJob->error() != QKeychain::EntryNotFound) {
        // A stale chunk would be appended to the new value when it is read back.
        setJobError(incomingJob->error(), incomingJob->errorString());
        qCWarning(lcKeychainChunk) << "Unable to remove leftover chunk" << incomingJob->key()
                                   << incomingJob->errorString();
    }
    finish();
}

void WriteJob::finish()
{
    // Null because the slots and the probe have already scheduled their keychain jobs for
    // deletion.
    endJob(this, nullptr);
}

bool WriteJob::exec()
{
    return execLocally(this, [this] {
        const bool ok = _error == QKeychain::NoError;
        if (!ok)
            qCWarning(lcKeychainChunk) << "WritePasswordJob failed with" << _errorString;
        return ok;
    });
}

// --- delete -----------------------------------------------------------------------------------

DeleteJob::DeleteJob(const QString &key, QObject *parent)
    : Job(parent)
{
    _key = prefixedKey(key);
}

DeleteJob::DeleteJob(Account *account, const QString &key, bool keychainMigration, QObject *parent)
    : Job(parent)
{
    _account = account;
    _key = key;
    _keychainMigration = keychainMigration;
}

void DeleteJob::start()
{
    _chunkCount = 0;
    setJobError(QKeychain::NoError, QString());
    startChunk(0);
}

// Deletes one entry after probing for it; slotDeleteJobDone() then goes on with the next index.
// For a value of three chunks, 0, 1 and 2 are deleted and the missing entry 3 ends the job without
// an error.
void DeleteJob::startChunk(int index)
{
    const QString key = entryName(index);
    probeEntry(
        this, _serviceName, key, _insecureFallback, [this, key, index](QKeychain::Error error, const QString &text) {
            if (error != QKeychain::NoError) {
                // The end of the value (or a failure to look): handled like a failed delete.
                if (error != QKeychain::EntryNotFound || index == 0) {
                    // A missing entry counts as an error only at index 0, where it means that
                    // there was nothing to delete.
                    setJobError(error, text);
                    qCWarning(lcKeychainChunk) << "Unable to delete" << key << "chunk" << _chunkCount << text;
                }
                finish(nullptr);
                return;
            }
            auto job = newKeychainJob<QKeychain::DeletePasswordJob>(this, _serviceName, _insecureFallback, key);
            connect(job, &QKeychain::Job::finished, this, &DeleteJob::slotDeleteJobDone);
            job->start();
        });
}

void DeleteJob::slotDeleteJobDone(QKeychain::Job *incomingJob)
{
    if (incomingJob->error() == QKeychain::NoError) {
        // Counted only after a successful delete, so zero below means that not even the first
        // entry was removed.
        ++_chunkCount;
        if (_chunkCount < MaxChunks) {
            startChunk(_chunkCount);
            incomingJob->deleteLater();
            return;
        }
        qCWarning(lcKeychainChunk) << "Maximum chunk count for" << incomingJob->key() << "reached, ignoring after"
                                   << MaxChunks;
    } else if (incomingJob->error() != QKeychain::EntryNotFound || _chunkCount == 0) {
        setJobError(incomingJob->error(), incomingJob->errorString());
        qCWarning(lcKeychainChunk) << "Unable to delete" << incomingJob->key() << "chunk" << _chunkCount
                                   << incomingJob->errorString();
    }
    finish(incomingJob);
}

void DeleteJob::finish(QKeychain::Job *incomingJob)
{
    endJob(this, incomingJob);
}

// Answers false for a value that did not exist, too, though without a warning; error() is then
// EntryNotFound, which tells this apart from a real failure.
bool DeleteJob::exec()
{
    return execLocally(this, [this] {
        bool ok = true;
        if (_error != QKeychain::NoError) {
            _chunkCount = 0;
            if (_error != QKeychain::EntryNotFound)
                qCWarning(lcKeychainChunk) << "DeletePasswordJob failed with" << _errorString;
            ok = false;
        }
        return ok;
    });
}

} // namespace TLN::KeychainChunk
