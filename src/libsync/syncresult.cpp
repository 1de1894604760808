/*
 * Gathers the outcome of one sync run: an overall status with its time, and counters, error texts
 * and example items taken from each completed item. processCompletedItem() works as a sequence of
 * filters. Flags and locked files are noted first, then errors and conflicts are counted and leave
 * the method, and what remains is counted by instruction only if it was a change coming down from
 * the server.
 */
#include "syncresult.h"

#include "progressdispatcher.h"

#include <QCoreApplication>

namespace TLN {

using namespace LowSyncEnums;

void SyncResult::setStatus(Status status)
{
    _status = status;
    _syncTime = QDateTime::currentDateTimeUtc();
}

QString SyncResult::statusString() const
{
    switch (_status) {
    case Undefined:
        return QStringLiteral("Undefined");
    case NotYetStarted:
        return QStringLiteral("Not yet started");
    case SyncPrepare:
        return QStringLiteral("Preparing to sync");
    case SyncRunning:
        return QStringLiteral("Sync running");
    case SyncAbortRequested:
        return QStringLiteral("Sync request cancelled");
    case Success:
        return QStringLiteral("Success");
    case Problem:
        return QStringLiteral("Success, some files were ignored.");
    case Error:
        return QStringLiteral("Error");
    case SetupError:
        return QStringLiteral("Setup error");
    case Paused:
        return QStringLiteral("Sync paused");
    }
    return {};
}

namespace {
// Keeps one example item per category: the first one stays and later ones only raise the counter.
void keepFirst(SyncFileItemPtr &slot, const SyncFileItemPtr &item)
{
    if (!slot)
        slot = item;
}
} // namespace

void SyncResult::processCompletedItem(const SyncFileItemPtr &item)
{
    if (Progress::isWarningKind(item->_status))
        _foundFilesNotSynced = true;

    // Tested before any of the returns below, so a folder change is noted in either direction and
    // even if the item failed.
    if (item->isDirectory()
        && (item->_instruction == LOWSYNC_INSTRUCTION_REMOVE || item->_instruction == LOWSYNC_INSTRUCTION_RENAME
            || item->_instruction == LOWSYNC_INSTRUCTION_NEW
            || item->_instruction == LOWSYNC_INSTRUCTION_TYPE_CHANGE)) {
        _folderStructureWasChanged = true;
    }

    // There is no return here: a locked item still passes through the switch below.
    if (item->_status == SyncFileItem::FileLocked) {
        ++_numLockedItems;
        keepFirst(_firstItemLocked, item);
    }

    // A file of an encrypted folder skipped after an earlier failure (its server copy does not
    // decrypt, another device held the folder's lock) is still not where it belongs: it stays
    // an error of every run until it syncs, never a file left out on purpose.
    const bool encryptedItemStillFailing
        = item->_status == SyncFileItem::BlacklistedError && (item->isEncrypted() || item->_isInsideEncryptedFolder);

    switch (encryptedItemStillFailing ? SyncFileItem::NormalError : item->_status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
        // Both values go into a single arg() call, so a "%1" inside a file name is not taken for a
        // placeholder.
        _errors.append(QCoreApplication::translate("SyncResult", "%1: %2").arg(item->_file, item->_errorString));
        ++_numErrorItems;
        keepFirst(_firstItemError, item);
        return;
    case SyncFileItem::Conflict:
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
    case SyncFileItem::FileNameClash:
        // The instruction separates new conflicts from old ones; the old ones are counted without
        // keeping an example.
        if (item->_instruction == LOWSYNC_INSTRUCTION_CONFLICT) {
            ++_numNewConflictItems;
            keepFirst(_firstNewConflictItem, item);
        } else {
            ++_numOldConflictItems;
        }
        return;
    default:
        break;
    }

    // Uploads stop here, so the counters below describe only what changed locally.
    if (item->hasErrorStatus() || item->_status == SyncFileItem::FileIgnored
        || item->_direction != SyncFileItem::Down) {
        if (item->_instruction == LOWSYNC_INSTRUCTION_IGNORE)
            _foundFilesNotSynced = true;
        return;
    }

    switch (item->_instruction) {
    case LOWSYNC_INSTRUCTION_REMOVE:
        ++_numRemovedItems;
        keepFirst(_firstItemDeleted, item);
        break;
    case LOWSYNC_INSTRUCTION_RENAME:
        ++_numRenamedItems;
        keepFirst(_firstItemRenamed, item);
        break;
    case LOWSYNC_INSTRUCTION_NEW:
    case LOWSYNC_INSTRUCTION_TYPE_CHANGE:
        ++_numNewItems;
        keepFirst(_firstItemNew, item);
        break;
    case LOWSYNC_INSTRUCTION_SYNC:
        ++_numUpdatedItems;
        keepFirst(_firstItemUpdated, item);
        break;
    default:
        break;
    }
}

} // namespace TLN
