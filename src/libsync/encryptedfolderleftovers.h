#pragma once

#include "common/syncjournaldb.h"
#include "pellionpropagator.h"
#include "tolvanesynclib.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <memory>

namespace TLN {

class EncryptedFolderMetadataHandler;

/// Mends what a change in an encrypted folder leaves behind when its lock is lifted without the
/// unlock that keeps the document written for it (the program was killed, or the unlock failed):
/// lifting the lock brings back the document as it was before.
///
/// - A file sent under the lock is then on the server unnamed. The journal lists the names sent
///   that no kept document was known to name; the job lets go of those the document holds and
///   deletes the others under the folder's lock. A name any document of the folder holds is
///   never deleted.
/// - A file deleted under the lock is then named again although gone. The journal lists the
///   files deleted under a lock that no unlock confirmed; the job takes out of the document only
///   the entries of those the server no longer has. An entry whose file is still there (its
///   delete never went) stays, and the next discovery decides about it.
///
/// Each folder is locked once for both, its document stored, then unlocked. Runs after every
/// other job of a run; a folder it cannot read or lock, or whose lifted lock has not been
/// answered yet, keeps its names for a later run. It reports no item and never fails the run.
class TLN_SYNC_EXPORT EncryptedFolderLeftovers : public PropagatorJob
{
    Q_OBJECT
public:
    explicit EncryptedFolderLeftovers(PellionPropagator *propagator);
    ~EncryptedFolderLeftovers() override;

    /// Whether `journal` lists any name for the job to mend.
    [[nodiscard]] static bool anyIn(SyncJournalDb &journal);

    bool scheduleSelfOrChild() override;

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private:
    using Name = SyncJournalDb::E2eePendingName;
    /// What the journal still lists for one folder.
    struct Names
    {
        QList<Name> uploads;
        QList<Name> deletes;
        [[nodiscard]] qsizetype size() const { return uploads.size() + deletes.size(); }
    };

    void nextFolder();
    void metadataFetched(int statusCode);
    /// Sorts the folder's names by what its document holds.
    void sortByDocument(const Names &names);
    /// Asks the server which of the deleted files it still holds.
    void listFolder();
    void folderListed(bool ok, const QSet<QString> &held);
    void storeIfChanged();
    void metadataStored(int statusCode);
    void deleteUnnamed();
    void blobDeleted(const Name &upload, int httpStatus);
    void unlock(bool success);
    void unlocked(bool success, int httpStatus);
    void forget(const Names &names);
    void forgetUpload(const Name &upload);
    void forgetDelete(const Name &deletion);
    void finish();

    QMap<QString, Names> _byFolder;
    QString _folder;
    QString _absoluteFolder;
    /// Sent under a lifted lock, named by no document: deleted under the lock.
    QList<Name> _unnamed;
    /// Deleted under a lifted lock and named again: kept or dropped once the server is asked.
    QList<Name> _stillNamed;
    /// Out of the document stored under the lock: forgotten once an unlock keeps it.
    QList<Name> _dropped;
    int _deletesRunning = 0;
    std::unique_ptr<EncryptedFolderMetadataHandler> _handler;
    bool _storing = false;
};

} // namespace TLN
