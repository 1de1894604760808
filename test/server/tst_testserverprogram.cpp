/*
 * Runs the built server binary as a separate process and judges it from outside: by its HTTP
 * answers, exit code, output streams and the files it leaves in its data folder. Where a server is
 * meant to come up, startProgram launches it and reads the base URL from its output, and the
 * request helpers build on that URL. The helpers block in a local event loop until the reply is
 * finished, so requests in a test reach the server strictly one after another. The restart tests
 * start the program twice with the same arguments, so only what the first run wrote to its folder
 * can explain what the second one serves.
 */
#include "testenvironment.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include <csignal>

namespace {

// The directory macro must expand to a string literal, because it is joined to the file name at
// compile time.
const QString Program = QStringLiteral(TLN_BINARY_DIR "/corvath-testserver");

/// Starts the program and waits for its "listening on" line; returns the base URL it printed.
QUrl startProgram(QProcess &process, const QStringList &arguments)
{
    // An empty QUrl is invalid, so callers detect a failed start with isValid() and can then
    // report what the process wrote to standard error.
    process.start(Program, arguments);
    if (!process.waitForStarted(5000))
        return {};
    // Output can arrive in pieces, so they are gathered until a newline appears. The wait also
    // ends when nothing comes for ten seconds or the process exits, and the incomplete line then
    // fails the match below.
    QByteArray line;
    while (!line.contains('\n') && process.waitForReadyRead(10000))
        line += process.readAllStandardOutput();
    static const QRegularExpression listening(QStringLiteral("^listening on (https?://127\\.0\\.0\\.1:\\d+)\\n$"));
    const auto m = listening.match(QString::fromUtf8(line));
    return m.hasMatch() ? QUrl(m.captured(1)) : QUrl();
}

// Fetches one URL as alice and returns the status and the body. Without an HTTP answer, such as a
// refused connection, the status attribute is unset and converts to 0, so a comparison with a real
// status fails.
QPair<int, QByteArray> get(QNetworkAccessManager &nam, const QUrl &url, const QSslConfiguration &ssl = {})
{
    QNetworkRequest request(url);
    // A default-constructed configuration is null and leaves the request with Qt's own TLS
    // settings.
    if (!ssl.isNull())
        request.setSslConfiguration(ssl);
    request.setRawHeader("Authorization", "Basic " + QByteArray("alice:pw").toBase64());
    QNetworkReply *reply = nam.get(request);
    QEventLoop loop;
    // The finished signal is delivered through the event loop, so connecting after the request was
    // issued still catches it.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // The body has to be taken out before the reply is scheduled for deletion.
    const QPair<int, QByteArray> result { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
        reply->readAll() };
    reply->deleteLater();
    return result;
}

/// One WebDAV request as alice; returns the status and the body.
QPair<int, QByteArray> dav(QNetworkAccessManager &nam, const QUrl &base, const QByteArray &method, const QString &path,
    const QByteArray &body = {}, const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    // The path is relative to alice's folder and has no leading slash: "Docs/big.bin" is a file,
    // and an empty path is the root folder itself.
    QNetworkRequest request(QUrl(base.toString() + QStringLiteral("/remote.php/dav/files/alice/") + path));
    request.setRawHeader("Authorization", "Basic " + QByteArray("alice:pw").toBase64());
    // Applied after the credentials, so a caller passing a header of the same name would replace
    // the earlier value.
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);
    // WebDAV verbs such as MKCOL or PROPFIND have no method of their own in QNetworkAccessManager,
    // so the verb is passed as text.
    QNetworkReply *reply = nam.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QPair<int, QByteArray> result { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
        reply->readAll() };
    reply->deleteLater();
    return result;
}

