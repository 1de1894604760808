#pragma once

#include "blob.h"
#include "servertypes.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QStringList>
#include <QWaitCondition>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace TLN::TestServer {

/// The outcome of a model operation: status 0 for success, else the HTTP status and the
/// exception name and message of the server's XML error body.
struct DavError
{
    int status = 0;
    QByteArray exception;
    QString message;
    explicit operator bool() const { return status != 0; }
};

/// An error of the WebDAV library family of exceptions, named "Sabre\DAV\Exception\" + exception.
inline DavError davError(int status, const char *exception, const QString &message)
{
    return DavError { status, QByteArray("Sabre\\DAV\\Exception\\") + exception, message };
}

/// How a write is checked and what it records.
struct WriteOptions
{
    QString requester; ///< user sending the request; empty: the test API (no permission or lock checks)
    QStringList lockTokens; ///< tokens the request presents ("If" header)
    std::optional<QByteArray> ifMatch; ///< expected ETag of the target ("*" for any existing)
    bool ifNoneMatchAny = false; ///< the target must not exist
    std::optional<qint64> mtime;
    QByteArray checksum; ///< "TYPE:hex" to keep with the content
    bool overwrite = true;
    bool skipTrash = false;
};

struct WriteResult
{
    DavError error;
    bool created = false;
    QByteArray etag;
    qint64 fileId = 0;
    QString ocId;
    QString permissions;
};

/// One node of a kept tree: what a client can see of it, and a file's content.
struct StoredNode
{
    QString path; ///< relative to the account's root; "" is the root
    bool isDirectory = false;
    qint64 fileId = 0;
    QByteArray etag;
    qint64 mtime = 0;
    QString permissions;
    QByteArray checksums;
    bool shared = false;
    bool encrypted = false;
    bool mountRoot = false;
    LockInfo lock;
    QMap<QString, QString> deadProperties;
    BlobPtr blob; ///< files only
};

struct StoredAccount
{
    qint64 quota = -3;
    QList<StoredNode> nodes; ///< the root first, every folder before what it holds
};

/// The trees of all accounts with the counters that keep new ETags and file ids unique.
struct StoredTree
{
    quint32 etagPrefix = 0;
    quint64 etagCounter = 0;
    qint64 fileIdCounter = 0;
    std::map<QString, StoredAccount> accounts;
    quint64 changeCount = 0; ///< the model's change count when the copy was taken
};

/// What changed in the trees since the last look, enough to bring a kept copy up to date: per
/// account, the subtrees to drop first (each path with everything below it), then the nodes to
/// write as they are now. A dropped path that still exists comes back with all it holds.
struct TreeChanges
{
    struct Account
    {
        qint64 quota = -3;
        QStringList dropped;
        QList<StoredNode> nodes;
    };
    quint32 etagPrefix = 0;
    quint64 etagCounter = 0;
    qint64 fileIdCounter = 0;
    std::map<QString, Account> accounts;
    quint64 changeCount = 0; ///< every change up to this one is in here
};

/// Accounts and their file trees. Every member locks the model, so HTTP threads and the test's
/// thread may call it at the same time.
class ServerModel
{
public:
    ServerModel();
    ~ServerModel();

    static constexpr qint64 UnlimitedQuota = -3;

    /// A copy of every tree (contents shared, not copied), for keeping it across a restart.
    StoredTree storedTree() const;
    /// storedTree(), and from then on notes what changes for takeChanges(): what was noted
    /// before is in the copy.
    StoredTree storedTreeAndTrackChanges();
    /// What changed since the last storedTreeAndTrackChanges() or takeChanges().
    TreeChanges takeChanges();
    void stopTrackingChanges();
    /// The model's change count after the last change made on the calling thread (0 before any):
    /// a request's thread tells by it whether the request changed something.
    static quint64 lastChangeOnThisThread();
    /// Replaces the trees of the accounts in `tree`; an account not added yet gets its tree when
    /// it is added. False, with the reason, when the tree does not hold together.
    bool restoreTree(const StoredTree &tree, QString *error);
    /// Called, with the model locked, after every change of a tree or the counters.
    void setChangeListener(std::function<void()> listener);
    /// Called, with the model locked, after every change of a user's tree, with the user.
    void setTreeChangeListener(std::function<void(const QString &user)> listener);
    quint64 changeCount() const;

