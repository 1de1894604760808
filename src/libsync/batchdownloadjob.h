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

/// Downloads a run of new small files of one folder together, the counterpart of the bulk
/// upload: the server has no request for many files, but everything around the requests is done
/// once for the run instead of once per file.
///
/// The rows naming the files' temporary names are written and committed first, all in one
/// commit. Then a thread of the job's own creates the temporary files, sends one GET per file by
/// the direct transport (never more at once than the propagator's limit of parallel requests),
/// while the transport's workers write and hash each body; it checks each file as a single
/// download does (status, ETag, length, checksum), sets its time, and puts them all in place in
/// one trip to the disk: data synced, renamed (never over a file that appeared meanwhile), folder
/// synced. Only then does the event loop get the run back, in one piece: it records all of the
/// files in one journal transaction and reports them together.
///
/// A file the job does not take as it is (a redirect, an error, a checksum it cannot confirm, a
/// name taken meanwhile, a local file that appeared) loses its temporary file and row and goes
/// to an ordinary single download, which handles it with all its rules. A process killed at any
/// point leaves rows naming temporary files that exist or not, or files in place without a
/// record: what a single download leaves too, which the next run finishes.
class TLN_SYNC_EXPORT BatchDownloadJob : public PropagatorJob
{
    Q_OBJECT
public:
    /// A file of this size or more goes by its own download: the per-file costs that a run saves
    /// matter only for small files, and the larger ones keep their own limit of parallel transfers.
    static constexpr qint64 maximumFileSize = PellionPropagator::smallFileSize();
    /// The files a run holds at most, and their bytes together.
    static constexpr int maximumFiles = 100;
    static constexpr qint64 maximumBytes = 16 * 1024 * 1024;

    /// Whether the propagator downloads in runs at all: no download limit (the transfers here do
    /// not pass the bandwidth manager), no virtual files, no encryption, a file system that tells
    /// names apart by case.
    [[nodiscard]] static bool propagatorTakesRuns(const PellionPropagator &propagator);
    /// Whether `item` may be part of a run: a new plain file, small, not locked, with nothing in
    /// the way locally as discovery saw it.
    [[nodiscard]] static bool takes(const SyncFileItem &item);

    BatchDownloadJob(PellionPropagator *propagator, SyncFileItemVector items);
    ~BatchDownloadJob() override;

    bool scheduleSelfOrChild() override;
    bool isLikelyFinishedQuickly() override { return true; }

    /// Where the run stands: the items not downloaded as part of it went to single downloads.
    [[nodiscard]] const SyncFileItemVector &items() const { return _items; }

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private:
    struct Run;
    struct Outcome;

    void start();
    /// Once the rows are on disk: the thread takes over.
    void startFetching();
    /// On the event loop, with what the thread did for every file.
    void finishRun();
    /// Hands `items` to single downloads that run next in the folder.
    void handBack(const SyncFileItemVector &items);
    void finish(SyncFileItem::Status status);

    SyncFileItemVector _items;
    std::shared_ptr<Run> _run;
    RunSlots _slots;
    QFutureWatcher<void> _watcher;
    bool _abortFinishPending = false;
};

} // namespace TLN