/// Everything a client can see of the tree: every folder's listing with the properties a sync
/// client reads, and every file's content.
QByteArray visibleTree(QNetworkAccessManager &nam, const QUrl &base)
{
    // The result is compared byte for byte across a restart, so every property named here becomes
    // something that has to survive it unchanged.
    const QByteArray props = "<?xml version='1.0'?><d:propfind xmlns:d='DAV:' xmlns:p='http://pellion.org/ns' "
                             "xmlns:c='http://corvath.org/ns'><d:prop><d:resourcetype/><d:getlastmodified/>"
                             "<d:getcontentlength/><d:getetag/><p:id/><p:fileid/><p:permissions/><p:size/>"
                             "<p:checksums/><p:share-types/><c:lock/><c:lock-owner/><c:lock-token/><c:note/>"
                             "</d:prop></d:propfind>";
    QByteArray out;
    // Depth 1 returns a folder and its direct children, so these two requests cover the tree only
    // as long as Docs is its single subfolder. A test that adds other folders has to extend this
    // list.
    for (const QString &folder : { QString(), QStringLiteral("Docs/") })
        out += dav(nam, base, "PROPFIND", folder, props, { { "Depth", "1" } }).second;
    // The statuses are dropped. If one of these files does not exist, the body of the error answer
    // is appended instead.
    for (const QString &file : { QStringLiteral("small.txt"), QStringLiteral("Docs/big.bin") })
        out += dav(nam, base, "GET", file).second;
    return out;
}

// Builds the same command line for every start on a given root, which is what lets a second
// process find the folder of the first. An empty root leaves out the option, and the tree then
// lives in memory only.
QStringList serverArguments(const QString &root)
{
    QStringList arguments { QStringLiteral("--user"), QStringLiteral("alice:pw") };
    if (!root.isEmpty())
        arguments << QStringLiteral("--root") << root;
    return arguments;
}

/// One request as alice to a path below the base URL; returns the status and the body.
QPair<int, QByteArray> send(QNetworkAccessManager &nam, const QUrl &base, const QByteArray &method, const QString &path,
    const QByteArray &body = {}, const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    // Unlike in dav(), the path starts with a slash and may lie anywhere on the server, which the
    // upload folder and the OCS calls need.
    QNetworkRequest request(QUrl(base.toString() + path));
    request.setRawHeader("Authorization", "Basic " + QByteArray("alice:pw").toBase64());
    request.setRawHeader("OCS-APIRequest", "true");
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);
    QNetworkReply *reply = nam.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QPair<int, QByteArray> result { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
        reply->readAll() };
    reply->deleteLater();
    return result;
}

/// The request bodies a server has spooled into its folder and not handed on.
QStringList spooledBodies(const QString &root)
{
    // Looks only directly in the root, so contents stored in its "files" subfolder are not
    // counted. A folder that does not exist also gives an empty list.
    return QDir(root).entryList({ QStringLiteral("blob-*") }, QDir::Files | QDir::Hidden);
}

