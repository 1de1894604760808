#include "propagateupload.h"
#include "propagateuploadencrypted.h"

#include "accessmanager.h"
#include "account.h"
#include "asserts.h"
#include "bandwidthmanager.h"
#include "capabilities.h"
#include "checksumcalculator.h"
#include "checkeduploaddevice.h"
#include "checksums.h"
#include "contenthash.h"
#include "deletejob.h"
#include "filesystem.h"
#include "propagatorreply.h"
#include "syncengine.h"
#include "syncjournalfilerecord.h"
#include "uploadcontentcheck.h"
#include "uploadinternals.h"
#include "uploadprotocolhelpers.h"
#include "uploadrecordsahead.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace TLN {

Q_LOGGING_CATEGORY(lcUpload, "corvath.sync.propagator.upload", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPutJob, "corvath.sync.networkjob.put", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPollJob, "corvath.sync.networkjob.poll", QtInfoMsg)

namespace {

constexpr int PollTimeoutMs = 120000;

// A modification time this far in the future is a wrong clock, not a file being written.
constexpr qint64 FutureModtimeToleranceMs = -10000;

QString directoryKey(const QString &file)
{
    return QFileInfo(file).path();
}

QString quotaMessage(qint64 size)
{
    return PropagateUploadFileCommon::tr("Upload of %1 exceeds the quota for the folder")
        .arg(Utility::octetsToString(size));
}

/// Looks at the file to send and at the item's own file: one look when they are the same file
/// (anything but an encrypted copy). False when the file to send is gone; an item file that is
/// gone reads as zero size and time.
bool lookAtUploadFiles(const QString &sentPath, const QString &itemPath, UploadProtocol::LocalFileState *sent,
    UploadProtocol::LocalFileState *item)
{
    if (!UploadProtocol::localFileState(sentPath, sent))
        return false;
    *item = *sent;
    if (itemPath != sentPath) {
        *item = {};
        UploadProtocol::localFileState(itemPath, item);
    }
    return true;
}

} // namespace

// UploadDevice

namespace {

template <typename T>
std::atomic_ref<T> shared(T &field)
{
    return std::atomic_ref<T>(field);
}

template <typename T>
T sharedValue(const T &field)
{
    return std::atomic_ref<T>(const_cast<T &>(field)).load();
}

} // namespace

UploadDevice::UploadDevice(const QString &fileName, qint64 start, qint64 size, BandwidthManager *bwm)
    : _file(fileName)
    , _start(start)
    , _size(size)
    , _bandwidthManager(bwm)
{
    if (_bandwidthManager)
        _bandwidthManager->registerUploadDevice(this);
}

UploadDevice::~UploadDevice()
{
    if (_bandwidthManager)
        _bandwidthManager->unregisterUploadDevice(this);
}

bool UploadDevice::open(QIODevice::OpenMode mode)
{
    if (mode & QIODevice::WriteOnly)
        return false;

    const qint64 fileDiskSize = FileSystem::getSize(_file.fileName());
    QString openError;
    if (!FileSystem::openAndSeekFileSharedRead(&_file, &openError, _start)) {
        setErrorString(openError);
        return false;
    }

    _size = std::clamp<qint64>(_size, 0, std::max<qint64>(0, fileDiskSize - _start));
    shared(_read).store(0);
    return QIODevice::open(mode);
}

void UploadDevice::close()
{
    _file.close();
    QIODevice::close();
}

qint64 UploadDevice::writeData(const char *, qint64)
{
    qCritical("ASSERT: \"%s\" in file %s, line %d with message: %s", "false",
        Detail::sourceFileForMessage(__FILE__).constData(), __LINE__, "write to read only device");
    return 0;
}

qint64 UploadDevice::readData(char *data, qint64 maxlen)
{
    const qint64 read = sharedValue(_read);
    if (_size - read <= 0) {
        // All of the range is out: the manager has nothing more to share with this device. The
        // manager lives on the device's thread, which need not be the one reading.
        if (QThread::currentThread() == thread()) {
            if (_bandwidthManager)
                _bandwidthManager->unregisterUploadDevice(this);
        } else {
            QMetaObject::invokeMethod(this, [this] {
                if (_bandwidthManager)
                    _bandwidthManager->unregisterUploadDevice(this);
            });
        }
        return -1;
    }
    maxlen = std::min(maxlen, _size - read);
    if (maxlen <= 0)
        return 0;
    if (sharedValue(_choked))
        return 0;
    if (sharedValue(_bandwidthLimited)) {
        maxlen = std::min(maxlen, sharedValue(_bandwidthQuota));
        if (maxlen <= 0)
            return 0;
        shared(_bandwidthQuota).fetch_sub(maxlen);
    }

    const qint64 count = _file.read(data, maxlen);
    if (count == 0 && _file.atEnd()) {
        // The file got shorter since the upload began. Waiting for the missing bytes would stall
        // the request for good; ending it lets the upload fail and be tried again.
        setErrorString(tr("The file changed while it was being sent"));
        return -1;
    }
    if (count == 0) {
        setErrorString(QString());
        return 0;
    }
    if (count < 0) {
        setErrorString(_file.errorString());
        return -1;
    }
    shared(_read).fetch_add(count);
    return count;
}

void UploadDevice::slotJobUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 || total == 0)
        return;
    shared(_readWithProgress).store(sent);
}

bool UploadDevice::atEnd() const
{
    return sharedValue(_read) >= _size;
}

qint64 UploadDevice::bytesAvailable() const
{
    return _size - sharedValue(_read) + QIODevice::bytesAvailable();
}

bool UploadDevice::seek(qint64 pos)
{
    if (!QIODevice::seek(pos) || pos < 0 || pos > _size)
        return false;
    shared(_read).store(pos);
    _file.seek(_start + pos);
    return true;
}

