/*
 * Turns each operation of the encryption API into one HTTP exchange: a start() method builds the
 * request, passes it to sendRequest() and then calls AbstractNetworkJob::start(), and finished()
 * turns the status into signals. The three key jobs share one form sender and one reply handler,
 * and the two metadata uploads share another pair. Lock and unlock jobs are tied together by the
 * folder's journal row and by the account's mark that the lock is held here: a granted lock sets
 * them, and the end of an unlock clears them. Setters for form values, counter and roll-back have
 * to be called before start(), because the request is built from the fields at that moment.
 */
#include "clientsideencryptionjobs.h"

#include "account.h"
#include "capabilities.h"
#include "clientsideencryption.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "encryptionhelper.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>

// The key jobs log under their own categories, which category() hands to the shared code; the
// folder jobs use this one. With QtInfoMsg as the default threshold, qCDebug lines stay silent
// unless logging rules enable them.
Q_LOGGING_CATEGORY(lcCseJob, "corvath.sync.networkjob.clientsideencrypt", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSignPublicKeyApiJob, "corvath.sync.networkjob.sendcsr", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStorePrivateKeyApiJob, "corvath.sync.networkjob.storeprivatekey", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStorePublicKeyApiJob, "corvath.sync.networkjob.storepublickey", QtInfoMsg)

namespace TLN {

namespace {

/// Every byte other than the unreserved URL characters as %XX, so that "+", "/" and "=" of
/// Base64 text reach the server unchanged.
QByteArray percentEncoded(const QByteArray &value)
{
    // For example, "a+b/c==" becomes "a%2Bb%2Fc%3D%3D"; letters, digits, "-", ".", "_" and "~"
    // stay as they are.
    return value.toPercentEncoding();
}

// The requests of all jobs here start from this one, so the header needs setting in a single
// place.
QNetworkRequest ocsRequest()
{
    QNetworkRequest request;
    request.setRawHeader("OCS-APIREQUEST", "true");
    return request;
}

// The key, lock and metadata-fetch jobs parse the reply body as JSON and so depend on this item.
// Flag, unlock and metadata-delete requests leave it out, as they only log the body.
QUrlQuery formatJson()
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    return query;
}

bool isVersion2(const AccountPtr &account)
{
    // The server's advertised version decides where an upload puts the lock token and whether the
    // signature and counter headers are used. A version of 1.2 gives false, 2.0 and 2.1 give true.
    return account->capabilities().clientSideEncryptionVersion() >= 2.0;
}

QString folderPath(const AccountPtr &account, const char *what, const QByteArray &fileId)
{
    // No separator is inserted, so the middle part has to bring its own trailing slash: "lock/"
    // with id "42" ends in "lock/42".
    return e2eeBaseUrl(account) + QLatin1String(what) + QString::fromUtf8(fileId);
}

} // namespace

// Replaces the whole body instead of appending, so a job carries exactly one field and a second
// call overwrites the first. Only the value is encoded; the field name goes in as given. For
// example, "csr" with "a+b=" gives "csr=a%2Bb%3D".
void KeyApiJob::setForm(const char *field, const QByteArray &value)
{
    _formBody = QByteArray(field) + '=' + percentEncoded(value);
}

// Sends whatever setForm() left in the body, which is empty if no setter was called.
void KeyApiJob::sendForm(const QByteArray &verb, const char *contentType)
{
    QNetworkRequest request = ocsRequest();
    // A null content type means no such header is set here.
    if (contentType)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(contentType));
    const QUrl url = Utility::concatUrlPath(account()->url(), path(), formatJson());
    // The framework keeps its own copy, so that a redirect can send it again.
    sendRequest(verb, url, request, _formBody);
    AbstractNetworkJob::start();
}

// There is no separate error signal: jsonReceived is emitted for failures too, so a receiver has
// to look at the status before it uses the document.
bool KeyApiJob::finished()
{
    const int status = httpStatusOf(reply());
    const QLoggingCategory &jobCategory = category();
    // Success is normally silent. A job whose logEveryEnd() returns true, such as the CSR job, is
    // logged for status 200 as well.
    if (status != 200 || logEveryEnd())
        qCInfo(jobCategory) << endedText() << path() << errorString() << status;
    // A body that is empty or not valid JSON yields a null document, which is still handed on.
    const QJsonDocument json = QJsonDocument::fromJson(reply()->readAll());
    Q_EMIT jsonReceived(json, status);
    return true;
}

