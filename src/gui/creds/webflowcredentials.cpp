/*
 * Holds a user name, an app password and an optional client certificate, puts them on the
 * account's requests and keeps them in the keychain. Reading and writing are chains of keychain
 * jobs in the same order: client certificate, client key, CA certificates one by one, then the
 * password, each step started by the end of the one before. A missing certificate or key does not
 * break a chain. When the server refuses the password, a login window asks for a new one, which is
 * then persisted. _ready tells that a password is held, _credentialsValid whether a challenge may
 * be answered with it.
 */
#include "webflowcredentials.h"

#include "account.h"
#include "checkserverjob.h"
#include "creds/httpcredentials.h"
#include "creds/keychainchunk.h"
#include "creds/webflowcredentialsdialog.h"
#include "pelliongui.h"
#include "theme.h"
#include "wizard/webenginesandbox.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>

#include <qt6keychain/keychain.h>

Q_LOGGING_CATEGORY(lcWebFlowCredentials, "corvath.sync.credentials.webflow", QtInfoMsg)

namespace TLN {

namespace {
// The user name is an account setting; the others are endings of keychain keys. For user ann the
// first CA certificate gets the key ann_clientCaCertificatePEM0. Reading, writing and deleting
// share them, so a changed ending would leave stored entries unfound.
const QString userC = QStringLiteral("user");
const QString clientCertificatePEMC = QStringLiteral("_clientCertificatePEM");
const QString clientKeyPEMC = QStringLiteral("_clientKeyPEM");
const QString clientCaCertificatePEMC = QStringLiteral("_clientCaCertificatePEM");

// Makes a job that the caller still has to connect and start. With the insecure fallback off, the
// job fails when no keychain is available instead of storing the secret in plain text.
template<typename KeychainJob> KeychainJob *newPasswordJob(const QString &key)
{
    auto job = new KeychainJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}
/// Deletes a chunked entry. The job names its entries from the account while it runs, so it
/// keeps the account alive until it is done, and deletes itself then.
void startDelete(const AccountPtr &account, const QString &key, bool olderForm)
{
    auto job = new KeychainChunk::DeleteJob(account.data(), key, olderForm);
    QObject::connect(job, &KeychainChunk::DeleteJob::finished, job, [account](KeychainChunk::DeleteJob *) {});
    job->start();
}
} // namespace

// Runs one step of a chain: when the job ends, done is called with it and starts the next step. If
// the credentials are deleted meanwhile, the chain stops there.
template<typename Job> void WebFlowCredentials::startChunkJob(Job *job, void (WebFlowCredentials::*done)(Job *))
{
    // The chunk job names its entries from the account while it runs: the account stays alive
    // until the job is done. The job deletes itself; the credentials only listen while they live.
    const AccountPtr keep = _account->sharedFromThis();
    connect(job, &Job::finished, this, [this, keep, done](Job *finished) { (this->*done)(finished); });
    job->start();
}

// The access manager

WebFlowCredentialsAccessManager::WebFlowCredentialsAccessManager(const WebFlowCredentials *cred, QObject *parent)
    : AccessManager(parent)
    , _cred(cred)
{ }

QNetworkReply *WebFlowCredentialsAccessManager::createRequest(
    Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest req(request);
    // The secrets are the account's: another origin (a redirect target, a link in a reply) gets
    // neither the password nor the client certificate.
    const bool ownServer = authorizedOrigin().isEmpty() || isSameOrigin(authorizedOrigin(), req.url());

    // The attribute holds back the password only. The client certificate below is still set, since
    // a server that demands one would refuse the connection itself.
    if (ownServer && !req.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool() && _cred
        && !_cred->_password.isEmpty()) {
        // For user ann and password pw, the text ann:pw becomes YW5uOnB3. slotAuthentication()
        // builds the same string to recognise a request that carried these credentials, so both
        // must be changed together.
        const QByteArray credHash = QByteArray(_cred->_user.toUtf8() + ':' + _cred->_password.toUtf8()).toBase64();
        req.setRawHeader("Authorization", "Basic " + credHash);
    }

    if (ownServer && _cred && !_cred->_clientSslKey.isNull() && !_cred->_clientSslCertificate.isNull()) {
        QSslConfiguration sslConfiguration = req.sslConfiguration();
        sslConfiguration.setLocalCertificate(_cred->_clientSslCertificate);
        sslConfiguration.setPrivateKey(_cred->_clientSslKey);
        // setCaCertificates() replaces the whole list, so the system's certificates go in first;
        // with the account's own alone, a server with a public certificate would fail.
        QList<QSslCertificate> caCertificates = QSslConfiguration::systemCaCertificates();
        caCertificates.append(_cred->_clientSslCaCertificates);
        sslConfiguration.setCaCertificates(caCertificates);
        req.setSslConfiguration(sslConfiguration);
    }

    return AccessManager::createRequest(op, req, outgoingData);
}

// The credentials

WebFlowCredentials::WebFlowCredentials() = default;

// Credentials from a finished login are ready from the start, so fetchFromKeychain() reports them
// without reading the keychain.
WebFlowCredentials::WebFlowCredentials(const QString &user, const QString &password, const QSslCertificate &certificate,
    const QSslKey &key, const QList<QSslCertificate> &caCertificates)
    : _user(user)
    , _password(password)
    , _clientSslCertificate(certificate)
    , _clientSslKey(key)
    , _clientSslCaCertificates(caCertificates)
    , _ready(true)
    , _credentialsValid(true)
{ }

WebFlowCredentials::~WebFlowCredentials()
{
    // A re-login window has no parent; it must not outlive the account it asks for. An account
    // that ends after the application has no window left to delete.
    if (QCoreApplication::instance())
        delete _askDialog;
}

QString WebFlowCredentials::authType() const
{
    return QStringLiteral("webflow");
}

QString WebFlowCredentials::user() const
{
    return _user;
}

QString WebFlowCredentials::password() const
{
    return _password;
}

bool WebFlowCredentials::ready() const
{
    return _ready;
}

void WebFlowCredentials::setAccount(Account *account)
{
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty()) {
        readUserSetting();
    } else if (_account && _account->credentialSetting(userC).toString().isEmpty()) {
        // Credentials made from a finished login know their user before the account was ever
        // saved: the account learns it now, or the next read of the setting would lose it.
        _account->setCredentialSetting(userC, _user);
    }
}

