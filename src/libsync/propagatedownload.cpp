#include "propagatedownload.h"
#include "loggablepath.h"
#include "propagatedownloadencrypted.h"
#include "requesttargetlookup.h"

#include "accessmanager.h"
#include "account.h"
#include "asserts.h"
#include "bandwidthmanager.h"
#include "capabilities.h"
#include "checksums.h"
#include "directbodysink.h"
#include "directreply.h"
#include "downloadrecordsahead.h"
#include "durablewrites.h"
#include "filesystem.h"
#include "lowsync_vio_local_win.h"
#include "networkjobs.h"
#include "propagatorreply.h"
#include "requesttargetpolicy.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QFileDevice>
#include <QFileInfo>
#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <filesystem>

Q_LOGGING_CATEGORY(lcGetJob, "corvath.sync.networkjob.get", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateDownload, "corvath.sync.propagator.download", QtInfoMsg)

namespace TLN {

using namespace LowSyncEnums;

namespace {
// The reply buffers at most this much and is read in small blocks, so that the bandwidth
// manager's quota and choke flags take effect between reads. A body the transport's worker
// writes to the file itself never passes through these buffers.
constexpr qint64 ReplyReadBufferSize = 16384;
constexpr qint64 MaxReadSize = 8192;

/// Whether the body of `reply` reaches the reader still in a content coding: the network layer
/// undoes the codings it asks for itself (when the request names none of its own), and the
/// direct transport asks for none and undoes nothing. Such bytes are not the file's content.
bool bodyStaysEncoded(const QNetworkReply &reply)
{
    const QByteArray coding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    if (coding.isEmpty() || coding == "identity")
        return false;
    if (qobject_cast<const DirectReply *>(&reply) || reply.request().hasRawHeader("Accept-Encoding"))
        return true;
    static const QByteArrayList decodedByTheNetworkLayer { "gzip", "deflate", "br", "zstd" };
    return !decodedByTheNetworkLayer.contains(coding);
}

/// What GETFileJob::slotMetaDataChanged() takes as it is, for the transport's worker to check a
/// head against before it writes the body straight into the file.
struct BodyExpectations
{
    qint64 resumeStart = 0;
    QByteArray etag;
    qint64 contentLength = -1;
    /// The most the body may be; -1 for no bound.
    qint64 maxLength = -1;
    bool ignoresEtag = false;
};

/// The value of the header `name`, empty when there is none; false when there are several (the
/// reply joins them into one value, which the check would have to see as its reader sees it).
bool singleHeader(const DirectHttpCodec::ResponseHead &head, const char *name, QByteArray *value)
{
    bool found = false;
    value->clear();
    for (const auto &header : head.headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (found)
            return false;
        found = true;
        *value = header.second;
    }
    return true;
}

/// Whether slotMetaDataChanged() will take the answer with `head` as it is: the status that fits
/// the request, an ETag that is there and the expected one, the expected length and a range that
/// starts where the partial file ends. Stricter where that is simpler: whatever this refuses
/// goes by the reply, where the job checks it as it always did.
bool bodyMayGoStraightToFile(const DirectHttpCodec::ResponseHead &head, const BodyExpectations &expected)
{
    if (!(head.status == 200 && expected.resumeStart == 0) && !(head.status == 206 && expected.resumeStart > 0))
        return false;
    QByteArray etag;
    QByteArray plEtag;
    QByteArray length;
    QByteArray range;
    if (!singleHeader(head, "ETag", &etag) || !singleHeader(head, "PL-ETag", &plEtag)
        || !singleHeader(head, "Content-Length", &length) || !singleHeader(head, "Content-Range", &range)) {
        return false;
    }
    QByteArray coding;
    if (!singleHeader(head, "Content-Encoding", &coding)
        || (!coding.trimmed().isEmpty() && coding.trimmed().compare("identity", Qt::CaseInsensitive) != 0)) {
        return false;
    }
    if (!expected.ignoresEtag) {
        const QByteArray parsedPlEtag = parseEtag(plEtag.constData());
        const QByteArray got = parsedPlEtag.isEmpty() ? parseEtag(etag.constData()) : parsedPlEtag;
        if (got.isEmpty() || (!expected.etag.isEmpty() && got != expected.etag))
            return false;
    }
    if (!length.isEmpty()) {
        bool ok = false;
        const qint64 size = length.trimmed().toLongLong(&ok);
        if (!ok || size != head.contentLength || (expected.contentLength != -1 && size != expected.contentLength)
            || (expected.maxLength != -1 && size > expected.maxLength)) {
            return false;
        }
    }
    qint64 start = 0;
    if (!range.isEmpty()) {
        // Only the plain form "bytes <first>-...".
        const QByteArray prefix = QByteArrayLiteral("bytes ");
        if (!range.startsWith(prefix))
            return false;
        const qsizetype dash = range.indexOf('-', prefix.size());
        bool ok = false;
        start = dash > prefix.size() ? range.mid(prefix.size(), dash - prefix.size()).toLongLong(&ok) : -1;
        if (!ok || !std::all_of(range.cbegin() + prefix.size(), range.cbegin() + dash, [](char c) {
                return c >= '0' && c <= '9';
            })) {
            return false;
        }
    } else if (expected.resumeStart > 0) {
        return false;
    }
    return start == expected.resumeStart;
}
} // namespace

bool downloadBodyMayGoStraightToFile(const DirectHttpCodec::ResponseHead &head)
{
    return bodyMayGoStraightToFile(head, BodyExpectations());
}

GETFileJob::GETFileJob(AccountPtr account, const QString &path, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
{ }

GETFileJob::GETFileJob(AccountPtr account, const QUrl &url, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, QString::fromUtf8(url.toEncoded()), parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
    , _directDownloadUrl(url)
{ }

GETFileJob::~GETFileJob()
{
    unregisterFromBandwidthManager();
}

void GETFileJob::start()
{
    // A direct-download URL is the server's choice: its host name is looked up first, so that
    // it cannot lead the download to a service of this computer.
    if (!_directDownloadUrl.isEmpty() && !_directDownloadTarget
        && RequestTargetLookup::isNeeded(account()->url(), _directDownloadUrl)) {
        auto lookup = new RequestTargetLookup(account()->url(), _directDownloadUrl, this);
        connect(lookup, &RequestTargetLookup::finished, this, [this, lookup](RequestTargetPolicy::Verdict verdict) {
            lookup->deleteLater();
            _directDownloadTarget = verdict;
            start();
        });
        lookup->start();
        return;
    }

    if (_resumeStart > 0) {
        _headers["Range"] = "bytes=" + QByteArray::number(_resumeStart) + '-';
        _headers["Accept-Ranges"] = "bytes";
        qCDebug(lcGetJob) << "Retry with range " << _headers["Range"];
    }

    QNetworkRequest req;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        req.setRawHeader(it.key(), it.value());
    // Long downloads must not hold back the small requests of the same run.
    req.setPriority(QNetworkRequest::LowPriority);
    req.setAttribute(AccessManager::DirectTransferAttribute, true);
    _sink = makeBodySink();
    if (_sink)
        req.setAttribute(DirectReply::BodySinkAttribute, QVariant::fromValue(_sink));

    // Credentials never leave for a host other than the account's: the access manager drops
    // them for foreign origins, which covers server-given direct-download URLs.
    if (_directDownloadUrl.isEmpty())
        sendRequest("GET", makeDavUrl(path()), req);
    else {
        if (_directDownloadTarget)
            req.setAttribute(AccessManager::ResolvedTargetVerdictAttribute, int(*_directDownloadTarget));
        sendRequest("GET", _directDownloadUrl, req);
    }

    qCDebug(lcGetJob) << _bandwidthManager.data() << _bandwidthChoked << _bandwidthLimited;
    if (_bandwidthManager)
        _bandwidthManager->registerDownloadJob(this);

    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);

    AbstractNetworkJob::start();
}

std::shared_ptr<DirectBodySink> GETFileJob::makeBodySink()
{
    // Under a download limit the body goes through slotReadyRead(), where the quota is kept.
    auto *file = qobject_cast<QFileDevice *>(_device);
    if (!_bodyMayBeWrittenByWorker || readsInSmallPieces() || !file || !file->isOpen() || !file->isWritable()
        || file->handle() < 0 || file->bytesToWrite() > 0)
        return nullptr;
    // The body continues the file where it ends, as the device's own writes would.
    const qint64 size = file->size();
    if (size != _resumeStart || (!(file->openMode() & QIODevice::Append) && file->pos() != size))
        return nullptr;
    BodyExpectations expected;
    expected.resumeStart = _resumeStart;
    expected.etag = _expectedEtagForResume;
    expected.contentLength = _expectedContentLength;
    expected.ignoresEtag = !_directDownloadUrl.isEmpty();
    expected.maxLength = bodyLimit();
    auto sink = std::make_shared<DirectBodySink>(
        int(file->handle()), size,
        [expected](const DirectHttpCodec::ResponseHead &head) { return bodyMayGoStraightToFile(head, expected); },
        _bodyHash);
    if (!sink->isOpen())
        return nullptr;
    sink->setLimit(expected.maxLength);
    return sink;
}

bool GETFileJob::bodyWrittenByWorker() const
{
    return _sink && _sink->engaged();
}

void GETFileJob::takeWorkerOutcome()
{
    if (!_sink)
        return;
    // The reply is over: the worker is done with the file, and so is the sink.
    _sink->release();
    if (!_sink->engaged())
        return;
    if (_bodyHash)
        _bodyHashedBytes = _sink->written();
    if (_sink->limitExceeded()) {
        // The worker ended the exchange before the file took any byte too many.
        noteOversizedBody();
        return;
    }
    if (_sink->writeError() != 0) {
        _localWriteError = _sink->diskFull() ? QFileDevice::ResourceError : QFileDevice::WriteError;
        _errorString = _sink->writeErrorString();
        _errorStatus = SyncFileItem::NormalError;
        qCWarning(lcGetJob) << "Error while writing to file" << _sink->written() << _errorString;
    }
}

bool GETFileJob::readsInSmallPieces() const
{
    return _bandwidthLimited || _bandwidthChoked
        || (_bandwidthManager && _bandwidthManager->currentDownloadLimit() != 0);
}

qint64 GETFileJob::replyReadBufferSize() const
{
    return ReplyReadBufferSize;
}

void GETFileJob::newReplyHook(QNetworkReply *reply)
{
    reply->setReadBufferSize(replyReadBufferSize());

    connect(reply, &QNetworkReply::metaDataChanged, this, &GETFileJob::slotMetaDataChanged);
    connect(reply, &QIODevice::readyRead, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileJob::downloadProgress);
}

void GETFileJob::failHeaderCheck(const QString &text)
{
    _errorString = text;
    _errorStatus = SyncFileItem::NormalError;
    reply()->abort();
    if (bodyWrittenByWorker()) {
        // Never expected (the worker checks the head first), but a body this job refuses must
        // not stay in the file as the continuation of its part. The worker is done after the
        // abort.
        qCWarning(lcGetJob) << "Dropping a body the transport wrote for a refused answer";
        if (auto *file = qobject_cast<QFileDevice *>(_device))
            file->resize(_resumeStart);
    }
}

void GETFileJob::setBodyLimits(qint64 announcedSize, qint64 roomOnDisk)
{
    _announcedSize = announcedSize;
    _roomOnDisk = roomOnDisk;
}

qint64 GETFileJob::bodyLimit() const
{
    qint64 limit = -1;
    if (_announcedSize >= 0)
        limit = qMax(qint64(0), _announcedSize - _resumeStart);
    if (_roomOnDisk >= 0 && (limit < 0 || _roomOnDisk < limit))
        limit = qMax(qint64(0), _roomOnDisk);
    return limit;
}

QString GETFileJob::noteOversizedBody()
{
    const qint64 announcedRest = _announcedSize >= 0 ? qMax(qint64(0), _announcedSize - _resumeStart) : -1;
    const bool beyondAnnounced = announcedRest >= 0 && (_roomOnDisk < 0 || announcedRest <= _roomOnDisk);
    _bodyLimitHit = beyondAnnounced ? BodyLimit::AnnouncedSize : BodyLimit::DiskReserve;
    _errorString = beyondAnnounced
        ? tr("The file is larger than the server said it is (%1)").arg(Utility::octetsToString(_announcedSize))
        : tr("The download would reduce free local disk space below the limit");
    _errorStatus = SyncFileItem::NormalError;
    const qint64 taken = bodyWrittenByWorker() ? _sink->written() : _bodyBytes;
    qCWarning(lcGetJob) << "Cutting the download of" << path() << "after" << taken << "bytes:" << _errorString;
    return _errorString;
}

void GETFileJob::refuseOversizedBody(bool bodyStarted)
{
    const QString text = noteOversizedBody();
    if (bodyStarted)
        failTransfer(text);
    else
        failHeaderCheck(text);
}

void GETFileJob::failTransfer(const QString &text)
{
    _errorString = text;
    _errorStatus = SyncFileItem::NormalError;
    _saveBodyToFile = false;
    QNetworkReply *r = reply();
    // A small body is often in whole before it is read: the reply has finished already, and
    // its finished signal, which would end this job, has come and gone.
    const bool replyFinished = r->isFinished();
    r->abort();
    if (replyFinished && !_hasEmittedFinishedSignal) {
        unregisterFromBandwidthManager();
        emitFinishedOnce();
        deleteLater();
    }
}

void GETFileJob::slotMetaDataChanged()
{
    QNetworkReply *r = reply();
    if (!r)
        return;
    // Reset on every change: an earlier reply of this job (a redirect) may have lifted it.
    r->setReadBufferSize(replyReadBufferSize());
    const int httpStatus = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    if (httpStatus == 301 || httpStatus == 302 || httpStatus == 303 || httpStatus == 307 || httpStatus == 308
        || httpStatus == 401) {
        // The framework follows the redirect or renews the credentials with a new request; the
        // body of this reply belongs to no file.
        bool ok = disconnect(r, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead);
        ok = disconnect(r, &QIODevice::readyRead, this, &GETFileJob::slotReadyRead) && ok;
        TLN_ASSERT(ok);
        return;
    }
    if (httpStatus / 100 != 2) {
        // Error bodies are small and read whole at the end, without a bandwidth limit.
        r->setReadBufferSize(0);
        return;
    }
    if (r->error() != QNetworkReply::NoError)
        return;

    if (bodyStaysEncoded(*r)) {
        qCWarning(lcGetJob) << "Refusing a body in the content coding" << r->rawHeader("Content-Encoding")
                            << "that was not asked for";
        failHeaderCheck(tr("The server sent the file in the encoding \"%1\", which was not asked for")
                            .arg(QString::fromLatin1(r->rawHeader("Content-Encoding").left(64))));
        return;
    }

    _etag = getEtagFromReply(r);

    if (!_directDownloadUrl.isEmpty() && !_etag.isEmpty()) {
        qCInfo(lcGetJob) << "Direct download used, ignoring server ETag" << _etag;
        _etag = QByteArray();
    } else if (_directDownloadUrl.isEmpty()) {
        if (_etag.isEmpty()) {
            qCWarning(lcGetJob) << "No E-Tag reply by server, considering it invalid";
            failHeaderCheck(tr("No E-Tag received from server, check Proxy/Gateway"));
            return;
        }
        if (!_expectedEtagForResume.isEmpty() && _expectedEtagForResume != _etag) {
            qCWarning(lcGetJob) << "We received a different E-Tag for resuming!" << _expectedEtagForResume << "vs"
                                << _etag;
            failHeaderCheck(tr("We received a different E-Tag for resuming. Retrying next time."));
            return;
        }
    }

    bool ok = false;
    _contentLength = r->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (!ok)
        _contentLength = -1;
    if (ok && _expectedContentLength != -1 && _contentLength != _expectedContentLength) {
        qCWarning(lcGetJob) << "We received a different content length than expected!" << _expectedContentLength << "vs"
                            << _contentLength;
        failHeaderCheck(tr("We received an unexpected download Content-Length."));
        return;
    }

    qint64 start = 0;
    const QByteArray ranges = r->rawHeader("Content-Range");
    if (!ranges.isEmpty()) {
        static const QRegularExpression rx(QStringLiteral("bytes (\\d+)-"));
        const auto match = rx.match(QString::fromLatin1(ranges));
        if (match.hasMatch())
            start = match.captured(1).toLongLong();
    }
    if (start != _resumeStart) {
        qCWarning(lcGetJob) << "Wrong content-range: " << ranges << " while expecting start was" << _resumeStart;
        if (!ranges.isEmpty()) {
            // The server continues somewhere else than where our partial file ends: writing it
            // on would corrupt the file.
            failHeaderCheck(tr("Server returned wrong content-range"));
            return;
        }
        // The server ignored the range and sends the whole file: start the device afresh.
        _device->close();
        if (!_device->open(QIODevice::WriteOnly)) {
            failHeaderCheck(_device->errorString());
            return;
        }
        _resumeStart = 0;
    }

    const qint64 limit = bodyLimit();
    if (_contentLength >= 0 && limit >= 0 && _contentLength > limit) {
        refuseOversizedBody(false);
        return;
    }

    const QDateTime lastModified = r->header(QNetworkRequest::LastModifiedHeader).toDateTime();
    if (lastModified.isValid())
        _lastModified = Utility::qDateTimeToTime_t(lastModified);

    _saveBodyToFile = true;
}

void GETFileJob::setBandwidthManager(BandwidthManager *bwm)
{
    _bandwidthManager = bwm;
}

void GETFileJob::setChoked(bool c)
{
    _bandwidthChoked = c;
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

void GETFileJob::setBandwidthLimited(bool b)
{
    _bandwidthLimited = b;
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

void GETFileJob::giveBandwidthQuota(qint64 q)
{
    _bandwidthQuota = q;
    qCDebug(lcGetJob) << "Got" << q << "bytes";
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

qint64 GETFileJob::currentDownloadPosition()
{
    if (bodyWrittenByWorker())
        return _resumeStart + _sink->written();
    if (_device && _device->pos() > 0 && _device->pos() > _resumeStart)
        return _device->pos();
    return _resumeStart;
}

qint64 GETFileJob::writeToDevice(const QByteArray &data)
{
    // A write that a full disk cuts short reports no error of its own: the file only takes the
    // bytes that fit. Writing the rest gets the disk's error, which the download then reports
    // (and which tells it that the disk, not the transfer, failed).
    qint64 done = 0;
    while (done < data.size()) {
        const qint64 written = _device->write(data.constData() + done, data.size() - done);
        if (written <= 0)
            return done > 0 ? done : written;
        done += written;
    }
    return done;
}

void GETFileJob::writeBackAsWritten()
{
    // Large bodies only: the final sync of a file of gigabytes would otherwise write all of it
    // at the end, while the transfer could have overlapped with it.
    constexpr qint64 WriteBackBlock = 8 * 1024 * 1024;
    auto *file = qobject_cast<QFileDevice *>(_device);
    if (!file)
        return;
    const qint64 written = file->pos();
    if (_writeBackFrom < 0 || written < _writeBackFrom)
        _writeBackFrom = _resumeStart;
    if (written - _writeBackFrom < WriteBackBlock)
        return;
    if (!file->flush())
        return; // the write error reaches the job through the next write or the final sync
    FileSystem::startWritingBack(file->handle(), _writeBackFrom, written - _writeBackFrom);
    _writeBackFrom = written;
}

// GETEncryptedFileJob

GETEncryptedFileJob::GETEncryptedFileJob(AccountPtr account, const QString &path, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    const FolderMetadata::EncryptedFile &encryptedInfo, QObject *parent)
    : GETFileJob(std::move(account), path, device, headers, expectedEtagForResume, resumeStart, parent)
    , _encryptedFile(encryptedInfo)
{
    setBodyMayBeWrittenByWorker(false);
}

GETEncryptedFileJob::GETEncryptedFileJob(AccountPtr account, const QUrl &url, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    const FolderMetadata::EncryptedFile &encryptedInfo, QObject *parent)
    : GETFileJob(std::move(account), url, device, headers, expectedEtagForResume, resumeStart, parent)
    , _encryptedFile(encryptedInfo)
{
    setBodyMayBeWrittenByWorker(false);
}

GETEncryptedFileJob::~GETEncryptedFileJob() = default;

qint64 GETEncryptedFileJob::writeToDevice(const QByteArray &data)
{
    constexpr qint64 TagSize = 16;
    if (!_decryptor) {
        // Made once: the reply's headers may still change while the body arrives.
        _totalSize = contentLength() >= 0 ? contentLength() : _encryptedSize;
        if (_totalSize < TagSize) {
            qCCritical(lcPropagateDownload) << "The encrypted download names no usable length";
            setErrorString(tr("The encrypted file could not be decrypted: its size is unknown."));
            return -1;
        }
        _decryptor = std::make_shared<EncryptionHelper::StreamingDecryptor>(
            _encryptedFile.encryptionKey, _encryptedFile.initializationVector, quint64(_totalSize));
    }
    if (!_decryptor->isInitialized())
        return -1;

    const qint64 remaining = _totalSize - _processedSoFar - data.size();
    if (!_pendingBytes.isEmpty() || (remaining != 0 && remaining < TagSize)) {
        // Held back until the body is complete, so the tag reaches the decryptor whole.
        _pendingBytes.append(data);
        _processedSoFar += data.size();
        if (_processedSoFar != _totalSize)
            return data.size();
    }
    QByteArray plain;
    if (!_pendingBytes.isEmpty()) {
        plain = _decryptor->chunkDecryption(_pendingBytes.constData(), quint64(_pendingBytes.size()));
        _pendingBytes.clear();
    } else {
        plain = _decryptor->chunkDecryption(data.constData(), quint64(data.size()));
        _processedSoFar += data.size();
    }
    // A last piece of only the tag decrypts to nothing, and is no failure once the tag held.
    if (plain.isEmpty() && !_decryptor->isFinished()) {
        qCCritical(lcPropagateDownload) << "Decryption failed!";
        setErrorString(tr("The encrypted file could not be decrypted."));
        return -1;
    }
    if (!plain.isEmpty() && GETFileJob::writeToDevice(plain) != plain.size())
        return -1;
    return data.size();
}

void GETFileJob::unregisterFromBandwidthManager()
{
    if (_bandwidthManager)
        _bandwidthManager->unregisterDownloadJob(this);
}

void GETFileJob::emitFinishedOnce()
{
    if (!_hasEmittedFinishedSignal) {
        _hasEmittedFinishedSignal = true;
        takeWorkerOutcome();
        Q_EMIT finishedSignal();
    }
}

void GETFileJob::slotReadyRead()
{
    QNetworkReply *r = reply();
    if (!r)
        return;
    const qint64 bufferSize = qMin(MaxReadSize, r->bytesAvailable());
    QByteArray buffer(bufferSize, Qt::Uninitialized);

    while (r->bytesAvailable() > 0 && _saveBodyToFile) {
        if (_bandwidthChoked) {
            qCWarning(lcGetJob) << "Download choked";
            break;
        }
        qint64 toRead = bufferSize;
        if (_bandwidthLimited) {
            toRead = qMin(bufferSize, _bandwidthQuota);
            if (toRead == 0) {
                qCDebug(lcGetJob) << "Out of quota";
                break;
            }
            _bandwidthQuota -= toRead;
        }

        const qint64 readBytes = r->read(buffer.data(), toRead);
        if (readBytes < 0) {
            qCWarning(lcGetJob) << "Error while reading from device: " << networkReplyErrorString(*r);
            failTransfer(networkReplyErrorString(*r));
            return;
        }

        const qint64 limit = bodyLimit();
        if (limit >= 0 && _bodyBytes + readBytes > limit) {
            refuseOversizedBody(true);
            return;
        }
        _bodyBytes += readBytes;
        const qint64 writtenBytes = writeToDevice(QByteArray::fromRawData(buffer.constData(), readBytes));
        if (writtenBytes != readBytes) {
            qCWarning(lcGetJob) << "Error while writing to file" << writtenBytes << readBytes << _device->errorString();
            failTransfer(_device->errorString());
            return;
        }
        if (_bodyHash) {
            if (_bodyHash->hashesOnItsOwnThread()) {
                // The hashing thread takes the block itself; the next read gets a new one.
                buffer.truncate(readBytes);
                _bodyHash->addData(std::move(buffer));
                buffer = QByteArray(bufferSize, Qt::Uninitialized);
            } else {
                _bodyHash->addData(buffer.constData(), readBytes);
            }
            _bodyHashedBytes += readBytes;
        }
        writeBackAsWritten();
    }

    if (r->isFinished() && (r->bytesAvailable() == 0 || !_saveBodyToFile)) {
        qCDebug(lcGetJob) << "Get file job finished bytesAvailable/_saveBodyToFile:" << r->bytesAvailable()
                          << _saveBodyToFile;
        unregisterFromBandwidthManager();
        if (!_hasEmittedFinishedSignal) {
            qCInfo(lcGetJob) << "GET of" << r->request().url().toDisplayString(QUrl::RemoveUserInfo)
                             << "FINISHED WITH STATUS" << replyStatusString() << r->rawHeader("Content-Range")
                             << r->rawHeader("Content-Length");
        }
        emitFinishedOnce();
        deleteLater();
    }
}

bool GETFileJob::finished()
{
    if (_saveBodyToFile && reply()->bytesAvailable() > 0) {
        // slotReadyRead, also connected to the reply's finished signal, drains the rest first.
        return false;
    }
    unregisterFromBandwidthManager();
    emitFinishedOnce();
    return true;
}

void GETFileJob::cancel()
{
    QNetworkReply *r = reply();
    if (r && r->isRunning())
        r->abort();
    if (_device && _device->isOpen())
        _device->close();
}

void GETFileJob::onTimedOut()
{
    qCWarning(lcGetJob) << "Timeout" << (reply() ? reply()->request().url() : QUrl(path()));
    if (!reply())
        return;
    _errorString = tr("Connection Timeout");
    _errorStatus = SyncFileItem::FatalError;
    reply()->abort();
}

void GETFileJob::onTooSlow()
{
    // The file is given up for this run, not the run: the other files go on.
    _errorString = tooSlowErrorString();
    _errorStatus = SyncFileItem::NormalError;
    AbstractNetworkJob::onTooSlow();
}

QString GETFileJob::errorString() const
{
    if (!_errorString.isEmpty())
        return _errorString;
    return AbstractNetworkJob::errorString();
}

namespace {

constexpr auto RecallFileName = ".sys.admin#recall#";
// The temporary name must fit the file system's limit for a name, counted in UTF-8 bytes (and
// Windows' of 255 UTF-16 units, never more than the UTF-8 bytes): of 254, the "/", the leading
// ".", ".~" and eight hex digits leave this many bytes of the file's own name.
constexpr qsizetype MaxTmpFileNameBytes = 254 - 12;
// A fresh random name is tried this often before a download gives up on creating its file.
constexpr int TmpFileCreateAttempts = 8;

QString recallCopyFileName(const QString &path)
{
    const QString stamp = QStringLiteral("_.sys.admin#recall#-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    const qsizetype nameStart = path.lastIndexOf(QLatin1Char('/')) + 1;
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // No extension, a name that starts with its only dot, or a dot in a folder name.
    if (dot <= nameStart)
        return path + stamp;
    return path.left(dot) + stamp + path.mid(dot);
}

/// Whether `path` lies strictly inside `folder`, compared by whole path segments.
bool isBelowFolder(const QString &path, QString folder)
{
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return path.startsWith(folder) && path.size() > folder.size();
}

// A recall file lists files (relative to its own folder) that an administrator wants restored
// as copies next to them.
void handleRecallFile(const QString &filePath, const QString &folderPath, SyncJournalDb &journal)
{
    qCDebug(lcPropagateDownload) << "handleRecallFile: " << LoggablePath::of(filePath);

    FileSystem::setFileHidden(filePath, true);

    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcPropagateDownload) << "Could not open recall file" << file.errorString();
        return;
    }
    const QFileInfo existingFile(filePath);
    const QDir baseDir = existingFile.dir();

    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const QString recalledFile = QDir::cleanPath(baseDir.filePath(QString::fromUtf8(line)));
        // Only files inside the synced folder and below the recall file's folder, by whole path
        // segments: "../Docs2/x" must not pass for a recall file in "Docs". A symbolic link
        // would lead the copy outside as well.
        if (!isBelowFolder(recalledFile, folderPath) || !isBelowFolder(recalledFile, baseDir.path())
            || QFileInfo(recalledFile).isSymLink()) {
            qCWarning(lcPropagateDownload) << "Ignoring recall of " << LoggablePath::of(recalledFile);
            continue;
        }

        QString localRecalledFile = recalledFile.mid(folderPath.size());
        if (localRecalledFile.startsWith(QLatin1Char('/')))
            localRecalledFile.remove(0, 1);
        SyncJournalFileRecord record;
        if (!journal.getFileRecord(localRecalledFile, &record) || !record.isValid()) {
            qCWarning(lcPropagateDownload) << "No db entry for recall of" << LoggablePath::of(localRecalledFile);
            continue;
        }

        qCInfo(lcPropagateDownload) << "Recalling" << LoggablePath::of(localRecalledFile)
                                    << "Checksum:" << record._checksumHeader;

        const QString targetPath = recallCopyFileName(recalledFile);
        qCDebug(lcPropagateDownload) << "Copy recall file: " << LoggablePath::of(recalledFile) << " -> "
                                     << LoggablePath::of(targetPath);
        QString removeError;
        if (QFileInfo::exists(targetPath) && !FileSystem::remove(targetPath, &removeError))
            qCWarning(lcPropagateDownload)
                << "Could not remove an earlier recall copy" << LoggablePath::of(targetPath) << removeError;
        if (!QFile::copy(recalledFile, targetPath))
            qCWarning(lcPropagateDownload) << "Could not copy recalled file" << LoggablePath::of(recalledFile) << "to"
                                           << LoggablePath::of(targetPath);
    }
}

// A server-given URL may only lead to the web, never to this computer or its link (unless the
// account's server is there), and never from an encrypted account connection to a plain one: a
// "file:" or other local scheme would copy a local file into the folder.
bool isAcceptableDirectDownloadUrl(const QUrl &accountUrl, const QString &directDownloadUrl)
{
    const QUrl url = QUrl::fromUserInput(directDownloadUrl);
    if (RequestTargetPolicy(accountUrl).checkRequest(url) != RequestTargetPolicy::Verdict::Allowed)
        return false;
    return url.scheme().toLower() == QLatin1String("https") || accountUrl.scheme().toLower() != QLatin1String("https");
}

bool isCollisionSafeChecksum(const QByteArray &header)
{
    return header.startsWith("SHA") || header.startsWith("MD5:");
}

} // namespace

bool isRecallFile(const QString &path)
{
    return path == QLatin1String(RecallFileName) || path.endsWith(QLatin1Char('/') + QLatin1String(RecallFileName));
}

QByteArray downloadChecksumHeader(const QByteArray &plChecksum, const QByteArray &contentMd5)
{
    const QByteArray best = findBestChecksum(plChecksum);
    if (best.isEmpty() && !contentMd5.isEmpty())
        return "MD5:" + contentMd5;
    return best;
}

qint64 setDownloadedModTime(const QString &fileName, qint64 modtime)
{
    if (modtime <= 0)
        return 0;
    qCDebug(lcPropagateDownload) << LoggablePath::of(fileName) << "setModTime" << modtime;
    FileSystem::setModTime(fileName, modtime);
    return FileSystem::getModTime(fileName);
}

QString createDownloadTmpFileName(const QString &previous)
{
    const qsizetype slash = previous.lastIndexOf(QLatin1Char('/'));
    const QString directory = slash < 0 ? QString() : previous.left(slash);
    const QString fileName
        = Utility::truncatedToUtf8Size(slash < 0 ? previous : previous.mid(slash + 1), MaxTmpFileNameBytes);
    // Unguessable, so that nobody can plant a file under the name a download will use.
    const QString suffix = QString::number(QRandomGenerator::system()->generate(), 16);
    const QString tmpName = QLatin1Char('.') + fileName + QStringLiteral(".~") + suffix;
    return directory.isEmpty() ? tmpName : directory + QLatin1Char('/') + tmpName;
}

PropagateDownloadFile::PropagateDownloadFile(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
}

PropagateDownloadFile::~PropagateDownloadFile() = default;

Vfs::Mode PropagateDownloadFile::vfsMode() const
{
    const auto &vfs = propagator()->syncOptions()._vfs;
    return vfs ? vfs->mode() : Vfs::Off;
}

void PropagateDownloadFile::fail(SyncFileItem::Status status, const QString &errorString)
{
    done(status, errorString, ErrorCategory::GenericError);
}

void PropagateDownloadFile::start()
{
    // Counted from the moment the job runs, before the checks of the downloads started after it.
    updateCommittedDiskSpace();
    if (propagator()->_abortRequested)
        return;
    _isEncrypted = false;

    qCDebug(lcPropagateDownload) << _item->loggablePath() << propagator()->_activeJobList.count();

    const qsizetype slash = _item->_file.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash < 0 ? QString() : _item->_file.left(slash);
    SyncJournalFileRecord parentRec;
    if (!propagator()->_journal->getFileRecord(parentPath, &parentRec)) {
        qCWarning(lcPropagateDownload) << "Could not get file from local DB" << LoggablePath::of(parentPath);
        fail(SyncFileItem::NormalError, tr("Could not get file %1 from local DB").arg(parentPath));
        return;
    }

    const AccountPtr account = propagator()->account();
    if (account->capabilities().clientSideEncryptionAvailable() && parentRec.isValid()
        && parentRec.isE2eEncrypted()) {
        _downloadEncryptedHelper = new PropagateDownloadEncrypted(propagator(), parentPath, _item, this);
        // While the folder's document is on its way the job counts as active: otherwise every
        // download of the folder would start at once and then send its request together with all
        // the others, each with a timer of its own.
        propagator()->_activeJobList.append(this);
        connect(_downloadEncryptedHelper, &PropagateDownloadEncrypted::fileMetadataFound, this, [this] {
            propagator()->_activeJobList.removeOne(this);
            // The downloads waiting behind it may now find the document read.
            propagator()->scheduleNextJob();
            _isEncrypted = true;
            startAfterIsEncryptedIsChecked();
        });
        connect(_downloadEncryptedHelper, &PropagateDownloadEncrypted::failed, this, [this] {
            propagator()->_activeJobList.removeOne(this);
            fail(SyncFileItem::NormalError,
                tr("File %1 cannot be downloaded because encryption information is missing.")
                    .arg(QDir::toNativeSeparators(_item->_file)));
        });
        _downloadEncryptedHelper->start();
        return;
    }

    startAfterIsEncryptedIsChecked();
}

void PropagateDownloadFile::applyReadOnlyState(const QString &fileName, bool tokenLockOfUserKeepsWritable)
{
    const QString davUser = propagator()->account()->davUser();
    const bool ownLock = _item->_lockOwnerId == davUser
        && (_item->_lockOwnerType == SyncFileItem::LockOwnerType::UserLock
            || (tokenLockOfUserKeepsWritable && _item->_lockOwnerType == SyncFileItem::LockOwnerType::TokenLock));
    if (_item->_locked == SyncFileItem::LockStatus::LockedItem && !ownLock) {
        qCDebug(lcPropagateDownload) << LoggablePath::of(fileName) << "file is locked: making it read only";
        FileSystem::setFileReadOnly(fileName, true);
        return;
    }
    const bool readOnly
        = !_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::CanWrite);
    qCDebug(lcPropagateDownload) << LoggablePath::of(fileName) << "file is not locked: making it"
                                 << (readOnly ? "read only" : "read write");
    FileSystem::setFileReadOnlyWeak(fileName, readOnly);
}

void PropagateDownloadFile::failInvalidModtime()
{
    qCWarning(lcPropagateDownload) << "invalid modified time" << _item->loggablePath() << _item->_modtime;
    fail(SyncFileItem::NormalError,
        tr("File %1 has invalid modified time reported by server. Do not save it.")
            .arg(QDir::toNativeSeparators(_item->_file)));
}

void PropagateDownloadFile::startAfterIsEncryptedIsChecked()
{
    _stopwatch.start();

    const auto &vfs = propagator()->syncOptions()._vfs;
    const QString fullPath = propagator()->fullLocalPath(_item->_file);

    if (_item->_type == ItemTypeVirtualFileDehydration) {
        makeParentFolderModifiable(fullPath);
        if (!FileSystem::verifyFileUnchanged(fullPath, _item->_previousSize, _item->_previousModtime)) {
            propagator()->_anotherSyncNeeded = true;
            fail(SyncFileItem::SoftError, tr("File has changed since discovery"));
            return;
        }
        qCDebug(lcPropagateDownload) << "dehydrating file" << _item->loggablePath();
        if (FileSystem::isLnkFile(fullPath)) {
            const auto converted = vfs->convertToPlaceholder(fullPath, *_item, QString(), Vfs::AllMetadata);
            if (!converted)
                qCCritical(lcPropagateDownload)
                    << "error when converting a shortcut file to placeholder" << converted.error();
        }
        const auto dehydrated = vfs->dehydratePlaceholder(*_item);
        if (!dehydrated) {
            fail(SyncFileItem::NormalError, dehydrated.error());
            return;
        }
        if (!propagator()->_journal->deleteFileRecord(_item->_originalFile)) {
            qCWarning(lcPropagateDownload) << "could not delete file from local DB" << _item->loggablePath();
            fail(SyncFileItem::NormalError,
                tr("Could not delete file record %1 from local DB").arg(_item->_originalFile));
            return;
        }
        updateMetadata(false);
        if (!_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::CanWrite))
            FileSystem::setFileReadOnly(fullPath, true);
        return;
    }

    if (vfsMode() == Vfs::Off && _item->_type == ItemTypeVirtualFile) {
        qCWarning(lcPropagateDownload) << "ignored virtual file type of" << _item->loggablePath();
        _item->_type = ItemTypeFile;
    }
    if (_item->_type == ItemTypeVirtualFile && !propagator()->localFileNameClash(_item->_file)) {
        qCDebug(lcPropagateDownload) << "creating virtual file" << _item->loggablePath();
        makeParentFolderModifiable(fullPath);
        const auto created = vfs->createPlaceholder(*_item);
        if (!created) {
            fail(SyncFileItem::NormalError, created.error());
            return;
        }
        updateMetadata(false);
        if (!_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::CanWrite))
            FileSystem::setFileReadOnly(fullPath, true);
        return;
    }

