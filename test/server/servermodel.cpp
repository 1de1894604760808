/*
 * Keeps user accounts and their file trees in memory and carries out reads, writes, locks and
 * chunked uploads on them under one mutex. A write resolves its path to a Node, checks
 * preconditions, locks, permissions and quota, changes the tree, and then corrects the folder
 * sizes, renews ETags up to the root, notes the changed paths and calls the listeners. Helpers
 * that take or return a Node do not lock; their callers hold _mutex for as long as they use the
 * pointer. For storage, the trees are flattened into lists of records, whole or as changes since
 * the last call, and built again from them.
 */
#include "servermodel.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>

Q_LOGGING_CATEGORY(lcModel, "corvath.testserver.model", QtInfoMsg)

namespace TLN::TestServer {

namespace {
const QString InstanceId = QStringLiteral("tlnsrv0");
const QString DefaultFilePermissions = QStringLiteral("RGDNVW");
const QString DefaultFolderPermissions = QStringLiteral("RGDNVCK");

// The number of the last change this thread made, so that a request handler can ask for its own
// write without picking up those of other threads. It is 0 on a thread that has changed nothing.
thread_local quint64 t_lastChange = 0;

QString joinPath(const QStringList &segments)
{
    return segments.join(QLatin1Char('/'));
}

// A lock runs out by the clock, without anyone clearing it: with time 1000 and timeout 1800 it
// holds through second 2799. A timeout of 0 or less never runs out.
bool lockActive(const LockInfo &lock)
{
    if (!lock.locked)
        return false;
    return lock.timeout <= 0 || QDateTime::currentSecsSinceEpoch() < lock.time + lock.timeout;
}

// Brings a header value to the bare form the nodes store: W/"abc", "abc" and abc all become abc.
QByteArray unquote(QByteArray etag)
{
    etag = etag.trimmed();
    if (etag.startsWith("W/"))
        etag = etag.mid(2);
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"'))
        etag = etag.mid(1, etag.size() - 2);
    return etag;
}
} // namespace

struct ServerModel::Node
{
    QString name;
    bool isDir = false;
    // Null for the root and for the top item of something in the trash. path() and accountOf climb
    // until they meet it.
    Node *parent = nullptr;
    // Owns the children under their names, so a rename has to move the entry to a new key as well
    // as set `name`.
    std::map<QString, std::unique_ptr<Node>> children;
    BlobPtr blob;
    qint64 treeSize = 0; // content size for files, sum of the subtree for folders
    qint64 fileId = 0;
    QByteArray etag;
    qint64 mtime = 0;
    QString permissions;
    QByteArray checksums;
    bool shared = false;
    bool encrypted = false;
    bool mountRoot = false;
    // May hold a lock that has run out; ask lockActive and not `locked` alone.
    LockInfo lock;
    QMap<QString, QString> deadProps;

    // Built by climbing the parents: the root gives an empty string, a.txt in docs gives
    // "docs/a.txt". Whoever needs the old path of an item has to read it before relinking the
    // item.
    QString path() const
    {
        QStringList parts;
        for (const Node *n = this; n && n->parent; n = n->parent)
            parts.prepend(n->name);
        return joinPath(parts);
    }
    // A node counts as its own ancestor. prepareTransfer relies on this to refuse moving a folder
    // directly into itself.
    bool isAncestorOf(const Node *other) const
    {
        for (const Node *n = other; n; n = n->parent)
            if (n == this)
                return true;
        return false;
    }
};

struct ServerModel::Account
{
    QString password;
    QSet<QString> appPasswords;
    QString displayName;
    qint64 quota = UnlimitedQuota;
    std::unique_ptr<Node> root;
    // The path at the time of deletion with the removed subtree. A list and not a map, since the
    // same path can be deleted more than once.
    std::vector<std::pair<QString, std::unique_ptr<Node>>> trash;
    struct Upload
    {
        std::map<QString, BlobPtr> chunks;
        qint64 mtime = 0;
        bool assembling = false; ///< a MOVE of ".file" is joining the chunks
    };
    std::map<QString, Upload> uploads;
    struct LegacyUpload
    {
        int total = 0;
        std::map<int, BlobPtr> chunks;
    };
    std::map<QString, LegacyUpload> legacyUploads;
};

// Twenty random bits that go in front of the ETags, so that two models started separately are
// unlikely to hand out the same ones.
ServerModel::ServerModel()
    : _etagPrefix(QRandomGenerator::global()->generate() & 0xfffff)
{ }

ServerModel::~ServerModel() = default;

// Empty parts are dropped, so "/docs//a.txt/" gives docs and a.txt, while "" and "/" give an empty
// list, which stands for the root. Dot segments are refused and not resolved. After a failure the
// list may still hold the parts before the bad one.
bool ServerModel::splitPath(const QString &path, QStringList *segments)
{
    segments->clear();
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QChar(0)))
            return false;
        segments->append(part);
    }
    return true;
}

void ServerModel::setSpoolDir(const QString &dir)
{
    QMutexLocker locker(&_mutex);
    _spoolDir = dir;
}

QString ServerModel::spoolDir() const
{
    QMutexLocker locker(&_mutex);
    return _spoolDir;
}

// For a known user this sets the password and display name and leaves the tree alone. A new user
// takes over the tree restored under that name, if there is one, or else starts with an empty root
// folder.
void ServerModel::addUser(const QString &user, const QString &password, const QString &displayName)
{
    QMutexLocker locker(&_mutex);
    auto &slot = _accounts[user];
    if (!slot) {
        slot = std::make_unique<Account>();
        const auto unclaimed = _unclaimedTrees.find(user);
        if (unclaimed != _unclaimedTrees.end()) {
            // Checked when it was restored.
            slot->root = buildTree(unclaimed->second, nullptr);
            slot->quota = unclaimed->second.quota;
            _unclaimedTrees.erase(unclaimed);
        } else {
            slot->root = std::make_unique<Node>();
            slot->root->isDir = true;
            slot->root->fileId = newFileId();
            slot->root->etag = newEtag();
            slot->root->mtime = QDateTime::currentSecsSinceEpoch();
            slot->root->permissions = DefaultFolderPermissions;
            // Works only once the root sits in its account, because accountOf finds the account by
            // comparing roots.
            noteChange(slot->root.get(), true);
        }
        changed();
    }
    slot->password = password;
    slot->displayName = displayName.isEmpty() ? user : displayName;
}

void ServerModel::addAppPassword(const QString &user, const QString &password)
{
    QMutexLocker locker(&_mutex);
    if (Account *a = account(user))
        a->appPasswords.insert(password);
}

bool ServerModel::removeAppPassword(const QString &user, const QString &password)
{
    QMutexLocker locker(&_mutex);
    Account *a = account(user);
    return a && a->appPasswords.remove(password);
}

bool ServerModel::checkPassword(const QString &user, const QString &password) const
{
    QMutexLocker locker(&_mutex);
    const Account *a = account(user);
    return a && (a->password == password || a->appPasswords.contains(password));
}

bool ServerModel::hasUser(const QString &user) const
{
    QMutexLocker locker(&_mutex);
    return account(user) != nullptr;
}

