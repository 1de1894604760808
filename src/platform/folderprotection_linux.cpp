#include "folderprotection.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <optional>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace TLN::Platform {

namespace {

constexpr char markerName[] = "user.tolvane.denied-write";
constexpr mode_t writeBits = S_IWUSR | S_IWGRP | S_IWOTH;

/// The write bits this program took from the entry, when it did.
std::optional<mode_t> takenBits(const QByteArray &native)
{
    char buffer[16] = {};
    const auto size = ::lgetxattr(native.constData(), markerName, buffer, sizeof(buffer) - 1);
    if (size <= 0)
        return std::nullopt;
    bool ok = false;
    const uint bits = QByteArray(buffer, int(size)).toUInt(&ok, 8);
    if (!ok)
        return std::nullopt;
    return mode_t(bits) & writeBits;
}

int lstatMode(const QByteArray &native, mode_t *mode)
{
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP; // a link has no protection of its own, and its target is not ours to change
    *mode = st.st_mode & 07777;
    return 0;
}

} // namespace

bool hasOwnWriteProtection(const QString &path)
{
    return takenBits(QFile::encodeName(path)).has_value();
}

bool isWriteProtected(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    mode_t mode = 0;
    if (lstatMode(native, &mode) != 0)
        return false;
    return takenBits(native) || (mode & S_IWUSR) == 0;
}

int addWriteProtection(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (takenBits(native))
        return 0;
    mode_t mode = 0;
    if (const int error = lstatMode(native, &mode))
        return error;
    // The note goes on first: a file without write bits may refuse new attributes.
    const QByteArray value = QByteArray::number(uint(mode & writeBits), 8);
    if (::lsetxattr(native.constData(), markerName, value.constData(), size_t(value.size()), 0) != 0)
        return errno;
    if (::chmod(native.constData(), mode & ~writeBits) != 0) {
        const int error = errno;
        ::lremovexattr(native.constData(), markerName);
        return error;
    }
    return 0;
}

int removeWriteProtection(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const auto taken = takenBits(native);
    if (!taken)
        return 0;
    mode_t mode = 0;
    if (const int error = lstatMode(native, &mode))
        return error;
    if (::chmod(native.constData(), mode | *taken) != 0)
        return errno;
    if (::lremovexattr(native.constData(), markerName) != 0 && errno != ENODATA)
        return errno;
    return 0;
}

} // namespace TLN::Platform
