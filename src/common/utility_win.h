#pragma once

#include "lowsynclib.h"

#include <QList>
#include <QRect>
#include <QString>
#include <QVariant>

#include <functional>

#ifdef Q_OS_WIN
#include <windows.h>
#else
namespace TLN {

/// An open registry key: a root and the path of the key below it ("" for the root itself). The
/// walk callbacks receive the key they walk, which can be handed back as the root of a
/// further call with a sub-key path relative to it.
struct RegistryKeyHandle
{
    enum Root { CurrentUser, LocalMachine };
    Root root = CurrentUser;
    QString path;
};

using HKEY = RegistryKeyHandle;
using DWORD = quint32;

inline const HKEY HKEY_CURRENT_USER { RegistryKeyHandle::CurrentUser, {} };
inline const HKEY HKEY_LOCAL_MACHINE { RegistryKeyHandle::LocalMachine, {} };

// Registry value types, with the numbers that stored values carry.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

/// A file time: 100-nanosecond intervals since 1601-01-01 UTC.
struct LARGE_INTEGER
{
    qint64 QuadPart = 0;
};

} // namespace TLN
#endif

namespace TLN::Utility {

/// One process that keeps a file open.
struct ProcessInfosForOpenFile
{
    quint32 processId = 0;
    QString processName; // the executable's file name, without directory
};

TLN_LOWSYNC_EXPORT bool registryKeyExists(HKEY hRootKey, const QString &subKey);
TLN_LOWSYNC_EXPORT QVariant registryGetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName);
TLN_LOWSYNC_EXPORT bool registrySetKeyValue(
    HKEY hRootKey, const QString &subKey, const QString &valueName, DWORD type, const QVariant &value);
TLN_LOWSYNC_EXPORT bool registryDeleteKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName);
TLN_LOWSYNC_EXPORT bool registryDeleteKeyTree(HKEY hRootKey, const QString &subKey);
TLN_LOWSYNC_EXPORT bool registryWalkSubKeys(
    HKEY hRootKey, const QString &key, const std::function<void(HKEY, const QString &)> &callback);
TLN_LOWSYNC_EXPORT bool registryWalkValues(
    HKEY hRootKey, const QString &key, const std::function<void(const QString &, bool *)> &callback);

/// Adds or removes the per-user start-up entry that runs this program.
TLN_LOWSYNC_EXPORT void setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable);
TLN_LOWSYNC_EXPORT bool hasLaunchOnStartup(const QString &appName);
TLN_LOWSYNC_EXPORT bool hasSystemLaunchOnStartup(const QString &appName);

/// The folder icon (Desktop.ini) and the file manager's quick-access link of a sync folder.
TLN_LOWSYNC_EXPORT void setupFavLink(const QString &folder);
TLN_LOWSYNC_EXPORT void removeFavLink(const QString &folder);

TLN_LOWSYNC_EXPORT bool hasDarkSystray();
TLN_LOWSYNC_EXPORT QRect getTaskbarDimensions();
TLN_LOWSYNC_EXPORT QString getCurrentUserName();
/// "WindowsError: <code in hexadecimal>: <message>".
TLN_LOWSYNC_EXPORT QString formatWinError(long errorCode);
/// Whether a file can be created in the folder; the test file is removed again at once.
TLN_LOWSYNC_EXPORT bool canCreateFileInPath(const QString &path);
TLN_LOWSYNC_EXPORT QList<ProcessInfosForOpenFile> queryProcessInfosKeepingFileOpen(const QString &filePath);
TLN_LOWSYNC_EXPORT void UnixTimeToLargeIntegerFiletime(qint64 t, LARGE_INTEGER *hundredNSecs);

/// While one exists, folder permission tests read access-control lists instead of the
/// read-only attribute. Nested guards add up; use them on one thread at a time.
class TLN_LOWSYNC_EXPORT NtfsPermissionLookupRAII
{
public:
    NtfsPermissionLookupRAII();
    ~NtfsPermissionLookupRAII();
    NtfsPermissionLookupRAII(const NtfsPermissionLookupRAII &) = delete;
    NtfsPermissionLookupRAII &operator=(const NtfsPermissionLookupRAII &) = delete;

    /// How many guards exist now.
    static int depth();
};

} // namespace TLN::Utility
