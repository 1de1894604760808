/*
 * Exercises a test server's end-to-end encryption API over HTTP and compares the replies with what
 * the server object reports. Most requests go through ocs, which unwraps the reply and keeps its
 * headers. The usual path is to get a certificate signed, mark an empty folder as encrypted, lock
 * it for a token, store a document under that token and unlock. Server, client and accounts are
 * shared, so tests use folders of their own or clear the account first. The two tests that start
 * other servers redirect the shared client and point it back at the end.
 */
#include "corvathtestserver.h"
#include "opensslptr.h"
#include "testenvironment.h"
#include "testhttpclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrlQuery>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace TLN::TestServer;

namespace {

/// A PEM signing request for a fresh RSA key with the given common name.
QByteArray makeCsr(const QByteArray &commonName)
{
    // The private key is dropped when the function returns. The tests need the request and the
    // certificate made from it, and never decrypt anything.
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(2048));
    OpenSslPtr<X509_REQ, X509_REQ_free> request(X509_REQ_new());
    // The name belongs to the request: entries added to it land there, and it must not be freed on
    // its own.
    X509_NAME *name = X509_REQ_get_subject_name(request.get());
    // The first -1 takes the length up to the terminating zero, the second appends the entry at
    // the end, and the 0 gives it a name component of its own.
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(commonName.constData()), -1, -1, 0);
    // The signature covers the subject and the public key, so both have to be in place before the
    // request is signed.
    X509_REQ_set_pubkey(request.get(), key.get());
    X509_REQ_sign(request.get(), key.get(), EVP_sha256());
    OpenSslPtr<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(out.get(), request.get());
    return bioBytes(out.get());
}

// Checks the signature alone, not the dates or names. Input that does not parse gives false.
// X509_verify returns 1 only for a match and can be negative on errors, hence the exact
// comparison. The memory BIOs read the byte arrays in place, so these have to outlive them.
bool signedBy(const QByteArray &certificatePem, const QByteArray &publicKeyPem)
{
    OpenSslPtr<BIO, BIO_free_all> certBio(BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size())));
    OpenSslPtr<X509, X509_free> certificate(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    OpenSslPtr<BIO, BIO_free_all> keyBio(BIO_new_mem_buf(publicKeyPem.constData(), int(publicKeyPem.size())));
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PUBKEY(keyBio.get(), nullptr, nullptr, nullptr));
    return certificate && key && X509_verify(certificate.get(), key.get()) == 1;
}

// A bare "+" in a form is read as a space, so the value is percent-encoded: "a+b/c==" goes out as
// "a%2Bb%2Fc%3D%3D". The value passes through a QString and therefore has to be UTF-8 text.
QByteArray form(const char *name, const QByteArray &value)
{
    return QByteArray(name) + '=' + QUrl::toPercentEncoding(QString::fromUtf8(value));
}

} // namespace

class TestTestServerE2ee : public QObject
{
    Q_OBJECT

private:
    CorvathTestServer _server;
    HttpClient _client;

    // Sends one request to the encryption API and returns its status and the reply's data. The
    // query is appended after "?format=json", so it has to begin with "&": "lock/7" with
    // "&abort=true" becomes "lock/7?format=json&abort=true". The version selects the encryption
    // API's v1 or v2, while the outer OCS path stays at v2. A body that is not JSON gives a value
    // that reads as an empty string.
    QPair<int, QJsonValue> ocs(const QByteArray &verb, const QString &path, const QByteArray &body = {},
        const QList<QPair<QByteArray, QByteArray>> &headers = {}, const QString &query = {},
        const QString &version = QStringLiteral("v2"))
    {
        QList<QPair<QByteArray, QByteArray>> all { { "OCS-APIREQUEST", "true" },
            { "Content-Type", "application/x-www-form-urlencoded" } };
        all += headers;
        const Answer answer = _client.send(verb,
            QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/%1/").arg(version) + path
                + QStringLiteral("?format=json") + query,
            body, all);
        _lastHeaders = answer.headers;
        return { answer.status, QJsonDocument::fromJson(answer.body)[QStringLiteral("ocs")][QStringLiteral("data")] };
    }
    // The headers of the latest reply, overwritten by each ocs call, so they have to be read
    // before the next one. The tests look them up by lower-case names.
    QHash<QByteArray, QByteArray> _lastHeaders;