// Takes the user from the account's setting, even if that is empty; without an account the name
// held so far stays.
QString WebFlowCredentials::readUserSetting()
{
    if (_account)
        _user = _account->credentialSetting(userC).toString();
    return _user;
}

QNetworkAccessManager *WebFlowCredentials::createQNAM() const
{
    qCInfo(lcWebFlowCredentials) << "Get QNAM";
    // Made without a parent, so the caller has to own it. The casts are needed because this method
    // is const while the two slots change _credentialsValid.
    auto qnam = new WebFlowCredentialsAccessManager(this);
    connect(qnam, &QNetworkAccessManager::authenticationRequired, const_cast<WebFlowCredentials *>(this),
        &WebFlowCredentials::slotAuthentication);
    connect(qnam, &QNetworkAccessManager::finished, const_cast<WebFlowCredentials *>(this),
        &WebFlowCredentials::slotFinished);
    return qnam;
}

bool WebFlowCredentials::isAccountOrigin(const QUrl &url) const
{
    return _account && AccessManager::isSameOrigin(_account->url(), url);
}

// Answers a login challenge once, then not again until the flag is renewed. An answer clears
// _credentialsValid, so if the server refuses it and asks again, the authenticator stays untouched
// and the request ends with the error that stillValid() looks for. A successful request, a new
// login or a password read from the keychain sets the flag again.
void WebFlowCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    if (!_ready || !_credentialsValid)
        return;
    if (!isAccountOrigin(reply->url())) {
        qCWarning(lcWebFlowCredentials) << "Not answering an authentication challenge of" << reply->url().host()
                                        << "outside the account";
        return;
    }
    // The request carried these very credentials already: answering would only send the
    // refused password once more.
    const QByteArray sent = reply->request().rawHeader("Authorization");
    if (!sent.isEmpty() && sent == "Basic " + QByteArray(_user.toUtf8() + ':' + _password.toUtf8()).toBase64()) {
        qCInfo(lcWebFlowCredentials) << "The server refused the credentials the request carried";
        _credentialsValid = false;
        return;
    }
    qCDebug(lcWebFlowCredentials) << "Requires authentication";
    authenticator->setUser(_user);
    authenticator->setPassword(_password);
    _credentialsValid = false;
}

