// Every answer of the server has an upper bound in memory: a listing, a property, an OCS body,
// whatever the answer's encoding.
#include "corvathtestserver.h"
#include "networkjobs.h"
#include "networktestutil.h"
#include "testenvironment.h"

#include <QSignalSpy>
#include <QTest>

#include <zlib.h>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
// The hrefs in the PROPFIND bodies below spell out this user name, so the two have to change
// together.
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
constexpr qint64 MiB = 1024 * 1024;

/// `data` as a gzip stream.
QByteArray gzipped(const QByteArray &data)
{
    // The braces zero the struct, so zalloc, zfree and opaque are null and zlib falls back to its
    // own allocator; deflateInit2 reads them.
    z_stream stream {};
    // 15 window bits + 16: a gzip frame rather than a bare zlib stream.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound needs the initialised stream and gives the worst-case size, so the single
    // Z_FINISH call below has room for the whole output and no loop is needed.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    // avail_in is an unsigned int; the largest body here, a little over 300 MiB, fits.
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    // An empty array stands for failure; testOcsBody checks for it before injecting the body.
    return result == Z_STREAM_END ? out : QByteArray();
}

/// A JSON answer of about `size` bytes that parses.
QByteArray jsonOfSize(qint64 size)
{
    // The envelope adds 45 bytes, 42 before the filler and 3 after it. The filler needs no JSON
    // escaping, so `size` is its exact length in the answer.
    return "{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":\"" + QByteArray(size, 'j') + "\"}}";
}

// Binds the prefix `d`, which the fragments from response() use without declaring it themselves.
QByteArray multistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:pl=\"http://pellion.org/ns\">" + responses
        + "</d:multistatus>";
}

// Nothing is escaped here: `props` goes in as markup, so text passed in has to be valid XML
// already.
QByteArray response(const QByteArray &href, const QByteArray &props)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}
} // namespace

