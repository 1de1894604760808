/*
 * Runs the loop that decides whether other programs may open placeholders without content.
 * fanotify reports an open and stops the opener; onOpenEvent then allows it, refuses it, or keeps
 * its descriptor while a provider is asked over the socket for the content. The provider's
 * FetchDone, its disappearance, a time-out or a signal to the opener ends the wait through
 * answer(). inotify and a second fanotify group report new items and moves, so that marks follow
 * the tree and placeholders taken out of a root are put back. open() must succeed before run(),
 * and one thread does all the work, so the shared maps need no locks.
 */
#include "platform/cloudfilterservice.h"

#include "platform/cloudfilterprotocol.h"
#include "platform/placeholderstate.h"
#include "platform/registry.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace TLN::Platform::CloudFilter {

namespace {

// A refusal that carries its errno to the opener; groups of the pre-content class may send it.
constexpr quint32 denyWithErrno(int error)
{
    // The errno sits in the top eight bits above the verdict: EIO (5) gives 0x05000002, where the
    // low 2 is FAN_DENY.
    return FAN_DENY | (quint32(error & 0xFF) << 24);
}

// Five minutes; applies to a root until its provider names a bound of its own above 0.
constexpr int DefaultWaitBoundMs = 300000;
// Is divided by 1000 to whole seconds when a provider is accepted. A value below 1000 would become
// 0, which for SO_SNDTIMEO means waiting without limit.
constexpr int SendTimeoutMs = 2000;
constexpr int ProviderReturnMs = 10000;
const QString syncRootsKey = QStringLiteral("Software\\Tolvane\\CloudFiles\\SyncRoots");

bool isBelow(const QString &path, const QString &root)
{
    // The added slash keeps siblings apart: /home/u/Sync2 is not below /home/u/Sync. A root that
    // already ends in a slash, such as /, gets no second one.
    return path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

QString pathOfDescriptor(int fd)
{
    // The link shows the name the file has now, not the one it was opened by, so a rename between
    // the two is already accounted for.
    char buffer[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof(buffer) - 1);
    return n > 0 ? QFile::decodeName(QByteArray(buffer, int(n))) : QString();
}

// Whether the process has a signal waiting that it neither blocks nor ignores (an opener held in
// open(2) cannot take it: the kernel only ends that wait for a fatal one). A process that is
// gone counts as interrupted.
bool hasPendingSignal(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    // Each mask is a hexadecimal number in which bit n-1 stands for signal n. A pending SIGINT (2)
    // gives 0x2: with nothing blocked the result is true, with 0x2 in SigBlk it is false.
    quint64 pending = 0, shared = 0, blocked = 0, ignored = 0;
    const auto field = [](const QByteArray &line, const char *name, quint64 *value) {
        if (line.startsWith(name))
            *value = line.mid(qsizetype(strlen(name))).trimmed().toULongLong(nullptr, 16);
    };
    for (const QByteArray &line : status.readAll().split('\n')) {
        // SigPnd lists signals sent to the one thread, ShdPnd those sent to the whole process;
        // either can be what the opener should react to.
        field(line, "SigPnd:", &pending);
        field(line, "ShdPnd:", &shared);
        field(line, "SigBlk:", &blocked);
        field(line, "SigIgn:", &ignored);
    }
    return ((pending | shared) & ~blocked & ~ignored) != 0;
}

// The file handle of the item, which finds it again wherever it is moved on its file system;
// empty when the file system gives none.
QByteArray handleOf(const QByteArray &nativePath)
{
    QByteArray handle(sizeof(file_handle) + MAX_HANDLE_SZ, '\0');
    auto *header = reinterpret_cast<file_handle *>(handle.data());
    // Tells the kernel how much room there is. On success it writes the real length back, and the
    // array is cut to that below.
    header->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (::name_to_handle_at(AT_FDCWD, nativePath.constData(), header, &mountId, 0) != 0)
        return {};
    return handle.left(qsizetype(sizeof(file_handle) + header->handle_bytes));
}

// Whether the folder holds a placeholder without content, at any depth.
bool holdsAbsentContent(const QString &folder)
{
    // Links are neither listed nor followed, so the walk stays inside the folder. It ends at the
    // first hit.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        PlaceholderState state;
        if (readPlaceholderState(it.next(), &state) && state.dehydrated)
            return true;
    }
    return false;
}

// Drops what a cut fetch wrote: the placeholder gets back its empty content, size and time.
void restorePlaceholder(const QString &path)
{
    PlaceholderState state;
    // A file whose content is complete must not be emptied, so only one still marked as without
    // content goes on.
    if (!readPlaceholderState(path, &state) || !state.dehydrated)
        return;
    const QByteArray native = QFile::encodeName(path);
    // Cutting to 0 drops the partial data, and growing again leaves a hole of the recorded size: a
    // file of 5000 bytes goes to 0 and back to 5000, reads as zeros and takes no data blocks.
    if (::truncate(native.constData(), 0) != 0 || ::truncate(native.constData(), off_t(state.size)) != 0)
        return;
    // Set after the truncations, because those move the modification time to now.
    const struct timespec times[2] = { { time_t(state.modTime), 0 }, { time_t(state.modTime), 0 } };
    ::utimensat(AT_FDCWD, native.constData(), times, 0);
    // dehydrated stays set, so the next open starts a new fetch.
    state.hydrating = false;
    writePlaceholderState(path, state);
}

} // namespace

struct Service::Private
{
    // One connected process, stored under its socket. Its pid is what lets its own opens and moves
    // pass, even before it serves a root.
    struct Provider
    {
        qint64 pid = 0;
        MessageReader reader;
    };
    struct Root
    {
        int provider = -1; // the provider's socket, -1 while none serves the root
        int waitBoundMs = DefaultWaitBoundMs;
    };
    // One held open. eventFd stays open until answer() writes the verdict and closes it, so an
    // opener must sit in one list only and be answered once.
    struct Opener
    {
        int eventFd = -1;
        qint64 pid = 0;
    };
    // An open of a root whose provider has not come back yet to a filter that took over the
    // group of one that stopped: the provider is on its way.
    struct WaitingOpen
    {
        Opener opener;
        QString root;
        QDeadlineTimer deadline;
    };
    // One request to a provider for one file, shared by all who open it meanwhile. A cancelled
    // fetch stays listed, without openers, until its provider reports FetchDone or goes away.
    struct Fetch
    {
        QString path;
        int provider = -1;
        QList<Opener> openers;
        QDeadlineTimer deadline;
        int waitBoundMs = DefaultWaitBoundMs;
        bool cancelled = false;
    };