QStringList ServerModel::users() const
{
    QMutexLocker locker(&_mutex);
    QStringList names;
    for (const auto &entry : _accounts)
        names.append(entry.first);
    return names;
}

QString ServerModel::displayName(const QString &user) const
{
    QMutexLocker locker(&_mutex);
    const Account *a = account(user);
    return a ? a->displayName : QString();
}

void ServerModel::setQuota(const QString &user, qint64 bytes)
{
    QMutexLocker locker(&_mutex);
    if (Account *a = account(user)) {
        a->quota = bytes;
        // The entry names no path, but its presence makes takeChanges report the account and with
        // it the new quota.
        if (_trackingChanges)
            _changedPaths[a];
        changed();
    }
}

QPair<qint64, qint64> ServerModel::quota(const QString &user) const
{
    QMutexLocker locker(&_mutex);
    const Account *a = account(user);
    if (!a)
        return { 0, UnlimitedQuota };
    return { a->root->treeSize, a->quota };
}

void ServerModel::setForbiddenNames(const QStringList &names, const QString &characters)
{
    QMutexLocker locker(&_mutex);
    _forbiddenNames.clear();
    // Stored in lower case and compared in lower case by checkName, so a ban on "Thumbs.db" also
    // refuses "THUMBS.DB".
    for (const QString &name : names)
        _forbiddenNames.insert(name.toLower());
    _forbiddenCharacters = characters;
}

DavError ServerModel::checkName(const QString &name) const
{
    QMutexLocker locker(&_mutex);
    const auto invalid = [&](const QString &why) {
        return DavError { 400, QByteArrayLiteral("Corvath\\DAV\\Exception\\InvalidPath"), why };
    };
    if (_forbiddenNames.contains(name.toLower()))
        return invalid(QStringLiteral("%1 is a forbidden file or folder name.").arg(name));
    for (const QChar c : name) {
        // Control characters could not travel in headers such as the bulk upload's file path.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || _forbiddenCharacters.contains(c))
            return invalid(QStringLiteral("File name contains at least one invalid character"));
    }
    return {};
}

ServerModel::Account *ServerModel::account(const QString &user) const
{
    auto it = _accounts.find(user);
    return it == _accounts.end() ? nullptr : it->second.get();
}

// One map lookup per segment; an empty list gives the root. A null account gives null, so callers
// can cover an unknown user and a missing item with one test. A file has no children, so a path
// that leads through a file finds nothing.
ServerModel::Node *ServerModel::find(Account *account, const QStringList &segments) const
{
    if (!account)
        return nullptr;
    Node *node = account->root.get();
    for (const QString &segment : segments) {
        auto it = node->children.find(segment);
        if (it == node->children.end())
            return nullptr;
        node = it->second.get();
    }
    return node;
}

// Resolves everything but the last segment, which need not exist. The root has no parent and gives
// 403; a parent that is missing or is a file gives 409.
ServerModel::Node *ServerModel::findParent(Account *account, const QStringList &segments, DavError *err) const
{
    if (segments.isEmpty()) {
        *err = davError(403, "Forbidden", QStringLiteral("The root folder cannot be changed"));
        return nullptr;
    }
    Node *parent = find(account, segments.mid(0, segments.size() - 1));
    if (!parent || !parent->isDir) {
        *err = davError(409, "Conflict", QStringLiteral("Parent folder of %1 does not exist").arg(joinPath(segments)));
        return nullptr;
    }
    return parent;
}

FileInfo ServerModel::infoOf(const Node *node) const
{
    FileInfo info;
    info.path = node->path();
    info.isDirectory = node->isDir;
    info.size = node->treeSize;
    info.etag = node->etag;
    info.fileId = node->fileId;
    // The file id padded to eight digits, then the instance id: 42 becomes "00000042tlnsrv0".
    info.ocId = QStringLiteral("%1").arg(node->fileId, 8, 10, QLatin1Char('0')) + InstanceId;
    info.mtime = node->mtime;
    info.permissions = node->permissions;
    info.checksums = node->checksums;
    info.shared = node->shared;
    info.encrypted = node->encrypted;
    info.mountRoot = node->mountRoot;
    info.lock = node->lock;
    // Reports an expired lock as not locked, although the node keeps the old lock data until
    // something replaces it.
    info.lock.locked = lockActive(node->lock);
    info.deadProperties = node->deadProps;
    return info;
}

// The prefix sits above 40 bits of counter and the whole is written in hex: prefix 0x12345 with
// counter 1 gives "123450000000001". The counter grows with each call and restoreTree does not
// lower it, which keeps new values apart from earlier ones under the same prefix.
QByteArray ServerModel::newEtag()
{
    return QByteArray::number((quint64(_etagPrefix) << 40) | ++_etagCounter, 16).rightJustified(13, '0');
}

qint64 ServerModel::newFileId()
{
    return ++_fileIdCounter;
}

// The next new id will be above `atLeast`; a value below the counter changes nothing.
void ServerModel::raiseFileIds(qint64 atLeast)
{
    QMutexLocker locker(&_mutex);
    _fileIdCounter = std::max(_fileIdCounter, atLeast);
}

// Renews the ETag of the node and of its ancestors up to the root, so that a client can find a
// change deep in the tree by comparing ETags from the top down. Each of them is noted for itself
// alone, not with its subtree.
void ServerModel::touch(Node *node)
{
    for (Node *n = node; n; n = n->parent) {
        n->etag = newEtag();
        noteChange(n);
    }
}

// Starts with the node itself: pass the file when its content changes size, but the parent when a
// whole item comes or goes.
void ServerModel::addSize(Node *node, qint64 delta)
{
    for (Node *n = node; n; n = n->parent)
        n->treeSize += delta;
}

// A write without a requester passes every lock. Otherwise a user lock stops everyone but its
// owner, while a token lock stops its owner too unless the request brings the token.
bool ServerModel::lockBlocks(const Node *node, const WriteOptions &options) const
{
    if (options.requester.isEmpty() || !node || !lockActive(node->lock))
        return false;
    switch (node->lock.ownerType) {
    case LockInfo::UserLock:
        return node->lock.owner != options.requester;
    case LockInfo::TokenLock:
        return !options.lockTokens.contains(node->lock.token);
    default:
        return true; // an editor holds the file
    }
}

bool ServerModel::lockTokenStale(const Node *node, const WriteOptions &options) const
{
    // A state token in "If" holds only while it is the lock the resource has now: a token of a
    // lock that expired, was released or never existed makes the whole request fail.
    if (options.lockTokens.isEmpty())
        return false;
    // A path with nothing there has no lock, so a request that brings a token for an item yet to
    // be created fails as well.
    return !node || !lockActive(node->lock) || !options.lockTokens.contains(node->lock.token);
}

DavError ServerModel::staleTokenError()
{
    return davError(412, "PreconditionFailed", QStringLiteral("The lock token of the If header is not a current lock"));
}

