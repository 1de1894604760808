// ENGINE_get_default_RSA is deprecated in OpenSSL 3 but is still the engine the asymmetric
// primitives pass on.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "clientsideencryption.h"

#include "account.h"
#include "capabilities.h"
#include "clientsideencryptionjobs.h"
#include "common/utility.h"
#include "creds/abstractcredentials.h"
#include "encryptionhelper.h"
#include "encryptionprompts.h"
#include "networkjobs.h"
#include "platform/certificatestore.h"
#include "theme.h"
#include "wordlist.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSslConfiguration>
#include <QtConcurrent>
#include <QTimer>
#include <QUrlQuery>

#include <libp11.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <qt6keychain/keychain.h>

// Sets up an account's end-to-end encryption and keeps its certificate, private key and recovery
// phrase in step between memory, the system keychain and the server. A software set-up reads the
// keychain entries one after another, each callback starting the next read, and turns to the
// server when they cannot be used. There it unwraps the stored private key with the user's
// passphrase, or generates a pair and has it signed. A hardware set-up takes certificate and key
// from a PKCS#11 token instead. The steps are mostly asynchronous and share
// _encryptionCertificate, _mnemonic and _initializing, so initialize refuses a second attempt
// while one runs, and finishInitialization reports the end.
Q_LOGGING_CATEGORY(lcCseSetup, "corvath.sync.clientsideencryption", QtInfoMsg)