void UploadDevice::giveBandwidthQuota(qint64 bwq)
{
    if (!atEnd()) {
        shared(_bandwidthQuota).store(bwq);
        QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
    }
}

void UploadDevice::setBandwidthLimited(bool limited)
{
    shared(_bandwidthLimited).store(limited);
    QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
}

void UploadDevice::setChoked(bool choked)
{
    shared(_choked).store(choked);
    if (!choked)
        QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
}

// PUTFileJob

PUTFileJob::PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _chunk(chunk)
    , _device(device.release())
    , _headers(headers)
{
    _device->setParent(this);
}

PUTFileJob::PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _chunk(chunk)
    , _device(device.release())
    , _headers(headers)
    , _url(url)
{
    _device->setParent(this);
}

PUTFileJob::~PUTFileJob()
{
    // The reply still references the device; drop it before anything else goes.
    setReply(nullptr);
}

void PUTFileJob::start()
{
    QNetworkRequest req;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        req.setRawHeader(it.key(), it.value());
    req.setPriority(QNetworkRequest::LowPriority);

    if (_directUpload)
        req.setAttribute(AccessManager::DirectTransferAttribute, true);

    const QUrl target = _url.isValid() ? _url : makeDavUrl(path());
    sendRequest("PUT", target, req, _device.data());

    if (reply() && reply()->error() != QNetworkReply::NoError)
        qCWarning(lcPutJob) << " Network error: " << reply()->errorString();

    if (reply()) {
        // Only when it is written: the request copy and the connection cost every file.
        if (lcPutJob().isDebugEnabled()) {
            const QByteArray requestId = reply()->request().rawHeader("X-Request-ID");
            connect(reply(), &QNetworkReply::uploadProgress, this, [requestId](qint64 sent, qint64 total) {
                qCDebug(lcPutJob) << requestId << "upload progress" << sent << total;
            });
        }
        connect(reply(), &QNetworkReply::uploadProgress, this, &PUTFileJob::uploadProgress);
    }
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);

    _requestTimer.start();
    AbstractNetworkJob::start();
}

bool PUTFileJob::finished()
{
    if (_device)
        _device->close();
    qCInfo(lcPutJob) << "PUT of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                     << "FINISHED WITH STATUS" << replyStatusString()
                     << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                     << reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    Q_EMIT finishedSignal();
    return true;
}

QString PUTFileJob::errorString() const
{
    return _errorString.isEmpty() ? AbstractNetworkJob::errorString() : _errorString;
}

// PollJob

namespace UploadInternals {

PollDelays &pollDelays()
{
    static PollDelays delays;
    return delays;
}

QUrl pollUrl(const QUrl &accountUrl, const QString &path)
{
    QString url = accountUrl.scheme() + QStringLiteral("://") + accountUrl.authority();
    if (!path.startsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    url += path;
    return QUrl::fromUserInput(url);
}

qint64 stretchedTimeout(qint64 currentTimeoutMs, qint64 fileSize)
{
    constexpr qint64 MaxTimeoutMs = 30 * 60 * 1000;
    const auto perSize = qint64(std::llround(double(fileSize) * 3 * 60 * 1000 / 1e9));
    return std::max(std::min<qint64>(perSize, MaxTimeoutMs - 1), std::min(currentTimeoutMs, MaxTimeoutMs));
}

} // namespace UploadInternals

PollJob::PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
    const QString &localPath, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _journal(journal)
    , _localPath(localPath)
    , _item(item)
{ }


void PollJob::start()
{
    setTimeout(PollTimeoutMs);
    sendRequest("GET", UploadInternals::pollUrl(account()->url(), path()));
    if (reply()) {
        connect(
            reply(), &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::resetTimeout, Qt::UniqueConnection);
    }
    AbstractNetworkJob::start();
}

void PollJob::removePollInfo()
{
    if (!_journal)
        return;
    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    // An empty URL deletes the record.
    _journal->setPollInfo(info);
    _journal->commit(QStringLiteral("remove poll info"));
}

bool PollJob::finished()
{
    QNetworkReply *r = reply();
    const QNetworkReply::NetworkError err = r->error();
    if (err != QNetworkReply::NoError) {
        _item->_httpErrorCode = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        _item->_requestId = requestId();
        _item->_status = itemStatusForNetworkError(err, _item->_httpErrorCode, nullptr, QByteArray());
        _item->_errorString = errorString();
        const auto exception = getExceptionFromReply(r);
        _item->_errorExceptionName = QString::fromUtf8(exception.first);
        _item->_errorExceptionMessage = QString::fromUtf8(exception.second);

        if (_item->_status != SyncFileItem::FatalError && _item->_httpErrorCode < 400) {
            // A passing network problem: the server still finishes the upload, ask again later.
            qCInfo(lcPollJob) << "poll of" << _item->loggablePath() << "failed for now, asking again:" << errorString();
            QTimer::singleShot(UploadInternals::pollDelays().retryMs, this, &PollJob::start);
            return false;
        }
        // A fatal error or an unavailable server may clear up: a later sync asks again.
        if (_item->_status != SyncFileItem::FatalError && _item->_httpErrorCode != 503)
            removePollInfo();
        Q_EMIT finishedSignal();
        return true;
    }

    const QByteArray body = r->readAll().trimmed();
    QJsonParseError jsonError;
    const QJsonObject status = QJsonDocument::fromJson(body, &jsonError).object();
    qCInfo(lcPollJob) << ">" << body << "<" << r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << status
                      << jsonError.errorString();
    if (jsonError.error != QJsonParseError::NoError) {
        _item->_errorString = tr("Invalid JSON reply from the poll URL");
        _item->_status = SyncFileItem::NormalError;
        Q_EMIT finishedSignal();
        return true;
    }

    const QString statusText = status.value(QStringLiteral("status")).toString();
    if (statusText == QStringLiteral("init") || statusText == QStringLiteral("started")) {
        QTimer::singleShot(UploadInternals::pollDelays().pollMs, this, &PollJob::start);
        return false;
    }

    _item->_responseTimeStamp = responseTimestamp();
    _item->_httpErrorCode = status.value(QStringLiteral("errorCode")).toInt();

    if (statusText == QStringLiteral("finished")) {
        _item->_status = SyncFileItem::Success;
        _item->_fileId = status.value(QStringLiteral("fileId")).toString().toUtf8();
        SyncJournalFileRecord record;
        if (_journal && _journal->getFileRecord(_item->destination(), &record) && record.isValid()
            && record._etag != _item->_etag) {
            _item->updateLockStateFromDbRecord(record);
        }
        _item->_etag = parseEtag(status.value(QStringLiteral("ETag")).toString().toUtf8().constData());
    } else {
        _item->_status = itemStatusForNetworkError(
            QNetworkReply::UnknownContentError, _item->_httpErrorCode, nullptr, QByteArray());
        _item->_errorString = status.value(QStringLiteral("errorMessage")).toString();
    }
    removePollInfo();
    Q_EMIT finishedSignal();
    return true;
}

// getExceptionFromReply

QPair<QByteArray, QByteArray> getExceptionFromReply(QNetworkReply *reply)
{
    if (!reply) {
        qCDebug(lcUpload) << "Could not parse null reply";
        return {};
    }
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpStatus != 400 && httpStatus != 403 && httpStatus != 415)
        return {};

