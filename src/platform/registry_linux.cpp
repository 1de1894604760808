/*
 * Keeps each registry root as one JSON file and works on it as a tree of nodes in memory. Look-ups
 * go through loadStore, which hands out a copy of the parsed tree, and then findNode. Changes go
 * through modifyStore, which holds a lock file while it loads the tree, runs the caller's lambda
 * on it and saves it again. Names are folded for look-up, while the spelling they were created
 * with is what gets saved and listed. The parse cache is the state that calls share within a
 * process, and it is guarded by a mutex.
 */
#include "registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <map>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcRegistry, "corvath.platform.registry", QtInfoMsg)

namespace TLN::Platform {

namespace {

// Written into each saved store and demanded by loadStore, which reports a store with another
// number as Corrupt. Raising it therefore makes existing files unreadable unless loadStore also
// learns to take the old number.
constexpr int storeFormatVersion = 1;
constexpr int lockTimeoutMs = 10000;

struct StoredValue
{
    // The spelling from the first write. It is empty for the default value, whose map key is empty
    // as well.
    QString name;
    RegistryValue value;
};

// Children and values are keyed by their case-folded name, which also gives the
// case-insensitive enumeration order.
struct Node
{
    // The spelling from creation, which is what gets saved. It stays empty for the root, and
    // createNode takes an empty name as the sign of a node it has just inserted.
    QString name;
    std::map<QString, Node> children;
    std::map<QString, StoredValue> values;
};

// Every map look-up, insertion and erasure must go through this, or names that differ only in case
// would become separate entries: "Software" and "SOFTWARE" both give "software".
QString fold(const QString &name)
{
    return name.toCaseFolded();
}

RegistryError makeError(RegistryError::Code code, const QString &message)
{
    return { code, message };
}

// --- serialisation -------------------------------------------------------------------

QJsonValue valueToJson(const RegistryValue &value)
{
    QJsonObject o;
    // The number of the type decides how valueFromJson reads "data". A DWord of 5 becomes type 4
    // with the number 5, a QWord of 5 becomes type 11 with the text "5".
    o[QStringLiteral("type")] = static_cast<qint64>(value.type);
    switch (value.type) {
    case RegistryValueType::String:
    case RegistryValueType::ExpandString:
        o[QStringLiteral("data")] = value.data.toString();
        break;
    case RegistryValueType::MultiString:
        o[QStringLiteral("data")] = QJsonArray::fromStringList(value.data.toStringList());
        break;
    case RegistryValueType::DWord:
        o[QStringLiteral("data")] = static_cast<qint64>(value.data.value<quint32>());
        break;
    case RegistryValueType::QWord:
        // Decimal text keeps all 64 bits; JSON numbers are doubles.
        o[QStringLiteral("data")] = QString::number(value.data.value<quint64>());
        break;
    case RegistryValueType::Binary:
    case RegistryValueType::None:
        o[QStringLiteral("data")] = QString::fromLatin1(value.data.toByteArray().toBase64());
        break;
    }
    return o;
}

// The inverse of valueToJson. It sets the type before the data has been checked, so `value` is to
// be used only when the result is true.
bool valueFromJson(const QJsonValue &json, RegistryValue &value)
{
    if (!json.isObject())
        return false;
    const QJsonObject o = json.toObject();
    const QJsonValue data = o.value(QStringLiteral("data"));
    // A missing or non-integer type turns into -1, which matches no enumerator and so ends at the
    // final return.
    const auto type = static_cast<RegistryValueType>(o.value(QStringLiteral("type")).toInteger(-1));
    value.type = type;
    switch (type) {
    case RegistryValueType::String:
    case RegistryValueType::ExpandString:
        if (!data.isString())
            return false;
        value.data = data.toString();
        return true;
    case RegistryValueType::MultiString: {
        if (!data.isArray())
            return false;
        QStringList list;
        // An element that is not a string is kept as an empty string, so the list keeps its
        // length.
        for (const QJsonValue &v : data.toArray())
            list.append(v.toString());
        value.data = list;
        return true;
    }
    case RegistryValueType::DWord: {
        // The default of -1 lets missing, fractional and non-numeric data fail the same range test
        // as negative numbers. 4294967295 still passes, 4294967296 does not.
        const qint64 n = data.toInteger(-1);
        if (n < 0 || n > 0xFFFFFFFFLL)
            return false;
        value.data = QVariant::fromValue(static_cast<quint32>(n));
        return true;
    }
    case RegistryValueType::QWord: {
        bool ok = false;
        const quint64 n = data.toString().toULongLong(&ok);
        if (!ok)
            return false;
        value.data = QVariant::fromValue(n);
        return true;
    }
    case RegistryValueType::Binary:
    case RegistryValueType::None:
        if (!data.isString())
            return false;
        value.data = QByteArray::fromBase64(data.toString().toLatin1());
        return true;
    }
    // Reached for type numbers that the enum does not list. One such value makes the whole load
    // fail, so that a later save cannot silently drop it.
    return false;
}

QJsonObject nodeToJson(const Node &node)
{
    QJsonObject keys;
    // The object uses the created spelling. The folded names are not stored, since nodeFromJson
    // computes them again.
    for (const auto &[folded, child] : node.children)
        keys[child.name] = nodeToJson(child);
    QJsonObject values;
    for (const auto &[folded, stored] : node.values)
        values[stored.name] = valueToJson(stored.value);
    QJsonObject o;
    // Empty groups are left out, so a key without sub-keys and values is saved as {}. Reading it
    // back works because an absent group is taken as an empty object.
    if (!keys.isEmpty())
        o[QStringLiteral("keys")] = keys;
    if (!values.isEmpty())
        o[QStringLiteral("values")] = values;
    return o;
}

// `depth` is 0 for the root, so 512 levels of keys below it are accepted and the 513th makes the
// load fail.
bool nodeFromJson(const QJsonObject &o, Node &node, int depth)
{
    // Real key trees are shallow; a deeper one is damaged or hostile.
    if (depth > 512)
        return false;
    const QJsonObject keys = o.value(QStringLiteral("keys")).toObject();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        // splitKeyPath never yields an empty part or one with a backslash, so a key of such a name
        // could not be reached by any path.
        if (it.key().isEmpty() || it.key().contains(QLatin1Char('\\')) || !it.value().isObject())
            return false;
        Node child;
        child.name = it.key();
        if (!nodeFromJson(it.value().toObject(), child, depth + 1))
            return false;
        // std::move is only a cast here; the child is emptied by the assignment, after its name
        // has been folded. Two names that differ only in case share one slot, and the one visited
        // later replaces the other.
        node.children[fold(child.name)] = std::move(child);
    }
    const QJsonObject values = o.value(QStringLiteral("values")).toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
        StoredValue stored;
        // Unlike key names, value names are not checked: the empty one is the default value, and a
        // backslash has no meaning in them.
        stored.name = it.key();
        if (!valueFromJson(it.value(), stored.value))
            return false;
        node.values[fold(stored.name)] = std::move(stored);
    }
    return true;
}

