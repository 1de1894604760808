// ENGINE_get_default_RSA is what the asymmetric primitives pass on; it is deprecated in
// OpenSSL 3 but still the engine a hardware-token key is bound to.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "encryptionhelper.h"

#include "account.h"
#include "capabilities.h"
#include "certificateinformation.h"
#include "clientsideencryption.h"
#include "clientsideencryptiontokenselector.h"

#include <QBuffer>
#include <QFile>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QUuid>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <zlib.h>

Q_LOGGING_CATEGORY(lcCse, "corvath.sync.clientsideencryption", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCseEncryption, "corvath.sync.clientsideencryption.encryption", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCseDecryption, "corvath.sync.clientsideencryption.decryption", QtInfoMsg)

namespace TLN {

namespace {

// The cipher loops take this many bytes per step, and their output buffers are sized from it.
constexpr int BlockSize = 1024;
// Length of the GCM tag, which follows the cipher bytes in files, buffers and encoded texts alike.
constexpr int TagSize = 16;
// 32 bytes is the key size of AES-256, so a derived password fits encryptPrivateKey(). The AES-128
// functions need 16 bytes and would refuse it.
constexpr int PasswordSize = 32;

// Frees the context on every path out of a function, including the many early returns.
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// data() detaches a shared array first, so what OpenSSL writes through the pointer cannot change
// another copy of it.
unsigned char *unsignedData(QByteArray &array)
{
    return reinterpret_cast<unsigned char *>(array.data());
}

const unsigned char *unsignedData(const QByteArray &array)
{
    return reinterpret_cast<const unsigned char *>(array.constData());
}

/// The text of OpenSSL's error queue, emptied; for the logs of the asymmetric primitives.
QByteArray handleErrors()
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    ERR_print_errors(bio);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    QByteArray result(data, int(size));
    BIO_free_all(bio);
    return result;
}

/// The parts of an encoded text, still Base64; "fA==" separates them in the older format.
QList<QByteArray> splitCipherParts(const QByteArray &data)
{
    // '|' is not a Base64 character, so finding one proves the newer format. In the older one
    // "QUJDfA==REVG" gives the parts "QUJD" and "REVG".
    const bool oldFormat = !data.contains('|');
    QList<QByteArray> parts;
    if (!oldFormat) {
        parts = data.split('|');
    } else {
        static const QByteArray separator = QByteArrayLiteral("fA==");
        QByteArray rest = data;
        qsizetype index = 0;
        while ((index = rest.indexOf(separator)) >= 0) {
            parts.append(rest.left(index));
            rest = rest.mid(index + separator.size());
        }
        // What follows the last separator is a part too. A text without any separator therefore
        // gives one part, which the callers reject by their minimum count.
        parts.append(rest);
    }
    // The parts are key material: only their number goes to the log.
    qCInfo(lcCse) << "found parts:" << parts.size() << "old format?" << oldFormat;
    return parts;
}

// The key can be rebuilt only from the same words, salt, digest and iteration count. A failure
// returns an empty array, which initGcm() then refuses because its size fits no cipher.
QByteArray derivePassword(const QString &wordlist, const QByteArray &salt, const EVP_MD *digest, int iterations)
{
    const QByteArray password = wordlist.toLocal8Bit();
    QByteArray secretKey(PasswordSize, '\0');
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), unsignedData(salt), int(salt.size()), iterations,
            digest, PasswordSize, unsignedData(secretKey))
        != 1) {
        qCWarning(lcCse) << "Failed to generate encryption key";
        return {};
    }
    return secretKey;
}

/// Sets up an AES-GCM context; `cipher` must take a key of exactly `key.size()` bytes.
bool initGcm(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, bool encrypt, const QByteArray &key, const QByteArray &iv,
    const char *initText, const char *ivText, const char *keyText)
{
    // The cipher is chosen first, without key or IV. GCM assumes a 12-byte IV unless told
    // otherwise, so the length has to be set between this call and the one that passes the IV.
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr)
                           : EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
    if (!ok) {
        qCInfo(lcCse) << initText << handleErrors();
        return false;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // An empty IV is refused before OpenSSL is asked.
    if (iv.isEmpty() || !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr)) {
        qCInfo(lcCse) << ivText << handleErrors();
        return false;
    }
    // A key of another size would make the cipher read past the end of the array.
    if (key.size() != EVP_CIPHER_get_key_length(cipher)
        || !(encrypt ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, unsignedData(key), unsignedData(iv))
                     : EVP_DecryptInit_ex(ctx, nullptr, nullptr, unsignedData(key), unsignedData(iv)))) {
        qCInfo(lcCse) << keyText << handleErrors();
        return false;
    }
    return true;
}

