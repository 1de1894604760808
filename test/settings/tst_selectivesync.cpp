// The tree of remote folders to leave out, listed from the test server: ticks and their
// propagation, the block list and the size estimate they give, and what is never shown.

#include "settingstestsupport.h"

#include "selectivesyncdialog.h"

#include <QHeaderView>
#include <QLabel>
#include <QTest>
#include <QTreeWidget>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {
const QString Alice = QStringLiteral("alice");
}

// The server tree is built once in initTestCase() and the tests only read it, while each ticks
// folders in a widget of its own. So the tests do not depend on their order, but a folder or file
// added to the setup changes the name lists and byte sums that several of them spell out.
class TestSelectiveSync : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Set once in initTestCase() and shared by all tests; nothing in this class deletes it.
    AccountState *_state = nullptr;
    std::unique_ptr<FolderMan> _folderMan;

    // Finds the tree by its object name, so renaming it in the widget makes this return null, and
    // the callers use the result without a check.
    static QTreeWidget *tree(SelectiveSyncWidget &widget)
    {
        return widget.findChild<QTreeWidget *>(QStringLiteral("folderTree"));
    }

    /// The widget once the top-level listing has arrived (a tree or a "no subfolders" text).
    std::unique_ptr<SelectiveSyncWidget> listed(const QString &folder, const QStringList &blackList = {})
    {
        // A widget of its own for each call, so ticks made by one test never reach another.
        auto widget = std::make_unique<SelectiveSyncWidget>(_state->account());
        widget->setRemoteFolder(folder, folder.isEmpty() ? QStringLiteral("Alice") : folder, blackList);
        widget->show();
        auto *loading = widget->findChild<QLabel *>(QStringLiteral("loadingLabel"));
        // Two things can end the wait: an item in the tree, or a label that no longer reads
        // "Loading …". The second is needed because a folder without subfolders leaves the tree
        // empty for good. QVERIFY cannot be used in a function that returns a value, so a timeout
        // gives an empty pointer and the caller has to check it.
        if (!QTest::qWaitFor([&] { return tree(*widget)->topLevelItemCount() > 0 || loading->text() != QStringLiteral("Loading …"); }, 10000))
            return {};
        return widget;
    }

    // Looks at direct children only and compares the whole text of column 0. A deeper folder is
    // found only after its parent has been expanded and listed; until then the result is null.
    static QTreeWidgetItem *child(QTreeWidgetItem *parent, const QString &name)
    {
        for (int i = 0; i < parent->childCount(); ++i) {
            if (parent->child(i)->text(0) == name)
                return parent->child(i);
        }
        return nullptr;
    }

    // The names come in the order of the tree, so comparing them with a list also checks the
    // sorting.
    static QStringList childNames(QTreeWidgetItem *parent)
    {
        QStringList names;
        for (int i = 0; i < parent->childCount(); ++i)
            names.append(parent->child(i)->text(0));
        return names;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Set before any account or folder exists, so that what they store goes to the temporary
        // directory.
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        const QUrl base = _server.start();
        QVERIFY(base.isValid());
        _server.addUser(Alice, QStringLiteral("secret"));
        // Parents stand before their children. "Docs/Secret2" begins with the whole path
        // "Docs/Secret" and both hold an "Inner", so a filter that compared bare path beginnings
        // would wrongly hide the contents of the second one too.
        for (const char *dir : { "A", "A/B", "A/C", "Big", "Small", ".hidden", "Docs", "Docs/Secret", "Docs/Secret/Inner",
                 "Docs/Secret2", "Docs/Secret2/Inner", "Empty" })
            QVERIFY(_server.mkdir(Alice, QString::fromLatin1(dir)));
        // The sizes differ so that a sum tells which folders went into it: Big 20000, Small 900, A
        // 100, Docs 5, and 7 for the file at the top.
        QVERIFY(_server.putFile(Alice, QStringLiteral("Big/data.bin"), QByteArray(20000, 'x')));
        QVERIFY(_server.putFile(Alice, QStringLiteral("Small/a.txt"), QByteArray(900, 'x')));
        QVERIFY(_server.putFile(Alice, QStringLiteral("A/B/b.txt"), QByteArray(100, 'x')));
        QVERIFY(_server.putFile(Alice, QStringLiteral("top.txt"), QByteArray(7, 'x')));
        QVERIFY(_server.putFile(Alice, QStringLiteral("Docs/d.txt"), QByteArray(5, 'x')));
        QVERIFY(_server.setEncrypted(Alice, QStringLiteral("Docs/Secret"), true));
        _state = Test::addConnectedAccount(base, QStringLiteral("0"), Alice, QStringLiteral("secret"));
        QVERIFY(_state->isConnected());
        _folderMan = std::make_unique<FolderMan>();
        // Switched off before the folder is added, since the tests need the folder's settings but
        // no sync run.
        _folderMan->setSyncEnabled(false);
        // The tree hides hidden names as the sync folders do.
        Folder *folder = _folderMan->addFolder(_state, Test::definition(QStringLiteral("f"), Test::canonicalTempDir(QStringLiteral("local"))));
        QVERIFY(folder);
        _folderMan->setIgnoreHiddenFiles(true);
        // Read back here so that a setting that did not take fails the setup, not the later
        // comparison that expects no ".hidden".
        QVERIFY(_folderMan->ignoreHiddenFiles());
    }

    // An empty folder gives no root item at all, only the text in the label.
    void noSubfolders()
    {
        auto widget = listed(QStringLiteral("Empty"));
        QVERIFY(widget);
        QCOMPARE(widget->findChild<QLabel *>(QStringLiteral("loadingLabel"))->text(),
            QStringLiteral("No subfolders currently on the server."));
        QCOMPARE(tree(*widget)->topLevelItemCount(), 0);
        QCOMPARE(widget->createBlackList(), QStringList());
        // -1 means that there is no estimate. It differs from 0, which is a real result, as in
        // dialogForwardsTheLists().
        QCOMPARE(widget->estimatedSize(), -1);
    }

    // "Nowhere" is not created in the setup. The widget is expected to show the same text as for
    // an existing folder without subfolders.
    void missingFolderSaysSo()
    {
        auto widget = listed(QStringLiteral("Nowhere"));
        QVERIFY(widget);
        QCOMPARE(widget->findChild<QLabel *>(QStringLiteral("loadingLabel"))->text(),
            QStringLiteral("No subfolders currently on the server."));
    }

    void hiddenAndEncryptedContentsNotShown()
    {
        auto widget = listed(QString());
        QVERIFY(widget);
        // The single top-level item stands for the chosen folder itself; its subfolders are the
        // children.
        QTreeWidgetItem *root = tree(*widget)->topLevelItem(0);
        // Sorted by name, and without ".hidden", which does exist on the server.
        QCOMPARE(childNames(root), (QStringList { "A", "Big", "Docs", "Empty", "Small" }));
        QTreeWidgetItem *docs = child(root, QStringLiteral("Docs"));
        // Expanding an item asks the server for its subfolders, so the children have to be waited
        // for.
        docs->setExpanded(true);
        QVERIFY(QTest::qWaitFor([&] { return docs->childCount() == 2; }, 10000));
        QCOMPARE(childNames(docs), (QStringList { "Secret", "Secret2" }));
        // What lies in the encrypted folder is not offered; the folder of a similar name is.
        child(docs, QStringLiteral("Secret"))->setExpanded(true);
        child(docs, QStringLiteral("Secret2"))->setExpanded(true);
        QVERIFY(QTest::qWaitFor([&] { return child(docs, QStringLiteral("Secret2"))->childCount() == 1; }, 10000));
        // A missing child can only be shown by giving it time to appear. The listing of "Secret2"
        // has arrived by now, and the extra 100 ms leave room for a late one of "Secret".
        QTest::qWait(100);
        QCOMPARE(child(docs, QStringLiteral("Secret"))->childCount(), 0);
    }

    // The single entry "/" stands for everything. Once the listing is there, the widget replaces
    // it by one entry for each top-level folder, in the old list as well as in the new one, so
    // that comparing the two shows no change.
    void everythingLeftOutBecomesTheTopLevelList()
    {
        auto widget = listed(QString(), { QStringLiteral("/") });
        QVERIFY(widget);
        QTreeWidgetItem *root = tree(*widget)->topLevelItem(0);
        // Partly ticked and not unticked, because the files directly in the root are still synced.
        QCOMPARE(root->checkState(0), Qt::PartiallyChecked);
        for (int i = 0; i < root->childCount(); ++i)
            QCOMPARE(root->child(i)->checkState(0), Qt::Unchecked);
        const QStringList expected { "A/", "Big/", "Docs/", "Empty/", "Small/" };
        QCOMPARE(widget->createBlackList(), expected);
        QCOMPARE(widget->oldBlackList(), expected);
        // Only the files at the top come down.
        QCOMPARE(widget->estimatedSize(), 7);
    }

    // Ticks travel both ways: a change to a child is reflected in the root, and a change to the
    // root is handed down to the children.
    void ticksPropagate()
    {
        auto widget = listed(QString());
        QVERIFY(widget);
        QTreeWidgetItem *root = tree(*widget)->topLevelItem(0);
        QCOMPARE(root->checkState(0), Qt::Checked);
        QTreeWidgetItem *big = child(root, QStringLiteral("Big"));
        big->setCheckState(0, Qt::Unchecked);
        QCOMPARE(root->checkState(0), Qt::PartiallyChecked);
        // An entry is the path relative to the chosen folder, with a slash at the end.
        QCOMPARE(widget->createBlackList(), QStringList { "Big/" });
        big->setCheckState(0, Qt::Checked);
        QCOMPARE(root->checkState(0), Qt::Checked);
        QCOMPARE(widget->createBlackList(), QStringList());
        // The root cannot be left out as a whole: it stays partly ticked, all below it unticked.
        root->setCheckState(0, Qt::Unchecked);
        QCOMPARE(root->checkState(0), Qt::PartiallyChecked);
        for (int i = 0; i < root->childCount(); ++i)
            QCOMPARE(root->child(i)->checkState(0), Qt::Unchecked);
    }

    // "A" is not expanded at first, so there is no item for "A/B". Its entry must come through
    // from the old list, or accepting the choice unseen would bring the folder back.
    void oldEntriesBelowUnlistedFoldersSurvive()
    {
        auto widget = listed(QString(), { QStringLiteral("A/B/") });
        QVERIFY(widget);
        QTreeWidgetItem *root = tree(*widget)->topLevelItem(0);
        QTreeWidgetItem *a = child(root, QStringLiteral("A"));
        QCOMPARE(a->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(root->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(widget->createBlackList(), QStringList { "A/B/" });
        // "A" is partly ticked and its children are unknown, so there is nothing to subtract from
        // its size and no estimate can be given.
        QCOMPARE(widget->estimatedSize(a), -1);
        a->setExpanded(true);
        QVERIFY(QTest::qWaitFor([&] { return a->childCount() == 2; }, 10000));
        // The new items take their ticks from the old list: "B" is named there, "C" is not.
        QCOMPARE(child(a, QStringLiteral("B"))->checkState(0), Qt::Unchecked);
        QCOMPARE(child(a, QStringLiteral("C"))->checkState(0), Qt::Checked);
        QCOMPARE(widget->createBlackList(), QStringList { "A/B/" });
        // Ticking the last unticked child ticks its parent.
        child(a, QStringLiteral("B"))->setCheckState(0, Qt::Checked);
        QCOMPARE(a->checkState(0), Qt::Checked);
    }

    // One folder is left out through the list and one by a tick, and both must be subtracted. From
    // 21012 bytes in all, 20000 for Big and 5 for Docs go off, which leaves 1007.
    void estimateCountsTheTopFilesOnce()
    {
        auto widget = listed(QString(), { QStringLiteral("Big/") });
        QVERIFY(widget);
        QTreeWidgetItem *root = tree(*widget)->topLevelItem(0);
        QTreeWidgetItem *docs = child(root, QStringLiteral("Docs"));
        docs->setCheckState(0, Qt::Unchecked);
        QCOMPARE(root->checkState(0), Qt::PartiallyChecked);
        // A (100) + Empty (0) + Small (900) + top.txt (7); Docs and Big left out.
        QCOMPARE(widget->estimatedSize(), 1007);
    }

    void sortsBySizeNumerically()
    {
        auto widget = listed(QString());
        QVERIFY(widget);
        tree(*widget)->sortByColumn(1, Qt::AscendingOrder);
        QTreeWidgetItem *root = tree(*widget)->topLevelItem(0);
        QStringList order = childNames(root);
        // 900 bytes before 20000 although "19.5 KB" sorts before "900 B" as text.
        QVERIFY(order.indexOf(QStringLiteral("Small")) < order.indexOf(QStringLiteral("Big")));
        // "Empty" has 0 bytes, and the next larger folder, "Docs", has 5.
        QCOMPARE(order.first(), QStringLiteral("Empty"));
    }

    // The entries are relative to the folder the dialog is opened for: "B/" here is the folder
    // "A/B" on the server.
    void dialogForwardsTheLists()
    {
        SelectiveSyncDialog dialog(_state->account(), QStringLiteral("A"), { QStringLiteral("B/") });
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Choose What to Sync"));
        QTreeWidget *folderTree = tree(*dialog.widget());
        QVERIFY(QTest::qWaitFor([&] { return folderTree->topLevelItemCount() > 0; }, 10000));
        QCOMPARE(folderTree->topLevelItem(0)->text(0), QStringLiteral("A"));
        QCOMPARE(dialog.createBlackList(), QStringList { "B/" });
        // "A" holds 100 bytes, all of them in "B", which is left out. "C" is empty, so the
        // estimate is 0 and not the -1 of an unknown size.
        QCOMPARE(dialog.estimatedSize(), 0);
    }
};

// The class with Q_OBJECT is declared in this source file, so the moc output has to be included
// after it.
QTEST_MAIN(TestSelectiveSync)
#include "tst_selectivesync.moc"
