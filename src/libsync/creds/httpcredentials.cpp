/*
 * Adds Basic authorisation and a client certificate to requests, and keeps the secrets behind them
 * in the keychain. Reading and writing are chains of asynchronous keychain jobs in which the slot
 * of a finished job starts the next one: the client certificate comes first, the password last. A
 * read ends with fetched(); if the password turned up only under the older entry name, the secrets
 * are then written again under the current names. The steps share their state through members such
 * as _clientCertBundle and _keychainMigration, and they need the account for the entry names, so
 * setAccount() comes first.
 */
#include "httpcredentials.h"

#include "abstractnetworkjob.h"
#include "account.h"
#include "configfile.h"
#include "creds/keychainchunk.h"
#include "theme.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSettings>
#include <QSslConfiguration>
#include <QTimer>

#include <qt6keychain/keychain.h>

Q_LOGGING_CATEGORY(lcHttpCredentials, "corvath.sync.credentials.http", QtInfoMsg)

namespace TLN {

namespace {
// Names of dynamic properties on a reply. slotAuthentication() sets the first for stillValid() to
// read; retryIfNeeded() reads the second.
const char authenticationFailedC[] = "pellion-authentication-failed";
const char needRetryC[] = "pellion-need-retry";

// These strings are part of the stored data: "user" and "clientCertPkcs12" name account settings,
// the others are appended to the user name for a keychain key, as in "ann_clientKeyPEM". Changing
// one makes values saved earlier impossible to find.
const QString userC = QStringLiteral("user");
const QString clientCertBundleC = QStringLiteral("clientCertPkcs12");
const QString clientCertPasswordC = QStringLiteral("_clientCertPassword");
const QString clientCertificatePEMC = QStringLiteral("_clientCertificatePEM");
const QString clientKeyPEMC = QStringLiteral("_clientKeyPEM");
// The keychain entry of the PKCS#12 bundle itself (it holds the private key).
const QString clientCertBundleKeychainC = QStringLiteral("_clientCertPkcs12");

/// A keychain job on entry `key` with the settings file as the library's fallback store. Reads
/// and writes never fall back to storing secrets in the clear; deletes do, to clear such values.
template<typename KeychainJob> KeychainJob *newKeychainJob(const QString &key, bool insecureFallback)
{
    auto job = new KeychainJob(Theme::instance()->appName());
    job->setSettings(ConfigFile::settingsWithGroup(Theme::instance()->appName(), job));
    job->setInsecureFallback(insecureFallback);
    job->setKey(key);
    return job;
}

/// Logs a failed write as `what`, with the keychain's error code and text.
void warnIfFailed(const QKeychain::Job *job, const char *what)
{
    if (job && job->error() != QKeychain::NoError)
        qCWarning(lcHttpCredentials) << what << job->error() << job->errorString();
}

void startDelete(const QString &key)
{
    // keychainKey() returns an empty name when the url or the user is missing, and then there is
    // no entry to delete.
    if (key.isEmpty())
        return;
    newKeychainJob<QKeychain::DeletePasswordJob>(key, true)->start();
}
} // namespace

// The access manager

HttpCredentialsAccessManager::HttpCredentialsAccessManager(const HttpCredentials *credentials, QObject *parent)
    : AccessManager(parent)
    , _credentials(credentials)
{ }

// Works on a copy of the request, because the one passed in is const. The Authorization header and
// the client certificate are decided separately: the marker attribute suppresses the header alone.
QNetworkReply *HttpCredentialsAccessManager::createRequest(
    Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest req(request);
    if (!req.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool()) {
        if (_credentials && !_credentials->_password.isEmpty()) {
            // User "ann" with password "pw" gives "ann:pw", which is sent as "Basic YW5uOnB3".
            const QByteArray credHash = (_credentials->_user + QLatin1Char(':') + _credentials->_password).toUtf8();
            req.setRawHeader("Authorization", "Basic " + credHash.toBase64());
        } else if (!req.url().password().isEmpty()) {
            // A login inside the url is used only while the credentials have no password. It is
            // decoded first, since the server compares plain text: "p%40ss" has to be sent as
            // "p@ss".
            const QByteArray credHash
                = (req.url().userName(QUrl::FullyDecoded) + QLatin1Char(':') + req.url().password(QUrl::FullyDecoded))
                      .toUtf8();
            req.setRawHeader("Authorization", "Basic " + credHash.toBase64());
        }
    }

    // The client certificate identifies the user as much as the password does: it goes only to
    // the account's own server, whatever the request's credential marker says.
    const bool ownServer = authorizedOrigin().isEmpty() || isSameOrigin(authorizedOrigin(), req.url());
    if (_credentials && ownServer && !_credentials->_clientSslKey.isNull()
        && !_credentials->_clientSslCertificate.isNull()) {
        // Starting from the request's own configuration keeps its other TLS settings; only the
        // certificate and its key are replaced.
        QSslConfiguration sslConfiguration = req.sslConfiguration();
        sslConfiguration.setLocalCertificate(_credentials->_clientSslCertificate);
        sslConfiguration.setPrivateKey(_credentials->_clientSslKey);
        req.setSslConfiguration(sslConfiguration);
    }

    return AccessManager::createRequest(op, req, outgoingData);
}

// The credentials

HttpCredentials::HttpCredentials() = default;

// An empty bundle counts as unpacked, so a login with just a name and a password passes the check
// below without a log entry.
HttpCredentials::HttpCredentials(const QString &user, const QString &password, const QByteArray &clientCertBundle,
    const QByteArray &clientCertPassword)
    : _user(user)
    , _password(password)
    , _ready(true)
    , _clientCertBundle(clientCertBundle)
    , _clientCertPassword(clientCertPassword)
{
    if (!unpackClientCertBundle()) {
        qCCritical(lcHttpCredentials, "ASSERT: \"%s\" in file %s, line %d with message: %s", "false", __FILE__,
            __LINE__, "pkcs12 client cert bundle passed to HttpCredentials must be valid");
        // Carry on without a client certificate; a bundle that cannot be opened is not stored.
        _clientCertBundle.clear();
        _clientCertPassword.clear();
    }
}

// With no bundle set, persist() stores this certificate and key as two separate PEM entries.
HttpCredentials::HttpCredentials(
    const QString &user, const QString &password, const QSslCertificate &certificate, const QSslKey &key)
    : _user(user)
    , _password(password)
    , _ready(true)
    , _clientSslKey(key)
    , _clientSslCertificate(certificate)
{ }

HttpCredentials::~HttpCredentials() = default;

QString HttpCredentials::authType() const
{
    return QStringLiteral("http");
}

QString HttpCredentials::user() const
{
    return _user;
}

QString HttpCredentials::password() const
{
    return _password;
}

bool HttpCredentials::ready() const
{
    return _ready;
}

QString HttpCredentials::fetchUser()
{
    // Credentials made for an account that was not saved yet keep the name they were given.
    const QString stored = _account ? _account->credentialSetting(userC).toString() : QString();
    // A stored name replaces even one that was given to the constructor; an empty or missing
    // setting leaves _user as it is.
    if (!stored.isEmpty())
        _user = stored;
    return _user;
}

void HttpCredentials::setAccount(Account *account)
{
    // The base class has to set _account first, because fetchUser() reads the name from the
    // account's settings.
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty())
        fetchUser();
}

