#include "durablewrites.h"

#include "filesystem.h"

#include <QFutureWatcher>
#include <QtConcurrentRun>

namespace TLN {

namespace {

struct Batch
{
    QHash<QString, int> fileErrors;
    QHash<QString, int> folderErrors;
};

} // namespace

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

void DurableWrites::startBatch()
{
    if (_queuedFiles.isEmpty() && _queuedFolders.isEmpty())
        return;
    _running = true;
    Requests files = std::exchange(_queuedFiles, {});
    Requests folders = std::exchange(_queuedFolders, {});
    Batch batch;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        batch.fileErrors.insert(it.key(), 0);
    for (auto it = folders.cbegin(); it != folders.cend(); ++it)
        batch.folderErrors.insert(it.key(), 0);

    auto *watcher = new QFutureWatcher<Batch>(this);
    connect(watcher, &QFutureWatcherBase::finished, this,
        [this, watcher, files = std::move(files), folders = std::move(folders)] {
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
        });
    watcher->setFuture(QtConcurrent::run([batch = std::move(batch)]() mutable {
        // The files first: a folder synced after them never records a rename of data that is
        // not there yet.
        for (auto it = batch.fileErrors.begin(); it != batch.fileErrors.end(); ++it)
            it.value() = FileSystem::syncFileData(it.key());
        for (auto it = batch.folderErrors.begin(); it != batch.folderErrors.end(); ++it)
            it.value() = FileSystem::syncFolder(it.key());
        return batch;
    }));
}

} // namespace TLN
