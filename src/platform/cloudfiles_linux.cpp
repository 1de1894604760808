/*
 * Emulates a cloud-files API on Linux: sync roots are recorded in the registry store, and
 * placeholders are sparse files with a stored state beside their real size and time. When a file
 * without content is opened, an OpenRequest runs on its own thread, finds the connected root,
 * raises FetchData at its provider, and judges the result by the blocks that execute() wrote
 * meanwhile. Connections and running transfers live in one process-wide state behind a mutex,
 * which is released before provider callbacks run. FilterLink joins this to a separate filter
 * process: it passes on roots, turns the filter's fetch messages into OpenRequests, and starts a
 * new filter if the old one stops. A root must be registered before it is connected, and a
 * provider must hand over its blocks before its FetchData callback returns.
 */
#include "cloudfiles.h"

#include "cloudfilterprobe.h"
#include "cloudfilterprotocol.h"
#include "errortext.h"
#include "fileattributes.h"
#include "openfiles.h"
#include "placeholderstate.h"
#include "registry.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QDeadlineTimer>
#include <QSet>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace TLN::Platform::CloudFiles {

namespace {

// The file time of Unix second 0, in units of 100 ns, so that 10000000 units make a second: Unix
// second 1 becomes 116444736010000000.
constexpr qint64 fileTimeOffset = 116444736000000000LL;
const QString syncRootsKey = QStringLiteral("Software\\Tolvane\\CloudFiles\\SyncRoots");

// Roots are compared as plain strings, so /a//b/ and /a/b must first become the same text. The
// cleaning is textual only: symbolic links are not resolved.
QString cleanPath(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

// One key per sync root, named from its path so that any path fits a key name.
QString syncRootKey(const QString &path)
{
    // The path is cleaned before it is hashed, so /a/b and /a/b/ lead to the same key. A hash
    // cannot be turned back into its path; the record under the key holds the path as well.
    const QByteArray hash = QCryptographicHash::hash(cleanPath(path).toUtf8(), QCryptographicHash::Sha1).toHex();
    return syncRootsKey + QLatin1Char('\\') + QString::fromLatin1(hash);
}

// The slash is added before the prefix test so that /data/cloud2 does not count as below
// /data/cloud. The root counts as below itself, and a root that ends in a slash gets no second
// one.
bool isBelow(const QString &path, const QString &root)
{
    return path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

// One connected sync root. connectionFor() copies it out of the shared state, so a fetch raises
// its callbacks from its own copy even if the root is disconnected meanwhile; what the context
// points to must therefore outlive the running fetches.
struct Connection
{
    QString root;
    // Holds the provider's entries up to the closing None entry, which is not stored.
    QList<CallbackRegistration> table;
    void *context = nullptr;
};

// One running fetch, in the shared table from just before its first callback until FetchData has
// returned. execute() fills received and refused, giveUp() sets cancelled, and serve() finally
// takes the entry out and judges by these fields whether the content is whole.
struct Transfer
{
    QString path;
    qint64 size = 0;
    qint64 modTime = 0; // the placeholder's time, which the blocks must not change
    qint64 received = 0; // bytes handed over with success
    bool refused = false;
    bool cancelled = false;
    ConnectionKey connectionKey = 0;
    // The provider's own words, kept only for a fetch that fails; serve() copies them into the
    // request.
    QString failureReason;
};

// The emulation's memory: the connected roots and the running transfers, shared by every user
// of this library in the process.
struct State
{
    // Guards the four containers below. It must not be held while a provider callback runs,
    // because the provider answers from there through execute(), which locks it.
    QMutex mutex;
    QHash<ConnectionKey, Connection> connections;
    QHash<TransferKey, Transfer> transfers;
    QList<Driver::TransferRecord> transferRecords;
    QList<Driver::ProgressRecord> progressRecords;
};

// Built on first use; the language makes sure that threads racing for the first call get one
// finished object.
State &state()
{
    static State s;
    return s;
}

// Zero maps to Success, so callers can pass the result of a helper that returns 0 or an errno
// straight through. Errors without a case of their own, such as ENOSPC, end as the general
// failure.
Status statusForErrno(int error)
{
    switch (error) {
    case 0:
        return StatusCode::Success;
    case ENOENT:
    case ENOTDIR:
        return StatusCode::FileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return StatusCode::AccessDenied;
    case EEXIST:
        return StatusCode::AlreadyExists;
    default:
        return Status(0x80070000 | 0x1F); // a general device failure
    }
}

// Empties the file's content and gives it back its size and time: a sparse file of the
// logical size, as an absent content is kept.
int makeSparse(const QString &path, qint64 size, qint64 modTime)
{
    const QByteArray native = QFile::encodeName(path);
    // Cutting to zero first drops the stored bytes; growing back then leaves a hole that reads as
    // zeros. A single truncate to the present size would keep the content.
    if (::truncate(native.constData(), 0) != 0 || ::truncate(native.constData(), off_t(size)) != 0)
        return errno;
    // Resizing sets the modification time to now, so the time goes back last. Only whole seconds
    // are kept, as in the stored state.
    const struct timespec times[2] = { { time_t(modTime), 0 }, { time_t(modTime), 0 } };
    return ::utimensat(AT_FDCWD, native.constData(), times, 0) == 0 ? 0 : errno;
}

// This process's own descriptors do not count, so it can dehydrate a file it has open itself.
bool heldOpenByAnotherProcess(const QString &path)
{
    const auto self = quint32(::getpid());
    for (const auto &process : processesHoldingFile(path)) {
        if (process.processId != self)
            return true;
    }
    return false;
}

// Uses lstat, so a symbolic link is described itself and not its target. After a false return the
// reason is in errno, which callers read at once.
bool statPath(const QString &path, struct stat *st)
{
    return ::lstat(QFile::encodeName(path).constData(), st) == 0;
}

// Writes the state with the size and time the item has now.
int storeState(const QString &path, PlaceholderState placeholder)
{
    struct stat st
    {
    };
    if (!statPath(path, &st))
        return errno;
    // The size and time passed in are replaced by those on disk, so the file must have its final
    // size and time before this call. serve() later compares both with the file to notice a change
    // made without content. Items other than regular files record size 0.
    placeholder.size = S_ISREG(st.st_mode) ? qint64(st.st_size) : 0;
    placeholder.modTime = qint64(st.st_mtim.tv_sec);
    return writePlaceholderState(path, placeholder);
}

// Drops a file's content but keeps its size and time. A file held open by another process is
// refused before anything changes, since its reader would suddenly see zeros. The state is stored
// last because storeState() takes size and time from the emptied file.
Status dehydrate(const QString &path, PlaceholderState placeholder)
{
    struct stat st
    {
    };
    if (!statPath(path, &st))
        return statusForErrno(errno);
    if (!S_ISREG(st.st_mode))
        return StatusCode::Success; // a directory has no content of its own
    if (heldOpenByAnotherProcess(path))
        return StatusCode::SharingViolation;
    if (const int error = makeSparse(path, qint64(st.st_size), qint64(st.st_mtim.tv_sec)))
        return statusForErrno(error);
    placeholder.dehydrated = true;
    return statusForErrno(storeState(path, placeholder));
}

// The first entry of a type wins if the table names it twice. Null means that the provider did not
// register for it, which callers must check.
Callback callbackOf(const Connection &connection, CallbackType type)
{
    for (const auto &entry : connection.table) {
        if (entry.type == type)
            return entry.callback;
    }
    return nullptr;
}

// The connection serving `path`: the connected root that contains it most closely.
bool connectionFor(const QString &path, ConnectionKey *key, Connection *connection)
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    // The longest matching root wins: with /data and /data/cloud both connected, /data/cloud/a
    // goes to the second, as 11 characters beat 5. Starting at -1 lets a match of whatever length
    // replace it; if nothing matches, the outputs stay untouched.
    qsizetype best = -1;
    for (auto it = s.connections.cbegin(); it != s.connections.cend(); ++it) {
        if (isBelow(path, it->root) && it->root.size() > best) {
            best = it->root.size();
            *key = it.key();
            *connection = *it;
        }
    }
    return best >= 0;
}

// These are defined further down on top of FilterLink, but registration, connection and
// placeholder creation need them before that.
void watchDirectory(const QString &path);
void watchTree(const QString &root);
void unwatchTree(const QString &root);
void forgetTree(const QString &root);
void guardTree(const QString &root);

} // namespace

// A status without an entry in the table is shown as its number in upper-case hexadecimal, read as
// unsigned so that no minus sign appears.
QString resultText(Status status)
{
    struct Known
    {
        Status status;
        const char *text;
    };
    static const Known known[] = {
        { StatusCode::Success, "The operation completed successfully." },
        { StatusCode::Unsuccessful, "The requested operation was unsuccessful." },
        { StatusCode::FileNotFound, "The system cannot find the file specified." },
        { StatusCode::AccessDenied, "Access is denied." },
        { StatusCode::InvalidHandle, "The handle is invalid." },
        { StatusCode::SharingViolation,
            "The process cannot access the file because it is being used by another process." },
        { StatusCode::InvalidParameter, "The parameter is incorrect." },
        { StatusCode::AlreadyExists, "Cannot create a file when that file already exists." },
        { StatusCode::NotAPlaceholder, "The file is not a cloud file." },
        { StatusCode::ProviderNotRunning, "The cloud file provider is not running." },
        { StatusCode::NotRegistered, "The cloud sync root is not registered." },
        { StatusCode::AlreadyConnected, "The cloud sync provider is already connected." },
        { StatusCode::RequestCanceled, "The cloud operation was canceled by user." },
        { StatusCode::InvalidRequest, "The cloud operation is invalid." },
    };
    for (const auto &entry : known) {
        if (entry.status == status)
            return QString::fromLatin1(entry.text);
    }
    return QStringLiteral("Unknown error 0x") + QString::number(quint32(status), 16).toUpper();
}

// User id 1000 gives S-1-22-1-1000, so the text differs between users and stays the same for one
// user.
QString currentUserSid()
{
    return QStringLiteral("S-1-22-1-%1").arg(::getuid());
}

qint64 unixTimeToFileTime(qint64 seconds)
{
    return seconds * 10000000LL + fileTimeOffset;
}

// The division drops fractions of a second: 116444736015000000 gives 1. A file time of 0 gives
// -11644473600, which is why updatePlaceholder() tests for 0 before it converts.
qint64 fileTimeToUnixTime(qint64 fileTime)
{
    return (fileTime - fileTimeOffset) / 10000000LL;
}

// --- sync roots ---------------------------------------------------------------------------

Status registerSyncRoot(
    const QString &path, const SyncRegistration &registration, const SyncPolicies &policies, quint32 flags)
{
    if (!QFileInfo(path).isDir())
        return StatusCode::FileNotFound;
    if (registration.providerName.isEmpty() || policies.structSize != 24)
        return StatusCode::InvalidParameter;
    const QString key = syncRootKey(path);
    // Without the Update flag an existing registration is left as it is; with it the whole record
    // is replaced, not merged.
    if (Registry::keyExists(RegistryRoot::CurrentUser, key) && !(flags & RegisterFlag::Update))
        return StatusCode::AlreadyExists;

    // One value for the whole record: every write of the store is a write of its file.
    const QJsonObject record {
        { QStringLiteral("path"), cleanPath(path) },
        { QStringLiteral("providerName"), registration.providerName },
        { QStringLiteral("providerVersion"), registration.providerVersion },
        { QStringLiteral("providerId"), registration.providerId.toString() },
        { QStringLiteral("hydration"), int(policies.hydration) },
        { QStringLiteral("hydrationModifier"), int(policies.hydrationModifier) },
        { QStringLiteral("population"), int(policies.population) },
        { QStringLiteral("populationModifier"), int(policies.populationModifier) },
        { QStringLiteral("inSync"), qint64(policies.inSync) },
        { QStringLiteral("hardLink"), qint64(policies.hardLink) },
        { QStringLiteral("placeholderManagement"), qint64(policies.placeholderManagement) },
    };
    const auto written = Registry::writeValue(RegistryRoot::CurrentUser, key, QStringLiteral("Record"),
        RegistryValue::string(QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact))));
    if (!written)
        return written.error().code == RegistryError::AccessDenied ? StatusCode::AccessDenied : Status(0x80070000 | 0x1F);
    // The root itself is a placeholder from now on: it carries the pin state the folder starts
    // with.
    PlaceholderState rootState;
    // An item that already carries state keeps it, so a repeated registration with Update does not
    // reset the root's pin state or its in-sync mark.
    if (!readPlaceholderState(path, &rootState)) {
        rootState.inSync = true;
        if (const int error = storeState(path, rootState))
            return statusForErrno(error);
    }
    // From now on no program reads its placeholders without content, provider or not.
    guardTree(cleanPath(path));
    return StatusCode::Success;
}

