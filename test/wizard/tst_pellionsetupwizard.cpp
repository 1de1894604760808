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
#include "testenvironment.h"
#include "wizard/pellionadvancedsetuppage.h"
#include "wizard/pellionsetuppage.h"
#include "wizard/pellionsetupwizard.h"
#include "wizard/pellionwizard.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("pw-7c1e9a");
} // namespace

/// Receives the wizard's end as the application does.
class WizardReceiver : public QObject
{
    Q_OBJECT
public:
    QList<int> results;
public Q_SLOTS:
    void slotPellionWizardDone(int result) { results.append(result); }
};

class TestPellionSetupWizard : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    std::unique_ptr<FolderMan> _folderMan;

    static PellionWizard *startWizard(WizardReceiver &receiver)
    {
        PellionSetupWizard::runWizard(&receiver, SLOT(slotPellionWizardDone(int)));
        PellionSetupWizard *running = PellionSetupWizard::running();
        return running ? running->wizard() : nullptr;
    }

    /// From the welcome page through a checked address to the page the server's login asks for.
    static bool enterAddress(PellionWizard *wizard, const QString &address)
    {
        wizard->findChild<QPushButton *>(QStringLiteral("loginButton"))->click();
        if (wizard->currentId() != PellionWizard::PageServerSetup)
            return false;
        auto *url = wizard->findChild<QLineEdit *>(QStringLiteral("leUrl"));
        url->setText(address);
        wizard->button(QWizard::NextButton)->click();
        return QTest::qWaitFor([wizard] { return wizard->currentId() != PellionWizard::PageServerSetup
                                              || wizard->findChild<QLabel *>(QStringLiteral("errorLabel"))->isVisible(); },
            15000);
    }

    static QString pageError(PellionWizard *wizard)
    {
        const auto *label = wizard->currentPage()->findChild<QLabel *>(QStringLiteral("errorLabel"));
        return label && label->isVisible() ? label->text() : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config;
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Alice A."));
        _server.putFile(User, QStringLiteral("welcome.txt"), "hello");
        _folderMan = std::make_unique<FolderMan>();
        Test::startCapturingMessages();
    }

    void init() { _server.clearFaults(); }

    void cleanup()
    {
        // A failed case must not leave its wizard to the next one.
        if (PellionSetupWizard *running = PellionSetupWizard::running())
            running->wizard()->close();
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
        QVERIFY(enterAddress(wizard, QStringLiteral("https://")));
        QCOMPARE(wizard->currentId(), int(PellionWizard::PageServerSetup));
        QVERIFY(pageError(wizard).contains(QStringLiteral("does not seem to be valid")));
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
    }

    void missingServerShowsTheFailure()
    {
        _server.injectFault("GET", QStringLiteral("status\\.php$"), 404, {}, -1);
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(enterAddress(wizard, _base.toString()));
        QCOMPARE(wizard->currentId(), int(PellionWizard::PageServerSetup));
        QVERIFY2(pageError(wizard).contains(QStringLiteral("Failed to connect")), qPrintable(pageError(wizard)));
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
    }

    void loginFromAnotherServerIsRefused()
    {
        // The login hands out an address of another host: its credentials must not be tried.
        QUrl other = _base;
        other.setHost(QStringLiteral("localhost"));
        _server.setLoginFlowServer(other);
        Test::BrowserCatcher browser;
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(enterAddress(wizard, _base.toString() + QStringLiteral("/index.php")));
        QTRY_COMPARE(wizard->currentId(), int(PellionWizard::PageFlow2AuthCreds));
        QTRY_VERIFY(!browser.opened.isEmpty());
        _server.clearRequestLog();
        QVERIFY(_server.grantLoginFlow(browser.opened.last().toString(), User));
        Q_EMIT wizard->onActivate(); // back from the browser: poll at once
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PellionWizard::PageServerSetup), 15000);
        QVERIFY(wizard->configurationLog().contains(QStringLiteral("not the server you checked")));
        for (const auto &request : _server.requestLog())
            QVERIFY2(!request.path.contains(QStringLiteral("cloud/user")), qPrintable(request.path));
        _server.setLoginFlowServer(QUrl());
        wizard->close();
        QTRY_COMPARE(receiver.results, QList<int>({ 0 }));
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
    }

    void loginFlowRegistersAccountAndFolder()
    {
        WizardReceiver receiver;
        const QString local = Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Tolvane");
        PellionWizard *wizard = reachAdvancedPage(receiver, local);
        QVERIFY(wizard);
        QVERIFY(!_folderMan->isSyncEnabled());
        QVERIFY(wizard->button(QWizard::FinishButton)->isEnabled());
        QCOMPARE(wizard->findChild<QLabel *>(QStringLiteral("userNameLabel"))->text(), QStringLiteral("Alice A."));
        _server.clearRequestLog();
        wizard->button(QWizard::FinishButton)->click();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results, QList<int>({ 1 }), 15000);

        QCOMPARE(countRequests("MKCOL"), 0);
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        AccountState *state = AccountManager::instance()->accounts().first().data();
        QCOMPARE(state->account()->davUser(), User);
        QCOMPARE(_folderMan->map().size(), 1);
        Folder *folder = _folderMan->map().first();
        QCOMPARE(QDir::cleanPath(folder->path()), QDir::cleanPath(local));
        bool ok = false;
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList() << QStringLiteral("/"));
        QVERIFY(QDir(local).exists());

        // A second run may not take the folder the first one syncs for the same user.
        WizardReceiver second;
        PellionWizard *again = reachAdvancedPage(second, local);
        QVERIFY(again);
        QVERIFY(QDir::cleanPath(again->localFolder()) != QDir::cleanPath(local));
        again->setProperty("localFolder", local);
        again->advancedPage()->updateStatus();
        QVERIFY(!again->button(QWizard::FinishButton)->isEnabled());
        again->close();
        QTRY_COMPARE(second.results, QList<int>({ 0 }));

        _folderMan->unloadAndDeleteAllFolders();
        AccountManager::instance()->deleteAccount(state);
    }

    void remoteFolderCreation_data()
    {
        QTest::addColumn<int>("mkcolStatus");
        QTest::addColumn<bool>("finishes");
        QTest::addColumn<int>("mkcols");
        QTest::newRow("already exists") << 405 << true << 1;
        QTest::newRow("conflict") << 409 << false << 1;
        // The network layer answers the 401 challenge once with the same credentials.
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
            AccountManager::instance()->deleteAccount(AccountManager::instance()->accounts().first().data());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!pageError(wizard).isEmpty(), 15000);
            QVERIFY2(pageError(wizard).contains(QStringLiteral("creation failed")), qPrintable(pageError(wizard)));
            QCOMPARE(wizard->currentId(), int(PellionWizard::PageAdvancedSetup));
            QVERIFY(receiver.results.isEmpty());
            QVERIFY(AccountManager::instance()->accounts().isEmpty());
        }
        QCOMPARE(countRequests("MKCOL"), mkcols);
    }

    void skipFolderConfigurationRegistersOnlyTheAccount()
    {
        WizardReceiver receiver;
        PellionWizard *wizard = reachAdvancedPage(
            receiver, Test::TestEnvironment::makeTempDir(QStringLiteral("sync")) + QStringLiteral("/Tolvane"));
        QVERIFY(wizard);
        wizard->button(QWizard::CustomButton1)->click();
        QTRY_COMPARE(receiver.results, QList<int>({ 1 }));
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QVERIFY(_folderMan->map().isEmpty());
        AccountManager::instance()->deleteAccount(AccountManager::instance()->accounts().first().data());
    }

    void passwordPage_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("connects");
        QTest::newRow("right password") << Password << true;
        QTest::newRow("wrong password") << QStringLiteral("wrong") << false;
    }
    void passwordPage()
    {
        QFETCH(QString, password);
        QFETCH(bool, connects);
        // A server without the browser login: its web root wants a Basic login.
        _server.injectFault("GET", QStringLiteral("^/$"), 401, {}, -1);
        WizardReceiver receiver;
        PellionWizard *wizard = startWizard(receiver);
        QVERIFY(wizard);
        QUrl typed = _base;
        typed.setUserName(User);
        typed.setPassword(password);
        QVERIFY(enterAddress(wizard, typed.toString()));
        QTRY_COMPARE(wizard->currentId(), int(PellionWizard::PageHttpCreds));
        // The typed address gives the fields; the account's address keeps neither.
        QCOMPARE(wizard->findChild<QLineEdit *>(QStringLiteral("leUsername"))->text(), User);
        QCOMPARE(wizard->findChild<QLineEdit *>(QStringLiteral("lePassword"))->text(), password);
        QVERIFY(wizard->account()->url().userInfo().isEmpty());
        wizard->button(QWizard::NextButton)->click();
        if (connects) {
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PellionWizard::PageAdvancedSetup), 10000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!pageError(wizard).isEmpty(), 10000);
            QCOMPARE(wizard->currentId(), int(PellionWizard::PageHttpCreds));
        }
        QVERIFY(!wizard->configurationLog().contains(password));
        QVERIFY(!Test::capturedMessages().join(QLatin1Char('\n')).contains(password));
    }