    int fanotifyFd = -1;
    int renameFd = -1; // a second group that tells who renamed what (-1 where the kernel has none)
    int inotifyFd = -1;
    int listenFd = -1;
    int signalFd = -1;
    int lockFd = -1;
    // Goes from true to false once the kernel turns out to take no errno with a refusal, and does
    // not go back.
    bool errnoReplies = true;
    bool stopping = false;
    // Together with socketFile this tells whether the socket is still the one that open() made.
    ino_t socketInode = 0;
    /// Where the socket was made: looked at as it is, since asking for the folder again would
    /// make it anew after someone removed it.
    QByteArray socketFile;
    qint64 exitWithPid = 0; // a test's process, whose end ends the filter too
    FILE *log = nullptr;
    QMap<QString, Root> roots;
    QHash<int, Provider> providers;
    QHash<qint64, Fetch> fetches;
    QList<WaitingOpen> waitingForProvider;
    // A default QDeadlineTimer has already expired, so a filter that started with a new group
    // holds no opens for an absent provider.
    QDeadlineTimer providersReturnBy; // set when the group was taken over
    QHash<int, QString> watches; // inotify watch → directory
    QHash<QString, int> rootHandles; // a descriptor per root, to resolve file handles on its file system
    QHash<QString, QByteArray> placeholderHandles; // the file handle of each placeholder marked
    QHash<QString, QByteArray> directoryHandles; // the file handle of each folder marked below a root
    qint64 nextFetchId = 1;

    void write(const QString &text);
    void answer(int eventFd, int error);
    QString rootFor(const QString &path) const;
    bool isProvider(qint64 pid) const;

    void markDirectory(const QString &directory);
    void markPlaceholder(const QString &path);
    void markTree(const QString &root);
    void forgetRoot(const QString &root);
    void loadRegisteredRoots();

    void onOpenEvent(int eventFd, qint64 pid);
    void readFanotify();
    void readInotify();
    void readRenames();
    QString pathOfHandle(file_handle *handle) const;
    void onRename(qint64 pid, const QString &from, const QString &to);
    void onFolderRename(qint64 pid, const QString &from, const QString &to);
    void moveHandlesBelow(QHash<QString, QByteArray> *handles, const QString &from, const QString &to);
    void tellMovedBack(const QString &path, const QString &movedTo);
    void acceptProvider();
    void readProvider(int fd);
    void onMessage(int fd, const Message &message);
    void onFetchDone(int fd, const Message &message);
    void dropProvider(int fd);
    void endFetch(qint64 id, int error, const QString &reason);
    void checkWaits();
    bool socketStillOurs() const;
    bool adoptGroup(int group);
    void serveWaitingOpens(const QString &root);
    void checkWaitingOpens();
    void refuseOrphanedOpens();
};

void Service::Private::write(const QString &text)
{
    // Logging is optional: when the file could not be opened, the filter works on without it.
    if (!log)
        return;
    const QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' + text.toUtf8() + '\n';
    fwrite(line.constData(), 1, size_t(line.size()), log);
    // Flushed line by line, so that what was written is in the file even if the process is killed
    // next.
    fflush(log);
}

void Service::Private::answer(int eventFd, int error)
{
    fanotify_response response {};
    // The kernel finds the held open by this number. The answer is therefore written before the
    // close at the end frees the number for a later event.
    response.fd = eventFd;
    response.response = error == 0 ? FAN_ALLOW : errnoReplies ? denyWithErrno(error) : FAN_DENY;
    // The :: is needed, since plain write is the log method here. EINVAL on a refusal leads to a
    // second try without the errno; the opener would otherwise stay held.
    if (::write(fanotifyFd, &response, sizeof(response)) < 0 && errno == EINVAL && error != 0) {
        // This kernel takes no errno with a refusal: the opener sees EPERM.
        errnoReplies = false;
        response.response = FAN_DENY;
        (void)!::write(fanotifyFd, &response, sizeof(response));
    }
    ::close(eventFd);
}

QString Service::Private::rootFor(const QString &path) const
{
    QString best;
    for (auto it = roots.cbegin(); it != roots.cend(); ++it) {
        // Roots can lie inside one another, and the longest match wins: with /s and /s/a guarded,
        // /s/a/f belongs to /s/a. No match gives an empty string.
        if (isBelow(path, it.key()) && it.key().size() > best.size())
            best = it.key();
    }
    return best;
}

bool Service::Private::isProvider(qint64 pid) const
{
    for (const auto &provider : providers) {
        if (provider.pid == pid)
            return true;
    }
    return false;
}

void Service::Private::markDirectory(const QString &directory)
{
    // Three watchers cover a folder: the first group stops opens of its direct children, the
    // second reports renames, and inotify reports new, moved, changed and deleted entries. None of
    // them reaches deeper, which is why markTree comes here for each subfolder.
    const QByteArray native = QFile::encodeName(directory);
    ::fanotify_mark(fanotifyFd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, native.constData());
    if (renameFd >= 0)
        ::fanotify_mark(renameFd, FAN_MARK_ADD, FAN_RENAME | FAN_ONDIR, AT_FDCWD, native.constData());
    if (const QByteArray handle = handleOf(native); !handle.isEmpty())
        directoryHandles.insert(directory, handle);
    // Adding a folder that is watched already returns its existing number, so the insert below
    // replaces the old path when a folder is marked again after a rename.
    const int wd = ::inotify_add_watch(inotifyFd, native.constData(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_ONLYDIR);
    if (wd >= 0)
        watches.insert(wd, directory);
}

// A placeholder without content carries a mark of its own, which follows it wherever it is
// moved: an open outside the sync root, or in a folder not marked yet, is still seen.
void Service::Private::markPlaceholder(const QString &path)
{
    PlaceholderState state;
    // Files that have their content, and files that are no placeholders, need no mark of their
    // own, so this may be called for any file.
    if (!readPlaceholderState(path, &state) || !state.dehydrated)
        return;
    const QByteArray native = QFile::encodeName(path);
    ::fanotify_mark(fanotifyFd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, native.constData());
    // Its handle finds it again after a move out of the watched folders.
    if (const QByteArray handle = handleOf(native); !handle.isEmpty())
        placeholderHandles.insert(path, handle);
}

void Service::Private::markTree(const QString &root)
{
    // Subfolders come through here as well; only a registered root gets a descriptor, and only
    // once. Callers therefore enter the root in roots before they call this.
    if (roots.contains(root) && !rootHandles.contains(root)) {
        const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            rootHandles.insert(root, fd);
    }
    // Marked before its entries are listed, so that something created in it during the walk raises
    // an event.
    markDirectory(root);
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().isDir())
            markDirectory(path);
        else
            markPlaceholder(path);
    }
}

