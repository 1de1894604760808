#include "propagateuploadv1.h"

#include "account.h"
#include "asserts.h"
#include "capabilities.h"
#include "checkeduploaddevice.h"
#include "deletejob.h"
#include "filesystem.h"
#include "propagatorreply.h"
#include "syncjournaldb.h"
#include "uploadprotocolhelpers.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>

#include <algorithm>
#include <cmath>
#include <utility>

namespace TLN {

Q_LOGGING_CATEGORY(lcPropagateUploadV1, "corvath.sync.propagator.upload.v1", QtInfoMsg)

namespace {
// The first server version that takes chunks of one file in any order.
constexpr int ParallelChunksServerVersion = 0x080003;
} // namespace

PropagateUploadFileV1::PropagateUploadFileV1(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateUploadFileCommon(propagator, item)
{ }

QString PropagateUploadFileV1::chunkPath(const QString &file, uint remoteTransferId, int chunkTotal, int index)
{
    return file + QStringLiteral("-chunking-%1-%2-%3").arg(remoteTransferId).arg(chunkTotal).arg(index);
}

qint64 PropagateUploadFileV1::chunkSizeOf(const PellionPropagator &propagator)
{
    // A size below one byte would make the chunk count meaningless.
    return std::max<qint64>(propagator.syncOptions()._initialChunkSize, 1);
}

qint64 PropagateUploadFileV1::chunkSize() const
{
    return chunkSizeOf(*propagator());
}

void PropagateUploadFileV1::addLengthHeaders(QMap<QByteArray, QByteArray> &headers, qint64 fileSize, qint64 chunkSize)
{
    headers[QByteArrayLiteral("PL-Total-Length")] = QByteArray::number(fileSize);
    headers[QByteArrayLiteral("PL-Chunk-Size")] = QByteArray::number(chunkSize);
}

void PropagateUploadFileV1::doStartUpload()
{
    auto p = propagator();
    _chunkTotal = int(std::ceil(double(_fileToUpload._size) / double(chunkSize())));
    _firstChunk = 0;
    if (_item->_modtime <= 0)
        qCWarning(lcPropagateUploadV1) << "invalid modified time" << _item->loggablePath() << _item->_modtime;
    _uploadTransferId = uint(Utility::rand()) ^ uint(_item->_modtime) ^ (uint(_fileToUpload._size) << 16);

    switch (takeRecordAhead()) {
    case RecordAhead::Durable:
        _holdsRecordOfUnsentBytes = true;
        // Its record went to disk with an earlier upload's: nothing to wait for.
        startFirstChunk();
        return;
    case RecordAhead::Pending:
        _holdsRecordOfUnsentBytes = true;
        // The commit that takes its record is on its way; waiting for it costs no commit more.
        p->_activeJobList.append(this);
        p->commitJournalThen(this, [this] {
            propagator()->_activeJobList.removeOne(this);
            startFirstChunk();
        });
        return;
    case RecordAhead::None:
        break;
    }

    const SyncJournalDb::UploadInfo progressInfo = p->_journal->getUploadInfo(_item->_file);
    const bool sameChecksum = progressInfo._contentChecksum == _item->_checksumHeader
        || progressInfo._contentChecksum.isEmpty() || _item->_checksumHeader.isEmpty();
    if (progressInfo._valid && progressInfo._transferid != 0 && progressInfo._modtime == _item->_modtime
        && progressInfo._size == _item->_size && sameChecksum) {
        _firstChunk = progressInfo._chunk;
        _uploadTransferId = progressInfo._transferid;
        qCInfo(lcPropagateUploadV1).noquote()
            << _item->loggablePath() + QStringLiteral(": Resuming from chunk ") + QString::number(_firstChunk);
    } else if (_chunkTotal <= 1 && !_item->_checksumHeader.isEmpty()) {
        // On disk before the bytes leave: should the answer get lost, the next run recognises
        // the server's copy as this upload. The upload keeps its place among the active jobs
        // while it waits for the commit it shares with the uploads starting along with it, and
        // with the records of the small files after it, written ahead so that they need none.
        writeRecordsAhead();
        p->_journal->setUploadInfo(_item->_file, UploadProtocol::uploadInfo(*_item, 0, 0));
        _holdsRecordOfUnsentBytes = true;
        p->_activeJobList.append(this);
        p->commitJournalThen(this, [this] {
            propagator()->_activeJobList.removeOne(this);
            startFirstChunk();
        });
        return;
    }
    startFirstChunk();
}

void PropagateUploadFileV1::startFirstChunk()
{
    auto p = propagator();
    if (p->_abortRequested && _holdsRecordOfUnsentBytes) {
        // Stopped while its record went to disk: nothing of it left, and the record must not
        // stand for a transfer in a later run.
        p->_journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
        p->commitJournalSoon();
        _holdsRecordOfUnsentBytes = false;
        return;
    }
    _holdsRecordOfUnsentBytes = false;
    _chunksStarted = 0;
    propagator()->reportProgress(*_item, 0);
    startNextChunk();
}

bool PropagateUploadFileV1::parallelChunksAllowed() const
{
    auto p = propagator();
    if (p->account()->capabilities().chunkingParallelUploadDisabled())
        return false;
    const QByteArray env = qgetenv("PELLION_PARALLEL_CHUNK");
    if (!env.isEmpty())
        return env != "false" && env != "0";
    return p->account()->serverVersionInt() >= ParallelChunksServerVersion;
}

void PropagateUploadFileV1::startNextChunk()
{
    auto p = propagator();
    if (p->_abortRequested || _aborting)
        return;

    if (!_jobs.isEmpty() && _chunksStarted + _firstChunk >= _chunkTotal - 1) {
        // The chunk that may be the last waits until every other chunk has arrived.
        return;
    }

    QMap<QByteArray, QByteArray> requestHeaders = headers();
    addLengthHeaders(requestHeaders, _fileToUpload._size, chunkSize());
    const QByteArray lockCondition = UploadProtocol::lockTokenCondition(p->account(), _fileToUpload._file, *_item);
    if (!lockCondition.isEmpty())
        requestHeaders[QByteArrayLiteral("If")] = lockCondition;

    QString path = _fileToUpload._file;
    qint64 chunkStart = 0;
    qint64 currentChunkSize = _fileToUpload._size;
    bool isFinalChunk = false;
    if (_chunkTotal > 1) {
        const int sendingChunk = (_chunksStarted + _firstChunk) % _chunkTotal;
        const uint remoteTransferId = _uploadTransferId ^ uint(chunkSize());
        qCInfo(lcPropagateUploadV1) << _item->loggablePath() << "Upload chunk" << sendingChunk << "of" << _chunkTotal
                                    << "transferid(remote)=" << remoteTransferId;
        path = chunkPath(path, remoteTransferId, _chunkTotal, sendingChunk);
        requestHeaders[QByteArrayLiteral("PL-Chunked")] = QByteArrayLiteral("1");
        chunkStart = chunkSize() * qint64(sendingChunk);
        currentChunkSize = chunkSize();
        if (sendingChunk == _chunkTotal - 1) {
            currentChunkSize = _fileToUpload._size % chunkSize();
            if (currentChunkSize == 0)
                currentChunkSize = chunkSize();
            isFinalChunk = true;
        }
    } else {
        isFinalChunk = true;
    }

    if (isFinalChunk && !_transmissionChecksumHeader.isEmpty()) {
        qCInfo(lcPropagateUploadV1) << p->fullRemotePath(path) << _transmissionChecksumHeader;
        requestHeaders[QByteArrayLiteral("PL-Checksum")] = _transmissionChecksumHeader;
    }

    // A chunk of the closing round may be the one that completes the file on the server.
    const bool lastStep = _chunkTotal <= 1 || _chunksStarted + _firstChunk >= _chunkTotal - 1;
    QString deviceError;
    auto device = openUploadDevice(chunkStart, currentChunkSize, lastStep, &deviceError);
    if (!device) {
        failAndAbort(SyncFileItem::SoftError, deviceError);
        return;
    }
    UploadDevice *devicePtr = device.get();

    auto job = new PUTFileJob(
        p->account(), p->fullRemotePath(path), std::move(device), requestHeaders, _chunksStarted, this);
    job->setDirectUpload(_chunkTotal <= 1); // parallel chunks share one content check: not from many threads
    addNetworkJob(job);
    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileV1::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileV1::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, devicePtr, &UploadDevice::slotJobUploadProgress);
    if (isFinalChunk)
        stretchTimeoutForSize(job, _fileToUpload._size);
    job->start();
    p->_activeJobList.append(this);
    ++_chunksStarted;

    // The settings are read only when there is a chunk left to run beside this one.
    const bool parallel = _firstChunk + _chunksStarted < _chunkTotal - 1 && parallelChunksAllowed();
    if (parallel) {
        if (p->_activeJobList.count() < p->maximumActiveTransferJob() && _chunksStarted < _chunkTotal)
            startNextChunk();
        if (_chunksStarted >= _chunkTotal)
            p->scheduleNextJob();
    } else {
        p->scheduleNextJob();
    }
}

void PropagateUploadFileV1::slotPutFinished()
{
    auto job = qobject_cast<PUTFileJob *>(sender());
    TLN_ASSERT(job);
    if (!job)
        return;
    slotJobDestroyed(job);
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (!_unassembledError.isEmpty()) {
        // The server keeps chunks as files: the last of them to answer starts their removal.
        if (!putsRunning())
            removeChunksFromServer();
        return;
    }
    if (_finished || _aborting)
        return;

    QNetworkReply *reply = job->reply();
    UploadProtocol::takeReplyDetails(*_item, job);

    if (reply->error() != QNetworkReply::NoError) {
        if (failIfContentChanged(false))
            return;
        commonErrorHandling(job);
        return;
    }

    if (_item->_httpErrorCode == 202) {
        // Answers to chunks still under way must leave the item to the poll.
        _finished = true;
        startPollIfAccepted(reply);
        return;
    }

    const QByteArray etag = getEtagFromReply(reply);
    const bool finished = !etag.isEmpty();
    if (finished && !mayCompleteFile(job->_chunk)) {
        // A plain WebDAV server answers every PUT with an ETag: the file it names is the chunk.
        const int index = (job->_chunk + _firstChunk) % _chunkTotal;
        failUnassembled(tr("The server did not assemble the file from its chunks: it answered chunk %1 of %2 as "
                           "a complete file")
                            .arg(index + 1)
                            .arg(_chunkTotal));
        return;
    }

    // A finished upload is checked by finalize(), with one look at the file.
    if (!finished && failIfLocalFileChangedMidTransfer(false))
        return;

    if (!finished) {
        if (_chunksStarted >= _chunkTotal) {
            if (!_jobs.isEmpty())
                return;
            const QString error = tr("The server did not acknowledge the last chunk. (No e-tag was present)");
            // Nothing says the server joined the chunks: it may keep each of them as a file.
            if (_chunkTotal > 1)
                failUnassembled(error);
            else
                done(SyncFileItem::NormalError, error);
            return;
        }
        if (_item->_hasBlacklistEntry) {
            p->_journal->wipeErrorBlacklistEntry(_item->_file);
            _item->_hasBlacklistEntry = false;
        }

        // The first chunk whose arrival is not yet confirmed.
        int currentChunk = job->_chunk;
        for (AbstractNetworkJob *other : std::as_const(_jobs)) {
            if (auto put = qobject_cast<PUTFileJob *>(other))
                currentChunk = std::min(currentChunk, put->_chunk - 1);
        }
        const int resumeChunk = _chunkTotal > 0 ? (currentChunk + _firstChunk + 1) % _chunkTotal : 0;
        p->_journal->setUploadInfo(_item->_file, UploadProtocol::uploadInfo(*_item, resumeChunk, _uploadTransferId));
        p->_journal->commit(QStringLiteral("Upload info"));
        startNextChunk();
        return;
    }

    _finished = true;
    UploadProtocol::takeFileId(*_item, reply->rawHeader("PL-FileID"), lcPropagateUploadV1());
    UploadProtocol::takeRemotePermissions(*_item, reply->rawHeader("PL-Perm"));
    UploadProtocol::takeLockStateOfOtherVersion(p->_journal, *_item);
    _item->_etag = etag;
    if (reply->rawHeader("X-PL-MTime") != "accepted")
        qCWarning(lcPropagateUploadV1) << "Server does not support X-PL-MTime" << reply->rawHeader("X-PL-MTime");
    finalize();
}

bool PropagateUploadFileV1::mayCompleteFile(int ordinal) const
{
    return _chunkTotal <= 1 || ordinal + _firstChunk >= _chunkTotal - 1;
}

bool PropagateUploadFileV1::putsRunning() const
{
    return std::any_of(_jobs.cbegin(), _jobs.cend(),
        [](AbstractNetworkJob *job) { return qobject_cast<PUTFileJob *>(job) != nullptr; });
}

void PropagateUploadFileV1::failUnassembled(const QString &error)
{
    qCWarning(lcPropagateUploadV1) << _item->loggablePath() << error;
    _finished = true;
    _unassembledError = error;
    auto p = propagator();
    p->_journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
    p->_journal->commit(QStringLiteral("Upload info"));
    if (!putsRunning())
        removeChunksFromServer();
}

void PropagateUploadFileV1::removeChunksFromServer()
{
    auto p = propagator();
    // The chunks of this attempt; after a resume, those the earlier attempts sent as well.
    const int count = _firstChunk == 0 ? std::min(_chunksStarted, _chunkTotal) : _chunkTotal;
    const uint remoteTransferId = _uploadTransferId ^ uint(chunkSize());
    if (count <= 0) {
        done(SyncFileItem::NormalError, _unassembledError);
        return;
    }
    p->_activeJobList.append(this);
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        const int index = (ordinal + _firstChunk) % _chunkTotal;
        auto job = new DeleteJob(p->account(),
            p->fullRemotePath(chunkPath(_fileToUpload._file, remoteTransferId, _chunkTotal, index)), {}, this);
        job->setSkipTrashbin(true);
        connect(job, &DeleteJob::finishedSignal, this, &PropagateUploadFileV1::slotChunkRemoved);
        addNetworkJob(job);
        job->start();
    }
}

