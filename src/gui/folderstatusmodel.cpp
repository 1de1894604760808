/*
 * Presents an account's sync folders and their subfolders on the server as a tree with check
 * boxes, and writes the choices to the sync journals. An index holds a pointer to the record of
 * its parent row, or null for a top row, so records may be added or removed only between the
 * matching begin and end calls. Levels load on demand: fetchMore starts a job, whose signals end
 * in slotUpdateDirectories or slotLscolFinishedWithError. Ticks stay in the records until
 * slotApplySelectiveSync saves them and resetFolders rebuilds the tree. Apart from that, the state
 * and progress slots fill the texts of the top rows, which are read through the model's own roles.
 */
#include "folderstatusmodel.h"

#include "account.h"
#include "accountstate.h"
#include "asserts.h"
#include "capabilities.h"
#include "clientsideencryption.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <functional>
#include <set>

Q_LOGGING_CATEGORY(lcFolderStatus, "corvath.gui.folder.model", QtInfoMsg)

namespace TLN {

namespace {

constexpr std::chrono::milliseconds ListingTimeout { 60000 };
// The check runs a little later than the age it tests for, so a listing is old enough when its own
// check comes. With one listing started at 0 ms and another at 500 ms, the check at 1000 ms shows
// the first and leaves the second, only 500 ms old, to the check at 1500 ms.
constexpr int FetchProgressCheckMs = 1000;
constexpr qint64 FetchProgressShowAfterMs = 800;

QByteArray davProperty(const char *ns, const char *name)
{
    return QByteArray(ns) + ':' + name;
}

// Names of dynamic properties on the listing job. What a listing gathers travels with its job, so
// several listings can run at once without mixing their results.
const char PermissionMapProperty[] = "pl_permissionMap";
const char EncryptionMapProperty[] = "cv_encryptionMap";
const char ParentIndexProperty[] = "pl_parentIndex";

/// Reports a broken invariant with the given text in the system's assertion form.
#define FOLDER_MODEL_ASSERT(cond, text)                                                                                \
    do {                                                                                                               \
        if (Q_UNLIKELY(!(cond)))                                                                                       \
            qCritical(                                                                                                 \
                TLN_ASSERT_MESSAGE_FORMAT, text, TLN::Detail::sourceFileForMessage(__FILE__).constData(), __LINE__);   \
    } while (false)

bool startsWith(const QString &path, const QString &prefix)
{
    return path.startsWith(prefix);
}

} // namespace

FolderStatusModel::FolderStatusModel(QObject *parent)
    : QAbstractItemModel(parent)
{ }

FolderStatusModel::~FolderStatusModel() = default;

// ---- Binding --------------------------------------------------------------------------------

void FolderStatusModel::loadAccount(AccountState *accountState)
{
    // Whether encrypted folders can be read is fixed while a level is listed, so the top levels
    // are listed again once encryption is ready. The unique connection matters because
    // resetFolders runs this for the same account again; the slot would otherwise run several
    // times per signal.
    if (accountState && accountState->account())
        connect(accountState->account()->e2e(), &ClientSideEncryption::initializationFinished, this,
            &FolderStatusModel::e2eInitializationFinished, Qt::UniqueConnection);

    // Has to come before any record goes away, since existing indexes point into the records.
    beginResetModel();
    _hasPendingChanges = false;
    // Abandoned listings must not report into records that are about to go.
    std::function<void(const SubFolderInfo &)> abandon = [this, &abandon](const SubFolderInfo &info) {
        if (info._fetchingJob)
            disconnect(info._fetchingJob, nullptr, this, nullptr);
        for (const SubFolderInfo &sub : info._subs)
            abandon(sub);
    };
    for (const SubFolderInfo &info : _folders)
        abandon(info);
    _folders.clear();
    // The keys are indexes of rows that no longer exist after the reset.
    _listingTimers.clear();
    _boundAccount = accountState;

    if (FolderMan *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &FolderStatusModel::slotFolderSyncStateChange,
            Qt::UniqueConnection);
        connect(folderMan, &FolderMan::scheduleQueueChanged, this, &FolderStatusModel::slotFolderScheduleQueueChanged,
            Qt::UniqueConnection);
        if (accountState) {
            for (Folder *folder : folderMan->map()) {
                if (folder->accountState() != accountState)
                    continue;
                SubFolderInfo info;
                info._displayName = folder->alias();
                info._relativePath = QStringLiteral("/");
                info._syncFolder = folder;
                // Partially checked makes slotUpdateDirectories consult the block list for the
                // first level. A checked or unchecked folder would simply pass its own state on to
                // its children.
                info._checkState = Qt::PartiallyChecked;
                _folders.push_back(std::move(info));
                connect(folder, &Folder::progressInfo, this, &FolderStatusModel::slotSetProgress, Qt::UniqueConnection);
                connect(folder, &Folder::newBigFolderDiscovered, this, &FolderStatusModel::slotNewBigFolder,
                    Qt::UniqueConnection);
            }
        }
    }

    std::sort(_folders.begin(), _folders.end(), [](const SubFolderInfo &a, const SubFolderInfo &b) {
        return a._syncFolder->shortGuiRemotePathOrAppName().compare(
                   b._syncFolder->shortGuiRemotePathOrAppName(), Qt::CaseInsensitive)
            < 0;
    });
    // The row paths are set after sorting because parent() uses them as positions in _folders.
    for (size_t i = 0; i < _folders.size(); ++i)
        _folders[i]._rowPath = { int(i) };

    endResetModel();
    Q_EMIT dirtyChanged();

    // Listing starts only after the reset has ended, because fetchMore needs valid indexes and may
    // announce row changes of its own. Without a connection canFetchMore refuses, and the folders
    // stay unlisted.
    for (size_t i = 0; i < _folders.size(); ++i) {
        const QModelIndex idx = index(int(i));
        if (canFetchMore(idx))
            fetchMore(idx);
    }
}

void FolderStatusModel::resetFolders()
{
    // Reads everything anew for the same account. Unsaved ticks and opened levels are lost, so
    // callers store what they want to keep first.
    loadAccount(_boundAccount);
}

// ---- Structure ------------------------------------------------------------------------------

const FolderStatusModel::SubFolderInfo *FolderStatusModel::infoForIndex(const QModelIndex &index) const
{
    return subfolderInfo(index);
}

// Tells the kind of a row from its index alone. A null pointer means a top row: with two folders,
// rows 0 and 1 are folders and row 2 is the add row. Otherwise the pointer is the parent's record,
// and its label decides between message and subfolder. An invalid index has row -1 and would count
// as a folder, so callers check validity first.
FolderStatusModel::RowKind FolderStatusModel::rowKind(const QModelIndex &index) const
{
    const auto *parentInfo = static_cast<const SubFolderInfo *>(index.internalPointer());
    if (!parentInfo)
        return index.row() < int(_folders.size()) ? RowKind::FolderRow : RowKind::AddFolderRow;
    if (parentInfo->hasLabel())
        return RowKind::MessageRow;
    return RowKind::SubfolderRow;
}

// Finds the record of the row itself, whereas the index's pointer belongs to its parent. The
// result is null for an invalid index, the add row, a message row and a row beyond the children,
// so callers have to test it. The pointer is good only until the vector holding the record
// changes.
FolderStatusModel::SubFolderInfo *FolderStatusModel::subfolderInfo(const QModelIndex &index) const
{
    if (!index.isValid())
        return nullptr;
    auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer());
    if (!parentInfo) {
        if (index.row() >= int(_folders.size()))
            return nullptr;
        return const_cast<SubFolderInfo *>(&_folders[size_t(index.row())]);
    }
    if (parentInfo->hasLabel() || index.row() >= int(parentInfo->_subs.size()))
        return nullptr;
    return &parentInfo->_subs[size_t(index.row())];
}

