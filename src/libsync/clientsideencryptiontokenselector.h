#pragma once

#include "accountfwd.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QVariantMap>

class QSslCertificate;

#include <utility>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;
struct PKCS11_ctx_st;

class TestHardwareToken;

namespace TLN {

/// Owns one OpenSSL key; move-only, frees it exactly once.
class TLN_SYNC_EXPORT PKey
{
public:
    PKey() = default;
    ~PKey();
    PKey(PKey &&other) noexcept
        : _pkey(std::exchange(other._pkey, nullptr))
    { }
    PKey &operator=(PKey &&other) noexcept;
    PKey(const PKey &) = delete;
    PKey &operator=(const PKey &) = delete;

    /// Takes ownership of `pkey` (may be null).
    static PKey adopt(EVP_PKEY *pkey);
    /// A private key from PEM text (no password callback); empty when it does not parse.
    static PKey readPrivateKey(const QByteArray &pem);
    /// A public key from PEM text; empty when it does not parse.
    static PKey readPublicKey(const QByteArray &pem);
    /// A key generated on a key context; empty when generation fails.
    static PKey generate(EVP_PKEY_CTX *ctx);

    EVP_PKEY *get() const { return _pkey; }
    operator EVP_PKEY *() const { return _pkey; }
    explicit operator bool() const { return _pkey != nullptr; }

private:
    EVP_PKEY *_pkey = nullptr;
};

/// Owns one OpenSSL key context; move-only.
class TLN_SYNC_EXPORT PKeyCtx
{
public:
    PKeyCtx() = default;
    ~PKeyCtx();
    PKeyCtx(PKeyCtx &&other) noexcept
        : _ctx(std::exchange(other._ctx, nullptr))
    { }
    PKeyCtx &operator=(PKeyCtx &&other) noexcept;
    PKeyCtx(const PKeyCtx &) = delete;
    PKeyCtx &operator=(const PKeyCtx &) = delete;

    static PKeyCtx forId(int id);
    /// A context for `pkey`, with `engine` (may be null).
    static PKeyCtx forKey(EVP_PKEY *pkey, void *engine = nullptr);

    EVP_PKEY_CTX *get() const { return _ctx; }
    operator EVP_PKEY_CTX *() const { return _ctx; }
    explicit operator bool() const { return _ctx != nullptr; }

private:
    EVP_PKEY_CTX *_ctx = nullptr;
};

/// Owns one libp11 context; move-only; moving into a handle frees the target's context first.
class TLN_SYNC_EXPORT Pkcs11Context
{
public:
    enum class State { Empty, CreateContext };
    explicit Pkcs11Context(State state = State::Empty);
    ~Pkcs11Context();
    Pkcs11Context(Pkcs11Context &&other) noexcept
        : _ctx(std::exchange(other._ctx, nullptr))
    { }
    Pkcs11Context &operator=(Pkcs11Context &&other) noexcept;
    Pkcs11Context(const Pkcs11Context &) = delete;
    Pkcs11Context &operator=(const Pkcs11Context &) = delete;

    PKCS11_ctx_st *get() const { return _ctx; }
    operator PKCS11_ctx_st *() const { return _ctx; }
    explicit operator bool() const { return _ctx != nullptr; }

private:
    friend TLN_SYNC_EXPORT void freePkcs11Context(Pkcs11Context &context);
    PKCS11_ctx_st *_ctx = nullptr;
};

/// Frees the context the handle holds and leaves it empty.
TLN_SYNC_EXPORT void freePkcs11Context(Pkcs11Context &context);

/// Loads the PKCS#11 module at `path` into `context`; false, without loading anything, unless
/// the path names a regular file in full.
TLN_SYNC_EXPORT bool loadPkcs11Module(PKCS11_ctx_st *context, const QString &path);
/// Base64 text of the certificate's SHA-256 digest.
TLN_SYNC_EXPORT QByteArray sha256FingerprintOf(const QSslCertificate &certificate);
/// Whether the certificate's extended key usage names e-mail protection.
TLN_SYNC_EXPORT bool hasEmailProtectionUsage(const QSslCertificate &certificate, bool logExtensions = false);

/// Finds the e-mail protection certificates on the account's hardware token, orders them
/// newest first and selects the first one that verifies; remembers its SHA-256 fingerprint.
class TLN_SYNC_EXPORT ClientSideEncryptionTokenSelector : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isSetup READ isSetup NOTIFY isSetupChanged FINAL)
    Q_PROPERTY(QByteArray sha256Fingerprint READ sha256Fingerprint WRITE setSha256Fingerprint NOTIFY
            sha256FingerprintChanged FINAL)
public:
    explicit ClientSideEncryptionTokenSelector(QObject *parent = nullptr);

    QByteArray sha256Fingerprint() const { return _sha256Fingerprint; }
    bool isSetup() const { return !_sha256Fingerprint.isEmpty(); }
    /// Empties the list and the fingerprint without a signal.
    void clear();

Q_SIGNALS:
    void isSetupChanged();
    void sha256FingerprintChanged();
    void failedToInitialize(const TLN::AccountPtr &account);

public Q_SLOTS:
    /// Searches the token on the global thread pool; read the outcome after the future ended.
    QFuture<void> searchForCertificates(const TLN::AccountPtr &account);
    /// Selects the certificate whose SHA-256 fingerprint (Base64) is `sha256Fingerprint`.
    void setSha256Fingerprint(const QByteArray &sha256Fingerprint);

private:
    friend class ::TestHardwareToken;

    QList<QVariantMap> discoveredCertificates() const { return _discoveredCertificates; }
    void discoverCertificates(const AccountPtr &account);
    void processDiscoveredCertificates();

    QList<QVariantMap> _discoveredCertificates;
    QByteArray _sha256Fingerprint;
};

} // namespace TLN
