/*
 * Uploads many files in few requests: each request carries a batch, one part per file, and the
 * JSON answer is read back per file. A batch is taken from the waiting items, and each file is
 * hashed, checked against the disk and given its part headers on its own. The set of files still
 * in preparation is the gate: whichever file leaves it last, prepared or failed, sends the request
 * for those that are ready. Once the answer is sorted out and recorded, the next batch starts or
 * the job ends. Outcomes pass through one reporting method that lets an item through once.
 */
#include "bulkpropagatorjob.h"

#include "account.h"
#include "asserts.h"
#include "capabilities.h"
#include "checkeduploaddevice.h"
#include "checksums.h"
#include "filesystem.h"
#include "propagateupload.h"
#include "putmultifilejob.h"
#include "remotepermissions.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "uploadcontentcheck.h"
#include "uploadinternals.h"
#include "uploadprotocolhelpers.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkReply>

#include <cmath>

namespace TLN {

// The second and third category carry the log lines that belong to uploads and to propagation in
// general: lcBulkUpload is handed to the modification time repair, lcBulkPropagator gets the final
// line of each item.
Q_LOGGING_CATEGORY(lcBulkPropagatorJob, "corvath.sync.propagator.bulkupload", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBulkUpload, "corvath.sync.propagator.upload", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBulkPropagator, "corvath.sync.propagator", QtInfoMsg)

namespace {

// A modification time this far in the future is a wrong clock, not a file being written.
constexpr qint64 FutureModtimeToleranceMs = -10000;

// Takes the first non-empty value in the order "PL-ETag", "ETag", "etag", and returns an empty
// array when none holds one. A name the answer lacks reaches parseEtag() as an empty string, never
// as a null pointer.
QByteArray getEtagFromJsonReply(const QJsonObject &reply)
{
    const auto etagOf
        = [&reply](const QString &name) { return parseEtag(reply.value(name).toString().toLatin1().constData()); };
    const QByteArray plEtag = etagOf(QStringLiteral("PL-ETag"));
    const QByteArray etag = etagOf(QStringLiteral("ETag"));
    const QByteArray lowEtag = etagOf(QStringLiteral("etag"));
    // Only logged, the choice below stays the same: with "PL-ETag" a and "ETag" b, a is returned.
    // No line is written when "PL-ETag" equals either of the other two.
    if (!plEtag.isEmpty() && plEtag != etag && plEtag != lowEtag) {
        qCDebug(lcBulkPropagatorJob) << "Quite peculiar, we have an etag != PL-Etag [no problem!]" << plEtag << etag
                                     << lowEtag;
    }
    if (!plEtag.isEmpty())
        return plEtag;
    return !etag.isEmpty() ? etag : lowEtag;
}

// A free function has no tr() of its own, so the translation context of the class is named by
// hand. Both modification time checks, before and after a rename, share this text.
QString invalidModtimeMessage(const QString &file)
{
    return QCoreApplication::translate(
        "TLN::BulkPropagatorJob", "File %1 has invalid modification time. Do not upload to the server.")
        .arg(QDir::toNativeSeparators(file));
}

bool isErrorStatus(SyncFileItem::Status status)
{
    return status == SyncFileItem::SoftError || status == SyncFileItem::NormalError
        || status == SyncFileItem::FatalError;
}

} // namespace

// The batch size starts at the full number of items. handleBatchSize() compares it with half of
// what is left after an error, so the first error normally lets the job go on.
BulkPropagatorJob::BulkPropagatorJob(PellionPropagator *propagator, const std::deque<SyncFileItemPtr> &items)
    : PropagatorJob(propagator)
    , _items(items)
    , _currentBatchSize(int(items.size()))
{
    _filesToUpload.reserve(items.size());
    _pendingChecksumFiles.reserve(qsizetype(items.size()));
}

BulkPropagatorJob::~BulkPropagatorJob() = default;

// Takes one batch off the front of _items and starts preparing it. Does nothing while an earlier
// batch is still being prepared, so at most one batch at a time fills _pendingChecksumFiles;
// checkPropagationIsDone() relies on this when it calls here freely.
bool BulkPropagatorJob::scheduleSelfOrChild()
{
    if (_items.empty() || !_pendingChecksumFiles.isEmpty())
        return false;

    _state = Running;
    const qint64 maxChunkSize = propagator()->syncOptions().maxChunkSize();
    qCDebug(lcBulkPropagatorJob) << "max chunk size" << maxChunkSize;

    qint64 currentBatchBytes = 0;
    std::vector<SyncFileItemPtr> batch;
    // The limit is tested before an item is added, so the last one may go past it. With a limit of
    // 100 and sizes 60, 50 and 10, the first two are taken (110 bytes) and the third waits. A
    // single file larger than the limit therefore still gets a batch; a negative limit takes
    // nothing.
    while (maxChunkSize >= 0 && currentBatchBytes <= maxChunkSize && !_items.empty()) {
        SyncFileItemPtr item = _items.front();
        _items.pop_front();
        _pendingChecksumFiles.insert(item->_file);
        // Remembers under which name the item entered the pending set. item->_file may change by a
        // rename before the item leaves the set, the item's address does not.
        _pendingKeys.insert(item.data(), item->_file);
        currentBatchBytes += item->_size;
        batch.push_back(item);
    }
    // Taken in full before any is started: a file that fails at once must not end the batch
    // while its neighbours are still waiting to be taken.
    for (const SyncFileItemPtr &item : batch) {
        UploadFileInfo fileToUpload { item->_file, propagator()->fullLocalPath(item->_file), item->_size };
        qCDebug(lcBulkPropagatorJob) << "Scheduling bulk propagator job:" << this << "and starting upload of item"
                                     << "with file:" << fileToUpload._file << "with size:" << fileToUpload._size
                                     << "with path:" << fileToUpload._path;
        startUploadFile(item, fileToUpload);
    }
    return _items.empty() && _filesToUpload.empty();
}

// First step for a file, with the checks that need no reading of it. Each way out must take the
// file off the pending set, here through leavePending() or failBeforeSending(), or the batch would
// wait for it without end.
void BulkPropagatorJob::startUploadFile(SyncFileItemPtr item, UploadFileInfo fileToUpload)
{
    auto p = propagator();
    if (p->_abortRequested) {
        leavePending(item);
        return;
    }
    if (p->hasCaseClashAccessibilityProblem(fileToUpload._file)) {
        failBeforeSending(item, SyncFileItem::NormalError,
            tr("File %1 cannot be uploaded because another file with the same name, differing only in case, exists")
                .arg(QDir::toNativeSeparators(item->_file)));
        return;
    }
    slotComputeTransmissionChecksum(item, fileToUpload);
}

// Hashes the file and goes on from the done signal. The lambda holds its own copies of the item
// pointer and the file information, so they outlive this call.
void BulkPropagatorJob::slotComputeTransmissionChecksum(SyncFileItemPtr item, UploadFileInfo fileToUpload)
{
    auto computeChecksum = new ComputeChecksum(this);
    // With upload checksums switched off the type is set empty, but the file takes the same path
    // through ComputeChecksum, so slotStartUpload() has one way in for both cases.
    computeChecksum->setChecksumType(
        uploadChecksumEnabled() ? propagator()->account()->capabilities().preferredUploadChecksumType() : QByteArray());
    connect(computeChecksum, &ComputeChecksum::done, this,
        [this, item, fileToUpload](const QByteArray &type, const QByteArray &checksum) {
            if (propagator()->account()->bulkUploadNeedsLegacyChecksumHeader())
                slotComputeMd5Checksum(item, fileToUpload, type, checksum);
            else
                slotStartUpload(item, fileToUpload, type, checksum, QByteArray());
        });
    // Deleted by the event loop and not at once, because the object is still emitting its signal
    // when this slot runs.
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(fileToUpload._path);
}

// Extra step for servers that want the older MD5 header as well. The transmission checksum already
// computed is only carried through, so that slotStartUpload() receives both together.
void BulkPropagatorJob::slotComputeMd5Checksum(SyncFileItemPtr item, UploadFileInfo fileToUpload,
    const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum)
{
    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(QByteArrayLiteral("MD5"));
    connect(computeChecksum, &ComputeChecksum::done, this,
        [this, item, fileToUpload, transmissionChecksumType, transmissionChecksum](
            const QByteArray &, const QByteArray &md5) {
            slotStartUpload(item, fileToUpload, transmissionChecksumType, transmissionChecksum, md5);
        });
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(fileToUpload._path);
}

// Runs once the hashes are there. Time has passed since discovery, so the file is looked at again:
// it must still exist, have the modification time discovery saw and be old enough not to be in the
// middle of being written. Size and time in the item are replaced by what the disk says now, and
// the check after the upload compares against those.
void BulkPropagatorJob::slotStartUpload(SyncFileItemPtr item, UploadFileInfo fileToUpload,
    const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum, const QByteArray &md5Checksum)
{
    auto p = propagator();
    const QByteArray transmissionChecksumHeader = makeChecksumHeader(transmissionChecksumType, transmissionChecksum);
    item->_checksumHeader = transmissionChecksumHeader;

    const QString fullFilePath = fileToUpload._path;
    const QString originalFilePath = p->fullLocalPath(item->_file);

    if (!FileSystem::fileExists(fullFilePath)) {
        failBeforeSending(item, SyncFileItem::SoftError, tr("File Removed (start upload) %1").arg(fullFilePath));
        return;
    }

    // The time from discovery is kept aside because the next line overwrites it with the one on
    // disk; the comparison below needs both.
    const qint64 prevModtime = item->_modtime;
    item->_modtime = FileSystem::getModTime(originalFilePath);
    if (!UploadProtocol::repairInvalidModtime(*item, originalFilePath, lcBulkUpload())) {
        failBeforeSending(item, SyncFileItem::NormalError, invalidModtimeMessage(item->_file));
        return;
    }
    // A previous time of 0 or less counts as not known and is not compared. With 1000 from
    // discovery and 1005 on disk the file fails softly here, and another sync is asked for to pick
    // up the new content.
    if (prevModtime > 0 && prevModtime != item->_modtime) {
        p->_anotherSyncNeeded = true;
        qCDebug(lcBulkPropagatorJob) << "trigger another sync after checking modified time of item"
                                     << item->loggablePath() << prevModtime << item->_modtime;
        failBeforeSending(item, SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."));
        return;
    }

    fileToUpload._size = FileSystem::getSize(fullFilePath);
    item->_size = FileSystem::getSize(originalFilePath);

    // Positive for a time in the past, negative for one in the future. Assuming a minimum age of
    // 2000 ms, a file changed 500 ms ago is put off, and so is one dated 3 seconds ahead. One
    // dated 10 seconds or more ahead goes on, since waiting would not make it old enough soon.
    const qint64 msSinceMod = Utility::qDateTimeFromTime_t(item->_modtime).msecsTo(QDateTime::currentDateTimeUtc());
    if (msSinceMod < SyncEngine::minimumFileAgeForUpload.count() && msSinceMod > FutureModtimeToleranceMs) {
        p->_anotherSyncNeeded = true;
        failBeforeSending(item, SyncFileItem::SoftError, tr("Local file changed during sync."));
        return;
    }

    doStartUpload(item, fileToUpload, transmissionChecksumHeader, md5Checksum);
}

// Last step of the preparation: writes the transfer record, builds the headers of the file's part,
// renames the file if asked to and queues it. The file that empties the pending set starts the
// request for the whole batch.
void BulkPropagatorJob::doStartUpload(SyncFileItemPtr item, UploadFileInfo fileToUpload,
    const QByteArray &transmissionChecksumHeader, const QByteArray &md5Checksum)
{
    auto p = propagator();
    if (p->_abortRequested) {
        leavePending(item);
        return;
    }

    // Committed before anything is sent, so that a process stopped during the request finds the
    // record on disk at its next start.
    p->_journal->setUploadInfo(item->_file, UploadProtocol::uploadInfo(*item, 0, 0));
    p->_journal->commit(QStringLiteral("Upload info"));

    // Some of these are read again later under the same names: triggerUpload() takes the checksum
    // to verify from "PL-Checksum", and slotPutFinishedOneFile() looks for "If-Match" and
    // "If-None-Match" to tell whether the part was conditional.
    QMap<QByteArray, QByteArray> headers;
    headers[QByteArrayLiteral("Content-Type")] = QByteArrayLiteral("application/octet-stream");
    headers[QByteArrayLiteral("X-File-Mtime")] = QByteArray::number(item->_modtime);
    if (qEnvironmentVariableIntValue("PELLION_LAZYOPS") != 0)
        headers[QByteArrayLiteral("PL-LazyOps")] = QByteArrayLiteral("true");
    if (item->_file.contains(QLatin1String(".sys.admin#recall#")))
        headers[QByteArrayLiteral("PL-Tag")] = QByteArrayLiteral(".sys.admin#recall#");
    // Overwrites only the version discovery knew: if the file on the server has another ETag by
    // now, the condition fails. A new item or one that changed its type has no earlier version of
    // that file to name.
    if (!item->_etag.isEmpty() && item->_etag != "empty_etag"
        && item->_instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_NEW
        && item->_instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE) {
        headers[QByteArrayLiteral("If-Match")] = '"' + item->_etag + '"';
    } else if (UploadProtocol::createsName(*item)) {
        // Each part carries its own condition: a file another client made under the name since
        // discovery stays.
        headers[QByteArrayLiteral("If-None-Match")] = QByteArrayLiteral("*");
    }
    // Tells the server that this file is a conflict copy and what it was based on. Each base value
    // goes only if the record has it; for the time, -1 means there is none.
    const ConflictRecord conflict = p->_journal->conflictRecord(item->_file.toUtf8());
    if (conflict.isValid()) {
        headers[QByteArrayLiteral("PL-Conflict")] = QByteArrayLiteral("1");
        if (!conflict.baseEtag.isEmpty())
            headers[QByteArrayLiteral("PL-ConflictBaseEtag")] = conflict.baseEtag;
        if (!conflict.baseFileId.isEmpty())
            headers[QByteArrayLiteral("PL-ConflictBaseFileId")] = conflict.baseFileId;
        if (conflict.baseModtime != -1)
            headers[QByteArrayLiteral("PL-ConflictBaseMtime")] = QByteArray::number(conflict.baseModtime);
        if (!conflict.basePath.isEmpty())
            headers[QByteArrayLiteral("PL-ConflictInitialBasePath")] = conflict.basePath;
    }
    headers[QByteArrayLiteral("Content-Length")] = QByteArray::number(fileToUpload._size);

    // Read before the rename below changes item->_file. If "a.txt " becomes "a.txt", the set still
    // holds the name with the space; removing the new name would leave the old one there, and the
    // batch would never be sent.
    const QString pendingKey = _pendingKeys.value(item.data(), item->_file);
    if (!item->_renameTarget.isEmpty() && item->_file != item->_renameTarget) {
        const QString from = p->fullLocalPath(item->_file);
        const QString to = p->fullLocalPath(item->_renameTarget);
        if (!QFile::rename(from, to)) {
            failBeforeSending(
                item, SyncFileItem::NormalError, tr("File contains trailing spaces and couldn't be renamed"));
            return;
        }
        qCWarning(lcBulkPropagatorJob) << item->loggablePath() << item->loggableDestination();
        // Everything that names the file has to follow the rename: the item, the name the remote
        // path is made from and the local path the upload device opens. The modification time is
        // read again too, and its header, filled in before the rename, is replaced.
        item->_file = item->_renameTarget;
        fileToUpload._file = item->_renameTarget;
        fileToUpload._path = to;
        item->_modtime = FileSystem::getModTime(to);
        if (!UploadProtocol::repairInvalidModtime(*item, to, lcBulkUpload())) {
            failBeforeSending(item, SyncFileItem::NormalError, invalidModtimeMessage(item->_file));
            return;
        }
        headers[QByteArrayLiteral("X-File-Mtime")] = QByteArray::number(item->_modtime);
    }

    // Built after the rename, so the server gets the final name. The same string is the key under
    // which slotPutFinished() looks for this file in the answer.
    const QString remotePath = p->fullRemotePath(fileToUpload._file);
    if (!PutMultiFileJob::isSafeHeaderValue(remotePath.toUtf8())) {
        // The path travels in a part header, where a line break would end it.
        failBeforeSending(item, SyncFileItem::NormalError,
            tr("File %1 cannot be uploaded because its name contains a line break")
                .arg(QDir::toNativeSeparators(item->_file)));
        return;
    }
    if (!md5Checksum.isEmpty())
        headers[QByteArrayLiteral("X-File-MD5")] = md5Checksum;
    headers[QByteArrayLiteral("PL-Checksum")] = transmissionChecksumHeader;

    _filesToUpload.push_back(BulkUploadItem {
        p->account(), item, fileToUpload, remotePath, fileToUpload._path, fileToUpload._size, headers });
    _pendingKeys.remove(item.data());
    _pendingChecksumFiles.remove(pendingKey);
    // scheduleSelfOrChild() entered the whole batch into the set before starting the first file,
    // so an empty set means that every file of the batch has been prepared or has dropped out.
    if (_pendingChecksumFiles.isEmpty())
        triggerUpload();
}

// Takes an item out of the batch without reporting it: no status is set and no completion is
// emitted. Used when the propagation is being aborted.
void BulkPropagatorJob::leavePending(const SyncFileItemPtr &item)
{
    _pendingChecksumFiles.remove(_pendingKeys.take(item.data()));
    // The rest of the batch was waiting for this one: it goes now, without it.
    if (_pendingChecksumFiles.isEmpty() && !_filesToUpload.empty() && !propagator()->_abortRequested)
        triggerUpload();
}

// Reports a file that failed during preparation and keeps the batch moving. If three files were
// taken, two are ready and this is the last one, the request goes with those two. With nothing
// ready, or files still pending, checkPropagationIsDone() decides what comes next.
void BulkPropagatorJob::failBeforeSending(
    const SyncFileItemPtr &item, SyncFileItem::Status status, const QString &errorString)
{
    _pendingChecksumFiles.remove(_pendingKeys.take(item.data()));
    slotOnErrorStartFolderUnlock(item, status, errorString, ErrorCategory::GenericError);
    if (_pendingChecksumFiles.isEmpty() && !_filesToUpload.empty() && !propagator()->_abortRequested)
        triggerUpload();
    else
        checkPropagationIsDone();
}

// Turns the prepared files into one request. The part data and `sending` are filled side by side,
// so index n means the same file in both; readParts() answers with such indexes, and a file
// skipped here must be left out of both.
void BulkPropagatorJob::triggerUpload()
{
    auto p = propagator();
    std::vector<SingleUploadFileData> uploadParametersData;
    std::vector<BulkUploadItem> sending;
    // Counts bytes, not milliseconds: the sizes of the files are summed up, and stretchedTimeout()
    // makes the request's time limit from that sum.
    qint64 timeout = 0;
    for (BulkUploadItem &singleFile : _filesToUpload) {
        auto device
            = std::make_unique<CheckedUploadDevice>(singleFile._localPath, 0, singleFile._fileSize, &p->_bandwidthManager);
        // Only a regular file can fill a part: anything else would break the whole request.
        const bool isFile = QFileInfo(singleFile._localPath).isFile();
        if (!isFile || !device->open(QIODevice::ReadOnly)) {
            const QString error = isFile ? device->errorString()
                                         : tr("%1 is not a file").arg(QDir::toNativeSeparators(singleFile._localPath));
            qCWarning(lcBulkPropagatorJob) << "Could not prepare upload device: " << error;
            if (FileSystem::isFileLocked(singleFile._localPath))
                Q_EMIT p->seenLockedFile(singleFile._localPath);
            // Only this file fails; the rest of the batch still goes.
            done(singleFile._item, SyncFileItem::NormalError, error, ErrorCategory::GenericError);
            continue;
        }
        // The whole file is read into its part before the request leaves: the part must be the
        // version its checksum names.
        device->setContentCheck(std::make_shared<UploadContentCheck>(singleFile._localPath,
                                    singleFile._headers.value(QByteArrayLiteral("PL-Checksum")), singleFile._fileSize,
                                    singleFile._item->_modtime),
            true);
        // Written into the queued entry itself, before the copies below are made, so the part and
        // the entry kept for the answer have the same headers.
        singleFile._headers[QByteArrayLiteral("X-File-Path")] = singleFile._remotePath.toUtf8();
        uploadParametersData.push_back(SingleUploadFileData { std::move(device), singleFile._headers });
        timeout += singleFile._fileSize;
        sending.push_back(singleFile);
    }
    // Emptied before the request starts: whatever is still in this list when the job ends is
    // reported as not acknowledged, and the files on their way are kept in _filesInFlight instead.
    _filesToUpload.clear();

    if (sending.empty()) {
        checkPropagationIsDone();
        return;
    }

    const QUrl bulkUploadUrl = Utility::concatUrlPath(p->account()->url(), QStringLiteral("/remote.php/dav/bulk"));
    auto job = new PutMultiFileJob(p->account(), bulkUploadUrl, std::move(uploadParametersData), this);
    // Reads the files into the parts now and gets the indexes of those whose content did not
    // match. These parts are gone from the request, so their entries must leave `sending` as well.
    const QList<qsizetype> refused = job->readParts();
    // Goes from the highest index down, so that an erase does not move the entries still to be
    // removed. With 1 and 3 refused, 3 goes first and 1 still points at the right file; the other
    // way round, 3 would have become 2.
    for (auto it = refused.crbegin(); it != refused.crend(); ++it) {
        const SyncFileItemPtr item = sending[size_t(*it)]._item;
        sending.erase(sending.begin() + *it);
        p->_anotherSyncNeeded = true;
        done(item, SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."),
            ErrorCategory::GenericError);
    }
    // The job was neither started nor entered in _jobs, so it can be deleted directly. Nothing
    // will call back, hence the explicit check whether the propagation is done.
    if (sending.empty()) {
        delete job;
        checkPropagationIsDone();
        return;
    }
    connect(job, &PutMultiFileJob::finishedSignal, this, &BulkPropagatorJob::slotPutFinished);
    for (const BulkUploadItem &singleFile : sending) {
        const SyncFileItemPtr item = singleFile._item;
        connect(job, &PutMultiFileJob::uploadProgress, this,
            [this, item](qint64 sent, qint64 total) { slotUploadProgress(item, sent, total); });
    }
    job->setTimeout(UploadInternals::stretchedTimeout(job->timeoutMsec(), timeout));
    // `sending` is moved away here, so the loop above that connects the progress has to come
    // first. The entry in _jobs keeps the propagator job from finishing while the request runs,
    // and the destroyed signal removes it even if no answer was ever handled. All of this is in
    // place before start().
    _filesInFlight.insert(job, std::move(sending));
    _jobs.append(job);
    connect(job, &QObject::destroyed, this, &BulkPropagatorJob::slotJobDestroyed);
    job->start();
}

// Logs the error and passes it to done(); no lock is touched here.
void BulkPropagatorJob::slotOnErrorStartFolderUnlock(
    SyncFileItemPtr item, SyncFileItem::Status status, const QString &errorString, ErrorCategory errorCategory)
{
    qCInfo(lcBulkPropagatorJob) << status << errorString << int(errorCategory);
    done(item, status, errorString, errorCategory);
}

// Sorts the files of one request by what the answer says of them. Those named in it stay in
// sentFiles for finalize(); the others are reported or queued again, and leave the list.
void BulkPropagatorJob::slotPutFinished()
{
    auto job = qobject_cast<PutMultiFileJob *>(sender());
    TLN_ASSERT(job);
    if (!job)
        return;
    // Done by hand because the request object still exists at this point. If it stayed in _jobs,
    // checkPropagationIsDone() at the end of this slot would take it for a running one and not
    // finish.
    slotJobDestroyed(job);
    std::vector<BulkUploadItem> sentFiles = _filesInFlight.take(job);

    QNetworkReply *reply = job->reply();
    const QNetworkReply::NetworkError networkError = reply->error();
    const QByteArray body = reply->readAll();
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // A body that is not a JSON object gives an empty answer, so no file counts as named and each
    // takes one of the branches for missing files below.
    const QJsonObject fullReply = document.isObject() ? document.object() : QJsonObject();

    for (auto it = sentFiles.begin(); it != sentFiles.end();) {
        // The answer comes before the network error: a file named in it is judged by its own entry
        // even if the request as a whole failed. An entry that is not an object is read as an
        // empty one, which counts as not stored.
        if (fullReply.contains(it->_remotePath)) {
            slotPutFinishedOneFile(*it, job, fullReply.value(it->_remotePath).toObject());
            ++it;
        } else if (networkError != QNetworkReply::NoError) {
            // Reported once, here: the file leaves the job, the next run sends it on its own.
            done(it->_item, SyncFileItem::NormalError, tr("Network error: %1").arg(int(networkError)),
                ErrorCategory::GenericError);
            it = sentFiles.erase(it);
        } else if (!_items.empty()) {
            // Not named in the answer: it goes again with the next batch.
            _filesToUpload.push_back(*it);
            it = sentFiles.erase(it);
        } else {
            // No batch follows that could carry it again.
            done(it->_item, SyncFileItem::NormalError, tr("The server did not acknowledge the file"),
                ErrorCategory::GenericError);
            it = sentFiles.erase(it);
        }
    }
    finalize(fullReply, sentFiles);
}

// Takes over the answer for one file. A refused file is reported at once; for a stored one only
// the item is filled in, and finalize() records and reports it afterwards.
void BulkPropagatorJob::slotPutFinishedOneFile(
    const BulkUploadItem &singleFile, PutMultiFileJob *job, const QJsonObject &fileReply)
{
    auto p = propagator();
    const SyncFileItemPtr &item = singleFile._item;
    qCInfo(lcBulkPropagatorJob) << item->loggablePath() << "file headers" << fileReply;

    // Counts as stored only with an "error" member that is a boolean and false. A missing member,
    // or the text "false", is a refusal.
    const bool stored = fileReply.contains(QStringLiteral("error")) && fileReply.value(QStringLiteral("error")).isBool()
        && !fileReply.value(QStringLiteral("error")).toBool();
    // The entry has no status code of its own, so one is set: 200 or 412. With 412,
    // checkResettingErrors() counts each refusal, whatever codes the server lists.
    item->_httpErrorCode = stored ? 200 : 412;
    item->_responseTimeStamp = job->responseTimestamp();
    item->_requestId = job->requestId();

    if (!stored) {
        const QString errorString = fileReply.value(QStringLiteral("message")).toString();
        // The answer does not say why a part was refused; when it was conditional, the server may
        // hold another version than discovery saw, and the next run must read it.
        if (singleFile._headers.contains(QByteArrayLiteral("If-Match"))
            || singleFile._headers.contains(QByteArrayLiteral("If-None-Match")))
            p->_journal->schedulePathForRemoteDiscovery(item->_file);
        checkResettingErrors(item);
        done(item, SyncFileItem::NormalError,
            errorString.isEmpty() ? tr("The server did not store the file") : errorString, ErrorCategory::GenericError);
        // Asks the reply for the status of the whole request, since the item itself carries the
        // 412 set above.
        const int requestStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (requestStatus == 400 || requestStatus == 403 || requestStatus == 415) {
            UploadProtocol::storeReplyException(*item, job->reply());
        }
        return;
    }

    item->_status = SyncFileItem::Success;
    // Lets the file be uploaded in bulk again. Should recording it fail later, done() puts it back
    // on the list.
    p->removeFromBulkUploadBlackList(item->_file);

    const QByteArray etag = getEtagFromJsonReply(fileReply);
    const QString fullFilePath = p->fullLocalPath(item->_file);
    // The server has the file, but the local one is gone or, in the branch below, no longer as it
    // was sent. With an ETag the upload is still recorded as what the server now holds, and
    // another sync deals with the local change. Without one there is no version to record, and the
    // item ends in a soft error.
    if (!FileSystem::fileExists(fullFilePath)) {
        if (etag.isEmpty()) {
            done(item, SyncFileItem::SoftError, tr("The local file was removed during sync."),
                ErrorCategory::GenericError);
            return;
        }
        p->_anotherSyncNeeded = true;
    } else if (!FileSystem::verifyFileUnchanged(fullFilePath, item->_size, item->_modtime)) {
        p->_anotherSyncNeeded = true;
        if (etag.isEmpty()) {
            done(item, SyncFileItem::SoftError, tr("Local file changed during sync."), ErrorCategory::GenericError);
            return;
        }
    }

    computeFileId(item, fileReply);

    UploadProtocol::takeLockStateOfOtherVersion(p->_journal, *item);

    item->_etag = etag;
    // The answer's "fileid" decides; without one the id from "PL-FileID" stands.
    const QByteArray fileId = fileReply.value(QStringLiteral("fileid")).toString().toLatin1();
    if (!fileId.isEmpty())
        item->_fileId = fileId;
    // An answer without the member sends no permissions: the set stays as it was (null grants all).
    if (fileReply.contains(QStringLiteral("permissions"))) {
        item->_remotePerm
            = RemotePermissions::fromServerString(fileReply.value(QStringLiteral("permissions")).toString(),
                RemotePermissions::IgnoreMountRootProperty, QMap<QString, QString>());
    }
    // Derived from the permissions, so it has to follow their update above.
    item->_isShared = item->_remotePerm.hasPermission(RemotePermissions::IsShared) || item->_sharedByMe;
    item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();

    if (fileReply.value(QStringLiteral("X-PL-MTime")).toString() != QLatin1String("accepted")) {
        qCWarning(lcBulkPropagatorJob) << "Server does not support X-PL-MTime"
                                       << fileReply.value(QStringLiteral("X-PL-MTime"));
    }
}

void BulkPropagatorJob::computeFileId(SyncFileItemPtr item, const QJsonObject &fileReply) const
{
    UploadProtocol::takeFileId(
        *item, fileReply.value(QStringLiteral("PL-FileID")).toString().toLatin1(), lcBulkPropagatorJob());
}

// Records and reports the files the answer named. Refused ones are already in _reported and are
// skipped.
void BulkPropagatorJob::finalize(const QJsonObject &fullReply, std::vector<BulkUploadItem> &sentFiles)
{
    qCDebug(lcBulkPropagatorJob) << "Received a full reply" << QJsonDocument(fullReply).toJson(QJsonDocument::Compact);
    for (const BulkUploadItem &oneFile : sentFiles) {
        const SyncFileItemPtr &item = oneFile._item;
        if (_reported.contains(item))
            continue;
        finalizeOneFile(oneFile);
        // finalizeOneFile() reports failures only. An item still missing from _reported after it
        // has therefore succeeded.
        if (!_reported.contains(item))
            done(item, SyncFileItem::Success, QString(), ErrorCategory::GenericError);
    }
    sentFiles.clear();
    checkPropagationIsDone();
}

// Writes the uploaded file to the database. On failure it reports the item itself and returns,
// which is how finalize() tells the two outcomes apart.
void BulkPropagatorJob::finalizeOneFile(const BulkUploadItem &oneFile)
{
    auto p = propagator();
    const SyncFileItemPtr &item = oneFile._item;
    const auto result = p->updateMetadata(*item, Vfs::DatabaseMetadata);
    if (!result) {
        done(item, SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()),
            ErrorCategory::GenericError);
        return;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(item, SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(item->_file),
            ErrorCategory::GenericError);
        return;
    }
    // Looks at the pin only for items that are new or changed their type: an online-only pin is
    // set back to unspecified. If that fails it is only logged, the upload stays a success.
    if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW
        || item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE) {
        if (Vfs *vfs = p->syncOptions()._vfs.data()) {
            const auto pin = vfs->pinState(item->_file);
            if (pin && *pin == PinState::OnlineOnly && !vfs->setPinState(item->_file, PinState::Unspecified))
                qCWarning(lcBulkPropagatorJob)
                    << "Could not set pin state of" << item->loggablePath() << "to unspecified";
        }
    }
    // An empty record replaces the transfer record, and only after the metadata was written: both
    // error returns above leave the transfer record in place.
    p->_journal->setUploadInfo(item->_file, SyncJournalDb::UploadInfo());
    p->_journal->commit(QStringLiteral("upload file start"));
}

