/*
 * Connects a sync folder to the cloud-files API and answers its requests for the content of
 * placeholders. Starting registers the sync root, connects it and then watches the filter; a
 * failure on the way is kept as the reason why the folder is unguarded. A fetch enters through
 * requestHydration(), which checks the journal and starts a HydrationJob; the job's end is
 * signalled, and finalizeHydrationJob() then settles the result and drops the job. The list of
 * jobs and the connection key are the shared state: without a key no job starts, and the first and
 * last job bracket the hydrating signals.
 */
#include "vfs_cfapi.h"

#include "hydrationjob.h"
#include "shellextensions.h"

#include "abstractnetworkjob.h"
#include "account.h"
#include "clientstatusreportingcommon.h"
#include "common/filesystembase.h"
#include "common/utility.h"
#include "filesystem.h"
#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "lowsync/vio/lowsync_vio_local_win.h"
#include "platform/cloudfiles.h"
#include "platform/cloudfilterprobe.h"
#include "platform/direnum.h"
#include "platform/fileattributes.h"
#include "platform/placeholderstate.h"
#include "syncfileitem.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCfApi, "corvath.sync.vfs.cfapi", QtInfoMsg)

namespace {

// The filter ends a held open only a moment after the fetch's own time-out would have ended it
// with its reason: it steps in for a provider that hangs.
constexpr qint64 HeldOpenGraceMs = 5000;
// Bounds the search, so that a folder full of conflict copies cannot keep it running.
constexpr int MaxConflictNameAttempts = 100;

// A conflict copy's name beside `path` that is not taken yet.
QString freeConflictPath(const QString &path, qint64 modTime)
{
    QDateTime stamp = QDateTime::fromSecsSinceEpoch(modTime);
    QString name = TLN::Utility::makeConflictFileName(path, stamp, QString());
    // Each taken name moves the stamp on by one second: if the names for modTime and modTime + 1
    // exist, the one for modTime + 2 is returned. After 100 taken names the next one is returned
    // unchecked; QFile::copy() does not overwrite, so the caller then gets a failed copy and not a
    // lost file.
    for (int attempt = 0; attempt < MaxConflictNameAttempts && QFileInfo::exists(name); ++attempt) {
        stamp = stamp.addSecs(1);
        name = TLN::Utility::makeConflictFileName(path, stamp, QString());
    }
    return name;
}

} // namespace

