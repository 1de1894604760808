/*
 * Runs network jobs against an in-process test server and checks both ends: what a job reports
 * through its signals, and what the server logged or stored. A test usually injects a fault or
 * sets a delay, connects its spies, starts the job, waits for the closing signal and then reads
 * the request log. The server and its files live through the whole run, while faults, log, delay
 * and account are renewed before each test. Tests that need a second server create it on the stack
 * and must let go of the account's connections before it is destroyed.
 */
#include "cookiejar.h"
#include "avatarjob.h"
#include "corvathtestserver.h"
#include "deletejob.h"
#include "iconjob.h"
#include "networkjobs.h"
#include "networktestutil.h"
#include "testenvironment.h"
#include "testserverlog.h"
#include "utility.h"

#include <QBuffer>
#include <QFile>
#include <QNetworkCookie>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::LoggedRequest;

namespace {

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

// Spins the event loop until the job finishes and returns the reply carried by its signal, or null
// after ten seconds. The job may already be under way: its end is delivered through the event
// loop, which does not run again before the spy is connected.
QNetworkReply *waitFor(SimpleNetworkJob *job)
{
    QSignalSpy spy(job, &SimpleNetworkJob::finishedSignal);
    if (!spy.wait(10000))
        return nullptr;
    return spy.first().first().value<QNetworkReply *>();
}

// Describes a redirect answer for the test server. The target goes into the Location header as it
// is, so "b.txt" is resolved against the requested URL. With the default count one request is
// redirected; a negative count keeps the fault in force, which the redirect chain needs.
TestServer::Fault redirectFault(
    const QByteArray &method, const QString &pattern, int status, const QByteArray &target, int count = 1)
{
    TestServer::Fault fault;
    fault.method = method;
    fault.pathPattern = pattern;
    fault.status = status;
    fault.body = "moved";
    fault.headers = { { "Location", target } };
    fault.count = count;
    return fault;
}

/// Credentials that send a failed request once more, as a login that refreshes its token would.
class RetryingCredentials : public Test::BasicTestCredentials
{
public:
    using BasicTestCredentials::BasicTestCredentials;
    // Counts the calls to retryIfNeeded, including those that decline to retry.
    int retries = 0;
    // Returning true means the request is on its way again, so the job must not report the
    // failure. The first call finds 0, retries and leaves 1; a second failure finds 1 and is left
    // to the job as an error.
    bool retryIfNeeded(AbstractNetworkJob *job) override
    {
        if (retries++ > 0)
            return false;
        job->retry();
        return true;
    }
};

/// Starts a PUT of `content` to `path` through a file job; `body` must outlive the request.
SimpleFileJob *startPut(const AccountPtr &account, const QString &path, QBuffer &body, const QByteArray &content)
{
    // The content must go in before open(), as QBuffer ignores setData() while it is open.
    body.setData(content);
    body.open(QIODevice::ReadOnly);
    auto job = new SimpleFileJob(account, path);
    // The start is queued, so it happens in the event loop after the caller has connected its
    // spies. The lambda keeps a reference to the body, and with the job as context the call is
    // dropped if the job is deleted first.
    QMetaObject::invokeMethod(
        job, [job, &body] { job->startRequest("PUT", QNetworkRequest(), &body); }, Qt::QueuedConnection);
    return job;
}

/// Closes the account's connections, so that a server on the stack can stop without waiting for them.
void closeConnections(AccountPtr &account)
{
    account->clearQNAMCache();
    // The pointer comes in by reference, so this gives up the caller's own hold on the account and
    // leaves it null.
    account.reset();
    // Objects released with deleteLater() would otherwise wait for the event loop. Deleting them
    // now and then letting events run for 20 ms gives the sockets time to close.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(20);
}

using TLN::Test::waitForLog;

} // namespace

// Lets a test fill the jar with cookies the network would refuse (expired ones) and see all.
class InspectableCookieJar : public CookieJar
{
public:
    using CookieJar::allCookies;
    using CookieJar::setAllCookies;
};

// QtTest calls the private slots: initTestCase once, init before every test function and every
// data row, and a slot ending in _data to fill the table for its namesake. A failed check returns
// from the slot at once, so a test can't count on its last lines for cleaning up.
class TestNetworkJobs : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // The address that start() returned, known only at run time, so expected URLs are built from
    // it.
    QUrl _base;
    AccountPtr _account;

    QList<LoggedRequest> requestsTo(const QString &pathEnd) const
    {
        QList<LoggedRequest> found;
        for (const LoggedRequest &r : _server.requestLog()) {
            if (r.path.endsWith(pathEnd))
                found.append(r);
        }
        return found;
    }