// --- loading and saving --------------------------------------------------------------

// Parsed stores by path, reused while the file's bytes are unchanged: reading a small file
// is cheap, parsing it on every settings look-up is not.
struct Cache
{
    QMutex mutex;
    // Maps a store path to the raw bytes last parsed and the tree they gave.
    std::map<QString, std::pair<QByteArray, Node>> entries;
};

Cache &cache()
{
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive at once.
    static Cache c;
    return c;
}

// The caller gets its own copy of the tree and may change it freely without touching the cache.
RegistryResult<Node> loadStore(const QString &path)
{
    if (!QFileInfo::exists(path)) {
        // A missing store is an empty one; a store we may not even look at is not.
        if (::access(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), X_OK) != 0 && errno == EACCES)
            return makeError(
                RegistryError::AccessDenied, QStringLiteral("Cannot access the registry store %1").arg(path));
        return Node {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const auto code
            = file.error() == QFileDevice::PermissionsError ? RegistryError::AccessDenied : RegistryError::IoError;
        return makeError(code, QStringLiteral("Cannot read the registry store %1: %2").arg(path, file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    // readAll returns whatever it got before a failure. Without this check a cut read would be
    // parsed and reported as a damaged store.
    if (file.error() != QFileDevice::NoError) {
        return makeError(RegistryError::IoError,
            QStringLiteral("Cannot read the registry store %1: %2").arg(path, file.errorString()));
    }
    // A file of no bytes or only white space counts as an empty store, not as a damaged one.
    if (bytes.trimmed().isEmpty())
        return Node {};
    {
        QMutexLocker lock(&cache().mutex);
        auto it = cache().entries.find(path);
        // Comparing the full contents notices a change by another process even when size and time
        // stamp are the same. The tree is copied while the mutex is held, as another thread may
        // replace the entry.
        if (it != cache().entries.end() && it->second.first == bytes)
            return it->second.second;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    Node root;
    // An absent format number reads as 0 and is refused like any other mismatch. An absent "root"
    // reads as an empty object and gives an empty tree.
    if (doc.isNull() || !doc.isObject() || doc.object().value(QStringLiteral("format")).toInt() != storeFormatVersion
        || !nodeFromJson(doc.object().value(QStringLiteral("root")).toObject(), root, 0)) {
        qCWarning(lcRegistry) << "The registry store" << path
                              << "is damaged and is left untouched:" << parseError.errorString();
        return makeError(RegistryError::Corrupt, QStringLiteral("The registry store %1 is damaged").arg(path));
    }
    {
        // The mutex is not held while parsing, so two threads may parse the same bytes; the later
        // one just overwrites the entry.
        QMutexLocker lock(&cache().mutex);
        cache().entries[path] = { bytes, root };
    }
    return root;
}

RegistryResult<void> saveStore(const QString &path, const Node &root)
{
    QJsonObject doc;
    doc[QStringLiteral("format")] = storeFormatVersion;
    doc[QStringLiteral("root")] = nodeToJson(root);
    // QSaveFile writes to a temporary file and puts it in place on commit. Readers take no lock,
    // so they rely on this to see either the old store or the new one, never half of it.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        const auto code
            = file.error() == QFileDevice::PermissionsError ? RegistryError::AccessDenied : RegistryError::IoError;
        return makeError(code, QStringLiteral("Cannot write the registry store %1: %2").arg(path, file.errorString()));
    }
    const QByteArray bytes = QJsonDocument(doc).toJson(QJsonDocument::Indented);
    // A short write skips the commit, and the old store then stays as it was. The cache needs no
    // update after a save, because the next load finds different bytes and parses them.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        return makeError(RegistryError::IoError,
            QStringLiteral("Cannot write the registry store %1: %2").arg(path, file.errorString()));
    }
    return {};
}

// Returns null as soon as one part is missing. No parts at all means the root, so an empty key
// path is always found.
const Node *findNode(const Node &root, const QStringList &parts)
{
    const Node *node = &root;
    for (const QString &part : parts) {
        auto it = node->children.find(fold(part));
        if (it == node->children.end())
            return nullptr;
        node = &it->second;
    }
    return node;
}

Node *findNode(Node &root, const QStringList &parts)
{
    // Casting const away is allowed because the tree came in as non-const; it saves a second copy
    // of the walk.
    return const_cast<Node *>(findNode(static_cast<const Node &>(root), parts));
}

Node &createNode(Node &root, const QStringList &parts)
{
    Node *node = &root;
    for (const QString &part : parts) {
        // operator[] inserts a missing child. The pointer to the node stays valid through this,
        // since std::map does not move its elements on insertion.
        Node &child = node->children[fold(part)];
        if (child.name.isEmpty())
            child.name = part;
        node = &child;
    }
    return *node;
}

// Used where keys may be created. Reading and deleting split the path without the length check.
// The limit applies to each part, counted in UTF-16 units, not to the whole path.
RegistryResult<QStringList> checkedParts(const QString &key)
{
    const QStringList parts = Registry::splitKeyPath(key);
    for (const QString &part : parts) {
        if (part.size() > 255)
            return makeError(RegistryError::InvalidArgument, QStringLiteral("Key name too long in %1").arg(key));
    }
    return parts;
}

// Runs `change` on the freshly loaded store under the store's lock file and writes the
// result when `change` reports a modification. Nothing is written when the store cannot
// be read, so a damaged store is never replaced by an empty one.
template<typename Change> RegistryResult<void> modifyStore(RegistryRoot root, Change change)
{
    const QString path = Registry::storePath(root);
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        // The folder's parent decides the error code: for "/etc/xdg/Brannock" it is whether
        // "/etc/xdg" can be written.
        return makeError(QFileInfo(QFileInfo(dir).absolutePath()).isWritable() ? RegistryError::IoError
                                                                               : RegistryError::AccessDenied,
            QStringLiteral("Cannot create the registry folder %1").arg(dir));
    }
    // The lock lives in a file of its own because a save replaces the store file itself. It is
    // released when `lock` goes out of scope, which is after the save.
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(lockTimeoutMs)) {
        const auto code
            = lock.error() == QLockFile::PermissionError ? RegistryError::AccessDenied : RegistryError::IoError;
        return makeError(code, QStringLiteral("Cannot lock the registry store %1").arg(path));
    }
    // Loading has to come after locking. A tree read earlier could lack a change that another
    // process saved in between, and saving it would undo that change.
    auto loaded = loadStore(path);
    if (!loaded)
        return loaded.error();
    Node store = *std::move(loaded);
    bool modified = false;
    // `change` works on a private copy, so when it returns an error its partial edits are simply
    // discarded.
    RegistryResult<void> result = change(store, modified);
    if (result && modified) {
        result = saveStore(path, store);
        if (!result)
            qCWarning(lcRegistry) << result.error().message;
    }
    return result;
}