// Ends an item: sets its final status and text, updates the bulk upload list and the status of the
// job, and emits the completion. A second call for the same item is logged and dropped, so several
// error paths may meet here without reporting a file twice.
void BulkPropagatorJob::done(
    SyncFileItemPtr item, SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    if (_reported.contains(item)) {
        qCWarning(lcBulkPropagatorJob) << "Item already completed, not reporting it again:" << item->loggablePath()
                                       << status;
        return;
    }
    _reported.insert(item);
    auto p = propagator();
    item->_status = status;
    item->_errorString = errorString;
    qCInfo(lcBulkPropagatorJob) << "Item completed" << item->loggableDestination() << item->_status
                                << item->_instruction << item->_errorString;

    if (item->_isRestoration) {
        if (item->_status == SyncFileItem::Success || item->_status == SyncFileItem::Conflict) {
            item->_status = SyncFileItem::Restoration;
        } else {
            const QString restorationError = tr("Restoration failed: %1").arg(errorString);
            item->_errorString = item->_errorString.isEmpty()
                ? restorationError
                : item->_errorString + QLatin1Char(' ') + restorationError;
        }
    }
    // During an abort, errors are expected and are reported as soft ones. This also keeps a fatal
    // error from calling abort() again in handleJobDoneErrors().
    if (p->_abortRequested
        && (item->_status == SyncFileItem::NormalError || item->_status == SyncFileItem::FatalError)) {
        item->_status = SyncFileItem::SoftError;
    }
    if (item->_status != SyncFileItem::Success) {
        p->addToBulkUploadBlackList(item->_file);
        p->_anotherSyncNeeded = true;
    }
    // The final status follows what the item's own step reached: a restored file that went up is
    // no failure of the job, even though the item reports itself as a restoration.
    handleJobDoneErrors(item, status);
    Q_EMIT p->itemCompleted(item, category);
}

