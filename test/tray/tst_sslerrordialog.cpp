// The untrusted-certificate question: what it shows, how its buttons follow the tick box, and
// the answer an account gets for requests to an https server with a self-signed certificate.

#include "../accounts/accounttestsupport.h"
#include "corvathtestserver.h"
#include "ssldialogerrorhandler.h"
#include "sslerrordialog.h"
#include "testenvironment.h"
#include "tlsidentity.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace TLN;
using TestServer::CorvathTestServer;

namespace {
// Only the certificate is kept and the private key is dropped, which is enough for tests that
// never open a connection. A test that needs the same certificate twice should hold on to the
// returned object.
QSslCertificate certificate(const QString &host)
{
    return QSslCertificate(TestServer::makeSelfSignedIdentity(host).certificatePem);
}

// Dialogs that are closed but not yet deleted are still top-level widgets, so visibility is
// checked too. The pointers are not owned and are valid only as long as the dialogs live.
QList<SslErrorDialog *> visibleDialogs()
{
    QList<SslErrorDialog *> found;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<SslErrorDialog *>(widget); dialog && dialog->isVisible())
            found.append(dialog);
    }
    return found;
}

/// Answers every certificate question as it shows (ticking the box first to trust), and counts
/// the questions that were open at once.
struct Answerer
{
    bool trust = true;
    // The highest number of dialogs seen visible at a single tick. A value above 1 means that
    // parallel requests each asked for themselves.
    int mostOpen = 0;
    int answered = 0;
    QTimer timer;

    Answerer()
    {
        // Waits until the second request had its chance to ask too, then answers.
        timer.setInterval(50);
        // The lambda uses this object's fields, so the object must stay where it is. The timer is
        // a member and is destroyed with it, which also ends the connection.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const QList<SslErrorDialog *> open = visibleDialogs();
            mostOpen = std::max(mostOpen, int(open.size()));
            // Ticks count only while a dialog is open, because the first test ends the condition
            // early. With 50 ms between ticks, four of them pass and the fifth answers, about a
            // quarter of a second after the dialog shows.
            if (open.isEmpty() || ++ticks < 5)
                return;
            // Starting again from 0 gives a further dialog the same full wait.
            ticks = 0;
            SslErrorDialog *dialog = open.first();
            auto *box = dialog->findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"));
            auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("_dialogButtonBox"));
            // Counted before the click, because click() runs the connected slots before it
            // returns.
            ++answered;
            if (trust) {
                // The box has to come first: OK is disabled until it is ticked, and click() on a
                // disabled button does nothing.
                box->click();
                buttons->button(QDialogButtonBox::Ok)->click();
            } else {
                buttons->button(QDialogButtonBox::Cancel)->click();
            }
        });
        timer.start();
    }
    int ticks = 0;
};
} // namespace

class TestSslErrorDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // "certificates" is the number of different certificates the dialog must list, not the number
    // of errors. In the second row two errors share one certificate, and in the last row the
    // second error has none, so both expect 1.
    void documentListsEachCertificateOnce_data()
    {
        QTest::addColumn<int>("certificates");
        QTest::addColumn<bool>("twiceForTheFirst");
        QTest::addColumn<bool>("withoutCertificate");
        QTest::newRow("one certificate") << 1 << false << false;
        QTest::newRow("two errors of one certificate") << 1 << true << false;
        QTest::newRow("two certificates") << 2 << false << false;
        QTest::newRow("an error without certificate") << 1 << false << true;
    }

    void documentListsEachCertificateOnce()
    {
        QFETCH(int, certificates);
        QFETCH(bool, twiceForTheFirst);
        QFETCH(bool, withoutCertificate);
        AccountPtr account = Test::makeWebFlowAccount(QUrl(QStringLiteral("https://cloud.example.org/corvath")),
            QStringLiteral("0"), QStringLiteral("ann"), QStringLiteral("secret"));
        QList<QSslError> errors;
        for (int i = 0; i < certificates; ++i)
            errors.append(QSslError(QSslError::SelfSignedCertificate, certificate(QStringLiteral("host%1.example.org").arg(i))));
        // The same certificate with a second kind of error must add to the existing block instead
        // of starting a new one.
        if (twiceForTheFirst)
            errors.append(QSslError(QSslError::HostNameMismatch, errors.first().certificate()));
        if (withoutCertificate)
            errors.append(QSslError(QSslError::UnableToGetLocalIssuerCertificate));

        SslErrorDialog dialog(account);
        // False means that at least one certificate is not approved yet and the user has to be
        // asked.
        QVERIFY(!dialog.checkCertificates(errors));
        QCOMPARE(dialog.untrustedCertificates().size(), certificates);
        const QString html = dialog.documentHtml();
        QVERIFY(html.startsWith(QStringLiteral("<html><head><link rel='stylesheet' type='text/css' href='format.css'>")));
        // The heading names the host alone, without the /corvath path of the account's URL.
        QVERIFY(html.contains(QStringLiteral("<h3>Cannot connect securely to <i>cloud.example.org</i>:</h3>")));
        QCOMPARE(html.count(QStringLiteral("<div id=\"cert\">")), certificates);
        // A rule after every certificate, but only when there are several.
        QCOMPARE(html.count(QStringLiteral("<hr/>")), certificates > 1 ? certificates : 0);
        QCOMPARE(html.count(QStringLiteral("<h3>with Certificate host0.example.org</h3>")), 1);
        if (twiceForTheFirst) {
            // Cuts out the text between the first error block's opening tag and the next closing
            // div. Both messages must be inside it, which a second block for the same certificate
            // would not satisfy.
            const QString firstBlock = html.section(QStringLiteral("<div id=\"ca_error\">"), 1, 1).section(QStringLiteral("</div>"), 0, 0);
            QVERIFY(firstBlock.contains(errors.at(0).errorString().toHtmlEscaped()));
            QVERIFY(firstBlock.contains(errors.at(1).errorString().toHtmlEscaped()));
        }
        QCOMPARE(html.contains(QStringLiteral("<h4>Additional errors:</h4>")), withoutCertificate);
        // Made now: no SHA-1 print; no unit in the subject.
        QVERIFY(!html.contains(QStringLiteral("SHA1")));
        QVERIFY(html.contains(QStringLiteral("Fingerprint (SHA-256): <tt>")));
        QVERIFY(html.contains(QStringLiteral("Fingerprint (SHA-512): <tt>")));
        QVERIFY(html.contains(QStringLiteral("Unit: &lt;not specified&gt;")));
        QVERIFY(html.endsWith(QStringLiteral("</div></body></html>")));
    }

    void approvedCertificatesPassWithoutAsking()
    {
        AccountPtr account = Test::makeWebFlowAccount(QUrl(QStringLiteral("https://cloud.example.org")),
            QStringLiteral("0"), QStringLiteral("ann"), QStringLiteral("secret"));
        const QSslCertificate known = certificate(QStringLiteral("cloud.example.org"));
        account->addApprovedCerts({ known });
        SslDialogErrorHandler handler;
        // The list starts with an unrelated certificate to show that the handler empties it.
        // Leftovers would look like certificates the user has just approved.
        QList<QSslCertificate> result { certificate(QStringLiteral("stale.example.org")) };
        QVERIFY(handler.handleErrors({ QSslError(QSslError::SelfSignedCertificate, known) }, {}, &result, account));
        QVERIFY(result.isEmpty());
        // Without errors there is nothing to approve, so the answer is no, and the null result
        // pointer must not be written through.
        QVERIFY(!handler.handleErrors({}, {}, nullptr, account));
    }

    void tickingTheBoxEnablesOk()
    {
        AccountPtr account = Test::makeWebFlowAccount(QUrl(QStringLiteral("https://cloud.example.org")),
            QStringLiteral("0"), QStringLiteral("ann"), QStringLiteral("secret"));
        SslErrorDialog dialog(account);
        // The check comes before the widgets are looked at, so the dialog is in the state a user
        // would meet: the box can be ticked and OK is still off.
        QVERIFY(!dialog.checkCertificates({ QSslError(QSslError::SelfSignedCertificate, certificate(QStringLiteral("a"))) }));
        auto *box = dialog.findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"));
        QPushButton *ok = dialog.findChild<QDialogButtonBox *>(QStringLiteral("_dialogButtonBox"))->button(QDialogButtonBox::Ok);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Untrusted Certificate"));
        QVERIFY(box->isEnabled());
        QVERIFY(!ok->isEnabled());
        box->click();
        QVERIFY(ok->isEnabled());
        QVERIFY(dialog.trustConnection());
        // Unticking must take the consent back: OK is disabled again and trustConnection() turns
        // false.
        box->click();
        QVERIFY(!ok->isEnabled());
        QVERIFY(!dialog.trustConnection());
    }

    void parallelRequestsAskOnce_data()
    {
        QTest::addColumn<bool>("trust");
        QTest::newRow("OK") << true;
        QTest::newRow("Cancel") << false;
    }

    void parallelRequestsAskOnce()
    {
        QFETCH(bool, trust);
        const TestServer::TlsIdentity identity = TestServer::makeSelfSignedIdentity();
        QVERIFY(identity.isValid());
        CorvathTestServer server;
        CorvathTestServer::Options options;
        options.tlsCertificatePem = identity.certificatePem;
        options.tlsKeyPem = identity.keyPem;
        const QUrl base = server.start(options);
        QVERIFY2(base.isValid(), qPrintable(server.errorString()));
        AccountPtr account = Test::makeWebFlowAccount(base, QStringLiteral("0"), QStringLiteral("ann"), QStringLiteral("secret"));
        account->setSslErrorHandler(new SslDialogErrorHandler);
        // The spy is set up before any request goes out, so that a save caused by the first answer
        // is not missed.
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);

        // Must be running before the requests start and stay alive until both have finished,
        // because nothing else answers the dialog.
        Answerer answerer;
        answerer.trust = trust;
        const QUrl status(base.toString() + QStringLiteral("/status.php"));
        QNetworkReply *first = account->sendRawRequest("GET", status, QNetworkRequest(), QByteArray());
        // Sent before control returns to the event loop, so both requests are under way when the
        // certificate error arrives.
        QNetworkReply *second = account->sendRawRequest("GET", status, QNetworkRequest(), QByteArray());
        // The waiting macro keeps processing events, which also lets the answering timer fire.
        QTRY_VERIFY_WITH_TIMEOUT(first->isFinished() && second->isFinished(), 20000);
        QCOMPARE(answerer.answered, 1);
        QCOMPARE(answerer.mostOpen, 1);
        for (QNetworkReply *reply : { first, second }) {
            // One answer decides both replies: after OK neither has an error, and after Cancel
            // both must have one.
            QCOMPARE(reply->error() == QNetworkReply::NoError, trust);
            if (trust)
                QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        }
        QCOMPARE(account->approvedCerts().contains(QSslCertificate(identity.certificatePem)), trust);
        // Trusting must ask for the account to be saved at least once, so that the approval can be
        // kept. Cancel must not ask for it at all.
        QCOMPARE(saved.isEmpty(), !trust);
        // The test deletes the replies itself, while the account and the server they belong to
        // still exist.
        delete first;
        delete second;
    }
};

TLN_TEST_WIDGETS_MAIN(TestSslErrorDialog)
#include "tst_sslerrordialog.moc"
