/*
 * Runs the migration of an encrypted tree as one UpdateE2eeFolderUsersMetadataJob and carries its
 * outcome over to the sync item. start() launches that job and returns; the lambda on its
 * finished() signal then records the new encryption state on the item, writes the item to the
 * database and ends the propagation through done().
 */
#include "updatemigratede2eemetadatajob.h"

#include "account.h"
#include "clientsideencryption.h"
#include "updatee2eefolderusersmetadatajob.h"
#include "utility.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcUpdateMigratedE2eeMetadataJob, "corvath.sync.propagator.updatemigratede2eemetadatajob", QtInfoMsg)

UpdateMigratedE2eeMetadataJob::UpdateMigratedE2eeMetadataJob(PellionPropagator *propagator,
    const SyncFileItemPtr &item, const QString &fullRemotePath, const QString &folderRemotePath)
    : PropagateItemJob(propagator, item)
    , _fullRemotePath(fullRemotePath)
    , _folderRemotePath(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(folderRemotePath)))
{ }

void UpdateMigratedE2eeMetadataJob::start()
{
    auto p = propagator();
    const AccountPtr account = p->account();
    auto *job = new UpdateE2eeFolderUsersMetadataJob(account, p->_journal, _folderRemotePath,
        UpdateE2eeFolderUsersMetadataJob::Add, _fullRemotePath, account->davUser(), account->e2e()->getCertificate());
    // The job deletes itself once the folder is unlocked; the parent covers the case where this
    // object is destroyed first.
    job->setParent(this);
    _subJobItems.clear();
    // Code 200 alone counts as success. With another code the item keeps its old status, and the
    // job's message is preferred to the generic text.
    connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this, [this, job](int code, const QString &message) {
        if (code != 200) {
            done(SyncFileItem::NormalError, message.isEmpty() ? tr("Failed to update folder metadata.") : message);
            return;
        }
        // These fields must be set before updateMetadata(), which is handed the item they belong
        // to.
        _item->_e2eEncryptionStatus = job->encryptionStatus();
        _item->_e2eEncryptionStatusRemote = job->encryptionStatus();
        _item->_e2eCertificateFingerprint = propagator()->account()->encryptionCertificateFingerprint();
        const auto result = propagator()->updateMetadata(*_item, Vfs::DatabaseMetadata);
        if (!result) {
            done(SyncFileItem::NormalError, tr("Error updating metadata: %1").arg(result.error()));
            return;
        }
        done(SyncFileItem::Success);
    });
    // Started after the connection is made, so that even an early finished() reaches the lambda.
    job->start(false);
}

} // namespace TLN
