#pragma once

#include "lowsynclib.h"

#include <QObject>

/// The words that every layer of a sync run speaks. The numbers are stored in journals on disk
/// and exchanged with the plug-ins, so they must never change.
namespace LowSyncEnums {
Q_NAMESPACE_EXPORT(TLN_LOWSYNC_EXPORT)

/// What kind of item a path is.
enum ItemType : int {
    /// A regular file (also a reparse point that is neither a symbolic link nor a junction).
    ItemTypeFile = 0,
    /// A symbolic link or a junction.
    ItemTypeSoftLink = 1,
    ItemTypeDirectory = 2,
    /// An entry the sync does not handle (a device, an offline entry, unreadable metadata).
    ItemTypeSkip = 3,
    /// A placeholder of a remote file whose content is not on the disk.
    ItemTypeVirtualFile = 4,
    /// A placeholder that is to be hydrated.
    ItemTypeVirtualFileDownload = 5,
    /// A local file that is to be turned back into a placeholder.
    ItemTypeVirtualFileDehydration = 6,
};
Q_ENUM_NS(ItemType)

/// What a sync run decides to do with an item. Every value but NONE is one bit, so a set of
/// instructions is tested with one mask. EVAL_RENAME is declared after RENAME on purpose: the
/// order of the names at run time follows the declaration, not the values.
enum SyncInstructions : int {
    LOWSYNC_INSTRUCTION_NONE = 0,
    LOWSYNC_INSTRUCTION_EVAL = 1 << 0,
    LOWSYNC_INSTRUCTION_REMOVE = 1 << 1,
    LOWSYNC_INSTRUCTION_RENAME = 1 << 2,
    LOWSYNC_INSTRUCTION_EVAL_RENAME = 1 << 11,
    LOWSYNC_INSTRUCTION_NEW = 1 << 3,
    LOWSYNC_INSTRUCTION_CONFLICT = 1 << 4,
    LOWSYNC_INSTRUCTION_IGNORE = 1 << 5,
    LOWSYNC_INSTRUCTION_SYNC = 1 << 6,
    LOWSYNC_INSTRUCTION_STAT_ERROR = 1 << 7,
    LOWSYNC_INSTRUCTION_ERROR = 1 << 8,
    LOWSYNC_INSTRUCTION_TYPE_CHANGE = 1 << 9,
    LOWSYNC_INSTRUCTION_UPDATE_METADATA = 1 << 10,
    LOWSYNC_INSTRUCTION_CASE_CLASH_CONFLICT = 1 << 12,
    LOWSYNC_INSTRUCTION_UPDATE_VFS_METADATA = 1 << 13,
    LOWSYNC_INSTRUCTION_UPDATE_ENCRYPTION_METADATA = 1 << 14,
};
Q_ENUM_NS(SyncInstructions)

/// Status codes of the local layer.
enum lowsync_status_codes_e : int {
    LOWSYNC_STATUS_OK = 0,
    LOWSYNC_STATUS_ERROR = 1024,
    LOWSYNC_STATUS_UNSUCCESSFUL,
    LOWSYNC_STATUS_STATEDB_LOAD_ERROR,
    LOWSYNC_STATUS_UPDATE_ERROR,
    LOWSYNC_STATUS_TIMEOUT,
    LOWSYNC_STATUS_HTTP_ERROR,
    LOWSYNC_STATUS_PERMISSION_DENIED,
    LOWSYNC_STATUS_NOT_FOUND,
    LOWSYNC_STATUS_FILE_EXISTS,
    LOWSYNC_STATUS_OUT_OF_SPACE,
    LOWSYNC_STATUS_SERVICE_UNAVAILABLE,
    LOWSYNC_STATUS_STORAGE_UNAVAILABLE,
    LOWSYNC_STATUS_FILE_SIZE_ERROR,
    LOWSYNC_STATUS_OPENDIR_ERROR,
    LOWSYNC_STATUS_READDIR_ERROR,
    LOWSYNC_STATUS_OPEN_ERROR,
    LOWSYNC_STATUS_ABORTED,
    LOWSYNC_STATUS_INDIVIDUAL_IS_SYMLINK,
    LOWSYNC_STATUS_INDIVIDUAL_IGNORE_LIST,
    LOWSYNC_STATUS_INDIVIDUAL_IS_INVALID_CHARS,
    LOWSYNC_STATUS_INDIVIDUAL_TRAILING_SPACE,
    LOWSYNC_STATUS_INDIVIDUAL_EXCLUDE_LONG_FILENAME,
    LOWSYNC_STATUS_INDIVIDUAL_EXCLUDE_HIDDEN,
    LOWSYNC_STATUS_INVALID_CHARACTERS,
    LOWSYNC_STATUS_INDIVIDUAL_STAT_FAILED,
    LOWSYNC_STATUS_FORBIDDEN,
    LOWSYNC_STATUS_INDIVIDUAL_TOO_DEEP,
    LOWSYNC_STATUS_INDIVIDUAL_IS_CONFLICT_FILE,
    LOWSYNC_STATUS_INDIVIDUAL_CANNOT_ENCODE,
};
Q_ENUM_NS(lowsync_status_codes_e)

} // namespace LowSyncEnums

/// Why the exclusion matcher or discovery's own name checks keep an item out of the sync.
/// Values 0 to 4, 6, 9 and 10 come from the matcher, the others from discovery.
enum LOWSYNC_EXCLUDE_TYPE {
    LOWSYNC_NOT_EXCLUDED = 0,
    /// The program's own journal and log files, "desktop.ini", reserved device names.
    LOWSYNC_FILE_SILENTLY_EXCLUDED = 1,
    /// A pattern marked removable (leading "]"); skipped silently like the value before.
    LOWSYNC_FILE_EXCLUDE_AND_REMOVE = 2,
    LOWSYNC_FILE_EXCLUDE_LIST = 3,
    /// A character the local file system does not allow, or a final period.
    LOWSYNC_FILE_EXCLUDE_INVALID_CHAR = 4,
    LOWSYNC_FILE_EXCLUDE_TRAILING_SPACE = 5,
    /// Longer than 254 characters.
    LOWSYNC_FILE_EXCLUDE_LONG_FILENAME = 6,
    LOWSYNC_FILE_EXCLUDE_HIDDEN = 7,
    LOWSYNC_FILE_EXCLUDE_STAT_FAILED = 8,
    LOWSYNC_FILE_EXCLUDE_CONFLICT = 9,
    LOWSYNC_FILE_EXCLUDE_CASE_CLASH_CONFLICT = 10,
    LOWSYNC_FILE_EXCLUDE_CANNOT_ENCODE = 11,
    /// The server forbids the name (whole name, base name, extension or a character).
    LOWSYNC_FILE_EXCLUDE_SERVER_BLACKLISTED = 12,
    LOWSYNC_FILE_EXCLUDE_LEADING_SPACE = 13,
    LOWSYNC_FILE_EXCLUDE_LEADING_AND_TRAILING_SPACE = 14,
};
