#include "propagateremotemove.h"

#include "account.h"
#include "asserts.h"
#include "discoveryphase.h"
#include "filesystem.h"
#include "movejob.h"
#include "propagatorjobs.h"
#include "propagatorreply.h"
#include "remotepathcheck.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcPropagateRemoteMove, "corvath.sync.propagator.remotemove", QtInfoMsg)

namespace TLN {

namespace {

/// Whether writing the record would change anything the journal holds.
bool storesTheSame(const SyncJournalFileRecord &a, const SyncJournalFileRecord &b)
{
    const auto &la = a._lockInfo;
    const auto &lb = b._lockInfo;
    return a == b && a._e2eMangledName == b._e2eMangledName && a._e2eEncryptionStatus == b._e2eEncryptionStatus
        && a._e2eCertificateFingerprint == b._e2eCertificateFingerprint && la._locked == lb._locked
        && la._lockOwnerDisplayName == lb._lockOwnerDisplayName && la._lockOwnerId == lb._lockOwnerId
        && la._lockOwnerType == lb._lockOwnerType && la._lockOwnerEditor == lb._lockOwnerEditor
        && la._lockTime == lb._lockTime && la._lockTimeout == lb._lockTimeout && la._lockToken == lb._lockToken
        && a._isShared == b._isShared && a._sharedByMe == b._sharedByMe
        && a._lastShareStateFetchedTimestamp == b._lastShareStateFetchedTimestamp && a._isLivePhoto == b._isLivePhoto
        && a._livePhotoFile == b._livePhotoFile;
}

} // namespace

PropagateRemoteMove::PropagateRemoteMove(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
    TLN_ASSERT(_item->_type != LowSyncEnums::ItemTypeVirtualFileDownload
        && _item->_type != LowSyncEnums::ItemTypeVirtualFileDehydration);
}

PropagateRemoteMove::~PropagateRemoteMove() = default;

PropagatorJob::JobParallelism PropagateRemoteMove::parallelism() const
{
    // A move out of a folder that is itself moved in this run must not race that folder's MOVE:
    // whichever the server takes second would find its source gone.
    if (_item->isDirectory() || propagator()->liesInFolderMovedOnServer(_item->_file))
        return WaitForFinished;
    return FullParallelism;
}

QString PropagateRemoteMove::journalPath() const
{
    return _item->_originalFile.isEmpty() ? _item->_file : _item->_originalFile;
}

void PropagateRemoteMove::start()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    const QString origin = p->adjustRenamedPath(_item->_file);
    qCInfo(lcPropagateRemoteMove) << origin << _item->loggableDestination();

    // A name holding ".." (from a damaged journal) must not move anything to where this
    // folder's sync has no business.
    if (!isPlainRelativeRemotePath(origin) || !isPlainRelativeRemotePath(_item->_renameTarget)) {
        qCWarning(lcPropagateRemoteMove) << "Refusing to move" << origin << "to" << _item->loggableDestination()
                                         << "outside the remote folder" << p->remotePath();
        done(SyncFileItem::NormalError,
            tr("Could not move %1 to %2: the destination is outside the synchronized folder")
                .arg(_item->_file, _item->_renameTarget),
            ErrorCategory::GenericError);
        return;
    }

    if (origin == _item->_renameTarget) {
        // The move of a parent folder has already carried the item over on the server.
        _carriedByParentMove = true;
        if (!adjustEncryptedFileName())
            return;
        finalize();
        return;
    }

    // Two MOVEs where one source lies inside the other must not be in flight together: the
    // server may take the folder first and the other source is gone. Once the folder's move is
    // done, the source is taken from its new place.
    const auto nested = [&origin](const QString &other) {
        return other == origin || origin.startsWith(other + QLatin1Char('/'))
            || other.startsWith(origin + QLatin1Char('/'));
    };
    if (std::any_of(p->_remoteMovesInFlight.cbegin(), p->_remoteMovesInFlight.cend(), nested)) {
        qCInfo(lcPropagateRemoteMove) << "Waiting for the move of an enclosing or enclosed item before" << origin;
        QTimer::singleShot(20, this, &PropagateRemoteMove::start);
        return;
    }