// Works with two statuses that may differ: the item's own, as it is reported, and the one done()
// was called with, which decides the job's result. A restored file that went up is Restoration in
// the item but Success here, and leaves the job's status alone.
void BulkPropagatorJob::handleJobDoneErrors(SyncFileItemPtr item, SyncFileItem::Status status)
{
    if (item->hasErrorStatus()) {
        qCWarning(lcBulkPropagator) << "Could not complete propagation of" << item->loggableDestination() << "by"
                                    << this << "with status" << item->_status << "and error:" << item->_errorString;
    } else {
        qCInfo(lcBulkPropagator) << "Completed propagation of" << item->loggableDestination() << "by" << this
                                 << "with status" << item->_status;
    }

    if (item->_status == SyncFileItem::FatalError)
        propagator()->abort();

    // Success does not clear an earlier error, so one failed file marks the whole job. All other
    // statuses except DetailError, soft errors included, become NormalError.
    switch (status) {
    case SyncFileItem::Success:
        break;
    case SyncFileItem::DetailError:
        _finalStatus = SyncFileItem::DetailError;
        qCInfo(lcBulkPropagatorJob) << "modify final status DetailError" << _finalStatus << status;
        break;
    default:
        _finalStatus = SyncFileItem::NormalError;
        qCInfo(lcBulkPropagatorJob) << "modify final status NormalError" << _finalStatus << status;
        break;
    }
}

