#include "sharemodel.h"

#include "account.h"
#include "capabilities.h"
#include "folderman.h"
#include "folderusersmetadataupdate.h"
#include "networkjobs.h"
#include "ocssharejob.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "theme.h"
#include "utility.h"
#include "vfs.h"

#include <QDateTime>
#include <QNetworkReply>

#include <openssl/rand.h>

Q_LOGGING_CATEGORY(lcShareModel, "corvath.gui.sharing.sharemodel", QtInfoMsg)

namespace TLN {

namespace {
constexpr int PropfindTimeoutMs = 10000;

ShareModel::RandomSource &randomSource()
{
    static ShareModel::RandomSource source;
    return source;
}

bool drawBytes(unsigned char *buffer, int size)
{
    if (randomSource())
        return randomSource()(buffer, size);
    return RAND_bytes(buffer, size) == 1;
}

/// A number in [0, n) with every value equally likely: bytes at or above the largest multiple
/// of n are drawn again instead of being folded in. -1 when the source fails.
int uniformBelow(int n)
{
    Q_ASSERT(n > 0 && n <= 256);
    const int limit = 256 - 256 % n;
    for (;;) {
        unsigned char byte = 0;
        if (!drawBytes(&byte, 1))
            return -1;
        if (byte < limit)
            return byte % n;
    }
}

qint64 startOfDayUtcMsecs(const QDate &date)
{
    return QDateTime(date, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

SharePtr shareFromVariant(const QVariant &value)
{
    return value.value<SharePtr>();
}
} // namespace

ShareModel::ShareModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

// Properties ----------------------------------------------------------------------------------

bool ShareModel::validCapabilities() const
{
    return _accountState && _accountState->account() && _accountState->account()->capabilities().isValid();
}

bool ShareModel::accountConnected() const
{
    return _accountState && _accountState->isConnected();
}

bool ShareModel::sharingEnabled() const
{
    return validCapabilities() && _accountState->account()->capabilities().shareAPI();
}

bool ShareModel::publicLinkSharesEnabled() const
{
    return Theme::instance()->linkSharing() && validCapabilities()
        && _accountState->account()->capabilities().sharePublicLink();
}

bool ShareModel::userGroupSharingEnabled() const
{
    return Theme::instance()->userGroupSharing();
}

bool ShareModel::canShare() const
{
    return _maxSharingPermissions & SharePermissionShare;
}

bool ShareModel::serverAllowsResharing() const
{
    return validCapabilities() && _accountState->account()->capabilities().shareResharing();
}

QVariantList ShareModel::sharees() const
{
    QVariantList list;
    for (const auto &sharee : _sharees)
        list.append(QVariant::fromValue(sharee));
    return list;
}

bool ShareModel::isEncryptedItem() const
{
    return _sharedItemType == SharedItemType::SharedItemTypeEncryptedFile
        || _sharedItemType == SharedItemType::SharedItemTypeEncryptedFolder
        || _sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder;
}

bool ShareModel::isSecureFileDropSupportedFolder() const
{
    return _sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder && _accountState
        && _accountState->account() && _accountState->account()->secureFileDropSupported();
}

// Inputs and rebuilding -----------------------------------------------------------------------

void ShareModel::setAccountState(AccountState *accountState)
{
    if (accountState == _accountState)
        return;
    if (_accountState)
        disconnect(_accountState, nullptr, this, nullptr);
    _accountState = accountState;
    if (_accountState) {
        for (auto signal : { &ShareModel::accountConnectedChanged, &ShareModel::sharingEnabledChanged,
                 &ShareModel::publicLinkSharesEnabledChanged, &ShareModel::userGroupSharingEnabledChanged })
            connect(_accountState, &AccountState::stateChanged, this, signal);
    }
    Q_EMIT accountStateChanged();
    Q_EMIT accountConnectedChanged();
    Q_EMIT sharingEnabledChanged();
    Q_EMIT publicLinkSharesEnabledChanged();
    Q_EMIT userGroupSharingEnabledChanged();
    Q_EMIT serverAllowsResharingChanged();
    updateData();
}

void ShareModel::setLocalPath(const QString &localPath)
{
    if (localPath == _localPath)
        return;
    _localPath = localPath;
    Q_EMIT localPathChanged();
    updateData();
}

void ShareModel::resetData()
{
    beginResetModel();
    _synchronizationFolder.clear();
    _sharePath.clear();
    _maxSharingPermissions = 0;
    _numericFileId.clear();
    _privateLinkUrl.clear();
    if (_manager)
        _manager->disconnect(this);
    _manager.reset();
    _shares.clear();
    _sharees.clear();
    _shareIdIndexHash.clear();
    _duplicateDisplayNameShareIds.clear();
    _fetchOngoing = false;
    _hasInitialShareFetchCompleted = false;
    _displayShareOwner = false;
    _shareOwnerDisplayName.clear();
    _shareOwnerAvatar.clear();
    _sharedWithMeExpires = false;
    _sharedWithMeRemainingTimeString.clear();
    endResetModel();

    Q_EMIT sharePermissionsChanged();
    Q_EMIT fetchOngoingChanged();
    Q_EMIT hasInitialShareFetchCompletedChanged();
    Q_EMIT shareesChanged();
    Q_EMIT displayShareOwnerChanged();
    Q_EMIT shareOwnerDisplayNameChanged();
    Q_EMIT shareOwnerAvatarChanged();
    Q_EMIT sharedWithMeExpiresChanged();
    Q_EMIT sharedWithMeRemainingTimeStringChanged();
}

SharePtr ShareModel::makePseudoShare(const QString &id, Share::ShareType type) const
{
    const AccountPtr account = _accountState->account();
    return SharePtr::create(account, id, account->id(), account->id(), account->davDisplayName(), _sharePath, type,
        false, Share::Permissions(31));
}

void ShareModel::updateData()
{
    resetData();

    if (_localPath.isEmpty() || !_accountState || !_accountState->account()) {
        qCWarning(lcShareModel) << "Not updating share model data. Local path is:" << _localPath
                                << "Is account state null:" << !_accountState;
        return;
    }
    if (!sharingEnabled()) {
        qCWarning(lcShareModel) << "Server does not support sharing";
        return;
    }
    auto folderMan = FolderMan::instance();
    _synchronizationFolder = folderMan ? folderMan->folderForPath(_localPath) : nullptr;
    if (!_synchronizationFolder) {
        qCWarning(lcShareModel) << "Could not update share model data for" << _localPath << "no responsible folder found";
        resetData();
        return;
    }
    qCDebug(lcShareModel) << "Updating share model data now.";

    const QString relativePath = folderRelativePath(*_synchronizationFolder, _localPath);
    _sharePath = _synchronizationFolder->remotePathTrailingSlash() + relativePath;

    SyncJournalFileRecord record;
    const bool readOk = _synchronizationFolder->journalDb()->getFileRecord(relativePath, &record);
    bool resharingAllowed = true;
    if (readOk && record.isValid() && !record._remotePerm.isNull()
        && !record._remotePerm.hasPermission(RemotePermissions::CanReshare)) {
        qCInfo(lcShareModel) << "File record says resharing not allowed";
        resharingAllowed = false;
    }

    if (record.isVirtualFile() && _synchronizationFolder->vfs().mode() == Vfs::WithSuffix) {
        const QString suffix = _synchronizationFolder->vfs().fileSuffix();
        if (!suffix.isEmpty() && _sharePath.endsWith(suffix))
            _sharePath.chop(suffix.size());
    }

    const AccountPtr account = _accountState->account();
    _maxSharingPermissions = resharingAllowed ? account->capabilities().shareDefaultPermissions() : 0;
    Q_EMIT sharePermissionsChanged();
    _numericFileId = record.numericFileId();

    const bool encrypted = record.isE2eEncrypted();
    if (record.isDirectory()) {
        if (encrypted && record.e2eMangledName().isEmpty())
            _sharedItemType = SharedItemType::SharedItemTypeEncryptedTopLevelFolder;
        else if (encrypted)
            _sharedItemType = SharedItemType::SharedItemTypeEncryptedFolder;
        else
            _sharedItemType = SharedItemType::SharedItemTypeFolder;
    } else {
        _sharedItemType = encrypted ? SharedItemType::SharedItemTypeEncryptedFile : SharedItemType::SharedItemTypeFile;
    }

    const bool disabled = encrypted
        && !(_sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder
            && record._e2eEncryptionStatus >= EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0);
    if (disabled != _isShareDisabledEncryptedFolder) {
        _isShareDisabledEncryptedFolder = disabled;
        Q_EMIT isShareDisabledEncryptedFolderChanged();
    }

    _placeholderLinkShare = makePseudoShare(placeholderLinkShareId, Share::TypePlaceholderLink);
    _internalLinkShare = makePseudoShare(internalLinkShareId, Share::TypeInternalLink);
    _secureFileDropPlaceholderLinkShare
        = makePseudoShare(secureFileDropPlaceholderLinkShareId, Share::TypeSecureFileDropPlaceholderLink);

    auto job = new PropfindJob(account, _sharePath, this);
    job->setProperties({ QByteArray(DavNamespace::Ocs) + ":share-permissions", QByteArray(DavNamespace::Pl) + ":fileid",
        QByteArray(DavNamespace::Pl) + ":privatelink", QByteArray(DavNamespace::Pl) + ":owner-id",
        QByteArray(DavNamespace::Pl) + ":owner-display-name" });
    job->setTimeout(PropfindTimeoutMs);
    connect(job, &PropfindJob::result, this, &ShareModel::slotPropfindReceived);
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        qCWarning(lcShareModel) << "Propfind for" << _sharePath << "failed";
        _fetchOngoing = false;
        Q_EMIT fetchOngoingChanged();
        Q_EMIT serverError(reply ? int(reply->error()) : 0, reply ? reply->errorString() : QString());
    });
    _fetchOngoing = true;
    Q_EMIT fetchOngoingChanged();
    job->start();

