/*
 * Local file operations of the sync client: write protection of folders, recursive deletion, lock
 * file lookup, change detection, flushing to disk and replacing files by rename. Protection goes
 * through setFolderPermissions, which tells our own entry apart from one set by someone else;
 * FilePermissionsRestore wraps it for a temporary change, and both deletion and renaming rely on
 * that guard. Lock file lookup runs in two steps: a pattern match yields the prefix, and that
 * prefix then leads to the document. The functions keep no state between calls and report failure
 * through their results and the log.
 */
#include "filesystem.h"
#include "loggablepath.h"

#include "lowsync_vio_local_win.h"
#include "platform/filerename.h"
#include "platform/folderprotection.h"
#include "utility.h"
#include "utility_win.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace { }

namespace TLN {

namespace FileSystem {

namespace {

namespace fs = std::filesystem;

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

struct LinkAwareInfo
{
    bool exists = false;
    bool isDir = false;
    bool isSymLink = false;
};

// Uses lstat, so a link is described itself and never its target: a link to a folder gives isDir
// false and isSymLink true. When lstat fails for whatever reason, all three flags stay false, so
// "does not exist" and "could not be examined" look the same to callers.
LinkAwareInfo linkAwareInfo(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return { true, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode) };
}

// Makes a relative path absolute first, so the result can be handed to the permission functions
// whatever form the caller's path had.
QString parentFolder(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

// The order matters: lockFileTargetFilePath refers to the "~$" prefix by index 1 to allow
// shortened names for it alone.
const std::array<QString, 2> lockFilePrefixes = { QStringLiteral(".~lock."), QStringLiteral("~$") };
const std::array<QString, 8> officeExtensions
    = { QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("xls"), QStringLiteral("xlsx"),
          QStringLiteral("ppt"), QStringLiteral("pptx"), QStringLiteral("odt"), QStringLiteral("odp") };

// Looser than filePathLockFilePatternMatch: a prefix anywhere in the name counts, not just at its
// start. It serves to keep lock files from being taken for documents.
bool isLockFileName(const QString &name)
{
    return name.contains(lockFilePrefixes[0]) || name.contains(lockFilePrefixes[1]);
}

} // namespace

std::filesystem::path toFilesystemPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Works on the text of the path alone: "/a/b.txt" gives "/a", while a bare "b.txt" gives an empty
// string, where parentFolder would return the absolute current folder.
QString parentFolderPath(const QString &path)
{
    return QFile::decodeName(QByteArray::fromStdString(toFilesystemPath(path).parent_path().native()));
}

// Reports write protection whoever set it. setFolderPermissions therefore asks separately whether
// the entry is our own before it lifts anything.
bool isFolderReadOnly(const std::filesystem::path &path) noexcept
{
    const QString folder = QFile::decodeName(QByteArray::fromStdString(path.native()));
    qCInfo(lcFileSystem) << "is it read-only folder:" << LoggablePath::of(folder);
    if (Platform::isWriteProtected(folder)) {
        qCInfo(lcFileSystem) << "detected access denied ACL: assuming read-only folder:" << LoggablePath::of(folder);
        return true;
    }
    return false;
}

// Brings the folder and the files directly in it to the wanted state; subfolders are not touched.
// Returns true without a change when the folder is already as wanted, so a caller that has to undo
// the change must look at permissionsChanged and not at the result.
bool setFolderPermissions(const QString &path, FolderPermissions permissions, bool *permissionsChanged) noexcept
{
    // Cleared before any early return, so the caller's flag is defined on every path; it turns
    // true only after the last step has succeeded.
    if (permissionsChanged)
        *permissionsChanged = false;
    const auto info = linkAwareInfo(path);
    if (!info.isDir || info.isSymLink) {
        qCWarning(lcFileSystem) << "error when changing the permissions of" << LoggablePath::of(path)
                                << "- not a folder";
        return false;
    }

    // The files directly in the folder carry the protection as well, like an inherited entry.
    // They are listed only when the folder's protection really changes: most calls find it as
    // wanted, and a large folder is costly to list.
    const auto filesInFolder = [&path] { return QDir(path).entryInfoList(QDir::Files | QDir::NoSymLinks); };

    if (permissions == FolderPermissions::ReadOnly) {
        qCInfo(lcFileSystem) << LoggablePath::of(path) << "will be read only";
        if (Platform::hasOwnWriteProtection(path)) {
            // Already protected by us: a second entry would have to be lifted twice.
            return true;
        }
        // Files are protected first and the folder last. If a file fails, the folder has no entry
        // of ours yet, so the next call does not stop at the check above and goes through the
        // files again.
        const QFileInfoList files = filesInFolder();
        for (const auto &file : files) {
            // A file someone else made read-only stays theirs; it is left out.
            if (Platform::isWriteProtected(file.absoluteFilePath()))
                continue;
            if (const int error = Platform::addWriteProtection(file.absoluteFilePath())) {
                qCWarning(lcFileSystem) << "error when calling SetFileSecurityW" << file.absoluteFilePath()
                                        << errorText(error);
                return false;
            }
        }
        if (const int error = Platform::addWriteProtection(path)) {
            qCWarning(lcFileSystem) << "error when calling SetFileSecurityW" << LoggablePath::of(path)
                                    << errorText(error);
            return false;
        }
    } else {
        qCInfo(lcFileSystem) << LoggablePath::of(path) << "will be read write";
        // Without an entry of ours there is nothing to lift. The folder is then either writable
        // already, which is success, or protected by someone else, which is a failure because it
        // stays read-only.
        if (!Platform::hasOwnWriteProtection(path)) {
            if (Platform::isWriteProtected(path)) {
                // Someone else made this folder read-only; that restriction is theirs.
                qCWarning(lcFileSystem) << LoggablePath::of(path)
                                        << "was made read-only by someone else; leaving it read-only";
                return false;
            }
            return true;
        }
        // Listed before the folder opens up: what stands in it then is what the protection covered.
        const QFileInfoList files = filesInFolder();
        if (const int error = Platform::removeWriteProtection(path)) {
            qCWarning(lcFileSystem) << "error when calling SetFileSecurityW" << LoggablePath::of(path)
                                    << errorText(error);
            return false;
        }
        for (const auto &file : files) {
            if (const int error = Platform::removeWriteProtection(file.absoluteFilePath())) {
                qCWarning(lcFileSystem) << "error when calling SetFileSecurityW" << file.absoluteFilePath()
                                        << errorText(error);
                return false;
            }
        }
    }
    if (permissionsChanged)
        *permissionsChanged = true;
    return true;
}

// Switches the folder for the lifetime of this object. Problems are logged and not thrown, so the
// guarded operation runs even if the switch failed and must check its own result.
FilePermissionsRestore::FilePermissionsRestore(const QString &path, FolderPermissions temporaryPermissions)
    : _folderPath(path)
{
    try {
        const fs::path folder = toFilesystemPath(path);
        const bool readOnly = isFolderReadOnly(folder);
        const bool wantReadOnly = temporaryPermissions == FolderPermissions::ReadOnly;
        // A folder already in the wanted state is left alone, so guards can be nested: the inner
        // one finds nothing to do and its destructor does not undo the outer one's change.
        if (readOnly != wantReadOnly) {
            bool changed = false;
            setFolderPermissions(path, temporaryPermissions, &changed);
            // The restore is tied to a real change, not to the attempt. A folder protected by
            // someone else refuses ReadWrite, leaves changed false and is therefore not given an
            // entry of ours on destruction.
            if (changed) {
                _permissionsToRestore = wantReadOnly ? FolderPermissions::ReadWrite : FolderPermissions::ReadOnly;
                _restoreNeeded = true;
            }
        }
    } catch (const std::filesystem::filesystem_error &e) {
        qCWarning(lcFileSystem) << "exception when modifying folder permissions" << e.what()
                                << "- path1:" << e.path1().c_str() << "- path2:" << e.path2().c_str();
    } catch (const std::system_error &e) {
        qCWarning(lcFileSystem) << "exception when modifying folder permissions" << e.what()
                                << "- path:" << LoggablePath::of(path);
    } catch (...) {
        qCWarning(lcFileSystem) << "exception when modifying folder permissions -  path:" << LoggablePath::of(path);
    }
}

// Going back to ReadOnly lists the folder anew, so files that were put there while the guard was
// alive become protected too.
FilePermissionsRestore::~FilePermissionsRestore()
{
    if (_restoreNeeded)
        setFolderPermissions(_folderPath, _permissionsToRestore);
}

// Deletes depth first: the contents go before their folder, and onDeleted is called in that same
// order. The second argument of the callbacks is true for a folder and false for a file or link.
// Each of the callbacks and errors may be null. A path that does not exist ends as success, since
// the goal is reached.
bool removeRecursively(
    const QString &path, const RemoveEntryCallback &onDeleted, QStringList *errors, const RemoveEntryCallback &onError)
{
    const auto top = linkAwareInfo(path);
    if (top.isSymLink || (top.exists && !top.isDir)) {
        // A link handed in as the folder is removed itself, never its target.
        QString error;
        if (FileSystem::remove(path, &error)) {
            if (onDeleted)
                onDeleted(path, false);
            return true;
        }
        if (errors)
            errors->append(QCoreApplication::translate("FileSystem", "Error removing \"%1\": %2")
                               .arg(QDir::toNativeSeparators(path), error));
        if (onError)
            onError(path, false);
        qCWarning(lcFileSystem) << "Error removing " << LoggablePath::of(path) << ':' << error;
        return false;
    }

    // One entry that cannot be removed does not stop its siblings from being deleted, but it keeps
    // this folder, and with it every folder above, in place.
    bool allRemoved = true;
    // Entries can only be deleted from a writable folder. A failure here is reported but does not
    // end the run; the deletions below then show whether they work.
    if (!setFolderPermissions(path, FolderPermissions::ReadWrite)) {
        if (onError)
            onError(path, true);
    }

    // Hidden and System make the listing include dot files and broken links. An entry left out
    // here would stay behind and make the removal of the folder itself fail, as that works only on
    // an empty folder.
    QDirIterator di(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (di.hasNext()) {
        di.next();
        const QString entry = di.filePath();
        // Links and junctions are removed as entries; their targets are never entered.
        if (isDir(entry) && !isSymLink(entry) && !isJunction(entry) && !linkAwareInfo(entry).isSymLink) {
            if (!removeRecursively(path + QLatin1Char('/') + di.fileName(), onDeleted, errors, onError))
                allRemoved = false;
            continue;
        }
        QString removeError;
        bool removeOk = false;
        {
            // The inner block ends the guard right after the deletion, so the folder has its
            // former protection back before the callbacks run.
            const FilePermissionsRestore guard(path, FolderPermissions::ReadWrite);
            removeOk = FileSystem::remove(entry, &removeError);
        }
        qCInfo(lcFileSystem) << "delete" << LoggablePath::of(entry);
        if (removeOk) {
            if (onDeleted)
                onDeleted(entry, false);
        } else {
            if (errors)
                errors->append(QCoreApplication::translate("FileSystem", "Error removing \"%1\": %2")
                                   .arg(QDir::toNativeSeparators(entry), removeError));
            if (onError)
                onError(entry, false);
            qCWarning(lcFileSystem) << "Error removing " << LoggablePath::of(entry) << ':' << removeError;
            allRemoved = false;
        }
    }
    if (!allRemoved)
        return false;

    bool removed = false;
    QString error;
    {
        // Removing a folder changes its parent, so the parent must be writable for this step. The
        // guard puts the parent's protection back at the end of the block, which matters for the
        // topmost folder, whose parent remains.
        const FilePermissionsRestore parentGuard(parentFolder(path), FolderPermissions::ReadWrite);
        setFolderPermissions(path, FolderPermissions::ReadWrite);
        std::error_code ec;
        removed = fs::remove(QFile::encodeName(path).toStdString(), ec);
        // fs::remove returns false both on an error and when nothing was there. Only the error
        // code tells them apart; a folder that has already vanished counts as removed and is
        // reported to onDeleted.
        if (ec) {
            error = QString::fromLatin1(ec.message().c_str());
            qCWarning(lcFileSystem) << error << LoggablePath::of(path);
            removed = false;
        } else if (!removed) {
            qCWarning(lcFileSystem) << "File is already deleted" << LoggablePath::of(path);
            removed = true;
        }
    }
    qCInfo(lcFileSystem) << "delete" << LoggablePath::of(path);
    if (removed) {
        if (onDeleted)
            onDeleted(path, true);
    } else {
        if (errors)
            errors->append(QCoreApplication::translate("FileSystem", "Could not remove folder \"%1\"")
                               .arg(QDir::toNativeSeparators(path)));
        if (onError)
            onError(path, true);
        qCWarning(lcFileSystem) << "Error removing folder" << LoggablePath::of(path) << error;
    }
    return removed;
}

// Looks at the last path component only and returns the prefix found, or an empty string if it is
// no lock file. For "/docs/.~lock.a.odt#" the result is ".~lock.", which is the pattern
// lockFileTargetFilePath expects.
QString filePathLockFilePatternMatch(const QString &path)
{
    qCDebug(lcFileSystem) << "Checking if it is a lock file:" << LoggablePath::of(path);
    const auto parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return {};
    const QString &name = parts.last();
    for (const auto &prefix : lockFilePrefixes) {
        if (name.startsWith(prefix)) {
            qCDebug(lcFileSystem) << "Found a lock file with prefix:" << prefix << "in path:" << LoggablePath::of(path);
            return prefix;
        }
    }
    return {};
}

// Compares the text after the last dot, case-sensitively: "a.b.docx" matches, while "docx" without
// a dot and "a.DOCX" do not.
bool isMatchingOfficeFileExtension(const QString &path)
{
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const QString extension = path.mid(dot + 1);
    return std::find(officeExtensions.begin(), officeExtensions.end(), extension) != officeExtensions.end();
}

QStringList findAllLockFilesInDir(const QString &dirPath)
{
    QStringList result;
    const QDir dir(dirPath);
    // Hidden is needed because names with the ".~lock." prefix start with a dot and would
    // otherwise not be listed.
    const auto entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const auto &entry : entries) {
        if (!filePathLockFilePatternMatch(entry.absoluteFilePath()).isEmpty())
            result.append(entry.absoluteFilePath());
    }
    return result;
}

// Finds the document a lock file stands for by undoing the naming scheme and then searching the
// same folder. If the name does not fit the pattern or no single document matches, lockedFilePath
// is left unset. The lock file need not exist any more, so the function also serves for a lock
// file that was just deleted.
FileLockingInfo lockFileTargetFilePath(const QString &lockFilePath, const QString &lockFileNamePattern)
{
    FileLockingInfo result;
    if (lockFileNamePattern.isEmpty())
        return result;

    // Only the file name carries the prefix; a folder named like a lock file stays as it is.
    const QFileInfo lockInfo(lockFilePath);
    QString name = lockInfo.fileName();
    if (!name.startsWith(lockFileNamePattern))
        return result;
    name = name.mid(lockFileNamePattern.size());

    // For ".~lock.report.odt#" the name is now "report.odt#", which splits into "report" and
    // "odt#". A name without a dot has no extension to tidy and is given up.
    auto parts = name.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return result;
    QString &extension = parts.last();
    // Drops everything but ASCII letters and digits from the extension, so "odt#" becomes "odt".
    // The reference changes the list in place, and the join below yields "report.odt".
    extension.removeIf([](QChar c) { return !(c.isLetterOrNumber() && c.unicode() < 128); });
    const QString documentName = parts.join(QLatin1Char('.'));
    const QString folder = lockInfo.path();
    qCDebug(lcFileSystem) << "Assumed locked/unlocked file path"
                          << LoggablePath::of(folder + QLatin1Char('/') + documentName)
                          << "Going to try to find matching file";

    // An exact name wins. A word processor may also replace the first one or two characters
    // of a long name with its prefix ("~$port.docx" for "report.docx"); such a shortened name
    // counts only when exactly one document fits it, so no other document is ever locked.
    QString found;
    QStringList shortenedMatches;
    const auto entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const auto &entry : entries) {
        const QString candidate = entry.fileName();
        if (isLockFileName(candidate))
            continue;
        if (candidate == documentName) {
            found = entry.absoluteFilePath();
            break;
        }
        // For "~$port.docx" the documentName is "port.docx" with 9 characters. "report.docx" has
        // 11, so extra is 2 and it fits; "sport.docx" has 10 and fits as well. With both in the
        // folder there are two matches and neither is chosen.
        const auto extra = candidate.size() - documentName.size();
        if (lockFileNamePattern == lockFilePrefixes[1] && (extra == 1 || extra == 2)
            && candidate.endsWith(documentName))
            shortenedMatches.append(entry.absoluteFilePath());
    }
    if (found.isEmpty() && shortenedMatches.size() == 1)
        found = shortenedMatches.first();
    if (found.isEmpty() || !QFileInfo::exists(found))
        return result;