/// Symmetric encryption of Base64(data) into the encoded form with `extra` appended as a part.
QByteArray encryptEncoded(const EVP_CIPHER *cipher, const QByteArray &key, const QByteArray &data, int ivSize,
    const QList<QByteArray> &extraParts, const char *initText)
{
    // A new IV for each call: GCM loses its protection when an IV repeats under the same key. The
    // same data thus gives a different text each time, so encoded texts cannot be compared for
    // equality.
    const QByteArray iv = EncryptionHelper::generateRandom(ivSize);
    if (iv.isEmpty())
        return {};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        qCInfo(lcCse) << "Error creating cipher" << handleErrors();
        return {};
    }
    if (!initGcm(
            ctx.get(), cipher, true, key, iv, initText, "Error setting iv length", "Error initialising key and iv"))
        return {};
    // The data is Base64 before it is encrypted, and decryptEncoded() undoes that as its last
    // step, so the two must change together. For example, 16 bytes become 24 characters, then 24
    // cipher bytes plus a 16-byte tag, which is 56 characters of Base64. With '|' and the 24
    // characters of a 16-byte IV the result has 81.
    const QByteArray plain = data.toBase64();
    QByteArray cipherText(plain.size() + 32, '\0');
    int len = 0;
    if (!EVP_EncryptUpdate(ctx.get(), unsignedData(cipherText), &len, unsignedData(plain), int(plain.size()))) {
        qCInfo(lcCse) << "Error encrypting" << handleErrors();
        return {};
    }
    int total = len;
    // GCM adds no bytes here, but the call completes the tag, which can be read only afterwards.
    if (1 != EVP_EncryptFinal_ex(ctx.get(), unsignedData(cipherText) + len, &len)) {
        qCInfo(lcCse) << "Error finalizing encryption" << handleErrors();
        return {};
    }
    total += len;
    QByteArray tag(TagSize, '\0');
    if (1 != EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, unsignedData(tag))) {
        qCInfo(lcCse) << "Error getting the e2EeTag" << handleErrors();
        return {};
    }
    // The order is fixed: cipher text with tag, then IV, then the extra parts. The readers find
    // them by index, so a new part may only go at the end.
    QByteArray result = QByteArray(cipherText.left(total) + tag).toBase64() + '|' + iv.toBase64();
    for (const QByteArray &part : extraParts)
        result += '|' + part.toBase64();
    return result;
}

QByteArray decryptEncoded(const EVP_CIPHER *cipher, const QByteArray &key, const QByteArray &data, const char *initText)
{
    const QList<QByteArray> parts = splitCipherParts(data);
    // Cipher text and IV are required; further parts, such as the salt of a private key, are
    // ignored here.
    if (parts.size() < 2) {
        qCInfo(lcCse) << "Not enough parts found";
        return {};
    }
    const QByteArray cipherAndTag = QByteArray::fromBase64(parts.at(0));
    const QByteArray iv = QByteArray::fromBase64(parts.at(1));
    // Anything shorter cannot hold a tag. Exactly 16 bytes passes and means an empty cipher text.
    if (cipherAndTag.size() < TagSize) {
        qCInfo(lcCse) << "Could not decrypt";
        return {};
    }
    QByteArray tag = cipherAndTag.right(TagSize);
    const QByteArray cipherText = cipherAndTag.left(cipherAndTag.size() - TagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        qCInfo(lcCse) << "Error creating cipher";
        return {};
    }
    if (!initGcm(ctx.get(), cipher, false, key, iv, initText, "Error setting IV size", "Error initialising key and iv"))
        return {};
    QByteArray plain(cipherText.size() + TagSize, '\0');
    int len = 0;
    if (!EVP_DecryptUpdate(ctx.get(), unsignedData(plain), &len, unsignedData(cipherText), int(cipherText.size()))) {
        qCInfo(lcCse) << "Could not decrypt";
        return {};
    }
    int total = len;
    // The expected tag has to be in place before the final call, which does the comparison.
    if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, unsignedData(tag))) {
        qCInfo(lcCse) << "Could not set e2EeTag";
        return {};
    }
    // Until this succeeds the bytes in plain are unverified, so a mismatch returns none of them. A
    // wrong key usually shows up here as well, not earlier.
    if (1 != EVP_DecryptFinal_ex(ctx.get(), unsignedData(plain) + len, &len)) {
        qCInfo(lcCse) << "Tag did not match!";
        return {};
    }
    total += len;
    return QByteArray::fromBase64(plain.left(total));
}

