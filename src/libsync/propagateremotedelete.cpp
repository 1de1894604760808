/*
 * Carries a local deletion over to the server and then drops the item from the journal. start()
 * checks the path and picks one of two ways: a plain DELETE request, answered in
 * slotDeleteJobFinished(), or a helper object for encrypted items, answered through its finished()
 * signal. Both ways keep this job in the propagator's active list while they run and end in
 * done(). On the plain way the journal records go after the server's answer has been judged; the
 * encrypted helpers look after the journal themselves.
 */
#include "propagateremotedelete.h"

#include "account.h"
#include "asserts.h"
#include "deletejob.h"
#include "logger.h"
#include "propagateremotedeleteencrypted.h"
#include "propagatorreply.h"
#include "remotepathcheck.h"
#include "syncjournaldb.h"
#include "uploadprotocolhelpers.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPropagateRemoteDelete, "corvath.sync.propagator.remotedelete", QtInfoMsg)

namespace TLN {

PropagateRemoteDelete::PropagateRemoteDelete(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

PropagateRemoteDelete::~PropagateRemoteDelete() = default;

void PropagateRemoteDelete::start()
{
    qCInfo(lcPropagateRemoteDelete) << "Start propagate remote delete job for" << _item->loggablePath();
    qCInfo(lcPermanentLog) << "delete" << _item->loggablePath() << _item->_discoveryResult;

    if (propagator()->_abortRequested)
        return;

    // Resolved by the server, a ".." segment would delete outside the synchronized folder.
    if (!isPlainRelativeRemotePath(_item->_file)) {
        qCWarning(lcPropagateRemoteDelete)
            << "Refusing to delete" << _item->loggablePath() << "outside the remote folder";
        done(SyncFileItem::NormalError,
            tr("Could not delete %1: the path is outside the synchronized folder").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }

    // Either sign leads to the encrypted way: an encrypted name marks an item inside an encrypted
    // folder, while isEncrypted() without such a name marks the top of an encrypted tree.
    if (_item->_encryptedFileName.isEmpty() && !_item->isEncrypted()) {
        createDeleteJob(_item->_file);
        return;
    }
    startEncryptedDelete();
}

void PropagateRemoteDelete::startEncryptedDelete()
{
    // Deleting inside an encrypted folder rewrites the folder's metadata under its lock; the
    // top of an encrypted tree is emptied, unmarked and then deleted.
    if (!_item->_encryptedFileName.isEmpty())
        _encryptedDelete = new PropagateRemoteDeleteEncrypted(propagator(), _item, this);
    else
        _encryptedDelete = new PropagateRemoteDeleteEncryptedRootFolder(propagator(), _item, this);
    // Listed before start(), because the helper can fail at once and emit finished() from within
    // start(). The handler then already finds the entry to remove.
    propagator()->_activeJobList.append(this);
    connect(_encryptedDelete, &BasePropagateRemoteDeleteEncrypted::finished, this, [this](bool success) {
        propagator()->_activeJobList.removeOne(this);
        if (success) {
            done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
            return;
        }
        // A failure without a network error, such as unreadable metadata, stays a NormalError, and
        // so does ContentNotFoundError. Other network errors are mapped together with the HTTP
        // code that the helper left in _item.
        SyncFileItem::Status status = SyncFileItem::NormalError;
        const QNetworkReply::NetworkError err = _encryptedDelete->networkError();
        if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError)
            status = itemStatusForNetworkError(err, _item->_httpErrorCode, &propagator()->_anotherSyncNeeded, {});
        done(status, _encryptedDelete->errorString(), ErrorCategory::GenericError);
    });
    _encryptedDelete->start();
}

// Sends the DELETE for an item that is not encrypted. It expects a path that start() has already
// checked.
void PropagateRemoteDelete::createDeleteJob(const QString &fileName)
{
    auto p = propagator();
    QString remoteFile = fileName;
    const auto &vfs = p->syncOptions()._vfs;
    // A placeholder's local name carries a suffix that the server's name lacks: with a suffix of
    // ".x", "notes.txt.x" is deleted remotely as "notes.txt".
    if (_item->_type == LowSyncEnums::ItemTypeVirtualFile && vfs && vfs->mode() == Vfs::WithSuffix) {
        const QString suffix = vfs->fileSuffix();
        if (remoteFile.endsWith(suffix))
            remoteFile.chop(suffix.size());
    }

    qCInfo(lcPropagateRemoteDelete) << "Deleting file, local" << _item->loggablePath() << "remote" << remoteFile
                                    << "wantsPermanentDeletion" << _item->_wantsPermanentDeletion;

    QMap<QByteArray, QByteArray> headers;
    // A WebDAV server refuses to delete a locked resource unless the request submits the lock's
    // token, so a lock held by this client is named in the If header.
    if (UploadProtocol::holdsOwnLock(p->account(), *_item)) {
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

// Aborts the running request, if there is one. For the asynchronous type abortFinished() follows
// at once, without waiting for the request to wind up.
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
    // _job is a QPointer and turns null when the job object is destroyed. With no answer to judge,
    // the item fails and keeps its journal records.
    if (!_job) {
        done(SyncFileItem::NormalError, tr("The delete request of %1 was lost").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }

    // NoStatus means the server no longer has the item. Any other status ends here with the
    // records intact, so the journal does not forget an item that may still exist remotely.
    if (const Result result = deleteResult(); result.status != SyncFileItem::NoStatus) {
        done(result.status, result.error, result.category);
        return;
    }

    if (!deleteItemRecords(lcPropagateRemoteDelete()))
        return;
    p->_journal->commit(QStringLiteral("Remote Remove"));
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

PropagateRemoteDelete::Result PropagateRemoteDelete::deleteResult()
{
    auto p = propagator();
    QNetworkReply *reply = _job->reply();
    // A missing reply counts as UnknownNetworkError and so returns in the first branch below. That
    // is why the later use of reply needs no null check.
    const QNetworkReply::NetworkError err = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    const int httpStatus = httpStatusOf(reply);
    _item->_httpErrorCode = httpStatus;
    _item->_responseTimeStamp = _job->responseTimestamp();
    _item->_requestId = _job->requestId();

    // Qt reports a 404 as ContentNotFoundError, so that error is let through to the status check,
    // which accepts it.
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        return { itemStatusForNetworkError(err, httpStatus, &p->_anotherSyncNeeded, {}), _job->errorString(),
            errorCategoryFromNetworkError(err) };
    }
    // 404: the item is gone from the server either way.
    if (httpStatus != 204 && httpStatus != 404) {
        // Other success codes end here too: a 200 gives a NormalError that names 204 as the
        // expected code.
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return { SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".").arg(httpStatus).arg(reason),
            ErrorCategory::GenericError };
    }
    return {};
}

} // namespace TLN
