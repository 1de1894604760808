#pragma once

#include "tolvanesynclib.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace TLN {

/// Makes files' data and folders' entries survive a power cut, off the event loop, for many
/// transfers at once: what is asked for while a batch waits for the disk goes into the next
/// batch, which one worker task carries out. A folder asked for several times in a batch is
/// synced once, which covers every entry written in it before the batch began.
///
/// It also creates the new files of transfers off the event loop: finding room for a new file
/// can keep the file system busy for long (a folder whose files were just deleted, say). The
/// creations have batches of their own, which never wait for a sync.
class TLN_SYNC_EXPORT DurableWrites : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(int error)>;

    /// What createNewFile() did: 0 or the errno, and which file it created.
    struct CreatedFile
    {
        int error = 0;
        quint64 device = 0;
        quint64 inode = 0;
        /// Whether `handle`, open on the caller's side, is the file that was created.
        [[nodiscard]] bool isOpenAs(int handle) const;
    };
    using Created = std::function<void(const CreatedFile &file)>;

    /// A downloaded file to put in place of `target`.
    struct Installation
    {
        QString temporaryFile;
        QString target;
        /// Whether the target must still have the size and time below (the user may have
        /// changed it meanwhile, which is never overwritten).
        bool targetMustBeUnchanged = false;
        qint64 previousSize = 0;
        qint64 previousModtime = 0;
        /// Whether nothing may be at the target: a new file never replaces one that appeared
        /// meanwhile (TargetChanged then), checked by the rename itself.
        bool targetMustNotExist = false;
        /// An open descriptor of the temporary file, which the data is synced through instead of
        /// opening the file by name; it stays the caller's. -1 for none.
        int handle = -1;
    };
    /// What installFile() did.
    struct Installed
    {
        enum Outcome { Done, DataNotWritten, TargetChanged, RenameFailed };
        Outcome outcome = Done;
        /// The errno of DataNotWritten.
        int error = 0;
        /// What the rename reported.
        QString renameError;
        /// The target's size once renamed.
        qint64 size = -1;
        /// The target's inode once renamed, 0 when it could not be read.
        quint64 inode = 0;
        /// The errno of the folder's sync after the rename, 0 when it went well.
        int folderError = 0;
    };
    using Install = std::function<void(const Installed &installed)>;

    explicit DurableWrites(QObject *parent = nullptr);
    ~DurableWrites() override;

    /// Calls `done` with 0 or the errno once the file's data is on the disk; never when
    /// `context` is gone by then.
    void syncFileData(const QString &fileName, QObject *context, Done done);
    /// Likewise once the folder's entries (a rename into it) are on the disk.
    void syncFolder(const QString &folder, QObject *context, Done done);
    /// Creates the empty file `fileName`, which must not exist yet (EEXIST when something carries
    /// the name already: it is never taken over), and calls `done` with the outcome; never when
    /// `context` is gone by then. The caller opens the file itself and checks with isOpenAs()
    /// that it opened the one created here.
    void createNewFile(const QString &fileName, QObject *context, Created done);
    /// Puts a downloaded file in place in one trip to the disk: its data is synced, the target is
    /// checked to be unchanged (when asked for), the file is renamed over it and the folder is
    /// synced, so that the file survives a power cut once `done` is called (never when `context`
    /// is gone by then). Nothing is renamed when the data could not be written or the target
    /// changed.
    void installFile(const Installation &installation, QObject *context, Install done);

private:
    struct Waiter
    {
        QPointer<QObject> context;
        Done done;
    };
    using Requests = QHash<QString, QList<Waiter>>;

    struct PendingInstall
    {
        Installation installation;
        QPointer<QObject> context;
        Install done;
    };
    struct Creation
    {
        QString fileName;
        QPointer<QObject> context;
        Created done;
    };

    void startBatch();
    void startCreations();

    Requests _queuedFiles;
    Requests _queuedFolders;
    QList<PendingInstall> _queuedInstalls;
    // One batch of each kind at a time: renames and new files take their folder's lock, and
    // batches side by side mostly wait for it (the data syncs within a batch go side by side,
    // which is where the disk gains).
    bool _running = false;
    QList<Creation> _queuedCreations;
    bool _creating = false;
};

} // namespace TLN
