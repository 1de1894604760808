#pragma once

#include <QString>
#include <QtGlobal>

// Facts about the volume that holds a path.

namespace TLN::Platform {

/// Bytes that the calling user may still write on the volume of `path`, or -1 when unknown.
qint64 freeDiskSpace(const QString &path);

/// The name of the file system of the volume that holds `path` ("ext4", "btrfs", "tmpfs", …);
/// the FAT family and NTFS are named as their own tools name them ("FAT", "FAT32", "exFAT",
/// "NTFS"). Empty for a relative path or when the volume cannot be asked.
QString fileSystemName(const QString &path);

/// An identifier of the volume that holds `path` itself (a link is not followed), equal for two
/// paths on the same volume; -1 when the path cannot be examined.
qint64 volumeId(const QString &path);

} // namespace TLN::Platform
