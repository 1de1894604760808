#include "treestore.h"

#include "servermodel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcStore, "corvath.testserver.store", QtInfoMsg)

namespace TLN::TestServer {

namespace {
constexpr int StateFormat = 1;
const QString StateName = QStringLiteral("state.json");
const QString ContentFolder = QStringLiteral("files");
// Long enough that a burst of requests (a whole sync run's uploads) costs a few writes, short
// enough that a test stopping the server right after finds everything written anyway (close()).
constexpr auto WriteDelay = std::chrono::milliseconds(100);
// A write of a large tree takes long and holds the model while it copies it: the next one waits
// this many times as long as the last took, so that writing keeps to a small share of the time
// however large the tree grows.
constexpr int WriteCostFactor = 8;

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
    if (!load(error))
        return false;
    _model.setChangeListener([this] {
        const std::lock_guard<std::mutex> lock(_mutex);
        _pending = true;
        _wake.notify_one();
    });
    _stopping = false;
    _writer = std::thread([this] { run(); });
    return true;
}

void TreeStore::close()
{
    if (!_writer.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    _writer.join();
    _model.setChangeListener({});
    save();
}

void TreeStore::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    std::chrono::steady_clock::duration delay = WriteDelay;
    for (;;) {
        _wake.wait(lock, [this] { return _pending || _stopping; });
        if (_stopping)
            return;
        _wake.wait_for(lock, delay, [this] { return _stopping; });
        _pending = false;
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        save();
        const auto took = std::chrono::steady_clock::now() - started;
        delay = std::max<std::chrono::steady_clock::duration>(WriteDelay, took * WriteCostFactor);
        lock.lock();
    }
}

bool TreeStore::load(QString *error)
{
    QFile file(stateFile());
    if (!file.exists()) {
        collectGarbage({}, true);
        _savedChanges = _model.changeCount();
        return true;
    }
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("Cannot read the kept tree %1: %2").arg(stateFile(), why);
        return false;
    };
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject())
        return fail(parseError.errorString());
    const QJsonObject state = document.object();
    if (state.value(QLatin1String("format")).toInt() != StateFormat)
        return fail(QStringLiteral("unknown format %1").arg(state.value(QLatin1String("format")).toInt()));

    StoredTree tree;
    tree.etagPrefix = quint32(state.value(QLatin1String("etagPrefix")).toDouble());
    tree.etagCounter = quint64(state.value(QLatin1String("etagCounter")).toDouble());
    tree.fileIdCounter = qint64(state.value(QLatin1String("fileIdCounter")).toDouble());
    std::map<QString, BlobPtr> blobs;
    const QJsonObject accounts = state.value(QLatin1String("accounts")).toObject();
    for (auto it = accounts.constBegin(); it != accounts.constEnd(); ++it) {
        const QJsonObject account = it.value().toObject();
        StoredAccount &stored = tree.accounts[it.key()];
        stored.quota = qint64(account.value(QLatin1String("quota")).toDouble(ServerModel::UnlimitedQuota));
        for (const QJsonValue &value : account.value(QLatin1String("nodes")).toArray()) {
            const QJsonObject json = value.toObject();
            StoredNode node = nodeFromJson(json);
            if (!node.isDirectory) {
                const QString name = json.value(QLatin1String("content")).toString();
                const qint64 size = qint64(json.value(QLatin1String("size")).toDouble());
                const QFileInfo content(contentPath(name));
                if (name.isEmpty() || name.contains(QLatin1Char('/')) || !content.isFile() || content.size() != size)
                    return fail(QStringLiteral("the content of %1 (%2) is missing or not %3 bytes long")
                                    .arg(node.path, content.filePath())
                                    .arg(size));
                BlobPtr &blob = blobs[name];
                if (!blob)
                    blob = Blob::fromStoredFile(content.filePath(), size);
                node.blob = blob;
            }
            stored.nodes.append(node);
        }
    }
    QString why;
    if (!_model.restoreTree(tree, &why))
        return fail(why);
    _committed.clear();
    for (const auto &[name, blob] : blobs) {
        _nameOfBlob[blob.get()] = name;
        _blobOfName[name] = blob;
        _committed.insert(name);
    }
    _savedChanges = _model.changeCount();
    collectGarbage(_committed, true);
    qCInfo(lcStore) << "restored" << accounts.size() << "accounts from" << stateFile();
    return true;
}

