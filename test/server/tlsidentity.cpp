/*
 * Makes short-lived X.509 certificates and keys with OpenSSL and returns them as PEM text or as a
 * PKCS#12 bundle. The public functions generate a key, have newCertificate() fill in the common
 * fields, then set the issuer, add extensions and sign; pemIdentity() turns the result into text.
 * Signing has to come last, because the signature covers the fields and extensions set before it.
 * Failures come back as empty values, not as exceptions, so callers check the result. OpenSSL
 * objects are held by owning pointers, which free them on each early return.
 */
#include "tlsidentity.h"

#include "opensslptr.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

Q_LOGGING_CATEGORY(lcTls, "corvath.testserver.tls", QtInfoMsg)

namespace TLN::TestServer {

namespace {
template<typename T, void (*Free)(T *)> using Owned = std::unique_ptr<T, decltype([](T *p) { Free(p); })>;

// Adds an extension to a certificate that is its own issuer: the context names it as both issuer
// and subject. The public key must already be set, since the value "hash" for the subject key
// identifier is computed from it. Returns false when OpenSSL cannot parse the value.
bool addExtension(X509 *certificate, int nid, const QByteArray &value)
{
    X509V3_CTX context;
    // Clears the configuration database pointer of the context, which is otherwise uninitialised
    // stack memory that X509V3_set_ctx() does not set.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData()));
    // X509_add_ext() stores a copy, so the local extension is still freed here; -1 appends it
    // after the existing ones.
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Logs the step with the oldest error in OpenSSL's queue for this thread and returns an empty
// identity, whose isValid() is false.
TlsIdentity failed(const char *step)
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    qCWarning(lcTls) << "Could not make a certificate:" << step << text;
    return {};
}
} // namespace

namespace {
// Fills in what all the certificates here share: version, serial number, validity, public key and
// common name. The result has no issuer and no signature yet; the caller must add both. Null when
// the certificate cannot be allocated or its version set.
OpenSslPtr<X509, X509_free> newCertificate(EVP_PKEY *key, const QString &commonName, int days)
{
    OpenSslPtr<X509, X509_free> certificate(X509_new());
    // Version numbers are stored from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1)
        return {};
    // A random serial number makes it unlikely that two certificates of the same issuer name share
    // one, as issuer and serial together identify a certificate.
    ASN1_INTEGER_set(
        X509_get_serialNumber(certificate.get()), long(QRandomGenerator::global()->bounded(1, 0x7fffffff)));
    // Starting an hour back tolerates a peer whose clock runs behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    // At least one day is granted, so 0 or a negative count gives 86400 seconds from now, the same
    // as 1.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), long(qMax(1, days)) * 86400);
    X509_set_pubkey(certificate.get(), key);
    // This pointer belongs to the certificate, so adding an entry changes the subject in place and
    // nothing is freed here.
    X509_NAME *name = X509_get_subject_name(certificate.get());
    const QByteArray nameBytes = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(nameBytes.constData()), -1, -1, 0);
    return certificate;
}

// Writes both parts to memory BIOs and gives an identity only when both succeed. The key is
// written without a cipher, so its PEM text is unencrypted and needs no passphrase to load.
TlsIdentity pemIdentity(X509 *certificate, EVP_PKEY *key)
{
    OpenSslPtr<BIO, BIO_free_all> certificateBio(BIO_new(BIO_s_mem()));
    OpenSslPtr<BIO, BIO_free_all> keyBio(BIO_new(BIO_s_mem()));
    if (!certificateBio || !keyBio || PEM_write_bio_X509(certificateBio.get(), certificate) != 1
        || PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return failed("PEM");
    return TlsIdentity { bioBytes(certificateBio.get()), bioBytes(keyBio.get()) };
}
} // namespace

TlsIdentity makeSelfSignedIdentity(const QString &host, int days)
{
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    if (!key)
        return failed("key");
    OpenSslPtr<X509, X509_free> certificate = newCertificate(key.get(), host, days);
    if (!certificate)
        return failed("certificate");
    // Issuer and subject are the same in a self-signed certificate, so the subject must be
    // complete before it is copied.
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    const bool isAddress = !QHostAddress(host).isNull();
    if (!addExtension(certificate.get(), NID_subject_alt_name, (isAddress ? "IP:" : "DNS:") + host.toUtf8())
        || !addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE")
        || !addExtension(certificate.get(), NID_subject_key_identifier, "hash"))
        return failed("extensions");
    // X509_sign() returns the size of the signature, so success is a positive number and not
    // necessarily 1.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        return failed("signature");
    return pemIdentity(certificate.get(), key.get());
}

// Works like makeSelfSignedIdentity(), but allows the key to sign certificates and revocation
// lists and carries no alternative name, since it is meant to issue others and not to identify a
// host.
TlsIdentity makeCertificateAuthority(const QString &name, int days)
{
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    if (!key)
        return failed("key");
    OpenSslPtr<X509, X509_free> certificate = newCertificate(key.get(), name, days);
    if (!certificate)
        return failed("certificate");
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    if (!addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE")
        || !addExtension(certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || !addExtension(certificate.get(), NID_subject_key_identifier, "hash"))
        return failed("extensions");
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        return failed("signature");
    return pemIdentity(certificate.get(), key.get());
}

TlsIdentity makeClientIdentity(const TlsIdentity &authority, const QString &commonName, int days)
{
    // The memory BIOs read the authority's bytes in place without copying them, so the byte arrays
    // must outlive them; the caller's reference covers this call.
    OpenSslPtr<BIO, BIO_free_all> caCertBio(
        BIO_new_mem_buf(authority.certificatePem.constData(), int(authority.certificatePem.size())));
    OpenSslPtr<BIO, BIO_free_all> caKeyBio(BIO_new_mem_buf(authority.keyPem.constData(), int(authority.keyPem.size())));
    OpenSslPtr<X509, X509_free> caCertificate(PEM_read_bio_X509(caCertBio.get(), nullptr, nullptr, nullptr));
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> caKey(PEM_read_bio_PrivateKey(caKeyBio.get(), nullptr, nullptr, nullptr));
    // An empty or unreadable authority ends here, as the PEM readers return null for it.
    if (!caCertificate || !caKey)
        return failed("authority");
    // RSA: the client side loads keys by trying RSA first, and every client understands it.
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(2048));
    if (!key)
        return failed("key");
    OpenSslPtr<X509, X509_free> certificate = newCertificate(key.get(), commonName, days);
    if (!certificate)
        return failed("certificate");
    // The issuer must equal the authority's subject, because that is how a verifier finds the
    // certificate that signed this one.
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(caCertificate.get()));
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Unlike in addExtension(), issuer and subject differ here, so the context is set up
    // separately.
    X509V3_set_ctx(&context, caCertificate.get(), certificate.get(), nullptr, nullptr, 0);
    for (const auto &[nid, value] : { std::pair { NID_basic_constraints, "critical,CA:FALSE" },
             std::pair { NID_key_usage, "critical,digitalSignature,keyEncipherment" },
             std::pair { NID_ext_key_usage, "clientAuth" } }) {
        OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        if (!extension || X509_add_ext(certificate.get(), extension.get(), -1) != 1)
            return failed("extensions");
    }
    // Signed with the authority's key, while the identity returned below carries the client's own
    // key.
    if (X509_sign(certificate.get(), caKey.get(), EVP_sha256()) <= 0)
        return failed("signature");
    return pemIdentity(certificate.get(), key.get());
}

