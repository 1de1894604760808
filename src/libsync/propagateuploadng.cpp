#include "propagateuploadng.h"

#include "account.h"
#include "asserts.h"
#include "capabilities.h"
#include "checkeduploaddevice.h"
#include "checksums.h"
#include "deletejob.h"
#include "filesystem.h"
#include "movejob.h"
#include "networkjobs.h"
#include "propagatorreply.h"
#include "syncjournaldb.h"
#include "uploadcontentcheck.h"
#include "uploadprotocolhelpers.h"
#include "utility.h"

#include <QDir>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace TLN {

Q_LOGGING_CATEGORY(lcPropagateUploadNG, "corvath.sync.propagator.upload.ng", QtInfoMsg)

PropagateUploadFileNG::PropagateUploadFileNG(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateUploadFileCommon(propagator, item)
{ }

QString PropagateUploadFileNG::chunkName(qint64 chunk)
{
    return QStringLiteral("%1").arg(chunk, 5, 10, QLatin1Char('0'));
}

qint64 PropagateUploadFileNG::nudgedChunkSize(
    qint64 currentSize, qint64 chunkBytes, qint64 elapsedMs, qint64 targetMs, qint64 minSize, qint64 maxSize)
{
    const qint64 t = std::max<qint64>(elapsedMs, 0) + 1;
    const qint64 predicted = chunkBytes * targetMs / t;
    const qint64 target = currentSize / 2 + predicted / 2;
    // The lower bound wins when the configured range is inverted.
    return std::max(std::min(target, maxSize), minSize);
}

qint64 PropagateUploadFileNG::raisedChunkSizeCeiling(qint64 ceiling, qint64 chunkBytes)
{
    if (chunkBytes < ceiling)
        return ceiling;
    const qint64 step = std::max<qint64>(ceiling / 4, 1);
    return ceiling > std::numeric_limits<qint64>::max() - step ? std::numeric_limits<qint64>::max() : ceiling + step;
}

QUrl PropagateUploadFileNG::uploadFolderUrl() const
{
    const auto account = propagator()->account();
    return Utility::concatUrlPath(account->url(),
        QStringLiteral("remote.php/dav/uploads/") + account->davUser() + QLatin1Char('/')
            + QString::number(_uploadTransferId));
}

QUrl PropagateUploadFileNG::chunkUrl(qint64 chunk) const
{
    return Utility::concatUrlPath(uploadFolderUrl(), chunkName(chunk));
}

QByteArray PropagateUploadFileNG::destinationHeaderValue() const
{
    const auto p = propagator();
    return (Utility::trailingSlashPath(p->account()->davUrl().toString())
        + Utility::noLeadingSlashPath(p->fullRemotePath(_fileToUpload._file)))
        .toUtf8();
}

QString PropagateUploadFileNG::destinationPath() const
{
    const auto p = propagator();
    return QDir::cleanPath(p->account()->davUrl().path() + p->fullRemotePath(_fileToUpload._file));
}

void PropagateUploadFileNG::doStartUpload()
{
    auto p = propagator();
    p->_activeJobList.append(this);

    const SyncJournalDb::UploadInfo progressInfo = p->_journal->getUploadInfo(_item->_file);
    if (_item->_modtime <= 0)
        qCWarning(lcPropagateUploadNG) << "invalid modified time" << _item->loggablePath() << _item->_modtime;

    const bool sameFile = progressInfo._valid && progressInfo._transferid != 0
        && progressInfo._modtime == _item->_modtime && progressInfo._size == _item->_size;
    // Chunks of an earlier version of the file must never end up in this one: besides size and
    // modification time the checksum of the part sent has to match, or the content checksum
    // whenever both sides know one. A checksum still to be computed ("<type>:") names no content.
    if (sameFile && !progressInfo._sentChecksum.isEmpty()) {
        _uploadTransferId = progressInfo._transferid;
        resumeIfSentPartUnchanged(progressInfo);
        return;
    }
    // The transfer began on the file as it is now, but none of its chunks went through whole:
    // its upload folder goes on, with none of what it holds.
    if (sameFile && UploadProtocol::vouchesForNoBytes(progressInfo)) {
        _uploadTransferId = progressInfo._transferid;
        _reusableOnServer = 0;
        listUploadFolder();
        return;
    }
    const bool sameContent = progressInfo._contentChecksum.isEmpty() || _item->_checksumHeader.isEmpty()
        || progressInfo._contentChecksum == _item->_checksumHeader;
    if (sameFile && sameContent) {
        _uploadTransferId = progressInfo._transferid;
        listUploadFolder();
        return;
    }
    if (progressInfo._valid && progressInfo._transferid != 0) {
        qCInfo(lcPropagateUploadNG) << "The file changed since its last upload attempt, starting over"
                                    << _item->loggablePath();
        _uploadTransferId = progressInfo._transferid;
        deleteStaleUploadFolder();
    }
    startNewUpload();
}

void PropagateUploadFileNG::resumeIfSentPartUnchanged(const SyncJournalDb::UploadInfo &info)
{
    const std::shared_ptr<UploadContentCheck> check = contentCheck();
    const qint64 sentSize = info._sentSize;
    auto startOver = [this] {
        qCInfo(lcPropagateUploadNG) << "The part of" << _item->loggablePath()
                                    << "sent before is not in the file any more, starting over";
        deleteStaleUploadFolder();
        startNewUpload();
    };
    if (!check || !check->hashes() || sentSize <= 0 || sentSize > _fileToUpload._size) {
        startOver();
        return;
    }
    // The check hashes the part as the first bytes of this upload: if they are what the server
    // holds, the chunks sent next continue that hash, and the file is read once.
    auto watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, check, info, startOver] {
        watcher->deleteLater();
        if (_aborting || propagator()->_abortRequested) {
            propagator()->_activeJobList.removeOne(this);
            return;
        }
        if (!watcher->result() || check->hashedUpTo() != info._sentSize
            || check->checksumSoFar() != info._sentChecksum) {
            startOver();
            return;
        }
        _reusableOnServer = info._sentSize;
        listUploadFolder();
    });
    watcher->setFuture(QtConcurrent::run([check, sentSize] { return check->hashFileUpTo(sentSize); }));
}

