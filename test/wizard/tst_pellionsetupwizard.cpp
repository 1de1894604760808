// The account set-up wizard, page by page, against the test server: the address check, the
// browser login, the folder page and what ends up registered.

#include "../accounts/accounttestsupport.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "folder.h"
#include "folderman.h"
#include "messagecapture.h"
#include "sysadmincapability.h"
#include "testenvironment.h"
#include "theme.h"
#include "tlsidentity.h"
#include "rawkeychainentry.h"
#include "selectivesyncdialog.h"
#include "creds/abstractcredentials.h"
#include "wizard/pellionconnectionmethoddialog.h"
#include "wizard/pellionadvancedsetuppage.h"
#include "wizard/pellionsetuppage.h"
#include "wizard/pellionsetupwizard.h"
#include "wizard/pellionwizard.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QTreeWidget>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QScopeGuard>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <optional>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::TlsIdentity;

namespace {
const QString User = QStringLiteral("alice");
// A distinctive text, because passwordPage() searches the wizard's log and the captured messages
// for it and a common word could match by chance.
const QString Password = QStringLiteral("pw-7c1e9a");
} // namespace

/// Answers the certificate question as the user would and counts how often it was asked.
class CertificateAnswer : public AbstractSslErrorHandler
{
public:
    // `asked` is not owned. It must stay valid for as long as the handler can be called, so the
    // callers use a member or a variable that lives for the whole case.
    CertificateAnswer(bool trust, int *asked)
        : _trust(trust)
        , _asked(asked)
    {
    }
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &, QList<QSslCertificate> *certs, AccountPtr) override
    {
        // Counted before the answer, so a refused certificate counts as asked too.
        ++*_asked;
        if (_trust) {
            for (const QSslError &error : errors) {
                // Several errors can concern the same certificate, for example when it is
                // self-signed and also names another host. `certs` is the list handed back to the
                // caller and takes each certificate once.
                if (!certs->contains(error.certificate()))
                    certs->append(error.certificate());
            }
        }
        return _trust;
    }

private:
    bool _trust;
    int *_asked;
};

/// Watches for the connection-method question, notes that it came and answers it with the
/// button of that object name.
class ConnectionMethodAnswer : public QObject
{
    Q_OBJECT
public:
    // The question is opened from inside the wizard's own code, so a case cannot click it in
    // sequence. The timer looks for it every 20 ms and also runs in the nested event loop of a
    // modal dialog. Create this object before the step that may bring up the question.
    explicit ConnectionMethodAnswer(const QString &button)
        : _button(button)
    {
        connect(&_timer, &QTimer::timeout, this, [this] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<PellionConnectionMethodDialog *>(widget);
                // A dialog that was answered may exist for a while longer. Skipping hidden ones
                // keeps `asked` at one for one question.
                if (!dialog || !dialog->isVisible())
                    continue;
                ++asked;
                for (QPushButton *b : dialog->findChildren<QPushButton *>())
                    offered.append(b->isVisible() ? b->objectName() : QString());
                // Without the wanted button the dialog is rejected, so that the wizard does not
                // stay blocked behind an open question and the case can fail on its own checks.
                if (auto *b = dialog->findChild<QPushButton *>(_button))
                    b->click();
                else
                    dialog->reject();
            }
        });
        _timer.start(20);
    }
    int asked = 0;
    QStringList offered;

private:
    QString _button;
    QTimer _timer;
};

/// Receives the wizard's end as the application does.
class WizardReceiver : public QObject
{
    Q_OBJECT
public:
    // One entry for each end reported, so a comparison with { 1 } or { 0 } also proves that the
    // wizard ended exactly once. The cases get 1 from a finished wizard and 0 from a closed one.
    QList<int> results;
public Q_SLOTS:
    // Connected by its name as text in startWizard(): a change of name or parameters here is not
    // noticed by the compiler.
    void slotPellionWizardDone(int result) { results.append(result); }
};

