/*
 * Carries out local removals, new folders and renames on the disk and brings the sync journal in
 * line with them. A job looks at the state on disk first, then changes the disk, then the journal,
 * commits, and reports its outcome through done(); a failed step reports an error and returns, so
 * that the journal does not claim work that was not done. The jobs share state through the
 * propagator: a folder rename enters itself in _renamedDirectories, which later renames take into
 * account, and _anotherSyncNeeded is set when an item has to wait for another run. The helpers at
 * the top compare files with their records, write records and lift folder protection.
 */
#include "propagatorjobs.h"
#include "loggablepath.h"

#include "filesystem.h"
#include "logger.h"
#include "propagateremotemove.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>

#include <filesystem>
#include <optional>

namespace TLN {

// With QtInfoMsg as the threshold, debug output of these categories is off unless logging rules
// enable it; the detailed path traces of the rename job appear only then.
Q_LOGGING_CATEGORY(lcPropagateLocalRemove, "corvath.sync.propagator.localremove", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateLocalMkdir, "corvath.sync.propagator.localmkdir", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateLocalRename, "corvath.sync.propagator.localrename", QtInfoMsg)

namespace {

QString removalErrorText()
{
    // A free function has no tr() of its own; borrowing the job's keeps the text in that class's
    // translation context.
    return PropagateLocalRemove::tr("Temporary error when removing local item removed from server.");
}

/// Lifts this program's read-only protection of a folder until restore() is called.
class ParentFolderWriter
{
public:
    ParentFolderWriter(PellionPropagator *propagator, const QString &folder)
        : _propagator(propagator)
        , _folder(folder)
    {
        // A folder that is already writable is left alone and _changed stays false, so restore()
        // cannot make a folder read-only that was not so before.
        if (_folder.isEmpty() || !FileSystem::isFolderReadOnly(FileSystem::toFilesystemPath(_folder)))
            return;
        // Failing to lift the protection is only logged: the operation that needed the folder then
        // runs into its own error and reports that.
        if (!FileSystem::setFolderPermissions(_folder, FileSystem::FolderPermissions::ReadWrite)) {
            qCWarning(lcPropagateLocalRename)
                << "exception when checking parent folder access rights" << LoggablePath::of(_folder);
            return;
        }
        _changed = true;
        Q_EMIT _propagator->touchedFile(_folder);
    }