void PropagateUploadFileNG::listUploadFolder()
{
    auto job = new LsColJob(propagator()->account(), uploadFolderUrl());
    job->setParent(this);
    addNetworkJob(job);
    job->setProperties({ QByteArrayLiteral("resourcetype"), QByteArrayLiteral("getcontentlength") });
    connect(job, &LsColJob::directoryListingIterated, this, &PropagateUploadFileNG::slotPropfindIterate);
    connect(job, &LsColJob::finishedWithoutError, this, &PropagateUploadFileNG::slotPropfindFinished);
    connect(job, &LsColJob::finishedWithError, this, &PropagateUploadFileNG::slotPropfindFinishedWithError);
    job->start();
}

void PropagateUploadFileNG::deleteStaleUploadFolder()
{
    auto job = new DeleteJob(propagator()->account(), uploadFolderUrl(), {}, this);
    job->start();
}

void PropagateUploadFileNG::slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties)
{
    if (Utility::noTrailingSlashPath(name) == Utility::noTrailingSlashPath(uploadFolderUrl().path()))
        return;
    bool ok = false;
    const QString chunkText = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    const qint64 chunkId = chunkText.toLongLong(&ok);
    if (!ok)
        return;
    bool sizeOk = false;
    qint64 size = properties.value(QStringLiteral("getcontentlength")).toLongLong(&sizeOk);
    if (!sizeOk)
        size = 0;
    _chunksOnServer[chunkId] = ServerChunk { size, chunkText };
}