namespace TLN {

namespace {

// These suffixes become part of the keychain entry names. Changing one makes entries written
// earlier unreachable: reads would find nothing and deletions would count as done while the old
// entry stays.
const char e2eCert[] = "_e2e-certificate";
const char e2eCertSharing[] = "_sharing";
const char e2eMnemonic[] = "_e2e-mnemonic";
const char e2ePrivate[] = "_e2e-private";
const char e2ePublic[] = "_e2e-public";
// The property of a keychain read job that names the account it reads for.
const char accountProperty[] = "account";

// Subject of the signing request; the server signs it with its own key.
const char csrCountry[] = "NO";
const char csrState[] = "Vestland";
const char csrLocality[] = "Bergen";
const char csrOrganization[] = "Corvath";

// Given to QTimer::singleShot, so milliseconds: 86400000 / 1000 / 3600 = 24 hours.
constexpr int PinCacheMs = 86400000;

/// Every pending byte of an OpenSSL memory buffer.
QByteArray bioToByteArray(BIO *bio)
{
    char *data = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied into the QByteArray
    // before the BIO can be freed. An empty buffer gives an empty array, which callers treat as
    // failure.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
}

struct BioFree
{
    void operator()(BIO *bio) const { BIO_free_all(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// An empty, growing buffer to write into. The result may be null when the allocation fails, which
// the PEM writers here check before use.
Bio memBio()
{
    return Bio(BIO_new(BIO_s_mem()));
}

Bio memBio(const QByteArray &data)
{
    // BIO_new_mem_buf makes a read-only view and copies nothing, so the array passed in must stay
    // alive and unchanged as long as the returned Bio is read.
    return Bio(BIO_new_mem_buf(data.constData(), int(data.size())));
}

struct X509Free
{
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null when the text holds no readable certificate, also for the empty PEM of a null
// QSslCertificate. Callers therefore use this one check both for "no certificate yet" and for
// "damaged certificate".
X509Ptr x509FromPem(const QByteArray &pem)
{
    Bio bio = memBio(pem);
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Builds the entry name from server URL, user plus suffix, and account id; user "anna" with
// e2ePrivate gives "anna_e2e-private". It dereferences account->credentials(), so credentials must
// be present. writeMnemonic, writePrivateKey, writeCertificate and forgetSensitiveData test that
// beforehand.
QString ownKeychainKey(const AccountPtr &account, const char *suffix)
{
    return AbstractCredentials::keychainKey(
        account->url().toString(), account->credentials()->user() + QLatin1String(suffix), account->id());
}

// Both suffixes are joined, so the certificate of "anna" is kept under
// "anna_e2e-certificate_sharing" and cannot collide with the account's own "anna_e2e-certificate".
// The user id also takes the place of the account id.
QString sharingKeychainKey(const AccountPtr &account, const QString &userId)
{
    return AbstractCredentials::keychainKey(
        account->url().toString(), userId + QLatin1String(e2eCert) + QLatin1String(e2eCertSharing), userId);
}

// Common settings of the keychain jobs. Without the insecure fallback a job fails when there is no
// secure store, instead of writing key material in plain text. The job deletes itself after its
// finished signal, so callers must neither delete it nor keep the pointer beyond that.
template<class Job> Job *keychainJob(const QString &key)
{
    auto job = new Job(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    job->setKey(key);
    return job;
}

/// The value at "ocs"/"data"/`key` of an OCS reply, as text.
QString ocsData(const QJsonDocument &json, const QString &key)
{
    // Each toObject() on an absent or differently typed value gives an empty object, so a
    // malformed reply ends as an empty string rather than an error. Callers see that as an
    // unreadable key or certificate further on.
    return json.object()
        .value(QStringLiteral("ocs"))
        .toObject()
        .value(QStringLiteral("data"))
        .toObject()
        .value(key)
        .toString();
}

QJsonObject ocsDataObject(const QJsonDocument &json, const QString &key)
{
    return json.object()
        .value(QStringLiteral("ocs"))
        .toObject()
        .value(QStringLiteral("data"))
        .toObject()
        .value(key)
        .toObject();
}

QString reasonText()
{
    // ERR_get_error takes the oldest entry off OpenSSL's per-thread queue, so two calls in a row
    // may give different texts. With an empty queue there is no reason string and the result is
    // empty.
    const char *reason = ERR_reason_error_string(ERR_get_error());
    return reason ? QString::fromLatin1(reason) : QString();
}

QString commonNameOf(const QSslCertificate &certificate)
{
    // A subject may carry several common names; the first one counts. Empty when there is none,
    // which then matches no non-empty user id in getUsersPublicKeyFromServer.
    const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names.isEmpty() ? QString() : names.first();
}

/// Whether the certificate's signature verifies with the PEM public key.
bool signedBy(const QByteArray &certificatePem, const QByteArray &publicKeyPem)
{
    const PKey key = PKey::readPublicKey(publicKeyPem);
    const X509Ptr certificate = x509FromPem(certificatePem);
    return key && certificate && X509_verify(certificate.get(), key) == 1;
}

/// A deletion counts as done when the entry is gone, also when there was none; a keychain that
/// could not delete it, or refused access, still holds it.
bool deletionFailed(const QKeychain::Job *job)
{
    return job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound;
}

// The flags matter for token certificates: canEncrypt and userCertificateNeedsMigration ask this
// and give opposite answers as long as a token key is in use.
bool anyValidityFlagSet(const CertificateInformation &information)
{
    return information.certificateExpired || information.certificateNotYetValid || information.certificateRevoked
        || information.certificateInvalid;
}

} // namespace

ClientSideEncryption::ClientSideEncryption() = default;

ClientSideEncryption::~ClientSideEncryption()
{
    // The slots belong to the context: release them first.
    _tokenSlots.reset();
    // Must come after the slot release above, because the deleter of the slot list calls
    // PKCS11_release_all_slots with this very context.
    freePkcs11Context(_pkcs11Context);
}

// The token's key handle is the mode switch of the whole class: padding, certificate type, the
// rules of canEncrypt and the storing of keys on the server follow from it.
// resetEncryptionCertificate clears the handle and so returns the object to software mode.
bool ClientSideEncryption::useTokenBasedEncryption() const
{
    return _encryptionCertificate.hardwarePrivateKey != nullptr;
}

bool ClientSideEncryption::isInitialized() const
{
    return useTokenBasedEncryption() || !_mnemonic.isEmpty();
}

// A token certificate must have none of the validity flags set. In software mode the recovery
// phrase alone decides, and the certificate's flags are not looked at.
bool ClientSideEncryption::canEncrypt() const
{
    if (useTokenBasedEncryption())
        return !anyValidityFlagSet(_encryptionCertificate);
    return !_mnemonic.isEmpty();
}

// True when a token key is there but its certificate is flagged, for example as expired. In
// software mode it is false even after resetEncryptionCertificate has set all four flags, since no
// token key is left.
bool ClientSideEncryption::userCertificateNeedsMigration() const
{
    return useTokenBasedEncryption() && anyValidityFlagSet(_encryptionCertificate);
}

// Replaces the private key in memory and nothing else: no signal, no keychain write. An empty
// array clears it, which decryptPrivateKey relies on after a passphrase that did not fit.
void ClientSideEncryption::setPrivateKey(const QByteArray &privateKey)
{
    _encryptionCertificate.privateKeyData = privateKey;
}

void ClientSideEncryption::setCertificate(const QSslCertificate &certificate)
{
    // Unlike setEncryptionCertificate this emits no signal. The private key held so far is carried
    // over into the new information.
    _encryptionCertificate = certificateInformationFor(QSslCertificate(certificate));
}

// Pairs a new certificate with the private key already in memory, so replacing the certificate
// does not lose the key. The type follows the current mode, which is why the mode must be right
// before this is called.
CertificateInformation ClientSideEncryption::certificateInformationFor(QSslCertificate &&certificate) const
{
    return CertificateInformation(useTokenBasedEncryption() ? FolderMetadata::HardwareCertificate
                                                            : FolderMetadata::SoftwareCorvathCertificate,
        _encryptionCertificate.privateKeyData, std::move(certificate));
}

void ClientSideEncryption::resetEncryptionCertificate()
{
    // Assigning a fresh object drops certificate, software key and token key handle in one go. The
    // flags below have to be set after it, since the assignment would overwrite them.
    _encryptionCertificate = CertificateInformation();
    // Nothing is left to check against: the information must not pass for a usable one.
    _encryptionCertificate.certificateExpired = true;
    _encryptionCertificate.certificateNotYetValid = true;
    _encryptionCertificate.certificateRevoked = true;
    _encryptionCertificate.certificateInvalid = true;
}

int ClientSideEncryption::paddingMode() const
{
    return useTokenBasedEncryption() ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING;
}

QByteArray ClientSideEncryption::certificateSha256Fingerprint() const
{
    // Empty in software mode, even when a certificate is loaded, so an empty answer does not mean
    // that the account has no certificate.
    if (!useTokenBasedEncryption())
        return {};
    return sha256FingerprintOf(_encryptionCertificate.certificate);
}

CertificateInformation ClientSideEncryption::getCertificateInformationByFingerprint(
    const QByteArray &certificateFingerprint) const
{
    // The certificate in use comes first, then the others found on the token. With no match the
    // result is a default-constructed CertificateInformation, so callers have to look at its
    // content before using it.
    if (sha256FingerprintOf(_encryptionCertificate.certificate) == certificateFingerprint)
        return _encryptionCertificate;
    for (const CertificateInformation &other : _otherCertificates) {
        if (sha256FingerprintOf(other.certificate) == certificateFingerprint)
            return other;
    }
    return {};
}

CertificateInformation ClientSideEncryption::getTokenCertificateByFingerprint(
    const QByteArray &certificateFingerprint) const
{
    return getCertificateInformationByFingerprint(certificateFingerprint);
}

void *ClientSideEncryption::sslEngine() const
{
    return ENGINE_get_default_RSA();
}

void ClientSideEncryption::setMnemonic(const QString &mnemonic)
{
    // An equal phrase is ignored, which spares listeners signals without a change. Setting an
    // empty phrase is how the phrase is forgotten, and it signals too, because isInitialized and
    // canEncrypt depend on it in software mode.
    if (_mnemonic == mnemonic)
        return;
    _mnemonic = mnemonic;
    Q_EMIT canEncryptChanged();
    Q_EMIT canDecryptChanged();
}

void ClientSideEncryption::setEncryptionCertificate(CertificateInformation certificateInfo)
{
    // Certificates are compared by SHA-256 digest alone. Passing the same certificate with another
    // key or other flags therefore changes nothing; resetEncryptionCertificate has to come first,
    // as initializeHardwareTokenEncryption does.
    if (certificateInfo.certificate.digest(QCryptographicHash::Sha256)
        == _encryptionCertificate.certificate.digest(QCryptographicHash::Sha256))
        return;
    // Read before the assignment, because the answer depends on the member being replaced. The
    // third signal goes out only when the old and new answers differ.
    const bool neededMigration = userCertificateNeedsMigration();
    _encryptionCertificate = std::move(certificateInfo);
    Q_EMIT canEncryptChanged();
    Q_EMIT canDecryptChanged();
    if (neededMigration != userCertificateNeedsMigration())
        Q_EMIT userCertificateNeedsMigrationChanged();
}

void ClientSideEncryption::saveCertificateIdentification(const AccountPtr &account) const
{
    account->setEncryptionCertificateFingerprint(_usbTokenInformation.sha256Fingerprint());
}

void ClientSideEncryption::migrateCertificate()
{
    _usbTokenInformation.clear();
}

// The end of an attempt. Several callbacks may reach it, and the first one wins: it clears
// _initializing and emits, later ones just log. The flag falls before the signal, so a listener
// may start a new attempt from its slot. The argument tells whether a new recovery phrase was
// created that the user has yet to see; encryptPrivateKey alone passes true.
void ClientSideEncryption::finishInitialization(bool isNewMnemonicGenerated)
{
    if (!_initializing) {
        qCInfo(lcCseSetup) << "set-up already ended; not reporting its end again";
        return;
    }
    _initializing = false;
    Q_EMIT initializationFinished(isNewMnemonicGenerated);
}

void ClientSideEncryption::failedToInitialize(const AccountPtr &account)
{
    // Forgetting starts before the end is reported, so listeners already find the certificate and
    // private key in memory cleared. The keychain deletions started there may still be running at
    // that point.
    forgetSensitiveData(account);
    finishInitialization(false);
}

// Set-up

void ClientSideEncryption::initialize(QWidget *settingsDialog, const AccountPtr &account)
{
    qCInfo(lcCseSetup) << "Initializing";
    if (_initializing) {
        // Two chains on the same members would overwrite each other's keys half-way.
        qCInfo(lcCseSetup) << "a set-up attempt is running; it answers for this request too";
        return;
    }
    // Set before the first early exit, because finishInitialization reports nothing while the flag
    // is false and a server without the capability would leave the caller waiting.
    _initializing = true;
    _serverKeyRestarts = 0;
    if (!account->capabilities().clientSideEncryptionAvailable()) {
        qCInfo(lcCseSetup) << "No Client side encryption available on server.";
        finishInitialization(false);
        return;
    }

    if (!account->enforceUseHardwareTokenEncryption()) {
        // The software road: certificate, private key and phrase from the keychain, then a check
        // that the server still has them. Any gap leads to getPublicKeyFromServer.
        fetchCertificateFromKeyChain(account);
        return;
    }

    addExtraRootCertificates();
    // With a known token the set-up starts at once. Otherwise the tokens are searched first,
    // provided that key generation and asking the user are both allowed; if either is not, the
    // attempt ends without touching stored keys.
    if (_usbTokenInformation.isSetup()) {
        initializeHardwareTokenEncryption(settingsDialog, account);
    } else if (account->e2eEncryptionKeysGenerationAllowed() && account->askUserForMnemonic()) {
        Q_EMIT startingDiscoveryEncryptionUsbToken();
        auto watcher = new QFutureWatcher<void>(this);
        // Connected before setFuture, so that a search that is already finished cannot pass its
        // signal unnoticed. The captured account pointer keeps the account alive until the search
        // is over.
        connect(watcher, &QFutureWatcher<void>::finished, this, [this, settingsDialog, account, watcher] {
            completeHardwareTokenInitialization(settingsDialog, account);
            watcher->deleteLater();
            Q_EMIT finishedDiscoveryEncryptionUsbToken();
        });
        watcher->setFuture(_usbTokenInformation.searchForCertificates(account));
    } else {
        finishInitialization(false);
    }
}

void ClientSideEncryption::completeHardwareTokenInitialization(QWidget *settingsDialog, const AccountPtr &account)
{
    if (_usbTokenInformation.isSetup())
        initializeHardwareTokenEncryption(settingsDialog, account);
    else
        finishInitialization(false);
}

// The requests below have no parent: they hold the account, which owns this object, and
// delete themselves once answered.
void ClientSideEncryption::checkServerHasSavedKeys(const AccountPtr &account)
{
    // The keychain may hold the only copy of the keys: a server that lost its copy (or answers
    // 404 once) must not take this one too. They stay, and the user may store them there again.
    auto onKeyMissing = [this] {
        qCWarning(lcCseSetup) << "the server does not have the account's keys; keeping the ones of the keychain";
        setKeysMissingOnServer(true);
        finishInitialization(false);
    };
    // Asks for the certificate and then the private key, looking at the status alone. 404 on
    // either marks the keys as absent from the server, 200 on both clears that mark, and another
    // status leaves the mark as it was. Each path ends the attempt with the keys from the keychain
    // still in memory.
    auto publicKeyJob = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    connect(publicKeyJob, &JsonApiJob::jsonReceived, this, [=, this](const QJsonDocument &, int status) {
        if (status == 404) {
            onKeyMissing();
            return;
        }
        if (status != 200) {
            // No answer says nothing about the keys: keep them.
            qCWarning(lcCseSetup) << "could not check the keys on the server:" << status;
            finishInitialization(false);
            return;
        }
        auto privateKeyJob = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("private-key"));
        connect(privateKeyJob, &JsonApiJob::jsonReceived, this, [=, this](const QJsonDocument &, int status) {
            if (status == 404) {
                onKeyMissing();
                return;
            }
            if (status != 200)
                qCWarning(lcCseSetup) << "could not check the keys on the server:" << status;
            else
                setKeysMissingOnServer(false);
            finishInitialization(false);
        });
        privateKeyJob->start();
    });
    publicKeyJob->start();
}

// Entry to the server road. 200 means that the account may have a certificate, which is then
// checked against the server key; 404 means a first set-up, which generates a pair if the account
// allows it. Other statuses end the attempt and forget the keys, so a server error is not mistaken
// for an account without keys.
void ClientSideEncryption::getPublicKeyFromServer(const AccountPtr &account)
{
    auto job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, account](const QJsonDocument &json, int status) {
        if (status == 200) {
            const QString pem = ocsDataObject(json, QStringLiteral("public-keys")).value(account->davUser()).toString();
            // An entry absent from the reply gives an empty text and a null certificate. That is
            // not handled here: checkServerPublicKeyValidity refuses a null certificate in the
            // next step.
            _encryptionCertificate = certificateInformationFor(QSslCertificate(pem.toLocal8Bit(), QSsl::Pem));
            _accountHasKeysOnServer = !pem.isEmpty();
            fetchAndValidatePublicKeyFromServer(account);
        } else if (status == 404) {
            qCDebug(lcCseSetup) << "No public key on the server";
            _accountHasKeysOnServer = false;
            if (account->e2eEncryptionKeysGenerationAllowed()) {
                generateKeyPair(account);
            } else {
                qCDebug(lcCseSetup) << "User did not allow E2E keys generation.";
                failedToInitialize(account);
            }
        } else {
            qCWarning(lcCseSetup) << "Error while requesting public key: " << status;
            failedToInitialize(account);
        }
    });
    job->start();
}

// Both server roads meet here, with a certificate just downloaded or just signed. The certificate
// has to verify with the server's key before the private key is dealt with.
void ClientSideEncryption::fetchAndValidatePublicKeyFromServer(const AccountPtr &account)
{
    auto job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("server-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, account](const QJsonDocument &json, int status) {
        if (status != 200) {
            qCWarning(lcCseSetup) << "Error while requesting server public key: " << status;
            failedToInitialize(account);
            return;
        }
        const QByteArray serverKey = ocsData(json, QStringLiteral("public-key")).toLatin1();
        if (!checkServerPublicKeyValidity(serverKey)) {
            qCWarning(lcCseSetup) << "Error invalid server public key";
            // Clears the private key in memory as well, so after a restart getPrivateKey() is
            // empty and the private key is taken from the server.
            forgetSensitiveData(account);
            // The certificate is fetched once more; a second failure is not a passing glitch.
            if (_serverKeyRestarts++ < 1) {
                // initialize sets the counter to 0. The first failure sees 0 < 1, restarts and
                // leaves 1; the second sees 1 < 1, which is false, and ends the attempt. Without
                // the counter a server with a mismatched certificate would keep the two requests
                // going round.
                getPublicKeyFromServer(account);
            } else {
                qCWarning(lcCseSetup) << "the certificate keeps failing the server key check; giving up";
                finishInitialization(false);
            }
            return;
        }
        // An empty key means that the certificate came from the server, so its private key must be
        // fetched and unwrapped. A key in memory is one generated in this attempt, which still has
        // to be wrapped and uploaded.
        if (getPrivateKey().isEmpty())
            getPrivateKeyFromServer(account);
        else
            encryptPrivateKey(account);
    });
    job->start();
}

bool ClientSideEncryption::checkServerPublicKeyValidity(const QByteArray &serverPublicKeyString) const
{
    const X509Ptr certificate = x509FromPem(getCertificate().toPem());
    if (!certificate) {
        qCInfo(lcCseSetup) << "Client certificate is invalid. Could not check it against the server public key";
        return false;
    }
    const PKey serverKey = PKey::readPublicKey(serverPublicKeyString);
    // X509_verify answers 1 for a good signature, 0 for a bad one and a negative value on error,
    // hence the comparison with 1. It checks the signature alone, not dates or a chain.
    if (serverKey && X509_verify(certificate.get(), serverKey) == 1) {
        qCDebug(lcCseSetup) << "Client certificate is valid against server public key";
        return true;
    }
    qCInfo(lcCseSetup) << "Client certificate is not valid against the server public key";
    return false;
}

void ClientSideEncryption::getPrivateKeyFromServer(const AccountPtr &account)
{
    auto job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("private-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, account](const QJsonDocument &json, int status) {
        if (status == 200) {
            decryptPrivateKey(account, ocsData(json, QStringLiteral("private-key")).toLocal8Bit());
        } else if (status == 404) {
            qCWarning(lcCseSetup) << "No private key on the server: setup is incomplete.";
            // The attempt ends here without forgetting anything: the certificate fetched before
            // stays in memory, and no keychain entry is deleted.
            finishInitialization(false);
        } else {
            qCWarning(lcCseSetup) << "Error while requesting the private key:" << status;
            finishInitialization(false);
        }
    });
    job->start();
}

// Asks for the passphrase until it unlocks the downloaded key or the user cancels, then stores all
// three parts in the keychain. Cancelling, having no one to ask, or not being allowed to ask all
// end in failedToInitialize.
void ClientSideEncryption::decryptPrivateKey(const AccountPtr &account, const QByteArray &key)
{
    if (!account->askUserForMnemonic()) {
        qCDebug(lcCseSetup) << "Not allowed to ask user for mnemonic";
        failedToInitialize(account);
        return;
    }

    const QString user = account->credentials() ? account->credentials()->user() : account->davUser();
    const QString prompt = tr("Please enter your end-to-end encryption passphrase:<br><br>"
                              "Username: %2<br>"
                              "Account: %3<br>")
                               .arg(Utility::escape(user), Utility::escape(account->displayName()));
    const QString title = tr("Enter E2E passphrase");

    // The salt travels inside the wrapped key, so it is the same for each try and is read once,
    // outside the loop.
    const QByteArray salt = EncryptionHelper::extractPrivateKeySalt(key);
    QString previous;
    while (true) {
        QString entry = previous;
        EncryptionPrompts *prompts = EncryptionPrompts::instance();
        if (!prompts || !prompts->askPassphrase(title, prompt, entry)) {
            qCDebug(lcCseSetup) << (prompts ? "Cancelled" : "No one to ask for the passphrase");
            failedToInitialize(account);
            return;
        }
        // Kept so that the next prompt opens with the last entry, letting the user correct a
        // typing error instead of starting over.
        previous = entry;
        setMnemonic(entry);
        // Must give the same text as wrappedPrivateKey makes from the phrase, or the derived
        // secret differs: "Alpha beta Gamma" becomes "alphabetagamma" in both places.
        const QString passphrase = entry.split(QLatin1Char(' ')).join(QString()).toLower();

        // The newest derivation first; the older ones only for keys wrapped long ago.
        QByteArray privateKey;
        using Derivation = QByteArray (*)(const QString &, const QByteArray &);
        for (Derivation derive : { Derivation(EncryptionHelper::generatePassword),
                 Derivation(EncryptionHelper::deprecatedSha1GeneratePassword),
                 Derivation(EncryptionHelper::deprecatedGeneratePassword) }) {
            // An empty secret, from a key without salt or from a failed derivation, is skipped.
            // The loop stops at the first derivation that gives a non-empty key, so the older ones
            // run only when the newer did not fit.
            const QByteArray secret = salt.isEmpty() ? QByteArray() : derive(passphrase, salt);
            if (secret.isEmpty())
                continue;
            privateKey = EncryptionHelper::decryptPrivateKey(secret, key);
            if (!privateKey.isEmpty())
                break;
        }
        // Stored even when empty, so a key from an earlier try cannot remain. It has to precede
        // checkEncryptionIsWorking, which reads it through _encryptionCertificate.
        setPrivateKey(privateKey);

        // Unwrapping alone does not show that this key belongs to the certificate; the round trip
        // does. If it fails the user is asked again.
        if (!privateKey.isEmpty() && checkEncryptionIsWorking())
            break;
        qCInfo(lcCseSetup) << "the passphrase does not unlock the private key; asking again";
    }

    // The attempt ends once the keychain holds the keys, so that a caller that reads the
    // keychain next finds them.
    auto pending = std::make_shared<int>(3);
    // Shared pointers, because this method returns before the three jobs end. The counter runs 3,
    // 2, 1, 0, and the job that brings it to 0 reports the end, whichever one that is. The
    // phrase's result must be noted before its countdown, since its callback may be the last.
    auto mnemonicOk = std::make_shared<bool>(true);
    auto oneDone = [this, account, pending, mnemonicOk] {
        if (--*pending > 0)
            return;
        if (*mnemonicOk)
            finishInitialization(false);
        else
            failedToInitialize(account);
    };
    auto privateJob = keychainJob<QKeychain::WritePasswordJob>(ownKeychainKey(account, e2ePrivate));
    privateJob->setBinaryData(getPrivateKey());
    connect(privateJob, &QKeychain::Job::finished, this, [oneDone](QKeychain::Job *) {
        qCInfo(lcCseSetup) << "Private key stored in keychain";
        oneDone();
    });
    privateJob->start();
    auto certificateJob = keychainJob<QKeychain::WritePasswordJob>(ownKeychainKey(account, e2eCert));
    certificateJob->setBinaryData(getCertificate().toPem());
    connect(certificateJob, &QKeychain::Job::finished, this, [oneDone](QKeychain::Job *) {
        qCInfo(lcCseSetup) << "Certificate stored in keychain";
        oneDone();
    });
    certificateJob->start();
    writeMnemonic(account, [oneDone, mnemonicOk](bool ok) {
        *mnemonicOk = ok;
        oneDone();
    });
}

// First set-up. The order is pair, signing request, phrase to the keychain, both keys to the
// keychain, and only then the request to the server. Were the request sent first, a failing
// keychain could leave the server with a certificate whose private key exists nowhere else.
void ClientSideEncryption::generateKeyPair(const AccountPtr &account)
{
    qCInfo(lcCseSetup) << "No public key, generating a pair.";
    PKeyCtx ctx = PKeyCtx::forId(EVP_PKEY_RSA);
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0) {
        qCInfo(lcCseSetup) << "Couldn't initialize the key generator";
        failedToInitialize(account);
        return;
    }
    // Key size can be set only after EVP_PKEY_keygen_init and before the pair is generated.
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) <= 0) {
        qCInfo(lcCseSetup) << "Couldn't initialize the key generator bits";
        failedToInitialize(account);
        return;
    }
    PKey keyPair = PKey::generate(ctx);
    if (!keyPair) {
        qCInfo(lcCseSetup) << "Could not generate the key";
        failedToInitialize(account);
        return;
    }

    Bio privateKeyBio = memBio();
    if (!privateKeyBio
        || PEM_write_bio_PrivateKey(privateKeyBio.get(), keyPair, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        qCWarning(lcCseSetup) << "Could not read private key from bio.";
        failedToInitialize(account);
        return;
    }
    const QByteArray privateKeyPem = bioToByteArray(privateKeyBio.get());
    setPrivateKey(privateKeyPem);
    // Reading the PEM back gives a second, independent key object for signing the request, since
    // keyPair itself is moved on through the following steps. It also shows that the text just
    // stored in memory can be parsed.
    PKey privateKey = PKey::readPrivateKey(privateKeyPem);
    if (!privateKey) {
        qCInfo(lcCseSetup) << "Could not read private key from bio.";
        failedToInitialize(account);
        return;
    }
    qCDebug(lcCseSetup) << "Key correctly generated";

    auto [csr, pair] = generateCSR(account, std::move(keyPair), std::move(privateKey));
    if (csr.isEmpty()) {
        failedToInitialize(account);
        return;
    }
    // writeMnemonic takes a std::function, whose callable must be copyable. The shared pointer
    // lets copies of the lambda refer to one PKey, which is moved out once the phrase has been
    // written.
    auto sharedPair = std::make_shared<PKey>(std::move(pair));
    writeMnemonic(account, [this, account, sharedPair, csr = csr](bool ok) {
        if (!ok) {
            failedToInitialize(account);
            return;
        }
        writeKeyPair(account, std::move(*sharedPair), csr);
    });
}

