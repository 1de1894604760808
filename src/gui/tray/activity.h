#pragma once

#include "accountfwd.h"
#include "syncfileitem.h"
#include "syncresult.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMimeType>
#include <QUrl>
#include <QVariantMap>

namespace TLN {

/// One action of an activity row: a request to the server, a link to open, or one of the program's
/// own verbs for sync problems. The companion value types of Activity live beside it.
class ActivityLink
{
    Q_GADGET
    Q_PROPERTY(QString imageSource MEMBER imageSource)
    Q_PROPERTY(QString imageSourceHovered MEMBER imageSourceHovered)
    Q_PROPERTY(QString label MEMBER label)
    Q_PROPERTY(QString link MEMBER link)
    // QML compares the verb with strings: it reads it as one.
    Q_PROPERTY(QString verb READ verbText WRITE setVerbText)
    Q_PROPERTY(bool primary MEMBER primary)

public:
    /// Verbs that the program gives its own rows; a server never may.
    static bool isLocalVerb(const QByteArray &verb);
    /// An action read from server JSON. A server-sent verb that is one of the program's own is
    /// dropped (logged, left empty), so that server data cannot run local actions.
    static ActivityLink fromJson(const QJsonObject &obj);
    [[nodiscard]] QString verbText() const { return QString::fromUtf8(verb); }
    void setVerbText(const QString &text) { verb = text.toUtf8(); }

    QString imageSource;
    QString imageSourceHovered;
    QString label;
    QString link;
    QByteArray verb;
    bool primary = false;
};

/// A preview of a file an activity is about: a thumbnail, or the server's icon of its file type.
class PreviewData
{
    Q_GADGET
    Q_PROPERTY(QString source MEMBER source)
    Q_PROPERTY(QString link MEMBER link)
    Q_PROPERTY(QString mimeType MEMBER mimeType)
    Q_PROPERTY(int fileId MEMBER fileId)
    Q_PROPERTY(QString view MEMBER view)
    Q_PROPERTY(bool isMimeTypeIcon MEMBER isMimeTypeIcon)
    Q_PROPERTY(QString filename MEMBER filename)

public:
    QString source;
    QString link;
    QString mimeType;
    int fileId = 0;
    QString view;
    bool isMimeTypeIcon = false;
    QString filename;
};

/// The chat data of a chat or call notification.
class TalkNotificationData
{
    Q_GADGET
    Q_PROPERTY(QString conversationToken MEMBER conversationToken)
    Q_PROPERTY(QString messageId MEMBER messageId)
    Q_PROPERTY(QString messageSent MEMBER messageSent)
    Q_PROPERTY(QString userAvatar MEMBER userAvatar)

public:
    QString conversationToken;
    QString messageId;
    QString messageSent;
    QString userAvatar;

    bool operator==(const TalkNotificationData &other) const
    {
        return conversationToken == other.conversationToken && messageId == other.messageId
            && messageSent == other.messageSent && userAvatar == other.userAvatar;
    }
    bool operator!=(const TalkNotificationData &other) const { return !(*this == other); }
};

/// One placeholder of a rich activity subject: what it names and where it links to.
class ActivityRichSubjectParameter
{
    Q_GADGET
    Q_PROPERTY(QString type MEMBER type)
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString path MEMBER path)
    Q_PROPERTY(QUrl link MEMBER link)

public:
    QString type;
    QString id;
    QString name;
    QString path;
    QUrl link;
};

/// One row of the tray's activity list: a server activity or notification, a folder's sync result
/// or error, a per-file sync entry, or one of the list's own placeholder rows.
class Activity
{
    Q_GADGET
    Q_PROPERTY(Type type MEMBER _type)
    Q_PROPERTY(TLN::TalkNotificationData talkNotificationData MEMBER _talkNotificationData)
    Q_PROPERTY(QVariantMap subjectRichParameters MEMBER _subjectRichParameters)

public:
    enum Type {
        DummyFetchingActivityType = 0,
        OpenSettingsNotificationType,
        NotificationType,
        SyncResultType,
        SyncFileItemType,
        ActivityType,
        DummyMoreActivitiesAvailableType,
    };
    Q_ENUM(Type)

    /// The parameter of a rich subject (a gadget of its own: the meta-object compiler takes no
    /// nested gadgets).
    using RichSubjectParameter = ActivityRichSubjectParameter;

    static Activity fromServerJson(const QJsonObject &json, const AccountPtr &account);
    /// The server path of the file-type icon for a MIME type.
    static QString mimeTypeIconPath(const QMimeType &mimeType);
    /// A link from server data as an absolute URL on the account's server (scheme, host and port
    /// from the account where the link has none); empty when it is no URL.
    static QUrl absoluteLink(const QUrl &accountUrl, const QString &link);

    Type _type = ActivityType;
    qint64 _id = 0;
    QString _fileAction;
    int _objectId = 0;
    TalkNotificationData _talkNotificationData;
    QString _objectType;
    QString _objectName;
    QString _subject;
    QString _subjectRich;
    QVariantMap _subjectRichParameters;
    QString _resolvedSubject;
    QString _message;
    QString _folder;
    QString _file;
    QString _renamedFile;
    bool _hasSeveralObjects = false;
    QUrl _link;
    QDateTime _dateTime;
    qint64 _expiryMsecs = -1;
    QString _accountName;
    QString _icon;
    bool _isCurrentUserFileActivity = false;
    QList<PreviewData> _previews;
    SyncFileItem::Status _syncFileItemStatus = SyncFileItem::NoStatus;
    SyncResult::Status _syncResultStatus = SyncResult::Undefined;
    QList<ActivityLink> _links;
    bool _shouldNotify = true;
};

/// Equal rows are the same entry: same kind, id and account.
bool operator==(const Activity &rhs, const Activity &lhs);
/// Newest first.
bool operator<(const Activity &rhs, const Activity &lhs);

using ActivityList = QList<Activity>;

} // namespace TLN

Q_DECLARE_METATYPE(TLN::Activity)
Q_DECLARE_METATYPE(TLN::ActivityList)
Q_DECLARE_METATYPE(TLN::Activity::Type)
Q_DECLARE_METATYPE(TLN::ActivityLink)
Q_DECLARE_METATYPE(TLN::PreviewData)
Q_DECLARE_METATYPE(TLN::Activity::RichSubjectParameter)
Q_DECLARE_METATYPE(TLN::TalkNotificationData)
