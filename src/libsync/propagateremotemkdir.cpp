#include "propagateremotemkdir.h"
#include "loggablepath.h"

#include "account.h"
#include "asserts.h"
#include "capabilities.h"
#include "deletejob.h"
#include "encryptfolderjob.h"
#include "filesystem.h"
#include "networkjobs.h"
#include "propagateuploadencrypted.h"
#include "propagatorreply.h"
#include "remotepathcheck.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPropagateRemoteMkdir, "corvath.sync.propagator.remotemkdir", QtInfoMsg)

namespace TLN {

PropagateRemoteMkdir::PropagateRemoteMkdir(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

PropagateRemoteMkdir::~PropagateRemoteMkdir() = default;

void PropagateRemoteMkdir::start()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    // Resolved by the server, a ".." segment would reach outside the synchronized folder.
    if (!isPlainRelativeRemotePath(_item->_file)) {
        qCWarning(lcPropagateRemoteMkdir)
            << "Refusing to create" << _item->loggablePath() << "outside the remote folder";
        done(SyncFileItem::NormalError,
            tr("Could not create %1: the path is outside the synchronized folder").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }

    qCDebug(lcPropagateRemoteMkdir) << _item->loggablePath();
    p->_activeJobList.append(this);

    if (!_replaceExisting) {
        slotMkdir();
        return;
    }

    auto *job = new DeleteJob(p->account(), p->fullRemotePath(_item->_file), {}, this);
    _job = job;
    connect(job, &DeleteJob::finishedSignal, this, &PropagateRemoteMkdir::slotDeleteJobFinished);
    job->start();
}

void PropagateRemoteMkdir::slotDeleteJobFinished()
{
    // The folder creation follows whatever the DELETE answered; the outcome is kept so that a
    // file the server still holds is not mistaken for the new folder.
    if (_job && _job->reply()) {
        QNetworkReply *reply = _job->reply();
        _deleteOutcome = { reply->error(), httpStatusOf(reply), _job->errorString() };
    }
    slotMkdir();
}

void PropagateRemoteMkdir::slotMkdir()
{
    auto p = propagator();

    if (!_item->_originalFile.isEmpty() && !_item->_renameTarget.isEmpty()
        && _item->_originalFile != _item->_renameTarget) {
        const QString existingFile = p->fullLocalPath(p->adjustRenamedPath(_item->_originalFile));
        const QString targetFile = p->fullLocalPath(_item->_renameTarget);
        QString renameError;
        if (!FileSystem::rename(existingFile, targetFile, &renameError)) {
            p->_activeJobList.removeAll(this);
            done(SyncFileItem::NormalError, renameError, ErrorCategory::GenericError);
            return;
        }
        Q_EMIT p->touchedFile(existingFile);
        Q_EMIT p->touchedFile(targetFile);
    }

    const qsizetype slash = _item->_file.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash > 0 ? _item->_file.left(slash) : QString();
    SyncJournalFileRecord parentRec;
    if (!p->_journal->getFileRecord(parentPath, &parentRec)) {
        p->_activeJobList.removeAll(this);
        done(SyncFileItem::NormalError, QString(), ErrorCategory::GenericError);
        return;
    }

    if (!hasEncryptedAncestor()) {
        slotStartMkcolJob();
        return;
    }

    // A folder inside an encrypted tree is created under a random name that the parent's
    // metadata maps.
    const QString remoteParentPath = parentRec._e2eMangledName.isEmpty() ? parentPath : parentRec._e2eMangledName;
    _encryptedUpload = new PropagateUploadEncrypted(p, remoteParentPath, _item, this);
    connect(_encryptedUpload, &PropagateUploadEncrypted::finalized, this,
        &PropagateRemoteMkdir::slotStartEncryptedMkcolJob);
    connect(_encryptedUpload, &PropagateUploadEncrypted::error, this, [this] {
        qCDebug(lcPropagateRemoteMkdir) << "Error setting up encryption.";
        propagator()->_activeJobList.removeAll(this);
        const int status = _encryptedUpload->errorStatus();
        if (status > 0)
            _item->_httpErrorCode = status;
        QString text = tr("Could not create the folder %1 inside an end-to-end encrypted folder").arg(_item->_file);
        if (!_encryptedUpload->errorMessage().isEmpty())
            text += QStringLiteral(": ") + _encryptedUpload->errorMessage();
        // Also a lock held by another device: the folder is not on the server, which the run says.
        if (status == 423)
            propagator()->_anotherSyncNeeded = true;
        done(SyncFileItem::NormalError, text, ErrorCategory::GenericError);
    });
    _encryptedUpload->start();
}

void PropagateRemoteMkdir::slotStartEncryptedMkcolJob(const QString &path, const QString &filename, quint64 size)
{
    Q_UNUSED(path)
    Q_UNUSED(size)
    auto p = propagator();
    if (p->_abortRequested)
        return;
    qCDebug(lcPropagateRemoteMkdir) << "creating the encrypted folder";
    QMap<QByteArray, QByteArray> headers;
    headers[QByteArrayLiteral("e2e-token")] = _encryptedUpload->folderToken();
    auto *job = new MkColJob(p->account(), p->fullRemotePath(filename), headers, this);
    _job = job;
    connect(job, &MkColJob::finishedWithError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    connect(job, &MkColJob::finishedWithoutError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    job->start();
}

void PropagateRemoteMkdir::slotStartMkcolJob()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    qCDebug(lcPropagateRemoteMkdir) << _item->loggablePath();
    auto *job = new MkColJob(p->account(), p->fullRemotePath(_item->_file), {}, this);
    _job = job;
    connect(job, &MkColJob::finishedWithError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    connect(job, &MkColJob::finishedWithoutError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    job->start();
}

void PropagateRemoteMkdir::slotMkcolJobFinished()
{
    propagator()->_activeJobList.removeOne(this);
    TLN_ASSERT(_job);
    if (!_job || !_job->reply()) {
        done(SyncFileItem::NormalError, tr("The request to create %1 was lost").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }

    QNetworkReply *reply = _job->reply();
    _item->_httpErrorCode = httpStatusOf(reply);
    _item->_responseTimeStamp = _job->responseTimestamp();
    _item->_requestId = _job->requestId();
    _item->_fileId = reply->rawHeader("PL-FileId");

    // Only a failed request has an error text: the item would otherwise count as failed.
    if (reply->error() != QNetworkReply::NoError) {
        qCInfo(lcPropagateRemoteMkdir) << "mkcol job error string:" << _item->_errorString << _job->errorString();
        _item->_errorString = _job->errorString();
    }

    const QNetworkReply::NetworkError error = reply->error();
    const QString reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    const QString jobPath = _job->path();
    if (_encryptedUpload && _encryptedUpload->isFolderLocked() && !_encryptedUpload->isUnlockRunning()) {
        // The parent's lock goes before the result is looked at, whether the folder came or not.
        propagator()->_activeJobList.append(this);
        connect(
            _encryptedUpload, &PropagateUploadEncrypted::folderUnlocked, this, [this, error, reasonPhrase, jobPath] {
                propagator()->_activeJobList.removeOne(this);
                finalizeMkColJob(error, reasonPhrase, jobPath);
            });
        _encryptedUpload->unlockFolder();
        return;
    }
    finalizeMkColJob(error, reasonPhrase, jobPath);
}

void PropagateRemoteMkdir::finalizeMkColJob(
    QNetworkReply::NetworkError error, const QString &reasonPhrase, const QString &jobPath)
{
    auto p = propagator();
    if (_item->_httpErrorCode == 405) {
        if (_replaceExisting && _deleteOutcome.error != QNetworkReply::NoError
            && _deleteOutcome.error != QNetworkReply::ContentNotFoundError) {
            // Whatever the server holds there was not removed: it is not the new folder.
            qCWarning(lcPropagateRemoteMkdir)
                << "Could not replace" << LoggablePath::of(jobPath) << _deleteOutcome.errorString;
            _item->_httpErrorCode = _deleteOutcome.httpStatus;
            const auto status = itemStatusForNetworkError(
                _deleteOutcome.error, _deleteOutcome.httpStatus, &p->_anotherSyncNeeded, {});
            done(status, _deleteOutcome.errorString, errorCategoryFromNetworkError(_deleteOutcome.error));
            return;
        }
        qCDebug(lcPropagateRemoteMkdir) << "Folder" << LoggablePath::of(jobPath) << "already exists.";
        _item->_errorString.clear();
    } else if (error != QNetworkReply::NoError) {
        const auto status = itemStatusForNetworkError(error, _item->_httpErrorCode, &p->_anotherSyncNeeded, {});
        done(status, _item->_errorString, errorCategoryFromNetworkError(error));
        return;
    } else if (_item->_httpErrorCode != 201) {
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 201, but received \"%1 %2\".")
                .arg(_item->_httpErrorCode)
                .arg(reasonPhrase),
            ErrorCategory::GenericError);
        return;
    }

    p->_activeJobList.append(this);
    auto *propfind = new PropfindJob(p->account(), jobPath, this);
    propfind->setProperties({ QByteArray(DavNamespace::Pl) + ":share-types",
        QByteArray(DavNamespace::Pl) + ":permissions", QByteArray(DavNamespace::Cv) + ":is-mount-root" });
    _job = propfind;
    connect(propfind, &PropfindJob::result, this, &PropagateRemoteMkdir::propfindResult);
    connect(propfind, &PropfindJob::finishedWithError, this, [this, propfind](QNetworkReply *reply) {
        propagator()->_activeJobList.removeOne(this);
        qCWarning(lcPropagateRemoteMkdir) << "Could not read the properties of" << _item->loggablePath();
        qCWarning(lcPropagateRemoteMkdir) << propfind->errorString();
        done(SyncFileItem::NormalError, QString(),
            reply ? errorCategoryFromNetworkError(reply->error()) : ErrorCategory::GenericError);
    });
    propfind->start();
}

void PropagateRemoteMkdir::propfindResult(const QVariantMap &result)
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);

    // A server without permissions reports the property as not found, which the map holds as an
    // empty text: the set stays null, which grants all. Read as letters, the missing value would
    // grant nothing and make the new folder read-only here.
    const QString letters = result.value(QStringLiteral("permissions")).toString();
    if (!letters.isEmpty()) {
        _item->_remotePerm = RemotePermissions::fromServerString(letters,
            p->account()->serverHasMountRootProperty() ? RemotePermissions::UseMountRootProperty
                                                       : RemotePermissions::IgnoreMountRootProperty,
            result);
    }
    _item->_sharedByMe = !result.value(QStringLiteral("share-types")).toString().isEmpty();
    _item->_isShared = _item->_remotePerm.hasPermission(RemotePermissions::IsShared) || _item->_sharedByMe;
    _item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();

    if (!_encryptedUpload && !_item->isEncrypted()) {
        success();
        return;
    }
    // A folder inside an encrypted tree is itself an encrypted folder with metadata of its own.
    p->_activeJobList.append(this);
    const QString jobPath = _job ? _job->path() : p->fullRemotePath(_item->_file);
    auto *job = new EncryptFolderJob(
        p->account(), p->_journal, jobPath.mid(1), _item->_file, p->remotePath(), _item->_fileId, p, _item, this);
    connect(job, &EncryptFolderJob::finished, this, &PropagateRemoteMkdir::slotEncryptFolderFinished);
    job->start();
}

void PropagateRemoteMkdir::slotEncryptFolderFinished(
    int status, EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus)
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (status != EncryptFolderJob::Success) {
        // The folder exists on the server but is not encrypted; without a record the next run
        // takes it up again.
        done(SyncFileItem::FatalError, tr("Failed to encrypt a folder %1").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }
    qCDebug(lcPropagateRemoteMkdir) << "Success making the new folder encrypted";
    _item->_e2eEncryptionStatus = encryptionStatus;
    _item->_e2eEncryptionStatusRemote = encryptionStatus;
    _item->_e2eCertificateFingerprint = p->account()->encryptionCertificateFingerprint();
    if (_item->isEncrypted()) {
        _item->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromEndToEndEncryptionApiVersion(
            p->account()->capabilities().clientSideEncryptionVersion());
    }
    success();
}

void PropagateRemoteMkdir::success()
{
    // No ETag: the next discovery must list the folder's contents.
    SyncFileItem itemCopy = *_item;
    itemCopy._etag.clear();

    const auto result = propagator()->updateMetadata(itemCopy, Vfs::AllMetadata);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database: %1").arg(result.error()),
            ErrorCategory::GenericError);
        return;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::FatalError, tr("The file %1 is currently in use").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

void PropagateRemoteMkdir::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply())
        _job->reply()->abort();
    if (abortType == AbortType::Asynchronous)
        Q_EMIT abortFinished();
}

} // namespace TLN
