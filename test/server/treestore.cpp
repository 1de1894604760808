#include "treestore.h"

#include "servermodel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcStore, "corvath.testserver.store", QtInfoMsg)

namespace TLN::TestServer {

namespace {
constexpr int StateFormat = 1;
const QString StateName = QStringLiteral("state.json");
const QString JournalName = QStringLiteral("state.journal");
const QString ContentFolder = QStringLiteral("files");
// The journal is folded into the state once it is as large as the state, and not below this:
// writing the whole state then costs about as much as the lines written since, however large the
// tree grows.
constexpr qint64 MinJournalBytes = 16 * 1024 * 1024;

QJsonObject lockToJson(const LockInfo &lock)
{
    return QJsonObject { { QStringLiteral("ownerType"), lock.ownerType }, { QStringLiteral("owner"), lock.owner },
        { QStringLiteral("ownerDisplayName"), lock.ownerDisplayName }, { QStringLiteral("editor"), lock.editor },
        { QStringLiteral("token"), lock.token }, { QStringLiteral("time"), double(lock.time) },
        { QStringLiteral("timeout"), double(lock.timeout) } };
}

LockInfo lockFromJson(const QJsonObject &json)
{
    LockInfo lock;
    lock.locked = true;
    lock.ownerType = json.value(QLatin1String("ownerType")).toInt();
    lock.owner = json.value(QLatin1String("owner")).toString();
    lock.ownerDisplayName = json.value(QLatin1String("ownerDisplayName")).toString();
    lock.editor = json.value(QLatin1String("editor")).toString();
    lock.token = json.value(QLatin1String("token")).toString();
    lock.time = qint64(json.value(QLatin1String("time")).toDouble());
    lock.timeout = qint64(json.value(QLatin1String("timeout")).toDouble());
    return lock;
}

QJsonObject nodeToJson(const StoredNode &node)
{
    QJsonObject json { { QStringLiteral("path"), node.path }, { QStringLiteral("fileId"), double(node.fileId) },
        { QStringLiteral("etag"), QString::fromLatin1(node.etag) }, { QStringLiteral("mtime"), double(node.mtime) },
        { QStringLiteral("permissions"), node.permissions },
        { QStringLiteral("checksums"), QString::fromLatin1(node.checksums) } };
    if (node.isDirectory)
        json.insert(QStringLiteral("folder"), true);
    if (node.shared)
        json.insert(QStringLiteral("shared"), true);
    if (node.encrypted)
        json.insert(QStringLiteral("encrypted"), true);
    if (node.mountRoot)
        json.insert(QStringLiteral("mountRoot"), true);
    if (node.lock.locked)
        json.insert(QStringLiteral("lock"), lockToJson(node.lock));
    if (!node.deadProperties.isEmpty()) {
        QJsonObject properties;
        for (auto it = node.deadProperties.cbegin(); it != node.deadProperties.cend(); ++it)
            properties.insert(it.key(), it.value());
        json.insert(QStringLiteral("properties"), properties);
    }
    return json;
}

StoredNode nodeFromJson(const QJsonObject &json)
{
    StoredNode node;
    node.path = json.value(QLatin1String("path")).toString();
    node.isDirectory = json.value(QLatin1String("folder")).toBool();
    node.fileId = qint64(json.value(QLatin1String("fileId")).toDouble());
    node.etag = json.value(QLatin1String("etag")).toString().toLatin1();
    node.mtime = qint64(json.value(QLatin1String("mtime")).toDouble());
    node.permissions = json.value(QLatin1String("permissions")).toString();
    node.checksums = json.value(QLatin1String("checksums")).toString().toLatin1();
    node.shared = json.value(QLatin1String("shared")).toBool();
    node.encrypted = json.value(QLatin1String("encrypted")).toBool();
    node.mountRoot = json.value(QLatin1String("mountRoot")).toBool();
    if (json.contains(QLatin1String("lock")))
        node.lock = lockFromJson(json.value(QLatin1String("lock")).toObject());
    const QJsonObject properties = json.value(QLatin1String("properties")).toObject();
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it)
        node.deadProperties.insert(it.key(), it.value().toString());
    return node;
}

/// The key of a path of an account in the record of what the written state refers to; a path's
/// keys and those below it sort together.
QString contentKey(const QString &user, const QString &path)
{
    return user + QLatin1Char('\n') + path;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

/// Per account, its nodes by path while a state and its journal are read.
struct LoadedTrees
{
    std::map<QString, std::map<QString, StoredNode>> nodes;
    std::map<QString, qint64> quotas;
    std::map<QString, BlobPtr> blobs; ///< by content name
    /// Per account and path, the content name and size its last line gave a file.
    std::map<QString, std::map<QString, std::pair<QString, qint64>>> contents;
};
} // namespace

TreeStore::TreeStore(ServerModel &model, const QString &folder)
    : _model(model)
    , _folder(QDir(folder).absolutePath())
{ }

TreeStore::~TreeStore()
{
    close();
}

QString TreeStore::stateFile() const
{
    return _folder + QLatin1Char('/') + StateName;
}

QString TreeStore::journalFile() const
{
    return _folder + QLatin1Char('/') + JournalName;
}

QString TreeStore::contentPath(const QString &name) const
{
    return _folder + QLatin1Char('/') + ContentFolder + QLatin1Char('/') + name;
}

bool TreeStore::open(QString *error)
{
    if (!QDir().mkpath(_folder + QLatin1Char('/') + ContentFolder)) {
        *error = QStringLiteral("Cannot create %1").arg(_folder + QLatin1Char('/') + ContentFolder);
        return false;
    }
    if (!load(error) || !openJournal(error))
        return false;
    // The state starts anew from what was read, so that the journal holds only this run's lines.
    quint64 kept = 0;
    if (!compact(&kept, error))
        return false;
    removeLeftovers();
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _kept = kept;
        _failedUpTo = 0;
        _failure.clear();
        _stopping = false;
        _closed = false;
        _pending = false;
    }
    _model.setChangeListener([this] {
        const std::lock_guard<std::mutex> lock(_mutex);
        _pending = true;
        _changed.notify_all();
    });
    _writer = std::thread([this] { run(); });
    return true;
}