// Each test injects a prepared answer as a fault whose pattern matches the request path, starts a
// job against the local server and waits for the signal that reports the outcome. The server lives
// as long as the test object, while faults and account are renewed for each row.
class TestReplyBounds : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once, before the first init(), which needs `_base` to build an account.
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        QVERIFY(_server.mkdir(User, QStringLiteral("Docs")));
    }

    void init()
    {
        // Qt Test calls init() before each data row, so a fault injected for one row can't answer
        // the request of the next.
        _server.clearFaults();
        _account = Test::makeAccount(_base, User, Password);
    }

    void cleanup()
    {
        // Has to come before reset(), which leaves `_account` null.
        _account->clearQNAMCache();
        _account.reset();
    }

    // An OCS answer beyond the bound is stopped with a clear error, also when it arrives
    // compressed: what counts is the size once decoded.
    void testOcsBody_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("gzip");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("small") << jsonOfSize(1024) << false << true;
        // With the 45 bytes of envelope the body ends up 55 bytes under the limit, so the row also
        // fails if the bound is applied too early.
        QTest::newRow("just below the bound") << jsonOfSize(AbstractNetworkJob::SmallReplyLimit - 100) << false
                                               << true;
        QTest::newRow("beyond the bound") << jsonOfSize(AbstractNetworkJob::SmallReplyLimit + MiB) << false << false;
        QTest::newRow("compressed, small when decoded") << jsonOfSize(1024) << true << true;
        // A run of one letter deflates to a tiny fraction of its size, so the bytes on the wire
        // stay far below the limit and the decoded size alone can trip it.
        QTest::newRow("compressed, beyond the bound when decoded")
            << jsonOfSize(AbstractNetworkJob::SmallReplyLimit + MiB) << true << false;
        QTest::newRow("gzip bomb") << jsonOfSize(300 * MiB) << true << false;
    }

    void testOcsBody()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, gzip);
        QFETCH(bool, accepted);

        TestServer::Fault fault;
        fault.pathPattern = QStringLiteral("capabilities$");
        fault.status = 200;
        fault.body = gzip ? gzipped(body) : body;
        // Catches a failed gzipped() here, where it would otherwise look like an empty answer from
        // the server.
        QVERIFY(!fault.body.isEmpty());
        fault.headers = { { "Content-Type", "application/json; charset=utf-8" } };
        if (gzip)
            fault.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        // QByteArray is implicitly shared, so this drops one reference and leaves `fault.body`
        // intact, also when it was assigned uncompressed.
        body.clear();
        _server.injectFault(fault);

        auto job = new JsonApiJob(_account, QStringLiteral("/ocs/v2.php/cloud/capabilities"));
        // The spy is attached before start(), so the signal can't be missed.
        QSignalSpy received(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(received.wait(60000));
        // jsonReceived is expected for a refused answer too; the null document is what tells it
        // apart.
        const auto document = received.first().at(0).value<QJsonDocument>();
        if (accepted) {
            QVERIFY(!document.isNull());
            // 100 is the statuscode inside the body, not the HTTP status, which is 200.
            QCOMPARE(received.first().at(1).toInt(), 100);
        } else {
            QVERIFY(document.isNull());
        }
    }

    void testOcsBodyErrorSaysWhy()
    {
        TestServer::Fault fault;
        fault.pathPattern = QStringLiteral("capabilities$");
        fault.status = 200;
        fault.body = jsonOfSize(AbstractNetworkJob::SmallReplyLimit + MiB);
        _server.injectFault(fault);

        auto job = new JsonApiJob(_account, QStringLiteral("/ocs/v2.php/cloud/capabilities"));
        QString error;
        bool tooLarge = false;
        // The job is queried inside the slot and the results are copied out, so the checks after
        // the wait don't depend on the job still existing.
        connect(job, &JsonApiJob::jsonReceived, this, [&, job] {
            error = job->errorString();
            tooLarge = job->replyTooLarge();
        });
        QSignalSpy received(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(received.wait(60000));
        QVERIFY(tooLarge);
        // The text names the limit, so a change of SmallReplyLimit has to be followed here.
        QCOMPARE(error, QStringLiteral("The server's answer is larger than 64 MiB"));
    }

    void testPropfindOfOneResource()
    {
        TestServer::Fault fault;
        fault.method = "PROPFIND";
        fault.pathPattern = QStringLiteral("/Docs$");
        // 207 is the regular status of a PROPFIND answer, so the failure has to come from the size
        // of the body.
        fault.status = 207;
        fault.body = multistatus(response("/remote.php/dav/files/alice/Docs",
            "<d:getetag>" + QByteArray(AbstractNetworkJob::SmallReplyLimit + MiB, 'e') + "</d:getetag>"));
        fault.headers = { { "Content-Type", "application/xml; charset=utf-8" } };
        _server.injectFault(fault);

        auto job = new PropfindJob(_account, QStringLiteral("Docs"));
        job->setProperties({ "getetag" });
        QSignalSpy result(job, &PropfindJob::result);
        QSignalSpy failed(job, &PropfindJob::finishedWithError);
        job->start();
        QVERIFY(failed.wait(60000));
        QCOMPARE(result.count(), 0);
    }

    // A listing is stopped while it arrives: a property beyond its bound, a body beyond what its
    // entries allow, and says so.
    void testListing_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("gzip");
        // An empty text means success for a plain row; for a compressed row it means that the job
        // must fail, with no particular text expected.
        QTest::addColumn<QString>("error");

        const QByteArray root = "/remote.php/dav/files/alice/Docs";
        const QByteArray own = response(root + "/", "<d:resourcetype><d:collection/></d:resourcetype>");
        const QByteArray file = "<d:resourcetype/><d:getetag>\"1\"</d:getetag>";
        QTest::newRow("plain") << multistatus(own + response(root + "/a", file)) << false << QString();
        // 64 MiB in one property exceeds both bounds, and the message about the whole listing is
        // the one expected.
        QTest::newRow("huge property") << multistatus(
            own + response(root + "/a", "<d:getetag>" + QByteArray(64 * MiB, 'e') + "</d:getetag>"))
                                       << false
                                       << QStringLiteral("Server error: the listing of \"Docs\" is larger than 16 MiB");
        // 65 * 1024 is 66560 bytes against a bound of 65536, while the listing stays far below 16
        // MiB, so the property's own bound must trip.
        QTest::newRow("property beyond its bound")
            << multistatus(own + response(root + "/a", "<d:getetag>" + QByteArray(65 * 1024, 'e') + "</d:getetag>"))
            << false << QStringLiteral("Server error: the property \"getetag\" in the listing is larger than 64 KiB");
        // The bulk is whitespace between two entries: no property is large, so the bound on the
        // body has to catch it.
        QTest::newRow("huge listing") << multistatus(own + QByteArray(40 * MiB, '\n') + response(root + "/a", file))
                                      << false
                                      << QStringLiteral("Server error: the listing of \"Docs\" is larger than 16 MiB");
        QTest::newRow("gzip bomb") << multistatus(own + QByteArray(200 * MiB, ' ') + response(root + "/a", file))
                                   << true << QString();
    }

    void testListing()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, gzip);
        QFETCH(QString, error);

        TestServer::Fault fault;
        fault.method = "PROPFIND";
        fault.pathPattern = QStringLiteral("/Docs$");
        fault.status = 207;
        fault.body = gzip ? gzipped(body) : body;
        fault.headers = { { "Content-Type", "application/xml; charset=utf-8" } };
        if (gzip)
            fault.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        // The gzip row leaves `error` empty, so the text alone can't decide whether success is
        // expected.
        const bool accepted = error.isEmpty() && !gzip;
        body.clear();
        _server.injectFault(fault);

        auto job = new LsColJob(_account, QStringLiteral("Docs"));
        job->setProperties({ "resourcetype", "getetag" });
        QString listingError;
        connect(job, &LsColJob::finishedWithError, this, [&, job] { listingError = job->listingError(); });
        QSignalSpy ok(job, &LsColJob::finishedWithoutError);
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        job->start();
        // Waiting for either signal lets a wrong outcome fail at once in the checks below instead
        // of running into the timeout.
        QVERIFY(QTest::qWaitFor([&] { return !ok.isEmpty() || !failed.isEmpty(); }, 60000));
        if (accepted) {
            QCOMPARE(ok.count(), 1);
            return;
        }
        QCOMPARE(failed.count(), 1);
        if (!error.isEmpty())
            QCOMPARE(listingError, error);
    }
};

TLN_TEST_MAIN(TestReplyBounds)
#include "tst_replybounds.moc"