SignPublicKeyApiJob::SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : KeyApiJob(account, path, parent)
{ }

void SignPublicKeyApiJob::setCsr(const QByteArray &csr)
{
    setForm("csr", csr);
}

const QLoggingCategory &SignPublicKeyApiJob::category() const
{
    return lcSignPublicKeyApiJob();
}

void SignPublicKeyApiJob::start()
{
    qCDebug(lcSignPublicKeyApiJob) << "Sending the CSR";
    sendForm("POST", "application/x-www-form-urlencoded");
}

StorePublicKeyApiJob::StorePublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : KeyApiJob(account, path, parent)
{ }

void StorePublicKeyApiJob::setPublicKey(const QByteArray &publicKey)
{
    setForm("publicKey", publicKey);
}

const QLoggingCategory &StorePublicKeyApiJob::category() const
{
    return lcStorePublicKeyApiJob();
}

void StorePublicKeyApiJob::start()
{
    qCDebug(lcStorePublicKeyApiJob) << "Sending the public key";
    sendForm("PUT", "application/x-www-form-urlencoded");
}

StorePrivateKeyApiJob::StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : KeyApiJob(account, path, parent)
{ }

void StorePrivateKeyApiJob::setPrivateKey(const QByteArray &privateKey)
{
    setForm("privateKey", privateKey);
}

const QLoggingCategory &StorePrivateKeyApiJob::category() const
{
    return lcStorePrivateKeyApiJob();
}

void StorePrivateKeyApiJob::start()
{
    qCDebug(lcStorePrivateKeyApiJob) << "Sending the private key";
    // The null content type makes sendForm() skip the header, unlike in the two sibling jobs; the
    // body is form-encoded all the same.
    sendForm("POST", nullptr);
}

SetEncryptionFlagApiJob::SetEncryptionFlagApiJob(
    const AccountPtr &account, const QByteArray &fileId, FlagAction flagAction, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "encrypted/", fileId), parent)
    , _fileId(fileId)
    , _flagAction(flagAction)
{ }

void SetEncryptionFlagApiJob::start()
{
    const QUrl url = Utility::concatUrlPath(account()->url(), path());
    qCInfo(lcCseJob) << "marking the file with id" << _fileId << "as"
                     << (_flagAction == Set ? "encrypted" : "non-encrypted") << ".";
    // The URL is the same for both actions, so the verb alone carries the new state.
    sendRequest(_flagAction == Set ? "PUT" : "DELETE", url, ocsRequest());
    AbstractNetworkJob::start();
}

bool SetEncryptionFlagApiJob::finished()
{
    const int status = httpStatusOf(reply());
    // Read before the status is checked, so that the server's text is logged for success and
    // failure alike. Reading drains the reply, so a later readAll() would return nothing.
    qCInfo(lcCseJob) << "Encryption Flag Return" << reply()->readAll();
    if (status == 200) {
        Q_EMIT success(_fileId);
    } else {
        qCInfo(lcCseJob) << "Setting the encrypted flag failed with" << path() << errorString() << status;
        Q_EMIT error(_fileId, status, errorString());
    }
    return true;
}

LockEncryptFolderApiJob::LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &certificateSha256Fingerprint, SyncJournalDb *journalDb, const QSslKey publicKey, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "lock/", fileId), parent)
    , _fileId(fileId)
    , _certificateSha256Fingerprint(certificateSha256Fingerprint)
    , _journalDb(journalDb)
{
    Q_UNUSED(publicKey); // the job asks the account's encryption state when it needs the key
}