void Service::Private::forgetRoot(const QString &root)
{
    // Has to go before the marking at the end, which walks what is left in roots.
    roots.remove(root);
    // take() gives 0 for a root without a descriptor, hence the test for more than 0.
    if (const int fd = rootHandles.take(root); fd > 0)
        ::close(fd);
    for (auto it = watches.begin(); it != watches.end();) {
        // This also drops the watches of another root nested in this one; the loop at the end
        // marks that root again.
        if (isBelow(*it, root)) {
            ::inotify_rm_watch(inotifyFd, it.key());
            it = watches.erase(it);
        } else {
            ++it;
        }
    }
    // Marks follow inodes, not names: drop them all and mark again what is still guarded.
    ::fanotify_mark(fanotifyFd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    if (renameFd >= 0)
        ::fanotify_mark(renameFd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    // Marks whole trees anew, so the cost grows with everything still guarded and not with the
    // root that went.
    for (auto it = roots.cbegin(); it != roots.cend(); ++it)
        markTree(it.key());
}

void Service::Private::loadRegisteredRoots()
{
    const auto keys = Registry::subKeys(RegistryRoot::CurrentUser, syncRootsKey);
    // No key means that no root was registered so far; the filter then waits for providers to name
    // some.
    if (!keys)
        return;
    for (const QString &key : *keys) {
        const auto value = Registry::readValue(RegistryRoot::CurrentUser, syncRootsKey + QLatin1Char('\\') + key,
            QStringLiteral("Record"));
        if (!value)
            continue;
        const QString path = QDir::cleanPath(QJsonDocument::fromJson(value->data.toString().toUtf8())
                                                 .object()
                                                 .value(QStringLiteral("path"))
                                                 .toString());
        // A record that does not parse leaves an empty path and is skipped, like a relative path,
        // a missing folder or a root already known.
        if (path.isEmpty() || !QDir::isAbsolutePath(path) || !QFileInfo(path).isDir() || roots.contains(path))
            continue;
        // Entered first, because markTree opens the root's descriptor only for a path it finds in
        // roots.
        roots.insert(path, Root {});
        markTree(path);
        write(QStringLiteral("Guarding the sync root %1 (no provider yet)").arg(path));
    }
}

// Leaves eventFd in one of three states: answered, kept in waitingForProvider, or attached to a
// fetch. serveWaitingOpens passes held opens through here a second time, so the decision rests on
// the state at the time of the call.
void Service::Private::onOpenEvent(int eventFd, qint64 pid)
{
    if (pid == ::getpid() || isProvider(pid)) {
        answer(eventFd, 0); // the provider's own writes must not wait for themselves
        return;
    }
    const QString path = pathOfDescriptor(eventFd);
    PlaceholderState state;
    // A file without a readable placeholder state is an ordinary file and opens at once.
    if (path.isEmpty() || !readPlaceholderState(path, &state) || !state.dehydrated) {
        answer(eventFd, 0);
        return;
    }
    const QString root = rootFor(path);
    if (root.isEmpty()) {
        write(QStringLiteral("Refused the open of %1 by process %2: the placeholder lies outside every sync folder "
                             "and its content is not here")
                  .arg(path)
                  .arg(pid));
        answer(eventFd, EIO);
        return;
    }
    // rootFor returned an existing key, so this lookup adds no entry.
    const Root &owner = roots[root];
    if (owner.provider < 0 && !providersReturnBy.hasExpired()) {
        waitingForProvider.append({ { eventFd, pid }, root, providersReturnBy });
        write(QStringLiteral("Holding the open of %1 by process %2 until its provider is back").arg(path).arg(pid));
        return;
    }
    if (owner.provider < 0) {
        write(QStringLiteral("Refused the open of %1 by process %2: The cloud file provider is not running.")
                  .arg(path)
                  .arg(pid));
        answer(eventFd, EAGAIN);
        return;
    }
    // At most one fetch exists for a path, as a new one starts only when this search finds none.
    // That keeps two downloads from writing the same placeholder.
    for (auto it = fetches.begin(); it != fetches.end(); ++it) {
        if (it->path != path)
            continue;
        // The provider has not yet confirmed that it stopped, so a second fetch could overlap with
        // the first. EAGAIN tells the opener to try again later.
        if (it->cancelled) {
            write(QStringLiteral("Refused the open of %1 by process %2: its last fetch is still being cancelled")
                      .arg(path)
                      .arg(pid));
            answer(eventFd, EAGAIN);
        } else {
            it->openers.append({ eventFd, pid }); // one fetch serves every opener of the file
        }
        return;
    }
    const qint64 id = nextFetchId++;
    // The fetch is entered only after the request has gone out. On failure this opener is not in
    // fetches yet, so it is answered here, before dropProvider ends the provider's other fetches.
    if (!writeMessage(owner.provider, { MessageKind::Fetch, id, path, pid, {} })) {
        write(QStringLiteral("Refused the open of %1 by process %2: The cloud file provider is not running.")
                  .arg(path)
                  .arg(pid));
        answer(eventFd, EAGAIN);
        dropProvider(owner.provider);
        return;
    }
    Fetch fetch;
    fetch.path = path;
    fetch.provider = owner.provider;
    fetch.openers.append({ eventFd, pid });
    fetch.waitBoundMs = owner.waitBoundMs;
    // Runs from the request, and starts over with each FetchProgress the provider sends for this
    // id.
    fetch.deadline = QDeadlineTimer(owner.waitBoundMs);
    fetches.insert(id, fetch);
    write(QStringLiteral("Fetching %1 for process %2").arg(path).arg(pid));
}

void Service::Private::readFanotify()
{
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
        // The group is non-blocking: the loop drains the queue until read returns -1, then goes
        // back to poll.
        const ssize_t length = ::read(fanotifyFd, buffer, sizeof(buffer));
        if (length <= 0)
            return;
        auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
        ssize_t left = length;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            // An overflow report carries no file (its descriptor is -1), so there is no open to
            // answer.
            if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0)
                continue;
            if (event->mask & FAN_OPEN_PERM)
                onOpenEvent(event->fd, event->pid);
            else
                ::close(event->fd);
        }
    }
}

