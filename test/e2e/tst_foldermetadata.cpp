// Folder metadata documents written and read back: formats 1.0 to 2.0, folder users, signature,
// counter and dropped files, with key pairs made for the test.

#include "testenvironment.h"
#include "account.h"
#include "clientsideencryption.h"
#include "e2etestcertificates.h"
#include "encryptionhelper.h"
#include "foldermetadata.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using Metadata = QSharedPointer<FolderMetadata>;

namespace {

// Builds folder metadata with key pairs made at run time, writes it to JSON, and reads that JSON
// back through a second FolderMetadata object, so what is compared has gone through encryption and
// parsing. The helpers up front make accounts, wait for the posted setup signal and play the part
// of another client that encrypts or signs by hand. A test usually takes a fresh document, alters
// the JSON, signs it again if the change would break the signature, and then checks isValid() on
// the reader. A null Metadata means setup timed out; a refused document gives a non-null object
// that is not valid.
const QString mnemonic = QStringLiteral("one two three four five six seven eight nine ten eleven twelve");

// The API version put in the capabilities decides which format the account's metadata is written
// in: "1.2" gives 1.2 documents, "2.0" gives signed 2.0 ones. Two accounts made with the same user
// and keys but different versions act as the same person before and after a server upgrade, which
// is what migration() relies on.
AccountPtr makeAccount(const QString &user, const Test::PemPair &keys, const QString &apiVersion)
{
    AccountPtr account = Account::create();
    account->setDavUser(user);
    account->setCapabilities(QVariantMap { { QStringLiteral("end-to-end-encryption"),
        QVariantMap { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), apiVersion } } } });
    account->e2e()->setCertificate(QSslCertificate(keys.certificatePem, QSsl::Pem));
    account->e2e()->setPrivateKey(keys.keyPem);
    // Called by name through the meta-object system, so renaming or retyping the method breaks
    // this at run time and not at compile time.
    QMetaObject::invokeMethod(account->e2e(), "setMnemonic", Q_ARG(QString, mnemonic));
    return account;
}

/// The fetch reply that carries `document`.
QByteArray wrap(const QByteArray &document)
{
    // The document travels as a JSON string inside the reply, not as a nested object. That is why
    // text that is not JSON at all, such as "garbage" in versionDetection, can still be delivered
    // to the reader.
    const QJsonObject data { { QStringLiteral("meta-data"), QString::fromUtf8(document) } };
    return QJsonDocument(QJsonObject { { QStringLiteral("ocs"), QJsonObject { { QStringLiteral("data"), data } } } })
        .toJson(QJsonDocument::Compact);
}

// Connecting after construction works because the signal is posted to the event loop, so the event
// loop must not run between creating the metadata and calling this. The result is false after five
// seconds without a signal, or if more than one has arrived by the end of the wait. True says that
// setup ended, not that the metadata is valid.
bool waitForSetup(const Metadata &metadata)
{
    QSignalSpy complete(metadata.data(), &FolderMetadata::setupComplete);
    return complete.wait(5000) && complete.size() == 1;
}

// A new top-level folder with no document behind it. Returns a null pointer on timeout.
Metadata emptyRoot(const AccountPtr &account)
{
    Metadata metadata(new FolderMetadata(account, QStringLiteral("/"), FolderMetadata::FolderType::Root));
    return waitForSetup(metadata) ? metadata : Metadata();
}

// Reads a document the way a client does after a fetch. The result is non-null even for a document
// that is refused, so callers check the pointer first and isValid() second. The default info is
// the one for a top-level folder and carries no keys; a nested folder needs an info with the keys
// of its top-level folder.
Metadata readBack(const AccountPtr &account, const QByteArray &document, const QByteArray &signature,
    const RootEncryptedFolderInfo &info = RootEncryptedFolderInfo::makeDefault())
{
    // An empty document is passed on as empty bytes, because wrapping it would produce a non-empty
    // reply. nestedFolder() uses this to start a new nested folder from keys alone.
    Metadata metadata(new FolderMetadata(
        account, QStringLiteral("/"), document.isEmpty() ? QByteArray() : wrap(document), info, signature));
    return waitForSetup(metadata) ? metadata : Metadata();
}

// Makes an entry with a random encrypted name, so two calls with the same plain name give two
// distinct entries. No file content is encrypted here: the key, vector and tag are random bytes
// that just have to come back unchanged.
FolderMetadata::EncryptedFile makeFile(const QString &plainName, const QByteArray &mimetype = "text/plain")
{
    FolderMetadata::EncryptedFile file;
    file.plainFilename = plainName;
    file.encryptedFilename = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
    file.mimetype = mimetype;
    // An empty mimetype counts as a folder, as do "httpd/unix-directory" and "inode/directory".
    // Folders keep an empty key, vector and tag.
    const bool isFolder = mimetype.isEmpty() || mimetype.contains("directory");
    if (!isFolder) {
        file.encryptionKey = EncryptionHelper::generateRandom(16);
        file.initializationVector = EncryptionHelper::generateRandom(16);
        file.authenticationTag = EncryptionHelper::generateRandom(16);
    }
    return file;
}

// Lets files be compared without relying on their order after a read. If two entries share an
// encrypted name the later one replaces the earlier, so the map comes out smaller than the list
// and a size check notices it.
QMap<QString, FolderMetadata::EncryptedFile> byEncryptedName(const QList<FolderMetadata::EncryptedFile> &files)
{
    QMap<QString, FolderMetadata::EncryptedFile> result;
    for (const auto &file : files)
        result.insert(file.encryptedFilename, file);
    return result;
}

// Input that is not a JSON object gives an empty object, not an error.
QJsonObject parse(const QByteArray &document)
{
    return QJsonDocument::fromJson(document).object();
}