// Takes the registration apart from the inside out: first the connection, then the root's own
// state, then the filter's knowledge of the root, and the record last.
Status unregisterSyncRoot(const QString &path)
{
    const QString key = syncRootKey(path);
    if (!Registry::keyExists(RegistryRoot::CurrentUser, key))
        return StatusCode::NotRegistered;
    {
        // A root that goes away takes its connection with it.
        auto &s = state();
        QMutexLocker lock(&s.mutex);
        const QString clean = cleanPath(path);
        for (auto it = s.connections.begin(); it != s.connections.end();) {
            // erase() returns the following element already, so the loop may step on only when
            // nothing was erased.
            it = it->root == clean ? s.connections.erase(it) : std::next(it);
        }
    }
    removePlaceholderState(path);
    // Called after the state's mutex is released, since it may wait seconds for the filter's
    // answer while fetch threads need that mutex.
    forgetTree(cleanPath(path));
    return Registry::deleteKeyTree(RegistryRoot::CurrentUser, key) ? StatusCode::Success : StatusCode::AccessDenied;
}

// Both outputs are optional; with two null pointers this only tells whether a record exists.
// Fields absent from the record come out as empty strings or 0.
bool registeredSyncRoot(const QString &path, SyncRegistration *registration, SyncPolicies *policies)
{
    const auto value = Registry::readValue(RegistryRoot::CurrentUser, syncRootKey(path), QStringLiteral("Record"));
    if (!value)
        return false;
    const QJsonObject record = QJsonDocument::fromJson(value->data.toString().toUtf8()).object();
    if (registration) {
        registration->providerName = record.value(QStringLiteral("providerName")).toString();
        registration->providerVersion = record.value(QStringLiteral("providerVersion")).toString();
        registration->providerId = QUuid::fromString(record.value(QStringLiteral("providerId")).toString());
    }
    if (policies) {
        const auto number = [&](const char *name) { return record.value(QLatin1String(name)).toInteger(); };
        policies->hydration = HydrationPolicy(number("hydration"));
        policies->hydrationModifier = quint16(number("hydrationModifier"));
        policies->population = PopulationPolicy(number("population"));
        policies->populationModifier = quint16(number("populationModifier"));
        policies->inSync = InSyncPolicy(quint32(number("inSync")));
        policies->hardLink = HardLinkPolicy(quint32(number("hardLink")));
        policies->placeholderManagement = PlaceholderManagementPolicy(quint32(number("placeholderManagement")));
    }
    return true;
}

