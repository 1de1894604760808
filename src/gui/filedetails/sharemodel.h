/*
 * Declares a list model that turns one account and one local path into rows of share objects for a
 * QML view. Setting the account state and the path chooses the item; the view then reads general
 * state through the properties and each share through the roles. Changes run the other way: the
 * view passes a share back to a slot, the slot returns nothing, and success or failure is told by
 * signals. Rows are found again by share id, not by position, because an answer can arrive after
 * other rows have come or gone.
 */
#pragma once

#include "accountstate.h"
#include "folder.h"
#include "sharemanager.h"

#include <QAbstractListModel>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QSet>

#include <functional>

namespace TLN {

/// The shares of one synced item as a list for the sharing view: the server's shares of the item
/// plus up to three pseudo-shares (a row that offers a new public link, one that offers a secure
/// file drop link in an encrypted top-level folder, and the item's internal link). Every change
/// goes through the share objects to the server; rows change when the server confirms.
class ShareModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)
    Q_PROPERTY(bool accountConnected READ accountConnected NOTIFY accountConnectedChanged)
    Q_PROPERTY(bool sharingEnabled READ sharingEnabled NOTIFY sharingEnabledChanged)
    Q_PROPERTY(bool publicLinkSharesEnabled READ publicLinkSharesEnabled NOTIFY publicLinkSharesEnabledChanged)
    Q_PROPERTY(bool userGroupSharingEnabled READ userGroupSharingEnabled NOTIFY userGroupSharingEnabledChanged)
    Q_PROPERTY(bool canShare READ canShare NOTIFY sharePermissionsChanged)
    Q_PROPERTY(bool isShareDisabledEncryptedFolder READ isShareDisabledEncryptedFolder NOTIFY
            isShareDisabledEncryptedFolderChanged)
    Q_PROPERTY(bool fetchOngoing READ fetchOngoing NOTIFY fetchOngoingChanged)
    Q_PROPERTY(bool hasInitialShareFetchCompleted READ hasInitialShareFetchCompleted NOTIFY
            hasInitialShareFetchCompletedChanged)
    Q_PROPERTY(bool serverAllowsResharing READ serverAllowsResharing NOTIFY serverAllowsResharingChanged)
    Q_PROPERTY(QVariantList sharees READ sharees NOTIFY shareesChanged)
    Q_PROPERTY(bool displayShareOwner READ displayShareOwner NOTIFY displayShareOwnerChanged)
    Q_PROPERTY(QString shareOwnerDisplayName READ shareOwnerDisplayName NOTIFY shareOwnerDisplayNameChanged)
    Q_PROPERTY(QString shareOwnerAvatar READ shareOwnerAvatar NOTIFY shareOwnerAvatarChanged)
    Q_PROPERTY(bool sharedWithMeExpires READ sharedWithMeExpires NOTIFY sharedWithMeExpiresChanged)
    Q_PROPERTY(QString sharedWithMeRemainingTimeString READ sharedWithMeRemainingTimeString NOTIFY
            sharedWithMeRemainingTimeStringChanged)