void PropagateUploadFileNG::slotPropfindFinished()
{
    auto job = qobject_cast<LsColJob *>(sender());
    slotJobDestroyed(job);
    auto p = propagator();
    p->_activeJobList.removeOne(this);

    _nextChunk = 1;
    _sent = 0;
    // Only the chunks within the part found unchanged hold bytes of this file.
    while (_chunksOnServer.contains(_nextChunk) && _sent + _chunksOnServer[_nextChunk].size <= _reusableOnServer) {
        _sent += _chunksOnServer.take(_nextChunk).size;
        ++_nextChunk;
    }

    if (_sent > _fileToUpload._size) {
        qCCritical(lcPropagateUploadNG).noquote() << "Inconsistency while resuming " + _item->loggablePath()
                + ": the size on the server (" + QString::number(_sent) + ") is bigger than the size of the file ("
                + QString::number(_fileToUpload._size) + ")";
        deleteStaleUploadFolder();
        _chunksOnServer.clear();
        p->_activeJobList.append(this);
        startNewUpload();
        return;
    }

    qCInfo(lcPropagateUploadNG).noquote() << "Resuming " + _item->loggablePath() + " from chunk "
            + QString::number(_nextChunk) + "; sent =" + QString::number(_sent);

    if (_chunksOnServer.isEmpty()) {
        startNextChunk();
        return;
    }

    qCInfo(lcPropagateUploadNG) << "To Delete" << _chunksOnServer.keys();
    p->_activeJobList.append(this);
    _chunkDeleteFailed = false;
    for (auto it = _chunksOnServer.cbegin(); it != _chunksOnServer.cend(); ++it) {
        auto deleteJob = new DeleteJob(p->account(), Utility::concatUrlPath(uploadFolderUrl(), it->name), {}, this);
        connect(deleteJob, &DeleteJob::finishedSignal, this, &PropagateUploadFileNG::slotDeleteJobFinished);
        addNetworkJob(deleteJob);
        deleteJob->start();
    }
    _chunksOnServer.clear();
}

void PropagateUploadFileNG::slotPropfindFinishedWithError()
{
    auto job = qobject_cast<LsColJob *>(sender());
    TLN_ASSERT(job);
    slotJobDestroyed(job);
    auto p = propagator();
    QNetworkReply *reply = job ? job->reply() : nullptr;
    const auto error = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    const int httpCode = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const auto status = itemStatusForNetworkError(error, httpCode, &p->_anotherSyncNeeded, QByteArray());
    _chunksOnServer.clear();
    if (status != SyncFileItem::FatalError) {
        // The folder is gone or unreadable: its chunks are of no use any more.
        startNewUpload();
        return;
    }
    _item->_requestId = job->requestId();
    p->_activeJobList.removeOne(this);
    failAndAbort(status, job->errorStringParsingBody());
}

void PropagateUploadFileNG::slotDeleteJobFinished()
{
    auto job = qobject_cast<DeleteJob *>(sender());
    TLN_ASSERT(job);
    if (!job)
        return;
    slotJobDestroyed(job);
    QNetworkReply *reply = job->reply();
    const auto error = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    if (error != QNetworkReply::NoError && error != QNetworkReply::ContentNotFoundError) {
        const int httpCode = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        const auto status = itemStatusForNetworkError(error, httpCode, nullptr, QByteArray());
        if (status == SyncFileItem::FatalError) {
            _item->_requestId = job->requestId();
            propagator()->_activeJobList.removeOne(this);
            failAndAbort(status, job->errorString());
            return;
        }
        qCWarning(lcPropagateUploadNG) << "DeleteJob errored out" << job->errorString() << job->reply()->url();
        _chunkDeleteFailed = true;
    }

    // Each DELETE leaves the list when it reports, so the ones still listed have yet to answer.
    const bool othersRunning = std::any_of(_jobs.cbegin(), _jobs.cend(),
        [](AbstractNetworkJob *other) { return qobject_cast<DeleteJob *>(other) != nullptr; });
    if (othersRunning)
        return;

    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (_chunkDeleteFailed) {
        p->_activeJobList.append(this);
        startNewUpload();
        return;
    }
    startNextChunk();
}