    const QByteArray data = reply->peek(reply->bytesAvailable());
    static const QByteArray exceptionTag("<s:exception>");
    static const QByteArray messageTag("<s:message>");
    const qsizetype exceptionStart = data.indexOf(exceptionTag);
    if (exceptionStart < 0) {
        qCDebug(lcUpload) << "Could not parse exception. No <s:exception> tag.";
        return {};
    }
    const qsizetype nameStart = exceptionStart + exceptionTag.size();
    const qsizetype nameEnd = data.indexOf('<', nameStart);
    if (nameEnd < 0)
        return {};
    const QByteArray name = data.mid(nameStart, nameEnd - nameStart);

    const qsizetype messageTagStart = data.indexOf(messageTag, nameEnd);
    if (messageTagStart < 0) {
        qCDebug(lcUpload) << "Could not parse exception. No <s:message> tag.";
        return { name, {} };
    }
    const qsizetype messageStart = messageTagStart + messageTag.size();
    const qsizetype messageEnd = data.indexOf('<', messageStart);
    if (messageEnd < 0)
        return { name, {} };
    return { name, data.mid(messageStart, messageEnd - messageStart) };
}

// PropagateUploadFileCommon

PropagateUploadFileCommon::PropagateUploadFileCommon(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

PropagateUploadFileCommon::~PropagateUploadFileCommon() = default;

void PropagateUploadFileCommon::start()
{
    auto p = propagator();

    // A rename detected on the server for the same item is done locally first.
    if (!_item->_originalFile.isEmpty() && !_item->_renameTarget.isEmpty()
        && _item->_originalFile != _item->_renameTarget) {
        const QString from = p->fullLocalPath(p->adjustRenamedPath(_item->_originalFile));
        const QString to = p->fullLocalPath(_item->_renameTarget);
        QString renameError;
        if (!FileSystem::rename(from, to, &renameError)) {
            done(SyncFileItem::NormalError, renameError);
            return;
        }
        Q_EMIT p->touchedFile(from);
        Q_EMIT p->touchedFile(to);
    }

    const qsizetype slash = _item->_file.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash >= 0 ? _item->_file.left(slash) : QString();
    SyncJournalFileRecord parentRec;
    if (!p->_journal->getFileRecord(parentPath, &parentRec)) {
        done(SyncFileItem::NormalError);
        return;
    }

    if (p->account()->capabilities().clientSideEncryptionAvailable() && parentRec.isValid()
        && parentRec.isE2eEncrypted()) {
        const QString remoteParentPath = parentRec._e2eMangledName.isEmpty() ? parentPath : parentRec._e2eMangledName;
        _uploadEncryptedHelper = new PropagateUploadEncrypted(p, remoteParentPath, _item, this);
        startEncryptedHelper();
        return;
    }

    _uploadingEncrypted = false;
    _fileToUpload._file = _item->_file;
    _fileToUpload._path = p->fullLocalPath(_fileToUpload._file);
    _fileToUpload._size = _item->_size;
    startUploadFile();
}

void PropagateUploadFileCommon::startEncryptedHelper()
{
    connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::finalized, this,
        &PropagateUploadFileCommon::setupEncryptedFile);
    connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::error, this, [this] {
        qCDebug(lcUpload) << "Error setting up encryption.";
        // One locked or unreachable folder must not end the whole run: the item fails, also when
        // another device holds the folder's lock (the file did not reach the server: the run must
        // not count as synced), and the next run tries again.
        const int status = _uploadEncryptedHelper->errorStatus();
        const QString reason = _uploadEncryptedHelper->errorMessage();
        const QString text = reason.isEmpty() ? tr("Failed to upload encrypted file.")
                                              : tr("Failed to upload encrypted file.") + QLatin1Char(' ') + reason;
        if (status > 0)
            _item->_httpErrorCode = status;
        if (status == 423)
            propagator()->_anotherSyncNeeded = true;
        done(SyncFileItem::NormalError, text);
    });
    _uploadEncryptedHelper->start();
}