// The order decides which status a client sees when several checks fail: preconditions give 412,
// then locks 423, then permissions 403. `target` is null when the write creates something;
// `parent` must then be a real node, since its permissions are asked.
DavError ServerModel::checkWrite(const Node *target, const Node *parent, bool isDir, const WriteOptions &options) const
{
    if (options.ifNoneMatchAny && target)
        return davError(412, "PreconditionFailed",
            QStringLiteral("An If-None-Match header was specified, but the resource exists"));
    if (options.ifMatch) {
        // "*" asks only that the target exists; any other value has to equal its ETag.
        const QByteArray expected = unquote(*options.ifMatch);
        if (!target || (expected != "*" && expected != target->etag))
            return davError(412, "PreconditionFailed",
                QStringLiteral("An If-Match header was specified, but none of the specified ETags matched."));
    }
    if (lockTokenStale(target, options))
        return staleTokenError();
    if (lockBlocks(target, options))
        return DavError { 423, QByteArrayLiteral("Corvath\\DAV\\Exception\\FileLocked"),
            QStringLiteral("\"%1\" is locked").arg(target->path()) };
    if (options.requester.isEmpty())
        return {};
    // Overwriting a file needs W on the file itself. Creating needs a letter on the parent: K for
    // a folder, C for a file.
    if (target) {
        if (!target->isDir && !target->permissions.contains(QLatin1Char('W')))
            return davError(403, "Forbidden", QStringLiteral("No permission to write %1").arg(target->path()));
    } else if (!parent->permissions.contains(isDir ? QLatin1Char('K') : QLatin1Char('C'))) {
        return davError(403, "Forbidden", QStringLiteral("No permission to create items in this folder"));
    }
    return {};
}

// Takes no lock itself. Null stands for an invalid path, an unknown user and a missing item alike.
ServerModel::Node *ServerModel::nodeAt(const QString &user, const QString &path) const
{
    QStringList segments;
    return splitPath(path, &segments) ? find(account(user), segments) : nullptr;
}

// The frame shared by the setters below. The edit runs with _mutex held, so it must not call a
// method that takes the mutex. When it returns true, the node is noted and the listeners are
// called; renewing the ETag is left to the edit.
template<typename Edit> bool ServerModel::editNode(const QString &user, const QString &path, Edit &&edit)
{
    QMutexLocker locker(&_mutex);
    Node *node = nodeAt(user, path);
    if (!node || !edit(node))
        return false;
    noteChange(node);
    treeChanged(user);
    return true;
}

std::optional<FileInfo> ServerModel::info(const QString &user, const QString &path) const
{
    QMutexLocker locker(&_mutex);
    const Node *node = nodeAt(user, path);
    if (!node)
        return std::nullopt;
    return infoOf(node);
}

std::optional<FileInfo> ServerModel::infoById(const QString &user, qint64 fileId) const
{
    QMutexLocker locker(&_mutex);
    const Account *a = account(user);
    if (!a)
        return std::nullopt;
    // There is no index of file ids, so this goes through the account's tree depth first and stops
    // at the first match. The lambda is held in a std::function to be able to call itself.
    const std::function<const Node *(const Node *)> search = [&](const Node *n) -> const Node * {
        if (n->fileId == fileId)
            return n;
        for (const auto &child : n->children)
            if (const Node *found = search(child.second.get()))
                return found;
        return nullptr;
    };
    const Node *node = search(a->root.get());
    if (!node)
        return std::nullopt;
    return infoOf(node);
}

QList<FileInfo> ServerModel::list(const QString &user, const QString &path, int depth) const
{
    QList<FileInfo> out;
    QMutexLocker locker(&_mutex);
    const Node *node = nodeAt(user, path);
    if (!node)
        return out;
    // Depth 0 gives the item alone, 1 adds its direct children and a negative depth the whole
    // subtree. A folder comes before what it contains.
    const std::function<void(const Node *, int)> walk = [&](const Node *n, int level) {
        out.append(infoOf(n));
        if (depth >= 0 && level >= depth)
            return;
        for (const auto &child : n->children)
            walk(child.second.get(), level + 1);
    };
    walk(node, 0);
    return out;
}

BlobPtr ServerModel::content(const QString &user, const QString &path) const
{
    QMutexLocker locker(&_mutex);
    const Node *node = nodeAt(user, path);
    return node && !node->isDir ? node->blob : BlobPtr();
}

// Reads the details and the content under one lock, so the ETag and size belong to the content
// returned. Calling info() and content() one after the other could have a write in between.
std::optional<FileInfo> ServerModel::fileWithContent(const QString &user, const QString &path, BlobPtr *content) const
{
    QMutexLocker locker(&_mutex);
    const Node *node = nodeAt(user, path);
    if (!node)
        return std::nullopt;
    *content = node->isDir ? BlobPtr() : node->blob;
    return infoOf(node);
}

// Steps over the folders that exist and creates the rest. With only "a" present and `parents` set,
// "a/b/c" creates b and c; without `parents` the missing b gives 409. If the last segment exists,
// the answer is 405, be it a file or a folder. An empty path creates nothing and returns the data
// of the root.
WriteResult ServerModel::mkdir(const QString &user, const QString &path, const WriteOptions &options, bool parents)
{
    WriteResult result;
    QStringList segments;
    if (!splitPath(path, &segments)) {
        result.error = davError(400, "BadRequest", QStringLiteral("Invalid path"));
        return result;
    }
    QMutexLocker locker(&_mutex);
    Account *a = account(user);
    if (!a) {
        result.error = davError(404, "NotFound", QStringLiteral("No such user"));
        return result;
    }
    Node *node = a->root.get();
    for (int i = 0; i < segments.size(); ++i) {
        auto it = node->children.find(segments[i]);
        const bool last = i == segments.size() - 1;
        if (it != node->children.end()) {
            if (last) {
                result.error = davError(
                    405, "MethodNotAllowed", QStringLiteral("The resource you tried to create already exists"));
                return result;
            }
            if (!it->second->isDir) {
                result.error = davError(409, "Conflict", QStringLiteral("A parent of %1 is a file").arg(path));
                return result;
            }
            node = it->second.get();
            continue;
        }
        if (!last && !parents) {
            result.error = davError(409, "Conflict", QStringLiteral("Parent folder of %1 does not exist").arg(path));
            return result;
        }
        if (DavError e = checkWrite(nullptr, node, true, options)) {
            result.error = e;
            return result;
        }
        auto child = std::make_unique<Node>();
        child->name = segments[i];
        child->isDir = true;
        // Has to be set before noteChange and touch, which climb through it to find the path and
        // the account.
        child->parent = node;
        child->fileId = newFileId();
        child->mtime = options.mtime.value_or(QDateTime::currentSecsSinceEpoch());
        child->permissions = DefaultFolderPermissions;
        Node *created = child.get();
        node->children.emplace(segments[i], std::move(child));
        noteChange(created, true);
        // Gives the new folder its first ETag along with renewing those of its ancestors.
        touch(created);
        node = created;
        result.created = true;
    }
    // Announced once per call, however many folders were created.
    if (result.created)
        treeChanged(user);
    describe(node, &result);
    return result;
}

