#pragma once

#include "accountfwd.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class QFile;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace TLN {

class CertificateInformation;
class ClientSideEncryption;

/// The path prefix of the server's end-to-end encryption API for the account ("v1" or "v2").
TLN_SYNC_EXPORT QString e2eeBaseUrl(const Account *account);
TLN_SYNC_EXPORT QString e2eeBaseUrl(const AccountPtr &account);

/// The cryptographic primitives of end-to-end encryption and the byte layouts the server keeps.
/// Every function keeps no state; failures are logged and reported by the result. A failed
/// decryption leaves nothing of the plaintext in its output.
namespace EncryptionHelper {

/// `size` random bytes; empty when the random generator fails.
TLN_SYNC_EXPORT QByteArray generateRandom(int size);
/// 32 lowercase hexadecimal digits of a new random UUID.
TLN_SYNC_EXPORT QByteArray generateRandomFilename();

/// 32-byte keys derived from the passphrase and the salt; empty when the derivation fails.
TLN_SYNC_EXPORT QByteArray generatePassword(const QString &wordlist, const QByteArray &salt);
TLN_SYNC_EXPORT QByteArray deprecatedSha1GeneratePassword(const QString &wordlist, const QByteArray &salt);
TLN_SYNC_EXPORT QByteArray deprecatedGeneratePassword(const QString &wordlist, const QByteArray &salt);

/// The wrapped form Base64(ciphertext+tag)|Base64(iv)|Base64(salt) of a PEM private key.
TLN_SYNC_EXPORT QByteArray encryptPrivateKey(
    const QByteArray &key, const QByteArray &privateKey, const QByteArray &salt);
TLN_SYNC_EXPORT QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data);
TLN_SYNC_EXPORT QByteArray extractPrivateKeySalt(const QByteArray &data);

/// The encoded form Base64(ciphertext+tag)|Base64(iv) of `data` (AES-128-GCM, fresh IV).
TLN_SYNC_EXPORT QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data);
TLN_SYNC_EXPORT QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data);

/// RSA with the certificate's public key: the Base64 text of the ciphertext of raw `binaryData`.
TLN_SYNC_EXPORT std::optional<QByteArray> encryptStringAsymmetric(const CertificateInformation &selectedCertificate,
    int paddingMode, const ClientSideEncryption &encryptionEngine, const QByteArray &binaryData);
/// RSA with the certificate's private key: the Base64 text of the plaintext of Base64 input.
TLN_SYNC_EXPORT std::optional<QByteArray> decryptStringAsymmetric(const CertificateInformation &selectedCertificate,
    int paddingMode, const ClientSideEncryption &encryptionEngine, const QByteArray &base64Data);

namespace internals {
TLN_SYNC_EXPORT std::optional<QByteArray> encryptStringAsymmetric(
    void *sslEngine, EVP_PKEY *publicKey, int paddingMode, const QByteArray &binaryData);
TLN_SYNC_EXPORT std::optional<QByteArray> decryptStringAsymmetric(
    void *sslEngine, EVP_PKEY *privateKey, int paddingMode, const QByteArray &binaryData);
} // namespace internals

/// AES-128-GCM of a whole file: the output holds the ciphertext followed by the 16-byte tag.
TLN_SYNC_EXPORT bool fileEncryption(
    const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output, QByteArray &returnTag);
TLN_SYNC_EXPORT bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output);
TLN_SYNC_EXPORT bool dataEncryption(
    const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output, QByteArray &returnTag);
TLN_SYNC_EXPORT bool dataDecryption(
    const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output);

/// gzip of the data, then encrypted as by dataEncryption; empty on failure.
TLN_SYNC_EXPORT QByteArray gzipThenEncryptData(
    const QByteArray &key, const QByteArray &inputData, const QByteArray &iv, QByteArray &returnTag);
TLN_SYNC_EXPORT QByteArray decryptThenUnGzipData(
    const QByteArray &key, const QByteArray &inputData, const QByteArray &iv);

/// Decrypts the encrypted content of one file (ciphertext followed by the tag) piece by piece
/// while it arrives; the tag is checked with the last piece.
class TLN_SYNC_EXPORT StreamingDecryptor
{
public:
    StreamingDecryptor(const QByteArray &key, const QByteArray &iv, quint64 totalSize);
    ~StreamingDecryptor();
    StreamingDecryptor(const StreamingDecryptor &) = delete;
    StreamingDecryptor &operator=(const StreamingDecryptor &) = delete;

    /// The plaintext of the next `chunkSize` bytes; empty on failure and for a tag-only last piece.
    QByteArray chunkDecryption(const char *input, quint64 chunkSize);

    bool isInitialized() const { return initialized; }
    bool isFinished() const { return finished; }

private:
    EVP_CIPHER_CTX *context = nullptr;
    bool initialized = false;
    bool finished = false;
    quint64 decryptedSoFar = 0;
    quint64 totalSize = 0;
};

} // namespace EncryptionHelper
} // namespace TLN
