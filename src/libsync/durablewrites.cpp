#include "durablewrites.h"

#include "filesystem.h"
#include "platform/filerename.h"
#include "lowsync_vio_local_win.h"

#include <QFile>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrentMap>
#include <QtConcurrentRun>

#include <numeric>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TLN {

namespace {

struct Batch
{
    QHash<QString, int> fileErrors;
    QHash<QString, int> folderErrors;
    QList<DurableWrites::Installation> installations;
    QList<DurableWrites::Installed> installed;
};

// The disk serves several data syncs at once far better than one after the other (they share the
// file system's journal commits); renames into a folder, which take its lock, go one by one.
constexpr int DataSyncsAtOnce = 4;

QThreadPool &dataSyncPool()
{
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(DataSyncsAtOnce);
        p->setObjectName(QStringLiteral("Data syncs"));
        return p;
    }();
    return *pool;
}

/// The data of one file on the disk: 0 or the errno.
int syncData(const DurableWrites::Installation &installation)
{
    if (installation.handle < 0)
        return FileSystem::syncFileData(installation.temporaryFile);
    int error = 0;
    do
        error = ::fdatasync(installation.handle) == 0 ? 0 : errno;
    while (error == EINTR);
    return error;
}

/// The data of every file of `installations` synced, side by side: 0 or the errno each.
std::vector<int> syncData(const QList<DurableWrites::Installation> &installations)
{
    std::vector<int> errors(size_t(installations.size()), 0);
    if (installations.size() == 1) {
        errors[0] = syncData(installations[0]);
        return errors;
    }
    std::vector<qsizetype> indexes(errors.size());
    std::iota(indexes.begin(), indexes.end(), 0);
    QtConcurrent::blockingMap(
        &dataSyncPool(), indexes, [&](qsizetype i) { errors[size_t(i)] = syncData(installations[i]); });
    return errors;
}

DurableWrites::Installed install(const DurableWrites::Installation &installation, int dataError)
{
    DurableWrites::Installed installed;
    installed.error = dataError;
    if (installed.error != 0) {
        installed.outcome = DurableWrites::Installed::DataNotWritten;
        return installed;
    }
    // Looked at right before the rename, as late as it can be.
    if (installation.targetMustBeUnchanged
        && !FileSystem::verifyFileUnchanged(
            installation.target, installation.previousSize, installation.previousModtime)) {
        installed.outcome = DurableWrites::Installed::TargetChanged;
        return installed;
    }
    if (installation.targetMustNotExist) {
        if (const int error = Platform::renameNoReplace(installation.temporaryFile, installation.target); error != 0) {
            installed.outcome
                = error == EEXIST ? DurableWrites::Installed::TargetChanged : DurableWrites::Installed::RenameFailed;
            installed.renameError = qt_error_string(error);
            return installed;
        }
    } else if (!FileSystem::uncheckedRenameReplaceSyncedByCaller(
                   installation.temporaryFile, installation.target, &installed.renameError)) {
        installed.outcome = DurableWrites::Installed::RenameFailed;
        return installed;
    }
    FileSystem::setFileHidden(installation.target, false);
    // Size and inode in one look, read here, off the event loop, for the journal record.
    lowsync_file_stat_s stat;
    if (lowsync_vio_local_stat(installation.target, &stat) == 0) {
        installed.size = stat.size;
        installed.inode = stat.inode;
    } else {
        installed.size = FileSystem::getSize(installation.target);
    }
    return installed;
}

DurableWrites::CreatedFile createEmptyFile(const QString &fileName)
{
    DurableWrites::CreatedFile created;
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        created.error = errno;
        return created;
    }
    struct stat info = {};
    if (::fstat(fd, &info) == 0) {
        created.device = quint64(info.st_dev);
        created.inode = quint64(info.st_ino);
    } else {
        created.error = errno;
    }
    ::close(fd);
    return created;
}

/// Carries out a batch on the calling thread.
void carryOut(Batch &batch)
{
    // The files first: a folder synced after them never records a rename of data that is
    // not there yet.
    for (auto it = batch.fileErrors.begin(); it != batch.fileErrors.end(); ++it)
        it.value() = FileSystem::syncFileData(it.key());
    batch.installed.reserve(batch.installations.size());
    const std::vector<int> dataErrors = syncData(batch.installations);
    // The folder of each installed file, empty for one not installed.
    std::vector<QString> installedInto(size_t(batch.installations.size()));
    for (qsizetype i = 0; i < batch.installations.size(); ++i) {
        const DurableWrites::Installation &installation = batch.installations[i];
        batch.installed.append(install(installation, dataErrors[size_t(i)]));
        if (batch.installed.last().outcome == DurableWrites::Installed::Done) {
            installedInto[size_t(i)] = FileSystem::parentFolderPath(installation.target);
            batch.folderErrors.insert(installedInto[size_t(i)], 0);
        }
    }
    for (auto it = batch.folderErrors.begin(); it != batch.folderErrors.end(); ++it)
        it.value() = FileSystem::syncFolder(it.key());
    for (qsizetype i = 0; i < batch.installed.size(); ++i) {
        if (batch.installed[i].outcome == DurableWrites::Installed::Done)
            batch.installed[i].folderError = batch.folderErrors.value(installedInto[size_t(i)]);
    }
}

} // namespace