void PropagateUploadFileNG::startNewUpload()
{
    auto p = propagator();
    TLN_ASSERT(propagator()->_activeJobList.count(this) == 1);
    if (_item->_modtime <= 0)
        qCWarning(lcPropagateUploadNG) << "invalid modified time" << _item->loggablePath() << _item->_modtime;

    _uploadTransferId = uint(Utility::rand()) ^ uint(_item->_modtime) ^ (uint(_fileToUpload._size) << 16)
        ^ uint(qHash(_fileToUpload._file, 0));
    _sent = 0;
    _nextChunk = 1;
    p->reportProgress(*_item, 0);

    SyncJournalDb::UploadInfo info = UploadProtocol::uploadInfo(*_item, 0, _uploadTransferId);
    info._contentChecksum = _item->_checksumHeader;
    p->_journal->setUploadInfo(_item->_file, info);
    p->_journal->commit(QStringLiteral("Upload info"));

    QMap<QByteArray, QByteArray> headers;
    headers[QByteArrayLiteral("PL-Total-Length")] = QByteArray::number(_fileToUpload._size);
    headers[QByteArrayLiteral("Destination")] = destinationHeaderValue();
    auto job = new MkColJob(p->account(), uploadFolderUrl(), headers, this);
    connect(job, &MkColJob::finishedWithError, this, &PropagateUploadFileNG::slotMkColFinished);
    connect(job, &MkColJob::finishedWithoutError, this, &PropagateUploadFileNG::slotMkColFinished);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileNG::slotJobDestroyed);
    job->start();
}

void PropagateUploadFileNG::slotMkColFinished()
{
    auto job = qobject_cast<MkColJob *>(sender());
    TLN_ASSERT(job);
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (!job || _finished || _aborting)
        return;
    QNetworkReply *reply = job->reply();
    _item->_httpErrorCode = quint16(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    // A 405 says the folder is there already. Its name is this upload's own random transfer id,
    // so it is the folder of a first MKCOL whose answer got lost and that the network layer then
    // sent again. Should it hold other bytes after all, the MOVE's total length lets the server
    // refuse the assembly.
    if ((reply->error() == QNetworkReply::NoError && _item->_httpErrorCode == 201) || _item->_httpErrorCode == 405) {
        startNextChunk();
        return;
    }
    _item->_requestId = job->requestId();
    QByteArray body;
    const QString errorText = job->errorStringParsingBody(&body);
    const auto status = itemStatusForNetworkError(reply->error(), _item->_httpErrorCode, &p->_anotherSyncNeeded, body);
    failAndAbort(status == SyncFileItem::Success ? SyncFileItem::NormalError : status, errorText);
}

void PropagateUploadFileNG::startNextChunk()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    _chunkBytes = std::min(p->_chunkSize, _fileToUpload._size - _sent);
    if (_sent >= _fileToUpload._size) {
        finishUpload();
        return;
    }
    if (_chunkBytes <= 0) {
        // No chunk size that sends a byte: the file would be assembled from nothing.
        failAndAbort(SyncFileItem::NormalError,
            tr("The upload could not be split into chunks (chunk size %1)").arg(p->_chunkSize));
        return;
    }

    QString deviceError;
    auto device = openUploadDevice(_sent, _chunkBytes, false, &deviceError);
    if (!device) {
        failAndAbort(SyncFileItem::SoftError, deviceError);
        return;
    }
    CheckedUploadDevice *devicePtr = device.get();

    QMap<QByteArray, QByteArray> headers;
    headers[QByteArrayLiteral("PL-Chunk-Offset")] = QByteArray::number(_sent);
    headers[QByteArrayLiteral("Destination")] = destinationHeaderValue();
    _sent += _chunkBytes;

    // A process killed once the server took the chunk resumes from it only if the record
    // vouches for its bytes: the chunk is complete only after the record is on disk.
    if (contentCheck() && contentCheck()->hashes()) {
        device->holdLastByte();
        connect(
            devicePtr, &CheckedUploadDevice::lastByteHeld, this,
            [this, held = QPointer<CheckedUploadDevice>(devicePtr), end = _sent] {
                if (!held)
                    return;
                recordSentPart(end);
                held->releaseLastByte();
            },
            Qt::QueuedConnection);
    }

    auto job = new PUTFileJob(p->account(), chunkUrl(_nextChunk), std::move(device), headers, _nextChunk, this);
    job->setDirectUpload(true);
    addNetworkJob(job);
    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileNG::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileNG::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, devicePtr, &UploadDevice::slotJobUploadProgress);
    job->start();
    p->_activeJobList.append(this);
    ++_nextChunk;
}

