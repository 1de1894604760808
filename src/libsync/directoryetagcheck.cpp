#include "directoryetagcheck.h"

#include "account.h"
#include "discoveryphase.h"
#include "loggablepath.h"
#include "networkjobs.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QHash>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace TLN {

Q_LOGGING_CATEGORY(lcDirectoryEtag, "corvath.sync.propagator.directory.etag", QtInfoMsg)

namespace {

bool entryMatchesRecord(const RemoteInfo &entry, const SyncJournalFileRecord &record)
{
    // What discovery would make an error of, or read specially, is never taken as unchanged.
    if (entry.etag.isEmpty() || entry.fileId.isEmpty() || entry.remotePerm.isNull() || entry.size < 0)
        return false;
    if (entry.isE2eEncrypted || record.isE2eEncrypted() || !record._e2eMangledName.isEmpty())
        return false;
    if (entry.locked != SyncFileItem::LockStatus::UnlockedItem || record._lockInfo._locked)
        return false;
    if (entry.isLivePhoto != record._isLivePhoto)
        return false;
    if (entry.isDirectory) {
        // A folder's own time is left out: its content is what its ETag stands for, and the
        // server keeps a time of its own for a folder it created.
        if (record._type != LowSyncEnums::ItemTypeDirectory)
            return false;
    } else {
        if (record._type != LowSyncEnums::ItemTypeFile || record._fileSize != entry.size
            || record._modtime != entry.modtime || !entry.remotePerm.hasPermission(RemotePermissions::CanRead))
            return false;
    }
    return record._etag == entry.etag && record._fileId == entry.fileId && record._remotePerm == entry.remotePerm;
}

QString childName(const SyncJournalFileRecord &record)
{
    const QString path = record.path();
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

DirectoryEtagCheck::DirectoryEtagCheck(const AccountPtr &account, SyncJournalDb *journal,
    const QString &remoteFolder, const QString &path, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journal(journal)
    , _remoteFolder(remoteFolder)
    , _path(path)
{ }

DirectoryEtagCheck::~DirectoryEtagCheck()
{
    abort();
}

bool DirectoryEtagCheck::listingMatchesRecords(
    const QList<RemoteInfo> &entries, const QList<SyncJournalFileRecord> &records)
{
    if (entries.size() != records.size())
        return false;
    QHash<QString, const SyncJournalFileRecord *> byName;
    byName.reserve(records.size());
    for (const SyncJournalFileRecord &record : records)
        byName.insert(childName(record), &record);
    if (byName.size() != records.size())
        return false;
    for (const RemoteInfo &entry : entries) {
        // Taken out once matched: a name the listing repeats finds nothing the second time.
        const auto it = byName.constFind(entry.name);
        if (it == byName.constEnd() || !entryMatchesRecord(entry, **it))
            return false;
        byName.erase(it);
    }
    return byName.isEmpty();
}

void DirectoryEtagCheck::start()
{
    auto *job = new RequestEtagJob(_account, _remoteFolder + _path, this);
    connect(job, &RequestEtagJob::finishedWithResult, this, [this](const HttpResult<QByteArray> &result) {
        // A reply that stopped being readable still counts as success with what it had: only a
        // whole ETag is any use here.
        if (!result || result->isEmpty()) {
            qCInfo(lcDirectoryEtag) << "no ETag for" << LoggablePath::of(_path);
            report({});
            return;
        }
        listFolder(*result);
    });
    _etagJob = job;
    job->start();
}

void DirectoryEtagCheck::listFolder(const QByteArray &etagBefore)
{
    _etagBefore = etagBefore;
    auto *job = new DiscoverySingleDirectoryJob(_account, _path, _remoteFolder, {}, this);
    connect(job, &DiscoverySingleDirectoryJob::etag, this, [this](const QByteArray &etag) { _listedEtag = etag; });
    // A name the listing refuses has no record, so the folder would not match anyway; kept apart
    // because the listing leaves such entries out of its results.
    connect(job, &DiscoverySingleDirectoryJob::itemDiscovered, this, [this] { _unusableEntry = true; });
    connect(job, &DiscoverySingleDirectoryJob::finished, this,
        [this, job](const HttpResult<QList<RemoteInfo>> &result) {
            if (!result) {
                qCInfo(lcDirectoryEtag) << "could not list" << LoggablePath::of(_path) << result.error().code;
                report({});
                return;
            }
            // The listing job goes only once this signal has returned.
            compare(*result, job->ownModtime());
        });
    _listingJob = job;
    job->start();
}

void DirectoryEtagCheck::compare(const QList<RemoteInfo> &entries, qint64 modtime)
{
    if (_unusableEntry || _listedEtag != _etagBefore) {
        qCInfo(lcDirectoryEtag) << LoggablePath::of(_path) << "changed while it was read";
        report({});
        return;
    }
    QList<SyncJournalFileRecord> records;
    const bool read = _journal->listFilesInPath(
        _path.toUtf8(), [&records](const SyncJournalFileRecord &record) { records.append(record); });
    if (!read || !listingMatchesRecords(entries, records)) {
        qCInfo(lcDirectoryEtag) << "the server holds more or other than the records of" << LoggablePath::of(_path);
        report({});
        return;
    }
    report(_etagBefore, modtime);
}

void DirectoryEtagCheck::report(const QByteArray &etag, qint64 modtime)
{
    if (_done)
        return;
    _done = true;
    Q_EMIT finished(etag, modtime);
}

void DirectoryEtagCheck::abort()
{
    _done = true;
    if (_etagJob) {
        disconnect(_etagJob, nullptr, this, nullptr);
        if (_etagJob->reply())
            _etagJob->reply()->abort();
    }
    if (_listingJob) {
        disconnect(_listingJob, nullptr, this, nullptr);
        _listingJob->abort();
    }
}

} // namespace TLN