void Service::Private::readInotify()
{
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t length = ::read(inotifyFd, buffer, sizeof(buffer));
        if (length <= 0)
            return;
        for (char *at = buffer; at < buffer + length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            // Records vary in length: the header of 16 bytes plus len, which covers the padded
            // name. Stepping on before the tests below lets each continue reach the next record.
            at += sizeof(inotify_event) + event->len;
            // The kernel sends this when a watch ends, for instance because its folder was
            // deleted. The entry must go, or its number would keep naming a folder that is not
            // watched.
            if (event->mask & IN_IGNORED) {
                watches.remove(event->wd);
                continue;
            }
            const auto directory = watches.constFind(event->wd);
            // An event without a name concerns the watched folder itself and not an entry in it.
            if (directory == watches.cend() || event->len == 0)
                continue;
            const QString path = *directory + QLatin1Char('/') + QFile::decodeName(event->name);
            if (event->mask & IN_DELETE)
                placeholderHandles.remove(path);
            else if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)))
                markTree(path); // a folder made or moved in is guarded at once, with what it holds
            else if (!(event->mask & IN_ISDIR))
                markPlaceholder(path);
        }
    }
}

QString Service::Private::pathOfHandle(file_handle *handle) const
{
    for (const int mountFd : rootHandles) {
        // A handle can only be resolved through a descriptor on its own file system, and the
        // handle's root is not known here, so the roots are tried in turn. O_PATH merely names the
        // item, which is enough to read its path.
        const int fd = ::open_by_handle_at(mountFd, handle, O_PATH | O_CLOEXEC);
        if (fd < 0)
            continue;
        const QString path = pathOfDescriptor(fd);
        ::close(fd);
        return path;
    }
    // Empty when no root's file system knows the handle, as for an item that was deleted.
    return {};
}

void Service::Private::readRenames()
{
    alignas(fanotify_event_metadata) char buffer[16384];
    for (;;) {
        const ssize_t length = ::read(renameFd, buffer, sizeof(buffer));
        if (length <= 0)
            return;
        auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
        ssize_t left = length;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            // This group reports folder handles and names instead of descriptors, so there is
            // nothing to close or answer.
            if (event->vers != FANOTIFY_METADATA_VERSION || !(event->mask & FAN_RENAME))
                continue;
            QString from, to;
            char *at = reinterpret_cast<char *>(event) + event->metadata_len;
            char *const end = reinterpret_cast<char *>(event) + event->event_len;
            // The records with the names follow the metadata one after another, up to event_len.
            while (at + sizeof(fanotify_event_info_header) <= end) {
                const auto *header = reinterpret_cast<const fanotify_event_info_header *>(at);
                // A length of 0 would keep the loop on the same record, and one past the end would
                // read outside the event.
                if (header->len == 0 || at + header->len > end)
                    break;
                if (header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME
                    || header->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                    auto *info = reinterpret_cast<fanotify_event_info_fid *>(at);
                    auto *handle = reinterpret_cast<file_handle *>(info->handle);
                    // The record holds the folder's handle with the entry's name right behind it,
                    // so handle_bytes tells where the name starts.
                    const char *name = reinterpret_cast<const char *>(handle->f_handle + handle->handle_bytes);
                    const QString directory = pathOfHandle(handle);
                    const QString path = directory.isEmpty() ? QString() : directory + QLatin1Char('/') + QFile::decodeName(name);
                    (header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ? from : to) = path;
                }
                at += header->len;
            }
            // The new name comes only when its folder is watched too: a move out of every
            // root tells only where the file was.
            if (!from.isEmpty() && (event->mask & FAN_ONDIR))
                onFolderRename(event->pid, from, to);
            else if (!from.isEmpty())
                onRename(event->pid, from, to);
        }
    }
}

// A placeholder whose content is not here, moved out of its sync root by another program, would
// be an unreadable file outside and a deletion for the sync run: it is put back, and the server's
// file stays. The provider's own moves (to the trash, say) stand.
void Service::Private::onRename(qint64 pid, const QString &from, const QString &movedTo)
{
    // The handle is taken from the old name and filed under the new one, so the table keeps up
    // with moves inside a root as well as with those that are let stand.
    QByteArray handle = placeholderHandles.take(from);
    if (!movedTo.isEmpty() && !handle.isEmpty())
        placeholderHandles.insert(movedTo, handle);
    // An empty handle means that the file was not known as a placeholder without content. Moves by
    // a provider and moves that end in a root need nothing more either.
    if (pid == ::getpid() || isProvider(pid) || rootFor(from).isEmpty() || !rootFor(movedTo).isEmpty() || handle.isEmpty())
        return;
    // Without a new name in the event, the handle tells where the file is now.
    const QString to = movedTo.isEmpty() ? pathOfHandle(reinterpret_cast<file_handle *>(handle.data())) : movedTo;
    if (to.isEmpty() || !rootFor(to).isEmpty())
        return; // gone, or in a folder of the root that was not watched yet
    // The file is about to go back to this name. A later move would go unnoticed if the name had
    // no handle here.
    placeholderHandles.insert(from, handle);
    PlaceholderState state;
    // If the content has arrived meanwhile, the file can be read outside and may stay there.
    if (!readPlaceholderState(to, &state) || !state.dehydrated)
        return;
    struct stat st
    {
    };
    // Something else has taken the old name. rename would replace it without a word, so the
    // placeholder stays where it is and only the log tells.
    if (::lstat(QFile::encodeName(from).constData(), &st) == 0) {
        write(QStringLiteral("The placeholder %1 was moved out of its sync folder to %2 by process %3; its content is "
                             "not on this machine and cannot be read there")
                  .arg(from, to)
                  .arg(pid));
        return;
    }
    // An event for this move carries the filter's own pid, which the test above lets stand, so
    // putting a file back does not set off another move.
    if (::rename(QFile::encodeName(to).constData(), QFile::encodeName(from).constData()) == 0) {
        write(QStringLiteral("Moved the placeholder %1 back from %2 (moved there by process %3): its content is not on "
                             "this machine; make it available before moving it out of the sync folder")
                  .arg(from, to)
                  .arg(pid));
        tellMovedBack(from, to);
    } else {
        write(QStringLiteral("The placeholder %1 was moved out of its sync folder to %2 by process %3 and could not be "
                             "moved back: %4")
                  .arg(from, to)
                  .arg(pid)
                  .arg(QString::fromLocal8Bit(strerror(errno))));
    }
}

// The program serving the root tells the user: the move they made did not happen.
void Service::Private::tellMovedBack(const QString &path, const QString &movedTo)
{
    const auto root = roots.constFind(rootFor(path));
    // With no provider serving the root there is nobody to tell, and the log entry has to do.
    if (root == roots.cend() || root->provider < 0)
        return;
    if (!writeMessage(root->provider, { MessageKind::MovedBack, 0, path, 0, movedTo }))
        dropProvider(root->provider);
}