void PropagateUploadFileNG::slotPutFinished()
{
    auto job = qobject_cast<PUTFileJob *>(sender());
    TLN_ASSERT(job);
    if (!job)
        return;
    slotJobDestroyed(job);
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (_finished)
        return;

    QNetworkReply *reply = job->reply();
    if (reply->error() != QNetworkReply::NoError) {
        const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Without an answer the connection dropped under the chunk; any answer is the server's.
        if (reply->error() == QNetworkReply::RemoteHostClosedError && httpCode == 0
            && resendCutChunk(job->msSinceStart()))
            return;
        _item->_httpErrorCode = quint16(httpCode);
        _item->_requestId = job->requestId();
        commonErrorHandling(job);
        return;
    }

    _cutsOfSmallestChunk = 0;
    nudgeChunkSizeAfterChunk(job->msSinceStart());

    const bool finished = _sent == _item->_size;

    if (failIfLocalFileChangedMidTransfer(finished))
        return;
    if (!finished) {
        // The file is still the one this transfer reads.
        if (_item->_hasBlacklistEntry) {
            p->_journal->wipeErrorBlacklistEntry(_item->_file);
            _item->_hasBlacklistEntry = false;
        }
        auto info = p->_journal->getUploadInfo(_item->_file);
        info._errorCount = 0;
        p->_journal->setUploadInfo(_item->_file, info);
        p->_journal->commit(QStringLiteral("Upload info"));
    }

    startNextChunk();
}

void PropagateUploadFileNG::nudgeChunkSizeAfterChunk(qint64 elapsedMs)
{
    auto p = propagator();
    const SyncOptions &options = p->syncOptions();
    const qint64 targetDuration = options._targetChunkUploadDuration;
    if (targetDuration <= 0)
        return;
    const qint64 t = elapsedMs + 1;
    const qint64 predicted = _chunkBytes * targetDuration / t;
    p->_chunkSizeCeiling = raisedChunkSizeCeiling(p->_chunkSizeCeiling, _chunkBytes);
    const qint64 nudged = nudgedChunkSize(
        p->_chunkSize, _chunkBytes, elapsedMs, targetDuration, options.minChunkSize(), options.maxChunkSize());
    p->_chunkSize = std::max(std::min(nudged, p->_chunkSizeCeiling), options.minChunkSize());
    qCInfo(lcPropagateUploadNG) << "Chunked upload of" << _chunkBytes << "bytes took" << t << "ms, desired is"
                                << targetDuration << "ms, expected good chunk size is" << predicted
                                << "bytes and nudged next chunk size to " << p->_chunkSize << "bytes";
}