WriteResult ServerModel::putFile(
    const QString &user, const QString &path, const BlobPtr &blob, const WriteOptions &options, bool parents)
{
    WriteResult result;
    QStringList segments;
    if (!splitPath(path, &segments) || segments.isEmpty()) {
        result.error = davError(400, "BadRequest", QStringLiteral("Invalid path"));
        return result;
    }
    // Comes before the lock, because mkdir takes the same mutex and the mutex is not recursive.
    // The empty options carry no requester, so permissions do not stop the new folders. A 405
    // means that something is already there; if it is a file, findParent answers 409 below.
    if (parents && segments.size() > 1) {
        WriteResult dir = mkdir(user, joinPath(segments.mid(0, segments.size() - 1)), {}, true);
        if (dir.error && dir.error.status != 405) {
            result.error = dir.error;
            return result;
        }
    }
    QMutexLocker locker(&_mutex);
    Account *a = account(user);
    if (!a) {
        result.error = davError(404, "NotFound", QStringLiteral("No such user"));
        return result;
    }
    Node *parent = findParent(a, segments, &result.error);
    if (!parent)
        return result;
    Node *target = find(a, segments);
    if (target && target->isDir) {
        result.error = davError(409, "Conflict", QStringLiteral("%1 is a folder").arg(path));
        return result;
    }
    if ((result.error = checkWrite(target, parent, false, options)))
        return result;
    // Only growth counts against the quota: 150 bytes over a file of 100 add 50, and with 980 used
    // of 1000 that makes 1030 and gives 507. A write that does not grow the file passes even in a
    // full account, and a negative quota sets no limit.
    const qint64 delta = blob->size() - (target ? target->treeSize : 0);
    if (!options.requester.isEmpty() && a->quota >= 0 && delta > 0 && a->root->treeSize + delta > a->quota) {
        result.error = davError(507, "InsufficientStorage",
            QStringLiteral("Insufficient space in %1, %2 required, %3 available")
                .arg(path)
                .arg(blob->size())
                .arg(qMax<qint64>(0, a->quota - a->root->treeSize)));
        return result;
    }
    // An existing file keeps its node and so its file id, permissions, lock and dead properties;
    // its content, mtime and checksums are replaced below.
    if (!target) {
        auto child = std::make_unique<Node>();
        child->name = segments.last();
        child->parent = parent;
        child->fileId = newFileId();
        child->permissions = DefaultFilePermissions;
        target = child.get();
        parent->children.emplace(child->name, std::move(child));
        noteChange(target, true);
        result.created = true;
    }
    target->blob = blob;
    target->mtime = options.mtime.value_or(QDateTime::currentSecsSinceEpoch());
    target->checksums = options.checksum;
    // A new node starts with size 0, so adding the difference gives the right size for new and
    // overwritten files alike.
    addSize(target, delta);
    touch(target);
    treeChanged(user);
    describe(target, &result);
    return result;
}

// Resolves both ends and makes the checks that move and copy share, before either changes
// anything. The caller must hold _mutex before the call and keep it while it uses the pointers in
// `transfer`, and may use them only when no error came back.
DavError ServerModel::prepareTransfer(
    const QString &user, const QString &from, const QString &to, const WriteOptions &options, Transfer *transfer) const
{
    QStringList src;
    if (!splitPath(from, &src) || !splitPath(to, &transfer->destination))
        return davError(400, "BadRequest", QStringLiteral("Invalid path"));
    transfer->account = account(user);
    transfer->node = find(transfer->account, src);
    if (!transfer->node)
        return davError(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(from));
    if (src.isEmpty() || transfer->destination.isEmpty())
        return davError(403, "Forbidden", QStringLiteral("The root folder cannot be moved or copied"));
    if (src == transfer->destination)
        return davError(403, "Forbidden", QStringLiteral("Source and destination are the same"));
    DavError parentError;
    transfer->parent = findParent(transfer->account, transfer->destination, &parentError);
    if (!transfer->parent)
        return parentError;
    // Moving "docs" to "docs/sub" finds docs itself as the new parent, so it is caught here just
    // like a target further down. Without this the subtree would hang on itself and be cut off
    // from the root.
    if (transfer->node->isAncestorOf(transfer->parent))
        return davError(409, "Conflict", QStringLiteral("A folder cannot be moved or copied into itself"));
    transfer->existing = find(transfer->account, transfer->destination);
    // Replacing a folder that holds the source would destroy the source with it.
    if (transfer->existing && transfer->existing->isAncestorOf(transfer->node))
        return davError(409, "Conflict", QStringLiteral("The destination contains the source"));
    if (transfer->existing && !options.overwrite)
        return davError(412, "PreconditionFailed",
            QStringLiteral("The destination node already exists, and the overwrite header is set to false"));
    return {};
}

WriteResult ServerModel::move(const QString &user, const QString &from, const QString &to, const WriteOptions &options)
{
    WriteResult result;
    QMutexLocker locker(&_mutex);
    Transfer t;
    if ((result.error = prepareTransfer(user, from, to, options, &t)))
        return result;
    auto &[a, node, parent, existing, dst] = t;
    WriteOptions sourceOptions = options;
    sourceOptions.ifMatch.reset();
    // The tagged resource of "If" may be the source or the destination.
    if (lockTokenStale(node, options) && lockTokenStale(existing, options)) {
        result.error = staleTokenError();
        return result;
    }
    if (lockBlocks(node, sourceOptions) || lockBlocks(existing, options)) {
        result.error = DavError { 423, QByteArrayLiteral("Corvath\\DAV\\Exception\\FileLocked"),
            QStringLiteral("The file is locked") };
        return result;
    }
    if (!options.requester.isEmpty()) {
        // A new name in the same folder needs N on the item. Another folder needs V on the item
        // and also K or C on the new parent, depending on whether a folder or a file arrives. An
        // item that gets replaced needs D.
        const bool rename = node->parent == parent;
        const QChar needed = rename ? QLatin1Char('N') : QLatin1Char('V');
        if (!node->permissions.contains(needed)
            || (!rename && !parent->permissions.contains(node->isDir ? QLatin1Char('K') : QLatin1Char('C')))
            || (existing && !existing->permissions.contains(QLatin1Char('D')))) {
            result.error = davError(403, "Forbidden", QStringLiteral("No permission to move %1").arg(from));
            return result;
        }
        // If-Match speaks of the destination here, not of the source, so it fails when nothing
        // exists there.
        if (options.ifMatch
            && (!existing || (unquote(*options.ifMatch) != "*" && unquote(*options.ifMatch) != existing->etag))) {
            result.error = davError(412, "PreconditionFailed",
                QStringLiteral("An If-Match header was specified, but none of the specified ETags matched."));
            return result;
        }
    }
    // Noted while the item still hangs in its old place, since path() follows the parents it has
    // at that moment.
    noteRemoval(a, node->path());
    // The replaced item is destroyed and does not go to the trash. The source survives this,
    // because prepareTransfer has refused a destination that contains it.
    if (existing) {
        noteRemoval(a, existing->path());
        addSize(existing->parent, -existing->treeSize);
        touch(existing->parent);
        existing->parent->children.erase(existing->name);
        result.created = false;
    } else {
        result.created = true;
    }
    Node *oldParent = node->parent;
    // The owning pointer is taken out first; erasing the entry with the node still in it would
    // destroy the node and its subtree.
    auto owned = std::move(oldParent->children[node->name]);
    oldParent->children.erase(node->name);
    addSize(oldParent, -node->treeSize);
    touch(oldParent);
    node->name = dst.last();
    node->parent = parent;
    parent->children.emplace(node->name, std::move(owned));
    addSize(parent, node->treeSize);
    const QByteArray keptEtag = node->etag; // a move keeps the item's own ETag
    // The folders on the old side got new ETags above; this call renews those on the new side, and
    // the item's own ETag is put back right after.
    touch(node);
    node->etag = keptEtag;
    // Noted with its subtree, since everything below the item has a new path too.
    noteChange(node, true);
    treeChanged(user);
    describe(node, &result);
    return result;
}