// Returns the PEM request together with the key pair handed in. The pair comes back on failure
// too; an empty request is the sign of failure. As a side effect it creates the recovery phrase if
// there is none, which generateKeyPair needs for the writeMnemonic that follows.
std::pair<QByteArray, PKey> ClientSideEncryption::generateCSR(const AccountPtr &account, PKey keyPair, PKey privateKey)
{
    const QByteArray commonName = account->davUser().toLocal8Bit();
    const std::pair<const char *, QByteArray> entries[] = {
        { "C", csrCountry },
        { "ST", csrState },
        { "L", csrLocality },
        { "O", csrOrganization },
        { "CN", commonName },
    };

    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), X509_REQ_free);
    if (!request)
        return { QByteArray(), std::move(keyPair) };
    X509_REQ_set_version(request.get(), 0); // the only version of signing requests
    // This name belongs to the request and is filled in place, so it must neither be freed nor
    // used after the request is gone.
    X509_NAME *subject = X509_REQ_get_subject_name(request.get());
    for (const auto &[field, value] : entries) {
        // Length -1 makes OpenSSL measure the value up to its terminating zero, which QByteArray
        // provides. Location -1 with set 0 appends each entry as its own part, so the subject
        // keeps the order C, ST, L, O, CN.
        if (X509_NAME_add_entry_by_txt(
                subject, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(value.constData()), -1, -1, 0)
            != 1) {
            qCWarning(lcCseSetup) << "Error Generating the Certificate while adding" << field << value;
            return { QByteArray(), std::move(keyPair) };
        }
    }
    if (X509_REQ_set_pubkey(request.get(), keyPair) != 1) {
        qCWarning(lcCseSetup) << "Error setting the public key on the csr";
        return { QByteArray(), std::move(keyPair) };
    }
    // Returns the signature's size on success, so anything above 0 is good. The public key and the
    // subject must be in place by now because the signature covers them.
    if (X509_REQ_sign(request.get(), privateKey, EVP_sha256()) <= 0) {
        qCWarning(lcCseSetup) << "Error signing the csr with the private key";
        return { QByteArray(), std::move(keyPair) };
    }
    Bio out = memBio();
    if (!out || PEM_write_bio_X509_REQ(out.get(), request.get()) <= 0) {
        qCWarning(lcCseSetup) << "Error exporting the csr to the BIO";
        return { QByteArray(), std::move(keyPair) };
    }
    qCDebug(lcCseSetup) << "CSR generated";
    // An existing phrase is kept. Replacing it here would put a different phrase into the keychain
    // than the one already in use.
    if (_mnemonic.isEmpty())
        generateMnemonic();
    if (_mnemonic.isEmpty()) {
        qCWarning(lcCseSetup) << "no recovery phrase could be drawn";
        return { QByteArray(), std::move(keyPair) };
    }
    return { bioToByteArray(out.get()), std::move(keyPair) };
}

