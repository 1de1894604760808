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
class TLN_SYNC_EXPORT DurableWrites : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(int error)>;

    explicit DurableWrites(QObject *parent = nullptr);
    ~DurableWrites() override;

    /// Calls `done` with 0 or the errno once the file's data is on the disk; never when
    /// `context` is gone by then.
    void syncFileData(const QString &fileName, QObject *context, Done done);
    /// Likewise once the folder's entries (a rename into it) are on the disk.
    void syncFolder(const QString &folder, QObject *context, Done done);

private:
    struct Waiter
    {
        QPointer<QObject> context;
        Done done;
    };
    using Requests = QHash<QString, QList<Waiter>>;

    void startBatch();

    Requests _queuedFiles;
    Requests _queuedFolders;
    bool _running = false;
};

} // namespace TLN
