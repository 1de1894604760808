#include "fileattributes.h"
#include "fileattributes_p.h"
#include "placeholderstate.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace TLN::Platform {

namespace {

// Reads the stored bits; a file without the attribute, a symbolic link and a file system
// without extended attributes all carry none.
quint32 storedBits(const QByteArray &nativePath)
{
    char buffer[32];
    const ssize_t n = ::lgetxattr(nativePath.constData(), attributesXattrName(), buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return 0;
    buffer[n] = '\0';
    char *end = nullptr;
    const unsigned long value = std::strtoul(buffer, &end, 16);
    return static_cast<quint32>(value) & FileAttribute::storedMask;
}

quint32 derivedBits(const struct stat &st, const QByteArray &nativePath)
{
    quint32 attributes = 0;
    if (S_ISDIR(st.st_mode)) {
        attributes |= FileAttribute::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        attributes |= FileAttribute::ReparsePoint;
        struct stat target
        {
        };
        if (::stat(nativePath.constData(), &target) == 0 && S_ISDIR(target.st_mode))
            attributes |= FileAttribute::Directory;
    } else if (!S_ISREG(st.st_mode)) {
        attributes |= FileAttribute::Device;
    }
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
        attributes |= FileAttribute::ReadOnly;
    return attributes;
}

/// Which of the two attributes an entry carries, from one look at the names of its extended
/// attributes: most files carry neither, and each read walks the whole path again.
struct PresentAttributes
{
    bool stored = true;
    bool placeholder = true;
};

PresentAttributes presentAttributes(const QByteArray &nativePath)
{
    char names[1024];
    const ssize_t n = ::llistxattr(nativePath.constData(), names, sizeof(names));
    if (n < 0)
        return {}; // more names than fit here, or no list at all: both are read as they are
    PresentAttributes present { false, false };
    for (ssize_t at = 0; at < n;) {
        const std::string_view name(names + at, ::strnlen(names + at, size_t(n - at)));
        if (name == attributesXattrName())
            present.stored = true;
        else if (name == placeholderXattrName())
            present.placeholder = true;
        at += ssize_t(name.size()) + 1;
    }
    return present;
}

bool isDotName(const QByteArray &nativePath)
{
    const qsizetype slash = nativePath.lastIndexOf('/');
    const QByteArray name = nativePath.mid(slash + 1);
    return name.startsWith('.') && name != "." && name != "..";
}

} // namespace

const char *attributesXattrName()
{
    return "user.tolvane.attributes";
}

// Shared with the directory listing, which has the stat record of each entry already.
quint32 attributesFromStat(const struct stat &st, const QByteArray &nativePath)
{
    quint32 attributes = derivedBits(st, nativePath);
    // A symbolic link carries neither.
    const PresentAttributes present = S_ISLNK(st.st_mode) ? PresentAttributes { false, false }
                                                          : presentAttributes(nativePath);
    if (present.stored)
        attributes |= storedBits(nativePath);
    PlaceholderState placeholder;
    if (present.placeholder && readPlaceholderState(nativePath, st, &placeholder)) {
        attributes |= FileAttribute::ReparsePoint;
        if (placeholder.dehydrated)
            attributes |= FileAttribute::SparseFile;
        if (placeholder.pinState == 1)
            attributes |= FileAttribute::Pinned;
        else if (placeholder.pinState == 2)
            attributes |= FileAttribute::Unpinned;
    }
    if (isDotName(nativePath))
        attributes |= FileAttribute::Hidden;
    if (attributes == 0)
        attributes = FileAttribute::Normal;
    return attributes;
}

int fileAttributes(const QString &path, quint32 *attributes)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        return errno;
    *attributes = attributesFromStat(st, native);
    return 0;
}

int setFileAttributes(const QString &path, quint32 attributes)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        return errno;
    const quint32 stored = attributes & FileAttribute::storedMask;
    if (S_ISLNK(st.st_mode))
        return stored ? EPERM : 0;

    if (stored != storedBits(native)) {
        if (stored == 0) {
            if (::lremovexattr(native.constData(), attributesXattrName()) != 0 && errno != ENODATA)
                return errno;
        } else {
            const QByteArray text = QByteArray::number(stored, 16);
            if (::lsetxattr(native.constData(), attributesXattrName(), text.constData(), size_t(text.size()), 0) != 0)
                return errno;
        }
    }
    return setReadOnly(path, attributes & FileAttribute::ReadOnly);
}

bool isReadOnly(const QString &path)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    return !(st.st_mode & S_IWUSR);
}

int setReadOnly(const QString &path, bool readOnly)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return 0; // a link has no mode of its own
    mode_t mode = st.st_mode & 07777;
    mode = readOnly ? (mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (mode == (st.st_mode & 07777))
        return 0;
    return ::chmod(native.constData(), mode) == 0 ? 0 : errno;
}

} // namespace TLN::Platform