void Service::Private::moveHandlesBelow(QHash<QString, QByteArray> *handles, const QString &from, const QString &to)
{
    // The slash keeps a sibling such as /s/ab out when /s/a moves.
    const QString prefix = from + QLatin1Char('/');
    QList<QPair<QString, QByteArray>> moved;
    for (auto it = handles->begin(); it != handles->end();) {
        if (it.key() == from || it.key().startsWith(prefix)) {
            // An empty target means that the entries are dropped. Otherwise the part after the old
            // folder is kept: moving /s/a to /s/b turns /s/a/x into /s/b + /x.
            if (!to.isEmpty())
                moved.append({ to + it.key().mid(from.size()), it.value() });
            it = handles->erase(it);
        } else {
            ++it;
        }
    }
    // Inserted only after the walk, since an insert can rehash the table and make the iterator
    // invalid.
    for (const auto &[path, handle] : std::as_const(moved))
        handles->insert(path, handle);
}

// A folder moved out of its sync root by another program takes along the placeholders in it: the
// sync run would take it for removed and delete the server's files, whose only other copies are
// then placeholders outside that cannot be read. A folder that holds any placeholder without
// content is put back whole, as a single placeholder is; one whose files are all here may go.
void Service::Private::onFolderRename(qint64 pid, const QString &from, const QString &movedTo)
{
    const QByteArray handle = directoryHandles.value(from);
    const bool staysInside = !movedTo.isEmpty() && !rootFor(movedTo).isEmpty();
    // These moves stand: those within the roots, those of the filter or a provider, those of a
    // root folder itself, and those of a folder without a known handle. The tables follow: renamed
    // when the folder stays inside, dropped when it leaves.
    if (staysInside || pid == ::getpid() || isProvider(pid) || rootFor(from).isEmpty() || roots.contains(from)
        || handle.isEmpty()) {
        moveHandlesBelow(&directoryHandles, from, staysInside ? movedTo : QString());
        moveHandlesBelow(&placeholderHandles, from, staysInside ? movedTo : QString());
        return;
    }
    // A copy that may be written to, because open_by_handle_at takes a pointer to a non-const
    // handle.
    QByteArray lookup = handle;
    const QString to = movedTo.isEmpty() ? pathOfHandle(reinterpret_cast<file_handle *>(lookup.data())) : movedTo;
    if (to.isEmpty() || !rootFor(to).isEmpty())
        return; // gone, or in a folder of the root that was not watched yet
    // Looked up at the new place, where the files are now. When all content is present the folder
    // may leave, and its entries are forgotten.
    if (!holdsAbsentContent(to)) {
        moveHandlesBelow(&directoryHandles, from, QString());
        moveHandlesBelow(&placeholderHandles, from, QString());
        return;
    }
    struct stat st
    {
    };
    // As with a single file, an item that now has the old name is not replaced.
    if (::lstat(QFile::encodeName(from).constData(), &st) == 0) {
        write(QStringLiteral("The folder %1 was moved out of its sync folder to %2 by process %3; it holds placeholders "
                             "whose content is not on this machine and cannot be read there")
                  .arg(from, to)
                  .arg(pid));
        return;
    }
    // The tables were left as they were, so the old paths in them are right again once the folder
    // is back.
    if (::rename(QFile::encodeName(to).constData(), QFile::encodeName(from).constData()) == 0) {
        write(QStringLiteral("Moved the folder %1 back from %2 (moved there by process %3): it holds placeholders whose "
                             "content is not on this machine; make them available before moving the folder out of the "
                             "sync folder")
                  .arg(from, to)
                  .arg(pid));
        tellMovedBack(from, to);
    } else {
        write(QStringLiteral("The folder %1 was moved out of its sync folder to %2 by process %3 and could not be "
                             "moved back: %4")
                  .arg(from, to)
                  .arg(pid)
                  .arg(QString::fromLocal8Bit(strerror(errno))));
    }
}

void Service::Private::acceptProvider()
{
    for (;;) {
        // The listening socket does not block, so the loop ends when nobody waits. The accepted
        // socket does block: reads pass MSG_DONTWAIT, and the time-out below bounds the sends.
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        struct ucred credentials
        {
        };
        socklen_t length = sizeof(credentials);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::getuid()) {
            ::close(fd); // only the user's own programs provide content for the user's roots
            continue;
        }
        // A provider that stops reading can hold up this one thread, and with it the other held
        // opens, for about two seconds per send.
        const struct timeval timeout { SendTimeoutMs / 1000, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        providers.insert(fd, Provider { credentials.pid, {} });
        write(QStringLiteral("Provider process %1 connected").arg(credentials.pid));
    }
}

void Service::Private::readProvider(int fd)
{
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    // 0 means that the peer closed the connection. EAGAIN and EINTR only mean that there is
    // nothing to read at the moment.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        dropProvider(fd);
        return;
    }
    if (n < 0)
        return;
    auto provider = providers.find(fd);
    provider->reader.append(buffer, n);
    Message message;
    // Looked up again on each turn, because onMessage can drop this very provider, and its entry
    // with the reader would then be gone.
    while (providers.contains(fd) && providers[fd].reader.next(&message))
        onMessage(fd, message);
    if (providers.contains(fd) && providers[fd].reader.isDamaged()) {
        write(QStringLiteral("Dropped provider process %1: its messages do not decode").arg(providers[fd].pid));
        dropProvider(fd);
    }
}