// --- callbacks ----------------------------------------------------------------------------

Status connectSyncRoot(
    const QString &path, const CallbackRegistration *table, void *context, quint32 flags, ConnectionKey *key)
{
    Q_UNUSED(flags)
    if (!table || !key)
        return StatusCode::InvalidParameter;
    if (!Registry::keyExists(RegistryRoot::CurrentUser, syncRootKey(path)))
        return StatusCode::NotRegistered;
    Connection connection;
    connection.root = cleanPath(path);
    connection.context = context;
    // The table carries no length, so it must end with an entry of type None; without one the loop
    // would run past its end.
    for (const CallbackRegistration *entry = table; entry->type != CallbackType::None; ++entry)
        connection.table.append(*entry);

    auto &s = state();
    QMutexLocker lock(&s.mutex);
    // The test and the insertion below happen under one lock, so two threads that connect the same
    // root cannot both succeed. Only equal roots clash: a root inside another connected root is
    // accepted, and connectionFor() picks the closer one.
    for (const auto &existing : std::as_const(s.connections)) {
        if (existing.root == connection.root)
            return StatusCode::AlreadyConnected;
    }
    ConnectionKey newKey = 0;
    do {
        // Clearing the top bit keeps the key positive, and 0 is drawn again because it serves as
        // the value for no key.
        newKey = qint64(QRandomGenerator::global()->generate64() & 0x7FFFFFFFFFFFFFFFULL);
    } while (newKey == 0 || s.connections.contains(newKey));
    s.connections.insert(newKey, connection);
    *key = newKey;
    // Unlocked before the filter is told, as watchTree() can wait for an answer and the opens that
    // then arrive are served on threads that need this mutex. Callbacks can thus start before this
    // function returns; the caller's key is set by then.
    lock.unlock();
    watchTree(connection.root);
    return StatusCode::Success;
}

// Removes the connection first, so that new opens find no provider, and then releases the root at
// the filter. Transfers already running are not ended here: they go on with their own copy of the
// connection. A second call with the same key gets InvalidParameter.
Status disconnectSyncRoot(ConnectionKey key)
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    const auto it = s.connections.constFind(key);
    if (it == s.connections.cend())
        return StatusCode::InvalidParameter;
    const QString root = it->root;
    s.connections.erase(it);
    lock.unlock();
    unwatchTree(root);
    return StatusCode::Success;
}

// True for the connected root itself and for paths below it, whether or not something exists
// there.
bool Driver::isConnected(const QString &path)
{
    ConnectionKey key = 0;
    Connection connection;
    return connectionFor(cleanPath(path), &key, &connection);
}

// --- handles and placeholders -------------------------------------------------------------

struct HandleData
{
    // A handle holds the cleaned path and no open descriptor, so it does not lock the file: each
    // call works on whatever is at the path at that moment.
    QString path;
};

// On success the caller owns the handle and must pass it to closeHandle(); on failure it receives
// null. Items that are no placeholders open as well, since convertToPlaceholder() needs a handle
// to them.
Status openFile(const QString &path, Handle *handle)
{
    if (!handle)
        return StatusCode::InvalidParameter;
    *handle = nullptr;
    struct stat st
    {
    };
    if (path.isEmpty() || !statPath(cleanPath(path), &st))
        return StatusCode::FileNotFound;
    *handle = new HandleData { cleanPath(path) };
    return StatusCode::Success;
}

// A null handle is fine here, as deleting null does nothing.
void closeHandle(Handle handle)
{
    delete handle;
}

Status getPlaceholderInfo(Handle handle, PlaceholderBasicInfo *info)
{
    if (!handle || !info)
        return StatusCode::InvalidHandle;
    PlaceholderState placeholder;
    if (!readPlaceholderState(handle->path, &placeholder))
        return StatusCode::NotAPlaceholder;
    struct stat st
    {
    };
    // The structure starts zeroed, so an item that vanished since its state was read reports file
    // id 0. The id is the inode number, which a rename within the file system keeps.
    statPath(handle->path, &st);
    info->pinState = PinState(placeholder.pinState);
    info->inSyncState = placeholder.inSync ? InSyncState::InSync : InSyncState::NotInSync;
    info->fileId = qint64(st.st_ino);
    info->fileIdentity = placeholder.identity;
    return StatusCode::Success;
}

namespace {

// Reads the state, changes one field and writes it back, so that the identity and the marks
// survive. NotAPlaceholder is a status of its own because the recursive caller passes over such
// items.
Status setOwnPinState(const QString &path, PinState pinState)
{
    PlaceholderState placeholder;
    if (!readPlaceholderState(path, &placeholder))
        return StatusCode::NotAPlaceholder;
    placeholder.pinState = quint32(pinState);
    return statusForErrno(storeState(path, placeholder));
}

} // namespace

Status setPinState(Handle handle, PinState pinState, quint32 flags)
{
    if (!handle)
        return StatusCode::InvalidHandle;
    // Relies on Inherit being the highest pin state; greater values are refused before an item is
    // touched.
    if (quint32(pinState) > quint32(PinState::Inherit))
        return StatusCode::InvalidParameter;
    if (!(flags & SetPinFlag::RecurseOnly)) {
        // With Recurse the item itself comes first, so a handle to something that is no
        // placeholder fails before its children change.
        if (const Status status = setOwnPinState(handle->path, pinState))
            return status;
    }
    // The recursion flags have no effect on a file.
    if ((flags & (SetPinFlag::Recurse | SetPinFlag::RecurseOnly)) && QFileInfo(handle->path).isDir()) {
        // Items below that are no placeholders have no pin state to set.
        QDirIterator it(handle->path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString child = it.next();
            // The first real error ends the walk. Children visited before it keep the new pin
            // state; nothing is rolled back.
            const Status status = setOwnPinState(child, pinState);
            if (status != StatusCode::Success && status != StatusCode::NotAPlaceholder)
                return status;
        }
    }
    return StatusCode::Success;
}