private:
    int countRequests(const QByteArray &method) const
    {
        int count = 0;
        for (const auto &request : _server.requestLog())
            count += request.method == method;
        return count;
    }

    /// Runs a wizard through the address page and the browser login up to the folder page.
    PellionWizard *reachAdvancedPage(WizardReceiver &receiver, const QString &localFolder)
    {
        Test::BrowserCatcher browser;
        PellionWizard *wizard = startWizard(receiver);
        if (!wizard)
            return nullptr;
        wizard->setProperty("localFolder", localFolder);
        if (!enterAddress(wizard, _base.toString() + QStringLiteral("/index.php")))
            return nullptr;
        if (!QTest::qWaitFor([&] { return wizard->currentId() == PellionWizard::PageFlow2AuthCreds && !browser.opened.isEmpty(); }, 10000))
            return nullptr;
        if (!_server.grantLoginFlow(browser.opened.last().toString(), User))
            return nullptr;
        Q_EMIT wizard->onActivate(); // back from the browser: poll at once
        if (!QTest::qWaitFor([wizard] { return wizard->currentId() == PellionWizard::PageAdvancedSetup; }, 15000))
            return nullptr;
        return wizard;
    }
};

TLN_TEST_WIDGETS_MAIN(TestPellionSetupWizard)
#include "tst_pellionsetupwizard.moc"