void ServerModel::describe(const Node *node, WriteResult *result) const
{
    result->etag = node->etag;
    result->fileId = node->fileId;
    result->ocId = infoOf(node).ocId;
    result->permissions = node->permissions;
}

// Copies the subtree with new file ids and ETags. The shared, encrypted and mount flags and the
// lock are left out, so the copy of a locked file is not locked. The top node still has the old
// name, which copy() changes before linking it in.
std::unique_ptr<ServerModel::Node> ServerModel::cloneNode(const Node *node, Node *parent)
{
    auto copy = std::make_unique<Node>();
    copy->name = node->name;
    copy->isDir = node->isDir;
    copy->parent = parent;
    copy->blob = node->blob;
    copy->treeSize = node->treeSize;
    copy->fileId = newFileId();
    copy->etag = newEtag();
    copy->mtime = node->mtime;
    copy->permissions = node->permissions;
    copy->checksums = node->checksums;
    copy->deadProps = node->deadProps;
    for (const auto &child : node->children)
        copy->children.emplace(child.first, cloneNode(child.second.get(), copy.get()));
    return copy;
}

WriteResult ServerModel::copy(const QString &user, const QString &from, const QString &to, const WriteOptions &options)
{
    WriteResult result;
    QMutexLocker locker(&_mutex);
    Transfer t;
    if ((result.error = prepareTransfer(user, from, to, options, &t)))
        return result;
    auto &[a, node, parent, existing, dst] = t;
    if ((result.error = checkWrite(existing, parent, node->isDir, options)))
        return result;
    // The size of the replaced item is taken off first: with 900 used, copying 300 bytes over 100
    // is checked as 1100.
    if (!options.requester.isEmpty() && a->quota >= 0
        && a->root->treeSize + node->treeSize - (existing ? existing->treeSize : 0) > a->quota) {
        result.error = davError(507, "InsufficientStorage", QStringLiteral("Insufficient space to copy %1").arg(from));
        return result;
    }
    if (existing) {
        noteRemoval(a, existing->path());
        addSize(parent, -existing->treeSize);
        parent->children.erase(existing->name);
    }
    auto copied = cloneNode(node, parent);
    copied->name = dst.last();
    // Kept because `copied` is empty once the node has moved into its parent's map.
    Node *raw = copied.get();
    parent->children.emplace(raw->name, std::move(copied));
    addSize(parent, raw->treeSize);
    // Noted with its subtree, as the items below the copy are new as well.
    noteChange(raw, true);
    touch(raw);
    result.created = !existing;
    treeChanged(user);
    describe(raw, &result);
    return result;
}

// Takes the item out of the tree with everything below it. The checks run in the order existence,
// root, If-Match, lock token, lock and permission, and the first that fails gives the status.
WriteResult ServerModel::remove(const QString &user, const QString &path, const WriteOptions &options)
{
    WriteResult result;
    QStringList segments;
    if (!splitPath(path, &segments)) {
        result.error = davError(400, "BadRequest", QStringLiteral("Invalid path"));
        return result;
    }
    QMutexLocker locker(&_mutex);
    Account *a = account(user);
    Node *node = find(a, segments);
    if (!node) {
        result.error = davError(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(path));
        return result;
    }
    if (segments.isEmpty()) {
        result.error = davError(403, "Forbidden", QStringLiteral("The root folder cannot be deleted"));
        return result;
    }
    if (options.ifMatch && unquote(*options.ifMatch) != "*" && unquote(*options.ifMatch) != node->etag) {
        result.error = davError(412, "PreconditionFailed",
            QStringLiteral("An If-Match header was specified, but none of the specified ETags matched."));
        return result;
    }
    if (lockTokenStale(node, options)) {
        result.error = staleTokenError();
        return result;
    }
    if (lockBlocks(node, options)) {
        result.error = DavError { 423, QByteArrayLiteral("Corvath\\DAV\\Exception\\FileLocked"),
            QStringLiteral("\"%1\" is locked").arg(path) };
        return result;
    }
    if (!options.requester.isEmpty() && !node->permissions.contains(QLatin1Char('D'))) {
        result.error = davError(403, "Forbidden", QStringLiteral("No permission to delete %1").arg(path));
        return result;
    }
    Node *parent = node->parent;
    // Saved for the answer now, since with skipTrash the node is destroyed when this method
    // returns.
    result.fileId = node->fileId;
    noteRemoval(a, node->path());
    auto owned = std::move(parent->children[node->name]);
    parent->children.erase(node->name);
    addSize(parent, -owned->treeSize);
    touch(parent);
    if (!options.skipTrash) {
        // Makes the item the top of a tree of its own. With the old pointer kept, path() and
        // accountOf would go on climbing into a folder that may itself be deleted later.
        owned->parent = nullptr;
        a->trash.emplace_back(path, std::move(owned));
    }
    treeChanged(user);
    return result;
}

// Empties the tree, the trash and the unfinished uploads. The root node stays, and with it its
// file id; passwords and quota stay too.
void ServerModel::clearAccount(const QString &user)
{
    QMutexLocker locker(&_mutex);
    Account *a = account(user);
    if (!a)
        return;
    a->root->children.clear();
    a->root->treeSize = 0;
    noteChange(a->root.get(), true);
    touch(a->root.get());
    a->trash.clear();
    a->uploads.clear();
    a->legacyUploads.clear();
    treeChanged(user);
}

QStringList ServerModel::trash(const QString &user) const
{
    QMutexLocker locker(&_mutex);
    QStringList out;
    if (const Account *a = account(user))
        for (const auto &entry : a->trash)
            out.append(entry.first);
    return out;
}

bool ServerModel::setPermissions(const QString &user, const QString &path, const QString &letters)
{
    return editNode(user, path, [&](Node *node) {
        node->permissions = letters;
        touch(node);
        return true;
    });
}

bool ServerModel::setFlags(const QString &user, const QString &path, std::optional<bool> shared,
    std::optional<bool> encrypted, std::optional<bool> mountRoot)
{
    return editNode(user, path, [&](Node *node) {
        node->shared = shared.value_or(node->shared);
        node->encrypted = encrypted.value_or(node->encrypted);
        node->mountRoot = mountRoot.value_or(node->mountRoot);
        touch(node);
        return true;
    });
}

