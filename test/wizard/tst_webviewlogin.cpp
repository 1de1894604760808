// The embedded web login against the test server: the server's login page in the wizard, filled
// in through the page's own script, ends on the "cv" address the wizard catches.

#include "../accounts/accounttestsupport.h"
#include "accountmanager.h"
#include "configfile.h"
#include "creds/webflowcredentialsdialog.h"
#include "corvathtestserver.h"
#include "testenvironment.h"
#include "tlsidentity.h"
#include "wizard/pellionsetupwizard.h"
#include "wizard/pellionwizard.h"
#include "wizard/webview.h"
#include "wizard/webviewpage.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <memory>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
// Drives the embedded web login end to end: the wizard checks an address on a local test server,
// shows that server's login page, and a script fills in and submits the form. Two servers, one
// http and one https with a self-signed certificate, start once and serve all the tests, so tests
// clear a server's request log before judging it and cleanup() undoes the rest. Other tests skip
// the wizard and load the login page in a bare view to check certificates, leaving https and new
// windows. Page loads and scripts run asynchronously, so results are awaited with timeouts.
const QString User = QStringLiteral("alice");
// logIn() puts this text between single quotes in a script, so it must hold no quote or backslash.
const QString Password = QStringLiteral("pw-5d02b1");
} // namespace

// Target for the wizard's string-based SLOT() connection, which finds the slot by name and
// signature through the meta object; renaming the slot breaks the connection at run time, not at
// compile time.
class WizardReceiver : public QObject
{
    Q_OBJECT
public:
    // A list rather than the last value, so that a comparison with { 0 } also fails when the
    // wizard reports twice.
    QList<int> results;
public Q_SLOTS:
    void slotPellionWizardDone(int result) { results.append(result); }
};

/// The user trusts the server's certificate when the address is checked.
class TrustAnswer : public AbstractSslErrorHandler
{
public:
    // Returning true accepts the connection, and the certificates appended to certs are what the
    // user approved. Two errors on one certificate append it twice.
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &, QList<QSslCertificate> *certs, AccountPtr) override
    {
        for (const QSslError &error : errors)
            certs->append(error.certificate());
        return true;
    }
};

class TestWebViewLogin : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Address as start() returned it. The tests append "/index.php/login/flow" to its text, so it
    // must not end in a slash.
    QUrl _base;
    CorvathTestServer _tlsServer; ///< https with a self-signed certificate
    QUrl _tlsBase;
    // Parsed from the same PEM text the https server is started with, so it equals the certificate
    // the server presents.
    QSslCertificate _tlsCertificate;

    /// Through the address page to the web login; the login page loaded.
    static PellionWizard *reachWebLogin(WizardReceiver &receiver, const QUrl &base, QWebEngineView **view)
    {
        // Failures come back as nullptr because QVERIFY can only return from a void function; each
        // caller checks the result itself.
        PellionSetupWizard::runWizard(&receiver, SLOT(slotPellionWizardDone(int)));
        PellionWizard *wizard = PellionSetupWizard::running()->wizard();
        // Has to be in place before Next is clicked, since that click starts the address check,
        // which meets the self-signed certificate.
        wizard->account()->setSslErrorHandler(new TrustAnswer);
        wizard->findChild<QPushButton *>(QStringLiteral("loginButton"))->click();
        wizard->findChild<QLineEdit *>(QStringLiteral("leUrl"))->setText(base.toString());
        wizard->button(QWizard::NextButton)->click();
        // The page changes only after the address check has been answered, so events must run
        // while waiting.
        if (!QTest::qWaitFor([wizard] { return wizard->currentId() == PellionWizard::PageWebViewLogin; }, 15000))
            return nullptr;
        *view = wizard->findChild<QWebEngineView *>(QStringLiteral("webEngineView"));
        // The null check comes first because the lambda dereferences *view. The title shows that
        // the login page itself has loaded, which logIn() needs: its script looks up the form's
        // elements by id.
        if (!*view || !QTest::qWaitFor([view] { return (*view)->page()->title() == QLatin1String("Corvath"); }, 30000))
            return nullptr;
        return wizard;
    }

    // Finds the warning among the application's top-level windows, since the view hands out no
    // pointer to it. Hidden ones are passed over, so a closed warning that still exists is not
    // taken for a new one.
    static QMessageBox *securityWarning()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("securityWarning") && widget->isVisible())
                return qobject_cast<QMessageBox *>(widget);
        }
        return nullptr;
    }

    // Only queues the script: runJavaScript() returns before the form is sent, so callers have to
    // wait for the outcome.
    static void logIn(QWebEngineView *view, const QString &password)
    {
        // The two-argument arg() fills both places in one pass, so a "%2" inside the user name
        // would not be replaced by the password.
        view->page()->runJavaScript(QStringLiteral("document.getElementById('user').value = '%1';"
                                                   "document.getElementById('password').value = '%2';"
                                                   "document.getElementById('login').submit();")
                                        .arg(User, password));
    }

