#pragma once

#include <QString>

// Where a user's local sockets and their companion files live, and who is at the other end of a
// connection. Everything sits in a folder only the user can enter, under a full path: a bare
// name would put the socket into the shared temporary folder where any user could take it.

namespace TLN::Platform {

/// The user's runtime folder (mode 0700): $XDG_RUNTIME_DIR when it is a folder the user owns,
/// else "tolvane-runtime" in the user's cache folder, created with mode 0700 when missing. Empty
/// when no such folder can be had.
QString runtimeFolder();

/// The full path of the local socket (or companion file) `name` in the runtime folder.
QString localSocketPath(const QString &name);

/// The user id of this process; it scopes the names of the per-user sockets and files.
quint32 currentUserId();

/// True when the process at the other end of the connected local socket `descriptor` runs as
/// the same user as this one. False when it cannot be told.
bool isSameUserPeer(qintptr descriptor);

/// True when the other end of the connected local socket `descriptor` is this very process
/// (and so this user). False when it cannot be told.
bool isSameProcessPeer(qintptr descriptor);

} // namespace TLN::Platform