QModelIndex FolderStatusModel::index(int row, int column, const QModelIndex &parent) const
{
    if (!parent.isValid())
        return createIndex(row, column, nullptr);
    switch (rowKind(parent)) {
    case RowKind::AddFolderRow:
    case RowKind::MessageRow:
        return {};
    case RowKind::FolderRow:
    case RowKind::SubfolderRow:
        break;
    }
    SubFolderInfo *parentInfo = subfolderInfo(parent);
    if (!parentInfo)
        return {};
    // A message row has no record in _subs, so the comparison with the number of children applies
    // only when there is no label.
    if (parentInfo->hasLabel() || row < int(parentInfo->_subs.size()))
        return createIndex(row, column, parentInfo);
    return {};
}

// The child's pointer already is the parent's record, but an index for the parent also needs its
// row and the record one level higher. Both come from _rowPath. For { 1, 4, 2 } the walk takes
// folder 1, then its subfolder 4, and stops there: the parent is row 2 with that record as its
// pointer.
QModelIndex FolderStatusModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    const auto *parentInfo = static_cast<const SubFolderInfo *>(child.internalPointer());
    if (!parentInfo)
        return {};
    const QVector<int> &pathIdx = parentInfo->_rowPath;
    if (pathIdx.size() == 1)
        return createIndex(pathIdx.at(0), 0, nullptr);

    FOLDER_MODEL_ASSERT(pathIdx.at(0) < int(_folders.size()), "pathIdx.at(0) < _folders.count()");
    // The assertion only logs and carries on, so the same condition is tested again to avoid
    // reading past the end.
    if (pathIdx.at(0) >= int(_folders.size()))
        return {};
    const SubFolderInfo *info = &_folders[size_t(pathIdx.at(0))];
    for (int i = 1; i < pathIdx.size() - 1; ++i) {
        FOLDER_MODEL_ASSERT(pathIdx.at(i) < int(info->_subs.size()), "pathIdx.at(i) < info->_subs.count()");
        if (pathIdx.at(i) >= int(info->_subs.size()))
            return {};
        info = &info->_subs[size_t(pathIdx.at(i))];
    }
    return createIndex(pathIdx.last(), 0, const_cast<SubFolderInfo *>(info));
}

int FolderStatusModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid()) {
        // In a single-folder setup the add row disappears once a folder exists; with none it is
        // still offered.
        if (Theme::instance()->singleSyncFolder() && !_folders.empty())
            return int(_folders.size());
        return int(_folders.size()) + 1;
    }
    const SubFolderInfo *info = subfolderInfo(parent);
    if (!info)
        return 0;
    if (info->hasLabel())
        return 1;
    return int(info->_subs.size());
}

int FolderStatusModel::columnCount(const QModelIndex &) const
{
    return 1;
}

bool FolderStatusModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return true;
    const SubFolderInfo *info = subfolderInfo(parent);
    if (!info)
        return false;
    // A level not listed yet claims to have children, so that the view offers to expand it and
    // asks for more. What is really there is known only after the listing.
    if (!info->_listed)
        return true;
    return !info->_subs.empty() || info->hasLabel();
}

Qt::ItemFlags FolderStatusModel::flags(const QModelIndex &index) const
{
    if (!_boundAccount || !index.isValid())
        return {};
    // The message row and the add row have no record, so this comes out false for them.
    const bool supportsSelectiveSync = [&] {
        const SubFolderInfo *info = subfolderInfo(index);
        return info && info->_syncFolder && info->_syncFolder->supportsSelectiveSync();
    }();
    switch (rowKind(index)) {
    case RowKind::AddFolderRow: {
        Qt::ItemFlags flags = Qt::ItemNeverHasChildren;
        // Follows the connection, which is also what the tooltip of this row explains.
        if (_boundAccount->isConnected())
            flags |= Qt::ItemIsEnabled;
        return flags;
    }
    case RowKind::MessageRow:
        return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    case RowKind::FolderRow:
        return Qt::ItemIsEnabled;
    case RowKind::SubfolderRow: {
        if (!supportsSelectiveSync)
            return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        const SubFolderInfo *info = subfolderInfo(index);
        // An encrypted folder cannot be toggled while the account offers no client-side
        // encryption: it keeps its check box but is not enabled.
        if (info && info->_encrypted && _boundAccount->account()
            && !_boundAccount->account()->capabilities().clientSideEncryptionAvailable())
            return Qt::ItemIsUserCheckable | Qt::ItemIsSelectable;
        return Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }
    }
    return {};
}

// ---- Data -----------------------------------------------------------------------------------

QVariant FolderStatusModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || role == Qt::EditRole)
        return {};

    switch (rowKind(index)) {
    case RowKind::AddFolderRow:
        if (role == AddButtonRole)
            return true;
        if (role == Qt::ToolTipRole) {
            if (_boundAccount && _boundAccount->isConnected())
                return tr("Click this button to add a folder to synchronize.");
            return tr("You need to be connected to add a folder");
        }
        return {};
    case RowKind::MessageRow: {
        if (role != Qt::DisplayRole)
            return {};
        const auto *parentInfo = static_cast<const SubFolderInfo *>(index.internalPointer());
        // The failure is tested first, so an error text wins over the fetching text.
        if (parentInfo->_listingFailed)
            return QString(tr("Error while loading the list of folders from the server.") + QStringLiteral("\n")
                + parentInfo->_listingError);
        return tr("Fetching folder list from server …");
    }
    case RowKind::SubfolderRow: {
        const SubFolderInfo *info = subfolderInfo(index);
        return info ? subfolderData(*info, index, role) : QVariant();
    }
    case RowKind::FolderRow: {
        const SubFolderInfo *info = subfolderInfo(index);
        return info ? folderData(*info, role) : QVariant();
    }
    }
    return {};
}

QVariant FolderStatusModel::subfolderData(const SubFolderInfo &info, const QModelIndex &index, int role) const
{
    const auto *parentInfo = static_cast<const SubFolderInfo *>(index.internalPointer());
    // An excluded folder is not marked as undecryptable.
    const bool showsUndecryptable = info._undecryptable && info._checkState != Qt::Unchecked;
    // A negative size leaves the name alone, while an empty folder with size 0 still shows its
    // size.
    const QString plainText = info._sizeBytes < 0
        ? info._displayName
        : tr("%1 (%2)").arg(info._displayName, Utility::octetsToString(info._sizeBytes));
    switch (role) {
    case Qt::DisplayRole:
        // Only the topmost encrypted folder carries the suffix. Those below an encrypted parent
        // still get the broken lock and the red colour.
        if (showsUndecryptable && !(parentInfo && parentInfo->_encrypted))
            return QString(plainText + QStringLiteral(" - ") + tr("Could not decrypt!"));
        return plainText;
    case Qt::ToolTipRole:
        // The tooltip is rich text, so the name is escaped; a folder called <b> would otherwise be
        // read as markup.
        return QString(QStringLiteral("<qt>") + Utility::escape(plainText) + QStringLiteral("</qt>"));
    case Qt::CheckStateRole:
        // With no value for this role the view draws no check box at all.
        if (info._syncFolder && info._syncFolder->supportsSelectiveSync())
            return int(info._checkState);
        return {};
    case Qt::DecorationRole:
        // The order decides: a folder that cannot be decrypted is encrypted too, so the broken
        // lock has to be tested before the closed one. The third case is a folder with content
        // that is not encrypted itself but lies below an encrypted one.
        if (showsUndecryptable)
            return QIcon(QStringLiteral(":/client/theme/lock-broken.svg"));
        if (info._encrypted)
            return QIcon(QStringLiteral(":/client/theme/lock-https.svg"));
        if (info._sizeBytes > 0 && isUnderEncryptedFolder(index))
            return QIcon(QStringLiteral(":/client/theme/lock-broken.svg"));
        return _fileIconProvider.icon(info._isMounted ? QFileIconProvider::Network : QFileIconProvider::Folder);
    case Qt::ForegroundRole:
        if (info._undecided || showsUndecryptable)
            return QColor(Qt::red);
        return {};
    case Qt::UserRole + 1:
        return info._remoteFileId;
    case LocalPathTextRole:
        return info._syncFolder ? QVariant(info._syncFolder->path() + info._relativePath) : QVariant();
    default:
        return {};
    }
}

