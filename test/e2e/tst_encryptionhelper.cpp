/*
 * Exercises the encryption helpers by round trips and by damaged, truncated or wrongly keyed
 * input, with no server involved. seal and open put the buffer, file and gzip functions behind one
 * interface with a shared key and IV, so one test body covers all three; the streaming tests take
 * their ciphertext from seal as well. The sealed form throughout is the ciphertext followed by a
 * 16-byte tag, and the size arithmetic in the tests rests on that. initTestCase adds a test
 * authority to Qt's default SSL configuration, and the certificate tests need it there before they
 * run.
 */
#include "account.h"
#include "certificateinformation.h"
#include "clientsideencryption.h"
#include "corvathsslcertificate.h"
#include "e2etestcertificates.h"
#include "encryptionhelper.h"
#include "testenvironment.h"
#include "wordlist.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSslConfiguration>
#include <QTest>

#include <openssl/rsa.h>

using namespace TLN;
using namespace TLN::EncryptionHelper;

namespace {

// Fixed, so that seal and open agree without passing key and IV around. The string functions
// tested in stringForms draw a new IV per call instead.
const QByteArray Key16 = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QByteArray Iv16 = QByteArray::fromHex("f0e0d0c0b0a090807060504030201000");

enum class Form { Data, File, Gzip };

// ok means more than the function's own success: the blob must also end with the tag that was
// returned separately.
struct Sealed
{
    bool ok = false;
    QByteArray blob;
};

QString tempPath(const QString &name)
{
    return Test::TestEnvironment::makeTempDir(QStringLiteral("crypt")) + QLatin1Char('/') + name;
}

// Encrypts with the function pair chosen by form. The check that the blob ends with the tag
// matters because open passes on just the blob, so decryption has to find the tag at its end.
Sealed seal(Form form, const QByteArray &plain)
{
    QByteArray tag;
    switch (form) {
    case Form::Data: {
        QByteArray out;
        const bool ok = dataEncryption(Key16, Iv16, plain, out, tag);
        return { ok && out.endsWith(tag), out };
    }
    case Form::File: {
        const QString in = tempPath(QStringLiteral("plain")), out = tempPath(QStringLiteral("sealed"));
        Test::writeFile(in, plain);
        // Both files are handed over unopened, and the result is read back by path while output
        // still exists. fileEncryption therefore has to open them itself and have its data written
        // out by the time it returns.
        QFile input(in), output(out);
        const bool ok = fileEncryption(Key16, Iv16, &input, &output, tag);
        const QByteArray blob = Test::readFile(out);
        return { ok && blob.endsWith(tag), blob };
    }
    case Form::Gzip: {
        const QByteArray out = gzipThenEncryptData(Key16, plain, Iv16, tag);
        // This function returns no success flag; an empty result is how it reports failure.
        return { !out.isEmpty() && out.endsWith(tag), out };
    }
    }
    return {};
}

/// Decrypts; `ok` false leaves `plain` as the function left its output.
bool open(Form form, const QByteArray &blob, QByteArray *plain)
{
    // The buffer and the output file are filled with stale text first. An empty result after a
    // failed decryption then shows that the function cleared its output, not merely that nothing
    // was ever written.
    switch (form) {
    case Form::Data:
        *plain = "stale output";
        return dataDecryption(Key16, Iv16, blob, *plain);
    case Form::File: {
        const QString in = tempPath(QStringLiteral("sealed")), out = tempPath(QStringLiteral("plain"));
        Test::writeFile(in, blob);
        Test::writeFile(out, "stale output");
        QFile input(in), output(out);
        const bool ok = fileDecryption(Key16, Iv16, &input, &output);
        *plain = Test::readFile(out);
        return ok;
    }
    case Form::Gzip:
        *plain = decryptThenUnGzipData(Key16, blob, Iv16);
        // With no flag to go by, empty output counts as failure unless the blob was empty too. An
        // empty plaintext could not be told from an error, which is why the gzip rows start at
        // size 1.
        return !plain->isEmpty() || blob.isEmpty();
    }
    return false;
}

} // namespace

