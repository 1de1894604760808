/*
 * Builds RSA keys, X.509 certificates and signing requests in memory with OpenSSL and hands them
 * out as PEM text. makeCertificate does the main work: it fills in a certificate, signs it with
 * its own key or with an issuer read back from a PemPair, and returns key and certificate as
 * another PemPair, which can in turn act as issuer. OpenSSL objects stay inside smart pointers
 * with the matching free function, so callers deal in byte arrays, or in the owning pointers that
 * readKey and readCertificate return.
 */
#pragma once

// Keys and certificates made on the spot for the end-to-end encryption tests: a test authority,
// certificates it signs with chosen validity and key usages, self-signed ones, and signing
// requests.

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace TLN::Test {

// Both halves matter when a pair acts as issuer: the certificate supplies the issuer name and key
// identifier, the key makes the signature.
struct PemPair
{
    // Unencrypted, since privateKeyPem writes it without a cipher or passphrase.
    QByteArray keyPem;
    QByteArray certificatePem;
};

inline QByteArray bioText(BIO *bio)
{
    // BIO_get_mem_data only lends a pointer into the BIO's buffer. The returned array copies the
    // bytes, so it stays valid after the caller's BIO is freed.
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

inline QByteArray privateKeyPem(EVP_PKEY *key)
{
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

inline std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> readKey(const QByteArray &pem)
{
    // The memory BIO reads straight from the bytes of `pem` without copying them, which is fine
    // because it is gone before the function returns. Text that does not parse gives a null
    // pointer.
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free_all);
    return { PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free };
}

inline std::unique_ptr<X509, decltype(&X509_free)> readCertificate(const QByteArray &pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free_all);
    return { PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free };
}

inline void addExtension(X509 *certificate, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL which certificates to take values from: the subject key identifier
    // is computed from the subject's public key, the authority key identifier is read from the
    // issuer.
    X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy (-1 appends it at the end), so the extension made here still has
    // to be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

/// A certificate for `commonName` valid from now + `fromDays` to now + `untilDays`, signed by
/// `issuer` (self-signed without one); `extendedKeyUsage` such as "emailProtection" or
/// "clientAuth" (none when empty). `ca` makes it an authority.
inline PemPair makeCertificate(const QByteArray &commonName, int fromDays, int untilDays,
    const char *extendedKeyUsage = "", const PemPair *issuer = nullptr, bool ca = false, int serial = 1)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Offsets are seconds from now: -30 days becomes -2592000, which lies in the past. A negative
    // `untilDays` therefore gives a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), long(fromDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), long(untilDays) * 86400);
    // Points into the certificate, which keeps ownership; it must not be freed here.
    X509_NAME *name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(commonName.constData()), -1, -1, 0);
    X509_set_pubkey(certificate.get(), key.get());

    auto issuerKey = issuer ? readKey(issuer->keyPem)
                            : std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(nullptr, EVP_PKEY_free);
    auto issuerCertificate = issuer ? readCertificate(issuer->certificatePem)
                                    : std::unique_ptr<X509, decltype(&X509_free)>(nullptr, X509_free);
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuerCertificate.get()) : name);
    X509 *signer = issuer ? issuerCertificate.get() : certificate.get();
    addExtension(certificate.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // Needs the public key set above, and must come before the authority key identifier: a
    // self-signed certificate is its own issuer, so "keyid:always" looks up the identifier added
    // here.
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExtension(certificate.get(), signer, NID_key_usage,
        ca           ? "critical,keyCertSign,cRLSign"
            : issuer ? "critical,digitalSignature,keyEncipherment"
                     : "critical,digitalSignature,keyEncipherment,keyCertSign"); // a self-signed one signs itself
    if (extendedKeyUsage && *extendedKeyUsage)
        addExtension(certificate.get(), signer, NID_ext_key_usage, extendedKeyUsage);
    // Signing comes last because the signature covers the names, dates, key and extensions; a
    // later change to one of them would invalidate it.
    X509_sign(certificate.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256());

    std::unique_ptr<BIO, decltype(&BIO_free_all)> out(BIO_new(BIO_s_mem()), BIO_free_all);
    PEM_write_bio_X509(out.get(), certificate.get());
    return { privateKeyPem(key.get()), bioText(out.get()) };
}

inline PemPair makeAuthority(const QByteArray &commonName)
{
    // Starting 30 days back lets the authority cover certificates whose own validity begins in the
    // recent past, such as one made with `fromDays` -1.
    return makeCertificate(commonName, -30, 3650, "", nullptr, true);
}

/// A PEM signing request for a new RSA key; the key's PEM goes to `keyPem`.
inline QByteArray makeSigningRequest(const QByteArray &commonName, QByteArray *keyPem)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), X509_REQ_free);
    X509_NAME *name = X509_REQ_get_subject_name(request.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(commonName.constData()), -1, -1, 0);
    X509_REQ_set_pubkey(request.get(), key.get());
    // Signed with the requester's own key, which proves possession of it, and only after subject
    // and public key are in place.
    X509_REQ_sign(request.get(), key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free_all)> out(BIO_new(BIO_s_mem()), BIO_free_all);
    PEM_write_bio_X509_REQ(out.get(), request.get());
    *keyPem = privateKeyPem(key.get());
    return bioText(out.get());
}

} // namespace TLN::Test