void PropagateUploadFileCommon::setupEncryptedFile(const QString &path, const QString &filename, quint64 size)
{
    qCDebug(lcUpload) << "Starting to upload encrypted file" << path << filename << size;
    _uploadingEncrypted = true;
    // The preparer set the item's encryption status from the folder's metadata format, which
    // need not be 2.0.
    _fileToUpload._file = filename;
    _fileToUpload._path = path;
    _fileToUpload._size = qint64(size);
    // A small file's encrypted bytes are still in memory: its checksum and request take them
    // from there instead of reading the temporary file back.
    if (auto content = _uploadEncryptedHelper->takeEncryptedContent();
        content && content->size() == _fileToUpload._size)
        _smallFileContent = std::move(content);
    startUploadFile();
}

void PropagateUploadFileCommon::startUploadFile()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    if (p->hasCaseClashAccessibilityProblem(_fileToUpload._file)) {
        done(SyncFileItem::NormalError,
            tr("File %1 cannot be uploaded because another file with the same name, differing only in case, exists")
                .arg(QDir::toNativeSeparators(_item->_file)));
        return;
    }

    const qint64 quotaGuess
        = p->_folderQuota.value(directoryKey(_fileToUpload._file), std::numeric_limits<qint64>::max());
    if (_fileToUpload._size > quotaGuess) {
        _item->_httpErrorCode = 507;
        Q_EMIT p->insufficientRemoteStorage();
        done(SyncFileItem::DetailError, quotaMessage(_fileToUpload._size));
        return;
    }

    p->_activeJobList.append(this);

    if (!_deleteExisting) {
        qCDebug(lcUpload) << "Running the compute checksum";
        slotComputeContentChecksum();
        return;
    }

    qCDebug(lcUpload) << "Deleting the current";
    auto job = new DeleteJob(p->account(), p->fullRemotePath(_fileToUpload._file), {}, this);
    addNetworkJob(job);
    // Whatever the DELETE answers, the upload follows: it fails on its own if the item is in the way.
    connect(job, &DeleteJob::finishedSignal, this, [this, job] {
        // The DELETE has answered, yet it is destroyed only later, and the checksum may be ready
        // before that: the upload must not count it among the jobs still running.
        _jobs.removeOne(job);
        const QNetworkReply *reply = job->reply();
        const QNetworkReply::NetworkError err = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
        // A folder gone from the server takes its contents along: their records would otherwise
        // describe files that are no longer anywhere.
        const bool removed = err == QNetworkReply::NoError || err == QNetworkReply::ContentNotFoundError;
        if (removed && !propagator()->_journal->deleteFileRecord(_item->_file, true)) {
            slotOnErrorStartFolderUnlock(
                SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(_item->_file));
            return;
        }
        _replacedFolderRemoved = removed;
        slotComputeContentChecksum();
    });
    job->start();
}

void PropagateUploadFileCommon::slotComputeContentChecksum()
{
    auto p = propagator();
    qCDebug(lcUpload) << "Trying to compute the checksum of the file";
    qCDebug(lcUpload) << "Still trying to understand if this is the local file or the uploaded one";
    if (p->_abortRequested || _aborting)
        return;

    const QString filePath = p->fullLocalPath(_item->_file);
    UploadProtocol::LocalFileState sent;
    UploadProtocol::LocalFileState local;
    if (!lookAtUploadFiles(_fileToUpload._path, filePath, &sent, &local)) {
        // Gone since discovery: nothing to send, and no reason to blame its modification time.
        slotOnErrorStartFolderUnlock(
            SyncFileItem::SoftError, tr("File Removed (start upload) %1").arg(_fileToUpload._path));
        return;
    }
    _item->_modtime = local.modtime;
    if (!UploadProtocol::repairInvalidModtime(*_item, filePath, lcUpload())) {
        slotOnErrorStartFolderUnlock(SyncFileItem::NormalError, UploadProtocol::invalidModtimeMessage(_item->_file));
        return;
    }

    const QByteArray checksumType = p->account()->capabilities().preferredUploadChecksumType();

    // The record of a small file may have been written ahead, along with the bytes and checksum
    // read for it: while the file is as it was then, they are what goes up.
    if (const auto *ahead = p->uploadRecordsAhead().find(_item->_file); ahead && !_uploadingEncrypted
        && !_deleteExisting && _fileToUpload._path == filePath && ahead->checksumType == checksumType
        && ahead->size == local.size && ahead->modtime == local.modtime && ahead->inode == local.inode) {
        _smallFileContent = ahead->content;
        _lookWhenReadAhead = local;
        slotComputeTransmissionChecksum(ahead->checksumType, ahead->checksum);
        return;
    }

    QByteArray existingType;
    QByteArray existingChecksum;
    // An encrypted copy is new bytes every time (a fresh IV): no checksum known before describes it.
    if (!_uploadingEncrypted && parseChecksumHeader(_item->_checksumHeader, &existingType, &existingChecksum)
        && !existingType.isEmpty() && existingType == checksumType) {
        slotComputeTransmissionChecksum(existingType, existingChecksum);
        return;
    }

    computeChecksumThen(checksumType, &PropagateUploadFileCommon::slotComputeTransmissionChecksum);
}

void PropagateUploadFileCommon::computeChecksumThen(const QByteArray &checksumType,
    void (PropagateUploadFileCommon::*next)(const QByteArray &type, const QByteArray &checksum))
{
    if (_fileToUpload._size <= inlineChecksumMaxSize) {
        // Reading a few kilobytes here costs less than handing the file to a worker thread and
        // its result back, which on a busy machine means two waits for a free processor per file.
        // The bytes read are kept: every checksum of the upload and the request itself take them.
        if (!_smallFileContent)
            _smallFileContent
                = UploadRecordsAhead::readSmallFile(_fileToUpload._path, _fileToUpload._size, inlineChecksumMaxSize);
        QByteArray checksum;
        if (_smallFileContent) {
            ContentHash hash(checksumType);
            hash.addData(_smallFileContent->constData(), _smallFileContent->size());
            checksum = hash.result();
        } else {
            checksum = ChecksumCalculator(_fileToUpload._path, checksumType).calculate();
        }
        if (checksum.isNull())
            (this->*next)(QByteArray(), QByteArray());
        else
            (this->*next)(checksumType, checksum);
        return;
    }
    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(checksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, next);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(_fileToUpload._path);
}

