#include "uploadrecordsahead.h"

#include "checksums.h"
#include "contenthash.h"
#include "pellionpropagator.h"
#include "syncjournaldb.h"
#include "uploadprotocolhelpers.h"

#include <QFile>

#include <algorithm>

namespace TLN {

bool UploadRecordsAhead::takesRecordAhead(const SyncFileItem &item, qint64 maxSize)
{
    using namespace LowSyncEnums;
    const bool plainUpload = item._direction == SyncFileItem::Up && item._type == ItemTypeFile
        && (item._instruction == LOWSYNC_INSTRUCTION_NEW || item._instruction == LOWSYNC_INSTRUCTION_SYNC);
    // A rename to be done first, or an encrypted copy, changes what is sent after the record.
    return plainUpload && !item.isEncrypted() && item._size >= 0 && item._size <= maxSize && item._modtime > 0
        && (item._originalFile.isEmpty() || item._originalFile == item._file) && item._renameTarget.isEmpty();
}

quint64 UploadRecordsAhead::writeAhead(PellionPropagator *propagator, const SyncFileItemVector &upcoming,
    const QString &except, const QByteArray &checksumType, qint64 maxSize)
{
    SyncJournalDb *journal = propagator->_journal;
    if (!journal || checksumType.isEmpty())
        return 0;
    int files = 0;
    qint64 bytes = 0;
    quint64 batch = 0;
    // Only the front of the queue: what lies further back starts too late to share this commit.
    const qsizetype scanned = std::min<qsizetype>(upcoming.size(), 2 * batchFiles);
    for (qsizetype i = 0; i < scanned && files < batchFiles && bytes < batchBytes; ++i) {
        const SyncFileItem &item = *upcoming.at(i);
        if (!takesRecordAhead(item, maxSize) || item._file == except || _entries.contains(item._file))
            continue;
        const QString path = propagator->fullLocalPath(item._file);
        UploadProtocol::LocalFileState state;
        // A file changed since discovery looked is left to its own upload, which sorts it out.
        if (!UploadProtocol::localFileState(path, &state) || state.size != item._size
            || state.modtime != item._modtime) {
            continue;
        }
        std::optional<QByteArray> content = readSmallFile(path, state.size, maxSize);
        if (!content || content->size() != state.size)
            continue;
        ContentHash hash(checksumType);
        hash.addData(content->constData(), content->size());
        const QByteArray checksum = hash.result();
        if (checksum.isEmpty())
            return 0; // a type this build cannot compute: the uploads compute nothing ahead either

        if (batch == 0)
            batch = nextBatch();
        // The item's size and time are the file's, checked above; only the checksum is new.
        SyncJournalDb::UploadInfo info = UploadProtocol::uploadInfo(item, 0, 0);
        info._contentChecksum = makeChecksumHeader(checksumType, checksum);
        journal->setUploadInfo(item._file, info);

        bytes += content->size();
        ++files;
        _entries.insert(item._file,
            Entry { std::move(*content), checksumType, checksum, state.size, state.modtime, state.inode, batch });
    }
    if (batch != 0)
        propagator->commitJournalThen(propagator, [this, batch] { markDurable(batch); });
    return batch;
}

void UploadRecordsAhead::dropUnused(SyncJournalDb *journal)
{
    if (journal) {
        for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) {
            // Only while it is still the record written ahead: anything that wrote over it since
            // (an error count, another kind of upload) keeps what it wrote.
            const SyncJournalDb::UploadInfo info = journal->getUploadInfo(it.key());
            if (info._valid && info._transferid == 0 && info._errorCount == 0 && info._size == it->size
                && info._modtime == it->modtime
                && info._contentChecksum == makeChecksumHeader(it->checksumType, it->checksum)) {
                journal->setUploadInfo(it.key(), SyncJournalDb::UploadInfo());
            }
        }
    }
    _entries.clear();
}

std::optional<QByteArray> UploadRecordsAhead::readSmallFile(const QString &path, qint64 expectedSize, qint64 maxSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    // One byte more than expected tells a file that grew; it is then read on up to the limit.
    QByteArray content(int(std::clamp<qint64>(expectedSize, 0, maxSize) + 1), Qt::Uninitialized);
    qint64 filled = 0;
    for (;;) {
        if (filled == content.size()) {
            if (filled > maxSize)
                break;
            content.resize(int(maxSize + 1));
        }
        const qint64 count = file.read(content.data() + filled, content.size() - filled);
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        filled += count;
    }
    if (filled > maxSize)
        return std::nullopt;
    content.truncate(int(filled));
    return content;
}

} // namespace TLN