bool PropagateUploadFileNG::resendCutChunk(qint64 elapsedMs)
{
    auto p = propagator();
    if (_aborting || p->_abortRequested)
        return false;
    const SyncOptions &options = p->syncOptions();
    const qint64 targetDuration = options._targetChunkUploadDuration;
    // A fixed chunk size would only be cut again: the item fails, and a later attempt resumes.
    if (targetDuration <= 0)
        return false;
    // The size of the chunk cut, which may be the smaller rest of the file, is what failed.
    const qint64 cutSize = std::min(p->_chunkSize, _chunkBytes);
    p->_chunkSize
        = nudgedChunkSize(cutSize, 0, elapsedMs, targetDuration, options.minChunkSize(), options.maxChunkSize());
    p->_chunkSizeCeiling = p->_chunkSize;
    qCInfo(lcPropagateUploadNG) << "Chunked upload of" << _chunkBytes << "bytes was cut after" << elapsedMs + 1
                                << "ms; nudged next chunk size to " << p->_chunkSize << "bytes";
    // A chunk that cannot get smaller is cut again by the same link: after a few such cuts in a
    // row the link carries nothing, and the upload fails as on any other error.
    if (p->_chunkSize >= _chunkBytes && ++_cutsOfSmallestChunk > maxCutsOfSmallestChunk)
        return false;
    // The chunk goes again under its number, from its offset; what the server kept of it is
    // replaced.
    _sent -= _chunkBytes;
    --_nextChunk;
    const std::shared_ptr<UploadContentCheck> check = contentCheck();
    if (!check || !check->hashes() || check->hashedUpTo() <= _sent) {
        startNextChunk();
        return true;
    }
    // The hash took bytes of the cut chunk that go once more now: it starts over from the file,
    // up to the chunk's offset, on a worker, so that the chunk does not wait for it on the link.
    p->_activeJobList.append(this);
    auto watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        propagator()->_activeJobList.removeOne(this);
        if (_aborting || propagator()->_abortRequested)
            return;
        startNextChunk();
    });
    watcher->setFuture(QtConcurrent::run([check, offset = _sent] { return check->hashFileUpTo(offset); }));
    return true;
}

void PropagateUploadFileNG::recordSentPart(qint64 end)
{
    // A hash that does not end where the chunk does vouches for nothing: the chunk then counts as
    // not sent, and a later run sends it again.
    const std::shared_ptr<UploadContentCheck> &check = contentCheck();
    if (!check || check->hashedUpTo() != end)
        return;
    const QByteArray checksum = check->checksumSoFar();
    auto journal = propagator()->_journal;
    SyncJournalDb::UploadInfo info = journal->getUploadInfo(_item->_file);
    if (checksum.isEmpty() || !info._valid || info._transferid != _uploadTransferId)
        return;
    info._sentSize = end;
    info._sentChecksum = checksum;
    journal->setUploadInfo(_item->_file, info);
    journal->commit(QStringLiteral("Upload info"));
}

void PropagateUploadFileNG::recordContentChecksum()
{
    auto journal = propagator()->_journal;
    SyncJournalDb::UploadInfo info = journal->getUploadInfo(_item->_file);
    const QByteArray header = _item->_checksumHeader;
    if (header.isEmpty() || !info._valid || info._transferid != _uploadTransferId || info._contentChecksum == header)
        return;
    info._contentChecksum = header;
    journal->setUploadInfo(_item->_file, info);
    journal->commit(QStringLiteral("Upload info"));
}

void PropagateUploadFileNG::slotUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0)
        return;
    propagator()->reportProgress(*_item, _sent + sent - total);
}