    initShareManager();
}

void ShareModel::slotPropfindReceived(const QVariantMap &result)
{
    _fetchOngoing = false;
    Q_EMIT fetchOngoingChanged();

    const QString permissions = result.value(QStringLiteral("share-permissions")).toString();
    if (!permissions.isEmpty()) {
        const int old = _maxSharingPermissions;
        _maxSharingPermissions = permissions.toInt();
        Q_EMIT sharePermissionsChanged();
        qCInfo(lcShareModel) << "Received sharing permissions for" << _sharePath << _maxSharingPermissions;
        if (!(old & SharePermissionShare) && (_maxSharingPermissions & SharePermissionShare)) {
            qCInfo(lcShareModel) << "Received updated sharing data that says we have permission to share now."
                                 << "Trying to init share manager again.";
            initShareManager();
        }
    }

    const QString privateLink = result.value(QStringLiteral("privatelink")).toString();
    _numericFileId = result.value(QStringLiteral("fileid")).toByteArray();
    if (!privateLink.isEmpty()) {
        _privateLinkUrl = privateLink;
        qCInfo(lcShareModel) << "Received private link url for" << _sharePath << privateLink;
    } else if (!_numericFileId.isEmpty()) {
        _privateLinkUrl = _accountState->account()->deprecatedPrivateLinkUrl(_numericFileId).toString(QUrl::FullyEncoded);
        qCInfo(lcShareModel) << "Received numeric file id for" << _sharePath << _numericFileId;
    }
    setupInternalLinkShare();
}

void ShareModel::initShareManager()
{
    if (!_accountState || !_accountState->account())
        return;
    if (!canShare()) {
        qCWarning(lcSharing) << "The file cannot be shared because it does not have sharing permission.";
        return;
    }
    if (_manager)
        return;
    _manager.reset(new ShareManager(_accountState->account(), this));
    connect(_manager.data(), &ShareManager::sharesFetched, this, &ShareModel::slotSharesFetched);
    connect(_manager.data(), &ShareManager::sharedWithMeFetched, this, &ShareModel::slotSharedWithMeFetched);
    connect(_manager.data(), &ShareManager::shareCreated, this, [this] {
        if (_manager)
            _manager->fetchShares(_sharePath);
    });
    connect(_manager.data(), &ShareManager::linkShareCreated, this, &ShareModel::slotAddShare);
    connect(_manager.data(), &ShareManager::linkShareRequiresPassword, this, &ShareModel::requestPasswordForLinkShare);
    connect(_manager.data(), &ShareManager::serverError, this, [this](int code, const QString &message) {
        if (!_hasInitialShareFetchCompleted) {
            _hasInitialShareFetchCompleted = true;
            Q_EMIT hasInitialShareFetchCompletedChanged();
        }
        qCWarning(lcShareModel) << "Error from server from ShareManager class and initShareManager" << code << message;
        Q_EMIT serverError(code, message);
    });
    _manager->fetchShares(_sharePath);
    _manager->fetchSharedWithMe(_sharePath);
}

// Rows ----------------------------------------------------------------------------------------

int ShareModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !_accountState || _localPath.isEmpty())
        return 0;
    return int(_shares.size());
}

