#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>
#include <QColor>
#include <QFlags>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

class QMimeType;

namespace TLN {

enum class PushNotificationType { Files = 1, Activities = 2, Notifications = 4 };
Q_DECLARE_FLAGS(PushNotificationTypes, PushNotificationType)
Q_DECLARE_OPERATORS_FOR_FLAGS(PushNotificationTypes)

class DirectEditor;

/// What the server announced in its capabilities: one getter per question, each reading the
/// map anew. A value type; copies share the map and the direct-editor list.
class TLN_SYNC_EXPORT Capabilities
{
public:
    Capabilities(const QVariantMap &capabilities);
    Capabilities(const Capabilities &) = default;
    Capabilities(Capabilities &&other) noexcept;
    Capabilities &operator=(const Capabilities &) = default;
    Capabilities &operator=(Capabilities &&other) noexcept;
    ~Capabilities() = default;

    /// The "capabilities" object of the server's OCS capabilities reply; empty when it has none.
    static QJsonObject fromOcsReply(const QJsonDocument &reply);
    /// The server's version text as its capabilities give it ("core"/"status"/"version").
    static QString serverVersionOf(const QJsonObject &capabilities);

    bool isValid() const;

    PushNotificationTypes availablePushNotifications() const;
    QStringList blacklistedFiles() const;
    bool bulkUpload() const;
    bool chunkingNg() const;
    bool chunkingParallelUploadDisabled() const;
    bool clientSideEncryptionAvailable() const;
    double clientSideEncryptionVersion() const;
    bool cvAssistantEnabled() const;
    QString desktopEnterpriseChannel() const;
    bool filesLockAvailable() const;
    bool filesLockTypeAvailable() const;
    QStringList forbiddenFilenameBasenames() const;
    QStringList forbiddenFilenameCharacters() const;
    QStringList forbiddenFilenameExtensions() const;
    QStringList forbiddenFilenames() const;
    bool groupFoldersAvailable() const;
    bool hasActivities() const;
    QList<int> httpErrorCodesThatResetFailingChunkedUploads() const;
    QString invalidFilenameRegex() const;
    bool isClientStatusReportingEnabled() const;
    qint64 maxChunkSize() const;
    int maxConcurrentChunkUploads() const;
    bool notificationsAvailable() const;
    QByteArray preferredUploadChecksumType() const;
    bool privateLinkPropertyAvailable() const;
    QUrl pushNotificationsWebSocketUrl() const;
    /// The theming colours; invalid when the server names none.
    QColor serverColor() const;
    bool serverHasValidSubscription() const;
    QColor serverTextColor() const;
    bool shareAPI() const;
    int shareDefaultPermissions() const;
    bool shareEmailPasswordEnabled() const;
    bool shareEmailPasswordEnforced() const;
    bool shareInternalEnforceExpireDate() const;
    int shareInternalExpireDateDays() const;
    bool sharePublicLink() const;
    bool sharePublicLinkAllowUpload() const;
    bool sharePublicLinkAskOptionalPassword() const;
    bool sharePublicLinkEnforceExpireDate() const;
    bool sharePublicLinkEnforcePassword() const;
    int sharePublicLinkExpireDateDays() const;
    bool sharePublicLinkMultiple() const;
    bool sharePublicLinkSupportsUploadOnly() const;
    bool shareRemoteEnforceExpireDate() const;
    int shareRemoteExpireDateDays() const;
    bool shareResharing() const;
    QList<QByteArray> supportedChecksumTypes() const;
    QByteArray uploadChecksumType() const;
    bool uploadConflictFiles() const;
    bool userStatus() const;
    bool userStatusSupportsEmoji() const;

    /// Lists an editor; the list does not own it. Null is ignored.
    void addDirectEditor(DirectEditor *directEditor);
    DirectEditor *getDirectEditorForMimetype(const QMimeType &mimeType) const;
    DirectEditor *getDirectEditorForOptionalMimetype(const QMimeType &mimeType) const;

private:
    QVariantMap serverThemingMap() const;

    QVariantMap _capabilities;
    QList<DirectEditor *> _directEditors;
};

/// An editor with which the server can open files of given MIME types directly.
class TLN_SYNC_EXPORT DirectEditor : public QObject
{
    Q_OBJECT
public:
    DirectEditor(const QString &id, const QString &name, QObject *parent = nullptr);

    void addMimetype(const QByteArray &mimeType);
    void addOptionalMimetype(const QByteArray &mimeType);

    bool hasMimetype(const QMimeType &mimeType);
    bool hasOptionalMimetype(const QMimeType &mimeType);

    QString id() const { return _id; }
    QString name() const { return _name; }
    QList<QByteArray> mimeTypes() const { return _mimeTypes; }
    QList<QByteArray> optionalMimeTypes() const { return _optionalMimeTypes; }

private:
    QString _id;
    QString _name;
    QList<QByteArray> _mimeTypes;
    QList<QByteArray> _optionalMimeTypes;
};

} // namespace TLN