// Indented on purpose of contrast with signAsPeer(), which signs compact JSON: documents sent this
// way are accepted, so the signature does not depend on the white space of the text received.
// Members keep their order through parse and serialise because QJsonObject holds its keys sorted.
QByteArray serialise(const QJsonObject &document)
{
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

/// The signature another client of `account` gives `document`: over the compact JSON of the
/// document without "filedrop" (these documents have none), in Base64.
QByteArray signAsPeer(const AccountPtr &account, const QJsonObject &document)
{
    // There are two Base64 steps. The compact JSON is encoded before signing, so for a document {}
    // the signed bytes would be "e30="; the signature that comes out is then encoded for
    // transport. Leaving out the inner step would give a signature over other bytes.
    return account->e2e()
        ->generateSignatureCryptographicMessageSyntax(QJsonDocument(document).toJson(QJsonDocument::Compact).toBase64())
        .toBase64();
}

/// One dropped file for `users`, encrypted the way the producers of dropped files write it.
QJsonObject makeDropEntry(const FolderMetadata::EncryptedFile &file, const QList<AccountPtr> &users)
{
    // This key and nonce protect just the entry's own block. They are separate from the file's key
    // and vector, which lie inside the encrypted JSON.
    const QByteArray key = EncryptionHelper::generateRandom(16);
    const QByteArray nonce = EncryptionHelper::generateRandom(16);
    const QJsonObject plain { { QStringLiteral("key"), QString::fromLatin1(file.encryptionKey.toBase64()) },
        { QStringLiteral("filename"), file.plainFilename }, { QStringLiteral("mimetype"), QString::fromUtf8(file.mimetype) },
        { QStringLiteral("nonce"), QString::fromLatin1(file.initializationVector.toBase64()) },
        { QStringLiteral("authenticationTag"), QString::fromLatin1(file.authenticationTag.toBase64()) } };
    // Filled by the encryption call below and needed by the reader, so it is sent in clear beside
    // the block, as the nonce is.
    QByteArray tag;
    const QByteArray block =
        EncryptionHelper::gzipThenEncryptData(key, QJsonDocument(plain).toJson(QJsonDocument::Compact), nonce, tag);
    QJsonArray userArray;
    for (const AccountPtr &user : users) {
        // The one block key is encrypted once per user with that user's certificate, so a reader
        // can open the entry if it finds its own id in the list and holds the matching private
        // key. Should the encryption fail, the entry gets an empty key string.
        ClientSideEncryption *e2e = user->e2e();
        const auto encryptedKey =
            EncryptionHelper::encryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, key);
        userArray.append(QJsonObject { { QStringLiteral("userId"), user->davUser() },
            { QStringLiteral("encryptedFiledropKey"), QString::fromLatin1(encryptedKey.value_or(QByteArray())) } });
    }
    return QJsonObject { { QStringLiteral("ciphertext"), QString::fromLatin1(block.toBase64()) },
        { QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64()) },
        { QStringLiteral("authenticationTag"), QString::fromLatin1(tag.toBase64()) },
        { QStringLiteral("users"), userArray } };
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with a matching _data function once per
// row. Every test builds its own accounts and metadata; the two key pairs are the state they
// share, and after initTestCase() they are just read.
class TestFolderMetadata : public QObject
{
    Q_OBJECT

    Test::PemPair _alice;
    Test::PemPair _bob;

    /// The document `metadata` writes, with its encrypted part replaced by `inner` encrypted with
    /// the folder's key; the nonce follows the block after "|" when `nonceSuffix`.
    static QJsonObject withEncryptedPart(const Metadata &metadata, const QJsonObject &inner, bool nonceSuffix = true)
    {
        // A fresh nonce for the replaced block. The caller gets a document whose earlier signature
        // no longer fits, so it has to be signed with signAsPeer() before a 2.0 reader accepts it.
        const QByteArray nonce = EncryptionHelper::generateRandom(16);
        QByteArray tag;
        const QByteArray block = EncryptionHelper::gzipThenEncryptData(
            metadata->metadataKeyForEncryption(), QJsonDocument(inner).toJson(QJsonDocument::Compact), nonce, tag);
        // The rest of the document is kept as written, above all "users", which carries the folder
        // key encrypted for the reader. The inner JSON was encrypted with that same key, so the
        // reader can open it.
        QJsonObject document = parse(metadata->encryptedMetadata());
        // With the suffix the text is Base64 of the block, "|", Base64 of the nonce. The bar is
        // not a Base64 character, so the split is unambiguous. The nonce is also given in its own
        // member, which is what a reader has when the suffix is left out.
        const QByteArray cipherText = nonceSuffix ? block.toBase64() + '|' + nonce.toBase64() : block.toBase64();
        document.insert(QStringLiteral("metadata"),
            QJsonObject { { QStringLiteral("ciphertext"), QString::fromLatin1(cipherText) },
                { QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64()) },
                { QStringLiteral("authenticationTag"), QString::fromLatin1(tag.toBase64()) } });
        return document;
    }

