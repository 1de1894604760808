#pragma once

#include <QString>

// The read-only protection of a folder and its files, standing in for an inheritable
// access-denied entry. On this platform the write bits are taken away and the bits that were
// taken are noted in the extended attribute "user.tolvane.denied-write" of the entry, so the
// program can tell its own protection apart from a restriction someone else set, and only
// ever lifts its own. Symbolic links are never followed.

namespace TLN::Platform {

/// Whether the entry carries this program's protection.
bool hasOwnWriteProtection(const QString &path);

/// Whether the owner may not write the entry: this program's protection or anyone else's.
bool isWriteProtected(const QString &path);

/// Takes the write bits away and notes them. An entry that carries the protection already is
/// left as it is. Returns 0 or the errno of the failure (the entry is then unchanged).
int addWriteProtection(const QString &path);

/// Gives back the write bits this program took. An entry without this program's protection
/// is left as it is. Returns 0 or the errno of the failure.
int removeWriteProtection(const QString &path);

} // namespace TLN::Platform