    result.lockedFilePath = found;
    // The presence of the lock file decides the state: still there means the document is open,
    // gone means it was released.
    result.lockState = QFileInfo::exists(lockFilePath) ? FileLockingInfo::Locked : FileLockingInfo::Unlocked;
    return result;
}

qint64 getModTime(const QString &filename)
{
    lowsync_file_stat_s stat;
    // A time of 0 is treated like a failed stat, and the value is then taken from QFileInfo
    // instead.
    if (lowsync_vio_local_stat(filename, &stat) == 0 && stat.modtime != 0)
        return stat.modtime;
    const qint64 result = Utility::qDateTimeToTime_t(QFileInfo(filename).lastModified());
    qCWarning(lcFileSystem) << "Could not get modification time for" << LoggablePath::of(filename)
                            << "with lowsync, using QFileInfo:" << result;
    return result;
}

bool setModTime(const QString &filename, qint64 modTime)
{
    const int rc = c_utimes(filename, modTime);
    if (rc != 0) {
        // errno is saved at once, because the logging below may make calls that overwrite it.
        const int error = errno;
        qCWarning(lcFileSystem) << "Error setting mtime for" << LoggablePath::of(filename) << "failed: rc" << rc
                                << ", errno:" << error;
        return false;
    }
    return true;
}

qint64 getSize(const QString &filename)
{
    if (isLnkFile(filename)) {
        // A shortcut counts with its own size, not with its target's.
        lowsync_file_stat_s stat;
        if (lowsync_vio_local_stat(filename, &stat) != 0) {
            qCWarning(lcFileSystem) << "Could not get size for" << LoggablePath::of(filename) << "with lowsync"
                                    << Utility::formatWinError(errno);
            return 0;
        }
        return stat.size;
    }
    return QFileInfo(filename).size();
}

// The caller may pass null for inode to learn just whether the file can be examined; on failure
// *inode is left as it was.
bool getInode(const QString &filename, quint64 *inode)
{
    lowsync_file_stat_s stat;
    if (lowsync_vio_local_stat(filename, &stat) != 0)
        return false;
    if (inode)
        *inode = stat.inode;
    return true;
}

// The strict comparison: any difference in size or time counts, including a time of 0.
// verifyFileUnchanged is more lenient about unknown times.
bool fileChanged(const QString &fileName, qint64 previousSize, qint64 previousMtime)
{
    return getSize(fileName) != previousSize || getModTime(fileName) != previousMtime;
}

bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, qint64 previousMtime)
{
    const qint64 actualSize = getSize(fileName);
    const qint64 actualMtime = getModTime(fileName);
    // Times of 0 or below count as unknown. With previousMtime 0 only the size is compared; with
    // an unknown current time no difference is reported at all. For example, size 10 and time 0
    // before against size 10 and time 500 now passes as unchanged.
    if ((actualSize != previousSize && actualMtime > 0)
        || (actualMtime != previousMtime && previousMtime > 0 && actualMtime > 0)) {
        qCInfo(lcFileSystem) << "File" << LoggablePath::of(fileName) << "has changed:"
                             << "size: " << previousSize << "<->" << actualSize << ", mtime: " << previousMtime << "<->"
                             << actualMtime;
        return false;
    }
    return true;
}