void PropagateUploadFileCommon::slotComputeTransmissionChecksum(
    const QByteArray &contentChecksumType, const QByteArray &contentChecksum)
{
    // A checksum finishing after an abort must not start anything.
    if (_aborting) {
        propagator()->_activeJobList.removeOne(this);
        return;
    }
    _item->_checksumHeader = makeChecksumHeader(contentChecksumType, contentChecksum);

    const Capabilities &caps = propagator()->account()->capabilities();
    if (caps.supportedChecksumTypes().contains(contentChecksumType)) {
        slotStartUpload(contentChecksumType, contentChecksum);
        return;
    }

    computeChecksumThen(uploadChecksumEnabled() ? caps.uploadChecksumType() : QByteArray(),
        &PropagateUploadFileCommon::slotStartUpload);
}

void PropagateUploadFileCommon::slotStartUpload(
    const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum)
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (_aborting)
        return;

    _transmissionChecksumHeader = makeChecksumHeader(transmissionChecksumType, transmissionChecksum);
    if (_item->_checksumHeader.isEmpty())
        _item->_checksumHeader = _transmissionChecksumHeader;

    const QString fullFilePath = _fileToUpload._path;
    const QString originalFilePath = p->fullLocalPath(_item->_file);

    // Unless an encrypted copy goes up, the file sent is the local file itself: one look at it
    // tells all that the checks below compare.
    UploadProtocol::LocalFileState sent;
    UploadProtocol::LocalFileState original;
    if (const auto look = std::exchange(_lookWhenReadAhead, std::nullopt)) {
        sent = *look;
        original = sent;
    } else if (!lookAtUploadFiles(fullFilePath, originalFilePath, &sent, &original)) {
        slotOnErrorStartFolderUnlock(SyncFileItem::SoftError, tr("File Removed (start upload) %1").arg(fullFilePath));
        return;
    }

    const qint64 prevModtime = _item->_modtime;
    if (prevModtime <= 0) {
        slotOnErrorStartFolderUnlock(SyncFileItem::NormalError, UploadProtocol::invalidModtimeMessage(_item->_file));
        return;
    }
    _item->_modtime = original.modtime;
    if (_item->_modtime <= 0) {
        slotOnErrorStartFolderUnlock(SyncFileItem::NormalError, UploadProtocol::invalidModtimeMessage(_item->_file));
        return;
    }
    if (prevModtime != _item->_modtime) {
        p->_anotherSyncNeeded = true;
        qCDebug(lcUpload) << "prevModtime" << prevModtime << "Curr" << _item->_modtime;
        slotOnErrorStartFolderUnlock(
            SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."));
        return;
    }

    _fileToUpload._size = sent.size;
    _item->_size = original.size;
    if (_smallFileContent && _smallFileContent->size() != _fileToUpload._size) {
        // Written to since it was read: the bytes kept are not the file any more. Sent from the
        // file instead, they meet the content check, which refuses what the checksum does not
        // describe.
        _smallFileContent.reset();
    }

    const qint64 msSinceMod = Utility::qDateTimeFromTime_t(_item->_modtime).msecsTo(QDateTime::currentDateTimeUtc());
    // A file modified more recently than the engine's minimum age is probably still being written;
    // a time a few seconds ahead of ours counts as recent too. The follow-up run takes it once it
    // has settled.
    if (msSinceMod < SyncEngine::minimumFileAgeForUpload.count() && msSinceMod > FutureModtimeToleranceMs) {
        p->_anotherSyncNeeded = true;
        qCDebug(lcUpload) << "files has just been modified, not uploading" << _item->loggablePath() << msSinceMod;
        slotOnErrorStartFolderUnlock(SyncFileItem::SoftError, tr("Local file changed during sync."));
        return;
    }

    // What the bytes on their way must still match when the server has them.
    _sizeAtUploadStart = _item->_size;
    _modtimeAtUploadStart = _item->_modtime;
    // Bytes sent from what was read for the checksums are what the checksums describe: hashing
    // them again would compare the read with itself. The look at the file stays.
    const QByteArray checkedChecksum = _smallFileContent ? QByteArray()
        : _transmissionChecksumHeader.isEmpty()          ? _item->_checksumHeader
                                                         : _transmissionChecksumHeader;
    _contentCheck = std::make_shared<UploadContentCheck>(
        fullFilePath, checkedChecksum, _fileToUpload._size, sent.modtime, sent.inode);

    doStartUpload();
}

bool PropagateUploadFileCommon::localFileChangedSinceUploadStart() const
{
    if (_sizeAtUploadStart < 0)
        return false;
    const QString path = propagator()->fullLocalPath(_item->_file);
    UploadProtocol::LocalFileState now;
    return !UploadProtocol::localFileState(path, &now) || now.size != _sizeAtUploadStart
        || now.modtime != _modtimeAtUploadStart;
}