public:
    // The values start one above Qt::UserRole, so they do not collide with Qt's own roles such as
    // Qt::DisplayRole. The numbers follow from the position in the list: ShareRole is Qt::UserRole
    // + 1 and ShareTypeRole is Qt::UserRole + 2. A role inserted in the middle shifts all that
    // follow, which is harmless only to code that uses the names.
    enum Roles {
        // SortedShareModel reads this role and unwraps it as a SharePtr to compare two rows, so
        // the value has to stay a SharePtr for the sorting to work.
        ShareRole = Qt::UserRole + 1,
        ShareTypeRole,
        ShareIdRole,
        IconUrlRole,
        AvatarUrlRole,
        LinkRole,
        LinkShareNameRole,
        LinkShareLabelRole,
        NoteEnabledRole,
        NoteRole,
        ExpireDateEnabledRole,
        ExpireDateEnforcedRole,
        ExpireDateRole,
        EnforcedMaximumExpireDateRole,
        PasswordProtectEnabledRole,
        PasswordRole,
        PasswordEnforcedRole,
        EditingAllowedRole,
        CurrentPermissionModeRole,
        SharedItemTypeRole,
        IsSharePermissionsChangeInProgress,
        HideDownloadEnabledRole,
        IsHideDownloadEnabledChangeInProgress,
        ResharingAllowedRole,
    };
    Q_ENUM(Roles)

    enum ShareType {
        // Each value is taken from the enum in Share, so the two cannot drift apart and a
        // Share::ShareType converts by a plain cast. The copy is needed because Q_ENUM registers
        // only an enum declared in the class itself.
        ShareTypeUser = Share::TypeUser,
        ShareTypeGroup = Share::TypeGroup,
        ShareTypeLink = Share::TypeLink,
        ShareTypeEmail = Share::TypeEmail,
        ShareTypeRemote = Share::TypeRemote,
        ShareTypeCircle = Share::TypeCircle,
        ShareTypeRoom = Share::TypeRoom,
        // SortedShareModel puts this kind first and the internal link last. The secure file drop
        // placeholder has no rule of its own there: it comes after the links and is otherwise
        // ordered by its number.
        ShareTypePlaceholderLink = Share::TypePlaceholderLink,
        ShareTypeInternalLink = Share::TypeInternalLink,
        ShareTypeSecureFileDropPlaceholderLink = Share::TypeSecureFileDropPlaceholderLink,
    };
    Q_ENUM(ShareType)

    enum class SharedItemType {
        // The explicit -1 makes the next value 0, so the real kinds count from SharedItemTypeFile
        // as 0 to SharedItemTypeEncryptedTopLevelFolder as 4. The model starts with this value
        // until the kind of item is known.
        SharedItemTypeUndefined = -1,
        SharedItemTypeFile,
        SharedItemTypeFolder,
        SharedItemTypeEncryptedFile,
        SharedItemTypeEncryptedFolder,
        SharedItemTypeEncryptedTopLevelFolder,
    };
    Q_ENUM(SharedItemType)

    enum class SharePermissionsMode {
        ModeViewOnly,
        ModeUploadAndEditing,
        ModeFileDropOnly,
    };
    Q_ENUM(SharePermissionsMode)

    /// Fills the buffer with random bytes; false when it could not.
    using RandomSource = std::function<bool(unsigned char *buffer, int size)>;

    explicit ShareModel(QObject *parent = nullptr);

    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // Returns null once the account state has been destroyed, as the member is a QPointer and does
    // not keep the object alive. Callers have to check the result.
    [[nodiscard]] AccountState *accountState() const { return _accountState; }
    [[nodiscard]] QString localPath() const { return _localPath; }
    [[nodiscard]] bool accountConnected() const;
    [[nodiscard]] bool sharingEnabled() const;
    [[nodiscard]] bool publicLinkSharesEnabled() const;
    [[nodiscard]] bool userGroupSharingEnabled() const;
    [[nodiscard]] bool canShare() const;
    // The getters with a body in this class return stored state. Code that changes one of those
    // members has to emit the matching signal as well, or the view keeps the old value.
    [[nodiscard]] bool isShareDisabledEncryptedFolder() const { return _isShareDisabledEncryptedFolder; }
    [[nodiscard]] bool fetchOngoing() const { return _fetchOngoing; }
    [[nodiscard]] bool hasInitialShareFetchCompleted() const { return _hasInitialShareFetchCompleted; }
    [[nodiscard]] bool serverAllowsResharing() const;
    [[nodiscard]] QVariantList sharees() const;
    [[nodiscard]] bool displayShareOwner() const { return _displayShareOwner; }
    [[nodiscard]] QString shareOwnerDisplayName() const { return _shareOwnerDisplayName; }
    [[nodiscard]] QString shareOwnerAvatar() const { return _shareOwnerAvatar; }
    [[nodiscard]] bool sharedWithMeExpires() const { return _sharedWithMeExpires; }
    [[nodiscard]] QString sharedWithMeRemainingTimeString() const { return _sharedWithMeRemainingTimeString; }
    /// The item's path on the server, as the share requests name it.
    [[nodiscard]] QString sharePath() const { return _sharePath; }

    /// A new password of 24 to 27 printable ASCII characters with a digit, a capital and a small
    /// letter, every draw from the random source; empty when the source fails.
    Q_INVOKABLE static QString generatePassword();
    /// Replaces the random source (OpenSSL's by default); an empty source restores it.
    static void setRandomSource(RandomSource source);

