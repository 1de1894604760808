// Credentials for a proxy that wants them, against a loopback proxy: the keychain first, the
// proxy window after a refusal, nothing more after a cancel, and nothing at all for accounts on
// the program's proxy setting.

#include "accounttestsupport.h"
#include "authproxy.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "messagecapture.h"
#include "proxyauthdialog.h"
#include "proxyauthhandler.h"
#include "testenvironment.h"

#include <QApplication>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace TLN;
using TLN::TestServer::AuthProxy;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");
const QString ProxyUser = QStringLiteral("proxyuser");
const QString ProxyPassword = QStringLiteral("proxy-secret");
} // namespace

// Each case starts its own AuthProxy and puts a new account behind it, while one test server is
// shared by the whole class. A case then sends requests through the account and compares three
// things: the reply's error, how often the proxy window was answered, and how many requests the
// proxy let through.
class TestProxyAuthHandler : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    // Incremented before use, so the ids run x1, x2 and so on, and no two accounts of the run
    // share one.
    int _number = 0;

    // The proxy is put on the access manager directly, whatever `setting` says. With GlobalProxy
    // the request therefore still reaches this proxy and is still challenged; what differs is the
    // setting the account reports.
    AccountPtr accountBehind(const AuthProxy &proxy,
        Account::AccountNetworkProxySetting setting = Account::AccountNetworkProxySetting::AccountSpecificProxy)
    {
        AccountPtr account = Test::makeWebFlowAccount(_base, QStringLiteral("x%1").arg(++_number), User, Password);
        account->setNetworkProxySetting(setting);
        account->sharedNetworkAccessManager()->setProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
        return account;
    }

    // Blocks in a nested event loop until the reply ends, and that loop is also what lets the
    // WindowAnswer timer fire. The spy is attached after the request was sent, so a reply that is
    // already finished must not be waited for: its signal will not come again.
    static QNetworkReply::NetworkError get(const AccountPtr &account, const QUrl &url)
    {
        QNetworkReply *reply = account->sendRawRequest("GET", url);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(20000);
        const auto error = reply->error();
        reply->deleteLater();
        return error;
    }

    QUrl statusUrl() const { return QUrl(_base.toString() + QStringLiteral("/status.php")); }

    static QString proxyText(const AuthProxy &proxy) { return QStringLiteral("127.0.0.1:%1").arg(proxy.port()); }

    /// Answers the proxy window whenever it opens: with these credentials, or cancelled.
    struct WindowAnswer
    {
        QTimer timer;
        // Counts answered windows, not timer ticks: accept() and reject() both hide the dialog, so
        // the next tick finds nothing visible until it opens again.
        int shown = 0;
        WindowAnswer(const QString &user, const QString &password, bool accept)
        {
            // The test itself is stuck inside get() while the window is open, so a timer has to
            // answer it. The lambda captures `this`; the timer is a member, so the calls end
            // together with the struct.
            QObject::connect(&timer, &QTimer::timeout, [this, user, password, accept] {
                ProxyAuthDialog *dialog = ProxyAuthHandler::instance()->dialog();
                if (!dialog || !dialog->isVisible())
                    return;
                ++shown;
                if (accept) {
                    dialog->findChild<QLineEdit *>(QStringLiteral("usernameEdit"))->setText(user);
                    dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->setText(password);
                    dialog->accept();
                } else {
                    dialog->reject();
                }
            });
            timer.start(20);
        }
    };

private Q_SLOTS:
    void initTestCase()
    {
        // The folder has to be set before the first ConfigFile is constructed, so that settings go
        // to the temporary folder.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        ConfigFile config;
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        Test::startCapturingMessages();
    }

    void storedCredentialsThenTheWindowAfterARefusal()
    {
        AuthProxy proxy(ProxyUser, ProxyPassword);
        QVERIFY(proxy.start());
        const QString key = proxyText(proxy);
        {
            // The user name goes to the settings file and the password to the keychain. The inner
            // block destroys the QSettings object, which writes the value to disk before the
            // account sends its request.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Proxy/Credentials/%1/username").arg(key), ProxyUser);
        }
        QVERIFY(Test::writeRawKeychainEntry(key + QStringLiteral("/password"), ProxyPassword.toUtf8()));

        AccountPtr account = accountBehind(proxy);
        // Lives through both halves of the case, so `shown` adds up: 0 after the first request, 1
        // after the second.
        WindowAnswer answer(ProxyUser, QStringLiteral("typed"), true);
        QCOMPARE(get(account, statusUrl()), QNetworkReply::NoError);
        QCOMPARE(answer.shown, 0);
        QCOMPARE(proxy.forwarded(), 1);

        // The stored password goes stale: after the refusal the window asks, and what the user
        // typed is kept for next time.
        AuthProxy changed(ProxyUser, QStringLiteral("typed"));
        QVERIFY(changed.start());
        const QString changedKey = proxyText(changed);
        {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Proxy/Credentials/%1/username").arg(changedKey), ProxyUser);
        }
        // This proxy accepts only "typed", so the stored pair is sent, refused, and the window has
        // to supply the right password.
        QVERIFY(Test::writeRawKeychainEntry(changedKey + QStringLiteral("/password"), "stale"));
        AccountPtr second = accountBehind(changed);
        QCOMPARE(get(second, statusUrl()), QNetworkReply::NoError);
        QCOMPARE(answer.shown, 1);
        // The attempt with the stale password does not count as forwarded; only the one after the
        // window does.
        QCOMPARE(changed.forwarded(), 1);
        QVERIFY(Test::waitForEntry(changedKey + QStringLiteral("/password"), "typed"));
        // The password never went to the settings file.
        QFile cfg(ConfigFile().configFile());
        QVERIFY(cfg.open(QIODevice::ReadOnly));
        QVERIFY(!cfg.readAll().contains("typed"));
    }

    void cancelBlocksTheProxy()
    {
        AuthProxy proxy(ProxyUser, ProxyPassword);
        QVERIFY(proxy.start());
        AccountPtr account = accountBehind(proxy);
        WindowAnswer answer({}, {}, false);
        QCOMPARE(get(account, statusUrl()), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(answer.shown, 1);
        // The same account asks again. The count staying at 1 shows that the cancel is remembered
        // and the request fails without a second window.
        QCOMPARE(get(account, statusUrl()), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(answer.shown, 1);
        QCOMPARE(proxy.forwarded(), 0);
    }

    void accountsOnTheProgramsProxySettingGetNothing()
    {
        AuthProxy proxy(ProxyUser, ProxyPassword);
        QVERIFY(proxy.start());
        QVERIFY(Test::writeRawKeychainEntry(proxyText(proxy) + QStringLiteral("/password"), ProxyPassword.toUtf8()));
        AccountPtr account = accountBehind(proxy, Account::AccountNetworkProxySetting::GlobalProxy);
        // Would type the right credentials if a window opened, so the refusal together with a
        // count of 0 shows that none did.
        WindowAnswer answer(ProxyUser, ProxyPassword, true);
        QCOMPARE(get(account, statusUrl()), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(answer.shown, 0);
        QCOMPARE(proxy.forwarded(), 0);
    }
};

TLN_TEST_WIDGETS_MAIN(TestProxyAuthHandler)
#include "tst_proxyauthhandler.moc"