bool PropagateUploadFileCommon::failIfLocalFileChanged()
{
    if (!localFileChangedSinceUploadStart())
        return false;
    qCWarning(lcUpload) << "Local file changed while it was uploaded:" << _item->loggablePath();
    propagator()->_anotherSyncNeeded = true;
    slotOnErrorStartFolderUnlock(SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."));
    return true;
}

bool PropagateUploadFileCommon::failIfContentChanged(bool verifyNow)
{
    if (!_contentCheck)
        return false;
    if (!_contentCheck->failed() && (!verifyNow || _contentCheck->verify()))
        return false;
    qCWarning(lcUpload) << "What was sent of" << _item->loggablePath() << "is not the version the upload announced";
    propagator()->_anotherSyncNeeded = true;
    failAndAbort(SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."));
    return true;
}

qint64 PropagateUploadFileCommon::recordAheadMaxSize() const
{
    return std::min(inlineChecksumMaxSize, propagator()->syncOptions()._initialChunkSize);
}

void PropagateUploadFileCommon::writeRecordsAhead()
{
    auto p = propagator();
    const Capabilities &caps = p->account()->capabilities();
    const QByteArray checksumType = caps.preferredUploadChecksumType();
    // Only when the checksum the record holds is also the one the request carries.
    if (!_associatedComposite || _uploadingEncrypted || !caps.supportedChecksumTypes().contains(checksumType))
        return;
    p->uploadRecordsAhead().writeAhead(
        p, _associatedComposite->_tasksToDo, _item->_file, checksumType, recordAheadMaxSize());
}

PropagateUploadFileCommon::RecordAhead PropagateUploadFileCommon::takeRecordAhead()
{
    auto p = propagator();
    auto &ahead = p->uploadRecordsAhead();
    const auto entry = ahead.take(_item->_file);
    if (!entry)
        return RecordAhead::None;
    if (_smallFileContent && *_smallFileContent == entry->content && _fileToUpload._size == entry->size
        && _item->_modtime == entry->modtime
        && _item->_checksumHeader == makeChecksumHeader(entry->checksumType, entry->checksum)) {
        return ahead.isDurable(*entry) ? RecordAhead::Durable : RecordAhead::Pending;
    }
    // Not what this upload sends: the record must not stay behind to describe it.
    p->_journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
    return RecordAhead::None;
}

std::unique_ptr<CheckedUploadDevice> PropagateUploadFileCommon::openUploadDevice(
    qint64 start, qint64 size, bool lastStep, QString *error)
{
    auto p = propagator();
    auto device = std::make_unique<CheckedUploadDevice>(_fileToUpload._path, start, size, &p->_bandwidthManager);
    if (_smallFileContent)
        device->useContent(*_smallFileContent);
    if (device->open(QIODevice::ReadOnly)) {
        device->setContentCheck(_contentCheck, lastStep);
        return device;
    }
    qCWarning(lcUpload) << "Could not prepare upload device: " << device->errorString();
    // The file may be held by another program for a moment: try again next time.
    if (FileSystem::isFileLocked(_fileToUpload._path))
        Q_EMIT p->seenLockedFile(_fileToUpload._path);
    *error = device->errorString();
    return nullptr;
}

bool PropagateUploadFileCommon::failIfLocalFileChangedMidTransfer(bool finished)
{
    auto p = propagator();
    const QString fullFilePath = p->fullLocalPath(_item->_file);
    if (!FileSystem::fileExists(fullFilePath)) {
        if (!finished) {
            failAndAbort(SyncFileItem::SoftError, tr("The local file was removed during sync."));
            return true;
        }
        p->_anotherSyncNeeded = true;
    }

    if (_item->_modtime <= 0)
        qCWarning(lcUpload) << "invalid modified time" << _item->loggablePath() << _item->_modtime;
    if (!FileSystem::verifyFileUnchanged(fullFilePath, _item->_size, _item->_modtime)) {
        p->_anotherSyncNeeded = true;
        if (!finished) {
            failAndAbort(SyncFileItem::SoftError, tr("Local file changed during sync."));
            return true;
        }
    }
    return false;
}

QMap<QByteArray, QByteArray> PropagateUploadFileCommon::headers()
{
    QMap<QByteArray, QByteArray> result
        = itemHeaders(*_item, propagator()->_journal, _deleteExisting, _replacedFolderRemoved);
    if (_uploadEncryptedHelper && !_uploadEncryptedHelper->folderToken().isEmpty())
        result[QByteArrayLiteral("e2e-token")] = _uploadEncryptedHelper->folderToken();
    return result;
}

QMap<QByteArray, QByteArray> PropagateUploadFileCommon::itemHeaders(
    const SyncFileItem &item, SyncJournalDb *journal, bool deleteExisting, bool replacedFolderRemoved)
{
    QMap<QByteArray, QByteArray> result;
    result[QByteArrayLiteral("Content-Type")] = QByteArrayLiteral("application/octet-stream");
    if (item._modtime < 1)
        qCWarning(lcUpload) << "invalid modified time" << item.loggablePath() << item._modtime;
    result[QByteArrayLiteral("X-PL-Mtime")] = QByteArray::number(item._modtime);
    if (qEnvironmentVariableIntValue("PELLION_LAZYOPS") != 0)
        result[QByteArrayLiteral("PL-LazyOps")] = QByteArrayLiteral("true");
    if (item._file.contains(QLatin1String(".sys.admin#recall#")))
        result[QByteArrayLiteral("PL-Tag")] = QByteArrayLiteral(".sys.admin#recall#");

    if (!item._etag.isEmpty() && item._etag != "empty_etag"
        && item._instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_NEW
        && item._instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE && !deleteExisting) {
        // Only replace the version this client knows; anything newer on the server must not be
        // overwritten unseen.
        result[QByteArrayLiteral("If-Match")] = '"' + item._etag + '"';
    } else if (UploadProtocol::createsName(item) || replacedFolderRemoved) {
        // The name was free when discovery looked: a file another client made there since must
        // stay, and the refusal brings both versions to the next run.
        result[QByteArrayLiteral("If-None-Match")] = QByteArrayLiteral("*");
    }

    const ConflictRecord conflict = journal->conflictRecord(item._file.toUtf8());
    if (conflict.isValid()) {
        result[QByteArrayLiteral("PL-Conflict")] = QByteArrayLiteral("1");
        if (!conflict.basePath.isEmpty())
            result[QByteArrayLiteral("PL-ConflictInitialBasePath")] = conflict.basePath;
        if (!conflict.baseFileId.isEmpty())
            result[QByteArrayLiteral("PL-ConflictBaseFileId")] = conflict.baseFileId;
        if (conflict.baseModtime != -1)
            result[QByteArrayLiteral("PL-ConflictBaseMtime")] = QByteArray::number(conflict.baseModtime);
        if (!conflict.baseEtag.isEmpty())
            result[QByteArrayLiteral("PL-ConflictBaseEtag")] = conflict.baseEtag;
    }
    return result;
}

void PropagateUploadFileCommon::addNetworkJob(AbstractNetworkJob *job)
{
    _jobs.append(job);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
}

void PropagateUploadFileCommon::startPollJob(const QString &path)
{
    auto p = propagator();
    auto job = new PollJob(p->account(), path, _item, p->_journal, p->localPath(), this);
    connect(job, &PollJob::finishedSignal, this, &PropagateUploadFileCommon::slotPollFinished);

    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    info._url = path;
    if (_item->_modtime <= 0)
        qCWarning(lcUpload) << "invalid modified time" << _item->loggablePath() << _item->_modtime;
    info._modtime = _item->_modtime;
    info._fileSize = _item->_size;
    p->_journal->setPollInfo(info);
    p->_journal->commit(QStringLiteral("add poll info"));

    p->_activeJobList.append(this);
    job->start();
}

bool PropagateUploadFileCommon::startPollIfAccepted(QNetworkReply *reply)
{
    if (_item->_httpErrorCode != 202)
        return false;
    const QString pollPath = QString::fromUtf8(reply->rawHeader("PL-JobStatus-Location"));
    if (pollPath.isEmpty()) {
        done(SyncFileItem::NormalError, tr("Poll URL missing"));
        return true;
    }
    startPollJob(pollPath);
    return true;
}

void PropagateUploadFileCommon::slotPollFinished()
{
    auto job = qobject_cast<PollJob *>(sender());
    TLN_ASSERT(job);
    propagator()->_activeJobList.removeOne(this);
    if (_item->_status != SyncFileItem::Success) {
        done(_item->_status, _item->_errorString);
        return;
    }
    finalize();
}

void PropagateUploadFileCommon::finalize()
{
    auto p = propagator();

    // A file sent into an encrypted folder is recorded only once the unlock has kept the document
    // that names it: recorded before, a run killed ahead of the unlock would leave a record whose
    // entry the lifted lock takes back, and the file would never be entered again.
    if (_uploadEncryptedHelper && !_unlockStarted && _uploadEncryptedHelper->isFolderLocked()) {
        _unlockStarted = true;
        connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::folderUnlocked, this,
            [this](const QByteArray &folderId, int httpReturnCode) {
                _unlockFinished = true;
                if (httpReturnCode != 200) {
                    qCWarning(lcUpload) << "Failed to unlock encrypted folder" << folderId;
                    done(SyncFileItem::FatalError, tr("Failed to unlock encrypted folder."));
                    return;
                }
                finalize();
            });
        _uploadEncryptedHelper->unlockFolder();
        return;
    }

    // The server holds what was read, which need not be what is on disk now. The record keeps the
    // size and time that were read, so the next run sees the newer content as a local change and
    // sends it; left unrecorded, both sides would look changed and it would become a conflict.
    if (localFileChangedSinceUploadStart()) {
        qCInfo(lcUpload) << "Local file changed while it was uploaded:" << _item->loggablePath();
        p->_anotherSyncNeeded = true;
    }

    const QString quotaKey = directoryKey(_item->_file);
    if (auto it = p->_folderQuota.find(quotaKey); it != p->_folderQuota.end())
        it.value() -= _fileToUpload._size;

    if (_item->_e2eEncryptionStatus != SyncFileItem::ItemEncryptionStatus::NotEncrypted && _uploadingEncrypted)
        _item->_e2eCertificateFingerprint = p->account()->encryptionCertificateFingerprint();

    // A file now stands at this path on both sides, so nothing is below it anywhere. When the
    // DELETE of the folder it replaced failed (the folder may already have been gone), the
    // records of that folder's contents are still here and no later run would visit them.
    if (_deleteExisting && !p->_journal->deleteFileRecord(_item->_file, true)) {
        done(SyncFileItem::FatalError, tr("Could not delete file record %1 from local DB").arg(_item->_file));
        return;
    }

    const auto result = p->updateMetadata(*_item, Vfs::DatabaseMetadata);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()));
        return;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(_item->_file));
        return;
    }

    if (_item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW
        || _item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE) {
        if (Vfs *vfs = p->syncOptions()._vfs.data()) {
            const auto pin = vfs->pinState(_item->_file);
            if (pin && *pin == PinState::OnlineOnly && !vfs->setPinState(_item->_file, PinState::Unspecified))
                qCWarning(lcUpload) << "Could not set pin state of" << _item->loggablePath() << "to unspecified";
        }
    }

    p->_journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
    p->_journal->commit(QStringLiteral("upload file start"));

    done(SyncFileItem::Success);
}