QNetworkAccessManager *HttpCredentials::createQNAM() const
{
    auto qnam = new HttpCredentialsAccessManager(this);
    // The slot is not const while this method is, hence the cast. Qt drops the connection when
    // either object is destroyed.
    connect(qnam, &QNetworkAccessManager::authenticationRequired, const_cast<HttpCredentials *>(this),
        &HttpCredentials::slotAuthentication);
    return qnam;
}

QString HttpCredentials::keychainEntry(const QString &key, bool followMigration) const
{
    if (!_account)
        return QString();
    const bool olderForm = followMigration && _keychainMigration;
    // For user "ann", url "u" and id "3", the current form ends in "ann:u/:3" and the older one in
    // "ann:u/". Writes pass followMigration as false, so they use the current form even during a
    // migration.
    return keychainKey(_account->url().toString(), key, olderForm ? QString() : _account->id());
}

void HttpCredentials::startRead(
    const QString &key, bool followMigration, void (HttpCredentials::*done)(QKeychain::Job *))
{
    auto job = newKeychainJob<QKeychain::ReadPasswordJob>(keychainEntry(key, followMigration), false);
    // With this object as the receiver, a job that finishes after the credentials are destroyed
    // calls nothing.
    connect(job, &QKeychain::Job::finished, this, done);
    job->start();
}