// Entries are handled one by one and each gets its own result, so a failure does not stop those
// after it. The return value is the last failure, or Success. The count tells how many succeeded,
// not how far it came: if the second of three fails, it is 2.
Status createPlaceholders(
    const QString &baseDirectory, PlaceholderCreateInfo *entries, quint32 count, quint32 *entriesProcessed)
{
    if (entriesProcessed)
        *entriesProcessed = 0;
    if (!QFileInfo(baseDirectory).isDir())
        return StatusCode::FileNotFound;
    Status overall = StatusCode::Success;
    for (quint32 i = 0; i < count; ++i) {
        PlaceholderCreateInfo &entry = entries[i];
        const QString name = QDir::fromNativeSeparators(entry.relativeFileName);
        // A name must be a single path component, so that the new item lands directly in the base
        // directory and not above or deeper below it.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".")
            || name == QLatin1String("..")) {
            entry.result = StatusCode::InvalidParameter;
            overall = entry.result;
            continue;
        }
        const QString path = cleanPath(baseDirectory) + QLatin1Char('/') + name;
        const QByteArray native = QFile::encodeName(path);
        const qint64 modTime = fileTimeToUnixTime(entry.metadata.lastWriteTime);
        PlaceholderState placeholder;
        placeholder.identity = entry.fileIdentity;
        placeholder.inSync = entry.flags & PlaceholderCreateFlag::MarkInSync;

        int error = 0;
        if (entry.metadata.fileAttributes & FileAttribute::Directory) {
            // A directory that is already there is accepted and becomes a placeholder, so
            // populating a folder again passes. If something other than a directory has the name,
            // the entry fails.
            if (::mkdir(native.constData(), 0777) != 0 && !(errno == EEXIST && QFileInfo(path).isDir()))
                error = errno;
            else
                watchDirectory(path);
        } else {
            // O_EXCL makes an existing file fail with AlreadyExists and stay as it is. The unlink
            // below is reached only after this call succeeded, so it can remove only a file made
            // here.
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                error = errno;
            } else {
                // Growing the empty file gives it its logical size without writing a byte; the
                // content stays a hole until a fetch fills it.
                if (::ftruncate(fd, off_t(entry.metadata.fileSize)) != 0)
                    error = errno;
                // Set after the size, because resizing changes the time, and before storeState(),
                // which records the time found on disk.
                const struct timespec times[2] = { { time_t(modTime), 0 }, { time_t(modTime), 0 } };
                if (!error && ::futimens(fd, times) != 0)
                    error = errno;
                ::close(fd);
                placeholder.dehydrated = true;
                if (error)
                    ::unlink(native.constData()); // no half-made placeholder stays behind
            }
        }
        // The state makes the item a placeholder, so it is written only after the item itself was
        // made without error.
        if (!error)
            error = storeState(path, placeholder);
        entry.result = statusForErrno(error);
        if (entry.result != StatusCode::Success)
            overall = entry.result;
        else if (entriesProcessed)
            ++*entriesProcessed;
    }
    return overall;
}

// Makes an existing item a placeholder, or gives a placeholder a new identity and in-sync mark.
// The in-sync mark follows the flag alone: without MarkInSync an earlier mark is cleared.
Status convertToPlaceholder(Handle handle, const QByteArray &identity, quint32 flags)
{
    if (!handle)
        return StatusCode::InvalidHandle;
    PlaceholderState placeholder;
    readPlaceholderState(handle->path, &placeholder); // a placeholder already keeps its pin state
    placeholder.identity = identity;
    placeholder.inSync = flags & ConvertFlag::MarkInSync;
    // The bytes on disk count as the item's content from here on; dehydrate() sets the flag again
    // when the caller asks for it.
    placeholder.dehydrated = false;
    if (QFileInfo(handle->path).isDir())
        watchDirectory(handle->path);
    if (flags & ConvertFlag::Dehydrate)
        return dehydrate(handle->path, placeholder);
    return statusForErrno(storeState(handle->path, placeholder));
}

// Changes only what is passed: an empty identity, null metadata, a negative size or a write time
// of 0 leaves the present value. The state is written at the end, after the file's size and time
// are final.
Status updatePlaceholder(Handle handle, const FileSystemMetadata *metadata, const QByteArray &identity,
    const FileRange *ranges, quint32 rangeCount, quint32 flags)
{
    if (!handle)
        return StatusCode::InvalidHandle;
    PlaceholderState placeholder;
    if (!readPlaceholderState(handle->path, &placeholder))
        return StatusCode::NotAPlaceholder;
    if (!identity.isEmpty())
        placeholder.identity = identity;
    if (flags & UpdateFlag::MarkInSync)
        placeholder.inSync = true;
    // Tested after MarkInSync, so clearing wins if both flags are given.
    if (flags & UpdateFlag::ClearInSync)
        placeholder.inSync = false;

    const QByteArray native = QFile::encodeName(handle->path);
    if (metadata) {
        // Only a file without content is resized. On a file that has its content, truncating would
        // cut the user's bytes or pad them with zeros.
        if (placeholder.dehydrated && metadata->fileSize >= 0 && !QFileInfo(handle->path).isDir()) {
            if (::truncate(native.constData(), off_t(metadata->fileSize)) != 0)
                return statusForErrno(errno);
        }
        // Comes after the resize, which would otherwise leave the present time on the file.
        if (metadata->lastWriteTime) {
            const time_t modTime = time_t(fileTimeToUnixTime(metadata->lastWriteTime));
            const struct timespec times[2] = { { modTime, 0 }, { modTime, 0 } };
            if (::utimensat(AT_FDCWD, native.constData(), times, 0) != 0)
                return statusForErrno(errno);
        }
    }
    // The ranges only have to be there: the whole content goes, whatever they say. Without ranges
    // the flag has no effect.
    if ((flags & UpdateFlag::Dehydrate) && ranges && rangeCount > 0)
        return dehydrate(handle->path, placeholder);
    return statusForErrno(storeState(handle->path, placeholder));
}

// --- transfers ----------------------------------------------------------------------------

Status execute(const OperationInfo &operation, const TransferDataParameters &parameters)
{
    if (operation.type != OperationType::TransferData)
        return StatusCode::InvalidParameter;
    auto &s = state();
    // Held during the write too, so that serve() cannot take the transfer away and giveUp() cannot
    // cancel it halfway through a block. Blocks of different transfers are therefore written one
    // after another.
    QMutexLocker lock(&s.mutex);
    auto it = s.transfers.find(operation.transferKey);
    // The entry is gone once FetchData has returned, so a block that comes later ends here. A key
    // is also valid only together with the connection it was given to.
    if (it == s.transfers.end() || it->connectionKey != operation.connectionKey)
        return StatusCode::InvalidRequest;
    // Recorded before the checks below, so cancelled, refused and malformed calls show up in
    // Driver::transfers() too.
    s.transferRecords.append({ operation.transferKey, it->path, parameters.completionStatus,
        parameters.buffer != nullptr, parameters.offset, parameters.length });
    if (it->cancelled)
        return StatusCode::RequestCanceled;
    // With a failure status the provider refuses the fetch. The call itself succeeds, and the mark
    // is never taken back, so later blocks cannot make the transfer complete again.
    if (parameters.completionStatus != StatusCode::Success) {
        it->refused = true;
        return StatusCode::Success;
    }
    // A block must lie wholly inside the file: with size 100, offset 90 and length 10 fit, while
    // length 20 would end at 110. A rejected block does not mark the transfer as refused; the
    // provider can send a correct one.
    if (!parameters.buffer || parameters.offset < 0 || parameters.length < 0
        || parameters.offset + parameters.length > it->size) {
        return StatusCode::InvalidParameter;
    }
    // Written in place; the transfer's end restores the placeholder's time.
    const int fd = ::open(QFile::encodeName(it->path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return statusForErrno(errno);
    const char *data = static_cast<const char *>(parameters.buffer);
    qint64 done = 0;
    int error = 0;
    // pwrite may take fewer bytes than offered, or be interrupted by a signal before it takes one,
    // so the loop goes on from what has landed.
    while (done < parameters.length) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(parameters.length - done), off_t(parameters.offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        done += n;
    }
    // The blocks are not the user's change: the file keeps the placeholder's time throughout.
    const struct timespec times[2] = { { time_t(it->modTime), 0 }, { time_t(it->modTime), 0 } };
    ::futimens(fd, times);
    ::close(fd);
    if (error) {
        it->refused = true; // a block that did not land leaves the file incomplete
        return statusForErrno(error);
    }
    // Adds up lengths and does not track ranges. serve() wants the sum to equal the size exactly,
    // so the blocks of a fetch must cover the file without overlap.
    it->received += parameters.length;
    return StatusCode::Success;
}

// Must be called before FetchData returns, while the transfer still exists. A later reason
// replaces an earlier one, and a fetch that succeeds discards it.
Status setTransferFailureReason(ConnectionKey connectionKey, TransferKey transferKey, const QString &reason)
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    auto it = s.transfers.find(transferKey);
    if (it == s.transfers.end() || it->connectionKey != connectionKey)
        return StatusCode::InvalidRequest;
    it->failureReason = reason;
    return StatusCode::Success;
}

// Only records the report. Completion and the progress told to the filter both follow the bytes
// written by execute(), not these numbers.
Status reportProviderProgress(ConnectionKey connectionKey, TransferKey transferKey, qint64 total, qint64 completed)
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    auto it = s.transfers.constFind(transferKey);
    if (it == s.transfers.cend() || it->connectionKey != connectionKey)
        return StatusCode::InvalidRequest;
    s.progressRecords.append({ transferKey, total, completed });
    return StatusCode::Success;
}

