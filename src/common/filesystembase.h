#pragma once

#include "lowsynclib.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QString>

#include <filesystem>

class QFile;

namespace TLN {

TLN_LOWSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcFileSystem)

    /// The functions through which the sync code touches single local files.
    ///
    /// A path ending in ".lnk" (case-sensitive) is a shortcut file: Qt's file information would
    /// answer for its target, so the tests below answer for such a path from the file itself. The
    /// tests that take a QFileInfo use it only when its filePath() equals the path; otherwise
    /// they look the path up themselves.
    namespace FileSystem
{

    /// The form of the path that the platform's own file calls take, free of path-length
    /// limits. On this platform every path already is in that form.
    TLN_LOWSYNC_EXPORT QString longWinPath(const QString &inpath);
    TLN_LOWSYNC_EXPORT QString pathtoUNC(const QString &str);

    TLN_LOWSYNC_EXPORT bool fileExists(const QString &filename, const QFileInfo &fileInfo = QFileInfo());
    TLN_LOWSYNC_EXPORT bool isDir(const QString &filename, const QFileInfo &fileInfo = QFileInfo());
    TLN_LOWSYNC_EXPORT bool isFile(const QString &filename, const QFileInfo &fileInfo = QFileInfo());
    TLN_LOWSYNC_EXPORT bool isSymLink(const QString &filename, const QFileInfo &fileInfo = QFileInfo());
    TLN_LOWSYNC_EXPORT bool isJunction(const QString &filename);
    TLN_LOWSYNC_EXPORT bool isLnkFile(const QString &filename);
    TLN_LOWSYNC_EXPORT bool isReadable(const QString &filename, const QFileInfo &fileInfo = QFileInfo());
    TLN_LOWSYNC_EXPORT bool isWritable(const QString &filename, const QFileInfo &fileInfo = QFileInfo());

    TLN_LOWSYNC_EXPORT bool isFileHidden(const QString &filename);
    TLN_LOWSYNC_EXPORT void setFileHidden(const QString &filename, bool hidden);

    /// Whether the file cannot be opened for reading and writing: another program holds a lock
    /// on it, or it is read-only or not writable for the user. A missing file is not locked.
    TLN_LOWSYNC_EXPORT bool isFileLocked(const QString &fileName);

    /// Whether the name or path is that of an exclusion list file (".sync-exclude.lst" or
    /// "exclude.lst", any case).
    TLN_LOWSYNC_EXPORT bool isExcludeFile(const QString &filePath);

    /// The permissions of the path, links followed; "unknown" (every bit set) for a missing
    /// path. Throws std::filesystem::filesystem_error for any other failure.
    TLN_LOWSYNC_EXPORT std::filesystem::perms filePermissionsWin(const QString &filename);
    /// The same for the path itself, a link answering for itself.
    TLN_LOWSYNC_EXPORT std::filesystem::perms filePermissionsWinSymlinkSafe(const QString &filename);
    /// Replaces the permissions of an existing path (links followed); throws
    /// std::filesystem::filesystem_error on failure.
    TLN_LOWSYNC_EXPORT void setFilePermissionsWin(const QString &filename, std::filesystem::perms permissions);

    TLN_LOWSYNC_EXPORT void setFileReadOnly(const QString &filename, bool readonly);
    /// Makes a file writable only when its owner cannot write it yet; making it read-only
    /// always goes through. Returns whether anything was done.
    TLN_LOWSYNC_EXPORT bool setFileReadOnlyWeak(const QString &filename, bool readonly);
    TLN_LOWSYNC_EXPORT void setFolderMinimumPermissions(const QString &filename);
    /// Creates the folder `path` with its missing parents; the folder itself, when made here,
    /// is for its owner only (the names of the files it will hold are private). Returns whether
    /// the folder exists now.
    TLN_LOWSYNC_EXPORT bool createPrivateFolder(const QString &path);

    /// Renames without ever replacing an existing destination; the names stay as they were
    /// on failure.
    TLN_LOWSYNC_EXPORT bool rename(
        const QString &originFileName, const QString &destinationFileName, QString *errorString = nullptr);
    /// Removes a file, clearing its read-only state first.
    TLN_LOWSYNC_EXPORT bool remove(const QString &fileName, QString *errorString = nullptr);
    TLN_LOWSYNC_EXPORT bool moveToTrash(const QString &filename, QString *errorString);

    /// Opens the file that `file` names for reading, letting other programs go on writing,
    /// renaming and deleting it, and moves to `seek`.
    TLN_LOWSYNC_EXPORT bool openAndSeekFileSharedRead(QFile * file, QString * error, qint64 seek);

    /// The name of the file system that holds the path ("ext4", "NTFS", "FAT32", …); empty when
    /// it cannot be told.
    TLN_LOWSYNC_EXPORT QString fileSystemNameForPath(const QString &path);

} // namespace FileSystem
} // namespace TLN