    if (_deleteExisting) {
        deleteExistingFolder();
        if (_state == Finished)
            return;
    }

    if (_item->_modtime <= 0)
        qCWarning(lcPropagateDownload) << "invalid modified time" << _item->loggablePath() << _item->_modtime;

    if (_item->_instruction == LOWSYNC_INSTRUCTION_CONFLICT && _item->_size == _item->_previousSize
        && !_item->_checksumHeader.isEmpty()
        && (isCollisionSafeChecksum(_item->_checksumHeader) || _item->_modtime == _item->_previousModtime)) {
        qCDebug(lcPropagateDownload) << _item->loggablePath() << "may not need download, computing checksum";
        auto computeChecksum = new ComputeChecksum(this);
        computeChecksum->setChecksumType(parseChecksumHeaderType(_item->_checksumHeader));
        connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::conflictChecksumComputed);
        propagator()->_activeJobList.append(this);
        computeChecksum->start(fullPath);
        return;
    }

    startDownload();
}

void PropagateDownloadFile::deleteExistingFolder()
{
    const QString existingDir = propagator()->fullLocalPath(_item->_file);
    if (QFileInfo(existingDir).isDir()) {
        QDir dir(existingDir);
        QString error;
        if (!(dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System).isEmpty()
                && dir.rmdir(existingDir))
            && !propagator()->createConflict(_item, _associatedComposite, &error)) {
            fail(SyncFileItem::NormalError, error);
            return;
        }
    }
    // The folder is gone from its path (removed here, kept aside as a conflict copy, moved away
    // locally or removed by the user already): the records of what was in it would otherwise
    // describe files that are no longer there.
    if (!propagator()->_journal->deleteFileRecord(_item->_file, true)) {
        fail(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(_item->_file));
    }
}