// --- the driver ---------------------------------------------------------------------------

struct OpenRequest::Private
{
    // Path and process are set before the thread starts and do not change afterwards, so both
    // threads read them without a lock.
    QString path;
    ProcessInfo process;
    std::unique_ptr<QThread> thread;
    // Stays 0 until the transfer is in the shared table; giveUp() takes 0 to mean that there is no
    // transfer to cancel yet.
    std::atomic<TransferKey> transferKey { 0 };
    std::atomic<bool> finished { false };
    // Starts as Success, which is also the final result for a file that needs no fetch.
    std::atomic<Status> result { StatusCode::Success };
    std::atomic<bool> gaveUp { false };
    QString failureReason; // written by the serving thread before it finishes
    // This and the connection are written by the serving thread before transferKey is set.
    // giveUp() reads them only after it has seen a key other than 0, which makes the values
    // visible to it.
    ConnectionKey connectionKey = 0;
    Connection connection;

    void serve();
    // Calls the provider on the current thread and skips types it did not register. FetchData runs
    // on the serving thread while giveUp() may raise CancelFetchData from another, so a provider
    // must expect both at once.
    void raise(CallbackType type, const CallbackInfo &info, const CallbackParameters &parameters) const
    {
        if (const Callback callback = callbackOf(connection, type))
            callback(&info, &parameters);
    }
};

// Brings in the content of one file and blocks until the provider's FetchData returns. Checks come
// first, then the transfer is published, the file marked as hydrating and the provider called.
// What has landed by then decides whether the file becomes hydrated or is emptied again.
void OpenRequest::Private::serve()
{
    PlaceholderState placeholder;
    struct stat st
    {
    };
    if (!statPath(path, &st)) {
        result = StatusCode::FileNotFound;
        return;
    }
    const bool isPlaceholder = readPlaceholderState(path, &placeholder);
    if (!isPlaceholder || !placeholder.dehydrated)
        return; // content that is there needs no provider
    // A mark left by an earlier fetch that broke off skips these checks: the bytes found then
    // belong to that fetch, and the new one fills the file from the start.
    if (!placeholder.hydrating) {
        // Bytes another program wrote while no filter guarded the file would be overwritten by
        // the fetch: the sync run keeps them aside first.
        if (placeholderHoldsWrittenBytes(path)) {
            result = StatusCode::Unsuccessful;
            return;
        }
        // A size or time changed without content is no content either: the fetch fills the
        // placeholder of the size and time it was made with.
        if (qint64(st.st_size) != placeholder.size || qint64(st.st_mtim.tv_sec) != placeholder.modTime) {
            if (const int error = makeSparse(path, placeholder.size, placeholder.modTime)) {
                result = statusForErrno(error);
                return;
            }
        }
    }

    // Looked up before the file is marked or a transfer made, so without a provider the
    // placeholder stays as it is and a later open can try again.
    if (!connectionFor(path, &connectionKey, &connection)) {
        result = StatusCode::ProviderNotRunning;
        return;
    }

    CallbackInfo info;
    info.connectionKey = connectionKey;
    info.callbackContext = connection.context;
    info.normalizedPath = path;
    info.fileSize = placeholder.size;
    info.fileIdentity = placeholder.identity;
    info.processInfo = &process;

    TransferKey key = 0;
    {
        auto &s = state();
        QMutexLocker lock(&s.mutex);
        do {
            // Zero is drawn again because it means no transfer; negative keys are fine here.
            key = qint64(QRandomGenerator::global()->generate64());
        } while (key == 0 || s.transfers.contains(key));
        // A request that was given up before this point starts as cancelled, so execute() turns
        // its blocks away.
        s.transfers.insert(
            key, Transfer { path, placeholder.size, placeholder.modTime, 0, false, bool(gaveUp), connectionKey, {} });
    }
    info.transferKey = key;
    // Published only now that the table has the entry and the connection fields are set: from here
    // on giveUp() acts on the transfer directly.
    transferKey = key;

    // Until the fetch ends the file is marked as being filled: blocks that landed before a crash
    // are never taken for the user's content, and the next open fetches it again.
    placeholder.hydrating = true;
    storeState(path, placeholder);

    raise(CallbackType::NotifyFileOpenCompletion, info, {});
    if (gaveUp) {
        // Given up before the fetch began: the provider still hears of it.
        raise(CallbackType::CancelFetchData, info, {});
    }
    // Asks for the whole file at once. The callback runs even for a request given up early; its
    // blocks are then answered with RequestCanceled. Returning from it ends the transfer, so a
    // provider that works on other threads must wait for them first.
    raise(CallbackType::FetchData, info, { 0, placeholder.size });

    Transfer transfer;
    {
        auto &s = state();
        QMutexLocker lock(&s.mutex);
        // Taking the entry out under the lock ends the transfer: execute() cannot write to the
        // file after this, so the steps below work on settled content.
        transfer = s.transfers.take(key);
    }
    // With size 100 and 60 bytes received the fetch has failed even if no call reported an error.
    // An empty file is complete without a block, as 0 equals 0.
    const bool complete = !transfer.refused && !transfer.cancelled && transfer.received == transfer.size;
    // The blocks went in without touching the placeholder's time; what stays is either the whole
    // content or none of it.
    if (complete) {
        // The time is put back before storeState(), which records what it finds on disk.
        const QByteArray native = QFile::encodeName(path);
        const struct timespec times[2] = { { time_t(placeholder.modTime), 0 }, { time_t(placeholder.modTime), 0 } };
        ::utimensat(AT_FDCWD, native.constData(), times, 0);
        placeholder.dehydrated = false;
        placeholder.hydrating = false;
        result = statusForErrno(storeState(path, placeholder));
    } else {
        // Parts of a content are not kept: the file becomes a hole again and stays marked as
        // dehydrated, so the next open starts a new fetch.
        makeSparse(path, placeholder.size, placeholder.modTime);
        placeholder.hydrating = false;
        storeState(path, placeholder);
        result = StatusCode::Unsuccessful;
        failureReason = transfer.failureReason;
        // The provider's words come first. A refusal without words leaves the reason empty, and
        // FilterLink then uses the text of the status.
        if (failureReason.isEmpty() && transfer.cancelled)
            failureReason = QStringLiteral("the fetch was given up");
        else if (failureReason.isEmpty() && !transfer.refused)
            failureReason
                = QStringLiteral("the provider handed over %1 of %2 bytes").arg(transfer.received).arg(transfer.size);
    }
    raise(CallbackType::NotifyFileCloseCompletion, info, {});
}

