/*
 * Turns the activity JSON a server sends into the value objects that the tray's list shows, and
 * picks the file-type icon that stands for a MIME type. Activity::fromServerJson is the way in: it
 * reads the plain fields, fills the placeholders of a rich subject, then builds the previews and
 * actions with the help of the smaller functions above it. A missing or mistyped JSON field is no
 * error; it becomes an empty string, zero or false. The two operators at the end give rows their
 * identity and their order, and they look at different fields.
 */
#include "activity.h"

#include "account.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QRegularExpression>

namespace TLN {

Q_LOGGING_CATEGORY(lcActivity, "corvath.gui.activity", QtInfoMsg)

namespace {
// Starts with a slash and names no host, so a caller has to put the account's URL in front, as
// fromServerJson does.
const QString iconBase = QStringLiteral("/index.php/apps/theming/img/core/filetypes/");

// True for a type that is one of the names or descends from one, since QMimeType::inherits also
// accepts the type itself. It stops at the first match.
bool inheritsAny(const QMimeType &type, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (type.inherits(QLatin1String(name)))
            return true;
    }
    return false;
}
} // namespace

bool ActivityLink::isLocalVerb(const QByteArray &verb)
{
    // The match is exact and case-sensitive. Verbs such as WEB, POST and DELETE are absent, so
    // they pass through fromJson unchanged.
    static const QList<QByteArray> local { "REPLY", "FIX_CONFLICT_LOCALLY", "RENAME_LOCAL_FILE", "WHITELIST_FOLDER",
        "BLACKLIST_FOLDER" };
    return local.contains(verb);
}

ActivityLink ActivityLink::fromJson(const QJsonObject &obj)
{
    ActivityLink link;
    // The label arrives percent-encoded: "Open%20app" is shown as "Open app".
    link.label = QUrl::fromPercentEncoding(obj.value(QStringLiteral("label")).toString().toUtf8());
    link.link = obj.value(QStringLiteral("link")).toString();
    link.verb = obj.value(QStringLiteral("type")).toString().toUtf8();
    link.primary = obj.value(QStringLiteral("primary")).toBool();
    // Only the verb is emptied. The action keeps its label, its link and its place in the list, so
    // the indexes of the actions after it don't shift.
    if (isLocalVerb(link.verb)) {
        qCWarning(lcActivity) << "Ignoring the program's own action" << link.verb << "sent by the server";
        link.verb.clear();
    }
    return link;
}

QUrl Activity::absoluteLink(const QUrl &accountUrl, const QString &link)
{
    // A server path is a path with its query, not a local file name as user input reads it.
    QUrl url = link.startsWith(QLatin1Char('/')) ? QUrl(link) : QUrl::fromUserInput(link);
    // Tested before the account's host is filled in; afterwards an empty link would have become a
    // URL to the server itself.
    if (!url.isValid() || link.isEmpty())
        return {};
    // Just the scheme and host are taken over, and the port below. The link's path stays as it is,
    // so a path in the account's URL isn't put in front of it. With an account on port 8443, the
    // link /f/42 keeps that path and gets port 8443.
    if (url.host().isEmpty()) {
        url.setScheme(accountUrl.scheme());
        url.setHost(accountUrl.host(QUrl::FullyDecoded));
    }
    // The account's port only for the account's host: another server keeps its default port.
    if (url.port() == -1 && url.host() == accountUrl.host())
        url.setPort(accountUrl.port());
    return url;
}