    const QString davPath = p->account()->davUrl().path(QUrl::FullyDecoded);
    QString source = p->fullRemotePath(origin);
    QString destination = QDir::cleanPath(davPath + p->fullRemotePath(_item->_renameTarget));

    const auto &vfs = p->syncOptions()._vfs;
    if (vfs && vfs->mode() == Vfs::WithSuffix && !_item->isDirectory()) {
        // Names on the server never carry the placeholder suffix.
        const QString suffix = vfs->fileSuffix();
        const bool sourceHadSuffix = source.endsWith(suffix);
        const bool destinationHadSuffix = destination.endsWith(suffix);
        if (sourceHadSuffix)
            source.chop(suffix.size());
        if (destinationHadSuffix)
            destination.chop(suffix.size());
        if (_item->_type == LowSyncEnums::ItemTypeFile)
            TLN_ASSERT(!sourceHadSuffix && !destinationHadSuffix);
        if (_item->_type == LowSyncEnums::ItemTypeVirtualFile)
            TLN_ASSERT(sourceHadSuffix && destinationHadSuffix);
        if (!fixSuffixLocalName())
            return;
    }

    // Discovery found the new name free; another client may have taken it since.
    auto *job = new MoveJob(p->account(), source, destination,
        MoveJob::keepExistingDestinationHeaders(origin, _item->_renameTarget), this);
    _job = job;
    _originInFlight = origin;
    p->_remoteMovesInFlight.append(origin);
    connect(job, &MoveJob::finishedSignal, this, &PropagateRemoteMove::slotMoveJobFinished);
    p->_activeJobList.append(this);
    job->start();
}

bool PropagateRemoteMove::adjustEncryptedFileName()
{
    if (_item->_encryptedFileName.isEmpty())
        return true;
    // The parent has already moved: its record, with its mangled name, is under the new path.
    const QString &target = _item->_renameTarget;
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash > 0 ? target.left(slash) : QString();
    SyncJournalFileRecord parentRec;
    if (!propagator()->_journal->getFileRecord(parentPath, &parentRec)) {
        done(SyncFileItem::NormalError, QString(), ErrorCategory::GenericError);
        return false;
    }
    const QString remoteParentPath = parentRec.e2eMangledName().isEmpty() ? parentPath : parentRec.e2eMangledName();
    const qsizetype nameSlash = _item->_encryptedFileName.lastIndexOf(QLatin1Char('/'));
    const QString lastPart = nameSlash >= 0 ? _item->_encryptedFileName.mid(nameSlash + 1) : QString();
    if (!lastPart.isEmpty())
        _item->_encryptedFileName = remoteParentPath + QLatin1Char('/') + lastPart;
    return true;
}

bool PropagateRemoteMove::fixSuffixLocalName()
{
    auto p = propagator();
    const QString suffix = p->syncOptions()._vfs->fileSuffix();
    const QString target = _item->_renameTarget;
    QString alternative = target;
    if (_item->_type == LowSyncEnums::ItemTypeFile)
        alternative = target + suffix;
    else if (_item->_type == LowSyncEnums::ItemTypeVirtualFile)
        alternative = target.chopped(qMin(suffix.size(), target.size()));

    const QString localTarget = p->fullLocalPath(target);
    const QString localAlternative = p->fullLocalPath(alternative);
    if (FileSystem::fileExists(localTarget) || !FileSystem::fileExists(localAlternative))
        return true;

    QString error;
    if (!FileSystem::uncheckedRenameReplace(localAlternative, localTarget, &error)) {
        done(SyncFileItem::NormalError, tr("Could not rename %1 to %2, error: %3").arg(alternative, target, error),
            ErrorCategory::GenericError);
        return false;
    }
    qCInfo(lcPropagateRemoteMove) << "Suffix vfs required local rename of" << alternative << "to" << target;
    return true;
}

void PropagateRemoteMove::abort(PropagatorJob::AbortType abortType)
{
    if (_job) {
        propagator()->_remoteMovesInFlight.removeOne(_originInFlight);
        _originInFlight.clear();
    }
    if (_job && _job->reply())
        _job->reply()->abort();
    if (abortType == AbortType::Asynchronous)
        Q_EMIT abortFinished(SyncFileItem::NormalError);
}

