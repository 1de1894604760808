// The proxy and bandwidth page, global and per account: the keys it writes, the keychain entry
// of the proxy password, and an account's own limits kept across saves.

#include "settingstestsupport.h"

#include "networksettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>

using namespace TLN;
using Limit = Account::AccountNetworkTransferLimitSetting;

namespace {

// Reads a key from the configuration file with a fresh QSettings each time. A missing key gives an
// invalid QVariant, whose toInt() is 0, so a test that must tell "absent" from "0" has to use
// isValid().
QVariant stored(const QString &key)
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    return settings.value(key);
}

// Looks a widget up by object name and logs the name when there is none, so that a crash on the
// returned null can be traced to its cause.
template<typename T> T *child(QWidget *page, const char *name)
{
    auto *w = page->findChild<T *>(QString::fromLatin1(name));
    if (!w)
        qWarning() << "no widget" << name;
    return w;
}

// setText() does not emit editingFinished, which QLineEdit sends on Enter or loss of focus.
// Emitting it by hand stands for the user leaving the field.
void editText(QLineEdit *edit, const QString &text)
{
    edit->setText(text);
    Q_EMIT edit->editingFinished();
}

} // namespace

// Each test builds the page, operates its widgets as a user would and then reads the configuration
// file, because the page stores each choice as it is made and has no save step. Built without an
// account the page edits the global values; built with one it edits that account's. The account
// manager is a singleton, so tests that add an account delete it again at the end.
class TestNetworkSettings : public QObject
{
    Q_OBJECT