// Called after each step that may have been the last. Starts another batch if items wait and
// handleBatchSize() agrees, returns while a request or a preparation is under way, and otherwise
// finishes the job.
void BulkPropagatorJob::checkPropagationIsDone()
{
    if (_finishedEmitted)
        return;
    // handleBatchSize() changes the remembered size, so it is asked only when items are left. If
    // it says no, control falls through, and the job ends once the running work is over.
    if (!_items.empty() && handleBatchSize()) {
        scheduleSelfOrChild();
        return;
    }
    if (!_jobs.isEmpty() || !_pendingChecksumFiles.isEmpty())
        return;
    // Prepared files that no request will carry any more are still reported, once.
    for (const BulkUploadItem &left : _filesToUpload) {
        done(left._item, SyncFileItem::NormalError, tr("The server did not acknowledge the file"),
            ErrorCategory::GenericError);
    }
    _filesToUpload.clear();
    finish();
}

void BulkPropagatorJob::finish()
{
    if (_finishedEmitted)
        return;
    // Set before the signal goes out, so a call that comes back here from a receiver finds the job
    // already finished.
    _finishedEmitted = true;
    qCInfo(lcBulkPropagatorJob) << "final status" << _finalStatus;
    _state = Finished;
    Q_EMIT finished(_finalStatus);
    propagator()->scheduleNextJob();
}