QModelIndex ShareModel::indexOfShare(const QString &shareId) const
{
    const QPersistentModelIndex index = _shareIdIndexHash.value(shareId);
    return index.isValid() ? QModelIndex(index) : QModelIndex();
}

void ShareModel::emitRowChanged(const QString &shareId, const QList<int> &roles)
{
    const QModelIndex index = indexOfShare(shareId);
    if (index.isValid())
        Q_EMIT dataChanged(index, index, roles);
}

bool ShareModel::hasRowOfType(Share::ShareType type) const
{
    return std::any_of(_shares.cbegin(), _shares.cend(), [type](const SharePtr &s) { return s->getShareType() == type; });
}

void ShareModel::slotSharesFetched(const QList<SharePtr> &shares)
{
    if (!_hasInitialShareFetchCompleted) {
        _hasInitialShareFetchCompleted = true;
        Q_EMIT hasInitialShareFetchCompletedChanged();
    }
    qCInfo(lcSharing) << "Fetched" << shares.size() << "shares";
    for (const SharePtr &share : shares) {
        if (!share || !share->getAccount())
            continue;
        // Shares of items that another user owns are not listed.
        if (share->getUidFileOwner() == share->getAccount()->davUser())
            slotAddShare(share);
    }
    handleLinkShare();
}

void ShareModel::slotSharedWithMeFetched(const QList<SharePtr> &shares)
{
    qCInfo(lcSharing) << "Fetched" << shares.size() << "shares that have been shared_with_me";
    for (const SharePtr &share : shares) {
        if (!share || !share->getAccount())
            continue;
        const AccountPtr account = share->getAccount();
        const QString user = account->davUser();
        if (share->getUidOwner() == user)
            continue;
        _displayShareOwner = true;
        Q_EMIT displayShareOwnerChanged();
        _shareOwnerDisplayName = share->getOwnerDisplayName();
        Q_EMIT shareOwnerDisplayNameChanged();
        _shareOwnerAvatar = Sharee::isPlainSegment(share->getUidOwner())
            ? QStringLiteral("image://avatars/user-id=%1/local-account:%2").arg(share->getUidOwner(), account->displayName())
            : QString();
        Q_EMIT shareOwnerAvatarChanged();

        const auto userShare = share.objectCast<UserGroupShare>();
        if (share->getShareType() == Share::TypeUser && userShare && share->getShareWith()
            && share->getShareWith()->shareWith() == user) {
            const QDate expires = userShare->getExpireDate();
            const qint64 days = QDate::currentDate().daysTo(expires);
            _sharedWithMeExpires = expires.isValid();
            Q_EMIT sharedWithMeExpiresChanged();
            if (days > 1)
                _sharedWithMeRemainingTimeString = tr("%1 days").arg(days);
            else if (days == 1)
                _sharedWithMeRemainingTimeString = tr("1 day");
            else
                _sharedWithMeRemainingTimeString = tr("Today");
            Q_EMIT sharedWithMeRemainingTimeStringChanged();
        }
    }
}

void ShareModel::slotAddShare(const SharePtr &share)
{
    if (!share)
        return;
    const QString id = share->getId();
    const QModelIndex existing = indexOfShare(id);
    if (existing.isValid()) {
        _shares[existing.row()] = share;
        Q_EMIT dataChanged(existing, existing);
    } else {
        const int row = int(_shares.size());
        beginInsertRows({}, row, row);
        _shares.append(share);
        endInsertRows();
        _shareIdIndexHash.insert(id, QPersistentModelIndex(index(row)));
        if (share->getShareWith()) {
            _sharees.append(share->getShareWith());
            Q_EMIT shareesChanged();
        }
    }
    connectShare(share);
    rebuildDuplicateDisplayNames();
    handleLinkShare();
    Q_EMIT sharesChanged();
}