void WebFlowCredentials::slotFinished(QNetworkReply *reply)
{
    qCDebug(lcWebFlowCredentials) << "request finished";
    if (reply->error() == QNetworkReply::NoError) {
        _credentialsValid = true;
        if (_account)
            _account->writeAppPasswordOnce(_password);
    }
}

// Only an authentication error counts as refused credentials. A timeout or a server error is
// logged and still gives true, so a network failure does not look like a wrong password.
bool WebFlowCredentials::stillValid(QNetworkReply *reply)
{
    if (reply->error() != QNetworkReply::NoError)
        qCWarning(lcWebFlowCredentials) << reply->error() << reply->errorString();
    return reply->error() != QNetworkReply::AuthenticationRequiredError;
}

void WebFlowCredentials::askFromUser()
{
    if (!_account)
        return;
    // One question at a time: a second refusal while the window is open asks nothing new.
    if (_askDialog) {
        PellionGui::raiseDialog(_askDialog);
        return;
    }
    // After the turn of the event loop in which invalidateToken() drops the account's
    // connections: probes sent before that would be cut off with them and hang until they time out.
    QTimer::singleShot(0, this, &WebFlowCredentials::askFromUserAsync);
    qCDebug(lcWebFlowCredentials) << "User needs to reauth!";
}

void WebFlowCredentials::askFromUserAsync()
{
    // Tested again here and when the probe answers, because the account can go or a window can
    // open while the event loop runs in between.
    if (!_account || _askDialog)
        return;
    auto job = new DetermineAuthTypeJob(_account->sharedFromThis(), this);
    connect(job, &DetermineAuthTypeJob::authType, this, [this](DetermineAuthTypeJob::AuthType type) {
        if (!_account || _askDialog)
            return;
        // Run as root the web engine has no sandbox and must show no server page: the browser logs in.
        const bool useFlow2 = type != DetermineAuthTypeJob::WebViewFlow || WebEngineSandbox::turnedOffForRoot();
        _askDialog = new WebFlowCredentialsDialog(_account, useFlow2);
        // The slots for success and cancellation delete the window themselves with deleteLater(),
        // so closing must not delete it as well.
        _askDialog->setAttribute(Qt::WA_DeleteOnClose, false);
        if (!useFlow2) {
            // The login path is appended to the account's own: a server under /cloud gets
            // /cloud/index.php/login/flow.
            QUrl url = _account->url();
            url.setPath(url.path() + QStringLiteral("/index.php/login/flow"));
            _askDialog->setLoginUrl(url);
        }
        _askDialog->setInfoText(tr("You have been logged out of your account %1 at %2. Please login again.")
                                    .arg(_account->prettyName(), _account->url().toDisplayString()));
        _askDialog->show();
        connect(_askDialog, &WebFlowCredentialsDialog::urlCatched, this,
            &WebFlowCredentials::slotAskFromUserCredentialsProvided);
        connect(_askDialog, &WebFlowCredentialsDialog::onClose, this, &WebFlowCredentials::slotAskFromUserCancelled);
    });
    job->start();
}

// The new login is in place before persist() and asked(), so receivers of asked() can use it at
// once, while the keychain writes finish later. The account keeps its URL whatever host is passed.
void WebFlowCredentials::slotAskFromUserCredentialsProvided(
    const QString &user, const QString &pass, const QString &host)
{
    Q_UNUSED(host);
    qCInfo(lcWebFlowCredentials) << "Obtained a new password";
    _user = user;
    _password = pass;
    _ready = true;
    _credentialsValid = true;
    persist();
    Q_EMIT asked();
    if (auto dialog = _askDialog) {
        _askDialog = nullptr;
        // Closing now is no cancellation any more.
        disconnect(dialog, &WebFlowCredentialsDialog::onClose, this, &WebFlowCredentials::slotAskFromUserCancelled);
        dialog->close();
        dialog->deleteLater();
    }
}

// Ends the question with the old state: the password and _ready are not touched, so asked() alone
// does not mean that there is a new login.
void WebFlowCredentials::slotAskFromUserCancelled()
{
    qCDebug(lcWebFlowCredentials) << "User cancelled reauth!";
    Q_EMIT asked();
    if (_askDialog) {
        _askDialog->deleteLater();
        _askDialog = nullptr;
    }
}

// Reading

