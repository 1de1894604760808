/*
 * Mirrors the sync folders into the current user's registry so that Explorer lists those with an
 * entry id as entries of their own. A changed setting or a direct request starts a short timer;
 * when it fires, one pass collects the entries marked with this program's name, writes those of
 * the current folders again and deletes the rest. The ids held by the folders link both sides. The
 * free functions know the registry layout, while the class decides what is written or removed.
 */
#include "navigationpanehelper.h"

#include "accountmanager.h"
#include "accountstate.h"
#include "common/utility_win.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QUuid>

namespace TLN {

Q_LOGGING_CATEGORY(lcNavPane, "corvath.gui.folder.navigationpane", QtInfoMsg)

namespace {

const QString namespaceKey = QStringLiteral(R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Desktop\NameSpace)");
const QString newStartPanelKey =
    QStringLiteral(R"(Software\Microsoft\Windows\CurrentVersion\Explorer\HideDesktopIcons\NewStartPanel)");

QString classKey(const QString &clsid)
{
    return QStringLiteral(R"(Software\Classes\CLSID\)") + clsid;
}

// The same class in the registry view of 32-bit programs, whose file dialogs would not find the
// entry otherwise.
QString classKey32(const QString &clsid)
{
    return QStringLiteral(R"(Software\Classes\Wow6432Node\CLSID\)") + clsid;
}

// The account name is added only when there are several accounts to tell apart: "Photos" stays
// "Photos" with one account and becomes "Photos - Work" with two, if the folder's account is
// called "Work".
QString entryTitle(const Folder *folder)
{
    QString title = folder->shortGuiRemotePathOrAppName();
    if (AccountManager::instance()->accounts().size() > 1)
        title += QStringLiteral(" - ") + folder->accountState()->account()->prettyName();
    return title;
}

void writeClassKey(const QString &key, const QString &title, const QString &targetPath)
{
    using Utility::registrySetKeyValue;
    const HKEY root = HKEY_CURRENT_USER;
    registrySetKeyValue(root, key, {}, REG_SZ, title);
    registrySetKeyValue(root, key + QStringLiteral(R"(\DefaultIcon)"), {}, REG_SZ,
        QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
    registrySetKeyValue(root, key, QStringLiteral("System.IsPinnedToNameSpaceTree"), REG_DWORD, 1);
    registrySetKeyValue(root, key, QStringLiteral("SortOrderIndex"), REG_DWORD, 0x41);
    // %systemroot% is stored unexpanded, so the value needs the type REG_EXPAND_SZ.
    registrySetKeyValue(root, key + QStringLiteral(R"(\InProcServer32)"), {}, REG_EXPAND_SZ,
        QStringLiteral(R"(%systemroot%\system32\shell32.dll)"));
    registrySetKeyValue(root, key + QStringLiteral(R"(\Instance)"), QStringLiteral("CLSID"), REG_SZ,
        QStringLiteral("{0E5AAE11-A475-4c5b-AB00-C66DE400274E}"));
    const QString propertyBag = key + QStringLiteral(R"(\Instance\InitPropertyBag)");
    registrySetKeyValue(root, propertyBag, QStringLiteral("Attributes"), REG_DWORD, 0x11);
    registrySetKeyValue(root, propertyBag, QStringLiteral("TargetFolderPath"), REG_SZ, targetPath);
    const QString shellFolder = key + QStringLiteral(R"(\ShellFolder)");
    registrySetKeyValue(root, shellFolder, QStringLiteral("FolderValueFlags"), REG_DWORD, 0x28);
    registrySetKeyValue(root, shellFolder, QStringLiteral("Attributes"), REG_DWORD, 0xF080004Du);
}

void writeEntry(const QString &clsid, const QString &title, const QString &targetPath)
{
    writeClassKey(classKey(clsid), title, targetPath);
    writeClassKey(classKey32(clsid), title, targetPath);
    const HKEY root = HKEY_CURRENT_USER;
    const QString entryKey = namespaceKey + QLatin1Char('\\') + clsid;
    Utility::registrySetKeyValue(root, entryKey, {}, REG_SZ, title);
    Utility::registrySetKeyValue(root, newStartPanelKey, clsid, REG_DWORD, 1);
    // Marks the entry as the program's own; updateCloudStorageRegistry recognises its entries by
    // this value alone.
    Utility::registrySetKeyValue(root, entryKey, QStringLiteral("ApplicationName"), REG_SZ, Theme::instance()->appName());
}

// Undoes writeEntry. The classes go before the namespace key, which carries the ownership mark: if
// the process ends while they are being deleted, the next update still finds the entry.
void removeEntry(const QString &clsid)
{
    const HKEY root = HKEY_CURRENT_USER;
    Utility::registryDeleteKeyTree(root, classKey(clsid));
    Utility::registryDeleteKeyTree(root, classKey32(clsid));
    Utility::registryDeleteKeyTree(root, namespaceKey + QLatin1Char('\\') + clsid);
    // Other desktop icons have their values in this key too, so only the one value goes.
    Utility::registryDeleteKeyValue(root, newStartPanelKey, clsid);
}

} // namespace

NavigationPaneHelper::NavigationPaneHelper(FolderMan *folderMan)
    : _folderMan(folderMan)
{
    _updateCloudStorageRegistryTimer.setSingleShot(true);
    _updateCloudStorageRegistryTimer.setInterval(500);
    connect(&_updateCloudStorageRegistryTimer, &QTimer::timeout, this, &NavigationPaneHelper::updateCloudStorageRegistry);

    // Starts the first update, which also removes entries of folders that went while the program
    // was not running.
    _showInExplorerNavigationPane = !ConfigFile().showInExplorerNavigationPane();
    // The field now holds the opposite of the stored setting, so the setter's early return cannot
    // trigger: with a stored true it holds false and the call passes true.
    setShowInExplorerNavigationPane(!_showInExplorerNavigationPane);
}

// Ids are not reused. Hiding and showing again gives a folder a new id, and an entry under the old
// one is removed by the next update because no folder claims it.
void NavigationPaneHelper::setShowInExplorerNavigationPane(bool show)
{
    if (_showInExplorerNavigationPane == show)
        return;
    _showInExplorerNavigationPane = show;
    for (Folder *folder : _folderMan->map())
        folder->setNavigationPaneClsid(show ? QUuid::createUuid() : QUuid());
    scheduleUpdateCloudStorageRegistry();
}

void NavigationPaneHelper::scheduleUpdateCloudStorageRegistry()
{
    // A running timer is not restarted, so frequent requests cannot postpone the update: calls at
    // 0, 200 and 400 ms lead to one run at about 500 ms.
    if (!_updateCloudStorageRegistryTimer.isActive())
        _updateCloudStorageRegistryTimer.start();
}

void NavigationPaneHelper::updateCloudStorageRegistry()
{
    // Every own entry starts as a candidate for removal, and those still in use are struck off
    // below. Deletion waits until the walk is over, since removing subkeys during an enumeration
    // can make it skip some.
    QList<QUuid> entriesToRemove;
    const HKEY root = HKEY_CURRENT_USER;
    const QString appName = Theme::instance()->appName();
    if (Utility::registryKeyExists(root, namespaceKey)) {
        Utility::registryWalkSubKeys(root, namespaceKey, [&](HKEY key, const QString &subKey) {
            qCDebug(lcNavPane) << "Searching for user with subKey:" << subKey;
            const QVariant owner = Utility::registryGetKeyValue(key, subKey, QStringLiteral("ApplicationName"));
            const QUuid clsid = QUuid::fromString(subKey);
            if (owner.toString() == appName && !clsid.isNull())
                entriesToRemove.append(clsid);
        });
    }

    // With showing turned off nothing is struck off, so all own entries found are deleted.
    if (_showInExplorerNavigationPane) {
        for (const Folder *folder : _folderMan->map()) {
            const QUuid clsid = folder->navigationPaneClsid();
            if (clsid.isNull())
                continue;
            entriesToRemove.removeAll(clsid);
            const QString clsidText = clsid.toString();
            const QString targetPath = QDir::toNativeSeparators(folder->cleanPath());
            qCInfo(lcNavPane) << "Explorer Cloud storage provider: saving path" << targetPath << "to CLSID" << clsidText;
            writeEntry(clsidText, entryTitle(folder), targetPath);
        }
    }

    for (const QUuid &clsid : std::as_const(entriesToRemove)) {
        const QString clsidText = clsid.toString();
        qCInfo(lcNavPane) << "Explorer Cloud storage provider: now unused, removing own CLSID" << clsidText;
        removeEntry(clsidText);
    }
}

} // namespace TLN