// The first matching test wins, so their order is part of the result: text/html descends from
// text/plain and gets text.svg before any later test is reached. A valid type that matches
// nothing, such as application/zip, ends at the same file.svg as an invalid one.
QString Activity::mimeTypeIconPath(const QMimeType &mimeType)
{
    const QString name = mimeType.isValid() ? mimeType.name() : QString();
    // The explicit QString makes the lambda return a finished string, also in a build where + on
    // strings yields a string-builder expression.
    auto path = [](const char *file) { return QString(iconBase + QLatin1String(file)); };
    if (!mimeType.isValid())
        return path("file.svg");
    if (mimeType.inherits(QStringLiteral("text/plain")))
        return path("text.svg");
    if (name.startsWith(QLatin1String("image")))
        return path("image.svg");
    if (name.startsWith(QLatin1String("audio")))
        return path("audio.svg");
    if (name.startsWith(QLatin1String("video")))
        return path("video.svg");
    if (inheritsAny(mimeType,
            { "application/vnd.oasis.opendocument.text", "application/msword",
                "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                "application/vnd.openxmlformats-officedocument.wordprocessingml.template",
                "application/vnd.ms-word.document.macroEnabled.12", "application/vnd.ms-word.template.macroEnabled.12",
                "application/vnd.apple.pages" }))
        return path("x-office-document.svg");
    if (mimeType.inherits(QStringLiteral("application/vnd.oasis.opendocument.graphics")))
        return path("x-office-drawing.svg");
    if (inheritsAny(mimeType,
            { "application/vnd.oasis.opendocument.presentation", "application/vnd.ms-powerpoint",
                "application/vnd.openxmlformats-officedocument.presentationml.presentation",
                "application/vnd.openxmlformats-officedocument.presentationml.template",
                "application/vnd.openxmlformats-officedocument.presentationml.slideshow",
                "application/vnd.ms-powerpoint.addin.macroEnabled.12",
                "application/vnd.ms-powerpoint.presentation.macroEnabled.12",
                "application/vnd.ms-powerpoint.template.macroEnabled.12",
                "application/vnd.ms-powerpoint.slideshow.macroEnabled.12", "application/vnd.apple.keynote" }))
        return path("x-office-presentation.svg");
    if (inheritsAny(mimeType,
            { "application/vnd.oasis.opendocument.spreadsheet", "application/vnd.ms-excel",
                "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                "application/vnd.openxmlformats-officedocument.spreadsheetml.template",
                "application/vnd.ms-excel.sheet.macroEnabled.12", "application/vnd.ms-excel.template.macroEnabled.12",
                "application/vnd.ms-excel.addin.macroEnabled.12",
                "application/vnd.ms-excel.sheet.binary.macroEnabled.12", "application/vnd.apple.numbers" }))
        return path("x-office-document.svg");
    if (mimeType.inherits(QStringLiteral("application/pdf")))
        return path("application-pdf.svg");
    return path("file.svg");
}

