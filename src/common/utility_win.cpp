#include "utility_win.h"

#include "utility.h"

#include "asserts.h"
#include "platform/desktopsession.h"
#include "platform/errortext.h"
#include "platform/fileattributes.h"
#include "platform/openfiles.h"
#include "platform/registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QTemporaryFile>

#include <atomic>
#include <cerrno>

// A registry failure is a soft assertion: logged at critical level, never fatal.
#define TLN_REPORT_REGISTRY_FAILURE(conditionText, error)                                                              \
    do {                                                                                                               \
        qCCritical(TLN::lcUtility, TLN_ASSERT_MESSAGE_FORMAT, conditionText,                                           \
            TLN::Detail::sourceFileForMessage(__FILE__).constData(), __LINE__);                                        \
        qCWarning(TLN::lcUtility) << (error).message;                                                                  \
    } while (false)

namespace TLN::Utility {

namespace {

using Platform::Registry;
using Platform::RegistryError;
using Platform::RegistryRoot;
using Platform::RegistryValue;
using Platform::RegistryValueType;

const QString runKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString personalizeKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");

RegistryRoot rootOf(const HKEY &key)
{
    return key.root == RegistryKeyHandle::LocalMachine ? RegistryRoot::LocalMachine : RegistryRoot::CurrentUser;
}

QString joinKey(const HKEY &key, const QString &subKey)
{
    if (key.path.isEmpty())
        return subKey;
    if (subKey.isEmpty())
        return key.path;
    return key.path + QLatin1Char('\\') + subKey;
}

QString programPath()
{
    return QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
}

QString desktopIniPath(const QString &folder)
{
    return folder + QStringLiteral("/Desktop.ini");
}

QByteArray desktopIniContents()
{
    return QByteArrayLiteral("[.ShellClassInfo]\r\nIconResource=") + programPath().toUtf8()
        + QByteArrayLiteral(",1\r\n");
}

// Whether the file is one that setupFavLink wrote (for this program, wherever it was
// installed then), as opposed to a file of the user's that it left alone.
bool isOwnDesktopIni(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray contents = file.read(64 * 1024);
    const QByteArray head = QByteArrayLiteral("[.ShellClassInfo]\r\nIconResource=");
    const QByteArray tail = QByteArrayLiteral(",1\r\n");
    if (!contents.startsWith(head) || !contents.endsWith(tail))
        return false;
    const QByteArray icon = contents.mid(head.size(), contents.size() - head.size() - tail.size());
    if (icon.contains('\n') || icon.contains('\r'))
        return false;
    const QString iconProgram = QDir::fromNativeSeparators(QString::fromUtf8(icon));
    return QFileInfo(iconProgram).fileName() == QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

// The quick-access link of the folder, or an empty text (logged) when the user has no links
// folder.
QString favLinkPath(const QString &folder)
{
    const QString links = Platform::linksFolder();
    if (links.isEmpty()) {
        qCWarning(TLN::lcUtility) << "SHGetKnownFolderPath for " << folder << "has failed.";
        return {};
    }
    return links + QLatin1Char('/') + QDir(folder).dirName() + QStringLiteral(".lnk");
}

void changeAttributes(const QString &path, quint32 add, quint32 remove, const char *failureText)
{
    quint32 attributes = 0;
    int error = Platform::fileAttributes(path, &attributes);
    if (error == 0)
        error = Platform::setFileAttributes(path, (attributes | add) & ~remove);
    if (error != 0 && failureText)
        qCWarning(TLN::lcUtility) << failureText << path << formatWinError(error);
}

std::atomic<int> permissionLookupDepth { 0 };

} // namespace

bool registryKeyExists(HKEY hRootKey, const QString &subKey)
{
    return Registry::keyExists(rootOf(hRootKey), joinKey(hRootKey, subKey));
}

QVariant registryGetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName)
{
    const auto value = Registry::readValue(rootOf(hRootKey), joinKey(hRootKey, subKey), valueName);
    if (!value) {
        if (value.error().code != RegistryError::NotFound)
            TLN_REPORT_REGISTRY_FAILURE("result == 0L || result == 2L", value.error());
        return {};
    }
    switch (value->type) {
    case RegistryValueType::String:
    case RegistryValueType::ExpandString: {
        // A value stored with its terminator gives the text without it.
        QString text = value->data.toString();
        if (text.endsWith(QChar(0)))
            text.chop(1);
        return text;
    }
    case RegistryValueType::Binary: {
        // Binary values are read for one flag byte, the one at offset 12.
        const QByteArray bytes = value->data.toByteArray();
        if (bytes.size() < 13)
            return {};
        return int(qint8(bytes.at(12)));
    }
    case RegistryValueType::DWord:
        return int(qint32(value->data.value<quint32>()));
    default:
        return {};
    }
}

bool registrySetKeyValue(
    HKEY hRootKey, const QString &subKey, const QString &valueName, DWORD type, const QVariant &value)
{
    RegistryValue stored;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        stored.type = type == REG_SZ ? RegistryValueType::String : RegistryValueType::ExpandString;
        stored.data = value.toString();
    } else {
        stored.type = RegistryValueType::DWord;
        stored.data = QVariant::fromValue(quint32(value.toInt()));
    }
    const auto result = Registry::writeValue(rootOf(hRootKey), joinKey(hRootKey, subKey), valueName, stored);
    if (!result)
        TLN_REPORT_REGISTRY_FAILURE("result == 0L", result.error());
    return bool(result);
}