QVariant FolderStatusModel::folderData(const SubFolderInfo &info, int role) const
{
    Folder *f = info._syncFolder;
    if (!f)
        return {};
    const SubFolderInfo::RowProgress &progress = info._syncProgress;
    const bool accountConnected = _boundAccount && _boundAccount->isConnected();
    const SyncResult result = f->syncResult();
    switch (role) {
    case Qt::ToolTipRole: {
        // An idle row tells its status and local path. A progress text or a warning switches the
        // tooltip to the overall text, which may still be empty.
        if (progress._overallText.isEmpty() && progress._itemText.isEmpty() && progress._warnings == 0) {
            const QString status
                = accountConnected ? Theme::instance()->statusHeaderText(result.status()) : tr("Signed out");
            return QString(status + QStringLiteral("\n") + QDir::toNativeSeparators(f->path()));
        }
        return progress._overallText;
    }
    case AliasRole:
        return f->alias();
    case RemotePathTextRole:
        return f->shortGuiRemotePathOrAppName();
    case LocalPathTextRole:
        return f->shortGuiLocalPath();
    case RemotePathRole:
        return f->remotePath();
    case ConflictMessagesRole:
        if (result.hasUnresolvedConflicts())
            return QStringList(tr("There are unresolved conflicts. Click for details."));
        return QStringList();
    case ErrorMessagesRole: {
        QStringList errors;
        // The errors of a run may quote the server: shown, never obeyed.
        for (const QString &error : result.errorStrings())
            errors.append(Utility::escapeControlCharacters(error));
        // Split into single lines because the delegate gives each list entry exactly one line.
        if (const auto message = FolderMan::unsupportedConfiguration(f->path()))
            errors += message->split(QLatin1Char('\n'));
        return errors;
    }
    case InfoMessagesRole:
        if (f->virtualFilesEnabled() && f->vfs().mode() != Vfs::WindowsCfApi)
            return QStringList(tr("Virtual file support is enabled."));
        return QStringList();
    case PausedRole:
        return f->syncPaused();
    case StatusIconRole: {
        const Theme *theme = Theme::instance();
        // Being offline hides the paused state, and being paused hides the sync result.
        if (!accountConnected)
            return theme->folderOfflineIcon(false);
        if (f->syncPaused())
            return theme->folderDisabledIcon();
        const SyncResult::Status status = result.status();
        switch (status) {
        case SyncResult::Undefined:
        case SyncResult::SyncPrepare:
            return theme->syncStateIcon(SyncResult::SyncRunning, false);
        case SyncResult::Success:
        case SyncResult::Problem:
            // Only unresolved conflicts lead to the problem icon here: a Problem result without
            // them gets the success icon, and a Success result with them gets the problem icon.
            return theme->syncStateIcon(
                result.hasUnresolvedConflicts() ? SyncResult::Problem : SyncResult::Success, false);
        default:
            return theme->syncStateIcon(status, false);
        }
    }
    case ConnectedRole:
        return accountConnected;
    case OverallPercentRole:
        return progress._percent;
    case OverallTextRole:
        return progress._overallText;
    case ItemTextRole:
        return progress._itemText;
    case WarningCountRole:
        return progress._warnings;
    case SyncRunningRole:
        return result.status() == SyncResult::SyncRunning;
    case SyncTimeRole:
        return result.syncTime();
    case HeaderTextRole:
        return f->virtualFilesEnabled() ? tr("Synchronizing virtual files in local folder")
                                        : tr("Synchronizing files in local folder");
    default:
        return {};
    }
}

// Changes one check box and carries the effect up and down the tree by calling itself. The new
// state is stored before any neighbour is touched, and neighbours that already fit are skipped,
// which is what ends the recursion. Levels not loaded yet need nothing here: they take their state
// from the parent when slotUpdateDirectories fills them.
bool FolderStatusModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole)
        return QAbstractItemModel::setData(index, value, role);
    SubFolderInfo *info = subfolderInfo(index);
    if (!info)
        return false;
    const auto checked = Qt::CheckState(value.toInt());
    if (info->_checkState != checked) {
        info->_checkState = checked;
        const QModelIndex parentIndex = parent(index);
        SubFolderInfo *parentInfo = subfolderInfo(parentIndex);
        if (checked == Qt::Checked) {
            if (parentInfo && parentInfo->_checkState != Qt::Checked) {
                // The parent becomes checked only when its last unchecked child is ticked. With
                // children A and B unchecked under an unchecked parent, ticking A makes the parent
                // partially checked, and ticking B then makes it checked.
                const bool allChecked = std::all_of(parentInfo->_subs.cbegin(), parentInfo->_subs.cend(),
                    [](const SubFolderInfo &sub) { return sub._checkState == Qt::Checked; });
                if (allChecked)
                    setData(parentIndex, Qt::Checked, Qt::CheckStateRole);
                else if (parentInfo->_checkState == Qt::Unchecked)
                    setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
            }
            for (size_t i = 0; i < info->_subs.size(); ++i) {
                if (info->_subs[i]._checkState != Qt::Checked)
                    setData(this->index(int(i), 0, index), Qt::Checked, Qt::CheckStateRole);
            }
        } else if (checked == Qt::Unchecked) {
            // Only a fully checked parent has to change. It stays partially checked even when its
            // last child is unticked, so the folder itself remains part of the sync.
            if (parentInfo && parentInfo->_checkState == Qt::Checked)
                setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
            for (size_t i = 0; i < info->_subs.size(); ++i) {
                if (info->_subs[i]._checkState != Qt::Unchecked)
                    setData(this->index(int(i), 0, index), Qt::Unchecked, Qt::CheckStateRole);
            }
        } else if (checked == Qt::PartiallyChecked) {
            // A partial state travels only upwards, as it says nothing about which children are
            // meant.
            if (parentInfo && parentInfo->_checkState != Qt::PartiallyChecked)
                setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
        }
    }
    // Reached even when the state was already the requested one. Each recursive call announces its
    // own row, so one click can send several change signals.
    _hasPendingChanges = true;
    Q_EMIT dirtyChanged();
    Q_EMIT dataChanged(index, index, { role });
    return true;
}

// ---- Listing subfolders ---------------------------------------------------------------------

bool FolderStatusModel::canFetchMore(const QModelIndex &parent) const
{
    if (!_boundAccount || _boundAccount->state() != AccountState::Connected)
        return false;
    const SubFolderInfo *info = subfolderInfo(parent);
    // A failed listing is not offered again, because a view that keeps asking would repeat the
    // request without end. It takes reloadSubfolders or a rebuild to try once more.
    return info && !info->_listed && !info->_fetchingJob && !info->_listingFailed;
}