/// AES-128-GCM over a device in steps of 1024 bytes. Encrypting appends the tag to the output
/// and returns it; decrypting takes the input's last 16 bytes as the tag.
bool cryptDevice(bool encrypt, const QByteArray &key, const QByteArray &iv, QIODevice *input, qint64 inputSize,
    QIODevice *output, QByteArray *returnTag)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        qCInfo(lcCse) << "Could not create context";
        return false;
    }
    if (!initGcm(ctx.get(), EVP_aes_128_gcm(), encrypt, key, iv, "Could not init cipher", "Could not set iv length",
            "Could not set key and iv"))
        return false;

    // When decrypting, the tag is not part of the cipher bytes: an input of 2064 bytes has 2048 of
    // them, read in two steps of 1024, and a tag of 16. An input below 16 bytes gives a negative
    // size and is refused.
    const qint64 cipherSize = encrypt ? inputSize : inputSize - TagSize;
    if (cipherSize < 0) {
        qCInfo(lcCse) << "Could not read data from file";
        return false;
    }
    // Input length plus one cipher block less one byte, 1039 in all, is the room OpenSSL asks for
    // in general; GCM itself returns as many bytes as it takes.
    QByteArray out(BlockSize + TagSize - 1, '\0');
    qint64 done = 0;
    while (done < cipherSize) {
        // The limit keeps a decrypting read from running into the tag. A device may return less
        // than asked, so progress is counted by what really came.
        const QByteArray data = input->read(qMin<qint64>(BlockSize, cipherSize - done));
        // An input that ends before its announced size is an error; going on would loop forever.
        if (data.isEmpty()) {
            qCInfo(lcCse) << "Could not read data from file";
            return false;
        }
        int len = 0;
        const int ok = encrypt
            ? EVP_EncryptUpdate(ctx.get(), unsignedData(out), &len, unsignedData(data), int(data.size()))
            : EVP_DecryptUpdate(ctx.get(), unsignedData(out), &len, unsignedData(data), int(data.size()));
        if (!ok) {
            qCInfo(lcCse) << (encrypt ? "Could not encrypt" : "Could not decrypt");
            return false;
        }
        // When decrypting, plaintext reaches the output before the tag is checked. The callers
        // must therefore discard the output when this function returns false, as fileDecryption()
        // and dataDecryption() do.
        if (output->write(out.constData(), len) != len) {
            qCInfo(lcCse) << "Could not write the output";
            return false;
        }
        done += data.size();
    }

    int len = 0;
    if (encrypt) {
        if (1 != EVP_EncryptFinal_ex(ctx.get(), unsignedData(out), &len)) {
            qCInfo(lcCse) << "Could not finalize encryption";
            return false;
        }
        output->write(out.constData(), len);
        QByteArray tag(TagSize, '\0');
        if (1 != EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, unsignedData(tag))) {
            qCInfo(lcCse) << "Could not get e2EeTag";
            return false;
        }
        // With the tag at the end the output is 16 bytes longer than the input and can be given to
        // the decrypting direction as it is.
        if (output->write(tag) != TagSize) {
            qCInfo(lcCse) << "Could not write the output";
            return false;
        }
        if (returnTag)
            *returnTag = tag;
        return true;
    }
    // The loop stopped exactly at the end of the cipher bytes, so the next read yields the tag.
    // The input must therefore stand at its start when the function is called.
    QByteArray tag = input->read(TagSize);
    if (tag.size() != TagSize || !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, unsignedData(tag))) {
        qCInfo(lcCse) << "Could not set expected e2EeTag";
        return false;
    }
    // The tag covers all the bytes fed in above, so one changed byte anywhere fails here.
    if (1 != EVP_DecryptFinal_ex(ctx.get(), unsignedData(out), &len)) {
        qCInfo(lcCse) << "Could not finalize decryption";
        return false;
    }
    return output->write(out.constData(), len) == len;
}

bool gzipData(const QByteArray &input, QByteArray *output)
{
    z_stream stream {};
    // 15 window bits + 16: a gzip frame rather than a bare zlib stream.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // deflateBound() gives the largest size the compressed data can take, so a single deflate()
    // call with Z_FINISH is enough and no loop is needed.
    output->resize(qsizetype(deflateBound(&stream, uLong(input.size()))) + 32);
    // The zlib field is not const by default, but deflate() only reads through it.
    stream.next_in = const_cast<Bytef *>(unsignedData(input));
    stream.avail_in = uInt(input.size());
    stream.next_out = reinterpret_cast<Bytef *>(output->data());
    stream.avail_out = uInt(output->size());
    const int result = deflate(&stream, Z_FINISH);
    output->resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    // Any other result means the stream was not completed, and the output must not be used.
    return result == Z_STREAM_END;
}