bool DurableWrites::CreatedFile::isOpenAs(int handle) const
{
    struct stat info = {};
    return error == 0 && handle >= 0 && ::fstat(handle, &info) == 0 && quint64(info.st_dev) == device
        && quint64(info.st_ino) == inode;
}

DurableWrites::DurableWrites(QObject *parent)
    : QObject(parent)
{ }

DurableWrites::~DurableWrites() = default;

void DurableWrites::syncFileData(const QString &fileName, QObject *context, Done done)
{
    _queuedFiles[fileName].append(Waiter { context, std::move(done) });
    if (!_running)
        startBatch();
}

void DurableWrites::syncFolder(const QString &folder, QObject *context, Done done)
{
    _queuedFolders[folder].append(Waiter { context, std::move(done) });
    if (!_running)
        startBatch();
}

void DurableWrites::installFile(const Installation &installation, QObject *context, Install done)
{
    _queuedInstalls.append(PendingInstall { installation, context, std::move(done) });
    if (!_running)
        startBatch();
}

void DurableWrites::createNewFile(const QString &fileName, QObject *context, Created done)
{
    _queuedCreations.append(Creation { fileName, context, std::move(done) });
    if (!_creating)
        startCreations();
}

void DurableWrites::startCreations()
{
    if (_queuedCreations.isEmpty())
        return;
    _creating = true;
    QList<Creation> creations = std::exchange(_queuedCreations, {});
    QStringList fileNames;
    fileNames.reserve(creations.size());
    for (const Creation &creation : std::as_const(creations))
        fileNames.append(creation.fileName);

    auto *watcher = new QFutureWatcher<QList<CreatedFile>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, creations = std::move(creations)] {
        watcher->deleteLater();
        const QList<CreatedFile> created = watcher->result();
        _creating = false;
        startCreations();
        for (qsizetype i = 0; i < creations.size(); ++i) {
            if (creations[i].context)
                creations[i].done(created.value(i));
        }
    });
    watcher->setFuture(QtConcurrent::run([fileNames = std::move(fileNames)] {
        QList<CreatedFile> created;
        created.reserve(fileNames.size());
        for (const QString &fileName : fileNames)
            created.append(createEmptyFile(fileName));
        return created;
    }));
}

void DurableWrites::startBatch()
{
    if (_queuedFiles.isEmpty() && _queuedFolders.isEmpty() && _queuedInstalls.isEmpty())
        return;
    _running = true;
    Requests files = std::exchange(_queuedFiles, {});
    Requests folders = std::exchange(_queuedFolders, {});
    QList<PendingInstall> installs = std::exchange(_queuedInstalls, {});
    Batch batch;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        batch.fileErrors.insert(it.key(), 0);
    for (auto it = folders.cbegin(); it != folders.cend(); ++it)
        batch.folderErrors.insert(it.key(), 0);
    batch.installations.reserve(installs.size());
    for (const PendingInstall &pending : std::as_const(installs))
        batch.installations.append(pending.installation);

    auto *watcher = new QFutureWatcher<Batch>(this);
    connect(watcher, &QFutureWatcherBase::finished, this,
        [this, watcher, files = std::move(files), folders = std::move(folders), installs = std::move(installs)] {
            watcher->deleteLater();
            const Batch done = watcher->result();
            _running = false;
            // Asked for meanwhile: those writes came after this batch began.
            startBatch();
            const auto answer = [](const Requests &requests, const QHash<QString, int> &errors) {
                for (auto it = requests.cbegin(); it != requests.cend(); ++it) {
                    for (const Waiter &waiter : it.value()) {
                        if (waiter.context)
                            waiter.done(errors.value(it.key()));
                    }
                }
            };
            answer(files, done.fileErrors);
            answer(folders, done.folderErrors);
            for (qsizetype i = 0; i < installs.size(); ++i) {
                if (installs[i].context)
                    installs[i].done(done.installed.value(i));
            }
        });
    watcher->setFuture(QtConcurrent::run([batch = std::move(batch)]() mutable {
        carryOut(batch);
        return batch;
    }));
}

} // namespace TLN