// False means "different" as well as "could not be read", so a caller must not take it as proof of
// differing content. Two empty files are equal.
bool fileEquals(const QString &fn1, const QString &fn2)
{
    QFile f1(fn1);
    QFile f2(fn2);
    if (!f1.open(QIODevice::ReadOnly) || !f2.open(QIODevice::ReadOnly)) {
        qCWarning(lcFileSystem) << "fileEquals: Failed to open " << LoggablePath::of(fn1) << "or"
                                << LoggablePath::of(fn2);
        return false;
    }
    // A cheap check first: files of different sizes are told apart without reading their content.
    if (getSize(fn1) != getSize(fn2))
        return false;

    constexpr qint64 BufferSize = 16 * 1024;
    QByteArray buffer1(BufferSize, 0);
    QByteArray buffer2(BufferSize, 0);
    while (!f1.atEnd()) {
        const qint64 read1 = f1.read(buffer1.data(), BufferSize);
        const qint64 read2 = f2.read(buffer2.data(), BufferSize);
        if (read1 != read2 || read1 < 0)
            return false;
        // Whole buffers are compared even after a short read. That works because both reads had
        // the same length and the bytes behind them are left from the previous, equal block. With
        // 20000 bytes the second read brings 3616, and the other 12768 bytes are the same in both
        // buffers.
        if (buffer1 != buffer2)
            return false;
    }
    // Catches a second file that has grown since the sizes were compared.
    return f2.atEnd();
}