namespace {
/// Issues a certificate for `key` named `commonName` by the authority, with the given extensions.
OpenSslPtr<X509, X509_free> issue(X509 *authority, EVP_PKEY *authorityKey, EVP_PKEY *key, const QString &commonName,
    const QList<std::pair<int, QByteArray>> &extensions, int days, const QByteArray &organization = {})
{
    // With a null authority the certificate becomes its own issuer, and authorityKey must then be
    // the same key pair as key. Failures return null without a log line.
    OpenSslPtr<X509, X509_free> certificate = newCertificate(key, commonName, days);
    if (!certificate)
        return {};
    // The organization goes in before the issuer is copied; for a self-issued certificate the
    // issuer would otherwise lack it and differ from the subject.
    if (!organization.isEmpty())
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "O", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char *>(organization.constData()), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(authority ? authority : certificate.get()));
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, authority ? authority : certificate.get(), certificate.get(), nullptr, nullptr, 0);
    for (const auto &[nid, value] : extensions) {
        OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> extension(
            X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData()));
        if (!extension || X509_add_ext(certificate.get(), extension.get(), -1) != 1)
            return {};
    }
    if (X509_sign(certificate.get(), authorityKey, EVP_sha256()) <= 0)
        return {};
    return certificate;
}
} // namespace