OpenRequest::OpenRequest()
    : d(std::make_unique<Private>())
{ }

// The thread works on the private data, so it must end before that data goes. This does not
// cancel: if a fetch is running, the destructor blocks until the provider returns, unless giveUp()
// makes it stop sooner.
OpenRequest::~OpenRequest()
{
    if (d->thread)
        d->thread->wait();
}

TransferKey OpenRequest::transferKey() const
{
    return d->transferKey;
}

bool OpenRequest::isFinished() const
{
    return d->finished;
}

// Returns true once the request has ended and false if the time ran out first, which lets the
// filter's thread poll in short steps.
bool OpenRequest::wait(int ms)
{
    return d->thread->wait(QDeadlineTimer(ms)) || d->finished;
}

// Meaningful only once the request has finished; before that it may still show the initial
// Success.
Status OpenRequest::result() const
{
    return d->result;
}

// The string is written by the serving thread without a lock, so it is read only after finished is
// set, which happens after the last write.
QString OpenRequest::failureReason() const
{
    return d->finished ? d->failureReason : QString();
}

// Asks the fetch to stop and does not wait for it; the request finishes when FetchData returns.
// The exchange turns second and later calls into no-ops, so the provider hears one cancel from
// here.
void OpenRequest::giveUp()
{
    if (d->gaveUp.exchange(true) || d->finished)
        return;
    const TransferKey key = d->transferKey;
    if (key == 0)
        return; // the serving thread raises the cancel when it reaches the fetch
    {
        auto &s = state();
        QMutexLocker lock(&s.mutex);
        // If the entry is gone, the fetch has ended in the meantime and its result stands, so no
        // cancel is raised.
        auto it = s.transfers.find(key);
        if (it == s.transfers.end())
            return;
        it->cancelled = true;
    }
    // Carries neither size nor identity, so a provider finds the fetch to stop by its transfer
    // key.
    CallbackInfo info;
    info.connectionKey = d->connectionKey;
    info.callbackContext = d->connection.context;
    info.normalizedPath = d->path;
    info.transferKey = key;
    info.processInfo = &d->process;
    d->raise(CallbackType::CancelFetchData, info, {});
}

// Returns at once; the caller follows the request with wait() or isFinished() and must keep it,
// since destroying it waits for the fetch.
std::unique_ptr<OpenRequest> Driver::open(const QString &path, quint32 processId, const QString &applicationId)
{
    std::unique_ptr<OpenRequest> request(new OpenRequest);
    OpenRequest::Private *d = request->d.get();
    d->path = cleanPath(path);
    d->process = { processId, applicationId };
    // The plain pointer stays valid although the request is handed on: the private data does not
    // move with its owner, and the destructor waits for this thread. finished is set last, so
    // whoever sees it also sees the result and the reason.
    d->thread.reset(QThread::create([d] {
        d->serve();
        d->finished = true;
    }));
    d->thread->start();
    return request;
}

QList<Driver::TransferRecord> Driver::transfers()
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    return s.transferRecords;
}

QList<Driver::ProgressRecord> Driver::progressReports()
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    return s.progressRecords;
}

// Empties only the records; running transfers and connections are untouched.
void Driver::clearRecords()
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    s.transferRecords.clear();
    s.progressRecords.clear();
}

// --- the filter: other programs' opens -------------------------------------------------

namespace {

namespace Filter = Platform::CloudFilter;

// How long an opener may be held, in milliseconds. It is read anew for each WatchRoot and
// FetchProgress message, so a change reaches the filter with the next one.
std::atomic<int> heldOpenTimeoutMs { 300000 };

// A process that has ended but was not reaped yet counts as gone: it holds no lock any more.
bool isRunning(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // Process id 0, which stands for an unknown filter process, counts as gone, so nobody waits
    // for it.
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The process name stands in parentheses and may contain some itself, so the state letter is
    // sought after the last one: in "12 (a) b) S 1" it is the S two places further on. Z marks an
    // ended process that was not reaped.
    const qsizetype afterName = line.lastIndexOf(')');
    return afterName >= 0 && line.size() > afterName + 2 && line.at(afterName + 2) != 'Z';
}
// Bounds in milliseconds. The first limits the start of a filter and also the wait for a stopped
// one to disappear; the second limits the wait for the answer to one request.
constexpr int FilterStartMs = 5000;
constexpr int FilterAnswerMs = 5000;

// What the blocked program gets from its open. A missing provider may connect later, so it is told
// to try again; other failures become an I/O error.
int errnoForOpener(Status status)
{
    switch (status) {
    case StatusCode::Success:
        return 0;
    case StatusCode::ProviderNotRunning:
        return EAGAIN;
    default:
        return EIO;
    }
}

// The link of a provider to the filter process (tolvane-cloudfilter), which watches the opens of
// files in the sync roots and outlives this process. The filter hands over the opens that need
// content; each is served here on a thread of its own through the driver, and its result goes
// back to the filter, which then lets the opener go on or fails its open.
class FilterLink
{
public:
    static FilterLink &instance()
    {
        static FilterLink link;
        return link;
    }

    // Not a pure query: it connects, and starts the filter if none is running.
    bool available()
    {
        QMutexLocker lock(&_mutex);
        return ensureConnected();
    }

    void watchRoot(const QString &root)
    {
        QMutexLocker lock(&_mutex);
        // Remembered even if no filter can be reached, because ensureConnected() sends all
        // remembered roots on each new link. After a fresh connect the filter can get the same
        // root twice, from there and from here.
        _roots.insert(root);
        if (ensureConnected())
            request({ Filter::MessageKind::WatchRoot, 0, root, heldOpenTimeoutMs, {} });
    }

    // The root is not remembered: guarding alone does not make this process its server, so a
    // filter that stops is not started again for its sake.
    void guardRoot(const QString &root)
    {
        QMutexLocker lock(&_mutex);
        if (ensureConnected())
            request({ Filter::MessageKind::GuardRoot, 0, root, 0, {} });
    }

    void releaseRoot(const QString &root)
    {
        QMutexLocker lock(&_mutex);
        _roots.remove(root);
        // Does not start a filter just to release a root that no running one can be watching for
        // this process.
        if (_fd >= 0)
            request({ Filter::MessageKind::ReleaseRoot, 0, root, 0, {} });
        if (_roots.isEmpty())
            dropGroup();
    }

    void forgetRoot(const QString &root)
    {
        QMutexLocker lock(&_mutex);
        _roots.remove(root);
        // Unlike releaseRoot() this connects if need be, since a filter that outlived an earlier
        // process may still know the root.
        if (ensureConnected())
            request({ Filter::MessageKind::ForgetRoot, 0, root, 0, {} });
        if (_roots.isEmpty())
            dropGroup();
    }