void PropagateDownloadFile::conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    propagator()->_activeJobList.removeOne(this);
    if (makeChecksumHeader(checksumType, checksum) != _item->_checksumHeader) {
        startDownload();
        return;
    }

    qCDebug(lcPropagateDownload) << _item->loggablePath() << "remote and local checksum match";
    if (_item->_modtime <= 0) {
        failInvalidModtime();
        return;
    }
    const QString fn = propagator()->fullLocalPath(_item->_file);
    if (_item->_modtime != _item->_previousModtime) {
        qCDebug(lcPropagateDownload) << _item->loggablePath() << "setModTime" << _item->_modtime;
        FileSystem::setModTime(fn, _item->_modtime);
        Q_EMIT propagator()->touchedFile(fn);
    }
    _item->_modtime = FileSystem::getModTime(fn);
    if (_item->_modtime <= 0) {
        failInvalidModtime();
        return;
    }
    updateMetadata(false);
}

bool PropagateDownloadFile::openTemporaryFile(bool resuming, QString *tmpFileName)
{
    if (resuming && _tmpFile.exists())
        return _tmpFile.open(QIODevice::Append | QIODevice::Unbuffered);

    // A new download always creates its file: whatever else carries the name was not written by
    // this download and must never be taken for a part of it.
    for (int attempt = 0; attempt < TmpFileCreateAttempts; ++attempt) {
        // The row comes first: a process killed before the file exists leaves a row that the next
        // run takes for a download that has nothing yet, never a file that no run knows about. A
        // resumed download's row already names the file, and a new one's first name is on disk
        // before this is called; only a name taken meanwhile needs a row of its own.
        if (!resuming && attempt > 0) {
            recordDownloadStart(*tmpFileName);
            propagator()->_journal->commit(QStringLiteral("download file start"));
        }
        if (_tmpFile.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            return true;
        if (!_tmpFile.exists() || resuming)
            return false;
        *tmpFileName = createDownloadTmpFileName(_item->_file);
        _tmpFile.setFileName(propagator()->fullLocalPath(*tmpFileName));
    }
    return false;
}

void PropagateDownloadFile::recordDownloadStart(const QString &tmpFileName)
{
    SyncJournalDb::DownloadInfo pi;
    pi._etag = _item->_etag;
    pi._tmpfile = tmpFileName;
    pi._valid = true;
    SyncJournalDb *journal = propagator()->_journal;
    journal->setDownloadInfo(_item->_file, pi);
}

void PropagateDownloadFile::startDownload()
{
    if (propagator()->_abortRequested)
        return;
    _discardTemporaryOnFailure = false;

    if (propagator()->localFileNameClash(_item->_file)) {
        if (_item->_instruction != LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT)
            _instructionBeforeCaseClash = _item->_instruction;
        _item->_instruction = LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT;
        if (_item->_type == ItemTypeVirtualFile) {
            _item->_type = ItemTypeVirtualFileDownload;
            qCInfo(lcPropagateDownload) << "setting instruction to" << _item->_instruction << _item->loggablePath()
                                        << "setting type to" << _item->_type;
            const QString suffix = propagator()->syncOptions()._vfs->fileSuffix();
            if (vfsMode() == Vfs::WithSuffix && !suffix.isEmpty() && _item->_file.endsWith(suffix))
                _item->_file.chop(suffix.size());
        } else {
            qCInfo(lcPropagateDownload) << "setting instruction to" << _item->_instruction << _item->loggablePath();
        }
    }

    propagator()->reportProgress(*_item, 0);

    SyncJournalDb *journal = propagator()->_journal;
    QString tmpFileName;
    QByteArray expectedEtagForResume;
    // A row written ahead by a download before this one names the file this one creates, or
    // that was created for it already.
    DownloadRecordsAhead &recordsAhead = propagator()->downloadRecordsAhead();
    std::optional<DownloadRecordsAhead::Entry> ahead = recordsAhead.take(_item->_file);
    if (ahead && ahead->etag != _item->_etag)
        ahead.reset(); // of another version: dropped below as any such row
    std::optional<DownloadRecordsAhead::FileAhead> fileAhead;
    if (!ahead) {
        fileAhead = recordsAhead.fileAheadOf(_item->_file);
        if (fileAhead && fileAhead->etag != _item->_etag) {
            recordsAhead.discardFileAhead(_item->_file);
            fileAhead.reset();
        }
    }
    const SyncJournalDb::DownloadInfo resumeInfo
        = ahead || fileAhead ? SyncJournalDb::DownloadInfo() : journal->getDownloadInfo(_item->_file);
    if (resumeInfo._valid) {
        if (resumeInfo._etag != _item->_etag) {
            // A partial download of an older version is of no use.
            FileSystem::remove(propagator()->fullLocalPath(resumeInfo._tmpfile));
            journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        } else {
            tmpFileName = resumeInfo._tmpfile;
            expectedEtagForResume = resumeInfo._etag;
        }
    }
    const bool resuming = !tmpFileName.isEmpty();
    if (!resuming) {
        tmpFileName = ahead ? ahead->temporaryFile
            : fileAhead     ? fileAhead->temporaryFile
                            : createDownloadTmpFileName(_item->_file);
    }
    _tmpFile.setFileName(propagator()->fullLocalPath(tmpFileName));
    makeParentFolderModifiable(_tmpFile.fileName());

    _resumeStart = resuming ? _tmpFile.size() : 0;
    // A new transfer: progress of an earlier attempt (a direct download that failed) is void.
    _downloadProgress = 0;
    updateCommittedDiskSpace();
    if (_resumeStart > 0 && _resumeStart == _item->_size) {
        qCInfo(lcPropagateDownload) << "File is already complete, no need to download";
        installCompleteTemporaryFile();
        return;
    }

    // Free space is looked at before anything of a new download is written.
    if (!checkFreeSpace(resuming, ahead.has_value(), fileAhead.has_value()))
        return;

    if (resuming) {
        if (_tmpFile.exists())
            FileSystem::setFileReadOnly(_tmpFile.fileName(), false);
        startTransfer(resuming, tmpFileName, expectedEtagForResume);
        return;
    }
    // Taking the rows and files written ahead, the next ones are written before the front of
    // the queue reaches its last rows: its downloads then find their files there.
    if ((ahead || fileAhead) && _associatedComposite && recordsAhead.runsLow())
        recordsAhead.writeAhead(propagator(), _associatedComposite->_tasksToDo, _item->_file);
    if (fileAhead) {
        // The row is on disk, and the file is there or on its way; meanwhile this download
        // counts as active, so that no more transfers start than the limits allow.
        propagator()->_activeJobList.append(this);
        recordsAhead.takeFileAhead(
            _item->_file, this, [this, tmpFileName](const DurableWrites::CreatedFile &created) {
                openCreatedTemporaryFile(created, tmpFileName);
            });
        return;
    }
    // The row of a new download must be on disk before its file is created. The downloads that
    // start in the same pass of the event loop share one commit of their rows, and so do those
    // queued next, whose rows are written ahead with it; meanwhile this one counts as active, so
    // that no more transfers start than the limits allow.
    if (ahead && recordsAhead.isDurable(*ahead)) {
        startTransfer(false, tmpFileName, QByteArray());
        return;
    }
    if (!ahead) {
        recordDownloadStart(tmpFileName);
        if (_associatedComposite)
            recordsAhead.writeAhead(propagator(), _associatedComposite->_tasksToDo, _item->_file);
    }
    propagator()->_activeJobList.append(this);
    propagator()->commitJournalThen(this, [this, tmpFileName] {
        propagator()->_activeJobList.removeOne(this);
        if (_state == Finished)
            return;
        if (propagator()->_abortRequested) {
            // Nothing was written: the row would only name a file that is not there.
            propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
            propagator()->commitJournalSoon();
            return;
        }
        startTransfer(false, tmpFileName, QByteArray());
    }, QStringLiteral("download file start"));
}

void PropagateDownloadFile::startTransfer(bool resuming, QString tmpFileName, const QByteArray &expectedEtagForResume)
{
    if (resuming) {
        if (!openTemporaryFile(true, &tmpFileName)) {
            failToOpenTemporaryFile(_tmpFile.errorString());
            return;
        }
        transferIntoTemporaryFile(expectedEtagForResume);
        return;
    }
    // Finding room for a new file can keep the file system busy for long, a folder whose files
    // were just deleted above all: the file is created off the event loop, together with those of
    // the downloads that start meanwhile, and opened here once it exists. Meanwhile the download
    // counts as active, so that no more transfers start than the limits allow.
    propagator()->_activeJobList.append(this);
    propagator()->durableWrites().createNewFile(
        _tmpFile.fileName(), this, [this, tmpFileName](const DurableWrites::CreatedFile &created) {
            openCreatedTemporaryFile(created, tmpFileName);
        });
}

void PropagateDownloadFile::openCreatedTemporaryFile(const DurableWrites::CreatedFile &created, QString tmpFileName)
{
    propagator()->_activeJobList.removeOne(this);
    if (_state == Finished || propagator()->_abortRequested) {
        // Nothing was written: neither the file nor the row that names it is of any use.
        if (created.error == 0)
            FileSystem::remove(_tmpFile.fileName());
        propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        propagator()->commitJournalSoon();
        return;
    }
    if (created.error == EEXIST) {
        // Something carries the name already: a new name, with a row of its own.
        if (!openTemporaryFile(false, &tmpFileName)) {
            failToOpenTemporaryFile(_tmpFile.errorString());
            return;
        }
    } else if (created.error != 0) {
        failToOpenTemporaryFile(qt_error_string(created.error));
        return;
    } else if (!_tmpFile.open(
                   QIODevice::WriteOnly | QIODevice::Append | QIODevice::ExistingOnly | QIODevice::Unbuffered)
        || !created.isOpenAs(int(_tmpFile.handle()))) {
        // The file created for this download is gone, or another one took its name: that
        // one is not this download's to write or to remove, and the row goes, so that no
        // later run takes it for the start of this download.
        const QString error = _tmpFile.isOpen()
            ? tr("The temporary file %1 was replaced meanwhile").arg(_tmpFile.fileName())
            : _tmpFile.errorString();
        _tmpFile.close();
        failToOpenTemporaryFile(error);
        return;
    }
    transferIntoTemporaryFile(QByteArray());
}

bool PropagateDownloadFile::checkFreeSpace(bool resuming, bool rowAhead, bool fileAhead)
{
    const auto diskSpace = propagator()->diskSpaceCheck();
    if (diskSpace == PellionPropagator::SpaceOk)
        return true;
    if (_resumeStart == 0) {
        // Nothing of this download is kept: neither a file created for it nor a row naming one.
        // A new name is not this download's yet: whatever carries it stays. A file created
        // ahead goes with its row, once its creation is over.
        if (fileAhead)
            propagator()->downloadRecordsAhead().discardFileAhead(_item->_file);
        else if (resuming && _tmpFile.exists())
            _tmpFile.remove();
        if (resuming || rowAhead)
            propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        if (resuming || rowAhead || fileAhead)
            propagator()->commitJournalSoon();
    }
    if (diskSpace == PellionPropagator::SpaceLow) {
        fail(SyncFileItem::DetailError, tr("The download would reduce free local disk space below the limit"));
        Q_EMIT propagator()->insufficientLocalStorage();
    } else {
        fail(SyncFileItem::FatalError,
            tr("Free space on disk is less than %1").arg(Utility::octetsToString(criticalFreeSpaceLimit())));
    }
    return false;
}

void PropagateDownloadFile::failToOpenTemporaryFile(const QString &error)
{
    qCWarning(lcPropagateDownload) << "could not open temporary file" << LoggablePath::of(_tmpFile.fileName()) << error;
    // Nothing of this download is on disk: its row would only name a file that is not there.
    if (_resumeStart == 0) {
        SyncJournalDb *journal = propagator()->_journal;
        journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        journal->commit(QStringLiteral("download file failed to start"));
    }
    fail(SyncFileItem::NormalError, error);
}

void PropagateDownloadFile::transferIntoTemporaryFile(const QByteArray &expectedEtagForResume)
{
    FileSystem::setFileHidden(_tmpFile.fileName(), true);

    const AccountPtr account = propagator()->account();
    if (!_item->_directDownloadUrl.isEmpty()
        && !isAcceptableDirectDownloadUrl(account->url(), _item->_directDownloadUrl)) {
        qCWarning(lcPropagateDownload) << "Refusing direct download URL" << _item->_directDownloadUrl << "for"
                                       << _item->loggablePath() << "; downloading through WebDAV";
        _item->_directDownloadUrl = QString();
    }
    QMap<QByteArray, QByteArray> headers;
    if (_item->_directDownloadUrl.isEmpty()) {
        const QString remotePath
            = propagator()->fullRemotePath(_isEncrypted ? _item->_encryptedFileName : _item->_file);
        _job = new GETFileJob(account, remotePath, &_tmpFile, headers, expectedEtagForResume, _resumeStart, this);
    } else {
        qCInfo(lcPropagateDownload) << "directDownloadUrl given for " << _item->loggablePath()
                                    << _item->_directDownloadUrl;
        if (!_item->_directDownloadCookies.isEmpty())
            headers["Cookie"] = _item->_directDownloadCookies.toUtf8();
        const QUrl url = QUrl::fromUserInput(_item->_directDownloadUrl);
        _job = new GETFileJob(account, url, &_tmpFile, headers, expectedEtagForResume, _resumeStart, this);
    }
    _job->setBandwidthManager(&propagator()->_bandwidthManager);
    setDownloadBounds();
    // A body that arrives whole into an empty file is hashed as it is written: checking it then
    // needs no second read of the file.
    _bodyHash.reset();
    _bodyHashType = parseChecksumHeaderType(_item->_checksumHeader);
    if (_resumeStart == 0 && !_bodyHashType.isEmpty()) {
        _bodyHash = std::make_shared<StreamingContentHash>(
            _bodyHashType, _item->_size >= StreamingContentHash::OwnThreadMinimumSize);
        if (_bodyHash->isValid())
            _job->setBodyHash(_bodyHash);
        else
            _bodyHash.reset();
    }
    connect(_job.data(), &GETFileJob::finishedSignal, this, &PropagateDownloadFile::slotGetFinished);
    connect(_job.data(), &GETFileJob::downloadProgress, this, &PropagateDownloadFile::slotDownloadProgress);
    propagator()->_activeJobList.append(this);
    _job->start();
    // The GET often goes out after the pass that started this job, once the file is ready, and a
    // small file is mostly in before the scheduler's delay is over. Asked for now, the next pass
    // finds the place free again; asked for once the transfer ends, it would leave the place empty
    // for a whole delay. The pass keeps to the limits all the same.
    if (isLikelyFinishedQuickly())
        propagator()->scheduleNextJob();
}

void PropagateDownloadFile::setDownloadBounds()
{
    // The listing's size bounds the body; an encrypted file may be listed with the size of its
    // plain content, which its authentication tag follows.
    constexpr qint64 EncryptionTagSize = 16;
    qint64 announced = _item->_size >= 0 ? _item->_size : -1;
    if (announced >= 0 && _isEncrypted)
        announced += EncryptionTagSize;
    // What this download will still write is part of the space the running jobs committed.
    const qint64 freeAboveLimit = propagator()->freeSpaceAboveLimit();
    const qint64 room = freeAboveLimit >= 0 ? freeAboveLimit + committedDiskSpace() : -1;
    _job->setBodyLimits(announced, room);
}

void PropagateDownloadFile::installCompleteTemporaryFile()
{
    // An earlier run received the whole body but stopped before it was checked: check it against
    // the checksum discovery saw before it replaces anything.
    _discardTemporaryOnFailure = true;
    if (_item->_checksumHeader.isEmpty()) {
        downloadFinished();
        return;
    }
    auto validator = new ValidateChecksumHeader(this);
    connect(validator, &ValidateChecksumHeader::validated, this, &PropagateDownloadFile::downloadFinished);
    connect(validator, &ValidateChecksumHeader::validationFailed, this, [this](const QString &errMsg) {
        qCWarning(lcPropagateDownload) << "Discarding the complete temporary file of" << _item->loggablePath()
                                       << errMsg;
        removeTemporaryFile();
        propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        startDownload();
    });
    validator->start(_tmpFile.fileName(), _item->_checksumHeader);
}

void PropagateDownloadFile::slotDownloadProgress(qint64 received, qint64)
{
    if (!_job)
        return;
    _downloadProgress = received;
    updateCommittedDiskSpace();
    propagator()->reportProgress(*_item, _resumeStart + received);
}

qint64 PropagateDownloadFile::committedDiskSpace() const
{
    return _state == Running ? qBound(qint64(0), _item->_size - _resumeStart - _downloadProgress, _item->_size) : 0;
}

void PropagateDownloadFile::updateCommittedDiskSpace()
{
    // The propagator keeps the sum over its jobs, so that the free-space check before each
    // download needs no walk of the running tree.
    setCommittedDiskSpace(committedDiskSpace());
}

void PropagateDownloadFile::failOversizedBody(const GETFileJob &job)
{
    // What came is not a part of the file the listing named: nothing may resume from it.
    removeTemporaryFile();
    propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
    if (job.bodyLimitHit() == GETFileJob::BodyLimit::DiskReserve) {
        fail(SyncFileItem::DetailError, job.errorString());
        Q_EMIT propagator()->insufficientLocalStorage();
        return;
    }
    propagator()->_anotherSyncNeeded = true;
    fail(SyncFileItem::NormalError, job.errorString());
}

void PropagateDownloadFile::keepCompleteTemporaryFile()
{
    // The body is whole, checked and on disk; only its place was taken or locked. Its row lets
    // the next run install it without another transfer. A file no row names (a decrypted copy)
    // would never be found again.
    const SyncJournalDb::DownloadInfo recorded = propagator()->_journal->getDownloadInfo(_item->_file);
    if (!_isEncrypted && recorded._valid && propagator()->fullLocalPath(recorded._tmpfile) == _tmpFile.fileName())
        _discardTemporaryOnFailure = false;
}

void PropagateDownloadFile::removeTemporaryFile()
{
    _tmpFile.close();
    FileSystem::remove(_tmpFile.fileName());
}

void PropagateDownloadFile::failLocalWrite(QFileDevice::FileError error, const QString &errorString)
{
    qCWarning(lcPropagateDownload) << "Could not write" << LoggablePath::of(_tmpFile.fileName()) << error
                                   << errorString;
    _discardTemporaryOnFailure = true;
    // The server delivered; the failure is this disk's and no reason to hold the file back
    // once there is room again.
    _item->_httpErrorCode = 0;
    if (error == QFileDevice::ResourceError) {
        propagator()->setLocalDiskFull();
        fail(SyncFileItem::DetailError, errorString);
        Q_EMIT propagator()->insufficientLocalStorage();
        return;
    }
    fail(SyncFileItem::NormalError, errorString);
}

void PropagateDownloadFile::slotGetFinished()
{
    propagator()->_activeJobList.removeOne(this);
    // The transfer is over: the next one may start while this file is checked, made durable and
    // recorded, which waits for the disk.
    propagator()->scheduleNextJob();

    GETFileJob *job = _job;
    TLN_ASSERT(job);
    if (!job)
        return;
    QNetworkReply *reply = job->reply();
    TLN_ASSERT(reply);
    if (!reply) {
        fail(SyncFileItem::NormalError, job->errorString());
        return;
    }

    _item->_httpErrorCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_requestId = job->requestId();
    // The server may have ignored the range and sent the whole file from its start.
    _resumeStart = job->resumeStart();
    updateCommittedDiskSpace();

    // Read before the file is closed, which forgets it; the transport's worker keeps its own.
    const QFileDevice::FileError writeError
        = _tmpFile.error() != QFileDevice::NoError ? _tmpFile.error() : job->localWriteError();
    if (writeError != QFileDevice::NoError) {
        failLocalWrite(writeError, job->errorString());
        return;
    }

    if (job->bodyLimitHit() != GETFileJob::BodyLimit::None) {
        failOversizedBody(*job);
        return;
    }

    const QNetworkReply::NetworkError err = reply->error();
    // A reply that had finished before the job gave up on it carries no error of its own.
    if (err != QNetworkReply::NoError || job->errorStatus() != SyncFileItem::NoStatus) {
        SyncJournalDb *journal = propagator()->_journal;
        const bool badRangeHeader = job->resumeStart() > 0 && _item->_httpErrorCode == 416;
        if (badRangeHeader) {
            qCWarning(lcPropagateDownload) << "server replied 416 to our range request, trying again without";
            propagator()->_anotherSyncNeeded = true;
        }
        const bool fileNotFound = _item->_httpErrorCode == 404;
        if (fileNotFound)
            qCWarning(lcPropagateDownload) << "server replied 404, assuming file was deleted";
        if (_item->_httpErrorCode == 423)
            qCWarning(lcPropagateDownload) << "server replied 423, file is Locked";

        // A partial file stays for the next attempt; an empty one, or one the server no longer
        // has or cannot continue, is of no use. Nor is one the journal could not record (its
        // disk full): nothing would ever find it again.
        const bool tmpFileEmpty = _tmpFile.exists() && _tmpFile.size() == 0;
        const SyncJournalDb::DownloadInfo recorded = journal->getDownloadInfo(_item->_file);
        const bool tracked = recorded._valid && propagator()->fullLocalPath(recorded._tmpfile) == _tmpFile.fileName();
        _tmpFile.close();
        if (tmpFileEmpty || badRangeHeader || fileNotFound || !tracked) {
            FileSystem::remove(_tmpFile.fileName());
            journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        }

        if (!_item->_directDownloadUrl.isEmpty() && err != QNetworkReply::OperationCanceledError) {
            qCInfo(lcPropagateDownload) << "Direct download of" << _item->_directDownloadUrl
                                        << "failed. Retrying through pellion.";
            _item->_directDownloadUrl = QString();
            start();
            return;
        }

        QString ownErrorString;
        if (err == QNetworkReply::OperationCanceledError
            && reply->property("pellion-custom-soft-error-string").isValid()) {
            ownErrorString = reply->property("pellion-custom-soft-error-string").toString();
            job->setErrorString(ownErrorString);
            job->setErrorStatus(SyncFileItem::SoftError);
        } else if (badRangeHeader) {
            job->setErrorStatus(SyncFileItem::SoftError);
        } else if (fileNotFound) {
            ownErrorString = tr("File was deleted from server");
            job->setErrorString(ownErrorString);
            job->setErrorStatus(SyncFileItem::SoftError);
            journal->schedulePathForRemoteDiscovery(_item->_file);
        }

        QByteArray errorBody;
        QString errorString
            = _item->_httpErrorCode >= 400 ? job->errorStringParsingBody(&errorBody) : job->errorString();
        if (!ownErrorString.isEmpty())
            errorString = ownErrorString;
        SyncFileItem::Status status = job->errorStatus();
        if (status == SyncFileItem::NoStatus) {
            status
                = itemStatusForNetworkError(err, _item->_httpErrorCode, &propagator()->_anotherSyncNeeded, errorBody);
        }
        done(status, errorString, errorCategoryFromNetworkError(err));
        return;
    }

    _item->_responseTimeStamp = job->responseTimestamp();
    // The listing's checksum is of the version the listing named, which this may not be.
    const bool listedVersion = job->etag().isEmpty() || parseEtag(job->etag().constData()) == _item->_etag;
    if (!job->etag().isEmpty())
        _item->_etag = parseEtag(job->etag().constData());
    if (job->lastModified()) {
        _item->_modtime = job->lastModified();
        if (_item->_modtime <= 0)
            qCWarning(lcPropagateDownload) << "invalid modified time" << _item->loggablePath() << _item->_modtime;
    }
    _tmpFile.close();
    _tmpFile.flush();
    // One look at the file for all the checks below.
    const qint64 tmpFileSize = _tmpFile.size();

    const QByteArray sizeHeader = reply->rawHeader("Content-Length");
    const qint64 bodySize = sizeHeader.toLongLong();
    const QByteArray contentEncoding = reply->rawHeader("content-encoding").toLower();
    // Over HTTP/2 a compressed body's Content-Length counts the compressed bytes.
    const bool compressedOverHttp2 = (contentEncoding == "gzip" || contentEncoding == "deflate")
        && reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    if (!compressedOverHttp2) {
        if (!sizeHeader.isEmpty() && tmpFileSize > 0 && bodySize == 0) {
            removeTemporaryFile();
            fail(SyncFileItem::SoftError,
                QStringLiteral("Broken webserver returning empty content length for non-empty file on resume"));
            return;
        }
        if (bodySize > 0 && bodySize != tmpFileSize - _resumeStart) {
            qCDebug(lcPropagateDownload) << bodySize << tmpFileSize << _resumeStart;
            propagator()->_anotherSyncNeeded = true;
            fail(SyncFileItem::SoftError, tr("The file could not be downloaded completely."));
            return;
        }
    }

    // Short of the listing's size, the body is not the version the listing named, whatever length
    // the answer gave: a body that names none ends where the connection or its last chunk does,
    // and one that names a short length is a server that lost part of its copy. Neither is a part
    // to resume from.
    if (listedVersion && !_isEncrypted && _item->_size > 0 && tmpFileSize > 0 && tmpFileSize < _item->_size) {
        qCWarning(lcPropagateDownload) << "Body of" << _item->loggablePath() << "ended after" << tmpFileSize << "of"
                                       << _item->_size << "bytes";
        removeTemporaryFile();
        propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        propagator()->_anotherSyncNeeded = true;
        fail(SyncFileItem::SoftError, tr("The file could not be downloaded completely."));
        return;
    }

    if (tmpFileSize == 0 && _item->_size > 0) {
        removeTemporaryFile();
        fail(SyncFileItem::NormalError,
            tr("The downloaded file is empty, but the server said it should have been %1.")
                .arg(Utility::octetsToString(_item->_size)));
        return;
    }

    _discardTemporaryOnFailure = true;
    if (reply->rawHeader("PL-Conflict") == "1") {
        _conflictRecord.path = _item->_file.toUtf8();
        _conflictRecord.basePath = reply->rawHeader("PL-ConflictInitialBasePath");
        _conflictRecord.baseFileId = reply->rawHeader("PL-ConflictBaseFileId");
        _conflictRecord.baseEtag = reply->rawHeader("PL-ConflictBaseEtag");
        const QByteArray baseMtime = reply->rawHeader("PL-ConflictBaseMtime");
        if (!baseMtime.isEmpty())
            _conflictRecord.baseModtime = baseMtime.toLongLong();
    }

    QByteArray checksumHeader
        = downloadChecksumHeader(reply->rawHeader("PL-Checksum"), reply->rawHeader("Content-MD5"));
    // An answer that names no checksum is held to the listing's: the body must be the file the
    // listing described. An encrypted file's listed checksum is not of the bytes received.
    if (checksumHeader.isEmpty() && listedVersion && !_isEncrypted)
        checksumHeader = _item->_checksumHeader;
    if (validatedWhileWritten(checksumHeader))
        return;
    auto validator = new ValidateChecksumHeader(this);
    connect(validator, &ValidateChecksumHeader::validated, this, &PropagateDownloadFile::transmissionChecksumValidated);
    connect(validator, &ValidateChecksumHeader::validationFailed, this, &PropagateDownloadFile::slotChecksumFail);
    validator->start(_tmpFile.fileName(), checksumHeader);
}

bool PropagateDownloadFile::validatedWhileWritten(const QByteArray &checksumHeader)
{
    const std::shared_ptr<StreamingContentHash> hash = std::move(_bodyHash);
    QByteArray type;
    QByteArray expected;
    if (!hash || !_job || _job->bodyHashedBytes() != _tmpFile.size()
        || !parseChecksumHeader(checksumHeader, &type, &expected) || type != _bodyHashType) {
        return false;
    }
    const QByteArray written = hash->result();
    // Only a match is taken from here; anything else is checked from the file as before, which
    // words the failure and may ask the server to compute its checksum again.
    if (written.isEmpty() || written != expected)
        return false;
    transmissionChecksumValidated(type, written);
    return true;
}

void PropagateDownloadFile::slotChecksumFail(const QString &errMsg, const QByteArray &calculatedChecksumType,
    const QByteArray &calculatedChecksum, ValidateChecksumHeader::FailureReason reason)
{
    const AccountPtr account = propagator()->account();
    if (reason != ValidateChecksumHeader::FailureReason::ChecksumMismatch
        || !account->isChecksumRecalculateRequestSupported()) {
        checksumValidateFailedAbortDownload(errMsg);
        return;
    }

    const QByteArray calculatedChecksumHeader = calculatedChecksumType + ':' + calculatedChecksum;
    const QString fullRemotePath
        = propagator()->fullRemotePath(_isEncrypted ? _item->_encryptedFileName : _item->_file);
    qCWarning(lcPropagateDownload) << "Checksum validation has failed for file:" << LoggablePath::of(fullRemotePath)
                                   << " Requesting checksum recalculation on the server...";
    QNetworkRequest req;
    req.setRawHeader("X-Recalculate-Hash", calculatedChecksumType);
    auto job = new SimpleFileJob(account, fullRemotePath, this);
    connect(job, &SimpleFileJob::finishedSignal, this,
        [this, calculatedChecksumHeader, errMsg](
            const QNetworkReply *reply) { processChecksumRecalculate(reply, calculatedChecksumHeader, errMsg); });
    propagator()->_activeJobList.append(this);
    job->startRequest(QByteArrayLiteral("PATCH"), req);
}

void PropagateDownloadFile::processChecksumRecalculate(
    const QNetworkReply *reply, const QByteArray &originalChecksumHeader, const QString &errorMessage)
{
    propagator()->_activeJobList.removeOne(this);
    if (reply->error() != QNetworkReply::NoError) {
        qCCritical(lcPropagateDownload) << "Checksum recalculation has failed for file:" << reply->url()
                                        << " Recalculation request has finished with error:" << reply->errorString();
        checksumValidateFailedAbortDownload(errorMessage);
        return;
    }

    const QByteArray checksumHeaderFromReply = reply->rawHeader("PL-Checksum");
    const QList<QByteArray> parts = checksumHeaderFromReply.split(':');
    if (checksumHeaderFromReply == originalChecksumHeader && parts.size() > 1) {
        transmissionChecksumValidated(parts.first(), parts.last());
        return;
    }

    qCCritical(lcPropagateDownload) << "Checksum recalculation has failed for file:" << reply->url() << " "
                                    << "PL-Checksum"
                                    << " received is:" << checksumHeaderFromReply;
    checksumValidateFailedAbortDownload(errorMessage);
}

void PropagateDownloadFile::checksumValidateFailedAbortDownload(const QString &errorMessage)
{
    removeTemporaryFile();
    propagator()->_anotherSyncNeeded = true;
    fail(SyncFileItem::SoftError, errorMessage);
}

void PropagateDownloadFile::transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum)
{
    const QByteArray theContentChecksumType = propagator()->account()->capabilities().preferredUploadChecksumType();

    // Reuse the transmission checksum as the content checksum when it is of the preferred type.
    if (theContentChecksumType == checksumType || theContentChecksumType.isEmpty()) {
        contentChecksumComputed(checksumType, checksum);
        return;
    }

    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(theContentChecksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::contentChecksumComputed);
    computeChecksum->start(_tmpFile.fileName());
}