void ShareModel::connectShare(const SharePtr &share)
{
    const QString id = share->getId();
    Share *object = share.data();
    // A share that comes back (a fetch after a creation) must not report twice.
    disconnect(object, nullptr, this, nullptr);

    connect(object, &Share::serverError, this, [this, id](int code, const QString &message) {
        qCWarning(lcShareModel) << "Error from server from Share class" << code << message;
        // A refused change must not leave the view busy: the flags it set are cleared.
        if (_sharePermissionChangeShareId == id)
            setSharePermissionChangeInProgress(id, false);
        if (_hideDownloadChangeShareId == id)
            setHideDownloadEnabledChangeInProgress(id, false);
        Q_EMIT serverError(code, message);
    });
    connect(object, &Share::passwordSetError, this, [this, id](int code, const QString &message) {
        _shareIdRecentlySetPasswords.remove(id);
        slotSharePasswordSet(id);
        Q_EMIT passwordSetError(id, code, message);
    });
    connect(object, &Share::shareDeleted, this, [this, id] { slotRemoveShareWithId(id); });
    connect(object, &Share::permissionsSet, this, [this, id] { slotSharePermissionsSet(id); });
    connect(object, &Share::passwordSet, this, [this, id] { slotSharePasswordSet(id); });

    if (auto link = qobject_cast<LinkShare *>(object)) {
        connect(link, &LinkShare::noteSet, this, [this, id] { slotShareNoteSet(id); });
        connect(link, &LinkShare::nameSet, this, [this, id] { slotShareNameSet(id); });
        connect(link, &LinkShare::labelSet, this, [this, id] { slotShareLabelSet(id); });
        connect(link, &LinkShare::expireDateSet, this, [this, id] { slotShareExpireDateSet(id); });
        connect(link, &Share::hideDownloadSet, this, [this, id] { slotHideDownloadSet(id); });
    } else if (auto userGroup = qobject_cast<UserGroupShare *>(object)) {
        connect(userGroup, &UserGroupShare::noteSet, this, [this, id] { slotShareNoteSet(id); });
        // The share reports a refused note without details; unanswered, the view would wait for
        // it for ever and the user would not learn that the note was not saved.
        connect(userGroup, &UserGroupShare::noteSetError, this, [this, id] {
            slotShareNoteSet(id);
            Q_EMIT serverError(0, tr("The note could not be saved."));
        });
        connect(userGroup, &UserGroupShare::expireDateSet, this, [this, id] { slotShareExpireDateSet(id); });
    }
}

void ShareModel::slotRemoveShareWithId(const QString &shareId)
{
    if (_shares.isEmpty() || shareId.isEmpty() || !_shareIdIndexHash.contains(shareId))
        return;
    _shareIdRecentlySetPasswords.remove(shareId);
    const QPersistentModelIndex index = _shareIdIndexHash.take(shareId);
    if (!index.isValid()) {
        qCWarning(lcShareModel) << "Won't remove share with id:" << shareId << ", invalid share index: " << index;
        return;
    }
    const SharePtr share = _shares.at(index.row());
    if (share->getShareWith()) {
        _sharees.removeAll(share->getShareWith());
        Q_EMIT shareesChanged();
    }
    const int row = index.row();
    beginRemoveRows({}, row, row);
    _shares.removeAt(row);
    endRemoveRows();
    rebuildDuplicateDisplayNames();
    handleLinkShare();
    Q_EMIT sharesChanged();
}

void ShareModel::rebuildDuplicateDisplayNames()
{
    QHash<QString, int> counts;
    for (const SharePtr &share : std::as_const(_shares)) {
        if (share->getShareWith())
            ++counts[share->getShareWith()->format()];
    }
    QSet<QString> duplicates;
    for (const SharePtr &share : std::as_const(_shares)) {
        if (share->getShareWith() && counts.value(share->getShareWith()->format()) > 1)
            duplicates.insert(share->getId());
    }
    const QSet<QString> changed = (duplicates - _duplicateDisplayNameShareIds) + (_duplicateDisplayNameShareIds - duplicates);
    _duplicateDisplayNameShareIds = duplicates;
    for (const QString &id : changed)
        emitRowChanged(id, { Qt::DisplayRole });
}

void ShareModel::handleLinkShare()
{
    if (!isEncryptedItem()) {
        handlePlaceholderLinkShare();
        return;
    }
    if (!isSecureFileDropSupportedFolder())
        return;
    const bool hasLink = hasRowOfType(Share::TypeLink);
    const bool hasPlaceholder = hasRowOfType(Share::TypeSecureFileDropPlaceholderLink);
    if (hasLink && hasPlaceholder)
        slotRemoveShareWithId(secureFileDropPlaceholderLinkShareId);
    else if (!hasLink && !hasPlaceholder && _secureFileDropPlaceholderLinkShare)
        slotAddShare(_secureFileDropPlaceholderLinkShare);
}

void ShareModel::handlePlaceholderLinkShare()
{
    const bool hasLink = hasRowOfType(Share::TypeLink);
    const bool hasPlaceholder = hasRowOfType(Share::TypePlaceholderLink);
    if (hasLink && hasPlaceholder)
        slotRemoveShareWithId(placeholderLinkShareId);
    else if (!hasLink && !hasPlaceholder && publicLinkSharesEnabled() && _placeholderLinkShare)
        slotAddShare(_placeholderLinkShare);
    Q_EMIT sharesChanged();
}

