#pragma once

#include "tolvanesynclib.h"

#include "recordsaheadledger.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QString>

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
class TLN_SYNC_EXPORT DownloadRecordsAhead : public RecordsAheadLedger<DownloadRecordAhead>
{
public:
    using Entry = DownloadRecordAhead;

    /// Rows written ahead in one batch at most.
    static constexpr int batchFiles = 32;

    /// Whether `item` is a download that takes a row written ahead: a plain file fetched whole
    /// into a new temporary file, neither encrypted nor resolving a conflict.
    [[nodiscard]] static bool takesRecordAhead(const SyncFileItem &item);

    /// Writes rows, uncommitted, for up to a batch of the `upcoming` items that take one (see
    /// takesRecordAhead) and have no row yet. `except` is the path of the download asking, which
    /// writes its own. The rows become durable with the next commit of the propagator's journal.
    void writeAhead(PellionPropagator *propagator, const SyncFileItemVector &upcoming, const QString &except);

    /// Removes the rows of the entries no download took, unless written over since, and forgets
    /// them.
    void dropUnused(SyncJournalDb *journal);
};

} // namespace TLN