void WebFlowCredentials::fetchFromKeychain()
{
    _wasFetched = true;
    readUserSetting();
    // Credentials that are ready are not read again, and fetched() comes before this call returns;
    // otherwise it comes later, from slotReadPasswordJobDone().
    if (_ready) {
        Q_EMIT fetched();
        return;
    }
    qCInfo(lcWebFlowCredentials) << "Fetch from keychain!";
    readKeychainEntries();
}

// Starts the reading chain. _keychainMigration selects the form of the entry names, and the chain
// can run twice: first with the current names, then with the older ones.
void WebFlowCredentials::readKeychainEntries()
{
    auto job = new KeychainChunk::ReadJob(_account, _user + clientCertificatePEMC, _keychainMigration);
    startChunkJob(job, &WebFlowCredentials::slotReadClientCertPEMJobDone);
}

void WebFlowCredentials::slotReadClientCertPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    // The certificate is optional: an error or an empty entry is passed over and the key is read
    // next. Of several certificates in the entry, the first counts.
    if (readJob && readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (!certificates.isEmpty())
            _clientSslCertificate = certificates.first();
    }
    auto job = new KeychainChunk::ReadJob(_account, _user + clientKeyPEMC, _keychainMigration);
    startChunkJob(job, &WebFlowCredentials::slotReadClientKeyPEMJobDone);
}

void WebFlowCredentials::slotReadClientKeyPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    if (readJob && readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        QByteArray clientKeyPEM = readJob->binaryData();
        // QSslKey has to be told the algorithm, which is not stored along with the key, so they
        // are tried in turn: an elliptic curve key gives null for Rsa and Dsa and loads on the
        // third try.
        for (const QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Dsa, QSsl::Ec }) {
            _clientSslKey = QSslKey(clientKeyPEM, algorithm, QSsl::Pem, QSsl::PrivateKey);
            if (!_clientSslKey.isNull())
                break;
        }
        if (_clientSslKey.isNull())
            qCWarning(lcWebFlowCredentials) << "Could not load SSL key into Qt!";
        clientKeyPEM.fill('\0');
        clientKeyPEM.clear();
    } else {
        qCWarning(lcWebFlowCredentials) << "Unable to read client key"
                                        << (readJob ? readJob->errorString() : QString());
    }
    // The size of this list is the number of the next slot to read, so it must start empty;
    // otherwise a second pass in the older form would skip slots.
    _clientSslCaCertificates.clear();
    readSingleClientCaCertPEM();
}

// With two stored certificates this reads slots 0 and 1, then finds slot 2 missing, which ends the
// list. The null job at the limit ends it the same way, without a read.
void WebFlowCredentials::readSingleClientCaCertPEM()
{
    if (_clientSslCaCertificates.size() >= MaxClientCaCerts) {
        qCWarning(lcWebFlowCredentials) << "Maximum client CA cert count exceeded while reading, ignoring after"
                                        << MaxClientCaCerts;
        slotReadClientCaCertsPEMJobDone(nullptr);
        return;
    }
    auto job = new KeychainChunk::ReadJob(_account,
        _user + clientCaCertificatePEMC + QString::number(_clientSslCaCertificates.size()), _keychainMigration);
    startChunkJob(job, &WebFlowCredentials::slotReadClientCaCertsPEMJobDone);
}

void WebFlowCredentials::slotReadClientCaCertsPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    if (readJob) {
        if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
            const QList<QSslCertificate> certificates = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
            if (!certificates.isEmpty()) {
                _clientSslCaCertificates.append(certificates.first());
                readSingleClientCaCertPEM();
                return;
            }
        }
        // A missing slot after at least one certificate is the normal end of the list and gets no
        // warning.
        if (readJob->error() != QKeychain::EntryNotFound || _clientSslCaCertificates.isEmpty())
            qCWarning(lcWebFlowCredentials)
                << "Unable to read client CA cert slot" << _clientSslCaCertificates.size() << readJob->errorString();
    }

    // The password is read last, so the certificate and key are loaded by the time fetched() goes
    // out. In the migration pass the key is built without the account id.
    const QString key = keychainKey(_account->url().toString(), _user, _keychainMigration ? QString() : _account->id());
    auto job = newPasswordJob<QKeychain::ReadPasswordJob>(key);
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::slotReadPasswordJobDone);
    job->start();
}

