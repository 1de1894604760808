// The windows that ask for secrets: the password prompt, the client-certificate window and the
// proxy window, driven offscreen.

#include "accounttestsupport.h"
#include "addcertificatedialog.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "creds/httpcredentialsgui.h"
#include "messagecapture.h"
#include "proxyauthdialog.h"
#include "testenvironment.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

/// Password credentials whose keychain read failed, to see the prompt the user gets.
class PromptedCredentials : public HttpCredentialsGui
{
public:
    // _fetchErrorString belongs to the base class, so it is set in the body and not in the
    // initializer list. An empty fetchError stands for a read without error and adds no line to
    // the prompt.
    PromptedCredentials(const QString &user, const QString &fetchError)
        : HttpCredentialsGui(user, QString())
    {
        _fetchErrorString = fetchError;
    }
};

// Searches the whole widget tree, nested labels included, and gives the raw text, so an "&" or
// markup in a label has to be written out in the expected string.
QStringList labelTexts(const QWidget *widget)
{
    QStringList texts;
    for (const QLabel *label : widget->findChildren<QLabel *>())
        texts.append(label->text());
    return texts;
}
} // namespace

// The dialogs are found and operated through their object names and public getters, as no user is
// there to click. Only the password window needs the server, which has to refuse a request before
// the window appears. There is no init() here, so a test that injects a fault also removes it.
class TestCredentialDialogs : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;

