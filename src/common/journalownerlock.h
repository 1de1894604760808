#pragma once

#include "lowsynclib.h"

#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>

namespace TLN {

/// Marks a sync journal as taken by this process, in a lock file beside it (the journal's name
/// with ".lock" appended, readable by its owner only).
///
/// A local folder's journal belongs to one program at a time. A second program that would sync
/// the same folder with the same journal learns at once that the folder is taken, and by which
/// program, instead of waiting on the database's own lock for good. The lock is the system's
/// advisory lock on the open lock file: it ends when its holder lets go of it or dies, so no
/// stale lock is ever left to judge. The file stays where it is; its content (the holder's
/// process id, program and machine) only means something while it is locked.
///
/// Within one process every lock of the same journal shares one hold, which ends with the last.
class TLN_LOWSYNC_EXPORT JournalOwnerLock
{
public:
    /// The program that holds a journal, as far as the system can tell.
    struct Holder
    {
        qint64 processId = 0;
        /// The file name of its program; empty when unknown.
        QString program;
        /// The machine it runs on, when that is another one than this.
        QString host;

        /// "tolvanecmd (process 4711)", "process 4711 on host nas", or "another program" when
        /// nothing is known.
        QString description() const;
    };

    explicit JournalOwnerLock(const QString &journalPath);
    ~JournalOwnerLock();
    Q_DISABLE_COPY_MOVE(JournalOwnerLock)

    /// Takes the lock without waiting. True when this process holds the journal now, false only
    /// when another program holds it (`holder()` then tells which). Where no lock can be made (a
    /// read-only folder, a file system without locks) the journal is not held back: the
    /// database's own lock still keeps two writers apart there.
    bool tryLock();
    /// Lets go of this object's share of the hold.
    void unlock();
    /// Lets go, and removes the lock file when no other lock of this process shares the hold:
    /// for a journal that never came to be, whose folder should not keep a file for it.
    void unlockAndRemove();
    /// Whether this object holds a share of the lock.
    bool isLocked() const { return _hold != nullptr; }
    /// The holder seen by the last failed tryLock().
    Holder holder() const { return _holder; }

    static QString lockFilePath(const QString &journalPath);
    /// The program that holds the journal, when it is another one than this process; tells it
    /// without keeping any lock.
    static std::optional<Holder> otherHolder(const QString &journalPath);
    /// Removes the lock file of a journal nobody holds (a journal that is removed); false while
    /// another program holds it.
    static bool removeUnheld(const QString &journalPath);

    struct Hold;

private:
    QString _lockFilePath;
    std::shared_ptr<Hold> _hold;
    Holder _holder;
};

} // namespace TLN