    // The watcher hears of later changes only, not of the present state. Keys start at 1.
    qint64 addWatcher(std::function<void(bool)> watcher)
    {
        QMutexLocker lock(&_watchersMutex);
        _watchers.insert(++_lastWatcher, std::move(watcher));
        return _lastWatcher;
    }

    void removeWatcher(qint64 key)
    {
        QMutexLocker lock(&_watchersMutex);
        _watchers.remove(key);
    }

    void markItem(const QString &path)
    {
        QMutexLocker lock(&_mutex);
        if (_fd >= 0)
            request({ Filter::MessageKind::MarkItem, 0, path, 0, {} });
    }

private:
    // One fetch asked for by the filter. The reader thread sets cancelled and the serving thread
    // polls it; done tells that the thread can be joined with hardly a wait.
    struct Served
    {
        std::thread thread;
        std::atomic<bool> cancelled { false };
        std::atomic<bool> done { false };
    };

    FilterLink() = default;

    ~FilterLink()
    {
        QMutexLocker lock(&_mutex);
        // Set before the shutdown so that the reader, which wakes from it, does not start a new
        // filter.
        _closing = true;
        dropGroup();
        if (_fd >= 0)
            ::shutdown(_fd, SHUT_RDWR);
        // The reader needs the mutex for its clean-up, so joining it with the mutex held would
        // never end. On its way out it cancels the running fetches, which lets the joins below
        // return.
        lock.unlock();
        if (_reader.joinable())
            _reader.join();
        for (auto &served : _served)
            served->thread.join();
        if (_fd >= 0)
            ::close(_fd);
    }

    // With the mutex held.
    bool ensureConnected()
    {
        if (_fd >= 0)
            return true;
        // Asked once and remembered, also when the answer is no: a process that may not run the
        // filter does not probe again.
        if (_mayWatch < 0)
            _mayWatch = Platform::cloudFilterCanRun() ? 1 : 0;
        if (_mayWatch == 0)
            return false;
        // A filter may already be running, as it outlives the processes it serves; only if none
        // answers is one started.
        int fd = Filter::connectToFilter();
        if (fd < 0 && Filter::startFilter(FilterStartMs))
            fd = Filter::connectToFilter();
        if (fd < 0) {
            qWarning("The cloud-files filter %s could not be started", qPrintable(Filter::programPath()));
            return false;
        }
        if (_reader.joinable()) {
            // The reader of an earlier link has ended with it, or is this thread, which starts
            // the filter anew after the last one stopped.
            if (_reader.get_id() == std::this_thread::get_id())
                _reader.detach();
            else
                _reader.join();
        }
        struct ucred credentials
        {
        };
        socklen_t length = sizeof(credentials);
        // The kernel names the process at the other end. startAgain() needs this id to wait until
        // a stopped filter is really gone.
        _filterPid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 ? credentials.pid : 0;
        // Set before the reader starts and the roots are sent: request() writes to it and relies
        // on the reader to take in the answers.
        _fd = fd;
        _reader = std::thread([this, fd] { readLoop(fd); });
        // A filter that was started anew knows nothing of this process's roots.
        for (const QString &root : std::as_const(_roots))
            request({ Filter::MessageKind::WatchRoot, 0, root, heldOpenTimeoutMs, {} });
        // The watchers hear of the return only after the roots were sent anew.
        if (_fd >= 0 && _lost) {
            _lost = false;
            tellWatchers(true);
        }
        // Tested again because the link can break while the requests above release the mutex to
        // wait.
        return _fd >= 0;
    }

    // With the mutex held: sends and waits for the filter's answer, so that a root is guarded
    // before the call returns.
    void request(Filter::Message message)
    {
        // Ids only rise, so an answer to id 7 also settles a wait for 5 or 6. Must not run on the
        // thread that reads the present link, which would then wait for an answer only it can take
        // in.
        message.id = ++_lastRequest;
        // A failed write only shuts the socket down. That wakes the reader, which alone closes the
        // descriptor and decides on a restart.
        if (!Filter::writeMessage(_fd, message)) {
            ::shutdown(_fd, SHUT_RDWR);
            return;
        }
        const QDeadlineTimer deadline(FilterAnswerMs);
        // Waiting releases the mutex, so the link can go meanwhile; the reader then sets _fd to -1
        // and wakes this loop. After the time-out the caller simply goes on without an answer.
        while (_fd >= 0 && _lastAnswer < message.id) {
            if (!_answered.wait(&_mutex, deadline))
                return;
        }
    }

    // For messages about fetches, which need no answer; unlike request() it takes the mutex
    // itself.
    void send(const Filter::Message &message)
    {
        QMutexLocker lock(&_mutex);
        if (_fd >= 0 && !Filter::writeMessage(_fd, message))
            ::shutdown(_fd, SHUT_RDWR);
    }

    // Runs on its own thread for the life of one link. It holds no lock while it reads, so
    // requests can be written at the same time.
    void readLoop(int fd)
    {
        Filter::MessageReader reader;
        char buffer[16384];
        for (;;) {
            int group = -1;
            const qint64 n = Filter::receive(fd, buffer, sizeof(buffer), 0, &group);
            // The descriptor belongs to this process once received, so it is kept or closed and
            // never just dropped.
            if (group >= 0)
                keepGroup(group);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            reader.append(buffer, n);
            Filter::Message message;
            while (reader.next(&message))
                onMessage(message);
            if (reader.isDamaged())
                break;
        }
        // The end of the link, whichever side caused it. Waiting requests are woken and fetches
        // cancelled first; then a new filter is started, but only if this process still serves
        // roots and is not shutting down.
        QMutexLocker lock(&_mutex);
        ::close(fd);
        _fd = -1;
        _answered.wakeAll();
        // Fetches still served lose their opener: they end as given up.
        for (auto &served : _served)
            served->cancelled = true;
        if (_closing)
            return;
        if (_roots.isEmpty()) {
            dropGroup();
            return;
        }
        startAgain();
    }

    // With the mutex held, on the reader thread of the link that ended: this process serves
    // roots, so it starts a new filter at once and hands it the group that it kept, in which
    // the marks live on and the opens made meanwhile wait.
    void startAgain()
    {
        // Remembered here because ensureConnected() overwrites the id with that of the new filter.
        const qint64 stopped = _filterPid;
        qWarning("The cloud-files filter (process %lld) stopped; starting a new one", stopped);
        _lost = true;
        tellWatchers(false);
        // A filter that stops on its own answers its openers first and then lets go of its lock;
        // the new one can take the lock only once it is gone.
        const QDeadlineTimer gone(FilterStartMs);
        // Polls with the mutex held, so other calls into this class wait up to FilterStartMs. If
        // the old process is still there after that, the start is tried all the same.
        while (isRunning(stopped) && !gone.hasExpired())
            QThread::msleep(10);
        if (Filter::startFilter(FilterStartMs, _group)) {
            if (ensureConnected()) {
                qWarning("Started a new cloud-files filter (process %lld) in place of process %lld: the sync roots "
                         "are guarded again",
                    _filterPid, stopped);
                return;
            }
        }
        // Without a filter the group would hold every open in the roots for good, this
        // process's own included: it goes, and the folders stay without sync until a filter
        // serves them again.
        qWarning("The cloud-files filter %s could not be started again: the placeholders of the sync roots are not "
                 "guarded, their folders do not sync",
            qPrintable(Filter::programPath()));
        dropGroup();
    }