// The servers, the FolderMan and the AccountManager are shared by all cases. A case that registers
// an account or a folder has to remove it at its end, because others expect empty lists or take
// first() as their own.
class TestPellionSetupWizard : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    // https with a self-signed certificate, and https that wants a client certificate too
    CorvathTestServer _tlsServer;
    QUrl _tlsBase;
    CorvathTestServer _certServer;
    QUrl _certBase;
    TlsIdentity _clientIdentity;
    std::unique_ptr<FolderMan> _folderMan;

    // Gives null if no set-up wizard is running after the call. The receiver must outlive the
    // wizard, since it gets the result when the wizard ends.
    static PellionWizard *startWizard(WizardReceiver &receiver)
    {
        PellionSetupWizard::runWizard(&receiver, SLOT(slotPellionWizardDone(int)));
        PellionSetupWizard *running = PellionSetupWizard::running();
        return running ? running->wizard() : nullptr;
    }

    /// From the welcome page through a checked address to the page the server's login asks for.
    static bool enterAddress(PellionWizard *wizard, const QString &address)
    {
        // The button moves to the address page during the click, so the page can be checked
        // directly afterwards.
        wizard->findChild<QPushButton *>(QStringLiteral("loginButton"))->click();
        if (wizard->currentId() != PellionWizard::PageServerAddress)
            return false;
        auto *url = wizard->findChild<QLineEdit *>(QStringLiteral("leUrl"));
        url->setText(address);
        wizard->button(QWizard::NextButton)->click();
        // True means that the check has come to an end, not that it succeeded: either the page
        // changed or an error became visible. Callers have to look at currentId() to tell the two
        // apart. False means the address page was not reached or nothing happened within 15
        // seconds.
        return QTest::qWaitFor([wizard] { return wizard->currentId() != PellionWizard::PageServerAddress
                                              || wizard->findChild<QLabel *>(QStringLiteral("errorLabel"))->isVisible(); },
            15000);
    }

    // Looks on the current page alone, as other pages may have a label of the same name. The text
    // of a hidden label is ignored, because it may be left from an earlier try.
    static QString pageError(PellionWizard *wizard)
    {
        const auto *label = wizard->currentPage()->findChild<QLabel *>(QStringLiteral("errorLabel"));
        return label && label->isVisible() ? label->text() : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Has to come before anything that reads the settings, so that the cases work on a
        // temporary configuration and not on that of the person running them.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config;
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
        _server.putFile(User, QStringLiteral("welcome.txt"), "hello");
        _server.putFile(User, QStringLiteral("Photos/p.jpg"), QByteArray(3000, 'p'));
        // selectiveSyncChoice() counts on these two folders: it waits for exactly two children
        // below the root and expects Music as the first.
        _server.putFile(User, QStringLiteral("Music/m.ogg"), QByteArray(5000, 'm'));

        const TlsIdentity serverIdentity = TestServer::makeSelfSignedIdentity();
        const TlsIdentity authority = TestServer::makeCertificateAuthority();
        // Signed by the authority that _certServer is told to accept below, which is what lets a
        // client with this identity in.
        _clientIdentity = TestServer::makeClientIdentity(authority, User);
        QVERIFY(serverIdentity.isValid() && authority.isValid() && _clientIdentity.isValid());
        CorvathTestServer::Options options;
        options.tlsCertificatePem = serverIdentity.certificatePem;
        options.tlsKeyPem = serverIdentity.keyPem;
        _tlsBase = _tlsServer.start(options);
        QVERIFY2(_tlsBase.isValid(), qPrintable(_tlsServer.errorString()));
        // Added after _tlsServer has been started, as just _certServer is meant to ask for a
        // client certificate.
        options.tlsClientCaPem = authority.certificatePem;
        _certBase = _certServer.start(options);
        QVERIFY2(_certBase.isValid(), qPrintable(_certServer.errorString()));
        for (CorvathTestServer *server : { &_tlsServer, &_certServer }) {
            server->addUser(User, Password, QStringLiteral("Alice A."));
            server->putFile(User, QStringLiteral("welcome.txt"), "hello");
        }
        // Created after the configuration directory was set. It lives for all cases, so its
        // folders must be unloaded by the case that adds them.
        _folderMan = std::make_unique<FolderMan>();
        // From here on messages are collected, so that passwordPage() can show that no password
        // got into them.
        Test::startCapturingMessages();
    }

    // A case that stopped early may leave injected answers behind, which would otherwise meet the
    // requests of the next case.
    void init()
    {
        for (CorvathTestServer *server : { &_server, &_tlsServer, &_certServer })
            server->clearFaults();
    }

    void cleanup()
    {
        // A failed case must not leave its wizard to the next one.
        if (PellionSetupWizard *running = PellionSetupWizard::running())
            running->wizard()->close();
        // Closing does not end the wizard at once; startWizard() of the next case must not find
        // the old one still running.
        QTRY_VERIFY(!PellionSetupWizard::running());
    }

    void addressCleanup_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("cleaned");
        const QString dav = QStringLiteral("remote.php/dav/files/alice/");
        QTest::newRow("index.php") << "https://host/index.php" << "https://host/";
        QTest::newRow("slash before index.php stays") << "https://host/sub/index.php" << "https://host/sub/";
        QTest::newRow("dav path") << "https://host/remote.php/dav/files/alice/" << "https://host/";
        QTest::newRow("dav path without slash") << "https://host/remote.php/dav/files/alice" << "https://host/";
        QTest::newRow("plain") << "https://host/cloud" << "https://host/cloud";
        QTest::newRow("index.php only in the middle") << "https://host/index.php/apps" << "https://host/index.php/apps";
        Q_UNUSED(dav);
    }
    void addressCleanup()
    {
        QFETCH(QString, typed);
        QFETCH(QString, cleaned);
        QCOMPARE(PellionSetupPage::cleanedUrl(typed, QStringLiteral("remote.php/dav/files/alice/")), cleaned);
    }

    void sameServer_data()
    {
        QTest::addColumn<QString>("checked");
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<bool>("same");
        QTest::newRow("same") << "https://host/" << "https://host/cloud" << true;
        QTest::newRow("default port written") << "https://host/" << "https://host:443/" << true;
        QTest::newRow("host case") << "https://Host/" << "https://host/" << true;
        QTest::newRow("other host") << "https://host/" << "https://evil/" << false;
        QTest::newRow("down to http") << "https://host/" << "http://host/" << false;
        QTest::newRow("other port") << "http://host:8080/" << "http://host:8081/" << false;
    }
    void sameServer()
    {
        QFETCH(QString, checked);
        QFETCH(QString, candidate);
        QFETCH(bool, same);
        QCOMPARE(PellionSetupWizard::isSameServer(QUrl(checked), QUrl(candidate)), same);
    }

    // Slashes around both parts are trimmed and one is put between them, so "//A/B//" ends in
    // "alice/A/B". For the root "/" nothing is left of the second part, and the result must not
    // end in a slash.
    void remoteFolderPath_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("path");
        QTest::newRow("root") << "/" << "remote.php/dav/files/alice";
        QTest::newRow("sub") << "/Photos/" << "remote.php/dav/files/alice/Photos";
        QTest::newRow("slashes") << "//A/B//" << "remote.php/dav/files/alice/A/B";
    }
    void remoteFolderPath()
    {
        QFETCH(QString, remote);
        QFETCH(QString, path);
        QCOMPARE(PellionSetupWizard::remoteFolderPath(QStringLiteral("/remote.php/dav/files/alice/"), remote), path);
    }

    void invalidAddressStaysOnThePage()
    {
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(wizard);
        // A scheme without a host: the page itself has to refuse it, and enterAddress() returns
        // because the error shows.
        QVERIFY(enterAddress(wizard, QStringLiteral("https://")));
        QCOMPARE(wizard->currentId(), int(PellionWizard::PageServerAddress));
        QVERIFY(pageError(wizard).contains(QStringLiteral("does not seem to be valid")));
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
    }

    void missingServerShowsTheFailure()
    {
        // The pattern is tied to the end of the path but not to its start, so status.php is
        // missing in whatever directory the wizard looks for it.
        _server.injectFault("GET", QStringLiteral("status\\.php$"), 404, {}, -1);
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(enterAddress(wizard, _base.toString()));
        QCOMPARE(wizard->currentId(), int(PellionWizard::PageServerAddress));
        QVERIFY2(pageError(wizard).contains(QStringLiteral("Failed to connect")), qPrintable(pageError(wizard)));
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
    }

    void loginFromAnotherServerIsRefused()
    {
        // The login hands out an address of another host: its credentials must not be tried.
        QUrl other = _base;
        // Another name for the local machine is enough for this case, because servers are compared
        // by name and not by the address the name leads to.
        other.setHost(QStringLiteral("localhost"));
        _server.setLoginFlowServer(other);
        Test::BrowserCatcher browser;
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(enterAddress(wizard, _base.toString() + QStringLiteral("/index.php")));
        QTRY_COMPARE(wizard->currentId(), int(PellionWizard::PageLoginFlow));
        QTRY_VERIFY_WITH_TIMEOUT(!browser.opened.isEmpty(), 15000); // after the login flow's reply
        // Cleared before the grant, so the loop below sees just the requests made after the login
        // came back.
        _server.clearRequestLog();
        QVERIFY(_server.grantLoginFlow(browser.opened.last().toString(), User));
        Q_EMIT wizard->onActivate(); // back from the browser: poll at once
        // The refusal leads back to the address page, where the user can start again with another
        // server.
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PellionWizard::PageServerAddress), 15000);
        QVERIFY(wizard->configurationLog().contains(QStringLiteral("not the server you checked")));
        // cloud/user is the request that would try out the new credentials. Its absence proves
        // that they were turned down before any use.
        for (const auto &request : _server.requestLog())
            QVERIFY2(!request.path.contains(QStringLiteral("cloud/user")), qPrintable(request.path));
        // Set back by hand: init() asks for the faults to be cleared and says nothing of this
        // setting. Later logins need the server's own address.
        _server.setLoginFlowServer(QUrl());
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
    }

    // The whole way for a new user, from login to the first files on disk, and then a second
    // set-up that has to stay away from the folder already in use.
    void loginFlowRegistersAccountAndFolder()
    {
        WizardReceiver receiver;
        const QString local = Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Tolvane");
        PellionWizard *wizard = reachAdvancedPage(receiver, local);
        QVERIFY(wizard);
        // Syncing stays off while the wizard is open, so that no folder starts to run before the
        // set-up is complete.
        QVERIFY(!_folderMan->isSyncEnabled());
        QVERIFY(wizard->button(QWizard::FinishButton)->isEnabled());
        QCOMPARE(wizard->findChild<QLabel *>(QStringLiteral("userNameLabel"))->text(), QStringLiteral("Alice A."));
        // The user's own picture from the server, cut to a circle, replaces the program's icon.
        auto *avatar = wizard->findChild<QLabel *>(QStringLiteral("lServerIcon"));
        // Read anew at each try, because the label gets another pixmap once the picture has
        // arrived. The centre then has the picture's colour, while the corner at (0, 0) lies
        // outside the circle and must be fully transparent.
        const auto avatarImage = [avatar] { return avatar->pixmap().toImage(); };
        QTRY_COMPARE_WITH_TIMEOUT(avatarImage().pixelColor(avatarImage().rect().center()), QColor::fromRgb(TestServer::avatarRgb(User)), 15000);
        QCOMPARE(avatarImage().pixelColor(0, 0).alpha(), 0);
        // Whole files, whatever their size; the default of this build may be virtual files.
        wizard->findChild<QRadioButton *>(QStringLiteral("rSyncEverything"))->click();
        // With the size limit on, a large folder could be left out, and the check for a white list
        // of just "/" would depend on sizes.
        wizard->findChild<QCheckBox *>(QStringLiteral("confCheckBoxSize"))->setChecked(false);
        _server.clearRequestLog();
        wizard->button(QWizard::FinishButton)->click();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results, QList<int>({ 1 }), 15000);

        // The remote root exists, so nothing may be created on the server.
        QCOMPARE(countRequests("MKCOL"), 0);
        AccountState *state = AccountManager::instance()->accounts().first().data();
        QCOMPARE(state->account()->davUser(), User);
        QCOMPARE(_folderMan->map().size(), 1);
        Folder *folder = _folderMan->map().first();
        QCOMPARE(QDir::cleanPath(folder->path()), QDir::cleanPath(local));
        bool ok = false;
        // A white list holding the root "/" stands for everything: no folder waits for the user's
        // consent.
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList() << QStringLiteral("/"));
        QVERIFY(QDir(local).exists());
        // The application turns syncing back on when the wizard is done and checks the new
        // account's connection; the new folder's first sync then brings the server's files down.
        _folderMan->setSyncEnabled(true);
        // The application normally makes this connection. Here the case does it, so that the
        // folder manager hears when the account gets connected; the check that follows brings
        // about that change.
        QObject::connect(state, &AccountState::stateChanged, _folderMan.get(), &FolderMan::slotAccountStateChanged);
        state->checkConnectivity();
        // The file is read again at each try. Until the sync has written it the content differs
        // from the expected one, so the comparison also serves as the wait.
        QTRY_COMPARE_WITH_TIMEOUT(Test::readFile(local + QStringLiteral("/welcome.txt")), QByteArray("hello"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Test::readFile(local + QStringLiteral("/Photos/p.jpg")), QByteArray(3000, 'p'), 30000);

        // A second run may not take the folder the first one syncs for the same user.
        WizardReceiver second;
        PellionWizard *again = reachAdvancedPage(second, local);
        QVERIFY(again);
        // The wizard was given the used folder and must have moved on to another one by itself.
        QVERIFY(QDir::cleanPath(again->localFolder()) != QDir::cleanPath(local));
        // Setting the property does not refresh the page, so updateStatus() has to follow. Without
        // it the button would still show the state for the proposed folder.
        again->setProperty("localFolder", local);
        again->advancedPage()->updateStatus();
        QVERIFY(!again->button(QWizard::FinishButton)->isEnabled());
        again->close();
        QTRY_COMPARE(second.results, QList<int>({ 0 }));

        // The folders go first, since they work with the account that is deleted next.
        _folderMan->unloadAndDeleteAllFolders();
        AccountManager::instance()->deleteAccount(state);
    }

    // For MKCOL, 405 means that the folder exists already, which is as good as having created it.
    // The other codes are real failures and must keep the wizard open. The last column is the
    // number of MKCOL requests the server should have seen.
    void remoteFolderCreation_data()
    {
        QTest::addColumn<int>("mkcolStatus");
        QTest::addColumn<bool>("finishes");
        QTest::addColumn<int>("mkcols");
        QTest::newRow("already exists") << 405 << true << 1;
        QTest::newRow("conflict") << 409 << false << 1;
        // The network layer answers the 401 challenge once, with a placeholder login: the
        // refused credentials are not sent again.
        QTest::newRow("unauthorized") << 401 << false << 2;
    }
    void remoteFolderCreation()
    {
        QFETCH(int, mkcolStatus);
        QFETCH(bool, finishes);
        QFETCH(int, mkcols);
        WizardReceiver receiver;
        PellionWizard *wizard = reachAdvancedPage(
            receiver, Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Tolvane"));
        QVERIFY(wizard);
        // The server says the remote folder is missing and then refuses or accepts its creation.
        _server.injectFault("HEAD", QStringLiteral("^/remote\\.php/dav/files/alice/?$"), 404);
        _server.injectFault("MKCOL", QStringLiteral("^/remote\\.php/dav/files/alice/?$"), mkcolStatus);
        _server.clearRequestLog();
        wizard->button(QWizard::FinishButton)->click();
        if (finishes) {
            QTRY_COMPARE_WITH_TIMEOUT(receiver.results, QList<int>({ 1 }), 15000);
            QCOMPARE(_folderMan->map().size(), 1);
            _folderMan->unloadAndDeleteAllFolders();
            // The branch cleans up for itself, because just this outcome leaves an account and a
            // folder behind.
            AccountManager::instance()->deleteAccount(AccountManager::instance()->accounts().first().data());
        } else {
            // On a failure the page itself shows the reason, the wizard stays there without a
            // result, and no account is registered, so the user can try again.
            QTRY_VERIFY_WITH_TIMEOUT(!pageError(wizard).isEmpty(), 15000);
            QVERIFY2(pageError(wizard).contains(QStringLiteral("creation failed")), qPrintable(pageError(wizard)));
            QCOMPARE(wizard->currentId(), int(PellionWizard::PageAdvancedSetup));
            QVERIFY(receiver.results.isEmpty());
            QVERIFY(AccountManager::instance()->accounts().isEmpty());
        }
        // Valid for both outcomes: a refused creation must not be repeated beyond the expected
        // number.
        QCOMPARE(countRequests("MKCOL"), mkcols);
    }

    // Skipping the folder still counts as a finished set-up with result 1, so the account has to
    // be removed at the end although there is no folder to unload.
    void skipFolderConfigurationRegistersOnlyTheAccount()
    {
        WizardReceiver receiver;
        PellionWizard *wizard = reachAdvancedPage(
            receiver, Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Tolvane"));
        QVERIFY(wizard);
        wizard->button(QWizard::CustomButton1)->click();
        QTRY_COMPARE(receiver.results, QList<int>({ 1 }));
        QVERIFY(_folderMan->map().isEmpty());
        AccountManager::instance()->deleteAccount(AccountManager::instance()->accounts().first().data());
    }

    // Two requests decide about a password: one for the root folder and one for the user. A 404
    // for the root is accepted as long as the user request succeeds; if that fails as well,
    // nothing has proved the login and the page must stay.
    void passwordPage_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("rootMissing");
        QTest::addColumn<bool>("userRequestFails");
        QTest::addColumn<bool>("connects");
        QTest::newRow("right password") << Password << false << false << true;
        QTest::newRow("wrong password") << QStringLiteral("wrong") << false << false << false;
        // A server may answer 404 for its root: the user request alone then proves the login.
        QTest::newRow("404 after a good user request") << Password << true << false << true;
        QTest::newRow("404 after a failed user request") << Password << true << true << false;
    }
    void passwordPage()
    {
        QFETCH(QString, password);
        QFETCH(bool, rootMissing);
        QFETCH(bool, userRequestFails);
        QFETCH(bool, connects);
        // A server without the browser login: its web root wants a Basic login.
        _server.injectFault("GET", QStringLiteral("^/$"), 401, {}, -1);
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(wizard);
        QUrl typed = _base;
        typed.setUserName(User);
        typed.setPassword(password);
        // toString() keeps the password in the address, unlike toDisplayString(), so the wizard
        // sees what a user would have pasted.
        QVERIFY(enterAddress(wizard, typed.toString()));
        QTRY_COMPARE(wizard->currentId(), int(PellionWizard::PagePassword));
        // The typed address gives the fields; the account's address keeps neither.
        QCOMPARE(wizard->findChild<QLineEdit *>(QStringLiteral("leUsername"))->text(), User);
        QCOMPARE(wizard->findChild<QLineEdit *>(QStringLiteral("lePassword"))->text(), password);
        // An address that kept the login would carry the password wherever the address is shown or
        // stored.
        QVERIFY(wizard->account()->url().userInfo().isEmpty());
        // Set after the address check and just before Next, so that the faults meet the requests
        // of the password check.
        if (rootMissing)
            _server.injectFault("PROPFIND", QStringLiteral("^/remote\\.php/dav/files/alice/?$"), 404);
        if (userRequestFails)
            _server.injectFault("GET", QStringLiteral("cloud/user"), 500);
        wizard->button(QWizard::NextButton)->click();
        if (connects) {
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PellionWizard::PageAdvancedSetup), 10000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!pageError(wizard).isEmpty(), 10000);
            QCOMPARE(wizard->currentId(), int(PellionWizard::PagePassword));
        }
        // Checked after success and failure alike, because an error text is the likeliest place
        // for a password to slip into.
        QVERIFY(!wizard->configurationLog().contains(password));
        QVERIFY(!Test::capturedMessages().join(QLatin1Char('\n')).contains(password));
    }

    // The same way as over plain http, with the certificate question in between. It also follows
    // the app password, which has to be in the keychain while the account exists and gone after it
    // is deleted.
    void httpsLoginFlowWithApprovedCertificate()
    {
        WizardReceiver receiver;
        // The counter is a member shared with other cases, so it starts again from zero here.
        _certificateQuestions = 0;
        const QString local = Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Tolvane");
        PellionWizard *wizard = reachAdvancedPage(receiver, local, _tlsBase);
        QVERIFY(wizard);
        QVERIFY(_certificateQuestions > 0);
        wizard->button(QWizard::FinishButton)->click();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results, QList<int>({ 1 }), 15000);

        AccountState *state = AccountManager::instance()->accounts().first().data();
        const AccountPtr account = state->account();
        QCOMPARE(account->url().scheme(), QStringLiteral("https"));
        // The approval has to be kept with the account; otherwise the question would come back at
        // the next connection.
        QVERIFY(!account->approvedCerts().isEmpty());
        // The app password of the login reaches the keychain once the account is registered.
        QVERIFY(keychainHas(keychainEntryOf(account)));
        QCOMPARE(_folderMan->map().size(), 1);
        Folder *folder = _folderMan->map().first();
        QCOMPARE(folder->virtualFilesEnabled(), bestAvailableVfsMode() != Vfs::Off);
        if (bestAvailableVfsMode() == Vfs::WindowsCfApi) {
            // The Cloud Files default: the root is pinned online-only, nothing is downloaded ahead.
            const auto pin = folder->vfs().pinState(QString());
            QVERIFY(pin);
            QCOMPARE(*pin, PinState::OnlineOnly);
        }

        // The name of the entry is made from the account's address, user and id, so it is taken
        // before the account is deleted.
        const QString entry = keychainEntryOf(account);
        _folderMan->unloadAndDeleteAllFolders();
        AccountManager::instance()->deleteAccount(state);
        // Deleting an account must take its password with it.
        QVERIFY(keychainHasNot(entry));
    }

    void plainHttpServerTypedWithoutSchemeIsRetriedOverHttp()
    {
        // "host:port" of a plain-HTTP server is tried over https first; the handshake fails and
        // the user is offered the retry over HTTP, which reaches the server's login.
        ConnectionMethodAnswer answer(QStringLiteral("btnNoTLS"));
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(wizard);
        // Deliberately without a scheme, as typed by hand: the wizard has to choose one.
        const QString typed = _base.host() + QLatin1Char(':') + QString::number(_base.port());
        QVERIFY(enterAddress(wizard, typed));
        // The first wait may end while the secure try has failed and the retry is still running,
        // so the page change is awaited here once more.
        QTRY_VERIFY_WITH_TIMEOUT(wizard->currentId() != PellionWizard::PageServerAddress, 15000);
        QCOMPARE(answer.asked, 1);
        QCOMPARE(wizard->account()->url().scheme(), QStringLiteral("http"));
        // The retry changes the scheme and must keep the port that was typed.
        QCOMPARE(wizard->account()->url().port(), _base.port());
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
    }

    // The server below speaks no protocol to the end: it breaks off a secure try and leaves a
    // plain request open. This holds the wizard in the middle of its second check, the moment this
    // case looks at.
    void retryOverHttpWaitsForItsOwnCheck()
    {
        // The retry over HTTP starts a new check at once. Until that check answers, the page
        // shows no failure of the secure try and keeps Next disabled, so no second check starts.
        QTcpServer server;
        // No port is given, so the system picks a free one; the address typed below reads it back
        // from the server.
        QVERIFY(server.listen(QHostAddress::LocalHost));
        int plainRequests = 0;
        connect(&server, &QTcpServer::newConnection, &server, [&server, &plainRequests] {
            // One signal may stand for several waiting connections, so the loop takes all of them.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket, &plainRequests] {
                    // A secure try starts with a handshake record: a plain reply ends it. Plain
                    // requests get no answer at all.
                    if (socket->peek(1).startsWith('\x16')) {
                        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                        socket->disconnectFromHost();
                    } else if (socket->property("counted").isNull()) {
                        socket->setProperty("counted", true);
                        ++plainRequests;
                    }
                });
            }
        });
        ConnectionMethodAnswer answer(QStringLiteral("btnNoTLS"));
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(wizard);
        // enterAddress() is of no use here: it waits for another page or a visible error, and
        // neither may appear while the plain request stays unanswered.
        wizard->findChild<QPushButton *>(QStringLiteral("loginButton"))->click();
        QCOMPARE(wizard->currentId(), int(PellionWizard::PageServerAddress));
        wizard->findChild<QLineEdit *>(QStringLiteral("leUrl"))
            ->setText(QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()));
        wizard->button(QWizard::NextButton)->click();
        QTRY_COMPARE_WITH_TIMEOUT(answer.asked, 1, 15000);
        // From this point the second check is known to be under way, so the state read below
        // belongs to it and not to the pause before it.
        QTRY_VERIFY_WITH_TIMEOUT(plainRequests > 0, 15000);

        QCOMPARE(wizard->currentId(), int(PellionWizard::PageServerAddress));
        // The field shows the address that is being tried now, so the user can see that it is no
        // longer https.
        QCOMPARE(wizard->findChild<QLineEdit *>(QStringLiteral("leUrl"))->text().left(7), QStringLiteral("http://"));
        QVERIFY(!wizard->currentPage()->isComplete());
        // The page's own state and the button are checked separately, because the user can press
        // just the button.
        QVERIFY(!wizard->button(QWizard::NextButton)->isEnabled());
        QCOMPARE(pageError(wizard), QString());
        QCOMPARE(answer.asked, 1);
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
    }

    // The typed address carries a login on purpose. If the check went on after the refusal, the
    // server's log would show an Authorization header, and the loop below looks for it.
    void rejectedCertificateEndsTheCheck()
    {
        ConnectionMethodAnswer answer(QStringLiteral("btnBack"));
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(wizard);
        int asked = 0;
        wizard->account()->setSslErrorHandler(new CertificateAnswer(false, &asked));
        _tlsServer.clearRequestLog();
        QUrl typed = _tlsBase;
        typed.setUserName(User);
        typed.setPassword(Password);
        QVERIFY(enterAddress(wizard, typed.toString()));
        QCOMPARE(wizard->currentId(), int(PellionWizard::PageServerAddress));
        // The refusal has to be visible on the page, since nothing else tells the user why the
        // set-up did not go on.
        QVERIFY(!pageError(wizard).isEmpty());
        QVERIFY(asked > 0);
        // The retry over HTTP is offered, and declined here: nothing goes on unencrypted.
        QCOMPARE(answer.asked, 1);
        // Declining the retry leaves the account on https.
        QCOMPARE(wizard->account()->url().scheme(), QStringLiteral("https"));
        for (const auto &request : _tlsServer.requestLog())
            QVERIFY2(request.header("Authorization").isEmpty(), qPrintable(request.path));
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
    }

    // In the first row "/old" leads permanently (301) to "/corvath", which leads temporarily (302)
    // to "/elsewhere". The account takes over the permanent step and stops there, because a
    // temporary address may be gone tomorrow. In the second row the permanent step leads from
    // https to http, so the account keeps "/old".
    void redirects_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("accountPath");
        QTest::newRow("301 then 302: only the permanent one") << false << true << "/corvath";
        QTest::newRow("https to http refused") << true << false << "/old";
    }
    void redirects()
    {
        QFETCH(bool, https);
        QFETCH(bool, found);
        QFETCH(QString, accountPath);
        // The faults go to the server under test. In the https row the redirect target lies on the
        // plain server, whose log is cleared here and searched at the end.
        CorvathTestServer &server = https ? _tlsServer : _server;
        const QUrl base = https ? _tlsBase : _base;
        TestServer::Fault permanent;
        permanent.method = "GET";
        permanent.pathPattern = QStringLiteral("^/old/?$");
        permanent.status = 301;
        // The plain server's "/corvath" is a server too: a downgrade would find it there.
        permanent.headers = { { "Location", ((https ? _base : base).toString() + QStringLiteral("/corvath")).toUtf8() } };
        server.injectFault(permanent);
        TestServer::Fault temporary;
        temporary.method = "GET";
        temporary.pathPattern = QStringLiteral("^/corvath/?$");
        temporary.status = 302;
        temporary.headers = { { "Location", (base.toString() + QStringLiteral("/elsewhere")).toUtf8() } };
        server.injectFault(temporary);
        _server.clearRequestLog();

        Test::BrowserCatcher browser;
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(wizard);
        int asked = 0;
        // Set before the address is entered, so the certificate is accepted at once and the https
        // row fails for its redirect and not for its certificate. In the http row the handler is
        // not needed.
        wizard->account()->setSslErrorHandler(new CertificateAnswer(true, &asked));
        QVERIFY(enterAddress(wizard, base.toString() + QStringLiteral("/old")));
        QCOMPARE(wizard->account()->url().scheme(), base.scheme());
        QCOMPARE(wizard->account()->url().path(), accountPath);
        if (found) {
            QVERIFY2(wizard->configurationLog().contains(QStringLiteral("Successfully connected to %1/corvath").arg(base.toString())),
                qPrintable(wizard->configurationLog()));
        } else {
            QCOMPARE(wizard->currentId(), int(PellionWizard::PageServerAddress));
            QVERIFY(!pageError(wizard).isEmpty());
            // Showing an error is not enough: the plain server must not have been asked for the
            // target at all.
            for (const auto &request : _server.requestLog())
                QVERIFY2(!request.path.startsWith(QLatin1String("/corvath")), qPrintable(request.path));
        }
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
    }

    // The bundle is made with one password and opened with the right or a wrong one. A wrong one
    // has to leave the user in the dialog with an explanation and must not store a certificate.
    void clientCertificate_data()
    {
        QTest::addColumn<QByteArray>("typedPassword");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right password") << QByteArray("p12-secret") << true;
        QTest::newRow("wrong password") << QByteArray("guess") << false;
    }
    void clientCertificate()
    {
        QFETCH(QByteArray, typedPassword);
        QFETCH(bool, accepted);
        const QString bundlePath = Test::TestEnvironment::makeTempDir(QStringLiteral("cert")) + QStringLiteral("/alice.p12");
        QVERIFY(Test::writeFile(bundlePath, TestServer::makePkcs12(_clientIdentity, "p12-secret")));

        Test::BrowserCatcher browser;
        // Without a client certificate the server turns the connection away, which brings up the
        // question; this answer picks the way that leads to the certificate dialog.
        ConnectionMethodAnswer answer(QStringLiteral("btnClientSideTLS"));
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(wizard);
        int asked = 0;
        // Accepts the server's self-signed certificate, so the client certificate is the sole
        // thing left that can stop the connection.
        wizard->account()->setSslErrorHandler(new CertificateAnswer(true, &asked));
        QVERIFY(enterAddress(wizard, _certBase.toString()));
        QCOMPARE(wizard->currentId(), int(PellionWizard::PageServerAddress));
        QTRY_COMPARE_WITH_TIMEOUT(answer.asked, 1, 15000);

        // Searched below the wizard, where the dialog exists before it is shown; the visibility is
        // awaited separately.
        auto *dialog = wizard->findChild<QDialog *>(QStringLiteral("AddCertificateDialog"));
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 15000);
        dialog->findChild<QLineEdit *>(QStringLiteral("lineEditCertificatePath"))->setText(bundlePath);
        dialog->findChild<QLineEdit *>(QStringLiteral("lineEditPWDCertificate"))->setText(QString::fromLatin1(typedPassword));
        dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
        if (accepted) {
            // Reaching the login page proves that the check was repeated with the certificate and
            // that the server let it in.
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PellionWizard::PageLoginFlow), 15000);
            QVERIFY(!wizard->_clientSslCertificate.isNull());
        } else {
            QTRY_VERIFY(dialog->isVisible());
            QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("labelErrorCertif"))->text().contains(QStringLiteral("wrong password")));
            QCOMPARE(wizard->currentId(), int(PellionWizard::PageServerAddress));
            QVERIFY(wizard->_clientSslCertificate.isNull());
            // The dialog is still open after the wrong password and has to go before the wizard is
            // closed.
            dialog->reject();
        }
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
    }

    // A user who has not signed the terms is held on an extra page after the login. The wizard
    // leaves it when a check finds them signed.
    void termsOfService()
    {
        _server.setTermsSigned(User, false);
        WizardReceiver receiver;
        // The empty address stands for the plain server; the last argument makes the helper stop
        // at the terms page instead of the folder page.
        PellionWizard *wizard = reachAdvancedPage(receiver,
            Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Tolvane"), {},
            PellionWizard::PageTermsOfService);
        QVERIFY(wizard);
        QVERIFY(wizard->termsOfServicePending());
        auto *status = wizard->currentPage()->findChild<QLabel *>(QStringLiteral("statusLabel"));
        auto *openLink = wizard->currentPage()->findChild<QPushButton *>(QStringLiteral("openLinkButton"));

        // A check that fails says nothing: the page waits and asks again later.
        _server.injectFault("GET", QStringLiteral("terms_of_service/terms"), 500);
        _server.clearRequestLog();
        Q_EMIT wizard->onActivate();
        // Three conditions together show that the failed check is over: the request has reached
        // the server, the button can be used again and the text is back to waiting.
        QTRY_VERIFY_WITH_TIMEOUT(countRequests("GET") > 0 && openLink->isEnabled()
                && status->text().contains(QStringLiteral("Waiting for terms")),
            15000);
        QCOMPARE(wizard->currentId(), int(PellionWizard::PageTermsOfService));

        // The signature also matters for other cases: they share this user and expect to reach the
        // folder page directly.
        _server.setTermsSigned(User, true);
        Q_EMIT wizard->onActivate();
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PellionWizard::PageAdvancedSetup), 10000);
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
    }

    // Both ways to deal with a folder that already holds files. Neither may lose data: keeping
    // leaves the files where they are, and erasing moves them to a folder beside it.
    void nonEmptyLocalFolder_data()
    {
        QTest::addColumn<bool>("erase");
        QTest::newRow("keep") << false;
        QTest::newRow("erase") << true;
    }
    void nonEmptyLocalFolder()
    {
        QFETCH(bool, erase);
        const QString parent = Test::TestEnvironment::makeTempDir(QStringLiteral("sync"));
        const QString local = parent + QStringLiteral("/Tolvane");
        QVERIFY(Test::writeFile(local + QStringLiteral("/mine.txt"), "local data"));
        // A hidden file in a subfolder is the one most easily forgotten when files are moved one
        // by one.
        QVERIFY(Test::writeFile(local + QStringLiteral("/Sub/.hidden"), "hidden data"));
        WizardReceiver receiver;
        PellionWizard *wizard = reachAdvancedPage(receiver, local);
        QVERIFY(wizard);
        // The page proposes a free folder; the user picks the one with files in it.
        QVERIFY(QDir::cleanPath(wizard->localFolder()) != QDir::cleanPath(local));
        // Set from outside, so the page has to be told to look at the folder again before it
        // offers the choice.
        wizard->setProperty("localFolder", local);
        wizard->advancedPage()->updateStatus();
        // isHidden() asks whether the widget itself was hidden, whatever the state of its parents.
        QVERIFY(!wizard->findChild<QWidget *>(QStringLiteral("resolutionWidget"))->isHidden());
        QVERIFY(wizard->findChild<QRadioButton *>(QStringLiteral("rKeepLocal"))->isChecked());
        if (erase)
            wizard->findChild<QRadioButton *>(QStringLiteral("cbSyncFromScratch"))->click();
        wizard->button(QWizard::FinishButton)->click();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results, QList<int>({ 1 }), 15000);

        // The parent is a fresh directory, so besides the sync folder itself it can hold just what
        // the wizard put there.
        QStringList asides = QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        asides.removeAll(QStringLiteral("Tolvane"));
        if (erase) {
            // Erasing moves the files aside whole, hidden ones too; the folder starts empty.
            QVERIFY(!QFile::exists(local + QStringLiteral("/mine.txt")));
            QCOMPARE(asides.size(), 1);
            const QString aside = parent + QLatin1Char('/') + asides.first();
            QCOMPARE(Test::readFile(aside + QStringLiteral("/mine.txt")), QByteArray("local data"));
            QCOMPARE(Test::readFile(aside + QStringLiteral("/Sub/.hidden")), QByteArray("hidden data"));
        } else {
            QVERIFY(asides.isEmpty());
            QCOMPARE(Test::readFile(local + QStringLiteral("/mine.txt")), QByteArray("local data"));
        }
        _folderMan->unloadAndDeleteAllFolders();
        AccountManager::instance()->deleteAccount(AccountManager::instance()->accounts().first().data());
    }

    // Up to the last click the set-up exists in the wizard alone. Closing it after a complete
    // login must leave no account, no folder on disk and no password behind.
    void closingTheFolderPageLeavesNothing()
    {
        WizardReceiver receiver;
        const QString local = Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Tolvane");
        PellionWizard *wizard = reachAdvancedPage(receiver, local);
        QVERIFY(wizard);
        // Taken while the account is still there; after closing there would be nothing left to
        // build the name from.
        const QString entry = keychainEntryOf(wizard->account());
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QVERIFY(_folderMan->map().isEmpty());
        QVERIFY(!QFileInfo::exists(local));
        QCOMPARE(Test::readRawKeychainEntry(entry).error, QKeychain::EntryNotFound);
    }

    // Accepting with Music unticked gives the entry "Music/", with a slash at the end as the
    // journal stores it. Cancelling leaves the list empty and the earlier strategy selected.
    void selectiveSyncChoice_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QStringList>("blackList");
        QTest::newRow("Music left out") << true << QStringList { QStringLiteral("Music/") };
        QTest::newRow("cancelled") << false << QStringList();
    }
    void selectiveSyncChoice()
    {
        QFETCH(bool, accept);
        QFETCH(QStringList, blackList);
        WizardReceiver receiver;
        PellionWizard *wizard = reachAdvancedPage(
            receiver, Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Tolvane"));
        QVERIFY(wizard);
        // Everything first, whatever the default strategy of this build.
        wizard->findChild<QRadioButton *>(QStringLiteral("rSyncEverything"))->click();
        auto *selective = wizard->findChild<QRadioButton *>(QStringLiteral("rSelectiveSync"));
        // The radio button only opens the choice; it is checked by the choice alone.
        selective->click();
        auto *dialog = wizard->findChild<SelectiveSyncDialog *>(QStringLiteral("SelectiveSyncDialog"));
        QVERIFY(dialog);
        QVERIFY(!selective->isChecked());
        auto *tree = dialog->findChild<QTreeWidget *>(QStringLiteral("folderTree"));
        // The account's tree: its root, and below it the server's folders.
        QTRY_VERIFY_WITH_TIMEOUT(tree->topLevelItemCount() == 1 && tree->topLevelItem(0)->childCount() == 2, 15000);
        QTreeWidgetItem *music = tree->topLevelItem(0)->child(0);
        QCOMPARE(music->text(0), QStringLiteral("Music"));
        music->setCheckState(0, Qt::Unchecked);
        if (accept)
            dialog->accept();
        else
            dialog->reject();
        QCOMPARE(selective->isChecked(), accept);
        // The two buttons exclude each other, so a cancelled choice must give the selection back
        // to the earlier one.
        QCOMPARE(wizard->findChild<QRadioButton *>(QStringLiteral("rSyncEverything"))->isChecked(), !accept);
        QCOMPARE(wizard->selectiveSyncBlackList(), blackList);
        // The estimate is what the ticked folders hold.
        QCOMPARE(wizard->findChild<QLabel *>(QStringLiteral("lSelectiveSyncSizeLabel"))->text().isEmpty(), !accept);

        wizard->button(QWizard::FinishButton)->click();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results, QList<int>({ 1 }), 15000);
        Folder *folder = _folderMan->map().first();
        bool ok = false;
        // The list has to reach the new folder's journal, since the sync reads it from there and
        // not from the wizard.
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), blackList);
        _folderMan->unloadAndDeleteAllFolders();
        AccountManager::instance()->deleteAccount(AccountManager::instance()->accounts().first().data());
    }

    // With the server and the folder fixed beforehand, the user does nothing but log in. The case
    // guards against the steps being skipped or run twice when the wizard moves through them by
    // itself.
    void forcedServerAndFolderNeedNoAnswer()
    {
        const QString local = Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Fixed");
        Theme::instance()->setForceOverrideServerUrl(true);
        ConfigFile().setOverrideServerUrl(_base.toString());
        ConfigFile().setOverrideLocalDir(local);
        // Runs on every way out, including a failed check that returns early; the theme and the
        // settings are shared, and a forced address would change all later wizards.
        const auto restore = qScopeGuard([] {
            Theme::instance()->setForceOverrideServerUrl(false);
            ConfigFile().setOverrideServerUrl(QString());
            ConfigFile().setOverrideLocalDir(QString());
        });
        // The remote folder is missing: the shortcut still checks and creates it.
        _server.injectFault("HEAD", QStringLiteral("^/remote\\.php/dav/files/alice/?$"), 404);
        _server.injectFault("MKCOL", QStringLiteral("^/remote\\.php/dav/files/alice/?$"), 405);
        _server.clearRequestLog();
        WizardReceiver receiver;
        // The wizard may finish as soon as the login is polled, so the helper is told to wait for
        // no page. The pointer is good for the null check; the receiver tells how it went.
        PellionWizard *wizard = reachAdvancedPage(receiver, local, {}, -1);
        QVERIFY(wizard);
        // Nobody clicks "Connect".
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results, QList<int>({ 1 }), 30000);
        // The 405 says that the folder is there already, so one request settles it.
        QCOMPARE(countRequests("MKCOL"), 1);
        QVERIFY(QDir(local).exists());
        // One login for one set-up, and the account knows whose it is.
        QCOMPARE(countRequests("POST", QStringLiteral("/index.php/login/v2")), 1);
        QCOMPARE(AccountManager::instance()->accounts().first()->account()->davUser(), User);
        QCOMPARE(_folderMan->map().size(), 1);
        QCOMPARE(QDir::cleanPath(_folderMan->map().first()->path()), QDir::cleanPath(local));
        // Used once: the next set-up asks again.
        QVERIFY(ConfigFile().overrideServerUrl().isEmpty());
        QVERIFY(ConfigFile().overrideLocalDir().isEmpty());
        _folderMan->unloadAndDeleteAllFolders();
        AccountManager::instance()->deleteAccount(AccountManager::instance()->accounts().first().data());
    }

    // Which mode the build offers decides what is expected: the Cloud Files mode is selected from
    // the start and needs no question, while another mode has to be confirmed first.
    void virtualFilesNeedConfirmation()
    {
        if (bestAvailableVfsMode() == Vfs::Off)
            QSKIP("no virtual-files plug-in in this build");
        WizardReceiver receiver;
        PellionWizard *wizard = reachAdvancedPage(
            receiver, Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Tolvane"));
        QVERIFY(wizard);
        auto *virtualFiles = wizard->findChild<QRadioButton *>(QStringLiteral("rVirtualFileSync"));
        QCOMPARE(virtualFiles->isChecked(), bestAvailableVfsMode() == Vfs::WindowsCfApi);
        // Moves the selection away first, so that the click that follows is a real change in both
        // modes.
        wizard->findChild<QRadioButton *>(QStringLiteral("rSyncEverything"))->click();
        QVERIFY(!virtualFiles->isChecked());
        virtualFiles->click();
        if (bestAvailableVfsMode() == Vfs::WindowsCfApi) {
            // The Cloud Files mode needs no warning.
            QVERIFY(virtualFiles->isChecked());
        } else {
            auto *box = wizard->findChild<QMessageBox *>(QStringLiteral("confirmVirtualFilesMode"));
            QVERIFY(box);
            // The button must stay unchecked while the question is open; it is set by the answer
            // and not by the click.
            QVERIFY(!virtualFiles->isChecked());
            box->reject();
            QVERIFY(!virtualFiles->isChecked());
            virtualFiles->click();
            box = wizard->findChild<QMessageBox *>(QStringLiteral("confirmVirtualFilesMode"));
            QTRY_VERIFY(box && box->isVisible());
            box->buttons().first()->click();
            QTRY_VERIFY(virtualFiles->isChecked());
        }
        QVERIFY(wizard->isVirtualFileSyncChecked());
        // Virtual files show every folder, so nothing may be left out by a list.
        QVERIFY(wizard->selectiveSyncBlackList().isEmpty());
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
    }

    // Where both modes run, the user gets a list to choose from with Cloud Files preselected.
    // Where the filter cannot run, the suffix mode is the remaining one and has to be picked and
    // confirmed. Both rows end with a folder in suffix mode.
    void virtualFilesModeChoice_data()
    {
        QTest::addColumn<bool>("filterCanRun");
        QTest::newRow("both modes work here") << true;
        QTest::newRow("the cloud-files filter cannot run") << false;
    }

    void virtualFilesModeChoice()
    {
        QFETCH(bool, filterCanRun);
        if (!isVfsPluginAvailable(Vfs::WithSuffix) || !isVfsPluginAvailable(Vfs::WindowsCfApi))
            QSKIP("the virtual-files plug-ins are not built");
        // Optional, so that the capability is dropped in one row only. It is declared out here to
        // live until the end of the case, because the wizard and the folder still depend on it.
        std::optional<Test::SysAdminCapabilityDropped> dropped;
        if (filterCanRun) {
            if (!Test::threadHasEffectiveSysAdmin())
                QSKIP("this test runs without CAP_SYS_ADMIN");
        } else {
            dropped.emplace();
            QVERIFY(dropped->dropped());
        }
        // The suffix mode is experimental: offered where the user shows experiments.
        QSettings config(ConfigFile().configFile(), QSettings::IniFormat);
        config.setValue(QStringLiteral("showExperimentalOptions"), !filterCanRun);
        config.sync();
        // The guard also restores the setting after a failed or skipped check, so that later cases
        // see the usual options.
        auto restore = qScopeGuard([&config] {
            config.remove(QStringLiteral("showExperimentalOptions"));
            config.sync();
        });
        const QString local = Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Tolvane");
        WizardReceiver receiver;
        PellionWizard *wizard = reachAdvancedPage(receiver, local);
        QVERIFY(wizard);
        auto *virtualFiles = wizard->findChild<QRadioButton *>(QStringLiteral("rVirtualFileSync"));
        auto *choice = wizard->findChild<QComboBox *>(QStringLiteral("virtualFilesModeChoice"));
        QVERIFY(virtualFiles && choice);
        QVERIFY(virtualFiles->isVisible());
        if (filterCanRun) {
            QVERIFY(choice->isVisible());
            QCOMPARE(choice->count(), 2);
            QCOMPARE(wizard->chosenVirtualFilesMode(), Vfs::WindowsCfApi);
            QVERIFY(virtualFiles->isChecked());
            // Choosing the suffix mode asks as that mode does; declined, the choice goes back.
            choice->setCurrentIndex(choice->findData(int(Vfs::WithSuffix)));
            auto *box = wizard->findChild<QMessageBox *>(QStringLiteral("confirmVirtualFilesMode"));
            QTRY_VERIFY(box && box->isVisible());
            box->reject();
            // After the refusal the list itself has to return to Cloud Files, so that what is
            // shown and what will be used stay the same.
            QTRY_COMPARE(wizard->chosenVirtualFilesMode(), Vfs::WindowsCfApi);
            choice->setCurrentIndex(choice->findData(int(Vfs::WithSuffix)));
            // The lookup is repeated at each try, because the box that was just refused may still
            // be found for a moment although it is hidden.
            QTRY_VERIFY((box = wizard->findChild<QMessageBox *>(QStringLiteral("confirmVirtualFilesMode")))
                && box->isVisible());
            box->buttons().first()->click();
        } else {
            // The only mode that works here is the suffix mode: nothing to choose, and not the default.
            QVERIFY(!choice->isVisible());
            QVERIFY(!virtualFiles->isChecked());
            virtualFiles->click();
            auto *box = wizard->findChild<QMessageBox *>(QStringLiteral("confirmVirtualFilesMode"));
            QTRY_VERIFY(box && box->isVisible());
            box->buttons().first()->click();
        }
        QTRY_VERIFY(virtualFiles->isChecked());
        QCOMPARE(wizard->chosenVirtualFilesMode(), Vfs::WithSuffix);
        QVERIFY(!virtualFiles->text().isEmpty());
        wizard->button(QWizard::FinishButton)->click();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results, QList<int>({ 1 }), 15000);

        QCOMPARE(_folderMan->map().size(), 1);
        Folder *folder = _folderMan->map().first();
        // The mode is read from the created folder, which proves that the choice went through the
        // whole set-up.
        QCOMPARE(folder->vfs().mode(), Vfs::WithSuffix);
        _folderMan->unloadAndDeleteAllFolders();
        AccountManager::instance()->deleteAccount(AccountManager::instance()->accounts().first().data());
    }