bool registryDeleteKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName)
{
    const auto result = Registry::deleteValue(rootOf(hRootKey), joinKey(hRootKey, subKey), valueName);
    if (!result)
        TLN_REPORT_REGISTRY_FAILURE("result == 0L", result.error());
    return bool(result);
}

bool registryDeleteKeyTree(HKEY hRootKey, const QString &subKey)
{
    const auto result = Registry::deleteKeyTree(rootOf(hRootKey), joinKey(hRootKey, subKey));
    if (!result)
        TLN_REPORT_REGISTRY_FAILURE("result == 0L", result.error());
    return bool(result);
}

bool registryWalkSubKeys(HKEY hRootKey, const QString &key, const std::function<void(HKEY, const QString &)> &callback)
{
    const HKEY walked { hRootKey.root, joinKey(hRootKey, key) };
    const auto names = Registry::subKeys(rootOf(walked), walked.path);
    if (!names) {
        TLN_REPORT_REGISTRY_FAILURE("result == 0L", names.error());
        return false;
    }
    for (const QString &name : *names)
        callback(walked, name);
    return true;
}

bool registryWalkValues(HKEY hRootKey, const QString &key, const std::function<void(const QString &, bool *)> &callback)
{
    const auto names = Registry::valueNames(rootOf(hRootKey), joinKey(hRootKey, key));
    if (!names) {
        TLN_REPORT_REGISTRY_FAILURE("result == 0L", names.error());
        return false;
    }
    for (const QString &name : *names) {
        bool stop = false;
        callback(name, &stop);
        if (stop)
            break;
    }
    return true;
}

void setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable)
{
    if (enable) {
        // Quoted, so that a path with spaces cannot be read as a shorter program path.
        const QString command = QLatin1Char('"') + programPath() + QLatin1Char('"');
        registrySetKeyValue(HKEY_CURRENT_USER, runKey, appName, REG_SZ, command);
        if (!Platform::writeAutostartEntry(appName, guiName, QCoreApplication::applicationFilePath()))
            qCWarning(TLN::lcUtility) << "Could not write the start-up entry" << Platform::autostartEntryPath(appName);
    } else {
        if (Registry::readValue(RegistryRoot::CurrentUser, runKey, appName))
            registryDeleteKeyValue(HKEY_CURRENT_USER, runKey, appName);
        if (!Platform::removeAutostartEntry(appName))
            qCWarning(TLN::lcUtility) << "Could not remove the start-up entry" << Platform::autostartEntryPath(appName);
    }
}

bool hasLaunchOnStartup(const QString &appName)
{
    // The session's start-up entry is what really starts the program here.
    return QFileInfo::exists(Platform::autostartEntryPath(appName));
}

bool hasSystemLaunchOnStartup(const QString &appName)
{
    return bool(Registry::readValue(RegistryRoot::LocalMachine, runKey, appName))
        || QFileInfo::exists(Platform::systemAutostartEntryPath(appName));
}

