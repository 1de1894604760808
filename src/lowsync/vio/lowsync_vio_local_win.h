#pragma once

#include "lowsync.h"
#include "lowsynclib.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace TLN {
class Vfs;
}

/// One entry of a local directory listing.
struct TLN_LOWSYNC_EXPORT lowsync_file_stat_s
{
    int64_t modtime = 0; // last modification, whole seconds since 1970 (rounded down)
    int64_t size = 0;
    uint64_t inode = 0; // the file's identity, 48 bits
    LowSyncEnums::ItemType type : 5 = LowSyncEnums::ItemTypeSkip;
    bool is_hidden : 1 = false;
    bool is_metadata_missing : 1 = false; // set by a virtual-files hook only
    bool is_permissions_invalid : 1 = false; // set by a virtual-files hook only
    QByteArray name; // the entry's own name, UTF-8
};

/// An open directory; the listing's own state.
struct lowsync_vio_handle_t;

/// Opens a directory (path without a trailing separator); null with errno ENOENT when it
/// does not exist and EACCES for every other failure.
TLN_LOWSYNC_EXPORT lowsync_vio_handle_t *lowsync_vio_local_opendir(const QString &name);

/// The next entry other than "." and "..", or null at the end (errno 0) or on a read error
/// (errno EACCES). Callers set errno to 0 before each call; an entry whose metadata cannot
/// be read comes back typed ItemTypeSkip with errno set. `vfs` may be null.
TLN_LOWSYNC_EXPORT std::unique_ptr<lowsync_file_stat_s> lowsync_vio_local_readdir(
    lowsync_vio_handle_t *dhandle, TLN::Vfs *vfs);

/// Closes and frees the handle (also on failure); 0, or -1 with errno EBADF.
TLN_LOWSYNC_EXPORT int lowsync_vio_local_closedir(lowsync_vio_handle_t *dhandle);

/// Fills inode, size and modtime of the path itself (links not followed) and leaves the
/// other fields alone; 0, or -1 with errno set.
TLN_LOWSYNC_EXPORT int lowsync_vio_local_stat(const QString &uri, lowsync_file_stat_s *buf);

/// Sets the last-access and last-modification times of the path to `time` (seconds since
/// 1970); 0, or -1 with errno ENOTDIR (a missing folder on the way), EACCES or ENOENT.
TLN_LOWSYNC_EXPORT int c_utimes(const QString &uri, int64_t time);