private Q_SLOTS:
    // Stores a.txt, the file that most tests ask for. Files are not reset between tests, so a test
    // that writes picks a name of its own.
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        QVERIFY(_server.putFile(User, QStringLiteral("a.txt"), "hello"));
    }

    void init()
    {
        // Clears what an earlier test may have left, such as the lasting faults of the redirect
        // chain or the delay of testTimeout when a check there fails before the delay is taken
        // back.
        _server.clearFaults();
        _server.clearRequestLog();
        _server.setDelay(0);
        // A new account for each row, so credentials, cookies, proxy and server version set by one
        // test don't reach the next.
        _account = Test::makeAccount(_base, User, Password);
    }

    // An empty content type means that the request must go out without that header. The lower-case
    // row checks that a verb is sent as the caller wrote it.
    void testRequestHeaders_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("GET") << QByteArray("GET") << QByteArray();
        QTest::newRow("HEAD") << QByteArray("HEAD") << QByteArray();
        QTest::newRow("PROPFIND") << QByteArray("PROPFIND") << QByteArray("text/xml; charset=utf-8");
        QTest::newRow("PROPPATCH keeps its type") << QByteArray("PROPPATCH") << QByteArray("application/xml");
        QTest::newRow("lower-case get") << QByteArray("get") << QByteArray();
    }

    void testRequestHeaders()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, contentType);

        QNetworkRequest req;
        req.setRawHeader("Accept", "text/html");
        req.setRawHeader("X-Request-ID", "caller-chosen");
        // Just this verb brings its own content type. PROPFIND sends a body without naming a type
        // and must get the default for XML.
        if (verb == "PROPPATCH")
            req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        QBuffer body;
        body.setData("<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/></d:prop></d:propfind>");
        body.open(QIODevice::ReadOnly);
        // The body is a local buffer, which works because waitFor returns after the request has
        // ended.
        const bool withBody = verb == "PROPFIND" || verb == "PROPPATCH";
        QVERIFY(waitFor(_account->sendRequest(
            verb, Account::appendEncodedPath(_account->davUrl(), "a.txt"), req, withBody ? &body : nullptr)));

        const QList<LoggedRequest> log = waitForLog(_server, 1);
        QCOMPARE(log.size(), 1);
        const LoggedRequest &r = log.first();
        QCOMPARE(r.method, verb);
        QCOMPARE(r.header("User-Agent"), Utility::userAgentString());
        QCOMPARE(r.header("Accept"), QByteArray("*/*"));
        QCOMPARE(r.header("X-Request-ID").size(), 36);
        QVERIFY(r.header("X-Request-ID") != "caller-chosen");
        QCOMPARE(r.header("Content-Type"), contentType);
        QVERIFY(r.header("Authorization").startsWith("Basic "));
    }

    // A 307 obliges the client to repeat the same method with the same body. The first attempt has
    // already read the buffer, so the full content in the second request shows that it was read
    // again from its start.
    void testFreshRequestIdPerAttemptAndBodyKeptAcrossRedirect()
    {
        _server.injectFault(redirectFault("PUT", QStringLiteral("/a\\.txt$"), 307, "b.txt"));
        QBuffer body;
        auto job = startPut(_account, QStringLiteral("a.txt"), body, "new content");
        // Connecting here is early enough, since startPut only queued the request and the event
        // loop has not run yet.
        QSignalSpy redirected(job, &AbstractNetworkJob::redirected);
        QSignalSpy done(job, &SimpleFileJob::finishedSignal);
        QVERIFY(done.wait());

        QCOMPARE(redirected.count(), 1);
        // The third argument counts the redirects followed before this one, so the first reports
        // 0.
        QCOMPARE(redirected.first().at(2).toInt(), 0);
        const QList<LoggedRequest> log = waitForLog(_server, 2);
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(1).path, _server.davUrl(User).path() + "b.txt");
        QCOMPARE(log.at(1).body, QByteArray("new content"));
        // A redirected request is a new attempt and needs an id of its own.
        QVERIFY(log.at(0).header("X-Request-ID") != log.at(1).header("X-Request-ID"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("b.txt")), QByteArray("new content"));
    }

    // The same promise as above for a body handed over as a byte array instead of a device, and
    // with an absolute target. The header that the job adds must survive the redirect as well.
    void testByteArrayBodyKeptAcrossRedirect()
    {
        _server.injectFault(redirectFault(
            "POST", QStringLiteral("/ocs/v2.php/apps/x$"), 307, _base.toString().toUtf8() + "/ocs/v2.php/apps/y"));
        auto job = new JsonApiJob(_account, QStringLiteral("/ocs/v2.php/apps/x"));
        job->setVerb(SimpleApiJob::Verb::Post);
        job->setBody(QByteArray("key=value"));
        QSignalSpy done(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(done.wait());
        const QList<LoggedRequest> log = waitForLog(_server, 2);
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(1).path, QStringLiteral("/ocs/v2.php/apps/y"));
        QCOMPARE(log.at(1).method, QByteArray("POST"));
        QCOMPARE(log.at(1).body, QByteArray("key=value"));
        QCOMPARE(log.at(1).header("OCS-APIREQUEST"), QByteArray("true"));
    }

    // The 503 meets the first PUT; the credentials then ask for a second, which the server
    // accepts. The body must be whole in that second request, or the stored file would come out
    // empty or cut.
    void testRetryByCredentialsKeepsTheBody()
    {
        auto creds = new RetryingCredentials(User, Password);
        _account->setCredentials(creds);
        _server.injectFault("PUT", QStringLiteral("/retry\\.txt$"), 503);
        QBuffer body;
        auto job = startPut(_account, QStringLiteral("retry.txt"), body, "retried content");
        QSignalSpy errors(job, &AbstractNetworkJob::networkError);
        QSignalSpy done(job, &SimpleFileJob::finishedSignal);
        QVERIFY(done.wait());
        QCOMPARE(creds->retries, 1);
        // A failure that the credentials took over must stay invisible to whoever listens for
        // errors.
        QCOMPARE(errors.count(), 0);
        const QList<LoggedRequest> log = waitForLog(_server, 2);
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(1).body, QByteArray("retried content"));
        QCOMPARE(_server.fileContent(User, QStringLiteral("retry.txt")), QByteArray("retried content"));
    }

    // The server version decides which address is asked. The user name holds a space, so that the
    // paths also show the encoding as %20.
    void testAvatar_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("path");
        QTest::newRow("old server") << "9.1.0"
                                    << "/index.php/avatar/al%20ice/64";
        QTest::newRow("current server") << "10.0.0"
                                        << "/remote.php/dav/avatars/al%20ice/64.png";
    }

    void testAvatar()
    {
        QFETCH(QString, version);
        // The version has to be set before the job starts, because it selects the path of the
        // request.
        _account->setServerVersion(version);
        auto job = new AvatarJob(_account, QStringLiteral("al ice"), 64);
        QSignalSpy image(job, &AvatarJob::avatarPixmap);
        job->start();
        QVERIFY(image.wait());
        QVERIFY(image.first().first().value<QImage>().isNull()); // no avatar here: a null image
        // Compares the path as it was sent, since a decoded one would hide whether the space was
        // escaped.
        QTEST(QString::fromLatin1(waitForLog(_server, 1).first().rawPath), "path");
    }

    void testCircularAvatar()
    {
        // A null image goes in and comes out again, which covers an avatar that could not be
        // loaded.
        QVERIFY(AvatarJob::makeCircularAvatar(QImage()).isNull());
        QImage square(64, 64, QImage::Format_ARGB32);
        square.fill(Qt::red);
        const QImage round = AvatarJob::makeCircularAvatar(square);
        QCOMPARE(round.size(), QSize(64, 64));
        // The picture is opaque, so transparency can only come from the cut. The corner lies about
        // 45 pixels from the centre at (32, 32), well beyond the radius of 32, while the pixel in
        // the centre must keep its colour.
        QCOMPARE(qAlpha(round.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(round.pixel(63, 63)), 0);
        QCOMPARE(round.pixel(32, 32), square.pixel(32, 32));
    }

    // A canned answer covers shapes that plain text can't hold: repeated children become a list of
    // strings, and system tags a list of maps with the text under "tag" beside the attributes.
    void testPropfindPropertyMap()
    {
        TestServer::Fault fault;
        fault.method = "PROPFIND";
        fault.pathPattern = QStringLiteral("/a\\.txt$");
        fault.status = 207;
        fault.headers = { { "Content-Type", "application/xml; charset=utf-8" } };
        fault.body
            = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:pl=\"http://pellion.org/ns\">"
              "<d:response><d:href>/x</d:href>"
              "<d:propstat><d:prop><pl:fileid>7</pl:fileid><pl:tags><pl:tag>red</pl:tag><pl:tag>blue</pl:tag></pl:tags>"
              "<pl:system-tags><pl:system-tag can-assign=\"true\" id=\"3\">sys</pl:system-tag></pl:system-tags>"
              "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
              "<d:propstat><d:prop><pl:privatelink/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
              "</d:response></d:multistatus>";
        _server.injectFault(fault);
        auto job = new PropfindJob(_account, QStringLiteral("a.txt"));
        job->setProperties({ QByteArray(DavNamespace::Pl) + ":fileid", QByteArray(DavNamespace::Pl) + ":privatelink" });
        QSignalSpy result(job, &PropfindJob::result);
        job->start();
        QVERIFY(result.wait());
        const QVariantMap map = result.first().first().toMap();
        QCOMPARE(map.value(QStringLiteral("fileid")).toString(), QStringLiteral("7"));
        // The server answered 404 for this property. It still has a key in the map, with an empty
        // value, so a check with contains() does not tell whether it was found.
        QVERIFY(map.contains(QStringLiteral("privatelink")));
        QCOMPARE(map.value(QStringLiteral("privatelink")).toString(), QString());
        QCOMPARE(map.value(QStringLiteral("tags")).toStringList(), (QStringList { "red", "blue" }));
        // value(0) yields an empty variant when the list is empty, so a missing tag shows up as a
        // failed comparison below instead of an access past the end.
        const QVariantMap systemTag = map.value(QStringLiteral("system-tags")).toList().value(0).toMap();
        QCOMPARE(systemTag.value(QStringLiteral("tag")).toString(), QStringLiteral("sys"));
        QCOMPARE(systemTag.value(QStringLiteral("can-assign")).toString(), QStringLiteral("true"));
        QCOMPARE(systemTag.value(QStringLiteral("id")).toString(), QStringLiteral("3"));
    }

    void testVerbs_data()
    {
        QTest::addColumn<int>("verb");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("get") << int(SimpleApiJob::Verb::Get) << QByteArray("GET");
        QTest::newRow("post") << int(SimpleApiJob::Verb::Post) << QByteArray("POST");
        QTest::newRow("put") << int(SimpleApiJob::Verb::Put) << QByteArray("PUT");
        QTest::newRow("delete") << int(SimpleApiJob::Verb::Delete) << QByteArray("DELETE");
        // No enumerator has this number, and the job must fall back to GET. The column is an int
        // so that such a value can be passed at all.
        QTest::newRow("out of range") << 9 << QByteArray("GET");
    }

    void testVerbs()
    {
        QFETCH(int, verb);
        auto job = new SimpleApiJob(_account, QStringLiteral("/ocs/v2.php/cloud/user"));
        job->setVerb(static_cast<SimpleApiJob::Verb>(verb));
        QSignalSpy result(job, &SimpleApiJob::resultReceived);
        job->start();
        QVERIFY(result.wait());
        const LoggedRequest r = waitForLog(_server, 1).first();
        QTEST(r.method, "sent");
        QCOMPARE(r.header("OCS-APIREQUEST"), QByteArray("true"));
        // No body was set, so POST and PUT must send an empty one as well.
        QCOMPARE(r.bodySize, qint64(0));
    }

    // A raw request comes back as a bare reply without a job around it, so the test waits on the
    // reply's own signal. The body has to arrive although the verb is GET.
    void testRawRequestWithBodyOnGet()
    {
        QNetworkReply *reply = _account->sendRawRequest(
            "GET", Account::appendEncodedPath(_account->davUrl(), "a.txt"), QNetworkRequest(), QByteArray("q"));
        QSignalSpy done(reply, &QNetworkReply::finished);
        QVERIFY(done.wait());
        const LoggedRequest r = waitForLog(_server, 1).first();
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.body, QByteArray("q"));
    }

    void testEntityExistsAndDeleteApi()
    {
        auto exists = new EntityExistsJob(_account, QStringLiteral("/status.php"));
        QSignalSpy answered(exists, &EntityExistsJob::exists);
        exists->start();
        QVERIFY(answered.wait());
        // The job passes on the reply itself, so the caller reads the status from it to learn
        // whether the entity exists.
        QCOMPARE(answered.first()
                     .first()
                     .value<QNetworkReply *>()
                     ->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                     .toInt(),
            200);
        QCOMPARE(waitForLog(_server, 1).first().method, QByteArray("HEAD"));
        QCOMPARE(_server.requestLog().first().path, QStringLiteral("/status.php"));

        // The file is put straight into the server, so that the job has something to delete.
        QVERIFY(_server.putFile(User, QStringLiteral("gone.txt"), "x"));
        auto del = new DeleteApiJob(_account, QStringLiteral("gone.txt"));
        QSignalSpy result(del, &DeleteApiJob::result);
        del->start();
        QVERIFY(result.wait());
        QCOMPARE(result.first().first().toInt(), 204);
        QVERIFY(!_server.exists(User, QStringLiteral("gone.txt")));
        // The log still holds the HEAD from above, so the DELETE is its second entry.
        QCOMPARE(waitForLog(_server, 2).last().header("OCS-APIREQUEST"), QByteArray("true"));
    }

    // A redirect to the requested URL is refused at once: one request, none followed. In the chain
    // a.txt and b.txt point at each other, and the tenth answer is no longer followed, which makes
    // ten requests and nine redirects.
    void testRedirectLimits_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("expectedRedirects");
        QTest::addColumn<int>("expectedRequests");
        QTest::newRow("to itself") << QByteArray("a.txt") << 1 << 0 << 1;
        QTest::newRow("chain stops at ten") << QByteArray("b.txt") << -1 << 9 << 10;
    }

    void testRedirectLimits()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, count);
        QFETCH(int, expectedRedirects);
        QFETCH(int, expectedRequests);

        // Each hop adds a query item so that the target differs from the requested URL.
        // A chain alternates between two paths, so that no target equals its requested URL.
        _server.injectFault(redirectFault("GET", QStringLiteral("/a\\.txt$"), 302, target, count));
        // The chain needs a fault on both paths; without this one the first hop to b.txt would end
        // it.
        if (count < 0)
            _server.injectFault(redirectFault("GET", QStringLiteral("/b\\.txt$"), 302, "a.txt", count));
        auto job = new SimpleFileJob(_account, QStringLiteral("a.txt"));
        QList<int> counts;
        connect(job, &AbstractNetworkJob::redirected, this,
            [&](QNetworkReply *, const QUrl &, int c) { counts.append(c); });
        QSignalSpy done(job, &SimpleFileJob::finishedSignal);
        // QtTest fails a test whose expected message does not appear, so this line also checks
        // that both rows end in the loop warning.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Redirect loop detected!")));
        job->startRequest("GET");
        QVERIFY(done.wait());
        QCOMPARE(counts.size(), expectedRedirects);
        // The signal carries the number of earlier redirects, so the chain must report 0 to 8
        // without a gap.
        for (int i = 0; i < counts.size(); ++i)
            QCOMPARE(counts.at(i), i);
        QCOMPARE(waitForLog(_server, expectedRequests).size(), expectedRequests);
        // A redirect that is not followed ends the job with the redirect answer itself, so the
        // caller sees the 302.
        QCOMPARE(
            done.first().first().value<QNetworkReply *>()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            302);
    }

    // The signal is sent before the next request goes out, so a receiver can still stop it there.
    // The log then holds the first request and nothing else.
    void testRedirectStoppedByReceiver()
    {
        _server.injectFault(redirectFault("GET", QStringLiteral("/a\\.txt$"), 301, "b.txt"));
        auto job = new SimpleFileJob(_account, QStringLiteral("a.txt"));
        connect(job, &AbstractNetworkJob::redirected, job, [job] { job->setFollowRedirects(false); });
        QSignalSpy done(job, &SimpleFileJob::finishedSignal);
        job->startRequest("GET");
        QVERIFY(done.wait());
        QCOMPARE(waitForLog(_server, 1).size(), 1);
    }

    // Covers three ways to reach another server: a redirect, a direct request through the account
    // and an icon job. None of them may carry the account's Authorization header there.
    void testNoCredentialsForOtherOrigins()
    {
        CorvathTestServer other;
        const QUrl otherBase = other.start();
        QVERIFY(otherBase.isValid());
        // The second server knows the same user, so its log would show the header of an ordinary
        // login if one were sent.
        other.addUser(User, Password);

        _server.injectFault(
            redirectFault("GET", QStringLiteral("/a\\.txt$"), 302, other.davUrl(User).toString().toUtf8() + "a.txt"));
        auto job = new SimpleFileJob(_account, QStringLiteral("a.txt"));
        QSignalSpy done(job, &SimpleFileJob::finishedSignal);
        job->startRequest("GET");
        QVERIFY(done.wait());
        // Kept for the loop at the end, which looks for exactly this value in the other server's
        // log.
        const QByteArray ours = waitForLog(_server, 1).first().header("Authorization");
        QVERIFY(ours.startsWith("Basic "));
        QVERIFY(!waitForLog(other, 1).isEmpty());
        QCOMPARE(other.requestLog().first().header("Authorization"), QByteArray());

        // A direct request to another host, as for an icon or a direct download.
        QVERIFY(waitFor(_account->sendRequest("GET", otherBase.resolved(QUrl("/status.php")))));
        // There is no call to start here: creating the icon job is enough to send its request.
        auto icon = new IconJob(_account, otherBase.resolved(QUrl("/status.php")));
        QSignalSpy iconDone(icon, &IconJob::jobFinished);
        QVERIFY(iconDone.wait());
        // Leaves time for the last request to reach the log before the log is read.
        QTest::qWait(50);
        QCOMPARE(other.requestLog().last().path, QStringLiteral("/status.php"));
        for (const LoggedRequest &r : other.requestLog())
            QVERIFY(r.header("Authorization") != ours);
        // Has to happen before the second server goes out of scope at the end of this function.
        closeConnections(_account);
    }

    void testTimeout()
    {
        // The three times belong together: the server answers after 3000 ms, the job gives up
        // after 200 ms and the spy waits 2500 ms. A signal within that wait can't stem from a
        // normal answer.
        _server.setDelay(3000);
        auto job = new SimpleFileJob(_account, QStringLiteral("a.txt"));
        QPointer<SimpleFileJob> guard(job);
        QSignalSpy done(job, &SimpleFileJob::finishedSignal);
        job->setTimeout(200);
        job->startRequest("GET");
        job->setTimeout(200);
        QVERIFY(done.wait(2500));
        QVERIFY(job->timedOut());
        // The reply merely knows that it was cancelled, as the next check shows. The job has to
        // remember the timeout to give the user the real reason.
        QCOMPARE(job->errorString(), QStringLiteral("Connection timed out"));
        QCOMPARE(done.first().first().value<QNetworkReply *>()->error(), QNetworkReply::OperationCanceledError);
        _server.setDelay(0);
    }

    void testDefaultTimeout()
    {
        auto job = new SimpleFileJob(_account, QStringLiteral("a.txt"));
        // httpTimeout is in seconds and the job's timeout in milliseconds. Without a positive
        // setting 300 seconds apply, which is 300,000 ms.
        const int expected = (AbstractNetworkJob::httpTimeout > 0 ? AbstractNetworkJob::httpTimeout : 300) * 1000;
        QCOMPARE(job->timeoutMsec(), expected);
        QVERIFY(AbstractNetworkJob::enableTimeout);
        // This job was never started, so it will not finish and has to be deleted by hand.
        delete job;
    }

    void testErrorStrings_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("exception");
        QTest::newRow("message") << QByteArray(
            "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" "
            "xmlns:s=\"http://sabredav.org/ns\"><s:exception>E</s:exception><s:message>Quota</s:message></d:error>")
                                 << "Quota"
                                 << "E";
        // An empty message gives way to the exception name. The prefix s is bound to "x" here, so
        // the lookup must not depend on the usual namespace of these elements.
        QTest::newRow("empty message") << QByteArray(
            "<d:error xmlns:d=\"DAV:\"><s:message xmlns:s=\"x\"></s:message><s:exception "
            "xmlns:s=\"x\">Ex</s:exception></d:error>")
                                       << "Ex"
                                       << "Ex";
        // A message element counts only inside an error document, so an HTML page gives no text
        // even though it has one.
        QTest::newRow("other root") << QByteArray("<html><message>no</message></html>") << ""
                                    << "";
        QTest::newRow("not xml") << QByteArray("oops") << ""
                                 << "";
    }

    void testErrorStrings()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(QString, exception);
        QCOMPARE(extractErrorMessage(body), message);
        QCOMPARE(extractException(body), exception);
        // The server's message is put in brackets behind the caller's text, as in "Failed
        // (Quota)". Without a message the caller's text stays as it is.
        QCOMPARE(errorMessage(QStringLiteral("Failed"), body),
            message.isEmpty() ? QStringLiteral("Failed") : QStringLiteral("Failed (%1)").arg(message));
    }

    // The error text comes from a response header, and errorStringParsingBody must return it
    // without an error document in the body.
    void testServerErrorHeaderWins()
    {
        TestServer::Fault fault;
        fault.method = "GET";
        fault.pathPattern = QStringLiteral("/a\\.txt$");
        fault.status = 403;
        fault.headers = { { "PL-ErrorString", "Sharing is disabled" } };
        _server.injectFault(fault);
        auto job = new SimpleFileJob(_account, QStringLiteral("a.txt"));
        QString fromBody;
        // Asks while the signal is being delivered, when the reply can still be read. It is
        // connected before the spy, so the text is filled in by the time the wait returns.
        connect(job, &SimpleFileJob::finishedSignal, this, [&] { fromBody = job->errorStringParsingBody(); });
        QSignalSpy error(job, &AbstractNetworkJob::networkError);
        QSignalSpy done(job, &SimpleFileJob::finishedSignal);
        job->startRequest("GET");
        QVERIFY(done.wait());
        QCOMPARE(error.count(), 1);
        QCOMPARE(fromBody, QStringLiteral("Sharing is disabled"));
    }

    // Status 0 means that no fault is injected and the server's own answer is used. The code to
    // expect is the one in the envelope when there is one, and the HTTP status otherwise.
    void testJsonApiJob_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expectedCode");
        QTest::addColumn<bool>("hasDocument");
        QTest::newRow("real capabilities") << 0 << QByteArray() << 200 << true;
        QTest::newRow("v1 success") << 200 << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":100}}}") << 100 << true;
        QTest::newRow("space before number")
            << 200 << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\": 100}}}") << 100 << true;
        QTest::newRow("pretty printed")
            << 200 << QByteArray("{\n  \"ocs\" : {\n    \"meta\" : {\n      \"statuscode\" :\t200\n    }\n  }\n}")
            << 200 << true;
        // The first statuscode in the text is 100, but the one under meta is 997. Taking the first
        // match would report the failure as a success.
        QTest::newRow("status code named in the data, not the envelope")
            << 200 << QByteArray("{\"ocs\":{\"data\":{\"statuscode\":100},\"meta\":{\"statuscode\":997}}}") << 997
            << true;
        // The reply is XML although JSON was asked for. The code is still read from it, but there
        // is no JSON document to pass on.
        QTest::newRow("xml envelope")
            << 200 << QByteArray("<?xml version=\"1.0\"?><ocs><meta><statuscode>997</statuscode></meta></ocs>") << 997
            << false;
        QTest::newRow("not found") << 404 << QByteArray("{}") << 404 << false;
    }

    void testJsonApiJob()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, expectedCode);
        QFETCH(bool, hasDocument);

        if (status) {
            TestServer::Fault fault;
            // No method is set, and the fault applies to the GET of this job all the same.
            fault.pathPattern = QStringLiteral("capabilities$");
            fault.status = status;
            fault.body = body;
            _server.injectFault(fault);
        }
        auto job = new JsonApiJob(_account, QStringLiteral("/ocs/v2.php/cloud/capabilities"));
        QSignalSpy received(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(received.wait());
        // The signal comes exactly once, for failures too, so a caller can rely on it to end its
        // wait.
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.first().at(1).toInt(), expectedCode);
        QCOMPARE(!received.first().at(0).value<QJsonDocument>().isNull(), hasDocument);

        const LoggedRequest r = waitForLog(_server, 1).last();
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.path, QStringLiteral("/ocs/v2.php/cloud/capabilities"));
        // The test asked for the bare path; the job itself adds the format.
        QCOMPARE(r.query, QByteArray("format=json"));
        QCOMPARE(r.header("OCS-APIREQUEST"), QByteArray("true"));
    }

    // The value looks like markup and must arrive as text: <b>&</b> becomes
    // &lt;b&gt;&amp;&lt;/b&gt;. The body is compared byte for byte, so even the space before the
    // closing bracket counts.
    void testProppatchEscapesValues()
    {
        auto job = new ProppatchJob(_account, QStringLiteral("a.txt"));
        job->setProperties({ { QByteArray(DavNamespace::Cv) + ":note", "<b>&</b>" } });
        QSignalSpy ok(job, &ProppatchJob::success);
        QSignalSpy failed(job, &ProppatchJob::finishedWithError);
        job->start();
        // Either ending will do, as long as there is exactly one: the test is about the body that
        // was sent, not about the server's verdict.
        QTRY_VERIFY(ok.count() + failed.count() == 1);
        const QByteArray sent = waitForLog(_server, 1).last().body;
        QVERIFY2(
            sent.contains("<note xmlns=\"http://corvath.org/ns\" >&lt;b&gt;&amp;&lt;/b&gt;</note>"), sent.constData());
    }

    void testRequestEtag_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("etag");
        // -1: the answer named no type, 0: a file, 1: a folder
        QTest::addColumn<int>("type");
        // An empty body means the server's real answer. The ETag is read while the table is
        // filled, after initTestCase has stored the file.
        QTest::newRow("server") << QByteArray() << true << _server.fileInfo(User, QStringLiteral("a.txt"))->etag << 0;
        // The weakness mark, the quotes and the -gzip ending are all taken off, so W/"e1-gzip"
        // comes out as e1.
        QTest::newRow("weak and quoted") << QByteArray(
            "<d:multistatus "
            "xmlns:d=\"DAV:\"><d:response><d:propstat><d:prop><d:getetag>W/\"e1-gzip\"</d:getetag></d:prop></"
            "d:propstat></d:response></d:multistatus>")
                                         << true << QByteArray("e1") << -1;
        // A folder now stands where the file was: the ETag alone can't tell.
        QTest::newRow("folder") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:propstat><d:prop>"
                                              "<d:getetag>\"e2\"</d:getetag><d:resourcetype><d:collection/>"
                                              "</d:resourcetype></d:prop></d:propstat></d:response></d:multistatus>")
                                << true << QByteArray("e2") << 1;
        QTest::newRow("malformed") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:getetag>") << false
                                   << QByteArray() << -1;
        // Well-formed XML without an ETag is a failure too, so the caller does not take an empty
        // tag for a real one.
        QTest::newRow("without etag") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"></d:multistatus>") << false
                                      << QByteArray() << -1;
    }

    void testRequestEtag()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QByteArray, etag);
        QFETCH(int, type);
        if (!body.isEmpty()) {
            TestServer::Fault fault;
            fault.method = "PROPFIND";
            fault.pathPattern = QStringLiteral("/a\\.txt$");
            fault.status = 207;
            fault.body = body;
            fault.headers = { { "Content-Type", "application/xml; charset=utf-8" } };
            _server.injectFault(fault);
        }
        auto job = new RequestEtagJob(_account, QStringLiteral("a.txt"));
        std::optional<HttpResult<QByteArray>> result;
        // This signal comes for success and failure alike, so the test can wait on it in every
        // row. etagRetrieved is sent on success alone.
        connect(job, &RequestEtagJob::finishedWithResult, this, [&](const HttpResult<QByteArray> &r) { result = r; });
        QSignalSpy retrieved(job, &RequestEtagJob::etagRetrieved);
        job->start();
        QTRY_VERIFY(result.has_value());
        QCOMPARE(bool(*result), ok);
        QCOMPARE(retrieved.count(), ok ? 1 : 0);
        if (ok) {
            QCOMPARE(result->get(), etag);
            // The type column splits into two answers: -1 gives false for both, 0 a known type
            // that is no folder, and 1 a folder.
            QCOMPARE(job->hasResourceType(), type >= 0);
            QCOMPARE(job->isCollection(), type == 1);
        }
    }

    // Without the server's own privatelink property the URL is built from the file id. The id
    // passed in is 999 on purpose, so the first link can only be right if the looked-up id was
    // used.
    void testPropfindAndPrivateLink()
    {
        const auto info = _server.fileInfo(User, QStringLiteral("a.txt"));
        QString link;
        QObject target;
        fetchPrivateLinkUrl(_account, QStringLiteral("a.txt"), "999", &target, [&](const QString &url) { link = url; });
        QTRY_VERIFY(!link.isEmpty());
        QCOMPARE(link, _base.toString() + "/f/" + QString::number(info->fileId));

        const QByteArray sent = waitForLog(_server, 1).last().body;
        // The property must declare its namespace on itself and not through a prefix on the root.
        QVERIFY(sent.contains("<fileid xmlns=\"http://pellion.org/ns\" />"));
        QVERIFY(!sent.contains("xmlns:pl"));
        QCOMPARE(_server.requestLog().last().header("Depth"), QByteArray("0"));

        // A failed lookup falls back to the older link of the given id.
        link.clear();
        // The lookup now fails, so the id given by the caller is used with the older form of the
        // link.
        _server.injectFault("PROPFIND", QStringLiteral("/a\\.txt$"), 500);
        fetchPrivateLinkUrl(_account, QStringLiteral("a.txt"), "999", &target, [&](const QString &url) { link = url; });
        QTRY_VERIFY(!link.isEmpty());
        QCOMPARE(link, _base.toString() + "/index.php/f/999");
    }

    // Extra headers given to the jobs must reach the server next to those the jobs add themselves.
    // The folder name has a space, which the request has to encode and the server to decode.
    void testMkColAndDeleteHeaders()
    {
        auto mkcol = new MkColJob(_account, QStringLiteral("New Folder"), { { "X-B", "2" }, { "X-A", "1" } });
        QSignalSpy made(mkcol, &MkColJob::finishedWithoutError);
        mkcol->start();
        QVERIFY(made.wait());
        QVERIFY(_server.exists(User, QStringLiteral("New Folder")));
        QCOMPARE(waitForLog(_server, 1).last().header("X-A"), QByteArray("1"));

        auto del = new DeleteJob(_account, QStringLiteral("New Folder"), { { "X-C", "3" } });
        // Sends the header checked below. The server obeys it, so the folder must be gone and must
        // not turn up in the trash either.
        del->setSkipTrashbin(true);
        del->setE2eToken("token");
        QSignalSpy deleted(del, &SimpleFileJob::finishedSignal);
        del->start();
        QVERIFY(deleted.wait());
        const LoggedRequest r = waitForLog(_server, 2).last();
        QCOMPARE(r.method, QByteArray("DELETE"));
        QCOMPARE(r.header("X-CV-Skip-Trashbin"), QByteArray("true"));
        QCOMPARE(r.header("e2e-token"), QByteArray("token"));
        QCOMPARE(r.header("X-C"), QByteArray("3"));
        QVERIFY(!_server.exists(User, QStringLiteral("New Folder")));
        QVERIFY(!_server.trash(User).join(QLatin1Char('|')).contains(QLatin1String("New Folder")));
    }

    // Replacing the network manager must not lose the session. The cookie jar, the proxy and the
    // path of the cookie file have to carry over, both on a reset and when new credentials are
    // set.
    void testCookiesAndProxyAcrossReset()
    {
        auto jar = qobject_cast<CookieJar *>(_account->networkAccessManager()->cookieJar());
        QVERIFY(jar);
        QNetworkCookie cookie("session", "s1");
        cookie.setDomain(_base.host());
        cookie.setPath(QStringLiteral("/"));
        QVERIFY(jar->insertCookie(cookie));
        const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example.com"), 3128);
        _account->networkAccessManager()->setProxy(proxy);
        const QString jarPath = _account->cookieJarPath();

        // The guarded pointer becomes null when the old manager is deleted, which the check
        // further down waits for.
        QPointer<QNetworkAccessManager> oldManager = _account->networkAccessManager();
        _account->resetNetworkAccessManager();
        QVERIFY(_account->networkAccessManager() != oldManager);
        // A network manager owns its cookie jar and would take it along when deleted. The jar has
        // to be handed to the new manager, and this must be the same object, not a copy.
        QCOMPARE(_account->networkAccessManager()->cookieJar(), jar);
        QCOMPARE(_account->networkAccessManager()->proxy(), proxy);
        QCOMPARE(_account->cookieJarPath(), jarPath);
        QTRY_VERIFY(!oldManager); // deleted once nothing holds it
        QCOMPARE(jar->cookiesForUrl(_base).size(), 1); // the jar survived the old manager

        _account->setCredentials(new Test::BasicTestCredentials(User, Password));
        QCOMPARE(_account->networkAccessManager()->cookieJar(), jar);
        QCOMPARE(_account->networkAccessManager()->proxy(), proxy);

        // The proxy set above is a made-up host, so it has to go before a request can reach the
        // test server.
        _account->networkAccessManager()->setProxy(QNetworkProxy::NoProxy);
        QVERIFY(waitFor(_account->sendRequest("GET", Account::appendEncodedPath(_account->davUrl(), "a.txt"))));
        QCOMPARE(waitForLog(_server, 1).last().header("Cookie"), QByteArray("session=s1"));

        _account->clearCookieJar();
        QVERIFY(jar->cookiesForUrl(_base).isEmpty());
    }

    // Of the three cookies just "keep" may come back: "drop" has no expiry date and so ends with
    // the session, and "old" expired a day ago.
    void testCookieFile()
    {
        const QString dir = Test::TestEnvironment::makeTempDir();
        // The folder sub is not created here, so save() has to make it.
        const QString path = dir + QStringLiteral("/sub/cookies0.db");
        InspectableCookieJar jar;
        QNetworkCookie persistent("keep", "1");
        persistent.setDomain(QStringLiteral("cloud.example.com"));
        persistent.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(2));
        QNetworkCookie session("drop", "2");
        session.setDomain(QStringLiteral("cloud.example.com"));
        QNetworkCookie expired("old", "3");
        expired.setDomain(QStringLiteral("cloud.example.com"));
        expired.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(-1));
        jar.setAllCookies({ persistent, session, expired });

        QVERIFY(jar.save(path));
        // Cookies can stand for a login, so the file must be readable by its owner alone. Qt
        // reports the owner's rights a second time as those of the current user, hence four flags.
        QCOMPARE(QFile::permissions(path),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);

        InspectableCookieJar restored;
        QVERIFY(restored.restore(path));
        QCOMPARE(restored.allCookies().size(), 1);
        QCOMPARE(restored.allCookies().first().name(), QByteArray("keep"));

        QFile other(path);
        QVERIFY(other.open(QIODevice::WriteOnly));
        // Replaces the file with one that holds two numbers and no cookies. The jar still has
        // "keep" from before, so an empty jar afterwards shows that restore() replaces its content
        // and does not add to it.
        QDataStream(&other) << qint32(22) << qint32(0);
        // Closing writes out the buffered data, which restore() could otherwise miss.
        other.close();
        QVERIFY(restored.restore(path));
        QVERIFY(restored.allCookies().isEmpty());
        QVERIFY(!restored.restore(dir + QStringLiteral("/missing.db")));
    }

    // Follows one account through the decisions about a self-signed certificate: no handler, a
    // refusal, the remembered refusal, an approval. The steps build on each other through the
    // counter and the certificates the account remembers, so their order matters.
    void testTlsErrorsGoThroughTheHandler()
    {
        const QByteArray cert = Test::readFile(QStringLiteral(TLN_TEST_DATA_DIR "/selfsigned.crt"));
        const QByteArray key = Test::readFile(QStringLiteral(TLN_TEST_DATA_DIR "/selfsigned.key"));
        QVERIFY(!cert.isEmpty() && !key.isEmpty());
        CorvathTestServer tls;
        CorvathTestServer::Options options;
        options.tlsCertificatePem = cert;
        options.tlsKeyPem = key;
        const QUrl base = tls.start(options);
        QVERIFY2(base.isValid(), qPrintable(tls.errorString()));
        QCOMPARE(base.scheme(), QStringLiteral("https"));
        tls.addUser(User, Password);

        const QUrl statusUrl = base.resolved(QUrl("/status.php"));
        AccountPtr account = Test::makeAccount(base, User, Password);

        // Without a handler the request fails.
        QNetworkReply *reply = waitFor(account->sendRequest("GET", statusUrl));
        QVERIFY(reply);
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);

        int asked = 0;
        // The first argument is the handler's answer, here a refusal; the second is raised with
        // each question and must outlive the handler's use.
        account->setSslErrorHandler(new Test::CountingSslErrorHandler(false, &asked));
        reply = waitFor(account->sendRequest("GET", statusUrl));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(asked, 1);

        // A refused certificate is not asked about again.
        account->clearQNAMCache();
        reply = waitFor(account->sendRequest("GET", statusUrl));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(asked, 1);

        // Forgets the refusal; otherwise the new handler would never be asked and the approval
        // below could not happen.
        account->resetRejectedCertificates();
        account->setSslErrorHandler(new Test::CountingSslErrorHandler(true, &asked));
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        // Drops the open connections, so that the next request makes a new handshake and meets the
        // certificate again.
        account->clearQNAMCache();
        reply = waitFor(account->sendRequest("GET", statusUrl));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        // The counter runs on from the refusal: one question then, one now.
        QCOMPARE(asked, 2);
        QCOMPARE(account->approvedCerts().size(), 1);
        // An approval has to outlast the session, so the account asks once to be saved.
        QCOMPARE(saved.count(), 1);

        // A redirect from https to plain http is not followed.
        _server.clearRequestLog();
        // The target is the plain http server that the other tests use, so its log shows whether
        // the redirect was followed.
        tls.injectFault(redirectFault(
            "GET", QStringLiteral("/status\\.php$"), 302, _base.resolved(QUrl("/status.php")).toString().toUtf8()));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("HTTPS->HTTP downgrade detected!")));
        reply = waitFor(account->sendRequest("GET", statusUrl));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
        // A request that must not come can't be waited for, so this gives a stray one 50 ms to
        // show up in the log.
        QTest::qWait(50);
        QVERIFY(_server.requestLog().isEmpty());
        closeConnections(account);
    }
};

TLN_TEST_MAIN(TestNetworkJobs)
#include "tst_networkjobs.moc"
