#include "direnum.h"
#include "fileattributes.h"
#include "fileattributes_p.h"

#include <QFile>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace TLN::Platform {

namespace {

void fillSizeTimeAndId(const struct stat &st, FindData *data)
{
    data->size = S_ISDIR(st.st_mode) ? 0 : qint64(st.st_size);
    // tv_sec is already rounded towards negative infinity: tv_nsec is never negative.
    data->modTimeSec = qint64(st.st_mtim.tv_sec);
    data->modTimeNsec = qint32(st.st_mtim.tv_nsec);
    data->fileId = quint64(st.st_ino);
    data->metadataError = 0;
}

void fillFromStat(const struct stat &st, const QByteArray &nativePath, FindData *data)
{
    data->attributes = attributesFromStat(st, nativePath);
    if (S_ISLNK(st.st_mode))
        data->reparseTag = ReparseTag::SymbolicLink;
    else
        data->reparseTag = (data->attributes & FileAttribute::ReparsePoint) ? quint32(ReparseTag::Cloud) : 0;
    fillSizeTimeAndId(st, data);
}

/// The record of the entry `name` of the directory open as `dirFd` at `prefix`.
void describeEntry(int dirFd, const QByteArray &prefix, FindData *data)
{
    struct stat st
    {
    };
    if (::fstatat(dirFd, data->name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        data->metadataError = errno;
        return;
    }
    fillFromStat(st, prefix + data->name, data);
}

/// From this many entries on, a directory's records are read by a few threads: each entry
/// costs a stat and an attribute read that walks the whole path, tens of milliseconds for a
/// folder of ten thousand files on one thread. Smaller folders are not worth the threads.
constexpr size_t parallelDescribeEntries = 1024;
/// Entries one thread takes at a time.
constexpr size_t describeChunk = 128;
/// Threads that help the enumerating one, at most.
constexpr int describeHelpers = 7;
/// Entries whose records are read ahead of the caller at most: a directory of millions of
/// entries is not held twice.
constexpr size_t windowEntries = 4096;

/// The records of `entries`, read on the calling thread and on pool threads free right now.
/// The calling thread takes chunks until none is left, so the records are all read even when
/// no pool thread is free (the enumeration may itself run on the pool); a helper that starts
/// late finds nothing left and touches nothing but the shared state it holds.
void describeEntriesInParallel(int dirFd, const QByteArray &prefix, std::vector<FindData> &entries)
{
    struct Shared
    {
        int dirFd = -1;
        QByteArray prefix;
        FindData *entries = nullptr;
        size_t count = 0;
        std::atomic<size_t> nextChunk { 0 };
        std::mutex mutex;
        std::condition_variable allDone;
        size_t chunksDone = 0; // guarded by mutex
    };
    auto shared = std::make_shared<Shared>();
    shared->dirFd = dirFd;
    shared->prefix = prefix;
    shared->entries = entries.data();
    shared->count = entries.size();
    const size_t chunks = (entries.size() + describeChunk - 1) / describeChunk;
    const auto work = [chunks](const std::shared_ptr<Shared> &state) {
        for (;;) {
            const size_t chunk = state->nextChunk.fetch_add(1);
            if (chunk >= chunks)
                return;
            const size_t end = std::min(state->count, (chunk + 1) * describeChunk);
            for (size_t i = chunk * describeChunk; i < end; ++i)
                describeEntry(state->dirFd, state->prefix, &state->entries[i]);
            const std::lock_guard<std::mutex> lock(state->mutex);
            if (++state->chunksDone == chunks)
                state->allDone.notify_all();
        }
    };
    const int helpers = std::min(describeHelpers, QThread::idealThreadCount() - 1);
    for (int i = 0; i < helpers; ++i) {
        if (!QThreadPool::globalInstance()->tryStart([shared, work] { work(shared); }))
            break;
    }
    work(shared);
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->allDone.wait(lock, [&] { return shared->chunksDone == chunks; });
}

} // namespace

int statPath(const QString &path, FindData *data)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        return errno;
    const qsizetype slash = native.lastIndexOf('/');
    data->name = native.mid(slash + 1);
    fillFromStat(st, native, data);
    return 0;
}

int statPathSizeTimeAndId(const QString &path, FindData *data)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        return errno;
    const qsizetype slash = native.lastIndexOf('/');
    data->name = native.mid(slash + 1);
    fillSizeTimeAndId(st, data);
    return 0;
}

struct DirectoryEnumerator::Private
{
    DIR *dir = nullptr;
    QByteArray prefix; // the directory path and a trailing "/"
    int error = 0;
    Detail detail = Detail::Full;
    // A full enumeration reads the names of a window of entries first and then their records
    // together, so that a large directory's records can be read in parallel; they are handed out
    // in the directory's order, and a read error after the last of them.
    std::vector<FindData> window;
    size_t nextEntry = 0;
    bool ended = false; // the directory has no more entries, or reading it failed
    int listError = 0;

    void fillWindow();
};

void DirectoryEnumerator::Private::fillWindow()
{
    window.clear();
    nextEntry = 0;
    while (!ended && window.size() < windowEntries) {
        errno = 0;
        const struct dirent *entry = ::readdir(dir);
        if (!entry) {
            listError = errno;
            ended = true;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        FindData data;
        data.name = QByteArray(entry->d_name);
        window.push_back(std::move(data));
    }
    if (window.size() >= parallelDescribeEntries) {
        describeEntriesInParallel(::dirfd(dir), prefix, window);
        return;
    }
    for (FindData &data : window)
        describeEntry(::dirfd(dir), prefix, &data);
}

DirectoryEnumerator::DirectoryEnumerator(const QString &dirPath, Detail detail)
    : d(std::make_unique<Private>())
{
    d->detail = detail;
    QByteArray native = QFile::encodeName(dirPath);
    // An empty path names no folder (not the current one).
    if (native.isEmpty()) {
        d->error = ENOENT;
        return;
    }
    d->dir = ::opendir(native.constData());
    if (!d->dir) {
        d->error = errno;
        return;
    }
    if (!native.endsWith('/'))
        native.append('/');
    d->prefix = native;
}

DirectoryEnumerator::~DirectoryEnumerator()
{
    close();
}

bool DirectoryEnumerator::isOpen() const
{
    return d->dir != nullptr;
}

int DirectoryEnumerator::error() const
{
    return d->error;
}

bool DirectoryEnumerator::next(FindData *data)
{
    if (!d->dir) {
        d->error = EBADF;
        return false;
    }
    if (d->detail == Detail::Full) {
        if (d->nextEntry == d->window.size()) {
            if (!d->ended)
                d->fillWindow();
            if (d->nextEntry == d->window.size()) {
                d->error = d->listError;
                return false;
            }
        }
        *data = std::move(d->window[d->nextEntry++]);
        d->error = 0;
        return true;
    }
    for (;;) {
        errno = 0;
        const struct dirent *entry = ::readdir(d->dir);
        if (!entry) {
            d->error = errno;
            return false;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        *data = FindData {};
        data->name = QByteArray(entry->d_name);
        d->error = 0;
        return true;
    }
}

int DirectoryEnumerator::close()
{
    if (!d->dir)
        return 0;
    const int rc = ::closedir(d->dir);
    d->dir = nullptr;
    d->window = {};
    return rc == 0 ? 0 : errno;
}

} // namespace TLN::Platform
