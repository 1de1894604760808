#pragma once

#include "accountfwd.h"
#include "common/syncjournaldb.h"
#include "foldermetadata.h"
#include "tolvanesynclib.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>

namespace TLN {

class EncryptedFolderMetadataHandler;

/// The metadata of the encrypted folders as one sync run reads it for its downloads: each
/// folder's document is fetched once, and every download in the folder takes its entry from that
/// one copy instead of listing the folder and fetching the document again per file.
///
/// A read copy only ever explains files: a download whose entry is older than the bytes it gets
/// fails their authentication and is tried again by a later run. A document this run stores is
/// forgotten here, so later reads fetch what the server keeps now. A fetch that failed is not
/// kept: the next download of that folder asks again.
class TLN_SYNC_EXPORT EncryptedMetadataReads : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(int statusCode, const QString &message, QSharedPointer<FolderMetadata> metadata)>;

    EncryptedMetadataReads(const AccountPtr &account, const QString &remoteFolderRoot, SyncJournalDb *journal,
        QObject *parent = nullptr);
    ~EncryptedMetadataReads() override;

    /// Calls `done` with the document of the folder at `folderFullRemotePath` (whose topmost
    /// encrypted folder is `topLevelFolderPath`), fetched now or by an earlier call of this run;
    /// not at all once `context` is gone.
    void read(const QString &folderFullRemotePath, const QString &topLevelFolderPath, QObject *context, Done done);
    /// The document of that folder changed on the server: the next read fetches it again.
    void forget(const QString &folderFullRemotePath);

private:
    struct Folder;

    void fetched(const QString &key, Folder *folder, int statusCode, const QString &message);
    void drop(QHash<QString, std::shared_ptr<Folder>>::iterator it);
    static QString keyOf(const QString &folderFullRemotePath);

    AccountPtr _account;
    QString _remoteFolderRoot;
    QPointer<SyncJournalDb> _journal;
    QHash<QString, std::shared_ptr<Folder>> _folders;
};

} // namespace TLN