void HttpCredentials::startWrite(
    const QString &key, const QByteArray &data, void (HttpCredentials::*done)(QKeychain::Job *))
{
    auto job = newKeychainJob<QKeychain::WritePasswordJob>(keychainEntry(key, false), false);
    job->setBinaryData(data);
    connect(job, &QKeychain::Job::finished, this, done);
    job->start();
}

bool HttpCredentials::unpackClientCertBundle()
{
    // No bundle means nothing to unpack, which is a success; callers treat false as a bundle that
    // could not be opened.
    if (_clientCertBundle.isEmpty())
        return true;

    // QBuffer takes a pointer to a byte array that is not const, so it is given a local copy that
    // outlives the import.
    QByteArray bundle = _clientCertBundle;
    QBuffer certBuffer(&bundle);
    certBuffer.open(QIODevice::ReadOnly);
    // The import also delivers the CA certificates of the bundle; they are dropped when the method
    // returns, and only the key and the certificate are kept.
    QList<QSslCertificate> caCertificates;
    return QSslCertificate::importPkcs12(
        &certBuffer, &_clientSslKey, &_clientSslCertificate, &caCertificates, _clientCertPassword);
}

bool HttpCredentials::keychainUnavailableRetryLater(QKeychain::ReadPasswordJob *)
{
    return false;
}

// Reading

void HttpCredentials::fetchFromKeychain()
{
    _wasFetched = true;
    fetchUser();

    // Credentials that already hold their password skip the keychain, and fetched() is emitted
    // before this call returns. Otherwise it comes later, from slotReadJobDone().
    if (_ready) {
        Q_EMIT fetched();
        return;
    }
    _keychainMigration = false;
    fetchFromKeychainHelper();
}

// Starts the read chain, and starts it a second time with _keychainMigration set when the password
// is missing under its current name. The bundle and its password are looked up the same way in
// both passes; the PEM entries and the login password follow the older names in the second.
void HttpCredentials::fetchFromKeychainHelper()
{
    // Bundles of older versions were kept in the settings; they are still read from there.
    _clientCertBundle = _account ? _account->credentialSetting(clientCertBundleC).toByteArray() : QByteArray();
    if (!_clientCertBundle.isEmpty()) {
        startRead(_user + clientCertPasswordC, false, &HttpCredentials::slotReadClientCertPasswordJobDone);
        return;
    }
    startBundleRead();
}

void HttpCredentials::startBundleRead()
{
    // Most accounts have no client certificate: a look at the first entry tells without the
    // chunked read's complaints about a missing value.
    auto probe = newKeychainJob<QKeychain::ReadPasswordJob>(
        keychainEntry(KeychainChunk::chunkKey(_user + clientCertBundleKeychainC, 0), false), false);
    connect(probe, &QKeychain::Job::finished, this, [this](QKeychain::Job *finishedProbe) {
        // Only a missing entry means that there is no bundle. After another error the chunked read
        // still runs, and its slot logs the failure if it persists.
        if (finishedProbe->error() == QKeychain::EntryNotFound) {
            readPemCertificate();
            return;
        }
        auto job = new KeychainChunk::ReadJob(_account, _user + clientCertBundleKeychainC, false, this);
        connect(job, &KeychainChunk::ReadJob::finished, this, &HttpCredentials::slotReadClientCertBundleDone);
        job->start();
    });
    probe->start();
}

void HttpCredentials::slotReadClientCertBundleDone(KeychainChunk::ReadJob *job)
{
    if (job->error() == QKeychain::NoError && !job->binaryData().isEmpty()) {
        _clientCertBundle = job->binaryData();
        // Noted before the password is read, so that slotReadClientCertPasswordJobDone() does not
        // write the same bundle to the keychain again.
        _clientCertBundleInKeychain = true;
        startRead(_user + clientCertPasswordC, false, &HttpCredentials::slotReadClientCertPasswordJobDone);
        return;
    }
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        qCWarning(lcHttpCredentials) << "Could not retrieve client cert bundle from keychain" << job->errorString();
    readPemCertificate();
}

