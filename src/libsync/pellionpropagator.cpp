/*
 * Turns an ordered list of sync items into a tree of jobs and drives it from a timer until it ends
 * or is aborted. start() filters the items and builds the tree: folders become jobs that hold
 * their contents, and removals are set aside for a last phase. Scheduling is a walk down from the
 * root that returns true when it has started something; a job that ends reports upwards through
 * its finished signal, and its composite then either ends too or asks for another pass.
 * PropagateItemJob::done() settles an item's status, blacklist entry and moved record before it
 * tells anyone. The jobs share the journal, whose commits are batched, the total of committed disk
 * space and the list of active jobs.
 */
#include "pellionpropagator.h"
#include "loggablepath.h"

#include "account.h"
#include "asserts.h"
#include "bulkpropagatorjob.h"
#include "capabilities.h"
#include "clientstatusreportingcommon.h"
#include "discoveryphase.h"
#include "durablewrites.h"
#include "encryptedmetadatareads.h"
#include "encryptedfolderleftovers.h"
#include "filesystem.h"
#include "platform/foldernames.h"
#include "propagatedownload.h"
#include "propagateremotedelete.h"
#include "propagateremotemkdir.h"
#include "propagateremotemove.h"
#include "propagateupload.h"
#include "propagateuploadng.h"
#include "propagateuploadv1.h"
#include "propagatorjobs.h"
#include "remotepathcheck.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "updatee2eefoldermetadatajob.h"
#include "updatemigratede2eemetadatajob.h"
#include "utility.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace TLN {

// With QtInfoMsg as the threshold the qCDebug() lines below stay silent until a logging rule
// switches them on.
Q_LOGGING_CATEGORY(lcPropagator, "corvath.sync.propagator", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDirectory, "corvath.sync.propagator.directory", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRootDirectory, "corvath.sync.propagator.root.directory", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCleanupPolls, "corvath.sync.propagator.cleanuppolls", QtInfoMsg)

namespace {

/// Conflict copies of one file within this many seconds of each other get names of their own.
constexpr int maxConflictNameAttempts = 100;

// An empty path becomes "/", and "/" itself stays a single slash, which is the value
// fulllRemotePathToPathInSyncJournalDb() tests for. Local paths can then be built by plain
// concatenation.
QString withTrailingSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// Decides which results make a composite job report failure. FileNameClash, FileNameInvalid,
// FileIgnored and Restoration are not among them, so a folder with such children still ends as
// Success and learns of the name problems through the _isAnyCaseClashChild and
// _isAnyInvalidCharChild flags instead.
bool isErrorStatus(SyncFileItem::Status status)
{
    switch (status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
    case SyncFileItem::BlacklistedError:
        return true;
    default:
        return false;
    }
}

// Conflict and Restoration let a folder's contents go ahead just as Success does. With other
// results, FileIgnored included, PropagateDirectory ends without running what is inside the
// folder.
bool isSuccessfulFirstJob(SyncFileItem::Status status)
{
    return status == SyncFileItem::Success || status == SyncFileItem::Conflict || status == SyncFileItem::Restoration;
}

/// The situation that the server's diagnostics collect for the item's outcome, if any.
std::optional<ClientStatusReportingStatus> clientStatusReportFor(const SyncFileItem &item)
{
    // The name problems are looked at before the HTTP code, so a clash is reported as a clash
    // whatever code the item carries. A clash on an upload reports nothing.
    switch (item._status) {
    case SyncFileItem::FileNameClash:
        if (item._direction != SyncFileItem::Up) {
            return ClientStatusReportingStatus::DownloadError_ConflictCaseClash;
        }
        return std::nullopt;
    case SyncFileItem::FileNameInvalid:
        return ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters;
    default:
        break;
    }
    // From here the HTTP code decides, not the item's status. A download with 404 gives
    // DownloadError_ServerError and an upload with 500 gives UploadError_ServerError, while 0,
    // 200, 201 and 204 give no report.
    const int code = item._httpErrorCode;
    if (code == 0 || code == 200 || code == 201 || code == 204) {
        return std::nullopt;
    }
    if (item._direction != SyncFileItem::Up) {
        return ClientStatusReportingStatus::DownloadError_ServerError;
    }
    // A 400 or 415 alone is not taken for a virus: the exception name and the message both have to
    // say so. The message is matched without regard to case, the exception name with it.
    const bool virus = (code == 400 || code == 415) && !item._errorExceptionName.isEmpty()
        && !item._errorExceptionMessage.isEmpty()
        && item._errorExceptionName.contains(QLatin1String("UnsupportedMediaType"))
        && item._errorExceptionMessage.contains(QLatin1String("virus"), Qt::CaseInsensitive);
    return virus ? ClientStatusReportingStatus::UploadError_VirusDetected
                 : ClientStatusReportingStatus::UploadError_ServerError;
}

// Does nothing without a status or without an account, so a caller can pass on the result of
// clientStatusReportFor() unchecked.
void reportClientStatus(const AccountPtr &account, std::optional<ClientStatusReportingStatus> status)
{
    if (status && account) {
        qCDebug(lcPropagator) << "client status" << clientStatusstatusStringFromNumber(*status);
        account->reportClientStatus(*status);
    }
}

// Whitespace around the number is allowed. Text that is empty or not a decimal number sets ok to
// false, which lets the caller tell an unset variable from a real 0.
qint64 parseInt64(const QByteArray &text, bool *ok)
{
    return text.trimmed().toLongLong(ok);
}

/// Stands in for the job of an operation this client cannot carry out yet; the item ends
/// with a clear error and nothing is changed.
class PropagateUnsupportedJob : public PropagateItemJob
{
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override
    {
        done(SyncFileItem::NormalError,
            PellionPropagator::tr("The operation on %1 is not supported yet").arg(_item->destination()),
            ErrorCategory::GenericError);
    }
};

/// A file below a folder this run moved on the server went along with the folder, whatever became
/// of its own job; when that job failed, its record is moved to the new path too, or it would be
/// left under a name that no side knows any more.
void keepRecordWithMovedFolder(PellionPropagator *propagator, const SyncFileItem &item)
{
    // The last test asks whether the new path is exactly what this run's folder renames make of
    // the old one. With folder a moved to b, an item that went from a/x.txt to b/x.txt passes; a
    // file that was renamed itself has the RENAME instruction and is left to its own job.
    if (item.isDirectory() || item._originalFile.isEmpty() || item._originalFile == item._file
        || item._instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME
        || propagator->adjustRenamedPath(item._originalFile) != item._file)
        return;
    SyncJournalDb *journal = propagator->_journal;
    SyncJournalFileRecord record;
    if (!journal->getFileRecord(item._originalFile, &record) || !record.isValid())
        return;
    SyncJournalFileRecord moved;
    if (journal->getFileRecord(item._file, &moved) && moved.isValid())
        return; // the job got as far as recording the new path
    // The path is the one field that changes. The rest of the record still describes the last
    // synced state, so the next run compares the file against that and not against the attempt
    // that failed.
    record._path = item._file.toUtf8();
    // The old record goes first, and the new one is not written if that fails, so the two paths do
    // not both end up with a record for the same file.
    if (!journal->deleteFileRecord(item._originalFile) || !journal->setFileRecord(record)) {
        qCWarning(lcPropagator) << "could not move the record of" << LoggablePath::of(item._originalFile) << "to"
                                << LoggablePath::of(item._file);
        return;
    }
    qCInfo(lcPropagator) << "moved the record of" << LoggablePath::of(item._originalFile) << "along with its folder to"
                         << LoggablePath::of(item._file);
}

} // namespace

// Limits

QPair<qint64, qint64> freeSpaceLimitsFrom(const QByteArray &freeText, const QByteArray &criticalText)
{
    // Takes the two texts as arguments instead of reading the environment, so the rules can be
    // tried with any values. A text that does not parse falls back to its default: with both empty
    // the result is 1000000000 and 512000000 bytes.
    bool ok = false;
    qint64 freeLimit = parseInt64(freeText, &ok);
    if (!ok) {
        freeLimit = 1000LL * 1000 * 1000;
    }
    qint64 critical = parseInt64(criticalText, &ok);
    if (!ok) {
        critical = 512000000LL;
    }
    // Keeps the critical limit between 0 and the free limit. With a free limit of 100000000 and no
    // critical text, the default 512000000 is cut to 100000000. Without the cut diskSpaceCheck(),
    // which tests the critical limit first, would report SpaceCritical where SpaceLow is meant.
    critical = qMax<qint64>(0, qMin(critical, freeLimit));
    return { freeLimit, critical };
}

static QPair<qint64, qint64> freeSpaceLimits()
{
    // The environment is read at the first call and the result kept for the life of the process,
    // so a later change of the variables has no effect.
    static const QPair<qint64, qint64> limits
        = freeSpaceLimitsFrom(qgetenv("PELLION_FREE_SPACE_BYTES"), qgetenv("PELLION_CRITICAL_FREE_SPACE_BYTES"));
    return limits;
}

qint64 freeSpaceLimit()
{
    return freeSpaceLimits().first;
}

qint64 criticalFreeSpaceLimit()
{
    return freeSpaceLimits().second;
}

// Both values are in seconds. Text that does not parse counts as 0, which gives a minimum of 25
// and a maximum of one day. The maximum is raised to the minimum where needed, so "600" and "60"
// give 600 and 600; qBound() in createBlacklistEntry() depends on that order.
QPair<qint64, qint64> blacklistTimeLimitsFrom(const QByteArray &minText, const QByteArray &maxText)
{
    const qint64 minimum = qMax<qint64>(25, minText.trimmed().toLongLong());
    qint64 maximum = maxText.trimmed().toLongLong();
    if (maximum <= 0) {
        maximum = 24 * 60 * 60;
    }
    return { minimum, qMax(minimum, maximum) };
}

static QPair<qint64, qint64> blacklistTimeLimits()
{
    static const QPair<qint64, qint64> limits
        = blacklistTimeLimitsFrom(qgetenv("PELLION_BLACKLIST_TIME_MIN"), qgetenv("PELLION_BLACKLIST_TIME_MAX"));
    return limits;
}

// Error blacklist

SyncJournalErrorBlacklistRecord createBlacklistEntry(
    const SyncJournalErrorBlacklistRecord &old, const SyncFileItem &item)
{
    // Builds the new entry from the item's failure and the previous entry. The old entry supplies
    // the retry count and the waiting time that the new values grow from; everything else
    // describes the latest attempt.
    SyncJournalErrorBlacklistRecord entry;
    entry._file = item._file;
    entry._errorString = item._errorString;
    entry._lastTryModtime = item._modtime;
    entry._lastTryEtag = item._etag;
    entry._lastTryTime = QDateTime::currentSecsSinceEpoch();
    entry._renameTarget = item._renameTarget;
    entry._requestId = item._requestId;
    entry._retryCount = old._retryCount + 1;
    entry._errorCategory = SyncJournalErrorBlacklistRecord::Normal;

    const auto [minBlacklistTime, maxBlacklistTime] = blacklistTimeLimits();
    // Each failure waits five times as long as the one before. Starting from 0 and with the
    // default limits the waits are 25, 125, 625, 3125, 15625 and 78125 seconds, then 86400 from
    // there on, because the next product is cut to the maximum further down.
    entry._ignoreDuration = old._ignoreDuration * 5;

    if (item._httpErrorCode == 403) {
        qCWarning(lcPropagator) << "Probably firewall error: " << item._httpErrorCode << ", blacklisting up to 1h only";
        // An hour is the ceiling here, so after 3125 seconds the next wait is 3600 and not 15625.
        // The general bounds are applied afterwards, so a configured minimum of more than an hour
        // still wins.
        entry._ignoreDuration = qMin<qint64>(entry._ignoreDuration, 60 * 60);
    } else if (item._httpErrorCode == 413 || item._httpErrorCode == 415) {
        qCWarning(lcPropagator) << "Fatal Error condition" << item._httpErrorCode << ", maximum blacklist ignore time!";
        // Goes straight to the longest wait at the first failure instead of growing towards it.
        entry._ignoreDuration = maxBlacklistTime;
    }

    // This is also what lifts a first entry off 0, since five times nothing would otherwise stay
    // nothing however often the item failed.
    entry._ignoreDuration = qBound(minBlacklistTime, entry._ignoreDuration, maxBlacklistTime);

    // Has to follow qBound(), which would raise the 0 to the minimum again. The stored 0 also
    // means that a later hard failure starts from the minimum wait, whatever the retry count has
    // reached.
    if (item._status == SyncFileItem::SoftError) {
        // Soft errors are counted, never held back.
        entry._ignoreDuration = 0;
    }

    // Marks the entry as a storage problem of the server; the waiting time worked out above stays
    // as it is.
    if (item._httpErrorCode == 507) {
        entry._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
    }

    return entry;
}