void Service::Private::onMessage(int fd, const Message &message)
{
    // One spelling per folder, so that /s and /s/ name the same key in roots.
    const QString path = QDir::cleanPath(message.path);
    switch (message.kind) {
    case MessageKind::WatchRoot:
        if (QDir::isAbsolutePath(path) && QFileInfo(path).isDir()) {
            // Adds the root when it is new. When another provider served it, the latest one takes
            // over from here.
            Root &root = roots[path];
            root.provider = fd;
            // Capped at a day, 86400000 ms, which fits an int. 60000 is taken as it is, and 0 or
            // less gives the default of 300000.
            root.waitBoundMs = message.number > 0 ? int(qMin<qint64>(message.number, 24 * 3600 * 1000)) : DefaultWaitBoundMs;
            markTree(path);
            write(QStringLiteral("Provider process %1 serves %2").arg(providers[fd].pid).arg(path));
            // Comes after the provider is entered, so that the opens held for this root now find
            // someone to fetch for them.
            serveWaitingOpens(path);
        }
        break;
    case MessageKind::GuardRoot:
        // A root already known is left alone, since inserting it again would take its provider
        // away.
        if (QDir::isAbsolutePath(path) && QFileInfo(path).isDir() && !roots.contains(path)) {
            roots.insert(path, Root {});
            markTree(path);
            write(QStringLiteral("Guarding the sync root %1 (no provider yet)").arg(path));
        }
        break;
    case MessageKind::ReleaseRoot:
        // Only the provider that serves the root can release it. The marks stay, and further opens
        // of its placeholders are refused with EAGAIN while no one serves it.
        if (auto it = roots.find(path); it != roots.end() && it->provider == fd) {
            it->provider = -1;
            write(QStringLiteral("Provider process %1 stopped serving %2").arg(providers[fd].pid).arg(path));
        }
        break;
    case MessageKind::ForgetRoot:
        if (roots.contains(path)) {
            forgetRoot(path);
            write(QStringLiteral("No longer guarding %1").arg(path));
        }
        break;
    case MessageKind::MarkItem:
        // Items outside the known roots are ignored, but acknowledged like the rest.
        if (!rootFor(path).isEmpty()) {
            if (QFileInfo(path).isDir())
                markTree(path);
            else
                markPlaceholder(path);
        }
        break;
    case MessageKind::FetchDone:
        onFetchDone(fd, message);
        return;
    case MessageKind::FetchProgress:
        // Accepted only from the provider the fetch was sent to. A cancelled fetch has no openers
        // left whose wait could be extended.
        if (auto it = fetches.find(message.id); it != fetches.end() && it->provider == fd && !it->cancelled) {
            // A number of 0 keeps the bound and merely starts the wait over.
            if (message.number > 0)
                it->waitBoundMs = int(qMin<qint64>(message.number, 24 * 3600 * 1000));
            it->deadline = QDeadlineTimer(it->waitBoundMs);
        }
        return;
    default:
        return;
    }
    // Tells the provider that the message was dealt with, not that the path was accepted: a
    // WatchRoot for a missing folder is acknowledged too.
    if (!writeMessage(fd, { MessageKind::Ack, message.id, {}, 0, {} })) {
        dropProvider(fd);
        return;
    }
    // With every root it serves: a provider lets go of the group once it serves none.
    if (message.kind == MessageKind::WatchRoot && !writeMessage(fd, { MessageKind::Group, 0, {}, 0, {} }, fanotifyFd))
        dropProvider(fd);
}

void Service::Private::onFetchDone(int fd, const Message &message)
{
    const auto it = fetches.constFind(message.id);
    // Also covers an id that has already ended.
    if (it == fetches.cend() || it->provider != fd)
        return;
    PlaceholderState state;
    // Success is read from the placeholder itself. A provider that reports 0 while the file still
    // lacks content gets its openers EIO instead of an open file of zeros.
    const bool stillAbsent = readPlaceholderState(it->path, &state) && state.dehydrated;
    int error = int(message.number);
    QString reason = message.text;
    if (error == 0 && stillAbsent) {
        error = EIO;
        reason = QStringLiteral("the content did not arrive whole");
    }
    // Narrows the codes to three that openers get to see; ENOENT, for example, becomes EIO.
    if (error != 0 && error != EIO && error != EAGAIN && error != EPERM)
        error = EIO;
    // hydrating marks a file in the middle of being filled; what was written so far has to go
    // before others may open it again.
    if (error != 0 && state.hydrating)
        restorePlaceholder(it->path);
    // Also ends a cancelled fetch, which has no openers left. Once its entry is gone, the next
    // open of the file can start a new fetch.
    endFetch(message.id, error, reason.isEmpty() ? QStringLiteral("the fetch failed") : reason);
}

void Service::Private::endFetch(qint64 id, int error, const QString &reason)
{
    // Taken out of the table before the answers, so that no opener can join a fetch that is over.
    const Fetch fetch = fetches.take(id);
    for (const Opener &opener : fetch.openers) {
        if (error == 0)
            write(QStringLiteral("Opened %1 for process %2 with its whole content").arg(fetch.path).arg(opener.pid));
        else
            write(QStringLiteral("Refused the open of %1 by process %2: %3").arg(fetch.path).arg(opener.pid).arg(reason));
        answer(opener.eventFd, error);
    }
}

void Service::Private::dropProvider(int fd)
{
    // A failed send and a closed connection can both lead here for the same socket; the second
    // call finds nothing to do.
    if (!providers.contains(fd))
        return;
    const qint64 pid = providers.take(fd).pid;
    write(QStringLiteral("Provider process %1 went away").arg(pid));
    // Roots and fetches name the provider by its descriptor number. Both are cleared before the
    // close at the end, since the next connection may get the same number.
    for (auto &root : roots) {
        if (root.provider == fd)
            root.provider = -1;
    }
    // The ids are gathered first, because endFetch removes entries from the table being walked.
    QList<qint64> cut;
    for (auto it = fetches.cbegin(); it != fetches.cend(); ++it) {
        if (it->provider == fd)
            cut.append(it.key());
    }
    for (const qint64 id : std::as_const(cut)) {
        const QString path = fetches[id].path;
        PlaceholderState state;
        // The provider may have finished the file without getting to send FetchDone. Its openers
        // then get the content instead of an error.
        if (readPlaceholderState(path, &state) && !state.dehydrated) {
            endFetch(id, 0, {}); // the content was whole before the provider went
            continue;
        }
        restorePlaceholder(path);
        endFetch(id, EIO, QStringLiteral("The cloud file provider stopped before the content arrived."));
    }
    ::close(fd);
}

void Service::Private::serveWaitingOpens(const QString &root)
{
    // Taken off the waiting list before any is served, since onOpenEvent can put an open back on
    // it when the provider is lost again in the meantime.
    QList<WaitingOpen> ready;
    for (qsizetype i = waitingForProvider.size() - 1; i >= 0; --i) {
        // Walking backwards keeps the indexes valid while entries are removed, and prepending
        // restores the order in which the opens came.
        if (waitingForProvider.at(i).root == root)
            ready.prepend(waitingForProvider.takeAt(i));
    }
    for (const WaitingOpen &waiting : std::as_const(ready))
        onOpenEvent(waiting.opener.eventFd, waiting.opener.pid);
}

void Service::Private::checkWaitingOpens()
{
    for (qsizetype i = waitingForProvider.size() - 1; i >= 0; --i) {
        const WaitingOpen waiting = waitingForProvider.at(i);
        const QString path = pathOfDescriptor(waiting.opener.eventFd);
        // The signal goes before the deadline: an interrupted program should be able to react at
        // once.
        if (hasPendingSignal(waiting.opener.pid)) {
            write(QStringLiteral("Let go of the open of %1 by process %2: interrupted by a signal")
                      .arg(path)
                      .arg(waiting.opener.pid));
            answer(waiting.opener.eventFd, EIO);
        } else if (waiting.deadline.hasExpired()) {
            write(QStringLiteral("Refused the open of %1 by process %2: The cloud file provider is not running.")
                      .arg(path)
                      .arg(waiting.opener.pid));
            answer(waiting.opener.eventFd, EAGAIN);
        } else {
            continue;
        }
        waitingForProvider.removeAt(i);
    }
}