bool gunzipData(const QByteArray &input, QByteArray *output)
{
    z_stream stream {};
    // 15 window bits + 32: accept a gzip or zlib header.
    if (inflateInit2(&stream, 15 + 32) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef *>(unsignedData(input));
    stream.avail_in = uInt(input.size());
    output->clear();
    // The unpacked size is not known beforehand, so the data is collected in pieces of 64 KiB:
    // 150,000 bytes arrive as 65,536, 65,536 and 18,928.
    QByteArray buffer(64 * 1024, '\0');
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer.data());
        stream.avail_out = uInt(buffer.size());
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            break;
        // avail_out is what was left free in the buffer, so the difference is what this round
        // produced.
        output->append(buffer.constData(), buffer.size() - qsizetype(stream.avail_out));
        // A full buffer is no reason to stop even when the input is used up, since zlib may still
        // hold output for the next round.
        if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)
            break; // input ended before the stream did
    }
    inflateEnd(&stream);
    // Data that breaks off or is damaged leaves no partial output behind.
    if (result != Z_STREAM_END) {
        output->clear();
        return false;
    }
    return true;
}

} // namespace

// The path is relative and ends in a slash, ready for an endpoint's name. A server reporting
// version 1.2 gets "v1", one reporting 2.0 or more gets "v2", and a null account falls back to
// "v1" with a warning.
QString e2eeBaseUrl(const Account *account)
{
    static const QString prefix = QStringLiteral("ocs/v2.php/apps/end_to_end_encryption/api/%1/");
    if (!account) {
        qCWarning(lcCse) << "Account must be not null!";
        return prefix.arg(QStringLiteral("v1"));
    }
    return prefix.arg(
        account->capabilities().clientSideEncryptionVersion() >= 2.0 ? QStringLiteral("v2") : QStringLiteral("v1"));
}

QString e2eeBaseUrl(const AccountPtr &account)
{
    return e2eeBaseUrl(account.data());
}

namespace EncryptionHelper {

// Returns an empty array for a size of zero or less and when OpenSSL has no random bytes to give.
// Callers must check for that before using the result as a key or IV.
QByteArray generateRandom(int size)
{
    if (size <= 0)
        return {};
    QByteArray result(size, '\0');
    if (RAND_bytes(unsignedData(result), size) != 1) {
        qCInfo(lcCse) << "Random byte generation failed!";
        return {};
    }
    return result;
}

QByteArray generateRandomFilename()
{
    // The 16 bytes of a random UUID as 32 hexadecimal digits, without the braces and dashes of its
    // usual text form.
    return QUuid::createUuid().toRfc4122().toHex();
}

QByteArray generatePassword(const QString &wordlist, const QByteArray &salt)
{
    // The three password functions differ only in digest and iteration count. A private key sealed
    // with the password of one opens only with the password of the same one, so these values must
    // not change.
    return derivePassword(wordlist, salt, EVP_sha256(), 600000);
}

QByteArray deprecatedSha1GeneratePassword(const QString &wordlist, const QByteArray &salt)
{
    return derivePassword(wordlist, salt, EVP_sha1(), 600000);
}

QByteArray deprecatedGeneratePassword(const QString &wordlist, const QByteArray &salt)
{
    return derivePassword(wordlist, salt, EVP_sha1(), 1024);
}

// The salt plays no part in the encryption itself. It is stored as the third part so that the
// password can be derived again: extractPrivateKeySalt() reads it, a password function turns it
// and the words into the key, and decryptPrivateKey() uses that key. The key must have 32 bytes.
QByteArray encryptPrivateKey(const QByteArray &key, const QByteArray &privateKey, const QByteArray &salt)
{
    if (salt.isEmpty()) {
        qCInfo(lcCse) << "Error initialising key and iv: no salt";
        return {};
    }
    return encryptEncoded(EVP_aes_256_gcm(), key, privateKey, 12, { salt }, "Error initializing context with aes_256");
}

QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data)
{
    // The IV's length is taken from the text, so the 12 bytes used for encrypting need not be
    // repeated here.
    return decryptEncoded(EVP_aes_256_gcm(), key, data, "Error initialising context with aes 256");
}