// Starts listing one level on the server and returns at once; the rows appear when the job reports
// back. Unlike canFetchMore it accepts a row whose last listing failed, which makes an explicit
// reload possible.
void FolderStatusModel::fetchMore(const QModelIndex &parent)
{
    SubFolderInfo *info = subfolderInfo(parent);
    if (!info || info->_listed || info->_fetchingJob || !_boundAccount)
        return;
    // Removes old children and any message row, since slotUpdateDirectories accepts an answer only
    // for a row without children.
    info->clearSubfolders(this, parent);

    // An encrypted folder has to be asked for by its name on the server, because _relativePath
    // then holds the clear-text path. For the top row "/" nothing is added: the remote path
    // already is the folder, so /Docs/ stays as it is, while Photos/ makes it /Docs/Photos/.
    QString path = info->_syncFolder->remotePathTrailingSlash();
    if (info->_encrypted && !info->_serverPath.isEmpty())
        path += info->_serverPath;
    else if (info->_relativePath != QLatin1String("/"))
        path += info->_relativePath;

    auto *job = new LsColJob(_boundAccount->account(), path);
    // From here on the row counts as busy, and canFetchMore answers false for it.
    info->_fetchingJob = job;
    job->setProperties({ QByteArrayLiteral("resourcetype"), davProperty(DavNamespace::Pl, "size"),
        davProperty(DavNamespace::Pl, "permissions"), davProperty(DavNamespace::Cv, "is-mount-root"),
        davProperty(DavNamespace::Pl, "fileid"), davProperty(DavNamespace::Cv, "is-encrypted") });
    job->setTimeout(ListingTimeout.count());
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderStatusModel::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderStatusModel::slotLscolFinishedWithError);
    // Both gather slots run for single entries and store on the job what slotUpdateDirectories
    // looks up when it builds the rows.
    connect(job, &LsColJob::directoryListingIterated, this, &FolderStatusModel::slotGatherPermissions);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderStatusModel::slotGatherEncryptionStatus);
    job->start();

    const QPersistentModelIndex persistentIndex(parent);
    // The answer finds its row through this property. A persistent index follows the row when
    // others are inserted or removed in the meantime, and turns invalid when the row itself goes
    // away.
    job->setProperty(ParentIndexProperty, QVariant::fromValue(persistentIndex));

    _listingTimers[persistentIndex].start();
    QTimer::singleShot(FetchProgressCheckMs, this, &FolderStatusModel::slotShowFetchProgress);
}

// Shows the "fetching" message for listings that take long, so that quick ones do not make a row
// flicker in and out. A single call handles every listing that is old enough and drops its timer
// whether or not a message was shown.
void FolderStatusModel::slotShowFetchProgress()
{
    auto it = _listingTimers.begin();
    while (it != _listingTimers.end()) {
        if (it.value().elapsed() <= FetchProgressShowAfterMs) {
            ++it;
            continue;
        }
        const QPersistentModelIndex &idx = it.key();
        SubFolderInfo *info = subfolderInfo(idx);
        // Once the listing has ended or the row is gone there is nothing to show.
        if (info && info->_fetchingJob) {
            if (info->hasLabel()) {
                info->_fetchingRowShown = true;
            } else {
                // The flag changes between begin and end because rowCount depends on it: it has to
                // go from 0 to 1 exactly with the announced row.
                beginInsertRows(idx, 0, 0);
                info->_fetchingRowShown = true;
                endInsertRows();
            }
        }
        it = _listingTimers.erase(it);
    }
}

namespace {
void gatherInto(QObject *job, const char *property, const QString &href, const QString &value)
{
    // Taken out of the property first so that the growing map is not copied on every entry.
    auto map = job->property(property).value<QMap<QString, QString>>();
    job->setProperty(property, QVariant());
    map[href] = value;
    job->setProperty(property, QVariant::fromValue(map));
}
} // namespace

// Notes the permissions of one listed entry on the job that sent the signal. It depends on
// sender(), so it works only as a slot of a job and not as a direct call. The property is
// requested with a namespace but arrives under its bare name.
void FolderStatusModel::slotGatherPermissions(const QString &href, const QMap<QString, QString> &properties)
{
    const auto it = properties.find(QStringLiteral("permissions"));
    if (it == properties.end())
        return;
    FOLDER_MODEL_ASSERT(
        !href.endsWith(QLatin1Char('/')), "LsColXMLParser::parse should remove the trailing slash before calling us.");
    // Stored under a path without a trailing slash; slotUpdateDirectories cuts the slash off
    // before it looks the entry up.
    gatherInto(sender(), PermissionMapProperty, href, it.value());
}

void FolderStatusModel::slotGatherEncryptionStatus(const QString &href, const QMap<QString, QString> &properties)
{
    const auto it = properties.find(QStringLiteral("is-encrypted"));
    if (it == properties.end())
        return;
    FOLDER_MODEL_ASSERT(
        !href.endsWith(QLatin1Char('/')), "LsColXMLParser::parse should remove the trailing slash before calling us.");
    gatherInto(sender(), EncryptionMapProperty, href, it.value());
}

