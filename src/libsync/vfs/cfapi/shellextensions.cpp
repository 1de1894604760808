/*
 * Writes and deletes the COM entries of the library under HKEY_CURRENT_USER: one AppID key, and
 * one CLSID key for each handler class. Writing and deleting build their key paths with the same
 * helpers, so the removal finds what the registration wrote as long as the ids stay the same. The
 * handler table feeds only the registration; the removal lists its class ids itself, so a new
 * handler has to be added in both places.
 */
#include "shellextensions.h"

#include "common/filesystembase.h"
#include "common/utility_win.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCfApi)

namespace cfapi {

namespace {

const QString libraryBaseName = QStringLiteral("tolvane_cloud_shell");
const QString appIdDisplayName = QStringLiteral("Tolvane CfApi Shell Extensions");

struct Handler
{
    QString displayName;
    QString clsid;
};

QList<Handler> handlers()
{
    return {
        { QStringLiteral("Tolvane Thumbnail Handler"), thumbnailHandlerClsid() },
        { QStringLiteral("Tolvane Custom State Handler"), customStateHandlerClsid() },
    };
}

QString appIdKey()
{
    return QStringLiteral("Software\\Classes\\AppID\\") + shellExtensionsAppId();
}

QString classKey(const QString &clsid)
{
    return QStringLiteral("Software\\Classes\\CLSID\\") + clsid;
}

bool write(const QString &key, const QString &valueName, const QString &data)
{
    return TLN::Utility::registrySetKeyValue(TLN::HKEY_CURRENT_USER, key, valueName, TLN::REG_SZ, data);
}

} // namespace

QString thumbnailHandlerClsid()
{
    return QStringLiteral("{6FF9B5B6-389F-444A-9FDD-A286C36EA079}");
}

QString customStateHandlerClsid()
{
    return QStringLiteral("{1E62D59A-6EA4-476C-B707-4A32E88ED822}");
}

QString shellExtensionsAppId()
{
    return QStringLiteral("{E314A650-DCA4-416E-974E-18EA37C213EA}");
}

bool registerShellExtension()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    const QString libraryPath = QDir::toNativeSeparators(appDir + QLatin1Char('/') + libraryBaseName + QStringLiteral(".dll"));
    // Checked before the first write, so that a missing library leaves no class entry pointing at
    // it.
    if (!TLN::FileSystem::fileExists(libraryPath)) {
        qCWarning(lcCfApi) << "Register CfAPI shell extensions failed. Dll does not exist in " << appDir;
        return false;
    }
    // DllSurrogate under the AppID lets COM host the in-process library in a separate surrogate
    // process.
    if (!write(appIdKey(), QString(), appIdDisplayName) || !write(appIdKey(), QStringLiteral("DllSurrogate"), QString()))
        return false;
    for (const Handler &handler : handlers()) {
        const QString key = classKey(handler.clsid);
        const QString serverKey = key + QStringLiteral("\\InprocServer32");
        // The AppID value ties the class to the entry written above. The first failed write ends
        // the registration; values already written stay, and a later call writes over them.
        if (!write(key, QStringLiteral("AppID"), shellExtensionsAppId()) || !write(key, QString(), handler.displayName)
            || !write(serverKey, QString(), libraryPath) || !write(serverKey, QStringLiteral("ThreadingModel"), QStringLiteral("Apartment"))) {
            return false;
        }
    }
    return true;
}

void unregisterShellExtensions()
{
    if (TLN::Utility::registryKeyExists(TLN::HKEY_CURRENT_USER, appIdKey()))
        TLN::Utility::registryDeleteKeyTree(TLN::HKEY_CURRENT_USER, appIdKey());
    // The whole tree goes, so InprocServer32 is deleted along with its class key.
    for (const QString &clsid : { customStateHandlerClsid(), thumbnailHandlerClsid() }) {
        if (TLN::Utility::registryKeyExists(TLN::HKEY_CURRENT_USER, classKey(clsid)))
            TLN::Utility::registryDeleteKeyTree(TLN::HKEY_CURRENT_USER, classKey(clsid));
    }
}

} // namespace cfapi
