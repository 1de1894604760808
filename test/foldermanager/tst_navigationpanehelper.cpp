// The file manager's navigation-pane entries of the sync folders, in the user's registry store.

#include "foldertestsupport.h"

#include "common/utility_win.h"
#include "navigationpanehelper.h"
#include "theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QUuid>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

// The two keys are used differently. An entry is a subkey of this one, named after its class id,
// while under the second key it is a value with that name.
const QString namespaceKey = QStringLiteral(R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Desktop\NameSpace)");
const QString newStartPanelKey = QStringLiteral(R"(Software\Microsoft\Windows\CurrentVersion\Explorer\HideDesktopIcons\NewStartPanel)");

// Reads from the current user's part of the registry. With no name given it reads the key's
// default value, which holds the title of an entry. An invalid QVariant means that there is no
// such value.
QVariant value(const QString &key, const QString &name = {})
{
    return Utility::registryGetKeyValue(HKEY_CURRENT_USER, key, name);
}

// QUuid::toString() includes the braces, so the result ends in CLSID\{...}, the form in which
// class ids are registered.
QString classKey(const QUuid &clsid)
{
    return QStringLiteral(R"(Software\Classes\CLSID\)") + clsid.toString();
}

// Windows keeps a separate class registration for 32-bit programs below Wow6432Node, so each entry
// is written twice and has to be removed twice.
QString classKey32(const QUuid &clsid)
{
    return QStringLiteral(R"(Software\Classes\Wow6432Node\CLSID\)") + clsid.toString();
}

QString entryKey(const QUuid &clsid)
{
    return namespaceKey + QLatin1Char('\\') + clsid.toString();
}

// True as soon as one of the four places still has something. Its negation is therefore the strong
// statement, that the entry is gone completely; a plain true does not prove that the entry is
// complete.
bool hasEntry(const QUuid &clsid)
{
    return Utility::registryKeyExists(HKEY_CURRENT_USER, entryKey(clsid))
        || Utility::registryKeyExists(HKEY_CURRENT_USER, classKey(clsid))
        || Utility::registryKeyExists(HKEY_CURRENT_USER, classKey32(clsid)) || value(newStartPanelKey, clsid.toString()).isValid();
}

} // namespace

// The tests build on each other through the shared FolderMan. The first leaves the Root and Photos
// folders behind with the entries switched off, and requestsAreMerged() switches them on again and
// counts updates for those folders.
class TestNavigationPaneHelper : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    AccountState *_alice = nullptr;
    std::unique_ptr<FolderMan> _folderMan;

    // Adds a folder with a temporary local directory of its own. No sync is started, as the
    // entries depend only on the folder's definition and its account.
    Folder *addFolder(AccountState *account, const QString &alias, const QString &remote)
    {
        const QString local = QFileInfo(Test::TestEnvironment::makeTempDir(alias)).canonicalFilePath();
        return _folderMan->addFolder(account, Test::definition(alias, local, remote));
    }