// May change item._status as well as the journal, so done() calls it before it logs the outcome
// and emits its signals. The old entry must be read before the new one replaces it, because the
// retry count and the wait build on it.
void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item)
{
    const SyncJournalErrorBlacklistRecord oldEntry = journal->errorBlacklistEntry(item._file);

    // A failure without an HTTP code, such as a local file error, gets no entry unless the item is
    // flagged for it. A FatalError too needs the flag, as it is missing from the list of statuses.
    const bool mayBlacklist = item._errorMayBeBlacklisted
        || ((item._status == SyncFileItem::NormalError || item._status == SyncFileItem::SoftError
                || item._status == SyncFileItem::DetailError)
            && item._httpErrorCode != 0);

    // A failure that does not qualify also removes an older entry, so the retry count and the wait
    // start over if the item fails in a way that does qualify later.
    if (!mayBlacklist) {
        if (oldEntry.isValid()) {
            journal->wipeErrorBlacklistEntry(item._file);
        }
        return;
    }

    const SyncJournalErrorBlacklistRecord newEntry = createBlacklistEntry(oldEntry, item);
    journal->setErrorBlacklistEntry(newEntry);

    // The first failure stores an entry but keeps its own error status. Once an item came into the
    // run with an entry already and fails again, it ends as BlacklistedError. Soft errors have a
    // wait of 0 and go on to the next test.
    if (item._hasBlacklistEntry && newEntry._ignoreDuration > 0) {
        item._status = SyncFileItem::BlacklistedError;
        qCInfo(lcPropagator) << "blacklisting " << LoggablePath::of(item._file) << " for " << newEntry._ignoreDuration
                             << ", retry count " << newEntry._retryCount;
        return;
    }

    // The first soft error has a retry count of 1 and stays soft; the second in a row becomes a
    // NormalError and so gets noticed. The entry was stored before this change, so its wait
    // remains 0.
    if (item._status == SyncFileItem::SoftError && newEntry._retryCount > 1) {
        qCWarning(lcPropagator) << "escalating soft error on " << LoggablePath::of(item._file) << " to normal error, "
                                << item._httpErrorCode;
        item._status = SyncFileItem::NormalError;
    }
}

// PropagatorJob

PropagatorJob::PropagatorJob(PellionPropagator *propagator)
    : QObject(propagator)
{ }

// Gives back whatever the job still had reserved. A job deleted in the middle of a transfer would
// otherwise leave its share in the propagator's total, and the disk would look fuller than it is
// for the rest of the run.
PropagatorJob::~PropagatorJob()
{
    setCommittedDiskSpace(0);
}

// Gives null once the parent is no longer a whole PellionPropagator, as happens when ~QObject()
// deletes the remaining children. That is why the destructors here test the result before they use
// it.
PellionPropagator *PropagatorJob::propagator() const
{
    return qobject_cast<PellionPropagator *>(parent());
}

// Applies the difference to the shared total: going from 100 to 40 adds -60. The total thus stays
// the sum of what the single jobs have committed, provided that jobs change their value through
// this method.
void PropagatorJob::setCommittedDiskSpace(qint64 bytes)
{
    if (bytes == _committedDiskSpace)
        return;
    if (auto p = propagator())
        p->_committedDiskSpace += bytes - _committedDiskSpace;
    _committedDiskSpace = bytes;
}

// There is nothing to cancel in the base class, but an asynchronous caller counts on an answer. An
// override has to emit abortFinished() once for an asynchronous abort too, or the composite above
// it keeps waiting.
void PropagatorJob::abort(AbortType abortType)
{
    if (abortType == Asynchronous) {
        Q_EMIT abortFinished();
    }
}

// The two errors that mean a broken connection are tested first because their codes also lie in
// the range 1 to 11 and would come out as generic. NoError itself and codes outside the listed
// ranges give ErrorCategory::NoError.
ErrorCategory PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::NetworkError error)
{
    const int code = error;
    if (error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::TemporaryNetworkFailureError) {
        return ErrorCategory::NetworkError;
    }
    const bool generic = (code >= 1 && code <= 11) || code == 99 || (code >= 101 && code <= 105) || code == 199
        || (code >= 201 && code <= 207) || code == 299 || code == 301 || code == 302 || code == 399
        || (code >= 401 && code <= 403) || code == 499;
    return generic ? ErrorCategory::GenericError : ErrorCategory::NoError;
}

// PropagateItemJob

PropagateItemJob::PropagateItemJob(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
{
    // Once started, an item job has nothing further to start, as scheduleSelfOrChild() below
    // returns false for it. This flag lets the composite's walk leave out the question.
    _idleWhileRunning = true;
    // An encrypted folder's jobs take its lock and change its metadata one after the other.
    _parallelism = (_item->isEncrypted() || hasEncryptedAncestor()) ? WaitForFinished : FullParallelism;
}

// The active list holds plain pointers, and mayStartAnotherJob() follows them to ask how soon a
// job will end, so a job must be off the list before it is gone.
PropagateItemJob::~PropagateItemJob()
{
    if (auto p = propagator()) {
        p->_activeJobList.removeAll(this);
    }
}

bool PropagateItemJob::hasEncryptedAncestor() const
{
    auto p = propagator();
    return p && p->liesInEncryptedFolder(_item->_file);
}

// Lists the paths under which the journal may know the item, the old one first. A file that went
// from a/x to b/x with its folder gives a/x and b/x; an item that stayed where it was gives one
// path, not the same one twice.
QStringList PropagateItemJob::recordPaths() const
{
    QStringList paths { _item->_originalFile.isEmpty() ? _item->_file : _item->_originalFile };
    if (paths.first() != _item->_file)
        paths << _item->_file;
    return paths;
}

// When this returns false the item has already ended through done(), so the caller must return and
// not call done() again. For a folder the records below it are deleted as well.
bool PropagateItemJob::deleteItemRecords(const QLoggingCategory &category)
{
    auto p = propagator();
    for (const QString &recordPath : recordPaths()) {
        if (!p->_journal->deleteFileRecord(recordPath, _item->isDirectory())) {
            qCWarning(category) << "could not delete file from local DB" << LoggablePath::of(recordPath);
            done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(recordPath),
                ErrorCategory::GenericError);
            return false;
        }
    }
    return true;
}

bool PropagateItemJob::scheduleSelfOrChild()
{
    if (_state != NotYetStarted) {
        return false;
    }
    qCInfo(lcPropagator) << "Starting" << _item->_instruction << "propagation of" << _item->loggableDestination()
                         << "by" << this;
    // The state is set before the call because start() runs directly when the job lives in the
    // current thread, and may reach done() before it returns. Setting Running afterwards would
    // overwrite Finished and the job would look busy for good.
    _state = Running;
    QMetaObject::invokeMethod(this, "start");
    return true;
}

// The status is adjusted step by step, and later steps look at the adjusted value, so their order
// matters. The finished signal carries the final status, which can differ from the argument:
// NormalError may go out as SoftError after an abort or as BlacklistedError.
void PropagateItemJob::done(SyncFileItem::Status statusArg, const QString &errorString, ErrorCategory category)
{
    _state = Finished;
    _item->_status = statusArg;
    auto p = propagator();

    // Reported before the status is changed for restorations, aborts and the blacklist, so the
    // report is based on the outcome as the job stated it.
    reportClientStatus(p->account(), clientStatusReportFor(*_item));

    // A failed restoration is added to the text that is already there, which keeps the reason why
    // restoring was needed. For other items the first error text wins: the argument is used when
    // the item has none yet.
    if (_item->_isRestoration) {
        if (_item->_status == SyncFileItem::Success || _item->_status == SyncFileItem::Conflict) {
            _item->_status = SyncFileItem::Restoration;
        } else {
            _item->_errorString += tr("; Restoration Failed: %1").arg(errorString);
        }
    } else if (_item->_errorString.isEmpty()) {
        _item->_errorString = errorString;
    }

    // Must come before the switch, so that an entry made below is one for a soft error, with no
    // waiting time. It also keeps a fatal error that follows from the abort from asking for
    // another one at the end.
    if (p->_abortRequested
        && (_item->_status == SyncFileItem::NormalError || _item->_status == SyncFileItem::FatalError)) {
        // Failures caused by the abort itself are not real errors of the item.
        _item->_status = SyncFileItem::SoftError;
    }

    switch (_item->_status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
        if (p->_journal) {
            blacklistUpdate(p->_journal, *_item);
        }
        break;
    case SyncFileItem::Success:
    case SyncFileItem::Restoration:
        // A success clears the entry under both names, since an earlier failure may have been
        // stored under the path the item had before it moved.
        if (_item->_hasBlacklistEntry && p->_journal) {
            p->_journal->wipeErrorBlacklistEntry(_item->_file);
            if (!_item->_originalFile.isEmpty() && _item->_originalFile != _item->_file) {
                p->_journal->wipeErrorBlacklistEntry(_item->_originalFile);
            }
        }
        break;
    default:
        break;
    }

    const bool failed = _item->_status == SyncFileItem::SoftError || _item->_status == SyncFileItem::NormalError
        || _item->_status == SyncFileItem::FatalError;
    if ((failed || _item->_status == SyncFileItem::DetailError) && p->_journal)
        keepRecordWithMovedFolder(p, *_item);
    if (!failed && _item->_errorString.isEmpty()) {
        qCInfo(lcPropagator) << "Completed propagation of" << _item->loggableDestination() << "by" << this
                             << "with status" << _item->_status;
    } else {
        qCWarning(lcPropagator) << "Could not complete propagation of" << _item->loggableDestination() << "by" << this
                                << "with status" << _item->_status << "and error:" << _item->_errorString;
    }

    // itemCompleted goes first, because finished makes the composite above take the job off its
    // list and perhaps end itself. The composite uses deleteLater(), so this object and its item
    // are still valid after both signals.
    Q_EMIT p->itemCompleted(_item, category);
    Q_EMIT finished(_item->_status);

    // Comes after the signals so that the composite no longer counts this job as running when the
    // abort reaches it; the abort itself is posted to the event loop.
    if (_item->_status == SyncFileItem::FatalError) {
        p->abort();
    }
}

// Ends this item after a separate job has tried to bring back the local file or folder. Even when
// that worked the item ends as a SoftError with the restore job's text, as its own change was not
// carried out; otherwise the restore job's status is passed on.
void PropagateItemJob::slotRestoreJobFinished(SyncFileItem::Status status)
{
    QString message;
    if (_restoreJob) {
        message = _restoreJob->_item->_isRestoration ? _restoreJob->_item->_errorString : QString();
        _restoreJob->_item->_isRestoration = true;
        _restoreJob->_item->_errorString.clear();
    }
    if (isSuccessfulFirstJob(status)) {
        done(SyncFileItem::SoftError, message, ErrorCategory::GenericError);
    } else {
        done(status, tr("A file or folder was removed from a read only share, but restoring failed: %1").arg(message),
            ErrorCategory::GenericError);
    }
}

// PropagatorCompositeJob

PropagatorCompositeJob::PropagatorCompositeJob(PellionPropagator *propagator)
    : PropagatorJob(propagator)
{ }

// The job waits in the queue until a scheduling walk reaches it. It is also told its composite,
// which gives it a place to put follow-up work.
void PropagatorCompositeJob::appendJob(PropagatorJob *job)
{
    job->setAssociatedComposite(this);
    _jobsToDo.append(job);
}

PropagatorJob::JobParallelism PropagatorCompositeJob::parallelism() const
{
    // _runningJobsToAsk counts the running jobs not marked _skippedInWalk. The marked ones had
    // full parallelism when they were started, so with a count of 0 no running job can hold others
    // back and the loop is not needed.
    if (_runningJobsToAsk == 0)
        return FullParallelism;
    for (const PropagatorJob *job : _runningJobs) {
        if (!job->_skippedInWalk && job->parallelism() != FullParallelism) {
            return job->parallelism();
        }
    }
    return FullParallelism;
}

qint64 PropagatorCompositeJob::committedDiskSpace() const
{
    qint64 bytes = 0;
    for (const PropagatorJob *job : _runningJobs)
        bytes += job->committedDiskSpace();
    return bytes;
}

// The connection has to exist before the job is scheduled, because a job can finish inside its own
// start and the signal would be lost.
bool PropagatorCompositeJob::possiblyRunNextJob(PropagatorJob *next)
{
    if (next->_state == NotYetStarted) {
        connect(
            next, &PropagatorJob::finished, this, &PropagatorCompositeJob::slotSubJobFinished, Qt::UniqueConnection);
    }
    return next->scheduleSelfOrChild();
}