void HttpCredentials::readPemCertificate()
{
    startRead(_user + clientCertificatePEMC, true, &HttpCredentials::slotReadClientCertPEMJobDone);
}

void HttpCredentials::slotReadClientCertPasswordJobDone(QKeychain::Job *incoming)
{
    auto job = qobject_cast<QKeychain::ReadPasswordJob *>(incoming);
    // A failed read does not end the chain: unpacking is still tried with the password held in
    // memory, and the login password is read afterwards in any case.
    if (job->error() != QKeychain::NoError) {
        qCWarning(lcHttpCredentials) << "Could not retrieve client cert password from keychain" << job->errorString();
    } else {
        _clientCertPassword = job->binaryData();
    }

    // The member is cleared a few lines below, so this copy is what the move to the keychain
    // writes.
    const QByteArray bundle = _clientCertBundle;
    const bool unpacked = unpackClientCertBundle();
    if (!unpacked)
        qCWarning(lcHttpCredentials) << "Could not unpack client cert bundle";
    // The unpacked key and certificate are enough from here on. With the bundle gone from memory,
    // a later persist() does not store it a second time.
    _clientCertBundle.clear();
    _clientCertPassword.clear();

    // A bundle still in the settings file moves to the keychain once it is known to be good.
    if (unpacked && !_clientCertBundleInKeychain && _account) {
        auto write = new KeychainChunk::WriteJob(_account, _user + clientCertBundleKeychainC, bundle, this);
        connect(write, &KeychainChunk::WriteJob::finished, this, [this](KeychainChunk::WriteJob *done) {
            if (done->error() != QKeychain::NoError) {
                qCWarning(lcHttpCredentials)
                    << "Could not move client cert bundle to the keychain" << done->errorString();
                return;
            }
            _clientCertBundleInKeychain = true;
            // The setting is emptied only after the keychain write has succeeded; after a failure
            // the copy in the settings remains and can be read at the next start.
            _account->setCredentialSetting(clientCertBundleC, QByteArray());
            Q_EMIT _account->wantsAccountSaved(_account->sharedFromThis());
        });
        write->start();
    }

    slotReadPasswordFromKeychain();
}

void HttpCredentials::slotReadClientCertPEMJobDone(QKeychain::Job *incoming)
{
    auto job = qobject_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (job->error() == QKeychain::NoError && !job->binaryData().isEmpty()) {
        const QList<QSslCertificate> sslCertificateList = QSslCertificate::fromData(job->binaryData(), QSsl::Pem);
        // Of several certificates in the entry, the first is taken as the client's own.
        if (!sslCertificateList.isEmpty())
            _clientSslCertificate = sslCertificateList.at(0);
    }

    // The key is read even if no certificate was found; createRequest() uses the pair only when
    // both are present.
    startRead(_user + clientKeyPEMC, true, &HttpCredentials::slotReadClientKeyPEMJobDone);
}

void HttpCredentials::slotReadClientKeyPEMJobDone(QKeychain::Job *incoming)
{
    auto job = qobject_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (job->error() == QKeychain::NoError && !job->binaryData().isEmpty()) {
        const QByteArray clientKeyPEM = job->binaryData();
        // QSslKey has to be told the algorithm, and the entry does not record it, so each is tried
        // until one gives a key. An elliptic curve key, for instance, fails as RSA and DSA and
        // loads in the third round.
        for (const QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Dsa, QSsl::Ec }) {
            _clientSslKey = QSslKey(clientKeyPEM, algorithm);
            if (!_clientSslKey.isNull())
                break;
        }
        if (_clientSslKey.isNull())
            qCWarning(lcHttpCredentials) << "Could not load SSL key into Qt!";
    }
    slotReadPasswordFromKeychain();
}

void HttpCredentials::slotReadPasswordFromKeychain()
{
    startRead(_user, true, &HttpCredentials::slotReadJobDone);
}

