#pragma once

#include "pellionpropagator.h"
#include "runslots.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QFutureWatcher>
#include <QList>
#include <QString>

#include <memory>

namespace TLN {

struct DirectAnswer;

/// Uploads a run of new small files of one folder together, the counterpart of the batched
/// download: one PUT per file still, but everything around the requests is done once for the run
/// instead of once per file.
///
/// A thread of the job's own reads each file and hashes it. The event loop then writes the
/// transfer records of the run, as a single upload writes its own before its bytes leave, and
/// commits them all in one commit. Then the thread sends one PUT per file by the direct transport
/// (never more at once than the request slots the run holds), with the headers a single upload
/// sends, from the bytes it read. Just before a file's request goes, and again once its answer
/// came, the file must still be as it was read (size and time, and the inode before); only then
/// does the event loop record the run, in one pass, and report it together.
///
/// A file whose request got an answer that is not a plain success (an error, a redirect, an answer
/// left for later, no ETag) goes to an ordinary single upload that ends on that answer, with all
/// its rules, without sending the file again. A file with no answer (a connection cut, no answer
/// within the request time-out) or one not taken as it is (changed before it went, not readable)
/// goes to a single upload that sends it. A file changed while
/// its request was under way ends as a single upload ends it: not recorded, to be synced again. A
/// process killed at any point leaves transfer records as single uploads leave them.
class TLN_SYNC_EXPORT BatchUploadJob : public PropagatorJob
{
    Q_OBJECT
public:
    /// The files a run holds at most, and their bytes together: what the run reads ahead of its
    /// requests stays in memory until they are sent, and up to the limit of parallel requests of
    /// runs may be under way at once. Runs of 100 files added 2 MiB to the peak of an upload of
    /// 100,000 small files and saved little more main thread time than these.
    static constexpr int maximumFiles = 64;
    static constexpr qint64 maximumBytes = 1024 * 1024;

    /// Whether the propagator hands runs of uploads to this job at all: yes unless
    /// PELLION_UPLOAD_RUNS=0.
    static bool runsEnabled;

    /// Whether the propagator uploads in runs: runs enabled, no upload limit (the requests here do
    /// not pass the bandwidth manager), no virtual files, no encryption, no asynchronous
    /// operations asked for.
    [[nodiscard]] static bool propagatorTakesRuns(const PellionPropagator &propagator);
    /// The largest file a run takes: a small file that a single upload sends in one PUT.
    [[nodiscard]] static qint64 maximumFileSize(const PellionPropagator &propagator);
    /// Whether `item` may be part of a run: a new plain file of at most `maxSize` bytes, not
    /// locked, not renamed first, with nothing else to do around its upload.
    [[nodiscard]] static bool takes(const SyncFileItem &item, qint64 maxSize);

    BatchUploadJob(PellionPropagator *propagator, SyncFileItemVector items);
    ~BatchUploadJob() override;

    bool scheduleSelfOrChild() override;
    bool isLikelyFinishedQuickly() override { return true; }

    /// Where the run stands: the items not uploaded as part of it went to single uploads.
    [[nodiscard]] const SyncFileItemVector &items() const { return _items; }

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private:
    struct Run;
    struct Outcome;

    void start();
    /// Once the files are read: their records are written and committed.
    void writeRecords();
    /// Once the records are on disk: the thread sends the requests.
    void startSending();
    /// On the event loop, with what the thread did for every file.
    void finishRun();
    /// Hands `items` to single uploads that run next in the folder.
    /// A file with an answer in `answers` (at its index) ends on that answer without sending.
    void handBack(const SyncFileItemVector &items, const QList<std::shared_ptr<DirectAnswer>> &answers = {});
    void finish(SyncFileItem::Status status);

    SyncFileItemVector _items;
    std::shared_ptr<Run> _run;
    RunSlots _slots;
    QFutureWatcher<void> _readWatcher;
    QFutureWatcher<void> _watcher;
    bool _abortFinishPending = false;
};

} // namespace TLN