void PropagateUploadFileNG::finishUpload()
{
    TLN_ASSERT(_jobs.isEmpty());
    auto p = propagator();
    // The MOVE makes the server assemble the chunks as the file: they must hold all of it.
    if (_sent != _fileToUpload._size) {
        qCCritical(lcPropagateUploadNG) << "The chunks of" << _item->loggablePath() << "hold" << _sent << "bytes of"
                                        << _fileToUpload._size << "; not assembling them";
        failAndAbort(SyncFileItem::NormalError,
            tr("The chunks sent hold %1 of the %2 bytes of the file").arg(_sent).arg(_fileToUpload._size));
        return;
    }
    // The MOVE makes the server keep the chunks as the file: they must be the version announced.
    if (contentCheck() && !contentCheck()->verify()) {
        dropChangedUpload();
        return;
    }
    // Should the answer to the MOVE get lost, the next run tells by this checksum whether the
    // file on the server is this upload's.
    if (contentCheck() && contentCheck()->hashes())
        recordContentChecksum();
    _finished = true;

    QMap<QByteArray, QByteArray> headers = PropagateUploadFileCommon::headers();
    const QByteArray ifMatch = headers.take(QByteArrayLiteral("If-Match"));
    if (!ifMatch.isEmpty()) {
        headers[QByteArrayLiteral("If")]
            = "<" + MoveJob::encodedDestination(destinationPath()) + "> ([" + ifMatch + "])";
    }
    // On a MOVE the condition on a free name is the destination's: the assembled file must not
    // replace one another client made meanwhile.
    if (!headers.take(QByteArrayLiteral("If-None-Match")).isEmpty())
        headers[QByteArrayLiteral("Overwrite")] = QByteArrayLiteral("F");
    if (!_transmissionChecksumHeader.isEmpty()) {
        qCInfo(lcPropagateUploadNG) << destinationPath() << _transmissionChecksumHeader;
        headers[QByteArrayLiteral("PL-Checksum")] = _transmissionChecksumHeader;
    }
    headers[QByteArrayLiteral("PL-Total-Length")] = QByteArray::number(_fileToUpload._size);
    const QByteArray lockCondition = UploadProtocol::lockTokenCondition(p->account(), _fileToUpload._file, *_item);
    if (!lockCondition.isEmpty())
        headers[QByteArrayLiteral("If")] = lockCondition;

    auto job = new MoveJob(p->account(), Utility::concatUrlPath(uploadFolderUrl(), QStringLiteral(".file")),
        destinationPath(), headers, this);
    addNetworkJob(job);
    connect(job, &MoveJob::finishedSignal, this, &PropagateUploadFileNG::slotMoveJobFinished);
    p->_activeJobList.append(this);
    stretchTimeoutForSize(job, _fileToUpload._size);
    job->start();
}

void PropagateUploadFileNG::dropChangedUpload()
{
    auto p = propagator();
    p->_journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
    p->_journal->commit(QStringLiteral("Upload info"));
    // The item ends once the server let the chunks go, so that no later run finds them.
    auto job = new DeleteJob(p->account(), uploadFolderUrl(), {}, this);
    addNetworkJob(job);
    connect(job, &DeleteJob::finishedSignal, this, [this, job] {
        slotJobDestroyed(job);
        propagator()->_activeJobList.removeOne(this);
        failIfContentChanged(false);
    });
    p->_activeJobList.append(this);
    job->start();
}

void PropagateUploadFileNG::slotMoveJobFinished()
{
    auto job = qobject_cast<MoveJob *>(sender());
    TLN_ASSERT(job);
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (!job)
        return;
    slotJobDestroyed(job);
    if (_aborting)
        return;

    QNetworkReply *reply = job->reply();
    UploadProtocol::takeReplyDetails(*_item, job);

    if (reply->error() != QNetworkReply::NoError) {
        // When the connection closes before the answer, the network layer sends the MOVE once
        // more by itself. Had the server carried out the first one, the second finds the upload
        // folder gone (404) or the target no longer the version it was to replace (412).
        if (_item->_httpErrorCode == 404 || _item->_httpErrorCode == 412) {
            checkAssembledTarget(takeRequestFailure(job));
            return;
        }
        commonErrorHandling(job);
        return;
    }

    if (startPollIfAccepted(reply))
        return;

    if (_item->_httpErrorCode != 201 && _item->_httpErrorCode != 204) {
        failAndAbort(SyncFileItem::NormalError,
            tr("Unexpected return code from server (%1)").arg(QString::number(_item->_httpErrorCode)));
        return;
    }

    const QByteArray fileId = reply->rawHeader("PL-FileID");
    if (fileId.isEmpty()) {
        qCWarning(lcPropagateUploadNG) << "Server did not return a PL-FileID" << _item->loggablePath();
        failAndAbort(SyncFileItem::NormalError, tr("Missing File ID from server"));
        return;
    }
    UploadProtocol::takeFileId(*_item, fileId, lcPropagateUploadNG());
    UploadProtocol::takeRemotePermissions(*_item, reply->rawHeader("PL-Perm"));
    UploadProtocol::takeLockStateOfOtherVersion(p->_journal, *_item);

    _item->_etag = getEtagFromReply(reply);
    if (_item->_etag.isEmpty()) {
        qCWarning(lcPropagateUploadNG) << "Server did not return an ETAG" << _item->loggablePath();
        failAndAbort(SyncFileItem::NormalError, tr("Missing ETag from server"));
        return;
    }
    finalize();
}

