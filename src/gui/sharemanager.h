#pragma once

#include "accountfwd.h"
#include "sharee.h"

#include <QDate>
#include <QFlags>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QSharedPointer>
#include <QUrl>
#include <QVariant>

namespace TLN {

class Folder;
class OcsShareJob;

/// What the recipient of a share may do; the server's permission bits.
enum SharePermission {
    SharePermissionRead = 1,
    SharePermissionUpdate = 2,
    SharePermissionCreate = 4,
    SharePermissionDelete = 8,
    SharePermissionShare = 16,
};
Q_DECLARE_FLAGS(SharePermissions, SharePermission)
Q_DECLARE_OPERATORS_FOR_FLAGS(SharePermissions)

/// The program's copy of one share of an item on the server. A change goes to the server first
/// and is stored when the server confirms it; a refused change leaves the object as it was.
class Share : public QObject
{
    Q_OBJECT
    Q_PROPERTY(AccountPtr account READ getAccount CONSTANT)
    Q_PROPERTY(QString id READ getId CONSTANT)
    Q_PROPERTY(QString uidOwner READ getUidOwner CONSTANT)
    Q_PROPERTY(QString ownerDisplayName READ getOwnerDisplayName CONSTANT)
    Q_PROPERTY(QString path READ getPath CONSTANT)
    Q_PROPERTY(ShareType shareType READ getShareType CONSTANT)
    Q_PROPERTY(bool isPasswordSet READ isPasswordSet NOTIFY passwordSet)
    Q_PROPERTY(Permissions permissions READ getPermissions WRITE setPermissions NOTIFY permissionsSet)
    Q_PROPERTY(ShareePtr shareWith READ getShareWith CONSTANT)

public:
    // The server's share types; the negative values are the client's pseudo-shares.
    enum ShareType {
        TypeSecureFileDropPlaceholderLink = -3,
        TypeInternalLink = -2,
        TypePlaceholderLink = -1,
        TypeUser = 0,
        TypeGroup = 1,
        TypeLink = 3,
        TypeEmail = 4,
        TypeRemote = 6,
        TypeCircle = 7,
        TypeRoom = 10,
    };
    Q_ENUM(ShareType)
    using Permissions = SharePermissions;

    Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
        const QString &ownerDisplayName, const QString &path, ShareType shareType, bool isPasswordSet = false,
        Permissions permissions = {}, ShareePtr shareWith = {});

    [[nodiscard]] AccountPtr getAccount() const { return _account; }
    [[nodiscard]] QString getId() const { return _id; }
    [[nodiscard]] QString getPath() const { return _path; }
    [[nodiscard]] QString getUidOwner() const { return _uidOwner; }
    [[nodiscard]] QString getUidFileOwner() const { return _uidFileOwner; }
    [[nodiscard]] QString getOwnerDisplayName() const { return _ownerDisplayName; }
    [[nodiscard]] ShareType getShareType() const { return _shareType; }
    [[nodiscard]] ShareePtr getShareWith() const { return _shareWith; }
    [[nodiscard]] Permissions getPermissions() const { return _permissions; }
    [[nodiscard]] bool isPasswordSet() const { return _isPasswordSet; }

    /// Shares with a user, group, e-mail address, federated user or room.
    static bool isUserGroupShareType(int type);

public Q_SLOTS:
    void deleteShare();
    void setPermissions(TLN::Share::Permissions permissions);
    void setPassword(const QString &password);

Q_SIGNALS:
    void permissionsSet();
    void shareDeleted();
    void serverError(int code, const QString &message);
    void passwordSet();
    void hideDownloadSet();
    void passwordSetError(int statusCode, const QString &message);

protected Q_SLOTS:
    void slotOcsError(int statusCode, const QString &message);

private Q_SLOTS:
    void slotDeleted();
    void slotPermissionsSet(const QJsonDocument &, const QVariant &value);
    void slotPasswordSet(const QJsonDocument &, const QVariant &value);
    void slotSetPasswordError(int statusCode, const QString &message);

protected:
    /// A job for this share whose failure reaches slotOcsError.
    OcsShareJob *newJob();
    /// The expiry date after a confirmed change: the reply's when it names one, else the one sent.
    static QDate confirmedExpireDate(const QJsonDocument &reply, const QVariant &sent);