void PropagateDownloadFile::contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    _item->_checksumHeader = makeChecksumHeader(checksumType, checksum);

    const QString localFilePath = propagator()->fullLocalPath(_item->_file);
    SyncJournalFileRecord record;
    if (_item->_instruction != LOWSYNC_INSTRUCTION_CONFLICT && FileSystem::fileExists(localFilePath)
        && propagator()->_journal->getFileRecord(_item->_file, &record) && record.isValid()
        && _item->_modtime == record._modtime && record._etag != _item->_etag && _item->_type == ItemTypeFile) {
        // The local file, unchanged since the last sync, may already have the new content.
        auto computeChecksum = new ComputeChecksum(this);
        computeChecksum->setChecksumType(checksumType);
        connect(
            computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::localFileContentChecksumComputed);
        computeChecksum->start(localFilePath);
        return;
    }

    finalizeDownload();
}

void PropagateDownloadFile::localFileContentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (makeChecksumHeader(checksumType, checksum) == _item->_checksumHeader) {
        // Keep the local file (and its identity); only the journal learns the new version.
        qCDebug(lcPropagateDownload) << _item->loggablePath() << "already has the downloaded content";
        removeTemporaryFile();
        updateMetadata(false);
        return;
    }
    finalizeDownload();
}

void PropagateDownloadFile::finalizeDownload()
{
    if (_isEncrypted) {
        if (!_downloadEncryptedHelper->decryptFile(_tmpFile)) {
            if (keepLocalEditOverUnreadableServerCopy())
                return;
            fail(SyncFileItem::NormalError, _downloadEncryptedHelper->errorString());
            return;
        }
        _item->_e2eCertificateFingerprint = propagator()->account()->encryptionCertificateFingerprint();
    }
    downloadFinished();
}

