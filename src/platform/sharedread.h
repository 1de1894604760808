#pragma once

#include <QString>
#include <QtGlobal>

// Opens files for reading so that other programs may go on writing, renaming and deleting them
// while they are read. Every open file allows that on this platform; the function exists so
// that the callers say what they need.

namespace TLN::Platform {

/// Opens `path` read-only (close-on-exec) and moves to `offset` from the start; an offset beyond
/// the end is no error. Returns the descriptor, or -1 with the errno in `error`.
int openSharedRead(const QString &path, qint64 offset, int *error);

/// Whether another process holds a lock on the file that would keep others from writing it
/// (a write or read lock over any part of it). Missing files and files that this process may
/// merely not write or read are not locked.
bool isLockedByAnotherProcess(const QString &path);

} // namespace TLN::Platform