// True means that something was started and the caller may ask again at once; false means that
// nothing can start at the moment. Jobs already running are asked first, so an open folder is
// filled before the next one is begun.
bool PropagatorCompositeJob::scheduleSelfOrChild()
{
    if (_state == Finished) {
        return false;
    }
    if (_state == NotYetStarted) {
        _state = Running;
    }

    // Most of the running jobs are transfers under way, or files waiting for the disk: this walk
    // runs on every pass of the scheduler, and asking them would only ever be answered with no.
    if (_runningJobsToAsk > 0) {
        // A child may finish inside its own scheduling; walk a copy.
        const QList<PropagatorJob *> running = _runningJobs;
        for (PropagatorJob *runningJob : running) {
            TLN_ASSERT(runningJob->_state == Running);
            if (runningJob->_skippedInWalk)
                continue;
            if (!runningJob->_idleWhileRunning && possiblyRunNextJob(runningJob)) {
                return true;
            }
            // Nothing after a job that must finish first may start.
            if (runningJob->parallelism() != FullParallelism) {
                return false;
            }
        }
    }

    // Tasks are turned into jobs one at a time, when their turn comes, so a folder with many files
    // does not hold a job object for each of them. Ready-made jobs, such as subfolders, go first,
    // because tasks are looked at when the job queue is empty.
    while (_jobsToDo.isEmpty() && !_tasksToDo.isEmpty()) {
        const SyncFileItemPtr nextTask = _tasksToDo.takeFirst();
        if (PropagatorJob *job = propagator()->createJob(nextTask)) {
            appendJob(job);
            break;
        }
        // createJob() gives null for an instruction that needs no job of its own. The loop then
        // drops the task and tries the next one.
        qCWarning(lcDirectory) << "Useless task found for file" << nextTask->loggableDestination() << "instruction"
                               << nextTask->_instruction;
    }

    if (!_jobsToDo.isEmpty()) {
        PropagatorJob *nextJob = _jobsToDo.takeFirst();
        // The answer is fixed before the job starts and kept in the job. slotSubJobFinished()
        // lowers the counter by the same flag, so the flag must not change while the job runs or
        // the count would drift.
        nextJob->_skippedInWalk = nextJob->_idleWhileRunning && nextJob->parallelism() == FullParallelism;
        if (!nextJob->_skippedInWalk)
            ++_runningJobsToAsk;
        // The job must be on the running list before it is started: it may finish inside that
        // call, and slotSubJobFinished() looks it up there.
        _runningJobs.append(nextJob);
        return possiblyRunNextJob(nextJob);
    }

    // An empty folder ends here, since it has no child whose end would lead to finalize(). The
    // call is posted so that finished is not emitted while the callers further up are still in the
    // middle of their walk.
    if (_jobsToDo.isEmpty() && _tasksToDo.isEmpty() && _runningJobs.isEmpty()) {
        // May be posted more than once; finalize ignores the repeats.
        QMetaObject::invokeMethod(
            this, [this] { finalize(); }, Qt::QueuedConnection);
    }
    return false;
}

void PropagatorCompositeJob::slotSubJobFinished(SyncFileItem::Status status)
{
    auto *subJob = qobject_cast<PropagatorJob *>(sender());
    TLN_ASSERT(subJob);
    if (!subJob) {
        return;
    }

    // Name problems travel up one folder per step. If an ignored file in a/b clashes, the
    // composite of b sets its flag here, PropagateDirectory copies it to the item of b, and the
    // composite of a finds it there when b finishes. Both folders can then withhold their new
    // ETag.
    if (!_isAnyCaseClashChild || !_isAnyInvalidCharChild) {
        SyncFileItemPtr childItem;
        if (auto *dir = qobject_cast<PropagateDirectory *>(subJob)) {
            childItem = dir->_item;
        } else if (auto *ignore = qobject_cast<PropagateIgnoreJob *>(subJob)) {
            childItem = ignore->_item;
        }
        if (childItem) {
            _isAnyCaseClashChild = _isAnyCaseClashChild || childItem->_status == SyncFileItem::FileNameClash
                || childItem->_isAnyCaseClashChild;
            _isAnyInvalidCharChild = _isAnyInvalidCharChild || childItem->_status == SyncFileItem::FileNameInvalid
                || childItem->_isAnyInvalidCharChild;
        }
    }

    // The job is still emitting the signal that led here, so it may not be deleted on the spot.
    subJob->deleteLater();
    const qsizetype index = _runningJobs.indexOf(subJob);
    TLN_ASSERT(index >= 0);
    if (index >= 0) {
        _runningJobs.remove(index);
        if (!subJob->_skippedInWalk)
            --_runningJobsToAsk;
    }

    // The last error among the children is the one reported; a later success does not clear it.
    if (isErrorStatus(status)) {
        _hasError = status;
    }

    // Without work left the composite ends directly. Otherwise the job that ended has made room,
    // and a new pass is asked for to fill it.
    if (_jobsToDo.isEmpty() && _tasksToDo.isEmpty() && _runningJobs.isEmpty()) {
        finalize();
    } else {
        propagator()->scheduleNextJob();
    }
}

// Can be reached both from a finished child and from posted calls, so the state test makes sure
// that finished is emitted once. No recorded error counts as Success.
void PropagatorCompositeJob::finalize()
{
    if (_state == Finished) {
        return;
    }
    _state = Finished;
    Q_EMIT finished(_hasError == SyncFileItem::NoStatus ? SyncFileItem::Success : _hasError);
}

void PropagatorCompositeJob::abort(AbortType abortType)
{
    // A composite with nothing running has to answer an asynchronous abort at once, as no child
    // will do it. A synchronous abort is over when the call returns and emits nothing.
    if (_runningJobs.isEmpty()) {
        if (abortType == Asynchronous) {
            Q_EMIT abortFinished();
        }
        return;
    }
    // The count is set before the loop because a child may answer inside its abort() call, as the
    // base class does. Counting up during the loop could reach 0 after the first child and report
    // the end too early.
    _abortsCount = _runningJobs.size();
    const QList<PropagatorJob *> running = _runningJobs;
    for (PropagatorJob *job : running) {
        if (abortType == Asynchronous) {
            connect(job, &PropagatorJob::abortFinished, this, &PropagatorCompositeJob::slotSubJobAbortFinished,
                Qt::UniqueConnection);
        }
        job->abort(abortType);
    }
}

void PropagatorCompositeJob::slotSubJobAbortFinished()
{
    if (--_abortsCount == 0) {
        Q_EMIT abortFinished();
    }
}

// PropagateDirectory

PropagateDirectory::PropagateDirectory(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
    , _firstJob(propagator->createJob(item))
    , _subJobs(propagator)
{
    // The first job works on the folder itself, for example creating or moving it. It is null when
    // createJob() has nothing to do for the folder's instruction, and the contents may then start
    // straight away. Work that the first job adds goes to _subJobs and so runs inside this folder.
    if (_firstJob) {
        connect(_firstJob.get(), &PropagatorJob::finished, this, &PropagateDirectory::slotFirstJobFinished);
        _firstJob->setAssociatedComposite(&_subJobs);
    }
    connect(&_subJobs, &PropagatorJob::finished, this, &PropagateDirectory::slotSubJobsFinished);
}

PropagateDirectory::~PropagateDirectory() = default;

// One limiting job, first or inside, limits the whole folder: the composite above then starts
// nothing next to it until the folder is done.
PropagatorJob::JobParallelism PropagateDirectory::parallelism() const
{
    if (_firstJob && _firstJob->parallelism() != FullParallelism) {
        return WaitForFinished;
    }
    if (_subJobs.parallelism() != FullParallelism) {
        return WaitForFinished;
    }
    return FullParallelism;
}

// Called by start() for items below a removed folder that get no job of their own. If ten such
// items are skipped, the folder's item counts ten more affected items.
void PropagateDirectory::increaseAffectedCount()
{
    if (_firstJob) {
        _firstJob->_item->_affectedItems = _firstJob->_item->_affectedItems + 1;
    }
}

// Goes through two stages: the folder's own job, then its contents. While the first job is under
// way this returns false, yet the folder's siblings can still start if parallelism() allows it.
bool PropagateDirectory::scheduleSelfOrChild()
{
    if (_state == Finished) {
        qCDebug(lcDirectory) << "folder job finished" << _item->loggablePath();
        return false;
    }
    if (_state == NotYetStarted) {
        _state = Running;
    }
    if (_firstJob && _firstJob->_state == NotYetStarted) {
        const bool started = _firstJob->scheduleSelfOrChild();
        qCDebug(lcDirectory) << (started ? "folder first job has more work to do" : "folder first job is done")
                             << _item->loggablePath();
        return started;
    }
    if (_firstJob && _firstJob->_state == Running) {
        // Nothing inside starts before the directory itself has been created, moved or removed.
        qCDebug(lcDirectory) << "first job is running" << _item->loggablePath();
        return false;
    }

    const bool started = _subJobs.scheduleSelfOrChild();
    qCDebug(lcDirectory) << (started ? "folder child jobs have more work to do" : "folder child jobs are done")
                         << _item->loggablePath();
    return started;
}

void PropagateDirectory::slotFirstJobFinished(SyncFileItem::Status status)
{
    // The pointer is let go first, since the job is still emitting its signal and must be deleted
    // later. The empty _firstJob is also what lets the next scheduling walk go on to the contents.
    if (_firstJob) {
        _firstJob.release()->deleteLater();
    }

    if (isSuccessfulFirstJob(status)) {
        propagator()->scheduleNextJob();
        return;
    }
    if (_state != Finished) {
        // Its contents cannot be propagated when the directory itself failed.
        abort(Synchronous);
        // Set before the signal, so that slotSubJobsFinished() finds the folder already ended and
        // does not report it a second time.
        _state = Finished;
        qCInfo(lcDirectory) << "PropagateDirectory::slotFirstJobFinished"
                            << "emit finished" << status;
        Q_EMIT finished(status);
    }
}

void PropagateDirectory::abort(AbortType abortType)
{
    if (_firstJob) {
        // Only the first job's network request is cancelled; its result does not matter any more.
        _firstJob->abort(Synchronous);
    }
    // The first job is aborted without waiting for an answer, so the answer of the contents alone
    // becomes the answer of the whole folder.
    if (abortType == Asynchronous) {
        connect(&_subJobs, &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished, Qt::UniqueConnection);
    }
    _subJobs.abort(abortType);
}

void PropagateDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    if (_state == Finished) {
        // Already reported (its first job failed): a directory ends once.
        return;
    }
    auto p = propagator();
    // The test on disk tells whether the move took place. If a folder photos moved to pictures and
    // one file inside failed, photos is gone locally and the records below it are dropped. If
    // photos is still there, they stay.
    if (!_item->isEmpty() && status != SyncFileItem::Success
        && _item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME
        && _item->_originalFile != _item->_renameTarget
        && !FileSystem::fileExists(p->fullLocalPath(_item->_originalFile))) {
        // The folder has its new name on both sides even though some of its content failed; the
        // records left below the old name describe nothing any more. Without them the next run
        // compares the failed items afresh, which keeps what either side holds.
        if (!p->_journal->deleteFileRecord(_item->_originalFile, true))
            qCWarning(lcDirectory) << "could not delete the records below" << _item->loggablePath();
    }
    // With a failed child none of this block runs. No new record is written for the folder, so its
    // new ETag does not get into the journal and the next run has reason to look inside again.
    if (!_item->isEmpty() && status == SyncFileItem::Success) {
        _item->_isAnyCaseClashChild = _item->_isAnyCaseClashChild || _subJobs._isAnyCaseClashChild;
        _item->_isAnyInvalidCharChild = _item->_isAnyInvalidCharChild || _subJobs._isAnyInvalidCharChild;

        // The children have ended by now, so what is still recorded below the old name is out of
        // date. If it cannot be deleted the run ends as fatal and no record is written for the new
        // name.
        if (_item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME
            && _item->_originalFile != _item->_renameTarget) {
            if (!p->_journal->deleteFileRecord(_item->_originalFile, true)) {
                qCWarning(lcDirectory) << "could not delete file from local DB"
                                       << LoggablePath::of(_item->_originalFile, _item->_isInsideEncryptedFolder);
                _state = Finished;
                status = _item->_status = SyncFileItem::FatalError;
                _item->_errorString = tr("Could not delete file %1 from local DB").arg(_item->_originalFile);
                qCInfo(lcDirectory) << "PropagateDirectory::slotSubJobsFinished"
                                    << "emit finished" << status;
                Q_EMIT finished(status);
                return;
            }
        }

        // The modification time is set once the contents are in place, because creating or
        // renaming entries in a folder changes that time again.
        if (_item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW && _item->_direction == SyncFileItem::Down) {
            const QString fullPath = p->fullLocalPath(_item->destination());
            if (_item->_modtime <= 0) {
                status = _item->_status = SyncFileItem::NormalError;
                _item->_errorString = tr("Error updating metadata due to invalid modification time");
                qCWarning(lcDirectory) << "Error writing to the database for file" << _item->loggablePath();
                // An invalid time is never applied: the folder keeps the one it was created with.
            } else {
                qCDebug(lcDirectory) << "setModTime" << LoggablePath::of(fullPath) << _item->_modtime;
                FileSystem::setModTime(fullPath, _item->_modtime);
            }
        }

        // Permissions too wait for the contents: a folder made read-only any earlier would refuse
        // the files that still had to be put into it.
        if (_item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME
            || _item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW
            || _item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA) {
            // Without any permissions from the server the folder is treated as writable. Otherwise
            // the right to add either files or subfolders is enough.
            const bool writable = _item->_remotePerm.isNull()
                || _item->_remotePerm.hasPermission(RemotePermissions::CanAddFile)
                || _item->_remotePerm.hasPermission(RemotePermissions::CanAddSubDirectories);
            // Both names are tried and one that does not exist is skipped. After a folder rename
            // that is normally the old name.
            QStringList paths { p->fullLocalPath(_item->_file) };
            if (!_item->_renameTarget.isEmpty()) {
                paths.append(p->fullLocalPath(_item->_renameTarget));
            }
            for (const QString &path : std::as_const(paths)) {
                if (!FileSystem::fileExists(path)) {
                    continue;
                }
                const auto permissions
                    = writable ? FileSystem::FolderPermissions::ReadWrite : FileSystem::FolderPermissions::ReadOnly;
                if (writable) {
                    qCDebug(lcDirectory) << LoggablePath::of(path) << "permissions changed: old permissions"
                                         << QFileInfo(path).permissions();
                }
                // Cleared beforehand so that a value left by some earlier call is not shown as the
                // reason, and read right after the call, before logging or signals can overwrite
                // it.
                errno = 0;
                const bool applied = FileSystem::setFolderPermissions(path, permissions);
                const int error = errno;
                if (applied) {
                    Q_EMIT p->touchedFile(path);
                    if (writable) {
                        qCDebug(lcDirectory) << LoggablePath::of(path) << "applied new permissions"
                                             << QFileInfo(path).permissions();
                    }
                    continue;
                }
                const QString reason = error != 0 ? qt_error_string(error) : tr("unknown exception");
                qCWarning(lcDirectory) << "exception when checking parent folder access rights"
                                       << LoggablePath::of(path) << reason;
                _item->_status = SyncFileItem::NormalError;
                _item->_errorString = writable
                    ? tr("The folder %1 cannot be made writable: %2").arg(path, reason)
                    : tr("The folder %1 cannot be made read-only: %2").arg(_item->_file, reason);
                break;
            }

            if (p->_abortRequested) {
                // A stopped run leaves items below that never started, whatever its children
                // reported: the server's ETag would have every later run take the folder as
                // complete and never list it again.
                writeMarkerRecord(status);
            } else if (!_item->_isAnyCaseClashChild && !_item->_isAnyInvalidCharChild && !_keepsMarkerEtag) {
                writeRecord(status);
            } else if (_item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME
                && _item->_originalFile != _item->_renameTarget) {
                // The old name's record went with the move: the folder needs one under its new
                // name, which still has the next run list it again for what it holds back.
                writeMarkerRecord(status);
            }
        } else if (_keepsMarkerEtag && _item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NONE) {
            // Its ETag waits for the removals below it; a folder found on both sides may have no
            // record yet, and needs one all the same.
            writeMarkerRecord(status);
        }
    }
    finishDirectory(status);
}