// Turns a finished listing into child rows: drops the message row, reads the journal's lists,
// builds a record for each subfolder with its name, check state and undecided mark, inserts them
// in one go and finally clears outdated undecided entries from the journal.
void FolderStatusModel::slotUpdateDirectories(const QStringList &list)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    FOLDER_MODEL_ASSERT(job, "job");
    if (!job)
        return;
    const QModelIndex idx = qvariant_cast<QPersistentModelIndex>(job->property(ParentIndexProperty));
    SubFolderInfo *parentInfo = subfolderInfo(idx);
    if (!parentInfo)
        return;
    FOLDER_MODEL_ASSERT(parentInfo->_fetchingJob == job, "parentInfo->_fetchingJob == job");
    FOLDER_MODEL_ASSERT(parentInfo->_subs.empty(), "parentInfo->_subs.isEmpty()");
    // An answer counts only if it comes from the row's current job and the row is still empty;
    // otherwise children would appear twice.
    if (parentInfo->_fetchingJob != job || !parentInfo->_subs.empty())
        return;

    // The message row has to go before children arrive. As long as the label is set, rowKind would
    // take every child for a message.
    if (parentInfo->hasLabel()) {
        beginRemoveRows(idx, 0, 0);
        parentInfo->_listingFailed = false;
        parentInfo->_fetchingRowShown = false;
        endRemoveRows();
    }
    parentInfo->_listingError.clear();
    parentInfo->_fetchingJob = nullptr;
    parentInfo->_listed = true;

    Folder *folder = parentInfo->_syncFolder;
    // The listing gives full server paths. Cutting this prefix off turns an entry like
    // /base/Docs/Photos/ into Photos/ when the sync folder is /base/Docs/.
    const QString pathToRemove = Utility::trailingSlashPath(folder->remoteUrl().path(QUrl::FullyDecoded));

    bool ok1 = true;
    bool ok2 = true;
    QStringList selectiveSyncBlackList;
    // The block list is needed only for a partially checked parent, because in the other two
    // states the children copy the parent.
    if (parentInfo->_checkState == Qt::PartiallyChecked)
        selectiveSyncBlackList = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    QStringList selectiveSyncUndecidedList
        = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok2);
    if (!(ok1 && ok2)) {
        qCWarning(lcFolderStatus) << "Could not retrieve selective sync info from journal";
        return;
    }

    // A sorted set, so that all entries below one folder lie next to each other and lower_bound
    // finds the first of them.
    std::set<QString> selectiveSyncUndecidedSet;
    for (const QString &str : std::as_const(selectiveSyncUndecidedList)) {
        // Keeps only what lies below this row. The top row takes everything, since its "/" is not
        // the beginning of stored paths such as Photos/.
        if (parentInfo->_relativePath == QLatin1String("/") || str.startsWith(parentInfo->_relativePath))
            selectiveSyncUndecidedSet.insert(str);
    }
    const auto permissionMap = job->property(PermissionMapProperty).value<QMap<QString, QString>>();
    const auto encryptionMap = job->property(EncryptionMapProperty).value<QMap<QString, QString>>();

    QStringList sortedSubfolders = list;
    if (!sortedSubfolders.isEmpty())
        sortedSubfolders.removeFirst(); // the listed folder itself
    Utility::sortFilenames(sortedSubfolders);

    QVarLengthArray<int, 10> undecidedIndexes;
    std::vector<SubFolderInfo> newSubs;
    newSubs.reserve(size_t(sortedSubfolders.size()));
    ClientSideEncryption *e2e = _boundAccount && _boundAccount->account() ? _boundAccount->account()->e2e() : nullptr;

    for (const QString &path : std::as_const(sortedSubfolders)) {
        QString relativePath = path.mid(pathToRemove.size());
        if (folder->isFileExcludedRelative(relativePath))
            continue;

        SubFolderInfo newInfo;
        newInfo._syncFolder = folder;
        newInfo._rowPath = parentInfo->_rowPath;
        // Counts the records built so far and not the entries read, so that excluded folders leave
        // no gaps. parent() depends on this number being the position in _subs.
        newInfo._rowPath.append(int(newSubs.size()));
        const QString key = path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
        newInfo._isMounted = permissionMap.value(key).contains(QLatin1Char('M'));
        newInfo._encrypted = encryptionMap.value(key) == QLatin1String("1");
        newInfo._undecryptable = newInfo._encrypted && e2e && !e2e->canDecrypt();
        newInfo._relativePath = relativePath;

        SyncJournalFileRecord rec;
        const QString mangled = relativePath.endsWith(QLatin1Char('/')) ? relativePath.chopped(1) : relativePath;
        // A failed lookup is only logged; the record stays invalid and the folder then appears
        // under its server name.
        if (!folder->journalDb()->getFileRecordByE2eMangledName(mangled, &rec))
            qCWarning(lcFolderStatus) << "Could not get file record by E2E Mangled Name from local DB" << mangled;
        if (rec.isValid()) {
            QString recordPath = rec.path();
            if (recordPath.endsWith(QLatin1Char('/')))
                recordPath.chop(1);
            newInfo._displayName = recordPath.section(QLatin1Char('/'), -1);
            // The listing knows an encrypted folder only by its mangled name. If the server path
            // is Docs/x1y2/ and the journal's record says Docs/Private, the row is shown as
            // Private, _serverPath keeps Docs/x1y2/ for later listings, and _relativePath becomes
            // Docs/Private/.
            if (rec.isE2eEncrypted() && !rec.e2eMangledName().isEmpty()) {
                newInfo._serverPath = relativePath;
                newInfo._relativePath = rec.path();
            }
            // The closing slash keeps the prefix tests below honest: without it Photos would also
            // match Photos2/.
            newInfo._relativePath = Utility::trailingSlashPath(newInfo._relativePath);
        } else {
            newInfo._displayName = mangled.section(QLatin1Char('/'), -1);
        }

        const auto extra = job->_folderInfoByPath.value(path);
        newInfo._remoteFileId = extra.fileId;
        newInfo._sizeBytes = extra.size;

        // Nothing is left after the prefix when the entry is the sync folder itself, which is not
        // a child.
        if (relativePath.isEmpty())
            continue;

        // The block list holds clear-text paths (what applying writes), so an encrypted
        // subfolder is looked up by its clear-text path, not by its name on the server.
        const QString checkPath = newInfo._relativePath;
        if (parentInfo->_checkState == Qt::Unchecked) {
            newInfo._checkState = Qt::Unchecked;
        } else if (parentInfo->_checkState == Qt::Checked) {
            newInfo._checkState = Qt::Checked;
        } else {
            newInfo._checkState = Qt::Checked;
            // With A/B/ and C/ on the block list, A/ becomes partially checked, C/ unchecked and
            // D/ stays checked. The search goes on after a partial match because a later exact
            // entry has to win; "/" excludes everything.
            for (const QString &entry : std::as_const(selectiveSyncBlackList)) {
                if (entry == checkPath || entry == QLatin1String("/")) {
                    newInfo._checkState = Qt::Unchecked;
                    break;
                }
                if (entry.startsWith(checkPath))
                    newInfo._checkState = Qt::PartiallyChecked;
            }
        }

        // Finds the first undecided entry that is not sorted before this path: the folder itself
        // if it is listed, otherwise possibly something below it.
        auto it = selectiveSyncUndecidedSet.lower_bound(checkPath);
        if (it != selectiveSyncUndecidedSet.end()) {
            if (*it == checkPath) {
                newInfo._undecided = true;
                selectiveSyncUndecidedSet.erase(it);
            } else if (startsWith(*it, checkPath)) {
                // The record is not in the vector yet, so the current size is the row it is about
                // to get.
                undecidedIndexes.append(int(newSubs.size()));
                QString upperBound = checkPath;
                // Raising the last character gives the end of the range: "/" is followed by "0",
                // so everything that begins with A/ sorts from A/ up to but not including A0.
                // These entries have a living ancestor in the listing and must not be taken for
                // stale ones below.
                upperBound[upperBound.size() - 1] = QChar(upperBound.at(upperBound.size() - 1).unicode() + 1);
                auto end = selectiveSyncUndecidedSet.lower_bound(upperBound);
                selectiveSyncUndecidedSet.erase(it, end);
            }
        }
        newSubs.push_back(std::move(newInfo));
    }

    // An empty listing must not be announced, as its last row would be -1.
    if (!newSubs.empty()) {
        beginInsertRows(idx, 0, int(newSubs.size()) - 1);
        // The records move in as one finished block and keep their addresses from then on. Indexes
        // of deeper rows point at them, so adding records one by one later could leave those
        // pointers dangling.
        parentInfo->_subs = std::move(newSubs);
        endInsertRows();
    }

    // Sent only now because the index of a child is valid only after its row has been inserted.
    for (int undecidedIndex : undecidedIndexes)
        Q_EMIT suggestExpand(index(undecidedIndex, 0, idx));

    // Undecided folders below this row that the listing no longer holds are gone on the server.
    // The row's own entry stays: it is decided by the user, not by the listing.
    bool changed = false;
    for (const QString &stale : selectiveSyncUndecidedSet) {
        if (stale == parentInfo->_relativePath)
            continue;
        // The full list is edited and not the filtered set, because saving replaces the journal's
        // whole list and entries of other levels have to survive.
        if (selectiveSyncUndecidedList.removeAll(stale) > 0)
            changed = true;
    }
    if (changed) {
        folder->journalDb()->setSelectiveSyncList(
            SyncJournalDb::SelectiveSyncUndecidedList, selectiveSyncUndecidedList);
        Q_EMIT dirtyChanged();
    }
}