bool TreeStore::openJournal(QString *error)
{
    _journalFd = ::open(QFile::encodeName(journalFile()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (_journalFd < 0) {
        *error = QStringLiteral("Cannot open %1: %2").arg(journalFile(), systemError());
        return false;
    }
    _journalBytes = ::lseek(_journalFd, 0, SEEK_END);
    return true;
}

void TreeStore::close()
{
    if (!_writer.joinable())
        return;
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _stopping = true;
        _changed.notify_all();
        _changed.wait(lock, [this] { return !_writing; });
    }
    _writer.join();
    _model.setChangeListener({});
    quint64 covered = 0;
    QString error;
    const bool written = compact(&covered, &error);
    if (!written)
        qCWarning(lcStore) << error;
    _model.stopTrackingChanges();
    ::close(_journalFd);
    _journalFd = -1;
    const std::lock_guard<std::mutex> lock(_mutex);
    if (written)
        _kept = std::max(_kept, covered);
    _closed = true;
    _changed.notify_all();
}

bool TreeStore::waitUntilKept(quint64 changeCount, QString *error)
{
    std::unique_lock<std::mutex> lock(_mutex);
    while (_kept < changeCount && _failedUpTo < changeCount && !_closed) {
        // The request writes itself when no write is under way: handing the write to another
        // thread and back would cost two thread switches per request.
        if (_writing || _stopping)
            _changed.wait(lock);
        else
            writeLocked(lock);
    }
    if (_kept >= changeCount)
        return true;
    *error = _failure.isEmpty() ? QStringLiteral("The server stopped before it kept the change") : _failure;
    return false;
}

void TreeStore::writeLocked(std::unique_lock<std::mutex> &lock)
{
    _writing = true;
    _pending = false;
    lock.unlock();
    // Everything changed meanwhile goes in this one write: requests that arrive together wait for
    // the same write.
    quint64 covered = 0;
    QString error;
    const bool written = _compactNext ? compact(&covered, &error) : writeChanges(&covered, &error);
    if (!written)
        qCWarning(lcStore) << error;
    lock.lock();
    _writing = false;
    if (written) {
        _kept = std::max(_kept, covered);
    } else {
        _failedUpTo = std::max(_failedUpTo, covered);
        _failure = error;
    }
    _changed.notify_all();
}

void TreeStore::run()
{
    // Writes the changes no request waits for (those of the test's own calls), shortly after
    // they happen; a request that changed something writes before this thread does.
    constexpr auto Grace = std::chrono::milliseconds(5);
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _changed.wait(lock, [this] { return (_pending && !_writing) || _stopping; });
        if (_stopping)
            return;
        if (_changed.wait_for(lock, Grace, [this] { return !_pending || _stopping; }))
            continue;
        if (!_writing)
            writeLocked(lock);
    }
}