void PropagateUploadFileCommon::slotOnErrorStartFolderUnlock(SyncFileItem::Status status, const QString &errorString)
{
    // done() releases the folder's lock first when the upload holds one.
    done(status, errorString);
}

void PropagateUploadFileCommon::slotFolderUnlocked(const QByteArray &folderId, int httpReturnCode)
{
    _unlockFinished = true;
    if (_uploadStatus.status != SyncFileItem::NoStatus || httpReturnCode == 200) {
        done(_uploadStatus.status, _uploadStatus.message);
        return;
    }
    qCWarning(lcUpload) << "Failed to unlock encrypted folder" << folderId;
    done(SyncFileItem::FatalError, tr("Failed to unlock encrypted folder."));
}

PropagateUploadFileCommon::RequestFailure PropagateUploadFileCommon::takeRequestFailure(AbstractNetworkJob *job)
{
    RequestFailure failure;
    // Before the error handling ends the item, so that its report carries the server's reason.
    if (job->reply()) {
        UploadProtocol::storeReplyException(*_item, job->reply());
        failure.networkError = job->reply()->error();
    }
    failure.errorString = job->errorStringParsingBody(&failure.body);
    return failure;
}

void PropagateUploadFileCommon::commonErrorHandling(AbstractNetworkJob *job)
{
    commonErrorHandling(takeRequestFailure(job));
}