    void restore()
    {
        // Covers both a folder that was never changed and a second call, so the protection is put
        // back at most once.
        if (!_changed)
            return;
        _changed = false;
        if (!FileSystem::setFolderPermissions(_folder, FileSystem::FolderPermissions::ReadOnly))
            qCWarning(lcPropagateLocalRename)
                << "exception when checking parent folder access rights" << LoggablePath::of(_folder);
        Q_EMIT _propagator->touchedFile(_folder);
    }

private:
    PellionPropagator *_propagator;
    QString _folder;
    bool _changed = false;
};

// What the journal last recorded of a file, reduced to the values that reveal a local edit.
struct KnownFile
{
    qint64 size = 0;
    qint64 modtime = 0;
    // Zero stands for no recorded inode; the comparison then rests on size and modification time
    // alone.
    quint64 inode = 0;
    bool placeholder = false;
};

/// Whether the local file differs from what the journal (and so discovery) knows of it.
bool differsFrom(const QString &absolutePath, const KnownFile &known)
{
    // Checked before size and time, which for a placeholder need not match the recorded values.
    if (known.placeholder)
        return false; // a placeholder holds no data of the user's
    // Either value is enough: a file recorded with 10 bytes that now has 12 differs even if its
    // time is the same, and so does one of equal size with a newer or older time.
    if (FileSystem::getSize(absolutePath) != known.size || FileSystem::getModTime(absolutePath) != known.modtime)
        return true;
    quint64 inode = 0;
    // Catches a file replaced by another of the same size and time. If the inode was not recorded
    // or cannot be read now, the file counts as unchanged.
    return known.inode != 0 && FileSystem::getInode(absolutePath, &inode) && inode != known.inode;
}

/// Writes the item's journal record and placeholder metadata; when that fails, ends the job and
/// answers false.
bool recordOrFail(PellionPropagator *propagator, PropagateItemJob *job, const SyncFileItem &item)
{
    // Three outcomes are told apart: an error ends the job as fatal, a locked file ends it as a
    // soft error, and otherwise the caller goes on. After a false answer the caller must only
    // return, since done() has been called already.
    const auto result = propagator->updateMetadata(item, Vfs::DatabaseMetadata | Vfs::FileMetadata);
    if (!result) {
        job->done(SyncFileItem::FatalError, PropagateItemJob::tr("Error updating metadata: %1").arg(result.error()),
            ErrorCategory::GenericError);
        return false;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        job->done(SyncFileItem::SoftError, PropagateItemJob::tr("The file %1 is currently in use").arg(item._file),
            ErrorCategory::GenericError);
        return false;
    }
    return true;
}

// Must be given a valid record: the values are taken over without a check.
KnownFile knownFileFrom(const SyncJournalFileRecord &record)
{
    return { record._fileSize, record._modtime, record._inode, record.isVirtualFile() };
}

} // namespace

// PropagateLocalRemove

PropagateLocalRemove::PropagateLocalRemove(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

// Answers with the path of the first file found to differ, or an empty string when nothing does.
// For a folder that path is the file inside it, which lets the error message name the file that
// stopped the removal.
QString PropagateLocalRemove::changedSinceDiscovery(const QString &absolutePath) const
{
    auto p = propagator();
    const QStringList recordRoots = recordPaths();

    // The single-file comparison is also used when the item is a folder but the disk holds
    // something else under its name; only a folder on both sides is walked.
    if (!_item->isDirectory() || !FileSystem::isDir(absolutePath)) {
        // The first path with a valid record decides; later ones are not consulted. A failed
        // journal read is treated like a missing record and the next path is tried.
        for (const QString &relative : std::as_const(recordRoots)) {
            SyncJournalFileRecord record;
            if (p->_journal->getFileRecord(relative, &record) && record.isValid())
                return differsFrom(absolutePath, knownFileFrom(record)) ? absolutePath : QString();
        }
        // Nothing recorded to compare with; what discovery decided stands.
        qCInfo(lcPropagateLocalRemove) << "no journal record to check" << recordRoots.first() << "against";
        return {};
    }

    // One journal read for the whole tree, then one pass over the disk; both keyed by the path
    // below the removed folder.
    QHash<QString, KnownFile> known;
    // Keys leave out the root, so records stored under different roots meet the same file on disk.
    // A record "a/b/c.txt" below the root "a/b" is entered as "c.txt". If two roots hold the same
    // key, the later root's record wins.
    for (const QString &relative : std::as_const(recordRoots)) {
        // The trailing slash keeps a sibling such as "a/b2/x" from passing as a child of "a/b",
        // which would make the cut below produce a wrong key.
        const QString prefix = relative + QLatin1Char('/');
        p->_journal->getFilesBelowPath(relative.toUtf8(), [&known, &prefix](const SyncJournalFileRecord &record) {
            const QString path = record.path();
            if (!record.isDirectory() && path.startsWith(prefix))
                known.insert(path.mid(prefix.size()), knownFileFrom(record));
        });
    }
    // One more than the folder's length, to drop the slash as well: "/s/dir" has 6 characters, so
    // cutting 7 from "/s/dir/x/y.txt" leaves "x/y.txt", the form the keys have.
    const qsizetype folderPrefixLength = absolutePath.size() + 1;
    // Hidden and system files are included, since they would be lost with the folder like others.
    // The walk follows the disk, not the journal: a recorded file that is no longer there has
    // nothing left to protect and is not reported.
    QDirIterator it(
        absolutePath, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const auto entry = known.constFind(file.mid(folderPrefixLength));
        // A file the journal does not know came after discovery, which would have kept the folder.
        if (entry == known.cend() || differsFrom(file, *entry))
            return file;
    }
    return {};
}

void PropagateLocalRemove::start()
{
    qCInfo(lcPropagateLocalRemove) << "Start propagate local remove job";
    qCInfo(lcPermanentLog) << "delete" << _item->loggablePath() << _item->_discoveryResult;

    auto p = propagator();
    // Read once, so that the choice between trash and deletion is settled before the disk is
    // touched.
    _moveToTrash = p->syncOptions()._moveFilesToTrash;
    if (p->_abortRequested)
        return;

    const QString filename = p->fullLocalPath(_item->_file);
    qCInfo(lcPropagateLocalRemove) << "Going to delete:" << LoggablePath::of(filename);

    // Comes before the other checks, because with a clash the name on disk may lead to an entry
    // other than the one meant.
    if (p->localFileNameClash(_item->_file)) {
        done(SyncFileItem::FileNameClash,
            tr("Could not remove %1 because of a local file name clash").arg(QDir::toNativeSeparators(filename)),
            ErrorCategory::GenericError);
        return;
    }

    if (isSuffixPlaceholder()) {
        // The server's file is gone, but what an editor saved into its placeholder is the user's.
        QString keepError;
        // If the bytes cannot be kept, the job stops before the removal, leaving the placeholder
        // and its record for the next run to try again.
        if (!p->keepBytesWrittenIntoPlaceholder(_item->_file, *_item, &keepError)) {
            p->_anotherSyncNeeded = true;
            done(SyncFileItem::SoftError, keepError, ErrorCategory::GenericError);
            return;
        }
    }

    // Looked up only after the placeholder step, so that it describes the disk as that step left
    // it.
    const bool exists = FileSystem::fileExists(filename);
    if (exists) {
        if (const QString changed = changedSinceDiscovery(filename); !changed.isEmpty()) {
            // Removing it would destroy an edit the server never saw; the next run uploads it.
            qCWarning(lcPropagateLocalRemove)
                << "not removing" << LoggablePath::of(filename) << "because" << changed << "changed since discovery";
            // The record stays in the journal too, so the next run still has the old values to
            // compare the changed file with.
            p->_anotherSyncNeeded = true;
            done(SyncFileItem::SoftError,
                tr("%1 has changed since the server removed it and is kept.").arg(QDir::toNativeSeparators(changed)),
                ErrorCategory::GenericError);
            return;
        }
    }

    if (_moveToTrash) {
        // An item that is already gone is no failure: it is logged and the code goes on to drop
        // its records, since the wanted state has been reached.
        if (exists) {
            // A folder is writable for its move, so that a read-only one goes to the trash too.
            FileSystem::FilePermissionsRestore parentPermissions(
                QFileInfo(filename).absolutePath(), FileSystem::FolderPermissions::ReadWrite);
            // Optional because only a folder needs the second guard; for a plain file the parent's
            // permissions are enough to let it be moved.
            std::optional<FileSystem::FilePermissionsRestore> folderPermissions;
            if (FileSystem::isDir(filename))
                folderPermissions.emplace(filename, FileSystem::FolderPermissions::ReadWrite);
            QString removeError;
            if (!FileSystem::moveToTrash(filename, &removeError)) {
                qCWarning(lcPropagateLocalRemove)
                    << "move to trash failed" << LoggablePath::of(filename) << removeError;
                // The message for the user stays general; the path and the system's reason go to
                // the log line above.
                done(SyncFileItem::NormalError, removalErrorText(), ErrorCategory::GenericError);
                return;
            }
        } else {
            qCWarning(lcPropagateLocalRemove)
                << "move to trash failed" << LoggablePath::of(filename) << "was already deleted";
        }
    } else if (_item->isDirectory() && exists) {
        // The empty path stands for the item itself, as the argument is appended to the item's own
        // path.
        if (!removeRecursively(QString())) {
            done(SyncFileItem::NormalError, removalErrorText(), ErrorCategory::GenericError);
            return;
        }
    } else if (exists) {
        FileSystem::FilePermissionsRestore parentPermissions(
            QFileInfo(filename).absolutePath(), FileSystem::FolderPermissions::ReadWrite);
        QString removeError;
        if (!FileSystem::remove(filename, &removeError)) {
            qCWarning(lcPropagateLocalRemove) << "remove failed" << LoggablePath::of(filename) << removeError;
            done(SyncFileItem::NormalError, removalErrorText(), ErrorCategory::GenericError);
            return;
        }
    }

    p->reportProgress(*_item, 0);
    // Reached only when the item is gone from the disk. Dropping records earlier would leave a
    // file that could not be removed unknown to the journal, and a later run would see it as new.
    if (!deleteItemRecords(lcPropagateLocalRemove()))
        return;
    p->_journal->commit(QStringLiteral("Local remove"));
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

bool PropagateLocalRemove::isSuffixPlaceholder() const
{
    // The options may carry no virtual file system, hence the null check. The suffix is tested as
    // well as the type, since only a file that still bears the placeholder name is meant.
    const Vfs *vfs = propagator()->syncOptions()._vfs.data();
    return vfs && vfs->mode() == Vfs::WithSuffix && _item->_type == LowSyncEnums::ItemTypeVirtualFile
        && _item->_file.endsWith(vfs->fileSuffix());
}

bool PropagateLocalRemove::removeRecursively(const QString &path)
{
    auto p = propagator();
    // Plain concatenation: a non-empty path has to bring its own leading slash.
    const QString absolute = p->fullLocalPath(_item->_file + path);
    FileSystem::FilePermissionsRestore parentPermissions(
        QFileInfo(absolute).absolutePath(), FileSystem::FolderPermissions::ReadWrite);

    // Filled newest first. A folder is removed after its contents, so in this list it stands
    // before them, which the clean-up loop below depends on to skip the contents.
    QList<QPair<QString, bool>> deleted;
    const bool success = FileSystem::removeRecursively(absolute, [&deleted](const QString &removed, bool isDir) {
        deleted.prepend({ removed, isDir });
    });
    // After full success no records are touched here; the caller removes those of the whole item.
    if (success)
        return true;

    // Drop the records of what is gone, so that the next run does not take them for local removals.
    const QString localRoot = p->localPath();
    QString removedFolder;
    for (const auto &[removed, isDir] : std::as_const(deleted)) {
        if (!removed.startsWith(localRoot))
            continue;
        // The folder's record was deleted together with what lies below it, so its contents need
        // no call of their own. After "/s/a" was handled, "/s/a/x" is skipped.
        if (!removedFolder.isEmpty() && removed.startsWith(removedFolder))
            continue;
        // The slash confines the skip to real children: with "/s/a/" remembered, "/s/ab" is still
        // handled on its own.
        if (isDir)
            removedFolder = removed + QLatin1Char('/');
        // Journal paths are relative to the sync folder; this cut gives one without a leading
        // slash only if localPath() ends in a slash.
        const QString relative = removed.mid(localRoot.size());
        if (!p->_journal->deleteFileRecord(relative, isDir))
            qCWarning(lcPropagateLocalRemove)
                << "Failed to delete file record from local DB" << LoggablePath::of(relative);
    }
    // The records were tidied, but part of the tree is still there, so the caller has to report
    // the failure.
    return false;
}

// PropagateLocalMkdir

PropagateLocalMkdir::PropagateLocalMkdir(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

void PropagateLocalMkdir::start()
{
    if (propagator()->_abortRequested)
        return;
    startLocalMkdir();
}

// Clears the name first, then creates the folder, sets its permissions and records it. The order
// matters: the clash check has to see the disk after a file of the same name was moved away, and
// the record must not exist before the folder does.
void PropagateLocalMkdir::startLocalMkdir()
{
    auto p = propagator();
    const QString newDirStr = QDir::toNativeSeparators(p->fullLocalPath(_item->_file));

    // A file in the way is deleted if the job was told to, or set aside as a conflict copy. If
    // neither applies it stays, and mkpath() below fails on it and reports the error.
    if (FileSystem::fileExists(newDirStr) && FileSystem::isFile(newDirStr)) {
        if (_deleteExistingFile) {
            QString removeError;
            if (!FileSystem::remove(newDirStr, &removeError)) {
                done(SyncFileItem::NormalError, tr("could not delete file %1, error: %2").arg(newDirStr, removeError),
                    ErrorCategory::GenericError);
                return;
            }
        } else if (_item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT) {
            QString error;
            if (!p->createConflict(_item, _associatedComposite, &error)) {
                done(SyncFileItem::SoftError, error, ErrorCategory::GenericError);
                return;
            }
        }
    }

    // Skipped where names that differ only in letter case can live side by side.
    if (p->namesDifferingInCaseClash() && p->localFileNameClash(_item->_file)) {
        qCWarning(lcPropagateLocalMkdir) << "New folder to create locally already exists with different case:"
                                         << _item->loggablePath();
        if (p->localFileNameClashGoesAway(_item->_file)) {
            // Removals run after the new folders: the next run finds the name free.
            qCInfo(lcPropagateLocalMkdir)
                << "The clashing name goes away in this run, creating" << _item->loggablePath() << "in the next one";
            p->_anotherSyncNeeded = true;
        }
        done(SyncFileItem::FileNameClash,
            tr("Folder %1 cannot be created because of a local file or folder name clash!").arg(newDirStr),
            ErrorCategory::GenericError);
        return;
    }

    ParentFolderWriter parent(p, FileSystem::parentFolderPath(newDirStr));

    Q_EMIT p->touchedFile(newDirStr);
    // mkpath() also creates missing parents and succeeds when the folder is already there, so
    // repeating the job after an interrupted run does no harm.
    if (!QDir(p->localPath()).mkpath(_item->_file)) {
        done(SyncFileItem::NormalError, tr("Could not create folder %1").arg(newDirStr), ErrorCategory::GenericError);
        return;
    }

    // Null permissions mean the server told nothing, and the folder stays writable. It becomes
    // read-only only when both rights are missing: one that allows new files but no subfolders is
    // left writable.
    if (!_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::CanAddFile)
        && !_item->_remotePerm.hasPermission(RemotePermissions::CanAddSubDirectories)) {
        if (!FileSystem::setFolderPermissions(newDirStr, FileSystem::FolderPermissions::ReadOnly)) {
            qCWarning(lcPropagateLocalMkdir)
                << "exception when checking parent folder access rights" << LoggablePath::of(newDirStr);
            done(SyncFileItem::NormalError,
                tr("The folder %1 cannot be made read-only: %2").arg(_item->_file, tr("unknown exception")),
                ErrorCategory::GenericError);
            return;
        }
    }

    parent.restore();

    // The folder's contents come with the next run: the marker ETag makes it read the folder.
    SyncFileItem newItem(*_item);
    // Set on a copy, so that only the journal gets the marker and the item keeps its own ETag.
    newItem._etag = "_invalid_";
    if (!recordOrFail(propagator(), this, newItem))
        return;
    p->_journal->commit(QStringLiteral("localMkdir"));

    // A conflict is reported as such even though the folder was created, so that it does not pass
    // for an ordinary success.
    const bool conflict = _item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT;
    done(conflict ? SyncFileItem::Conflict : SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

// PropagateLocalRename

PropagateLocalRename::PropagateLocalRename(PellionPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
    qCDebug(lcPropagateLocalRename) << _item->loggablePath() << _item->loggableDestination()
                                    << LoggablePath::of(_item->_originalFile, _item->_isInsideEncryptedFolder);
}

void PropagateLocalRename::start()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    // Takes account of folders renamed earlier in this run: once "A" has become "B", the item
    // "A/f" is looked for at "B/f". The original path is kept separately, as the disk or the
    // journal may still use it.
    const QString fileAlreadyMoved = p->adjustRenamedPath(_item->_file);
    const QString existingFile = p->fullLocalPath(fileAlreadyMoved);
    const QString targetFile = p->fullLocalPath(_item->_renameTarget);
    const QString previousPathFile = p->fullLocalPath(_item->_originalFile);
    const bool previousExists = FileSystem::fileExists(previousPathFile);
    const bool existingExists = FileSystem::fileExists(existingFile);
    // If "A" became "B", then "A/f" is gone and "B/f" is both the current and the target path, so
    // the item counts as moved. For a rename from "f" to "F" on a disk that ignores case, all
    // three lookups succeed, so it counts as not moved and the rename still runs.
    const bool fileAlreadyMovedOnDisk = FileSystem::fileExists(targetFile) && !(previousExists && existingExists);

    Vfs *vfs = p->syncOptions()._vfs.data();
    PinState pinState = PinState::Unspecified;
    // Has to be read before the move, while the old path still leads to the item; it is applied to
    // the new path further down.
    if (!fileAlreadyMovedOnDisk && vfs) {
        if (const auto pin = vfs->pinState(fileAlreadyMoved))
            pinState = *pin;
    }

    qCDebug(lcPropagateLocalRename) << _item->loggablePath() << _item->loggableDestination()
                                    << LoggablePath::of(_item->_originalFile, _item->_isInsideEncryptedFolder)
                                    << LoggablePath::of(fileAlreadyMoved, _item->_isInsideEncryptedFolder)
                                    << (fileAlreadyMovedOnDisk ? "original file has already moved"
                                                               : "original file is still there");
    qCDebug(lcPropagateLocalRename) << (previousExists ? "original file exists" : "orignal file is missing")
                                    << LoggablePath::of(previousPathFile, _item->_isInsideEncryptedFolder);
    qCDebug(lcPropagateLocalRename) << (existingExists ? "existing file exists" : "existing file is missing")
                                    << LoggablePath::of(existingFile) << fileAlreadyMoved;

    // A target already in place is never renamed over: it may be the moved file, or another one.
    if (_item->_file != _item->_renameTarget && !fileAlreadyMovedOnDisk) {
        p->reportProgress(*_item, 0);
        qCDebug(lcPropagateLocalRename) << "MOVE " << LoggablePath::of(existingFile) << " => "
                                        << LoggablePath::of(targetFile);

        // The file's own current name is no clash: after its folder moved, a rename in letter case
        // only still finds the file itself under the old spelling.
        if (QString::compare(fileAlreadyMoved, _item->_renameTarget, Qt::CaseInsensitive) != 0
            && p->localFileNameClash(_item->_renameTarget)) {
            qCInfo(lcPropagateLocalRename)
                << "renaming a case clashed item" << _item->loggablePath() << _item->loggableDestination();
            // A folder is refused outright, while a file can be set aside as a case clash
            // conflict. Either way the job ends here, with the journal's record left as it was.
            if (_item->isDirectory()) {
                if (p->localFileNameClashGoesAway(_item->_renameTarget)) {
                    // Removals run after the renames: the next run finds the name free and moves
                    // the folder then, rather than leaving both sides apart until the user syncs again.
                    qCInfo(lcPropagateLocalRename) << "The clashing name goes away in this run, renaming"
                                                   << _item->loggablePath() << "in the next one";
                    p->_anotherSyncNeeded = true;
                }
                done(SyncFileItem::FileNameClash,
                    tr("Folder %1 cannot be renamed because of a local file or folder name clash!").arg(_item->_file),
                    ErrorCategory::GenericError);
                return;
            }
            // An empty or absent error means the conflict was created. The item still ends as a
            // name clash and not as a success, because the target name was not obtained.
            const auto caseClashError = p->createCaseClashConflict(_item, existingFile);
            if (caseClashError && !caseClashError->isEmpty()) {
                done(SyncFileItem::SoftError, *caseClashError, ErrorCategory::GenericError);
            } else {
                done(SyncFileItem::FileNameClash,
                    tr("File %1 downloaded but it resulted in a local file name clash!")
                        .arg(QDir::toNativeSeparators(_item->_file)),
                    ErrorCategory::GenericError);
            }
            return;
        }

        ParentFolderWriter targetParent(p, FileSystem::parentFolderPath(targetFile));
        // When both paths share one parent, the line above has already made it writable, so this
        // object changes nothing and the first one alone restores the protection.
        ParentFolderWriter originParent(p, FileSystem::parentFolderPath(existingFile));
        bool renamed = false;
        QString renameError;
        {
            // The inner block ends this guard before the parents are made read-only again.
            FileSystem::FilePermissionsRestore selfPermissions(existingFile, FileSystem::FolderPermissions::ReadWrite);
            Q_EMIT p->touchedFile(existingFile);
            Q_EMIT p->touchedFile(targetFile);
            renamed = FileSystem::rename(existingFile, targetFile, &renameError);
        }
        // Restored before the result is looked at, so that a failed rename does not leave the
        // parents writable.
        targetParent.restore();
        originParent.restore();
        if (!renamed) {
            done(SyncFileItem::NormalError, renameError, ErrorCategory::GenericError);
            return;
        }
    }

    // If the parent's move carried the item along, its record went with it and is found under the
    // adjusted path; otherwise it is read under the path the item had at the start.
    const QString recordSource = fileAlreadyMovedOnDisk ? fileAlreadyMoved : _item->_originalFile;
    SyncJournalFileRecord oldRecord;
    // A false answer is a failed journal read and ends the job. A record that simply does not
    // exist comes back invalid, which the code below allows for.
    if (!p->_journal->getFileRecord(recordSource, &oldRecord)) {
        qCWarning(lcPropagateLocalRename) << "Could not get file from local DB" << LoggablePath::of(recordSource);
        done(SyncFileItem::NormalError, tr("Could not get file %1 from local DB").arg(recordSource),
            ErrorCategory::GenericError);
        return;
    }

    // The record still lies under the original path while the move of a parent folder, which carries
    // it to the new one, has not run yet; it goes from where it lies, or that move carries it on.
    QString recordPath = fileAlreadyMoved;
    if (!fileAlreadyMovedOnDisk && _item->_originalFile != fileAlreadyMoved) {
        // For an item known as "A/d" whose parent became "B", a record missing at "B/d" but valid
        // at "A/d" means that the records still lie under "A", so they are taken from there.
        SyncJournalFileRecord adjustedRecord;
        if (p->_journal->getFileRecord(fileAlreadyMoved, &adjustedRecord) && !adjustedRecord.isValid()
            && oldRecord.isValid())
            recordPath = _item->_originalFile;
    }
    // A folder's own record goes only once its children's records stand under the new name: a
    // journal that fails in between must not leave them below a folder it no longer knows, where
    // no later run would ever find them again.
    const bool movesChildRecords = _item->isDirectory() && !fileAlreadyMovedOnDisk;
    if (!movesChildRecords && !deleteOldDbRecord(recordPath))
        return;

    if (vfs && !vfs->setPinState(_item->_renameTarget, pinState)) {
        qCWarning(lcPropagateLocalRename)
            << "Could not set pin state of" << _item->loggableDestination() << "to old value" << pinState;
        done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::GenericError);
        return;
    }

    if (!_item->isDirectory()) {
        // Moving a file leaves its content alone, so the known checksum is carried over to the new
        // record instead of being lost with the old one.
        SyncFileItem newItem(*_item);
        if (oldRecord.isValid())
            newItem._checksumHeader = oldRecord._checksumHeader;
        if (!recordOrFail(propagator(), this, newItem))
            return;
    } else if (!fileAlreadyMovedOnDisk) {
        qCDebug(lcPropagateLocalRename) << "propagate child items after move from" << LoggablePath::of(existingFile)
                                        << "to" << LoggablePath::of(targetFile);
        bool listed = true;
        // The second argument tells whether the records already lie under the adjusted path; only
        // then can earlier folder renames affect the children's paths.
        if (recordsMoveInOneGo(recordPath, recordPath == fileAlreadyMoved)) {
            // Nothing below needs more than its path changed: one statement moves every record, in
            // the transaction that also takes the folder's own record.
            logChildRenames(recordPath);
            if (!p->_journal->renameFileRecordsBelow(recordPath.toUtf8(), _item->_renameTarget.toUtf8())) {
                done(SyncFileItem::FatalError, tr("Failed to propagate directory rename in hierarchy"),
                    ErrorCategory::GenericError);
                return;
            }
            p->noteRecordsMovedWithFolder(_item->_renameTarget);
        } else {
            // The slower way for children that need their placeholder metadata rewritten or their
            // paths adjusted one at a time.
            listed = moveRecordsBelowOneByOne(recordPath, fileAlreadyMoved);
        }
        if (!listed) {
            done(SyncFileItem::FatalError, tr("Failed to propagate directory rename in hierarchy"),
                ErrorCategory::GenericError);
            return;
        }
        if (!deleteOldDbRecord(recordPath))
            return;
        // Entered only now that the records stand under the new name, so that a rename which
        // failed on the way is not applied to the paths of later items.
        p->_renamedDirectories.insert(_item->_file, _item->_renameTarget);
        p->_journal->moveCaseConflictRecordsBelow(_item->_file.toUtf8(), _item->_renameTarget.toUtf8());
        // The user's choice of folders is stored by path and has to follow the rename, or it would
        // go on naming a folder that no longer exists.
        if (!PropagateRemoteMove::adjustSelectiveSync(p->_journal, _item->_file, _item->_renameTarget)) {
            done(SyncFileItem::FatalError, tr("Failed to rename file"), ErrorCategory::GenericError);
            return;
        }
    }

    // Applied again now that the metadata under the new name has been written. An inherited state
    // is left out, since it follows from the parent folder.
    if (pinState != PinState::Inherited && vfs && !vfs->setPinState(_item->_renameTarget, pinState)) {
        done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::GenericError);
        return;
    }

    // An item that its parent folder's rename carried along only refreshes the record that the
    // folder's job already committed under the new path; it shares the commit of the items that
    // finish with it, so a large folder does not cost a commit per item.
    const bool carriedByParentRename = fileAlreadyMovedOnDisk && fileAlreadyMoved != _item->_file;
    if (carriedByParentRename)
        p->commitJournalSoon(QStringLiteral("localRename"));
    else
        p->_journal->commit(QStringLiteral("localRename"));
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

// Decides whether changing the path prefix is all that the records below the folder need. When in
// doubt it answers false, which costs time but handles the children individually.
bool PropagateLocalRename::recordsMoveInOneGo(const QString &recordPath, bool adjustsChildPaths) const
{
    auto p = propagator();
    // Placeholders and encrypted items have more than a path to carry over.
    const Vfs *vfs = p->syncOptions()._vfs.data();
    if ((vfs && vfs->mode() != Vfs::Off) || _item->isEncrypted() || _item->_isInsideEncryptedFolder)
        return false;
    // Records still under the original path are moved without adjusting their paths, so earlier
    // renames need no look.
    if (!adjustsChildPaths)
        return true;
    // The children's paths would be rewritten through the folders moved earlier in this run; that
    // is a no-op unless one of them lies on the way to or below the records.
    const QString below = recordPath + QLatin1Char('/');
    // With records below "B/d", an earlier rename of "B" lies on the way to them and one of
    // "B/d/x" lies below them; both rule out the single statement. One of "B2" does neither,
    // thanks to the slashes.
    for (auto it = p->_renamedDirectories.cbegin(); it != p->_renamedDirectories.cend(); ++it) {
        if (below.startsWith(it.key() + QLatin1Char('/')) || it.key().startsWith(below))
            return false;
    }
    return true;
}

void PropagateLocalRename::logChildRenames(const QString &recordPath) const
{
    // The records are listed for the log only: the move itself takes them all in one statement.
    if (!lcPropagateLocalRename().isDebugEnabled())
        return;
    auto p = propagator();
    const qsizetype oldPrefixLength = recordPath.size();
    p->_journal->getFilesBelowPath(recordPath.toUtf8(), [&](const SyncJournalFileRecord &record) {
        QString newPath = record.path();
        // Replaces by position, not by text, so only the leading part changes: moving "a" to "b"
        // turns "a/a/f" into "b/a/f".
        newPath.replace(0, oldPrefixLength, _item->_renameTarget);
        qCDebug(lcPropagateLocalRename)
            << "child rename from" << LoggablePath::of(record.path()) << "to" << LoggablePath::of(newPath);
    });
}

// The answer covers only the listing of the records. Trouble with a single child is logged and the
// loop goes on, so that one record does not hold back the rest.
bool PropagateLocalRename::moveRecordsBelowOneByOne(const QString &recordPath, const QString &fileAlreadyMoved)
{
    auto p = propagator();
    // Collected first: the journal is changed below, which must not happen while it is read.
    QList<SyncJournalFileRecord> children;
    const bool listed = p->_journal->getFilesBelowPath(
        recordPath.toUtf8(), [&children](const SyncJournalFileRecord &record) { children.append(record); });
    const qsizetype oldPrefixLength = recordPath.size();
    for (const SyncJournalFileRecord &record : std::as_const(children)) {
        // Paths are adjusted only when the records lie under the adjusted folder path. Otherwise
        // the listed path is the one the journal knows, and an adjusted one would find nothing.
        const QString oldPath
            = recordPath == fileAlreadyMoved ? p->adjustRenamedPath(record.path()) : record.path();
        QString newPath = oldPath;
        newPath.replace(0, oldPrefixLength, _item->_renameTarget);
        qCDebug(lcPropagateLocalRename)
            << "child rename from" << LoggablePath::of(oldPath) << "to" << LoggablePath::of(newPath);
        // Nothing to move; going on would only delete the record and write it back.
        if (oldPath == newPath)
            continue;
        // Read again by the path worked out above, which may differ from the one in the listing.
        SyncJournalFileRecord childRecord;
        if (!p->_journal->getFileRecord(oldPath, &childRecord)) {
            qCWarning(lcPropagateLocalRename) << "Could not get file from local DB" << LoggablePath::of(oldPath);
            continue;
        }
        if (!p->_journal->deleteFileRecord(oldPath)) {
            qCWarning(lcPropagateLocalRename) << "could not delete file from local DB" << LoggablePath::of(oldPath);
            continue;
        }
        // Built from the stored record, so that the other values survive and only the path
        // changes.
        auto childItem = SyncFileItem::fromSyncJournalFileRecord(childRecord);
        childItem->_file = newPath;
        const auto result = p->updateMetadata(*childItem, Vfs::DatabaseMetadata | Vfs::FileMetadata);
        if (!result)
            qCWarning(lcPropagateLocalRename) << "could not record" << LoggablePath::of(newPath) << result.error();
    }
    return listed;
}

// On failure this has already ended the job through done(), so a caller that gets false must
// return without reporting again.
bool PropagateLocalRename::deleteOldDbRecord(const QString &fileName)
{
    auto p = propagator();
    SyncJournalFileRecord record;
    // Only a failing read matters here; the record's content is not used, and one that does not
    // exist does not stop the deletion.
    if (!p->_journal->getFileRecord(fileName, &record)) {
        qCWarning(lcPropagateLocalRename) << "Could not get file from local DB" << LoggablePath::of(fileName);
        done(SyncFileItem::NormalError, tr("Could not get file %1 from local DB").arg(fileName),
            ErrorCategory::GenericError);
        return false;
    }
    if (!p->_journal->deleteFileRecord(fileName)) {
        qCWarning(lcPropagateLocalRename) << "could not delete file from local DB" << LoggablePath::of(fileName);
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(fileName),
            ErrorCategory::GenericError);
        return false;
    }
    return true;
}

} // namespace TLN