QByteArray PropagateUploadFileNG::assembledChecksumHeader() const
{
    return _transmissionChecksumHeader.isEmpty() ? _item->_checksumHeader : _transmissionChecksumHeader;
}

bool PropagateUploadFileNG::holdsChecksum(const QByteArray &checksums, const QByteArray &header)
{
    QByteArray type;
    QByteArray checksum;
    if (!parseChecksumHeader(header, &type, &checksum) || type.isEmpty() || checksum.isEmpty())
        return false;
    for (const QByteArray &listed : checksums.simplified().split(' ')) {
        QByteArray listedType;
        QByteArray listedChecksum;
        if (parseChecksumHeader(listed, &listedType, &listedChecksum)
            && listedType.compare(type, Qt::CaseInsensitive) == 0
            && listedChecksum.compare(checksum, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void PropagateUploadFileNG::checkAssembledTarget(const RequestFailure &moveFailure)
{
    auto p = propagator();
    const QByteArray checksum = assembledChecksumHeader();
    // Without a checksum nothing tells this upload's bytes from another version of the same size.
    if (checksum.isEmpty()) {
        commonErrorHandling(moveFailure);
        return;
    }
    auto job = new PropfindJob(p->account(), p->fullRemotePath(_fileToUpload._file), this);
    job->setProperties({ "getcontentlength", "getetag", QByteArray(DavNamespace::Pl) + ":id",
        QByteArray(DavNamespace::Pl) + ":permissions", QByteArray(DavNamespace::Pl) + ":checksums" });
    addNetworkJob(job);
    connect(job, &PropfindJob::result, this, [this, job, moveFailure, checksum](const QVariantMap &values) {
        slotJobDestroyed(job);
        propagator()->_activeJobList.removeOne(this);
        if (_aborting)
            return;
        bool sizeOk = false;
        const qint64 size = values.value(QStringLiteral("getcontentlength")).toLongLong(&sizeOk);
        const QByteArray etag = Utility::normalizeEtag(values.value(QStringLiteral("getetag")).toString().toUtf8());
        const QByteArray fileId = values.value(QStringLiteral("id")).toString().toUtf8();
        if (!sizeOk || size != _fileToUpload._size || etag.isEmpty() || fileId.isEmpty()
            || !holdsChecksum(values.value(QStringLiteral("checksums")).toString().toUtf8(), checksum)) {
            commonErrorHandling(moveFailure);
            return;
        }
        qCInfo(lcPropagateUploadNG) << "The MOVE of" << _item->loggablePath() << "was answered with"
                                    << _item->_httpErrorCode << "but the server holds the upload:" << etag;
        _item->_httpErrorCode = 201;
        _item->_errorString.clear();
        UploadProtocol::takeFileId(*_item, fileId, lcPropagateUploadNG());
        UploadProtocol::takeRemotePermissions(*_item, values.value(QStringLiteral("permissions")).toString().toUtf8());
        UploadProtocol::takeLockStateOfOtherVersion(propagator()->_journal, *_item);
        _item->_etag = etag;
        finalize();
    });
    connect(job, &PropfindJob::finishedWithError, this, [this, job, moveFailure] {
        slotJobDestroyed(job);
        propagator()->_activeJobList.removeOne(this);
        if (!_aborting)
            commonErrorHandling(moveFailure);
    });
    p->_activeJobList.append(this);
    job->start();
}

void PropagateUploadFileNG::abort(AbortType abortType)
{
    abortRunningJobs(abortType, [abortType](AbstractNetworkJob *job) {
        // The server may already be assembling the file: let it finish.
        return abortType != AbortType::Asynchronous || !qobject_cast<MoveJob *>(job);
    });
}

} // namespace TLN
