/*
 * Answers requests for an encrypted folder's document from a map keyed by path, so that requests
 * made during a fetch share it and later ones reuse its result. The first read() of a folder
 * creates the entry, its handler and its first waiter; the handler's signal leads to fetched(),
 * which keeps a usable document or drops the entry, then calls the waiters. With a document kept,
 * read() calls back before it returns. forget() drops a kept document, so the next read() starts
 * over.
 */
#include "encryptedmetadatareads.h"

#include "encryptedfoldermetadatahandler.h"
#include "utility.h"

#include <QList>
#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcEncryptedMetadataReads, "corvath.sync.propagator.encryptedmetadatareads", QtInfoMsg)

struct EncryptedMetadataReads::Folder
{
    struct Waiter
    {
        // Turns null when the context object is destroyed, so fetched() can skip its callback.
        QPointer<QObject> context;
        Done done;
    };
    std::unique_ptr<EncryptedFolderMetadataHandler> handler;
    QList<Waiter> waiters;
    QSharedPointer<FolderMetadata> metadata; ///< set once fetched
};

EncryptedMetadataReads::EncryptedMetadataReads(
    const AccountPtr &account, const QString &remoteFolderRoot, SyncJournalDb *journal, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _remoteFolderRoot(remoteFolderRoot)
    , _journal(journal)
{ }

EncryptedMetadataReads::~EncryptedMetadataReads() = default;

QString EncryptedMetadataReads::keyOf(const QString &folderFullRemotePath)
{
    // "/docs/a/" and "docs/a" must share one entry, or forget() could miss what read() stored.
    return Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(folderFullRemotePath));
}

void EncryptedMetadataReads::read(
    const QString &folderFullRemotePath, const QString &topLevelFolderPath, QObject *context, Done done)
{
    const QString key = keyOf(folderFullRemotePath);
    std::shared_ptr<Folder> &folder = _folders[key];
    if (folder && folder->metadata) {
        done(200, QString(), folder->metadata);
        return;
    }
    if (folder) {
        folder->waiters.append({ context, std::move(done) });
        return;
    }
    folder = std::make_shared<Folder>();
    folder->waiters.append({ context, std::move(done) });
    folder->handler = std::make_unique<EncryptedFolderMetadataHandler>(
        _account, folderFullRemotePath, _remoteFolderRoot, _journal.data(), topLevelFolderPath);
    Folder *raw = folder.get();
    connect(folder->handler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        [this, key, raw](int statusCode, const QString &message) { fetched(key, raw, statusCode, message); });
    folder->handler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void EncryptedMetadataReads::fetched(const QString &key, Folder *folder, int statusCode, const QString &message)
{
    // Taken before drop() can empty the folder's handler pointer.
    QSharedPointer<FolderMetadata> metadata = folder->handler->folderMetadata();
    const bool usable = statusCode == 200 && metadata && metadata->isValid();
    if (!usable)
        qCInfo(lcEncryptedMetadataReads) << "Could not read the metadata of an encrypted folder" << statusCode;
    // Kept alive while its waiters hear of it, even if one of them makes it forgotten meanwhile.
    std::shared_ptr<Folder> keep;
    if (const auto it = _folders.find(key); it != _folders.end() && it->get() == folder) {
        keep = *it;
        if (usable)
            keep->metadata = metadata;
        else
            drop(it);
    }
    // Emptied before the calls, since a callback may read the same folder again: after a success
    // it is answered from the kept document, after a failure the entry is already gone and a new
    // fetch starts.
    const QList<Folder::Waiter> waiters = std::exchange(folder->waiters, {});
    for (const Folder::Waiter &waiter : waiters) {
        // A document that was fetched but is not valid arrives as status 200 with a null pointer,
        // so the callback has to check both.
        if (waiter.context)
            waiter.done(statusCode, message, usable ? metadata : QSharedPointer<FolderMetadata>());
    }
}

void EncryptedMetadataReads::forget(const QString &folderFullRemotePath)
{
    const auto it = _folders.find(keyOf(folderFullRemotePath));
    if (it == _folders.end() || !(*it)->metadata)
        return; // a fetch under way still answers those waiting for it
    drop(it);
}

// Erasing the entry destroys the Folder, unless fetched() still holds it through its own shared
// pointer.
void EncryptedMetadataReads::drop(QHash<QString, std::shared_ptr<Folder>>::iterator it)
{
    // The handler may be the one whose signal runs now: it ends once that is over.
    if ((*it)->handler)
        (*it)->handler.release()->deleteLater();
    _folders.erase(it);
}

} // namespace TLN