private Q_SLOTS:
    void initTestCase()
    {
        // Set before the ConfigFile is built, so that the settings live in a temporary directory.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config;
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        Test::startCapturingMessages();
    }

    // tail is what follows the fixed head that passwordPrompt builds. The rows cover a server that
    // gets the app password hint (30.0.0), one that does not (10.0.0), and the keychain error,
    // which comes after the hint.
    void passwordPrompt_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("fetchError");
        QTest::addColumn<QString>("tail");
        // The link is the account address set in passwordPrompt plus the path of the security
        // settings, so the two addresses have to change together.
        const QString hint = QStringLiteral(
            "<br><a href=\"https://cloud.example.com/index.php/settings/user/security\">Click here</a> to request an "
            "app password from the web interface.<br>");
        // The row passes "locked & gone" and expects "&amp;" here: the error text is escaped
        // before it goes into the rich text prompt.
        const QString keychain
            = QStringLiteral("<br>Reading from keychain failed with error: \"locked &amp; gone\"<br>");
        QTest::newRow("hint") << User << "30.0.0"
                              << "" << hint;
        QTest::newRow("hint, then keychain error") << User << "30.0.0"
                                                   << "locked & gone" << hint + keychain;
        QTest::newRow("old server, no hint") << User << "10.0.0"
                                             << ""
                                             << "";
        // Looks for escaping in the head: "<b>ob" must be shown as "&lt;b&gt;ob" and not turn the
        // text bold. The old version keeps the tail empty.
        QTest::newRow("escaped user") << "<b>ob"
                                      << "10.0.0"
                                      << ""
                                      << "";
    }

    void passwordPrompt()
    {
        QFETCH(QString, user);
        QFETCH(QString, version);
        QFETCH(QString, fetchError);
        QFETCH(QString, tail);
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.com/")));
        account->setServerVersion(version);
        account->setDavUser(user);
        auto creds = new PromptedCredentials(user, fetchError);
        account->setCredentials(creds);
        // One arg() call with three values replaces all the places in a single pass, so a "%1"
        // inside a user name would not be replaced again. User and account name are escaped just
        // as the prompt has to do it.
        const QString head
            = QStringLiteral("Please enter %1 password:<br><br>Username: %2<br>Account: %3<br>")
                  .arg(Theme::instance()->appNameGUI(), user.toHtmlEscaped(), account->displayName().toHtmlEscaped());
        QCOMPARE(creds->dialogPrompt(), head + tail);
    }

    void passwordWindowStoresWhatTheUserTyped()
    {
        AccountPtr account = Account::create();
        account->setUrl(_base);
        // The account is created directly and not by the test helper, so its id is set here
        // through the property.
        account->setProperty("id", QStringLiteral("p1"));
        account->setDavUser(User);
        auto creds = new HttpCredentialsGui(User, QStringLiteral("old"));
        account->setCredentials(creds);
        QSignalSpy asked(creds, &AbstractCredentials::asked);

        // A server that wants a password at its root: the window comes.
        _server.injectFault("GET", QStringLiteral("^/$"), 401, {}, -1);
        // The injected 401 is limited to the root path by the anchors in "^/$"; other requests get
        // their normal answers.
        creds->askFromUser();
        // askFromUser() returns before the window exists, because the server's answer decides
        // whether a password is wanted. The test therefore polls for the dialog.
        QTRY_VERIFY_WITH_TIMEOUT(creds->dialog(), 10000);
        QInputDialog *dialog = creds->dialog();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Enter Password"));
        QCOMPARE(dialog->textEchoMode(), QLineEdit::Password);
        QCOMPARE(dialog->textValue(), creds->previousPassword()); // the refused one, if any
        dialog->setTextValue(Password);
        dialog->accept();
        // No wait is needed: accepting the window stores the password and emits asked() before
        // accept() returns.
        QCOMPARE(asked.size(), 1);
        QCOMPARE(creds->password(), Password);
        QVERIFY(creds->ready());

        // Cancelled: nothing changes.
        creds->askFromUser();
        QTRY_VERIFY_WITH_TIMEOUT(creds->dialog(), 10000);
        creds->dialog()->reject();
        // asked() comes after a cancel too, so it says that the question is over and not that a
        // new password was given. Whoever listens has to look at the credentials.
        QCOMPARE(asked.size(), 2);
        QCOMPARE(creds->password(), Password);
        // A 401 left at the root would also meet the next test that uses this server.
        _server.clearFaults();
    }

    void certificateWindow()
    {
        AddCertificateDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("SSL client certificate authentication"));
        QCOMPARE(dialog.size(), QSize(478, 225));
        // Accepts any kind of modality, as long as the window blocks the one behind it.
        QVERIFY(dialog.isModal() || dialog.windowModality() == Qt::ApplicationModal);
        const QStringList texts = labelTexts(&dialog);
        QVERIFY(texts.contains(QStringLiteral("This server probably requires a SSL client certificate.")));
        QVERIFY(texts.contains(QStringLiteral("Certificate & Key (pkcs12):")));
        QVERIFY(texts.contains(QStringLiteral("Certificate password:")));
        // The bundle is kept in the keychain; the note says so.
        QVERIFY(texts.contains(QStringLiteral(
            "An encrypted pkcs12 bundle is strongly recommended as a copy will be stored in the system keychain.")));
        auto path = dialog.findChild<QLineEdit *>(QStringLiteral("lineEditCertificatePath"));
        auto password = dialog.findChild<QLineEdit *>(QStringLiteral("lineEditPWDCertificate"));
        auto error = dialog.findChild<QLabel *>(QStringLiteral("labelErrorCertif"));
        // findChild() gives null when an object name in the form has changed; this stops the test
        // before the pointers are used.
        QVERIFY(path && password && error);
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QCOMPARE(error->palette().color(QPalette::Active, QPalette::WindowText), QColor(255, 0, 0));

        path->setText(QStringLiteral("/tmp/a.p12"));
        password->setText(QStringLiteral("pw"));
        QCOMPARE(dialog.getCertificatePath(), QStringLiteral("/tmp/a.p12"));
        QCOMPARE(dialog.getCertificatePasswd(), QStringLiteral("pw"));
        // The message and both inputs are filled first, so that the empty fields after reinit()
        // prove that it cleared all three.
        dialog.showErrorMessage(QStringLiteral("Could not load the certificate."));
        QCOMPARE(error->text(), QStringLiteral("Could not load the certificate."));
        dialog.reinit();
        QVERIFY(path->text().isEmpty() && password->text().isEmpty() && error->text().isEmpty());

        // Cancelling the file chooser empties the path.
        path->setText(QStringLiteral("/tmp/a.p12"));
        // Queued before the click, since the click opens a modal chooser and does not return until
        // that is closed. The timer fires in the chooser's own event loop, waits until it is the
        // active modal widget and closes it, which counts as a cancel.
        QTimer::singleShot(0, this, [] {
            QTRY_VERIFY(qobject_cast<QFileDialog *>(QApplication::activeModalWidget()));
            QApplication::activeModalWidget()->close();
        });
        // A native chooser would not be a QFileDialog that activeModalWidget() can find, and the
        // click would block. The attribute stays set for the rest of the process.
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        dialog.findChild<QPushButton *>(QStringLiteral("pushButtonBrowseCertificate"))->click();
        // Can be checked at once, as click() returns after the chooser has gone. The path was
        // "/tmp/a.p12" before, so an empty one comes from the cancel.
        QVERIFY(path->text().isEmpty());
    }

    void proxyWindow()
    {
        ProxyAuthDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Proxy authentication required"));
        QCOMPARE(dialog.size(), QSize(351, 141));
        // The height is fixed by the size policy, while the width may still follow the layout.
        QCOMPARE(dialog.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        QVERIFY(labelTexts(&dialog).contains(QStringLiteral("The proxy server needs a username and password.")));
        auto user = dialog.findChild<QLineEdit *>(QStringLiteral("usernameEdit"));
        auto password = dialog.findChild<QLineEdit *>(QStringLiteral("passwordEdit"));
        QVERIFY(user && password);
        QCOMPARE(password->echoMode(), QLineEdit::Password);

        dialog.showProxyAddress(QStringLiteral("proxy.example.com:3128"));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("proxyAddress"))->text(),
            QStringLiteral("proxy.example.com:3128"));
        user->setText(QStringLiteral("u"));
        password->setText(QStringLiteral("p"));
        QCOMPARE(dialog.userName(), QStringLiteral("u"));
        QCOMPARE(dialog.userPassword(), QStringLiteral("p"));

        dialog.show();
        // hasFocus() is true only in the active window, so without this wait the focus check below
        // could fail for reasons that have nothing to do with clearInput().
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // Moves the focus away from the user name, so that finding it there afterwards is the work
        // of clearInput().
        password->setFocus();
        dialog.clearInput();
        QVERIFY(user->hasFocus());
        QVERIFY(dialog.userName().isEmpty() && dialog.userPassword().isEmpty());
    }
};

// The windows need a QApplication, hence the widgets form of the main macro. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
TLN_TEST_WIDGETS_MAIN(TestCredentialDialogs)
#include "tst_credentialdialogs.moc"