void PropagateDirectory::writeMarkerRecord(SyncFileItem::Status &status)
{
    // Without a record the folder would read as new on both sides from now on, and a removal on
    // one side would bring it back from the other. The marker ETag has the next run list it again.
    SyncFileItem marked(*_item);
    // Set on a copy, so the item that others still refer to keeps the real ETag.
    marked._etag = "_invalid_";
    storeRecord(marked, status);
}

void PropagateDirectory::writeRecord(SyncFileItem::Status &status)
{
    storeRecord(*_item, status);
}

void PropagateDirectory::storeRecord(SyncFileItem &record, SyncFileItem::Status &status)
{
    // The record handed in is either the item itself or the marked copy. Errors go to _item in
    // both cases, since the copy is dropped after the call.
    auto p = propagator();
    // A marker record too names the certificate: without it the next run would take the
    // certificate as changed and rewrite the folder's metadata on the server.
    if (record.isEncrypted() && p->account()) {
        record._e2eCertificateFingerprint = p->account()->encryptionCertificateFingerprint();
    }
    const auto result = p->updateMetadata(record, Vfs::AllMetadata);
    if (!result) {
        status = _item->_status = SyncFileItem::FatalError;
        _item->_errorString = tr("Error updating metadata: %1").arg(result.error());
        qCWarning(lcDirectory) << "Error writing to the database for file" << _item->loggablePath() << "with"
                               << result.error();
    } else if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        // The journal already has the record at this point: storeMetadata() writes it before it
        // turns to the placeholder.
        _item->_status = SyncFileItem::SoftError;
        _item->_errorString = tr("File is currently in use");
    }
}

void PropagateDirectory::finishDirectory(SyncFileItem::Status status)
{
    _state = Finished;
    qCDebug(lcDirectory) << "PropagateDirectory::slotSubJobsFinished"
                         << "emit finished" << status;
    Q_EMIT finished(status);
}

// PropagateRootDirectory

PropagateRootDirectory::PropagateRootDirectory(PellionPropagator *propagator)
    : PropagateDirectory(propagator, SyncFileItemPtr::create())
    , _dirDeletionJobs(propagator)
{
    connect(&_dirDeletionJobs, &PropagatorJob::finished, this, &PropagateRootDirectory::slotDirDeletionJobsFinished);
}

// Runs three phases one after the other: the tree of folders and files, the delayed uploads in
// bulk, and last the removals. The order matters because items may be moved out of a folder that
// this run removes.
bool PropagateRootDirectory::scheduleSelfOrChild()
{
    if (_state == Finished) {
        qCDebug(lcRootDirectory) << "root folder fully propagated";
        return false;
    }
    auto p = propagator();
    if (PropagateDirectory::scheduleSelfOrChild() && p->_delayedTasks.empty()) {
        qCDebug(lcRootDirectory) << "root folder has more jobs to do";
        return true;
    }
    // The removals wait until everything in the tree has ended, not just started. A file still on
    // its way out of a removed folder would otherwise be deleted with it.
    if (_subJobs._state != Finished) {
        qCDebug(lcRootDirectory) << "root folder has running jobs to do";
        return false;
    }
    if (!p->_delayedTasks.empty()) {
        qCDebug(lcRootDirectory) << "root folder has more delayed jobs to do";
        return scheduleDelayedJobs();
    }
    qCDebug(lcRootDirectory) << "schedule folder deletions step";
    return _dirDeletionJobs.scheduleSelfOrChild();
}

// Puts all delayed uploads into one bulk job and opens _subJobs again, which may have finished by
// then: in the Finished state its scheduling returns false at once. The list is cleared after the
// hand-over, so the next end of _subJobs goes on to the removals instead of coming back here.
bool PropagateRootDirectory::scheduleDelayedJobs()
{
    auto p = propagator();
    p->setScheduleDelayedTasks(true);
    auto *bulkPropagatorJob = new BulkPropagatorJob(p, p->delayedTasks());
    p->clearDelayedTasks();
    _subJobs.appendJob(bulkPropagatorJob);
    _subJobs._state = Running;
    return _subJobs.scheduleSelfOrChild();
}

void PropagateRootDirectory::abort(AbortType abortType)
{
    if (_firstJob) {
        _firstJob->abort(Synchronous);
    }
    if (abortType == Asynchronous) {
        // Both composites have to answer before the root does, in either order. The pair is shared
        // by the two lambdas and lives as long as they do. The connections are made before the
        // aborts start, because a composite without running jobs answers inside the call.
        auto done = std::make_shared<std::pair<bool, bool>>(false, false);
        const auto check = [this, done] {
            if (done->first && done->second) {
                Q_EMIT abortFinished();
            }
        };
        connect(&_subJobs, &PropagatorJob::abortFinished, this, [done, check] {
            done->first = true;
            check();
        });
        connect(&_dirDeletionJobs, &PropagatorJob::abortFinished, this, [done, check] {
            done->second = true;
            check();
        });
    }
    _subJobs.abort(abortType);
    _dirDeletionJobs.abort(abortType);
}

void PropagateRootDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    auto p = propagator();
    if (!p->_delayedTasks.empty()) {
        scheduleDelayedJobs();
        return;
    }
    // A fatal error skips the removals and ends the run here. Other errors are remembered below,
    // and the removals still take place.
    if (status == SyncFileItem::FatalError) {
        if (_state != Finished) {
            abort(Synchronous);
            _state = Finished;
            qCInfo(lcRootDirectory) << "PropagateRootDirectory::slotSubJobsFinished"
                                    << "emit finished" << status;
            Q_EMIT finished(SyncFileItem::FatalError);
        }
        return;
    }
    if (_errorStatus == SyncFileItem::NoStatus && status >= SyncFileItem::NormalError
        && status <= SyncFileItem::BlacklistedError && status != SyncFileItem::FileIgnored
        && status != SyncFileItem::Restoration) {
        _errorStatus = status;
    }
    // Asks for the pass that begins the removals, as _subJobs is finished now.
    p->scheduleNextJob();
}

void PropagateRootDirectory::appendDirDeletionJob(PropagatorJob *job)
{
    if (auto *dir = qobject_cast<PropagateDirectory *>(job)) {
        qCDebug(lcRootDirectory) << "new folder deletion job" << dir->_item->loggablePath();
    }
    _dirDeletionJobs.appendJob(job);
}

void PropagateRootDirectory::slotDirDeletionJobsFinished(SyncFileItem::Status status)
{
    if (_state == Finished) {
        return;
    }
    _state = Finished;
    // An error from the earlier phases is reported if the removals themselves went well; otherwise
    // the removals' own result goes out.
    Q_EMIT finished(status == SyncFileItem::Success && _errorStatus != SyncFileItem::NoStatus ? _errorStatus : status);
}

// The two small item jobs

void PropagateIgnoreJob::start()
{
    // A status set before this job ran is passed on as it is. An item without one ends as
    // NormalError for the ERROR instruction and as FileIgnored otherwise.
    SyncFileItem::Status status = _item->_status;
    if (status == SyncFileItem::NoStatus) {
        if (_item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_ERROR) {
            status = SyncFileItem::NormalError;
        } else {
            status = SyncFileItem::FileIgnored;
            TLN_ASSERT(_item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE);
        }
    } else if (status == SyncFileItem::FileNameClash && propagator()->_journal) {
        // For an item that is itself a recorded case clash copy, the path is replaced by the one
        // the copy was made for, so the clash is reported under the original name.
        const ConflictRecord record = propagator()->_journal->caseConflictRecordByPath(_item->_file);
        if (record.isValid()) {
            _item->_file = QString::fromUtf8(record.basePath);
        }
    }
    done(status, _item->_errorString, ErrorCategory::NoError);
}

void PropagateVfsUpdateMetadataJob::start()
{
    auto p = propagator();
    const QString fullPath = p->fullLocalPath(_item->_file);
    // A placeholder that cannot be updated is logged and does not fail the item. Without a virtual
    // file system the job does no more than announce the path.
    if (const auto vfs = p->syncOptions()._vfs) {
        const auto result = vfs->updatePlaceholderMarkInSync(fullPath, _item->_fileId);
        Q_EMIT p->touchedFile(fullPath);
        if (!result) {
            qCWarning(lcPropagator) << "error when updating VFS metadata" << result.error();
        }
    } else {
        Q_EMIT p->touchedFile(fullPath);
    }
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

// PellionPropagator

PellionPropagator::PellionPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder,
    SyncJournalDb *progressDb, QSet<QString> &bulkUploadBlackList)
    : _journal(progressDb)
    , _bandwidthManager(this)
    , _account(account)
    , _localDir(withTrailingSlash(localDir))
    , _remoteFolder(withTrailingSlash(remoteFolder))
    , _bulkUploadBlackList(bulkUploadBlackList)
    , _freeSpaceFunction(&Utility::freeDiskSpace)
{
    // abort() passes this type through a queued call, and Qt has to know a type by name to copy it
    // into the event.
    qRegisterMetaType<PropagatorJob::AbortType>("PropagatorJob::AbortType");
}