void ShareModel::setupInternalLinkShare()
{
    if (!_accountState || !_accountState->account() || _localPath.isEmpty() || _privateLinkUrl.isEmpty()
        || isEncryptedItem() || !_internalLinkShare || hasRowOfType(Share::TypeInternalLink))
        return;
    const int row = int(_shares.size());
    beginInsertRows({}, row, row);
    _shares.append(_internalLinkShare);
    endInsertRows();
    Q_EMIT internalLinkReady();
}

// Data ----------------------------------------------------------------------------------------

QHash<int, QByteArray> ShareModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles.insert({
        { ShareRole, "share" },
        { ShareTypeRole, "shareType" },
        { ShareIdRole, "shareId" },
        { IconUrlRole, "iconUrl" },
        { AvatarUrlRole, "avatarUrl" },
        { LinkRole, "link" },
        { LinkShareNameRole, "linkShareName" },
        { LinkShareLabelRole, "linkShareLabel" },
        { NoteEnabledRole, "noteEnabled" },
        { NoteRole, "note" },
        { ExpireDateEnabledRole, "expireDateEnabled" },
        { ExpireDateEnforcedRole, "expireDateEnforced" },
        { ExpireDateRole, "expireDate" },
        { EnforcedMaximumExpireDateRole, "enforcedMaximumExpireDate" },
        { PasswordProtectEnabledRole, "passwordProtectEnabled" },
        { PasswordRole, "password" },
        { PasswordEnforcedRole, "passwordEnforced" },
        { EditingAllowedRole, "editingAllowed" },
        { CurrentPermissionModeRole, "currentPermissionMode" },
        { SharedItemTypeRole, "sharedItemType" },
        { IsSharePermissionsChangeInProgress, "isSharePermissionChangeInProgress" },
        { HideDownloadEnabledRole, "hideDownload" },
        { IsHideDownloadEnabledChangeInProgress, "isHideDownloadInProgress" },
        { ResharingAllowedRole, "resharingAllowed" },
    });
    return roles;
}

QVariant ShareModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const SharePtr share = _shares.value(index.row());
    if (!share)
        return {};
    const auto link = share.objectCast<LinkShare>();
    const auto userGroup = share.objectCast<UserGroupShare>();
    const Share::Permissions permissions = share->getPermissions();

    switch (role) {
    case Qt::DisplayRole:
        return displayStringForShare(share, _duplicateDisplayNameShareIds.contains(share->getId()));
    case ShareRole:
        return QVariant::fromValue(share);
    case ShareTypeRole:
        return int(share->getShareType());
    case ShareIdRole:
        return share->getId();
    case IconUrlRole:
        return iconUrlForShare(share);
    case AvatarUrlRole:
        return avatarUrlForShare(share);
    case LinkRole:
        if (link)
            return link->getLink();
        if (share->getShareType() == Share::TypeInternalLink)
            return _privateLinkUrl;
        return {};
    case LinkShareNameRole:
        return link ? QVariant(link->getName()) : QVariant();
    case LinkShareLabelRole:
        return link ? QVariant(link->getLabel()) : QVariant();
    case NoteEnabledRole:
        return link ? !link->getNote().isEmpty() : userGroup ? !userGroup->getNote().isEmpty() : false;
    case NoteRole:
        return link ? QVariant(link->getNote()) : userGroup ? QVariant(userGroup->getNote()) : QVariant();
    case ExpireDateEnabledRole:
        return link ? link->getExpireDate().isValid() : userGroup ? userGroup->getExpireDate().isValid() : false;
    case ExpireDateEnforcedRole:
        return expireDateEnforcedForShare(share);
    case ExpireDateRole: {
        const QDate date = link ? link->getExpireDate() : userGroup ? userGroup->getExpireDate() : QDate();
        if (!link && !userGroup)
            return {};
        return QVariant::fromValue<qint64>(date.isValid() ? startOfDayUtcMsecs(date) : 0);
    }
    case EnforcedMaximumExpireDateRole:
        return QVariant::fromValue<qint64>(enforcedMaxExpireDateForShare(share));
    case PasswordProtectEnabledRole:
        return share->isPasswordSet();
    case PasswordRole:
        if (share->isPasswordSet() && _shareIdRecentlySetPasswords.contains(share->getId()))
            return _shareIdRecentlySetPasswords.value(share->getId());
        return {};
    case PasswordEnforcedRole: {
        if (!validCapabilities())
            return false;
        const Capabilities &caps = _accountState->account()->capabilities();
        return (share->getShareType() == Share::TypeEmail && caps.shareEmailPasswordEnforced())
            || (share->getShareType() == Share::TypeLink && caps.sharePublicLinkEnforcePassword());
    }
    case EditingAllowedRole:
        return permissions.testFlag(SharePermissionUpdate);
    case CurrentPermissionModeRole: {
        if (int(permissions) == SharePermissionCreate)
            return QVariant::fromValue(SharePermissionsMode::ModeFileDropOnly);
        const Share::Permissions editing
            = SharePermissionRead | SharePermissionCreate | SharePermissionUpdate | SharePermissionDelete;
        if ((permissions & editing) == editing)
            return QVariant::fromValue(SharePermissionsMode::ModeUploadAndEditing);
        return QVariant::fromValue(SharePermissionsMode::ModeViewOnly);
    }
    case SharedItemTypeRole:
        return int(_sharedItemType);
    case IsSharePermissionsChangeInProgress:
        return _sharePermissionChangeInProgress;
    case HideDownloadEnabledRole:
        return link ? link->getHideDownload() : false;
    case IsHideDownloadEnabledChangeInProgress:
        return _hideDownloadEnabledChangeInProgress;
    case ResharingAllowedRole:
        return permissions.testFlag(SharePermissionShare);
    default:
        return {};
    }
}