bool PropagateDownloadFile::keepLocalEditOverUnreadableServerCopy()
{
    // Only a conflict has a local edit beside the server's new version.
    if (_item->_instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT)
        return false;
    if (!FileSystem::fileExists(propagator()->fullLocalPath(_item->_file)))
        return false;
    SyncJournalFileRecord record;
    if (!propagator()->_journal->getFileRecord(_item->_file, &record) || !record.isValid() || record.isDirectory())
        return false;
    // The server's copy cannot be read by anyone with these keys: the local edit is the only
    // readable version. The journal takes the server's version as known and keeps the local file
    // as it was before the edit, so that the next run sees only the local change and uploads it
    // in place of the unreadable copy.
    record._etag = _item->_etag;
    if (!propagator()->_journal->setFileRecord(record))
        return false;
    propagator()->_journal->commit(QStringLiteral("unreadable server copy"));
    propagator()->_anotherSyncNeeded = true;
    qCWarning(lcPropagateDownload) << _item->loggablePath()
                                   << "the server's copy could not be decrypted; the local edit goes up in its place";
    fail(SyncFileItem::NormalError,
        _downloadEncryptedHelper->errorString() + QLatin1Char(' ')
            + tr("Your local version is the only readable one: it is uploaded in place of the server's copy."));
    return true;
}

