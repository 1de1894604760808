#include "downloadrecordsahead.h"

#include "account.h"
#include "capabilities.h"
#include "filesystem.h"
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
    _propagator = propagator;
    // Where folders may be encrypted a download first looks at its folder's record: those keep
    // to their own rows.
    if (!journal || propagator->account()->capabilities().clientSideEncryptionAvailable())
        return;
    // Rows and files ahead only while the downloads may start at all: each still checks the
    // free space itself before it takes what was written for it.
    if (propagator->diskSpaceCheck() != PellionPropagator::SpaceOk)
        return;
    int files = 0;
    quint64 batch = 0;
    QStringList written;
    // Only the front of the queue: what lies further back starts too late to share this commit.
    const qsizetype scanned = std::min<qsizetype>(upcoming.size(), 2 * batchFiles);
    for (qsizetype i = 0; i < scanned && files < batchFiles; ++i) {
        const SyncFileItem &item = *upcoming.at(i);
        if (!takesRecordAhead(item) || item._file == except || _entries.contains(item._file)
            || _filesAhead.contains(item._file))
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
        written.append(item._file);
        ++files;
    }
    if (batch != 0) {
        propagator->commitJournalThen(propagator, [this, propagator, batch, written = std::move(written)] {
            markDurable(batch);
            createFilesAhead(propagator, written);
        }, QStringLiteral("download file start"));
    }
}

bool DownloadRecordsAhead::runsLow() const
{
    return size() < batchFiles / 2;
}

void DownloadRecordsAhead::createFilesAhead(PellionPropagator *propagator, const QStringList &files)
{
    for (const QString &file : files) {
        // A download that took its row before the commit creates its file itself.
        std::optional<Entry> entry = take(file);
        if (!entry)
            continue;
        Creation creation;
        creation.file = FileAhead { entry->temporaryFile, entry->etag };
        _filesAhead.insert(file, std::move(creation));
        propagator->durableWrites().createNewFile(propagator->fullLocalPath(entry->temporaryFile), propagator,
            [this, propagator, file](const DurableWrites::CreatedFile &created) {
                fileCreated(propagator, file, created);
            });
    }
}

void DownloadRecordsAhead::fileCreated(
    PellionPropagator *propagator, const QString &file, const DurableWrites::CreatedFile &created)
{
    const auto it = _filesAhead.find(file);
    if (it == _filesAhead.end())
        return;
    if (it->dropped) {
        Creation discarded = std::move(it.value());
        _filesAhead.erase(it);
        discarded.created = created;
        discard(propagator, propagator->_journal, file, discarded);
        propagator->commitJournalSoon();
        return;
    }
    if (!it->taken) {
        it->created = created;
        return;
    }
    const Creation creation = std::move(it.value());
    _filesAhead.erase(it);
    if (creation.context) {
        creation.done(created);
        return;
    }
    // The download that took it is gone: nothing will ever write the file.
    Creation discarded = creation;
    discarded.created = created;
    discard(propagator, propagator->_journal, file, discarded);
    propagator->commitJournalSoon();
}

std::optional<DownloadRecordsAhead::FileAhead> DownloadRecordsAhead::takeFileAhead(
    const QString &file, QObject *context, DurableWrites::Created created)
{
    const auto it = _filesAhead.find(file);
    if (it == _filesAhead.end() || it->taken || it->dropped)
        return std::nullopt;
    const FileAhead fileAhead = it->file;
    if (it->created) {
        const DurableWrites::CreatedFile outcome = *it->created;
        _filesAhead.erase(it);
        created(outcome);
        return fileAhead;
    }
    it->taken = true;
    it->context = context;
    it->done = std::move(created);
    return fileAhead;
}

std::optional<DownloadRecordsAhead::FileAhead> DownloadRecordsAhead::fileAheadOf(const QString &file) const
{
    const auto it = _filesAhead.constFind(file);
    if (it == _filesAhead.cend() || it->taken || it->dropped)
        return std::nullopt;
    return it->file;
}

void DownloadRecordsAhead::discardFileAhead(const QString &file)
{
    const auto it = _filesAhead.find(file);
    if (it == _filesAhead.end() || it->taken)
        return;
    if (!it->created) {
        it->dropped = true;
        return;
    }
    discard(_propagator, _propagator ? _propagator->_journal : nullptr, file, it.value());
    _filesAhead.erase(it);
}

void DownloadRecordsAhead::discard(
    PellionPropagator *propagator, SyncJournalDb *journal, const QString &file, const Creation &creation)
{
    // Only a file this ledger created: whatever else carried the name is not ours to remove.
    if (propagator && creation.created && creation.created->error == 0)
        FileSystem::remove(propagator->fullLocalPath(creation.file.temporaryFile));
    if (!journal)
        return;
    const SyncJournalDb::DownloadInfo info = journal->getDownloadInfo(file);
    if (info._valid && info._tmpfile == creation.file.temporaryFile && info._etag == creation.file.etag)
        journal->setDownloadInfo(file, SyncJournalDb::DownloadInfo());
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
    for (auto it = _filesAhead.begin(); it != _filesAhead.end();) {
        if (it->taken) {
            // Its download owns it now.
            ++it;
        } else if (!it->created) {
            // Removed once its creation is over.
            it->dropped = true;
            ++it;
        } else {
            discard(_propagator, journal, it.key(), it.value());
            it = _filesAhead.erase(it);
        }
    }
}

} // namespace TLN
