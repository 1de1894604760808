/*
 * Uploads a file through PUTFileJob, directly or through the network layer, and checks that a
 * caller sees the same result either way. put() runs one upload to its end and gathers what the
 * reply, the job and the server's storage tell into a Seen. The tests shape the exchange from two
 * sides: faults injected into the server decide how it answers or breaks off, and hooks passed to
 * put() act on the upload device before and after the start. Server, user and file are set up once
 * for all tests, while init() clears faults and the request log and makes a new account for each
 * row.
 */
#include "bandwidthmanager.h"
#include "corvathtestserver.h"
#include "directreply.h"
#include "networktestutil.h"
#include "propagateupload.h"
#include "testenvironment.h"
#include "testserverlog.h"
#include "utility.h"

#include <QFile>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include <atomic>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::Fault;

// Lets a Fault be a data column that QFETCH can read back. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(TLN::TestServer::Fault)

namespace {

const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

/// What a caller sees of a finished PUT.
struct Seen
{
    bool direct = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray reason;
    QByteArray body;
    QByteArray etag;
    QByteArray stored;
    // Stays at -1 when no progress with a known total was reported.
    qint64 lastProgress = -1;

    // Leaves out `direct`, which is meant to differ, and `lastProgress`, which the test checks by
    // itself. The ETags belong to two different files, so only their presence is compared.
    bool operator==(const Seen &o) const
    {
        return error == o.error && status == o.status && reason == o.reason && body == o.body
            && etag.isEmpty() == o.etag.isEmpty() && stored == o.stored;
    }
};

// Qt Test finds this overload through the argument's type and prints its text when a QCOMPARE of
// two Seen fails. It frees the result with delete[], which is why qstrdup() makes it. Contents
// appear as sizes only, as they can be megabytes.
char *toString(const Seen &s)
{
    return qstrdup(QStringLiteral("error %1 status %2 %3 body %4 bytes, etag %5, stored %6 bytes, progress %7")
                       .arg(int(s.error))
                       .arg(s.status)
                       .arg(QString::fromLatin1(s.reason))
                       .arg(s.body.size())
                       .arg(s.etag.isEmpty() ? QStringLiteral("none") : QStringLiteral("set"))
                       .arg(s.stored.size())
                       .arg(s.lastProgress)
                       .toLocal8Bit()
                       .constData());
}

} // namespace