QByteArray extractPrivateKeySalt(const QByteArray &data)
{
    const QList<QByteArray> parts = splitCipherParts(data);
    // The salt comes third, so a text with only cipher text and IV can be decrypted but has no
    // salt to return.
    if (parts.size() < 3) {
        qCInfo(lcCse) << "Not enough parts found";
        return {};
    }
    return QByteArray::fromBase64(parts.at(2));
}

// Takes a 16-byte key; another length fails in initGcm() and returns an empty array. The IV has 16
// bytes here, against 12 for a private key.
QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data)
{
    return encryptEncoded(EVP_aes_128_gcm(), key, data, 16, {}, "Error initializing context with aes_128");
}

QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data)
{
    return decryptEncoded(EVP_aes_128_gcm(), key, data, "Error initialising context with aes 128");
}

namespace internals {

namespace {
// The category is passed as a function so that messages appear under the caller's direction,
// encryption or decryption.
bool setPadding(EVP_PKEY_CTX *ctx, int paddingMode, const QLoggingCategory &category())
{
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, paddingMode) <= 0) {
        qCInfo(category) << "Error setting the encryption padding." << handleErrors();
        return false;
    }
    // The digests below belong to OAEP alone, and OpenSSL refuses them for PKCS#1 v1.5 padding.
    // For the same reason the padding mode is set before them.
    if (paddingMode == RSA_PKCS1_PADDING)
        return true;
    if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0) {
        qCInfo(category) << "Error setting OAEP SHA 256" << handleErrors();
        return false;
    }
    // OAEP uses two digests, and both sides have to agree on both; with SHA-256 in only one place
    // the other side could not decrypt.
    if (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0) {
        qCInfo(category) << "Error setting MGF1 padding" << handleErrors();
        return false;
    }
    return true;
}
} // namespace

// RSA takes only short input, such as a symmetric key. With OAEP and SHA-256 a 2048-bit key has
// room for 256 - 2 * 32 - 2 = 190 bytes, and longer data fails in the calls below.
std::optional<QByteArray> encryptStringAsymmetric(
    void *sslEngine, EVP_PKEY *publicKey, int paddingMode, const QByteArray &binaryData)
{
    PKeyCtx ctx = PKeyCtx::forKey(publicKey, sslEngine);
    if (!ctx) {
        qCInfo(lcCseEncryption) << "Could not initialize the pkey context." << publicKey << sslEngine;
        return std::nullopt;
    }
    if (EVP_PKEY_encrypt_init(ctx) != 1) {
        qCInfo(lcCseEncryption) << "Error initilaizing the encryption." << handleErrors();
        return std::nullopt;
    }
    if (!setPadding(ctx, paddingMode, lcCseEncryption))
        return std::nullopt;
    size_t outLen = 0;
    // With a null output the call only reports how much room is needed; the second call does the
    // work.
    if (EVP_PKEY_encrypt(ctx, nullptr, &outLen, unsignedData(binaryData), size_t(binaryData.size())) != 1) {
        qCInfo(lcCseEncryption) << "Error retrieving the size of the encrypted data" << handleErrors();
        return std::nullopt;
    }
    QByteArray out(qsizetype(outLen), '\0');
    if (EVP_PKEY_encrypt(ctx, unsignedData(out), &outLen, unsignedData(binaryData), size_t(binaryData.size())) != 1) {
        qCInfo(lcCseEncryption) << "Could not encrypt key." << handleErrors();
        return std::nullopt;
    }
    out.resize(qsizetype(outLen));
    return out.toBase64();
}

// Takes raw cipher bytes, not Base64, but returns the decrypted bytes as Base64. Whoever needs the
// raw key has to decode the result.
std::optional<QByteArray> decryptStringAsymmetric(
    void *sslEngine, EVP_PKEY *privateKey, int paddingMode, const QByteArray &binaryData)
{
    PKeyCtx ctx = PKeyCtx::forKey(privateKey, sslEngine);
    if (!ctx) {
        qCInfo(lcCseDecryption) << "Could not create the PKEY context." << handleErrors();
        return std::nullopt;
    }
    if (EVP_PKEY_decrypt_init(ctx) != 1) {
        qCInfo(lcCseDecryption) << "Could not init the decryption of the metadata" << handleErrors();
        return std::nullopt;
    }
    if (!setPadding(ctx, paddingMode, lcCseDecryption))
        return std::nullopt;
    size_t outLen = 0;
    // This is an upper limit, usually the size of the RSA modulus. For a 16-byte key under a
    // 2048-bit modulus it may be 256, so the array is cut to the real length after the second
    // call.
    if (EVP_PKEY_decrypt(ctx, nullptr, &outLen, unsignedData(binaryData), size_t(binaryData.size())) != 1) {
        qCInfo(lcCseDecryption) << "Could not determine the buffer length" << handleErrors();
        return std::nullopt;
    }
    QByteArray out(qsizetype(outLen), '\0');
    if (EVP_PKEY_decrypt(ctx, unsignedData(out), &outLen, unsignedData(binaryData), size_t(binaryData.size())) != 1) {
        qCCritical(lcCseDecryption) << "Could not decrypt the data." << handleErrors();
        return std::nullopt;
    }
    out.resize(qsizetype(outLen));
    return out.toBase64();
}

} // namespace internals