// The authority is kept for the whole run, because certificates signed with it later pass as known
// while those of a freshly made authority do not.
class TestEncryptionHelper : public QObject
{
    Q_OBJECT

    Test::PemPair _authority;

private Q_SLOTS:
    void initTestCase()
    {
        _authority = Test::makeAuthority("Tolvane test authority");
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Added to the existing default configuration, which applies to the whole process. Without
        // it the "valid" row of certificateFlags would come out as invalid, since its issuer would
        // be unknown.
        configuration.addCaCertificate(QSslCertificate(_authority.certificatePem, QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    void blockForms_data()
    {
        QTest::addColumn<Form>("form");
        QTest::addColumn<int>("size");
        for (const auto &[name, form] : { std::pair { "data", Form::Data }, { "file", Form::File } }) {
            // 1024 and 3072 are multiples of 1024, and 1025 and 3073 lie one byte past them, where
            // code working in 1024-byte pieces needs one more piece. Size 0 leaves nothing but the
            // tag.
            for (int size : { 0, 1, 1024, 1025, 3072, 3073 })
                QTest::addRow("%s %d", name, size) << form << size;
        }
        for (int size : { 1, 1024, 1025, 100000 })
            QTest::addRow("gzip %d", size) << Form::Gzip << size;
    }

    // Round trip, size, and a flipped byte anywhere (ciphertext or tag) fails and leaves no output.
    void blockForms()
    {
        QFETCH(Form, form);
        QFETCH(int, size);
        const QByteArray plain = Test::randomBytes(size);
        const Sealed sealed = seal(form, plain);
        QVERIFY(sealed.ok);
        // Without compression the blob is exactly the tag longer: 1025 bytes become 1041, and 0
        // bytes become 16. The gzip length depends on the content, so it is not checked.
        if (form != Form::Gzip)
            QCOMPARE(sealed.blob.size(), size + 16);

        QByteArray back;
        QVERIFY(open(form, sealed.blob, &back));
        QCOMPARE(back, plain);

        // First, middle and last byte. For 1024 bytes the blob has 1040, so 0 and 520 fall in the
        // ciphertext and 1039 in the tag. For size 0 the positions 0, 8 and 15 are all in the tag.
        for (qsizetype at : { qsizetype(0), sealed.blob.size() / 2, sealed.blob.size() - 1 }) {
            QByteArray tampered = sealed.blob;
            tampered[at] = char(tampered.at(at) ^ 0x01);
            QVERIFY2(!open(form, tampered, &back), qPrintable(QStringLiteral("flip at %1").arg(at)));
            // Plaintext that failed authentication must not reach the caller, not even in part.
            QVERIFY(back.isEmpty());
        }
        // Shorter than a tag: nothing to authenticate.
        QVERIFY(!open(form, sealed.blob.left(15), &back));
        QVERIFY(back.isEmpty());
    }

    void stringForms_data()
    {
        QTest::addColumn<bool>("wrappedKey");
        QTest::addColumn<int>("size");
        for (int size : { 0, 1, 1024, 1025 }) {
            QTest::addRow("string %d", size) << false << size;
            QTest::addRow("wrapped key %d", size) << true << size;
        }
    }

    void stringForms()
    {
        QFETCH(bool, wrappedKey);
        QFETCH(int, size);
        // The two forms take different key lengths: 32 bytes to wrap a private key, 16 for a
        // string. wrongKeySizesFail covers the refusals.
        const QByteArray key = wrappedKey ? QByteArray(32, 'k') : Key16;
        const QByteArray salt = generateRandom(40);
        const QByteArray plain = Test::randomBytes(size);
        // The two lambdas give both function pairs the same shape, so the checks below are written
        // once. The salt is used by the wrapped form alone.
        auto encrypt
            = [&] { return wrappedKey ? encryptPrivateKey(key, plain, salt) : encryptStringSymmetric(key, plain); };
        auto decrypt = [&](const QByteArray &text) {
            return wrappedKey ? decryptPrivateKey(key, text) : decryptStringSymmetric(key, text);
        };

        const QByteArray first = encrypt(), second = encrypt();
        QVERIFY(!first.isEmpty());
        QVERIFY(first != second); // a fresh IV each time
        // The parts are Base64, whose alphabet has no '|', so the count gives the number of parts:
        // two for a string, three for a wrapped key. The ciphertext comes first and the salt last.
        QCOMPARE(first.count('|'), wrappedKey ? 2 : 1);
        // For size 0 the correct result is empty, and so is the result of a failure, so comparing
        // them would show nothing.
        if (size > 0) {
            QCOMPARE(decrypt(first), plain);
            QCOMPARE(decrypt(second), plain);
        }
        if (wrappedKey) {
            QCOMPARE(extractPrivateKeySalt(first), salt);
            // The older separator reads the same. It is the Base64 form of "|", so a part whose
            // own Base64 ends in a "|" byte cannot be told from it; such a draw proves nothing.
            if (!first.contains("fA==")) {
                QByteArray legacy = first;
                legacy.replace('|', "fA==");
                if (size > 0)
                    QCOMPARE(decrypt(legacy), plain);
                QCOMPARE(extractPrivateKeySalt(legacy), salt);
            }
            // Cutting at the last separator drops the salt and leaves two parts, which has to give
            // an empty salt rather than the part before it.
            QVERIFY(extractPrivateKeySalt(first.left(first.lastIndexOf('|'))).isEmpty());
        }

        // Takes the first part back to raw bytes, flips one bit in its last byte and puts the
        // untouched remainder behind it. Any failure then comes from that one bit and not from a
        // broken format.
        QByteArray cipher = QByteArray::fromBase64(first.left(first.indexOf('|')));
        cipher[cipher.size() - 1] = char(cipher.at(cipher.size() - 1) ^ 0x80);
        QVERIFY(decrypt(cipher.toBase64() + first.mid(first.indexOf('|'))).isEmpty());
        QVERIFY(decrypt(first.left(first.indexOf('|'))).isEmpty()); // no separator: one part only
    }

    void wrongKeySizesFail()
    {
        QByteArray out, tag;
        QVERIFY(!dataEncryption(QByteArray(8, 'k'), Iv16, "data", out, tag));
        QVERIFY(encryptStringSymmetric(QByteArray(8, 'k'), "data").isEmpty());
        QVERIFY(encryptPrivateKey(Key16, "pem", "salt").isEmpty()); // the wrapping key is 32 bytes
        // The key length is right here; the missing salt alone is the reason to refuse.
        QVERIFY(encryptPrivateKey(QByteArray(32, 'k'), "pem", QByteArray()).isEmpty());
    }

    void randomValues()
    {
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
        QSet<QByteArray> names;
        for (int i = 0; i < 20; ++i) {
            const QByteArray name = generateRandomFilename();
            // 32 lower-case hex digits, with the anchors ruling out anything before or after them.
            QVERIFY2(hex.match(QString::fromLatin1(name)).hasMatch(), name.constData());
            names.insert(name);
        }
        // A set drops duplicates, so its size is 20 only if all the names differ.
        QCOMPARE(names.size(), 20);
        QCOMPARE(generateRandom(40).size(), 40);
        QVERIFY(generateRandom(0).isEmpty());
    }

    void derivationsDiffer()
    {
        const QByteArray salt = "0123456789";
        const QByteArray a = generatePassword(QStringLiteral("phrase"), salt);
        const QByteArray b = deprecatedSha1GeneratePassword(QStringLiteral("phrase"), salt);
        const QByteArray c = deprecatedGeneratePassword(QStringLiteral("phrase"), salt);
        // 32 bytes is the key length that encryptPrivateKey accepts, so each derivation has to
        // yield exactly that.
        QCOMPARE(a.size(), 32);
        QCOMPARE(b.size(), 32);
        QCOMPARE(c.size(), 32);
        // All three pairs are compared, since a != b and b != c would still allow a == c.
        QVERIFY(a != b && b != c && a != c);
        // The same phrase and salt must give the same key again, or nothing wrapped with it could
        // be opened later.
        QCOMPARE(deprecatedGeneratePassword(QStringLiteral("phrase"), salt), c);
    }

    void baseUrl_data()
    {
        QTest::addColumn<QVariant>("apiVersion");
        QTest::addColumn<QString>("version");
        QTest::newRow("1.2") << QVariant(QStringLiteral("1.2")) << "v1";
        QTest::newRow("2.0") << QVariant(QStringLiteral("2.0")) << "v2";
        // The major number alone picks the path: 2.1 shares v2 with 2.0.
        QTest::newRow("2.1") << QVariant(QStringLiteral("2.1")) << "v2";
    }

    void baseUrl()
    {
        QFETCH(QVariant, apiVersion);
        QFETCH(QString, version);
        AccountPtr account = Account::create();
        account->setCapabilities({ { QStringLiteral("end-to-end-encryption"),
            QVariantMap { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), apiVersion } } } });
        QCOMPARE(e2eeBaseUrl(account), QStringLiteral("ocs/v2.php/apps/end_to_end_encryption/api/%1/").arg(version));
        // A null account is accepted and falls back to v1.
        QCOMPARE(e2eeBaseUrl(AccountPtr()), QStringLiteral("ocs/v2.php/apps/end_to_end_encryption/api/v1/"));
    }

    void streamingDecryptor_data()
    {
        QTest::addColumn<int>("plainSize");
        QTest::addColumn<int>("piece");
        for (int plainSize : { 0, 3000 }) {
            // 15, 16 and 17 lie around the tag length, and 1 << 20 is larger than the whole input,
            // so everything goes through in a single call.
            for (int piece : { 1, 15, 16, 17, 1024, 1 << 20 })
                QTest::addRow("%d bytes in pieces of %d", plainSize, piece) << plainSize << piece;
        }
    }

    // Pieces of any size give the plaintext back; the last must carry the whole tag.
    void streamingDecryptor()
    {
        QFETCH(int, plainSize);
        QFETCH(int, piece);
        const QByteArray plain = Test::randomBytes(plainSize);
        const QByteArray sealed = seal(Form::Data, plain).blob;
        // The announced total includes the tag: 3016 for 3000 bytes of plaintext.
        StreamingDecryptor decryptor(Key16, Iv16, quint64(sealed.size()));
        QVERIFY(decryptor.isInitialized());

        QByteArray back;
        const qsizetype cipherSize = sealed.size() - 16;
        // With 3000 bytes in pieces of 1024 the loop sends two pieces and stops at 2048, as the
        // 952 left are not more than 1024. The last call then gets 968 bytes, 952 of ciphertext
        // and the tag. For an empty plaintext the loop is skipped and the last call gets the
        // 16-byte tag alone.
        qsizetype at = 0;
        // Pieces up to the ciphertext's end, then one last piece holding what is left and the tag.
        while (cipherSize - at > piece) {
            const QByteArray out = decryptor.chunkDecryption(sealed.constData() + at, quint64(piece));
            QCOMPARE(out.size(), piece);
            back += out;
            at += piece;
        }
        const QByteArray last = decryptor.chunkDecryption(sealed.constData() + at, quint64(sealed.size() - at));
        QCOMPARE(last.size(), sealed.size() - at - 16);
        back += last;
        // An empty plaintext gives empty output, just as a failure does, so isFinished is what
        // tells success here.
        QVERIFY(decryptor.isFinished());
        QCOMPARE(back, plain);
        // Nothing more fits.
        QVERIFY(decryptor.chunkDecryption("x", 1).isEmpty());
    }

    void streamingDecryptorRefuses()
    {
        const QByteArray sealed = seal(Form::Data, Test::randomBytes(100)).blob;
        // 116 is 100 bytes of plaintext plus the tag. Each tuple spoils one argument: the key, the
        // IV or the total.
        for (const auto &[key, iv, total] : { std::tuple { QByteArray(), Iv16, quint64(116) },
                 std::tuple { Key16, QByteArray(), quint64(116) }, std::tuple { Key16, Iv16, quint64(0) } }) {
            StreamingDecryptor decryptor(key, iv, total);
            QVERIFY(!decryptor.isInitialized());
            QVERIFY(decryptor.chunkDecryption(sealed.constData(), 116).isEmpty());
        }

        StreamingDecryptor tooShort(Key16, Iv16, 116);
        // The decryptor is told 116 bytes but first gets 104, which runs 4 bytes into the tag.
        // That leaves 12 for the last call, fewer than a tag, and 12 - 16 is the -4 in the
        // expected message.
        QCOMPARE(tooShort.chunkDecryption(sealed.constData(), 104).size(), 104);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Invalid input size:.*-4")));
        QVERIFY(tooShort.chunkDecryption(sealed.constData() + 104, 12).isEmpty());

        StreamingDecryptor outOfRange(Key16, Iv16, 116);
        // Has to come before the call that logs. It also acts as a check, because Qt Test fails
        // the test if the announced message does not appear. The length 117 is one more than the
        // total.
        QTest::ignoreMessage(QtCriticalMsg, "Decryption failed. Chunk is out of range! ");
        QVERIFY(outOfRange.chunkDecryption(sealed.constData(), 117).isEmpty());

        QByteArray badTag = sealed;
        badTag[badTag.size() - 1] = char(badTag.at(badTag.size() - 1) ^ 1);
        StreamingDecryptor tampered(Key16, Iv16, 116);
        // The first 100 bytes come out as plaintext although the tag is wrong, since the tag has
        // not been seen yet. Output from earlier pieces therefore counts as genuine only once
        // isFinished is true.
        QVERIFY(!tampered.chunkDecryption(badTag.constData(), 100).isEmpty());
        QVERIFY(tampered.chunkDecryption(badTag.constData() + 100, 16).isEmpty());
        QVERIFY(!tampered.isFinished());
    }

    void wordList()
    {
        const QList<QString> words = WordList::words();
        QCOMPARE(words.size(), 2048);
        QCOMPARE(words.first(), QStringLiteral("abandon"));
        QCOMPARE(words.last(), QStringLiteral("zoo"));
        // Rebuilds the list as a text file with one word per line and a newline after the last.
        // The hash then pins the spelling and the order of all 2048 words; without the final
        // newline it would differ.
        const QByteArray file = words.join(QLatin1Char('\n')).toLatin1() + '\n';
        QCOMPARE(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex(),
            QByteArray("2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda"));

        const QList<QString> twelve = WordList::getRandomWords(12);
        QCOMPARE(twelve.size(), 12);
        // The words are drawn without repetition, so the set keeps all twelve.
        QCOMPARE(QSet<QString>(twelve.begin(), twelve.end()).size(), 12);
        for (const QString &word : twelve)
            QVERIFY(words.contains(word));

        // Drawing as many words as there are must return each of them once. Sets are compared
        // because the order is random.
        const QList<QString> all = WordList::getRandomWords(2048);
        QCOMPARE(QSet<QString>(all.begin(), all.end()), QSet<QString>(words.begin(), words.end()));
        // Zero, a negative count and one more than the list holds all give an empty list instead
        // of a shorter draw.
        for (int refused : { 0, -1, 2049 })
            QVERIFY(WordList::getRandomWords(refused).isEmpty());
        QCOMPARE(WordList::getUnifiedString({ QStringLiteral("abandon"), QStringLiteral("ability") }),
            QStringLiteral("abandonability"));
        QVERIFY(WordList::getUnifiedString({}).isEmpty());
    }

    void asymmetric_data()
    {
        QTest::addColumn<int>("padding");
        QTest::newRow("OAEP") << RSA_PKCS1_OAEP_PADDING;
        QTest::newRow("PKCS#1 v1.5") << RSA_PKCS1_PADDING;
    }

    void asymmetric()
    {
        QFETCH(int, padding);
        const Test::PemPair pair = Test::makeCertificate("alice", -1, 30);
        CertificateInformation info(FolderMetadata::SoftwareCorvathCertificate, pair.keyPem,
            QSslCertificate(pair.certificatePem, QSsl::Pem));
        const QByteArray secret = Test::randomBytes(64);
        // The result is Base64 text, so it is decoded before being passed to decryption. It is
        // also optional, hence the check before it is dereferenced.
        const auto encrypted = internals::encryptStringAsymmetric(nullptr, info.getEvpPublicKey(), padding, secret);
        QVERIFY(encrypted);
        const auto decrypted = internals::decryptStringAsymmetric(
            nullptr, info.getEvpPrivateKey(), padding, QByteArray::fromBase64(*encrypted));
        QVERIFY(decrypted);
        // The plaintext comes back as Base64 text.
        QCOMPARE(QByteArray::fromBase64(*decrypted), secret);
        const int other = padding == RSA_PKCS1_PADDING ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
        // The wrong padding never gives the secret back; it need not fail, though: PKCS#1 v1.5
        // decryption with implicit rejection answers a bad padding with random bytes.
        const auto wrong = internals::decryptStringAsymmetric(
            nullptr, info.getEvpPrivateKey(), other, QByteArray::fromBase64(*encrypted));
        QVERIFY(!wrong || QByteArray::fromBase64(*wrong) != secret);

        // Without keys held by the account, the account-level functions refuse.
        ClientSideEncryption notInitialized;
        QVERIFY(!encryptStringAsymmetric(info, padding, notInitialized, secret));
        QVERIFY(!decryptStringAsymmetric(info, padding, notInitialized, *encrypted));
    }

    void cmsSignature()
    {
        const Test::PemPair signer = Test::makeCertificate("alice", -1, 30);
        const Test::PemPair other = Test::makeCertificate("bob", -1, 30);
        ClientSideEncryption e2e;
        // Certificate and private key are set by hand, which is enough to sign without fetching
        // keys from an account.
        e2e.setCertificate(QSslCertificate(signer.certificatePem, QSsl::Pem));
        e2e.setPrivateKey(signer.keyPem);
        const QByteArray data = "{\"metadata\":\"some text\"}";
        const QByteArray signature = e2e.generateSignatureCryptographicMessageSyntax(data);
        QVERIFY(!signature.isEmpty());

        QVERIFY(e2e.verifySignatureCryptographicMessageSyntax(signature, data, { signer.certificatePem }));
        // One matching certificate in the list is enough; entries that do not parse or belong to
        // someone else are passed over wherever they stand.
        QVERIFY(e2e.verifySignatureCryptographicMessageSyntax(
            signature, data, { "not a certificate", other.certificatePem, signer.certificatePem }));
        // The signature itself is intact, but its signer is not among the accepted certificates.
        QVERIFY(!e2e.verifySignatureCryptographicMessageSyntax(signature, data, { other.certificatePem }));
        QByteArray changed = data;
        // Replaces the first 'e' of "metadata", so the length stays the same and just the content
        // differs.
        changed[3] = 'X';
        QVERIFY(!e2e.verifySignatureCryptographicMessageSyntax(signature, changed, { signer.certificatePem }));
        QVERIFY(!e2e.verifySignatureCryptographicMessageSyntax("garbage", data, { signer.certificatePem }));
    }

    void certificateFlags_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("until");
        // Unlike the three columns after it, this one is not an expected result: it selects which
        // authority signs the certificate.
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("expired");
        QTest::addColumn<bool>("notYetValid");
        QTest::addColumn<bool>("invalid");
        // from and until are offsets from now, negative ones lying in the past. Each row after
        // this one sets off a single flag, so the dates stay good where the issuer is unknown and
        // the issuer is known where the dates are wrong.
        QTest::newRow("valid") << -1 << 30 << true << false << false << false;
        QTest::newRow("expired") << -30 << -1 << true << true << false << false;
        QTest::newRow("not yet valid") << 2 << 30 << true << false << true << false;
        QTest::newRow("unknown issuer") << -1 << 30 << false << false << false << true;
    }

