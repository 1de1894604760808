#include "filerename.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace TLN::Platform {

int renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    if (::syscall(SYS_renameat2, AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
        return error;

    // The file system does not offer the flag. A hard link fails on an existing target just
    // as atomically; it works for files only.
    struct stat st
    {
    };
    if (::lstat(src.constData(), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return error;
    if (::link(src.constData(), dst.constData()) != 0) {
        const int linkError = errno;
        if (linkError != EPERM && linkError != EOPNOTSUPP && linkError != ENOSYS)
            return linkError;
        // Nor hard links (FAT and exFAT volumes): a look right before the rename, which leaves
        // only the moment between the two for someone else to slip a file in. On a disk that
        // ignores case the look finds a name that differs only in case too.
        if (::lstat(dst.constData(), &st) == 0)
            return EEXIST;
        if (errno != ENOENT)
            return errno;
        return ::rename(src.constData(), dst.constData()) == 0 ? 0 : errno;
    }
    if (::unlink(src.constData()) != 0) {
        const int unlinkError = errno;
        ::unlink(dst.constData());
        return unlinkError;
    }
    return 0;
}

int renameReplace(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
}

} // namespace TLN::Platform