std::optional<QByteArray> encryptStringAsymmetric(const CertificateInformation &selectedCertificate, int paddingMode,
    const ClientSideEncryption &encryptionEngine, const QByteArray &binaryData)
{
    // Nothing is attempted before the encryption engine is initialised, since its SSL engine is
    // handed on below.
    if (!encryptionEngine.isInitialized()) {
        qCWarning(lcCseEncryption) << "end-to-end encryption is disabled";
        return std::nullopt;
    }
    qCDebug(lcCseEncryption) << (encryptionEngine.useTokenBasedEncryption() ? "use certificate on hardware token"
                                                                            : "use certificate on software storage");
    const PKey key = selectedCertificate.getEvpPublicKey();
    const auto result = internals::encryptStringAsymmetric(encryptionEngine.sslEngine(), key, paddingMode, binaryData);
    if (!result) {
        qCWarning(lcCseEncryption) << "encrypt failed";
        return std::nullopt;
    }
    // An empty result counts as a failure, so a caller that gets a value has something to use.
    if (result->isEmpty()) {
        qCDebug(lcCseEncryption) << "ERROR. Could not encrypt data";
        return std::nullopt;
    }
    return result;
}

// Takes the Base64 that encryptStringAsymmetric() returns and decodes it before decrypting. The
// result is Base64 again, this time of the plaintext.
std::optional<QByteArray> decryptStringAsymmetric(const CertificateInformation &selectedCertificate, int paddingMode,
    const ClientSideEncryption &encryptionEngine, const QByteArray &base64Data)
{
    if (!encryptionEngine.isInitialized()) {
        qCWarning(lcCseDecryption) << "end-to-end encryption is disabled";
        return std::nullopt;
    }
    qCDebug(lcCseDecryption) << (encryptionEngine.useTokenBasedEncryption() ? "use certificate on hardware token"
                                                                            : "use certificate on software storage");
    const PKey key = selectedCertificate.getEvpPrivateKey();
    // The private key may be unavailable even when the certificate is known, so the handle is
    // checked before it is used.
    if (!key) {
        qCWarning(lcCseDecryption) << "invalid private key handle";
        return std::nullopt;
    }
    const auto result = internals::decryptStringAsymmetric(
        encryptionEngine.sslEngine(), key, paddingMode, QByteArray::fromBase64(base64Data));
    if (!result) {
        qCWarning(lcCseDecryption) << "decrypt failed";
        return std::nullopt;
    }
    // Because empty counts as failure, an empty plaintext does not come back through this
    // function.
    if (result->isEmpty()) {
        qCDebug(lcCseDecryption) << "ERROR. Could not decrypt data";
        return std::nullopt;
    }
    return result;
}

// Both files must be closed on entry, since QFile refuses to open an open file, and they are
// closed again on return. The tag ends up both in returnTag and as the last 16 bytes of the
// output. On failure the output may hold a partial result.
bool fileEncryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output, QByteArray &returnTag)
{
    if (!input->open(QIODevice::ReadOnly)) {
        qCDebug(lcCse) << "Could not open input file for reading" << input->errorString();
        return false;
    }
    if (!output->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCDebug(lcCse) << "Could not oppen output file for writing" << output->errorString();
        // The input was already opened here, so it is closed before leaving.
        input->close();
        return false;
    }
    const bool ok = cryptDevice(true, key, iv, input, input->size(), output, &returnTag);
    input->close();
    output->close();
    return ok;
}

