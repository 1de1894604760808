#pragma once

#include "httpexchange.h"

#include <QDate>
#include <QJsonObject>
#include <QMutex>

#include <optional>

namespace TLN::TestServer {

/// The sharing API: a share store behind "apps/files_sharing/api/v1/shares", the recipient
/// search at ".../sharees" and the activity filter of one item, plus what the WebDAV handler
/// reports about shares and tags. Share passwords are kept only as salted hashes.
class ShareHandler
{
public:
    ShareHandler(ServerModel &model, ServerSettings &settings);

    /// Answers the sharing, sharee and activity requests; nullopt for other paths.
    std::optional<Reply> handle(const Request &request);

    /// Groups, teams, rooms, the lookup directory, incoming shares, tags, activities and the
    /// lowest file id, from one document (the server's --seed file has the same form).
    bool seed(const QJsonObject &document, QString *error);

    /// What the user may grant on the path: 31, without resharing when the node lacks "R",
    /// masked by an incoming share that holds it; nullopt when the path is unknown.
    std::optional<int> sharePermissions(const QString &user, const QString &path) const;
    /// The share types of the stored shares of the user's item (as owner of the file or the share).
    QList<int> shareTypes(const QString &user, const QString &path) const;
    QStringList tags(const QString &user, const QString &path) const;
    /// System tags: "name" plus the attributes to write.
    QList<QJsonObject> systemTags(const QString &user, const QString &path) const;

    /// The stored share records, as the owner sees them (for tests).
    QList<QJsonObject> shares() const;
    /// Whether the stored password of a share matches.
    bool checkSharePassword(const QString &id, const QString &password) const;

private:
    struct StoredShare
    {
        QString id;
        int type = 0;
        QString owner; ///< uid_owner, who made the share
        QString fileOwner; ///< uid_file_owner
        QString ownerPath; ///< the item in the file owner's tree, with a leading "/"
        QString shareWith;
        QString shareWithDisplayName;
        QString target; ///< where the recipient sees it (incoming shares), with a leading "/"
        int permissions = 0;
        QByteArray passwordSalt;
        QByteArray passwordHash;
        QDate expiration;
        QString note;
        QString label;
        QString name;
        QString token;
        bool hideDownload = false;
        bool isFolder = false;
    };
    struct Item
    {
        QString fileOwner;
        QString ownerPath;
        int cap = 31; ///< permissions of the incoming share that holds the item
        bool viaIncoming = false;
        bool isFolder = false;
    };
    struct Named
    {
        QString id;
        QString displayName;
        QStringList members;
    };

    Reply shareRequest(const Request &request, const QString &tail);
    Reply list(const Request &request);
    Reply create(const Request &request);
    Reply update(const Request &request, const QString &id);
    Reply remove(const Request &request, const QString &id);
    Reply sharees(const Request &request);
    Reply activities(const Request &request);

    /// The user's path resolved to the file owner's item; nullopt when it does not exist.
    std::optional<Item> resolve(const QString &user, const QString &path) const;
    /// The path the user sees for the stored share's item.
    QString pathFor(const QString &user, const StoredShare &share) const;
    QJsonObject record(const Request &request, const StoredShare &share, const QString &viewer) const;
    bool isRecipient(const QString &user, const StoredShare &share) const;
    /// Null when the value may be stored; else the OCS error reply.
    std::optional<Reply> checkPassword(const Request &request, const StoredShare &share, const QString &password) const;
    std::optional<Reply> checkExpiry(const Request &request, const StoredShare &share, const QString &value, QDate *date) const;
    QJsonObject sharingCapabilities() const;
    void setPassword(StoredShare &share, const QString &password);

    ServerModel &_model;
    ServerSettings &_settings;
    mutable QMutex _mutex;
    QList<StoredShare> _shares;
    qint64 _nextId = 1;
    QList<Named> _groups;
    QList<Named> _teams;
    QList<Named> _rooms;
    QList<Named> _lookup;
    QHash<QString, QStringList> _tags; ///< "user\npath"
    QHash<QString, QList<QJsonObject>> _systemTags;
    QHash<qint64, QList<QJsonObject>> _activities;
};

} // namespace TLN::TestServer
