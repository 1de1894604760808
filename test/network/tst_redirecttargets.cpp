/*
 * Qt Test cases that make an HTTP client job request a file, have a test server answer with a
 * redirect, and check where the request ends up. The main test is a table of status, verb and
 * target, and each row names the outcome it expects. Proof comes from several sides: the reply's
 * error and text, a file on disk that must keep its bytes, the server's request log, and a second
 * listener that counts what reaches it. The rows share one server, so faults and log are cleared
 * before each. Further cases cover icons, host names resolving to loopback, and requests aimed
 * straight at a local file.
 */
#include "corvathtestserver.h"
#include "iconjob.h"
#include "networkjobs.h"
#include "networktestutil.h"
#include "propagatedownload.h"
#include "testserverlog.h"

#include <QBuffer>
#include <QFile>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::LoggedRequest;

namespace {

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
// Written to the victim file before the request and compared afterwards, so a PUT that reached the
// file would show up as changed bytes.
const QByteArray Original = "what the user had";

/// A web server of its own on another port of this computer, standing in for a service only
/// this computer reaches: it counts the requests that reach it and answers each with a 404.
class OtherTarget : public QObject
{
public:
    OtherTarget()
    {
        // Port 0 lets the system pick a free port, so port() and url() only mean something once
        // this call has succeeded.
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, hence the loop
            // until none is left.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    ++requests;
                    // The empty body length and the close header let the client finish its reply
                    // at once. The 404 also gives a GET that does arrive here an error to report.
                    socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    // Closing this way still sends the pending bytes first, so the answer is not
                    // cut off.
                    socket->disconnectFromHost();
                });
                // The socket belongs to the server object and would otherwise stay until that is
                // destroyed.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(_server.serverPort()).arg(path));
    }
    quint16 port() const { return _server.serverPort(); }
    int requests = 0;

private:
    QTcpServer _server;
};

// Followed means the same verb arrives at the new address. Refused means the job fails with a
// "Refused to" text and the other listener sees nothing. Left means the request may go out, but
// fails for an ordinary reason at its destination.
enum class Outcome { Followed, Refused, Left };

} // namespace

// Lets the enum travel through QVariant, which the typed test column and QFETCH rely on. The macro
// has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Outcome)