void PropagateDownloadFile::downloadFinished()
{
    TLN_ASSERT(!_tmpFile.isOpen());
    const QString fn = propagator()->fullLocalPath(_item->_file);

    _item->_modtime = setDownloadedModTime(_tmpFile.fileName(), _item->_modtime);
    if (_item->_modtime <= 0) {
        removeTemporaryFile();
        failInvalidModtime();
        return;
    }

    if (propagator()->localFileNameClash(_item->_file) || !propagator()->claimDownloadedName(_item->_file)) {
        _item->_instruction = LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT;
        qCInfo(lcPropagateDownload) << "setting instruction to" << _item->_instruction << _item->loggablePath();
    } else if (_item->_instruction == LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT
        && _instructionBeforeCaseClash != LOWSYNC_INSTRUCTION_NONE) {
        // The clashing name went away while the data came in: the file takes its place.
        qCInfo(lcPropagateDownload) << "case clash of" << _item->loggablePath() << "is gone, completing the download";
        _item->_instruction = _instructionBeforeCaseClash;
    }

    const auto &vfs = propagator()->syncOptions()._vfs;
    if (vfsMode() == Vfs::WithSuffix && _item->_type == ItemTypeVirtualFileDownload && !FileSystem::fileExists(fn)
        && !FileSystem::fileExists(propagator()->fullLocalPath(_item->_file + vfs->fileSuffix()))) {
        // The placeholder was renamed, moved or removed while its content came (it is neither
        // under its own name nor under the file's, where a rename asks for the download): that
        // is the user's change, which installing the file under the old name would undo. Its
        // record stays, so that the next run takes the new name for a move (or the removal for one).
        qCInfo(lcPropagateDownload) << "The placeholder of" << _item->loggablePath()
                                    << "left its place during the download; not installing it";
        removeTemporaryFile();
        propagator()->_anotherSyncNeeded = true;
        fail(SyncFileItem::SoftError, tr("The placeholder was moved or removed while it downloaded"));
        return;
    }

    bool previousFileExists
        = FileSystem::fileExists(fn) && _item->_instruction != LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT;
    if (previousFileExists) {
        try {
            const auto permissions = FileSystem::filePermissionsWin(fn);
            if (FileSystem::filePermissionsWin(_tmpFile.fileName()) != permissions)
                FileSystem::setFilePermissionsWin(_tmpFile.fileName(), permissions);
        } catch (const std::filesystem::filesystem_error &e) {
            qCWarning(lcPropagateDownload)
                << _item->_instruction << _item->loggablePath() << e.what() << e.path1().c_str();
        } catch (const std::exception &e) {
            qCWarning(lcPropagateDownload) << _item->_instruction << _item->loggablePath() << e.what();
        }

        const auto converted = vfs->convertToPlaceholder(_tmpFile.fileName(), *_item, fn, Vfs::AllMetadata);
        if (!converted) {
            fail(SyncFileItem::NormalError, converted.error());
            return;
        }
    }

    applyReadOnlyState(_tmpFile.fileName(), false);
    _readOnlyStateApplied = true;

    // Discovery goes by size and time in whole seconds: a save within the second of the last
    // sync, or one that keeps the time, is not seen there. What is replaced now is checked
    // against what the journal recorded; a file that differs is the user's and is kept.
    if (previousFileExists && _item->_instruction == LOWSYNC_INSTRUCTION_SYNC && _item->_type == ItemTypeFile
        && localFileDiffersFromRecord(fn)) {
        qCWarning(lcPropagateDownload) << "The local" << _item->loggablePath()
                                       << "differs from what was synced last, keeping it as a conflict";
        _item->_instruction = LOWSYNC_INSTRUCTION_CONFLICT;
    }

    const bool isConflict = _item->_instruction == LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT
        || (_item->_instruction == LOWSYNC_INSTRUCTION_CONFLICT
            && (QFileInfo(fn).isDir() || !FileSystem::fileEquals(fn, _tmpFile.fileName())));

    if (_item->_instruction == LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT) {
        qCInfo(lcPropagateDownload) << "downloading case clashed file" << _item->loggablePath();
        fileAsCaseClash();
        return;
    }

    if (isConflict) {
        QString error;
        if (!propagator()->createConflict(_item, _associatedComposite, &error)) {
            fail(SyncFileItem::SoftError, error);
            return;
        }
        previousFileExists = false;
    }

    // The data must be on the disk before the rename hands the file to the user: otherwise a
    // power cut could leave an empty file that the journal already knows as synced, and the
    // next run would send that empty file up. The rename must survive a power cut too before the
    // journal records it. All of it waits for the disk, often for milliseconds: it runs off the
    // event loop in one trip, together with the downloads that finish meanwhile, while the other
    // transfers go on. One sync of a folder covers every download renamed into it before.
    DurableWrites::Installation installation;
    installation.temporaryFile = _tmpFile.fileName();
    installation.target = fn;
    // The user may have changed the file while it downloaded: never overwrite that change.
    installation.targetMustBeUnchanged
        = previousFileExists && (vfsMode() == Vfs::WindowsCfApi || _item->_type != ItemTypeVirtualFileDownload);
    installation.previousSize = _item->_previousSize;
    installation.previousModtime = _item->_previousModtime;
    // Nor does a new file take the place of one that appeared meanwhile: on a disk that ignores
    // case that is also a file of another spelling, another download of this run say.
    installation.targetMustNotExist = !previousFileExists;
    Q_EMIT propagator()->touchedFile(fn);
    propagator()->durableWrites().installFile(
        installation, this, [this, isConflict](const DurableWrites::Installed &installed) {
            if (_state == Finished)
                return;
            if (installed.outcome == DurableWrites::Installed::TargetChanged && !isConflict
                && propagator()->namesDifferingInCaseClash() && propagator()->localFileNameClash(_item->_file)) {
                qCInfo(lcPropagateDownload) << "A file of another spelling took the name of" << _item->loggablePath()
                                            << "while it came down, filing it as a case clash";
                fileAsCaseClash();
                return;
            }
            installDownloadedFile(installed, isConflict);
        });
}