void setupFavLink(const QString &folder)
{
    const QString iconFile = desktopIniPath(folder);
    if (QFileInfo::exists(iconFile)) {
        qCWarning(TLN::lcUtility) << iconFile << "already exists, not overwriting it to set the folder icon.";
    } else {
        qCInfo(TLN::lcUtility) << "Creating" << iconFile << "to set a folder icon in Explorer.";
        QSaveFile file(iconFile);
        const QByteArray contents = desktopIniContents();
        if (file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size() && file.commit()) {
            changeAttributes(
                folder, Platform::FileAttribute::System, 0, "Setting the system file attribute failed for:");
            const int error = Platform::setFileAttributes(
                iconFile, Platform::FileAttribute::System | Platform::FileAttribute::Hidden);
            if (error != 0)
                qCWarning(TLN::lcUtility) << "Setting the attributes failed for:" << iconFile << formatWinError(error);
        } else {
            qCWarning(TLN::lcUtility) << "Could not write" << iconFile << file.errorString();
        }
    }

    const QString linkName = favLinkPath(folder);
    if (linkName.isEmpty())
        return;
    qCInfo(TLN::lcUtility) << "Creating favorite link from" << folder << "to" << linkName;
    if (!QFile::link(folder, linkName))
        qCWarning(TLN::lcUtility) << "linking" << folder << "to" << linkName << "failed!";
}

void removeFavLink(const QString &folder)
{
    const QString iconFile = desktopIniPath(folder);
    if (QFileInfo::exists(iconFile) && !isOwnDesktopIni(iconFile)) {
        // setupFavLink left a Desktop.ini of the user's alone; it stays, and so do the
        // folder's attributes that go with it.
        qCInfo(TLN::lcUtility) << "Keeping" << iconFile << "which was not created to set the folder icon.";
    } else {
        if (!QFile::remove(iconFile)) {
            qCWarning(TLN::lcUtility) << "Remove Desktop.ini from" << folder
                                      << " has failed. Make sure it exists and is not locked by another process.";
        }
        changeAttributes(folder, 0, Platform::FileAttribute::System, "Remove system file attribute failed for:");
    }

    const QString linkName = favLinkPath(folder);
    if (linkName.isEmpty())
        return;
    qCInfo(TLN::lcUtility) << "Removing favorite link from" << folder << "to" << linkName;
    if (!QFile::remove(linkName))
        qCWarning(TLN::lcUtility) << "Removing a favorite link from" << folder << "to" << linkName << "failed.";
}

bool hasDarkSystray()
{
    const QVariant light
        = registryGetKeyValue(HKEY_CURRENT_USER, personalizeKey, QStringLiteral("SystemUsesLightTheme"));
    return !(light.isValid() && light.typeId() == QMetaType::Int && light.toInt() == 1);
}

QRect getTaskbarDimensions()
{
    return Platform::taskbarGeometry();
}

QString getCurrentUserName()
{
    errno = 0;
    const QString name = Platform::currentUserName();
    if (name.isEmpty())
        qCWarning(TLN::lcUtility) << "Could not retrieve Windows user name." << formatWinError(errno);
    return name;
}

QString formatWinError(long errorCode)
{
    const qint32 code = qint32(errorCode);
    QString message = Platform::systemErrorMessage(code);
    if (message.isEmpty()) {
        const quint32 bits = quint32(code);
        if (bits >= 0x80040201u && bits <= 0x8004FFFFu)
            message = QStringLiteral("IDispatch error #%1").arg(bits - 0x80040200u);
        else
            message = QStringLiteral("Unknown error 0x") + QString::number(bits, 16).toUpper();
    }
    return QStringLiteral("WindowsError: %1: %2").arg(QString::number(code, 16), message);
}

bool canCreateFileInPath(const QString &path)
{
    QString pattern = path;
    if (!pattern.endsWith(QLatin1Char('/')))
        pattern += QLatin1Char('/');
    pattern += QStringLiteral("~$write-test-file-XXXXXX");
    QTemporaryFile testFile(pattern);
    return testFile.open();
}

QList<ProcessInfosForOpenFile> queryProcessInfosKeepingFileOpen(const QString &filePath)
{
    QList<ProcessInfosForOpenFile> result;
    for (const auto &process : Platform::processesHoldingFile(filePath))
        result.append({ process.processId, process.executableName });
    return result;
}

void UnixTimeToLargeIntegerFiletime(qint64 t, LARGE_INTEGER *hundredNSecs)
{
    hundredNSecs->QuadPart = (t + 11644473600LL) * 10000000LL;
}

NtfsPermissionLookupRAII::NtfsPermissionLookupRAII()
{
    ++permissionLookupDepth;
}

NtfsPermissionLookupRAII::~NtfsPermissionLookupRAII()
{
    --permissionLookupDepth;
}

int NtfsPermissionLookupRAII::depth()
{
    return permissionLookupDepth.load();
}

} // namespace TLN::Utility