void WebFlowCredentials::slotReadPasswordJobDone(QKeychain::Job *incomingJob)
{
    auto job = qobject_cast<QKeychain::ReadPasswordJob *>(incomingJob);
    const QKeychain::Error error = job ? job->error() : QKeychain::OtherError;

    if (error == QKeychain::EntryNotFound && !_keychainMigration) {
        // Older clients stored the entries without the account id: read them in that form once.
        _keychainMigration = true;
        // The whole chain runs again, because the certificates have older names too. fetched() is
        // not emitted for the first pass, so a listener hears one result for both.
        readKeychainEntries();
        return;
    }

    if (_user.isEmpty())
        qCWarning(lcWebFlowCredentials) << "Strange: User is empty!";

    if (error == QKeychain::NoError) {
        _password = job->textData();
        _ready = true;
        _credentialsValid = true;
    } else {
        _ready = false;
    }
    Q_EMIT fetched();

    if (_keychainMigration && _ready) {
        // From here on reads use the current names again; everything is written under them and the
        // older password entry is removed.
        _keychainMigration = false;
        persist();
        removeKeychainEntries(true);
        qCInfo(lcWebFlowCredentials) << "Migrated old keychain entries";
    }
}

// Writing

void WebFlowCredentials::persist()
{
    if (_user.isEmpty()) {
        qCWarning(lcWebFlowCredentials) << "_user is unset, nothing to persist ...";
        return;
    }
    // Saved ahead of the secrets: a later start reads the user from this setting and needs it to
    // build the keychain keys.
    _account->setCredentialSetting(userC, _user);
    Q_EMIT _account->wantsAccountSaved(_account->sharedFromThis());

    // A part that is not there is skipped by calling the next step directly with a null job, so
    // the password write at the end is reached either way.
    if (!_clientSslCertificate.isNull()) {
        auto job = new KeychainChunk::WriteJob(_account, _user + clientCertificatePEMC, _clientSslCertificate.toPem());
        startChunkJob(job, &WebFlowCredentials::slotWriteClientCertPEMJobDone);
    } else {
        slotWriteClientCertPEMJobDone(nullptr);
    }
}

void WebFlowCredentials::slotWriteClientCertPEMJobDone(KeychainChunk::WriteJob *writeJob)
{
    Q_UNUSED(writeJob);
    if (!_clientSslKey.isNull()) {
        auto job = new KeychainChunk::WriteJob(_account, _user + clientKeyPEMC, _clientSslKey.toPem());
        startChunkJob(job, &WebFlowCredentials::slotWriteClientKeyPEMJobDone);
    } else {
        slotWriteClientKeyPEMJobDone(nullptr);
    }
}