void Service::Private::checkWaits()
{
    checkWaitingOpens();
    QList<qint64> expired;
    for (auto it = fetches.begin(); it != fetches.end(); ++it) {
        // Runs from the end, so that removing an opener does not shift those still to be looked
        // at.
        for (qsizetype i = it->openers.size() - 1; i >= 0; --i) {
            const Opener opener = it->openers.at(i);
            if (!hasPendingSignal(opener.pid))
                continue;
            write(QStringLiteral("Let go of the open of %1 by process %2: interrupted by a signal").arg(it->path).arg(opener.pid));
            answer(opener.eventFd, EIO);
            it->openers.removeAt(i);
        }
        // Only noted here and refused after the walk. An expired fetch takes this branch even when
        // its openers are gone, so CancelFetch is sent once.
        if (!it->cancelled && it->deadline.hasExpired())
            expired.append(it.key());
        else if (!it->cancelled && it->openers.isEmpty()) {
            it->cancelled = true; // nobody waits any more: the provider may stop
            writeMessage(it->provider, { MessageKind::CancelFetch, it.key(), it->path, 0, {} });
        }
    }
    for (const qint64 id : std::as_const(expired)) {
        Fetch &fetch = fetches[id];
        // Dividing by 1000.0 keeps fractions: 1500 ms reads as 1.5 s.
        const QString reason = QStringLiteral("no content arrived within %1 s: the server could not be reached in time")
                                   .arg(fetch.waitBoundMs / 1000.0);
        for (const Opener &opener : std::as_const(fetch.openers)) {
            write(QStringLiteral("Refused the open of %1 by process %2: %3").arg(fetch.path).arg(opener.pid).arg(reason));
            answer(opener.eventFd, EIO);
        }
        fetch.openers.clear();
        // The entry is kept instead of being ended, so that a new open of the file is refused
        // until the provider confirms with FetchDone or disconnects.
        fetch.cancelled = true;
        writeMessage(fetch.provider, { MessageKind::CancelFetch, id, fetch.path, 0, {} });
    }
}

bool Service::Private::socketStillOurs() const
{
    struct stat st
    {
    };
    // The inode is compared too, as another socket under the same name would not lead to this
    // process.
    return ::lstat(socketFile.constData(), &st) == 0 && st.st_ino == socketInode;
}

Service::Service()
    : d(std::make_unique<Private>())
{ }

Service::~Service()
{
    // Held openers are answered before the group goes: the kernel would let them read.
    for (auto &fetch : d->fetches) {
        // The content may still be fetched later, so the openers are told to try again and not
        // that the file is broken.
        for (const auto &opener : std::as_const(fetch.openers))
            d->answer(opener.eventFd, EAGAIN);
    }
    for (const auto &waiting : std::as_const(d->waitingForProvider))
        d->answer(waiting.opener.eventFd, EAGAIN);
    for (auto it = d->providers.cbegin(); it != d->providers.cend(); ++it)
        ::close(it.key());
    for (const int fd : std::as_const(d->rootHandles))
        ::close(fd);
    // The lock is last in this list: no other filter can take it before this one has let go of its
    // groups and its listening socket.
    for (const int fd : { d->fanotifyFd, d->renameFd, d->inotifyFd, d->listenFd, d->signalFd, d->lockFd }) {
        if (fd >= 0)
            ::close(fd);
    }
    if (d->log)
        fclose(d->log);
}

// The group of a filter that stopped, handed over by its provider: the same marks, and maybe
// opens that the stopped filter had taken and never answered.
bool Service::Private::adoptGroup(int group)
{
    char link[64] {};
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(group);
    const ssize_t n = ::readlink(path.constData(), link, sizeof(link) - 1);
    // The number comes from the command line, so the link has to prove that it is a fanotify
    // group. Its flags are set anew below: it was passed on without close-on-exec, and
    // readFanotify relies on reads that do not block.
    if (n <= 0 || QByteArray(link, int(n)) != "anon_inode:[fanotify]")
        return false;
    ::fcntl(group, F_SETFD, FD_CLOEXEC);
    ::fcntl(group, F_SETFL, ::fcntl(group, F_GETFL) | O_NONBLOCK);
    fanotifyFd = group;
    return true;
}

// An open that the stopped filter had read waits for the answer that filter never wrote. The
// kernel matches an answer by the descriptor number the event had in that filter; before this
// filter reads any event of its own, every number that filter could have used is refused, so
// that those openers get an error instead of a half-written file or the empty stand-in.
void Service::Private::refuseOrphanedOpens()
{
    rlimit limit {};
    // Event descriptors lie below the limit on open files. This process's own limit is used, up to
    // 1048576, or 65536 when there is no limit or it cannot be read.
    const int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? int(qMin<rlim_t>(limit.rlim_cur, 1 << 20))
        : 1 << 16;
    int refused = 0;
    for (int number = 0; number < highest; ++number) {
        fanotify_response response {};
        response.fd = number;
        response.response = errnoReplies ? denyWithErrno(EIO) : FAN_DENY;
        // The write succeeds only for a number that a held open is waiting on; for the others it
        // fails and the loop moves on.
        if (::write(fanotifyFd, &response, sizeof(response)) == sizeof(response)) {
            ++refused;
        } else if (errno == EINVAL && errnoReplies) {
            errnoReplies = false; // this kernel takes no errno with a refusal
            // Tries the same number again with a plain refusal. This happens at most once, as
            // errnoReplies is false from then on.
            --number;
        }
    }
    if (refused > 0) {
        write(QStringLiteral("Refused %1 open(s) that the stopped filter held: it stopped before their content "
                             "arrived")
                  .arg(refused));
    }
}