void HttpCredentials::slotReadJobDone(QKeychain::Job *incoming)
{
    auto job = qobject_cast<QKeychain::ReadPasswordJob *>(incoming);
    const QKeychain::Error error = job->error();

    // Entries of older versions were named without the account id: look there once.
    if (error == QKeychain::EntryNotFound && !_keychainMigration) {
        qCWarning(lcHttpCredentials) << "Could not find keychain entries, attempting to read from legacy locations";
        // The flag sends the next pass to the older names and also prevents a third pass: if the
        // password is missing there too, the code below reports the credentials as not ready.
        _keychainMigration = true;
        fetchFromKeychainHelper();
        return;
    }

    _password = job->textData();
    if (_user.isEmpty())
        qCWarning(lcHttpCredentials) << "Strange: User is empty!";

    // An empty password counts as a failed read even when the keychain reports no error.
    if (!_password.isEmpty() && error == QKeychain::NoError) {
        _fetchErrorString.clear();
        _ready = true;
    } else {
        _fetchErrorString = error != QKeychain::EntryNotFound ? job->errorString() : QString();
        _password.clear();
        _ready = false;
    }
    // Emitted on failure too, so receivers must look at ready(). A handler may also invalidate the
    // password at this point; _ready is then false below and the migration is left out.
    Q_EMIT fetched();

    if (_keychainMigration && _ready) {
        persist();
        deleteOldKeychainEntries();
        qCWarning(lcHttpCredentials) << "Migrated old keychain entries";
    }
}

void HttpCredentials::deleteOldKeychainEntries()
{
    if (!_account)
        return;
    const QString url = _account->url().toString();
    // An empty account id produces the older names. The three keys are the ones that startRead()
    // looks up with followMigration set.
    for (const QString &key : { _user, QString(_user + clientKeyPEMC), QString(_user + clientCertificatePEMC) })
        startDelete(keychainKey(url, key, QString()));
}

// Judging replies

void HttpCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    // Leaving the authenticator unfilled tells Qt not to try again, so the request ends with an
    // error instead of repeating the refused login.
    Q_UNUSED(authenticator);
    if (!_ready)
        return;
    // The server refused the credentials that were sent: asking the user is the front end's job.
    qCWarning(lcHttpCredentials) << "Stop request: Authentication failed for " << reply->url().toDisplayString();
    reply->setProperty(authenticationFailedC, true);
}

// A refusal shows up as an authentication error or as a cancelled request carrying the mark from
// slotAuthentication(). A cancelled request without the mark, or a lost connection, says nothing
// about the password and leaves the credentials valid.
bool HttpCredentials::stillValid(QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::AuthenticationRequiredError)
        return false;
    if (reply->error() == QNetworkReply::OperationCanceledError && reply->property(authenticationFailedC).toBool())
        return false;
    return true;
}

bool HttpCredentials::retryIfNeeded(AbstractNetworkJob *job)
{
    auto reply = job->reply();
    if (!reply || !reply->property(needRetryC).toBool())
        return false;
    // Returning true tells the caller that the request is already on its way again.
    job->retry();
    return true;
}

// Writing

void HttpCredentials::persist()
{
    if (_user.isEmpty() || !_account) {
        return; // nothing known to store under
    }

    // Stored before the save is requested, because fetchUser() needs this name at the next start
    // to build the keychain keys.
    _account->setCredentialSetting(userC, _user);
    if (!_clientCertBundle.isEmpty()) {
        // The bundle goes to the keychain; a copy an older version left in the settings goes away.
        if (!_account->credentialSetting(clientCertBundleC).toByteArray().isEmpty())
            _account->setCredentialSetting(clientCertBundleC, QByteArray());
    }
    Q_EMIT _account->wantsAccountSaved(_account->sharedFromThis());

    if (!_clientCertBundle.isEmpty()) {
        auto job = new KeychainChunk::WriteJob(_account, _user + clientCertBundleKeychainC, _clientCertBundle, this);
        connect(job, &KeychainChunk::WriteJob::finished, this, &HttpCredentials::slotWriteClientCertBundleDone);
        job->start();
        // An empty member makes the next persist() take the branch without a bundle. The
        // certificate and key unpacked from it stay in memory, and slotWriteClientCertBundleDone()
        // falls back on them if the write fails.
        _clientCertBundle.clear();
        return;
    }

    writePemCertificateOrPassword();
}