    void certificateFlags()
    {
        QFETCH(int, from);
        QFETCH(int, until);
        QFETCH(bool, trusted);
        QFETCH(bool, expired);
        QFETCH(bool, notYetValid);
        QFETCH(bool, invalid);
        // Never added to the default configuration, so a certificate it signs has no known issuer.
        const Test::PemPair stranger = Test::makeAuthority("Unknown authority");
        const Test::PemPair pair
            = Test::makeCertificate("alice", from, until, "emailProtection", trusted ? &_authority : &stranger);

        const CertificateInformation hardware(
            FolderMetadata::HardwareCertificate, pair.keyPem, QSslCertificate(pair.certificatePem, QSsl::Pem));
        QCOMPARE(hardware.certificateExpired, expired);
        QCOMPARE(hardware.certificateNotYetValid, notYetValid);
        QCOMPARE(hardware.certificateInvalid, invalid);
        QVERIFY(!hardware.certificateRevoked);
        // Any one of the flags is enough to bar encryption with the certificate.
        QCOMPARE(hardware.canEncrypt(), !expired && !notYetValid && !invalid);

        // The server signs software certificates: the system's check does not apply.
        const CertificateInformation software(FolderMetadata::SoftwareCorvathCertificate, pair.keyPem,
            QSslCertificate(pair.certificatePem, QSsl::Pem));
        QVERIFY(!software.certificateExpired && !software.certificateNotYetValid && !software.certificateRevoked
            && !software.certificateInvalid);
        QVERIFY(software.canEncrypt());
        // verify still reports the problems of a software certificate; they just do not reach its
        // flags. In the expired row it returns errors while canEncrypt stays true.
        QVERIFY(software.verify().isEmpty() == (!expired && !notYetValid && !invalid));
    }