private Q_SLOTS:
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        // Switched off before FolderMan is created, so the first folders start without a class id,
        // which the next test checks before it switches the entries on.
        ConfigFile().setShowInExplorerNavigationPane(false);
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        _server.addUser(QStringLiteral("bob"), QStringLiteral("secret"), QStringLiteral("Bob B."));
        _alice = Test::addConnectedAccount(_base, QStringLiteral("0"), QStringLiteral("alice"), QStringLiteral("secret"), false);
        _folderMan = std::make_unique<FolderMan>();
    }

    void cleanupTestCase()
    {
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
    }

    void entriesFollowTheFoldersAndTheSwitch()
    {
        // Left behind by a folder removed while the program was not running, and another
        // program's entry.
        const QUuid stale = QUuid::createUuid();
        // The two entries differ in their ApplicationName value. The stale one carries this
        // program's name but belongs to no folder, so it has to go; the foreign one carries
        // another name and has to stay, although no folder here knows it either.
        const QUuid foreign = QUuid::createUuid();
        Utility::registrySetKeyValue(HKEY_CURRENT_USER, entryKey(stale), QStringLiteral("ApplicationName"), REG_SZ, Theme::instance()->appName());
        Utility::registrySetKeyValue(HKEY_CURRENT_USER, classKey(stale), {}, REG_SZ, QStringLiteral("old"));
        // The stale entry is planted in three places, so a clean-up that removes only the
        // NameSpace key still leaves traces for hasEntry() to find.
        Utility::registrySetKeyValue(HKEY_CURRENT_USER, newStartPanelKey, stale.toString(), REG_DWORD, 1);
        Utility::registrySetKeyValue(HKEY_CURRENT_USER, entryKey(foreign), QStringLiteral("ApplicationName"), REG_SZ, QStringLiteral("OtherSync"));
        Utility::registrySetKeyValue(HKEY_CURRENT_USER, classKey(foreign), {}, REG_SZ, QStringLiteral("theirs"));

        Folder *root = addFolder(_alice, QStringLiteral("Root"), QStringLiteral("/"));
        Folder *photos = addFolder(_alice, QStringLiteral("Photos"), QStringLiteral("/Pictures/Photos"));
        QVERIFY(root->navigationPaneClsid().isNull());

        NavigationPaneHelper &helper = _folderMan->navigationPaneHelper();
        // Switching on gives each existing folder a class id straight away. The ids are read
        // before the update because they name the keys to look for.
        helper.setShowInExplorerNavigationPane(true);
        const QUuid rootId = root->navigationPaneClsid();
        const QUuid photosId = photos->navigationPaneClsid();
        QVERIFY(!rootId.isNull());
        QVERIFY(!photosId.isNull());
        // A shared id would make both folders write to the same keys, and one entry would replace
        // the other.
        QVERIFY(rootId != photosId);
        // Called directly instead of through scheduleUpdateCloudStorageRegistry(), so the registry
        // can be read on the next line without waiting.
        helper.updateCloudStorageRegistry();

        // One account: the titles are the remote paths, the application's name for the root.
        QCOMPARE(value(entryKey(rootId)).toString(), Theme::instance()->appNameGUI());
        // The title is the remote path without its leading slash: "/Pictures/Photos" becomes
        // "Pictures/Photos". For "/" nothing would be left, which is why the root folder shows the
        // application's name.
        QCOMPARE(value(entryKey(photosId)).toString(), QStringLiteral("Pictures/Photos"));
        QCOMPARE(value(entryKey(photosId), QStringLiteral("ApplicationName")).toString(), QStringLiteral("Tolvane"));
        QCOMPARE(value(newStartPanelKey, photosId.toString()).toUInt(), 1u);
        // The normal and the 32-bit registration have to agree in every value, so the same checks
        // run over both.
        for (const QString &key : { classKey(photosId), classKey32(photosId) }) {
            QCOMPARE(value(key).toString(), QStringLiteral("Pictures/Photos"));
            // The icon comes from the running program itself, written with backslashes as Windows
            // expects.
            QCOMPARE(value(key + QStringLiteral(R"(\DefaultIcon)")).toString(),
                QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
            QCOMPARE(value(key, QStringLiteral("System.IsPinnedToNameSpaceTree")).toUInt(), 1u);
            QCOMPARE(value(key, QStringLiteral("SortOrderIndex")).toUInt(), 0x41u);
            QCOMPARE(value(key + QStringLiteral(R"(\InProcServer32)")).toString(), QStringLiteral(R"(%systemroot%\system32\shell32.dll)"));
            QCOMPARE(value(key + QStringLiteral(R"(\Instance)"), QStringLiteral("CLSID")).toString(),
                QStringLiteral("{0E5AAE11-A475-4c5b-AB00-C66DE400274E}"));
            QCOMPARE(value(key + QStringLiteral(R"(\Instance\InitPropertyBag)"), QStringLiteral("Attributes")).toUInt(), 0x11u);
            // This value links the entry to the local folder; a wrong path here would show the
            // right title and open another place.
            QCOMPARE(value(key + QStringLiteral(R"(\Instance\InitPropertyBag)"), QStringLiteral("TargetFolderPath")).toString(),
                QDir::toNativeSeparators(photos->cleanPath()));
            QCOMPARE(value(key + QStringLiteral(R"(\ShellFolder)"), QStringLiteral("FolderValueFlags")).toUInt(), 0x28u);
            // The number is larger than a signed 32-bit integer can hold, so it has to be read and
            // compared as unsigned.
            QCOMPARE(value(key + QStringLiteral(R"(\ShellFolder)"), QStringLiteral("Attributes")).toUInt(), 0xF080004Du);
        }
        QVERIFY(!hasEntry(stale));
        QCOMPARE(value(entryKey(foreign), QStringLiteral("ApplicationName")).toString(), QStringLiteral("OtherSync"));
        QCOMPARE(value(classKey(foreign)).toString(), QStringLiteral("theirs"));

        // A second account: every title names its account.
        AccountState *bob = Test::addConnectedAccount(_base, QStringLiteral("1"), QStringLiteral("bob"), QStringLiteral("secret"), false);
        Folder *bobs = addFolder(bob, QStringLiteral("Bobs"), QStringLiteral("/Work"));
        QVERIFY(!bobs->navigationPaneClsid().isNull()); // new folders get an entry while the entries are shown
        helper.updateCloudStorageRegistry();
        // The Photos folder itself has not changed, yet its title has: with a second account
        // "Pictures/Photos" gets " - " and the account's name added. An update therefore has to
        // rewrite the existing entries and not just add new ones.
        QCOMPARE(value(entryKey(photosId)).toString(), QStringLiteral("Pictures/Photos - ") + _alice->account()->prettyName());
        QCOMPARE(value(entryKey(bobs->navigationPaneClsid())).toString(), QStringLiteral("Work - ") + bob->account()->prettyName());

        // A removed folder's entry goes with the next update.
        const QUuid bobsId = bobs->navigationPaneClsid();
        _folderMan->removeFolder(bobs);
        helper.updateCloudStorageRegistry();
        QVERIFY(!hasEntry(bobsId));
        QVERIFY(hasEntry(photosId));
        // The account goes after its only folder, so the next test again has one account with the
        // Root and Photos folders.
        AccountManager::instance()->deleteAccount(bob);

        // Switched off: every own entry goes, the other program's stays.
        helper.setShowInExplorerNavigationPane(false);
        QVERIFY(root->navigationPaneClsid().isNull());
        helper.updateCloudStorageRegistry();
        QVERIFY(!hasEntry(rootId));
        QVERIFY(!hasEntry(photosId));
        QCOMPARE(value(entryKey(foreign), QStringLiteral("ApplicationName")).toString(), QStringLiteral("OtherSync"));
        QCOMPARE(value(classKey(foreign)).toString(), QStringLiteral("theirs"));
    }

    void requestsAreMerged()
    {
        NavigationPaneHelper &helper = _folderMan->navigationPaneHelper();
        helper.setShowInExplorerNavigationPane(true);
        // Emptied before the handler is installed, so the count starts at zero.
        Test::capturedMessages().clear();
        // The handler applies to the whole process, so the previous one is kept and put back
        // before the final comparison.
        const auto previous = qInstallMessageHandler(Test::captureMessage);
        // One update logs one such message per folder. With Root and Photos, merged requests give
        // 2 messages, while three separate updates would give 6.
        helper.scheduleUpdateCloudStorageRegistry();
        helper.scheduleUpdateCloudStorageRegistry();
        helper.scheduleUpdateCloudStorageRegistry();
        const int folders = int(_folderMan->map().size());
        QTRY_COMPARE(Test::countMessages(QStringLiteral("Explorer Cloud storage provider: saving path")), folders);
        // Reaching the count does not yet prove the merging, since another update could still be
        // waiting in the event queue. It gets its chance to run here, and the second comparison
        // would then see too many messages.
        QCoreApplication::processEvents();
        qInstallMessageHandler(previous);
        QCOMPARE(Test::countMessages(QStringLiteral("Explorer Cloud storage provider: saving path")), folders);
    }
};

TLN_TEST_MAIN_IMPL(TestNavigationPaneHelper, QApplication)
#include "tst_navigationpanehelper.moc"