bool PropagateDownloadFile::localFileDiffersFromRecord(const QString &fileName) const
{
    SyncJournalFileRecord record;
    // An encrypted file's record describes what the server holds, not the local bytes.
    if (!propagator()->_journal->getFileRecord(_item->_file, &record) || !record.isValid()
        || record._type != ItemTypeFile || !record._e2eMangledName.isEmpty() || record.isE2eEncrypted()) {
        return false;
    }
    if (!record._checksumHeader.isEmpty()) {
        const QByteArray type = parseChecksumHeaderType(record._checksumHeader);
        const QByteArray checksum = type.isEmpty() ? QByteArray() : ComputeChecksum::computeNowOnFile(fileName, type);
        if (!checksum.isEmpty())
            return makeChecksumHeader(type, checksum) != record._checksumHeader;
    }
    lowsync_file_stat_s stat;
    if (lowsync_vio_local_stat(fileName, &stat) != 0)
        return false; // gone: nothing of it to keep
    return stat.size != record._fileSize || stat.modtime != record._modtime
        || (record._inode != 0 && stat.inode != record._inode);
}

void PropagateDownloadFile::fileAsCaseClash()
{
    _item->_instruction = LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT;
    if (const auto error = propagator()->createCaseClashConflict(_item, _tmpFile.fileName())) {
        fail(SyncFileItem::SoftError, *error);
        return;
    }
    // Nothing stands here under the item's name: an older record of it would read as a local
    // removal once the clash is gone, and the server's file would be deleted.
    if (!propagator()->_journal->deleteFileRecord(_item->_file))
        qCWarning(lcPropagateDownload) << "Could not drop the record of the case-clashed" << _item->loggablePath();
    fail(SyncFileItem::FileNameClash,
        tr("File %1 downloaded but it resulted in a local file name clash!")
            .arg(QDir::toNativeSeparators(_item->_file)));
}