// Tests whether the data converts, not whether it already has the right type: a DWord given as the
// text "42" passes, and normalised turns it into a number. Unset data is accepted for text and
// binary types and ends up empty.
bool valueFitsType(const RegistryValue &value)
{
    switch (value.type) {
    case RegistryValueType::String:
    case RegistryValueType::ExpandString:
        return value.data.canConvert<QString>() || !value.data.isValid();
    case RegistryValueType::MultiString:
        return value.data.canConvert<QStringList>();
    case RegistryValueType::DWord:
    case RegistryValueType::QWord: {
        bool ok = false;
        value.data.toULongLong(&ok);
        return ok;
    }
    case RegistryValueType::Binary:
    case RegistryValueType::None:
        return value.data.canConvert<QByteArray>() || !value.data.isValid();
    }
    return false;
}

// Gives the data the one QVariant type that belongs to its registry type, so that a value read
// back does not depend on what the writer passed. Expects a value that valueFitsType has accepted.
RegistryValue normalised(const RegistryValue &value)
{
    RegistryValue v { value.type, {} };
    switch (value.type) {
    case RegistryValueType::String:
    case RegistryValueType::ExpandString:
        v.data = value.data.toString();
        break;
    case RegistryValueType::MultiString:
        v.data = value.data.toStringList();
        break;
    case RegistryValueType::DWord:
        v.data = QVariant::fromValue(static_cast<quint32>(value.data.toULongLong()));
        break;
    case RegistryValueType::QWord:
        v.data = QVariant::fromValue(static_cast<quint64>(value.data.toULongLong()));
        break;
    case RegistryValueType::Binary:
    case RegistryValueType::None:
        v.data = value.data.toByteArray();
        break;
    }
    return v;
}