private:
    // Counts on the plain server alone, from its last clearRequestLog() on. An empty path matches
    // all requests of the method; a given one has to match in full.
    int countRequests(const QByteArray &method, const QString &path = {}) const
    {
        int count = 0;
        for (const auto &request : _server.requestLog())
            count += request.method == method && (path.isEmpty() || request.path == path);
        return count;
    }

    /// Runs a wizard through the address page and the browser login up to the folder page (or
    /// the page given); on https the user trusts the server's certificate.
    PellionWizard *reachAdvancedPage(WizardReceiver &receiver, const QString &localFolder, const QUrl &base = {},
        int page = PellionWizard::PageAdvancedSetup)
    {
        const QUrl server = base.isEmpty() ? _base : base;
        // In place before the wizard starts, so that the login address is caught instead of being
        // opened in a real browser. It is needed until the login has been granted.
        Test::BrowserCatcher browser;
        PellionWizard *wizard = startWizard(receiver);
        if (!wizard)
            return nullptr;
        // The question can come with the first request, so the answer has to be installed before
        // the address is entered. It counts in a member, because the handler is still in use after
        // this function has returned.
        if (server.scheme() == QLatin1String("https"))
            wizard->account()->setSslErrorHandler(new CertificateAnswer(true, &_certificateQuestions));
        // Set early, so that the folder page finds the wish when it is built up; it may still
        // propose another folder if this one is taken.
        wizard->setProperty("localFolder", localFolder);
        // A forced server opens the wizard on the address page, whose check starts by itself: the
        // user can neither change the address nor press anything there, and neither does the test.
        // Going through the welcome page's button instead would check the address a second time.
        if (wizard->currentId() == PellionWizard::PageServerAddress) {
            if (wizard->findChild<QLineEdit *>(QStringLiteral("leUrl"))->isEnabled())
                return nullptr;
        } else if (!enterAddress(wizard, server.toString() + QStringLiteral("/index.php"))) {
            return nullptr;
        }
        // Both conditions are needed: the page appears before the server has answered with the
        // address that the browser is to open.
        if (!QTest::qWaitFor([&] { return wizard->currentId() == PellionWizard::PageLoginFlow && !browser.opened.isEmpty(); }, 10000))
            return nullptr;
        // The login must be granted by the server that started it. This helper serves the plain
        // server and the one with the self-signed certificate.
        CorvathTestServer &granting = server == _tlsBase ? _tlsServer : _server;
        if (!granting.grantLoginFlow(browser.opened.last().toString(), User))
            return nullptr;
        Q_EMIT wizard->onActivate(); // back from the browser: poll at once
        // Page -1: the caller waits for the wizard to end by itself.
        if (page != -1 && !QTest::qWaitFor([wizard, page] { return wizard->currentId() == page; }, 15000))
            return nullptr;
        return wizard;
    }

    // The keychain reports to nobody: give a loaded machine's secret service some time.
    static bool keychainHas(const QString &entry)
    {
        // Up to three waits in a row, ending with the first that succeeds; an entry that is there
        // already costs no extra time.
        return Test::waitForEntry(entry) || Test::waitForEntry(entry) || Test::waitForEntry(entry);
    }
    static bool keychainHasNot(const QString &entry)
    {
        return Test::waitForNoEntry(entry) || Test::waitForNoEntry(entry) || Test::waitForNoEntry(entry);
    }

    // Built from address, user and id by the same function as the credentials' own key, so the
    // cases do not repeat its format. The account must still have its credentials.
    static QString keychainEntryOf(const AccountPtr &account)
    {
        return AbstractCredentials::keychainKey(account->url().toString(), account->credentials()->user(), account->id());
    }

    int _certificateQuestions = 0;
};

TLN_TEST_WIDGETS_MAIN(TestPellionSetupWizard)
#include "tst_pellionsetupwizard.moc"