Q_SIGNALS:
    // The signals down to sharedWithMeRemainingTimeStringChanged are the NOTIFY signals of the
    // properties. A QML binding is evaluated again only when its signal fires. Note that canShare
    // is announced by sharePermissionsChanged, not by a signal of its own name.
    void accountStateChanged();
    void localPathChanged();
    void accountConnectedChanged();
    void sharingEnabledChanged();
    void publicLinkSharesEnabledChanged();
    void userGroupSharingEnabledChanged();
    void sharePermissionsChanged();
    void isShareDisabledEncryptedFolderChanged();
    void fetchOngoingChanged();
    void hasInitialShareFetchCompletedChanged();
    void serverAllowsResharingChanged();
    void shareesChanged();
    void displayShareOwnerChanged();
    void shareOwnerDisplayNameChanged();
    void shareOwnerAvatarChanged();
    void sharedWithMeExpiresChanged();
    void sharedWithMeRemainingTimeStringChanged();

    void internalLinkReady();
    void serverError(int code, const QString &message);
    // Carries the id of the share, unlike serverError, so that the receiver can tie the message to
    // one row.
    void passwordSetError(const QString &shareId, int code, const QString &message);
    void requestPasswordForLinkShare();
    // Hands the recipient out because createNewUserGroupShareWithPassword needs it back together
    // with the password; the link variant has no recipient and so carries nothing.
    void requestPasswordForEmailSharee(const TLN::ShareePtr &sharee);
    void sharesChanged();

public Q_SLOTS:
    // Parameter types are written with their namespace, TLN::AccountState and not AccountState,
    // because moc records the names as text and both string-based connections and the meta-type
    // lookup compare that text.
    void setAccountState(TLN::AccountState *accountState);
    void setLocalPath(const QString &localPath);

    void createNewLinkShare();
    void createNewLinkShareWithPassword(const QString &password);
    void createNewUserGroupShare(const TLN::ShareePtr &sharee);
    // Slots ending in FromQml take the share or the recipient as a QVariant, the form in which QML
    // holds a shared pointer it got from a model. Most sit beside a typed slot for C++ callers;
    // toggleHideDownloadFromQml and changePermissionModeFromQml have none.
    void createNewUserGroupShareFromQml(const QVariant &sharee);
    void createNewUserGroupShareWithPassword(const TLN::ShareePtr &sharee, const QString &password);
    void createNewUserGroupShareWithPasswordFromQml(const QVariant &sharee, const QString &password);
    void deleteShare(const TLN::SharePtr &share);
    void deleteShareFromQml(const QVariant &share);

    void toggleHideDownloadFromQml(const QVariant &share, bool enable);
    void toggleShareAllowEditing(const TLN::SharePtr &share, bool enable);
    void toggleShareAllowEditingFromQml(const QVariant &share, bool enable);
    void toggleShareAllowResharing(const TLN::SharePtr &share, bool enable);
    void toggleShareAllowResharingFromQml(const QVariant &share, bool enable);
    void toggleSharePasswordProtect(const TLN::SharePtr &share, bool enable);
    void toggleSharePasswordProtectFromQml(const QVariant &share, bool enable);
    void toggleShareExpirationDate(const TLN::SharePtr &share, bool enable);
    void toggleShareExpirationDateFromQml(const QVariant &share, bool enable);
    void changePermissionModeFromQml(const QVariant &share, TLN::ShareModel::SharePermissionsMode mode);
    void setLinkShareLabel(const QSharedPointer<TLN::LinkShare> &linkShare, const QString &label);
    void setLinkShareLabelFromQml(const QVariant &share, const QString &label);
    // The time needs 64 bits: an int of milliseconds ends at 2147483647, which is less than 25
    // days. The QML variant takes this number as a QVariant too, since a JavaScript number is a
    // double.
    void setShareExpireDate(const TLN::SharePtr &share, qint64 milliseconds);
    void setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds);
    void setSharePassword(const TLN::SharePtr &share, const QString &password);
    void setSharePasswordFromQml(const QVariant &share, const QString &password);
    void setShareNote(const TLN::SharePtr &share, const QString &note);
    void setShareNoteFromQml(const QVariant &share, const QString &note);