    AccountPtr _account;
    QString _id;
    QString _uidOwner;
    QString _uidFileOwner;
    QString _ownerDisplayName;
    QString _path;
    ShareType _shareType;
    bool _isPasswordSet;
    Permissions _permissions;
    ShareePtr _shareWith;
};

/// A public link.
class LinkShare : public Share
{
    Q_OBJECT
    Q_PROPERTY(QUrl link READ getLink CONSTANT)
    Q_PROPERTY(QUrl directDownloadLink READ getDirectDownloadLink CONSTANT)
    Q_PROPERTY(bool publicCanUpload READ getPublicCanUpload CONSTANT)
    Q_PROPERTY(bool publicCanReadDirectory READ getPublicCanReadDirectory CONSTANT)
    Q_PROPERTY(QString name READ getName WRITE setName NOTIFY nameSet)
    Q_PROPERTY(QString note READ getNote WRITE setNote NOTIFY noteSet)
    Q_PROPERTY(QString label READ getLabel WRITE setLabel NOTIFY labelSet)
    Q_PROPERTY(bool hideDownload READ getHideDownload WRITE setHideDownload NOTIFY hideDownloadSet)
    Q_PROPERTY(QDate expireDate READ getExpireDate WRITE setExpireDate NOTIFY expireDateSet)
    Q_PROPERTY(QString token READ getToken CONSTANT)

public:
    LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
        const QString &ownerDisplayName, const QString &path, bool isPasswordSet, Permissions permissions,
        const QString &name, const QString &token, const QString &note, const QDate &expireDate, const QUrl &url,
        const QString &label, bool hideDownload);

    [[nodiscard]] QUrl getLink() const { return _url; }
    [[nodiscard]] QUrl getDirectDownloadLink() const;
    [[nodiscard]] bool getPublicCanUpload() const { return _permissions.testFlag(SharePermissionCreate); }
    [[nodiscard]] bool getPublicCanReadDirectory() const { return _permissions.testFlag(SharePermissionRead); }
    [[nodiscard]] QString getName() const { return _name; }
    [[nodiscard]] QString getNote() const { return _note; }
    [[nodiscard]] QString getLabel() const { return _label; }
    [[nodiscard]] bool getHideDownload() const { return _hideDownload; }
    [[nodiscard]] QDate getExpireDate() const { return _expireDate; }
    [[nodiscard]] QString getToken() const { return _token; }

public Q_SLOTS:
    void setName(const QString &name);
    void setNote(const QString &note);
    void setLabel(const QString &label);
    void setHideDownload(bool hideDownload);
    void setExpireDate(const QDate &expireDate);

Q_SIGNALS:
    void expireDateSet();
    void noteSet();
    void nameSet();
    void labelSet();

private Q_SLOTS:
    void slotNameSet(const QJsonDocument &, const QVariant &value);
    void slotNoteSet(const QJsonDocument &, const QVariant &value);
    void slotLabelSet(const QJsonDocument &, const QVariant &value);
    void slotHideDownloadSet(const QJsonDocument &, const QVariant &value);
    void slotExpireDateSet(const QJsonDocument &reply, const QVariant &value);

private:
    using Receiver = void (LinkShare::*)(const QJsonDocument &, const QVariant &);
    OcsShareJob *createShareJob(Receiver receiver);

    QString _name;
    QString _token;
    QString _note;
    QDate _expireDate;
    QUrl _url;
    QString _label;
    bool _hideDownload;
};