// Builds the chain from the top down, as each certificate needs its issuer's name and key: the
// root signs itself, the root key signs the intermediate, and the intermediate key signs the leaf.
// A failed step returns an empty chain. The private keys of the root and the intermediate are
// dropped at the end, so no further certificates can be issued from this chain.
TlsChainIdentity makeChainedIdentity(const QString &host, int days)
{
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> rootKey(EVP_EC_gen("P-256"));
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> intermediateKey(EVP_EC_gen("P-256"));
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> leafKey(EVP_EC_gen("P-256"));
    if (!rootKey || !intermediateKey || !leafKey)
        return {};
    const QList<std::pair<int, QByteArray>> authority { { NID_basic_constraints, "critical,CA:TRUE" },
        { NID_key_usage, "critical,keyCertSign,cRLSign" }, { NID_subject_key_identifier, "hash" } };
    OpenSslPtr<X509, X509_free> root = issue(
        nullptr, rootKey.get(), rootKey.get(), QStringLiteral("Tolvane Test Root"), authority, days, "Tolvane Tests");
    if (!root)
        return {};
    OpenSslPtr<X509, X509_free> intermediate = issue(root.get(), rootKey.get(), intermediateKey.get(),
        QStringLiteral("Tolvane Test Intermediate"), authority, days, "Tolvane Tests");
    if (!intermediate)
        return {};
    const bool isAddress = !QHostAddress(host).isNull();
    OpenSslPtr<X509, X509_free> leaf = issue(intermediate.get(), intermediateKey.get(), leafKey.get(), host,
        { { NID_basic_constraints, "critical,CA:FALSE" },
            { NID_key_usage, "critical,digitalSignature,keyEncipherment" }, { NID_ext_key_usage, "serverAuth" },
            { NID_subject_alt_name, (isAddress ? "IP:" : "DNS:") + host.toUtf8() } },
        days, "Tolvane Tests");
    if (!leaf)
        return {};
    const TlsIdentity leafPem = pemIdentity(leaf.get(), leafKey.get());
    const TlsIdentity intermediatePem = pemIdentity(intermediate.get(), intermediateKey.get());
    const TlsIdentity rootPem = pemIdentity(root.get(), rootKey.get());
    TlsChainIdentity chain;
    // PEM blocks delimit themselves, so joining the texts gives a valid file; the leaf comes first
    // because a TLS server sends its own certificate before its issuers.
    chain.certificatePem = leafPem.certificatePem + intermediatePem.certificatePem + rootPem.certificatePem;
    chain.keyPem = leafPem.keyPem;
    chain.intermediatePem = intermediatePem.certificatePem;
    chain.rootPem = rootPem.certificatePem;
    return chain;
}

} // namespace TLN::TestServer

namespace TLN::TestServer {

QByteArray makePkcs12(const TlsIdentity &identity, const QByteArray &password)
{
    OpenSslPtr<BIO, BIO_free_all> certificateBio(BIO_new_mem_buf(identity.certificatePem.constData(), int(identity.certificatePem.size())));
    OpenSslPtr<BIO, BIO_free_all> keyBio(BIO_new_mem_buf(identity.keyPem.constData(), int(identity.keyPem.size())));
    // Reads just the first certificate in the text, so for a chain identity the bundle holds the
    // leaf without its issuers.
    OpenSslPtr<X509, X509_free> certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!certificate || !key)
        return {};
    const QByteArray pass = password + '\0';
    // The password is passed as a C string and so ends at its first zero byte. The null argument
    // means no extra certificates, and the zeros choose OpenSSL's default algorithms and iteration
    // counts.
    OpenSslPtr<PKCS12, PKCS12_free> bundle(
        PKCS12_create(pass.constData(), "client", key.get(), certificate.get(), nullptr, 0, 0, 0, 0, 0));
    if (!bundle)
        return {};
    OpenSslPtr<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
    if (i2d_PKCS12_bio(out.get(), bundle.get()) != 1)
        return {};
    return bioBytes(out.get());
}

} // namespace TLN::TestServer
