#pragma once

#include "tolvanesynclib.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace TLN {

/// Tells, without listing a local folder again for each of its files, whether a file's name may
/// equal another entry's name of the same folder ignoring case.
///
/// A folder's names are read once and kept with the folder's modification time and file id:
/// adding, removing or renaming an entry changes that time, and a folder whose time is no longer
/// the kept one is read again. A listing is kept only when the folder's time was well before the
/// listing began: the file system stamps changes with a clock of its own granularity, and a name
/// added within the same tick as the kept time would leave the time unchanged.
class TLN_SYNC_EXPORT FolderCaseIndex
{
public:
    /// True when the folder of `path` (an absolute path) holds, as far as a listing shows, at
    /// least two entries whose names equal the file name of `path` ignoring case. False when it
    /// holds at most one, and when the folder cannot be read (the exact check then decides).
    bool mayClash(const QString &path);

    /// The key under which names equal ignoring case meet.
    static QString foldedName(const QString &name);

    /// How long before a listing the folder's last change must lie for the listing to be kept:
    /// on a file system with times finer than a second, and on one with whole seconds.
    static constexpr qint64 settledFineMsecs = 100;
    static constexpr qint64 settledCoarseMsecs = 3000;

private:
    struct Folder
    {
        qint64 modTimeSec = 0;
        qint32 modTimeNsec = 0;
        quint64 fileId = 0;
        /// The folded names that more than one entry of the folder has; usually none.
        QSet<QString> sharedKeys;
    };

    QHash<QString, Folder> _folders;
};

} // namespace TLN
