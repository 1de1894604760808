/*
 * Answers questions about the volume under a path through statvfs, statfs and lstat, each call
 * standing alone and keeping no state. A failed call gives -1 or an empty string.
 */
#include "volume.h"

#include <QFile>

#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace TLN::Platform {

qint64 freeDiskSpace(const QString &path)
{
    struct statvfs st
    {
    };
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. Both are widened first so that the product is computed in 64 bits.
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

QString fileSystemName(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return {};
    struct statfs st
    {
    };
    if (::statfs(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    // Magic numbers of the kernel's file-system types.
    struct Known
    {
        quint64 magic;
        const char *name;
    };
    static constexpr Known known[] = {
        { 0xEF53, "ext4" }, // ext2, ext3 and ext4 share the magic
        { 0x9123683E, "btrfs" },
        { 0x58465342, "xfs" },
        { 0x2FC12FC1, "zfs" },
        { 0xF2F52010, "f2fs" },
        { 0x01021994, "tmpfs" },
        { 0x794C7630, "overlay" },
        { 0x4D44, "FAT32" }, // msdos and vfat
        { 0x2011BAB0, "exFAT" },
        { 0x5346544E, "NTFS" }, // the kernel's ntfs and ntfs3
        { 0x65735546, "fuse" },
        { 0x6969, "nfs" },
        { 0xFF534D42, "cifs" },
        { 0xFE534D42, "smb2" },
        { 0x9660, "iso9660" },
        { 0x15013346, "udf" },
        { 0x73717368, "squashfs" },
        { 0x6A656A63, "ecryptfs" },
        { 0x858458F6, "ramfs" },
    };
    // Where f_type is a signed 32-bit value, 0x9123683E would be sign-extended and miss its table
    // entry; the step through quint32 drops the upper bits.
    const auto magic = quint64(quint32(st.f_type));
    for (const Known &k : known) {
        if (k.magic == magic)
            return QString::fromLatin1(k.name);
    }
    // An unlisted type is still told apart by its number in lower-case hex, such as "0xabcd".
    return QStringLiteral("0x%1").arg(magic, 0, 16);
}

qint64 volumeId(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.st_dev);
}

} // namespace TLN::Platform