// Ends a listing that failed, in one of three ways: a missing folder counts as listed and empty, a
// visible "fetching" row changes its text, and otherwise a new message row is inserted.
void FolderStatusModel::slotLscolFinishedWithError(QNetworkReply *reply)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    FOLDER_MODEL_ASSERT(job, "job");
    if (!job)
        return;
    const QModelIndex idx = qvariant_cast<QPersistentModelIndex>(job->property(ParentIndexProperty));
    // The row was removed while the request was running, so there is nobody left to tell.
    if (!idx.isValid())
        return;
    SubFolderInfo *parentInfo = subfolderInfo(idx);
    if (!parentInfo)
        return;
    qCDebug(lcFolderStatus) << reply->errorString();
    // The text ends up in the message row, and control characters from the reply are escaped for
    // that.
    parentInfo->_listingError = Utility::escapeControlCharacters(reply->errorString());
    // The job stays the row's until the rows are settled, so that nobody asking canFetchMore in
    // between starts the same listing again.
    if (reply->error() == QNetworkReply::ContentNotFoundError) {
        // The folder is gone: listed, with no children and no message.
        if (parentInfo->hasLabel()) {
            beginRemoveRows(idx, 0, 0);
            parentInfo->_fetchingRowShown = false;
            parentInfo->_listingFailed = false;
            endRemoveRows();
        }
        // Together with the empty list of children this makes hasChildren false, so the view stops
        // offering to expand the row.
        parentInfo->_listed = true;
    } else if (parentInfo->_fetchingRowShown) {
        // The message row that said "fetching" now says what went wrong.
        parentInfo->_fetchingRowShown = false;
        parentInfo->_listingFailed = true;
        const QModelIndex messageRow = index(0, 0, idx);
        // One message row is there before and after, so only its content is announced and no
        // insertion.
        Q_EMIT dataChanged(messageRow, messageRow);
    } else {
        FOLDER_MODEL_ASSERT(!parentInfo->hasLabel(), "!parentInfo->hasLabel()");
        beginInsertRows(idx, 0, 0);
        // Set inside the announced insertion, since the flag is what makes rowCount report the
        // message row.
        parentInfo->_listingFailed = true;
        endInsertRows();
    }
    parentInfo->_fetchingJob = nullptr;
}

// Puts a row back into the unlisted state, so that its level can be fetched anew. Given a model it
// announces the removed rows; the index must then be the row this record belongs to.
void FolderStatusModel::SubFolderInfo::clearSubfolders(FolderStatusModel *model, const QModelIndex &index)
{
    _listed = false;
    if (_fetchingJob) {
        // Abandoned: it reports to nobody and deletes itself when its answer or its time-out
        // comes. Deleting it here could pull it away in the middle of reading its answer, which
        // runs queued events.
        if (model)
            QObject::disconnect(_fetchingJob, nullptr, model, nullptr);
        _fetchingJob = nullptr;
    }
    if (!model) {
        // The whole model is being rebuilt: no rows to announce.
        _fetchingRowShown = false;
        _listingFailed = false;
        _subs.clear();
        return;
    }
    // A row shows either its message or its children, so at most one of the two removals is
    // needed.
    if (hasLabel()) {
        model->beginRemoveRows(index, 0, 0);
        _fetchingRowShown = false;
        _listingFailed = false;
        model->endRemoveRows();
    } else if (!_subs.empty()) {
        // Removing the rows also turns the persistent indexes below them invalid. Listings still
        // running for deeper levels then find no row when they answer, and return without touching
        // the destroyed records.
        model->beginRemoveRows(index, 0, int(_subs.size()) - 1);
        _subs.clear();
        model->endRemoveRows();
    }
}

// Forces a new listing. Clearing comes first because fetchMore returns at once for a row that is
// listed or busy. The new rows take their ticks from the parent and the journal, so unsaved ones
// below this row are lost.
void FolderStatusModel::reloadSubfolders(const QModelIndex &index)
{
    SubFolderInfo *info = subfolderInfo(index);
    if (!info)
        return;
    info->clearSubfolders(this, index);
    fetchMore(index);
}

// Lists the top levels again, whatever the outcome was, because the undecryptable mark is worked
// out only while records are built.
void FolderStatusModel::e2eInitializationFinished(bool)
{
    for (size_t i = 0; i < _folders.size(); ++i) {
        const QModelIndex idx = index(int(i));
        _folders[i].clearSubfolders(this, idx);
        fetchMore(idx);
    }
}

void FolderStatusModel::slotNewBigFolder()
{
    auto *folder = qobject_cast<Folder *>(sender());
    FOLDER_MODEL_ASSERT(folder, "folder");
    const int row = topRowOf(folder);
    if (row < 0)
        return;
    const QModelIndex idx = index(row);
    // The new folder gets its row and its undecided mark only through a fresh listing. The row is
    // then suggested for expansion so that the question can be seen.
    reloadSubfolders(idx);
    Q_EMIT suggestExpand(idx);
    Q_EMIT dirtyChanged();
}

// ---- Paths ----------------------------------------------------------------------------------

int FolderStatusModel::topRowOf(const Folder *folder) const
{
    if (!folder)
        return -1;
    for (size_t i = 0; i < _folders.size(); ++i) {
        if (_folders[i]._syncFolder == folder)
            return int(i);
    }
    return -1;
}

// Finds a row by its shown names, working from the end of the path to the front. For "A/B" it
// first looks up "A" below the sync folder and then "B" below that. An empty path is the sync
// folder, and a trailing slash changes nothing. Only loaded levels are searched, so an unopened
// one yields an invalid index.
QModelIndex FolderStatusModel::indexOfPath(Folder *folder, const QString &path) const
{
    if (!folder)
        return {};
    const qsizetype slashPos = path.lastIndexOf(QLatin1Char('/'));
    if (slashPos == -1) {
        const int row = topRowOf(folder);
        if (row < 0)
            return {};
        const QModelIndex top = index(row);
        if (path.isEmpty())
            return top;
        const SubFolderInfo &info = _folders[size_t(row)];
        for (size_t j = 0; j < info._subs.size(); ++j) {
            if (info._subs[j]._displayName == path)
                return index(int(j), 0, top);
        }
        return {};
    }
    const QModelIndex parentIdx = indexOfPath(folder, path.left(slashPos));
    if (!parentIdx.isValid() || slashPos == path.size() - 1)
        return parentIdx;
    const SubFolderInfo *parentInfo = subfolderInfo(parentIdx);
    if (!parentInfo)
        return {};
    const QString name = path.mid(slashPos + 1);
    for (size_t j = 0; j < parentInfo->_subs.size(); ++j) {
        if (parentInfo->_subs[j]._displayName == name)
            return index(int(j), 0, parentIdx);
    }
    return {};
}

bool FolderStatusModel::isUnderEncryptedFolder(const QModelIndex &index) const
{
    // Starts at the parent, so a folder's own encryption does not count.
    QModelIndex idx = parent(index);
    while (idx.isValid()) {
        const SubFolderInfo *info = subfolderInfo(idx);
        if (info && info->_encrypted)
            return true;
        idx = parent(idx);
    }
    return false;
}

// ---- Applying the check boxes ---------------------------------------------------------------

QStringList FolderStatusModel::collectExcludedPaths(const SubFolderInfo &root, const QStringList &oldBlackList) const
{
    // An unchecked folder is one entry that stands for everything below it, and a checked one adds
    // none. Only a partial folder needs a look inside: if A/B/ is unchecked and A/C/ checked, the
    // result for A/ is just A/B/.
    switch (root._checkState) {
    case Qt::Unchecked:
        return { root._relativePath };
    case Qt::Checked:
        return {};
    case Qt::PartiallyChecked:
        break;
    }
    QStringList result;
    if (root._listed) {
        for (const SubFolderInfo &sub : root._subs)
            result += collectExcludedPaths(sub, oldBlackList);
    } else {
        // Choices below a level that was never opened stay as they were.
        for (const QString &path : oldBlackList) {
            // Entries outside this folder are left to the part of the tree they belong to, which
            // keeps them from being added twice.
            if (path.startsWith(root._relativePath))
                result += path;
        }
    }
    return result;
}

