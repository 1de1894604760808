#pragma once

#include <QString>

// Renames inside one file system. Both return 0 or the errno of the failure and leave the
// names as they were when they fail.

namespace TLN::Platform {

/// Renames `from` to `to` only when nothing exists at `to` (EEXIST otherwise), atomically:
/// no other process can slip a file in between the test and the rename.
int renameNoReplace(const QString &from, const QString &to);

/// Renames `from` to `to`, atomically replacing a file (or an empty directory) at `to`.
int renameReplace(const QString &from, const QString &to);

} // namespace TLN::Platform