/// A share with a user, group, e-mail address, federated user or room.
class UserGroupShare : public Share
{
    Q_OBJECT
    Q_PROPERTY(QString note READ getNote WRITE setNote NOTIFY noteSet)
    Q_PROPERTY(QDate expireDate READ getExpireDate WRITE setExpireDate NOTIFY expireDateSet)

public:
    UserGroupShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
        const QString &ownerDisplayName, const QString &path, ShareType shareType, bool isPasswordSet,
        Permissions permissions, ShareePtr shareWith, const QDate &expireDate, const QString &note);

    [[nodiscard]] QString getNote() const { return _note; }
    [[nodiscard]] QDate getExpireDate() const { return _expireDate; }

public Q_SLOTS:
    void setNote(const QString &note);
    void setExpireDate(const QDate &date);

Q_SIGNALS:
    void noteSet();
    void noteSetError();
    void expireDateSet();

private Q_SLOTS:
    void slotNoteSet(const QJsonDocument &, const QVariant &value);
    void slotExpireDateSet(const QJsonDocument &reply, const QVariant &value);

private:
    QString _note;
    QDate _expireDate;
};

using SharePtr = QSharedPointer<Share>;

/// The item's path inside the sync folder: the local path without the folder's clean path and
/// the "/" after it (a drive-root folder's clean path has none); empty outside the folder.
QString folderRelativePath(const Folder &folder, const QString &localPath);

/// Whether the share path lies in the remote path, compared by whole segments.
bool remotePathHolds(const QString &remotePath, const QString &sharePath);

/// The account's sync folder whose remote path holds the share path; of several, the last one in
/// the folder manager's order. Null without a folder manager or a match.
Folder *folderForSharePath(const AccountPtr &account, const QString &sharePath);

/// After a share of the path was created or deleted: every sync folder of the account that holds
/// the path lists it from the server again on its next run, which it asks for soon.
void updateFolder(const AccountPtr &account, QStringView path);

/// The sharing service of one account: lists, parses and creates shares and reports each
/// outcome through one signal. It keeps no list of its own.
class ShareManager : public QObject
{
    Q_OBJECT
public:
    explicit ShareManager(AccountPtr account, QObject *parent = nullptr);

    void fetchShares(const QString &path);
    void fetchSharedWithMe(const QString &path);
    void createLinkShare(const QString &path, const QString &name, const QString &password);
    void createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password);
    void createShare(const QString &path, Share::ShareType shareType, const QString &shareWith,
        Share::Permissions permissions, const QString &password = {});
    /// For an item in an end-to-end encrypted folder: the recipient joins the folder's metadata
    /// first, then the share is created.
    void createE2eeShareJob(
        const QString &path, const ShareePtr &sharee, Share::Permissions permissions, const QString &password);

    [[nodiscard]] QList<SharePtr> parseShares(const QJsonDocument &reply) const;
    [[nodiscard]] QSharedPointer<LinkShare> parseLinkShare(const QJsonObject &data) const;
    [[nodiscard]] SharePtr parseShare(const QJsonObject &data) const;
    [[nodiscard]] QSharedPointer<UserGroupShare> parseUserGroupShare(const QJsonObject &data) const;

Q_SIGNALS:
    void shareCreated(const TLN::SharePtr &share);
    void linkShareCreated(const QSharedPointer<TLN::LinkShare> &share);
    void sharesFetched(const QList<TLN::SharePtr> &shares);
    void sharedWithMeFetched(const QList<TLN::SharePtr> &shares);
    void serverError(int code, const QString &message);
    void linkShareRequiresPassword(const QString &message);

private Q_SLOTS:
    void slotSharesFetched(const QJsonDocument &reply);
    void slotSharedWithMeFetched(const QJsonDocument &reply);
    void slotLinkShareCreated(const QJsonDocument &reply);
    void slotShareCreated(const QJsonDocument &reply);
    void slotOcsError(int statusCode, const QString &message);
    void slotCreateE2eeShareJobFinised(int statusCode, const QString &message);

private:
    OcsShareJob *newJob();
    /// A listing reply that is an OCS document with an array of records (or a 404 without any).
    static bool isListing(const QJsonDocument &reply);

    AccountPtr _account;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::SharePtr)
Q_DECLARE_METATYPE(QSharedPointer<TLN::LinkShare>)