// Stores the private key, then the public key, then sends the request, each step started from the
// previous one's callback. A failed write stops the chain before the server has been asked to sign
// anything.
void ClientSideEncryption::writeKeyPair(const AccountPtr &account, PKey keyPair, const QByteArray &csrContent)
{
    Bio privateBio = memBio();
    if (!privateBio
        || PEM_write_bio_PrivateKey(privateBio.get(), keyPair, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        qCWarning(lcCseSetup) << "Could not read private key from bio.";
        failedToInitialize(account);
        return;
    }
    Bio publicBio = memBio();
    if (!publicBio || PEM_write_bio_PUBKEY(publicBio.get(), keyPair) != 1) {
        qCWarning(lcCseSetup) << "Could not read public key from bio.";
        failedToInitialize(account);
        return;
    }
    const QByteArray publicPem = bioToByteArray(publicBio.get());
    // The pair has to outlive this method and pass through two nested callbacks to
    // sendSignRequestCSR, which needs it to check the returned certificate.
    auto sharedPair = std::make_shared<PKey>(std::move(keyPair));

    auto privateJob = keychainJob<QKeychain::WritePasswordJob>(ownKeychainKey(account, e2ePrivate));
    privateJob->setBinaryData(bioToByteArray(privateBio.get()));
    connect(privateJob, &QKeychain::Job::finished, this,
        [this, account, sharedPair, csrContent, publicPem](QKeychain::Job *job) {
            if (job->error() != QKeychain::NoError) {
                qCWarning(lcCseSetup) << "Could not store the private key:" << job->errorString();
                failedToInitialize(account);
                return;
            }
            auto publicJob = keychainJob<QKeychain::WritePasswordJob>(ownKeychainKey(account, e2ePublic));
            publicJob->setBinaryData(publicPem);
            connect(publicJob, &QKeychain::Job::finished, this,
                [this, account, sharedPair, csrContent](QKeychain::Job *job) {
                    if (job->error() != QKeychain::NoError) {
                        qCWarning(lcCseSetup) << "Could not store the public key:" << job->errorString();
                        failedToInitialize(account);
                        return;
                    }
                    sendSignRequestCSR(account, std::move(*sharedPair), csrContent);
                });
            publicJob->start();
        });
    privateJob->start();
}

// The reply holds the certificate the server signed. It is accepted only if it contains the public
// half of the new pair; then it takes the same check against the server key as a downloaded one.
void ClientSideEncryption::sendSignRequestCSR(const AccountPtr &account, PKey keyPair, const QByteArray &csrContent)
{
    auto job = new SignPublicKeyApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    job->setCsr(csrContent);
    auto sharedPair = std::make_shared<PKey>(std::move(keyPair));
    connect(job, &SignPublicKeyApiJob::jsonReceived, this,
        [this, account, sharedPair](const QJsonDocument &json, int status) {
            if (status != 200) {
                qCWarning(lcCseSetup) << "Error while sending the signing request:" << status;
                failedToInitialize(account);
                return;
            }
            const QByteArray pem = ocsData(json, QStringLiteral("public-key")).toLocal8Bit();
            _encryptionCertificate = certificateInformationFor(QSslCertificate(pem, QSsl::Pem));
            const X509Ptr certificate = x509FromPem(getCertificate().toPem());
            if (!certificate || X509_check_private_key(certificate.get(), *sharedPair) != 1) {
                // Logs and empties OpenSSL's error queue. Entries left in it would otherwise turn
                // up as the reason of some later, unrelated failure in reasonText.
                while (const unsigned long error = ERR_get_error())
                    qCWarning(lcCseSetup) << ERR_lib_error_string(error);
                qCWarning(lcCseSetup) << "the signed certificate does not belong to the new key";
                failedToInitialize(account);
                return;
            }
            fetchAndValidatePublicKeyFromServer(account);
        });
    job->start();
}

// Last stage of a first set-up: uploads the wrapped private key and writes the keychain once the
// server has accepted it. Key and certificate writes are just started, while the phrase's result
// decides how the attempt ends, with true telling listeners that a new phrase exists.
void ClientSideEncryption::encryptPrivateKey(const AccountPtr &account)
{
    if (_mnemonic.isEmpty())
        generateMnemonic();
    const QByteArray wrapped = wrappedPrivateKey();
    if (wrapped.isEmpty()) {
        qCWarning(lcCseSetup) << "Could not wrap the private key";
        failedToInitialize(account);
        return;
    }

    auto job = new StorePrivateKeyApiJob(account, e2eeBaseUrl(account) + QStringLiteral("private-key"));
    job->setPrivateKey(wrapped);
    connect(job, &StorePrivateKeyApiJob::jsonReceived, this, [this, account](const QJsonDocument &, int status) {
        if (status != 200) {
            qCWarning(lcCseSetup) << "Store private key failed, return code:" << status;
            failedToInitialize(account);
            return;
        }
        writePrivateKey(account);
        writeCertificate(account);
        writeMnemonic(account, [this, account](bool ok) {
            if (ok)
                finishInitialization(true);
            else
                failedToInitialize(account);
        });
    });
    job->start();
}

// Wraps the private key in memory with a secret derived from the phrase. The text is converted to
// PKCS#8 PEM first, whatever PEM form it was read in. Empty if the salt, the secret or the key
// cannot be had. Each call draws a new salt, so two results for the same key differ.
QByteArray ClientSideEncryption::wrappedPrivateKey() const
{
    // Same normalisation as in decryptPrivateKey. If the two drift apart, keys uploaded from here
    // can no longer be unlocked with the phrase the user wrote down.
    const QString passphrase = _mnemonic.toLower().remove(QLatin1Char(' '));
    qCDebug(lcCseSetup) << "Passphrase Generated";

    const QByteArray salt = EncryptionHelper::generateRandom(40);
    const QByteArray secretKey = salt.isEmpty() ? QByteArray() : EncryptionHelper::generatePassword(passphrase, salt);

    QByteArray pkcs8;
    if (const PKey key = PKey::readPrivateKey(getPrivateKey())) {
        Bio bio = memBio();
        if (bio && PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1)
            pkcs8 = bioToByteArray(bio.get());
    }
    return secretKey.isEmpty() || pkcs8.isEmpty() ? QByteArray()
                                                  : EncryptionHelper::encryptPrivateKey(secretKey, pkcs8, salt);
}

void ClientSideEncryption::setKeysMissingOnServer(bool missing)
{
    if (_keysMissingOnServer == missing)
        return;
    _keysMissingOnServer = missing;
    Q_EMIT keysMissingOnServerChanged();
}

// Uploads again what the keychain provided after checkServerHasSavedKeys found the server without
// it. The key is wrapped before the first request and captured, so a change of keys while the
// requests run cannot mix two sets. It applies to software keys alone, and each outcome is
// reported once through keysStoredOnServer.
void ClientSideEncryption::storeKeysOnServer(const AccountPtr &account)
{
    // The certificate first: a wrapped key without it would be of no use to another device.
    const QByteArray wrapped = useTokenBasedEncryption() || _mnemonic.isEmpty() ? QByteArray() : wrappedPrivateKey();
    if (wrapped.isEmpty() || getCertificate().isNull()) {
        qCWarning(lcCseSetup) << "no keys to store on the server";
        Q_EMIT keysStoredOnServer(false);
        return;
    }
    auto certificateJob = new StorePublicKeyApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    certificateJob->setPublicKey(getCertificate().toPem());
    connect(certificateJob, &StorePublicKeyApiJob::jsonReceived, this,
        [this, account, wrapped](const QJsonDocument &, int status) {
            // 409: the server has one already.
            if (status != 200 && status != 409) {
                qCWarning(lcCseSetup) << "could not store the certificate on the server:" << status;
                Q_EMIT keysStoredOnServer(false);
                return;
            }
            auto keyJob = new StorePrivateKeyApiJob(account, e2eeBaseUrl(account) + QStringLiteral("private-key"));
            keyJob->setPrivateKey(wrapped);
            connect(keyJob, &StorePrivateKeyApiJob::jsonReceived, this, [this](const QJsonDocument &, int status) {
                // As with the certificate, 409 counts as stored. Otherwise a repeat after a
                // half-finished upload would be reported as failed.
                const bool stored = status == 200 || status == 409;
                if (stored)
                    setKeysMissingOnServer(false);
                else
                    qCWarning(lcCseSetup) << "could not store the private key on the server:" << status;
                Q_EMIT keysStoredOnServer(stored);
            });
            keyJob->start();
        });
    certificateJob->start();
}

// Ends the hardware set-up. 200 and 409 both count as stored, after which the fingerprint is saved
// in the account; another status forgets the keys. Either way the attempt ends here, so callers
// must not end it themselves.
void ClientSideEncryption::sendPublicKey(const AccountPtr &account)
{
    auto job = new StorePublicKeyApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    job->setPublicKey(getCertificate().toPem());
    connect(job, &StorePublicKeyApiJob::jsonReceived, this, [this, account](const QJsonDocument &, int status) {
        if (status == 200 || status == 409) {
            saveCertificateIdentification(account);
        } else {
            qCWarning(lcCseSetup) << "Store certificate failed, return code:" << status;
            forgetSensitiveData(account);
        }
        finishInitialization(false);
    });
    job->start();
}

void ClientSideEncryption::generateMnemonic()
{
    // Twelve words joined by single spaces. An empty list gives an empty phrase, which generateCSR
    // tests for.
    const QList<QString> words = WordList::getRandomWords(12);
    setMnemonic(words.join(QLatin1Char(' ')));
}

// Encrypts 64 random bytes with the current certificate and decrypts them with the current key,
// token or software. This shows that the two belong together and that the padding works, which
// neither the certificate nor the key can show alone.
bool ClientSideEncryption::checkEncryptionIsWorking() const
{
    qCInfo(lcCseSetup) << "check encryption is working before enabling end-to-end encryption feature";
    const QByteArray data = EncryptionHelper::generateRandom(64);
    if (data.isEmpty())
        return false;
    const QByteArray fingerprint = getCertificate().digest(QCryptographicHash::Sha256).toBase64();
    const auto encrypted
        = EncryptionHelper::encryptStringAsymmetric(_encryptionCertificate, paddingMode(), *this, data);
    if (!encrypted) {
        qCWarning(lcCseSetup) << "encryption error";
        return false;
    }
    qCDebug(lcCseSetup) << "encryption is working with" << fingerprint;
    const auto decrypted
        = EncryptionHelper::decryptStringAsymmetric(_encryptionCertificate, paddingMode(), *this, *encrypted);
    if (!decrypted) {
        qCWarning(lcCseSetup) << "encryption error";
        return false;
    }
    qCDebug(lcCseSetup) << "decryption is working with" << fingerprint;
    // The decrypted text is Base64, so it is decoded before being compared with the raw bytes.
    if (QByteArray::fromBase64(*decrypted) != data) {
        qCInfo(lcCseSetup) << "recovered data does not match the initial data after encryption and decryption of it";
        return false;
    }
    qCInfo(lcCseSetup) << "end-to-end encryption is working with" << fingerprint;
    return true;
}

// Keychain

void ClientSideEncryption::fetchCertificateFromKeyChain(const AccountPtr &account)
{
    // Entry names are built from the credentials, so without them the keychain cannot be asked and
    // the server road is taken directly.
    if (!account->credentials()) {
        getPublicKeyFromServer(account);
        return;
    }
    startKeychainRead(account, e2eCert, &ClientSideEncryption::publicCertificateFetched);
}

void ClientSideEncryption::fetchPublicKeyFromKeyChain(const AccountPtr &account)
{
    startKeychainRead(account, e2ePublic, &ClientSideEncryption::publicKeyFetched);
}

// One step of the read chain. The completion method is called whether or not the entry was found
// and has to check the job's error itself.
void ClientSideEncryption::startKeychainRead(
    const AccountPtr &account, const char *entry, void (ClientSideEncryption::*completion)(QKeychain::Job *))
{
    auto job = keychainJob<QKeychain::ReadPasswordJob>(ownKeychainKey(account, entry));
    // The completion step continues with the account the entry was read for.
    job->setProperty(accountProperty, QVariant::fromValue(account));
    connect(job, &QKeychain::Job::finished, this, completion);
    job->start();
}

void ClientSideEncryption::publicCertificateFetched(QKeychain::Job *incoming)
{
    const auto read = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    const auto account = read->property(accountProperty).value<AccountPtr>();
    if (!account)
        return;
    // No usable certificate, be it a failed read, an empty entry or unparsable text, leads to the
    // stored public key instead of straight to the server.
    const QByteArray data = read->binaryData();
    if (read->error() != QKeychain::NoError || data.isEmpty()) {
        fetchPublicKeyFromKeyChain(account);
        return;
    }
    _encryptionCertificate = certificateInformationFor(QSslCertificate(data, QSsl::Pem));
    if (getCertificate().isNull()) {
        fetchPublicKeyFromKeyChain(account);
        return;
    }
    qCInfo(lcCseSetup) << "Public key fetched from keychain";
    startKeychainRead(account, e2ePrivate, &ClientSideEncryption::privateKeyFetched);
}

void ClientSideEncryption::publicKeyFetched(QKeychain::Job *incoming)
{
    const auto read = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    const auto account = read->property(accountProperty).value<AccountPtr>();
    if (!account)
        return;
    const QByteArray data = read->binaryData();
    if (read->error() != QKeychain::NoError || data.isEmpty() || !PKey::readPublicKey(data)) {
        getPublicKeyFromServer(account);
        return;
    }
    // A public key without its certificate: go on with the private key and the phrase.
    startKeychainRead(account, e2ePrivate, &ClientSideEncryption::privateKeyFetched);
}

void ClientSideEncryption::privateKeyFetched(QKeychain::Job *incoming)
{
    // Both or nothing: without either the private key or the phrase the keys come from the
    // server again.
    const auto read = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    const auto account = read->property(accountProperty).value<AccountPtr>();
    if (!account)
        return;
    const QByteArray data = read->binaryData();
    if (read->error() != QKeychain::NoError || data.isEmpty()) {
        // Clears what earlier steps loaded, so the certificate from the keychain cannot be
        // combined with a private key from the server.
        forgetSensitiveData(account);
        getPublicKeyFromServer(account);
        return;
    }
    setPrivateKey(data);
    qCInfo(lcCseSetup) << "Private key fetched from keychain";
    // The phrase comes last. Only when it has been read too are the keys complete and compared
    // with the server's state.
    startKeychainRead(account, e2eMnemonic, &ClientSideEncryption::mnemonicKeyFetched);
}

void ClientSideEncryption::mnemonicKeyFetched(QKeychain::Job *incoming)
{
    const auto read = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    const auto account = read->property(accountProperty).value<AccountPtr>();
    if (!account)
        return;
    const QString text = read->textData();
    if (read->error() != QKeychain::NoError || text.isEmpty()) {
        forgetSensitiveData(account);
        getPublicKeyFromServer(account);
        return;
    }
    // In software mode this is the moment isInitialized and canEncrypt turn true; the server check
    // that follows does not take the keys away again.
    setMnemonic(text);
    qCInfo(lcCseSetup) << "Mnemonic key fetched from keychain";
    checkServerHasSavedKeys(account);
}

// Starts the write and returns; the result affects nothing. Without credentials there is no entry
// name, so nothing is written.
void ClientSideEncryption::writePrivateKey(const AccountPtr &account)
{
    if (!account->credentials())
        return;
    auto job = keychainJob<QKeychain::WritePasswordJob>(ownKeychainKey(account, e2ePrivate));
    job->setBinaryData(getPrivateKey());
    connect(job, &QKeychain::Job::finished, this,
        [](QKeychain::Job *) { qCInfo(lcCseSetup) << "Private key stored in keychain"; });
    job->start();
}

void ClientSideEncryption::writeCertificate(const AccountPtr &account)
{
    if (!account->credentials())
        return;
    auto job = keychainJob<QKeychain::WritePasswordJob>(ownKeychainKey(account, e2eCert));
    job->setBinaryData(getCertificate().toPem());
    connect(job, &QKeychain::Job::finished, this,
        [](QKeychain::Job *) { qCInfo(lcCseSetup) << "Certificate stored in keychain"; });
    job->start();
}

// The completion is called exactly once. Without credentials that happens before this method
// returns, otherwise when the job has finished. Callers must therefore be ready for it to run
// inside the call.
void ClientSideEncryption::writeMnemonic(const AccountPtr &account, std::function<void(bool ok)> completion)
{
    if (!account->credentials()) {
        completion(false);
        return;
    }
    auto job = keychainJob<QKeychain::WritePasswordJob>(ownKeychainKey(account, e2eMnemonic));
    // The phrase is handed over now, so a later setMnemonic does not change what this job was
    // given to store.
    job->setTextData(_mnemonic);
    connect(job, &QKeychain::Job::finished, this, [completion](QKeychain::Job *job) {
        if (job->error() != QKeychain::NoError)
            qCWarning(lcCseSetup) << "Could not store the recovery phrase:" << job->errorString();
        completion(job->error() == QKeychain::NoError);
    });
    job->start();
}

void ClientSideEncryption::fetchCertificateFromKeyChain(const AccountPtr &account, const QString &userId)
{
    auto job = keychainJob<QKeychain::ReadPasswordJob>(sharingKeychainKey(account, userId));
    job->setProperty(accountProperty, QVariant::fromValue(account));
    connect(job, &QKeychain::Job::finished, this, &ClientSideEncryption::publicKeyFetchedForUserId);
    job->start();
}

void ClientSideEncryption::publicKeyFetchedForUserId(QKeychain::Job *incoming)
{
    const auto read = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    // A failed read and an empty entry both become a null certificate, so listeners get one signal
    // in each case and test isNull().
    const QByteArray data = read->error() == QKeychain::NoError ? read->binaryData() : QByteArray();
    Q_EMIT certificateFetchedFromKeychain(data.isEmpty() ? QSslCertificate() : QSslCertificate(data, QSsl::Pem));
}

void ClientSideEncryption::writeCertificate(
    const AccountPtr &account, const QString &userId, const QSslCertificate &certificate)
{
    auto job = keychainJob<QKeychain::WritePasswordJob>(sharingKeychainKey(account, userId));
    job->setBinaryData(certificate.toPem());
    connect(job, &QKeychain::Job::finished, this, [this, certificate](QKeychain::Job *) {
        qCInfo(lcCseSetup) << "Certificate stored in keychain";
        Q_EMIT certificateWriteComplete(certificate);
    });
    job->start();
}

// Covers memory and the token information, not the keychain. The phrase stays in memory until its
// keychain entry has been deleted, which makes it the marker that a deletion is still under way.
bool ClientSideEncryption::sensitiveDataRemaining() const
{
    return !getPrivateKey().isEmpty() || !getCertificate().isNull() || !_mnemonic.isEmpty()
        || _usbTokenInformation.isSetup();
}

// Memory is cleared at once, apart from the phrase, while the keychain entries are deleted in the
// background. sensitiveDataForgotten follows when nothing remains in memory; if there was nothing
// to begin with, it is emitted before this method returns.
void ClientSideEncryption::forgetSensitiveData(const AccountPtr &account)
{
    if (!sensitiveDataRemaining()) {
        checkAllSensitiveDataDeleted();
        return;
    }

    const bool hasCredentials = account && account->credentials();
    if (hasCredentials) {
        // Remembers which phrase is being forgotten. If "one two" was current and the user has
        // entered "three four" before the deletion ends, the two differ and the callback leaves
        // the new phrase alone instead of clearing it.
        const QString mnemonicAtForget = _mnemonic;
        auto deletion = [this, account](const char *suffix, void (ClientSideEncryption::*handler)(QKeychain::Job *)) {
            auto job = keychainJob<QKeychain::DeletePasswordJob>(ownKeychainKey(account, suffix));
            connect(
                job, &QKeychain::Job::finished, this, [this, handler](QKeychain::Job *job) { (this->*handler)(job); });
            return job;
        };
        deletion(e2ePrivate, &ClientSideEncryption::handlePrivateKeyDeleted)->start();
        deletion(e2eCert, &ClientSideEncryption::handleCertificateDeleted)->start();
        auto mnemonicJob = keychainJob<QKeychain::DeletePasswordJob>(ownKeychainKey(account, e2eMnemonic));
        connect(mnemonicJob, &QKeychain::Job::finished, this, [this, mnemonicAtForget](QKeychain::Job *job) {
            // A phrase typed while the deletion ran is a new one; keep it.
            if (_mnemonic != mnemonicAtForget && !deletionFailed(job)) {
                Q_EMIT mnemonicDeleted();
                checkAllSensitiveDataDeleted();
                return;
            }
            handleMnemonicDeleted(job);
        });
        mnemonicJob->start();
    } else {
        // Without credentials the keychain entries cannot be named, but nothing may stay in memory.
        qCInfo(lcCseSetup) << "the account has no credentials: keychain entries are left, key material is cleared";
    }

    _usbTokenInformation.setSha256Fingerprint({});
    if (account)
        account->setEncryptionCertificateFingerprint({});
    // The slots go back first, then the information holding key handles is dropped, and the
    // context is freed last, because the slots' deleter uses it.
    _tokenSlots.reset();
    resetEncryptionCertificate();
    _otherCertificates.clear();
    freePkcs11Context(_pkcs11Context);
    // With credentials handleMnemonicDeleted clears the phrase once its entry is gone. Here no
    // such callback will come, so it is cleared directly, and the final check below is made by
    // hand for the same reason.
    if (!hasCredentials)
        setMnemonic(QString());

    Q_EMIT canDecryptChanged();
    Q_EMIT canEncryptChanged();
    Q_EMIT userCertificateNeedsMigrationChanged();
    if (!hasCredentials)
        checkAllSensitiveDataDeleted();
}

void ClientSideEncryption::handlePrivateKeyDeleted(QKeychain::Job *job)
{
    if (deletionFailed(job)) {
        qCWarning(lcCseSetup) << "Private key could not be deleted:" << job->errorString();
        return;
    }
    // The in-memory key was cleared when the forgetting began; a key found since is a new one.
    qCDebug(lcCseSetup) << "Private key successfully deleted from keychain. Clearing.";
    Q_EMIT privateKeyDeleted();
    checkAllSensitiveDataDeleted();
}

void ClientSideEncryption::handleCertificateDeleted(QKeychain::Job *job)
{
    if (deletionFailed(job)) {
        qCWarning(lcCseSetup) << "Certificate could not be deleted:" << job->errorString();
        return;
    }
    qCDebug(lcCseSetup) << "Certificate successfully deleted from keychain. Clearing.";
    Q_EMIT certificateDeleted();
    checkAllSensitiveDataDeleted();
}

void ClientSideEncryption::handleMnemonicDeleted(QKeychain::Job *job)
{
    // After a failed deletion the phrase stays in memory as well. sensitiveDataRemaining then
    // remains true, so the other handlers cannot announce that everything has been forgotten.
    if (deletionFailed(job)) {
        qCWarning(lcCseSetup) << "Mnemonic could not be deleted:" << job->errorString();
        return;
    }
    qCDebug(lcCseSetup) << "Mnemonic successfully deleted from keychain. Clearing.";
    setMnemonic(QString());
    Q_EMIT mnemonicDeleted();
    checkAllSensitiveDataDeleted();
}

void ClientSideEncryption::handlePublicKeyDeleted(QKeychain::Job *job)
{
    if (deletionFailed(job)) {
        qCWarning(lcCseSetup) << "Public key could not be deleted:" << job->errorString();
        return;
    }
    Q_EMIT publicKeyDeleted();
    checkAllSensitiveDataDeleted();
}

// Called after each successful deletion, and the callbacks come in no fixed order. While the
// phrase's deletion is pending this just logs what remains. If the phrase goes first, the later
// handlers find nothing left and each emit the signal, so listeners must cope with receiving it
// more than once.
void ClientSideEncryption::checkAllSensitiveDataDeleted()
{
    if (sensitiveDataRemaining()) {
        qCWarning(lcCseSetup) << "Some sensitive data emaining:"
                              << "Private key:" << (getPrivateKey().isEmpty() ? "is empty" : "is not empty")
                              << "Certificate is null:" << (getCertificate().isNull() ? "true" : "false")
                              << "Mnemonic:" << (_mnemonic.isEmpty() ? "is empty" : "is not empty");
        return;
    }
    Q_EMIT sensitiveDataForgotten();
}

// Signatures and certificates

QByteArray ClientSideEncryption::generateSignatureCryptographicMessageSyntax(const QByteArray &data) const
{
    const X509Ptr certificate = x509FromPem(getCertificate().toPem());
    if (!certificate) {
        qCInfo(lcCseSetup) << "Client certificate is invalid. Could not sign.";
        return {};
    }
    // Comes from the certificate information rather than from the PEM text, so the same call
    // serves software and token keys.
    const PKey key = _encryptionCertificate.getEvpPrivateKey();
    if (!key)
        return {};
    Bio dataBio = memBio(data);
    // Detached: the result holds the signature and the signer's details but not the data, which
    // must be kept and given to the verifying side again. The output is DER; each failure gives an
    // empty array.
    CMS_ContentInfo *cms = CMS_sign(certificate.get(), key, nullptr, dataBio.get(), CMS_DETACHED);
    if (!cms)
        return {};
    Bio out = memBio();
    const int written = out ? i2d_CMS_bio(out.get(), cms) : 0;
    CMS_ContentInfo_free(cms);
    return written == 1 ? bioToByteArray(out.get()) : QByteArray();
}

// Expects DER as generateSignatureCryptographicMessageSyntax writes it, plus the data, which the
// message itself does not contain. Both the check of the signature and the match with a listed
// certificate have to succeed; with an empty list the answer is false.
bool ClientSideEncryption::verifySignatureCryptographicMessageSyntax(
    const QByteArray &cmsContent, const QByteArray &data, const QList<QByteArray> &certificatePems) const
{
    Bio cmsBio = memBio(cmsContent);
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        cmsBio ? d2i_CMS_bio(cmsBio.get(), nullptr) : nullptr, CMS_ContentInfo_free);
    if (!cms)
        return false;
    Bio dataBio = memBio(data);
    if (CMS_verify(cms.get(), nullptr, nullptr, dataBio.get(), nullptr, CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        return false;
    // The list still belongs to the message, so it is not freed here and must not be used after
    // cms is gone.
    STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms.get());
    for (const QByteArray &pem : certificatePems) {
        const X509Ptr certificate = x509FromPem(pem);
        if (!certificate)
            continue;
        // The comparison returns 0 for a match, in the manner of strcmp. One matching signer is
        // enough, and a PEM that cannot be read is skipped without failing the whole check.
        for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
            if (CMS_SignerInfo_cert_cmp(sk_CMS_SignerInfo_value(signers, i), certificate.get()) == 0)
                return true;
        }
    }
    return false;
}