void PropagateRemoteMove::slotMoveJobFinished()
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    p->_remoteMovesInFlight.removeOne(_originInFlight);
    _originInFlight.clear();
    TLN_ASSERT(_job);
    if (!_job || !_job->reply()) {
        done(SyncFileItem::NormalError, tr("The move request of %1 was lost").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }

    QNetworkReply *reply = _job->reply();
    const QNetworkReply::NetworkError err = reply->error();
    _item->_httpErrorCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_responseTimeStamp = _job->responseTimestamp();
    _item->_requestId = _job->requestId();

    if (err != QNetworkReply::NoError) {
        const SyncFileItem::Status status
            = itemStatusForNetworkError(err, _item->_httpErrorCode, &p->_anotherSyncNeeded, {});
        if (_item->_httpErrorCode == 412) {
            // Another client made the new name meanwhile: the next run sees both sides again and
            // keeps both versions.
            p->_journal->schedulePathForRemoteDiscovery(journalPath());
            p->_journal->schedulePathForRemoteDiscovery(_item->_renameTarget);
            p->_anotherSyncNeeded = true;
        }

        // Put the local item back under its old name, so that the next run sees no move it
        // could not carry out; a read-only parent must not stand in the way.
        const QString oldLocal = p->fullLocalPath(journalPath());
        const QString newLocal = p->fullLocalPath(_item->_renameTarget);
        bool restored = false;
        {
            FileSystem::FilePermissionsRestore guard(
                QFileInfo(oldLocal).absolutePath(), FileSystem::FolderPermissions::ReadWrite);
            restored = QFile::rename(newLocal, oldLocal);
        }
        if (!restored) {
            qCWarning(lcPropagateRemoteMove)
                << "Could not MOVE file" << journalPath() << " to" << _item->loggableDestination()
                << " with error:" << _job->errorString() << " and failed to restore it !";
            if (p->liesInFolderMovedOnServer(_item->_file))
                forgetSourceCarriedAway();
            done(status, _job->errorString(), ErrorCategory::GenericError);
            return;
        }
        qCWarning(lcPropagateRemoteMove) << "Could not MOVE file" << journalPath() << " to"
                                         << _item->loggableDestination() << " with error:" << _job->errorString()
                                         << " and successfully restored it.";

        SyncFileItem restoredItem = *_item;
        restoredItem._renameTarget = journalPath();
        const auto result = p->updateMetadata(restoredItem, Vfs::AllMetadata);
        if (_item->isDirectory()) {
            // What this run was to settle inside the folder went with the move (a server change
            // to bring down, a removal sent under the new name): the ETag discovery saw would have
            // the next run take the folder as synced, so that none of it ever happened. The next
            // run lists the folder and its parents again instead.
            p->_journal->schedulePathForRemoteDiscovery(journalPath());
        }
        if (!result) {
            done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()),
                ErrorCategory::GenericError);
        } else if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
            done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(_item->_file),
                ErrorCategory::GenericError);
        } else {
            done(status, _job->errorString(), ErrorCategory::GenericError);
        }
        return;
    }

    if (_item->_httpErrorCode != 201) {
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 201, but received \"%1 %2\".")
                .arg(_item->_httpErrorCode)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()),
            ErrorCategory::GenericError);
        return;
    }

    _movedOnServer = true;
    finalize();
}

void PropagateRemoteMove::forgetSourceCarriedAway()
{
    // The source stays on the server inside a folder this run moves: its record would be left
    // under a path that exists nowhere, and the folder's new place would be taken as unchanged.
    // The next run lists that place again and settles the item afresh.
    auto p = propagator();
    const QString carriedTo = TLN::adjustRenamedPath(p->_foldersMovedOnServer, journalPath());
    qCInfo(lcPropagateRemoteMove) << "The unmoved" << journalPath() << "goes with its folder to" << carriedTo;
    if (!p->_journal->deleteFileRecord(journalPath(), _item->isDirectory()))
        qCWarning(lcPropagateRemoteMove) << "Could not delete the record of" << journalPath();
    const qsizetype slash = carriedTo.lastIndexOf(QLatin1Char('/'));
    p->_journal->schedulePathForRemoteDiscovery(slash > 0 ? carriedTo.left(slash) : carriedTo);
    p->_anotherSyncNeeded = true;
}