/// A hostile server answers requests of the sync with redirects to wherever it likes: only the
/// ones a redirect may take are followed, and every other one fails with a clear error.
class TestRedirectTargets : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    // Holds the files that play the part of local data outside the sync. The directory is deleted
    // together with the test object.
    QTemporaryDir _outside;

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        QVERIFY(_outside.isValid());
    }

    // Five statuses, four verbs and five targets give 100 rows.
    void testRedirect_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("target");
        QTest::addColumn<Outcome>("outcome");

        const QList<int> statuses { 301, 302, 303, 307, 308 };
        const QByteArrayList verbs { "GET", "PUT", "PROPFIND", "MOVE" };
        for (int status : statuses) {
            for (const QByteArray &verb : verbs) {
                // PUT and PROPFIND send a body and MOVE sends a Destination header, so for these
                // three a redirect to another origin must be refused. For GET the same target is
                // expected to be Left.
                const bool carriesData = verb != "GET";
                // Builds tags such as "307 PUT file". QTest copies the name, so the temporary byte
                // array may die at the end of the statement.
                const auto row = [&](const char *name) -> QTestData & {
                    return QTest::newRow(QByteArray(QByteArray::number(status) + ' ' + verb + ' ' + name).constData());
                };
                row("file") << status << verb << "file" << Outcome::Refused;
                row("file, relative to nothing") << status << verb << "file-no-host" << Outcome::Refused;
                row("https other host") << status << verb << "other-host"
                                        << (carriesData ? Outcome::Refused : Outcome::Left);
                row("http loopback other port")
                    << status << verb << "other-port" << (carriesData ? Outcome::Refused : Outcome::Left);
                row("same origin") << status << verb << "same-origin" << Outcome::Followed;
            }
        }
    }

    void testRedirect()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, verb);
        QFETCH(QString, target);
        QFETCH(Outcome, outcome);

        // A fault left from the previous row would redirect this row's a.txt to the wrong place,
        // and old log entries would count towards the two requests awaited below.
        _server.clearFaults();
        _server.clearRequestLog();
        // Both files are stored afresh for each row, since a followed PUT or MOVE in an earlier
        // row may have altered b.txt.
        QVERIFY(_server.putFile(User, QStringLiteral("a.txt"), "served"));
        QVERIFY(_server.putFile(User, QStringLiteral("b.txt"), "served too"));
        AccountPtr account = Test::makeAccount(_base, User, Password);
        OtherTarget other;

        // The row's tag is part of the name, so each row has a victim file of its own.
        const QString victim
            = _outside.filePath(QStringLiteral("victim-%1").arg(QString::fromLatin1(QTest::currentDataTag())));
        QFile::remove(victim);
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(Original);
        }
        const QUrl sameOrigin = Account::appendEncodedPath(account->davUrl(), QStringLiteral("b.txt"));
        QByteArray location;
        if (target == QLatin1String("file"))
            location = QUrl::fromLocalFile(victim).toEncoded();
        else if (target == QLatin1String("file-no-host"))
            location = "file:" + QUrl::toPercentEncoding(victim, "/");
        else if (target == QLatin1String("other-host"))
            location = "https://other-host.invalid/remote.php/dav/files/alice/a.txt";
        else if (target == QLatin1String("other-port"))
            location = other.url(QStringLiteral("latest/meta-data")).toEncoded();
        else
            location = sameOrigin.toEncoded();

        TestServer::Fault fault;
        fault.method = verb;
        // The pattern matches a.txt but not b.txt, so the request that follows a same-origin
        // redirect is not redirected again.
        fault.pathPattern = QStringLiteral("/a\\.txt$");
        fault.status = status;
        fault.body = "moved";
        fault.headers = { { "Location", location } };
        _server.injectFault(fault);

        // The upload reads from this device while the job runs, so it must stay open and in scope
        // until the finished signal has come.
        QBuffer body;
        body.setData("the upload's bytes");
        body.open(QIODevice::ReadOnly);
        QNetworkRequest req;
        if (verb == "MOVE")
            req.setRawHeader(
                "Destination", Account::appendEncodedPath(account->davUrl(), QStringLiteral("c.txt")).toEncoded());
        if (verb == "PROPFIND")
            req.setRawHeader("Depth", "0");
        auto job = new SimpleFileJob(account, QStringLiteral("a.txt"));
        // The spy is attached before the request starts, so the signal cannot be missed.
        QSignalSpy done(job, &SimpleFileJob::finishedSignal);
        const bool withBody = verb == "PUT" || verb == "PROPFIND";
        job->startRequest(verb, Account::appendEncodedPath(account->davUrl(), QStringLiteral("a.txt")), req,
            withBody ? &body : nullptr);
        QVERIFY(done.wait(20000));
        auto *reply = done.first().first().value<QNetworkReply *>();
        QVERIFY(reply);
        const QNetworkReply::NetworkError error = reply->error();
        const QString errorText = reply->errorString();

        // Nothing outside the sync ever changes, whatever was asked.
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), Original);
        }
        // A download kept under a temporary name beside the victim would also be a write outside
        // the sync.
        QVERIFY(!QFileInfo::exists(victim + QLatin1String(".part")));

        switch (outcome) {
        case Outcome::Refused:
            QCOMPARE(other.requests, 0);
            QVERIFY2(error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::InsecureRedirectError,
                qPrintable(errorText));
            // The prefix tells a deliberate refusal from an ordinary failure such as a host that
            // does not resolve.
            QVERIFY2(errorText.startsWith(QLatin1String("Refused to")), qPrintable(errorText));
            break;
        case Outcome::Left:
            // A GET carries nothing of the account to another origin; its credentials stay home.
            QVERIFY(error != QNetworkReply::NoError);
            // Only this target has a listener that can count. Its 404 is the error checked above,
            // while other-host fails on name lookup.
            if (target == QLatin1String("other-port"))
                QCOMPARE(other.requests, 1);
            break;
        case Outcome::Followed: {
            bool reached = false;
            // A followed redirect makes two requests: the first to a.txt, the second to b.txt.
            for (const LoggedRequest &r : Test::waitForLog(_server, 2)) {
                // The verb must survive the redirect: after a 303 to a PUT, a GET of b.txt would
                // not count as followed.
                if (r.method == verb && r.path.endsWith(QLatin1String("/b.txt")))
                    reached = true;
            }
            QVERIFY(reached);
            QCOMPARE(other.requests, 0);
            break;
        }
        }
        account->clearQNAMCache();
    }

    // An icon's redirects are followed by the job itself, through the same check.
    void testIconRedirectToLocalFileIsRefused()
    {
        // The server is shared with testRedirect, whose last fault could still be set.
        _server.clearFaults();
        QVERIFY(_server.putFile(User, QStringLiteral("icon.svg"), "<svg/>"));
        const QString local = _outside.filePath(QStringLiteral("icon-source"));
        {
            QFile file(local);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Gives the file readable content, so a job that did follow the redirect would have
            // something to deliver.
            file.write("local secret");
        }
        TestServer::Fault fault;
        fault.method = "GET";
        fault.pathPattern = QStringLiteral("/icon\\.svg$");
        fault.status = 302;
        fault.headers = { { "Location", QUrl::fromLocalFile(local).toEncoded() } };
        _server.injectFault(fault);
        AccountPtr account = Test::makeAccount(_base, User, Password);
        auto job = new IconJob(account, Account::appendEncodedPath(account->davUrl(), QStringLiteral("icon.svg")));
        QSignalSpy failed(job, &IconJob::error);
        QSignalSpy fetched(job, &IconJob::jobFinished);
        QVERIFY(failed.wait());
        QCOMPARE(failed.first().first().value<QNetworkReply::NetworkError>(), QNetworkReply::ProtocolUnknownError);
        // The success signal must stay silent as well, otherwise the file's content could have
        // been passed on as an icon.
        QVERIFY(fetched.isEmpty());
    }

    // A host name is where its addresses are: a name of the server's choosing that resolves to
    // this computer is refused like the address itself, for a redirect and a direct download.
    void testNameThatLeadsHereIsRefused_data()
    {
        QTest::addColumn<bool>("redirect");
        QTest::newRow("redirected GET") << true;
        QTest::newRow("direct download") << false;
    }

    void testNameThatLeadsHereIsRefused()
    {
        QFETCH(bool, redirect);
        const QString hostName = QHostInfo::localHostName();
        const QList<QHostAddress> named = QHostInfo::fromName(hostName).addresses();
        // Whether the name maps to loopback depends on the machine's own setup, so the test is
        // skipped where it does not. One loopback address among several is enough to go on.
        if (std::none_of(named.cbegin(), named.cend(), [](const QHostAddress &a) { return a.isLoopback(); }))
            QSKIP("this computer's name does not resolve to a loopback address here");
        QHostAddress outward;
        for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
            // Takes the first IPv4 address that is neither loopback nor link-local, as the host
            // the account's server listens on.
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()
                && !address.isLinkLocal()) {
                outward = address;
                break;
            }
        }
        if (outward.isNull())
            QSKIP("this computer has no address but its loopback");

        // The account's server is out on the network, not on this computer.
        CorvathTestServer server;
        CorvathTestServer::Options options;
        options.host = outward.toString();
        const QUrl base = server.start(options);
        QVERIFY2(base.isValid(), qPrintable(server.errorString()));
        server.addUser(User, Password);
        QVERIFY(server.putFile(User, QStringLiteral("a.txt"), "served"));
        AccountPtr account = Test::makeAccount(base, User, Password);
        OtherTarget other;
        // Uses the name instead of a literal address, with the loopback listener's port, so a
        // request let through would raise its counter.
        const QUrl here(QStringLiteral("http://%1:%2/latest/meta-data").arg(hostName).arg(other.port()));

        // Both branches fill these two for the shared checks at the end. Starting from NoError, a
        // branch that never set them would fail there.
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorText;
        if (redirect) {
            TestServer::Fault fault;
            fault.method = "GET";
            fault.pathPattern = QStringLiteral("/a\\.txt$");
            fault.status = 302;
            fault.headers = { { "Location", here.toEncoded() } };
            server.injectFault(fault);
            auto job = new SimpleFileJob(account, QStringLiteral("a.txt"));
            QSignalSpy done(job, &SimpleFileJob::finishedSignal);
            job->startRequest("GET", Account::appendEncodedPath(account->davUrl(), QStringLiteral("a.txt")));
            QVERIFY(done.wait(20000));
            const auto *reply = done.first().first().value<QNetworkReply *>();
            QVERIFY(reply);
            error = reply->error();
            errorText = reply->errorString();
        } else {
            QTemporaryFile file;
            QVERIFY(file.open());
            // No redirect takes place here: the loopback URL is handed to the job as its download
            // address.
            auto job = new GETFileJob(account, here, &file, {}, {}, 0);
            QSignalSpy done(job, &GETFileJob::finishedSignal);
            // Reads the reply while the signal is being delivered. The lambda runs directly in
            // this thread, so both values are set before the wait below returns.
            connect(job, &GETFileJob::finishedSignal, this, [&] {
                error = job->reply()->error();
                errorText = job->reply()->errorString();
            });
            job->start();
            QVERIFY(done.wait(20000));
            // No byte may reach the target file, not even the body of an error page.
            QCOMPARE(file.size(), 0);
        }
        // The same error code is expected for the direct download, although nothing was
        // redirected.
        QCOMPARE(error, QNetworkReply::InsecureRedirectError);
        QVERIFY2(errorText.startsWith(QLatin1String("Refused to")), qPrintable(errorText));
        QCOMPARE(other.requests, 0);
        account->clearQNAMCache();
    }

    void testDirectRequestToLocalFileIsRefused()
    {
        AccountPtr account = Test::makeAccount(_base, User, Password);
        // Unlike the victim in testRedirect, this file is never created beforehand, so its mere
        // existence afterwards would prove that the PUT had written it.
        const QString victim = _outside.filePath(QStringLiteral("direct-victim"));
        auto job = new SimpleNetworkJob(account);
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        QBuffer body;
        body.setData("bytes");
        body.open(QIODevice::ReadOnly);
        job->startRequest("PUT", QUrl::fromLocalFile(victim), QNetworkRequest(), &body);
        QVERIFY(done.wait());
        auto *reply = done.first().first().value<QNetworkReply *>();
        QCOMPARE(reply->error(), QNetworkReply::ProtocolUnknownError);
        QVERIFY(!QFileInfo::exists(victim));
    }
};

// Runs the tests on a core application with an event loop but no GUI. As the test class is
// declared in a .cpp file, its moc output has to be included below.
QTEST_GUILESS_MAIN(TestRedirectTargets)
#include "tst_redirecttargets.moc"