// Saves the ticks of each listed folder as its block list, moves what is now allowed to the white
// list, settles the undecided folders and starts a sync where the choice changed. The lists from
// before are read first because the differences are worked out against them.
void FolderStatusModel::slotApplySelectiveSync()
{
    for (const SubFolderInfo &folderInfo : _folders) {
        Folder *folder = folderInfo._syncFolder;
        SyncJournalDb *db = folder->journalDb();
        // Without its listing the tree holds no ticks of this folder: only its pending big
        // folders are settled, and they stay out as they are now.
        if (!folderInfo._listed) {
            db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
            continue;
        }
        bool ok = false;
        const QStringList oldBlackList = db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        // Without the old list neither the unopened levels nor the changes can be worked out, so
        // this folder's lists stay untouched.
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            continue;
        }
        const QStringList blackList = collectExcludedPaths(folderInfo, oldBlackList);
        db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);

        bool undecidedOk = false;
        const QStringList undecided = db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &undecidedOk);
        const QSet<QString> blackSet(blackList.cbegin(), blackList.cend());
        const QSet<QString> oldBlackSet(oldBlackList.cbegin(), oldBlackList.cend());
        // Collects what was blocked or undecided before and is not blocked now. With A/ and B/
        // blocked, C/ undecided and a new block list of B/, the paths A/ and C/ are added to the
        // white list.
        QSet<QString> toAdd = oldBlackSet;
        toAdd.unite(QSet<QString>(undecided.cbegin(), undecided.cend()));
        toAdd.subtract(blackSet);
        if (!toAdd.isEmpty()) {
            bool whiteOk = false;
            QStringList whiteList = db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &whiteOk);
            // An unreadable white list is left alone, because writing one back would replace its
            // entries with only the new ones.
            if (whiteOk) {
                for (const QString &path : std::as_const(toAdd)) {
                    if (!whiteList.contains(path))
                        whiteList.append(path);
                }
                db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
            }
        }
        db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});

        // Paths that are on exactly one of the two block lists, whether newly excluded or newly
        // allowed. When nothing differs, no sync is started.
        QSet<QString> changes = (blackSet - oldBlackSet) + (oldBlackSet - blackSet);
        if (!changes.isEmpty()) {
            // A running sync began with the old choice, so it is stopped before the new one is
            // scheduled.
            if (folder->isBusy())
                folder->slotTerminateSync();
            for (const QString &path : std::as_const(changes)) {
                // Both sides are marked, so the next sync looks at these paths again on the server
                // and on disk.
                db->schedulePathForRemoteDiscovery(path);
                folder->schedulePathForLocalDiscovery(path);
            }
            if (FolderMan *folderMan = FolderMan::instance())
                folderMan->scheduleFolderForImmediateSync(folder);
        }
    }
    // Rebuilds the tree from the saved lists, which also clears the flag for pending changes.
    resetFolders();
}

// Accepts every undecided folder at once: it leaves the block list, joins the white list and is
// scheduled for discovery. Ticks that were changed but not applied play no part, and the rebuild
// at the end discards them.
void FolderStatusModel::slotSyncAllPendingBigFolders()
{
    for (const SubFolderInfo &folderInfo : _folders) {
        Folder *folder = folderInfo._syncFolder;
        SyncJournalDb *db = folder->journalDb();
        // The decision needs only the journal's lists, not the folder's listing.
        bool ok = false;
        const QStringList undecided = db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        if (undecided.isEmpty())
            continue;
        QStringList blackList = db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        for (const QString &path : undecided)
            blackList.removeAll(path);
        db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
        QStringList whiteList = db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        // Paths already allowed are not added again: the list would grow on every repeat.
        for (const QString &path : undecided) {
            if (!whiteList.contains(path))
                whiteList.append(path);
        }
        db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
        // Emptied after the other lists have been read, so a failed read above leaves the folders
        // undecided and the question open.
        db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
        if (folder->isBusy())
            folder->slotTerminateSync();
        for (const QString &path : undecided) {
            db->schedulePathForRemoteDiscovery(path);
            folder->schedulePathForLocalDiscovery(path);
        }
        if (FolderMan *folderMan = FolderMan::instance())
            folderMan->scheduleFolder(folder);
    }
    resetFolders();
}

void FolderStatusModel::slotSyncNoPendingBigFolders()
{
    // Declining only empties the list of open questions. The block list is not touched, so what
    // was excluded stays excluded.
    for (const SubFolderInfo &folderInfo : _folders)
        folderInfo._syncFolder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
    resetFolders();
}

// ---- Folder states and progress -------------------------------------------------------------

void FolderStatusModel::slotUpdateFolderState(Folder *folder)
{
    const int row = topRowOf(folder);
    if (row < 0)
        return;
    Q_EMIT dataChanged(index(row), index(row));
}

// Sets the text of a folder row for the new state. Finished, failed or unsyncable folders lose
// their progress, which brings back the delegate's normal lines. A running sync keeps its values,
// since slotSetProgress fills them.
void FolderStatusModel::slotFolderSyncStateChange(Folder *folder)
{
    const int row = topRowOf(folder);
    if (row < 0)
        return;
    SubFolderInfo::RowProgress &pi = _folders[size_t(row)]._syncProgress;
    const SyncResult::Status state = folder->syncResult().status();
    if (!folder->canSync() || state == SyncResult::Success || state == SyncResult::Problem
        || state == SyncResult::Error) {
        pi = {};
    } else if (state == SyncResult::NotYetStarted) {
        FolderMan *folderMan = FolderMan::instance();
        const QList<Folder *> queue = folderMan ? folderMan->scheduleQueue() : QList<Folder *>();
        int pos = int(queue.indexOf(folder));
        if (folderMan) {
            // A running folder that is queued again ahead of this one is waited for once.
            const QList<Folder *> ahead = pos > 0 ? queue.mid(0, pos) : QList<Folder *>();
            // Busy folders hold this one up even when they are not in the queue before it. With A
            // and B queued ahead and A and C busy, the count is 2 for the queue plus 1 for C, so
            // 3.
            for (Folder *other : folderMan->map()) {
                if (other != folder && other->isBusy() && !ahead.contains(other))
                    pos += 1;
            }
        }
        // Clears percentage, item text and warnings of the previous run before the waiting text is
        // set.
        pi = {};
        pi._overallText = pos > 0 ? tr("Waiting for %n other folder(s) …", "", pos) : tr("About to start syncing");
    } else if (state == SyncResult::SyncPrepare) {
        pi = {};
        pi._overallText = tr("Preparing to sync …");
    }
    Q_EMIT dataChanged(index(row), index(row));

    // A sync that changed folders makes the listed levels outdated, so they are fetched again, but
    // only after it has completed.
    if (folder->syncResult().folderStructureWasChanged()
        && (state == SyncResult::Success || state == SyncResult::Problem))
        reloadSubfolders(index(row));
}

void FolderStatusModel::slotFolderScheduleQueueChanged()
{
    if (FolderMan *folderMan = FolderMan::instance()) {
        // One change in the queue can shift the waiting position of any folder, so every row is
        // worked out again.
        for (Folder *folder : folderMan->map())
            slotFolderSyncStateChange(folder);
    }
}