void PropagateUploadFileV1::slotChunkRemoved()
{
    auto job = qobject_cast<DeleteJob *>(sender());
    TLN_ASSERT(job);
    if (!job)
        return;
    slotJobDestroyed(job);
    QNetworkReply *reply = job->reply();
    if (reply && reply->error() != QNetworkReply::NoError && reply->error() != QNetworkReply::ContentNotFoundError)
        qCWarning(lcPropagateUploadV1) << "Could not remove the chunk" << reply->url() << job->errorString();
    const bool othersRunning = std::any_of(_jobs.cbegin(), _jobs.cend(),
        [](AbstractNetworkJob *other) { return qobject_cast<DeleteJob *>(other) != nullptr; });
    if (othersRunning)
        return;
    propagator()->_activeJobList.removeOne(this);
    done(SyncFileItem::NormalError, _unassembledError);
}

void PropagateUploadFileV1::slotUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0)
        return;
    auto job = qobject_cast<PUTFileJob *>(sender());
    int progressChunk = _firstChunk + _chunksStarted - 1;
    if (progressChunk >= _chunkTotal)
        progressChunk = _chunksStarted - 1;
    qint64 amount = qint64(progressChunk) * chunkSize();
    if (job)
        job->setProperty("byteWritten", sent);
    if (_jobs.count() > 1) {
        amount -= qint64(_jobs.count() - 1) * chunkSize();
        for (AbstractNetworkJob *other : std::as_const(_jobs))
            amount += other->property("byteWritten").toULongLong();
    } else {
        amount += sent;
    }
    propagator()->reportProgress(*_item, amount);
}

void PropagateUploadFileV1::abort(AbortType abortType)
{
    abortRunningJobs(abortType, [this, abortType](AbstractNetworkJob *job) {
        if (abortType != AbortType::Asynchronous || _chunkTotal <= 0
            || (_chunksStarted + _firstChunk) % _chunkTotal != 0) {
            return true;
        }
        // The last chunk is on its way and fully sent: the server is completing the file.
        auto put = qobject_cast<PUTFileJob *>(job);
        return !(put && put->device() && put->device()->atEnd());
    });
}

} // namespace TLN
