#include "tlsidentity.h"

#include "opensslptr.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

Q_LOGGING_CATEGORY(lcTls, "corvath.testserver.tls", QtInfoMsg)

namespace TLN::TestServer {

namespace {
template<typename T, void (*Free)(T *)> using Owned = std::unique_ptr<T, decltype([](T *p) { Free(p); })>;

bool addExtension(X509 *certificate, int nid, const QByteArray &value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData()));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

TlsIdentity failed(const char *step)
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    qCWarning(lcTls) << "Could not make a certificate:" << step << text;
    return {};
}
} // namespace

TlsIdentity makeSelfSignedIdentity(const QString &host, int days)
{
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    if (!key)
        return failed("key");
    OpenSslPtr<X509, X509_free> certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), 2) != 1)
        return failed("certificate");
    ASN1_INTEGER_set(
        X509_get_serialNumber(certificate.get()), long(QRandomGenerator::global()->bounded(1, 0x7fffffff)));
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), long(qMax(1, days)) * 86400);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME *name = X509_get_subject_name(certificate.get());
    const QByteArray hostBytes = host.toUtf8();
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(hostBytes.constData()), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    const bool isAddress = !QHostAddress(host).isNull();
    if (!addExtension(certificate.get(), NID_subject_alt_name, (isAddress ? "IP:" : "DNS:") + hostBytes)
        || !addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE")
        || !addExtension(certificate.get(), NID_subject_key_identifier, "hash"))
        return failed("extensions");
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        return failed("signature");

    OpenSslPtr<BIO, BIO_free_all> certificateBio(BIO_new(BIO_s_mem()));
    OpenSslPtr<BIO, BIO_free_all> keyBio(BIO_new(BIO_s_mem()));
    if (!certificateBio || !keyBio || PEM_write_bio_X509(certificateBio.get(), certificate.get()) != 1
        || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return failed("PEM");
    return TlsIdentity { bioBytes(certificateBio.get()), bioBytes(keyBio.get()) };
}

} // namespace TLN::TestServer
