#pragma once

#include "tolvanesynclib.h"

#include <QString>

#include <functional>

namespace TLN {

/// Finds out whether the disk of a local folder ignores letter case: exFAT and FAT volumes, a
/// case-folding ext4 folder, most Windows and macOS disks hold "a.txt" and "A.txt" as one name.
/// On such a disk two server names that differ only in case can never both come down, whatever
/// the platform: the second would land on the first.
class TLN_SYNC_EXPORT FolderCaseProbe
{
public:
    /// Answers for one folder; the engine asks once per run, tests hand in their own.
    using Probe = std::function<bool(const QString &folder)>;

    /// Creates a file of a lower-case name inside `folder`, looks for it under the upper-case
    /// form of the name and removes it again. A folder that cannot be written to is taken for one
    /// that keeps names apart, as every folder was before.
    static bool ignoresCase(const QString &folder);

    /// The name the probe gives its file: hidden, excluded as a temporary file, never a name of
    /// the journal, and different in upper case.
    static QString probeFileName(const QString &randomPart);
};

} // namespace TLN