class TestDirectReply : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountPtr _account;
    QString _dir;
    QString _file;
    QByteArray _content;

    QUrl target(const QString &name) const { return Utility::concatUrlPath(_server.davUrl(User), name); }

    /// PUTs the file to `name` as a chunk of a large upload would go (`direct`) or as any other
    /// PUT goes, and tells what came back.
    /// `beforeSending` runs before the request starts (the worker may read the device at once),
    /// `whileSending` after.
    Seen put(const QString &name, bool direct, BandwidthManager *bandwidth = nullptr,
        const std::function<void(UploadDevice *)> &whileSending = {},
        const std::function<void(UploadDevice *)> &beforeSending = {})
    {
        // The job takes ownership of the device below, so a plain pointer is kept for the hooks.
        // It is good only as long as the job keeps the device.
        auto device = std::make_unique<UploadDevice>(_file, 0, _content.size(), bandwidth);
        if (!device->open(QIODevice::ReadOnly))
            return {};
        UploadDevice *devicePtr = device.get();
        auto job = new PUTFileJob(_account, target(name), std::move(device), {}, 0);
        job->setDirectUpload(direct);
        Seen seen;
        connect(job, &PUTFileJob::uploadProgress, this, [&](qint64 sent, qint64 total) {
            // Reports without a total are skipped, so they do not overwrite the last real figure.
            if (total > 0)
                seen.lastProgress = sent;
        });
        // Set up before the start, so an early end is not missed.
        QSignalSpy done(job, &PUTFileJob::finishedSignal);
        if (beforeSending)
            beforeSending(devicePtr);
        job->start();
        if (whileSending)
            whileSending(devicePtr);
        // A hook may run the event loop itself, and the job can end in there. The spy then already
        // holds the signal, and waiting for another would run into the timeout. An upload that
        // never ends gives an empty Seen, whose `direct` is false.
        if (done.isEmpty() && !done.wait(20000))
            return {};
        QNetworkReply *reply = job->reply();
        seen.direct = qobject_cast<DirectReply *>(reply) != nullptr;
        seen.error = reply->error();
        seen.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        seen.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
        seen.body = reply->readAll();
        seen.etag = reply->rawHeader("ETag");
        // A refused or broken upload leaves no file, which shows as empty content.
        seen.stored = _server.exists(User, name) ? _server.fileContent(User, name) : QByteArray();
        job->deleteLater();
        return seen;
    }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        _dir = Test::TestEnvironment::makeTempDir(QStringLiteral("direct"));
        _file = _dir + QStringLiteral("/chunk.bin");
        // A little over 3 MiB, so the faults and quotas of 1 MiB used below take effect well
        // inside the body.
        _content = Test::randomBytes(3 * 1024 * 1024 + 17, 5);
        QFile file(_file);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(_content), _content.size());
    }

    void init()
    {
        _server.clearFaults();
        _server.clearRequestLog();
        _account = Test::makeAccount(_base, User, Password);
    }

    // Whatever the server does, a caller sees the same from both ways of sending.
    void testAnswersAsTheNetworkLayer_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("stored") << Fault {};
        Fault conflict;
        conflict.method = "PUT";
        // Matches both layer.bin and direct.bin, so the two uploads meet the same fault.
        conflict.pathPattern = QStringLiteral("\\.bin$");
        conflict.status = 409;
        conflict.body = "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"><s:message "
                        "xmlns:s=\"http://sabredav.org/ns\">Parent missing</s:message></d:error>";
        QTest::newRow("refused with a body") << conflict;
        Fault unavailable = conflict;
        unavailable.status = 503;
        unavailable.body.clear();
        QTest::newRow("server error") << unavailable;
        Fault quota = unavailable;
        quota.status = 507;
        QTest::newRow("insufficient storage") << quota;
    }

    void testAnswersAsTheNetworkLayer()
    {
        QFETCH(Fault, fault);
        _server.injectFault(fault);
        const Seen layer = put(QStringLiteral("layer.bin"), false);
        // The fault is cleared and injected anew, so the second upload finds the server in the
        // same state as the first did.
        _server.clearFaults();
        _server.injectFault(fault);
        const Seen direct = put(QStringLiteral("direct.bin"), true);
        QVERIFY(!layer.direct);
        QVERIFY(direct.direct);
        QCOMPARE(direct, layer);
        // Only the row without a fault has no status set; there the content must be stored and the
        // progress must reach the full size.
        if (fault.status == 0) {
            QVERIFY(direct.stored == _content);
            QCOMPARE(direct.lastProgress, qint64(_content.size()));
            QCOMPARE(layer.lastProgress, qint64(_content.size()));
        }
    }

    void testBrokenConnectionIsReportedNotResent_data()
    {
        QTest::addColumn<Fault>("fault");
        Fault cut;
        cut.method = "PUT";
        cut.pathPattern = QStringLiteral("\\.bin$");
        // The connection breaks after 1 MiB of a body of about 3 MiB.
        cut.cutAfterBytes = 1024 * 1024;
        QTest::newRow("cut off in the body") << cut;
        Fault dropped = cut;
        // -1 turns the cut off, so in this row the server breaks the connection only in place of
        // an answer.
        dropped.cutAfterBytes = -1;
        dropped.dropWithoutAnswer = true;
        QTest::newRow("dropped without an answer") << dropped;
    }

    void testBrokenConnectionIsReportedNotResent()
    {
        // The chunk fails and its upload resumes from the chunks the server holds; sending the
        // whole chunk once more unasked would cost as much and hide the failure.
        QFETCH(Fault, fault);
        _server.injectFault(fault);
        // The length of the row's name makes the file name: "cut off in the body" has 19
        // characters and gives broken-19.bin, the other row gives broken-25.bin. The rows share
        // one server, so a common name could find the other row's file.
        const QString name = QStringLiteral("broken-%1.bin").arg(QString::fromLatin1(QTest::currentDataTag()).size());
        const Seen seen = put(name, true);
        QVERIFY(seen.direct);
        QCOMPARE(seen.error, QNetworkReply::RemoteHostClosedError);
        // No answer head arrived, so there is no status.
        QCOMPARE(seen.status, 0);
        // Checked only for the cut, where the server cannot have the whole body. After a drop
        // without an answer the file's state is left open.
        if (fault.cutAfterBytes >= 0)
            QVERIFY(!_server.exists(User, name));
        // Leaves time for a repeated request to show up in the log before it is counted.
        QTest::qWait(50);
        QCOMPARE(_server.requestLog().size(), 1);
    }

    void testRequestCarriesTheAccountsHeaders()
    {
        QVERIFY(put(QStringLiteral("headers.bin"), true).direct);
        const auto log = Test::waitForLog(_server, 1);
        QCOMPARE(log.size(), 1);
        QCOMPARE(log.first().header("User-Agent"), Utility::userAgentString());
        QVERIFY(log.first().header("Authorization").startsWith("Basic "));
        // 36 characters is the length of a UUID without braces.
        QCOMPARE(log.first().header("X-Request-ID").size(), 36);
        QCOMPARE(log.first().header("Content-Length"), QByteArray::number(_content.size()));
    }

    void testRedirectIsFollowedWithTheWholeBody()
    {
        Fault moved;
        moved.method = "PUT";
        // Matches the first name only, so the redirected request to second.bin is answered
        // normally.
        moved.pathPattern = QStringLiteral("/first\\.bin$");
        // A 307 keeps the method and the body. By then the device may have been read, so it has to
        // be sent again from its start for second.bin to be whole.
        moved.status = 307;
        moved.body = "moved";
        moved.headers = { { "Location", target(QStringLiteral("second.bin")).toEncoded() } };
        _server.injectFault(moved);
        const Seen seen = put(QStringLiteral("first.bin"), true);
        QCOMPARE(seen.status, 201);
        // put() looked for first.bin, so the stored content is fetched here under the name the
        // redirect led to.
        QVERIFY(_server.fileContent(User, QStringLiteral("second.bin")) == _content);
    }

    void testAbortWhileSending()
    {
        // The server holds the request halfway through its body until the abort.
        Fault held;
        held.method = "PUT";
        held.pathPattern = QStringLiteral("held\\.bin$");
        held.delayMs = 3000;
        // The server stops after 1 MiB for up to 3 seconds, which leaves the abort a request that
        // is surely unfinished.
        held.delayAfterBodyBytes = 1024 * 1024;
        _server.injectFault(held);
        QPointer<QNetworkReply> aborted;
        const Seen seen = put(QStringLiteral("held.bin"), true, nullptr, [&](UploadDevice *device) {
            // Once the job has started, the device's parent is the reply, which gives the hook a
            // way to it.
            aborted = qobject_cast<QNetworkReply *>(device->parent());
            QVERIFY(aborted);
            // The worker may be changing this counter on its own thread, so it is read atomically.
            // A value above 0 shows that the body is on its way when the abort comes.
            QTRY_VERIFY(std::atomic_ref<qint64>(device->_read).load() > 0);
            aborted->abort();
        });
        QVERIFY(seen.direct);
        QCOMPARE(seen.error, QNetworkReply::OperationCanceledError);
        QVERIFY(!_server.exists(User, QStringLiteral("held.bin")));
    }

    void testChokedDeviceWaitsForBandwidth_data()
    {
        QTest::addColumn<bool>("choked");
        QTest::newRow("choked") << true;
        QTest::newRow("out of quota") << false;
    }

    void testChokedDeviceWaitsForBandwidth()
    {
        // A device the bandwidth manager holds back gives nothing, or no more than its quota; the
        // request waits for it and goes on once it is let go.
        QFETCH(bool, choked);
        constexpr qint64 quota = 1024 * 1024;
        const Seen seen = put(
            choked ? QStringLiteral("choked.bin") : QStringLiteral("quota.bin"), true, nullptr,
            [&](UploadDevice *device) {
                // Choked, the device must give nothing at all: after 100 ms the counter is still
                // 0. Only then is it let go, and the upload has to finish from there.
                if (choked) {
                    QTest::qWait(100);
                    QCOMPARE(std::atomic_ref<qint64>(device->_read).load(), qint64(0));
                    device->setChoked(false);
                    return;
                }
                // The worker takes exactly the 1 MiB it was granted and stops. The second look
                // after 100 ms shows that it really waits and was not just passing that value.
                QTRY_COMPARE(std::atomic_ref<qint64>(device->_read).load(), quota);
                QTest::qWait(100);
                QCOMPARE(std::atomic_ref<qint64>(device->_read).load(), quota);
                device->setBandwidthLimited(false);
            },
            [&](UploadDevice *device) {
                // Held back before the request starts: its worker may read at once.
                if (choked) {
                    device->setChoked(true);
                    return;
                }
                device->setBandwidthLimited(true);
                device->giveBandwidthQuota(quota);
            });
        QVERIFY(seen.direct);
        QCOMPARE(seen.status, 201);
        QVERIFY(seen.stored == _content);
    }

    // Over TLS a certificate the account does not know goes to its handler, as with the network
    // layer; the chunk goes only once the handler accepted it.
    void testTlsErrorsGoThroughTheHandler_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("accepted") << true;
        QTest::newRow("refused") << false;
    }

    void testTlsErrorsGoThroughTheHandler()
    {
        QFETCH(bool, accept);
        const QByteArray cert = Test::readFile(QStringLiteral(TLN_TEST_DATA_DIR "/selfsigned.crt"));
        const QByteArray key = Test::readFile(QStringLiteral(TLN_TEST_DATA_DIR "/selfsigned.key"));
        QVERIFY(!cert.isEmpty() && !key.isEmpty());
        CorvathTestServer tls;
        CorvathTestServer::Options options;
        options.tlsCertificatePem = cert;
        options.tlsKeyPem = key;
        const QUrl base = tls.start(options);
        QVERIFY2(base.isValid(), qPrintable(tls.errorString()));
        tls.addUser(User, Password);

        // Indexed by the bool of the loop: 0 holds the network layer's result, 1 the direct one.
        Seen seen[2];
        for (const bool direct : { false, true }) {
            // A new account for each way, so a certificate approved in the first pass does not
            // spare the second its question.
            AccountPtr account = Test::makeAccount(base, User, Password);
            int asked = 0;
            account->setSslErrorHandler(new Test::CountingSslErrorHandler(accept, &asked));
            auto device = std::make_unique<UploadDevice>(_file, 0, _content.size(), nullptr);
            QVERIFY(device->open(QIODevice::ReadOnly));
            const QString name = direct ? QStringLiteral("direct.bin") : QStringLiteral("layer.bin");
            auto job
                = new PUTFileJob(account, Utility::concatUrlPath(tls.davUrl(User), name), std::move(device), {}, 0);
            job->setDirectUpload(direct);
            QSignalSpy done(job, &PUTFileJob::finishedSignal);
            job->start();
            QVERIFY(done.wait(20000));
            QCOMPARE(qobject_cast<DirectReply *>(job->reply()) != nullptr, direct);
            seen[direct].error = job->reply()->error();
            seen[direct].status = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            seen[direct].stored = tls.exists(User, name) ? tls.fileContent(User, name) : QByteArray();
            // Exactly one question: none would mean that the error was passed over, two that the
            // handshake was judged twice.
            QVERIFY2(asked == 1, qPrintable(QStringLiteral("direct %1: asked %2").arg(direct).arg(asked)));
            QCOMPARE(account->approvedCerts().size(), accept ? 1 : 0);
            // Deleted directly and not through the event loop, so the job is gone before the
            // account's cache is cleared.
            delete job;
            account->clearQNAMCache();
        }
        // Reason, body and ETag are not filled in here and compare as equal, so this covers error,
        // status and stored content.
        QCOMPARE(seen[1], seen[0]);
        QCOMPARE(seen[1].error, accept ? QNetworkReply::NoError : QNetworkReply::SslHandshakeFailedError);
        QVERIFY(seen[1].stored == (accept ? _content : QByteArray()));
    }

    void testOnlyPlainPutsGoDirectly()
    {
        QNetworkRequest request(target(QStringLiteral("x.bin")));
        QFile file(_file);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The accepted case comes first; each check after it changes one thing, the operation, the
        // device or the URL, so a refusal can be put down to that.
        QVERIFY(DirectReply::canSend(QNetworkAccessManager::PutOperation, request, &file));
        QVERIFY(!DirectReply::canSend(QNetworkAccessManager::PostOperation, request, &file));
        QVERIFY(!DirectReply::canSend(QNetworkAccessManager::PutOperation, request, nullptr));
        request.setUrl(QUrl(QStringLiteral("ftp://example.org/x.bin")));
        QVERIFY(!DirectReply::canSend(QNetworkAccessManager::PutOperation, request, &file));
    }
};

TLN_TEST_MAIN(TestDirectReply)
#include "tst_directuploadreply.moc"