    TestServer::CorvathTestServer _server;
    QUrl _base;

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _base = _server.start();
        QVERIFY(_base.isValid());
    }

    // Each test and data row starts without a configuration file and therefore from the defaults.
    void init() { QFile::remove(ConfigFile().configFile()); }

    void globalPageHasNoGlobalChoices()
    {
        NetworkSettings page;
        // isHidden() is used because the page is never shown: isVisible() would be false for all
        // its widgets, while isHidden() is true only for those hidden explicitly.
        for (const char *name : { "globalProxySettingsRadioButton", "globalDownloadSettingsRadioButton",
                 "globalUploadSettingsRadioButton" })
            QVERIFY2(child<QRadioButton>(&page, name)->isHidden(), name);
        QVERIFY2(!QFile::exists(ConfigFile().configFile()) || !stored(QStringLiteral("Proxy/type")).isValid(),
            "construction writes nothing");
    }

    // The last two columns are the stored values: 1 for a manual limit, 0 for none and -1 for
    // automatic. Between them the rows cover each value in both directions.
    void bandwidthChoicesGiveTheirKeys_data()
    {
        QTest::addColumn<QString>("download");
        QTest::addColumn<QString>("upload");
        QTest::addColumn<int>("useDownload");
        QTest::addColumn<int>("useUpload");
        QTest::newRow("manual both") << "downloadLimitRadioButton"
                                     << "uploadLimitRadioButton" << 1 << 1;
        QTest::newRow("automatic and none") << "autoDownloadLimitRadioButton"
                                            << "noUploadLimitRadioButton" << -1 << 0;
        QTest::newRow("none and automatic") << "noDownloadLimitRadioButton"
                                            << "autoUploadLimitRadioButton" << 0 << -1;
    }

    void bandwidthChoicesGiveTheirKeys()
    {
        QFETCH(QString, download);
        QFETCH(QString, upload);
        NetworkSettings page;
        child<QRadioButton>(&page, download.toLatin1().constData())->click();
        child<QRadioButton>(&page, upload.toLatin1().constData())->click();
        // The amounts are set in each row, also where the spin box is hidden: 321 and 123 must be
        // stored whichever mode is chosen.
        child<QSpinBox>(&page, "downloadSpinBox")->setValue(321);
        child<QSpinBox>(&page, "uploadSpinBox")->setValue(123);
        // QTEST compares with the data column of the given name, so these two columns need no
        // QFETCH.
        QTEST(stored(QStringLiteral("BWLimit/useDownloadLimit")).toInt(), "useDownload");
        QTEST(stored(QStringLiteral("BWLimit/useUploadLimit")).toInt(), "useUpload");
        QCOMPARE(stored(QStringLiteral("BWLimit/downloadLimit")).toInt(), 321);
        QCOMPARE(stored(QStringLiteral("BWLimit/uploadLimit")).toInt(), 123);
        // -2 is the stored form of an account's "use the global setting", as the account test
        // below shows. It has no meaning in the global values themselves.
        QVERIFY(!Test::readFile(ConfigFile().configFile()).contains("=-2"));
        // The spin box is hidden exactly when the manual choice is not the selected one. In the
        // row "automatic and none" the names differ, so true is expected.
        QCOMPARE(child<QSpinBox>(&page, "downloadSpinBox")->isHidden(),
            download != QLatin1String("downloadLimitRadioButton"));
        QCOMPARE(child<QLabel>(&page, "downloadSpinBoxLabel")->isHidden(),
            download != QLatin1String("downloadLimitRadioButton"));
        // A page opened on these settings shows a limit only where "Limit to" is chosen.
        NetworkSettings reopened;
        QCOMPARE(child<QSpinBox>(&reopened, "uploadSpinBox")->isHidden(), upload != QLatin1String("uploadLimitRadioButton"));
        QCOMPARE(child<QLabel>(&reopened, "uploadSpinBoxLabel")->isHidden(), upload != QLatin1String("uploadLimitRadioButton"));
    }

    void manualProxyWithPasswordGoesToTheKeychain()
    {
        {
            // The block ends the QSettings object, which writes the old entry to the file before
            // the page is built.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Proxy/pass"), QStringLiteral("bGVmdG92ZXI=")); // from an older client
        }
        NetworkSettings page;
        child<QRadioButton>(&page, "manualProxyRadioButton")->click();
        auto *type = child<QComboBox>(&page, "typeComboBox");
        // The type is selected through its item data, as the position in the list need not equal
        // the enum value.
        type->setCurrentIndex(type->findData(int(QNetworkProxy::Socks5Proxy)));
        editText(child<QLineEdit>(&page, "hostLineEdit"), QStringLiteral("proxy.example.com"));
        child<QSpinBox>(&page, "portSpinBox")->setValue(3128);
        // setValue() does not emit editingFinished either, so it is sent by hand as in editText().
        Q_EMIT child<QSpinBox>(&page, "portSpinBox")->editingFinished();
        child<QCheckBox>(&page, "authRequiredcheckBox")->setChecked(true);
        editText(child<QLineEdit>(&page, "userLineEdit"), QStringLiteral("proxyuser"));
        editText(child<QLineEdit>(&page, "passwordLineEdit"), QStringLiteral("pr0xy-pw"));

        QCOMPARE(stored(QStringLiteral("Proxy/type")).toInt(), int(QNetworkProxy::Socks5Proxy));
        QCOMPARE(stored(QStringLiteral("Proxy/host")).toString(), QStringLiteral("proxy.example.com"));
        QCOMPARE(stored(QStringLiteral("Proxy/port")).toInt(), 3128);
        QCOMPARE(stored(QStringLiteral("Proxy/user")).toString(), QStringLiteral("proxyuser"));
        QVERIFY2(!stored(QStringLiteral("Proxy/pass")).isValid(), "the leftover plain password is gone");
        // Searches the raw file, so the password would be noticed under any key and not just under
        // Proxy/pass.
        QVERIFY(!Test::readFile(ConfigFile().configFile()).contains("pr0xy-pw"));
        QCOMPARE(ConfigFile().proxyPassword(), QStringLiteral("pr0xy-pw"));

        // The page shows what was stored the next time.
        NetworkSettings again;
        QVERIFY(child<QRadioButton>(&again, "manualProxyRadioButton")->isChecked());
        QCOMPARE(child<QLineEdit>(&again, "passwordLineEdit")->text(), QStringLiteral("pr0xy-pw"));

        // Leaving the manual proxy replaces the stored type at once, although the host and
        // password fields are still filled.
        child<QRadioButton>(&again, "noProxyRadioButton")->click();
        QCOMPARE(stored(QStringLiteral("Proxy/type")).toInt(), int(QNetworkProxy::NoProxy));
    }

    void manualProxyWithoutHostBecomesNoProxyOnShow()
    {
        NetworkSettings page;
        // A manual proxy without a host is not stored as one: the type stays NoProxy while the
        // host field is marked by a style sheet. Showing the page then moves the selection to "no
        // proxy", so that the page and the stored value agree.
        child<QRadioButton>(&page, "manualProxyRadioButton")->click();
        QCOMPARE(stored(QStringLiteral("Proxy/type")).toInt(), int(QNetworkProxy::NoProxy));
        QVERIFY(!child<QLineEdit>(&page, "hostLineEdit")->styleSheet().isEmpty());
        page.show();
        QVERIFY(child<QRadioButton>(&page, "noProxyRadioButton")->isChecked());
        QCOMPARE(stored(QStringLiteral("Proxy/type")).toInt(), int(QNetworkProxy::NoProxy));
        QCOMPARE(child<QSpinBox>(&page, "portSpinBox")->value(), 8080);
    }

    void localhostNoteFollowsTheManualProxy()
    {
        AccountPtr account = AccountManager::createAccount();
        // A loopback address is what makes the note relevant; no connection to it is needed.
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1")));
        AccountState *state = AccountManager::instance()->addAccount(account);
        NetworkSettings page;
        // The page must be shown here, since isVisible() is false for any child of a window that
        // is not.
        page.show();
        auto *note = child<QLabel>(&page, "labelLocalhost");
        QVERIFY(!note->isVisible());
        child<QRadioButton>(&page, "manualProxyRadioButton")->click();
        QVERIFY(note->isVisible());
        child<QRadioButton>(&page, "systemProxyRadioButton")->click();
        QVERIFY(!note->isVisible());
        AccountManager::instance()->deleteAccount(state);
    }

    void accountPageKeepsItsOwnUploadLimit()
    {
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(_base);
        // The account's values differ from the global ones on purpose: manual upload at 55 here
        // against no limit and an amount of 10 below. A mix-up of the two sources would show in
        // the spin box.
        account->setDownloadLimitSetting(Limit::GlobalLimit);
        account->setUploadLimitSetting(Limit::ManualLimit);
        account->setUploadLimit(55);
        AccountState *state = AccountManager::instance()->addAccount(account);
        ConfigFile().setUseUploadLimit(0);
        ConfigFile().setUploadLimit(10);

        NetworkSettings page(account);
        QVERIFY(child<QRadioButton>(&page, "globalDownloadSettingsRadioButton")->isChecked());
        QVERIFY(child<QRadioButton>(&page, "uploadLimitRadioButton")->isChecked());
        QCOMPARE(child<QSpinBox>(&page, "uploadSpinBox")->value(), 55);

        // Any save keeps the upload limit the account had.
        child<QRadioButton>(&page, "autoDownloadLimitRadioButton")->click();
        QCOMPARE(account->downloadLimitSetting(), Limit::AutoLimit);
        QCOMPARE(account->uploadLimitSetting(), Limit::ManualLimit);
        // The suffix matches the unsigned return type, as QCOMPARE needs equal types.
        QCOMPARE(account->uploadLimit(), 55u);
        const QString prefix = QStringLiteral("Accounts/%1/").arg(account->id());
        QCOMPARE(stored(prefix + QStringLiteral("networkDownloadLimitSetting")).toInt(), -1);
        QCOMPARE(stored(prefix + QStringLiteral("networkUploadLimit")).toInt(), 55);

        // Going back to the global setting stores -2 under the account's own key and leaves the
        // global key at the 0 set above.
        child<QRadioButton>(&page, "globalUploadSettingsRadioButton")->click();
        QCOMPARE(account->uploadLimitSetting(), Limit::GlobalLimit);
        QCOMPARE(stored(prefix + QStringLiteral("networkUploadLimitSetting")).toInt(), -2);
        QVERIFY2(!stored(QStringLiteral("BWLimit/useUploadLimit")).toInt(), "the global values stay as they were");

        // An account with its own proxy switches to AccountSpecificProxy, and the host goes below
        // the account's prefix instead of the global Proxy/ keys.
        child<QRadioButton>(&page, "manualProxyRadioButton")->click();
        editText(child<QLineEdit>(&page, "hostLineEdit"), QStringLiteral("p.example.com"));
        QCOMPARE(account->networkProxySetting(), Account::AccountNetworkProxySetting::AccountSpecificProxy);
        QCOMPARE(account->proxyHostName(), QStringLiteral("p.example.com"));
        QCOMPARE(stored(prefix + QStringLiteral("networkProxyHostName")).toString(), QStringLiteral("p.example.com"));
        AccountManager::instance()->deleteAccount(state);
    }
};

TLN_TEST_WIDGETS_MAIN(TestNetworkSettings)
#include "tst_networksettings.moc"