PellionPropagator::~PellionPropagator()
{
    // Jobs reach back into the propagator when they go; end them while it is still whole.
    _rootJob.reset();
    // Deleting one job can delete others that it owns. The guarded pointers turn null when that
    // happens, and deleting null does nothing, so no job is deleted twice.
    QList<QPointer<QObject>> jobs;
    for (QObject *child : children()) {
        // Composites live inside their directory jobs and go with them.
        if (qobject_cast<PropagatorJob *>(child) && !qobject_cast<PropagatorCompositeJob *>(child)) {
            jobs.append(child);
        }
    }
    for (const QPointer<QObject> &job : std::as_const(jobs)) {
        delete job.data();
    }
}

AccountPtr PellionPropagator::account() const
{
    return _account;
}

// Starts the chunk size over at the configured value and lifts any ceiling, so what was set during
// earlier transfers no longer applies.
void PellionPropagator::setSyncOptions(const SyncOptions &syncOptions)
{
    _syncOptions = syncOptions;
    _chunkSize = syncOptions._initialChunkSize;
    _chunkSizeCeiling = std::numeric_limits<qint64>::max();
}

bool PellionPropagator::liesInEncryptedFolder(const QString &path) const
{
    if (!_journal)
        return false;
    // With encryption available the journal is asked every time. The other branch uses answers
    // kept per folder, which nothing here refreshes. For a/b/c.txt it asks about a/b, and a read
    // that fails counts as not encrypted.
    if (!_account || _account->capabilities().clientSideEncryptionAvailable()) {
        SyncJournalFileRecord record;
        return _journal->findEncryptedAncestorForRecord(path, &record) && record.isValid()
            && record.isE2eEncrypted();
    }
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return folderIsOrLiesInEncrypted(slash >= 0 ? path.left(slash) : QString()).value_or(false);
}

// Works upwards by recursion: for a/b it reads a/b, then a, then the root with its empty path, and
// stops at the first encrypted folder. The folders passed on the way keep the answer too, so
// siblings are answered without another read.
std::optional<bool> PellionPropagator::folderIsOrLiesInEncrypted(const QString &folder) const
{
    if (const auto known = _encryptedFolderAnswers.constFind(folder); known != _encryptedFolderAnswers.cend())
        return known.value();
    // The deepest folder first, as the journal's own ancestor search goes; a failed read gives no
    // answer and is asked again next time.
    SyncJournalFileRecord record;
    if (!_journal->getFileRecord(folder, &record))
        return std::nullopt;
    std::optional<bool> encrypted = record.isValid() && record.isE2eEncrypted();
    if (!*encrypted && !folder.isEmpty()) {
        const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
        encrypted = folderIsOrLiesInEncrypted(slash >= 0 ? folder.left(slash) : QString());
    }
    if (encrypted)
        _encryptedFolderAnswers.insert(folder, *encrypted);
    return encrypted;
}

// Tests the folders above the path, not the path itself: a/b/c.txt looks up a/b and then a.
bool PellionPropagator::liesInFolderMovedOnServer(const QString &path) const
{
    for (auto slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        if (_foldersMovedOnServer.contains(path.left(slash)))
            return true;
    }
    return false;
}

// A folder below one already noted is not added, as the entry of the outer folder covers it.
void PellionPropagator::noteRecordsMovedWithFolder(const QString &path)
{
    if (!recordsMovedWithFolder(path))
        _foldersWithRecordsMoved.append(path);
}

// The slash added to the folder keeps photos2/x from being taken for something inside photos.
bool PellionPropagator::recordsMovedWithFolder(const QString &path) const
{
    return std::any_of(_foldersWithRecordsMoved.cbegin(), _foldersWithRecordsMoved.cend(),
        [&path](const QString &folder) { return path == folder || path.startsWith(folder + QLatin1Char('/')); });
}

QString PellionPropagator::adjustRenamedPath(const QString &original) const
{
    return TLN::adjustRenamedPath(_renamedDirectories, original);
}

// With the remote folder /docs/, the path /docs/a/b becomes a/b. The prefix is cut off by length
// and not compared, so the caller has to pass a path that lies below the remote folder.
QString PellionPropagator::fulllRemotePathToPathInSyncJournalDb(const QString &fullRemotePath) const
{
    QString path = _remoteFolder == QLatin1String("/") ? fullRemotePath : fullRemotePath.mid(_remoteFolder.size());
    if (path.startsWith(QLatin1Char('/'))) {
        path.remove(0, 1);
    }
    return path;
}

void PellionPropagator::reportProgress(const SyncFileItem &item, qint64 bytes)
{
    Q_EMIT progress(item, bytes);
}

void PellionPropagator::addToBulkUploadBlackList(const QString &file)
{
    qCDebug(lcPropagator) << "black list for bulk upload" << LoggablePath::of(file);
    _bulkUploadBlackList.insert(file);
}

void PellionPropagator::removeFromBulkUploadBlackList(const QString &file)
{
    qCDebug(lcPropagator) << "black list for bulk upload" << LoggablePath::of(file);
    _bulkUploadBlackList.remove(file);
}

bool PellionPropagator::isInBulkUploadBlackList(const QString &file) const
{
    return _bulkUploadBlackList.contains(file);
}

bool PellionPropagator::isDelayedUploadItem(const SyncFileItemPtr &) const
{
    return false;
}

void PellionPropagator::pushDelayedUploadTask(const SyncFileItemPtr &item)
{
    _delayedTasks.push_back(item);
}

void PellionPropagator::resetDelayedUploadTasks()
{
    _scheduleDelayedTasks = false;
    _delayedTasks.clear();
}

// Scheduling and abort

int PellionPropagator::hardMaximumActiveJob() const
{
    // At least one job is allowed even if the option is 0 or negative, or nothing would ever
    // start.
    return _syncOptions._parallelNetworkJobs > 0 ? _syncOptions._parallelNetworkJobs : 1;
}

int PellionPropagator::maximumActiveTransferJob() const
{
    if (_downloadLimit != 0 || _uploadLimit != 0 || _syncOptions._parallelNetworkJobs <= 0) {
        // A bandwidth limit is shared better by one transfer than by several.
        return 1;
    }
    // About half of the allowed network jobs may be transfers, with three at most: 6 parallel jobs
    // give 3, 3 give 2 and 1 gives 1.
    return qMin(3, (_syncOptions._parallelNetworkJobs + 1) / 2);
}

// Requests made while a pass is pending are folded into it. The short delay also means that the
// walk starts from the event loop and not from inside the job that asked for it.
void PellionPropagator::scheduleNextJob()
{
    if (_jobScheduled) {
        return;
    }
    _jobScheduled = true;
    QTimer::singleShot(3, this, &PellionPropagator::scheduleNextJobImpl);
}

void PellionPropagator::addWorkInFlight(PropagatorJob *job, bool quick)
{
    _workInFlight.append({ job, quick });
}

// A job can have several entries at once; this drops all of them, so nothing of an ended job keeps
// taking up a place.
void PellionPropagator::removeAllWorkInFlight(PropagatorJob *job)
{
    _workInFlight.removeIf([job](const WorkInFlight &work) { return work.job == job; });
}

// With 6 parallel jobs and no bandwidth limit there is room for 3 transfers. If two of the first
// three active jobs will end quickly, the bound rises to 5, so a fourth and a fifth job may start.
// The hard maximum of 6 holds in any case.
bool PellionPropagator::mayStartAnotherJob() const
{
    const int maxTransfers = maximumActiveTransferJob();
    const int active = activeJobCount();
    if (active < maxTransfers) {
        return true;
    }
    if (active >= hardMaximumActiveJob()) {
        return false;
    }
    // Beyond the transfer limit only next to jobs that will soon be done. The other work in
    // flight counts after the item jobs' entries.
    int likelyFinishedQuicklyCount = 0;
    // The index runs through _activeJobList and on into _workInFlight, so activeJobCount() must
    // not exceed the length of the two lists together.
    for (int i = 0; i < maxTransfers && i < active; ++i) {
        const bool quick = i < _activeJobList.size() ? _activeJobList.at(i)->isLikelyFinishedQuickly()
                                                     : _workInFlight.at(i - _activeJobList.size()).quick;
        if (quick) {
            ++likelyFinishedQuicklyCount;
        }
    }
    if (active < maxTransfers + likelyFinishedQuicklyCount) {
        qCDebug(lcPropagator) << "Can pump in another request! activeJobs =" << active;
        return true;
    }
    return false;
}

void PellionPropagator::scheduleNextJobImpl()
{
    // Cleared before the walk, because jobs that finish during it ask for the next pass, and those
    // requests would be dropped while the flag is set.
    _jobScheduled = false;
    // Jobs that need no transfer end inside their start. Starting a batch of jobs per pass, with
    // the limits checked before every start, keeps a run of many such items from waiting one timer
    // tick per item, and still lets the event loop in between batches.
    constexpr int maxStartsPerPass = 200;
    for (int started = 0; started < maxStartsPerPass; ++started) {
        if (!_rootJob || !mayStartAnotherJob() || !_rootJob->scheduleSelfOrChild()) {
            // Nothing could start: a job that ends or leaves the active list asks for the next pass.
            return;
        }
    }
    scheduleNextJob();
}

void PellionPropagator::abort()
{
    if (_abortRequested) {
        return;
    }
    _abortRequested = true;
    // Without a tree no job will answer, so the run ends right here.
    if (!_rootJob) {
        emitFinished(SyncFileItem::NormalError);
        return;
    }
    connect(
        _rootJob.get(), &PropagatorJob::abortFinished, this, &PellionPropagator::emitFinished, Qt::UniqueConnection);
    // Posted instead of called: done() can ask for the abort after a fatal error, and the tree
    // should not be aborted while that job's own calls are still on the stack.
    QMetaObject::invokeMethod(_rootJob.get(), "abort", Qt::QueuedConnection,
        Q_ARG(TLN::PropagatorJob::AbortType, PropagatorJob::Asynchronous));
    // Jobs that do not answer within five seconds are aborted synchronously by abortTimeout(), so
    // the run ends in any case.
    QTimer::singleShot(5000, this, &PellionPropagator::abortTimeout);
}

void PellionPropagator::abortTimeout()
{
    if (_rootJob) {
        _rootJob->abort(PropagatorJob::Synchronous);
    }
    dropUnusedRecordsAhead();
    commitPendingJournal();
    if (!_finishedEmited) {
        Q_EMIT finished(SyncFileItem::NormalError);
    }
    _finishedEmited = true;
    _abortRequested = false;
}

void PellionPropagator::commitJournalSoon(const QString &context)
{
    // The names of the commit points are collected once each and end up in the text of the one
    // commit that serves them all.
    if (!context.isEmpty() && !_pendingCommitContexts.contains(context))
        _pendingCommitContexts.append(context);
    if (!_journalCommitTimer) {
        _journalCommitTimer = new QTimer(this);
        _journalCommitTimer->setSingleShot(true);
        // Short next to any transfer; long enough that a run of small files commits every
        // few dozen of them instead of once each.
        _journalCommitTimer->setInterval(100);
        connect(_journalCommitTimer, &QTimer::timeout, this, &PellionPropagator::commitPendingJournal);
    }
    _journalCommitPending = true;
    // A running timer is not started again. A steady stream of finished items would otherwise keep
    // pushing the commit back; this way it happens about 100 ms after the first request.
    if (!_journalCommitTimer->isActive())
        _journalCommitTimer->start();
}

// Runs the callback after a journal commit, for callers whose records have to be in the database
// before they go on. Calls made before the posted commit runs share it.
void PellionPropagator::commitJournalThen(QObject *context, std::function<void()> then, const QString &commitPoint)
{
    if (!commitPoint.isEmpty() && !_pendingCommitContexts.contains(commitPoint))
        _pendingCommitContexts.append(commitPoint);
    _afterJournalCommit.emplace_back(QPointer<QObject>(context), std::move(then));
    // The first caller has already posted the commit that will serve this one as well.
    if (_afterJournalCommit.size() > 1)
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The list is taken over before the callbacks run. One that calls commitJournalThen()
            // again finds an empty list and so posts a new commit, instead of changing the list
            // being walked.
            auto waiting = std::exchange(_afterJournalCommit, {});
            // Whatever commitJournalSoon() left pending goes along.
            _journalCommitPending = false;
            if (_journalCommitTimer)
                _journalCommitTimer->stop();
            const QStringList pending = std::exchange(_pendingCommitContexts, {});
            _journal->commit((QStringList { QStringLiteral("transfer records") } + pending).join(QStringLiteral(", ")));
            for (auto &[context, then] : waiting) {
                // The callback is skipped when its context object has been deleted in the
                // meantime, so it may use that object without a test of its own.
                if (context)
                    then();
            }
        },
        Qt::QueuedConnection);
}