bool TreeStore::save()
{
    const StoredTree tree = _model.storedTree();
    if (tree.changeCount == _savedChanges)
        return true;
    QSet<QString> referenced;
    QJsonObject accounts;
    for (const auto &[user, stored] : tree.accounts) {
        QJsonArray nodes;
        for (const StoredNode &node : stored.nodes) {
            QJsonObject json = nodeToJson(node);
            if (!node.isDirectory) {
                const QString name = contentName(node.blob);
                if (name.isEmpty())
                    return false;
                referenced.insert(name);
                json.insert(QStringLiteral("content"), name);
                json.insert(QStringLiteral("size"), double(node.blob->size()));
            }
            nodes.append(json);
        }
        accounts.insert(user,
            QJsonObject { { QStringLiteral("quota"), double(stored.quota) }, { QStringLiteral("nodes"), nodes } });
    }
    const QJsonObject state { { QStringLiteral("format"), StateFormat },
        { QStringLiteral("etagPrefix"), double(tree.etagPrefix) },
        { QStringLiteral("etagCounter"), double(tree.etagCounter) },
        { QStringLiteral("fileIdCounter"), double(tree.fileIdCounter) }, { QStringLiteral("accounts"), accounts } };

    QSaveFile file(stateFile());
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(state).toJson(QJsonDocument::Compact)) < 0
        || !file.commit()) {
        qCWarning(lcStore) << "Could not write" << stateFile() << file.errorString();
        return false;
    }
    _savedChanges = tree.changeCount;
    _committed = referenced;
    collectGarbage(referenced, false);
    return true;
}

QString TreeStore::contentName(const BlobPtr &blob)
{
    const auto known = _nameOfBlob.find(blob.get());
    if (known != _nameOfBlob.end()) {
        const auto entry = _blobOfName.find(known->second);
        if (entry != _blobOfName.end() && entry->second.lock() == blob)
            return known->second;
    }
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!writeContent(blob, contentPath(name)))
        return {};
    _nameOfBlob[blob.get()] = name;
    _blobOfName[name] = blob;
    return name;
}

bool TreeStore::writeContent(const BlobPtr &blob, const QString &path)
{
    // A spooled upload is already a file of this folder's file system: a second name costs nothing.
    if (blob->isFile() && blob->fileOffset() == 0
        && ::link(QFile::encodeName(blob->filePath()).constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        qCWarning(lcStore) << "Could not create" << path << file.errorString();
        return false;
    }
    QByteArray buffer(qMin<qint64>(blob->size(), 1024 * 1024), Qt::Uninitialized);
    for (qint64 offset = 0; offset < blob->size();) {
        const qint64 n = blob->read(offset, buffer.data(), buffer.size());
        if (n <= 0 || file.write(buffer.constData(), n) != n) {
            qCWarning(lcStore) << "Could not write" << path << file.errorString();
            file.remove();
            return false;
        }
        offset += n;
    }
    if (!file.flush()) {
        qCWarning(lcStore) << "Could not write" << path << file.errorString();
        file.remove();
        return false;
    }
    return true;
}

void TreeStore::collectGarbage(const QSet<QString> &referenced, bool scanFolder)
{
    // A content the state no longer names may still be read (a download in progress holds it):
    // it goes once nothing holds it.
    for (auto it = _blobOfName.begin(); it != _blobOfName.end();) {
        if (referenced.contains(it->first) || !it->second.expired()) {
            ++it;
            continue;
        }
        if (::unlink(QFile::encodeName(contentPath(it->first)).constData()) != 0 && errno != ENOENT)
            qCWarning(lcStore) << "Could not remove" << contentPath(it->first) << std::strerror(errno);
        it = _blobOfName.erase(it);
    }
    for (auto it = _nameOfBlob.begin(); it != _nameOfBlob.end();) {
        const auto entry = _blobOfName.find(it->second);
        if (entry == _blobOfName.end() || entry->second.expired())
            it = _nameOfBlob.erase(it);
        else
            ++it;
    }
    if (!scanFolder)
        return;
    // What an earlier server left that no state names: contents of a write that never committed.
    const QStringList onDisk = QDir(_folder + QLatin1Char('/') + ContentFolder).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : onDisk) {
        if (!referenced.contains(name) && !_blobOfName.count(name))
            QFile::remove(contentPath(name));
    }
}

} // namespace TLN::TestServer