namespace TLN {

namespace FileAttribute = Platform::FileAttribute;

VfsCfApi::VfsCfApi(QObject *parent)
    : Vfs(parent)
    , _callbackContext(CfApiWrapper::addCallbackContext(this))
{ }

VfsCfApi::~VfsCfApi()
{
    // First of all: no callback may reach this object any more.
    CfApiWrapper::removeCallbackContext(_callbackContext);
    unwatchFilter();
    // The key is gone once stop() has run, so a folder that was stopped before is not stopped
    // twice.
    if (_connectionKey)
        stop();
}

Vfs::Mode VfsCfApi::mode() const
{
    return WindowsCfApi;
}

QString VfsCfApi::fileSuffix() const
{
    return {};
}

QString VfsCfApi::nativeLocalPath() const
{
    return QDir::toNativeSeparators(params().localPath);
}

// Joins without adding a separator, so localPath has to end with one: "C:/Sync/" and "docs/a.txt"
// give "C:\Sync\docs\a.txt" on Windows.
QString VfsCfApi::nativePathOf(const QString &relativePath) const
{
    return QDir::toNativeSeparators(params().localPath + relativePath);
}

void VfsCfApi::startImpl(const VfsSetupParams &params)
{
    // The result is not looked at: the folder starts even when the shell extensions could not be
    // registered.
    cfapi::registerShellExtension();
    // Another program's open of a placeholder waits no longer than a request of the account.
    Platform::CloudFiles::setHeldOpenTimeout(int(networkTimeoutMs() + HeldOpenGraceMs));
    const QString localPath = QDir::toNativeSeparators(params.localPath);
    const QString accountName = params.account ? params.account->displayName() : QString();
    const auto registered = CfApiWrapper::registerSyncRoot(localPath, params.providerName, params.providerVersion,
        params.folderAlias, params.navigationPaneClsid, params.displayName, accountName);
    // Returning here leaves _connectionKey empty, which is what later makes scheduleHydrationJob()
    // refuse requests and stop() skip the disconnect.
    if (!registered) {
        qCCritical(lcCfApi) << "Initialization failed, couldn't register sync root:" << registered.error();
        setUnguardedReason(tr("The folder could not be made a cloud-files sync root: %1").arg(registered.error()));
        return;
    }
    auto connected = CfApiWrapper::connectSyncRoot(localPath, this);
    if (!connected) {
        qCCritical(lcCfApi) << "Initialization failed, couldn't connect sync root:" << connected.error();
        setUnguardedReason(
            tr("The folder could not be connected as a cloud-files sync root: %1").arg(connected.error()));
        return;
    }
    // Holding the key means being connected; stop() hands it back to disconnect. The filter is
    // watched only from here on, so its state cannot replace the reason of a failed registration
    // or connection.
    _connectionKey = std::make_unique<CfApiWrapper::ConnectionKey>(*std::move(connected));
    watchFilter();
}

// Without the filter another program's open of a placeholder is not held: it reads the empty
// stand-in of the content, and what it writes onto it would be taken for the user's edit. The
// folder does not sync while that is so.
void VfsCfApi::watchFilter()
{
    if (!Platform::cloudFilterCanRun()) {
        qCWarning(lcCfApi) << "The cloud files filter cannot run in this process (it needs CAP_SYS_ADMIN):"
                           << nativeLocalPath() << "does not sync";
        setUnguardedReason(tr("The virtual files of this folder cannot be guarded here: the cloud-files filter "
                              "needs the capability CAP_SYS_ADMIN, which this program lacks. The folder does not "
                              "sync until the program runs with it."));
        return;
    }
    // Zero means that no watch is set, so calling this again does not add a second one.
    if (_filterWatch == 0) {
        _filterWatch = Platform::CloudFiles::watchFilter([this](bool running) {
            // On the filter link's thread; this object is alive until it unwatches.
            QMetaObject::invokeMethod(
                this, [this, running] { setUnguardedReason(running ? QString() : stoppedFilterText()); },
                Qt::QueuedConnection);
        });
    }
    // The present state is asked for after the watch is set, so a change in between still arrives
    // through the queued call. That call runs later on this object's thread and brings the reason
    // up to date.
    setUnguardedReason(Platform::CloudFiles::Driver::hasFilter() ? QString() : stoppedFilterText());
}

void VfsCfApi::unwatchFilter()
{
    if (_filterWatch != 0)
        Platform::CloudFiles::unwatchFilter(_filterWatch);
    // Back to zero, so that a second call does nothing and a later start can watch again.
    _filterWatch = 0;
}

QString VfsCfApi::stoppedFilterText()
{
    return tr("The cloud-files filter that guards the virtual files of this folder is not running: the folder does "
              "not sync until a filter runs again.");
}

void VfsCfApi::setUnguardedReason(const QString &reason)
{
    // An empty reason means that the folder is guarded. Repeated reports of the same state end
    // here, so guardChanged() is emitted only for a real change.
    if (reason == _unguardedReason)
        return;
    _unguardedReason = reason;
    if (reason.isEmpty())
        qCInfo(lcCfApi) << "The cloud files filter guards" << nativeLocalPath() << "again";
    else
        qCWarning(lcCfApi) << "Not guarded:" << nativeLocalPath() << reason;
    Q_EMIT guardChanged();
}

QString VfsCfApi::unguardedReason() const
{
    return _unguardedReason;
}

void VfsCfApi::stop()
{
    // Running hydrations end first, so that no fetch waits on a plug-in that stopped serving.
    const auto jobs = _hydrationJobs;
    // cancel() emits finished at once, and a listener may finalize the job and so change
    // _hydrationJobs; the loop therefore walks a copy. Cancelling does not itself take a job off
    // the list, finalizeHydrationJob() does that.
    for (HydrationJob *job : jobs)
        job->cancel();
    unwatchFilter();
    if (!_connectionKey)
        return;
    // The key is used up by the call, whatever its result, and is dropped right after; a failed
    // disconnect is logged and not tried again.
    const auto disconnected = CfApiWrapper::disconnectSyncRoot(std::move(*_connectionKey));
    _connectionKey.reset();
    if (!disconnected)
        qCCritical(lcCfApi) << "Disconnect failed for" << nativeLocalPath() << ":" << disconnected.error();
}

void VfsCfApi::unregisterFolder()
{
    const QString providerName = params().providerName;
    const QString accountName = params().account ? params().account->displayName() : QString();
    const auto result = CfApiWrapper::unregisterSyncRoot(nativeLocalPath(), providerName, accountName);
    if (!result)
        qCCritical(lcCfApi) << "Unregistration failed for" << nativeLocalPath() << ":" << result.error();
    // The last sync root of the account takes the shell extensions' registration with it; the
    // roots of other accounts register it again when they next start.
    if (!CfApiWrapper::isAnySyncRoot(providerName, accountName))
        cfapi::unregisterShellExtensions();
}

bool VfsCfApi::socketApiPinStateActionsShown() const
{
    return true;
}

bool VfsCfApi::isHydrating() const
{
    // A job counts until it is finalized, not just until its download ends.
    return !_hydrationJobs.isEmpty();
}

Result<void, QString> VfsCfApi::keepAsideWrittenBytes(const QString &path)
{
    const QString plainPath = QDir::fromNativeSeparators(path);
    // Success with nothing done is the usual outcome: only a placeholder that something was
    // written into goes on.
    if (!Platform::placeholderHoldsWrittenBytes(plainPath))
        return {};
    // What another program wrote lies among holes that are no content: it is no version of the
    // file. A copy of it stays beside the placeholder, which is emptied again.
    const QString conflictPath = freeConflictPath(plainPath, FileSystem::getModTime(plainPath));
    // The copy comes before the emptying. If it fails, the placeholder keeps the written bytes and
    // the caller gets the error.
    if (!QFile::copy(plainPath, conflictPath))
        return tr("Could not keep aside what was written into the placeholder %1").arg(plainPath);
    // The copy is a file of its own and must not carry the state of the placeholder it was taken
    // from.
    Platform::removePlaceholderState(conflictPath);
    qCWarning(lcCfApi) << "Bytes were written into the placeholder" << plainPath
                       << "while its content was not here; kept aside as" << conflictPath;
    const auto handle = CfApiWrapper::handleForPath(path);
    // One range from offset 0 over the current size, so that nothing of the written bytes is left:
    // for a file of 10000 bytes it is { 0, 10000 }.
    const Platform::CloudFiles::FileRange all { 0, FileSystem::getSize(plainPath) };
    const auto status = Platform::CloudFiles::updatePlaceholder(
        handle.get(), nullptr, QByteArray(), &all, 1, Platform::CloudFiles::UpdateFlag::Dehydrate);
    if (status != Platform::CloudFiles::StatusCode::Success)
        return tr("Could not empty the placeholder %1: %2").arg(plainPath, CfApiWrapper::errorText(status));
    return {};
}

Result<void, QString> VfsCfApi::updateMetadata(
    const QString &filePath, qint64 modtime, qint64 size, const QByteArray &fileId)
{
    const QString path = QDir::toNativeSeparators(filePath);
    // The handle serves only as a test that the file can be opened; it is a temporary and is
    // released before the calls below open the file for themselves.
    if (CfApiWrapper::handleForPath(path)) {
        // Done before the new time and size are set. When the bytes cannot be kept aside, the
        // update is given up and the placeholder's metadata stays as it was.
        if (const auto keptAside = keepAsideWrittenBytes(path); !keptAside)
            return keptAside.error();
        const auto result = CfApiWrapper::updatePlaceholderInfo(path, modtime, size, fileId, QString());
        if (!result)
            return result.error();
        return {};
    }
    qCWarning(lcCfApi) << "Couldn't update metadata for non existing file" << path;
    return QStringLiteral("Couldn't update metadata");
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsCfApi::updatePlaceholderMarkInSync(
    const QString &filePath, const QByteArray &fileId)
{
    return CfApiWrapper::updatePlaceholderMarkInSync(filePath, fileId, QString());
}

bool VfsCfApi::isPlaceHolderInSync(const QString &filePath) const
{
    return CfApiWrapper::isPlaceHolderInSync(filePath);
}

Result<void, QString> VfsCfApi::createPlaceholder(const SyncFileItem &item)
{
    // item._file is relative to the sync folder, unlike the file names that updateMetadata() and
    // convertToPlaceholder() get, which are only turned into native form.
    return CfApiWrapper::createPlaceholderInfo(nativePathOf(item._file), item._modtime, item._size, item._fileId);
}

Result<void, QString> VfsCfApi::dehydratePlaceholder(const SyncFileItem &item)
{
    const QString path = nativePathOf(item._file);
    // As in updateMetadata(), a path that cannot be opened is reported as an error and not taken
    // for a file already emptied.
    if (CfApiWrapper::handleForPath(path)) {
        const auto result = CfApiWrapper::dehydratePlaceholder(path, item._modtime, item._size, item._fileId);
        if (!result)
            return result.error();
        return {};
    }
    qCWarning(lcCfApi) << "Couldn't update metadata for non existing file" << path;
    return QStringLiteral("Couldn't update metadata");
}

bool VfsCfApi::needsMetadataUpdate(const SyncFileItem &)
{
    return false;
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsCfApi::convertToPlaceholder(
    const QString &filename, const SyncFileItem &item, const QString &replacesFile, UpdateMetadataTypes updateType)
{
    const QString path = QDir::toNativeSeparators(filename);
    const QString replacesPath = QDir::toNativeSeparators(replacesFile);
    // Three cases: a file that is no placeholder yet is converted; a placeholder whose metadata is
    // to change gets the new time and size; any other is only marked as in sync, and its time and
    // size are not passed on.
    if (!CfApiWrapper::placeholderInfoForPath(path))
        return CfApiWrapper::convertToPlaceholder(path, item._modtime, item._size, item._fileId, replacesPath);
    if (updateType.testFlag(FileMetadata))
        return CfApiWrapper::updatePlaceholderInfo(path, item._modtime, item._size, item._fileId, replacesPath);
    return CfApiWrapper::updatePlaceholderMarkInSync(path, item._fileId, replacesPath);
}

bool VfsCfApi::isDehydratedPlaceholder(const QString &filePath)
{
    // Bytes another program wrote into it are something to keep, not a placeholder to wipe.
    return CfApiWrapper::isSparseFile(QDir::toNativeSeparators(filePath))
        && !Platform::placeholderHoldsWrittenBytes(QDir::fromNativeSeparators(filePath));
}

bool VfsCfApi::statTypeVirtualFile(lowsync_file_stat_s *stat, void *statData)
{
    auto *data = static_cast<Platform::FindData *>(statData);
    // Cloud reparse tags differ in bits 12 to 15, which the mask clears before comparing:
    // 0x9000701A becomes 0x9000001A, the plain cloud tag. The tag is looked at only when the
    // reparse attribute is set, as it has no meaning otherwise.
    const bool hasCloudTag = (data->attributes & FileAttribute::ReparsePoint)
        && (data->reparseTag & ~quint32(0xF000)) == Platform::ReparseTag::Cloud;
    const bool isDirectory = data->attributes & FileAttribute::Directory;
    const bool isExcludeFile = !isDirectory && FileSystem::isExcludeFile(QString::fromUtf8(stat->name));

    // Set for files and directories alike, before the early returns: an item without the cloud tag
    // is not yet a placeholder.
    stat->is_metadata_missing = !hasCloudTag;

    if (isDirectory) {
        // Cleared in the caller's own data, so that a cloud directory is not taken for a link or
        // junction further on. A reparse point of another kind keeps the attribute.
        if (hasCloudTag)
            data->attributes &= ~quint32(FileAttribute::ReparsePoint);
        return false;
    }
    // Sparse stands for content that is not here. This is tested before the unpinned case, so a
    // file that is both sparse and unpinned is a plain virtual file: there is nothing left to
    // free. A pinned one is to be downloaded.
    if (data->attributes & FileAttribute::SparseFile) {
        stat->type = (data->attributes & FileAttribute::Pinned) ? LowSyncEnums::ItemTypeVirtualFileDownload
                                                               : LowSyncEnums::ItemTypeVirtualFile;
        return true;
    }
    // The content is here, but the user wants it online only, so the file is to be emptied. Files
    // matched by isExcludeFile() are left out and keep their content.
    if ((data->attributes & FileAttribute::Unpinned) && !isExcludeFile) {
        stat->type = LowSyncEnums::ItemTypeVirtualFileDehydration;
        return true;
    }
    // False leaves stat->type untouched, so the caller's own finding about the item stands.
    return false;
}

bool VfsCfApi::setPinState(const QString &folderPath, PinState state)
{
    qCDebug(lcCfApi) << "setPinState" << folderPath << state;
    // The state goes to everything below a folder as well, so items pinned differently before lose
    // their own state.
    return bool(CfApiWrapper::setPinState(nativePathOf(folderPath), state, CfApiWrapper::SelfAndDescendants));
}

Optional<PinState> VfsCfApi::pinState(const QString &folderPath)
{
    return pinStateLocal(folderPath);
}

Optional<PinState> VfsCfApi::pinStateLocal(const QString &folderPath) const
{
    const QString path = nativePathOf(folderPath);
    const auto info = CfApiWrapper::placeholderInfoForPath(path);
    // An item that is no placeholder has no pin state; the empty result differs from
    // PinState::Inherited, and availability() turns it into NoSuchItem.
    if (!info) {
        qCDebug(lcCfApi) << "Couldn't find pin state for regular non-placeholder file" << path;
        return {};
    }
    return info.pinState();
}

VfsCfApi::TreeState VfsCfApi::collectTreeState(const QString &folderPath, const Optional<PinState> &basePinState) const
{
    const QString absolute = params().localPath + folderPath;
    TreeState state;
    if (!FileSystem::fileExists(absolute))
        return state;

    // Folds the item's own state into the one gathered so far. Equal states stay, two missing ones
    // stay missing, and any difference gives Inherited, which here means mixed. Inherited is never
    // left again by folding in a further state: AlwaysLocal, then OnlineOnly gives Inherited, and
    // another AlwaysLocal after that still differs from it.
    const Optional<PinState> own = pinStateLocal(folderPath);
    if (!own && !basePinState)
        state.pinState = {};
    else if (own && basePinState && *own == *basePinState)
        state.pinState = own;
    else
        state.pinState = PinState::Inherited;

    if (QFileInfo(absolute).isDir()) {
        const QStringList names = QDir(absolute).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            // Names in the sync folder itself get no leading slash: "" and "a" give "a", while "a"
            // and "b" give "a/b". The journal's and nativePathOf()'s relative paths have the same
            // form.
            const QString child = folderPath.isEmpty() ? name : folderPath + QLatin1Char('/') + name;
            // The result so far is the base for the next child, so the pin state runs through the
            // whole tree, while the two content flags are only ever switched on.
            const TreeState childState = collectTreeState(child, state.pinState);
            state.pinState = childState.pinState;
            state.hasHydrated = state.hasHydrated || childState.hasHydrated;
            state.hasDehydrated = state.hasDehydrated || childState.hasDehydrated;
        }
        return state;
    }
    // As isDehydratedPlaceholder() tells it.
    if (CfApiWrapper::isSparseFile(QDir::toNativeSeparators(absolute))
        && !Platform::placeholderHoldsWrittenBytes(QDir::fromNativeSeparators(absolute)))
        state.hasDehydrated = true;
    else
        state.hasHydrated = true;
    return state;
}

Result<VfsItemAvailability, Vfs::AvailabilityError> VfsCfApi::availability(
    const QString &folderPath, AvailabilityRecursivity recursivity)
{
    const Optional<PinState> own = pinStateLocal(folderPath);
    if (!own)
        return AvailabilityError::NoSuchItem;
    // Without recursion only the item's own pin state counts; whether its content is here is not
    // looked at, so every state but the two explicit ones is reported as Mixed.
    if (recursivity == AvailabilityRecursivity::NotRecursiveAvailability) {
        switch (*own) {
        case PinState::AlwaysLocal:
            return VfsItemAvailability::AlwaysLocal;
        case PinState::OnlineOnly:
            return VfsItemAvailability::OnlineOnly;
        default:
            return VfsItemAvailability::Mixed;
        }
    }
    // The item's own state is the starting base, so a tree in which all states agree keeps it.
    const TreeState tree = collectTreeState(folderPath, own);
    const bool pinnedLocal = tree.pinState && *tree.pinState == PinState::AlwaysLocal;
    const bool pinnedOnline = tree.pinState && *tree.pinState == PinState::OnlineOnly;
    // What is on the disk decides first, and the pin state only refines it. A folder with
    // AlwaysLocal whose files are all here and pinned alike is AlwaysLocal; if one of them has
    // another pin state, the folded state is Inherited and the answer is AllHydrated.
    if (tree.hasDehydrated && tree.hasHydrated)
        return VfsItemAvailability::Mixed;
    if (tree.hasDehydrated)
        return pinnedOnline ? VfsItemAvailability::OnlineOnly : VfsItemAvailability::AllDehydrated;
    if (tree.hasHydrated)
        return pinnedLocal ? VfsItemAvailability::AlwaysLocal : VfsItemAvailability::AllHydrated;
    // Reached when no file was found, as in an empty folder: only the pin state is left to go by.
    if (pinnedLocal)
        return VfsItemAvailability::AlwaysLocal;
    if (pinnedOnline)
        return VfsItemAvailability::OnlineOnly;
    return VfsItemAvailability::AllDehydrated;
}

void VfsCfApi::fileStatusChanged(const QString &, SyncFileStatus)
{
}

void VfsCfApi::requestHydration(const QString &requestId, const QString &path)
{
    qCInfo(lcCfApi) << "Received request to hydrate" << path << requestId;
    // Read anew for each request, so that a changed network time-out applies to the next
    // hydration; the time for held opens is moved along with it.
    _dataTimeoutMs = networkTimeoutMs();
    Platform::CloudFiles::setHeldOpenTimeout(int(_dataTimeoutMs + HeldOpenGraceMs));

    const QString root = nativeLocalPath();
    // The path comes in native form and is compared with the native root. Every way out of this
    // method without a job goes through refuseHydration(), because the fetch waits for an answer
    // to its request id.
    if (!path.startsWith(root) || !params().journal) {
        qCInfo(lcCfApi) << "Couldn't hydrate, did not find file in db";
        refuseHydration(requestId, tr("The file is not in this sync folder."));
        return;
    }
    // The journal's names are relative and use forward slashes: "C:\Sync\docs\a.txt" below
    // "C:\Sync\" becomes "docs/a.txt".
    const QString folderPath = QDir::fromNativeSeparators(path.mid(root.size()));

    SyncJournalFileRecord record;
    // A failed lookup and an unknown file are told apart by the return value and isValid(); both
    // are refused.
    if (!params().journal->getFileRecord(folderPath, &record) || !record.isValid()) {
        qCInfo(lcCfApi) << "Couldn't hydrate, did not find file in db";
        refuseHydration(requestId, tr("The sync folder's journal does not know the file."));
        return;
    }
    if (!record.isVirtualFile()) {
        bool fixed = false;
        // The disk is believed over the journal only when the file really is an empty placeholder.
        // The record has to be stored as virtual before the download starts; if that fails, the
        // request is refused. A file with content of its own is never downloaded over.
        if (isDehydratedPlaceholder(path)) {
            qCWarning(lcCfApi) << "Hydration requested for a placeholder file not marked as virtual in local DB. "
                                  "Attempting to fix it...";
            record._type = LowSyncEnums::ItemTypeVirtualFileDownload;
            fixed = bool(params().journal->setFileRecord(record));
        }
        if (!fixed) {
            qCWarning(lcCfApi) << "Couldn't hydrate, the file is not virtual";
            refuseHydration(requestId, tr("The sync folder's journal does not know the file as a virtual file."));
            return;
        }
    }
    scheduleHydrationJob(requestId, folderPath, record);
}

void VfsCfApi::scheduleHydrationJob(const QString &requestId, const QString &folderPath, const SyncJournalFileRecord &record)
{
    // One job per request id and one per file. A job that has finished but is not finalized still
    // counts, because its journal record is not settled yet.
    const bool running = std::any_of(_hydrationJobs.cbegin(), _hydrationJobs.cend(), [&](HydrationJob *job) {
        return job->requestId() == requestId || job->folderPath() == folderPath;
    });
    if (running) {
        qCWarning(lcCfApi) << "The OS submitted again a hydration request which is already on-going" << requestId << folderPath;
        refuseHydration(requestId, tr("The file is being downloaded already."));
        return;
    }
    if (!_connectionKey) {
        // A stopped folder serves nothing.
        refuseHydration(requestId, tr("The sync folder is not connected."));
        return;
    }
    // Emitted only for the first job; its counterpart doneHydrating() follows when the last one
    // leaves the list.
    if (_hydrationJobs.isEmpty())
        Q_EMIT beginHydrating();

    auto *job = new HydrationJob(this);
    job->setAccount(params().account);
    job->setRemotePath(params().remotePath);
    job->setLocalPath(params().localPath);
    job->setJournal(params().journal);
    job->setRequestId(requestId);
    job->setFolderPath(folderPath);
    job->setIsEncryptedFile(record.isE2eEncrypted());
    job->setE2eMangledName(record.e2eMangledName());
    // Connected, and the job put on the list, before start(): a server that cannot listen makes
    // the job emit finished from within start().
    connect(job, &HydrationJob::finished, this, &VfsCfApi::onHydrationJobFinished);
    _hydrationJobs.append(job);
    job->start();
    if (job->hasEnded() && job->status() == HydrationJob::Error) {
        // Its servers could not listen: the callback would only wait for the connections.
        _hydrationJobs.removeAll(job);
        job->deleteLater();
        if (_hydrationJobs.isEmpty())
            Q_EMIT doneHydrating();
        // deleteLater() takes effect only when control is back in the event loop, so the job can
        // still be read here.
        refuseHydration(
            requestId, job->errorString().isEmpty() ? tr("The download could not start.") : job->errorString());
        return;
    }
    // Announced only now that both servers listen, so that the callback's connections find them.
    Q_EMIT hydrationRequestReady(requestId);
}

void VfsCfApi::onMoveUndone(const QString &path)
{
    const QString root = nativeLocalPath();
    // A path outside this sync folder is no concern of this object and is passed over.
    if (!path.startsWith(root))
        return;
    const QString folderPath = QDir::fromNativeSeparators(path.mid(root.size()));
    // Asked of the disk after the item is back in its place, so the text fits what the user finds
    // there.
    const QString message = QFileInfo(path).isDir()
        ? tr("The folder was moved back into the sync folder: it holds files whose content is not on this computer. "
             "Make them available before moving the folder out.")
        : tr("The file was moved back into the sync folder: its content is not on this computer. "
             "Make it available before moving it out.");
    qCWarning(lcCfApi) << "A move out of the sync folder was undone for" << folderPath;
    Q_EMIT moveUndone(folderPath, message);
}

void VfsCfApi::cancelHydration(const QString &requestId, const QString &)
{
    // Unknown ids are ignored, since the job may have been finalized already. For a job that has
    // ended, cancel() changes nothing.
    if (HydrationJob *job = jobForRequest(requestId)) {
        qCInfo(lcCfApi) << "Cancel hydration" << requestId;
        job->cancel();
    }
}

void VfsCfApi::markHydrationIncomplete(const QString &requestId, const QString &reason)
{
    // Has to come before finalizeHydrationJob(), which reads the job's status and then drops it;
    // afterwards the id is no longer found.
    if (HydrationJob *job = jobForRequest(requestId))
        job->markIncomplete(reason);
}

qint64 VfsCfApi::networkTimeoutMs()
{
    // Without a positive setting 300 seconds apply, which gives 300000 ms, and with the grace
    // added a held open may wait 305000 ms. The product is formed in qint64, so a large setting
    // does not overflow int.
    const int timeoutSeconds = AbstractNetworkJob::httpTimeout > 0 ? AbstractNetworkJob::httpTimeout : 300;
    return qint64(timeoutSeconds) * 1000;
}

int VfsCfApi::finalizeHydrationJob(const QString &requestId)
{
    qCDebug(lcCfApi) << "Finalize hydration job" << requestId;
    HydrationJob *job = jobForRequest(requestId);
    // An unknown id counts as a failure, so the callback never takes a missing job for delivered
    // content.
    if (!job)
        return HydrationJob::Error;
    if (!job->hasEnded())
        job->cancel(); // a job that is still running is given up, never taken for complete
    // Runs after a possible cancel(), because finalize() chooses by the job's final status between
    // updating the record and putting the placeholder back.
    job->finalize(this);
    // Told once the result is final, so that the log and the user hear what the opener got.
    qCInfo(lcCfApi) << "Hydration job finalized" << requestId << job->folderPath() << job->status() << job->errorString();
    // Kept for takeRefusalReason() under the same request id. The job's own text goes first; the
    // general texts stand in when it has none.
    if (job->status() != HydrationJob::Success)
        keepRefusalReason(requestId,
            !job->errorString().isEmpty()                  ? job->errorString()
                : job->status() == HydrationJob::Cancelled ? tr("The download was cancelled.")
                                                           : tr("The download failed."));
    // A job without an error text, such as one the user cancelled, is no failure to report.
    if (job->status() != HydrationJob::Success && !job->errorString().isEmpty()) {
        if (params().account)
            params().account->reportClientStatus(ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure);
        Q_EMIT failureHydrating(job->errorCode(), job->statusCode(), job->errorString(), job->folderPath());
    }
    _hydrationJobs.removeAll(job);
    job->deleteLater();
    if (_hydrationJobs.isEmpty())
        Q_EMIT doneHydrating();
    // The job still exists here, as its deletion waits for the event loop. The value is one of
    // HydrationJob::Status.
    return job->status();
}

void VfsCfApi::onHydrationJobFinished(HydrationJob *job)
{
    qCInfo(lcCfApi) << "Hydration job finished" << job->requestId() << job->folderPath() << job->status();
    // The job stays on the list: the callback may still mark it incomplete, and it asks for
    // finalizing itself.
    Q_EMIT hydrationRequestFinished(job->requestId());
}

void VfsCfApi::refuseHydration(const QString &requestId, const QString &reason)
{
    // Stored before the signal goes out, so that whoever is woken by it finds the reason.
    keepRefusalReason(requestId, reason);
    Q_EMIT hydrationRequestFailed(requestId);
}

void VfsCfApi::keepRefusalReason(const QString &requestId, const QString &reason)
{
    // The lock lets the reason be stored on one thread and taken on another. A second reason for
    // the same id replaces the first.
    QMutexLocker lock(&_refusalMutex);
    _refusalReasons.insert(requestId, reason);
}

QString VfsCfApi::takeRefusalReason(const QString &requestId)
{
    QMutexLocker lock(&_refusalMutex);
    // Taking removes the entry, so the map does not grow with each refusal; an id without a reason
    // gives an empty string.
    return _refusalReasons.take(requestId);
}

HydrationJob *VfsCfApi::jobForRequest(const QString &requestId) const
{
    for (HydrationJob *job : _hydrationJobs) {
        // scheduleHydrationJob() admits no second job with the same id, so the first match is the
        // only one.
        if (job->requestId() == requestId)
            return job;
    }
    return nullptr;
}

} // namespace TLN