// Asks the program to end and returns true only for an orderly exit with code 0. On Unix this
// sends SIGTERM; a process that simply dies from the signal is reported as a crash, so the program
// has to handle it. The exit code is looked at last because it means nothing after a crash.
bool stopProgram(QProcess &process)
{
    process.terminate();
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in "_data" supplies the rows for the
// slot of the same name without that ending.
class TestTestServerProgram : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests. It is not tied to one server, since each request carries the full URL
    // of the process it is meant for.
    QNetworkAccessManager _nam;

private Q_SLOTS:
    void servesUntilTerminated()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        const QString capabilities = dir + QStringLiteral("/caps.json");
        QVERIFY(TLN::Test::writeFile(capabilities, R"({"dav":{"chunking":"0.5"}})"));
        const QString log = dir + QStringLiteral("/requests.log");
        QProcess process;
        // Port 0 lets the system pick a free port, so the address is known only from the printed
        // line.
        const QUrl base = startProgram(process,
            { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), QStringLiteral("alice:pw"),
                QStringLiteral("--root"), dir + QStringLiteral("/data"), QStringLiteral("--capabilities"), capabilities,
                QStringLiteral("--server-version"), QStringLiteral("25.1.2"), QStringLiteral("--log"), log,
                QStringLiteral("--seed"), QStringLiteral(TLN_TEST_DATA_DIR "/sharingseed.json") });
        QVERIFY2(base.isValid(), process.readAllStandardError().constData());
        // The search text is only the beginning of "staff", so this checks partial matching as
        // well as the loading of the seed file.
        const auto sharees = get(_nam,
            QUrl(base.toString()
                + QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/sharees?format=json&search=staf")));
        QVERIFY2(sharees.second.contains("\"shareWith\":\"staff\""), sharees.second.constData());

        const auto status = get(_nam, QUrl(base.toString() + QStringLiteral("/status.php")));
        QCOMPARE(status.first, 200);
        QCOMPARE(QJsonDocument::fromJson(status.second)[QStringLiteral("versionstring")].toString(),
            QStringLiteral("25.1.2"));
        const auto caps
            = get(_nam, QUrl(base.toString() + QStringLiteral("/ocs/v2.php/cloud/capabilities?format=json")));
        // A missing key gives an undefined value and finally an empty string, so a wrong structure
        // shows up as a failed comparison below rather than a crash.
        const QJsonObject c = QJsonDocument::fromJson(
            caps.second)[QStringLiteral("ocs")][QStringLiteral("data")][QStringLiteral("capabilities")]
                                  .toObject();
        QCOMPARE(c[QStringLiteral("dav")][QStringLiteral("chunking")].toString(), QStringLiteral("0.5"));
        // This request also leaves the 404 line that is looked for in the log at the end.
        QCOMPARE(get(_nam, QUrl(base.toString() + QStringLiteral("/remote.php/dav/files/alice/missing"))).first, 404);

        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        // The log is read only after the process has ended, when all it was going to write is
        // there.
        const QByteArray lines = TLN::Test::readFile(log);
        QVERIFY2(lines.contains("GET /status.php 200 "), lines.constData());
        QVERIFY(lines.contains("GET /remote.php/dav/files/alice/missing 404 "));
    }

    void servesTheUpdateOfferAndAPasswordRoot()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        const QString offer = dir + QStringLiteral("/offer.xml");
        QVERIFY(TLN::Test::writeFile(offer, "<pellionclient><version>9.0.0.0</version></pellionclient>"));
        QProcess process;
        const QUrl base = startProgram(process,
            { QStringLiteral("--user"), QStringLiteral("alice:pw"), QStringLiteral("--update-offer"), offer,
                QStringLiteral("--password-login") });
        QVERIFY2(base.isValid(), process.readAllStandardError().constData());
        const auto feed = get(_nam, QUrl(base.toString() + QStringLiteral("/updates?version=1")));
        QCOMPARE(feed.first, 200);
        QVERIFY(feed.second.contains("<version>9.0.0.0</version>"));
        // The 401 comes although get() sends alice's valid credentials, so it is the answer of the
        // password login root and not of a failed login.
        QCOMPARE(get(_nam, QUrl(base.toString() + QStringLiteral("/"))).first, 401);
        QVERIFY(stopProgram(process));
    }

    // The in-memory row is the counterpart: it shows that the tree survives because of the folder
    // and not for some other reason.
    void keepsTreeAcrossRestart_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("with a backing folder") << true;
        QTest::newRow("in memory") << false;
    }

    void keepsTreeAcrossRestart()
    {
        QFETCH(bool, keep);
        const QString root = keep ? TLN::Test::TestEnvironment::makeTempDir() + QStringLiteral("/data") : QString();
        QProcess process;
        QUrl base = startProgram(process, serverArguments(root));
        QVERIFY2(base.isValid(), process.readAllStandardError().constData());

        // Small contents stay in memory until written, large ones were spooled to the folder.
        QCOMPARE(dav(_nam, base, "MKCOL", QStringLiteral("Docs")).first, 201);
        // The checksum is plainly not that of the content, so the listing can show it only if the
        // value from the header was stored. The fixed modification time likewise differs from the
        // time of the upload.
        QCOMPARE(dav(_nam, base, "PUT", QStringLiteral("small.txt"), "small",
                     { { "X-PL-Mtime", "1600000000" }, { "PL-Checksum", "SHA1:abc" } })
                     .first,
            201);
        QCOMPARE(dav(_nam, base, "PUT", QStringLiteral("Docs/big.bin"), TLN::Test::randomBytes(300000),
                     { { "X-PL-Mtime", "1600000100" } })
                     .first,
            201);
        // Created and deleted again so that the file count at the end can show that its content
        // was removed too.
        QCOMPARE(dav(_nam, base, "PUT", QStringLiteral("Docs/gone.txt"), "removed before the restart").first, 201);
        QCOMPARE(dav(_nam, base, "DELETE", QStringLiteral("Docs/gone.txt")).first, 204);
        // Status 207 only says that the answer lists a result per property. That the note was
        // really set is proved by the check of the listing below.
        QCOMPARE(dav(_nam, base, "PROPPATCH", QStringLiteral("small.txt"),
                     "<?xml version='1.0'?><d:propertyupdate xmlns:d='DAV:' xmlns:c='http://corvath.org/ns'>"
                     "<d:set><d:prop><c:note>kept</c:note></d:prop></d:set></d:propertyupdate>")
                     .first,
            207);
        QCOMPARE(dav(_nam, base, "LOCK", QStringLiteral("small.txt"), {}, { { "X-User-Lock", "1" } }).first, 200);
        // Taken after the last change and before the stop, so it is the state the second process
        // has to reproduce.
        const QByteArray before = visibleTree(_nam, base);
        // Guards the later comparison: two listings that both lacked the checksum, the note or the
        // lock would also be equal.
        QVERIFY2(before.contains("SHA1:abc") && before.contains(">kept<") && before.contains("<cv:lock>1</cv:lock>"),
            before.constData());
        QVERIFY(stopProgram(process));

        // The new process may print another port, so the base URL has to be replaced before any
        // further request.
        base = startProgram(process, serverArguments(root));
        QVERIFY2(base.isValid(), process.readAllStandardError().constData());
        const QByteArray after = visibleTree(_nam, base);
        if (keep) {
            QCOMPARE(after, before);
            // New items get ids and ETags of their own, never those of the kept ones.
            QCOMPARE(dav(_nam, base, "PUT", QStringLiteral("new.txt"), "new").first, 201);
            // A PROPFIND without a body asks for all properties, and Depth 0 limits the answer to
            // the file itself.
            const QString listing = QString::fromUtf8(
                dav(_nam, base, "PROPFIND", QStringLiteral("new.txt"), {}, { { "Depth", "0" } }).second);
            // Accepts any namespace prefix, as the server chooses its own.
            static const QRegularExpression idAndEtag(QStringLiteral("<\\w+:(fileid|getetag)>([^<]+)<"));
            int found = 0;
            for (const auto &match : idAndEtag.globalMatch(listing)) {
                ++found;
                // The surrounding brackets make the search match whole element values: an id 12 is
                // not found in ">123<".
                const QByteArray value = '>' + match.captured(2).toUtf8() + '<';
                QVERIFY2(!before.contains(value), value.constData());
            }
            // Without this count the test would pass if the listing had neither property, since
            // the loop would never run.
            QCOMPARE(found, 2);
        } else {
            QVERIFY2(!after.contains("alice/small.txt"), after.constData());
            QCOMPARE(dav(_nam, base, "GET", QStringLiteral("small.txt")).first, 404);
        }
        QVERIFY(stopProgram(process));
        if (keep) {
            // Only what the kept tree holds remains in the folder: the removed file's content went.
            QCOMPARE(QDir(root + QStringLiteral("/files")).entryList(QDir::Files).size(), 3);
        }
    }

    // A request that changes the tree (or the encryption state) is answered once the change is
    // written: a server killed right after its answer has the change when it starts again, as a
    // real server that answers after its commit does, and leaves no spooled body of its own.
    void keepsWhatItAnsweredWhenKilled_data()
    {
        QTest::addColumn<QString>("change");
        // The row names also select the branches in the test. "encryption key" has no branch of
        // its own and falls to the last else of both chains, so a new row without its own branches
        // would silently run the key case.
        for (const char *change : { "PUT", "PUT over a file", "spooled PUT", "three PUTs", "MKCOL", "MOVE", "DELETE",
                 "PROPPATCH", "LOCK",
                 "chunk assembly", "first chunking protocol", "encryption key" })
            QTest::newRow(change) << QString::fromLatin1(change);
    }

    void keepsWhatItAnsweredWhenKilled()
    {
        QFETCH(QString, change);
        const QString root = TLN::Test::TestEnvironment::makeTempDir() + QStringLiteral("/data");
        QProcess process;
        QUrl base = startProgram(process, serverArguments(root));
        QVERIFY2(base.isValid(), process.readAllStandardError().constData());
        const QString files = QStringLiteral("/remote.php/dav/files/alice/");
        // A folder for the pieces of one upload, named by a freely chosen transfer number.
        const QString upload = QStringLiteral("/remote.php/dav/uploads/alice/4711");
        const QByteArray big = TLN::Test::randomBytes(300000);
        const QByteArray note = "<?xml version='1.0'?><d:propertyupdate xmlns:d='DAV:' xmlns:c='http://corvath.org/ns'>"
                                "<d:set><d:prop><c:note>kept</c:note></d:prop></d:set></d:propertyupdate>";
        const QString keyPath = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/private-key?format=json");

        // What the change needs, then the change, and the kill right after its answer.
        if (change == QLatin1String("MOVE") || change == QLatin1String("DELETE") || change == QLatin1String("PROPPATCH")
            || change == QLatin1String("LOCK") || change == QLatin1String("PUT over a file"))
            QCOMPARE(dav(_nam, base, "PUT", QStringLiteral("a.txt"), "a").first, 201);
        // Two pieces of 100000 and 200000 bytes make up the 300000 of the whole. They are only
        // setup; the change under test is the MOVE that joins them.
        if (change == QLatin1String("chunk assembly")) {
            QCOMPARE(send(_nam, base, "MKCOL", upload).first, 201);
            QCOMPARE(send(_nam, base, "PUT", upload + QStringLiteral("/00001"), big.left(100000)).first, 201);
            QCOMPARE(send(_nam, base, "PUT", upload + QStringLiteral("/00002"), big.mid(100000)).first, 201);
        }
        // In this protocol the name carries the transfer number, the number of pieces and the
        // index of this one: 77, 2 and 0. The first half is setup, and the piece with index 1
        // completes the file.
        if (change == QLatin1String("first chunking protocol"))
            QCOMPARE(dav(_nam, base, "PUT", QStringLiteral("c.bin-chunking-77-2-0"), big.left(150000),
                         { { "PL-Chunked", "1" } })
                         .first,
                201);
        // Long enough for a server that writes shortly after answering to have the setup written.
        QTest::qWait(300);

        // Statuses are collected here and checked after the kill, so that nothing comes between
        // the last answer and the kill.
        QList<int> answers;
        if (change == QLatin1String("PUT")) {
            answers << dav(_nam, base, "PUT", QStringLiteral("a.txt"), "a").first;
        } else if (change == QLatin1String("PUT over a file")) {
            // The first content goes once the line naming the second is written, while an
            // older line still names it.
            answers << dav(_nam, base, "PUT", QStringLiteral("a.txt"), "second").first;
        } else if (change == QLatin1String("spooled PUT")) {
            answers << dav(_nam, base, "PUT", QStringLiteral("big.bin"), big).first;
        } else if (change == QLatin1String("three PUTs")) {
            // Each call waits for its answer, so the kill follows the third one and all three
            // files must be there afterwards.
            for (const char *name : { "1.bin", "2.bin", "3.bin" })
                answers << dav(_nam, base, "PUT", QString::fromLatin1(name), big).first;
        } else if (change == QLatin1String("MKCOL")) {
            answers << dav(_nam, base, "MKCOL", QStringLiteral("Docs")).first;
        } else if (change == QLatin1String("MOVE")) {
            // The Destination header takes an absolute URL, so it is built from the address of the
            // running process.
            answers << dav(_nam, base, "MOVE", QStringLiteral("a.txt"), {},
                { { "Destination", (base.toString() + files + QStringLiteral("b.txt")).toUtf8() } })
                           .first;
        } else if (change == QLatin1String("DELETE")) {
            answers << dav(_nam, base, "DELETE", QStringLiteral("a.txt")).first;
        } else if (change == QLatin1String("PROPPATCH")) {
            answers << dav(_nam, base, "PROPPATCH", QStringLiteral("a.txt"), note).first;
        } else if (change == QLatin1String("LOCK")) {
            answers << dav(_nam, base, "LOCK", QStringLiteral("a.txt"), {}, { { "X-User-Lock", "1" } }).first;
        } else if (change == QLatin1String("chunk assembly")) {
            // Moving the special name ".file" out of the upload folder joins the pieces into the
            // destination file.
            answers << send(_nam, base, "MOVE", upload + QStringLiteral("/.file"), {},
                { { "Destination", (base.toString() + files + QStringLiteral("c.bin")).toUtf8() } })
                           .first;
        } else if (change == QLatin1String("first chunking protocol")) {
            answers << dav(
                _nam, base, "PUT", QStringLiteral("c.bin-chunking-77-2-1"), big.mid(150000), { { "PL-Chunked", "1" } })
                           .first;
        } else {
            answers << send(_nam, base, "POST", keyPath, "privateKey=wrapped").first;
        }
        ::kill(pid_t(process.processId()), SIGKILL);
        // SIGKILL cannot be handled, so the program had no chance to write anything on its way
        // out. The wait makes sure it is gone before another process opens the same folder.
        QVERIFY(process.waitForFinished(10000));
        // Any 2xx status is accepted because the successful codes differ between the changes, for
        // example 201 for a new file and 207 for PROPPATCH.
        for (const int status : std::as_const(answers))
            QVERIFY2(status >= 200 && status < 300, qPrintable(QString::number(status)));

        base = startProgram(process, serverArguments(root));
        QVERIFY2(base.isValid(), process.readAllStandardError().constData());
        if (change == QLatin1String("PUT")) {
            QCOMPARE(dav(_nam, base, "GET", QStringLiteral("a.txt")).second, QByteArray("a"));
        } else if (change == QLatin1String("PUT over a file")) {
            QCOMPARE(dav(_nam, base, "GET", QStringLiteral("a.txt")).second, QByteArray("second"));
        } else if (change == QLatin1String("spooled PUT")) {
            QCOMPARE(dav(_nam, base, "GET", QStringLiteral("big.bin")).second, big);
        } else if (change == QLatin1String("three PUTs")) {
            for (const char *name : { "1.bin", "2.bin", "3.bin" })
                QCOMPARE(dav(_nam, base, "GET", QString::fromLatin1(name)).second, big);
        } else if (change == QLatin1String("MKCOL")) {
            QCOMPARE(dav(_nam, base, "PROPFIND", QStringLiteral("Docs"), {}, { { "Depth", "0" } }).first, 207);
        } else if (change == QLatin1String("MOVE")) {
            // Both ends are checked, since a move that was only half kept could leave the file
            // under both names or under neither.
            QCOMPARE(dav(_nam, base, "GET", QStringLiteral("b.txt")).second, QByteArray("a"));
            QCOMPARE(dav(_nam, base, "GET", QStringLiteral("a.txt")).first, 404);
        } else if (change == QLatin1String("DELETE")) {
            QCOMPARE(dav(_nam, base, "GET", QStringLiteral("a.txt")).first, 404);
        } else if (change == QLatin1String("PROPPATCH") || change == QLatin1String("LOCK")) {
            // The files that visibleTree() fetches do not exist in this test, so it adds error
            // bodies for them. That does no harm, because only the presence of the expected text
            // is checked.
            const QByteArray listing = visibleTree(_nam, base);
            const QByteArray expected = change == QLatin1String("LOCK") ? "<cv:lock>1</cv:lock>" : ">kept<";
            QVERIFY2(listing.contains(expected), listing.constData());
        } else if (change == QLatin1String("chunk assembly") || change == QLatin1String("first chunking protocol")) {
            QCOMPARE(dav(_nam, base, "GET", QStringLiteral("c.bin")).second, big);
        } else {
            const auto key = send(_nam, base, "GET", keyPath);
            QVERIFY2(key.second.contains("\"wrapped\""), key.second.constData());
        }
        // Checked while the restarted server runs and again after it has stopped, so neither the
        // start nor the shutdown may leave a spooled body behind.
        QCOMPARE(spooledBodies(root), QStringList());
        QVERIFY(stopProgram(process));
        QCOMPARE(spooledBodies(root), QStringList());
    }

    void refusesUnreadableKeptTree()
    {
        // The folder itself serves as the root here, because the broken state file has to be in
        // place before the program starts.
        const QString root = TLN::Test::TestEnvironment::makeTempDir();
        // The JSON breaks off after the "accounts" key, so it cannot be parsed.
        QVERIFY(TLN::Test::writeFile(root + QStringLiteral("/state.json"), "{\"format\": 1, \"accounts\": "));
        QProcess process;
        // Started directly, since startProgram() would wait for a line that must not appear.
        process.start(Program, serverArguments(root));
        QVERIFY(process.waitForFinished(10000));
        // Code 1 sets a tree that cannot be loaded apart from bad options, which end with code 2.
        QCOMPARE(process.exitCode(), 1);
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(err.contains("state.json"), err.constData());
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }

    void servesHttps()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        const QString cert = dir + QStringLiteral("/cert.pem");
        const QString key = dir + QStringLiteral("/key.pem");
        QProcess openssl;
        // The key is written without a passphrase, so the server can load it unattended. The
        // alternative name holds the IP address because the client checks the certificate against
        // the address it connects to.
        openssl.start(QStringLiteral("openssl"),
            { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-days"),
                QStringLiteral("1"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert });
        // If the openssl tool is not installed, the wait fails as well and the test is skipped
        // rather than failed.
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            QSKIP("openssl could not make a certificate");

        QProcess process;
        const QUrl base = startProgram(process,
            { QStringLiteral("--user"), QStringLiteral("alice:pw"), QStringLiteral("--tls-cert"), cert,
                QStringLiteral("--tls-key"), key });
        QVERIFY2(base.isValid(), process.readAllStandardError().constData());
        QCOMPARE(base.scheme(), QStringLiteral("https"));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        // The certificate is self-signed, so it has to be its own authority. Without this the
        // handshake would fail and get() would return status 0.
        ssl.setCaCertificates(QSslCertificate::fromPath(cert));
        const auto status = get(_nam, QUrl(base.toString() + QStringLiteral("/status.php")), ssl);
        QCOMPARE(status.first, 200);
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
    }

    void badOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no user") << QStringList {};
        QTest::newRow("unknown option") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--bogus") };
        QTest::newRow("missing value") << QStringList { QStringLiteral("--user") };
        QTest::newRow("user without password") << QStringList { QStringLiteral("--user"), QStringLiteral("alice") };
        QTest::newRow("bad host") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--host"), QStringLiteral("example.com") };
        // The value is above 65535, the highest possible port number.
        QTest::newRow("bad port") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--port"), QStringLiteral("70000") };
        QTest::newRow("certificate without key") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--tls-cert"), QStringLiteral("c.pem") };
        QTest::newRow("missing capabilities file") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--capabilities"), QStringLiteral("/nonexistent/caps.json") };
        QTest::newRow("missing seed file") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--seed"), QStringLiteral("/nonexistent/seed.json") };
        QTest::newRow("seed entry without an id") << QStringList { QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--seed"), QStringLiteral(TLN_TEST_DATA_DIR "/badseed.json") };
    }

    // Each row must make the program exit by itself with code 2, print its usage on standard error
    // and write nothing to standard output, so a caller waiting for the address line is never
    // misled.
    void badOptions()
    {
        QFETCH(QStringList, arguments);
        QProcess process;
        process.start(Program, arguments);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(process.readAllStandardError().contains("usage: corvath-testserver"));
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }
};

// The include that follows brings in the generated meta-object code, which a Q_OBJECT class
// defined in a .cpp file needs in order to link.
TLN_TEST_MAIN(TestTestServerProgram)
#include "tst_testserverprogram.moc"