bool ServerModel::setChecksums(const QString &user, const QString &path, const QByteArray &checksums)
{
    return editNode(user, path, [&](Node *node) {
        node->checksums = checksums;
        return !node->isDir;
    });
}

bool ServerModel::setMtime(const QString &user, const QString &path, qint64 mtime)
{
    return editNode(user, path, [&](Node *node) {
        node->mtime = mtime;
        touch(node);
        return true;
    });
}

bool ServerModel::setDeadProperty(const QString &user, const QString &path, const QString &name, const QString &value)
{
    return editNode(user, path, [&](Node *node) {
        // A null string removes the property, while an empty string that is not null is stored as
        // a value.
        if (value.isNull())
            node->deadProps.remove(name);
        else
            node->deadProps.insert(name, value);
        return true;
    });
}

bool ServerModel::setLock(const QString &user, const QString &path, const LockInfo &lock)
{
    // The caller may leave out the time and the token: a time of 0 or less becomes now and an
    // empty token becomes a new UUID. Unlike setPermissions or setMtime, this does not renew the
    // ETag.
    return editNode(user, path, [&](Node *node) {
        node->lock = lock;
        if (lock.locked && node->lock.time <= 0)
            node->lock.time = QDateTime::currentSecsSinceEpoch();
        if (lock.locked && node->lock.token.isEmpty())
            node->lock.token = QUuid::createUuid().toString(QUuid::WithoutBraces);
        return true;
    });
}

// Takes a lock, or renews it when the same user already holds one of the same type: the token
// stays and the time starts again. Any other active lock gives 423. `current` is filled on success
// and with the 412 and 423 answers, but not with 400 or 404.
DavError ServerModel::lock(const QString &user, const QString &path, int ownerType,
    const std::optional<QByteArray> &ifMatch, FileInfo *current)
{
    QStringList segments;
    if (!splitPath(path, &segments))
        return davError(400, "BadRequest", QStringLiteral("Invalid path"));
    QMutexLocker locker(&_mutex);
    Account *a = account(user);
    Node *node = find(a, segments);
    if (!node)
        return davError(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(path));
    if (ifMatch && unquote(*ifMatch) != node->etag) {
        *current = infoOf(node);
        return davError(412, "PreconditionFailed",
            QStringLiteral("An If-Match header was specified, but none of the specified ETags matched."));
    }
    if (lockActive(node->lock) && !(node->lock.owner == user && node->lock.ownerType == ownerType)) {
        *current = infoOf(node);
        return DavError { 423, QByteArrayLiteral("Corvath\\DAV\\Exception\\FileLocked"),
            QStringLiteral("\"%1\" is locked").arg(path) };
    }
    // An expired lock is replaced as a whole, new token included, so a client that still has the
    // old token cannot go on using it.
    if (!lockActive(node->lock)) {
        node->lock = LockInfo();
        node->lock.locked = true;
        node->lock.ownerType = ownerType;
        node->lock.owner = user;
        node->lock.ownerDisplayName = a->displayName;
        node->lock.editor = ownerType == LockInfo::AppLock ? QStringLiteral("files") : QString();
        node->lock.token = QUuid::createUuid().toString(QUuid::WithoutBraces);
        node->lock.timeout = 1800;
    }
    node->lock.time = QDateTime::currentSecsSinceEpoch();
    noteChange(node);
    treeChanged(user);
    *current = infoOf(node);
    return {};
}

// Releases an active lock that belongs to the user, whatever its type. With no active lock the
// answer is 412, and the data of an expired one is cleared on the way. `current` is left alone
// only with 400 and 404.
DavError ServerModel::unlock(const QString &user, const QString &path, FileInfo *current)
{
    QStringList segments;
    if (!splitPath(path, &segments))
        return davError(400, "BadRequest", QStringLiteral("Invalid path"));
    QMutexLocker locker(&_mutex);
    Node *node = find(account(user), segments);
    if (!node)
        return davError(404, "NotFound", QStringLiteral("File with name %1 could not be located").arg(path));
    if (!lockActive(node->lock)) {
        node->lock = LockInfo();
        *current = infoOf(node);
        return davError(412, "PreconditionFailed", QStringLiteral("File is not locked"));
    }
    if (node->lock.owner != user) {
        *current = infoOf(node);
        return DavError { 423, QByteArrayLiteral("Corvath\\DAV\\Exception\\FileLocked"),
            QStringLiteral("\"%1\" is locked by another user").arg(path) };
    }
    node->lock = LockInfo();
    noteChange(node);
    treeChanged(user);
    *current = infoOf(node);
    return {};
}

// Runs with _mutex held, and so do the listeners. A listener that calls a method taking the mutex
// would wait for itself forever, so it should only pass the news on. The count is raised first, so
// that the number of this change is settled before anyone hears of it.
void ServerModel::changed()
{
    ++_changeCount;
    t_lastChange = _changeCount;
    if (_changeListener)
        _changeListener();
}

// For changes inside one user's tree. addUser, setQuota and restoreTree call changed() directly
// and so do not reach this listener.
void ServerModel::treeChanged(const QString &user)
{
    changed();
    if (_treeChangeListener)
        _treeChangeListener(user);
}

void ServerModel::setTreeChangeListener(std::function<void(const QString &user)> listener)
{
    QMutexLocker locker(&_mutex);
    _treeChangeListener = std::move(listener);
}

void ServerModel::setChangeListener(std::function<void()> listener)
{
    QMutexLocker locker(&_mutex);
    _changeListener = std::move(listener);
}

quint64 ServerModel::changeCount() const
{
    QMutexLocker locker(&_mutex);
    return _changeCount;
}

quint64 ServerModel::lastChangeOnThisThread()
{
    return t_lastChange;
}

// Nodes do not know their account, so this climbs to the top and looks for the account with that
// root.
ServerModel::Account *ServerModel::accountOf(const Node *node) const
{
    while (node->parent)
        node = node->parent;
    for (const auto &entry : _accounts)
        if (entry.second->root.get() == node)
            return entry.second.get();
    return nullptr; // a node in the trash
}

// Collects paths for takeChanges while tracking is on. A note with `subtree` set stays that way: a
// later note for the node alone does not narrow it.
void ServerModel::noteChange(const Node *node, bool subtree)
{
    if (!_trackingChanges)
        return;
    if (const Account *a = accountOf(node)) {
        bool &whole = _changedPaths[a][node->path()];
        whole = whole || subtree;
    }
}

// Takes a path and not a node, since the item is about to leave it. If something new stands there
// by the time of takeChanges, that is written out whole.
void ServerModel::noteRemoval(Account *account, const QString &path)
{
    if (_trackingChanges)
        _changedPaths[account][path] = true;
}