// Decides whether to go on after an error; without one the answer is always yes. Starting with 10
// items and an error with 6 left, half is 3, which differs from 10: 3 is remembered and the job
// goes on. If the next call still finds 6 or 7 left, half is 3 again and the job stops. With 4
// left it is 2, and the job goes on.
bool BulkPropagatorJob::handleBatchSize()
{
    if (_finalStatus == SyncFileItem::Success || _finalStatus == SyncFileItem::NoStatus) {
        qCDebug(lcBulkPropagatorJob) << "No error, no need to change the bulk upload batch size!";
        return true;
    }
    const int halfBatchSize = int(_items.size() / 2);
    if (_currentBatchSize == halfBatchSize) {
        qCDebug(lcBulkPropagatorJob) << "There was another error, stop syncing now!";
        return false;
    }
    _currentBatchSize = halfBatchSize;
    qCDebug(lcBulkPropagatorJob) << "There was an error, sync again with bulk upload batch size cut to half!";
    return true;
}

// Counts failures of a file's transfer in its record and drops the record when they repeat. Only
// 412 and the codes the server lists for this purpose count.
void BulkPropagatorJob::checkResettingErrors(SyncFileItemPtr item) const
{
    auto p = propagator();
    if (item->_httpErrorCode != 412
        && !p->account()->capabilities().httpErrorCodesThatResetFailingChunkedUploads().contains(
            item->_httpErrorCode)) {
        return;
    }
    auto uploadInfo = p->_journal->getUploadInfo(item->_file);
    uploadInfo._errorCount += 1;
    // With a count of 2 in the record, this failure stores 3. With 3 in it, the count becomes 4
    // and an empty record is stored instead, so the transfer starts afresh.
    if (uploadInfo._errorCount > 3) {
        qCInfo(lcBulkPropagatorJob) << "Reset transfer of" << item->loggablePath() << "due to repeated error"
                                    << item->_httpErrorCode;
        uploadInfo = SyncJournalDb::UploadInfo();
    } else {
        qCInfo(lcBulkPropagatorJob) << "Error count for maybe-reset error" << item->_httpErrorCode << "on file"
                                    << item->loggablePath() << "is" << uploadInfo._errorCount;
    }
    p->_journal->setUploadInfo(item->_file, uploadInfo);
    p->_journal->commit(QStringLiteral("Upload info"));
}

void BulkPropagatorJob::slotUploadProgress(SyncFileItemPtr item, qint64 sent, qint64 total)
{
    // Qt may report 0 of 0, which says nothing about the progress.
    if (sent == 0 && total == 0)
        return;
    // The request reports the whole body; each file is credited its share of it.
    const qint64 bytes = total > 0 ? qint64(double(item->_size) * double(sent) / double(total)) : 0;
    _sentTotal = std::max(_sentTotal, sent);
    propagator()->reportProgress(*item, std::min(bytes, item->_size));
}

// Runs when a request is destroyed, and directly from slotPutFinished(); the second removal finds
// nothing and does no harm. The pointer is only compared, never followed. A qobject_cast would
// give null here, as the derived part of the object no longer exists when destroyed is emitted.
void BulkPropagatorJob::slotJobDestroyed(QObject *job)
{
    _jobs.removeAll(static_cast<AbstractNetworkJob *>(job));
}

} // namespace TLN