bool TreeStore::writeChanges(quint64 *covered, QString *error)
{
    const TreeChanges changes = _model.takeChanges();
    *covered = changes.changeCount;
    if (changes.accounts.empty())
        return true;
    std::map<const Blob *, QString> names;
    QJsonObject accounts;
    for (const auto &[user, account] : changes.accounts) {
        QJsonArray nodes;
        for (const StoredNode &node : account.nodes) {
            QJsonObject json = nodeToJson(node);
            if (!node.isDirectory) {
                const QString name = contentName(node.blob, error);
                if (name.isEmpty()) {
                    // What was taken is lost to the next line: the whole state goes next time.
                    _compactNext = true;
                    return false;
                }
                names[node.blob.get()] = name;
                json.insert(QStringLiteral("content"), name);
                json.insert(QStringLiteral("size"), double(node.blob->size()));
            }
            nodes.append(json);
        }
        accounts.insert(user,
            QJsonObject { { QStringLiteral("quota"), double(account.quota) },
                { QStringLiteral("dropped"), QJsonArray::fromStringList(account.dropped) },
                { QStringLiteral("nodes"), nodes } });
    }
    const QJsonObject line { { QStringLiteral("seq"), double(_sequence + 1) },
        { QStringLiteral("etagPrefix"), double(changes.etagPrefix) },
        { QStringLiteral("etagCounter"), double(changes.etagCounter) },
        { QStringLiteral("fileIdCounter"), double(changes.fileIdCounter) }, { QStringLiteral("accounts"), accounts } };
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    if (!writeAll(_journalFd, bytes)) {
        *error = QStringLiteral("Could not write %1: %2").arg(journalFile(), systemError());
        // A part of a line would hide the lines after it.
        if (::ftruncate(_journalFd, _journalBytes) != 0)
            qCWarning(lcStore) << "Could not cut" << journalFile() << "back:" << systemError();
        _compactNext = true;
        return false;
    }
    ++_sequence;
    _journalBytes += bytes.size();
    noteWritten(changes, names);
    collectGarbage();
    if (_journalBytes > std::max(MinJournalBytes, _stateBytes)) {
        // What this line holds is kept already; a failure here only retries the state.
        quint64 compacted = 0;
        QString why;
        if (compact(&compacted, &why))
            *covered = compacted;
        else
            qCWarning(lcStore) << why;
    }
    return true;
}