// The account must not be null: it is used without a check for the display name, the URL and the
// user name. The order matters inside: _link is set before the rich parameters, which may fill it,
// and _icon before the previews, which may replace it.
Activity Activity::fromServerJson(const QJsonObject &json, const AccountPtr &account)
{
    const QString user = json.value(QStringLiteral("user")).toString();
    Activity activity;
    activity._type = ActivityType;
    activity._objectType = json.value(QStringLiteral("object_type")).toString();
    activity._objectId = json.value(QStringLiteral("object_id")).toInt();
    activity._objectName = json.value(QStringLiteral("object_name")).toString();
    // Ids are 64-bit on the server; reading them as int would fold large ones together.
    activity._id = json.value(QStringLiteral("activity_id")).toInteger();
    activity._fileAction = json.value(QStringLiteral("type")).toString();
    activity._accountName = account->displayName();
    activity._subject = json.value(QStringLiteral("subject")).toString();
    activity._message = json.value(QStringLiteral("message")).toString();
    // The same JSON field as _objectName. The model looks up local files through _file, so both
    // have to be filled.
    activity._file = json.value(QStringLiteral("object_name")).toString();
    activity._link = absoluteLink(account->url(), json.value(QStringLiteral("link")).toString());
    // A missing or malformed date gives an invalid QDateTime, not the current time.
    activity._dateTime = QDateTime::fromString(json.value(QStringLiteral("datetime")).toString(), Qt::ISODate);
    activity._icon = json.value(QStringLiteral("icon")).toString();
    activity._isCurrentUserFileActivity = activity._objectType == QLatin1String("files") && user == account->davUser();
    activity._hasSeveralObjects = json.value(QStringLiteral("objects")).toObject().size() > 1;

    const QJsonArray rich = json.value(QStringLiteral("subject_rich")).toArray();
    // Expects the pair of template and parameters. With fewer than two elements _resolvedSubject
    // stays empty, and the model then shows the plain _subject.
    if (rich.size() > 1) {
        activity._subjectRich = rich.at(0).toString();
        const QJsonObject parameters = rich.at(1).toObject();
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            const QJsonObject p = it.value().toObject();
            RichSubjectParameter parameter;
            parameter.type = p.value(QStringLiteral("type")).toString();
            parameter.id = p.value(QStringLiteral("id")).toString();
            parameter.name = p.value(QStringLiteral("name")).toString();
            parameter.path
                = p.contains(QStringLiteral("path")) ? p.value(QStringLiteral("path")).toString() : QString();
            parameter.link = absoluteLink(account->url(), p.value(QStringLiteral("link")).toString());
            // A calendar activity without a link of its own borrows one. The test is repeated for
            // each parameter, so the first parameter with a usable link wins and later ones don't
            // overwrite it.
            if (activity._objectType == QLatin1String("calendar") && activity._link.isEmpty())
                activity._link = parameter.link;
            // Stored under the bare key, without braces; the lookup below strips the braces from
            // its match for that reason.
            activity._subjectRichParameters.insert(it.key(), QVariant::fromValue(parameter));
        }
        // With the template "{user} changed {file}" and the names admin and a.txt, the result is
        // "admin changed a.txt". The matches are taken from _subjectRich while the replacing
        // happens in _resolvedSubject, so the search isn't disturbed. A placeholder without a
        // parameter yields a default one with an empty name and disappears from the text.
        activity._resolvedSubject = activity._subjectRich;
        static const QRegularExpression placeholder(QStringLiteral("({[a-zA-Z0-9]*})"));
        static const QRegularExpression braces(QStringLiteral("[{}]"));
        auto matches = placeholder.globalMatch(activity._subjectRich);
        while (matches.hasNext()) {
            const QString match = matches.next().captured(1);
            const QString key = QString(match).remove(braces);
            const QString name = activity._subjectRichParameters.value(key).value<RichSubjectParameter>().name;
            activity._resolvedSubject.replace(match, name);
        }
    }

    const QJsonArray previews = json.value(QStringLiteral("previews")).toArray();
    static const QMimeDatabase mimeDatabase;
    for (const QJsonValue &value : previews) {
        const QJsonObject p = value.toObject();
        PreviewData preview;
        preview.link = p.value(QStringLiteral("link")).toString();
        preview.mimeType = p.value(QStringLiteral("mimeType")).toString();
        preview.fileId = p.value(QStringLiteral("fileId")).toInt();
        preview.view = p.value(QStringLiteral("view")).toString();
        preview.filename = p.value(QStringLiteral("filename")).toString();
        // For text and PDF files the server's preview source is ignored in favour of the type's
        // icon: application/pdf leads to application-pdf.svg on the account's server. Setting
        // isMimeTypeIcon tells the view that this is no picture of the content.
        if (preview.mimeType.contains(QLatin1String("text/")) || preview.mimeType.contains(QLatin1String("/pdf"))) {
            preview.source
                = account->url().toString() + mimeTypeIconPath(mimeDatabase.mimeTypeForName(preview.mimeType));
            preview.isMimeTypeIcon = true;
        } else {
            preview.source = p.value(QStringLiteral("source")).toString();
            preview.isMimeTypeIcon = p.value(QStringLiteral("isMimeTypeIcon")).toBool(false);
        }
        activity._previews.append(preview);
    }
    if (!previews.isEmpty()) {
        if (activity._icon.contains(QLatin1String("add-color.svg")))
            activity._icon = QStringLiteral("image://svgimage-custom-color/add.svg");
        else if (activity._icon.contains(QLatin1String("delete.svg")))
            activity._icon = QStringLiteral("image://svgimage-custom-color/delete.svg");
        else if (activity._icon.contains(QLatin1String("change.svg")))
            activity._icon = QStringLiteral("image://svgimage-custom-color/change.svg");
    }

    // The order is kept, since the model addresses an action by its index in _links.
    for (const QJsonValue &action : json.value(QStringLiteral("actions")).toArray())
        activity._links.append(ActivityLink::fromJson(action.toObject()));
    return activity;
}

// The model finds rows with this through indexOf and contains, so a copy with another subject or
// date still matches its row. Rows of one type and account that both keep the default id 0 count
// as equal; code that has to tell them apart must set _id.
bool operator==(const Activity &rhs, const Activity &lhs)
{
    return rhs._type == lhs._type && rhs._id == lhs._id && rhs._accountName == lhs._accountName;
}

// The parameter named rhs is the left operand, so the later date sorts first. Two rows with the
// same time are neither less nor necessarily equal, so this order can't stand in for operator==.
bool operator<(const Activity &rhs, const Activity &lhs)
{
    return rhs._dateTime > lhs._dateTime;
}

} // namespace TLN