    /// Splits a relative path into segments; false for "." or ".." segments or NUL characters.
    static bool splitPath(const QString &path, QStringList *segments);

    void setSpoolDir(const QString &dir);
    QString spoolDir() const;

    /// New files and folders get ids above this one (ids above 2^31 test 64-bit handling).
    void raiseFileIds(qint64 atLeast);

    void addUser(const QString &user, const QString &password, const QString &displayName);
    void addAppPassword(const QString &user, const QString &password);
    bool removeAppPassword(const QString &user, const QString &password);
    bool checkPassword(const QString &user, const QString &password) const;
    bool hasUser(const QString &user) const;
    QStringList users() const;
    QString displayName(const QString &user) const;
    void setQuota(const QString &user, qint64 bytes);
    /// Used bytes and quota (UnlimitedQuota when there is none).
    QPair<qint64, qint64> quota(const QString &user) const;

    /// Names refused with an invalid-path error: exact names, characters and regular expressions.
    void setForbiddenNames(const QStringList &names, const QString &characters);
    DavError checkName(const QString &name) const;

    std::optional<FileInfo> info(const QString &user, const QString &path) const;
    std::optional<FileInfo> infoById(const QString &user, qint64 fileId) const;
    /// The node itself, then its children (depth 1) or everything below it (depth -1).
    QList<FileInfo> list(const QString &user, const QString &path, int depth) const;
    BlobPtr content(const QString &user, const QString &path) const;
    /// info() and content() of a file in one look, as a GET needs both of the same version.
    std::optional<FileInfo> fileWithContent(const QString &user, const QString &path, BlobPtr *content) const;

    WriteResult mkdir(const QString &user, const QString &path, const WriteOptions &options, bool parents = false);
    WriteResult putFile(const QString &user, const QString &path, const BlobPtr &blob, const WriteOptions &options,
        bool parents = false);
    WriteResult move(const QString &user, const QString &from, const QString &to, const WriteOptions &options);
    WriteResult copy(const QString &user, const QString &from, const QString &to, const WriteOptions &options);
    WriteResult remove(const QString &user, const QString &path, const WriteOptions &options);
    QStringList trash(const QString &user) const;
    void clearAccount(const QString &user);

    bool setPermissions(const QString &user, const QString &path, const QString &letters);
    bool setFlags(const QString &user, const QString &path, std::optional<bool> shared, std::optional<bool> encrypted,
        std::optional<bool> mountRoot);
    bool setChecksums(const QString &user, const QString &path, const QByteArray &checksums);
    bool setMtime(const QString &user, const QString &path, qint64 mtime);
    bool setDeadProperty(const QString &user, const QString &path, const QString &name, const QString &value);
    bool setLock(const QString &user, const QString &path, const LockInfo &lock);

    /// LOCK of the locking extension; on a conflict returns 423 (or 412) and fills `current`.
    DavError lock(const QString &user, const QString &path, int ownerType, const std::optional<QByteArray> &ifMatch,
        FileInfo *current);
    DavError unlock(const QString &user, const QString &path, FileInfo *current);

    // The second chunking protocol's upload folders.
    DavError createUpload(const QString &user, const QString &id);
    DavError putChunk(const QString &user, const QString &id, const QString &name, const BlobPtr &blob);
    DavError removeUpload(const QString &user, const QString &id, const QString &chunk);
    bool uploadExists(const QString &user, const QString &id) const;
    /// Chunk names and sizes, in name order.
    QList<QPair<QString, qint64>> uploadChunks(const QString &user, const QString &id) const;
    QStringList uploads(const QString &user) const;
    /// Claims the upload for its assembly and gives its chunks ordered by their number, ready to be
    /// joined; error when the folder is missing. While another assembly of the same upload runs, this
    /// waits for its end: two joins of one set of chunks would write into the same files, and the
    /// one that fails would take back what the other one stored. Every claim is ended with
    /// endUploadAssembly().
    DavError takeUploadChunks(const QString &user, const QString &id, QList<BlobPtr> *chunks);
    /// Ends the claim of takeUploadChunks(): an assembled upload's folder goes, a failed one stays
    /// for the client to try again. Call it only once the chunks are back as they were.
    void endUploadAssembly(const QString &user, const QString &id, bool assembled);