bool TreeStore::compact(quint64 *covered, QString *error)
{
    _compactNext = true;
    const StoredTree tree = _model.storedTreeAndTrackChanges();
    *covered = tree.changeCount;
    std::map<QString, QString> contentAt;
    QJsonObject accounts;
    for (const auto &[user, stored] : tree.accounts) {
        QJsonArray nodes;
        for (const StoredNode &node : stored.nodes) {
            QJsonObject json = nodeToJson(node);
            if (!node.isDirectory) {
                const QString name = contentName(node.blob, error);
                if (name.isEmpty())
                    return false;
                contentAt.emplace(contentKey(user, node.path), name);
                json.insert(QStringLiteral("content"), name);
                json.insert(QStringLiteral("size"), double(node.blob->size()));
            }
            nodes.append(json);
        }
        accounts.insert(user,
            QJsonObject { { QStringLiteral("quota"), double(stored.quota) }, { QStringLiteral("nodes"), nodes } });
    }
    const QJsonObject state { { QStringLiteral("format"), StateFormat },
        { QStringLiteral("sequence"), double(_sequence + 1) },
        { QStringLiteral("etagPrefix"), double(tree.etagPrefix) },
        { QStringLiteral("etagCounter"), double(tree.etagCounter) },
        { QStringLiteral("fileIdCounter"), double(tree.fileIdCounter) }, { QStringLiteral("accounts"), accounts } };
    const QByteArray bytes = QJsonDocument(state).toJson(QJsonDocument::Compact);
    QSaveFile file(stateFile());
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) < 0 || !file.commit()) {
        *error = QStringLiteral("Could not write %1: %2").arg(stateFile(), file.errorString());
        return false;
    }
    // The journal's lines are older than the state now; a start that finds them skips them.
    ++_sequence;
    _stateBytes = bytes.size();
    if (_journalFd >= 0 && ::ftruncate(_journalFd, 0) == 0)
        _journalBytes = 0;
    _compactNext = false;
    _contentAt = std::move(contentAt);
    _references.clear();
    for (const auto &entry : _contentAt)
        ++_references[entry.second];
    _unreferenced.clear();
    for (const auto &entry : _blobOfName)
        if (!_references.contains(entry.first))
            _unreferenced.insert(entry.first);
    collectGarbage();
    return true;
}

void TreeStore::noteWritten(const TreeChanges &changes, const std::map<const Blob *, QString> &names)
{
    for (const auto &[user, account] : changes.accounts) {
        for (const QString &path : account.dropped) {
            // The path and everything below it: keys from "path/" up to "path0" ('0' follows '/').
            const QString key = contentKey(user, path);
            forget(key);
            const QString from = path.isEmpty() ? key : QString(key + QLatin1Char('/'));
            const QString to = path.isEmpty() ? QString(user + QChar(u'\n' + 1)) : QString(key + QLatin1Char('0'));
            auto it = _contentAt.lower_bound(from);
            while (it != _contentAt.end() && it->first < to) {
                const QString content = it->second;
                it = _contentAt.erase(it);
                if (--_references[content] <= 0) {
                    _references.remove(content);
                    _unreferenced.insert(content);
                }
            }
        }
        for (const StoredNode &node : account.nodes) {
            const QString key = contentKey(user, node.path);
            if (node.isDirectory)
                forget(key);
            else
                refer(key, names.at(node.blob.get()));
        }
    }
}

void TreeStore::refer(const QString &key, const QString &content)
{
    QString &slot = _contentAt[key];
    if (slot == content)
        return;
    if (!slot.isEmpty() && --_references[slot] <= 0) {
        _references.remove(slot);
        _unreferenced.insert(slot);
    }
    slot = content;
    ++_references[content];
    _unreferenced.remove(content);
}

void TreeStore::forget(const QString &key)
{
    const auto it = _contentAt.find(key);
    if (it == _contentAt.end())
        return;
    const QString content = it->second;
    _contentAt.erase(it);
    if (--_references[content] <= 0) {
        _references.remove(content);
        _unreferenced.insert(content);
    }
}