// Has to run before commitPendingJournal() where a run ends: it only marks a commit as pending,
// and that call then carries it out.
void PellionPropagator::dropUnusedRecordsAhead()
{
    if (_uploadRecordsAhead.size() == 0 && _downloadRecordsAhead.size() == 0)
        return;
    // The records written ahead for transfers that never started go with the run's last commit.
    _uploadRecordsAhead.dropUnused(_journal);
    _downloadRecordsAhead.dropUnused(_journal);
    commitJournalSoon();
}

void PellionPropagator::commitPendingJournal()
{
    if (!_journalCommitPending)
        return;
    _journalCommitPending = false;
    // The timer exists whenever a commit is pending, because commitJournalSoon() creates it before
    // it sets the flag.
    _journalCommitTimer->stop();
    const QStringList contexts = std::exchange(_pendingCommitContexts, {});
    _journal->commit(contexts.isEmpty() ? QStringLiteral("finished items") : contexts.join(QStringLiteral(", ")));
}

// The journal is brought up to date before finished goes out, so whoever reacts to the signal
// finds the run's records committed. Later calls still commit what is pending but do not emit
// again.
void PellionPropagator::emitFinished(SyncFileItem::Status status)
{
    dropUnusedRecordsAhead();
    commitPendingJournal();
    if (!_finishedEmited) {
        // Set first: a slot connected to `finished` may abort or end the run again.
        _finishedEmited = true;
        _abortRequested = false;
        Q_EMIT finished(status);
        return;
    }
    _abortRequested = false;
}

// Disk space

void PellionPropagator::setFreeSpaceFunction(FreeSpaceFunction function)
{
    // An empty function restores the real measurement, so the member can be called without a test.
    _freeSpaceFunction = function ? std::move(function) : FreeSpaceFunction(&Utility::freeDiskSpace);
}

qint64 PellionPropagator::freeSpaceAboveLimit() const
{
    // With 5 GB free, 1 GB committed to running downloads and a limit of 1 GB the result is 3 GB.
    // It is 0 once the limit is reached, while -1 means that the free space could not be found
    // out.
    const qint64 freeBytes = _freeSpaceFunction(_localDir);
    if (freeBytes < 0)
        return -1;
    const qint64 committed = _rootJob ? _committedDiskSpace : 0;
    return qMax(qint64(0), freeBytes - committed - freeSpaceLimit());
}

// The critical test takes the bytes that are really free; the low test also takes off what running
// jobs have committed. With the default limits, 1200 MB free and 300 MB committed give SpaceLow,
// while 500 MB free give SpaceCritical whatever is committed. Unknown free space counts as enough.
PellionPropagator::DiskSpaceResult PellionPropagator::diskSpaceCheck() const
{
    if (_localDiskFull)
        return SpaceLow;
    const qint64 freeBytes = _freeSpaceFunction(_localDir);
    if (freeBytes < 0) {
        return SpaceOk;
    }
    if (freeBytes < criticalFreeSpaceLimit()) {
        return SpaceCritical;
    }
    const qint64 committed = _rootJob ? _committedDiskSpace : 0;
    if (freeBytes - committed < freeSpaceLimit()) {
        return SpaceLow;
    }
    return SpaceOk;
}

// Conflicts and name clashes

QString PellionPropagator::freeConflictFileName(const QString &file, qint64 modTime) const
{
    const bool uploadConflictFiles = _account && _account->capabilities().uploadConflictFiles();
    // The user's name goes into the file name only where the server takes conflict copies;
    // otherwise it stays empty.
    const QString conflictUserName = uploadConflictFiles ? _account->davDisplayName() : QString();
    QDateTime conflictStamp = QDateTime::fromSecsSinceEpoch(modTime);
    QString conflictFileName = Utility::makeConflictFileName(file, conflictStamp, conflictUserName);
    // An earlier conflict copy of the same time (a file and a folder that replaced one another
    // again) must stay, and the rename would fail for good: the next free second names this one.
    for (int attempt = 0; attempt < maxConflictNameAttempts && FileSystem::fileExists(fullLocalPath(conflictFileName));
         ++attempt) {
        // Moves the time stamp in the name forward by one second per step. The time of the file
        // itself is not touched.
        conflictStamp = conflictStamp.addSecs(1);
        conflictFileName = Utility::makeConflictFileName(file, conflictStamp, conflictUserName);
    }
    return conflictFileName;
}

namespace {

// What the suffix plug-in writes into each placeholder it makes.
bool holdsPlaceholderContentOnly(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return true; // gone, or unreadable: nothing of it can be kept anyway
    // A placeholder holds a single space. Anything else counts as written by someone, and that
    // includes an empty file, which is then kept as a conflict copy as well.
    return file.size() == 1 && file.read(2) == " ";
}

} // namespace

// True means that the placeholder may be replaced, either because it held nothing of its own or
// because its content now lives in a conflict copy. After false the caller must leave it alone, or
// the text in it would be lost.
bool PellionPropagator::keepBytesWrittenIntoPlaceholder(
    const QString &placeholder, const SyncFileItem &item, QString *error)
{
    const QString placeholderPath = fullLocalPath(placeholder);
    if (holdsPlaceholderContentOnly(placeholderPath))
        return true;
    // The suffix of virtual files is taken off so that the copy is named after the real file and
    // its record points there too.
    QString baseFile = placeholder;
    if (const QString suffix = syncOptions()._vfs ? syncOptions()._vfs->fileSuffix() : QString();
        !suffix.isEmpty() && baseFile.endsWith(suffix))
        baseFile.chop(suffix.size());
    // Without a usable modification time the copy is stamped with the current time instead of
    // failing.
    qint64 modTime = FileSystem::getModTime(placeholderPath);
    if (modTime <= 0)
        modTime = QDateTime::currentSecsSinceEpoch();
    const QString conflictFile = freeConflictFileName(baseFile, modTime);
    const QString conflictPath = fullLocalPath(conflictFile);
    Q_EMIT touchedFile(placeholderPath);
    Q_EMIT touchedFile(conflictPath);
    QString renameError;
    if (!FileSystem::rename(placeholderPath, conflictPath, &renameError)) {
        qCWarning(lcPropagator) << "Could not keep what was written into" << LoggablePath::of(placeholder) << renameError;
        if (error)
            *error = tr("Could not keep the text written into the placeholder %1: %2").arg(placeholder, renameError);
        return false;
    }
    qCInfo(lcPropagator) << "Kept what was written into the placeholder" << LoggablePath::of(placeholder)
                         << "as the conflict copy" << LoggablePath::of(conflictFile);
    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFile.toUtf8();
    conflictRecord.basePath = baseFile.toUtf8();
    conflictRecord.baseFileId = item._fileId;
    conflictRecord.baseEtag = item._etag;
    conflictRecord.baseModtime = item._modtime;
    _journal->setConflictRecord(conflictRecord);
    return true;
}

