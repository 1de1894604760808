#include "vfssuffix.h"

#include "asserts.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "lowsync_vio_local_win.h"
#include "platform/direnum.h"
#include "platform/fileattributes.h"
#include "platform/openfiles.h"
#include "propagatedownload.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcVfsSuffix, "corvath.sync.vfs.suffix", QtInfoMsg)

namespace TLN {

namespace {

// The suffix as the directory listing compares it. The listing calls statTypeVirtualFile on its
// worker thread, so this is a constant made once rather than a text built on each call.
const QByteArray &suffixUtf8()
{
    static const QByteArray suffix = VfsSuffix::suffix().toUtf8();
    return suffix;
}

QString invalidModtimeError()
{
    return VfsSuffix::tr("Error updating metadata due to invalid modification time");
}

// Removing a file that another program holds open loses that program's later writes: they go
// into the unlinked file. Our own process's descriptors (a checksum, an upload) end by themselves.
bool heldOpenByAnotherProcess(const QString &path)
{
    const auto self = quint32(::getpid());
    const auto holders = Platform::processesHoldingFile(path);
    return std::any_of(holders.cbegin(), holders.cend(),
        [self](const Platform::ProcessHoldingFile &holder) { return holder.processId != self; });
}

// The words of the Cloud Files mode for the same refusal, so that both modes tell it alike.
QString heldOpenError()
{
    return VfsSuffix::tr("Couldn't update placeholder info: "
                         "The process cannot access the file because it is being used by another process.");
}

} // namespace

VfsSuffix::VfsSuffix(QObject *parent)
    : Vfs(parent)
{ }

VfsSuffix::~VfsSuffix() = default;

QString VfsSuffix::suffix()
{
    return QStringLiteral(".tolvane");
}

Vfs::Mode VfsSuffix::mode() const
{
    return WithSuffix;
}

QString VfsSuffix::fileSuffix() const
{
    return suffix();
}

void VfsSuffix::stop() { }

void VfsSuffix::unregisterFolder() { }

bool VfsSuffix::isHydrating() const
{
    return false;
}

Result<void, QString> VfsSuffix::setPlaceholderModTime(const QString &filePath, qint64 modtime)
{
    qCDebug(lcVfsSuffix) << "setModTime" << filePath << modtime;
    if (!FileSystem::setModTime(filePath, modtime)) {
        // A placeholder whose time differs from its record looks like a local change.
        qCWarning(lcVfsSuffix) << "Could not set the modification time of" << filePath;
        return tr("Could not set the modification time of %1").arg(filePath);
    }
    return {};
}

Result<void, QString> VfsSuffix::updateMetadata(const QString &filePath, qint64 modtime, qint64, const QByteArray &)
{
    if (modtime <= 0)
        return invalidModtimeError();
    return setPlaceholderModTime(filePath, modtime);
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsSuffix::updatePlaceholderMarkInSync(
    const QString &, const QByteArray &)
{
    // Suffix placeholders have no in-sync mark to update.
    return QString();
}

bool VfsSuffix::isPlaceHolderInSync(const QString &) const
{
    return true;
}

Result<void, QString> VfsSuffix::createPlaceholder(const SyncFileItem &item)
{
    if (item._modtime <= 0)
        return invalidModtimeError();

    const QString fn = params().localPath + item._file;
    if (!fn.endsWith(suffix())) {
        TLN_ASSERT_X(false, Q_FUNC_INFO, "vfs file isn't ending with suffix");
        return QStringLiteral("vfs file isn't ending with suffix");
    }

    // A real file under the placeholder's name is the user's: only a placeholder, or the very
    // file the item describes, may be replaced.
    const QFileInfo existing(fn);
    if (existing.exists() && existing.size() > 1 && !FileSystem::verifyFileUnchanged(fn, item._size, item._modtime))
        return QStringLiteral("Cannot create a placeholder because a file with the placeholder name already exist");

    // Written aside and renamed into place, so that a crash or a full disk never leaves a
    // truncated file under the placeholder's name. The temporary name is a download's, which the
    // exclusion list drops should a crash leave it behind. (Not through QSaveFile: its unnamed
    // temporary files made each placeholder several times as slow to create on ext4.)
    const QString tmpPath = createDownloadTmpFileName(fn);
    QFile tmp(tmpPath);
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return tmp.errorString();
    if (tmp.write(" ", 1) != 1 || !tmp.flush()) {
        const QString error = tmp.errorString();
        tmp.close();
        tmp.remove();
        return error;
    }
    tmp.close();
    QString error;
    // The folder is not synced after the rename: a placeholder lost to a power cut comes back
    // with the next run.
    if (!FileSystem::uncheckedRenameReplaceSyncedByCaller(tmpPath, fn, &error)) {
        QFile::remove(tmpPath);
        return error;
    }

    return setPlaceholderModTime(fn, item._modtime);
}

Result<void, QString> VfsSuffix::dehydratePlaceholder(const SyncFileItem &item)
{
    if (item._file != item._renameTarget && heldOpenByAnotherProcess(params().localPath + item._file)) {
        qCInfo(lcVfsSuffix) << "Not freeing the space of" << item._file << "while another program holds it open";
        return heldOpenError();
    }
    SyncFileItem virtualItem(item);
    virtualItem._file = item._renameTarget;
    if (const auto created = createPlaceholder(virtualItem); !created)
        return created;

    const QString placeholderPath = params().localPath + item._renameTarget;
    if (item._file != item._renameTarget) {
        const QString realPath = params().localPath + item._file;
        // The file may have been edited since discovery: it must stay, and go up with the next
        // run, rather than be replaced by its placeholder.
        if (!FileSystem::verifyFileUnchanged(realPath, item._previousSize, item._previousModtime)) {
            QFile::remove(placeholderPath);
            return tr("File has changed since discovery");
        }
        QFile real(realPath);
        if (!real.remove()) {
            // A real file and its placeholder never stand side by side.
            const QString error = real.errorString();
            qCWarning(lcVfsSuffix) << "Could not remove" << realPath << "to dehydrate it:" << error;
            QFile::remove(placeholderPath);
            return error;
        }
    }

    // The pin follows the file to its placeholder name.
    if (auto *journal = params().journal) {
        const auto pin = journal->internalPinStates().rawForPath(item._file.toUtf8());
        if (pin && *pin != PinState::Inherited) {
            setPinState(item._renameTarget, *pin);
            setPinState(item._file, PinState::Inherited);
        }
    }
    // A dehydrated file is not left pinned always-local, or the next run would bring it back.
    const auto targetPin = pinState(item._renameTarget);
    if (targetPin && *targetPin == PinState::AlwaysLocal)
        setPinState(item._renameTarget, PinState::Unspecified);
    return {};
}

bool VfsSuffix::needsMetadataUpdate(const SyncFileItem &)
{
    return false;
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsSuffix::convertToPlaceholder(
    const QString &, const SyncFileItem &, const QString &, UpdateMetadataTypes)
{
    // A real file needs no marking in this mode.
    return ConvertToPlaceholderResult::Ok;
}

bool VfsSuffix::isDehydratedPlaceholder(const QString &filePath)
{
    if (!filePath.endsWith(suffix()))
        return false;
    return FileSystem::fileExists(filePath) && FileSystem::getSize(filePath) == 1;
}

bool VfsSuffix::statTypeVirtualFile(lowsync_file_stat_s *stat, void *statData)
{
    // A folder with a placeholder's name is the user's folder: taken for a placeholder it would
    // stand for the server item of the shorter name, what is below it would be synced into the
    // wrong place and the server's items removed.
    const auto *data = static_cast<const Platform::FindData *>(statData);
    if (data && (data->attributes & Platform::FileAttribute::Directory))
        return false;
    if (stat->name.endsWith(suffixUtf8())) {
        stat->type = LowSyncEnums::ItemTypeVirtualFile;
        return true;
    }
    return false;
}

bool VfsSuffix::setPinState(const QString &folderPath, PinState state)
{
    qCDebug(lcVfsSuffix) << "setPinState" << folderPath << state;
    return setPinStateInDb(folderPath, state);
}

Optional<PinState> VfsSuffix::pinState(const QString &folderPath)
{
    return pinStateInDb(folderPath);
}

Result<VfsItemAvailability, Vfs::AvailabilityError> VfsSuffix::availability(
    const QString &folderPath, AvailabilityRecursivity)
{
    return availabilityInDb(folderPath);
}

void VfsSuffix::fileStatusChanged(const QString &, SyncFileStatus) { }

void VfsSuffix::startImpl(const VfsSetupParams &params)
{
    SyncJournalDb *journal = params.journal;
    if (!journal) {
        qCWarning(lcVfsSuffix) << "Started without a journal";
        return;
    }
    // A record of a real file under a placeholder's name is left from a time without virtual
    // files; kept, it would be taken for the placeholder's own record.
    QByteArrayList stale;
    const QByteArray suffix = suffixUtf8();
    const bool walked = journal->getFilesBelowPath({}, [&](const SyncJournalFileRecord &record) {
        if (record._type != LowSyncEnums::ItemTypeVirtualFile
            && record._type != LowSyncEnums::ItemTypeVirtualFileDownload && record._path.endsWith(suffix))
            stale.append(record._path);
    });
    if (!walked)
        qCWarning(lcVfsSuffix) << "Could not get files below path \"\" from local DB";
    for (const QByteArray &path : std::as_const(stale)) {
        if (!journal->deleteFileRecord(QString::fromUtf8(path)))
            qCWarning(lcVfsSuffix) << "Failed to delete file record from local DB" << path;
    }
}

} // namespace TLN