bool TreeStore::load(QString *error)
{
    const auto fail = [&](const QString &file, const QString &why) {
        *error = QStringLiteral("Cannot read the kept tree %1: %2").arg(file, why);
        return false;
    };
    LoadedTrees trees;
    StoredTree tree;
    // A file node's content is looked for once every line is read: an older line may name
    // content that a later line replaced and that was removed since.
    const auto addNode = [&](const QString &user, const QJsonObject &json) {
        StoredNode node = nodeFromJson(json);
        const QString path = node.path;
        if (node.isDirectory)
            trees.contents[user].erase(path);
        else
            trees.contents[user][path] = { json.value(QLatin1String("content")).toString(),
                qint64(json.value(QLatin1String("size")).toDouble()) };
        trees.nodes[user][path] = std::move(node);
    };
    // The content a file node names, which must be in the folder with the size the node names.
    const auto attachContent = [&](const QString &user, StoredNode &node, QString *why) {
        const auto &[name, size] = trees.contents[user][node.path];
        const QFileInfo content(contentPath(name));
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || !content.isFile() || content.size() != size) {
            *why = QStringLiteral("the content of %1 (%2) is missing or not %3 bytes long")
                       .arg(node.path, content.filePath())
                       .arg(size);
            return false;
        }
        BlobPtr &blob = trees.blobs[name];
        if (!blob)
            blob = Blob::fromStoredFile(content.filePath(), size);
        node.blob = blob;
        return true;
    };
    const auto takeCounters = [&](const QJsonObject &json) {
        tree.etagPrefix = quint32(json.value(QLatin1String("etagPrefix")).toDouble());
        tree.etagCounter = std::max(tree.etagCounter, quint64(json.value(QLatin1String("etagCounter")).toDouble()));
        tree.fileIdCounter
            = std::max(tree.fileIdCounter, qint64(json.value(QLatin1String("fileIdCounter")).toDouble()));
    };

    QFile file(stateFile());
    const bool haveState = file.exists();
    quint64 stateSequence = 0;
    if (haveState) {
        if (!file.open(QIODevice::ReadOnly))
            return fail(stateFile(), file.errorString());
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
        if (!document.isObject())
            return fail(stateFile(), parseError.errorString());
        const QJsonObject state = document.object();
        if (state.value(QLatin1String("format")).toInt() != StateFormat)
            return fail(
                stateFile(), QStringLiteral("unknown format %1").arg(state.value(QLatin1String("format")).toInt()));
        stateSequence = quint64(state.value(QLatin1String("sequence")).toDouble());
        takeCounters(state);
        const QJsonObject accounts = state.value(QLatin1String("accounts")).toObject();
        for (auto it = accounts.constBegin(); it != accounts.constEnd(); ++it) {
            const QJsonObject account = it.value().toObject();
            trees.quotas[it.key()]
                = qint64(account.value(QLatin1String("quota")).toDouble(ServerModel::UnlimitedQuota));
            trees.nodes[it.key()];
            for (const QJsonValue &value : account.value(QLatin1String("nodes")).toArray())
                addNode(it.key(), value.toObject());
        }
    }
    _sequence = stateSequence;

    // The lines written after the state, in order; a line cut short by the end of a killed
    // server was never answered and is left out, with anything after it.
    QFile journal(journalFile());
    int applied = 0;
    if (journal.exists()) {
        if (!journal.open(QIODevice::ReadOnly))
            return fail(journalFile(), journal.errorString());
        const QByteArray data = journal.readAll();
        for (qsizetype from = 0; from < data.size();) {
            const qsizetype end = data.indexOf('\n', from);
            const QJsonDocument document
                = end < 0 ? QJsonDocument() : QJsonDocument::fromJson(data.mid(from, end - from));
            if (!document.isObject()) {
                qCWarning(lcStore) << "left out" << data.size() - from << "bytes of an unfinished write at the end of"
                                   << journalFile();
                break;
            }
            from = end + 1;
            const QJsonObject line = document.object();
            const quint64 sequence = quint64(line.value(QLatin1String("seq")).toDouble());
            if (sequence <= _sequence)
                continue; // in the state already
            _sequence = sequence;
            takeCounters(line);
            const QJsonObject accounts = line.value(QLatin1String("accounts")).toObject();
            for (auto it = accounts.constBegin(); it != accounts.constEnd(); ++it) {
                const QJsonObject account = it.value().toObject();
                trees.quotas[it.key()]
                    = qint64(account.value(QLatin1String("quota")).toDouble(ServerModel::UnlimitedQuota));
                std::map<QString, StoredNode> &nodes = trees.nodes[it.key()];
                for (const QJsonValue &dropped : account.value(QLatin1String("dropped")).toArray()) {
                    const QString path = dropped.toString();
                    if (path.isEmpty()) {
                        nodes.clear();
                        continue;
                    }
                    nodes.erase(path);
                    nodes.erase(nodes.lower_bound(path + QLatin1Char('/')), nodes.lower_bound(path + QLatin1Char('0')));
                }
                for (const QJsonValue &value : account.value(QLatin1String("nodes")).toArray())
                    addNode(it.key(), value.toObject());
            }
            ++applied;
        }
    }
    if (!haveState && applied == 0) {
        _stateBytes = 0;
        return true;
    }

    // Paths sort before what they hold, as the model wants its nodes.
    for (auto &[user, nodes] : trees.nodes) {
        if (nodes.empty())
            continue;
        StoredAccount &account = tree.accounts[user];
        const auto quota = trees.quotas.find(user);
        account.quota = quota == trees.quotas.end() ? ServerModel::UnlimitedQuota : quota->second;
        for (auto &entry : nodes) {
            QString why;
            if (!entry.second.isDirectory && !attachContent(user, entry.second, &why))
                return fail(applied > 0 ? journalFile() : stateFile(), why);
            account.nodes.append(std::move(entry.second));
        }
    }
    QString why;
    if (!_model.restoreTree(tree, &why))
        return fail(stateFile(), why);
    for (const auto &[name, blob] : trees.blobs) {
        _nameOfBlob[blob.get()] = name;
        _blobOfName[name] = Content { blob, blob.get() };
    }
    qCInfo(lcStore) << "restored" << tree.accounts.size() << "accounts from" << stateFile() << "and" << applied
                    << "later changes";
    return true;
}

