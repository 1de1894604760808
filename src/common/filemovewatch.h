#pragma once

#include "lowsynclib.h"

#include <QString>

namespace TLN {

/// Tells cheaply whether anything may have removed, renamed or relinked a file since the last
/// question: a file opened for good (the journal) is looked up by its path only after that, not
/// at every use. Where the system cannot watch the file, every question answers yes.
class TLN_LOWSYNC_EXPORT FileMoveWatch
{
public:
    FileMoveWatch() = default;
    ~FileMoveWatch();
    FileMoveWatch(const FileMoveWatch &) = delete;
    FileMoveWatch &operator=(const FileMoveWatch &) = delete;

    /// Starts watching `path` (a watch before ends); false when it cannot be watched.
    bool watch(const QString &path);
    void stop();

    /// True when the file may have been moved or removed since watch() or the last call; what
    /// happened meanwhile is then taken as seen.
    [[nodiscard]] bool mayHaveMoved();

private:
    int _handle = -1;
    int _watchId = -1;
};

} // namespace TLN