QString ShareModel::displayStringForShare(const SharePtr &share, bool displayDistinct) const
{
    if (const auto link = share.objectCast<LinkShare>()) {
        const QString text = isSecureFileDropSupportedFolder() && link->getPermissions().testFlag(SharePermissionCreate)
            ? tr("Secure file drop link")
            : tr("Share link");
        return link->getLabel().isEmpty() ? text : tr("%1 (%2)").arg(text, link->getLabel());
    }
    switch (share->getShareType()) {
    case Share::TypePlaceholderLink:
        return tr("Link share");
    case Share::TypeInternalLink:
        return tr("Internal link");
    case Share::TypeSecureFileDropPlaceholderLink:
        return tr("Secure file drop");
    default:
        break;
    }
    const ShareePtr sharee = share->getShareWith();
    if (!sharee) {
        qCWarning(lcShareModel) << "Unable to provide good display string for share";
        return QStringLiteral("Share");
    }
    return displayDistinct ? tr("%1 (%2)").arg(sharee->format(), sharee->shareWith()) : sharee->format();
}

QString ShareModel::iconUrlForShare(const SharePtr &share) const
{
    const QString prefix = QStringLiteral("image://svgimage-custom-color/");
    switch (share->getShareType()) {
    case Share::TypeUser:
        return prefix + QStringLiteral("user.svg");
    case Share::TypeGroup:
        return prefix + QStringLiteral("wizard-groupware.svg");
    case Share::TypeLink:
    case Share::TypePlaceholderLink:
    case Share::TypeSecureFileDropPlaceholderLink:
        return prefix + QStringLiteral("public.svg");
    case Share::TypeEmail:
        return prefix + QStringLiteral("email.svg");
    case Share::TypeRoom:
        return prefix + QStringLiteral("wizard-talk.svg");
    case Share::TypeInternalLink:
        return prefix + QStringLiteral("external.svg");
    default:
        return {};
    }
}

QString ShareModel::avatarUrlForShare(const SharePtr &share) const
{
    const ShareePtr sharee = share->getShareWith();
    // A recipient id that is not one plain segment would name another address of the server.
    if (!sharee || sharee->type() != Sharee::User || !_accountState || !_accountState->account()
        || !Sharee::isPlainSegment(sharee->shareWith()))
        return {};
    const QUrl url = Utility::concatUrlPath(_accountState->account()->url(),
        QStringLiteral("remote.php/dav/avatars/%1/%2.png").arg(sharee->shareWith(), QStringLiteral("64")), {});
    return QStringLiteral("image://tray-image-provider/") + url.toString();
}

bool ShareModel::expireDateEnforcedForShare(const SharePtr &share) const
{
    if (!validCapabilities())
        return false;
    const Capabilities &caps = _accountState->account()->capabilities();
    switch (share->getShareType()) {
    case Share::TypeLink:
    case Share::TypeEmail:
        return caps.sharePublicLinkEnforceExpireDate();
    case Share::TypeRemote:
        return caps.shareRemoteEnforceExpireDate();
    case Share::TypeUser:
    case Share::TypeGroup:
    case Share::TypeCircle:
    case Share::TypeRoom:
        return caps.shareInternalEnforceExpireDate();
    default:
        return false;
    }
}

qint64 ShareModel::enforcedMaxExpireDateForShare(const SharePtr &share) const
{
    if (!validCapabilities())
        return 0;
    const Capabilities &caps = _accountState->account()->capabilities();
    const auto type = share->getShareType();
    int days = 0;
    if ((type == Share::TypeLink || type == Share::TypeEmail) && caps.sharePublicLinkEnforceExpireDate())
        days = caps.sharePublicLinkExpireDateDays();
    else if (type == Share::TypeRemote && caps.shareRemoteEnforceExpireDate())
        days = caps.shareRemoteExpireDateDays();
    else if ((type == Share::TypeUser || type == Share::TypeGroup || type == Share::TypeCircle
                 || type == Share::TypeRoom)
        && caps.shareInternalEnforceExpireDate())
        days = caps.shareInternalExpireDateDays();
    else
        return 0;
    return startOfDayUtcMsecs(QDate::currentDate().addDays(days));
}

// Creating and removing -----------------------------------------------------------------------

void ShareModel::createNewLinkShare()
{
    if (isEncryptedItem() && !isSecureFileDropSupportedFolder()) {
        qCWarning(lcShareModel) << "Attempt to create a link share for non-root encrypted folder or a file.";
        return;
    }
    if (!_manager)
        return;
    QString password;
    if (_accountState->account()->capabilities().sharePublicLinkAskOptionalPassword()) {
        password = generatePassword();
        // Without a password the link is still made; the server decides whether it needs one.
        if (password.isEmpty())
            qCWarning(lcShareModel) << "Could not generate a password for the new link";
    }
    if (isSecureFileDropSupportedFolder())
        _manager->createSecureFileDropLinkShare(_sharePath, {}, password);
    else
        _manager->createLinkShare(_sharePath, {}, password);
}

void ShareModel::createNewLinkShareWithPassword(const QString &password)
{
    if (_manager)
        _manager->createLinkShare(_sharePath, {}, password);
}