// The size is left out, since buildTree works it out from the contents. The lock goes in as it is,
// expired or not.
StoredNode ServerModel::storedNode(const Node *node)
{
    StoredNode stored;
    stored.path = node->path();
    stored.isDirectory = node->isDir;
    stored.fileId = node->fileId;
    stored.etag = node->etag;
    stored.mtime = node->mtime;
    stored.permissions = node->permissions;
    stored.checksums = node->checksums;
    stored.shared = node->shared;
    stored.encrypted = node->encrypted;
    stored.mountRoot = node->mountRoot;
    stored.lock = node->lock;
    stored.deadProperties = node->deadProps;
    stored.blob = node->isDir ? BlobPtr() : node->blob;
    return stored;
}

// Writes a folder before its contents, the order buildTree insists on.
void ServerModel::storeNodes(const Node *node, QList<StoredNode> *out)
{
    out->append(storedNode(node));
    for (const auto &child : node->children)
        storeNodes(child.second.get(), out);
}

StoredTree ServerModel::storedTree() const
{
    QMutexLocker locker(&_mutex);
    return storedTreeLocked();
}

StoredTree ServerModel::storedTreeLocked() const
{
    StoredTree tree;
    tree.etagPrefix = _etagPrefix;
    tree.etagCounter = _etagCounter;
    tree.fileIdCounter = _fileIdCounter;
    tree.changeCount = _changeCount;
    // Starts with the restored trees of users who have not been added yet, so that saving again
    // does not lose them. Added accounts are then filled in from their live trees.
    tree.accounts = _unclaimedTrees;
    for (const auto &[user, account] : _accounts) {
        StoredAccount &stored = tree.accounts[user];
        stored = StoredAccount();
        stored.quota = account->quota;
        storeNodes(account->root.get(), &stored.nodes);
    }
    return tree;
}

// Takes the snapshot and starts the tracking under one lock, so that a change is either in the
// snapshot or noted for takeChanges and cannot fall between the two.
StoredTree ServerModel::storedTreeAndTrackChanges()
{
    QMutexLocker locker(&_mutex);
    _trackingChanges = true;
    _changedPaths.clear();
    return storedTreeLocked();
}

void ServerModel::stopTrackingChanges()
{
    QMutexLocker locker(&_mutex);
    _trackingChanges = false;
    _changedPaths.clear();
}

// Hands out what was noted since the last call or since tracking began, then forgets it. Items are
// read as they are now, so ten writes to one file give a single record with the latest state.
TreeChanges ServerModel::takeChanges()
{
    QMutexLocker locker(&_mutex);
    TreeChanges changes;
    changes.etagPrefix = _etagPrefix;
    changes.etagCounter = _etagCounter;
    changes.fileIdCounter = _fileIdCounter;
    changes.changeCount = _changeCount;
    for (const auto &[user, account] : _accounts) {
        const auto noted = _changedPaths.find(account.get());
        if (noted == _changedPaths.end())
            continue;
        TreeChanges::Account &out = changes.accounts[user];
        out.quota = account->quota;
        // Paths sort before what lies below them: a subtree written whole covers the notes
        // below it.
        std::optional<QString> covering;
        for (const auto &[path, subtree] : noted->second) {
            if (covering && (covering->isEmpty() || path == *covering || path.startsWith(*covering + QLatin1Char('/'))))
                continue;
            const Node *node = nodeAt(user, path);
            // A change to an item that still exists gives just its own record. Otherwise the path
            // goes into `dropped`, and whatever stands there now follows with its subtree in
            // `nodes`. Renaming a.txt to b.txt thus drops both paths and writes b.txt.
            if (!subtree && node) {
                out.nodes.append(storedNode(node));
                continue;
            }
            out.dropped.append(path);
            covering = path;
            if (node)
                storeNodes(node, &out.nodes);
        }
    }
    _changedPaths.clear();
    return changes;
}

// Builds a tree from a flat list that has to start with the root folder and name a folder before
// its contents. A broken list gives null, with the reason in `error` unless that is null.
std::unique_ptr<ServerModel::Node> ServerModel::buildTree(const StoredAccount &stored, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return std::unique_ptr<Node>();
    };
    if (stored.nodes.isEmpty() || !stored.nodes.first().path.isEmpty() || !stored.nodes.first().isDirectory)
        return fail(QStringLiteral("the tree does not start with its root folder"));
    auto root = std::make_unique<Node>();
    for (const StoredNode &entry : stored.nodes) {
        QStringList segments;
        if (!splitPath(entry.path, &segments))
            return fail(QStringLiteral("invalid path %1").arg(entry.path));
        // The first entry fills in the root made above. An empty path further down the list is
        // refused.
        Node *node = root.get();
        if (!segments.isEmpty()) {
            Node *parent = root.get();
            for (const QString &segment : segments.mid(0, segments.size() - 1)) {
                const auto it = parent->children.find(segment);
                if (it == parent->children.end() || !it->second->isDir)
                    return fail(QStringLiteral("%1 comes before its folder").arg(entry.path));
                parent = it->second.get();
            }
            if (parent->children.count(segments.last()))
                return fail(QStringLiteral("%1 is there twice").arg(entry.path));
            auto child = std::make_unique<Node>();
            child->name = segments.last();
            child->parent = parent;
            node = child.get();
            parent->children.emplace(child->name, std::move(child));
        } else if (&entry != &stored.nodes.first()) {
            return fail(QStringLiteral("the root folder is there twice"));
        }
        node->isDir = entry.isDirectory;
        if (!node->isDir && !entry.blob)
            return fail(QStringLiteral("the file %1 has no content").arg(entry.path));
        node->blob = node->isDir ? BlobPtr() : entry.blob;
        node->fileId = entry.fileId;
        node->etag = entry.etag;
        node->mtime = entry.mtime;
        node->permissions = entry.permissions;
        node->checksums = entry.checksums;
        node->shared = entry.shared;
        node->encrypted = entry.encrypted;
        node->mountRoot = entry.mountRoot;
        node->lock = entry.lock;
        node->deadProps = entry.deadProperties;
        // Adds the file's size to itself and to the folders above it, which are all in place by
        // now because of the order of the list.
        if (!node->isDir)
            for (Node *n = node; n; n = n->parent)
                n->treeSize += node->blob->size();
    }
    return root;
}

// Builds all trees before it touches the model, so one broken account makes the call fail and
// leaves everything as it was.
bool ServerModel::restoreTree(const StoredTree &tree, QString *error)
{
    QMutexLocker locker(&_mutex);
    std::map<QString, std::unique_ptr<Node>> roots;
    for (const auto &[user, stored] : tree.accounts) {
        QString why;
        auto root = buildTree(stored, &why);
        if (!root) {
            *error = QStringLiteral("account %1: %2").arg(user, why);
            return false;
        }
        roots.emplace(user, std::move(root));
    }
    // A user who has been added gets the tree at once and loses trash and open uploads. The others
    // wait in _unclaimedTrees until addUser asks for them, which builds the tree a second time
    // from the stored records.
    for (auto &[user, root] : roots) {
        const StoredAccount &stored = tree.accounts.at(user);
        if (Account *a = account(user)) {
            a->root = std::move(root);
            a->quota = stored.quota;
            a->trash.clear();
            a->uploads.clear();
            a->legacyUploads.clear();
        } else {
            _unclaimedTrees[user] = stored;
        }
    }
    _etagPrefix = tree.etagPrefix;
    // The counters only move up. New ETag counts and file ids thus lie above those of the restored
    // tree and those handed out before the restore.
    _etagCounter = std::max(_etagCounter, tree.etagCounter);
    _fileIdCounter = std::max(_fileIdCounter, tree.fileIdCounter);
    changed();
    return true;
}