private Q_SLOTS:
    // Runs once before all tests. A QVERIFY2 that fails here makes QTest skip every test, so none
    // runs without its server.
    void initTestCase()
    {
        // Set before any wizard exists, so that settings are read and written in a temporary
        // directory.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        // Servers of this version log in through their own page.
        _server.setServerVersion(QStringLiteral("13.0.0"));
        // Both servers know the same user and password, so logIn() works unchanged on either.
        _server.addUser(User, Password, QStringLiteral("Alice A."));

        const TestServer::TlsIdentity identity = TestServer::makeSelfSignedIdentity();
        CorvathTestServer::Options options;
        options.tlsCertificatePem = identity.certificatePem;
        options.tlsKeyPem = identity.keyPem;
        _tlsCertificate = QSslCertificate(identity.certificatePem);
        _tlsBase = _tlsServer.start(options);
        QVERIFY2(_tlsBase.isValid(), qPrintable(_tlsServer.errorString()));
        _tlsServer.setServerVersion(QStringLiteral("13.0.0"));
        _tlsServer.addUser(User, Password, QStringLiteral("Alice A."));
    }

    // QTest calls this after every data row, also after one that failed halfway, so a wizard left
    // open by an early return does not reach the next row.
    void cleanup()
    {
        // Takes back the address loginNamingAnotherServerIsRefused() sets; otherwise the following
        // logins would name the wrong server.
        _server.setLoginFlowServer(QUrl());
        if (PellionSetupWizard *running = PellionSetupWizard::running())
            running->wizard()->close();
        // The wizard may go away only once events have run, and reachWebLogin() must find the new
        // wizard through running(), not the old one.
        QTRY_VERIFY(!PellionSetupWizard::running());
    }

    void loginPageLeadsToTheFolderPage_data()
    {
        QTest::addColumn<bool>("https");
        QTest::newRow("http") << false;
        // The page accepts the self-signed certificate only because the user trusted it before.
        QTest::newRow("https, certificate trusted at the address check") << true;
    }
    void loginPageLeadsToTheFolderPage()
    {
        QFETCH(bool, https);
        // A reference, because the log that is cleared and read must be the server's own.
        CorvathTestServer &server = https ? _tlsServer : _server;
        const QUrl base = https ? _tlsBase : _base;
        WizardReceiver receiver;
        QWebEngineView *view = nullptr;
        PellionWizard *wizard = reachWebLogin(receiver, base, &view);
        QVERIFY(wizard);
        // Drops the requests of the address check and the page load, so the loop below sees only
        // what followed the login.
        server.clearRequestLog();
        logIn(view, Password);
        // The cast is needed because QCOMPARE wants both sides to have the same type, and
        // currentId() is an int.
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PellionWizard::PageAdvancedSetup), 30000);
        QCOMPARE(wizard->account()->url().toString(), base.toString());
        // The check used the new app password, not the one typed into the page.
        bool propfind = false;
        for (const auto &request : server.requestLog()) {
            if (request.method != "PROPFIND")
                continue;
            propfind = true;
            // mid(6) cuts off "Basic " (five letters and a space); the rest decodes to
            // "user:password". With no header the result is empty and the next check fails.
            const QByteArray login = QByteArray::fromBase64(request.header("Authorization").mid(6));
            QVERIFY(login.startsWith(QByteArray(User.toUtf8() + ':')));
            QVERIFY(login != (User + QLatin1Char(':') + Password).toUtf8());
        }
        // Without this the loop would pass even if no PROPFIND had been sent at all.
        QVERIFY(propfind);
        wizard->close();
        // Closing the wizard on the folder page counts as giving up: one result, 0, and no account
        // is added even though the login succeeded.
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
    }

    // The login page wants room: the wizard grows to twice its size, or one and a half times,
    // while that stays inside the screen, is centred, and gets its size back on the way back.
    void wizardGrowsForTheLoginPage_data()
    {
        QTest::addColumn<qreal>("share");
        QTest::addColumn<qreal>("growth");
        // 0.4 of the screen doubled is 0.8, which fits.
        QTest::newRow("twice fits") << 0.4 << 2.0;
        // 0.6 doubled is 1.2 and too large, but 0.6 times 1.5 is 0.9.
        QTest::newRow("one and a half fits") << 0.6 << 1.5;
        // 0.7 times 1.5 is already 1.05, so the size and the position must stay as they are.
        QTest::newRow("nothing fits") << 0.7 << 1.0;
    }
    // Calls the page's initializePage() and cleanupPage() directly, as QWizard does on entering
    // and on going back, so no server is needed.
    void wizardGrowsForTheLoginPage()
    {
        QFETCH(qreal, share);
        QFETCH(qreal, growth);
        WizardReceiver receiver;
        PellionSetupWizard::runWizard(&receiver, SLOT(slotPellionWizardDone(int)));
        PellionWizard *wizard = PellionSetupWizard::running()->wizard();
        // The layout's own minimum could otherwise keep the wizard larger than the share asked for
        // on a small screen.
        wizard->setMinimumSize(1, 1);
        QScreen *screen = QGuiApplication::primaryScreen();
        const QRect area = screen->geometry();
        const QSize original(int(area.width() * share), int(area.height() * share));
        wizard->resize(original);
        // Away from the centre on purpose, so that centring is a visible move and staying put can
        // be told from it.
        wizard->move(area.topLeft() + QPoint(5, 5));
        const QPoint position = wizard->pos();

        WebViewPage *page = wizard->webViewPage();
        page->initializePage();
        if (growth == 1.0) {
            QCOMPARE(wizard->size(), original);
            QCOMPARE(wizard->pos(), position);
        } else {
            // Works from the truncated original: on a width of 801, 0.6 gives 480 and the grown
            // width is 720.
            QCOMPARE(wizard->size(), QSize(int(original.width() * growth), int(original.height() * growth)));
            // pos() plus the centre of rect() is the wizard's centre on the screen. Halving odd
            // sizes can shift it by a pixel on each axis, hence the tolerance of 2.
            QVERIFY((wizard->pos() + wizard->rect().center() - area.center()).manhattanLength() <= 2);
        }
        page->cleanupPage();
        QCOMPARE(wizard->size(), original);
    }

    void certificateOnlyAsTrustedBefore_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("relogin");
        QTest::newRow("trusted at the address check") << true << false;
        QTest::newRow("never trusted: no page, no question") << false << false;
        QTest::newRow("log in again, trusted with the account") << true << true;
        QTest::newRow("log in again, never trusted") << false << true;
    }
    // Loads the https login page in a bare view or in the dialog for logging in again. No user is
    // asked here, so the approved list alone decides whether the page loads.
    void certificateOnlyAsTrustedBefore()
    {
        QFETCH(bool, trusted);
        QFETCH(bool, relogin);
        const QList<QSslCertificate> approved = trusted ? QList<QSslCertificate> { _tlsCertificate } : QList<QSslCertificate> {};
        const QUrl login(_tlsBase.toString() + QStringLiteral("/index.php/login/flow"));
        std::unique_ptr<QWidget> holder;
        AccountPtr account = Account::create();
        if (relogin) {
            // The dialog that asks for the login again takes what the user approved for the account.
            account->setUrl(_tlsBase);
            account->setApprovedCerts(approved);
            auto *dialog = new WebFlowCredentialsDialog(account.data(), false);
            dialog->setLoginUrl(login);
            holder.reset(dialog);
        } else {
            auto *view = new WebView;
            view->setApprovedCertificates(approved);
            holder.reset(view);
        }
        // Both holders contain the engine view under the same object name, so the checks below
        // serve both.
        auto *engine = holder->findChild<QWebEngineView *>(QStringLiteral("webEngineView"));
        QVERIFY(engine);
        // The dialog got its address before this spy exists. No events are run in between, and the
        // load reports its end later through the event loop.
        QSignalSpy finished(engine, &QWebEngineView::loadFinished);
        // The cast holds only in this branch: without relogin the holder was given a WebView.
        if (!relogin)
            static_cast<WebView *>(holder.get())->setUrl(login);
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);
        // The signal's argument tells whether the load succeeded, so a refused certificate shows
        // up as false rather than as a missing signal.
        QCOMPARE(finished.first().first().toBool(), trusted);
        QCOMPARE(engine->page()->title() == QLatin1String("Corvath"), trusted);
    }

    void httpsPageStaysOnHttps()
    {
        WebView view;
        view.setApprovedCertificates({ _tlsCertificate });
        auto *engine = view.findChild<QWebEngineView *>(QStringLiteral("webEngineView"));
        const QUrl login(_tlsBase.toString() + QStringLiteral("/index.php/login/flow"));
        QSignalSpy finished(engine, &QWebEngineView::loadFinished);
        view.setUrl(login);
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);
        // Earlier tests used this server too; after clearing, a single entry would mean that the
        // page had reached plain http.
        _server.clearRequestLog();
        engine->page()->runJavaScript(QStringLiteral("window.location.href = '%1/index.php/login/flow';").arg(_base.toString()));
        QMessageBox *warning = nullptr;
        // The assignment inside the condition keeps the dialog found by the last try for the lines
        // below.
        QTRY_VERIFY_WITH_TIMEOUT((warning = securityWarning()), 30000);
        QCOMPARE(warning->windowTitle(), QStringLiteral("Security warning"));
        warning->accept();
        // Accepting the warning only closes it: the page stays at the https address and the http
        // server has seen no request.
        QCOMPARE(engine->page()->url(), login);
        QVERIFY(_server.requestLog().isEmpty());
    }

    void newWindowsOpenInTheBrowser_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        QTest::newRow("web link") << "https://help.example/guide" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
    }
    void newWindowsOpenInTheBrowser()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        Test::BrowserCatcher browser;
        // File addresses go to the catcher as well. If one were handed on, it would be recorded
        // and fail the test instead of opening a program.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &browser, "open");
        WebView view;
        auto *engine = view.findChild<QWebEngineView *>(QStringLiteral("webEngineView"));
        // Without this the engine blocks window.open() calls that no user click caused, and the
        // script would open nothing.
        engine->page()->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
        QSignalSpy finished(engine, &QWebEngineView::loadFinished);
        view.setUrl(QUrl(_base.toString() + QStringLiteral("/index.php/login/flow")));
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);
        const QUrl before = engine->page()->url();
        // A marker opened after the link shows that the page has handed on both windows.
        engine->page()->runJavaScript(QStringLiteral("window.open('%1'); window.open('https://marker.example/');").arg(link));
        QTRY_VERIFY_WITH_TIMEOUT(browser.opened.contains(QUrl(QStringLiteral("https://marker.example/"))), 30000);
        // Taken down before the comparisons, because a failing QCOMPARE returns at once and the
        // catcher is a local object.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(browser.opened.contains(QUrl(link)), opened);
        // The marker always counts: link and marker make 2, the marker alone makes 1.
        QCOMPARE(browser.opened.size(), opened ? 2 : 1);
        // The new windows must not have moved the login page itself.
        QCOMPARE(engine->page()->url(), before);
    }

    void loginNamingAnotherServerIsRefused_data()
    {
        QTest::addColumn<QString>("server");
        // PORT stands for the server's port, which is known only at run time. Here scheme and port
        // match and only the host's name differs, even though localhost is the same machine.
        QTest::newRow("another host") << "http://localhost:PORT";
        QTest::newRow("another scheme") << "https://127.0.0.1:PORT";
        // Holds no PORT, so the replacement leaves it as it is.
        QTest::newRow("another port") << "http://127.0.0.1:1";
    }
    void loginNamingAnotherServerIsRefused()
    {
        QFETCH(QString, server);
        // replace() changes the string in place, so it works on a copy of the row's value.
        _server.setLoginFlowServer(QUrl(QString(server).replace(QStringLiteral("PORT"), QString::number(_base.port()))));
        WizardReceiver receiver;
        QWebEngineView *view = nullptr;
        PellionWizard *wizard = reachWebLogin(receiver, _base, &view);
        QVERIFY(wizard);
        _server.clearRequestLog();
        logIn(view, Password);
        // A refused login leads back to the address page instead of on to the folder page.
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PellionWizard::PageServerAddress), 30000);
        // Searched in the current page only, so a label of the same name on another page cannot be
        // picked.
        auto *error = wizard->currentPage()->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QTRY_VERIFY(error->isVisible());
        QVERIFY2(error->text().contains(QStringLiteral("not the server you checked")), qPrintable(error->text()));
        // No request after the login may carry credentials: the app password must not be used once
        // the named server differs from the checked one.
        for (const auto &request : _server.requestLog())
            QVERIFY2(request.header("Authorization").isEmpty(), qPrintable(request.path));
        QCOMPARE(wizard->account()->url().toString(), _base.toString());
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
    }
};

// Written out instead of using a macro because the variables and the attribute below must be set
// before QApplication is constructed.
int main(int argc, char *argv[])
{
    TLN::Test::TestEnvironment::setUp();
    // The engine's helper refuses to run as root with its sandbox; this build has no GPU.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // As above, a value already set by the caller wins.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // The web engine needs shared OpenGL contexts, and the attribute has no effect once the
    // application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Created after the application and destroyed before it, and so are the two servers it holds.
    TestWebViewLogin test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webviewlogin.moc"