    // The API addresses folders by number, not by path. The path has to exist in alice's account
    // on the shared server, as the result is used unchecked; files work as well as folders.
    QString folderId(const QString &path) const
    {
        return QString::number(_server.fileInfo(QStringLiteral("alice"), path)->fileId);
    }

private Q_SLOTS:
    void initTestCase()
    {
        _client.base = _server.start();
        QVERIFY2(_client.base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        _server.addUser(QStringLiteral("bob"), QStringLiteral("pw"));
    }

    void keys()
    {
        // The requests run as alice, so one that names bob is refused. Both bad requests come
        // first, while alice has no certificate yet, so that the 400 can only be about the request
        // itself.
        QCOMPARE(ocs("POST", QStringLiteral("public-key"), form("csr", makeCsr("bob"))).first, 400);
        QCOMPARE(ocs("POST", QStringLiteral("public-key"), form("csr", "not a request")).first, 400);
        const auto signedKey = ocs("POST", QStringLiteral("public-key"), form("csr", makeCsr("alice")));
        QCOMPARE(signedKey.first, 200);
        const QByteArray certificate = signedKey.second[QStringLiteral("public-key")].toString().toUtf8();
        QVERIFY(certificate.startsWith("-----BEGIN CERTIFICATE-----"));
        const QByteArray serverKey
            = ocs("GET", QStringLiteral("server-key")).second[QStringLiteral("public-key")].toString().toUtf8();
        // The server hands out the public half of its signing key, and with it a client can check
        // that the certificate really came from this server.
        QVERIFY(signedBy(certificate, serverKey));
        QCOMPARE(_server.encryptionCertificate(QStringLiteral("alice")), certificate);
        // A stored certificate is not replaced, even by a valid request; the next call still
        // returns the first one.
        QCOMPARE(ocs("POST", QStringLiteral("public-key"), form("csr", makeCsr("alice"))).first, 409);

        QCOMPARE(ocs("GET", QStringLiteral("public-key"))
                     .second[QStringLiteral("public-keys")][QStringLiteral("alice")]
                     .toString()
                     .toUtf8(),
            certificate);
        // The users are given as a JSON array, percent-encoded for the query. A name without a
        // certificate is left out of the answer without an error: asking for alice and nobody
        // returns alice alone.
        const QJsonObject some = ocs("GET", QStringLiteral("public-key"), {}, {},
            QStringLiteral("&users=")
                + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral(R"(["alice","nobody"])"))))
                                     .second[QStringLiteral("public-keys")]
                                     .toObject();
        QCOMPARE(some.keys(), QStringList { QStringLiteral("alice") });