    // The first chunking protocol: chunks kept per target and transfer id until all arrived.
    /// Stores a chunk; when it completes the set, returns all chunks in order in `complete`.
    DavError addLegacyChunk(const QString &user, const QString &target, const QString &transferId, int total, int index,
        const BlobPtr &blob, QList<BlobPtr> *complete);

private:
    struct Node;
    struct Account;
    Account *account(const QString &user) const;
    Node *find(Account *account, const QStringList &segments) const;
    /// The node at a relative path; the caller holds the lock.
    Node *nodeAt(const QString &user, const QString &path) const;
    template<typename Edit> bool editNode(const QString &user, const QString &path, Edit &&edit);
    void describe(const Node *node, WriteResult *result) const;
    struct Transfer
    {
        Account *account = nullptr;
        Node *node = nullptr; ///< the source
        Node *parent = nullptr; ///< the destination's folder
        Node *existing = nullptr; ///< what the destination replaces
        QStringList destination;
    };
    /// The checks MOVE and COPY share; the caller holds the lock.
    DavError prepareTransfer(const QString &user, const QString &from, const QString &to, const WriteOptions &options,
        Transfer *transfer) const;
    Node *findParent(Account *account, const QStringList &segments, DavError *error) const;
    FileInfo infoOf(const Node *node) const;
    QByteArray newEtag();
    qint64 newFileId();
    void touch(Node *node);
    void addSize(Node *node, qint64 delta);
    bool lockBlocks(const Node *node, const WriteOptions &options) const;
    /// Whether "If" names lock tokens of which none is the lock `node` has now.
    bool lockTokenStale(const Node *node, const WriteOptions &options) const;
    static DavError staleTokenError();
    DavError checkWrite(const Node *target, const Node *parent, bool isDir, const WriteOptions &options) const;
    std::unique_ptr<Node> cloneNode(const Node *node, Node *parent);
    void changed();
    /// changed(), for a change of the user's tree.
    void treeChanged(const QString &user);
    static std::unique_ptr<Node> buildTree(const StoredAccount &stored, QString *error);
    StoredTree storedTreeLocked() const;
    static StoredNode storedNode(const Node *node);
    static void storeNodes(const Node *node, QList<StoredNode> *out);
    Account *accountOf(const Node *node) const;
    /// Notes, for takeChanges(), that the node changed (with all below it, for `subtree`).
    void noteChange(const Node *node, bool subtree = false);
    /// Notes that what was at `path` went (or was replaced).
    void noteRemoval(Account *account, const QString &path);

    mutable QMutex _mutex;
    /// Woken when an assembly of an upload ends.
    QWaitCondition _assemblyEnded;
    QString _spoolDir;
    std::map<QString, std::unique_ptr<Account>> _accounts;
    QSet<QString> _forbiddenNames;
    QString _forbiddenCharacters;
    quint64 _etagCounter = 0;
    quint32 _etagPrefix = 0;
    qint64 _fileIdCounter = 0;
    quint64 _changeCount = 0;
    std::function<void()> _changeListener;
    std::function<void(const QString &user)> _treeChangeListener;
    /// Restored trees of accounts that were not added yet.
    std::map<QString, StoredAccount> _unclaimedTrees;
    bool _trackingChanges = false;
    /// Per account, the paths that changed since the last look; true: with all below them.
    std::map<const Account *, std::map<QString, bool>> _changedPaths;
};

} // namespace TLN::TestServer