// Expects the layout fileEncryption() writes, with the tag in the last 16 bytes of the input.
bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output)
{
    if (!input->open(QIODevice::ReadOnly)) {
        qCDebug(lcCse) << "Could not open input file for reading" << input->errorString();
        return false;
    }
    if (!output->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCDebug(lcCse) << "Could not oppen output file for writing" << output->errorString();
        input->close();
        return false;
    }
    const bool ok = cryptDevice(false, key, iv, input, input->size(), output, nullptr);
    // Plaintext that failed its check must not be mistaken for the file.
    if (!ok)
        output->resize(0);
    input->close();
    output->close();
    return ok;
}

bool dataEncryption(
    const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output, QByteArray &returnTag)
{
    // Empty input is only noted in the log; encrypting it succeeds and gives the 16-byte tag
    // alone.
    if (input.isEmpty())
        qCDebug(lcCse) << "Could not use empty input data";
    // QBuffer needs an array it may modify, which the const input is not. The copy also keeps the
    // data alive if input and output are the same array, because opening the output truncates it.
    QByteArray inputCopy = input;
    QBuffer in(&inputCopy);
    if (!in.open(QIODevice::ReadOnly)) {
        qCDebug(lcCse) << "Could not open input buffer for reading" << in.errorString();
        return false;
    }
    QBuffer out(&output);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCDebug(lcCse) << "Could not oppen output buffer for writing" << out.errorString();
        return false;
    }
    const bool ok = cryptDevice(true, key, iv, &in, inputCopy.size(), &out, &returnTag);
    if (!ok)
        output.clear();
    return ok;
}

bool dataDecryption(const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output)
{
    // Also only logged here, but empty input then fails in cryptDevice(), as it is too short for a
    // tag.
    if (input.isEmpty())
        qCDebug(lcCse) << "Could not use empty input data";
    QByteArray inputCopy = input;
    QBuffer in(&inputCopy);
    if (!in.open(QIODevice::ReadOnly)) {
        qCDebug(lcCse) << "Could not open input buffer for reading" << in.errorString();
        return false;
    }
    QBuffer out(&output);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCDebug(lcCse) << "Could not oppen output buffer for writing" << out.errorString();
        return false;
    }
    const bool ok = cryptDevice(false, key, iv, &in, inputCopy.size(), &out, nullptr);
    // Some plaintext may already have been written when the tag turns out wrong; it is removed.
    if (!ok)
        output.clear();
    return ok;
}

// Compression comes first because encrypted bytes hardly compress. An empty result can only mean
// failure, since a successful one holds at least the 16-byte tag.
QByteArray gzipThenEncryptData(
    const QByteArray &key, const QByteArray &inputData, const QByteArray &iv, QByteArray &returnTag)
{
    QByteArray compressed;
    if (!gzipData(inputData, &compressed))
        return {};
    returnTag.clear();
    QByteArray output;
    if (!dataEncryption(key, iv, compressed, output, returnTag))
        return {};
    return output;
}

// The reverse order of gzipThenEncryptData(): the tag is checked before zlib sees any data. An
// empty result stands for a failure as well as for an empty document.
QByteArray decryptThenUnGzipData(const QByteArray &key, const QByteArray &inputData, const QByteArray &iv)
{
    QByteArray plain;
    if (!dataDecryption(key, iv, inputData, plain)) {
        qCDebug(lcCse) << "Could not decrypt";
        return {};
    }
    QByteArray result;
    if (!gunzipData(plain, &result))
        return {};
    return result;
}

// encryptedSize counts the whole encrypted file including its 16-byte tag. chunkDecryption() finds
// the last chunk by it, so a size without the tag would make it take cipher bytes for the tag.
StreamingDecryptor::StreamingDecryptor(const QByteArray &key, const QByteArray &iv, quint64 encryptedSize)
    : context(EVP_CIPHER_CTX_new())
    , totalSize(encryptedSize)
{
    if (!context || key.isEmpty() || iv.isEmpty() || totalSize == 0)
        return;
    // Set ahead of the steps below, each of which takes it back on failure. chunkDecryption() does
    // nothing unless it is still set at the end.
    initialized = true;
    if (!EVP_DecryptInit_ex(context, EVP_aes_128_gcm(), nullptr, nullptr, nullptr)) {
        qCCritical(lcCse) << "Could not init cipher";
        initialized = false;
    }
    EVP_CIPHER_CTX_set_padding(context, 0);
    // As in initGcm(), the IV's length has to be set after the cipher and before the IV itself.
    if (!EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr)) {
        qCCritical(lcCse) << "Could not set iv length";
        initialized = false;
    }
    if (key.size() != 16 || !EVP_DecryptInit_ex(context, nullptr, nullptr, unsignedData(key), unsignedData(iv))) {
        qCCritical(lcCse) << "Could not set key and iv";
        initialized = false;
    }
}

