// End-to-end encryption on the account page, against the test server's encryption API and the
// session's secret service: setting it up shows the mnemonic, an empty subfolder is encrypted,
// one with contents (a hidden file too) is refused, and encrypted folders that were left out
// for want of keys come back to every folder, a busy one once its sync has ended.

#include "settingstestsupport.h"

#include "accountsettings.h"
#include "clientsideencryption.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "kmessagewidget.h"
#include "messageboxanswer.h"
#include "syncjournaldb.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");
/// The width the settings window opens with; the page gets a little less beside its margins.
constexpr int SettingsWindowWidth = 500;

/// Accepts the mnemonic dialog once it shows and keeps the words it showed.
void acceptMnemonicDialog(QString *shown)
{
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [=] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QDialog *>(widget);
            if (dialog && dialog->objectName() == QLatin1String("Dialog") && dialog->isVisible()) {
                *shown = dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit"))->text();
                dialog->accept();
                return;
            }
        }
        QTimer::singleShot(20, *attempt);
    };
    QTimer::singleShot(0, *attempt);
}

QAction *barAction(KMessageWidget *bar, const QString &id)
{
    for (QAction *action : bar->actions()) {
        if (action->property("id").toString() == id)
            return action;
    }
    return nullptr;
}
} // namespace

class TestAccountEncryption : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountState *_state = nullptr;
    std::unique_ptr<FolderMan> _folderMan;
    Folder *_folder = nullptr;

    bool runSync(Folder *folder) { return Test::runFolderSync(folder); }

    /// The page with the folder's subfolders listed.
    std::unique_ptr<AccountSettings> listedPage()
    {
        auto page = std::make_unique<AccountSettings>(_state);
        page->show();
        const QModelIndex row = page->model()->index(0);
        page->findChild<FolderStatusView *>()->setExpanded(row, true);
        if (!QTest::qWaitFor([&] { return page->model()->indexOfPath(_folder, QStringLiteral("Empty")).isValid(); }, 10000))
            return {};
        return page;
    }

    /// The account's keys set up as the encryption bar's "enable" does it, when no test did yet:
    /// every test must also pass alone.
    void ensureEncryptionSetUp()
    {
        if (_state->account()->e2e()->isInitialized())
            return;
        AccountSettings page(_state);
        page.show();
        auto *bar = page.findChild<KMessageWidget *>(QStringLiteral("encryptionMessage"));
        QAction *enable = barAction(bar, QStringLiteral("enable_encryption"));
        QVERIFY(enable);
        QString mnemonic;
        acceptMnemonicDialog(&mnemonic);
        enable->trigger();
        QVERIFY(QTest::qWaitFor([this] { return _state->account()->e2e()->isInitialized(); }, 60000));
        QVERIFY(QTest::qWaitFor([&mnemonic] { return !mnemonic.isEmpty(); }, 10000));
    }

    /// Whether the bar's text shows whole: wrapped to the bar's width, every line within it.
    static bool textShowsWhole(KMessageWidget *bar)
    {
        auto *label = bar->findChild<QLabel *>(QStringLiteral("messageText"));
        return label && label->isVisibleTo(bar) && label->geometry().right() <= bar->contentsRect().right()
            && label->height() >= label->heightForWidth(label->width());
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        const QUrl base = _server.start();
        QVERIFY(base.isValid());
        _base = base;
        _server.addUser(Alice, QStringLiteral("secret"));
        _server.mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"),
            QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("2.0") } } } });
        for (const char *dir : { "Docs", "Docs/Empty", "Docs/Hidden", "Docs/Full" })
            QVERIFY(_server.mkdir(Alice, QString::fromLatin1(dir)));
        QVERIFY(_server.putFile(Alice, QStringLiteral("Docs/Full/a.txt"), "a"));
        QVERIFY(_server.putFile(Alice, QStringLiteral("Docs/Hidden/.only-this"), "hidden"));
        _state = Test::addConnectedAccount(base, QStringLiteral("0"), Alice, QStringLiteral("secret"));
        QVERIFY(_state->isConnected());
        QVERIFY(_state->account()->capabilities().clientSideEncryptionAvailable());
        _folderMan = std::make_unique<FolderMan>();
        _folderMan->setSyncEnabled(false);
        // Hidden files sync here: one in a folder counts as its contents.
        FolderDefinition definition
            = Test::definition(QStringLiteral("docs"), Test::canonicalTempDir(QStringLiteral("local")), QStringLiteral("/Docs"));
        definition.ignoreHiddenFiles = false;
        _folder = _folderMan->addFolder(_state, definition);
        QVERIFY(_folder);
        QVERIFY(runSync(_folder));
        QCOMPARE(_folder->syncResult().status(), SyncResult::Success);
        QVERIFY(QFile::exists(_folder->path() + QStringLiteral("Hidden/.only-this")));
    }

    void encryptingNeedsKeysFirst()
    {
        auto page = listedPage();
        QVERIFY(page);
        QString text;
        Test::answerBox(QStringLiteral("cannotEncrypt"), QStringLiteral("Cancel"), [&text](QMessageBox *box) { text = box->text(); });
        page->slotMarkSubfolderEncrypted(page->model()->subfolderInfo(page->model()->indexOfPath(_folder, QStringLiteral("Empty"))));
        QVERIFY(text.startsWith(QStringLiteral("End-to-end encryption is not configured on this device.")));
        // "Cancel" starts no set-up.
        QVERIFY(!_state->account()->e2e()->isInitialized());
        QVERIFY(!_server.fileInfo(Alice, QStringLiteral("Docs/Empty"))->encrypted);
    }

    void setUpShowsTheMnemonic()
    {
        AccountSettings page(_state);
        page.show();
        auto *bar = page.findChild<KMessageWidget *>(QStringLiteral("encryptionMessage"));
        QVERIFY(bar->isVisibleTo(&page));
        QCOMPARE(bar->text(), QStringLiteral("This account supports end-to-end encryption"));
        QAction *enable = barAction(bar, QStringLiteral("enable_encryption"));
        QVERIFY(enable);
        QString mnemonic;
        acceptMnemonicDialog(&mnemonic);
        QSignalSpy finished(_state->account()->e2e(), &ClientSideEncryption::initializationFinished);
        enable->trigger();
        QVERIFY(QTest::qWaitFor([this] { return _state->account()->e2e()->isInitialized(); }, 60000));
        QVERIFY(QTest::qWaitFor([&mnemonic] { return !mnemonic.isEmpty(); }, 10000));
        QCOMPARE(mnemonic.split(QLatin1Char(' '), Qt::SkipEmptyParts).size(), 12);
        QCOMPARE(mnemonic, _state->account()->e2e()->getMnemonic());
        QTRY_COMPARE(bar->text(), QStringLiteral("End-to-end encryption has been enabled for this account"));
        QVERIFY(!barAction(bar, QStringLiteral("enable_encryption")) || QTest::qWaitFor([bar] { return !barAction(bar, QStringLiteral("enable_encryption")); }, 1000));
        QVERIFY(barAction(bar, QStringLiteral("display_mnemonic")));
        QVERIFY(barAction(bar, QStringLiteral("disable_encryption")));
    }

    void encryptAnEmptySubfolder()
    {
        ensureEncryptionSetUp();
        QVERIFY(_state->account()->e2e()->isInitialized());
        // The set-up asked for the folders to sync: the folder is encrypted in once that ended well.
        QVERIFY(runSync(_folder));
        QCOMPARE(_folder->syncResult().status(), SyncResult::Success);
        auto page = listedPage();
        QVERIFY(page);
        FolderStatusModel *model = page->model();
        Test::answerBox(QStringLiteral("encryptFolderQuestion"), QStringLiteral("Encrypt folder"));
        page->slotMarkSubfolderEncrypted(model->subfolderInfo(model->indexOfPath(_folder, QStringLiteral("Empty"))));
        QVERIFY(QTest::qWaitFor([this] { return _server.fileInfo(Alice, QStringLiteral("Docs/Empty"))->encrypted; }, 20000));
        // The tree is listed again and shows the folder encrypted.
        QVERIFY(QTest::qWaitFor([&] {
            const QModelIndex index = model->indexOfPath(_folder, QStringLiteral("Empty"));
            return index.isValid() && model->subfolderInfo(index)->_encrypted;
        }, 10000));
    }

    void foldersWithContentsAreRefused_data()
    {
        QTest::addColumn<QString>("subfolder");
        QTest::newRow("a file") << QStringLiteral("Full");
        QTest::newRow("a hidden file alone") << QStringLiteral("Hidden");
    }

    void foldersWithContentsAreRefused()
    {
        QFETCH(QString, subfolder);
        ensureEncryptionSetUp();
        QVERIFY(runSync(_folder));
        QCOMPARE(_folder->syncResult().status(), SyncResult::Success);
        auto page = listedPage();
        QVERIFY(page);
        QString text;
        Test::answerBox(QStringLiteral("cannotEncrypt"), QStringLiteral("OK"), [&text](QMessageBox *box) { text = box->text(); });
        page->slotMarkSubfolderEncrypted(page->model()->subfolderInfo(page->model()->indexOfPath(_folder, subfolder)));
        QCOMPARE(text, QStringLiteral("You cannot encrypt a folder with contents, please remove the files.\nWait for the new sync, then encrypt it."));
        // Refused before the question whether to encrypt.
        for (QWidget *widget : QApplication::topLevelWidgets())
            QVERIFY(!(widget->objectName() == QLatin1String("encryptFolderQuestion") && widget->isVisible()));
        QVERIFY(!_server.fileInfo(Alice, QStringLiteral("Docs/") + subfolder)->encrypted);
    }

    void blockedEncryptedFoldersComeBackToEveryFolder()
    {
        ensureEncryptionSetUp();
        QVERIFY(_state->account()->e2e()->isInitialized());
        Folder *other = _folderMan->addFolder(_state,
            Test::definition(QStringLiteral("other"), Test::canonicalTempDir(QStringLiteral("other")), QStringLiteral("/Docs")));
        QVERIFY(other);
        for (Folder *folder : { _folder, other }) {
            folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
                { QStringLiteral("Empty/"), QStringLiteral("Full/") });
            folder->journalDb()->setSelectiveSyncList(
                SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, { QStringLiteral("Empty/") });
        }
        // The first folder is busy: its list waits for the end of its sync, the other goes on.
        TestServer::Fault hold;
        hold.method = "PROPFIND";
        hold.delayMs = 1500;
        hold.count = -1;
        _server.injectFault(hold);
        _folder->startSync();
        QVERIFY(QTest::qWaitFor([this] { return _folder->isBusy(); }, 5000));
        AccountSettings page(_state);
        QSignalSpy finished(_folder, &Folder::syncFinished);
        page.slotPossiblyUnblacklistE2EeFoldersAndRestartSync();
        bool ok = false;
        QCOMPARE(other->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList { "Full/" });
        QCOMPARE(other->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, &ok),
            QStringList());
        QCOMPARE(_folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok).size(), 2);
        // A second pass for the same busy folder waits for the same end.
        page.slotPossiblyUnblacklistE2EeFoldersAndRestartSync();
        QVERIFY(finished.count() > 0 || finished.wait(20000));
        _server.clearFaults();
        QCOMPARE(_folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList { "Full/" });
        _folderMan->removeFolder(other);
    }

    // At a later start the keys come from the keychain, not from a set-up: the page shows the
    // encryption enabled and offers no set-up once they are in.
    void keysFromTheKeychainOfferNoSetUp()
    {
        ensureEncryptionSetUp();
        ClientSideEncryption *e2e = _state->account()->e2e();
        QVERIFY(e2e->isInitialized());
        const QString mnemonic = e2e->getMnemonic();
        const QSslCertificate certificate = e2e->getCertificate();
        // All a new start holds in memory: nothing.
        e2e->setPrivateKey({});
        e2e->setCertificate({});
        QMetaObject::invokeMethod(e2e, "setMnemonic", Q_ARG(QString, QString()));
        QVERIFY(!e2e->isInitialized());

        AccountSettings page(_state);
        page.show();
        auto *bar = page.findChild<KMessageWidget *>(QStringLiteral("encryptionMessage"));
        QVERIFY(QTest::qWaitFor([e2e] { return e2e->isInitialized(); }, 30000));
        QTRY_COMPARE(bar->text(), QStringLiteral("End-to-end encryption has been enabled for this account"));
        QVERIFY(!barAction(bar, QStringLiteral("enable_encryption")));
        QVERIFY(barAction(bar, QStringLiteral("display_mnemonic")));
        QCOMPARE(e2e->getMnemonic(), mnemonic);
        QCOMPARE(e2e->getCertificate(), certificate);

        // The bar's actions do what they say: the words come up in their dialog.
        QString shownWords;
        QTimer closer;
        connect(&closer, &QTimer::timeout, this, [&shownWords] {
            for (QWidget *window : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<QDialog *>(window);
                if (!dialog || !dialog->isVisible() || dialog->objectName() != QLatin1String("Dialog"))
                    continue;
                if (auto *words = dialog->findChild<QLineEdit *>())
                    shownWords = words->text();
                dialog->reject();
            }
        });
        closer.start(20);
        barAction(bar, QStringLiteral("display_mnemonic"))->trigger();
        closer.stop();
        QCOMPARE(shownWords, mnemonic);
    }

    // Keys kept on this device that the server lost: the warning says so in full at the width
    // the settings window opens with, and offers to store them again.
    void lostKeysWarningShowsWhole()
    {
        ClientSideEncryption *e2e = _state->account()->e2e();
        if (!e2e->isInitialized()) {
            _state->account()->setE2eEncryptionKeysGenerationAllowed(true);
            QSignalSpy finished(e2e, &ClientSideEncryption::initializationFinished);
            e2e->initialize(nullptr, _state->account());
            QVERIFY(!finished.isEmpty() || finished.wait(30000));
        }
        QVERIFY(e2e->isInitialized());
        const QByteArray certificate = _server.encryptionCertificate(Alice);
        const QByteArray wrapped = _server.encryptionPrivateKey(Alice);
        _server.setEncryptionKeys(Alice, certificate, {});
        // A new start: the keys come from the keychain, and the server turns out not to hold them.
        e2e->setPrivateKey({});
        e2e->setCertificate({});
        QMetaObject::invokeMethod(e2e, "setMnemonic", Q_ARG(QString, QString()));
        {
            AccountSettings page(_state);
            page.resize(SettingsWindowWidth, 400);
            page.show();
            auto *bar = page.findChild<KMessageWidget *>(QStringLiteral("encryptionMessage"));
            QTRY_VERIFY_WITH_TIMEOUT(bar->text().contains(QLatin1String("still kept on this device")), 30000);
            QVERIFY(barAction(bar, QStringLiteral("store_keys_on_server")));
            QTRY_VERIFY(textShowsWhole(bar));
        }
        _server.setEncryptionKeys(Alice, certificate, wrapped);
    }

    // A device without keys, while the account has them from another device, is told that
    // entering the phrase brings them here; the text shows whole at the page's size.
    void otherDeviceIsAskedForThePhrase()
    {
        ClientSideEncryption *e2e = _state->account()->e2e();
        if (_server.encryptionCertificate(Alice).isEmpty()) {
            _state->account()->setE2eEncryptionKeysGenerationAllowed(true);
            QSignalSpy finished(e2e, &ClientSideEncryption::initializationFinished);
            e2e->initialize(nullptr, _state->account());
            QVERIFY(!finished.isEmpty() || finished.wait(30000));
        }
        QVERIFY(!_server.encryptionCertificate(Alice).isEmpty());

        AccountState *other
            = Test::addConnectedAccount(_base, QStringLiteral("otherdevice"), Alice, QStringLiteral("secret"));
        QVERIFY(other->isConnected());
        // The attempt the connection started ends first: the page's own attempt then runs alone.
        ClientSideEncryption *otherE2e = other->account()->e2e();
        QTRY_VERIFY_WITH_TIMEOUT(!otherE2e->isInitializing(), 30000);
        QVERIFY(otherE2e->getCertificate().isNull());
        {
            AccountSettings page(other);
            page.resize(SettingsWindowWidth, 400);
            page.show();
            auto *bar = page.findChild<KMessageWidget *>(QStringLiteral("encryptionMessage"));
            QTRY_VERIFY_WITH_TIMEOUT(bar->text().contains(QLatin1String("with another device")), 30000);
            QVERIFY(bar->text().contains(QLatin1String("mnemonic")));
            QVERIFY(bar->isVisibleTo(&page));
            QVERIFY(!other->account()->e2e()->isInitialized());
            QTRY_VERIFY(textShowsWhole(bar));
        }
        AccountManager::instance()->deleteAccount(other);
    }
};

QTEST_MAIN(TestAccountEncryption)
#include "tst_accountencryption.moc"
