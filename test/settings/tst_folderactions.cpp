// The folder actions of the account page over real folders and the test server: the folder
// menus per state, pausing, removing a connection, the folder creation dialog and the folder
// wizard that adds a connection.

#include "testenvironment.h"
#include "settingstestsupport.h"

#include "accountsettings.h"
#include "foldercreationdialog.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "folderwizard.h"
#include "messageboxanswer.h"
#include "syncjournaldb.h"
#include "vfs.h"
#include "vfsdownloaderrordialog.h"

#include <QAction>
#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <unistd.h>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace TLN {
/// Builds the page's menus without popping them up.
class AccountSettingsTestAccess
{
public:
    // The caller receives the menu and has to delete it; the tests put it into a unique_ptr.
    static QMenu *folderMenu(AccountSettings &page, const QModelIndex &index) { return page.buildFolderMenu(index); }
    static QMenu *subfolderMenu(AccountSettings &page, const QModelIndex &index)
    {
        return page.buildSubfolderMenu(index);
    }
    // Looks the view up by type alone, and gives null if the page has none.
    static FolderStatusView *view(AccountSettings &page) { return page.findChild<FolderStatusView *>(); }
};
} // namespace TLN

namespace {
const QString Alice = QStringLiteral("alice");

/// "name" for an enabled entry, "name (off)" for a disabled one, in menu order.
QStringList entries(const QMenu *menu)
{
    QStringList result;
    for (const QAction *action : menu->actions()) {
        // Entries without an object name are skipped, so the expected lists hold only entries that
        // tests can address by name.
        if (action->isSeparator() || action->objectName().isEmpty())
            continue;
        result.append(action->objectName() + (action->isEnabled() ? QString() : QStringLiteral(" (off)")));
    }
    return result;
}

// Returns null when the menu has no such entry, which the tests read as "not offered". The action
// is not handed over, so the menu has to outlive its use.
QAction *entry(const QMenu *menu, const QString &name)
{
    for (QAction *action : menu->actions()) {
        if (action->objectName() == name)
            return action;
    }
    return nullptr;
}

// Type, object name and visibility must all match, so a hidden window left from an earlier step is
// not taken for the current one.
template<typename T>
T *visibleTopLevel(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *typed = qobject_cast<T *>(widget); typed && widget->objectName() == name && widget->isVisible())
            return typed;
    }
    return nullptr;
}
} // namespace

