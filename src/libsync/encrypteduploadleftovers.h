#pragma once

#include "common/syncjournaldb.h"
#include "pellionpropagator.h"
#include "tolvanesynclib.h"

#include <QList>
#include <QMap>
#include <QString>

#include <memory>

namespace TLN {

class EncryptedFolderMetadataHandler;

/// Removes what uploads into encrypted folders may have left on the server unnamed: a file sent
/// under its folder's lock whose entry went when the lock was lifted without the unlock that
/// keeps it (the program was killed, or the unlock failed). The journal lists the names sent
/// that no kept document was known to name; for each folder the job reads the document, lets go
/// of the names it holds, and deletes the others under the folder's lock, after storing the
/// document unchanged, so that the document the server keeps names none of them. A name any
/// document of the folder holds is never deleted.
///
/// Runs after every other job of a run; a folder it cannot lock or read keeps its rows for a
/// later run. It reports no item and never fails the run.
class TLN_SYNC_EXPORT EncryptedUploadLeftovers : public PropagatorJob
{
    Q_OBJECT
public:
    explicit EncryptedUploadLeftovers(PellionPropagator *propagator);
    ~EncryptedUploadLeftovers() override;

    bool scheduleSelfOrChild() override;

public Q_SLOTS:
    void abort(TLN::PropagatorJob::AbortType abortType) override;

private:
    using Upload = SyncJournalDb::E2eePendingUpload;

    void nextFolder();
    void metadataFetched(int statusCode);
    void metadataStored(int statusCode);
    void deleteUnnamed();
    void blobDeleted(const Upload &upload, int httpStatus);
    void unlock(bool success);
    void forget(const Upload &upload);
    void finish();

    QMap<QString, QList<Upload>> _byFolder;
    QString _folder;
    QList<Upload> _unnamed;
    int _deletesRunning = 0;
    std::unique_ptr<EncryptedFolderMetadataHandler> _handler;
    bool _storing = false;
};

} // namespace TLN
