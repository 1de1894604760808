#include "propagateremotedelete.h"

#include "account.h"
#include "asserts.h"
#include "deletejob.h"
#include "logger.h"
#include "propagatorreply.h"
#include "remotepathcheck.h"
#include "syncjournaldb.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPropagateRemoteDelete, "corvath.sync.propagator.remotedelete", QtInfoMsg)

namespace TLN {

PropagateRemoteDelete::PropagateRemoteDelete(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

PropagateRemoteDelete::~PropagateRemoteDelete() = default;

void PropagateRemoteDelete::start()
{
    qCInfo(lcPropagateRemoteDelete) << "Start propagate remote delete job for" << _item->_file;
    qCInfo(lcPermanentLog) << "delete" << _item->_file << _item->_discoveryResult;

    if (propagator()->_abortRequested)
        return;

    // Resolved by the server, a ".." segment would delete outside the synchronized folder.
    if (!isPlainRelativeRemotePath(_item->_file)) {
        qCWarning(lcPropagateRemoteDelete) << "Refusing to delete" << _item->_file << "outside the remote folder";
        done(SyncFileItem::NormalError,
            tr("Could not delete %1: the path is outside the synchronized folder").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }

    if (_item->_encryptedFileName.isEmpty() && !_item->isEncrypted()) {
        createDeleteJob(_item->_file);
        return;
    }
    startEncryptedDelete();
}

void PropagateRemoteDelete::startEncryptedDelete()
{
    // Deleting inside an encrypted folder means rewriting the folder's metadata under its lock;
    // a plain DELETE of the clear-text name would miss the stored item and report it gone.
    // Until that is available the item fails and keeps its journal record.
    qCWarning(lcPropagateRemoteDelete) << "No encrypted delete available for" << _item->_file;
    done(SyncFileItem::NormalError,
        tr("Deleting %1 needs end-to-end encryption, which is not available").arg(_item->_file),
        ErrorCategory::GenericError);
}

void PropagateRemoteDelete::createDeleteJob(const QString &fileName)
{
    auto p = propagator();
    QString remoteFile = fileName;
    const auto &vfs = p->syncOptions()._vfs;
    if (_item->_type == LowSyncEnums::ItemTypeVirtualFile && vfs && vfs->mode() == Vfs::WithSuffix) {
        const QString suffix = vfs->fileSuffix();
        if (remoteFile.endsWith(suffix))
            remoteFile.chop(suffix.size());
    }

    qCInfo(lcPropagateRemoteDelete) << "Deleting file, local" << _item->_file << "remote" << remoteFile
                                    << "wantsPermanentDeletion" << _item->_wantsPermanentDeletion;

    QMap<QByteArray, QByteArray> headers;
    if (_item->_locked == SyncFileItem::LockStatus::LockedItem) {
        headers[QByteArrayLiteral("If")] = ("<" + p->account()->davUrl().toString() + _item->_file
            + "> (<opaquelocktoken:" + _item->_lockToken + ">)")
                                               .toUtf8();
    }

    _job = new DeleteJob(p->account(), p->fullRemotePath(remoteFile), headers, this);
    _job->setSkipTrashbin(_item->_wantsPermanentDeletion);
    connect(_job.data(), &DeleteJob::finishedSignal, this, &PropagateRemoteDelete::slotDeleteJobFinished);
    p->_activeJobList.append(this);
    _job->start();
}

void PropagateRemoteDelete::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply())
        _job->reply()->abort();
    if (abortType == AbortType::Asynchronous)
        Q_EMIT abortFinished();
}

void PropagateRemoteDelete::slotDeleteJobFinished()
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    TLN_ASSERT(_job);
    if (!_job) {
        done(SyncFileItem::NormalError, tr("The delete request of %1 was lost").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }

    QNetworkReply *reply = _job->reply();
    const QNetworkReply::NetworkError err = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    const int httpStatus = httpStatusOf(reply);
    _item->_httpErrorCode = httpStatus;
    _item->_responseTimeStamp = _job->responseTimestamp();
    _item->_requestId = _job->requestId();

    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        const SyncFileItem::Status status = itemStatusForNetworkError(err, httpStatus, &p->_anotherSyncNeeded, {});
        done(status, _job->errorString(), errorCategoryFromNetworkError(err));
        return;
    }

    // 404: the item is gone from the server either way.
    if (httpStatus != 204 && httpStatus != 404) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".").arg(httpStatus).arg(reason),
            ErrorCategory::GenericError);
        return;
    }

    if (!deleteItemRecords(lcPropagateRemoteDelete()))
        return;
    p->_journal->commit(QStringLiteral("Remote Remove"));
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

} // namespace TLN