StreamingDecryptor::~StreamingDecryptor()
{
    // The object owns the context, and a null one is allowed here.
    EVP_CIPHER_CTX_free(context);
}

// Chunks must be passed in file order without gaps, as the cipher's state and decryptedSoFar carry
// on from one call to the next. The last chunk has to contain the whole tag. With a total of 2064
// bytes, chunks of 1000 and 1064 work: the first gives 1000 plain bytes, the second 1048 and the
// tag check. An empty result signals an error, except for a last chunk that holds only the tag.
QByteArray StreamingDecryptor::chunkDecryption(const char *input, quint64 chunkSize)
{
    QByteArray byteArray;
    QBuffer buffer(&byteArray);
    buffer.open(QIODevice::WriteOnly);

    if (!initialized) {
        qCCritical(lcCse) << "Decryption failed. Decryptor is not initialized!";
        return {};
    }
    if (!buffer.isOpen() || !buffer.isWritable()) {
        qCCritical(lcCse) << "Decryption failed. Incorrect output device!";
        return {};
    }
    if (!input) {
        qCCritical(lcCse) << "Decryption failed. Incorrect input!";
        return {};
    }
    if (chunkSize == 0) {
        qCCritical(lcCse) << "Decryption failed. Incorrect chunkSize!";
        return {};
    }
    if (decryptedSoFar == 0)
        qCDebug(lcCse) << "Decryption started";

    // The second comparison below catches a sum that wrapped around, which would otherwise look
    // like a small, valid position.
    const quint64 end = decryptedSoFar + chunkSize;
    if (end > totalSize || end < decryptedSoFar) {
        qCCritical(lcCse) << "Decryption failed. Chunk is out of range!";
        return {};
    }
    const bool isLastChunk = end == totalSize;
    // In the last chunk the final 16 bytes are the tag and not cipher text.
    const qint64 cipherBytes = isLastChunk ? qint64(chunkSize) - TagSize : qint64(chunkSize);
    // A last chunk of exactly 16 bytes is allowed: it has no cipher bytes and goes straight to the
    // tag check. A shorter one would have begun after the start of the tag and is refused.
    if (cipherBytes <= 0 && chunkSize != TagSize) {
        qCCritical(lcCse) << "Decryption failed. Invalid input size: " << cipherBytes << " !";
        return {};
    }

    QByteArray out(BlockSize + TagSize - 1, '\0');
    qint64 done = 0;
    while (done < cipherBytes) {
        const int step = int(qMin<qint64>(BlockSize, cipherBytes - done));
        int len = 0;
        if (!EVP_DecryptUpdate(
                context, unsignedData(out), &len, reinterpret_cast<const unsigned char *>(input) + done, step)) {
            qCCritical(lcCse) << "Could not decrypt";
            return {};
        }
        if (buffer.write(out.constData(), len) != len) {
            qCCritical(lcCse) << "Failed to write decrypted data to device.";
            return {};
        }
        done += step;
        // Progress is counted step by step and not taken back on an error, so a failed chunk
        // cannot be passed again; a new decryptor has to start from the beginning.
        decryptedSoFar += quint64(step);
    }

    if (isLastChunk) {
        if (chunkSize - quint64(qMax<qint64>(cipherBytes, 0)) != TagSize) {
            qCCritical(lcCse) << "Decryption failed. e2EeTag is missing!";
            return {};
        }
        // Copied because the control call takes a pointer it could write through, while the input
        // is const.
        QByteArray tag(input + qMax<qint64>(cipherBytes, 0), TagSize);
        if (!EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, TagSize, unsignedData(tag))) {
            qCCritical(lcCse) << "Could not set expected e2EeTag";
            return {};
        }
        int len = 0;
        // Only this call verifies the data. Earlier chunks have already gone to the caller, who
        // must not treat them as the finished file until the last chunk has succeeded.
        if (1 != EVP_DecryptFinal_ex(context, unsignedData(out), &len)) {
            qCCritical(lcCse) << "Could not finalize decryption";
            return {};
        }
        if (buffer.write(out.constData(), len) != len) {
            qCCritical(lcCse) << "Failed to write decrypted data to device.";
            return {};
        }
        // Counting the tag brings the position up to totalSize, so any further chunk is refused as
        // out of range.
        decryptedSoFar += TagSize;
        finished = true;
    }
    if (finished)
        qCDebug(lcCse) << "Decryption complete";
    return byteArray;
}

} // namespace EncryptionHelper
} // namespace TLN
