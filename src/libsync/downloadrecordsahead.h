#pragma once

#include "tolvanesynclib.h"

#include "durablewrites.h"
#include "recordsaheadledger.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

namespace TLN {

class PellionPropagator;
class SyncJournalDb;

/// The row a download written ahead wrote for one file.
struct DownloadRecordAhead
{
    /// The temporary file the row names, relative to the sync folder.
    QString temporaryFile;
    QByteArray etag;
    /// The batch the row was written in; durable once its commit ran.
    quint64 batch = 0;
};

/// The rows of the new downloads next in line, written ahead of their start.
///
/// A new download's row, which names its temporary file, must be in the journal on disk before
/// that file is created: a process killed in between leaves a file that the next run knows. Each
/// download waiting for a commit of its own costs one commit per file; instead, the download that
/// needs a commit writes the rows of the downloads queued after it too, each with the temporary
/// name it will use, and the commit it waits for makes them all durable.
///
/// A row written ahead whose download never starts names a file that was never created: a later
/// run starts that download afresh under the name. The rows left unused at the end of a run are
/// removed.
///
/// Once a batch of rows is on disk, the empty temporary files they name are created off the
/// event loop, while the downloads before them transfer: finding room for a new file can keep the
/// file system busy for long, and a download that has its file already only opens it. Such rows
/// leave the ledger's entries for the files ahead (takeFileAhead()); a file created ahead that no
/// download takes goes with its row at the end of the run.
class TLN_SYNC_EXPORT DownloadRecordsAhead : public RecordsAheadLedger<DownloadRecordAhead>
{
public:
    using Entry = DownloadRecordAhead;

    /// The temporary file of a download, created ahead of its start (or on its way).
    struct FileAhead
    {
        /// Relative to the sync folder, as the row names it.
        QString temporaryFile;
        QByteArray etag;
    };

    /// Rows written ahead in one batch at most.
    static constexpr int batchFiles = 32;

    /// Whether `item` is a download that takes a row written ahead: a plain file fetched whole
    /// into a new temporary file, neither encrypted nor resolving a conflict.
    [[nodiscard]] static bool takesRecordAhead(const SyncFileItem &item);

    /// Writes rows, uncommitted, for up to a batch of the `upcoming` items that take one (see
    /// takesRecordAhead) and have no row yet. `except` is the path of the download asking, which
    /// writes its own. The rows become durable with the next commit of the propagator's journal.
    void writeAhead(PellionPropagator *propagator, const SyncFileItemVector &upcoming, const QString &except);

    /// The rows written ahead that no download took yet, with or without their files.
    [[nodiscard]] qsizetype size() const { return RecordsAheadLedger::size() + _filesAhead.size(); }

    /// Whether the front of the queue has fewer rows ahead than half a batch: the download that
    /// starts now writes the next batch, so that the files are there before their downloads are.
    [[nodiscard]] bool runsLow() const;

    /// Takes the file created ahead for the download of `file`: `created` is called with the
    /// outcome of the creation, at once when it is over, else when it is (never when `context`
    /// is gone by then: the file then goes with its row). The row naming it is on disk. Returns
    /// nothing, and calls nothing, when no file was created ahead for `file`.
    std::optional<FileAhead> takeFileAhead(const QString &file, QObject *context, DurableWrites::Created created);
    /// The file created ahead (or on its way) for the download of `file` that no download took.
    [[nodiscard]] std::optional<FileAhead> fileAheadOf(const QString &file) const;
    /// The download of `file` does not take its file created ahead: it goes with its row, now or
    /// once its creation is over.
    void discardFileAhead(const QString &file);

    /// Removes the rows of the entries no download took, unless written over since, and forgets
    /// them; so too the files created ahead that no download took, with their rows.
    void dropUnused(SyncJournalDb *journal);

private:
    struct Creation
    {
        FileAhead file;
        std::optional<DurableWrites::CreatedFile> created;
        /// The download that took the file before its creation was over.
        bool taken = false;
        /// Left unused at the end of the run before its creation was over.
        bool dropped = false;
        QPointer<QObject> context;
        DurableWrites::Created done;
    };

    /// Creates the files of the rows of `files` still unused, which are on disk now.
    void createFilesAhead(PellionPropagator *propagator, const QStringList &files);
    /// The creation of the file ahead of `file` is over.
    void fileCreated(PellionPropagator *propagator, const QString &file, const DurableWrites::CreatedFile &created);
    /// Removes a file created ahead that no download uses, and its row while it still names it.
    static void discard(PellionPropagator *propagator, SyncJournalDb *journal, const QString &file,
        const Creation &creation);

    QHash<QString, Creation> _filesAhead;
    /// The propagator whose downloads the files ahead are for: it owns this ledger.
    PellionPropagator *_propagator = nullptr;
};

} // namespace TLN