// Sends the lock request at once when no earlier token is stored. Otherwise the old lock is dealt
// with first, and this job's own request waits for the outcome or is not sent at all.
void LockEncryptFolderApiJob::start()
{
    // A missing journal counts as having no stored token, so locking also works without one.
    const QByteArray storedToken = _journalDb ? _journalDb->e2EeLockedFolder(_fileId) : QByteArray();
    if (storedToken.isEmpty()) {
        sendLockRequest();
        return;
    }

    qCInfo(lcCseJob) << "lock folder started for:" << path() << " for fileId: " << _fileId
                     << " but we need to first lift the previous lock";
    ClientSideEncryption *e2e = account()->e2e();
    if (!e2e->canDecrypt()) {
        // Without the keys the stored token cannot be read yet; dropping it would leave the old
        // lock in place until it times out. A later attempt with the keys lifts it.
        qCWarning(lcCseJob) << "the keys are not loaded; the stored lock of" << _fileId << "waits for them";
        // Code 0 stands for "no answer from the server", as it does for network failures. No
        // request was sent, so finished() will not run and the job has to schedule its own
        // deletion.
        Q_EMIT error(_fileId, 0, tr("The end-to-end encryption keys are not loaded yet."));
        deleteLater();
        return;
    }
    const auto decrypted = EncryptionHelper::decryptStringAsymmetric(
        e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, storedToken);
    if (!decrypted) {
        // A token nobody can read any more would block every later lock of the folder.
        qCWarning(lcCseJob) << "decrypt failed; dropping the stored lock of" << _fileId << "and locking anew";
        // The journal pointer needs no check here, because a non-empty token can only have come
        // from it.
        _journalDb->deleteE2EeLockedFolder(_fileId);
        sendLockRequest();
        return;
    }

    // The unlock job gets the same journal and removes the folder's row itself before it emits
    // success or a non-zero error. By the time either handler below runs, the stale row is gone
    // and cannot clash with the one the new lock writes. Being a child of this job, it cannot
    // outlive it.
    auto unlockJob = new UnlockEncryptFolderApiJob(
        account(), _fileId, QByteArray::fromBase64(*decrypted), _journalDb.data(), this);
    // Sends "abort=true", so that the server discards changes left half done under the old lock.
    // It has to be set before start(), which builds the query.
    unlockJob->setShouldRollbackMetadataChanges(true);
    connect(unlockJob, &UnlockEncryptFolderApiJob::success, this, [this] { sendLockRequest(); });
    connect(unlockJob, &UnlockEncryptFolderApiJob::error, this,
        [this](const QByteArray &, int httpReturnCode, const QString &errorMessage) {
            // For example, a 404 leads straight to a new lock request, while 0 keeps the row,
            // reports the error and ends this job.
            if (httpReturnCode != 0) {
                // The server answered: the old lock is gone (or was never there), the row too.
                sendLockRequest();
                return;
            }
            // No answer: trying again at once would loop; the caller decides when to retry.
            qCWarning(lcCseJob) << "could not lift the previous lock of" << _fileId << errorMessage;
            Q_EMIT error(_fileId, 0, errorMessage);
            deleteLater();
        });
    // Started only after both handlers are connected, so that no outcome is missed.
    unlockJob->start();
}

// The paths of start() that go ahead all end here, either directly or from the unlock handlers.
// From this point on, finished() reports the result.
void LockEncryptFolderApiJob::sendLockRequest()
{
    QNetworkRequest request = ocsRequest();
    // A counter of 0 is the initial value and means that none was set, so the header is left out.
    // Servers below version 2 do not get it either.
    if (isVersion2(account()) && _counter > 0)
        request.setRawHeader("X-CV-E2EE-COUNTER", QByteArray::number(_counter));
    const QUrl url = Utility::concatUrlPath(account()->url(), path(), formatJson());
    qCInfo(lcCseJob) << "locking the folder with id" << _fileId << "as encrypted";
    sendRequest("POST", url, request);
    AbstractNetworkJob::start();
    qCInfo(lcCseJob) << "lock folder started for:" << path() << " for fileId: " << _fileId;
}

// Reports the lock as taken only for status 200. The token handed out with success is the one
// needed later for metadata changes and for the unlock.
bool LockEncryptFolderApiJob::finished()
{
    const int status = httpStatusOf(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error locking file" << path() << errorString() << status;
        Q_EMIT error(_fileId, status, errorString());
        qCInfo(lcCseJob) << "lock folder finished with code" << status << " for:" << path()
                         << " for fileId: " << _fileId;
        return true;
    }

    const QJsonDocument json = QJsonDocument::fromJson(reply()->readAll());
    // Reads "abc" from {"ocs":{"data":{"e2e-token":"abc"}}}. A missing level becomes an empty
    // object in Qt, so the chain needs no checks in between and ends in an empty token.
    const QByteArray token = json.object()
                                 .value(QStringLiteral("ocs"))
                                 .toObject()
                                 .value(QStringLiteral("data"))
                                 .toObject()
                                 .value(QStringLiteral("e2e-token"))
                                 .toString()
                                 .toUtf8();
    qCInfo(lcCseJob) << "lock folder finished with code" << status << " for:" << path() << " for fileId: " << _fileId;

    // Set before the key checks, because the lock is held whether or not its token can be
    // recorded. The unlock job clears the mark.
    account()->setE2eeLockHeldHere(_fileId, true);
    ClientSideEncryption *e2e = account()->e2e();
    // Without a public key the token cannot be encrypted, so it is not written to the journal, and
    // a later run finds nothing to lift.
    if (e2e->getPublicKey().isNull()) {
        Q_EMIT success(_fileId, token);
        return true;
    }
    // Only the encrypted form goes into the journal; start() decrypts it when a later run finds
    // the row.
    const auto encrypted
        = EncryptionHelper::encryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, token);
    if (!encrypted) {
        // The lock is held all the same; only an interrupted run could not lift it later.
        qCWarning(lcCseJob) << "could not encrypt the lock token of" << _fileId << "; it is not recorded";
    } else if (_journalDb) {
        // The pointer is tested because the journal may have been destroyed while the request was
        // under way. The row is written before success is emitted, so it exists once the caller
        // begins its work.
        _journalDb->setE2EeLockedFolder(_fileId, *encrypted);
    }
    Q_EMIT success(_fileId, token);
    return true;
}