void FolderStatusModel::slotSetProgress(const ProgressInfo &progress)
{
    auto *parentWidget = qobject_cast<QWidget *>(QObject::parent());
    // Progress arrives often, so nothing is computed while no one can see it. The row catches up
    // with the next signal after the widget is shown.
    if (!parentWidget || !parentWidget->isVisible())
        return;
    auto *folder = qobject_cast<Folder *>(sender());
    const int row = topRowOf(folder);
    if (row < 0)
        return;
    SubFolderInfo::RowProgress *pi = &_folders[size_t(row)]._syncProgress;
    const QVector<int> roles { ItemTextRole, WarningCountRole, Qt::ToolTipRole };
    const QModelIndex idx = index(row);

    // A new run starts without a believable estimate. The flag belongs to the model and not to a
    // row, so all folders share it.
    if (progress.status() == ProgressInfo::Starting)
        _etaTrusted = false;
    if (progress.status() == ProgressInfo::Discovery) {
        // The remote folder is named first if both are set. If neither is known, the code goes on
        // to the general computation below.
        if (!progress._currentDiscoveredRemoteFolder.isEmpty()) {
            pi->_overallText = tr("Checking for changes in remote \"%1\"").arg(progress._currentDiscoveredRemoteFolder);
            Q_EMIT dataChanged(idx, idx, roles);
            return;
        }
        if (!progress._currentDiscoveredLocalFolder.isEmpty()) {
            pi->_overallText = tr("Checking for changes in local \"%1\"").arg(progress._currentDiscoveredLocalFolder);
            Q_EMIT dataChanged(idx, idx, roles);
            return;
        }
    }
    if (progress.status() == ProgressInfo::Reconcile) {
        pi->_overallText = tr("Syncing local and remote changes");
        Q_EMIT dataChanged(idx, idx, roles);
        return;
    }
    computeProgress(progress, pi);
    Q_EMIT dataChanged(idx, idx, roles);
}

// Turns a progress report into the two texts and the percentage of a row. The item text is about
// the files being worked on, and the overall text about the whole run.
void FolderStatusModel::computeProgress(const ProgressInfo &progress, SubFolderInfo::RowProgress *pi)
{
    // Adds up over the run; slotFolderSyncStateChange sets it back to zero with the rest of the
    // row's progress.
    if (!progress._lastCompletedItem.isEmpty() && Progress::isWarningKind(progress._lastCompletedItem._status))
        pi->_warnings++;

    // Stays -1 as long as no current item was found. The last completed item then stands in, and
    // its full size counts as its progress.
    qint64 curItemProgress = -1;
    SyncFileItem curItem = progress._lastCompletedItem;
    qint64 estimatedUpBw = 0;
    qint64 estimatedDownBw = 0;
    QStringList allFilenames;
    bool haveCurrent = false;
    for (const ProgressInfo::ProgressItem &citm : progress._currentItems) {
        // The first item is taken as it is, then each larger one whose size matters replaces it.
        // With transfers of 5 MB and 20 MB under way, the 20 MB file is the one described.
        if (!haveCurrent || (ProgressInfo::isSizeDependent(citm._item) && citm._item._size > curItem._size)) {
            curItem = citm._item;
            curItemProgress = citm._progress.completed();
            haveCurrent = true;
        }
        if (citm._item._direction == SyncFileItem::Up)
            estimatedUpBw += progress.fileProgress(citm._item).estimatedBandwidth;
        else
            estimatedDownBw += progress.fileProgress(citm._item).estimatedBandwidth;
        // Two names at most, to keep the line short when many files are transferred at once.
        if (allFilenames.size() < 2)
            allFilenames.append(QStringLiteral("\"%1\"").arg(QFileInfo(citm._item._file).fileName()));
    }
    if (curItemProgress == -1)
        curItemProgress = curItem._size;

    const QString itemFileName = curItem._file;
    const QString kindString = Progress::asActionString(curItem);
    QString fileProgressString;
    if (ProgressInfo::isSizeDependent(curItem)) {
        // A known speed gives file names and rates for both directions. Without one the text names
        // a single file and how much of it is done.
        if (estimatedUpBw || estimatedDownBw) {
            fileProgressString = tr("%1 %2 …").arg(kindString, allFilenames.join(QStringLiteral(", ")));
            if (estimatedDownBw > 0)
                fileProgressString += tr(", ") + tr("Download %1/s").arg(Utility::octetsToString(estimatedDownBw));
            if (estimatedUpBw > 0)
                fileProgressString += tr(", ") + tr("Upload %1/s").arg(Utility::octetsToString(estimatedUpBw));
        } else {
            fileProgressString = tr("%1 %2 (%3 of %4)")
                                     .arg(kindString, itemFileName, Utility::octetsToString(curItemProgress),
                                         Utility::octetsToString(curItem._size));
        }
    } else if (!kindString.isEmpty()) {
        fileProgressString = tr("%1 %2").arg(kindString, itemFileName);
    }
    pi->_itemText = fileProgressString;

    const qint64 completedSize = progress.completedSize();
    const qint64 completedFile = progress.completedFiles();
    const qint64 currentFile = progress.currentFile();
    // The totals can lag behind what is already done. Raising them to at least that value avoids
    // texts such as "file 5 of 4" and a percentage above 100.
    const qint64 totalSize = qMax(completedSize, progress.totalSize());
    const qint64 totalFileCount = qMax(currentFile, progress.totalFiles());
    QString overallSyncString;
    if (totalSize > 0 && completedSize > 0) {
        const quint64 eta = progress.totalProgress().estimatedEta;
        // An estimate of 0 is ambiguous: it can mean "not known yet" or "nearly done". It is
        // believed only after a real value was shown in this run. For estimates of 0, 40 and 0 the
        // texts are plain counts, the remaining time, and "A few seconds left".
        if (!progress.trustEta() || (eta == 0 && !_etaTrusted)) {
            overallSyncString = tr("%1 of %2, file %3 of %4")
                                    .arg(Utility::octetsToString(completedSize), Utility::octetsToString(totalSize))
                                    .arg(currentFile)
                                    .arg(totalFileCount);
        } else {
            _etaTrusted = true;
            if (eta == 0) {
                overallSyncString = tr("A few seconds left, %1 of %2, file %3 of %4")
                                        .arg(Utility::octetsToString(completedSize), Utility::octetsToString(totalSize))
                                        .arg(currentFile)
                                        .arg(totalFileCount);
            } else {
                // The time stands first in the sentence but has the highest number, because each
                // arg call fills the lowest marker left; it is therefore passed last.
                overallSyncString = tr("%5 left, %1 of %2, file %3 of %4")
                                        .arg(Utility::octetsToString(completedSize), Utility::octetsToString(totalSize))
                                        .arg(currentFile)
                                        .arg(totalFileCount)
                                        .arg(Utility::durationToDescriptiveString1(eta));
            }
        }
    } else if (totalFileCount > 0 && currentFile > 0) {
        // Without any transferred bytes only the files can be counted, as in a run that just
        // renames or deletes.
        overallSyncString = tr("File %1 of %2").arg(currentFile).arg(totalFileCount);
    }
    pi->_overallText = overallSyncString;

    int overallPercent = 0;
    // Files and bytes are added up, so a run of empty files still moves the bar. With 1 of 4 files
    // and 300 of 996 bytes the value is 301 / 1000, rounded to 30. The test keeps the divisor
    // above zero.
    if (totalFileCount > 0)
        overallPercent
            = int(std::lround(double(completedFile + completedSize) / double(totalFileCount + totalSize) * 100.0));
    // The delegate's bar runs from 0 to 100, so the value is held within that range.
    pi->_percent = qBound(0, overallPercent, 100);
}

} // namespace TLN