bool PellionPropagator::createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error)
{
    // Moves the local file or folder out of the way, which leaves its path free for the server's
    // version. The name of the copy is derived from the local modification time, so without a
    // valid one nothing is moved.
    const QString fn = fullLocalPath(item->_file);
    const qint64 conflictModTime = FileSystem::getModTime(fn);
    if (conflictModTime <= 0) {
        if (error) {
            *error = tr("Impossible to get modification time for file in conflict %1").arg(fn);
        }
        return false;
    }

    const bool uploadConflictFiles = _account && _account->capabilities().uploadConflictFiles();
    const QString conflictFileName = freeConflictFileName(item->_file, conflictModTime);
    const QString conflictFilePath = fullLocalPath(conflictFileName);

    // Both paths are announced ahead of the rename, so a listener knows about them by the time the
    // file system reports the change.
    Q_EMIT touchedFile(fn);
    Q_EMIT touchedFile(conflictFilePath);

    QString renameError;
    if (!FileSystem::rename(fn, conflictFilePath, &renameError)) {
        if (FileSystem::isFileLocked(fn)) {
            Q_EMIT seenLockedFile(fn);
        }
        if (error) {
            *error = renameError;
        }
        return false;
    }
    qCInfo(lcPropagator) << "Created conflict file" << LoggablePath::of(fn) << "->"
                         << LoggablePath::of(conflictFileName);

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->_previousModtime;
    conflictRecord.basePath = item->_file.toUtf8();
    // The record links the copy to the version it came from. If the journal does not know the
    // file, the ETag and file id stay unset and the record is stored all the same.
    SyncJournalFileRecord baseRecord;
    if (_journal->getFileRecord(item->_originalFile, &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseEtag = baseRecord._etag;
        conflictRecord.baseFileId = baseRecord._fileId;
    }
    _journal->setConflictRecord(conflictRecord);

    // Asked at the new path, because the old one no longer exists after the rename.
    const bool folderMovedAside = QFileInfo(conflictFilePath).isDir();
    if (folderMovedAside && !_journal->deleteFileRecord(item->_file, true)) {
        // What was in the folder now lives under the conflict name only; records left at the
        // old path would describe files that are no longer there.
        qCWarning(lcPropagator) << "could not delete the records below" << item->loggablePath();
        if (error) {
            *error = tr("Could not delete file record %1 from local DB").arg(item->_file);
        }
        return false;
    }

    // A file copy is uploaded within this run, as a new task of the composite that called. A
    // folder is not: its contents are not among the items, so it is left to the further sync
    // requested below.
    if (uploadConflictFiles && composite && !folderMovedAside) {
        auto conflictItem = SyncFileItemPtr::create();
        conflictItem->_file = conflictFileName;
        conflictItem->_type = LowSyncEnums::ItemTypeFile;
        conflictItem->_direction = SyncFileItem::Up;
        conflictItem->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
        conflictItem->_modtime = conflictModTime;
        conflictItem->_size = item->_previousSize;
        Q_EMIT newItem(conflictItem);
        composite->appendTask(conflictItem);
    }

    _anotherSyncNeeded = true;
    return true;
}

Optional<QString> PellionPropagator::createCaseClashConflict(
    const SyncFileItemPtr &item, const QString &temporaryDownloadedFile)
{
    // A renamed file clashes at its new name: the copy goes next to it, where its record points.
    const QString destination = item->destination();
    QString filename;
    if (item->_type == LowSyncEnums::ItemTypeFile) {
        filename = fullLocalPath(destination);
    } else if (item->_type == LowSyncEnums::ItemTypeVirtualFileDownload) {
        filename = fullLocalPath(destination + (_syncOptions._vfs ? _syncOptions._vfs->fileSuffix() : QString()));
    }

    QString clashingFile = filename;
    if (!filename.isEmpty() && !FileSystem::fileExists(filename) && namesDifferingInCaseClash()) {
        // The local name differs from the item's in letter case only; a case-insensitive file
        // system finds it under the item's name, this one has to be told.
        const QStringList found = entriesMatchingIgnoringCase(filename);
        if (!found.isEmpty())
            clashingFile = filename.left(filename.lastIndexOf(QLatin1Char('/')) + 1) + found.first();
    }
    // The stamp in the name comes from the local file that is in the way, not from the download.
    const qint64 conflictModTime = FileSystem::getModTime(clashingFile);
    if (conflictModTime <= 0) {
        return tr("Impossible to get modification time for file in conflict %1").arg(filename);
    }

    const QString conflictFileName
        = Utility::makeCaseClashConflictFileName(destination, QDateTime::fromSecsSinceEpoch(conflictModTime));
    const QString conflictFilePath = fullLocalPath(conflictFileName);

    Q_EMIT touchedFile(filename);
    Q_EMIT touchedFile(conflictFilePath);
    qCInfo(lcPropagator) << "rename from" << LoggablePath::of(temporaryDownloadedFile) << "to"
                         << LoggablePath::of(conflictFilePath);

    QString renameError;
    if (!FileSystem::rename(temporaryDownloadedFile, conflictFilePath, &renameError)) {
        if (FileSystem::isFileLocked(filename)) {
            Q_EMIT seenLockedFile(filename);
        }
        return renameError;
    }
    // Makes sure that the copy can be seen even if the temporary file was hidden.
    FileSystem::setFileHidden(conflictFilePath, false);
    qCInfo(lcPropagator) << "Created case clash conflict file" << LoggablePath::of(filename) << "->"
                         << LoggablePath::of(conflictFilePath);

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->_previousModtime;
    conflictRecord.basePath = (item->_renameTarget.isEmpty() ? item->_file : item->_renameTarget).toUtf8();
    SyncJournalFileRecord baseRecord;
    if (_journal->getFileRecord(item->_originalFile, &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseEtag = baseRecord._etag;
        conflictRecord.baseFileId = baseRecord._fileId;
    }
    _journal->setCaseConflictRecord(conflictRecord);

    reportClientStatus(_account, ClientStatusReportingStatus::DownloadError_ConflictCaseClash);
    _anotherSyncNeeded = true;
    return {};
}

QStringList PellionPropagator::entriesMatchingIgnoringCase(const QString &path) const
{
    // Asked for every file transferred: each folder is listed once, not once per file.
    if (!_localFolderNames)
        _localFolderNames = std::make_unique<Platform::FolderNames>();
    // Splits the path into folder and name; for an entry directly below the root, such as /a.txt,
    // the folder is "/" and not an empty string.
    const int slash = int(path.lastIndexOf(QLatin1Char('/')));
    const QString dir = slash > 0 ? path.left(slash) : QStringLiteral("/");
    return _localFolderNames->matchingIgnoringCase(FileSystem::longWinPath(dir), path.mid(slash + 1));
}

EncryptedMetadataReads &PellionPropagator::encryptedMetadataReads()
{
    // Created at first use and owned by the propagator, so runs without encrypted folders do not
    // need it.
    if (!_encryptedMetadataReads)
        _encryptedMetadataReads = new EncryptedMetadataReads(account(), _remoteFolder, _journal, this);
    return *_encryptedMetadataReads;
}

DurableWrites &PellionPropagator::durableWrites()
{
    if (!_durableWrites)
        _durableWrites = new DurableWrites(this);
    return *_durableWrites;
}

bool PellionPropagator::localFileNameClash(const QString &relFile) const
{
    const QString file = _localDir + relFile;
    if (relFile.isEmpty() || !namesDifferingInCaseClash()) {
        return false;
    }
    const QStringList found = entriesMatchingIgnoringCase(file);
    if (found.isEmpty()) {
        return false;
    }
    // If the disk has Readme.md and the item is docs/README.md, the entry is found but the endings
    // differ, which is a clash. The same spelling on both sides is simply the file itself.
    if (!file.endsWith(found.first(), Qt::CaseSensitive)) {
        qCWarning(lcPropagator) << "Detected case clash between" << LoggablePath::of(file) << "and"
                                << LoggablePath::of(found.first());
        return true;
    }
    return false;
}

// The first download to claim a name gets it. After A.txt, a download of a.txt in the same folder
// is refused, while asking again for A.txt still succeeds. This catches clashes between two new
// files, which a look at the disk cannot show yet. start() clears the claims.
bool PellionPropagator::claimDownloadedName(const QString &relFile)
{
    if (!namesDifferingInCaseClash())
        return true;
    const QString folded = relFile.toCaseFolded();
    const auto it = _downloadedNames.constFind(folded);
    if (it == _downloadedNames.cend()) {
        _downloadedNames.insert(folded, relFile);
        return true;
    }
    return it.value() == relFile;
}

// True when there is at least one entry with a different spelling and each such entry is removed
// or renamed by this run. If README.md is to become Readme.md, the clash of Readme.md with the old
// name solves itself; one entry that stays is enough for false.
bool PellionPropagator::localFileNameClashGoesAway(const QString &relFile) const
{
    const int slash = int(relFile.lastIndexOf(QLatin1Char('/')));
    const QString parent = relFile.left(slash + 1);
    const QStringList found = entriesMatchingIgnoringCase(_localDir + relFile);
    bool clashes = false;
    for (const QString &name : found) {
        if (parent + name == relFile)
            continue;
        if (!_localNamesGoingAway.contains(parent + name))
            return false;
        clashes = true;
    }
    return clashes;
}

bool PellionPropagator::hasCaseClashAccessibilityProblem(const QString &relFile) const
{
    const QString file = _localDir + relFile;
    const QStringList found = entriesMatchingIgnoringCase(file);
    // Needs two entries side by side that differ in case, as a case-sensitive file system allows.
    // A single entry that differs from the item's spelling is the matter of localFileNameClash().
    if (found.size() >= 2 && found.at(0) != found.at(1)) {
        qCWarning(lcPropagator) << "Found two filepaths that only differ in case: " << LoggablePath::of(found.at(0))
                                << LoggablePath::of(found.at(1));
        return true;
    }
    return false;
}

// Metadata

Result<Vfs::ConvertToPlaceholderResult, QString> PellionPropagator::staticUpdateMetadata(const SyncFileItem &item,
    const QString &localDir, Vfs *vfs, SyncJournalDb *journal, Vfs::UpdateMetadataTypes updateType)
{
    // The inode is looked up at the item's destination, so the file has to be in its final place
    // before this is called. Being static, it also serves CleanupPollsJob, which has no
    // propagator.
    const QString fsPath = localDir + item.destination();
    return storeMetadata(item, item.toSyncJournalFileRecordWithInode(fsPath), fsPath, vfs, journal, updateType);
}

Result<Vfs::ConvertToPlaceholderResult, QString> PellionPropagator::storeMetadata(const SyncFileItem &item,
    const SyncJournalFileRecord &record, const QString &fsPath, Vfs *vfs, SyncJournalDb *journal,
    Vfs::UpdateMetadataTypes updateType)
{
    // The journal comes first, and without a stored record the placeholder is not touched. If the
    // conversion fails afterwards, the record remains. A locked file is passed on as a result of
    // its own and not as an error.
    const auto stored = journal->setFileRecord(record);
    if (!stored) {
        return stored.error();
    }
    if (!vfs) {
        return Vfs::ConvertToPlaceholderResult::Ok;
    }
    const auto result = vfs->convertToPlaceholder(fsPath, item, QString(), updateType);
    if (!result) {
        return result.error();
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        return Vfs::ConvertToPlaceholderResult::Locked;
    }
    return Vfs::ConvertToPlaceholderResult::Ok;
}

Result<Vfs::ConvertToPlaceholderResult, QString> PellionPropagator::updateMetadata(
    const SyncFileItem &item, Vfs::UpdateMetadataTypes updateType)
{
    return staticUpdateMetadata(item, _localDir, _syncOptions._vfs.data(), _journal, updateType);
}

Result<Vfs::ConvertToPlaceholderResult, QString> PellionPropagator::updateMetadataWithCurrentInode(
    const SyncFileItem &item, Vfs::UpdateMetadataTypes updateType)
{
    // Uses the record as the item describes it, with the inode the item already carries, where
    // updateMetadata() looks at the disk.
    return storeMetadata(item, item.toSyncJournalFileRecord(), _localDir + item.destination(),
        _syncOptions._vfs.data(), _journal, updateType);
}

// Job creation

PropagateItemJob *PellionPropagator::createJob(const SyncFileItemPtr &item)
{
    // Up means that the change is made on the server and Down that it is made locally, so one
    // instruction leads to two classes. For a type change the entry of the other kind is in the
    // way, which is why the new job is told to delete it first.
    const bool deleteExisting = item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE;
    switch (item->_instruction) {
    case LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE:
        if (item->_direction == SyncFileItem::Down) {
            return new PropagateLocalRemove(this, item);
        }
        return new PropagateRemoteDelete(this, item);
    case LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME:
        if (item->_direction == SyncFileItem::Up) {
            return new PropagateRemoteMove(this, item);
        }
        return new PropagateLocalRename(this, item);
    case LowSyncEnums::LOWSYNC_INSTRUCTION_NEW:
    case LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT:
    case LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE:
    case LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC:
        if (item->isDirectory() && item->_instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC) {
            if (item->_direction == SyncFileItem::Up) {
                auto *job = new PropagateRemoteMkdir(this, item);
                job->setDeleteExisting(deleteExisting);
                return job;
            }
            auto *job = new PropagateLocalMkdir(this, item);
            job->setDeleteExistingFile(deleteExisting);
            return job;
        }
        if (item->_direction == SyncFileItem::Up) {
            return createUploadJob(item, deleteExisting).release();
        }
        {
            auto *job = new PropagateDownloadFile(this, item);
            job->setDeleteExisting(deleteExisting);
            return job;
        }
    case LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE:
    case LowSyncEnums::LOWSYNC_INSTRUCTION_ERROR:
        return new PropagateIgnoreJob(this, item);
    case LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_VFS_METADATA:
        return new PropagateVfsUpdateMetadataJob(this, item);
    case LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_ENCRYPTION_METADATA:
        // The migration works on the topmost folder of the path: for a/b/c that is a.
        return new UpdateMigratedE2eeMetadataJob(
            this, item, _remoteFolder + item->_file.section(QLatin1Char('/'), 0, 0), _remoteFolder);
    default:
        // Instructions that only concern the record, such as UPDATE_METADATA, need no job.
        // PropagateDirectory then has no first job and writes the record itself at its end.
        return nullptr;
    }
}

std::unique_ptr<PropagateUploadFileCommon> PellionPropagator::createUploadJob(SyncFileItemPtr item, bool deleteExisting)
{
    std::unique_ptr<PropagateUploadFileCommon> job;
    // Chunked upload needs both a file larger than the initial chunk size and a server that
    // supports it. A file of exactly that size, or an upload without an account, goes the other
    // way.
    if (item->_size > _syncOptions._initialChunkSize && _account && _account->capabilities().chunkingNg()) {
        job = std::make_unique<PropagateUploadFileNG>(this, item);
    } else {
        job = std::make_unique<PropagateUploadFileV1>(this, item);
    }
    job->setDeleteRemoteFirst(deleteExisting);
    return job;
}

// Job tree

void PellionPropagator::adjustDeletedFoldersWithNewChildren(SyncFileItemVector &items)
{
    // Handles a folder deleted on the server in which a new local folder has appeared. With a
    // marked for local removal and a/b new for upload, a is turned into a new upload too;
    // otherwise a/b would have no parent on the server and would be deleted locally with a.
    // Folders must come before their contents in the list.
    for (qsizetype i = items.size() - 1; i >= 0; --i) {
        const SyncFileItemPtr &newDir = items.at(i);
        if (!newDir->isDirectory() || newDir->_instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_NEW
            || newDir->_direction != SyncFileItem::Up || newDir->_file == QLatin1String("/")) {
            continue;
        }
        const QStringList components = newDir->_file.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (components.isEmpty() || components.first().isEmpty()) {
            continue;
        }
        const QString top = components.first();
        qsizetype topIndex = -1;
        for (qsizetype j = i; j >= 0; --j) {
            if (items.at(j)->_file == top) {
                topIndex = j;
                break;
            }
        }
        if (topIndex < 0) {
            continue;
        }
        // Runs from the topmost folder down to the new one, so every removed folder on the way is
        // turned round, not just the nearest.
        for (qsizetype j = topIndex; j < items.size() && items.at(j)->_file != newDir->_file; ++j) {
            const SyncFileItemPtr &candidate = items.at(j);
            if (candidate->isDirectory() && candidate->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE
                && candidate->_direction == SyncFileItem::Down
                && newDir->_file.startsWith(candidate->_file + QLatin1Char('/'))) {
                qCWarning(lcPropagator) << "WARNING: New directory to upload " << newDir->loggablePath()
                                        << "is in the removed directories tree " << candidate->loggablePath()
                                        << " This should not happen! But, we are going to reupload the entire folder "
                                           "structure.";
                candidate->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
                candidate->_direction = SyncFileItem::Up;
            }
        }
    }
}

void PellionPropagator::start(SyncFileItemVector &&items)
{
    _abortRequested = false;

    const QRegularExpression regex = _syncOptions.fileRegex();
    if (regex.isValid()) {
        // A match keeps the folders above it as well: if docs/a.txt matches, docs stays in the
        // list, or the file would have no folder job to go into. The set holds views into the
        // paths of matching items, which are all kept, so the views stay valid during the removal.
        QSet<QStringView> names;
        for (const SyncFileItemPtr &item : std::as_const(items)) {
            if (regex.match(item->_file).hasMatch()) {
                QStringView path = item->_file;
                names.insert(path);
                for (qsizetype slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
                     slash = path.lastIndexOf(QLatin1Char('/'))) {
                    path = path.left(slash);
                    names.insert(path);
                }
            }
        }
        items.removeIf([&names](const SyncFileItemPtr &item) { return !names.contains(item->_file); });
    }

    // Changes instructions, so it has to come before the sets and the tree that are built from
    // them.
    adjustDeletedFoldersWithNewChildren(items);

    _localNamesGoingAway.clear();
    _downloadedNames.clear();
    if (namesDifferingInCaseClash()) {
        for (const SyncFileItemPtr &item : std::as_const(items)) {
            if (item->_direction == SyncFileItem::Down
                && (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE
                    || item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME)) {
                // Collects the names that local entries have before the run;
                // localFileNameClashGoesAway() uses them to tell clashes that will vanish from
                // those that stay.
                _localNamesGoingAway.insert(item->_file);
            }
        }
    }

    _foldersMovedOnServer.clear();
    _foldersWithRecordsMoved.clear();
    for (const SyncFileItemPtr &item : std::as_const(items)) {
        if (item->_direction == SyncFileItem::Up && item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME
            && item->isDirectory()) {
            _foldersMovedOnServer.insert(item->_file, item->_renameTarget);
        }
    }

    resetDelayedUploadTasks();
    _rootJob = std::make_unique<PropagateRootDirectory>(this);
    _filesPerFolder = countFilesPerFolder(items);
    _rootJob->reserveTasks(_filesPerFolder.value(QStringView()));

    DirectoryStack directories;
    // The top of the stack is the innermost folder open at the moment, with its path ending in a
    // slash. The root's prefix is empty, which any path starts with, so the loop that pops folders
    // below stops there at the latest.
    directories.push({ QString(), _rootJob.get() });
    QList<PropagatorJob *> directoriesToRemove;
    QString removedDirectory;
    QString maybeConflictDirectory;

    for (const SyncFileItemPtr &item : std::as_const(items)) {
        // Items below a folder that is to be removed need no jobs of their own if they are
        // removals too, because the folder's job takes them along; they are just counted. A rename
        // passes through, since it brings something out of the folder before the removals run.
        if (!removedDirectory.isEmpty() && item->_file.startsWith(removedDirectory)) {
            const bool coveredByRemoval = item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE
                || (item->isDirectory()
                    && (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW
                        || item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE));
            if (coveredByRemoval) {
                if (!directoriesToRemove.isEmpty()) {
                    if (auto *dir = qobject_cast<PropagateDirectory *>(directoriesToRemove.first())) {
                        dir->increaseAffectedCount();
                    }
                }
                continue;
            }
            if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE) {
                continue;
            }
            if (item->_instruction != LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME) {
                qCWarning(lcPropagator) << "WARNING:  Job within a removed directory?  This should not happen!"
                                        << item->loggablePath() << item->_instruction;
            }
        }

        // The path of a conflict may be moved aside as a whole, so what lies below it is left out.
        // This relies on the contents following their folder without a gap, as the prefix is
        // dropped at the first item outside.
        if (!maybeConflictDirectory.isEmpty()) {
            if (item->destination().startsWith(maybeConflictDirectory)) {
                qCInfo(lcPropagator) << "Skipping job inside CONFLICT directory" << item->loggablePath()
                                     << item->_instruction;
                item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NONE;
                continue;
            }
            maybeConflictDirectory.clear();
        }

        // Closes the folders that the item does not lie in. With a/ and a/b/ open, a/c.txt closes
        // a/b/ and goes into a/. A folder closed this way is not opened again, so the items of one
        // folder have to be listed together.
        while (!item->destination().startsWith(directories.top().first)) {
            directories.pop();
        }

        if (item->isDirectory()) {
            startDirectoryPropagation(item, directories, directoriesToRemove, removedDirectory, items);
        } else if (directories.top().second->_item->_isFileDropDetected) {
            // The folder's metadata step asked for another run, which handles the file.
            continue;
        } else {
            startFilePropagation(item, directories, directoriesToRemove, removedDirectory, maybeConflictDirectory);
        }
    }

    // The list was filled from the front, so the removals are queued in reverse order of the
    // items: a later entry goes before an earlier one.
    for (PropagatorJob *job : std::as_const(directoriesToRemove)) {
        _rootJob->appendDirDeletionJob(job);
    }
    // Last, once this run's own uploads and deletes in encrypted folders have let go of their
    // locks; only when an earlier run left names to mend, so that a run with nothing to do stays
    // without jobs.
    if (account() && account()->capabilities().clientSideEncryptionAvailable()
        && EncryptedFolderLeftovers::anyIn(*_journal))
        _rootJob->appendDirDeletionJob(new EncryptedFolderLeftovers(this));

    // The counts are views into the items' paths, needed only while the tree is built.
    _filesPerFolder.clear();
    connect(_rootJob.get(), &PropagatorJob::finished, this, &PellionPropagator::emitFinished);

    // The first jobs start once the event loop is back: the engine hears of the start first.
    _jobScheduled = true;
    QTimer::singleShot(3, this, &PellionPropagator::scheduleNextJobImpl);
}

QHash<QStringView, qsizetype> PellionPropagator::countFilesPerFolder(const SyncFileItemVector &items)
{
    // For a/x.txt, a/y.txt and z.txt the result is 2 for a and 1 for the empty key, which stands
    // for the root. Folders are left out because they are added as jobs and not as tasks. The keys
    // point into the items' strings, so the items must outlive the result.
    QHash<QStringView, qsizetype> counts;
    for (const SyncFileItemPtr &item : items) {
        if (item->isDirectory())
            continue;
        // Views into the item's own text: destination() returns a copy.
        const QStringView destination
            = item->_renameTarget.isEmpty() ? QStringView(item->_file) : QStringView(item->_renameTarget);
        const qsizetype slash = destination.lastIndexOf(QLatin1Char('/'));
        ++counts[slash < 0 ? QStringView() : destination.left(slash)];
    }
    return counts;
}

void PellionPropagator::leaveParentRecordsUnwritten(DirectoryStack &directories)
{
    // Goes through all folders above the item, as each of their new ETags would hide the change
    // below. A folder that was only to have its metadata updated gets the marker record instead,
    // and a new downloaded folder gets no record from its directory job. The removal that runs
    // later can then be found again if it fails.
    for (auto &entry : directories) {
        SyncFileItem &item = *entry.second->_item;
        if (item._instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA) {
            item._instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NONE;
            entry.second->_keepsMarkerEtag = true;
        } else if (item._instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW && item._direction == SyncFileItem::Down)
            entry.second->_keepsMarkerEtag = true;
    }
}

void PellionPropagator::startDirectoryPropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
    QList<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, const SyncFileItemVector &items)
{
    auto *directoryPropagationJob = new PropagateDirectory(this, item);
    // A task list grown one append at a time keeps up to half its block unused (and leaves the
    // blocks it outgrew behind), and a big run holds the lists of all its folders at once.
    directoryPropagationJob->reserveTasks(_filesPerFolder.value(item->destination()));

    if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE && item->_direction == SyncFileItem::Up) {
        // The contents go up with the next run, once the folder exists on the server.
        const QString prefix = item->destination() + QLatin1Char('/');
        for (const SyncFileItemPtr &dirItem : items) {
            if (dirItem->destination().startsWith(prefix)) {
                dirItem->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NONE;
                _anotherSyncNeeded = true;
            }
        }
    }

    if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE) {
        // The removal does not go into its parent's job but into the list for the last phase. The
        // parents are marked before this folder is pushed, so the folder itself is not affected.
        directoriesToRemove.prepend(directoryPropagationJob);
        removedDirectory = item->_file + QLatin1Char('/');
        leaveParentRecordsUnwritten(directories);
    } else {
        directories.top().second->appendJob(directoryPropagationJob);
    }

    // The destination is used as the prefix because the contents of a renamed folder are matched
    // by their new paths.
    directories.push({ item->destination() + QLatin1Char('/'), directoryPropagationJob });

    if (item->_isFileDropDetected) {
        // What others dropped into the folder becomes regular entries; the next run takes the files.
        directoryPropagationJob->appendJob(new UpdateE2eeFolderMetadataJob(this, item, item->_file));
        // The folder's own job was created from the earlier instruction when
        // directoryPropagationJob was built. Changing the instruction now only affects the end of
        // the folder, where it makes the permissions and the record be written.
        item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA;
        _anotherSyncNeeded = true;
    } else if (item->_isEncryptedMetadataNeedUpdate) {
        processE2eeMetadataMigration(item, directories);
    }
}