// Fetches the server's key first, since every certificate in the second reply is checked with it.
// Each path emits certificatesFetchedFromServer once. Users without an acceptable certificate are
// simply absent from the result, so callers must compare it with the ids they asked for.
void ClientSideEncryption::getUsersPublicKeyFromServer(const AccountPtr &account, const QStringList &userIds)
{
    qCInfo(lcCseSetup) << "Retrieving public keys from server, for users:" << userIds;
    // Another user's certificate encrypts folder keys for them: only one the server vouches for
    // (signed by its key) and that names the user is taken.
    auto serverKeyJob = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("server-key"));
    connect(
        serverKeyJob, &JsonApiJob::jsonReceived, this, [this, account, userIds](const QJsonDocument &json, int status) {
            if (status != 200) {
                qCInfo(lcCseSetup) << "Error while requesting server public key: " << status;
                Q_EMIT certificatesFetchedFromServer({});
                return;
            }
            const QByteArray serverKey = ocsData(json, QStringLiteral("public-key")).toLatin1();
            auto job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
            QUrlQuery query;
            // The ids are sent as one compact JSON array: "anna" and "bo" give ["anna","bo"]. It
            // is percent-encoded here so that quotes, brackets and special characters in ids
            // survive as a single query value.
            const QByteArray list = QJsonDocument(QJsonArray::fromStringList(userIds)).toJson(QJsonDocument::Compact);
            query.addQueryItem(QStringLiteral("users"), QString::fromLatin1(list.toPercentEncoding()));
            job->addQueryParams(query);
            connect(job, &JsonApiJob::jsonReceived, this,
                [this, userIds, serverKey](const QJsonDocument &json, int status) {
                    QHash<QString, CorvathSslCertificate> results;
                    if (status == 404) {
                        qCInfo(lcCseSetup) << "No public key on the server";
                    } else if (status != 200) {
                        qCInfo(lcCseSetup) << "Error while requesting public keys for users: " << status;
                    } else {
                        const QJsonObject keys = ocsDataObject(json, QStringLiteral("public-keys"));
                        for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
                            // Entries for users who were not asked about are ignored.
                            if (!userIds.contains(it.key()))
                                continue;
                            const QByteArray pem = it.value().toString().toLocal8Bit();
                            QSslCertificate certificate(pem, QSsl::Pem);
                            if (certificate.isNull() || !signedBy(pem, serverKey)
                                || commonNameOf(certificate) != it.key()) {
                                qCWarning(lcCseSetup) << "the server's certificate for" << it.key()
                                                      << "is not signed for that user; leaving it out";
                                continue;
                            }
                            results.insert(it.key(), CorvathSslCertificate(std::move(certificate)));
                        }
                    }
                    Q_EMIT certificatesFetchedFromServer(results);
                });
            job->start();
        });
    serverKeyJob->start();
}