void HttpCredentials::slotWriteClientCertBundleDone(KeychainChunk::WriteJob *job)
{
    if (job->error() != QKeychain::NoError) {
        // A bundle too large for the keychain is kept as its certificate and key instead, so
        // that the client certificate survives the next start.
        qCWarning(lcHttpCredentials) << "Could not write client cert bundle to credentials" << job->error()
                                     << job->errorString() << "- storing the certificate and key instead";
        // With the flag still true, writePemCertificateOrPassword() would take the bundle as
        // stored and skip the certificate.
        _clientCertBundleInKeychain = false;
        _clientCertPassword.clear();
        writePemCertificateOrPassword();
        return;
    }
    _clientCertBundleInKeychain = true;
    writeBundlePassword();
}

void HttpCredentials::writeBundlePassword()
{
    // startWrite() hands the data to its job before it returns, so the member can be cleared right
    // after.
    startWrite(_user + clientCertPasswordC, _clientCertPassword, &HttpCredentials::slotWriteClientCertPasswordJobDone);
    _clientCertPassword.clear();
}

void HttpCredentials::writePemCertificateOrPassword()
{
    // A stored bundle already contains the certificate and key, so PEM entries would only
    // duplicate the private key. The account is used unchecked here: persist(), which begins this
    // chain, returns early without one.
    const bool bundleStored
        = _clientCertBundleInKeychain || !_account->credentialSetting(clientCertBundleC).toByteArray().isEmpty();
    if (!bundleStored && !_clientSslCertificate.isNull()) {
        startWrite(_user + clientCertificatePEMC, _clientSslCertificate.toPem(),
            &HttpCredentials::slotWriteClientCertPEMJobDone);
        return;
    }
    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWriteClientCertPasswordJobDone(QKeychain::Job *finishedJob)
{
    warnIfFailed(finishedJob, "Could not write client cert password to credentials");
    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWriteClientCertPEMJobDone(QKeychain::Job *finishedJob)
{
    // A failed write is logged and the chain goes on, so that a certificate problem does not cost
    // the user the saved login password.
    warnIfFailed(finishedJob, "Could not write client cert to credentials");

    if (!_clientSslKey.isNull()) {
        startWrite(
            _user + clientKeyPEMC, _clientSslKey.toPem(), &HttpCredentials::slotWriteClientKeyPEMJobDone);
        return;
    }
    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWriteClientKeyPEMJobDone(QKeychain::Job *finishedJob)
{
    warnIfFailed(finishedJob, "Could not write client key to credentials");
    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWritePasswordToKeychain()
{
    // The last step of each write path. The password is stored as text because slotReadJobDone()
    // reads it with textData(), while the other entries go through startWrite() as binary data.
    auto job = newKeychainJob<QKeychain::WritePasswordJob>(keychainEntry(_user, false), false);
    job->setTextData(_password);
    connect(job, &QKeychain::Job::finished, this, &HttpCredentials::slotWriteJobDone);
    job->start();
}

void HttpCredentials::slotWriteJobDone(QKeychain::Job *finishedJob)
{
    warnIfFailed(finishedJob, "Error while writing password");
}

// Forgetting

void HttpCredentials::invalidateToken()
{
    // A second call finds the password already empty and must not overwrite the remembered one
    // with nothing.
    if (!_password.isEmpty())
        _previousPassword = _password;
    _password.clear();
    _ready = false;

    // The keychain entry is named after the stored user.
    fetchUser();

    const QString kck = keychainEntry(_user, false);
    // The name is also empty when there is no account, so this return protects the uses of
    // _account below.
    if (kck.isEmpty()) {
        qCWarning(lcHttpCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }

    // A session cookie would keep the refused login alive.
    _account->clearCookieJar();

    startDelete(kck);

    // Connections of the access manager may still carry the old credentials: they go before
    // the next request, once the current signal handlers have returned.
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

void HttpCredentials::forgetSensitiveData()
{
    // Has to run first: it copies the current password into _previousPassword, which would survive
    // if the clearing came before.
    invalidateToken();
    _previousPassword.clear();
}

} // namespace TLN
