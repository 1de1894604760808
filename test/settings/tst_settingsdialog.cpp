// The settings window with its account pages against the test server: the tool bar, pages that
// follow the accounts, shortcuts, the connection label and quota of an account page, and the
// certificate button over https with a certificate chain.

#include "settingstestsupport.h"

#include "accountsettings.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "logbrowser.h"
#include "pelliongui.h"
#include "settingsdialog.h"
#include "sslbutton.h"
#include "tlsidentity.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

/// Accepts the certificate errors of certificates the account has approved, as after the user
/// approved them.
class ApprovedCertificates : public AbstractSslErrorHandler
{
public:
    // One error about a certificate that is not approved is enough to refuse the connection, and
    // an empty list of errors is accepted. The approved certificates are read from the account at
    // each call, so they may be set after the handler is installed, but must be there before the
    // first connection.
    bool handleErrors(
        QList<QSslError> errors, const QSslConfiguration &, QList<QSslCertificate> *, AccountPtr account) override
    {
        return std::all_of(errors.cbegin(), errors.cend(),
            [&account](const QSslError &error) { return account->approvedCerts().contains(error.certificate()); });
    }
};

/// An account state whose state the test sets by hand, never checking the server itself.
class FixedAccountState : public AccountState
{
public:
    using AccountState::AccountState;
    // Does nothing, so that a check requested by a page or button cannot replace the state given
    // with setState().
    void checkConnectivity() override { }
};

// Gives the object names of the buttons in tool bar order. An action without a widget yields an
// empty string and not a gap, so the positions still match those of the actions.
QStringList toolBarNames(QToolBar *toolBar)
{
    QStringList names;
    for (QAction *action : toolBar->actions()) {
        QWidget *w = toolBar->widgetForAction(action);
        names.append(w ? w->objectName() : QString());
    }
    return names;
}

} // namespace