private Q_SLOTS:
    // Runs once before the first test. Key generation is done here so that the rows of the
    // data-driven tests can reuse the pairs.
    void initTestCase()
    {
        _alice = Test::makeCertificate("alice", -1, 30);
        _bob = Test::makeCertificate("bob", -1, 30);
    }

    void rootPath_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("topLevel");
        QTest::addColumn<QString>("expected");
        // A leading slash makes no difference to the comparison: "/A/B" and "A/B" are the same
        // folder, which is then its own root and gives "/". In the next row the folder lies below
        // the top-level one, so the path of the top-level folder, "/A", comes back.
        QTest::newRow("same folder") << "/A/B" << "A/B" << "/";
        QTest::newRow("nested") << "A/B/C" << "/A" << "/A";
    }

    void rootPath()
    {
        QFETCH(QString, current);
        QFETCH(QString, topLevel);
        QFETCH(QString, expected);
        QCOMPARE(RootEncryptedFolderInfo::createRootPath(current, topLevel), expected);
        // The default info has no keys. That is how a reader can tell a top-level folder, which
        // brings its own key, from a nested one.
        QVERIFY(!RootEncryptedFolderInfo::makeDefault().keysSet());
    }

    void emptySetup_data()
    {
        QTest::addColumn<QString>("apiVersion");
        QTest::addColumn<int>("users");
        QTest::addColumn<int>("checksums");
        // A new 2.0 folder starts with its creator as the one user and with the checksum of its
        // first key. Format 1.2 has neither users nor key checksums.
        QTest::newRow("2.0") << "2.0" << 1 << 1;
        QTest::newRow("1.2") << "1.2" << 0 << 0;
    }

    void emptySetup()
    {
        QFETCH(QString, apiVersion);
        QFETCH(int, users);
        QFETCH(int, checksums);
        const AccountPtr account = makeAccount(QStringLiteral("alice"), _alice, apiVersion);
        // Built directly and not through emptyRoot(), which would already have waited for the
        // signal that this test wants to observe.
        Metadata metadata(new FolderMetadata(account, QStringLiteral("/"), FolderMetadata::FolderType::Root));
        QSignalSpy complete(metadata.data(), &FolderMetadata::setupComplete);
        QVERIFY(complete.isEmpty()); // posted, so that it can be connected after construction
        QVERIFY(complete.wait(5000));
        QVERIFY(metadata->isValid());
        QCOMPARE(metadata->folderUsers().size(), users);
        QCOMPARE(metadata->keyChecksums().size(), checksums);
        QCOMPARE(metadata->metadataKeyForEncryption().size(), 16);
        // Both keys start out the same. They are separate values so that metadata can be read with
        // one key and written with another.
        QCOMPARE(metadata->metadataKeyForDecryption(), metadata->metadataKeyForEncryption());
        // Nothing has been written yet. After encryptedMetadata() the status follows the format
        // written, as roundTrip() checks.
        QCOMPARE(metadata->encryptedMetadataEncryptionStatus(), EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted);
        // A new folder counts from 0, and newCounter() is the number for the next write, one
        // higher.
        QCOMPARE(metadata->newCounter(), quint64(1));
    }

    void versionDetection_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<int>("version");
        // The 1.x formats keep the version inside "metadata" and 2.0 keeps it at the top level;
        // both may be a number or text. 1.1 and 1 are reported as Version1, while 1.2 has a value
        // of its own because its checks are stricter, as legacyChecks() shows.
        QTest::newRow("inner number 1.2") << QByteArray(R"({"metadata":{"version":1.2}})") << int(FolderMetadata::Version1_2);
        QTest::newRow("inner text 1.1") << QByteArray(R"({"metadata":{"version":"1.1"}})") << int(FolderMetadata::Version1);
        QTest::newRow("inner number 1") << QByteArray(R"({"metadata":{"version":1}})") << int(FolderMetadata::Version1);
        QTest::newRow("top text 2.0") << QByteArray(R"({"metadata":{},"version":"2.0"})") << int(FolderMetadata::Version2_0);
        QTest::newRow("top text 2") << QByteArray(R"({"metadata":{},"version":"2"})") << int(FolderMetadata::Version2_0);
        QTest::newRow("top number 2") << QByteArray(R"({"metadata":{},"version":2})") << int(FolderMetadata::Version2_0);
        QTest::newRow("unknown 3.0") << QByteArray(R"({"metadata":{},"version":"3.0"})") << int(FolderMetadata::VersionUndefined);
        QTest::newRow("not json") << QByteArray("garbage") << int(FolderMetadata::VersionUndefined);
    }

    void versionDetection()
    {
        QFETCH(QByteArray, document);
        QFETCH(int, version);
        const AccountPtr account = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("2.0"));
        // The documents hold no keys and the signature is a dummy, so a recognised version does
        // not make them valid. For that reason validity is checked further down just for the
        // undefined version.
        const Metadata metadata = readBack(account, document, "signature");
        // The setup signal has to arrive even for text that is not JSON; otherwise this pointer
        // would be null.
        QVERIFY(metadata);
        QCOMPARE(int(metadata->existingMetadataVersion()), version);
        if (version == FolderMetadata::VersionUndefined)
            QVERIFY(!metadata->isValid());
    }

    // Entries of every kind survive a write and a read in each format.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("apiVersion");
        QTest::addColumn<int>("written");
        QTest::newRow("2.0") << "2.0" << int(FolderMetadata::Version2_0);
        QTest::newRow("1.2") << "1.2" << int(FolderMetadata::Version1_2);
        QTest::newRow("1.0") << "1.0" << int(FolderMetadata::Version1);
    }

    // Writes five entries, checks that no plain name shows in the output, reads the document with
    // the same account and compares entry by entry. The encrypted name is the key for the
    // comparison, since it is the one name that both sides see in clear.
    void roundTrip()
    {
        QFETCH(QString, apiVersion);
        QFETCH(int, written);
        const AccountPtr account = makeAccount(QStringLiteral("alice"), _alice, apiVersion);
        const Metadata metadata = emptyRoot(account);
        QVERIFY(metadata && metadata->isValid());
        // Names long enough that the Base64 of the encrypted document cannot hold one by chance.
        const QList<FolderMetadata::EncryptedFile> files { makeFile(QStringLiteral("plain-a.txt")),
            makeFile(QStringLiteral("Ünïcode name.bin"), "application/octet-stream"),
            makeFile(QStringLiteral("plain-sub"), "httpd/unix-directory"),
            makeFile(QStringLiteral("plain-inode"), "inode/directory"), makeFile(QStringLiteral("plain-empty"), "") };
        for (const auto &file : files)
            metadata->addEncryptedFile(file);
        const QByteArray document = metadata->encryptedMetadata();
        QVERIFY(!document.isEmpty());
        // The version chosen from the server's API number must agree with the one the document was
        // really written in, for example "1.2" gives 1.2 and then Version1_2.
        QCOMPARE(int(FolderMetadata::latestSupportedMetadataVersion(apiVersion.toDouble())), written);
        QCOMPARE(metadata->encryptedMetadataEncryptionStatus(), FolderMetadata::encryptionStatusOf(FolderMetadata::MetadataVersion(written)));
        for (const auto &file : files)
            QVERIFY2(!document.contains(file.plainFilename.toUtf8()), "plain names stay off the server");

        const Metadata read = readBack(account, document, metadata->metadataSignature());
        QVERIFY(read);
        QVERIFY(read->isValid());
        QCOMPARE(int(read->existingMetadataVersion()), written);
        // The document is already in the format this account writes. migration() covers the
        // opposite case.
        QVERIFY(!read->encryptedMetadataNeedUpdate());
        const auto got = byEncryptedName(read->files());
        QCOMPARE(got.size(), files.size());
        for (const auto &file : files) {
            // A missing entry gives a default-constructed file, and the first comparison then
            // fails on its empty plain name.
            const auto back = got.value(file.encryptedFilename);
            QCOMPARE(back.plainFilename, file.plainFilename);
            QCOMPARE(back.encryptionKey, file.encryptionKey);
            QCOMPARE(back.initializationVector, file.initializationVector);
            QCOMPARE(back.authenticationTag, file.authenticationTag);
            QVERIFY(back.isDirectory() == file.isDirectory());
            // A file's mimetype must survive exactly. For folders what counts is that they stay
            // folders: the 1.x formats return "httpd/unix-directory" even where "inode/directory"
            // was written, and for 2.0 or an empty mimetype the text is not compared.
            if (!file.isDirectory())
                QCOMPARE(back.mimetype, file.mimetype);
            else if (written != FolderMetadata::Version2_0 && !file.mimetype.isEmpty())
                QCOMPARE(back.mimetype, QByteArray("httpd/unix-directory"));
        }
        if (written == FolderMetadata::Version2_0) {
            // The writer's newCounter() is 1 for a fresh folder and that number goes into the
            // document. The reader takes it as the current counter, so its own next number is 2.
            QCOMPARE(read->newCounter(), metadata->newCounter() + 1);
            QCOMPARE(read->keyChecksums(), metadata->keyChecksums());
            QCOMPARE(read->folderUsers().keys(), QStringList { QStringLiteral("alice") });
        }
    }

    // What the signature of a 2.0 document covers, and documents a reader must refuse.
    void tampered_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("valid");
        // The text in "change" selects the branch in tampered(); the empty one leaves the document
        // as it was. The two valid rows besides it show what lies outside the signature: the
        // "filedrop" member and a user's "encryptedFiledropKey", which can both change without the
        // folder being signed again.
        QTest::newRow("untouched") << "" << true;
        QTest::newRow("metadata changed") << "metadata" << false;
        QTest::newRow("users changed") << "users" << false;
        QTest::newRow("version changed") << "version" << false;
        QTest::newRow("filedrop added") << "filedrop" << true;
        QTest::newRow("filedrop key added to a user") << "filedropkey" << true;
        QTest::newRow("no signature") << "nosignature" << false;
        QTest::newRow("signed by someone else") << "othersigner" << false;
    }

    void tampered()
    {
        QFETCH(QString, change);
        QFETCH(bool, valid);
        const AccountPtr account = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("2.0"));
        const Metadata metadata = emptyRoot(account);
        metadata->addEncryptedFile(makeFile(QStringLiteral("a.txt")));
        QJsonObject document = parse(metadata->encryptedMetadata());
        // Belongs to the document written just above. Most branches alter the document and keep
        // this signature, so the result depends on whether the altered part is signed.
        QByteArray signature = metadata->metadataSignature();
        if (change == QStringLiteral("metadata")) {
            QJsonObject inner = document.value(QStringLiteral("metadata")).toObject();
            inner.insert(QStringLiteral("authenticationTag"), QStringLiteral("AAAA"));
            document.insert(QStringLiteral("metadata"), inner);
        } else if (change == QStringLiteral("users")) {
            QJsonArray users = document.value(QStringLiteral("users")).toArray();
            QJsonObject user = users.at(0).toObject();
            // A copy of alice's entry is appended under another id. Her own entry stays, so she
            // could still open the folder key, and the refusal has to come from the signature.
            user.insert(QStringLiteral("userId"), QStringLiteral("alice2"));
            users.append(user);
            document.insert(QStringLiteral("users"), users);
        } else if (change == QStringLiteral("version")) {
            // "2" is read as version 2.0 too, as versionDetection() shows, so this row is not
            // refused for an unknown version but for the changed text.
            document.insert(QStringLiteral("version"), QStringLiteral("2"));
        } else if (change == QStringLiteral("filedrop")) {
            document.insert(QStringLiteral("filedrop"), QJsonObject {});
        } else if (change == QStringLiteral("filedropkey")) {
            QJsonArray users = document.value(QStringLiteral("users")).toArray();
            QJsonObject user = users.at(0).toObject();
            user.insert(QStringLiteral("encryptedFiledropKey"), QStringLiteral("AAAA"));
            // QJsonArray hands out copies, so the changed user has to be put back into the array
            // and the array back into the document.
            users.replace(0, user);
            document.insert(QStringLiteral("users"), users);
        } else if (change == QStringLiteral("nosignature")) {
            signature.clear();
        } else if (change == QStringLiteral("othersigner")) {
            // Someone with another key writes a document that lists only alice, with the folder key
            // encrypted for her, and signs it with his own key.
            const AccountPtr mallory = makeAccount(QStringLiteral("alice"), _bob, QStringLiteral("2.0"));
            // This account has the user id alice but bob's key pair, so its new folder first lists
            // alice with bob's certificate. Adding alice again with her real certificate replaces
            // that entry.
            const Metadata forged = emptyRoot(mallory);
            QVERIFY(forged->addUser(QStringLiteral("alice"), QSslCertificate(_alice.certificatePem, QSsl::Pem),
                FolderMetadata::SoftwareCorvathCertificate));
            forged->addEncryptedFile(makeFile(QStringLiteral("a.txt")));
            document = parse(forged->encryptedMetadata());
            signature = forged->metadataSignature();
            // Without this check an empty signature would be refused as in the row before, and the
            // test would pass for the wrong reason.
            QVERIFY(!signature.isEmpty());
        }
        const Metadata read = readBack(account, serialise(document), signature);
        QVERIFY(read);
        QCOMPARE(read->isValid(), valid);
    }

    // A document's counter is read where it is a whole unsigned number; anything else counts as 0.
    void counterRead_data()
    {
        QTest::addColumn<QJsonValue>("counter");
        QTest::addColumn<quint64>("expected");
        QTest::newRow("41") << QJsonValue(41) << quint64(41);
        // An undefined value tells counterRead() to leave the member out of the JSON altogether.
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << quint64(0);
        // Text that holds a whole number is accepted as well, so "41" counts like 41.
        QTest::newRow("text") << QJsonValue(QStringLiteral("41")) << quint64(41);
        QTest::newRow("negative") << QJsonValue(-1) << quint64(0);
        QTest::newRow("fraction") << QJsonValue(2.5) << quint64(0);
    }

    void counterRead()
    {
        QFETCH(QJsonValue, counter);
        QFETCH(quint64, expected);
        const AccountPtr account = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("2.0"));
        const Metadata metadata = emptyRoot(account);
        // There is no "keyChecksums" member here and the document is still valid. A missing list
        // is accepted, whereas a list without the folder's key is refused, as encryptedPart()
        // shows.
        QJsonObject inner { { QStringLiteral("files"), QJsonObject {} }, { QStringLiteral("folders"), QJsonObject {} } };
        if (!counter.isUndefined())
            inner.insert(QStringLiteral("counter"), counter);
        const QJsonObject document = withEncryptedPart(metadata, inner);
        // The encrypted part has been replaced, so the signature from the writer would no longer
        // match and the counter would not be reached.
        const Metadata read = readBack(account, serialise(document), signAsPeer(account, document));
        QVERIFY(read);
        QVERIFY(read->isValid());
        // A stored 41 gives 42; a counter that is missing or not usable counts as 0 and gives 1.
        QCOMPARE(read->newCounter(), expected + 1);
    }

    // Encrypted parts as other clients write them: the block's form, the key checksums, and the
    // two names a file's initialisation vector goes by.
    void encryptedPart_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("initializationVector");
        // Both texts are exactly 16 bytes long, as long as a real vector, and differ so that the
        // result tells which member it was read from.
        QTest::newRow("nonce only") << "" << true << QByteArray("from the nonce..");
        QTest::newRow("ciphertext without nonce part") << "nosuffix" << true << QByteArray("from the nonce..");
        QTest::newRow("tag altered") << "tag" << false << QByteArray();
        QTest::newRow("checksums of other keys only") << "otherchecksum" << false << QByteArray();
        QTest::newRow("initializationVector only") << "ivonly" << true << QByteArray("from the vector.");
        QTest::newRow("both, vector wins") << "both" << true << QByteArray("from the vector.");
        QTest::newRow("both, empty vector") << "emptyvector" << true << QByteArray("from the nonce..");
    }

    // Builds the inner JSON by hand, encrypts it with the folder's key, applies the change and
    // signs last. A refusal therefore comes from the encrypted part and not from the signature.
    void encryptedPart()
    {
        QFETCH(QString, change);
        QFETCH(bool, valid);
        QFETCH(QByteArray, initializationVector);
        const AccountPtr account = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("2.0"));
        const Metadata metadata = emptyRoot(account);
        const QString fromNonce = QString::fromLatin1(QByteArray("from the nonce..").toBase64());
        const QString fromVector = QString::fromLatin1(QByteArray("from the vector.").toBase64());
        QJsonObject file { { QStringLiteral("key"), QString::fromLatin1(QByteArray(16, 'k').toBase64()) },
            { QStringLiteral("filename"), QStringLiteral("a.txt") }, { QStringLiteral("mimetype"), QStringLiteral("text/plain") },
            { QStringLiteral("authenticationTag"), QString::fromLatin1(QByteArray(16, 't').toBase64()) } };
        // Each row but "ivonly" has a nonce. The vector is added for "ivonly" and "both", and as
        // an empty string for "emptyvector", where the reader has to fall back to the nonce.
        if (change != QStringLiteral("ivonly"))
            file.insert(QStringLiteral("nonce"), fromNonce);
        if (change == QStringLiteral("ivonly") || change == QStringLiteral("both"))
            file.insert(QStringLiteral("initializationVector"), fromVector);
        if (change == QStringLiteral("emptyvector"))
            file.insert(QStringLiteral("initializationVector"), QString());
        QJsonObject inner { { QStringLiteral("counter"), 1 },
            { QStringLiteral("files"), QJsonObject { { QStringLiteral("ENCRYPTEDNAME"), file } } },
            { QStringLiteral("folders"), QJsonObject {} } };
        // Normally the list names the folder's real key, as a writer would do. The "otherchecksum"
        // row swaps in a single foreign entry, so the key that opens the document is not listed
        // and the document is refused although it decrypts.
        QJsonArray checksums;
        for (const QByteArray &checksum : metadata->keyChecksums())
            checksums.append(QString::fromLatin1(checksum));
        if (change == QStringLiteral("otherchecksum"))
            checksums = QJsonArray { QString(64, QLatin1Char('0')) };
        inner.insert(QStringLiteral("keyChecksums"), checksums);

        QJsonObject document = withEncryptedPart(metadata, inner, change != QStringLiteral("nosuffix"));
        if (change == QStringLiteral("tag")) {
            QJsonObject encrypted = document.value(QStringLiteral("metadata")).toObject();
            const QString text = encrypted.value(QStringLiteral("ciphertext")).toString();
            // Takes the part before the bar, which is the block itself; the nonce after it is put
            // back unchanged below.
            QByteArray block = QByteArray::fromBase64(text.section(QLatin1Char('|'), 0, 0).toLatin1());
            // Flips the lowest bit of the block's last byte, so 0x41 would become 0x40. XOR with 1
            // changes the byte whatever its value, where writing a fixed value could by chance
            // leave it as it was. The length and the separate "authenticationTag" member stay the
            // same.
            block[block.size() - 1] = char(block.back() ^ 1);
            encrypted.insert(QStringLiteral("ciphertext"),
                QString(QString::fromLatin1(block.toBase64()) + QLatin1Char('|') + text.section(QLatin1Char('|'), 1)));
            document.insert(QStringLiteral("metadata"), encrypted);
        }
        const Metadata read = readBack(account, serialise(document), signAsPeer(account, document));
        QVERIFY(read);
        QCOMPARE(read->isValid(), valid);
        // A refused document has no files to compare.
        if (!valid)
            return;
        QCOMPARE(read->files().size(), 1);
        QCOMPARE(read->files().at(0).plainFilename, QStringLiteral("a.txt"));
        QCOMPARE(read->files().at(0).initializationVector, initializationVector);
    }

    // Follows one folder as it is shared and unshared. Each change of users gives it a new key,
    // and the checksum of the new key joins the earlier ones, so the list grows from 1 to 2 to 3
    // while the users go from 1 to 2 to 1.
    void folderUsers()
    {
        const AccountPtr alice = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("2.0"));
        const AccountPtr bob = makeAccount(QStringLiteral("bob"), _bob, QStringLiteral("2.0"));
        const Metadata metadata = emptyRoot(alice);
        metadata->addEncryptedFile(makeFile(QStringLiteral("shared.txt")));
        const QByteArray firstKey = metadata->metadataKeyForEncryption();

        QVERIFY(metadata->addUser(QStringLiteral("bob"), QSslCertificate(_bob.certificatePem, QSsl::Pem),
            FolderMetadata::SoftwareCorvathCertificate));
        QVERIFY(metadata->metadataKeyForEncryption() != firstKey);
        QCOMPARE(metadata->keyChecksums().size(), 2);
        const QByteArray shared = metadata->encryptedMetadata();
        // Both open the same bytes, each through the folder key encrypted for their own
        // certificate. Alice signed the document, so bob's read also shows that another listed
        // user's signature is accepted.
        for (const AccountPtr &reader : { alice, bob }) {
            const Metadata read = readBack(reader, shared, metadata->metadataSignature());
            QVERIFY2(read && read->isValid(), qPrintable(reader->davUser()));
            QCOMPARE(read->files().size(), 1);
            QCOMPARE(read->files().at(0).plainFilename, QStringLiteral("shared.txt"));
        }

        QVERIFY(metadata->removeUser(QStringLiteral("bob")));
        QCOMPARE(metadata->keyChecksums().size(), 3);
        const QByteArray unshared = metadata->encryptedMetadata();
        // Bob still holds his private key and the older folder key, but the new document is no
        // longer encrypted for him.
        QVERIFY(!readBack(bob, unshared, metadata->metadataSignature())->isValid());
        QVERIFY(readBack(alice, unshared, metadata->metadataSignature())->isValid());

        // Refusals change nothing.
        const QByteArray key = metadata->metadataKeyForEncryption();
        // An empty user id, a null certificate and the removal of an empty id are the three
        // refusals. The comparisons after them matter because a successful change would have
        // replaced the key, as happened with bob above.
        QVERIFY(!metadata->addUser(QString(), QSslCertificate(_bob.certificatePem, QSsl::Pem),
            FolderMetadata::SoftwareCorvathCertificate));
        QVERIFY(!metadata->addUser(QStringLiteral("carol"), QSslCertificate(), FolderMetadata::SoftwareCorvathCertificate));
        QVERIFY(!metadata->removeUser(QString()));
        QCOMPARE(metadata->metadataKeyForEncryption(), key);
        QCOMPARE(metadata->folderUsers().size(), 1);
    }

    // A nested folder's document has no users and opens only with the keys of its top-level folder.
    void nestedFolder()
    {
        const AccountPtr account = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("2.0"));
        const Metadata root = emptyRoot(account);
        // The info hands down both keys and the checksums of the top-level folder, since a nested
        // document carries no key of its own.
        const RootEncryptedFolderInfo info(QStringLiteral("enc"), root->metadataKeyForEncryption(),
            root->metadataKeyForDecryption(), root->keyChecksums());
        // With no document and no signature this starts a new nested folder. The keys in the info
        // are what make it nested and not a root.
        const Metadata nested = readBack(account, {}, {}, info);
        QVERIFY(nested && nested->isValid());
        QVERIFY(!nested->isRootEncryptedFolder());
        nested->addEncryptedFile(makeFile(QStringLiteral("inner.txt")));
        const QByteArray document = nested->encryptedMetadata();
        QVERIFY(!parse(document).contains(QStringLiteral("users")));
        // Users belong to the top-level folder. Sharing a nested folder by itself must fail, or
        // its document would get a "users" part.
        QVERIFY(!nested->addUser(QStringLiteral("bob"), QSslCertificate(_bob.certificatePem, QSsl::Pem),
            FolderMetadata::SoftwareCorvathCertificate));

        const Metadata withKeys = readBack(account, document, nested->metadataSignature(), info);
        QVERIFY(withKeys && withKeys->isValid());
        QCOMPARE(withKeys->files().at(0).plainFilename, QStringLiteral("inner.txt"));
        // The right document with the wrong keys: neither the key nor the listed checksum fits, so
        // the document stays closed.
        const RootEncryptedFolderInfo otherKeys(QStringLiteral("enc"), QByteArray(16, 'x'), QByteArray(16, 'x'), { "00" });
        QVERIFY(!readBack(account, document, nested->metadataSignature(), otherKeys)->isValid());
        // Users in a nested document are refused.
        QVERIFY(!readBack(account, root->encryptedMetadata(), root->metadataSignature(), info)->isValid());
    }

    // Changes to a 1.x document after writing it.
    void legacyChecks_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("valid");
        // The part before the comma names the change and the part after it the version the
        // document is relabelled with. In 1.2 the checksum is required and covers the list of
        // files, so a removed file shows up; 1.1 and 1.0 documents are accepted without that
        // check.
        QTest::newRow("file removed, 1.2") << "remove" << false;
        QTest::newRow("file removed, 1.1") << "remove,1.1" << true;
        QTest::newRow("checksum missing, 1.2") << "nochecksum" << false;
        QTest::newRow("checksum missing, 1.0") << "nochecksum,1.0" << true;
        QTest::newRow("no metadataKey, 1.2") << "nokey" << false;
        QTest::newRow("keys list, 1.0") << "keys" << true;
    }

    void legacyChecks()
    {
        QFETCH(QString, change);
        QFETCH(bool, valid);
        // Every row starts from a 1.2 document with two files. The older versions are made by
        // changing the version number in it.
        const AccountPtr account = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("1.2"));
        const Metadata metadata = emptyRoot(account);
        metadata->addEncryptedFile(makeFile(QStringLiteral("a.txt")));
        metadata->addEncryptedFile(makeFile(QStringLiteral("b.txt")));
        QJsonObject document = parse(metadata->encryptedMetadata());
        QJsonObject meta = document.value(QStringLiteral("metadata")).toObject();
        if (change.startsWith(QStringLiteral("remove"))) {
            QJsonObject files = document.value(QStringLiteral("files")).toObject();
            files.remove(files.keys().first());
            document.insert(QStringLiteral("files"), files);
        } else if (change.startsWith(QStringLiteral("nochecksum"))) {
            meta.remove(QStringLiteral("checksum"));
        } else if (change == QStringLiteral("nokey")) {
            // The key is still there but in the older "metadataKeys" list. A document that calls
            // itself 1.2 must have "metadataKey"; the "keys" row shows that the list is enough for
            // 1.0.
            meta.insert(QStringLiteral("metadataKeys"), QJsonObject { { QStringLiteral("0"), meta.value(QStringLiteral("metadataKey")) } });
            meta.remove(QStringLiteral("metadataKey"));
        } else if (change == QStringLiteral("keys")) {
            // Names sort as text: "2" is newer than "10".
            meta.insert(QStringLiteral("metadataKeys"),
                QJsonObject { { QStringLiteral("10"), QStringLiteral("bm90IGEga2V5") },
                    { QStringLiteral("2"), meta.value(QStringLiteral("metadataKey")) } });
            // The single key has to go, so that the reader really depends on the list. Entry "10"
            // does not hold the folder's key, so picking the numerically greatest name would make
            // the read fail.
            meta.remove(QStringLiteral("metadataKey"));
            meta.insert(QStringLiteral("version"), 1.0);
        }
        // 1.1 is written as text and 1.0 as a number; the reader takes both forms.
        if (change.endsWith(QStringLiteral("1.1")))
            meta.insert(QStringLiteral("version"), QStringLiteral("1.1"));
        if (change.endsWith(QStringLiteral("1.0")))
            meta.insert(QStringLiteral("version"), 1.0);
        // "meta" is a copy, and the changes take effect in the document when it is put back here.
        document.insert(QStringLiteral("metadata"), meta);
        // Documents in the 1.x formats carry no signature, so an empty one is fine here, whereas a
        // 2.0 document without one is refused.
        const Metadata read = readBack(account, serialise(document), {});
        QVERIFY(read);
        QCOMPARE(read->isValid(), valid);
    }

    // A 1.2 document read on a server of version 2.0 asks for an update and is written as 2.0.
    void migration()
    {
        // Both accounts have the same user and key pair. They differ in the API version, so the
        // second can decrypt what the first wrote.
        const AccountPtr old = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("1.2"));
        const Metadata legacy = emptyRoot(old);
        const auto file = makeFile(QStringLiteral("kept.txt"));
        legacy->addEncryptedFile(file);
        const QByteArray document = legacy->encryptedMetadata();

        const AccountPtr account = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("2.0"));
        const Metadata read = readBack(account, document, {});
        QVERIFY(read && read->isValid());
        QVERIFY(read->encryptedMetadataNeedUpdate());
        // A 1.x document lists no users, and reading it does not invent one. The user has to be
        // added before the document is written as 2.0, because the folder key is stored there
        // encrypted for each user.
        QVERIFY(read->folderUsers().isEmpty());
        QVERIFY(read->addUser(QStringLiteral("alice"), QSslCertificate(_alice.certificatePem, QSsl::Pem),
            FolderMetadata::SoftwareCorvathCertificate));
        const QByteArray migrated = read->encryptedMetadata();
        QCOMPARE(parse(migrated).value(QStringLiteral("version")).toString(), QStringLiteral("2.0"));
        const Metadata again = readBack(account, migrated, read->metadataSignature());
        QVERIFY(again && again->isValid());
        QVERIFY(!again->encryptedMetadataNeedUpdate());
        // The entry keeps its encrypted name, so the file stored under that name still belongs to
        // it after the change of format.
        QCOMPARE(again->files().at(0).encryptedFilename, file.encryptedFilename);
    }

    void filedrop_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("moved");
        // "readable" says whether the whole document is valid and "moved" whether the dropped file
        // ends up among the files. An entry for someone else or without a mimetype is left alone
        // and does no harm, but an empty nonce or ciphertext makes the whole document invalid,
        // even when the entry is meant for another user.
        QTest::newRow("for the user") << "mine" << true << true;
        QTest::newRow("for someone else") << "other" << true << false;
        QTest::newRow("empty nonce") << "nononce" << false << false;
        QTest::newRow("empty ciphertext, someone else's") << "nocipher" << false << false;
        QTest::newRow("no mimetype") << "nomime" << true << false;
    }

    void filedrop()
    {
        QFETCH(QString, kind);
        QFETCH(bool, readable);
        QFETCH(bool, moved);
        const AccountPtr alice = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("2.0"));
        const AccountPtr bob = makeAccount(QStringLiteral("bob"), _bob, QStringLiteral("2.0"));
        const Metadata metadata = emptyRoot(alice);
        // Has the same plain name as the dropped file but another encrypted name. After the move
        // one file must remain, since adding replaces by plain name.
        const auto existing = makeFile(QStringLiteral("replaced.txt"));
        metadata->addEncryptedFile(existing);
        QJsonObject document = parse(metadata->encryptedMetadata());

        auto dropped = makeFile(QStringLiteral("replaced.txt"));
        if (kind == QStringLiteral("nomime"))
            dropped.mimetype.clear();
        // "nocipher" is addressed to bob on purpose: the check for an empty ciphertext must not
        // depend on the entry being for the reader.
        QJsonObject entry = makeDropEntry(dropped, { kind == QStringLiteral("other") || kind == QStringLiteral("nocipher") ? bob : alice });
        if (kind == QStringLiteral("nononce"))
            entry.insert(QStringLiteral("nonce"), QString());
        if (kind == QStringLiteral("nocipher"))
            entry.insert(QStringLiteral("ciphertext"), QString());
        // Added after signing. The signature does not cover "filedrop", so the one from the
        // original document still fits below; this is what lets files be dropped by someone who
        // cannot sign for the folder.
        document.insert(QStringLiteral("filedrop"), QJsonObject { { dropped.encryptedFilename, entry } });

        const Metadata read = readBack(alice, serialise(document), metadata->metadataSignature());
        QVERIFY(read);
        QCOMPARE(read->isValid(), readable);
        if (!readable)
            return;
        QCOMPARE(read->moveFromFileDropToFiles(), moved);
        if (kind == QStringLiteral("mine")) {
            // Once moved, the entry is gone from the drop area and is not written out again, so it
            // cannot be taken in a second time.
            QVERIFY(!read->isFileDropPresent());
            QCOMPARE(read->files().size(), 1);
            // The encrypted name and the key have to be those of the dropped file. The old entry's
            // values under the same plain name would point to the content it replaced.
            QCOMPARE(read->files().at(0).encryptedFilename, dropped.encryptedFilename);
            QCOMPARE(read->files().at(0).encryptionKey, dropped.encryptionKey);
            QVERIFY(!parse(read->encryptedMetadata()).contains(QStringLiteral("filedrop")));
        }
    }

    // The list goes from a, b to b, a: the old "a" is dropped and the new one is appended, so the
    // size stays 2 and the newer entry is last.
    void addEncryptedFileReplacesByPlainName()
    {
        const AccountPtr account = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("2.0"));
        const Metadata metadata = emptyRoot(account);
        metadata->addEncryptedFile(makeFile(QStringLiteral("a")));
        metadata->addEncryptedFile(makeFile(QStringLiteral("b")));
        const auto newer = makeFile(QStringLiteral("a"));
        metadata->addEncryptedFile(newer);
        QCOMPARE(metadata->files().size(), 2);
        QCOMPARE(metadata->files().last().encryptedFilename, newer.encryptedFilename);
        metadata->removeEncryptedFile(newer);
        QCOMPARE(metadata->files().size(), 1);

        // Version 3.0 is not known, so the object is invalid. It then ignores additions and writes
        // an empty document, which keeps a folder in an unknown format from being overwritten with
        // what little was understood.
        const Metadata invalid = readBack(account, R"({"version":"3.0"})", {});
        invalid->addEncryptedFile(newer);
        QVERIFY(invalid->files().isEmpty());
        QVERIFY(invalid->encryptedMetadata().isEmpty());
    }

    // Two entries under one encrypted name (plain names differ): a download takes the first.
    void lookupByEncryptedNameTakesTheFirst()
    {
        const AccountPtr account = makeAccount(QStringLiteral("alice"), _alice, QStringLiteral("2.0"));
        const Metadata metadata = emptyRoot(account);
        const auto first = makeFile(QStringLiteral("a"));
        auto second = makeFile(QStringLiteral("b"));
        // Sharing an encrypted name does not replace anything, because addEncryptedFile() compares
        // plain names. Both entries stay, in the order they were added.
        second.encryptedFilename = first.encryptedFilename;
        metadata->addEncryptedFile(first);
        metadata->addEncryptedFile(second);
        QCOMPARE(metadata->files().size(), 2);
        const FolderMetadata::EncryptedFile *found = metadata->fileByEncryptedName(first.encryptedFilename);
        QVERIFY(found);
        QCOMPARE(found->plainFilename, first.plainFilename);
        // The comparison is case-sensitive, and a name that is not found gives a null pointer.
        QVERIFY(!metadata->fileByEncryptedName(first.encryptedFilename.toUpper()));
    }
};

// The .moc include that follows holds the meta-object code of the test class. It is needed because
// Q_OBJECT is used in a .cpp file, and it has to come after the class definition.
TLN_TEST_MAIN(TestFolderMetadata)
#include "tst_foldermetadata.moc"
