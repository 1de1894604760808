#include "downloadrecordsahead.h"

#include "account.h"
#include "capabilities.h"
#include "pellionpropagator.h"
#include "propagatedownload.h"
#include "syncjournaldb.h"

#include <algorithm>

namespace TLN {

bool DownloadRecordsAhead::takesRecordAhead(const SyncFileItem &item)
{
    using namespace LowSyncEnums;
    const bool plainDownload = item._direction == SyncFileItem::Down && item._type == ItemTypeFile
        && (item._instruction == LOWSYNC_INSTRUCTION_NEW || item._instruction == LOWSYNC_INSTRUCTION_SYNC);
    return plainDownload && !item.isEncrypted() && !item._isInsideEncryptedFolder && item._encryptedFileName.isEmpty()
        && item._modtime > 0;
}

void DownloadRecordsAhead::writeAhead(
    PellionPropagator *propagator, const SyncFileItemVector &upcoming, const QString &except)
{
    SyncJournalDb *journal = propagator->_journal;
    // Where folders may be encrypted a download first looks at its folder's record: those keep
    // to their own rows.
    if (!journal || propagator->account()->capabilities().clientSideEncryptionAvailable())
        return;
    int files = 0;
    quint64 batch = 0;
    // Only the front of the queue: what lies further back starts too late to share this commit.
    const qsizetype scanned = std::min<qsizetype>(upcoming.size(), 2 * batchFiles);
    for (qsizetype i = 0; i < scanned && files < batchFiles; ++i) {
        const SyncFileItem &item = *upcoming.at(i);
        if (!takesRecordAhead(item) || item._file == except || _entries.contains(item._file))
            continue;
        // A row of an earlier run is the download's own to resume or to drop.
        if (journal->getDownloadInfo(item._file)._valid)
            continue;
        if (batch == 0)
            batch = nextBatch();
        SyncJournalDb::DownloadInfo info;
        info._etag = item._etag;
        info._tmpfile = createDownloadTmpFileName(item._file);
        info._valid = true;
        journal->setDownloadInfo(item._file, info);
        _entries.insert(item._file, Entry { info._tmpfile, info._etag, batch });
        ++files;
    }
    if (batch != 0)
        propagator->commitJournalThen(propagator, [this, batch] { markDurable(batch); });
}

void DownloadRecordsAhead::dropUnused(SyncJournalDb *journal)
{
    if (journal) {
        for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) {
            // Only while it is still the row written ahead: its file was never created.
            const SyncJournalDb::DownloadInfo info = journal->getDownloadInfo(it.key());
            if (info._valid && info._tmpfile == it->temporaryFile && info._etag == it->etag)
                journal->setDownloadInfo(it.key(), SyncJournalDb::DownloadInfo());
        }
    }
    _entries.clear();
}

} // namespace TLN
