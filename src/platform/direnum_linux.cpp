#include "direnum.h"
#include "fileattributes.h"
#include "fileattributes_p.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace TLN::Platform {

namespace {

void fillSizeTimeAndId(const struct stat &st, FindData *data)
{
    data->size = S_ISDIR(st.st_mode) ? 0 : qint64(st.st_size);
    // tv_sec is already rounded towards negative infinity: tv_nsec is never negative.
    data->modTimeSec = qint64(st.st_mtim.tv_sec);
    data->modTimeNsec = qint32(st.st_mtim.tv_nsec);
    data->fileId = quint64(st.st_ino);
    data->metadataError = 0;
}

void fillFromStat(const struct stat &st, const QByteArray &nativePath, FindData *data)
{
    data->attributes = attributesFromStat(st, nativePath);
    if (S_ISLNK(st.st_mode))
        data->reparseTag = ReparseTag::SymbolicLink;
    else
        data->reparseTag = (data->attributes & FileAttribute::ReparsePoint) ? quint32(ReparseTag::Cloud) : 0;
    fillSizeTimeAndId(st, data);
}

} // namespace

int statPath(const QString &path, FindData *data)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        return errno;
    const qsizetype slash = native.lastIndexOf('/');
    data->name = native.mid(slash + 1);
    fillFromStat(st, native, data);
    return 0;
}

int statPathSizeTimeAndId(const QString &path, FindData *data)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        return errno;
    const qsizetype slash = native.lastIndexOf('/');
    data->name = native.mid(slash + 1);
    fillSizeTimeAndId(st, data);
    return 0;
}

struct DirectoryEnumerator::Private
{
    DIR *dir = nullptr;
    QByteArray prefix; // the directory path and a trailing "/"
    int error = 0;
    Detail detail = Detail::Full;
};

DirectoryEnumerator::DirectoryEnumerator(const QString &dirPath, Detail detail)
    : d(std::make_unique<Private>())
{
    d->detail = detail;
    QByteArray native = QFile::encodeName(dirPath);
    // An empty path names no folder (not the current one).
    if (native.isEmpty()) {
        d->error = ENOENT;
        return;
    }
    d->dir = ::opendir(native.constData());
    if (!d->dir) {
        d->error = errno;
        return;
    }
    if (!native.endsWith('/'))
        native.append('/');
    d->prefix = native;
}

DirectoryEnumerator::~DirectoryEnumerator()
{
    close();
}

bool DirectoryEnumerator::isOpen() const
{
    return d->dir != nullptr;
}

int DirectoryEnumerator::error() const
{
    return d->error;
}

bool DirectoryEnumerator::next(FindData *data)
{
    if (!d->dir) {
        d->error = EBADF;
        return false;
    }
    for (;;) {
        errno = 0;
        const struct dirent *entry = ::readdir(d->dir);
        if (!entry) {
            d->error = errno;
            return false;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        *data = FindData {};
        data->name = QByteArray(entry->d_name);
        if (d->detail == Detail::NamesOnly) {
            d->error = 0;
            return true;
        }
        struct stat st
        {
        };
        if (::fstatat(::dirfd(d->dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            data->metadataError = errno;
            d->error = 0;
            return true;
        }
        fillFromStat(st, d->prefix + data->name, data);
        d->error = 0;
        return true;
    }
}

int DirectoryEnumerator::close()
{
    if (!d->dir)
        return 0;
    const int rc = ::closedir(d->dir);
    d->dir = nullptr;
    return rc == 0 ? 0 : errno;
}

} // namespace TLN::Platform
