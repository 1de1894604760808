#pragma once

#include <QString>
#include <QtGlobal>

// File attributes in the bit values that the sync code, the journal and the virtual-files
// plug-ins exchange. On this platform the directory, link, device and read-only bits are
// derived from the file's type and mode; the hidden, system, archive and offline bits, which
// have no home in a POSIX inode, live in the extended attribute "user.tolvane.attributes".
// A name that begins with "." is hidden as well, as every file manager here shows it.
// A cloud placeholder (placeholderstate.h) adds the reparse-point bit with the cloud tag, the
// sparse bit while its content is absent, and the pinned or unpinned bit of its pin state.

namespace TLN::Platform {

namespace FileAttribute {
enum : quint32 {
    ReadOnly = 0x1,
    Hidden = 0x2,
    System = 0x4,
    Directory = 0x10,
    Archive = 0x20,
    Device = 0x40,
    Normal = 0x80,
    SparseFile = 0x200,
    ReparsePoint = 0x400,
    Offline = 0x1000,
    Pinned = 0x80000,
    Unpinned = 0x100000,
};
// The bits kept in the extended attribute; the others follow from the inode.
constexpr quint32 storedMask = Hidden | System | Archive | Offline;
} // namespace FileAttribute

namespace ReparseTag {
enum : quint32 {
    MountPoint = 0xA0000003,
    SymbolicLink = 0xA000000C,
    Cloud = 0x9000001A,
};
}

/// The name of the extended attribute that holds the stored attribute bits.
const char *attributesXattrName();

/// The attributes of the path itself (a symbolic link answers for itself). Returns 0 and fills
/// `attributes`, or the errno of the failure.
int fileAttributes(const QString &path, quint32 *attributes);

/// Replaces the attributes of the path: ReadOnly through the write bits of the mode, the stored
/// bits through the extended attribute; derived bits in `attributes` are ignored. Returns 0 or
/// the errno of the first failure. Symbolic links cannot carry the stored bits (EPERM).
int setFileAttributes(const QString &path, quint32 attributes);

/// Whether the path's owner may not write it (no owner write bit). Missing paths are not
/// read-only.
bool isReadOnly(const QString &path);

/// Clears every write bit, or gives the owner the write bit back. Returns 0 or the errno.
int setReadOnly(const QString &path, bool readOnly);

} // namespace TLN::Platform