void ClientSideEncryption::addExtraRootCertificates()
{
    // A copy of the process-wide default. The additions take effect when it is set again below,
    // and then for connections that use the default configuration from that time on.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    for (const QString &storeName : { QStringLiteral("CA") }) {
        const QList<QByteArray> entries = Platform::certificateStoreEntries(storeName);
        for (const QByteArray &der : entries) {
            const QSslCertificate certificate(der, QSsl::Der);
            if (certificate.isNull())
                continue;
            qCDebug(lcCseSetup) << "found certificate" << certificate.subjectDisplayName()
                                << certificate.issuerDisplayName() << "from store" << storeName;
            configuration.addCaCertificate(certificate);
        }
    }
    QSslConfiguration::setDefaultConfiguration(configuration);
    qCDebug(lcCseSetup) << "existing CA certificates";
    // Listing all authorities is costly, so the loop runs only if its output would be shown.
    if (lcCseSetup().isDebugEnabled()) {
        for (const QSslCertificate &certificate : QSslConfiguration::defaultConfiguration().caCertificates())
            qCDebug(lcCseSetup) << certificate.subjectDisplayName() << certificate.issuerDisplayName();
    }
}

// Hardware token

void ClientSideEncryption::cacheTokenPin(QString pin)
{
    _cachedPin = std::move(pin);
    // Numbers each stored PIN, so an old timer cannot clear a newer one. A PIN cached as number 1
    // and replaced an hour later by number 2 survives the first timer, which finds 1 != 2; the
    // second timer clears it a full period after it was entered.
    const quint64 generation = ++_pinGeneration;
    QTimer::singleShot(PinCacheMs, this, [this, generation] {
        if (generation == _pinGeneration)
            _cachedPin.clear();
    });
}