// Flushes the folder's entries, meaning names that were created, renamed or removed in it; the
// content of the files needs syncFileData. Returns 0 or the errno value.
int syncFolder(const QString &folder)
{
    const int dirFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return errno;
    // errno is read before close, which could replace it.
    const int error = ::fsync(dirFd) == 0 ? 0 : errno;
    ::close(dirFd);
    return error;
}

// Flushes the content and the metadata needed to read it back, such as the size; fdatasync may
// leave out the modification time. A read-only descriptor is enough for this. Returns 0 or the
// errno value.
int syncFileData(const QString &fileName)
{
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Asks the kernel to begin writing the range, so that a later sync has less left to do. It gives
// no durability: neither completion nor errors are reported, and syncFileData is still needed.
void startWritingBack(int fd, qint64 offset, qint64 length)
{
#ifdef Q_OS_LINUX
    // The length check matters because sync_file_range takes a length of 0 as "up to the end of
    // the file".
    if (fd >= 0 && length > 0)
        ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(fd);
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

bool uncheckedRenameReplace(const QString &originFileName, const QString &destinationFileName, QString *errorString)
{
    if (!uncheckedRenameReplaceSyncedByCaller(originFileName, destinationFileName, errorString))
        return false;
    // The rename must survive a power cut before the journal records it.
    syncFolder(parentFolder(destinationFileName));
    return true;
}

// Replaces the destination without flushing its folder. Until the caller runs syncFolder on that
// folder, a power cut may undo the rename; the variant above does it for each file, while a caller
// with many files in one folder can do it once.
bool uncheckedRenameReplaceSyncedByCaller(
    const QString &originFileName, const QString &destinationFileName, QString *errorString)
{
    // A rename takes the name out of the origin's folder, which therefore has to be writable until
    // this function returns.
    const FilePermissionsRestore guard(parentFolder(originFileName), FolderPermissions::ReadWrite);

    if (!isWritable(destinationFileName))
        setFileReadOnly(destinationFileName, false);

    int error = Platform::renameReplace(originFileName, destinationFileName);
    if (error == EXDEV) {
        // Another volume: copy next to the destination, then replace it in one step.
        QSaveFile target(destinationFileName);
        QFile source(originFileName);
        if (source.open(QIODevice::ReadOnly) && target.open(QIODevice::WriteOnly)) {
            bool ok = true;
            while (ok && !source.atEnd()) {
                const QByteArray data = source.read(1024 * 1024);
                // An empty read before the end of the file is a read error; treating it as failure
                // also keeps the loop from running forever.
                ok = !data.isEmpty() && target.write(data) == data.size();
            }
            // The order protects the data: the source is removed only after commit has put the
            // complete copy in place. Until then the old destination stays untouched, and a failed
            // copy leaves error at EXDEV, which is reported below.
            if (ok && target.commit() && source.remove())
                error = 0;
            else
                target.cancelWriting();
        }
    }
    if (error != 0) {
        const QString text = Utility::formatWinError(error);
        if (errorString)
            *errorString = text;
        qCWarning(lcFileSystem) << "Renaming temp file to final failed: " << text;
        return false;
    }
    return true;
}

} // namespace FileSystem

// Reduces an ETag header to its bare value so that different spellings compare equal; null gives
// an empty array. For W/"5f3a-gzip" the steps yield "5f3a-gzip" in quotes, then "5f3a" in quotes,
// then 5f3a.
QByteArray parseEtag(const char *header)
{
    if (!header)
        return QByteArray();
    QByteArray arr = header;
    // The weak marker has to go first, as it stands before the opening quote and would keep the
    // quotes from being recognised.
    if (arr.startsWith("W/"))
        arr = arr.mid(2);
    arr.replace("-gzip", "");
    // The length check keeps a lone quote character, which is both first and last, from being
    // treated as a pair.
    if (arr.length() >= 2 && arr.startsWith('"') && arr.endsWith('"'))
        arr = arr.mid(1, arr.length() - 2);
    return arr;
}

} // namespace TLN
