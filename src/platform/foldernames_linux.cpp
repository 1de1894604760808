#include "foldernames.h"
#include "direnum.h"

#include <QFile>
#include <QHash>

#include <cerrno>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TLN::Platform {

namespace {

// Enough for the folders a run writes into at the same time; a folder beyond them is listed
// again when it is asked for once more.
constexpr int MaxFolders = 32;

constexpr uint32_t WatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF
    | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

QString folded(const QString &name)
{
    return name.toCaseFolded();
}

QStringList matching(const QStringList &candidates, const QString &name)
{
    QStringList found;
    for (const QString &entry : candidates) {
        if (entry.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (entry == name)
            found.prepend(entry);
        else
            found.append(entry);
    }
    return found;
}

} // namespace

struct FolderNames::Private
{
    struct Folder
    {
        int watch = -1;
        dev_t device = 0;
        ino_t inode = 0;
        quint64 lastUse = 0;
        // The stored names by their case-folded form.
        QHash<QString, QStringList> names;

        void add(const QString &name)
        {
            QStringList &same = names[folded(name)];
            if (!same.contains(name))
                same.append(name);
        }
        void remove(const QString &name)
        {
            const auto it = names.find(folded(name));
            if (it == names.end())
                return;
            it->removeAll(name);
            if (it->isEmpty())
                names.erase(it);
        }
    };

    int notifier = -1;
    QHash<QString, Folder> folders;
    QHash<int, QString> folderOfWatch;
    quint64 uses = 0;

    void forget(const QString &path, bool removeWatch)
    {
        const auto it = folders.find(path);
        if (it == folders.end())
            return;
        folderOfWatch.remove(it->watch);
        if (removeWatch)
            ::inotify_rm_watch(notifier, it->watch);
        folders.erase(it);
    }

    void forgetAll()
    {
        for (auto it = folders.cbegin(); it != folders.cend(); ++it)
            ::inotify_rm_watch(notifier, it->watch);
        folders.clear();
        folderOfWatch.clear();
    }

    /// Applies every change the file system reported since the last call.
    void catchUp()
    {
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = ::read(notifier, buffer, sizeof buffer);
            if (length <= 0) {
                if (length < 0 && errno == EINTR)
                    continue;
                return; // EAGAIN: nothing more is queued
            }
            for (ssize_t offset = 0; offset < length;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + offset);
                offset += ssize_t(sizeof(struct inotify_event)) + event->len;
                apply(*event);
            }
        }
    }

    void apply(const struct inotify_event &event)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            // Changes were lost: nothing known any more can be trusted.
            forgetAll();
            return;
        }
        const auto found = folderOfWatch.constFind(event.wd);
        if (found == folderOfWatch.cend())
            return;
        const QString path = *found;
        if (event.mask & IN_IGNORED) {
            forget(path, false);
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            forget(path, true);
            return;
        }
        if (event.len == 0)
            return;
        const QString name = QString::fromUtf8(event.name); // NUL-terminated, padded with NULs
        Folder &folder = folders[path];
        if (event.mask & (IN_CREATE | IN_MOVED_TO))
            folder.add(name);
        else if (event.mask & (IN_DELETE | IN_MOVED_FROM))
            folder.remove(name);
    }

    void makeRoom()
    {
        while (folders.size() >= MaxFolders) {
            auto oldest = folders.cbegin();
            for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
                if (it->lastUse < oldest->lastUse)
                    oldest = it;
            }
            forget(oldest.key(), true);
        }
    }

    /// Lists `path` and follows it from now on; false when it cannot be read or followed.
    bool follow(const QString &path, const struct stat &st)
    {
        const QByteArray native = QFile::encodeName(path);
        const int watch = ::inotify_add_watch(notifier, native.constData(), WatchedEvents);
        if (watch < 0)
            return false;
        // The same folder under another path (a link, or a rename of a parent) shares the watch.
        const QString other = folderOfWatch.value(watch);
        if (!other.isEmpty())
            forget(other, false);
        Folder folder;
        folder.watch = watch;
        folder.device = st.st_dev;
        folder.inode = st.st_ino;
        // Watched before it is listed: what changes while the listing runs is applied after it.
        DirectoryEnumerator enumerator(path, DirectoryEnumerator::Detail::NamesOnly);
        FindData data;
        while (enumerator.isOpen() && enumerator.next(&data))
            folder.add(QString::fromUtf8(data.name));
        if (!enumerator.isOpen() || enumerator.error() != 0) {
            ::inotify_rm_watch(notifier, watch);
            return false;
        }
        folders.insert(path, std::move(folder));
        folderOfWatch.insert(watch, path);
        return true;
    }
};

FolderNames::FolderNames()
    : d(std::make_unique<Private>())
{
    d->notifier = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FolderNames::~FolderNames()
{
    if (d->notifier >= 0)
        ::close(d->notifier);
}

QStringList FolderNames::matchingIgnoringCase(const QString &folder, const QString &name)
{
    const auto listNow = [&] {
        QStringList candidates;
        DirectoryEnumerator enumerator(folder, DirectoryEnumerator::Detail::NamesOnly);
        FindData data;
        while (enumerator.isOpen() && enumerator.next(&data))
            candidates.append(QString::fromUtf8(data.name));
        return matching(candidates, name);
    };
    if (d->notifier < 0)
        return listNow();

    d->catchUp();
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        d->forget(folder, true);
        return {};
    }
    auto it = d->folders.find(folder);
    if (it != d->folders.end() && (it->device != st.st_dev || it->inode != st.st_ino)) {
        // Another folder stands at this path now.
        d->forget(folder, true);
        it = d->folders.end();
    }
    if (it == d->folders.end()) {
        d->makeRoom();
        if (!d->follow(folder, st))
            return listNow();
        d->catchUp();
        it = d->folders.find(folder);
        if (it == d->folders.end())
            return listNow();
    }
    it->lastUse = ++d->uses;
    return matching(it->names.value(folded(name)), name);
}

} // namespace TLN::Platform
