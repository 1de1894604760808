#pragma once

#include <QString>

// Advisory locks on an open file, shared by readers or held by one writer. A lock belongs to the
// open file (not to the process), so two opens of one file in one process exclude each other
// just as two processes do, and the lock ends when the file is closed or its owner dies.

namespace TLN::Platform {

enum class FileLock {
    None,
    Shared,
    Exclusive,
};

/// Takes `mode` on the open descriptor `fd`, replacing a lock it holds; waits for it when
/// `block`, else fails at once when another holder stands in the way. `FileLock::None` releases.
/// On failure `error` (when given) receives the system's reason, and `heldElsewhere` (when
/// given) tells whether another holder stood in the way, rather than the file system refusing
/// locks at all.
bool lockFile(int fd, FileLock mode, bool block, QString *error = nullptr, bool *heldElsewhere = nullptr);

} // namespace TLN::Platform