UnlockEncryptFolderApiJob::UnlockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &token, SyncJournalDb *journalDb, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "lock/", fileId), parent)
    , _fileId(fileId)
    , _token(token)
    , _journalDb(journalDb)
{ }

void UnlockEncryptFolderApiJob::setShouldRollbackMetadataChanges(bool shouldRollbackMetadataChanges)
{
    _shouldRollbackMetadataChanges = shouldRollbackMetadataChanges;
}

// Uses the same path as the lock request; the DELETE verb and the token make it a release. The
// token travels in a header for every server version, unlike in the metadata uploads.
void UnlockEncryptFolderApiJob::start()
{
    QNetworkRequest request = ocsRequest();
    request.setRawHeader("e2e-token", _token);
    QUrlQuery query;
    if (_shouldRollbackMetadataChanges)
        query.addQueryItem(QStringLiteral("abort"), QStringLiteral("true"));
    const QUrl url = Utility::concatUrlPath(account()->url(), path(), query);
    qCInfo(lcCseJob) << "Starting the request to unlock.";
    sendRequest("DELETE", url, request);
    AbstractNetworkJob::start();
    qCInfo(lcCseJob) << "unlock folder started for:" << path() << " for fileId: " << _fileId;
}

// Updates the journal and the account first and only then emits, so receivers see the final state.
// The account's mark is cleared even when no answer came, although the row is kept in that case.
bool UnlockEncryptFolderApiJob::finished()
{
    const int status = httpStatusOf(reply());
    qCInfo(lcCseJob) << "unlock folder finished with code" << status << " for:" << path() << " for fileId: " << _fileId;
    // Any status other than 0 counts as an answer, so a 404 or 500 removes the row just as a 200
    // does.
    if (status != 0 && _journalDb)
        _journalDb->deleteE2EeLockedFolder(_fileId);
    // Without an answer the stored token stays, and a later run lifts the lock.
    account()->setE2eeLockHeldHere(_fileId, false);
    // Emitted for both outcomes and ahead of success or error, so a receiver that needs the result
    // has to wait for one of those.
    Q_EMIT done();
    if (status == 200) {
        Q_EMIT success(_fileId);
    } else {
        qCInfo(lcCseJob) << "error unlocking file" << path() << errorString() << status;
        qCInfo(lcCseJob) << "Full Error Log" << reply()->readAll();
        Q_EMIT error(_fileId, status, errorString());
    }
    return true;
}

GetMetadataApiJob::GetMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "meta-data/", fileId), parent)
    , _fileId(fileId)
{
    // Set in the constructor, so the limit is in place before start() sends anything.
    setMaxReplySize(SmallReplyLimit);
}

void GetMetadataApiJob::start()
{
    const QUrl url = Utility::concatUrlPath(account()->url(), path(), formatJson());
    qCInfo(lcCseJob) << "Requesting the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest("GET", url, ocsRequest());
    AbstractNetworkJob::start();
}

// Emits either error or jsonReceived, never both. Here jsonReceived always carries 200, unlike the
// key jobs' signal of the same name.
bool GetMetadataApiJob::finished()
{
    const int status = httpStatusOf(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error requesting the metadata" << path() << errorString() << status;
        Q_EMIT error(_fileId, status);
        return true;
    }
    // Stored before jsonReceived is emitted, so a receiver can call signature() from its slot. It
    // stays empty below version 2 or when the server sends no such header.
    if (isVersion2(account()))
        _signature = reply()->rawHeader("X-CV-E2EE-SIGNATURE");
    const QJsonDocument json = QJsonDocument::fromJson(reply()->readAll());
    qCInfo(lcCseJob) << "metadata received for file id" << _fileId << json.toJson(QJsonDocument::Compact);
    Q_EMIT jsonReceived(json, status);
    return true;
}

