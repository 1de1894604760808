#pragma once

#include <QString>

// Where a user's local sockets and their companion files live, and who is at the other end of a
// connection. Everything sits in a folder only the user can enter, under a full path: a bare
// name would put the socket into the shared temporary folder where any user could take it.

namespace TLN::Platform {

/// The user's runtime folder (mode 0700): "tolvane" in $XDG_RUNTIME_DIR, created with mode 0700
/// when missing, else the instance folder. Empty when no such folder can be had.
QString runtimeFolder();

/// `name` in `parent` as a folder of this user that no one else may enter: created with mode
/// 0700 when missing, closed again when it is ours and open. Empty when it is anything else (a
/// link, a file, another user's folder): then it is none of ours to change.
QString privateFolderIn(const QString &parent, const QString &name);

/// Where the one-instance lock, the list of instances and their sockets live: the same for every
/// start of this user whatever its session variables, "tolvane-runtime" in the user's cache
/// folder (else "tolvane-<uid>" in the temporary folder), mode 0700. Empty when neither can be
/// had as a private folder of this user.
QString instanceFolder();

/// The full path of the file or socket `name` in the instance folder.
QString instanceFilePath(const QString &name);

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