void ShareModel::createNewUserGroupShare(const ShareePtr &sharee)
{
    if (!sharee)
        return;
    qCInfo(lcShareModel) << "Creating new user/group share for sharee: " << sharee->format();
    if (sharee->type() == Sharee::Email && validCapabilities()
        && _accountState->account()->capabilities().shareEmailPasswordEnforced()) {
        Q_EMIT requestPasswordForEmailSharee(sharee);
        return;
    }
    if (!_manager)
        return;
    if (isSecureFileDropSupportedFolder()) {
        if (!_synchronizationFolder) {
            qCWarning(lcShareModel) << "Could not share an E2EE folder" << _localPath << "no responsible folder found";
            return;
        }
        _manager->createE2eeShareJob(_sharePath, sharee, Share::Permissions(_maxSharingPermissions), {});
        return;
    }
    _manager->createShare(_sharePath, Share::ShareType(sharee->type()), sharee->shareWith(),
        Share::Permissions(_maxSharingPermissions), {});
}

void ShareModel::createNewUserGroupShareFromQml(const QVariant &sharee)
{
    createNewUserGroupShare(sharee.value<ShareePtr>());
}

void ShareModel::createNewUserGroupShareWithPassword(const ShareePtr &sharee, const QString &password)
{
    if (!sharee || !_manager)
        return;
    _manager->createShare(_sharePath, Share::ShareType(sharee->type()), sharee->shareWith(),
        Share::Permissions(_maxSharingPermissions), password);
}

void ShareModel::createNewUserGroupShareWithPasswordFromQml(const QVariant &sharee, const QString &password)
{
    createNewUserGroupShareWithPassword(sharee.value<ShareePtr>(), password);
}

void ShareModel::deleteShare(const SharePtr &share)
{
    if (!share)
        return;
    if (isEncryptedItem() && Share::isUserGroupShareType(share->getShareType())) {
        slotDeleteE2EeShare(share);
        return;
    }
    share->deleteShare();
}

void ShareModel::deleteShareFromQml(const QVariant &share)
{
    deleteShare(shareFromVariant(share));
}

void ShareModel::slotDeleteE2EeShare(const SharePtr &share)
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    Folder *folder = account ? folderForSharePath(account, share->getPath()) : nullptr;
    if (!folder || !share->getShareWith()) {
        Q_EMIT serverError(404, tr("Could not find local folder for %1").arg(share->getPath()));
        return;
    }
    FolderUsersMetadataUpdate::Request request;
    request.account = account;
    request.journal = folder->journalDb();
    request.syncFolderRemotePath = folder->remotePath();
    request.operation = FolderUsersMetadataUpdate::Remove;
    request.path = share->getPath();
    request.folderUserId = share->getShareWith()->shareWith();
    auto update = FolderUsersMetadataUpdate::create(request, _manager.data());
    connect(update, &FolderUsersMetadataUpdate::finished, this, [this, share, update](int code, const QString &message) {
        update->deleteLater();
        if (code == 200) {
            share->deleteShare();
            return;
        }
        qCWarning(lcShareModel) << "Could not remove share from E2EE folder's metadata!";
        Q_EMIT serverError(code, message);
    });
    update->start(false);
}

QString ShareModel::generatePassword()
{
    static constexpr int Length = 24;
    static constexpr int Printable = 126 - 33 + 1;
    QString password;
    password.reserve(Length + 3);
    for (int i = 0; i < Length; ++i) {
        const int value = uniformBelow(Printable);
        if (value < 0)
            return {};
        password.append(QChar(33 + value));
    }
    // Each class that is missing gets one character at a random place. The special characters
    // need no step: every printable character outside the letters and digits counts as one, and
    // the digit step already guarantees the classes that matter to the servers' rules.
    static const QString classes[] = {
        QStringLiteral("0123456789"),
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
        QStringLiteral("abcdefghijklmnopqrstuvwxyz"),
    };
    for (const QString &characters : classes) {
        if (std::any_of(password.cbegin(), password.cend(), [&](QChar c) { return characters.contains(c); }))
            continue;
        const int position = uniformBelow(int(password.size()));
        const int index = uniformBelow(int(characters.size()));
        if (position < 0 || index < 0)
            return {};
        password.insert(position, characters.at(index));
    }
    return password;
}

void ShareModel::setRandomSource(RandomSource source)
{
    randomSource() = std::move(source);
}

// Editing -------------------------------------------------------------------------------------

void ShareModel::setSharePermissionChangeInProgress(const QString &shareId, bool isInProgress)
{
    if (isInProgress == _sharePermissionChangeInProgress)
        return;
    _sharePermissionChangeInProgress = isInProgress;
    _sharePermissionChangeShareId = isInProgress ? shareId : QString();
    emitRowChanged(shareId, { IsSharePermissionsChangeInProgress });
}

void ShareModel::setHideDownloadEnabledChangeInProgress(const QString &shareId, bool isInProgress)
{
    if (isInProgress == _hideDownloadEnabledChangeInProgress)
        return;
    _hideDownloadEnabledChangeInProgress = isInProgress;
    _hideDownloadChangeShareId = isInProgress ? shareId : QString();
    emitRowChanged(shareId, { IsHideDownloadEnabledChangeInProgress });
}

void ShareModel::toggleShareAllowEditing(const SharePtr &share, bool enable)
{
    if (!share || _sharePermissionChangeInProgress)
        return;
    Share::Permissions permissions = share->getPermissions();
    permissions.setFlag(SharePermissionUpdate, enable);
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(permissions);
}

void ShareModel::toggleShareAllowEditingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowEditing(shareFromVariant(share), enable);
}

void ShareModel::toggleShareAllowResharing(const SharePtr &share, bool enable)
{
    if (!share || _sharePermissionChangeInProgress)
        return;
    Share::Permissions permissions = share->getPermissions();
    permissions.setFlag(SharePermissionShare, enable);
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(permissions);
}