void PropagateDownloadFile::installDownloadedFile(const DurableWrites::Installed &installed, bool isConflict)
{
    const QString fn = propagator()->fullLocalPath(_item->_file);
    switch (installed.outcome) {
    case DurableWrites::Installed::DataNotWritten:
        fail(SyncFileItem::SoftError,
            tr("The downloaded file could not be written to disk: %1").arg(qt_error_string(installed.error)));
        return;
    case DurableWrites::Installed::TargetChanged:
        keepCompleteTemporaryFile();
        propagator()->_anotherSyncNeeded = true;
        fail(SyncFileItem::SoftError, tr("File has changed since discovery"));
        return;
    case DurableWrites::Installed::RenameFailed:
        keepCompleteTemporaryFile();
        qCWarning(lcPropagateDownload) << QStringLiteral("Rename failed: %1 => %2").arg(_tmpFile.fileName(), fn);
        if (FileSystem::isFileLocked(fn))
            Q_EMIT propagator()->seenLockedFile(fn);
        else
            propagator()->_anotherSyncNeeded = true;
        fail(SyncFileItem::SoftError, installed.renameError);
        return;
    case DurableWrites::Installed::Done:
        break;
    }

    restoreParentFolderPermissions();
    // The server may have delivered a newer version than discovery saw.
    _item->_size = installed.size;
    // The record is filed under the item's destination: the install read the inode of that file
    // only when it is the one installed.
    if (installed.inode != 0 && _item->destination() == _item->_file) {
        _item->_inode = installed.inode;
        _inodeIsCurrent = true;
    }
    updateCommittedDiskSpace();
    if (installed.folderError)
        qCWarning(lcPropagateDownload) << "Could not sync the folder of" << _item->loggablePath()
                                       << qt_error_string(installed.folderError);
    recordInstalledFile(isConflict);
}

void PropagateDownloadFile::recordInstalledFile(bool isConflict)
{
    const auto &vfs = propagator()->syncOptions()._vfs;
    if (_conflictRecord.isValid())
        propagator()->_journal->setConflictRecord(_conflictRecord);

    if (vfsMode() == Vfs::WithSuffix) {
        SyncJournalDb *journal = propagator()->_journal;
        if (_item->_type == ItemTypeVirtualFileDownload) {
            const QString virtualFile = _item->_file + vfs->fileSuffix();
            const QString fsPath = propagator()->fullLocalPath(virtualFile);
            qCDebug(lcPropagateDownload) << "Download of previous virtual file finished" << LoggablePath::of(fsPath);
            if (!keepBytesWrittenIntoPlaceholder(virtualFile))
                return;
            QFile::remove(fsPath);
            if (!journal->deleteFileRecord(virtualFile)) {
                qCWarning(lcPropagateDownload)
                    << "could not delete file from local DB" << LoggablePath::of(virtualFile);
                fail(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(virtualFile));
                return;
            }
            const auto pin = journal->internalPinStates().rawForPath(virtualFile.toUtf8());
            if (pin && *pin != PinState::Inherited) {
                if (!vfs->setPinState(_item->_file, *pin))
                    qCWarning(lcPropagateDownload) << "Could not set pin state of" << _item->loggablePath();
                if (!vfs->setPinState(virtualFile, PinState::Inherited))
                    qCWarning(lcPropagateDownload)
                        << "Could not set pin state of" << LoggablePath::of(virtualFile) << " to inherited";
            }
        }
        if (vfs->pinState(_item->_file) == PinState::OnlineOnly) {
            if (!vfs->setPinState(_item->_file, PinState::Unspecified))
                qCWarning(lcPropagateDownload)
                    << "Could not set pin state of" << _item->loggablePath() << "to unspecified";
        }
    }

    updateMetadata(isConflict);
}

bool PropagateDownloadFile::keepBytesWrittenIntoPlaceholder(const QString &placeholder)
{
    QString error;
    if (propagator()->keepBytesWrittenIntoPlaceholder(placeholder, *_item, &error))
        return true;
    propagator()->_anotherSyncNeeded = true;
    fail(SyncFileItem::SoftError, error);
    return false;
}

void PropagateDownloadFile::updateMetadata(bool isConflict)
{
    const QString fn = propagator()->fullLocalPath(_item->_file);
    // Nothing lies below a file: where it took the place of a folder (on one side or on both, or
    // with the folder kept aside as a conflict copy) the records of the folder's contents go.
    if ((_item->_instruction == LOWSYNC_INSTRUCTION_CONFLICT || _item->_instruction == LOWSYNC_INSTRUCTION_TYPE_CHANGE)
        && !propagator()->_journal->deleteFileRecord(_item->_file, true)) {
        fail(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(_item->_file));
        return;
    }
    const auto result = _inodeIsCurrent ? propagator()->updateMetadataWithCurrentInode(*_item, Vfs::AllMetadata)
                                        : propagator()->updateMetadata(*_item, Vfs::AllMetadata);
    if (!result) {
        fail(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()));
        return;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        fail(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(_item->_file));
        return;
    }

    propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
    propagator()->commitJournalSoon(QStringLiteral("download file start2"));

    done(isConflict ? SyncFileItem::Conflict : SyncFileItem::Success);

    if (!_item->_remotePerm.hasPermission(RemotePermissions::IsShared) && isRecallFile(_item->_file))
        handleRecallFile(fn, propagator()->localPath(), *propagator()->_journal);

    // The installed file is the temporary one, which has its state already unless a lock of the
    // user's own lets it stay writable now (or a placeholder conversion may have changed it).
    if (!_readOnlyStateApplied || _item->_locked == SyncFileItem::LockStatus::LockedItem
        || vfsMode() == Vfs::WindowsCfApi)
        applyReadOnlyState(fn, true);

    const qint64 duration = _stopwatch.elapsed();
    if (isLikelyFinishedQuickly() && duration > 5 * 1000) {
        qCWarning(lcPropagateDownload) << "WARNING: Unexpectedly slow connection, took" << duration << "msec for"
                                       << _item->_size - _resumeStart << "bytes for" << _item->loggablePath();
    }
}

void PropagateDownloadFile::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply())
        _job->reply()->abort();
    // A body already in is checked and moved in moments: the abort waits for that, so that the
    // run does not end with the temporary file still in place and nothing left to finish it.
    if (abortType == AbortType::Asynchronous && _state == Running && _discardTemporaryOnFailure) {
        _abortFinishPending = true;
        return;
    }
    if (abortType == AbortType::Asynchronous)
        Q_EMIT abortFinished();
}

void PropagateDownloadFile::makeParentFolderModifiable(const QString &fileName)
{
    // The name is an absolute path made by this job: its folder is all before the last slash.
    const qsizetype slash = fileName.lastIndexOf(QLatin1Char('/'));
    const QString parent = slash < 0 ? QString() : slash == 0 ? QStringLiteral("/") : fileName.left(slash);
    if (parent.isEmpty() || !FileSystem::isFolderReadOnly(FileSystem::toFilesystemPath(parent)))
        return;
    FileSystem::setFolderPermissions(parent, FileSystem::FolderPermissions::ReadWrite);
    Q_EMIT propagator()->touchedFile(parent);
    _parentPath = parent;
    _needParentFolderRestorePermissions = true;
}

void PropagateDownloadFile::restoreParentFolderPermissions()
{
    if (!_needParentFolderRestorePermissions)
        return;
    FileSystem::setFolderPermissions(_parentPath, FileSystem::FolderPermissions::ReadOnly);
    Q_EMIT propagator()->touchedFile(_parentPath);
    _needParentFolderRestorePermissions = false;
}

void PropagateDownloadFile::done(SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    const bool completed
        = status == SyncFileItem::Success || status == SyncFileItem::Conflict || status == SyncFileItem::Restoration;
    if (!completed && _discardTemporaryOnFailure) {
        // A case-clash copy may have taken the file already.
        if (QFileInfo::exists(_tmpFile.fileName()))
            removeTemporaryFile();
        propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
    }
    restoreParentFolderPermissions();
    // Nothing more is written once the item ends, which the checks of the jobs started from
    // its finished signal must already see.
    setCommittedDiskSpace(0);
    PropagateItemJob::done(status, errorString, category);
    if (_abortFinishPending) {
        _abortFinishPending = false;
        Q_EMIT abortFinished();
    }
}

} // namespace TLN