QString notFoundKey(const QString &key)
{
    return QStringLiteral("The registry key %1 does not exist").arg(key);
}

// Runs `read` on the node of `key` in a freshly loaded store.
template<typename T, typename Read> RegistryResult<T> readKey(RegistryRoot root, const QString &key, Read read)
{
    auto store = loadStore(Registry::storePath(root));
    if (!store)
        return store.error();
    const Node *node = findNode(*store, Registry::splitKeyPath(key));
    if (!node)
        return makeError(RegistryError::NotFound, notFoundKey(key));
    // The node belongs to the local store and dies with it, so `read` must return copies, not
    // references into the node.
    return read(*node);
}

} // namespace

QStringList Registry::splitKeyPath(const QString &key)
{
    return key.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

QString Registry::storePath(RegistryRoot root)
{
    const QString fileName = QStringLiteral("registry.json");
    if (root == RegistryRoot::LocalMachine) {
        QString dir = qEnvironmentVariable("TLN_MACHINE_REGISTRY_DIR");
        // An unset variable and one set to nothing both lead to the default folder.
        if (dir.isEmpty())
            dir = QStringLiteral("/etc/xdg/Brannock");
        return dir + QLatin1Char('/') + fileName;
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Brannock/")
        + fileName;
}

bool Registry::keyExists(RegistryRoot root, const QString &key)
{
    auto store = loadStore(storePath(root));
    if (!store) {
        // Other failures, such as a damaged store, are logged and count as "does not exist".
        qCWarning(lcRegistry) << store.error().message;
        // A key that may not be read still exists for the caller's purposes.
        return store.error().code == RegistryError::AccessDenied;
    }
    return findNode(*store, splitKeyPath(key)) != nullptr;
}

RegistryResult<void> Registry::createKey(RegistryRoot root, const QString &key)
{
    auto parts = checkedParts(key);
    if (!parts)
        return parts.error();
    return modifyStore(root, [&](Node &store, bool &modified) -> RegistryResult<void> {
        // An existing key leaves `modified` false, so the file is not rewritten. The same goes for
        // an empty path, which finds the root.
        if (!findNode(store, *parts)) {
            createNode(store, *parts);
            modified = true;
        }
        return {};
    });
}

RegistryResult<RegistryValue> Registry::readValue(RegistryRoot root, const QString &key, const QString &valueName)
{
    return readKey<RegistryValue>(root, key, [&](const Node &node) -> RegistryResult<RegistryValue> {
        auto it = node.values.find(fold(valueName));
        if (it == node.values.end()) {
            return makeError(RegistryError::NotFound,
                QStringLiteral("The registry value %1 of %2 does not exist").arg(valueName, key));
        }
        return it->second.value;
    });
}

RegistryResult<void> Registry::writeValue(
    RegistryRoot root, const QString &key, const QString &valueName, const RegistryValue &value)
{
    auto parts = checkedParts(key);
    if (!parts)
        return parts.error();
    // Checked before modifyStore, so a refused value neither takes the lock nor creates the key.
    if (!valueFitsType(value)) {
        return makeError(RegistryError::InvalidArgument,
            QStringLiteral("The value for %1 of %2 does not fit its type %3")
                .arg(valueName, key)
                .arg(quint32(value.type)));
    }
    const RegistryValue stored = normalised(value);
    return modifyStore(root, [&](Node &store, bool &modified) -> RegistryResult<void> {
        Node &node = createNode(store, *parts);
        StoredValue &slot = node.values[fold(valueName)];
        // A value that exists keeps its first spelling: writing "PATH" over "Path" changes the
        // data and leaves the name "Path".
        if (slot.name.isEmpty())
            slot.name = valueName;
        slot.value = stored;
        modified = true;
        return {};
    });
}

RegistryResult<void> Registry::deleteValue(RegistryRoot root, const QString &key, const QString &valueName)
{
    const QStringList parts = splitKeyPath(key);
    return modifyStore(root, [&](Node &store, bool &modified) -> RegistryResult<void> {
        Node *node = findNode(store, parts);
        if (!node)
            return makeError(RegistryError::NotFound, notFoundKey(key));
        if (node->values.erase(fold(valueName)) == 0)
            return makeError(RegistryError::NotFound,
                QStringLiteral("The registry value %1 of %2 does not exist").arg(valueName, key));
        modified = true;
        return {};
    });
}

RegistryResult<void> Registry::deleteKeyTree(RegistryRoot root, const QString &key)
{
    QStringList parts = splitKeyPath(key);
    if (parts.isEmpty())
        return makeError(RegistryError::InvalidArgument, QStringLiteral("The registry root cannot be deleted"));
    // The entry to erase sits in the parent's map, so the path is cut there: for
    // "Software\Vendor\App", "app" is erased from the children of Vendor. Nodes hold their
    // children by value, so the whole subtree goes with it.
    const QString last = parts.takeLast();
    return modifyStore(root, [&](Node &store, bool &modified) -> RegistryResult<void> {
        Node *parent = findNode(store, parts);
        if (!parent || parent->children.erase(fold(last)) == 0)
            return makeError(RegistryError::NotFound, notFoundKey(key));
        modified = true;
        return {};
    });
}

RegistryResult<QStringList> Registry::subKeys(RegistryRoot root, const QString &key)
{
    return readKey<QStringList>(root, key, [](const Node &node) {
        QStringList names;
        // The map is ordered by folded name, so the list needs no sorting.
        for (const auto &[folded, child] : node.children)
            names.append(child.name);
        return names;
    });
}

RegistryResult<QStringList> Registry::valueNames(RegistryRoot root, const QString &key)
{
    return readKey<QStringList>(root, key, [](const Node &node) {
        QStringList names;
        for (const auto &[folded, stored] : node.values)
            names.append(stored.name);
        return names;
    });
}

} // namespace TLN::Platform