void ShareModel::toggleShareAllowResharingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowResharing(shareFromVariant(share), enable);
}

void ShareModel::changePermissionModeFromQml(const QVariant &shareVariant, SharePermissionsMode mode)
{
    const SharePtr share = shareFromVariant(shareVariant);
    if (!share || _sharePermissionChangeInProgress)
        return;
    const QModelIndex index = indexOfShare(share->getId());
    if (!index.isValid()) {
        qCWarning(lcShareModel) << "Can't change permission mode for:" << share->getId()
                                << ", invalid share index: " << index;
        return;
    }
    if (index.data(CurrentPermissionModeRole).value<SharePermissionsMode>() == mode)
        return;
    Share::Permissions permissions = SharePermissionRead;
    if (mode == SharePermissionsMode::ModeUploadAndEditing)
        permissions = SharePermissionRead | SharePermissionUpdate | SharePermissionCreate | SharePermissionDelete;
    else if (mode == SharePermissionsMode::ModeFileDropOnly)
        permissions = SharePermissionCreate;
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(permissions);
}

void ShareModel::toggleHideDownloadFromQml(const QVariant &shareVariant, bool enable)
{
    const auto link = shareFromVariant(shareVariant).objectCast<LinkShare>();
    if (!link || _hideDownloadEnabledChangeInProgress)
        return;
    setHideDownloadEnabledChangeInProgress(link->getId(), true);
    link->setHideDownload(enable);
}

void ShareModel::setSharePassword(const SharePtr &share, const QString &password)
{
    if (!share)
        return;
    _shareIdRecentlySetPasswords.insert(share->getId(), password);
    share->setPassword(password);
}

void ShareModel::setSharePasswordFromQml(const QVariant &share, const QString &password)
{
    setSharePassword(shareFromVariant(share), password);
}

void ShareModel::toggleSharePasswordProtect(const SharePtr &share, bool enable)
{
    if (!share)
        return;
    if (!enable) {
        share->setPassword({});
        return;
    }
    const QString password = generatePassword();
    if (password.isEmpty()) {
        // An empty password would switch protection off rather than on.
        Q_EMIT passwordSetError(share->getId(), 0, tr("Could not generate a password."));
        return;
    }
    setSharePassword(share, password);
}

void ShareModel::toggleSharePasswordProtectFromQml(const QVariant &share, bool enable)
{
    toggleSharePasswordProtect(shareFromVariant(share), enable);
}

namespace {
void setExpireDateOf(const SharePtr &share, const QDate &date)
{
    if (const auto link = share.objectCast<LinkShare>())
        link->setExpireDate(date);
    else if (const auto userGroup = share.objectCast<UserGroupShare>())
        userGroup->setExpireDate(date);
}
} // namespace

void ShareModel::toggleShareExpirationDate(const SharePtr &share, bool enable)
{
    if (!share)
        return;
    setExpireDateOf(share, enable ? QDate::currentDate().addDays(1) : QDate());
}

void ShareModel::toggleShareExpirationDateFromQml(const QVariant &share, bool enable)
{
    toggleShareExpirationDate(shareFromVariant(share), enable);
}

void ShareModel::setShareExpireDate(const SharePtr &share, qint64 milliseconds)
{
    if (!share)
        return;
    setExpireDateOf(share, QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).date());
}

void ShareModel::setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds)
{
    setShareExpireDate(shareFromVariant(share), milliseconds.toLongLong());
}

void ShareModel::setShareNote(const SharePtr &share, const QString &note)
{
    if (const auto link = share.objectCast<LinkShare>())
        link->setNote(note);
    else if (const auto userGroup = share.objectCast<UserGroupShare>())
        userGroup->setNote(note);
}

void ShareModel::setShareNoteFromQml(const QVariant &share, const QString &note)
{
    setShareNote(shareFromVariant(share), note);
}

void ShareModel::setLinkShareLabel(const QSharedPointer<LinkShare> &linkShare, const QString &label)
{
    if (linkShare)
        linkShare->setLabel(label);
}

void ShareModel::setLinkShareLabelFromQml(const QVariant &share, const QString &label)
{
    setLinkShareLabel(shareFromVariant(share).objectCast<LinkShare>(), label);
}

void ShareModel::slotSharePermissionsSet(const QString &shareId)
{
    emitRowChanged(shareId, { EditingAllowedRole, CurrentPermissionModeRole });
    if (indexOfShare(shareId).isValid())
        setSharePermissionChangeInProgress(shareId, false);
}

void ShareModel::slotSharePasswordSet(const QString &shareId)
{
    emitRowChanged(shareId, { PasswordProtectEnabledRole, PasswordRole });
}

void ShareModel::slotShareNoteSet(const QString &shareId)
{
    emitRowChanged(shareId, { NoteEnabledRole, NoteRole });
}

void ShareModel::slotHideDownloadSet(const QString &shareId)
{
    emitRowChanged(shareId, { HideDownloadEnabledRole });
    if (indexOfShare(shareId).isValid())
        setHideDownloadEnabledChangeInProgress(shareId, false);
}

void ShareModel::slotShareNameSet(const QString &shareId)
{
    emitRowChanged(shareId, { LinkShareNameRole });
}

void ShareModel::slotShareLabelSet(const QString &shareId)
{
    emitRowChanged(shareId, { Qt::DisplayRole, LinkShareLabelRole });
}

void ShareModel::slotShareExpireDateSet(const QString &shareId)
{
    emitRowChanged(shareId, { ExpireDateEnabledRole, ExpireDateRole });
}

} // namespace TLN