        QCOMPARE(ocs("GET", QStringLiteral("private-key")).first, 404);
        // The server treats the wrapped key as plain text. The "+", "/" and "=" show that it comes
        // back exactly as sent.
        QCOMPARE(ocs("POST", QStringLiteral("private-key"), form("privateKey", "wrapped+key/==")).first, 200);
        QCOMPARE(ocs("GET", QStringLiteral("private-key")).second[QStringLiteral("private-key")].toString(),
            QStringLiteral("wrapped+key/=="));
    }

    // Only an empty folder can be marked as encrypted: "empty" gives 200, "full" 403 because of
    // f.txt, and the file itself 400. The marker comes off again while the folder is still empty.
    void encryptedFlag()
    {
        QVERIFY(_server.mkdir(QStringLiteral("alice"), QStringLiteral("empty")));
        // No mkdir is needed before this, as putFile creates the missing parent folder.
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("full/f.txt"), "x"));
        QVERIFY(_server.putFile(QStringLiteral("bob"), QStringLiteral("bobs/f.txt"), "x"));
        QCOMPARE(ocs("PUT", QStringLiteral("encrypted/") + folderId(QStringLiteral("empty"))).first, 200);
        QVERIFY(_server.fileInfo(QStringLiteral("alice"), QStringLiteral("empty"))->encrypted);
        QCOMPARE(ocs("PUT", QStringLiteral("encrypted/") + folderId(QStringLiteral("full"))).first, 403);
        QCOMPARE(ocs("PUT", QStringLiteral("encrypted/") + folderId(QStringLiteral("full/f.txt"))).first, 400);
        // Another account's folder is not found, whatever its id.
        const QString bobs = QString::number(_server.fileInfo(QStringLiteral("bob"), QStringLiteral("bobs"))->fileId);
        QCOMPARE(ocs("PUT", QStringLiteral("encrypted/") + bobs).first, 404);
        QVERIFY(!_server.fileInfo(QStringLiteral("bob"), QStringLiteral("bobs"))->encrypted);
        QCOMPARE(ocs("DELETE", QStringLiteral("encrypted/") + folderId(QStringLiteral("empty"))).first, 200);
        QVERIFY(!_server.fileInfo(QStringLiteral("alice"), QStringLiteral("empty"))->encrypted);
    }

    // Goes through two locks on one folder: the first stores a document and is released normally,
    // the second changes the document and is aborted.
    void lockAndMetadata()
    {
        QVERIFY(_server.mkdir(QStringLiteral("alice"), QStringLiteral("secret")));
        const QString id = folderId(QStringLiteral("secret"));
        QCOMPARE(ocs("POST", QStringLiteral("meta-data/") + id, form("metaData", "{}")).first, 403); // not locked

        const auto locked = ocs("POST", QStringLiteral("lock/") + id, {}, { { "X-CV-E2EE-COUNTER", "1" } });
        QCOMPARE(locked.first, 200);
        const QByteArray token = locked.second[QStringLiteral("e2e-token")].toString().toUtf8();
        QVERIFY(!token.isEmpty());
        QCOMPARE(_server.encryptionLockToken(QStringLiteral("alice"), QStringLiteral("secret")), token);
        // The counter 2 would be high enough after 1, so it is the lock that refuses, and it does
        // so even for the account that holds it.
        QCOMPARE(ocs("POST", QStringLiteral("lock/") + id, {}, { { "X-CV-E2EE-COUNTER", "2" } }).first, 423);

        const QByteArray document = R"({"metadata":{"ciphertext":"a+b/c=="}})";
        QCOMPARE(
            ocs("POST", QStringLiteral("meta-data/") + id, form("metaData", document), { { "e2e-token", "wrong" } })
                .first,
            403);
        // The signature travels in a header beside the document and is stored with it; the GET
        // below has to return both.
        QCOMPARE(ocs("POST", QStringLiteral("meta-data/") + id, form("metaData", document),
                     { { "e2e-token", token }, { "X-CV-E2EE-SIGNATURE", "sig1" } })
                     .first,
            200);
        // POST creates a document and refuses to overwrite one, even with the right token. Changes
        // go through PUT, as further down.
        QCOMPARE(ocs("POST", QStringLiteral("meta-data/") + id, form("metaData", document), { { "e2e-token", token } })
                     .first,
            409);
        QCOMPARE(ocs("DELETE", QStringLiteral("lock/") + id, {}, { { "e2e-token", token } }).first, 200);
        const auto fetched = ocs("GET", QStringLiteral("meta-data/") + id);
        QCOMPARE(fetched.second[QStringLiteral("meta-data")].toString().toUtf8(), document);
        QCOMPARE(_lastHeaders.value("x-cv-e2ee-signature"), QByteArray("sig1"));

        // A counter must grow; a rolled-back unlock restores the document of the lock's start.
        QCOMPARE(ocs("POST", QStringLiteral("lock/") + id, {}, { { "X-CV-E2EE-COUNTER", "1" } }).first, 403);
        // The counter may skip values: after 1, a 5 is accepted, while the repeated 1 above was
        // not.
        const QByteArray second = ocs("POST", QStringLiteral("lock/") + id, {}, { { "X-CV-E2EE-COUNTER", "5" } })
                                      .second[QStringLiteral("e2e-token")]
                                      .toString()
                                      .toUtf8();
        QCOMPARE(ocs("PUT", QStringLiteral("meta-data/") + id, form("metaData", "{\"changed\":true}"),
                     { { "e2e-token", second } })
                     .first,
            200);
        QCOMPARE(*_server.encryptionMetadata(QStringLiteral("alice"), QStringLiteral("secret")),
            QByteArray("{\"changed\":true}"));
        // An abort needs the token like any other unlock. The refused attempt leaves the lock in
        // place, or the next call could not succeed.
        QCOMPARE(
            ocs("DELETE", QStringLiteral("lock/") + id, {}, { { "e2e-token", "wrong" } }, QStringLiteral("&abort=true"))
                .first,
            403);
        QCOMPARE(
            ocs("DELETE", QStringLiteral("lock/") + id, {}, { { "e2e-token", second } }, QStringLiteral("&abort=true"))
                .first,
            200);
        QCOMPARE(*_server.encryptionMetadata(QStringLiteral("alice"), QStringLiteral("secret")), document);
        QVERIFY(_server.encryptionLockToken(QStringLiteral("alice"), QStringLiteral("secret")).isEmpty());
    }

    // WebDAV changes inside an encrypted folder need a lock's token on that folder or above.
    void webDavChangesNeedTheToken_data()
    {
        // A move changes both of its ends, so one row takes a file out of the vault and another
        // brings one in. An empty destination means that no Destination header is sent.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("destination");
        QTest::newRow("PUT") << QByteArray("PUT") << "vault/new.bin" << QString();
        QTest::newRow("PUT below a nested folder") << QByteArray("PUT") << "vault/nested/new.bin" << QString();
        QTest::newRow("MKCOL") << QByteArray("MKCOL") << "vault/dir" << QString();
        QTest::newRow("DELETE") << QByteArray("DELETE") << "vault/old.bin" << QString();
        QTest::newRow("MOVE out") << QByteArray("MOVE") << "vault/old.bin" << "plain/old.bin";
        QTest::newRow("MOVE in") << QByteArray("MOVE") << "plain/p.bin" << "vault/p.bin";
    }

    // Sends the same request without a token, with a wrong one and with the right one. The two
    // refused attempts must change nothing, since the third needs the source file still in place.
    // Each row starts from a cleared account because the rows delete and move files.
    void webDavChangesNeedTheToken()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QString, destination);
        const QString alice = QStringLiteral("alice");
        _server.clearAccount(alice);
        QVERIFY(_server.mkdir(alice, QStringLiteral("vault/nested")));
        QVERIFY(_server.putFile(alice, QStringLiteral("vault/old.bin"), "old"));
        QVERIFY(_server.putFile(alice, QStringLiteral("plain/p.bin"), "p"));
        // Set on the server object, because the API refuses to mark a folder that already has
        // contents. That is why the files can be put in place first.
        QVERIFY(_server.setEncrypted(alice, QStringLiteral("vault"), true));
        QVERIFY(_server.setEncrypted(alice, QStringLiteral("vault/nested"), true));
        const QString davPath = QStringLiteral("/remote.php/dav/files/alice/");
        // The destination is appended to the account's DAV address without a separator, so davUrl
        // has to end in a slash. Only PUT carries a body.
        const auto send = [&](const QByteArray &token) {
            QList<QPair<QByteArray, QByteArray>> headers;
            if (!token.isEmpty())
                headers << qMakePair(QByteArray("e2e-token"), token);
            if (!destination.isEmpty())
                headers << qMakePair(QByteArray("Destination"),
                    _server.davUrl(alice).toString(QUrl::FullyEncoded).toUtf8() + destination.toUtf8());
            return _client.send(method, davPath + path, method == "PUT" ? QByteArray("body") : QByteArray(), headers)
                .status;
        };
        QCOMPARE(send({}), 403);
        QCOMPARE(send("not-a-token"), 403);
        QVERIFY(_server.exists(alice, QStringLiteral("vault/old.bin")));
        QVERIFY(_server.exists(alice, QStringLiteral("plain/p.bin")));

        // The lock is taken on "vault" alone. The row that writes to vault/nested shows that its
        // token also covers an encrypted folder further down.
        const auto locked = ocs("POST", QStringLiteral("lock/") + folderId(QStringLiteral("vault")));
        QCOMPARE(locked.first, 200);
        QCOMPARE(_server.encryptionLockedFolders(alice), QStringList { QStringLiteral("vault") });
        // The success code differs between the methods, so any status from 200 to 299 will do.
        const int status = send(locked.second[QStringLiteral("e2e-token")].toString().toUtf8());
        QVERIFY2(status >= 200 && status < 300, qPrintable(QString::number(status)));
        const QByteArray token = locked.second[QStringLiteral("e2e-token")].toString().toUtf8();
        QCOMPARE(ocs("DELETE", QStringLiteral("lock/") + folderId(QStringLiteral("vault")), {}, { { "e2e-token", token } })
                     .first,
            200);
        QCOMPARE(_server.encryptionLockedFolders(alice), QStringList());
    }

    // The flag of an encrypted folder with contents stays; the API reads and replaces documents.
    void flagAndStoredDocuments()
    {
        const QString alice = QStringLiteral("alice");
        _server.clearAccount(alice);
        QVERIFY(_server.mkdir(alice, QStringLiteral("box")));
        QCOMPARE(ocs("PUT", QStringLiteral("encrypted/") + folderId(QStringLiteral("box"))).first, 200);
        // putFile acts on the server object and needs no lock token, unlike a PUT by a client into
        // an encrypted folder.
        QVERIFY(_server.putFile(alice, QStringLiteral("box/0123456789abcdef0123456789abcdef"), "x"));
        QCOMPARE(ocs("DELETE", QStringLiteral("encrypted/") + folderId(QStringLiteral("box"))).first, 403);
        QVERIFY(_server.fileInfo(alice, QStringLiteral("box"))->encrypted);

        // Replaces document and signature from the server's side without a lock, so a test can
        // present clients with a document they did not just store. A folder that does not exist
        // gives false, as checked at the end.
        QVERIFY(_server.setEncryptionMetadata(alice, QStringLiteral("box"), "{\"replayed\":1}", "sig"));
        QCOMPARE(*_server.encryptionMetadata(alice, QStringLiteral("box")), QByteArray("{\"replayed\":1}"));
        QCOMPARE(_server.encryptionSignature(alice, QStringLiteral("box")), QByteArray("sig"));
        const auto fetched = ocs("GET", QStringLiteral("meta-data/") + folderId(QStringLiteral("box")));
        QCOMPARE(fetched.second[QStringLiteral("meta-data")].toString(), QStringLiteral("{\"replayed\":1}"));
        QVERIFY(!_server.setEncryptionMetadata(alice, QStringLiteral("missing"), "{}", {}));
    }

    // The token counts only where the API version puts it; elsewhere the change is refused.
    void lockTokenPlace_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<bool>("inHeader");
        QTest::addColumn<int>("status");
        // In v1 a store or update carries its token in the query, in v2 in the header. The rows
        // with the token in the other place expect 403.
        QTest::newRow("v1 store, query") << "v1" << QByteArray("POST") << false << 200;
        QTest::newRow("v1 store, header") << "v1" << QByteArray("POST") << true << 403;
        QTest::newRow("v1 update, query") << "v1" << QByteArray("PUT") << false << 200;
        QTest::newRow("v2 store, header") << "v2" << QByteArray("POST") << true << 200;
        QTest::newRow("v2 store, query") << "v2" << QByteArray("POST") << false << 403;
        QTest::newRow("v2 update, query") << "v2" << QByteArray("PUT") << false << 403;
        // Deleting a document and unlocking take the token from the header under v1 too, unlike
        // v1's store and update.
        QTest::newRow("v1 delete, header") << "v1" << QByteArray("DELETE") << true << 200;
        QTest::newRow("v1 delete, query") << "v1" << QByteArray("DELETE") << false << 403;
        // UNLOCK is only a label of this table. The test sends it as a DELETE on "lock/" instead
        // of "meta-data/".
        QTest::newRow("v2 unlock, query") << "v2" << QByteArray("UNLOCK") << false << 403;
        QTest::newRow("v1 unlock, header") << "v1" << QByteArray("UNLOCK") << true << 200;
    }

    void lockTokenPlace()
    {
        QFETCH(QString, version);
        QFETCH(QByteArray, verb);
        QFETCH(bool, inHeader);
        QFETCH(int, status);
        // Each row gets a folder of its own, so no lock or document of another row is in the way:
        // "v1 store, query" becomes "place-v1_store,_query".
        const QString folder = QStringLiteral("place-%1")
                                   .arg(QString::fromLatin1(QTest::currentDataTag()))
                                   .replace(QLatin1Char(' '), '_');
        QVERIFY(_server.mkdir(QStringLiteral("alice"), folder));
        const QString id = folderId(folder);
        const QByteArray token = ocs("POST", QStringLiteral("lock/") + id, {}, {}, {}, version)
                                     .second[QStringLiteral("e2e-token")]
                                     .toString()
                                     .toUtf8();
        QVERIFY(!token.isEmpty());
        // This preparing store goes out as v1 with the token in the query, a form the first row
        // shows to be accepted. It works for locks taken through v2 as well, so the token is not
        // tied to a version.
        if (verb != "POST") // update, delete and unlock need a stored document
            QCOMPARE(ocs("POST", QStringLiteral("meta-data/") + id, form("metaData", "{}"), {},
                         QStringLiteral("&e2e-token=") + QString::fromUtf8(token), QStringLiteral("v1"))
                         .first,
                200);
        // The token is sent in one place only, so the status tells whether that place counts.
        const QList<QPair<QByteArray, QByteArray>> headers = inHeader
            ? QList<QPair<QByteArray, QByteArray>> { { "e2e-token", token } }
            : QList<QPair<QByteArray, QByteArray>> {};
        const QString query = inHeader ? QString() : QStringLiteral("&e2e-token=") + QString::fromUtf8(token);
        const QString path = (verb == "UNLOCK" ? QStringLiteral("lock/") : QStringLiteral("meta-data/")) + id;
        const QByteArray method = verb == "UNLOCK" ? QByteArray("DELETE") : verb;
        // Rows that expect 403 leave their folder locked, which disturbs nothing as no other row
        // uses it.
        QCOMPARE(ocs(method, path, form("metaData", "{\"a\":1}"), headers, query, version).first, status);
    }

    // Works mostly on the server object's own functions, with an account of its own, so the keys
    // stored for alice play no part.
    void signingKeyAndRequests()
    {
        _server.addUser(QStringLiteral("carol"), QStringLiteral("pw"));
        const QByteArray certificate = _server.signEncryptionRequest(QStringLiteral("carol"), makeCsr("carol"));
        QVERIFY(!certificate.isEmpty());
        QCOMPARE(_server.lastSigningRequestSubject(), QStringLiteral("CN=carol"));
        // Version 1 of a signing request is encoded as the number 0.
        QCOMPARE(_server.lastSigningRequestVersion(), 0L);
        QCOMPARE(_server.encryptionCertificate(QStringLiteral("carol")), certificate);
        // The subject has to match the account here too. A refusal is an empty result where the
        // API answers 400.
        QVERIFY(_server.signEncryptionRequest(QStringLiteral("carol"), makeCsr("mallory")).isEmpty());

        const QByteArray before
            = ocs("GET", QStringLiteral("server-key")).second[QStringLiteral("public-key")].toString().toUtf8();
        QVERIFY(signedBy(certificate, before));
        // A certificate stays bound to the key that signed it: carol's verifies against the key
        // fetched before this call and no longer against the one fetched after it.
        _server.replaceEncryptionSigningKey();
        const QByteArray after
            = ocs("GET", QStringLiteral("server-key")).second[QStringLiteral("public-key")].toString().toUtf8();
        QVERIFY(after != before);
        QVERIFY(!signedBy(certificate, after));

        _server.setEncryptionKeys(QStringLiteral("carol"), certificate, "wrapped|key|salt");
        QCOMPARE(_server.encryptionPrivateKey(QStringLiteral("carol")), QByteArray("wrapped|key|salt"));
        // Empty values remove the stored key and certificate, so the account looks as if it had
        // never uploaded any.
        _server.setEncryptionKeys(QStringLiteral("carol"), {}, {});
        QVERIFY(_server.encryptionPrivateKey(QStringLiteral("carol")).isEmpty());
        QVERIFY(_server.encryptionCertificate(QStringLiteral("carol")).isEmpty());
    }
    // A server started again on its folder holds the keys, documents, counters and locks its
    // clients were told it stored; a server that forgot them would make clients think the keys
    // were never uploaded and the folders never encrypted.
    void restartOnItsRootKeepsTheState()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        CorvathTestServer::Options options;
        // Every start gets the same folder, and keepTree keeps its contents, so the next server
        // finds what the previous one wrote.
        options.rootDir = root.path();
        options.keepTree = true;
        // A new object for each start: whatever survives must have come from the folder, not from
        // members still in memory.
        auto restarted = std::make_unique<CorvathTestServer>();
        const QUrl mainBase = _client.base;
        // The old server is stopped before the new one opens the same folder. The base is set
        // again, as the new server may listen elsewhere, and from then on ocs talks to it. The
        // first call merely stops a server that was never started.
        auto restart = [&] {
            restarted->stop();
            restarted = std::make_unique<CorvathTestServer>();
            _client.base = restarted->start(options);
            restarted->addUser(QStringLiteral("alice"), QStringLiteral("secret"));
            return _client.base.isValid();
        };
        QVERIFY2(restart(), qPrintable(restarted->errorString()));
        const auto certificate = ocs("POST", QStringLiteral("public-key"), form("csr", makeCsr("alice")));
        QCOMPARE(certificate.first, 200);
        QCOMPARE(ocs("POST", QStringLiteral("private-key"), form("privateKey", "wrapped+key/==")).first, 200);
        const QByteArray serverKey
            = ocs("GET", QStringLiteral("server-key")).second[QStringLiteral("public-key")].toString().toUtf8();
        QVERIFY(restarted->mkdir(QStringLiteral("alice"), QStringLiteral("vault")));
        // folderId asks the shared server, so the number is read from this one. It is used again
        // after the restart and therefore has to stay the same.
        const QString id
            = QString::number(restarted->fileInfo(QStringLiteral("alice"), QStringLiteral("vault"))->fileId);
        QCOMPARE(ocs("PUT", QStringLiteral("encrypted/") + id).first, 200);
        // The counter 3 is settled by the unlock below, together with the document {"v":1} and its
        // signature.
        const QByteArray first = ocs("POST", QStringLiteral("lock/") + id, {}, { { "X-CV-E2EE-COUNTER", "3" } })
                                     .second[QStringLiteral("e2e-token")]
                                     .toString()
                                     .toUtf8();
        QCOMPARE(ocs("POST", QStringLiteral("meta-data/") + id, form("metaData", "{\"v\":1}"),
                     { { "e2e-token", first }, { "X-CV-E2EE-SIGNATURE", "sig" } })
                     .first,
            200);
        QCOMPARE(ocs("DELETE", QStringLiteral("lock/") + id, {}, { { "e2e-token", first } }).first, 200);
        // This second lock is left open on purpose, with {"v":2} stored under it, so the restart
        // meets a change that is neither confirmed nor rolled back.
        const QByteArray held = ocs("POST", QStringLiteral("lock/") + id, {}, { { "X-CV-E2EE-COUNTER", "4" } })
                                    .second[QStringLiteral("e2e-token")]
                                    .toString()
                                    .toUtf8();
        QCOMPARE(ocs("PUT", QStringLiteral("meta-data/") + id, form("metaData", "{\"v\":2}"),
                     { { "e2e-token", held } })
                     .first,
            200);

        QVERIFY2(restart(), qPrintable(restarted->errorString()));
        const QFileInfo stateFile(root.filePath(QStringLiteral("e2ee.json")));
        // Neither the group nor others may read the state file. The mask leaves the remaining
        // permission bits out of the comparison.
        QCOMPARE(stateFile.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        QCOMPARE(ocs("GET", QStringLiteral("public-key")).second[QStringLiteral("public-keys")][QStringLiteral("alice")],
            certificate.second[QStringLiteral("public-key")]);
        QCOMPARE(ocs("GET", QStringLiteral("private-key")).second[QStringLiteral("private-key")].toString(),
            QStringLiteral("wrapped+key/=="));
        QCOMPARE(ocs("GET", QStringLiteral("server-key")).second[QStringLiteral("public-key")].toString().toUtf8(),
            serverKey);
        QVERIFY(restarted->fileInfo(QStringLiteral("alice"), QStringLiteral("vault"))->encrypted);
        // The lock is still held by the client that took it, and its roll-back still restores the
        // document and counter of the lock's start.
        QCOMPARE(ocs("POST", QStringLiteral("lock/") + id, {}, { { "X-CV-E2EE-COUNTER", "9" } }).first, 423);
        // The token itself has to survive as well, or its holder could neither finish nor abort
        // after the restart.
        QCOMPARE(restarted->encryptionLockToken(QStringLiteral("alice"), QStringLiteral("vault")), held);
        QCOMPARE(
            ocs("DELETE", QStringLiteral("lock/") + id, {}, { { "e2e-token", held } }, QStringLiteral("&abort=true"))
                .first,
            200);
        QCOMPARE(*restarted->encryptionMetadata(QStringLiteral("alice"), QStringLiteral("vault")), QByteArray("{\"v\":1}"));
        QCOMPARE(restarted->encryptionSignature(QStringLiteral("alice"), QStringLiteral("vault")), QByteArray("sig"));
        // 3 was settled by the released lock, so it does not count as growth. 4 belonged to the
        // aborted lock and is free again, so the next call gets it.
        QCOMPARE(ocs("POST", QStringLiteral("lock/") + id, {}, { { "X-CV-E2EE-COUNTER", "3" } }).first, 403);
        QCOMPARE(ocs("POST", QStringLiteral("lock/") + id, {}, { { "X-CV-E2EE-COUNTER", "4" } }).first, 200);
        restarted->stop();
        // The tests that follow use the shared server, so the client has to point to it again.
        _client.base = mainBase;
    }

    // A deleted folder takes its document, counter and lock along: the state kept on the root
    // names no folder that is gone, the deleted subfolder's as little as its parent's.
    void deletedFolderForgetsItsDocument()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        CorvathTestServer::Options options;
        options.rootDir = root.path();
        options.keepTree = true;
        CorvathTestServer server;
        const QUrl mainBase = _client.base;
        _client.base = server.start(options);
        QVERIFY2(_client.base.isValid(), qPrintable(server.errorString()));
        server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        QVERIFY(server.mkdir(QStringLiteral("alice"), QStringLiteral("top/sub")));
        QVERIFY(server.mkdir(QStringLiteral("alice"), QStringLiteral("kept")));
        // Asks the local server, since folderId would look the path up on the shared one. The
        // state file names folders by these numbers.
        const auto idOf = [&server](const QString &path) {
            return QString::number(server.fileInfo(QStringLiteral("alice"), path)->fileId);
        };
        const QString top = idOf(QStringLiteral("top"));
        const QString sub = idOf(QStringLiteral("top/sub"));
        const QString kept = idOf(QStringLiteral("kept"));
        // "kept" is the control: its entry must still be there after the deletion.
        for (const char *path : { "top", "top/sub", "kept" })
            QVERIFY(server.setEncryptionMetadata(QStringLiteral("alice"), QLatin1String(path), "{\"v\":1}", "sig"));
        // Reads the file anew on each call, so it shows what is on disk at that moment. A file
        // that cannot be opened gives an empty list.
        const auto keptFolders = [&root] {
            QFile state(root.filePath(QStringLiteral("e2ee.json")));
            if (!state.open(QIODevice::ReadOnly))
                return QStringList();
            return QJsonDocument::fromJson(state.readAll()).object().value(QStringLiteral("folders")).toObject().keys();
        };
        // An empty list would satisfy the check that the deleted folders are gone, so an entry has
        // to be seen here first.
        QVERIFY(keptFolders().contains(sub));

        // The request names only "top"; "sub" disappears as part of it, and its own entry has to
        // go too.
        QCOMPARE(_client.send("DELETE", QStringLiteral("/remote.php/dav/files/alice/top")).status, 204);
        const QStringList folders = keptFolders();
        QVERIFY2(!folders.contains(top) && !folders.contains(sub), qPrintable(folders.join(QLatin1Char(','))));
        QVERIFY(folders.contains(kept));
        QVERIFY(server.encryptionMetadata(QStringLiteral("alice"), QStringLiteral("kept")));
        server.stop();
        _client.base = mainBase;
    }

    // A lock whose holder died must not block the folder for good: it expires as if aborted.
    void locksExpire()
    {
        QVERIFY(_server.mkdir(QStringLiteral("alice"), QStringLiteral("expiring")));
        const QString id = folderId(QStringLiteral("expiring"));
        // Stored before the lock, this document and its signature are what the expiry has to bring
        // back.
        _server.setEncryptionMetadata(QStringLiteral("alice"), QStringLiteral("expiring"), "{\"before\":1}", "s0");
        const QByteArray token = ocs("POST", QStringLiteral("lock/") + id, {}, { { "X-CV-E2EE-COUNTER", "7" } })
                                     .second[QStringLiteral("e2e-token")]
                                     .toString()
                                     .toUtf8();
        QCOMPARE(ocs("PUT", QStringLiteral("meta-data/") + id, form("metaData", "{\"under\":1}"),
                     { { "e2e-token", token } })
                     .first,
            200);
        QVERIFY(_server.encryptionLockedFolders(QStringLiteral("alice")).contains(QStringLiteral("expiring")));
        // Until the lock is released, only its holder reads what it stored.
        QCOMPARE(ocs("GET", QStringLiteral("meta-data/") + id).second[QStringLiteral("meta-data")].toString(),
            QStringLiteral("{\"before\":1}"));
        // The signature has to be the one of the earlier document too, or a reader could not match
        // the two. It is read here because the next ocs call replaces the headers.
        QCOMPARE(_lastHeaders.value("x-cv-e2ee-signature"), QByteArray("s0"));
        QCOMPARE(ocs("GET", QStringLiteral("meta-data/") + id, {}, { { "e2e-token", token } })
                     .second[QStringLiteral("meta-data")]
                     .toString(),
            QStringLiteral("{\"under\":1}"));
        // A short time-out from here on, so that the lock's holder is certain to have held it longer.
        _server.setEncryptionLockTimeout(1);
        // 1100 ms is just over the one second set above. The new time-out applies to the lock
        // already taken, which would otherwise have run on under the earlier one.
        QThread::msleep(1100);
        QVERIFY(!_server.encryptionLockedFolders(QStringLiteral("alice")).contains(QStringLiteral("expiring")));
        QVERIFY(_server.encryptionLockToken(QStringLiteral("alice"), QStringLiteral("expiring")).isEmpty());
        // The old token no longer holds; what it stored is rolled back with its counter.
        QCOMPARE(ocs("PUT", QStringLiteral("meta-data/") + id, form("metaData", "{\"late\":1}"),
                     { { "e2e-token", token } })
                     .first,
            403);
        // Storing with the old token is refused with 403, while unlocking answers 404 because
        // there is no lock left to release.
        QCOMPARE(ocs("DELETE", QStringLiteral("lock/") + id, {}, { { "e2e-token", token } }).first, 404);
        QCOMPARE(*_server.encryptionMetadata(QStringLiteral("alice"), QStringLiteral("expiring")),
            QByteArray("{\"before\":1}"));
        // A long time-out again, so that the locks taken from here on do not run out in the middle
        // of a test.
        _server.setEncryptionLockTimeout(1800);
        // The counter 7 is accepted a second time because the expired lock was rolled back and did
        // not use it up. The new token has to differ, or the old holder could act under the new
        // lock.
        const auto again = ocs("POST", QStringLiteral("lock/") + id, {}, { { "X-CV-E2EE-COUNTER", "7" } });
        QCOMPARE(again.first, 200);
        QVERIFY(again.second[QStringLiteral("e2e-token")].toString().toUtf8() != token);
        QCOMPARE(ocs("DELETE", QStringLiteral("lock/") + id, {},
                     { { "e2e-token", again.second[QStringLiteral("e2e-token")].toString().toUtf8() } })
                     .first,
            200);
    }
};

TLN_TEST_MAIN(TestTestServerE2ee)
#include "tst_testservere2ee.moc"
