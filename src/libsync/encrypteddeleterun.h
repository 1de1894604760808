#pragma once

#include "common/syncjournaldb.h"
#include "encryptedfolderrun.h"
#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QList>
#include <QPointer>
#include <QString>

namespace TLN {

class PropagateRemoteDelete;

/// Deletes a run of files of one encrypted folder on the server under one lock of the folder:
/// the folder's document is fetched once, loses the entries of every file of the run and is
/// stored once under the lock; then the files are deleted side by side with the lock's token, and
/// the last of them to end has the folder unlocked. Each file reports its result once that unlock
/// has answered, as a single encrypted delete does. The journal lists the files' names from the
/// store until a 200 unlock: killed in between, the run leaves the end-of-run leftovers job of a
/// later run the entries that lifting its lock brings back.
///
/// When the document cannot be read, every file is deleted on its own, as a single delete would
/// be. When the lock is refused or the document cannot be stored, nothing is deleted and every
/// file fails as a single delete would have.
class TLN_SYNC_EXPORT EncryptedDeleteRun : public EncryptedFolderRun
{
    Q_OBJECT
public:
    /// The files a run holds at most: the folder stays locked until the last is deleted.
    static constexpr int maximumFiles = 500;

    /// Whether `item` may be part of a run: a file inside an encrypted folder deleted on the server.
    [[nodiscard]] static bool takes(const SyncFileItem &item);
    /// The folder of a file that `takes`, as the server has it (encrypted names).
    [[nodiscard]] static QString folderOf(const SyncFileItem &item);
    /// The journal's mark of an encrypted file deleted under its folder's lock, kept until an
    /// unlock has kept the document without its entry.
    [[nodiscard]] static SyncJournalDb::E2eePendingDelete pendingDeleteOf(const SyncFileItem &item);

    EncryptedDeleteRun(PellionPropagator *propagator, const SyncFileItemVector &items);
    ~EncryptedDeleteRun() override;

    /// How the files of the run go on once the run has prepared.
    enum class Outcome {
        /// The document without their entries is stored under the lock: delete with its token.
        Locked,
        /// The document could not be read: each file is deleted on its own.
        Alone,
        /// The lock or the store failed: nothing is deleted; `failure()` tells why.
        Failed,
    };
    [[nodiscard]] Outcome outcome() const { return _outcome; }
    [[nodiscard]] QString failure() const { return _failure; }
    [[nodiscard]] int failureStatus() const { return _failureStatus; }

Q_SIGNALS:
    /// The lock is released, once every file has let go of it.
    void unlocked(int httpStatus);

private:
    void start() override;
    void metadataFetched(int statusCode, const QString &message) override;
    void metadataStored(int statusCode, const QString &message) override;
    void runUnlocked(const QByteArray &folderId, int httpStatus) override;
    void letFilesGo(Outcome outcome, int statusCode = 0, const QString &message = {});

    QString _folder;
    QList<QPointer<PropagateRemoteDelete>> _files;
    Outcome _outcome = Outcome::Alone;
    QString _failure;
    int _failureStatus = 0;
};

} // namespace TLN