// The server, the account and the folder manager are set up once and shared by all tests. Each
// test adds the sync folders it needs, and cleanup() removes them, which is why tests can take row
// 0 of the model as their own folder. Changes to the server's tree or the account have to be
// undone by the test that makes them.
class TestFolderActions : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    AccountState *_state = nullptr;
    // Destroyed before the server, since members go in reverse order of declaration.
    std::unique_ptr<FolderMan> _folderMan;
    // Parent of the local folders made by addFolder(). The wizard test also uses it as a folder
    // that holds a sync folder.
    QString _localRoot;

    // The alias serves twice: as the name of the local directory and as the key for finding the
    // folder in _folderMan. The directory is made first so that the definition points to an
    // existing path.
    Folder *addFolder(const QString &alias, const QString &remote)
    {
        const QString local = _localRoot + QLatin1Char('/') + alias;
        QDir().mkpath(local);
        return _folderMan->addFolder(_state, Test::definition(alias, local, remote));
    }

    void removeAllFolders()
    {
        // values() gives a separate list, so removing folders from the manager does not disturb
        // the loop.
        const auto folders = _folderMan->map().values();
        for (Folder *folder : folders)
            _folderMan->removeFolder(folder);
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _localRoot = Test::canonicalTempDir(QStringLiteral("local"));
        const QUrl base = _server.start();
        QVERIFY(base.isValid());
        _server.addUser(Alice, QStringLiteral("secret"));
        // Later tests wait for these exact numbers: two folders at the top (Docs, Music) and three
        // in Docs (Inner, Secret, Secret2). A folder added here changes those counts.
        for (const char *dir : { "Docs", "Docs/Inner", "Docs/Secret", "Docs/Secret/Hidden", "Docs/Secret2", "Music" })
            QVERIFY(_server.mkdir(Alice, QString::fromLatin1(dir)));
        // The account cannot look into this folder, so it shows up in several tests as an entry
        // that stays empty or is left out of the sync.
        QVERIFY(_server.setEncrypted(Alice, QStringLiteral("Docs/Secret"), true));
        _state = Test::addConnectedAccount(base, QStringLiteral("0"), Alice, QStringLiteral("secret"));
        QVERIFY(_state->isConnected());
        _folderMan = std::make_unique<FolderMan>();
    }

    // Runs after every test, also a failed one. Delays are lifted first so they do not hold up the
    // removal of folders, and sync is switched on again because some tests turn it off.
    void cleanup()
    {
        _server.clearFaults();
        removeAllFolders();
        _folderMan->setSyncEnabled(true);
    }

    void folderMenuPerState_data()
    {
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<QStringList>("expected");
        // These three entries come first in every state. After them, chooseWhatToSync appears only
        // for a collapsed folder, and forceSync only for a running one, where pauseSync takes the
        // place of resumeSync.
        const QString common = QStringLiteral("openFolder editIgnoredFiles createNewFolder");
        QTest::newRow("running, collapsed")
            << false << false
            << QString(common + QStringLiteral(" chooseWhatToSync forceSync pauseSync removeFolder enableVfs")).split(QLatin1Char(' '));
        QTest::newRow("paused, collapsed")
            << true << false << QString(common + QStringLiteral(" chooseWhatToSync resumeSync removeFolder enableVfs")).split(QLatin1Char(' '));
        QTest::newRow("running, expanded")
            << false << true << QString(common + QStringLiteral(" forceSync pauseSync removeFolder enableVfs")).split(QLatin1Char(' '));
    }

    void folderMenuPerState()
    {
        QFETCH(bool, paused);
        QFETCH(bool, expanded);
        QFETCH(QStringList, expected);
        // Without the cloud files filter the best mode is an experimental one, offered only with
        // the experimental options.
        if (bestAvailableVfsMode() != Vfs::WindowsCfApi)
            expected.removeAll(QStringLiteral("enableVfs"));
        Folder *folder = addFolder(QStringLiteral("docs"), QStringLiteral("/Docs"));
        QVERIFY(folder);
        folder->setSyncPaused(paused);
        AccountSettings page(_state);
        page.show();
        FolderStatusView *view = AccountSettingsTestAccess::view(page);
        QVERIFY(view);
        // Row 0 is the folder added above, the only one at this point.
        const QModelIndex row = page.model()->index(0);
        // A page with a single folder opens it when shown.
        view->setExpanded(row, expanded);
        std::unique_ptr<QMenu> menu(AccountSettingsTestAccess::folderMenu(page, row));
        QVERIFY(menu);
        QCOMPARE(entries(menu.get()), expected);
        // An idle folder must read "Force sync now". The paused case has no such entry, so the
        // expression falls back to the expected text and passes.
        QCOMPARE(entry(menu.get(), QStringLiteral("forceSync")) ? entry(menu.get(), QStringLiteral("forceSync"))->text()
                                                                 : QStringLiteral("Force sync now"),
            QStringLiteral("Force sync now"));
    }

    void createFolderIsOffWithoutLocalFolder()
    {
        Folder *folder = addFolder(QStringLiteral("gone"), QStringLiteral("/Music"));
        QVERIFY(folder);
        AccountSettings page(_state);
        // The directory goes away after the page was built, so the menu has to look at the disk
        // when it is made. The entry stays in the menu but is disabled.
        QVERIFY(QDir(folder->path()).removeRecursively());
        std::unique_ptr<QMenu> menu(AccountSettingsTestAccess::folderMenu(page, page.model()->index(0)));
        QVERIFY(!entry(menu.get(), QStringLiteral("createNewFolder"))->isEnabled());
    }

    void pauseAndResumeWithoutQuestion()
    {
        Folder *folder = addFolder(QStringLiteral("docs"), QStringLiteral("/Docs"));
        AccountSettings page(_state);
        // The slot works on the view's current row, so a row has to be selected before the calls.
        AccountSettingsTestAccess::view(page)->setCurrentIndex(page.model()->index(0));
        page.slotEnableCurrentFolder(false);
        QVERIFY(folder->syncPaused());
        // The same argument as in the first call, yet this one resumes: the slot switches the
        // folder's present state, and the argument does not name the wanted one.
        page.slotEnableCurrentFolder(false);
        QVERIFY(!folder->syncPaused());
    }

    void pausingABusyFolderAsks()
    {
        Folder *folder = addFolder(QStringLiteral("docs"), QStringLiteral("/Docs"));
        // Holds the sync's first listing so the folder stays busy while the question is open.
        TestServer::Fault hold;
        hold.method = "PROPFIND";
        // Three seconds per matching request leave enough time to build the page, open the menu
        // and answer the question while the sync is still running.
        hold.delayMs = 3000;
        hold.count = -1;
        _server.injectFault(hold);
        folder->startSync();
        // startSync() may return before the folder counts as busy, and the question is asked only
        // for a busy folder.
        QVERIFY(QTest::qWaitFor([folder] { return folder->isBusy(); }, 5000));
        AccountSettings page(_state);
        AccountSettingsTestAccess::view(page)->setCurrentIndex(page.model()->index(0));
        std::unique_ptr<QMenu> menu(AccountSettingsTestAccess::folderMenu(page, page.model()->index(0)));
        // The same entry as for an idle folder, with another text while a sync runs.
        QCOMPARE(entry(menu.get(), QStringLiteral("forceSync"))->text(), QStringLiteral("Restart sync"));

        QString text;
        // Set up before the slot is called, since the question comes up as a result of it. Title
        // and text are joined with a bar so one comparison covers both.
        Test::answerBox(QStringLiteral("syncRunningQuestion"), QStringLiteral("Yes"),
            [&text](QMessageBox *box) { text = box->windowTitle() + QLatin1Char('|') + box->text(); });
        page.slotEnableCurrentFolder(false);
        // The pause may follow the answer with a delay, so it is awaited instead of read directly.
        QVERIFY(QTest::qWaitFor([folder] { return folder->syncPaused(); }, 5000));
        QCOMPARE(text, QStringLiteral("Sync Running|The syncing operation is running.<br/>Do you want to terminate it?"));
        // Lets the terminated sync come to its end before cleanup() removes the folder.
        QVERIFY(QTest::qWaitFor([folder] { return !folder->isBusy(); }, 5000));
    }

    void removalKeepsTheLocalFiles_data()
    {
        // The first column is the label of the button that is pressed, the second whether the
        // connection is gone afterwards.
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("removed");
        QTest::newRow("confirmed") << QStringLiteral("Remove Folder Sync Connection") << true;
        QTest::newRow("cancelled") << QStringLiteral("Cancel") << false;
    }

    void removalKeepsTheLocalFiles()
    {
        QFETCH(QString, button);
        QFETCH(bool, removed);
        Folder *folder = addFolder(QStringLiteral("docs"), QStringLiteral("/Docs"));
        const QString file = folder->path() + QStringLiteral("keep.txt");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("mine");
        out.close();
        AccountSettings page(_state);
        // Attached before the removal so that its signal is counted.
        QSignalSpy changed(&page, &AccountSettings::folderChanged);
        AccountSettingsTestAccess::view(page)->setCurrentIndex(page.model()->index(0));
        QString text;
        Test::answerBox(QStringLiteral("removeFolderQuestion"), button, [&text](QMessageBox *box) { text = box->text(); });
        page.slotRemoveCurrentFolder();
        // The callback fills the text, so a non-empty string means that the box was shown. The
        // slot itself may return earlier.
        QVERIFY(QTest::qWaitFor([&] { return !text.isEmpty(); }, 5000));
        // One more turn of the event loop, so that the reaction to the answer has run before the
        // outcome is checked.
        QTest::qWait(0);
        QVERIFY(text.contains(QStringLiteral("will <b>not</b> delete any files")));
        // Both sides are truth values: the lookup must give null exactly in the confirmed case.
        QCOMPARE(_folderMan->folder(QStringLiteral("docs")) == nullptr, removed);
        QCOMPARE(changed.count(), removed ? 1 : 0);
        // Checked for both answers, because neither of them may touch the user's files.
        QVERIFY(QFile::exists(file));
    }

    void folderCreationProposalAndChecks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("created");
        QTest::addColumn<QString>("message");
        QTest::newRow("free") << QStringLiteral("Fresh") << true << QString();
        // This name exists because the test creates it in the destination first.
        QTest::newRow("existing") << QStringLiteral("New folder") << false << QStringLiteral("Folder already exists");
        QTest::newRow("two levels") << QStringLiteral("a/b") << false
                                    << QStringLiteral("The folder name must not contain \"/\" or \"\\\".");
        // ".." has no separator, so it passes the name check, but it leads to the existing parent
        // and is refused as an existing folder.
        QTest::newRow("parent") << QStringLiteral("..") << false << QStringLiteral("Folder already exists");
        QTest::newRow("empty") << QString() << false << QStringLiteral("Folder already exists");
    }

    void folderCreationProposalAndChecks()
    {
        QFETCH(QString, name);
        QFETCH(bool, created);
        QFETCH(QString, message);
        const QString destination = Test::canonicalTempDir(QStringLiteral("create"));
        // With "New folder" and "New folder (2)" taken, the first free proposal is "New folder
        // (3)".
        QVERIFY(QDir(destination).mkdir(QStringLiteral("New folder")));
        QVERIFY(QDir(destination).mkdir(QStringLiteral("New folder (2)")));
        // A listing of a folder unrelated to the destination, compared again at the end to show
        // that the dialog made nothing there.
        const QStringList before = QDir(_localRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        FolderCreationDialog dialog(destination);
        dialog.show();
        auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("newFolderNameEdit"));
        auto *label = dialog.findChild<QLabel *>(QStringLiteral("labelErrorMessage"));
        QCOMPARE(edit->text(), QStringLiteral("New folder (3)"));
        // The whole proposal is selected, so typing replaces it.
        QCOMPARE(edit->selectedText(), edit->text());

        QSignalSpy spy(&dialog, &FolderCreationDialog::folderCreated);
        edit->setText(name);
        // While typing, only a name that exists as a folder is marked.
        QCOMPARE(label->isVisible(), name == QLatin1String("New folder") || name == QLatin1String(".."));
        // The full check happens here. "a/b" and the empty name carry no mark while typing and are
        // refused only now.
        dialog.accept();
        QCOMPARE(spy.count(), created ? 1 : 0);
        // A refused name leaves the dialog open with its result still at Rejected, so the user can
        // correct the text.
        QCOMPARE(dialog.result(), created ? int(QDialog::Accepted) : int(QDialog::Rejected));
        QCOMPARE(dialog.isVisible(), !created);
        if (created) {
            QCOMPARE(spy.first().first().toString(), destination + QLatin1Char('/') + name);
            QVERIFY(QFileInfo(destination + QLatin1Char('/') + name).isDir());
        } else {
            QVERIFY(label->isVisible());
            QCOMPARE(label->text(), message);
        }
        // Two folders come from the setup, and a valid name adds the third. For the refused names
        // the count must stay at 2.
        QCOMPARE(QDir(destination).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), created ? 3 : 2);
        QCOMPARE(QDir(_localRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    }

    void wizardLocalPathChecks_data()
    {
        QTest::addColumn<QString>("kind");
        // A fragment of the expected warning, enough to tell the cases apart; an empty one means
        // that the path is accepted.
        QTest::addColumn<QString>("warning");
        QTest::newRow("new folder") << QStringLiteral("new") << QString();
        QTest::newRow("empty") << QStringLiteral("empty") << QStringLiteral("isn't valid");
        QTest::newRow("file") << QStringLiteral("file") << QStringLiteral("isn't a folder");
        QTest::newRow("unwritable") << QStringLiteral("unwritable") << QStringLiteral("enough permissions to write");
        QTest::newRow("journal") << QStringLiteral("journal") << QStringLiteral("already being used as a sync folder");
        QTest::newRow("inside sync folder") << QStringLiteral("inside") << QStringLiteral("already contained in a folder");
        QTest::newRow("holds sync folder") << QStringLiteral("holds") << QStringLiteral("already being used as a sync folder");
        QTest::newRow("configuration folder") << QStringLiteral("config") << QStringLiteral("configuration folder");
        QTest::newRow("inside configuration") << QStringLiteral("in-config") << QStringLiteral("configuration folder");
    }

    void wizardLocalPathChecks()
    {
        QFETCH(QString, kind);
        QFETCH(QString, warning);
        // Present in every case, because "inside" and "holds" are judged against an existing sync
        // folder.
        Folder *synced = addFolder(QStringLiteral("docs"), QStringLiteral("/Docs"));
        QVERIFY(synced);
        const QString scratch = Test::canonicalTempDir(QStringLiteral("wizard-") + kind);
        // Not created at this point: the "new" case uses it as it is, and a path that does not
        // exist yet is accepted.
        QString path = scratch + QStringLiteral("/Target");
        if (kind == QLatin1String("empty")) {
            path.clear();
        } else if (kind == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (kind == QLatin1String("unwritable")) {
            // Permission bits do not stop the superuser, so the warning could not appear.
            if (::geteuid() == 0)
                QSKIP("the superuser may write into any folder");
            QVERIFY(QDir().mkpath(path));
            // The owner may read and enter the folder but not write into it.
            QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        } else if (kind == QLatin1String("journal")) {
            QVERIFY(QDir().mkpath(path));
            // An empty file with a journal's kind of name is enough: the folder is recognised by
            // the name, not by the content.
            QFile journal(path + QStringLiteral("/.sync_0123456789ab.db"));
            QVERIFY(journal.open(QIODevice::WriteOnly));
        } else if (kind == QLatin1String("inside")) {
            // The name is appended without a separator because the folder's path already ends with
            // one.
            path = synced->path() + QStringLiteral("Sub");
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("holds")) {
            // Contains the directory of the folder added above, so a sync here would enclose an
            // existing one.
            path = _localRoot;
        } else if (kind == QLatin1String("config")) {
            path = ConfigFile().configPath();
        } else if (kind == QLatin1String("in-config")) {
            // Not created here: the path's position below the configuration folder is enough for a
            // refusal.
            path = ConfigFile().configPath() + QStringLiteral("/Sub");
        }

        FolderWizard wizard(_state->account());
        wizard.show();
        auto *edit = wizard.findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"));
        auto *page = wizard.findChild<FolderWizardLocalPath *>(QStringLiteral("FolderWizardSourcePage"));
        QVERIFY(edit && page);
        edit->setText(QDir::toNativeSeparators(path));
        auto *label = page->findChild<QLabel *>(QStringLiteral("warnLabel"));
        // Completeness and warning have to agree: a path is either accepted in silence or refused
        // with a reason.
        QCOMPARE(page->isComplete(), warning.isEmpty());
        QCOMPARE(label->isVisible(), !warning.isEmpty());
        if (!warning.isEmpty())
            QVERIFY2(label->text().contains(warning), qPrintable(label->text()));
        // Gives write access back, now that the warning was checked, so no locked folder stays
        // behind.
        if (kind == QLatin1String("unwritable"))
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // Fixing the text hides the warning again.
        edit->setText(QDir::toNativeSeparators(scratch + QStringLiteral("/Fixed")));
        QVERIFY(page->isComplete());
        QVERIFY(!label->isVisible());
    }

    void wizardRemoteTreeAndNewFolder()
    {
        FolderWizard wizard(_state->account());
        wizard.show();
        auto *edit = wizard.findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"));
        // A local path that does not exist yet completes the first page before the wizard moves on
        // to the remote one.
        edit->setText(QDir::toNativeSeparators(Test::canonicalTempDir(QStringLiteral("wizard-remote")) + QStringLiteral("/New")));
        wizard.next();
        auto *page = wizard.findChild<FolderWizardRemotePath *>(QStringLiteral("FolderWizardTargetPage"));
        QTreeWidget *tree = page->tree();
        // The tree is filled from the server's answer, so it has to be awaited. The exact count
        // holds only if other tests have removed their own top-level folders again.
        QVERIFY(QTest::qWaitFor([tree] { return tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() == 2; }, 5000));
        QTreeWidgetItem *root = tree->topLevelItem(0);
        QTreeWidgetItem *docs = root->child(0);
        QCOMPARE(docs->text(0), QStringLiteral("Docs"));
        // The item carries its path without a leading slash, while the wizard's targetPath and the
        // entry field use one, as in "/Docs".
        QCOMPARE(docs->data(0, Qt::UserRole).toString(), QStringLiteral("Docs"));
        docs->setExpanded(true);
        // Expanding brings in the next level with another delay; three entries are expected.
        QVERIFY(QTest::qWaitFor([docs] { return docs->childCount() == 3; }, 5000));
        QStringList names;
        for (int i = 0; i < docs->childCount(); ++i)
            names.append(docs->child(i)->data(0, Qt::UserRole).toString());
        // Full paths from the remote root, not bare names, and in this order.
        QCOMPARE(names, QStringList({ QStringLiteral("Docs/Inner"), QStringLiteral("Docs/Secret"), QStringLiteral("Docs/Secret2") }));
        // The encrypted folder is shown, but nothing below it, and no folder is made inside it.
        QTreeWidgetItem *secret = docs->child(1);
        secret->setExpanded(true);
        tree->setCurrentItem(secret);
        auto *addButton = page->findChild<QPushButton *>(QStringLiteral("addFolderButton"));
        QVERIFY(QTest::qWaitFor([&] { return !_server.requestLog().isEmpty() && !addButton->isEnabled(); }, 5000));
        // That nothing appears cannot be awaited as a condition, so a late listing gets a fixed
        // time to arrive before the item is checked for children.
        QTest::qWait(200);
        QCOMPARE(secret->childCount(), 0);

        tree->setCurrentItem(docs);
        // Going back to a plain folder must enable the button at once, without waiting for the
        // server.
        QVERIFY(addButton->isEnabled());
        QVERIFY(page->isComplete());
        QCOMPARE(wizard.property("targetPath").toString(), QStringLiteral("/Docs"));
        // Emptied so that the creation request found below can only come from the next call.
        _server.clearRequestLog();
        page->slotCreateRemoteFolder(QStringLiteral("New"));
        QVERIFY(QTest::qWaitFor([&] { return _server.exists(Alice, QStringLiteral("Docs/New")); }, 5000));
        auto *entryEdit = page->findChild<QLineEdit *>(QStringLiteral("folderEntry"));
        // The current item is asked for at every poll because the new entry is selected only after
        // the tree has been updated.
        QVERIFY(QTest::qWaitFor([&] {
            return tree->currentItem() && tree->currentItem()->data(0, Qt::UserRole).toString() == QLatin1String("Docs/New");
        }, 5000));
        QCOMPARE(entryEdit->text(), QStringLiteral("/Docs/New"));
        bool sawMkcol = false;
        // Compares the end of the path only, so the test does not depend on the prefix the server
        // puts before it.
        for (const auto &request : _server.requestLog())
            sawMkcol |= request.method == "MKCOL" && request.path.endsWith(QLatin1String("/Docs/New"));
        QVERIFY(sawMkcol);

        // A name that is more than one folder creates nothing.
        _server.clearRequestLog();
        page->slotCreateRemoteFolder(QStringLiteral("../escape"));
        // A fixed wait, giving an unwanted request time to reach the log before the log is
        // searched.
        QTest::qWait(100);
        for (const auto &request : _server.requestLog())
            QVERIFY(request.method != "MKCOL");
    }

    void wizardAddsTheFolder_data()
    {
        QTest::addColumn<bool>("virtualFiles");
        QTest::addColumn<QStringList>("blocked");
        // This build offers Cloud Files: the box comes checked and the tree is off.
        QTest::newRow("virtual files") << true << QStringList();
        // The trailing slash is the form in which the journal's lists hold folders.
        QTest::newRow("selective sync") << false << QStringList { QStringLiteral("Inner/") };
    }

    // Goes through the whole wizard as a user would: local path, remote folder, choice of
    // subfolders, accept. The result is then read from the folder manager and from the new
    // folder's journal.
    void wizardAddsTheFolder()
    {
        QFETCH(bool, virtualFiles);
        QFETCH(QStringList, blocked);
        // Without the cloud files filter the box is offered only with the experimental options.
        const bool boxOffered = bestAvailableVfsMode() == Vfs::WindowsCfApi;
        // Only the virtual files case depends on the box; selective sync is tested on every
        // platform.
        if (virtualFiles && !boxOffered)
            QSKIP("the cloud files filter cannot run in this process");
        AccountSettings page(_state);
        page.show();
        page.slotAddFolder();
        // The wizard may be a window of its own or sit inside the page, so both places are
        // searched.
        auto *wizard = visibleTopLevel<FolderWizard>(QStringLiteral("FolderWizard"));
        if (!wizard)
            wizard = page.findChild<FolderWizard *>(QStringLiteral("FolderWizard"));
        QVERIFY(wizard);
        // Syncing is held while the wizard is open; accepting it must switch it on again.
        QVERIFY(!_folderMan->isSyncEnabled());
        // The row's name becomes part of the folder name with its spaces replaced: "virtual files"
        // gives "wizard-add-virtual-files". The last part, Docs, is left for the wizard to create.
        const QString local = Test::canonicalTempDir(QStringLiteral("wizard-add-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')))
            + QStringLiteral("/Docs");
        wizard->findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"))->setText(QDir::toNativeSeparators(local));
        wizard->next();
        QTreeWidget *tree = wizard->findChild<FolderWizardRemotePath *>()->tree();
        QVERIFY(QTest::qWaitFor([tree] { return tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() >= 2; }, 5000));
        QTreeWidgetItem *docs = nullptr;
        // Found by name, so the test does not depend on the position of Docs in the tree.
        for (int i = 0; i < tree->topLevelItem(0)->childCount(); ++i) {
            if (tree->topLevelItem(0)->child(i)->text(0) == QLatin1String("Docs"))
                docs = tree->topLevelItem(0)->child(i);
        }
        QVERIFY(docs);
        tree->setCurrentItem(docs);
        wizard->next();
        QCOMPARE(wizard->currentId(), int(FolderWizard::Page_SelectiveSync));
        auto *box = wizard->findChild<QCheckBox *>(QStringLiteral("virtualFilesBox"));
        auto *folderTree = wizard->findChild<QTreeWidget *>(QStringLiteral("folderTree"));
        QVERIFY(folderTree);
        // The box is missing altogether when it is not offered, so the lookup gives null.
        QCOMPARE(box != nullptr, boxOffered);
        if (box) {
            QCOMPARE(box->isChecked(), bestAvailableVfsMode() == Vfs::WindowsCfApi);
            // The two choices exclude each other: folders can be picked only while the box is
            // unchecked.
            QCOMPARE(folderTree->isEnabled(), !box->isChecked());
            box->setChecked(virtualFiles);
        }
        QVERIFY(QTest::qWaitFor([folderTree] { return folderTree->topLevelItem(0) && folderTree->topLevelItem(0)->childCount() >= 2; }, 5000));
        for (int i = 0; i < folderTree->topLevelItem(0)->childCount(); ++i) {
            QTreeWidgetItem *item = folderTree->topLevelItem(0)->child(i);
            // Tree items have bare names, so "Inner" becomes "Inner/" before it is looked up in
            // the list.
            if (blocked.contains(item->text(0) + QLatin1Char('/')))
                item->setCheckState(0, Qt::Unchecked);
        }
        QSignalSpy changed(&page, &AccountSettings::folderChanged);
        wizard->accept();
        // Read directly after accept(), so the folder must have been added by the time that call
        // returns, and announced once.
        QCOMPARE(changed.count(), 1);
        QVERIFY(_folderMan->isSyncEnabled());
        Folder *folder = _folderMan->folderForPath(local);
        QVERIFY(folder);
        // The remote path keeps its leading slash.
        QCOMPARE(folder->remotePath(), QStringLiteral("/Docs"));
        QVERIFY(QFileInfo(local).isDir());
        QCOMPARE(folder->virtualFilesEnabled(), virtualFiles);
        // Content is to be fetched on demand from the start. A missing pin state reads as
        // Inherited and so fails the comparison.
        if (virtualFiles)
            QCOMPARE(folder->vfs().pinState(QString()).value_or(PinState::Inherited), PinState::OnlineOnly);
        bool ok = false;
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), blocked);
        // "/" on this list covers the whole folder.
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok),
            QStringList({ QStringLiteral("/") }));
    }

    void bigFolderNotice_data()
    {
        QTest::addColumn<QStringList>("undecided");
        QTest::addColumn<QStringList>("blocked");
        QTest::addColumn<bool>("confirmExternal");
        QTest::addColumn<bool>("limitOn");
        QTest::addColumn<QString>("expected");
        // The target holds the subfolder's path without its trailing slash, and the alias of the
        // sync folder as the query.
        const QString link = QStringLiteral("<a href=\"Inner?folder=docs\">Inner</a>");
        QTest::newRow("too big") << QStringList { "Inner/" } << QStringList { "Inner/" } << false << true
                                 << QStringLiteral("There are folders that were not synchronized because they are too big: ") + link;
        QTest::newRow("external storage, limit off")
            << QStringList { "Inner/" } << QStringList { "Inner/" } << true << false
            << QStringLiteral("There are folders that were not synchronized because they are external storages: ") + link;
        QTest::newRow("too big or external storage")
            << QStringList { "Inner/" } << QStringList { "Inner/" } << true << true
            << QStringLiteral("There are folders that were not synchronized because they are too big or external storages: ")
                + link;
        // Undecided but not blocked: the folder is already in the sync, so the notice speaks of
        // growth and not of something left out.
        QTest::newRow("grown") << QStringList { "Inner/" } << QStringList() << false << true
                               << QStringLiteral("There are folders that have grown in size beyond 500MB: ") + link;
        // Inner is on both lists and Secret2 only on the undecided one, so each goes into its own
        // sentence, joined by a line break.
        QTest::newRow("both sentences")
            << QStringList { "Inner/", "Secret2/" } << QStringList { "Inner/" } << false << true
            << QStringLiteral("There are folders that were not synchronized because they are too big: ") + link
                + QStringLiteral("<br/>There are folders that have grown in size beyond 500MB: "
                                 "<a href=\"Secret2?folder=docs\">Secret2</a>");
        // A blocked folder alone gives no notice: that choice has already been made.
        QTest::newRow("nothing undecided") << QStringList() << QStringList { "Inner/" } << false << true << QString();
    }

    void bigFolderNotice()
    {
        QFETCH(QStringList, undecided);
        QFETCH(QStringList, blocked);
        QFETCH(bool, confirmExternal);
        QFETCH(bool, limitOn);
        QFETCH(QString, expected);
        // Both settings are written in every case because they live in the shared configuration
        // and would otherwise carry over from the case before.
        ConfigFile().setConfirmExternalStorage(confirmExternal);
        // This number appears in the notice as "500MB".
        ConfigFile().setNewBigFolderSizeLimit(limitOn, 500);
        Folder *folder = addFolder(QStringLiteral("docs"), QStringLiteral("/Docs"));
        QVERIFY(folder);
        // Both lists go into the journal before the page is made, so it finds them when it loads
        // the folder.
        folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecided);
        folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blocked);
        AccountSettings page(_state);
        page.show();
        FolderStatusView *view = AccountSettingsTestAccess::view(page);
        const QModelIndex row = page.model()->index(0);
        view->setExpanded(row, true);
        // Waits for the three subfolders, since the notice is checked against a loaded list.
        QVERIFY(QTest::qWaitFor([&] { return page.model()->rowCount(row) >= 3; }, 5000));
        auto *notice = page.findChild<QLabel *>(QStringLiteral("selectiveSyncNotification"));
        QCOMPARE(notice->text(), expected);
        // Asks whether the panel is shown within the page, which does not depend on the state of
        // the page's own window.
        QCOMPARE(page.findChild<QWidget *>(QStringLiteral("bigFolderUi"))->isVisibleTo(&page), !expected.isEmpty());
        if (expected.isEmpty())
            return;

        // The link selects the folder's row, its folder opened; "Synchronize all" takes the
        // undecided folders into the sync.
        view->setExpanded(row, false);
        // Emits the label's signal itself, which spares the test from hitting the link's position
        // with the mouse. The row was closed just before, so it is the link that has to open it
        // again.
        Q_EMIT notice->linkActivated(QStringLiteral("Inner?folder=docs"));
        QVERIFY(view->isExpanded(row));
        QCOMPARE(view->currentIndex(), page.model()->indexOfPath(folder, QStringLiteral("Inner")));
        page.findChild<QPushButton *>(QStringLiteral("bigFolderSyncAll"))->click();
        bool ok = false;
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok), QStringList());
        // The list may still hold other folders, such as the encrypted one, so only the formerly
        // undecided paths are looked for.
        const QStringList blockedAfter = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        for (const QString &path : undecided)
            QVERIFY(!blockedAfter.contains(path));
        // The notice may disappear a little after the click, so the check is repeated until it
        // holds.
        QTRY_VERIFY(!page.findChild<QWidget *>(QStringLiteral("bigFolderUi"))->isVisibleTo(&page));
    }

    void uncheckingShowsTheRemovalWarning()
    {
        Folder *folder = addFolder(QStringLiteral("docs"), QStringLiteral("/Docs"));
        QVERIFY(folder);
        AccountSettings page(_state);
        page.show();
        FolderStatusView *view = AccountSettingsTestAccess::view(page);
        const QModelIndex row = page.model()->index(0);
        view->setExpanded(row, true);
        QVERIFY(QTest::qWaitFor([&] { return page.model()->rowCount(row) >= 3; }, 5000));
        auto *bar = page.findChild<QWidget *>(QStringLiteral("selectiveSyncStatus"));
        auto *warning = page.findChild<QLabel *>(QStringLiteral("selectiveSyncLabel"));
        // The starting state: without a changed check box there is nothing to apply.
        QVERIFY(!bar->isVisibleTo(&page));
        const QModelIndex inner = page.model()->indexOfPath(folder, QStringLiteral("Inner"));
        QVERIFY(inner.isValid());
        // Uses the model's own path for check boxes, as a click in the view would, so the page
        // learns of the change from the model.
        QVERIFY(page.model()->setData(inner, Qt::Unchecked, Qt::CheckStateRole));
        QVERIFY(bar->isVisibleTo(&page));
        QVERIFY(warning->isVisibleTo(&page));
        // Applying stores the choice in the journal and takes the bar away; until then the change
        // is only pending.
        page.findChild<QPushButton *>(QStringLiteral("selectiveSyncApply"))->click();
        QVERIFY(!bar->isVisibleTo(&page));
        bool ok = false;
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList { QStringLiteral("Inner/") });
    }

    // Leaving a folder out of the sync may delete only the local copies the server also has. The
    // test uses one synced and one unsent file in the same folder, and runs one sync before and
    // one after the choice.
    void applyLeavesTheServerAndUnsentFilesAlone()
    {
        QVERIFY(_server.putFile(Alice, QStringLiteral("Docs/Inner/shared.txt"), "on the server"));
        Folder *folder = addFolder(QStringLiteral("apply"), QStringLiteral("/Docs"));
        QVERIFY(folder);
        // Keeps the manager from starting syncs of its own, so that the two started here are the
        // only ones. cleanup() switches it on again.
        _folderMan->setSyncEnabled(false);
        QSignalSpy finished(folder, &Folder::syncFinished);
        folder->startSync();
        QVERIFY(finished.wait(30000));
        // Shows that the file did arrive, so that its absence after the second sync means it was
        // removed.
        QVERIFY(QFile::exists(folder->path() + QStringLiteral("Inner/shared.txt")));
        // Made here after the last sync: it exists nowhere else.
        QFile fresh(folder->path() + QStringLiteral("Inner/draft.txt"));
        QVERIFY(fresh.open(QIODevice::WriteOnly));
        fresh.write("only here");
        fresh.close();

        AccountSettings page(_state);
        page.show();
        const QModelIndex row = page.model()->index(0);
        AccountSettingsTestAccess::view(page)->setExpanded(row, true);
        QVERIFY(QTest::qWaitFor([&] { return page.model()->indexOfPath(folder, QStringLiteral("Inner")).isValid(); }, 5000));
        QVERIFY(page.model()->setData(page.model()->indexOfPath(folder, QStringLiteral("Inner")), Qt::Unchecked, Qt::CheckStateRole));
        page.findChild<QPushButton *>(QStringLiteral("selectiveSyncApply"))->click();
        bool ok = false;
        // Beside the encrypted folder this account cannot read.
        QVERIFY(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok).contains(QStringLiteral("Inner/")));
        // Applying may itself set the folder to work, so the second sync waits until it is idle.
        QVERIFY(QTest::qWaitFor([folder] { return !folder->isBusy(); }, 10000));
        // Drops the first sync's signal, so the spy holds only what follows.
        finished.clear();
        folder->startSync();
        QVERIFY(finished.wait(30000));
        // The local copy of the synced file goes, since the server still has it. The draft stays
        // on disk and is not uploaded, because its folder is no longer part of the sync.
        QVERIFY(!QFile::exists(folder->path() + QStringLiteral("Inner/shared.txt")));
        QVERIFY(QFile::exists(folder->path() + QStringLiteral("Inner/draft.txt")));
        QCOMPARE(_server.fileContent(Alice, QStringLiteral("Docs/Inner/shared.txt")), QByteArray("on the server"));
        QVERIFY(!_server.exists(Alice, QStringLiteral("Docs/Inner/draft.txt")));
        // Puts the shared server tree back to what the other tests expect.
        QVERIFY(_server.remove(Alice, QStringLiteral("Docs/Inner/shared.txt")));
    }

    void encryptEntryOnlyForPlainFoldersRightBelowTheSyncFolder()
    {
        // The server offers end-to-end encryption; "Mounted" is an external storage.
        const QVariantMap saved = _server.capabilities().toVariantMap();
        QVariantMap offered = saved;
        offered.insert(QStringLiteral("end-to-end-encryption"),
            QVariantMap { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("2.0") } });
        _state->account()->setCapabilities(offered);
        // The account and the server are shared, and a failed check returns from the test early.
        // The guard restores both on every way out; a remaining "Mounted" would also upset the
        // tests that count two folders at the top.
        const auto restore = qScopeGuard([this, saved] {
            _state->account()->setCapabilities(saved);
            _server.remove(Alice, QStringLiteral("Mounted"));
        });
        QVERIFY(_server.mkdir(Alice, QStringLiteral("Mounted")));
        QVERIFY(_server.setPermissions(Alice, QStringLiteral("Mounted"), QStringLiteral("RGDNVCKM")));
        QVERIFY(_server.mkdir(Alice, QStringLiteral("Docs/Inner/Deeper")));
        // Connected to the remote root, so Docs lies right below the sync folder and Docs/Inner
        // one level deeper.
        Folder *folder = addFolder(QStringLiteral("root"), QStringLiteral("/"));
        QVERIFY(folder);
        AccountSettings page(_state);
        page.show();
        FolderStatusModel *model = page.model();
        const QModelIndex row = model->index(0);
        AccountSettingsTestAccess::view(page)->setExpanded(row, true);
        // A row has an index only after its parent's content has been loaded, so Docs is awaited
        // and expanded before Inner can be looked up.
        QVERIFY(QTest::qWaitFor([&] { return model->indexOfPath(folder, QStringLiteral("Docs")).isValid(); }, 5000));
        AccountSettingsTestAccess::view(page)->setExpanded(model->indexOfPath(folder, QStringLiteral("Docs")), true);
        QVERIFY(QTest::qWaitFor([&] { return model->indexOfPath(folder, QStringLiteral("Docs/Inner")).isValid(); }, 5000));
        // Builds a new menu for every path and deletes it again; a missing entry means that
        // encryption is not offered.
        auto offersEncrypt = [&](const QString &path) {
            std::unique_ptr<QMenu> menu(AccountSettingsTestAccess::subfolderMenu(page, model->indexOfPath(folder, path)));
            return entry(menu.get(), QStringLiteral("encrypt")) != nullptr;
        };
        // Of the three, only Docs is both directly below the sync folder and an ordinary folder.
        // Inner is too deep, and Mounted is external.
        QVERIFY(offersEncrypt(QStringLiteral("Docs")));
        QVERIFY(!offersEncrypt(QStringLiteral("Docs/Inner")));
        QVERIFY(!offersEncrypt(QStringLiteral("Mounted")));
        QVERIFY(_server.remove(Alice, QStringLiteral("Docs/Inner/Deeper")));
    }

    void virtualFilesOnAndOff()
    {
        if (bestAvailableVfsMode() != Vfs::WindowsCfApi)
            QSKIP("the cloud files filter cannot run in this process");
        Folder *folder = addFolder(QStringLiteral("docs"), QStringLiteral("/Docs"));
        QVERIFY(folder);
        // The test starts the sync itself, so the manager must not add another one in between.
        _folderMan->setSyncEnabled(false);
        QSignalSpy finished(folder, &Folder::syncFinished);
        folder->startSync();
        QVERIFY(finished.wait(30000));
        QVERIFY(QFileInfo(folder->path() + QStringLiteral("Inner")).isDir());
        const QStringList blocked { QStringLiteral("Inner/"), QStringLiteral("Secret2/") };
        // Stands for a choice made under selective sync, which the switch to virtual files has to
        // carry over.
        folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blocked);

        AccountSettings page(_state);
        const QModelIndex row = page.model()->index(0);
        std::unique_ptr<QMenu> menu(AccountSettingsTestAccess::folderMenu(page, row));
        QAction *enable = entry(menu.get(), QStringLiteral("enableVfs"));
        QVERIFY(enable);
        QCOMPARE(enable->text(), QStringLiteral("Enable virtual file support …"));
        enable->trigger();
        // The folder is idle, so the switch is complete when trigger() returns.
        QVERIFY(folder->virtualFilesEnabled());
        bool ok = false;
        // The list is emptied, and the folders on it become online-only instead: they appear
        // locally, but their content is still not downloaded.
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList());
        for (const QString &path : blocked)
            QCOMPARE(folder->vfs().pinState(path).value_or(PinState::Inherited), PinState::OnlineOnly);

        // A subfolder's availability goes to its own pin state.
        page.show();
        AccountSettingsTestAccess::view(page)->setExpanded(row, true);
        QVERIFY(QTest::qWaitFor([&] { return page.model()->indexOfPath(folder, QStringLiteral("Inner")).isValid(); }, 5000));
        std::unique_ptr<QMenu> subMenu(
            AccountSettingsTestAccess::subfolderMenu(page, page.model()->indexOfPath(folder, QStringLiteral("Inner"))));
        auto *availability = subMenu->findChild<QMenu *>(QStringLiteral("availabilityMenu"));
        QVERIFY(availability);
        entry(availability, QStringLiteral("makeAlwaysLocal"))->trigger();
        // The choice is stored for the subfolder itself and takes precedence over what it would
        // inherit.
        QCOMPARE(folder->vfs().pinState(QStringLiteral("Inner")).value_or(PinState::Inherited), PinState::AlwaysLocal);

        // A menu shows the state at the time it was built, so a new one is needed after the
        // switch. It offers availability and disabling in place of enabling.
        menu.reset(AccountSettingsTestAccess::folderMenu(page, row));
        QVERIFY(!entry(menu.get(), QStringLiteral("enableVfs")));
        QVERIFY(menu->findChild<QMenu *>(QStringLiteral("availabilityMenu")));
        // "Cancel" keeps virtual files; "Disable support" switches them off with all content local.
        Test::answerBox(QStringLiteral("disableVfsQuestion"), QStringLiteral("Cancel"));
        entry(menu.get(), QStringLiteral("disableVfs"))->trigger();
        // Gives the cancelled question time to have an effect, if it had any, before the mode is
        // checked.
        QTest::qWait(100);
        QVERIFY(folder->virtualFilesEnabled());
        Test::answerBox(QStringLiteral("disableVfsQuestion"), QStringLiteral("Disable support"));
        entry(menu.get(), QStringLiteral("disableVfs"))->trigger();
        // Switching off may take longer than the click, so both the pending mark and the mode are
        // awaited.
        QVERIFY(QTest::qWaitFor([folder] { return !folder->isVfsOnOffSwitchPending() && !folder->virtualFilesEnabled(); }, 5000));
        // Only the encrypted folder, which this account cannot read, may be left out again.
        const QStringList after = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        // An empty list passes as well; what may not appear is a folder from the earlier
        // selection.
        for (const QString &path : after)
            QCOMPARE(path, QStringLiteral("Secret/"));
        QCOMPARE(folder->vfs().pinState(QString()).value_or(PinState::Inherited), PinState::AlwaysLocal);
    }

    // Switching the mode during a sync must not happen under the running sync. The request is
    // noted as pending, the sync is ended, and only then does the mode change.
    void busyFolderSwitchesAfterItsSync()
    {
        if (bestAvailableVfsMode() != Vfs::WindowsCfApi)
            QSKIP("the cloud files filter cannot run in this process");
        Folder *folder = addFolder(QStringLiteral("docs"), QStringLiteral("/Docs"));
        QVERIFY(folder);
        _folderMan->setSyncEnabled(false);
        TestServer::Fault hold;
        hold.method = "PROPFIND";
        // Matches paths that end in "/Docs" or "/Docs/", so the listing of the folder itself is
        // delayed and not that of "/Docs/Inner".
        hold.pathPattern = QStringLiteral("/Docs/?$");
        hold.delayMs = 1500;
        hold.count = -1;
        _server.injectFault(hold);
        AccountSettings page(_state);
        // Built while the folder is still idle; the entry is triggered later, during the sync, so
        // the folder's state has to be judged at that moment.
        std::unique_ptr<QMenu> menu(AccountSettingsTestAccess::folderMenu(page, page.model()->index(0)));
        QSignalSpy finished(folder, &Folder::syncFinished);
        folder->startSync();
        QVERIFY(QTest::qWaitFor([folder] { return folder->isBusy(); }, 5000));
        QAction *enable = entry(menu.get(), QStringLiteral("enableVfs"));
        QVERIFY(enable);
        enable->trigger();
        // The sync is ended first; the switch follows its end.
        QVERIFY(folder->isVfsOnOffSwitchPending());
        QVERIFY(!folder->virtualFilesEnabled());
        QVERIFY(QTest::qWaitFor([folder] { return folder->virtualFilesEnabled(); }, 10000));
        // The spy shows that the sync did finish and that the mode was not just changed beside it.
        QVERIFY(finished.count() > 0);
        QVERIFY(!folder->isVfsOnOffSwitchPending());
    }

    void downloadErrorDetailsOnlyOnRequest()
    {
        // Both the name and the message contain markup. It has to appear letter for letter,
        // because a file name or a server's answer must not format the dialog.
        const QString name = QStringLiteral("<b>report</b> & co.txt");
        VfsDownloadErrorDialog dialog(name, QStringLiteral("Virtual file download failed with code \"5\", status \"503\" and error message \"<i>busy</i>\""));
        dialog.show();
        auto *description = dialog.findChild<QLabel *>(QStringLiteral("descriptionLabel"));
        auto *details = dialog.findChild<QLabel *>(QStringLiteral("moreDetailsLabel"));
        auto *more = dialog.findChild<QPushButton *>(QStringLiteral("moreDetailsButton"));
        QCOMPARE(description->text(), QStringLiteral("Error downloading ") + name);
        // With plain text "<b>" stays visible as characters; automatic detection could take it for
        // rich text.
        QCOMPARE(description->textFormat(), Qt::PlainText);
        QCOMPARE(details->textFormat(), Qt::PlainText);
        QVERIFY(!details->isVisible());
        QVERIFY(more->isVisible());
        // One click shows the details and takes the button away, so there is no way back to the
        // short form.
        QTest::mouseClick(more, Qt::LeftButton);
        QVERIFY(details->isVisible());
        QVERIFY(!more->isVisible());
        QVERIFY(details->text().contains(QStringLiteral("<i>busy</i>")));
    }

    void cancellingTheWizardSwitchesSyncBackOn()
    {
        AccountSettings page(_state);
        page.slotAddFolder();
        // Looked up as a child of the page, since the wizard is not shown to the user here and its
        // visibility does not matter.
        auto *wizard = page.findChild<FolderWizard *>(QStringLiteral("FolderWizard"));
        QVERIFY(wizard);
        QVERIFY(!_folderMan->isSyncEnabled());
        // Closing without a result has to undo the hold on syncing too, or no folder would sync
        // again after a cancelled wizard.
        wizard->reject();
        QVERIFY(_folderMan->isSyncEnabled());
        // cleanup() has removed the folders of earlier tests, so any entry here would come from
        // the cancelled wizard.
        QCOMPARE(_folderMan->map().size(), 0);
    }
};

TLN_TEST_WIDGETS_MAIN(TestFolderActions)
#include "tst_folderactions.moc"