// The server, the folder manager and the controller are shared by all tests, while accounts belong
// to one test each and are removed in cleanup(). The page tests that need a certain state avoid
// the account manager: they build an account of their own, wrap it in a FixedAccountState and hand
// that to an AccountSettings page.
class TestSettingsDialog : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // The plain http address of the shared server, without user name or password. The label tests
    // rely on that when they look for it in the text.
    QUrl _base;
    std::unique_ptr<FolderMan> _folderMan;
    // Deleted as a child of this object, see initTestCase().
    PellionGui *_gui = nullptr;

    // The account manager is one for the whole process, so an account left behind would get a
    // button and a page in the dialog of the next test.
    void removeAllAccounts()
    {
        for (const AccountStatePtr &state : AccountManager::instance()->accounts())
            AccountManager::instance()->deleteAccount(state.data());
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _base = _server.start();
        QVERIFY(_base.isValid());
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        _server.addUser(QStringLiteral("bob"), QStringLiteral("secret"), QStringLiteral("Bob B."));
        // quotaFromTheServerAndF6Schedules() expects this as "10 MB". The bytes are counted in
        // steps of 1024.
        _server.setQuota(QStringLiteral("alice"), 10 * 1024 * 1024);
        _folderMan = std::make_unique<FolderMan>();
        // No application object here: the controller belongs to the test.
        _gui = new PellionGui(nullptr);
        _gui->setParent(this);
    }

    // QtTest calls this after each test function and each data row, also when a check has failed
    // and the function returned early.
    void cleanup() { removeAllAccounts(); }

    // The dialog is created before the accounts, so the buttons and pages must come and go through
    // the signals of the account manager and not only from the list read at the start.
    void toolBarFollowsTheAccounts()
    {
        SettingsDialog dialog(_gui);
        QCOMPARE(toolBarNames(dialog.toolBar()),
            (QStringList {
                "settingsdialog_spacer", "settingsdialog_toolbutton_General", "settingsdialog_toolbutton_Network" }));
        AccountState *a = Test::addConnectedAccount(
            _base, QStringLiteral("a"), QStringLiteral("alice"), QStringLiteral("secret"), false);
        AccountState *b = Test::addConnectedAccount(
            _base, QStringLiteral("b"), QStringLiteral("bob"), QStringLiteral("secret"), false);
        // The object name of an account's button contains its display name, which is how the
        // button is found again below.
        const QString aName = a->account()->displayName();
        const QString bName = b->account()->displayName();
        // A new account goes to the front, so "b", added last, stands before "a". The spacer keeps
        // the accounts apart from the fixed pages.
        QCOMPARE(toolBarNames(dialog.toolBar()),
            (QStringList { "settingsdialog_toolbutton_" + bName, "settingsdialog_toolbutton_" + aName,
                "settingsdialog_spacer", "settingsdialog_toolbutton_General", "settingsdialog_toolbutton_Network" }));
        // The pages in the stack follow the same order as the buttons, so index 0 belongs to "b".
        auto *bPage = qobject_cast<AccountSettings *>(dialog.stack()->widget(0));
        QVERIFY(bPage);
        QCOMPARE(bPage->accountsState(), b);
        QCOMPARE(dialog.currentPage(), bPage);

        // Removing another account keeps the page; removing the current one shows the first.
        dialog.findChild<QToolButton *>("settingsdialog_toolbutton_" + aName)->click();
        QCOMPARE(qobject_cast<AccountSettings *>(dialog.currentPage())->accountsState(), a);
        // The window must be visible from here on, or the check at the end that it hides would
        // prove nothing.
        dialog.show();
        AccountManager::instance()->deleteAccount(b);
        QCOMPARE(qobject_cast<AccountSettings *>(dialog.currentPage())->accountsState(), a);
        AccountState *c = Test::addConnectedAccount(
            _base, QStringLiteral("c"), QStringLiteral("bob"), QStringLiteral("secret"), false);
        // A new account's page comes to the front even though the page of "a" was selected.
        QCOMPARE(qobject_cast<AccountSettings *>(dialog.currentPage())->accountsState(), c);
        AccountManager::instance()->deleteAccount(c);
        // The current page was the one removed, so the first remaining account is shown.
        QCOMPARE(qobject_cast<AccountSettings *>(dialog.currentPage())->accountsState(), a);
        QVERIFY(dialog.isVisible());
        AccountManager::instance()->deleteAccount(a);
        QVERIFY2(!dialog.isVisible(), "no account left: the window hides");
    }

    // F12 and Ctrl+L do the same: the first opens the log window here and the second closes it
    // again. Ctrl+W closes the settings window.
    void shortcutsCloseAndToggleTheLogWindow()
    {
        _gui->slotShowSettings();
        // A guarded pointer, because the dialog deletes itself after closing and the test has to
        // notice that.
        QPointer<SettingsDialog> dialog = _gui->settingsDialog();
        QVERIFY(dialog);
        // Shortcuts only fire in the active window, so the key must wait for the activation.
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QTest::keyClick(dialog, Qt::Key_F12);
        QVERIFY(_gui->logBrowser() && _gui->logBrowser()->isVisible());
        // The log window may have taken the activation when it opened, so the dialog needs it back
        // before the next shortcut.
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QTest::keyClick(dialog, Qt::Key_L, Qt::ControlModifier);
        QVERIFY(!_gui->logBrowser()->isVisible());

        // A size no default is likely to have, so that finding it again below means it was stored
        // and restored.
        dialog->resize(700, 555);
        QTest::keyClick(dialog, Qt::Key_W, Qt::ControlModifier);
        QTRY_VERIFY(dialog.isNull()); // closed and deleted
        // Read from the file by a separate object and before the dialog is opened again, so the
        // entry can only come from closing the first one.
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        QVERIFY(settings.contains(QStringLiteral("Settings/geometry")));
        // The old dialog is gone, so this creates a new one, which has to take its size from the
        // settings.
        _gui->slotShowSettings();
        QCOMPARE(_gui->settingsDialog()->size(), QSize(700, 555));
        _gui->settingsDialog()->close();
    }

    // The tool bar must follow a name that changes while the dialog is open. The text and the
    // shortened icon text are renewed, while the tool tip keeps the name from when the button was
    // made.
    void displayNameChangeRenewsTextButNotToolTip()
    {
        SettingsDialog dialog(_gui);
        AccountState *a = Test::addConnectedAccount(
            _base, QStringLiteral("a"), QStringLiteral("alice"), QStringLiteral("secret"), false);
        // Account buttons stand before the spacer, so the first action is the one of this account.
        QAction *action = dialog.toolBar()->actions().first();
        const QString oldName = a->account()->displayName();
        QCOMPARE(action->toolTip(), oldName);
        a->account()->setDavUser(QStringLiteral("renamed"));
        // The markup in the name checks that the text is taken over as it is.
        a->account()->setDavDisplayName(QStringLiteral("Renamed <b>R.</b>"));
        QCOMPARE(action->text(), a->account()->displayName());
        QCOMPARE(action->toolTip(), oldName);
        // The width allowed for the icon text is derived from the height of the tool bar, with the
        // fraction cut off. The dialog has to use the same formula, or the names are shortened at
        // different places.
        QCOMPARE(action->iconText(),
            SettingsDialog::accountIconText(a->account().data(), int(dialog.toolBar()->sizeHint().height() * 1.618f)));
        // A width of 0 means no limit and gives the whole name; 20 pixels are too few for it, so
        // the result is shorter.
        QCOMPARE(SettingsDialog::accountIconText(a->account().data(), 0), a->account()->prettyName());
        QVERIFY(SettingsDialog::accountIconText(a->account().data(), 20).size() < a->account()->prettyName().size());
    }

    void fetchedAvatarReachesTheButton()
    {
        SettingsDialog dialog(_gui);
        AccountState *a
            = Test::addConnectedAccount(_base, QStringLiteral("a"), QStringLiteral("alice"), QStringLiteral("secret"));
        QAction *action = dialog.toolBar()->actions().first();
        // The avatar is fetched from the server after connecting, so it arrives some time later.
        QTRY_VERIFY_WITH_TIMEOUT(!a->account()->avatar().isNull(), 10000);
        const QImage avatar = action->icon().pixmap(32, 32).toImage();
        // The middle pixel of the 32 by 32 icon is compared, away from the edges, where scaling or
        // a mask could mix colours. The mask 0xffffff drops the alpha part and leaves red, green
        // and blue.
        QCOMPARE(avatar.pixelColor(16, 16).rgb() & 0xffffff, TestServer::avatarRgb(QStringLiteral("alice")) & 0xffffff);
        // A new palette puts the generic account icon back until the avatar changes again.
        const QPalette before = QApplication::palette();
        QApplication::setPalette(QPalette(Qt::darkBlue));
        QTRY_VERIFY((action->icon().pixmap(32, 32).toImage().pixelColor(16, 16).rgb() & 0xffffff)
            != (TestServer::avatarRgb(QStringLiteral("alice")) & 0xffffff));
        // The palette belongs to the whole application and would otherwise stay for the tests that
        // follow.
        QApplication::setPalette(before);
    }

    // Each text is a part of the label, not the whole of it. Where it has a %1, the test puts in
    // the server address; some rows start in the middle of the link at "href" and so leave its
    // style open.
    void connectionLabelPerState_data()
    {
        // Kept as an int, so the enum needs no registration as a meta type; the test casts it
        // back.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::newRow("connected") << int(AccountState::Connected) << "Connected to alice.";
        QTest::newRow("signed out") << int(AccountState::SignedOut) << "Signed out from alice.";
        QTest::newRow("asking") << int(AccountState::AskingCredentials) << "Connecting to alice …";
        QTest::newRow("unavailable") << int(AccountState::ServiceUnavailable)
                                     << "href=\"%1\">%1</a> is temporarily unavailable.";
        QTest::newRow("maintenance") << int(AccountState::MaintenanceMode)
                                     << "href=\"%1\">%1</a> is currently in maintenance mode.";
        QTest::newRow("redirect") << int(AccountState::RedirectDetected)
                                  << "href=\"%1\">%1</a> is currently being redirected";
        QTest::newRow("network error") << int(AccountState::NetworkError) << "Unable to connect to Tolvane.";
        QTest::newRow("configuration")
            << int(AccountState::ConfigurationError)
            << "Server configuration error: Tolvane at <a style='color:#0000ff;' href=\"%1\">%1</a>.";
        QTest::newRow("terms")
            << int(AccountState::NeedToSignTermsOfService)
            << "You need to accept the terms of service at <a style='color:#0000ff;' href=\"%1\">%1</a>.";
        QTest::newRow("disconnected") << int(AccountState::Disconnected) << "No Tolvane connection configured.";
    }

    // The account gets an address that carries a user name and a password. The label and its tool
    // tip show the server address, so the test also checks that these parts have been removed from
    // it.
    void connectionLabelPerState()
    {
        QFETCH(int, state);
        QFETCH(QString, text);
        QUrl withSecret = _base;
        withSecret.setUserName(QStringLiteral("alice"));
        withSecret.setPassword(QStringLiteral("pw-in-the-url"));
        AccountPtr account = Test::makeWebFlowAccount(
            withSecret, QStringLiteral("x"), QStringLiteral("alice"), QStringLiteral("secret"));
        FixedAccountState accountState(account);
        // Set before the page is created, so the page has to show the state it finds and not wait
        // for a change.
        accountState.setState(AccountState::State(state));
        AccountSettings page(&accountState);
        auto *label = page.findChild<QLabel *>(QStringLiteral("connectLabel"));
        // The expected address is the one without user name and password, so a label that showed
        // the full address would already fail here.
        QVERIFY2(label->text().contains(text.arg(_base.toString())), qPrintable(label->text()));
        QVERIFY(!label->text().contains(QStringLiteral("pw-in-the-url")));
        // The name alone is allowed, as in "Connected to alice."; with the "@" it could only come
        // from the address.
        QVERIFY(!label->text().contains(QStringLiteral("alice@")));
        QVERIFY(!label->toolTip().contains(QStringLiteral("pw-in-the-url")));
        // The subfolders are listed by the server, so the folders can be opened only while
        // connected.
        QCOMPARE(page.findChild<FolderStatusView *>(QStringLiteral("_folderList"))->itemsExpandable(),
            state == AccountState::Connected);
    }

    // The label is rich text, so a user name with markup must be escaped: "<b>" has to arrive as
    // "&lt;b&gt;", while the apostrophe stays as it is. The version warning follows the normal
    // text for a connected account and does not replace it.
    void unsupportedServerShowsTheErrorStyle()
    {
        AccountPtr account = Test::makeWebFlowAccount(
            _base, QStringLiteral("x"), QStringLiteral("<b>al'ice</b>"), QStringLiteral("secret"));
        // Given by hand; no server is asked, as FixedAccountState makes no check.
        account->setServerVersion(QStringLiteral("5.0.0"));
        FixedAccountState accountState(account);
        accountState.setState(AccountState::Connected);
        AccountSettings page(&accountState);
        auto *label = page.findChild<QLabel *>(QStringLiteral("connectLabel"));
        QVERIFY2(label->text().contains(QStringLiteral(
                     "Connected to &lt;b&gt;al'ice&lt;/b&gt;.<br>The server version 5.0.0 is unsupported!")),
            qPrintable(label->text()));
        // The colour sets the error style apart from the normal look of the label.
        QVERIFY(label->styleSheet().contains(QStringLiteral("#bb4d4d")));
    }

    // A bar value of -1 means that the progress bar must be hidden.
    void quota_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bar");
        // 1024 of 4096 bytes are a quarter, so the bar stands at 25.
        QTest::newRow("quarter") << qint64(4096) << qint64(1024) << "1 KB of 4 KB in use" << 25;
        // 4096 of 1024 bytes would be 400 percent. The bar stops at 100 while the text keeps the
        // real figures.
        QTest::newRow("over the limit") << qint64(1024) << qint64(4096) << "4 KB of 1 KB in use" << 100;
        QTest::newRow("unknown") << qint64(-1) << qint64(10)
                                 << "Currently there is no storage usage information available." << -1;
        // A total of 0 is treated like an unknown one, which also keeps it from being used as a
        // divisor.
        QTest::newRow("none") << qint64(0) << qint64(10) << "Currently there is no storage usage information available."
                              << -1;
        // Not every negative total means unknown: with this one the used amount is still shown,
        // without a limit and without a bar.
        QTest::newRow("unlimited") << qint64(-3) << qint64(2048) << "2 KB in use" << -1;
    }

    void quota()
    {
        QFETCH(qint64, total);
        QFETCH(qint64, used);
        QFETCH(int, bar);
        AccountPtr account
            = Test::makeWebFlowAccount(_base, QStringLiteral("x"), QStringLiteral("alice"), QStringLiteral("secret"));
        FixedAccountState accountState(account);
        AccountSettings page(&accountState);
        // The slot is called directly, so the figures come from the data row and not from the
        // server.
        page.slotUpdateQuota(total, used);
        // QTEST compares with the "text" column of the current row itself, which is why that
        // column is not fetched above.
        QTEST(page.findChild<QLabel *>(QStringLiteral("quotaInfoLabel"))->text(), "text");
        auto *progress = page.findChild<QProgressBar *>(QStringLiteral("quotaProgressBar"));
        // The page is never shown, so isVisible() would be false for all its widgets. isHidden()
        // tells whether the bar itself was hidden.
        QCOMPARE(progress->isHidden(), bar < 0);
        if (bar >= 0)
            QCOMPARE(progress->value(), bar);
    }

    // Here the quota makes the whole way from the server to the label, unlike in quota(). The page
    // is a local object and so is gone before cleanup() deletes the account it points to.
    void quotaFromTheServerAndF6Schedules()
    {
        AccountState *a
            = Test::addConnectedAccount(_base, QStringLiteral("a"), QStringLiteral("alice"), QStringLiteral("secret"));
        // Added before the page is created, so the model has a row for it from the start.
        Folder *folder = _folderMan->addFolder(
            a, Test::definition(QStringLiteral("docs"), Test::canonicalTempDir(QStringLiteral("local"))));
        QVERIFY(folder);
        AccountSettings page(a);
        page.resize(800, 500);
        page.show();
        auto *label = page.findChild<QLabel *>(QStringLiteral("quotaInfoLabel"));
        // Only the end is compared: the limit is set in initTestCase(), while the used amount
        // depends on what the server holds.
        QTRY_VERIFY_WITH_TIMEOUT(label->text().endsWith(QStringLiteral("of 10 MB in use")), 10000);

        auto *view = page.findChild<FolderStatusView *>(QStringLiteral("_folderList"));
        QTRY_VERIFY2(view->isExpanded(page.model()->index(0)), "a lone folder shows its subfolders");
        // The key acts on the current row, so the folder has to be selected first.
        view->setCurrentIndex(page.model()->index(0));
        _folderMan->setSyncEnabled(false); // keep the folder in the queue to look at it
        QTest::keyClick(view, Qt::Key_F6);
        QVERIFY(_folderMan->scheduleQueue().contains(folder));
        // The folder manager is shared, so syncing is switched on again and the folder removed
        // before the next test.
        _folderMan->setSyncEnabled(true);
        _folderMan->removeFolder(folder);
    }

    // A second server with https is used, whose certificate hangs below an intermediate one and a
    // root made for the test. The steps before the first check have an order: trust the root,
    // approve it, install the handler, and only then connect.
    void certificateButtonShowsTheChain()
    {
        const TestServer::TlsChainIdentity identity = TestServer::makeChainedIdentity();
        QVERIFY(identity.isValid());
        CorvathTestServer https;
        CorvathTestServer::Options options;
        options.tlsCertificatePem = identity.certificatePem;
        options.tlsKeyPem = identity.keyPem;
        const QUrl url = https.start(options);
        QVERIFY2(url.isValid(), qPrintable(https.errorString()));
        https.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        // Only the root is trusted and approved; the other two certificates of the chain have to
        // be derived from it.
        const QSslCertificate root(identity.rootPem);
        AccountPtr account
            = Test::makeWebFlowAccount(url, QStringLiteral("tls"), QStringLiteral("alice"), QStringLiteral("secret"));
        // A local copy is changed, so it takes effect only when it is set on the account again.
        QSslConfiguration config = account->getOrCreateSslConfig();
        config.addCaCertificate(root);
        account->setSslConfiguration(config);
        account->setApprovedCerts({ root });
        account->setSslErrorHandler(new ApprovedCertificates);
        // Goes through the account manager, so cleanup() removes the account even if a check below
        // fails.
        AccountState *state = AccountManager::instance()->addAccount(account);
        state->checkConnectivity();
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 10000);

        SslButton button;
        button.setAccountState(state);
        QVERIFY(!button.isHidden());
        QVERIFY(button.toolTip().startsWith(QStringLiteral("This connection is encrypted using ")));
        // Fills the menu, which otherwise would not yet show this account; it has to run again
        // after each change of account.
        button.slotUpdateMenu();
        QStringList titles;
        QList<QMenu *> submenus;
        for (QAction *action : button.menu()->actions()) {
            // An entry with a submenu is read by the title of that menu, the others by their own
            // text. The certificates are the entries that have one, so they end up in the list of
            // submenus.
            titles.append(action->menu() ? action->menu()->title() : action->text());
            if (action->menu())
                submenus.append(action->menu());
        }
        QVERIFY2(titles.first().startsWith(QStringLiteral("Server version: ")), qPrintable(titles.join('|')));
        QVERIFY(titles.contains(QStringLiteral("Certificate information:")));
        // One submenu for each certificate, from the root down to the server. Each level is
        // indented by two more spaces: none, two and four.
        QCOMPARE(submenus.size(), 3);
        QCOMPARE(submenus.at(0)->title(), QStringLiteral("Tolvane Test Root (self-signed)"));
        QCOMPARE(submenus.at(1)->title(), QStringLiteral("  Tolvane Test Intermediate"));
        QCOMPARE(submenus.at(2)->title(), QStringLiteral("    127.0.0.1"));
        // The second argument says whether the certificate was approved by hand; the note appears
        // for true here and is missing for false below.
        const QString rootPage = SslButton::certificateDetails(root, true);
        QVERIFY(rootPage.contains(QStringLiteral("<b>Note:</b> This certificate was manually approved")));
        QVERIFY(rootPage.contains(QStringLiteral("Tolvane Tests")));
        // The root has no organizational unit, so its row must be left out and not shown without a
        // value.
        QVERIFY2(!rootPage.contains(QStringLiteral("Organizational Unit (OU):")), "no empty rows");
        QVERIFY(!SslButton::certificateDetails(QSslCertificate(identity.intermediatePem), false)
                     .contains(QStringLiteral("manually approved")));

        // Without https the broken lock and the plain note.
        AccountPtr plain = Test::makeWebFlowAccount(
            _base, QStringLiteral("plain"), QStringLiteral("alice"), QStringLiteral("secret"));
        FixedAccountState plainState(plain);
        plainState.setState(AccountState::Connected);
        // The same button is moved to another account, so whatever it showed for https must be
        // replaced.
        button.setAccountState(&plainState);
        QCOMPARE(button.toolTip(), QStringLiteral("This connection is NOT secure as it is not encrypted.\n"));
        button.slotUpdateMenu();
        QCOMPARE(button.menu()->actions().last()->text(), QStringLiteral("The connection is not secure"));
        // Removed here and not left to cleanup(), because the https server is a local object and
        // stops when this function returns.
        AccountManager::instance()->deleteAccount(state);
    }
};

TLN_TEST_WIDGETS_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