void PellionPropagator::startFilePropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
    QList<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, QString &maybeConflictDirectory)
{
    if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE) {
        // The old entry goes in the deletion phase, after everything else.
        if (PropagateItemJob *job = createJob(item)) {
            directoriesToRemove.prepend(job);
        }
        // The path was a folder before, and the removals listed below it are covered when the new
        // file replaces that folder.
        removedDirectory = item->_file + QLatin1Char('/');
        // Its parents finish before it runs: should it fail, their new ETags would hide it from
        // the next run's discovery.
        leaveParentRecordsUnwritten(directories);
    } else {
        // Queued as an item and not as a job; the composite calls createJob() when the file's turn
        // comes.
        directories.top().second->appendTask(item);
    }

    if (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT) {
        // Nothing below a path that may be moved aside is propagated in this run.
        maybeConflictDirectory = item->_file + QLatin1Char('/');
    }
}

void PellionPropagator::processE2eeMetadataMigration(const SyncFileItemPtr &item, DirectoryStack &directories)
{
    // The folder's record takes the format the migration leaves it in.
    item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_UPDATE_METADATA;
    if (item->_e2eEncryptionServerCapability < EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0) {
        directories.top().second->appendJob(new UpdateE2eeFolderMetadataJob(
            this, item, item->_encryptedFileName.isEmpty() ? item->_file : item->_encryptedFileName));
        return;
    }
    // The newest format is written per top-level encrypted folder, for the whole tree at once.
    const QString topLevel = item->_file.section(QLatin1Char('/'), 0, 0);
    // Stands in when the topmost folder is not among the open ones; the item is then migrated on
    // its own account.
    SyncFileItemPtr topLevelItem = item;
    for (auto it = directories.crbegin(); it != directories.crend(); ++it) {
        if (it->first != topLevel + QLatin1Char('/'))
            continue;
        topLevelItem = it->second->_item;
        // Looks for a migration already queued for the same top-level folder and joins it, so that
        // vault/a and vault/b do not each rewrite the metadata of vault. The top-level item is the
        // subject of the job itself and is not added as a sub-item.
        for (PropagatorJob *job : std::as_const(it->second->_subJobs._jobsToDo)) {
            if (auto *migration = qobject_cast<UpdateMigratedE2eeMetadataJob *>(job)) {
                if (item != topLevelItem)
                    migration->addSubJobItem(item->_encryptedFileName, item);
                return;
            }
        }
        break;
    }
    auto *migration = new UpdateMigratedE2eeMetadataJob(this, topLevelItem, _remoteFolder + topLevel, _remoteFolder);
    if (item != topLevelItem)
        migration->addSubJobItem(item->_encryptedFileName, item);
    directories.top().second->appendJob(migration);
}

// CleanupPollsJob

CleanupPollsJob::CleanupPollsJob(AccountPtr account, SyncJournalDb *journal, const QString &localPath,
    const QSharedPointer<Vfs> &vfs, QObject *parent)
    : QObject(parent)
    , _pollInfos(journal->getPollInfos())
    , _account(account)
    , _journal(journal)
    , _localPath(withTrailingSlash(localPath))
    , _vfs(vfs)
{ }

CleanupPollsJob::~CleanupPollsJob() = default;

// Handles the stored polls one after the other: each call takes one entry, and slotPollFinished()
// calls again for the next. With the list empty the object reports and deletes itself, so it has
// to be created with new and must not be used after finished or aborted.
void CleanupPollsJob::start()
{
    if (_pollInfos.isEmpty()) {
        Q_EMIT finished();
        deleteLater();
        return;
    }
    const SyncJournalDb::PollInfo info = _pollInfos.takeFirst();
    auto item = SyncFileItemPtr::create();
    item->_file = info._file;
    item->_modtime = info._modtime;
    item->_size = info._fileSize;
    auto *job = new PollJob(_account, info._url, item, _journal, _localPath, this);
    connect(job, &PollJob::finishedSignal, this, &CleanupPollsJob::slotPollFinished);
    job->start();
}

void CleanupPollsJob::slotPollFinished()
{
    auto *job = qobject_cast<PollJob *>(sender());
    TLN_ASSERT(job);
    if (!job) {
        return;
    }
    const SyncFileItemPtr item = job->_item;
    // A fatal error gives up the remaining polls and reports aborted in place of finished. Lesser
    // errors are logged further down and the next entry is tried.
    if (item->_status == SyncFileItem::FatalError) {
        Q_EMIT aborted(item->_errorString, ErrorCategory::GenericError);
        deleteLater();
        return;
    }
    if (item->_status != SyncFileItem::Success) {
        qCWarning(lcCleanupPolls) << "There was an error with file " << item->loggablePath() << item->_errorString;
    } else {
        const auto result
            = PellionPropagator::staticUpdateMetadata(*item, _localPath, _vfs.data(), _journal, Vfs::AllMetadata);
        if (!result) {
            qCWarning(lcCleanupPolls) << "database error" << result.error();
            item->_status = SyncFileItem::FatalError;
            item->_errorString = tr("Error writing metadata to the database");
            Q_EMIT aborted(item->_errorString, ErrorCategory::GenericError);
            deleteLater();
            return;
        }
        // Storing an empty UploadInfo clears the entry of the upload. This comes after the file's
        // record is stored, so a failure in between leaves the upload information in the journal.
        _journal->setUploadInfo(item->_file, SyncJournalDb::UploadInfo());
    }
    start();
}

} // namespace TLN
