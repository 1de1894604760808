#pragma once

#include "blob.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace TLN::TestServer {

class ServerModel;
struct StoredTree;
struct TreeChanges;

/// Keeps the model's trees in a folder, so that a server started again on the same folder serves
/// what it served before (contents, ETags, file ids, mtimes, permissions, checksums, locks and
/// properties), as a real server does.
///
/// The folder holds "state.json" (the trees), "state.journal" (what changed since, one line per
/// write) and "files/" (one file per content). A change is kept as a real server's database
/// commit is: its request is answered once waitUntilKept() returns, when the change is written to
/// the folder (handed to the system: a killed server loses nothing it answered; a power loss is
/// not what this guards against). A write takes all changes made since the last one at once, so
/// that requests arriving together share one write: the thread of a request that changed something
/// writes itself, or waits for the write under way and then the next; a thread of the store's own
/// writes the changes no request waits for. A content is written before the
/// line that names it, a line goes whole or is ignored at the next start, and a content goes only
/// once no written line needs it. When the journal has grown as large as the state, the state is
/// written anew (by a rename) and the journal starts empty.
class TreeStore
{
public:
    TreeStore(ServerModel &model, const QString &folder);
    ~TreeStore();
    TreeStore(const TreeStore &) = delete;
    TreeStore &operator=(const TreeStore &) = delete;

    /// Reads the trees back into the model (nothing when the folder holds none yet), removes what
    /// an earlier server left unfinished and starts writing changes. False, with the reason, when
    /// a stored state cannot be read: serving an empty tree in its place would look to clients as
    /// if every file had been removed.
    bool open(QString *error);
    /// Writes what changed since the last write, the whole state, and stops.
    void close();
    /// Waits until every change of the model up to `changeCount` is written; false, with the
    /// reason, when writing it failed.
    bool waitUntilKept(quint64 changeCount, QString *error);
    QString stateFile() const;

private:
    void run();
    /// Writes what changed, with `lock` held before and after (not during) the write.
    void writeLocked(std::unique_lock<std::mutex> &lock);
    /// Writes the changes since the last write as one journal line.
    bool writeChanges(quint64 *kept, QString *error);
    /// Writes the whole state and empties the journal.
    bool compact(quint64 *kept, QString *error);
    bool load(QString *error);
    bool openJournal(QString *error);
    /// The name of the content file holding `blob`, written on first use; empty on failure.
    QString contentName(const BlobPtr &blob, QString *error);
    bool writeContent(const BlobPtr &blob, const QString &path, QString *error);
    /// Brings the record of what the written state refers to up to date with a written change.
    void noteWritten(const TreeChanges &changes, const std::map<const Blob *, QString> &names);
    void refer(const QString &key, const QString &content);
    void forget(const QString &key);
    /// Removes contents that no written state refers to and that no live blob needs.
    void collectGarbage();
    /// Removes what an earlier server left behind: contents no state names, spooled bodies of
    /// processes that are gone.
    void removeLeftovers();
    QString contentPath(const QString &name) const;
    QString journalFile() const;

    ServerModel &_model;
    QString _folder;

    // Only the thread that writes (see _writing), or open/close, touches these.
    struct Content
    {
        std::weak_ptr<const Blob> blob;
        const Blob *raw = nullptr; ///< its key in _nameOfBlob, also once the blob is gone
    };
    std::unordered_map<const Blob *, QString> _nameOfBlob;
    std::map<QString, Content> _blobOfName;
    /// What the written state refers to: user + "\n" + path -> content, and the count of
    /// references of each content.
    std::map<QString, QString> _contentAt;
    QHash<QString, int> _references;
    QSet<QString> _unreferenced; ///< contents whose count fell to 0: they go once no blob needs them
    int _journalFd = -1;
    qint64 _journalBytes = 0;
    qint64 _stateBytes = 0;
    quint64 _sequence = 0; ///< of the last line or state written
    bool _compactNext = false;

    std::mutex _mutex;
    /// Woken for a change, the end of a write and the stop.
    std::condition_variable _changed;
    bool _pending = false; ///< changes not written yet
    bool _writing = false; ///< one thread writes at a time, the writer's or a request's
    bool _stopping = false;
    bool _closed = true;
    quint64 _kept = 0; ///< changes up to this one are written
    quint64 _failedUpTo = 0; ///< changes up to this one may not have been written
    QString _failure;
    std::thread _writer;
};

} // namespace TLN::TestServer
