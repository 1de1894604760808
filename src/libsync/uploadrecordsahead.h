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

/// What an upload written ahead read and recorded for one file.
struct UploadRecordAhead
{
    QByteArray content;
    QByteArray checksumType;
    QByteArray checksum;
    qint64 size = 0;
    qint64 modtime = 0;
    quint64 inode = 0;
    /// The batch the record was written in; durable once its commit ran.
    quint64 batch = 0;
};

/// The transfer records of the small uploads next in line, written ahead of their start.
///
/// A transfer's record must be in the journal on disk before its bytes leave. Each upload waiting
/// for a commit of its own costs one commit per file; instead, the upload that needs a commit
/// writes the records of the small files queued after it too, and the commit it waits for makes
/// them all durable. Those files keep the bytes and checksum read for their records, so each is
/// still read only once.
///
/// A record written ahead whose upload never starts describes the content the file had: it lets
/// a later run recognise that content on the server, and never resume or skip anything else (its
/// transfer id is none). The records left unused at the end of a run are removed.
class TLN_SYNC_EXPORT UploadRecordsAhead : public RecordsAheadLedger<UploadRecordAhead>
{
public:
    using Entry = UploadRecordAhead;

    /// Files read ahead in one batch, and the bytes held for them at most.
    static constexpr int batchFiles = 32;
    static constexpr qint64 batchBytes = 256 * 1024;

    /// Whether `item` is an upload that takes a record written ahead: a whole small file, neither
    /// encrypted nor replacing anything, of at most `maxSize` bytes.
    [[nodiscard]] static bool takesRecordAhead(const SyncFileItem &item, qint64 maxSize);

    /// Reads the files of up to a batch of the `upcoming` items that take a record ahead (see
    /// takesRecordAhead) and have none yet, and writes their records to the journal, uncommitted.
    /// `except` is the path of the upload asking, which writes its own. Returns the batch the new
    /// records belong to (0 when none was written): markDurable() of it once they are committed.
    quint64 writeAhead(PellionPropagator *propagator, const SyncFileItemVector &upcoming, const QString &except,
        const QByteArray &checksumType, qint64 maxSize);

    /// Removes the records of the entries no upload took, unless written over since, and forgets
    /// them.
    void dropUnused(SyncJournalDb *journal);

    /// The whole file when it holds at most `maxSize` bytes, read in one go; nothing when it is
    /// larger or cannot be read. `expectedSize` is what the file held when last seen.
    static std::optional<QByteArray> readSmallFile(const QString &path, qint64 expectedSize, qint64 maxSize);
};

} // namespace TLN
