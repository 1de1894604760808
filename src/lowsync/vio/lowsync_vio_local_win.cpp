#include "lowsync_vio_local_win.h"

#include "filesystembase.h"
#include "platform/direnum.h"
#include "platform/fileattributes.h"
#include "utility_win.h"
#include "vfs.h"

#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcLowSyncVioLocal, "corvath.sync.lowsync.vio_local", QtInfoMsg)

using namespace TLN;
namespace FileAttribute = TLN::Platform::FileAttribute;
namespace ReparseTag = TLN::Platform::ReparseTag;

struct lowsync_vio_handle_t
{
    explicit lowsync_vio_handle_t(const QString &dir)
        : enumerator(dir)
    { }
    Platform::DirectoryEnumerator enumerator;
};

namespace {

constexpr uint64_t inodeMask = 0xFFFFFFFFFFFFULL;

bool isLinkTag(quint32 tag)
{
    return tag == ReparseTag::SymbolicLink || tag == ReparseTag::MountPoint;
}

LowSyncEnums::ItemType classify(const Platform::FindData &data, bool isDirectory)
{
    const bool reparse = data.attributes & FileAttribute::ReparsePoint;
    if (!isDirectory) {
        if (reparse)
            return isLinkTag(data.reparseTag) ? LowSyncEnums::ItemTypeSoftLink : LowSyncEnums::ItemTypeFile;
        if (!(data.attributes & (FileAttribute::Device | FileAttribute::Offline)))
            return LowSyncEnums::ItemTypeFile;
        return LowSyncEnums::ItemTypeSkip;
    }
    return reparse && isLinkTag(data.reparseTag) ? LowSyncEnums::ItemTypeSoftLink : LowSyncEnums::ItemTypeDirectory;
}

/// Whether the folder that holds `path` is there. This platform answers ENOENT both for a
/// missing entry and for a missing folder on the way; callers tell the two apart.
bool parentFolderExists(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return true;
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path.left(slash)).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

lowsync_vio_handle_t *lowsync_vio_local_opendir(const QString &name)
{
    auto handle = std::make_unique<lowsync_vio_handle_t>(FileSystem::longWinPath(name));
    if (!handle->enumerator.isOpen()) {
        // Only a folder that is not there is ENOENT; a missing parent is EACCES like any other
        // failure.
        errno = handle->enumerator.error() == ENOENT && parentFolderExists(name) ? ENOENT : EACCES;
        return nullptr;
    }
    return handle.release();
}

std::unique_ptr<lowsync_file_stat_s> lowsync_vio_local_readdir(lowsync_vio_handle_t *handle, TLN::Vfs *vfs)
{
    errno = 0;
    if (!handle) {
        errno = EBADF;
        return {};
    }
    Platform::FindData data;
    if (!handle->enumerator.next(&data)) {
        if (const int error = handle->enumerator.error()) {
            qCWarning(lcLowSyncVioLocal, "FindNextFile error %d", error);
            errno = EACCES;
        }
        return {};
    }

    auto file_stat = std::make_unique<lowsync_file_stat_s>();
    file_stat->name = data.name;
    const bool isDirectory = data.attributes & FileAttribute::Directory;

    // The plug-in may claim the entry (a placeholder) and may change the attributes that the
    // classification below reads.
    const bool claimed = vfs && vfs->statTypeVirtualFile(file_stat.get(), &data);
    if (!claimed)
        file_stat->type = classify(data, isDirectory);

    if (data.attributes & FileAttribute::Hidden)
        file_stat->is_hidden = true;

    file_stat->size = data.size;
    file_stat->modtime = data.modTimeSec;
    if (data.metadataError) {
        // Gone or unreadable since the enumeration: not something to sync. Size and time stay
        // those of the enumeration.
        file_stat->type = LowSyncEnums::ItemTypeSkip;
        errno = data.metadataError;
        return file_stat;
    }
    file_stat->inode = data.fileId & inodeMask;
    return file_stat;
}

int lowsync_vio_local_closedir(lowsync_vio_handle_t *handle)
{
    if (!handle) {
        errno = EBADF;
        return -1;
    }
    const int error = handle->enumerator.close();
    delete handle;
    if (error != 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int lowsync_vio_local_stat(const QString &uri, lowsync_file_stat_s *buf)
{
    const QString path = FileSystem::longWinPath(uri);
    Platform::FindData data;
    // Only these three fields are filled: the attributes need not be read for them.
    if (const int error = Platform::statPathSizeTimeAndId(path, &data)) {
        qCCritical(lcLowSyncVioLocal) << "CreateFileW failed on" << path << Utility::formatWinError(error);
        errno = error;
        return -1;
    }
    buf->inode = data.fileId & inodeMask;
    buf->size = data.size;
    buf->modtime = data.modTimeSec;
    return 0;
}

int c_utimes(const QString &uri, int64_t time)
{
    const QByteArray path = QFile::encodeName(uri);
    const struct timespec times[2] = { { time_t(time), 0 }, { time_t(time), 0 } };
    if (::utimensat(AT_FDCWD, path.constData(), times, 0) == 0)
        return 0;
    switch (errno) {
    case ENOTDIR:
        errno = ENOTDIR;
        break;
    case ENOENT:
        // A missing folder on the way is told from a missing file.
        errno = parentFolderExists(uri) ? ENOENT : ENOTDIR;
        break;
    case EACCES:
    case EPERM:
    case EROFS:
        errno = EACCES;
        break;
    default:
        errno = ENOENT;
        break;
    }
    return -1;
}