    void keepGroup(int group)
    {
        QMutexLocker lock(&_mutex);
        // Without roots nobody here would serve the opens that wait in the group, so it is closed
        // instead of kept.
        if (_closing || _roots.isEmpty()) {
            ::close(group);
            return;
        }
        // A newer group replaces the older one, whose descriptor would otherwise leak.
        if (_group >= 0)
            ::close(_group);
        _group = group;
    }

    // With the mutex held.
    void dropGroup()
    {
        if (_group >= 0)
            ::close(_group);
        _group = -1;
    }

    // Runs with _mutex and _watchersMutex held. A watcher must not call back into this class,
    // where it would wait for itself; it should pass the news on and return.
    void tellWatchers(bool running)
    {
        QMutexLocker lock(&_watchersMutex);
        for (const auto &watcher : std::as_const(_watchers))
            watcher(running);
    }

    // Called on the reader thread without the mutex, so each case locks for itself. Nothing here
    // may wait for an answer from the filter, as no answer is read until this returns.
    void onMessage(const Filter::Message &message)
    {
        switch (message.kind) {
        case Filter::MessageKind::Ack: {
            QMutexLocker lock(&_mutex);
            _lastAnswer = qMax(_lastAnswer, message.id);
            _answered.wakeAll();
            break;
        }
        case Filter::MessageKind::Fetch:
            serve(message.id, message.path, quint32(message.number));
            break;
        case Filter::MessageKind::CancelFetch: {
            QMutexLocker lock(&_mutex);
            // An unknown id is ignored: the fetch may have ended and been cleared away while the
            // message was on its way.
            if (const auto it = _served.constFind(message.id); it != _served.cend())
                (*it)->cancelled = true;
            break;
        }
        case Filter::MessageKind::MovedBack:
            tellMoveUndone(message.path);
            break;
        default:
            break;
        }
    }

    // The provider of the root hears of the move the filter undid, so that the user does too.
    static void tellMoveUndone(const QString &path)
    {
        ConnectionKey key = 0;
        Connection connection;
        if (!connectionFor(path, &key, &connection))
            return;
        const Callback callback = callbackOf(connection, CallbackType::NotifyMoveUndone);
        if (!callback)
            return;
        CallbackInfo info;
        info.connectionKey = key;
        info.callbackContext = connection.context;
        info.normalizedPath = path;
        // The parameters are null here, unlike in OpenRequest's callbacks. This runs on the reader
        // thread, so a provider must not call functions from it that wait for the filter, such as
        // connectSyncRoot().
        callback(&info, nullptr);
    }

    // Gives -1 if the transfer has not begun or is over; that never exceeds the count reported so
    // far, so no progress is sent.
    static qint64 receivedOf(TransferKey key)
    {
        auto &s = state();
        QMutexLocker lock(&s.mutex);
        const auto it = s.transfers.constFind(key);
        return it == s.transfers.cend() ? -1 : it->received;
    }

    // Starts the fetch on a new thread and returns, so the reader can go on to the next message, a
    // cancel of this very fetch included.
    void serve(qint64 id, const QString &path, quint32 processId)
    {
        QMutexLocker lock(&_mutex);
        // Threads of finished fetches are joined as new ones come, so that their number stays small.
        for (auto it = _served.begin(); it != _served.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = _served.erase(it);
            } else {
                ++it;
            }
        }
        auto served = std::make_shared<Served>();
        _served.insert(id, served);
        // A plain pointer is enough for the thread: the table keeps the entry until the thread has
        // been joined.
        Served *raw = served.get();
        served->thread = std::thread([this, raw, id, path, processId] {
            auto request = Driver::open(path, processId);
            bool gaveUp = false;
            qint64 reported = 0;
            // The bound the provider has now, which its network time-out may have changed.
            send({ Filter::MessageKind::FetchProgress, id, {}, heldOpenTimeoutMs, {} });
            // Looks up every 200 ms for a cancel and for new bytes. After giving up it goes on
            // waiting, because the fetch ends only when the provider returns.
            while (!request->wait(200)) {
                if (raw->cancelled && !gaveUp) {
                    gaveUp = true;
                    request->giveUp();
                }
                const qint64 received = receivedOf(request->transferKey());
                // Only bytes that really landed are reported, so a provider that stalls, or one
                // that merely calls reportProviderProgress(), sends no sign of progress to the
                // filter.
                if (received > reported) {
                    reported = received;
                    send({ Filter::MessageKind::FetchProgress, id, {}, heldOpenTimeoutMs, {} });
                }
            }
            const Status result = request->result();
            // The provider's own words for a refusal, else the status's text.
            QString reason = request->failureReason();
            if (result != StatusCode::Success && reason.isEmpty())
                reason = resultText(result);
            // Destroying the request waits for its thread, so the file has its final state and the
            // closing callback is over before the filter lets the opener go on.
            request.reset();
            send({ Filter::MessageKind::FetchDone, id, path, errnoForOpener(result), reason });
            // The last step: serve() joins threads marked as done while it holds the mutex, which
            // the send above still needs.
            raw->done = true;
        });
    }

    // Guards the link, the group, the roots and the table of fetches. Where _watchersMutex is
    // needed as well, this one is taken first.
    QMutex _mutex;
    QWaitCondition _answered;
    // The socket to the filter, or -1 without a link.
    int _fd = -1;
    int _group = -1; // the filter's watching group, kept while this process serves roots
    qint64 _filterPid = 0;
    bool _closing = false;
    bool _lost = false; // the filter stopped; the watchers hear when one serves again
    QMutex _watchersMutex;
    QHash<qint64, std::function<void(bool)>> _watchers;
    qint64 _lastWatcher = 0;
    // -1 until asked, then 0 or 1.
    int _mayWatch = -1;
    qint64 _lastRequest = 0;
    // The highest request id answered so far.
    qint64 _lastAnswer = 0;
    std::thread _reader;
    // The roots this process serves, to be sent again to each new filter; while one is left, a
    // stopped filter is replaced.
    QSet<QString> _roots;
    QHash<qint64, std::shared_ptr<Served>> _served;
};

// Tells the filter of a directory that appeared in a connected root. Directories elsewhere are
// skipped, as no provider of this process serves them.
void watchDirectory(const QString &path)
{
    ConnectionKey key = 0;
    Connection connection;
    const QString clean = cleanPath(path);
    if (connectionFor(clean, &key, &connection))
        FilterLink::instance().markItem(clean);
}

void watchTree(const QString &root)
{
    FilterLink::instance().watchRoot(root);
}

void unwatchTree(const QString &root)
{
    FilterLink::instance().releaseRoot(root);
}

void guardTree(const QString &root)
{
    FilterLink::instance().guardRoot(root);
}

void forgetTree(const QString &root)
{
    FilterLink::instance().forgetRoot(root);
}

} // namespace

void setHeldOpenTimeout(int ms)
{
    // Zero or a negative value restores the default of five minutes. Nothing is sent from here;
    // the next message to the filter carries the new bound.
    heldOpenTimeoutMs = ms > 0 ? ms : 300000;
}

// May start the filter, since asking for it connects to it.
bool Driver::hasFilter()
{
    return FilterLink::instance().available();
}

qint64 watchFilter(std::function<void(bool running)> watcher)
{
    return FilterLink::instance().addWatcher(std::move(watcher));
}

void unwatchFilter(qint64 key)
{
    FilterLink::instance().removeWatcher(key);
}

} // namespace TLN::Platform::CloudFiles