MetadataUploadApiJob::MetadataUploadApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &b64Metadata, const QByteArray &token, const QByteArray &signature, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "meta-data/", fileId), parent)
    , _fileId(fileId)
    , _b64Metadata(b64Metadata)
    , _token(token)
    , _signature(signature)
{ }

// Common path of the store and update jobs, which differ only in the verb, the log text and the
// warning about an empty signature.
void MetadataUploadApiJob::send(const QByteArray &verb, const char *startText, bool warnOnEmptySignature)
{
    QNetworkRequest request = ocsRequest();
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QUrlQuery query = formatJson();
    // From version 2 the lock token goes into a header, together with the signature if there is
    // one. Below that it becomes a query item, as in "?format=json&e2e-token=abc", and the
    // signature is not sent.
    if (isVersion2(account())) {
        request.setRawHeader("e2e-token", _token);
        if (!_signature.isEmpty())
            request.setRawHeader("X-CV-E2EE-SIGNATURE", _signature);
        else if (warnOnEmptySignature)
            qCWarning(lcCseJob) << "empty signature for" << _fileId;
    } else {
        query.addQueryItem(QStringLiteral("e2e-token"), QString::fromUtf8(_token));
    }
    const QUrl url = Utility::concatUrlPath(account()->url(), path(), query);
    // Both verbs send the same strict encoding: a decoded "+" would reach the server as a space.
    _body = QByteArrayLiteral("metaData=") + percentEncoded(_b64Metadata);
    qCInfo(lcCseJob) << startText << _fileId << "as encrypted";
    sendRequest(verb, url, request, _body);
    AbstractNetworkJob::start();
}

// Handles both uploads; failureText() supplies the wording of the derived job. The reply body is
// not read, so the status alone decides.
bool MetadataUploadApiJob::finished()
{
    const int status = httpStatusOf(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << failureText() << path() << errorString() << status;
        Q_EMIT error(_fileId, status);
        return true;
    }
    qCInfo(lcCseJob) << "Metadata submitted to the server successfully";
    Q_EMIT success(_fileId);
    return true;
}

// Takes the token before the metadata, while the base class and the update job take the metadata
// first. Both are QByteArray, so the compiler would not notice a swap at a call site.
StoreMetaDataApiJob::StoreMetaDataApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &token,
    const QByteArray &b64Metadata, const QByteArray &signature, QObject *parent)
    : MetadataUploadApiJob(account, fileId, b64Metadata, token, signature, parent)
{ }

void StoreMetaDataApiJob::start()
{
    send("POST", "sending the metadata for the fileId", true);
}

UpdateMetadataApiJob::UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &b64Metadata, const QByteArray &lockedToken, const QByteArray &signature, QObject *parent)
    : MetadataUploadApiJob(account, fileId, b64Metadata, lockedToken, signature, parent)
{ }

void UpdateMetadataApiJob::start()
{
    // An empty signature passes without a warning here, whereas the store job logs one.
    send("PUT", "updating the metadata for the fileId", false);
}

DeleteMetadataApiJob::DeleteMetadataApiJob(
    const AccountPtr &account, const QByteArray &fileId, const QByteArray &token, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "meta-data/", fileId), parent)
    , _fileId(fileId)
    , _token(token)
{ }

// Needs the token of a lock taken beforehand and sends it as a header whatever the server version.
void DeleteMetadataApiJob::start()
{
    QNetworkRequest request = ocsRequest();
    request.setRawHeader("e2e-token", _token);
    const QUrl url = Utility::concatUrlPath(account()->url(), path());
    qCInfo(lcCseJob) << "Starting the request to remove the metadata.";
    sendRequest("DELETE", url, request);
    AbstractNetworkJob::start();
}

bool DeleteMetadataApiJob::finished()
{
    const int status = httpStatusOf(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error removing metadata for" << path() << errorString() << status;
        // The body is read only on failure, for the log; receivers get just the id and the status.
        qCInfo(lcCseJob) << "Full Error Log" << reply()->readAll();
        Q_EMIT error(_fileId, status);
        return true;
    }
    Q_EMIT success(_fileId);
    return true;
}

} // namespace TLN
