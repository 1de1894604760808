#pragma once

#include "blob.h"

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

/// Keeps the model's trees in a folder, so that a server started again on the same folder serves
/// what it served before (contents, ETags, file ids, mtimes, permissions, checksums, locks and
/// properties), as a real server does.
///
/// The folder holds "state.json" (the trees) and "files/" (one file per content). Contents are
/// written first and the state replaces the old one by a rename, so a server that dies at any
/// point leaves either the old or the new state, each with all its contents; a content goes only
/// once a state without it is in place. Changes are written shortly after they happen, from a
/// thread of its own, and at close().
class TreeStore
{
public:
    TreeStore(ServerModel &model, const QString &folder);
    ~TreeStore();
    TreeStore(const TreeStore &) = delete;
    TreeStore &operator=(const TreeStore &) = delete;

    /// Reads the trees back into the model (nothing when the folder holds none yet) and starts
    /// writing changes. False, with the reason, when a stored state cannot be read: serving an
    /// empty tree in its place would look to clients as if every file had been removed.
    bool open(QString *error);
    /// Writes what changed since the last write and stops.
    void close();
    QString stateFile() const;

private:
    void run();
    bool save();
    bool load(QString *error);
    /// The name of the content file holding `blob`, written on first use; empty on failure.
    QString contentName(const BlobPtr &blob);
    bool writeContent(const BlobPtr &blob, const QString &path);
    /// Removes contents that neither the state on disk nor a live blob needs; `scanFolder` also
    /// removes files of the folder it does not know.
    void collectGarbage(const QSet<QString> &referenced, bool scanFolder);
    QString contentPath(const QString &name) const;

    ServerModel &_model;
    QString _folder;
    quint64 _savedChanges = 0;

    // Only the writing thread (or open/close, when it does not run) touches these.
    std::unordered_map<const Blob *, QString> _nameOfBlob;
    std::map<QString, std::weak_ptr<const Blob>> _blobOfName;
    QSet<QString> _committed; ///< contents the state on disk refers to

    std::mutex _mutex;
    std::condition_variable _wake;
    bool _pending = false;
    bool _stopping = false;
    std::thread _writer;
};

} // namespace TLN::TestServer
