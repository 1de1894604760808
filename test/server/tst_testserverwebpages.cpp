/*
 * Sends GET requests without credentials to a local server and checks the raw status codes and
 * headers. The server starts once in initTestCase, and get() puts its base URL in front of each
 * path, so a failed start ends the run before any page is asked for. get() waits for the answer
 * and hands the reply to the caller, who owns it.
 */
#include "testenvironment.h"
#include "corvathtestserver.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace TLN::TestServer;

/// The web interface pages: a browser, or a probe that sends no login, is sent from the root
/// to the login page, and neither needs a login.
class TestServerWebPages : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QNetworkAccessManager _nam;
    QUrl _base;

    QNetworkReply *get(const QString &path)
    {
        QNetworkRequest request(QUrl(_base.toString() + path));
        // Followed automatically, the 302 would be replaced by the login page's 200 and the
        // Location header could not be checked.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = _nam.get(request);
        QSignalSpy done(reply, &QNetworkReply::finished);
        // A reply that has already finished sends no second signal, so waiting would use up the
        // full 10 seconds. After a timeout the status attribute is unset and reads as 0, which
        // fails the caller's comparison.
        if (!reply->isFinished())
            done.wait(10000);
        return reply;
    }

private Q_SLOTS:
    void initTestCase()
    {
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
    }

    void rootRedirectsToLoginPage()
    {
        std::unique_ptr<QNetworkReply> root(get(QStringLiteral("/")));
        QCOMPARE(root->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
        QCOMPARE(root->rawHeader("Location"), (_base.toString() + QStringLiteral("/index.php/login")).toUtf8());
        QVERIFY(!root->hasRawHeader("WWW-Authenticate"));

        std::unique_ptr<QNetworkReply> login(get(QStringLiteral("/index.php/login")));
        QCOMPARE(login->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY(login->header(QNetworkRequest::ContentTypeHeader).toString().startsWith(QLatin1String("text/html")));
        QVERIFY(login->readAll().contains("<html>"));
    }

    void otherPathsStillNeedLogin()
    {
        std::unique_ptr<QNetworkReply> reply(get(QStringLiteral("/index.php/apps/files")));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
        QVERIFY(reply->rawHeader("WWW-Authenticate").startsWith("Basic"));
    }
};

TLN_TEST_MAIN(TestServerWebPages)
#include "tst_testserverwebpages.moc"