void PropagateRemoteMove::finalize()
{
    auto p = propagator();
    const QString oldPath = journalPath();
    SyncJournalFileRecord oldRecord;
    // The parent folder's move has already put the record under the new path: it is looked for
    // there first, so that each item of a large moved folder costs one read.
    const QString firstRecordPath = _carriedByParentMove ? _item->_renameTarget : oldPath;
    const QString secondRecordPath = _carriedByParentMove ? oldPath : _item->_renameTarget;
    if (!p->_journal->getFileRecord(firstRecordPath, &oldRecord)) {
        qCWarning(lcPropagateRemoteMove) << "Could not get file from local DB" << firstRecordPath;
        done(SyncFileItem::NormalError, tr("Could not get file %1 from local DB").arg(firstRecordPath),
            ErrorCategory::GenericError);
        return;
    }
    const bool recordAlreadyMoved = _carriedByParentMove && oldRecord.isValid();
    if (!oldRecord.isValid() && _carriedByParentMove && !p->_journal->getFileRecord(secondRecordPath, &oldRecord)) {
        qCWarning(lcPropagateRemoteMove) << "Could not get file from local DB" << secondRecordPath;
        done(SyncFileItem::NormalError, tr("Could not get file %1 from local DB").arg(secondRecordPath),
            ErrorCategory::GenericError);
        return;
    }
    // A folder above the item that moved on the server in this run took the item's record along
    // to the folder's new name; the item has left that name too.
    const QString carriedPath = p->adjustRenamedPath(oldPath);
    const bool carried = !_carriedByParentMove && carriedPath != oldPath && carriedPath != _item->_renameTarget;
    if (carried && !oldRecord.isValid() && !p->_journal->getFileRecord(carriedPath, &oldRecord)) {
        qCWarning(lcPropagateRemoteMove) << "Could not get file from local DB" << carriedPath;
        done(SyncFileItem::NormalError, tr("Could not get file %1 from local DB").arg(carriedPath),
            ErrorCategory::GenericError);
        return;
    }

    Vfs *vfs = p->syncOptions()._vfs.data();
    const Optional<PinState> pinState = vfs ? vfs->pinState(oldPath) : Optional<PinState>();

    const bool targetExists = FileSystem::fileExists(p->fullLocalPath(_item->_renameTarget));
    if (targetExists) {
        if (!p->_journal->deleteFileRecord(oldPath)) {
            qCWarning(lcPropagateRemoteMove) << "could not delete file from local DB" << oldPath;
            done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(oldPath),
                ErrorCategory::GenericError);
            return;
        }
        if (vfs && !vfs->setPinState(oldPath, PinState::Inherited))
            qCWarning(lcPropagateRemoteMove) << "Could not set pin state of" << oldPath << "to inherited";
        if (carried && !p->_journal->deleteFileRecord(carriedPath)) {
            qCWarning(lcPropagateRemoteMove) << "could not delete file from local DB" << carriedPath;
            done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(carriedPath),
                ErrorCategory::GenericError);
            return;
        }
    }

    SyncFileItem newItem = *_item;
    if (oldRecord.isValid()) {
        newItem._checksumHeader = oldRecord._checksumHeader;
        if (oldRecord._fileSize != newItem._size) {
            qCWarning(lcPropagateRemoteMove)
                << "File sizes differ on server vs sync journal: " << newItem._size << oldRecord._fileSize;
            // The server keeps the content it had; the journal knows its size.
            newItem._size = oldRecord._fileSize;
        }
    }
    if (_item->isDirectory()) {
        // A folder's ETag vouches for everything below it: the folder's own job writes the
        // server's one once its content has come through. Until then the folder keeps the ETag
        // it had, so that a failure below it has the next run list the folder again.
        newItem._etag = oldRecord.isValid() ? oldRecord._etag : QByteArray();
    }

    // What was below the folder lies where the move of a folder above took it, if one did.
    const QString recordsBelow = carried ? carriedPath : oldPath;
    const auto failAfterOldRecordWent = [&](SyncFileItem::Status status, const QString &error) {
        // The folder's old record is gone; the records still below its old name would name a
        // place no run visits again. Without them the next run compares what stands under the
        // new name afresh, which keeps what either side holds.
        if (targetExists && _item->isDirectory() && !p->_journal->deleteFileRecord(recordsBelow, true))
            qCWarning(lcPropagateRemoteMove) << "Could not delete the records below" << recordsBelow;
        done(status, error, ErrorCategory::GenericError);
    };

    // Without placeholders there is no pin state or placeholder to carry over either.
    const bool plainFiles = !vfs || vfs->mode() == Vfs::Off;
    if (recordAlreadyMoved && !_item->isDirectory() && plainFiles && targetExists
        && storesTheSame(newItem.toSyncJournalFileRecordWithInode(p->fullLocalPath(_item->_renameTarget)), oldRecord)) {
        // Nothing but the path changed, and the folder's move has already written that.
        done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
        return;
    }

    const auto result = p->updateMetadata(newItem, Vfs::AllMetadata);
    if (!result) {
        if (targetExists) {
            failAfterOldRecordWent(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()));
            return;
        }
        qCInfo(lcPropagateRemoteMove) << "Ignoring the metadata failure of the vanished"
                                      << _item->loggableDestination();
    } else if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }

    // Everything below a moved folder follows it in the same transaction as the folder's own
    // record, so the journal never holds the folder under one path and its content under the
    // other. The items below it then only refresh their records.
    if (_item->isDirectory() && _movedOnServer && targetExists
        && !p->_journal->renameFileRecordsBelow(recordsBelow.toUtf8(), _item->_renameTarget.toUtf8())) {
        failAfterOldRecordWent(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    // A folder carried by its parent's move had its copies' records taken along with the parent's.
    if (_item->isDirectory() && _movedOnServer && targetExists) {
        p->_journal->moveCaseConflictRecordsBelow(recordsBelow.toUtf8(), _item->_renameTarget.toUtf8());
        p->noteRecordsMovedWithFolder(_item->_renameTarget);
    }

    if (pinState && *pinState != PinState::Inherited && vfs && !vfs->setPinState(_item->_renameTarget, *pinState)
        && targetExists) {
        done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::GenericError);
        return;
    }

    if (_item->isDirectory()) {
        p->_renamedDirectories.insert(_item->_file, _item->_renameTarget);
        if (!adjustSelectiveSync(p->_journal, _item->_file, _item->_renameTarget)) {
            done(SyncFileItem::FatalError, tr("Error writing metadata to the database"), ErrorCategory::GenericError);
            return;
        }
    }

    // An item carried by its parent's move only refreshes a record that is already committed under
    // its new path; it shares the commit of the items that finish with it, so a large folder does
    // not cost a commit per item.
    if (_carriedByParentMove)
        p->commitJournalSoon(QStringLiteral("Remote Rename"));
    else
        p->_journal->commit(QStringLiteral("Remote Rename"));
    if (_item->isDirectory() && _movedOnServer && targetExists)
        qCInfo(lcPropagateRemoteMove) << "Moved the records of everything that went along with the move of"
                                      << _item->loggableDestination();
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

bool PropagateRemoteMove::adjustSelectiveSync(SyncJournalDb *journal, const QString &from, const QString &to)
{
    TLN_ASSERT(!from.endsWith(QLatin1Char('/')) && !to.endsWith(QLatin1Char('/')));
    bool ok = false;
    QStringList list = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok)
        return false;
    const QString fromPrefix = from + QLatin1Char('/');
    const QString toPrefix = to + QLatin1Char('/');
    bool changed = false;
    for (QString &entry : list) {
        if (entry.startsWith(fromPrefix)) {
            entry.replace(0, fromPrefix.size(), toPrefix);
            changed = true;
        }
    }
    if (changed)
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, list);
    return true;
}

} // namespace TLN