void WebFlowCredentials::slotWriteClientKeyPEMJobDone(KeychainChunk::WriteJob *writeJob)
{
    Q_UNUSED(writeJob);
    // Emptied first, so that leftovers of an earlier run are not written again. The queue is a
    // copy that shrinks, while _clientSslCaCertificates stays whole for counting.
    _clientSslCaCertificatesWriteQueue.clear();
    if (_clientSslCaCertificates.isEmpty()) {
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    _clientSslCaCertificatesWriteQueue = _clientSslCaCertificates;
    writeSingleClientCaCertPEM();
}

void WebFlowCredentials::writeSingleClientCaCertPEM()
{
    if (_clientSslCaCertificatesWriteQueue.isEmpty()) {
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    // The slot is the total less what is still queued, taken before the queue shrinks: with three
    // certificates, 3 - 3 gives slot 0, then 3 - 2 slot 1 and 3 - 1 slot 2. Reading relies on
    // slots that run from 0 without a gap.
    const int index = int(_clientSslCaCertificates.size() - _clientSslCaCertificatesWriteQueue.size());
    const QSslCertificate certificate = _clientSslCaCertificatesWriteQueue.takeFirst();
    if (index >= MaxClientCaCerts) {
        qCWarning(lcWebFlowCredentials) << "Maximum client CA cert count exceeded while writing slot" << index
                                        << "cutting off after" << MaxClientCaCerts << "certs";
        _clientSslCaCertificatesWriteQueue.clear();
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    auto job = new KeychainChunk::WriteJob(
        _account, _user + clientCaCertificatePEMC + QString::number(index), certificate.toPem());
    startChunkJob(job, &WebFlowCredentials::slotWriteClientCaCertsPEMJobDone);
}

// Called after each certificate write and, with a null job, when there is nothing more to write.
// It goes back for the next certificate while the queue holds one, then writes the password. A
// failed certificate is logged and the rest still follow.
void WebFlowCredentials::slotWriteClientCaCertsPEMJobDone(KeychainChunk::WriteJob *writeJob)
{
    if (writeJob && !_clientSslCaCertificates.isEmpty()) {
        if (writeJob->error() != QKeychain::NoError)
            qCWarning(lcWebFlowCredentials) << "Error while writing client CA cert" << writeJob->errorString();
        if (!_clientSslCaCertificatesWriteQueue.isEmpty()) {
            writeSingleClientCaCertPEM();
            return;
        }
    }
    auto job
        = newPasswordJob<QKeychain::WritePasswordJob>(keychainKey(_account->url().toString(), _user, _account->id()));
    job->setTextData(_password);
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::slotWriteJobDone);
    job->start();
}

// Ends the chain. The signal speaks for the password alone, not for the certificates written
// before it.
void WebFlowCredentials::slotWriteJobDone(QKeychain::Job *job)
{
    const bool stored = job && job->error() == QKeychain::NoError;
    if (!stored)
        qCWarning(lcWebFlowCredentials) << "Error while writing password" << (job ? job->errorString() : QString());
    Q_EMIT passwordPersisted(stored);
}

// Forgetting

void WebFlowCredentials::invalidateToken()
{
    if (!_account)
        return;
    // Cookies go now, the connections in the next turn of the event loop, once the calls that led
    // here have returned. The password and _ready stay as they are. With the account as context,
    // the timer does nothing after the account is deleted.
    _account->clearCookieJar();
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

void WebFlowCredentials::forgetSensitiveData()
{
    // Signed out or removed: there is nothing left to log in again to.
    if (auto dialog = std::exchange(_askDialog, nullptr)) {
        // Cut before closing, so that the closing window does not report a cancellation and
        // asked() is not emitted.
        disconnect(dialog, nullptr, this, nullptr);
        dialog->close();
        dialog->deleteLater();
    }
    // Cleared ahead of the early returns below, so that they apply without an account or a key
    // too. The CA list stays, because removeKeychainEntries() counts it.
    _password.clear();
    _ready = false;
    readUserSetting();
    if (!_account)
        return;
    _account->deleteAppPassword();

    const QString key = keychainKey(_account->url().toString(), _user, _account->id());
    // Without a key no entry can be named, so the keychain and the connections are left alone.
    if (key.isEmpty()) {
        qCDebug(lcWebFlowCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }
    newPasswordJob<QKeychain::DeletePasswordJob>(key)->start();
    invalidateToken();
    removeKeychainEntries(false);
}

// Deletes entries in the current form or, after a migration, in the older one. The deletions run
// on their own and nothing waits for their outcome.
void WebFlowCredentials::removeKeychainEntries(bool oldKeychainEntries)
{
    Q_ASSERT(!_user.isEmpty());
    // In the older form this entry is the password itself.
    const AccountPtr account = _account->sharedFromThis();
    startDelete(account, _user, oldKeychainEntries);
    // The client key and certificates only go with a wipe: after a migration their new copies
    // may still be being written, and the older ones are all there is until they are.
    if (_account->isRemoteWipeRequested_HACK()) {
        startDelete(account, _user + clientKeyPEMC, oldKeychainEntries);
        startDelete(account, _user + clientCertificatePEMC, oldKeychainEntries);
        // The list in memory tells how many slots to delete: two certificates give slots 0 and 1.
        for (int i = 0; i < _clientSslCaCertificates.size(); ++i)
            startDelete(account, _user + clientCaCertificatePEMC + QString::number(i), oldKeychainEntries);
    }
}

// Works from an account and a user name alone. With no list at hand to count, it goes through all
// slots up to the limit; the outcome of deleting an empty slot is ignored.
void WebFlowCredentials::removeClientCertificateEntries(const AccountPtr &account, const QString &user)
{
    if (!account || user.isEmpty())
        return;
    startDelete(account, user + clientKeyPEMC, false);
    startDelete(account, user + clientCertificatePEMC, false);
    for (int i = 0; i < MaxClientCaCerts; ++i)
        startDelete(account, user + clientCaCertificatePEMC + QString::number(i), false);
}

} // namespace TLN