private Q_SLOTS:
    void resetData();
    void updateData();
    void initShareManager();
    void handleLinkShare();
    void handlePlaceholderLinkShare();
    void setupInternalLinkShare();
    void slotPropfindReceived(const QVariantMap &result);
    void slotAddShare(const TLN::SharePtr &share);
    void slotRemoveShareWithId(const QString &shareId);
    void slotSharesFetched(const QList<TLN::SharePtr> &shares);
    void slotSharedWithMeFetched(const QList<TLN::SharePtr> &shares);
    void slotDeleteE2EeShare(const TLN::SharePtr &share);

    // The id goes along with the flag because the flag itself is one for the whole model; the id
    // tells which row the running change belongs to.
    void setSharePermissionChangeInProgress(const QString &shareId, bool isInProgress);
    void setHideDownloadEnabledChangeInProgress(const QString &shareId, bool isInProgress);
    void slotSharePermissionsSet(const QString &shareId);
    void slotSharePasswordSet(const QString &shareId);
    void slotShareNoteSet(const QString &shareId);
    void slotHideDownloadSet(const QString &shareId);
    void slotShareNameSet(const QString &shareId);
    void slotShareLabelSet(const QString &shareId);
    void slotShareExpireDateSet(const QString &shareId);

private:
    [[nodiscard]] QString displayStringForShare(const SharePtr &share, bool displayDistinct) const;
    [[nodiscard]] QString iconUrlForShare(const SharePtr &share) const;
    [[nodiscard]] QString avatarUrlForShare(const SharePtr &share) const;
    [[nodiscard]] bool expireDateEnforcedForShare(const SharePtr &share) const;
    [[nodiscard]] qint64 enforcedMaxExpireDateForShare(const SharePtr &share) const;
    [[nodiscard]] bool validCapabilities() const;
    [[nodiscard]] bool isSecureFileDropSupportedFolder() const;
    [[nodiscard]] bool isEncryptedItem() const;
    [[nodiscard]] bool hasRowOfType(Share::ShareType type) const;
    [[nodiscard]] SharePtr makePseudoShare(const QString &id, Share::ShareType type) const;
    [[nodiscard]] QModelIndex indexOfShare(const QString &shareId) const;
    void emitRowChanged(const QString &shareId, const QList<int> &roles);
    void connectShare(const SharePtr &share);
    /// Marks the rows whose recipients show the same text, so that they show their ids as well.
    void rebuildDuplicateDisplayNames();

    // Neither the account state nor the synchronization folder is owned here. Both are QPointers
    // that turn null when the object is deleted, so each use needs a null check.
    QPointer<AccountState> _accountState;
    QString _localPath;
    QPointer<Folder> _synchronizationFolder;
    QString _sharePath;
    int _maxSharingPermissions = 0;
    QByteArray _numericFileId;
    QString _privateLinkUrl;
    SharedItemType _sharedItemType = SharedItemType::SharedItemTypeUndefined;
    bool _isShareDisabledEncryptedFolder = false;
    bool _fetchOngoing = false;
    bool _hasInitialShareFetchCompleted = false;
    // One flag serves all rows, so it can describe one running permission change at a time. The
    // same holds for the flag about hidden downloads below.
    bool _sharePermissionChangeInProgress = false;
    bool _hideDownloadEnabledChangeInProgress = false;
    /// The shares whose change set the flags, so that their failure can clear them.
    QString _sharePermissionChangeShareId;
    QString _hideDownloadChangeShareId;
    SharePtr _placeholderLinkShare;
    SharePtr _internalLinkShare;
    SharePtr _secureFileDropPlaceholderLinkShare;
    QSharedPointer<ShareManager> _manager;
    QList<SharePtr> _shares;
    // Persistent indexes follow their rows when rows are inserted or removed, which a stored row
    // number would not. A model reset makes all of them invalid, so this hash has to be filled
    // again after one.
    QHash<QString, QPersistentModelIndex> _shareIdIndexHash;
    QHash<QString, QString> _shareIdRecentlySetPasswords;
    QList<ShareePtr> _sharees;
    // Holds share ids and not the names themselves, so a row can be looked up directly. It depends
    // on all rows together: adding or removing one share can change whether another one is a
    // duplicate.
    QSet<QString> _duplicateDisplayNameShareIds;
    bool _displayShareOwner = false;
    QString _shareOwnerDisplayName;
    QString _shareOwnerAvatar;
    bool _sharedWithMeExpires = false;
    QString _sharedWithMeRemainingTimeString;
};

} // namespace TLN