void PropagateUploadFileCommon::commonErrorHandling(const RequestFailure &failure)
{
    auto p = propagator();
    const QByteArray &replyContent = failure.body;
    QString errorString = failure.errorString;
    qCDebug(lcUpload) << replyContent;

    if (_item->_httpErrorCode == 412) {
        // The server's version is not the one the upload replaces: read the path again.
        p->_journal->schedulePathForRemoteDiscovery(_item->_file);
        p->_anotherSyncNeeded = true;
    }

    checkResettingErrors();

    SyncFileItem::Status status
        = itemStatusForNetworkError(failure.networkError, _item->_httpErrorCode, &p->_anotherSyncNeeded, replyContent);

    if (_item->_httpErrorCode == 507) {
        const QString key = directoryKey(_item->_file);
        const qint64 guess = _fileToUpload._size - 1;
        auto it = p->_folderQuota.find(key);
        if (it != p->_folderQuota.end())
            it.value() = std::min(it.value(), guess);
        else
            p->_folderQuota.insert(key, guess);
        status = SyncFileItem::DetailError;
        errorString = quotaMessage(_fileToUpload._size);
        Q_EMIT p->insufficientRemoteStorage();
    }

    if (_item->_httpErrorCode == 400) {
        const QString exception = extractException(replyContent);
        if (exception.endsWith(QLatin1String("\\InvalidPath"))) {
            errorString = tr("Unable to upload an item with invalid characters");
            status = SyncFileItem::FileNameInvalidOnServer;
        }
    }

    failAndAbort(status, errorString);
}

void PropagateUploadFileCommon::checkResettingErrors()
{
    const Capabilities &caps = propagator()->account()->capabilities();
    if (_item->_httpErrorCode != 412
        && !caps.httpErrorCodesThatResetFailingChunkedUploads().contains(_item->_httpErrorCode)) {
        return;
    }
    auto journal = propagator()->_journal;
    auto uploadInfo = journal->getUploadInfo(_item->_file);
    uploadInfo._errorCount += 1;
    if (uploadInfo._errorCount > 3) {
        qCInfo(lcUpload) << "Reset transfer of" << _item->loggablePath() << "due to repeated error"
                         << _item->_httpErrorCode;
        uploadInfo = SyncJournalDb::UploadInfo();
    } else {
        qCInfo(lcUpload) << "Error count for maybe-reset error" << _item->_httpErrorCode << "on file"
                         << _item->loggablePath() << "is" << uploadInfo._errorCount;
    }
    journal->setUploadInfo(_item->_file, uploadInfo);
    journal->commit(QStringLiteral("Upload info"));
}

void PropagateUploadFileCommon::failAndAbort(SyncFileItem::Status status, const QString &error)
{
    if (_aborting)
        return;
    abort(AbortType::Synchronous);
    done(status, error);
}

void PropagateUploadFileCommon::abortRunningJobs(
    AbortType abortType, const std::function<bool(AbstractNetworkJob *)> &mayAbortJob)
{
    if (_aborting)
        return;
    _aborting = true;

    auto runningCount = std::make_shared<int>(0);
    // Copy: aborting a reply may destroy jobs, which edits the list.
    const QList<AbstractNetworkJob *> jobs = _jobs;
    for (AbstractNetworkJob *job : jobs) {
        QNetworkReply *reply = job->reply();
        if (!reply || !reply->isRunning())
            continue;
        ++*runningCount;
        if (!mayAbortJob(job))
            continue;
        if (abortType == AbortType::Asynchronous) {
            connect(reply, &QNetworkReply::finished, this, [this, runningCount] {
                if (--*runningCount == 0)
                    Q_EMIT abortFinished();
            });
        }
        reply->abort();
    }
    if (*runningCount == 0 && abortType == AbortType::Asynchronous)
        Q_EMIT abortFinished();
}

void PropagateUploadFileCommon::stretchTimeoutForSize(AbstractNetworkJob *job, qint64 fileSize)
{
    job->setTimeout(UploadInternals::stretchedTimeout(job->timeoutMsec(), fileSize));
}

void PropagateUploadFileCommon::slotJobDestroyed(QObject *job)
{
    _jobs.removeAll(static_cast<AbstractNetworkJob *>(job));
}

void PropagateUploadFileCommon::done(SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    // Every result of an upload into an encrypted folder waits for the folder's unlock, so that
    // no lock outlives the item; an item that failed (and so ended its own requests) too. An
    // aborted run leaves it: its journal row makes the next run release it.
    if (_unlockStarted && !_unlockFinished)
        return; // the unlock under way reports the result it keeps
    if (_uploadEncryptedHelper && !_unlockStarted && _uploadEncryptedHelper->isFolderLocked()) {
        if (propagator()->_abortRequested) {
            _uploadEncryptedHelper->leaveLockToNextRun();
        } else {
            _unlockStarted = true;
            _uploadStatus = { status, errorString };
            connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::folderUnlocked, this,
                &PropagateUploadFileCommon::slotFolderUnlocked);
            _uploadEncryptedHelper->unlockFolder();
            return;
        }
    }
    _finished = true;
    if (_uploadEncryptedHelper)
        _uploadEncryptedHelper->removeTemporaryFile();
    _smallFileContent.reset();
    PropagateItemJob::done(status, errorString, category);
}

} // namespace TLN
