/*
 * Wraps OpenSSL keys, key contexts and libp11 contexts in owning handles, and uses libp11 to pick
 * an e-mail certificate from a hardware token. The search runs on a pool thread: it loads the
 * configured driver, walks the slots that hold a token, turns certificates into Qt objects and
 * filters them into a list sorted by start date. The first list entry that verifies supplies the
 * fingerprint, which is also what marks the selector as set up. The context has to exist before
 * the module is loaded, and the module has to be loaded before slots are enumerated.
 */
#include "clientsideencryptiontokenselector.h"

#include "account.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslCertificateExtension>
#include <QtConcurrent>

#include <libp11.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>

Q_LOGGING_CATEGORY(lcCseSelector, "corvath.sync.clientsideencryption.selector", QtInfoMsg)

namespace TLN {

PKey::~PKey()
{
    EVP_PKEY_free(_pkey);
}

PKey &PKey::operator=(PKey &&other) noexcept
{
    // Without this test, a self-move would free the key and then drop the pointer to it.
    if (this != &other) {
        EVP_PKEY_free(_pkey);
        _pkey = std::exchange(other._pkey, nullptr);
    }
    return *this;
}

// No reference count is raised here, so the caller gives up its own reference and must not free
// `pkey` afterwards.
PKey PKey::adopt(EVP_PKEY *pkey)
{
    PKey key;
    key._pkey = pkey;
    return key;
}

PKey PKey::readPrivateKey(const QByteArray &pem)
{
    // The memory BIO reads straight from the bytes of `pem` without copying them, so `pem` must
    // stay unchanged until the BIO is freed below.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (!bio)
        return {};
    // A failed parse yields null, which adopt() turns into an empty key, so the BIO is freed on
    // the same path for both results.
    PKey key = adopt(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free_all(bio);
    return key;
}

PKey PKey::readPublicKey(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (!bio)
        return {};
    // PEM_read_bio_PUBKEY expects the SubjectPublicKeyInfo form, whose header reads "BEGIN PUBLIC
    // KEY"; a certificate's PEM is not accepted here.
    PKey key = adopt(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free_all(bio);
    return key;
}

// The caller must have run EVP_PKEY_keygen_init() and set any parameters on `ctx` first. The
// context is only borrowed and stays with the caller.
PKey PKey::generate(EVP_PKEY_CTX *ctx)
{
    EVP_PKEY *pkey = nullptr;
    // OpenSSL reports errors as zero or as a negative number, so a plain test for zero would miss
    // some of them.
    if (EVP_PKEY_keygen(ctx, &pkey) <= 0) {
        EVP_PKEY_free(pkey);
        return {};
    }
    return adopt(pkey);
}

PKeyCtx::~PKeyCtx()
{
    EVP_PKEY_CTX_free(_ctx);
}

PKeyCtx &PKeyCtx::operator=(PKeyCtx &&other) noexcept
{
    if (this != &other) {
        EVP_PKEY_CTX_free(_ctx);
        _ctx = std::exchange(other._ctx, nullptr);
    }
    return *this;
}

// The result is empty when OpenSSL can't provide a context for `id`. No operation is chosen yet:
// the matching init call, such as the one for key generation, is up to the caller.
PKeyCtx PKeyCtx::forId(int id)
{
    PKeyCtx ctx;
    ctx._ctx = EVP_PKEY_CTX_new_id(id, nullptr);
    return ctx;
}

// OpenSSL takes its own reference to `pkey`, so the caller keeps its handle and remains
// responsible for it. The cast from void pointer is unchecked: `engine` must really point to an
// ENGINE, or be null.
PKeyCtx PKeyCtx::forKey(EVP_PKEY *pkey, void *engine)
{
    PKeyCtx ctx;
    ctx._ctx = EVP_PKEY_CTX_new(pkey, static_cast<ENGINE *>(engine));
    return ctx;
}

// An Empty handle makes no libp11 call. With CreateContext the handle can still end up empty if
// the allocation fails, which loadPkcs11Module() then reports as false.
Pkcs11Context::Pkcs11Context(State state)
    : _ctx(state == State::CreateContext ? PKCS11_CTX_new() : nullptr)
{ }

Pkcs11Context::~Pkcs11Context()
{
    freePkcs11Context(*this);
}

Pkcs11Context &Pkcs11Context::operator=(Pkcs11Context &&other) noexcept
{
    if (this != &other) {
        freePkcs11Context(*this);
        _ctx = std::exchange(other._ctx, nullptr);
    }
    return *this;
}

// The destructor and move assignment both go through here. Resetting the pointer makes a second
// call on the same handle do nothing.
void freePkcs11Context(Pkcs11Context &context)
{
    if (context._ctx)
        PKCS11_CTX_free(context._ctx);
    context._ctx = nullptr;
}

bool loadPkcs11Module(PKCS11_ctx_st *context, const QString &path)
{
    // Only a module file named in full is loaded: a bare name would be looked up along the
    // library search path and could load another library than the one configured.
    const QFileInfo info(path);
    // The context is tested first, so a failed allocation ends here too. A bare "driver.so" fails
    // the absolute path test, and a folder fails the regular file test.
    if (!context || path.isEmpty() || !info.isAbsolute() || !info.isFile())
        return false;
    return PKCS11_CTX_load(context, path.toLatin1().constData()) == 0;
}

// The digest covers the certificate's binary encoding, not its PEM text. Its 32 bytes become 44
// Base64 characters, and this exact text is what setSha256Fingerprint() compares.
QByteArray sha256FingerprintOf(const QSslCertificate &certificate)
{
    return certificate.digest(QCryptographicHash::Sha256).toBase64();
}

// Looks for the extended key usage extension and then for one exact usage in it. A certificate
// without that extension gives false, so a missing restriction does not count as permission for
// e-mail.
bool hasEmailProtectionUsage(const QSslCertificate &certificate, bool logExtensions)
{
    for (const QSslCertificateExtension &extension : certificate.extensions()) {
        if (logExtensions)
            qCDebug(lcCseSelector) << "extension:" << (extension.isCritical() ? "is critical" : "")
                                   << (extension.isSupported() ? "is supported" : "") << extension.name()
                                   << extension.value() << extension.oid();
        // This is the object identifier of extended key usage. The test sits after the logging so
        // that the other extensions are logged as well.
        if (extension.oid() != QLatin1String("2.5.29.37"))
            continue;
        const QStringList usages = extension.value().toStringList();
        for (const QString &usage : usages) {
            if (logExtensions)
                qCDebug(lcCseSelector) << "EKU:" << usage;
            // Qt delivers the usages as OpenSSL's display names, so the comparison is with the
            // long name and not with the dotted identifier.
            if (usage == QLatin1String("E-mail Protection"))
                return true;
        }
    }
    return false;
}

namespace {
// Takes the oldest entry off the calling thread's OpenSSL error queue, so a second call reports
// the next one. The text is empty when nothing is queued, for example when loadPkcs11Module()
// rejects a path before calling libp11.
QString reasonText()
{
    const char *reason = ERR_reason_error_string(ERR_get_error());
    return reason ? QString::fromLatin1(reason) : QString();
}

// Writes the certificate to a memory BIO and copies the text out. An empty result stands for
// failure, which the caller tests for.
QByteArray pemOf(X509 *x509)
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    QByteArray result;
    if (PEM_write_bio_X509(bio, x509) >= 1) {
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // `data` points into the BIO's own buffer, so the bytes must be copied before
        // BIO_free_all() releases it.
        result = QByteArray(data, int(size));
    }
    BIO_free_all(bio);
    return result;
}
} // namespace

ClientSideEncryptionTokenSelector::ClientSideEncryptionTokenSelector(QObject *parent)
    : QObject(parent)
{ }

// Afterwards isSetup() is false, and setting the former fingerprint again counts as a change.
void ClientSideEncryptionTokenSelector::clear()
{
    _discoveredCertificates.clear();
    _sha256Fingerprint.clear();
}

void ClientSideEncryptionTokenSelector::setSha256Fingerprint(const QByteArray &sha256Fingerprint)
{
    // Setting an equal value emits nothing, which also stops a property binding from looping.
    if (_sha256Fingerprint == sha256Fingerprint)
        return;
    _sha256Fingerprint = sha256Fingerprint;
    Q_EMIT sha256FingerprintChanged();
}

// The task holds a plain pointer to this object, so the selector must stay alive until the future
// has finished. Signals are emitted from the pool thread, and automatic connections to objects
// living in another thread are therefore queued.
QFuture<void> ClientSideEncryptionTokenSelector::searchForCertificates(const AccountPtr &account)
{
    // The task keeps its own reference, so the account outlives the search.
    return QtConcurrent::run([this, account] { discoverCertificates(account); });
}

void ClientSideEncryptionTokenSelector::discoverCertificates(const AccountPtr &account)
{
    // Declared before the slot guard, so it is destroyed after it: the slots have to be released
    // while their context still exists.
    Pkcs11Context context(Pkcs11Context::State::CreateContext);
    const QString path = account->encryptionHardwareTokenDriverPath();
    if (!loadPkcs11Module(context, path)) {
        qCWarning(lcCseSelector) << "loading pkcs11 engine failed:" << reasonText() << path;
        Q_EMIT failedToInitialize(account);
        return;
    }

    PKCS11_SLOT *slots = nullptr;
    unsigned int slotCount = 0;
    if (PKCS11_enumerate_slots(context, &slots, &slotCount) < 0) {
        qCWarning(lcCseSelector) << "no slots available" << reasonText();
        Q_EMIT failedToInitialize(account);
        return;
    }
    // The slot list goes back to the library on every way out from here.
    const auto releaseSlots = qScopeGuard([&] { PKCS11_release_all_slots(context, slots, slotCount); });
    if (slotCount == 0) {
        qCWarning(lcCseSelector) << "no tokens found";
        Q_EMIT failedToInitialize(account);
        return;
    }

    // Reached once slots are known to exist; the earlier exits leave the list of the previous
    // search in place.
    _discoveredCertificates.clear();
    PKCS11_SLOT *current = nullptr;
    for (unsigned int i = 0; i < slotCount; ++i) {
        // The search resumes after `current`, which is why it is kept across iterations, including
        // skipped tokens. With four slots and tokens in the second and fourth, the calls return
        // the second, the fourth and then null, which ends the loop.
        current = PKCS11_find_next_token(context, slots, slotCount, current);
        if (!current || !current->token)
            break;
        // A token that was never set up holds nothing, and libp11 waits forever for a session on it.
        if (!current->token->initialized) {
            qCDebug(lcCseSelector) << "skipping a token that is not initialized";
            continue;
        }
        qCDebug(lcCseSelector) << "Slot manufacturer......:" << current->manufacturer;
        qCDebug(lcCseSelector) << "Slot description.......:" << current->description;
        qCDebug(lcCseSelector) << "Slot token label.......:" << current->token->label;
        qCDebug(lcCseSelector) << "Slot token manufacturer:" << current->token->manufacturer;
        qCDebug(lcCseSelector) << "Slot token model.......:" << current->token->model;
        qCDebug(lcCseSelector) << "Slot token serialnr....:" << current->token->serialnr;

        PKCS11_CERT *certificates = nullptr;
        unsigned int certificateCount = 0;
        // The array belongs to libp11 and is not freed here; its entries are valid until the slots
        // are released. A failure ends the whole search, not just this token, and no certificate
        // is selected.
        if (PKCS11_enumerate_certs(current->token, &certificates, &certificateCount) != 0) {
            qCWarning(lcCseSelector) << "PKCS11_enumerate_certs failed" << reasonText();
            Q_EMIT failedToInitialize(account);
            return;
        }
        for (unsigned int c = 0; c < certificateCount; ++c) {
            const PKCS11_CERT &object = certificates[c];
            const QString label = QString::fromLatin1(object.label);
            qCDebug(lcCseSelector)
                << "certificate metadata:"
                << "label:" << label << "new certificate ID:"
                << QByteArray(reinterpret_cast<const char *>(object.id), qsizetype(object.id_len)).toBase64();
            const QByteArray pem = pemOf(object.x509);
            if (pem.isEmpty()) {
                qCWarning(lcCseSelector) << "PEM_write_bio_X509 failed" << reasonText();
                Q_EMIT failedToInitialize(account);
                return;
            }
            // PEM serves as the bridge from OpenSSL's X509 to the Qt class, which is built from
            // encoded data.
            const QSslCertificate certificate(pem, QSsl::Pem);
            const QByteArray fingerprint = sha256FingerprintOf(certificate);
            qCDebug(lcCseSelector) << "newly found certificate"
                                   << "subject:" << certificate.subjectDisplayName()
                                   << "issuer:" << certificate.issuerDisplayName()
                                   << "valid since:" << certificate.effectiveDate()
                                   << "valid until:" << certificate.expiryDate()
                                   << "serial number:" << certificate.serialNumber()
                                   << "SHA256 fingerprint:" << fingerprint;
            // A self-signed certificate is dropped before its usages are examined, so it does not
            // enter the list whatever it permits.
            if (certificate.isSelfSigned()) {
                qCDebug(lcCseSelector) << "newly found certificate is self signed: goint to ignore it";
                continue;
            }
            if (!hasEmailProtectionUsage(certificate, true)) {
                qCDebug(lcCseSelector) << "newly found certificate is missing the required EKU extension: Secure "
                                          "Email (1.3.6.1.5.5.7.3.4)";
                continue;
            }
            // The keys are a contract within this class: the sort below reads "validSince", and
            // processDiscoveredCertificates() reads "certificate".
            _discoveredCertificates.append(QVariantMap {
                { QStringLiteral("label"), label },
                { QStringLiteral("subject"), certificate.subjectDisplayName() },
                { QStringLiteral("issuer"), certificate.issuerDisplayName() },
                { QStringLiteral("serialNumber"), certificate.serialNumber() },
                { QStringLiteral("validSince"), certificate.effectiveDate() },
                { QStringLiteral("validUntil"), certificate.expiryDate() },
                { QStringLiteral("sha256Fingerprint"), fingerprint },
                { QStringLiteral("certificate"), QVariant::fromValue(certificate) },
            });
            // Sorting after each insertion keeps the list newest first across all tokens. Start
            // years 2021, 2023 and 2022, found in that order, end up as 2023, 2022, 2021. Entries
            // with equal start dates have no guaranteed order.
            std::sort(_discoveredCertificates.begin(), _discoveredCertificates.end(),
                [](const QVariantMap &a, const QVariantMap &b) {
                    return a.value(QStringLiteral("validSince")).toDateTime()
                        > b.value(QStringLiteral("validSince")).toDateTime();
                });
        }
    }
    processDiscoveredCertificates();
}

// Relies on the list order: the first entry that verifies is the newest usable one, and the loop
// stops there. If no entry passes, the fingerprint stays as it was and no signal is emitted.
void ClientSideEncryptionTokenSelector::processDiscoveredCertificates()
{
    for (const QVariantMap &entry : std::as_const(_discoveredCertificates)) {
        const auto certificate = entry.value(QStringLiteral("certificate")).value<QSslCertificate>();
        if (certificate.isNull()) {
            qCDebug(lcCseSelector) << "null certificate";
            continue;
        }
        // The chain passed in holds just this certificate, with no intermediates from the token.
        // No host name is given, so none is checked.
        const QList<QSslError> errors = QSslCertificate::verify({ certificate });
        if (!errors.isEmpty()) {
            for (const QSslError &error : errors)
                qCInfo(lcCseSelector) << error;
            continue;
        }
        const QByteArray fingerprint = sha256FingerprintOf(certificate);
        qCInfo(lcCseSelector) << "selected certificate" << certificate.subjectDisplayName() << "from"
                              << certificate.issuerDisplayName() << "fingerprint" << fingerprint << "serialNumber"
                              << certificate.serialNumber();
        setSha256Fingerprint(fingerprint);
        // Emitted for a repeated selection too, whereas setSha256Fingerprint() stays silent when
        // the value is unchanged.
        Q_EMIT isSetupChanged();
        return;
    }
}

} // namespace TLN