    void certificatePurposeAndDefaults()
    {
        // Dates and issuer are good here, which leaves the purpose, clientAuth instead of
        // emailProtection, as the thing to object to.
        const Test::PemPair clientOnly = Test::makeCertificate("alice", -1, 30, "clientAuth", &_authority);
        const CertificateInformation info(FolderMetadata::HardwareCertificate, clientOnly.keyPem,
            QSslCertificate(clientOnly.certificatePem, QSsl::Pem));
        QList<QSslError::SslError> errors;
        for (const QSslError &error : info.verify())
            errors << error.error();
        QVERIFY(errors.contains(QSslError::InvalidPurpose));

        const CertificateInformation none;
        QVERIFY(none.certificate.isNull());
        // All flags of a default-constructed object are clear, yet it cannot encrypt: a missing
        // certificate counts on its own.
        QVERIFY(!none.canEncrypt());
        QVERIFY(!none.getEvpPrivateKey());
        QCOMPARE(none.certificateType, FolderMetadata::SoftwareCorvathCertificate);
        // Nothing to verify, so nothing found against it.
        QVERIFY(!none.certificateExpired && !none.certificateNotYetValid && !none.certificateRevoked
            && !none.certificateInvalid);

        CorvathSslCertificate wrapped(QSslCertificate(clientOnly.certificatePem, QSsl::Pem));
        // Assigning through a reference avoids the compiler warning about plain self-assignment.
        // The wrapper must still hold its certificate afterwards.
        auto &self = wrapped;
        wrapped = self;
        QCOMPARE(QSslCertificate(wrapped), QSslCertificate(clientOnly.certificatePem, QSsl::Pem));
        QVERIFY(CorvathSslCertificate().get().isNull());
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included after it, or
// its meta-object would be missing at link time.
TLN_TEST_MAIN(TestEncryptionHelper)
#include "tst_encryptionhelper.moc"