bool Service::open(QString *error, int adoptedGroup)
{
    const QString base = folder();
    if (base.isEmpty()) {
        *error = QStringLiteral("no private runtime folder");
        return false;
    }
    d->lockFd = ::open(QFile::encodeName(base + QStringLiteral("/filter.lock")).constData(),
        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Taken before anything else is touched: replacing the log, the socket and the pid file relies
    // on being the user's only filter. A second one fails at once instead of waiting. The lock
    // lasts as long as lockFd is open.
    if (d->lockFd < 0 || ::flock(d->lockFd, LOCK_EX | LOCK_NB) != 0) {
        *error = QStringLiteral("another filter of this user runs");
        return false;
    }
    const QString logPath = base + QStringLiteral("/filter.log");
    // Beyond 4 MiB the log starts over; this is checked only at the start.
    if (QFileInfo(logPath).size() > 4 * 1024 * 1024)
        QFile::remove(logPath);
    const int logFd = ::open(QFile::encodeName(logPath).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    d->log = logFd >= 0 ? fdopen(logFd, "a") : nullptr;

    const bool adopted = adoptedGroup >= 0 && d->adoptGroup(adoptedGroup);
    // A wrong descriptor is no reason to fail: it is closed, and the filter starts with a group of
    // its own.
    if (adoptedGroup >= 0 && !adopted) {
        d->write(QStringLiteral("Descriptor %1 is no watching group; starting with a new one").arg(adoptedGroup));
        ::close(adoptedGroup);
    }
    // Every folder and every placeholder without content takes a mark, and a full queue would lose
    // events, so neither is limited.
    const unsigned int flags = FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_MARKS | FAN_UNLIMITED_QUEUE;
    if (!adopted)
        d->fanotifyFd = ::fanotify_init(FAN_CLASS_PRE_CONTENT | flags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    // The fallback class can hold opens as well but takes no errno with a refusal, so openers then
    // see EPERM.
    if (d->fanotifyFd < 0) {
        d->errnoReplies = false;
        d->fanotifyFd = ::fanotify_init(FAN_CLASS_CONTENT | flags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    }
    if (d->fanotifyFd < 0) {
        *error = QStringLiteral("watching opens needs CAP_SYS_ADMIN: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    d->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Failure is not an error here: renameFd stays -1, and moves out of a root are then not
    // noticed or undone.
    d->renameFd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_MARKS
            | FAN_UNLIMITED_QUEUE,
        O_RDONLY | O_CLOEXEC);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // Blocked, these signals no longer end the process but are read from signalFd, so the loop can
    // stop in order and held openers still get an answer.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    d->signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    const QByteArray path = QFile::encodeName(socketPath());
    sockaddr_un address {};
    // Equal length is refused too, as the terminating zero needs the last byte.
    if (size_t(path.size()) >= sizeof(address.sun_path)) {
        *error = QStringLiteral("the socket path is too long");
        return false;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ::unlink(path.constData()); // the lock says no other filter owns it
    d->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The socket file is created by bind, so the mask has to be in place at that moment; it gives
    // the file no rights for group or others.
    const mode_t previous = ::umask(0077);
    const bool bound = d->listenFd >= 0 && ::bind(d->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::umask(previous);
    if (!bound || ::listen(d->listenFd, 16) != 0) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(socketPath(), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat st
    {
    };
    ::lstat(path.constData(), &st);
    // Remembered so that the loop can tell when this file is removed or replaced.
    d->socketInode = st.st_ino;
    d->socketFile = path;
    QFile pidFile(base + QStringLiteral("/filter.pid"));
    if (pidFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        pidFile.write(QByteArray::number(::getpid()) + '\n');
    // Tests name their own process here, so that no filter outlives a test that crashed.
    d->exitWithPid = qEnvironmentVariableIntValue("TLN_CLOUDFILTER_EXIT_WITH_PID");
    if (adopted) {
        d->write(QStringLiteral("Filter process %1 started with the watching group of the filter that stopped")
                     .arg(::getpid()));
        // Must come before any event is read from the group: the numbers refused here could
        // otherwise belong to opens that this filter has just taken.
        d->refuseOrphanedOpens();
        // The provider that handed the group over comes back at once; opens of its roots wait
        // for it a little instead of being refused.
        d->providersReturnBy = QDeadlineTimer(ProviderReturnMs);
    } else {
        d->write(QStringLiteral("Filter process %1 started").arg(::getpid()));
    }
    // Comes last because walking the trees can take a while. The socket listens already, so a
    // provider can connect meanwhile and is accepted once the loop runs.
    d->loadRegisteredRoots();
    return true;
}

int Service::run()
{
    QElapsedTimer sinceCheck;
    sinceCheck.start();
    while (!d->stopping) {
        // The order matters, as the code below goes by index: 0 opens, 1 inotify, 2 new
        // connections, 3 signals, 4 renames, providers from 5 on. poll skips a negative
        // descriptor, so a missing rename group does no harm.
        QList<pollfd> fds { { d->fanotifyFd, POLLIN, 0 }, { d->inotifyFd, POLLIN, 0 }, { d->listenFd, POLLIN, 0 },
            { d->signalFd, POLLIN, 0 }, { d->renameFd, POLLIN, 0 } };
        const QList<int> providerFds = d->providers.keys();
        for (const int fd : providerFds)
            fds.append({ fd, POLLIN, 0 });
        // Signals to openers and expired deadlines raise no event and have to be looked for, so
        // the loop turns every 100 ms while opens are held. Otherwise once a second is enough.
        const int timeout = d->fetches.isEmpty() && d->waitingForProvider.isEmpty() ? 1000 : 100;
        if (::poll(fds.data(), nfds_t(fds.size()), timeout) < 0 && errno != EINTR)
            return 1;
        // Looked at first, so that no new work starts once a stop is asked for. Opens still held
        // are answered by the destructor.
        if (fds[3].revents & POLLIN) {
            d->write(QStringLiteral("Filter process %1 stops").arg(::getpid()));
            return 0;
        }
        if (fds[0].revents & POLLIN)
            d->readFanotify();
        if (fds[1].revents & POLLIN)
            d->readInotify();
        if (fds[2].revents & POLLIN)
            d->acceptProvider();
        if (fds[4].revents & POLLIN)
            d->readRenames();
        for (qsizetype i = 5; i < fds.size(); ++i) {
            // A hang-up also goes to readProvider, where recv returns 0 or an error and the
            // provider is dropped.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                d->readProvider(fds[i].fd);
        }
        d->checkWaits();
        // The loop can turn far more often than once a second, so the checks of the file system
        // and the process go by a clock of their own.
        if (sinceCheck.elapsed() >= 1000) {
            sinceCheck.restart();
            if (!d->socketStillOurs()) {
                d->write(QStringLiteral("Filter process %1 stops: its socket is gone").arg(::getpid()));
                return 0;
            }
            // Signal 0 only asks whether the process exists. ESRCH alone counts as ended, because
            // EPERM would mean that it runs under another user.
            if (d->exitWithPid > 0 && ::kill(pid_t(d->exitWithPid), 0) != 0 && errno == ESRCH) {
                d->write(QStringLiteral("Filter process %1 stops: process %2 ended").arg(::getpid()).arg(d->exitWithPid));
                return 0;
            }
        }
    }
    return 0;
}

} // namespace TLN::Platform::CloudFilter