void ClientSideEncryption::initializeHardwareTokenEncryption(QWidget *settingsDialog, const AccountPtr &account)
{
    // Called on its own (from the settings), this road is an attempt of its own.
    _initializing = true;
    // Declared before the slot list, so that the list goes back to the context before it is freed.
    Pkcs11Context context(Pkcs11Context::State::CreateContext);
    // The slot deleter keeps this raw pointer, so the slots are returned to the context they came
    // from even after the owning object has moved into _pkcs11Context.
    PKCS11_CTX *rawContext = context.get();
    PKCS11_SLOT *rawSlots = nullptr;
    unsigned int slotCount = 0;
    SlotList slots;

    // Ends the attempt with the library's own reason in the log. It only reports, so each call
    // must be followed by a return.
    auto fail = [&](const char *text) {
        qCWarning(lcCseSetup) << text << reasonText();
        failedToInitialize(account);
    };

    // Lets go of an earlier token session in dependency order: slots, then the certificate
    // information with its key handles, then the context. The reset also makes
    // setEncryptionCertificate accept the same certificate again, which it would otherwise ignore
    // as unchanged.
    _tokenSlots.reset();
    resetEncryptionCertificate();
    _otherCertificates.clear();
    freePkcs11Context(_pkcs11Context);

    if (!loadPkcs11Module(rawContext, account->encryptionHardwareTokenDriverPath())) {
        fail("loading pkcs11 engine failed:");
        return;
    }
    if (PKCS11_enumerate_slots(rawContext, &rawSlots, &slotCount) < 0) {
        fail("no slots available");
        return;
    }
    // From here on each return releases the slots. The count is captured because the library needs
    // it together with the list.
    slots = SlotList(rawSlots, [rawContext, slotCount](PKCS11_SLOT *list) {
        qCWarning(lcCseSetup) << "destructor" << list << rawContext;
        if (list)
            PKCS11_release_all_slots(rawContext, list, slotCount);
    });

    PKCS11_SLOT *current = nullptr;
    for (unsigned int i = 0; i < slotCount; ++i) {
        // Continues after the slot found last and passes over slots without a token. With three
        // slots and tokens in the first and third, the first round finds slot one, the second
        // finds slot three, and the third finds none and ends the loop.
        current = PKCS11_find_next_token(rawContext, rawSlots, slotCount, current);
        if (!current || !current->token)
            break;
        // A token that was never set up holds nothing, and libp11 waits forever for a session on it.
        if (!current->token->initialized) {
            qCDebug(lcCseSetup) << "skipping a token that is not initialized";
            continue;
        }
        qCDebug(lcCseSetup) << "Slot manufacturer......:" << current->manufacturer;
        qCDebug(lcCseSetup) << "Slot description.......:" << current->description;
        qCDebug(lcCseSetup) << "Slot token label.......:" << current->token->label;
        qCDebug(lcCseSetup) << "Slot token manufacturer:" << current->token->manufacturer;
        qCDebug(lcCseSetup) << "Slot token model.......:" << current->token->model;
        qCDebug(lcCseSetup) << "Slot token serialnr....:" << current->token->serialnr;

        if (PKCS11_open_session(current, 0) != 0) {
            fail("PKCS11_open_session failed");
            return;
        }
        int loggedIn = 0;
        if (PKCS11_is_logged_in(current, 0, &loggedIn) != 0) {
            fail("PKCS11_is_logged_in failed");
            return;
        }

        QString pin;
        bool typedNow = false;
        // Repeats until the token accepts a PIN. A cached PIN is tried first; if it is refused it
        // is cleared, so the next round asks the user. An empty entry, or no one to ask, ends the
        // attempt without forgetting stored keys.
        while (true) {
            pin = _cachedPin;
            typedNow = false;
            if (pin.isEmpty()) {
                if (EncryptionPrompts *prompts = EncryptionPrompts::instance()) {
                    prompts->askPin(settingsDialog,
                        tr("Input PIN code",
                            "Please keep it short and shorter than \"Enter Certificate USB Token PIN:\""),
                        tr("Enter Certificate USB Token PIN:"), pin);
                }
                if (pin.isEmpty()) {
                    qCWarning(lcCseSetup) << "an USER pin is required";
                    finishInitialization(false);
                    return;
                }
                typedNow = true;
            }
            if (PKCS11_login(current, 0, pin.toLatin1().constData()) == 0)
                break;
            _cachedPin.clear();
            if (EncryptionPrompts *prompts = EncryptionPrompts::instance()) {
                prompts->showPinRejected(settingsDialog, tr("Invalid PIN. Login failed"),
                    tr("Login to the token failed after providing the user PIN. It may be invalid or wrong. "
                       "Please try again!"));
            }
        }

        loggedIn = 0;
        const bool stateRead = PKCS11_is_logged_in(current, 0, &loggedIn) == 0;
        if (!stateRead || !loggedIn) {
            if (!stateRead)
                qCWarning(lcCseSetup) << "PKCS11_is_logged_in failed" << reasonText();
            else
                qCWarning(lcCseSetup) << "PKCS11_is_logged_in says user is not logged in, expected to be logged in";
            _cachedPin.clear();
            failedToInitialize(account);
            return;
        }
        // Cached only after the login has been confirmed, and only if typed just now. Caching a
        // reused PIN again would restart its timer and prolong its life with each set-up.
        if (typedNow)
            cacheTokenPin(pin);

        // The array and its certificates belong to libp11 and live as long as the slots, so they
        // are not freed here.
        PKCS11_CERT *certificates = nullptr;
        unsigned int certificateCount = 0;
        if (PKCS11_enumerate_certs(current->token, &certificates, &certificateCount) != 0) {
            fail("PKCS11_enumerate_certs failed");
            return;
        }
        for (unsigned int c = 0; c < certificateCount; ++c) {
            Bio bio = memBio();
            if (!bio || PEM_write_bio_X509(bio.get(), certificates[c].x509) < 1) {
                fail("PEM_write_bio_X509 failed");
                return;
            }
            // Qt cannot take over an OpenSSL certificate object, so it is passed on as PEM text.
            // The copy is independent of the token's own object.
            QSslCertificate certificate(bioToByteArray(bio.get()), QSsl::Pem);
            // Skipped before the key is looked up, so a self-signed certificate without a key does
            // not end the set-up, whereas another certificate without one does.
            if (certificate.isSelfSigned()) {
                qCDebug(lcCseSetup) << "newly found certificate is self signed: goint to ignore it";
                continue;
            }
            PKCS11_KEY *key = PKCS11_find_key(&certificates[c]);
            if (!key) {
                fail("PKCS11_find_key failed");
                return;
            }
            qCDebug(lcCseSetup) << "checking the type of the key associated to the certificate";
            qCDebug(lcCseSetup) << "key type" << Qt::hex << PKCS11_get_key_type(key);
            _otherCertificates.append(CertificateInformation(key, std::move(certificate)));
        }
    }

    for (const CertificateInformation &entry : std::as_const(_otherCertificates)) {
        if (entry.certificate.isSelfSigned()) {
            qCDebug(lcCseSetup) << "newly found certificate is self signed: goint to ignore it";
            continue;
        }
        const QByteArray fingerprint = sha256FingerprintOf(entry.certificate);
        // A fingerprint saved earlier restricts the choice to that certificate. When it is empty,
        // the first certificate in the list that is not self-signed is taken.
        const QByteArray wanted = _usbTokenInformation.sha256Fingerprint();
        if (!wanted.isEmpty() && wanted != fingerprint) {
            qCDebug(lcCseSetup) << "skipping certificate from"
                                << "with fingerprint" << fingerprint << "different from" << wanted;
            continue;
        }
        // Validation errors are logged and do not rule the certificate out here. Whether it may
        // encrypt is decided by its flags through canEncrypt.
        for (const QSslError &error : entry.verify())
            qCInfo(lcCseSetup) << "certificate validation error" << error;
        setEncryptionCertificate(entry);
        // The round trip is left out for a flagged certificate. That one is still taken over, and
        // userCertificateNeedsMigration then reports it.
        if (canEncrypt() && !checkEncryptionIsWorking()) {
            qCWarning(lcCseSetup) << "encryption is not properly setup";
            failedToInitialize(account);
            return;
        }
        sendPublicKey(account);
        // The key handles in _encryptionCertificate and _otherCertificates point into this slot
        // list, so list and context must move into the members. Left as locals, they would be
        // released on return and the handles would dangle.
        _tokenSlots = std::move(slots);
        _pkcs11Context = std::move(context);
        return;
    }
    // Reached when no certificate was accepted: no usable token, self-signed certificates alone,
    // or none with the wanted fingerprint.
    failedToInitialize(account);
}

} // namespace TLN
