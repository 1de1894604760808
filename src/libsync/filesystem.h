#pragma once

#include "filesystembase.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>

namespace TLN {

namespace FileSystem {

enum class FolderPermissions {
    ReadOnly = 0,
    ReadWrite = 1,
};

/// The path as the file system names it: the local 8-bit encoding of the file names, which
/// holds every name whatever the process locale (a wide string would need a conversion that
/// fails for names outside the locale's character set).
TLN_SYNC_EXPORT std::filesystem::path toFilesystemPath(const QString &path);

/// The parent folder of a path, as the file system names it.
TLN_SYNC_EXPORT QString parentFolderPath(const QString &path);

/// Whether the folder carries this program's read-only protection.
TLN_SYNC_EXPORT bool isFolderReadOnly(const std::filesystem::path &path) noexcept;

/// Makes a folder (and the files directly in it) read-only, or lifts the read-only
/// protection this program put there. A folder that someone else made read-only is left
/// as it is: lifting it would drop a restriction the program does not own.
TLN_SYNC_EXPORT bool setFolderPermissions(
    const QString &path, FolderPermissions permissions, bool *permissionsChanged = nullptr) noexcept;

/// Lifts (or sets) a folder's read-only state for the lifetime of the guard.
class TLN_SYNC_EXPORT FilePermissionsRestore
{
public:
    explicit FilePermissionsRestore(const QString &path, FolderPermissions temporaryPermissions);
    ~FilePermissionsRestore();

    FilePermissionsRestore(const FilePermissionsRestore &) = delete;
    FilePermissionsRestore &operator=(const FilePermissionsRestore &) = delete;

private:
    QString _folderPath;
    FolderPermissions _permissionsToRestore = FolderPermissions::ReadWrite;
    bool _restoreNeeded = false;
};

using RemoveEntryCallback = std::function<void(const QString &path, bool isDir)>;

/// Removes a folder tree. Symbolic links are removed as links: nothing outside the tree is
/// ever entered, changed or removed.
TLN_SYNC_EXPORT bool removeRecursively(const QString &path, const RemoveEntryCallback &onDeleted = nullptr,
    QStringList *errors = nullptr, const RemoveEntryCallback &onError = nullptr);

struct TLN_SYNC_EXPORT FileLockingInfo
{
    enum Type {
        Unset = -1,
        Locked = 0,
        Unlocked = 1,
    };
    QString lockedFilePath;
    qint32 lockState = Unset;
};

/// The lock-file prefix (".~lock." or "~$") the file name begins with, or an empty string.
TLN_SYNC_EXPORT QString filePathLockFilePatternMatch(const QString &path);
TLN_SYNC_EXPORT bool isMatchingOfficeFileExtension(const QString &path);
TLN_SYNC_EXPORT QStringList findAllLockFilesInDir(const QString &dirPath);
/// The office document a lock file guards and whether it is still locked.
TLN_SYNC_EXPORT FileLockingInfo lockFileTargetFilePath(const QString &lockFilePath, const QString &lockFileNamePattern);

TLN_SYNC_EXPORT qint64 getModTime(const QString &filename);
TLN_SYNC_EXPORT bool setModTime(const QString &filename, qint64 modTime);
TLN_SYNC_EXPORT qint64 getSize(const QString &filename);
TLN_SYNC_EXPORT bool getInode(const QString &filename, quint64 *inode);

TLN_SYNC_EXPORT bool fileChanged(const QString &fileName, qint64 previousSize, qint64 previousMtime);
TLN_SYNC_EXPORT bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, qint64 previousMtime);
TLN_SYNC_EXPORT bool fileEquals(const QString &fn1, const QString &fn2);

/// Moves `originFileName` over `destinationFileName`, replacing it, without further checks. The
/// rename survives a power cut when this returns.
TLN_SYNC_EXPORT bool uncheckedRenameReplace(
    const QString &originFileName, const QString &destinationFileName, QString *errorString);

/// The same rename, but the caller makes it survive a power cut through syncFolder() before it
/// relies on it (so that it can wait for the disk off the event loop).
TLN_SYNC_EXPORT bool uncheckedRenameReplaceSyncedByCaller(
    const QString &originFileName, const QString &destinationFileName, QString *errorString);

/// Writes the entries of a folder (the renames into it) to disk. Returns 0 or the errno.
TLN_SYNC_EXPORT int syncFolder(const QString &folder);
/// Writes a file's data to disk. Returns 0 or the errno.
TLN_SYNC_EXPORT int syncFileData(const QString &fileName);
/// Starts writing a range of an open file's data to disk without waiting for it, so that the
/// sync that makes a large file durable later has little left to do. Best effort: a platform
/// without it does nothing, and syncFileData() still decides durability.
TLN_SYNC_EXPORT void startWritingBack(int fd, qint64 offset, qint64 length);

} // namespace FileSystem

/// An ETag header normalised for comparison: no weak prefix, no "-gzip", no quotes.
TLN_SYNC_EXPORT QByteArray parseEtag(const char *header);

} // namespace TLN