QString TreeStore::contentName(const BlobPtr &blob, QString *error)
{
    const auto known = _nameOfBlob.find(blob.get());
    if (known != _nameOfBlob.end()) {
        const auto entry = _blobOfName.find(known->second);
        if (entry != _blobOfName.end() && entry->second.blob.lock() == blob)
            return known->second;
    }
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!writeContent(blob, contentPath(name), error))
        return {};
    _nameOfBlob[blob.get()] = name;
    _blobOfName[name] = Content { blob, blob.get() };
    return name;
}

bool TreeStore::writeContent(const BlobPtr &blob, const QString &path, QString *error)
{
    // A spooled upload is already a file of this folder's file system: a second name costs nothing.
    if (blob->isFile() && blob->fileOffset() == 0
        && ::link(QFile::encodeName(blob->filePath()).constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    // Not named by any line until it is complete: a write cut short is removed at the next start.
    QFile file(path);
    const auto fail = [&] {
        *error = QStringLiteral("Could not write %1: %2").arg(path, file.errorString());
        file.remove();
        return false;
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return fail();
    QByteArray buffer(qMin<qint64>(blob->size(), 1024 * 1024), Qt::Uninitialized);
    for (qint64 offset = 0; offset < blob->size();) {
        const qint64 n = blob->read(offset, buffer.data(), buffer.size());
        if (n <= 0 || file.write(buffer.constData(), n) != n)
            return fail();
        offset += n;
    }
    if (!file.flush())
        return fail();
    return true;
}

void TreeStore::collectGarbage()
{
    // A content the state no longer names may still be read (a download in progress holds it):
    // it goes once nothing holds it.
    for (auto it = _unreferenced.begin(); it != _unreferenced.end();) {
        const auto entry = _blobOfName.find(*it);
        if (_references.contains(*it) || entry == _blobOfName.end()) {
            it = _unreferenced.erase(it);
            continue;
        }
        if (!entry->second.blob.expired()) {
            ++it;
            continue;
        }
        if (::unlink(QFile::encodeName(contentPath(*it)).constData()) != 0 && errno != ENOENT)
            qCWarning(lcStore) << "Could not remove" << contentPath(*it) << systemError();
        const auto named = _nameOfBlob.find(entry->second.raw);
        if (named != _nameOfBlob.end() && named->second == *it)
            _nameOfBlob.erase(named);
        _blobOfName.erase(entry);
        it = _unreferenced.erase(it);
    }
}

void TreeStore::removeLeftovers()
{
    // Contents of a write that no line came to name.
    const QStringList onDisk = QDir(_folder + QLatin1Char('/') + ContentFolder).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : onDisk) {
        if (!_blobOfName.count(name))
            QFile::remove(contentPath(name));
    }
    // Request bodies a killed server had spooled: they belong to a process that is gone.
    static const QRegularExpression spooled(QStringLiteral("^blob-(\\d+)-\\d+$"));
    const QStringList names = QDir(_folder).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        const auto m = spooled.match(name);
        if (!m.hasMatch())
            continue;
        const pid_t pid = pid_t(m.captured(1).toLongLong());
        if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
            QFile::remove(_folder + QLatin1Char('/') + name);
    }
}

} // namespace TLN::TestServer