DavError ServerModel::createUpload(const QString &user, const QString &id)
{
    QMutexLocker locker(&_mutex);
    Account *a = account(user);
    if (!a)
        return davError(404, "NotFound", QStringLiteral("No such user"));
    if (a->uploads.count(id))
        return davError(405, "MethodNotAllowed", QStringLiteral("The resource you tried to create already exists"));
    a->uploads[id].mtime = QDateTime::currentSecsSinceEpoch();
    return {};
}

// Needs an upload made by createUpload, else the answer is 409. Chunks may come in any order, and
// sending a name again replaces the earlier chunk.
DavError ServerModel::putChunk(const QString &user, const QString &id, const QString &name, const BlobPtr &blob)
{
    QMutexLocker locker(&_mutex);
    Account *a = account(user);
    auto it = a ? a->uploads.find(id) : decltype(a->uploads.end())();
    if (!a || it == a->uploads.end())
        return davError(409, "Conflict", QStringLiteral("Upload folder %1 does not exist").arg(id));
    it->second.chunks[name] = blob;
    return {};
}

// An empty chunk name removes the whole upload, any other name just that chunk.
DavError ServerModel::removeUpload(const QString &user, const QString &id, const QString &chunk)
{
    QMutexLocker locker(&_mutex);
    Account *a = account(user);
    auto it = a ? a->uploads.find(id) : decltype(a->uploads.end())();
    if (!a || it == a->uploads.end())
        return davError(404, "NotFound", QStringLiteral("Upload folder %1 does not exist").arg(id));
    if (chunk.isEmpty()) {
        a->uploads.erase(it);
        return {};
    }
    if (!it->second.chunks.erase(chunk))
        return davError(404, "NotFound", QStringLiteral("Chunk %1 does not exist").arg(chunk));
    return {};
}

bool ServerModel::uploadExists(const QString &user, const QString &id) const
{
    QMutexLocker locker(&_mutex);
    const Account *a = account(user);
    return a && a->uploads.count(id);
}

QList<QPair<QString, qint64>> ServerModel::uploadChunks(const QString &user, const QString &id) const
{
    QMutexLocker locker(&_mutex);
    QList<QPair<QString, qint64>> out;
    const Account *a = account(user);
    if (!a || !a->uploads.count(id))
        return out;
    for (const auto &chunk : a->uploads.at(id).chunks)
        out.append({ chunk.first, chunk.second->size() });
    return out;
}

QStringList ServerModel::uploads(const QString &user) const
{
    QMutexLocker locker(&_mutex);
    QStringList out;
    if (const Account *a = account(user))
        for (const auto &upload : a->uploads)
            out.append(upload.first);
    return out;
}

// Hands out the chunks in order and marks the upload as being assembled, so the caller can join
// them without holding the mutex. Each success has to be followed by endUploadAssembly; without
// it, the next call for the same upload would wait forever.
DavError ServerModel::takeUploadChunks(const QString &user, const QString &id, QList<BlobPtr> *chunks)
{
    QMutexLocker locker(&_mutex);
    Account *a = account(user);
    // Looks the upload up again at every use. The wait below releases the mutex, and an iterator
    // kept across it would dangle if another thread erased the upload meanwhile.
    auto upload = [&]() { return a ? a->uploads.find(id) : decltype(a->uploads.end())(); };
    // A second request for the same upload waits for the first. If that one succeeded, the upload
    // is gone and the answer is 404; if it failed, this one gets the chunks.
    while (a && upload() != a->uploads.end() && upload()->second.assembling)
        _assemblyEnded.wait(&_mutex);
    // An account is never removed while the server runs, so `a` still holds after the wait.
    if (!a || upload() == a->uploads.end())
        return davError(404, "NotFound", QStringLiteral("Upload folder %1 does not exist").arg(id));
    // The map sorts names as text, which puts "10" before "2", so the chunks are sorted again by
    // number. A name that is not a number gives 400.
    std::vector<std::pair<qint64, BlobPtr>> numbered;
    for (const auto &chunk : a->uploads.at(id).chunks) {
        bool ok = false;
        const qint64 number = chunk.first.toLongLong(&ok);
        if (!ok)
            return davError(400, "BadRequest", QStringLiteral("Chunk name %1 is not a number").arg(chunk.first));
        numbered.emplace_back(number, chunk.second);
    }
    std::sort(numbered.begin(), numbered.end(), [](const auto &l, const auto &r) { return l.first < r.first; });
    chunks->clear();
    for (const auto &entry : numbered)
        chunks->append(entry.second);
    // Set last, so that the error returns above leave the upload free for another try.
    upload()->second.assembling = true;
    return {};
}

// After a success the upload and its chunks are removed. After a failure the chunks stay, and the
// client can try again without sending them anew.
void ServerModel::endUploadAssembly(const QString &user, const QString &id, bool assembled)
{
    QMutexLocker locker(&_mutex);
    if (Account *a = account(user)) {
        auto it = a->uploads.find(id);
        if (it != a->uploads.end()) {
            if (assembled)
                a->uploads.erase(it);
            else
                it->second.assembling = false;
        }
    }
    // Wakes the waiters of all uploads, as they share one condition; each looks at its own upload
    // again and goes back to waiting if that is still busy.
    _assemblyEnded.wakeAll();
}

// Gathers the chunks of one transfer; `complete` stays empty until the last missing one is in.
// With a total of 3, the indexes 2, 0, 1 give nothing twice and then the blobs in the order 0, 1,
// 2. An index sent again replaces its chunk and is not counted twice.
DavError ServerModel::addLegacyChunk(const QString &user, const QString &target, const QString &transferId, int total,
    int index, const BlobPtr &blob, QList<BlobPtr> *complete)
{
    QMutexLocker locker(&_mutex);
    Account *a = account(user);
    if (!a)
        return davError(404, "NotFound", QStringLiteral("No such user"));
    if (total <= 0 || index < 0 || index >= total)
        return davError(400, "BadRequest", QStringLiteral("Invalid chunk index %1 of %2").arg(index).arg(total));
    // The line break keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
    // share one key.
    const QString key = target + QLatin1Char('\n') + transferId;
    auto &upload = a->legacyUploads[key];
    if (upload.total != 0 && upload.total != total)
        upload.chunks.clear(); // a new attempt with another chunk count starts over
    upload.total = total;
    upload.chunks[index] = blob;
    complete->clear();
    if (int(upload.chunks.size()) < total)
        return {};
    for (const auto &chunk : upload.chunks)
        complete->append(chunk.second);
    // The finished transfer is forgotten, so a later chunk with the same key starts a new one.
    a->legacyUploads.erase(key);
    return {};
}

} // namespace TLN::TestServer
