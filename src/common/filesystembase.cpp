/*
 * Answers questions about single local paths and changes them: type tests, permissions, hidden and
 * read-only state, renaming, removal and opening for reading. Paths ending in ".lnk" branch off
 * from Qt's QFileInfo to the Platform calls or std::filesystem, while most other paths stay with
 * Qt. The Platform calls report through integer codes where zero means success, and the permission
 * queries throw, so callers that must not throw wrap them in a catching helper. No state is kept
 * between calls, so an answer can be outdated by the time it is acted upon.
 */
#include "filesystembase.h"
#include "loggablepath.h"

#include "platform/direnum.h"
#include "platform/fileattributes.h"
#include "platform/filerename.h"
#include "platform/sharedread.h"
#include "platform/volume.h"
#include "utility_win.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace TLN {

// The threshold is info: the debug message of setFileHidden() stays silent unless the category is
// turned up.
Q_LOGGING_CATEGORY(lcFileSystem, "corvath.sync.filesystem", QtInfoMsg)

namespace FileSystem {

namespace {

const QLatin1String lnkSuffix(".lnk");

// Reuses the caller's QFileInfo, with whatever it has cached, only on an exact text match. The
// default argument has an empty path and so leads to a fresh lookup for a real name; so does
// another spelling of the same file, such as "a/./b" for "a/b".
QFileInfo infoFor(const QString &filename, const QFileInfo &fileInfo)
{
    return fileInfo.filePath() == filename ? fileInfo : QFileInfo(filename);
}

// The record of the path itself, links not followed.
bool statItself(const QString &filename, Platform::FindData *data)
{
    return Platform::statPath(longWinPath(filename), data) == 0;
}

// Goes through Qt's file name encoding, so that std::filesystem gets the same bytes as the calls
// made through QFile.
std::filesystem::path nativePath(const QString &filename)
{
    return std::filesystem::path(QFile::encodeName(filename).toStdString());
}

bool isNotFound(const std::error_code &ec)
{
    // The second code arises when a parent in the path is a plain file: for "/a/file/b" with
    // "/a/file" no folder, nothing can exist there either.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Shared body of the two permission queries, which differ only in the status function they pass
// in, following links or not. `operation` names that function in the exception text.
template<typename StatusFunction>
std::filesystem::perms permissionsOf(const QString &filename, StatusFunction statusOf, const char *operation)
{
    std::error_code ec;
    const auto status = statusOf(nativePath(filename), ec);
    // Must come before the general error test, because a missing path may also set `ec` and would
    // then throw. The value returned has every permission bit set, so a mask test on a missing
    // path finds any permission present.
    if (status.type() == std::filesystem::file_type::not_found || (ec && isNotFound(ec)))
        return std::filesystem::perms::unknown;
    if (ec)
        throw std::filesystem::filesystem_error(operation, nativePath(filename), ec);
    return status.permissions();
}

// Writes the bits in the manner of "ls": 0640 gives "rw-r-----". Both arrays run in the same
// order, owner, group, others, and must stay aligned. The "unknown" value of a missing path comes
// out as "rwxrwxrwx".
QString permissionsText(std::filesystem::perms p)
{
    using std::filesystem::perms;
    const perms bits[] = { perms::owner_read, perms::owner_write, perms::owner_exec, perms::group_read,
        perms::group_write, perms::group_exec, perms::others_read, perms::others_write, perms::others_exec };
    const char letters[] = "rwxrwxrwx";
    QString text;
    for (int i = 0; i < 9; ++i)
        text += (p & bits[i]) != perms::none ? QLatin1Char(letters[i]) : QLatin1Char('-');
    return text;
}

// Runs a permission query that may throw and logs its failure; true when the query ran.
template<typename Query> bool catchingPermissionErrors(const QString &filename, const char *mode, Query query)
{
    // filesystem_error derives from system_error, so its handler has to stand first to be reached.
    // The last handler keeps anything else from escaping, at the price of a message without a
    // reason.
    try {
        query();
        return true;
    } catch (const std::filesystem::filesystem_error &e) {
        if (mode)
            qCWarning(lcFileSystem) << LoggablePath::of(filename) << mode << e.what();
        else
            qCWarning(lcFileSystem) << LoggablePath::of(filename) << e.what();
    } catch (const std::system_error &e) {
        qCWarning(lcFileSystem) << LoggablePath::of(filename) << e.what();
    } catch (...) {
        qCWarning(lcFileSystem) << LoggablePath::of(filename);
    }
    return false;
}

// A query that throws leaves `answer` at false, so a permission that cannot be read counts as not
// granted.
bool lnkPermissionBit(const QString &filename, std::filesystem::perms bit)
{
    bool answer = false;
    catchingPermissionErrors(
        filename, nullptr, [&] { answer = (filePermissionsWin(filename) & bit) != std::filesystem::perms::none; });
    return answer;
}

} // namespace

QString longWinPath(const QString &inpath)
{
    return pathtoUNC(inpath);
}

QString pathtoUNC(const QString &str)
{
    // This platform's calls take paths of any length as they are. Rewriting separators or
    // adding a prefix here would name a different file: a backslash is an ordinary
    // character in a name, and "/dir/a" must stay the file it is.
    return str;
}

bool isLnkFile(const QString &filename)
{
    return filename.endsWith(lnkSuffix, Qt::CaseSensitive);
}

bool fileExists(const QString &filename, const QFileInfo &fileInfo)
{
    if (isLnkFile(filename)) {
        Platform::FindData data;
        return statItself(filename, &data);
    }
    return infoFor(filename, fileInfo).exists();
}

bool isDir(const QString &filename, const QFileInfo &fileInfo)
{
    if (isLnkFile(filename)) {
        Platform::FindData data;
        return statItself(filename, &data) && (data.attributes & Platform::FileAttribute::Directory);
    }
    return infoFor(filename, fileInfo).isDir();
}

bool isFile(const QString &filename, const QFileInfo &fileInfo)
{
    if (isLnkFile(filename))
        return !isDir(filename);
    return infoFor(filename, fileInfo).isFile();
}

// For a shortcut path only a mount point counts as a link; the shortcut's own target plays no
// part.
bool isSymLink(const QString &filename, const QFileInfo &fileInfo)
{
    if (isLnkFile(filename))
        return isJunction(filename);
    return infoFor(filename, fileInfo).isSymLink();
}

bool isJunction(const QString &filename)
{
    Platform::FindData data;
    if (!statItself(filename, &data))
        return false;
    // Both conditions are needed: reparse points with other tags are not junctions.
    return (data.attributes & Platform::FileAttribute::ReparsePoint)
        && data.reparseTag == Platform::ReparseTag::MountPoint;
}

bool isReadable(const QString &filename, const QFileInfo &fileInfo)
{
    if (isLnkFile(filename))
        return lnkPermissionBit(filename, std::filesystem::perms::owner_read);
    return infoFor(filename, fileInfo).isReadable();
}

bool isWritable(const QString &filename, const QFileInfo &fileInfo)
{
    if (isLnkFile(filename))
        return lnkPermissionBit(filename, std::filesystem::perms::owner_write);
    return infoFor(filename, fileInfo).isWritable();
}

bool isFileHidden(const QString &filename)
{
    // Dot names are hidden by convention here, as Qt's answer says; the attribute too.
    if (!isLnkFile(filename) && QFileInfo(filename).isHidden())
        return true;
    quint32 attributes = 0;
    return Platform::fileAttributes(longWinPath(filename), &attributes) == 0
        && (attributes & Platform::FileAttribute::Hidden);
}

void setFileHidden(const QString &filename, bool hidden)
{
    if (filename.isEmpty())
        return;
    const QString path = longWinPath(filename);
    quint32 attributes = 0;
    if (Platform::fileAttributes(path, &attributes) != 0)
        return;
    // The cast keeps the complement in 32 unsigned bits, so every attribute other than the hidden
    // one passes through as it was read.
    const quint32 wanted = hidden ? (attributes | Platform::FileAttribute::Hidden)
                                  : (attributes & ~quint32(Platform::FileAttribute::Hidden));
    // Spares a write to the file when it already is in the wanted state.
    if (wanted == attributes)
        return;
    if (const int error = Platform::setFileAttributes(path, wanted))
        qCDebug(lcFileSystem) << "Could not change the hidden attribute of" << LoggablePath::of(path)
                              << Utility::formatWinError(error);
}

bool isFileLocked(const QString &fileName)
{
    const QString path = longWinPath(fileName);
    quint32 attributes = 0;
    if (Platform::fileAttributes(path, &attributes) != 0)
        return false; // nothing there
    // The test is opening the file for reading and writing: a read-only file, or one that the
    // user may not write, cannot be opened so and counts as locked as well.
    if (!(attributes & Platform::FileAttribute::Directory)
        && ((attributes & Platform::FileAttribute::ReadOnly)
            || ::access(QFile::encodeName(path).constData(), R_OK | W_OK) != 0)) {
        return true;
    }
    // Reached by folders directly and by files that passed the access test, so what remains is a
    // lock held by another process.
    return Platform::isLockedByAnotherProcess(path);
}

// The first two comparisons take bare names, the last two whole paths. The slash in the suffix
// keeps longer names out: "dir/Exclude.LST" matches, "dir/myexclude.lst" does not.
bool isExcludeFile(const QString &filePath)
{
    return filePath.compare(QLatin1String(".sync-exclude.lst"), Qt::CaseInsensitive) == 0
        || filePath.compare(QLatin1String("exclude.lst"), Qt::CaseInsensitive) == 0
        || filePath.endsWith(QLatin1String("/.sync-exclude.lst"), Qt::CaseInsensitive)
        || filePath.endsWith(QLatin1String("/exclude.lst"), Qt::CaseInsensitive);
}

std::filesystem::perms filePermissionsWin(const QString &filename)
{
    return permissionsOf(
        filename, [](const std::filesystem::path &p, std::error_code &ec) { return std::filesystem::status(p, ec); },
        "status");
}

std::filesystem::perms filePermissionsWinSymlinkSafe(const QString &filename)
{
    return permissionsOf(
        filename,
        [](const std::filesystem::path &p, std::error_code &ec) { return std::filesystem::symlink_status(p, ec); },
        "symlink_status");
}

void setFilePermissionsWin(const QString &filename, std::filesystem::perms permissions)
{
    // A missing path is passed over silently; one that vanishes after this test ends in the
    // exception below.
    if (!fileExists(filename))
        return;
    std::error_code ec;
    std::filesystem::permissions(nativePath(filename), permissions, std::filesystem::perm_options::replace, ec);
    if (ec)
        throw std::filesystem::filesystem_error("permissions", nativePath(filename), ec);
}

// Has no result: a missing file is skipped and failures only reach the log, so a caller that
// depends on the new state has to check it.
void setFileReadOnly(const QString &filename, bool readonly)
{
    if (!fileExists(filename))
        return;
    const QString path = QDir::toNativeSeparators(filename);
    quint32 attributes = 0;
    if (const int error = Platform::fileAttributes(path, &attributes)) {
        qCWarning(lcFileSystem) << "GetFileAttributesW" << LoggablePath::of(path)
                                << (readonly ? "readonly" : "read write") << Utility::formatWinError(error);
        return;
    }
    if (const int error = Platform::setReadOnly(path, readonly)) {
        qCWarning(lcFileSystem) << "SetFileAttributesW" << LoggablePath::of(path)
                                << (readonly ? "readonly" : "read write") << Utility::formatWinError(error);
    }
}

// The early exits apply to making writable only. For a shortcut, a failed permission query also
// returns false and leaves the file alone. A result of true means that setFileReadOnly() was
// called; its failures show only in the log.
bool setFileReadOnlyWeak(const QString &filename, bool readonly)
{
    if (!isLnkFile(filename)) {
        const QFile::Permissions permissions = QFile(filename).permissions();
        if (!readonly && (permissions & QFileDevice::WriteOwner))
            return false;
    } else {
        bool ownerCanWrite = false;
        const bool ran = catchingPermissionErrors(filename, readonly ? "readonly" : "read write", [&] {
            ownerCanWrite
                = (filePermissionsWin(filename) & std::filesystem::perms::owner_write) != std::filesystem::perms::none;
        });
        if (!ran)
            return false;
        if (!readonly && ownerCanWrite)
            return false;
    }
    setFileReadOnly(filename, readonly);
    return true;
}

void setFolderMinimumPermissions(const QString &filename)
{
    Q_UNUSED(filename);
}

bool createPrivateFolder(const QString &path)
{
    // An existing folder is accepted with the permissions it has; they are not tightened.
    if (QFileInfo(path).isDir())
        return true;
    if (!QDir().mkpath(path))
        return false;
    // Applies to the last folder only. Parents that mkpath() had to create keep their default
    // permissions.
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

bool rename(const QString &originFileName, const QString &destinationFileName, QString *errorString)
{
    bool success = false;
    QString error;
    // One shortcut name on either side is enough to choose the platform call. Both branches refuse
    // an existing destination, and both end in the same `success` and `error` for the log below.
    if (isLnkFile(originFileName) || isLnkFile(destinationFileName)) {
        const int code = Platform::renameNoReplace(longWinPath(originFileName), longWinPath(destinationFileName));
        success = code == 0;
        if (!success)
            error = Utility::formatWinError(code);
    } else {
        QFile orig(originFileName);
        success = orig.rename(destinationFileName);
        if (!success)
            error = orig.errorString();
    }
    if (!success) {
        qCWarning(lcFileSystem) << "Error renaming file" << LoggablePath::of(originFileName) << "to"
                                << LoggablePath::of(destinationFileName) << "failed: " << error;
        // Written on failure only, so a text left from an earlier call survives a success.
        if (errorString)
            *errorString = error;
    }
    return success;
}

bool remove(const QString &fileName, QString *errorString)
{
    const QString longPath = longWinPath(fileName);
    setFileReadOnly(longPath, false);
    // exists() follows links and is false for a dangling one, hence the second test. The message
    // does not end the removal: the attempt below still decides the result.
    if (!QFileInfo(longPath).exists() && !QFileInfo(longPath).isSymLink())
        qCWarning(lcFileSystem) << LoggablePath::of(longPath) << "has been already deleted";

    QFile file(longPath);
    if (file.remove())
        return true;
    if (errorString)
        *errorString = file.errorString();
    qCWarning(lcFileSystem) << file.errorString() << LoggablePath::of(longPath);
    // The permissions only help the log; a failure to read them must not change the result.
    catchingPermissionErrors(longPath, nullptr,
        [&] { qCInfo(lcFileSystem) << "permissions" << permissionsText(filePermissionsWin(longPath)); });
    // Logged next to the followed permissions because the two differ when the path is a link.
    catchingPermissionErrors(longPath, nullptr,
        [&] { qCInfo(lcFileSystem) << "permissions" << permissionsText(filePermissionsWinSymlinkSafe(longPath)); });
    return false;
}

bool moveToTrash(const QString &filename, QString *errorString)
{
    QFile file(filename);
    if (file.moveToTrash())
        return true;
    if (errorString)
        *errorString = file.errorString();
    return false;
}

bool openAndSeekFileSharedRead(QFile *file, QString *errorOrNull, qint64 seek)
{
    QString localError;
    // Binding to a local string when the caller passes null lets the rest write `error` without
    // testing. Unlike in rename(), the caller's text is cleared at the start.
    QString &error = errorOrNull ? *errorOrNull : localError;
    error.clear();

    int code = 0;
    const int fd = Platform::openSharedRead(longWinPath(file->fileName()), 0, &code);
    if (fd < 0) {
        error = qt_error_string(code);
        return false;
    }
    // With AutoCloseHandle the descriptor belongs to `file` once this succeeds. After a failure it
    // is still ours and must be closed here, whereas a failed seek leaves `file` open and closing
    // to its owner.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        error = file->errorString();
        ::close(fd);
        return false;
    }
    // Past the end is no error: the read then simply gives nothing.
    if (!file->seek(seek)) {
        error = file->errorString();
        return false;
    }
    return true;
}

QString fileSystemNameForPath(const QString &path)
{
    return Platform::fileSystemName(path);
}

} // namespace FileSystem
} // namespace TLN
