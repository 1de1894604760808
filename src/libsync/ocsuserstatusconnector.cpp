/*
 * Reads and changes a user's status through the server's OCS API, and keeps the last known status
 * in _userStatus. Public calls check for support or for a job already running where needed, then
 * go through startJob(), which sends the request and ties the reply to one of the on...()
 * handlers. The handlers check the status code, update _userStatus where the reply affects it, and
 * report by signal. The free functions translate between the server's JSON and UserStatus or
 * ClearAt. Results therefore come through signals, not return values, and userStatus() shows only
 * what the handlers have stored so far.
 */
#include "ocsuserstatusconnector.h"

#include "account.h"
#include "asserts.h"
#include "networkjobs.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>

// The threshold is info, so the qCDebug() lines here, full JSON replies among them, stay silent
// until a logging rule enables them.
Q_LOGGING_CATEGORY(lcOcsUserStatusConnector, "corvath.gui.ocsuserstatusconnector", QtInfoMsg)

namespace TLN {

namespace {

// Must stay above userStatusBaseUrl, which is built from it: within one source file, such
// constants are initialised from top to bottom.
const QString baseUrl = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1");
const QString userStatusBaseUrl = baseUrl + QStringLiteral("/user_status");

// Gives the word the API uses for a state. Online leaves the switch and shares the final return,
// which also catches a value outside the enum.
QString onlineStatusToString(UserStatus::OnlineStatus status)
{
    switch (status) {
    case UserStatus::OnlineStatus::DoNotDisturb:
        return QStringLiteral("dnd");
    case UserStatus::OnlineStatus::Away:
        return QStringLiteral("away");
    case UserStatus::OnlineStatus::Offline:
        return QStringLiteral("offline");
    case UserStatus::OnlineStatus::Invisible:
        return QStringLiteral("invisible");
    case UserStatus::OnlineStatus::Online:
        break;
    }
    return QStringLiteral("online");
}

UserStatus::OnlineStatus stringToUserOnlineStatus(const QString &status)
{
    static const QHash<QString, UserStatus::OnlineStatus> statuses {
        { QStringLiteral("online"), UserStatus::OnlineStatus::Online },
        { QStringLiteral("dnd"), UserStatus::OnlineStatus::DoNotDisturb },
        { QStringLiteral("away"), UserStatus::OnlineStatus::Away },
        { QStringLiteral("offline"), UserStatus::OnlineStatus::Offline },
        { QStringLiteral("invisible"), UserStatus::OnlineStatus::Invisible },
    };
    // Case doesn't matter, so "DND" is found as "dnd". An unknown or missing status counts as
    // online.
    return statuses.value(status.toLower(), UserStatus::OnlineStatus::Online);
}

// A missing or null "clearAt" gives an empty result, meaning that no clearing time is set.
// Otherwise the value is taken as an absolute time in seconds, and one that isn't a number becomes
// 0.
Optional<ClearAt> jsonExtractClearAt(const QJsonObject &jsonObject)
{
    Optional<ClearAt> clearAt;
    if (jsonObject.contains(QLatin1String("clearAt")) && !jsonObject.value(QLatin1String("clearAt")).isNull()) {
        ClearAt clearAtValue;
        clearAtValue._type = ClearAtType::Timestamp;
        const QJsonValue value = jsonObject.value(QLatin1String("clearAt"));
        clearAtValue._timestamp = value.isDouble() ? static_cast<quint64>(value.toInteger()) : 0;
        clearAt = clearAtValue;
    }
    return clearAt;
}

UserStatus jsonExtractUserStatus(const QJsonObject &json)
{
    const auto clearAt = jsonExtractClearAt(json);
    return UserStatus(json.value(QLatin1String("messageId")).toString(),
        json.value(QLatin1String("message")).toString().trimmed(),
        json.value(QLatin1String("icon")).toString().trimmed(),
        stringToUserOnlineStatus(json.value(QLatin1String("status")).toString()),
        json.value(QLatin1String("messageIsPredefined")).toBool(false), clearAt);
}

// Unpacks the "data" object inside "ocs". The handlers for a fetched status and for a changed
// online state both use it.
UserStatus jsonToUserStatus(const QJsonDocument &json)
{
    const QJsonValue data = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data"));
    if (data.isObject())
        return jsonExtractUserStatus(data.toObject());
    // Stands in when "data" is not an object, and gives an online status with no message and no
    // clearing time. The "false" values are strings, not booleans, so toBool(false) falls back to
    // its default, which is false as well.
    static const QJsonObject defaultValues {
        { QStringLiteral("icon"), QString() },
        { QStringLiteral("message"), QString() },
        { QStringLiteral("status"), QStringLiteral("online") },
        { QStringLiteral("messageIsPredefined"), QStringLiteral("false") },
        { QStringLiteral("statusIsUserDefined"), QStringLiteral("false") },
    };
    return jsonExtractUserStatus(defaultValues);
}

// Counts from the local date to a local midnight: "day" ends when tomorrow starts, "week" when
// next Monday starts. Qt numbers Monday 1 and Sunday 7, so on a Friday 8 - 5 adds 3 days, on a
// Sunday 1 and on a Monday 7. An unknown unit gives the current time.
quint64 clearAtEndOfToTimestamp(const ClearAt &clearAt)
{
    const QDate today = QDate::currentDate();
    if (clearAt._endOf == QLatin1String("day"))
        return static_cast<quint64>(today.addDays(1).startOfDay().toSecsSinceEpoch());
    if (clearAt._endOf == QLatin1String("week"))
        return static_cast<quint64>(today.addDays(8 - today.dayOfWeek()).startOfDay().toSecsSinceEpoch());
    qCWarning(lcOcsUserStatusConnector) << "Can not handle clear at endof day type" << clearAt._endOf;
    return static_cast<quint64>(QDateTime::currentDateTime().toSecsSinceEpoch());
}

// A period or an "end-of" rule is worked out to an absolute time here, since that is the form sent
// to the server. JSON null stands for a message without a clearing time.
QJsonValue clearAtToJson(const Optional<ClearAt> &clearAt)
{
    if (!clearAt)
        return QJsonValue::Null;
    return static_cast<int>(OcsUserStatusConnector::clearAtToTimestamp(*clearAt));
}

// Reads the clearing rule of a predefined status, which is relative, unlike the timestamp in a
// user's own status. "time" depends on the type: a number of seconds for "period", a word such as
// "day" for "end-of". Without a type, "period" is assumed.
ClearAt jsonToClearAt(const QJsonObject &jsonObject)
{
    ClearAt clearAt;
    const QString type = jsonObject.value(QLatin1String("type")).toString(QStringLiteral("period"));
    if (type == QLatin1String("period")) {
        clearAt._type = ClearAtType::Period;
        clearAt._period = jsonObject.value(QLatin1String("time")).toInt(0);
    } else if (type == QLatin1String("end-of")) {
        clearAt._type = ClearAtType::EndOf;
        clearAt._endOf = jsonObject.value(QLatin1String("time")).toString(QStringLiteral("day"));
    } else {
        qCWarning(lcOcsUserStatusConnector) << "Can not handle clear type value" << type;
    }
    return clearAt;
}

// The result is marked as predefined, so handing it to setUserStatus() later sends its id rather
// than its text. The clearing rule stays relative until then, so a period counts from the moment
// the status is set, not from when the list was fetched.
UserStatus jsonToPredefinedStatus(const QJsonObject &jsonObject)
{
    Optional<ClearAt> clearAt;
    const QJsonValue clearAtValue = jsonObject.value(QLatin1String("clearAt"));
    if (clearAtValue.isObject())
        clearAt = jsonToClearAt(clearAtValue.toObject());
    return UserStatus(jsonObject.value(QLatin1String("id")).toString(QStringLiteral("no-id")),
        jsonObject.value(QLatin1String("message")).toString(QStringLiteral("No message")),
        jsonObject.value(QLatin1String("icon")).toString(QStringLiteral("no-icon")), UserStatus::OnlineStatus::Online,
        true, clearAt);
}

} // namespace

OcsUserStatusConnector::OcsUserStatusConnector(AccountPtr account, QObject *parent)
    : UserStatusConnector(parent)
    , _account(account)
{
    TLN_ASSERT(account);
    // Support is read once, here; a later change in the account's capabilities doesn't reach this
    // object. Without an account both flags stay false, and calls that check _userStatusSupported
    // report UserStatusNotSupported.
    if (account) {
        _userStatusSupported = account->capabilities().userStatus();
        _userStatusEmojisSupported = account->capabilities().userStatusSupportsEmoji();
    }
}

OcsUserStatusConnector::~OcsUserStatusConnector() = default;

// A period is added to the current time, so the result moves with each call: at second 1000, a
// period of 1800 gives 2800. A timestamp is returned as it is.
qint64 OcsUserStatusConnector::clearAtToTimestamp(const ClearAt &clearAt)
{
    switch (clearAt._type) {
    case ClearAtType::Period:
        return QDateTime::currentDateTime().addSecs(clearAt._period).toSecsSinceEpoch();
    case ClearAtType::EndOf:
        return static_cast<qint64>(clearAtEndOfToTimestamp(clearAt));
    case ClearAtType::Timestamp:
        return static_cast<qint64>(clearAt._timestamp);
    }
    return 0;
}

// Common path of the API requests. The verb is an int because the header only forward-declares
// JsonApiJob and so doesn't know SimpleApiJob::Verb. The body is copied into the job's document,
// so callers may pass a local object.
JsonApiJob *OcsUserStatusConnector::startJob(const QString &path, int verb, const QJsonObject *body, QObject *parent,
    void (OcsUserStatusConnector::*handler)(const QJsonDocument &, int))
{
    // The strong reference keeps the account alive while the job is being set up.
    const AccountPtr account = _account.toStrongRef();
    if (!account) {
        qCWarning(lcOcsUserStatusConnector) << "The account is gone, not sending" << path;
        // Callers store this null in their QPointer, so their check for a running job won't block
        // the next attempt.
        return nullptr;
    }
    auto job = new JsonApiJob(account, path, parent);
    job->setVerb(static_cast<SimpleApiJob::Verb>(verb));
    if (body)
        job->setBody(QJsonDocument(*body));
    // Connected before start(), so that no reply can be missed.
    connect(job, &JsonApiJob::jsonReceived, this, handler);
    job->start();
    return job;
}

void OcsUserStatusConnector::fetchUserStatus()
{
    qCDebug(lcOcsUserStatusConnector) << "Try to fetch user status";
    if (!_userStatusSupported) {
        qCDebug(lcOcsUserStatusConnector) << "User status not supported";
        Q_EMIT error(Error::UserStatusNotSupported);
        return;
    }
    startFetchUserStatusJob();
}

void OcsUserStatusConnector::startFetchUserStatusJob()
{
    // A QPointer turns null by itself when its job is destroyed, so this blocks a second request
    // just as long as the first job object exists. The other checks for a running job work the
    // same way.
    if (_getUserStatusJob) {
        qCDebug(lcOcsUserStatusConnector) << "Get user status job is already running.";
        return;
    }
    _getUserStatusJob = startJob(userStatusBaseUrl, static_cast<int>(SimpleApiJob::Verb::Get), nullptr, this,
        &OcsUserStatusConnector::onUserStatusFetched);
}

void OcsUserStatusConnector::fetchPredefinedStatuses()
{
    if (!_userStatusSupported) {
        Q_EMIT error(Error::UserStatusNotSupported);
        return;
    }
    startFetchPredefinedStatuses();
}

void OcsUserStatusConnector::startFetchPredefinedStatuses()
{
    if (_getPredefinedStatusesJob) {
        qCDebug(lcOcsUserStatusConnector) << "Get predefined statuses job is already running";
        return;
    }
    _getPredefinedStatusesJob = startJob(baseUrl + QStringLiteral("/predefined_statuses"),
        static_cast<int>(SimpleApiJob::Verb::Get), nullptr, this, &OcsUserStatusConnector::onPredefinedStatusesFetched);
}

// Can send two requests, one for the online state and one for the message. They run independently,
// and each successful reply emits userStatusSet(), so a single call may lead to two such signals.
void OcsUserStatusConnector::setUserStatus(const UserStatus &userStatus)
{
    if (!_userStatusSupported) {
        Q_EMIT error(Error::UserStatusNotSupported);
        return;
    }
    // Both jobs are checked before anything is sent, so the call is either dropped whole or goes
    // ahead with both parts.
    if (_setOnlineStatusJob || _setMessageJob) {
        qCDebug(lcOcsUserStatusConnector) << "Set online status job or set message job are already running.";
        return;
    }
    // Compared with the last state learned from the server; when it is the same, that request is
    // saved.
    if (userStatus.state() != _userStatus.state())
        setUserStatusOnlineStatus(userStatus.state());
    setUserStatusMessage(userStatus);
}

void OcsUserStatusConnector::setOnlineStatus(UserStatus::OnlineStatus state)
{
    if (!_userStatusSupported) {
        Q_EMIT error(Error::UserStatusNotSupported);
        return;
    }
    // Only the online-state job matters here, so a message request still running doesn't hold this
    // up.
    if (_setOnlineStatusJob) {
        qCDebug(lcOcsUserStatusConnector) << "Set online status job is already running.";
        return;
    }
    setUserStatusOnlineStatus(state);
}

// Sends without checks of its own: callers must have made sure that status is supported and that
// no online-state job is running.
void OcsUserStatusConnector::setUserStatusOnlineStatus(UserStatus::OnlineStatus onlineStatus)
{
    const QJsonObject body { { QStringLiteral("statusType"), onlineStatusToString(onlineStatus) } };
    _setOnlineStatusJob = startJob(userStatusBaseUrl + QStringLiteral("/status"),
        static_cast<int>(SimpleApiJob::Verb::Put), &body, this, &OcsUserStatusConnector::onUserStatusOnlineStatusSet);
}

void OcsUserStatusConnector::setUserStatusMessage(const UserStatus &userStatus)
{
    if (userStatus.messagePredefined())
        setUserStatusMessagePredefined(userStatus);
    else
        setUserStatusMessageCustom(userStatus);
}

void OcsUserStatusConnector::setUserStatusMessagePredefined(const UserStatus &userStatus)
{
    if (!userStatus.messagePredefined())
        return;
    // The id is enough, as the server knows the text and icon behind it. The clearing time is sent
    // as well, with null for none.
    const QJsonObject body {
        { QStringLiteral("messageId"), userStatus.id() },
        { QStringLiteral("clearAt"), clearAtToJson(userStatus.clearAt()) },
    };
    _setMessageJob = startJob(userStatusBaseUrl + QStringLiteral("/message/predefined"),
        static_cast<int>(SimpleApiJob::Verb::Put), &body, this, &OcsUserStatusConnector::onUserStatusMessageSet);
}

void OcsUserStatusConnector::setUserStatusMessageCustom(const UserStatus &userStatus)
{
    if (userStatus.messagePredefined())
        return;
    // A custom message carries an icon, so it is refused when the server lacks emoji support.
    // Predefined messages don't need this check.
    if (!_userStatusEmojisSupported) {
        Q_EMIT error(Error::EmojisNotSupported);
        return;
    }
    const QJsonObject body {
        { QStringLiteral("statusIcon"), userStatus.icon() },
        { QStringLiteral("message"), userStatus.message() },
        { QStringLiteral("clearAt"), clearAtToJson(userStatus.clearAt()) },
    };
    _setMessageJob = startJob(userStatusBaseUrl + QStringLiteral("/message/custom"),
        static_cast<int>(SimpleApiJob::Verb::Put), &body, this, &OcsUserStatusConnector::onUserStatusMessageSet);
}

void OcsUserStatusConnector::clearMessage()
{
    _clearMessageJob = startJob(userStatusBaseUrl + QStringLiteral("/message"),
        static_cast<int>(SimpleApiJob::Verb::Delete), nullptr, nullptr, &OcsUserStatusConnector::onMessageCleared);
}

void OcsUserStatusConnector::logResponse(const QString &message, const QJsonDocument &json, int statusCode)
{
    qCDebug(lcOcsUserStatusConnector) << "Response from:" << message << "Status:" << statusCode << "Json:" << json;
}

void OcsUserStatusConnector::onUserStatusFetched(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("user status fetched"), json, statusCode);
    if (statusCode != 200) {
        qCInfo(lcOcsUserStatusConnector) << "Slot fetch UserStatus finished with status code" << statusCode;
        Q_EMIT error(Error::CouldNotFetchUserStatus);
        return;
    }
    // Saved before the overwrite, as the comparison below needs the old state.
    const auto oldOnlineState = _userStatus.state();
    _userStatus = jsonToUserStatus(json);
    // Sent for each successful fetch, while serverUserStatusChanged() follows only if the online
    // state differs. A new message alone doesn't trigger the second signal.
    Q_EMIT userStatusFetched(_userStatus);
    if (oldOnlineState != _userStatus.state())
        Q_EMIT serverUserStatusChanged();
}

void OcsUserStatusConnector::onPredefinedStatusesFetched(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("predefined statuses"), json, statusCode);
    if (statusCode != 200) {
        qCInfo(lcOcsUserStatusConnector) << "Slot predefined user statuses finished with status code" << statusCode;
        Q_EMIT error(Error::CouldNotFetchPredefinedUserStatuses);
        return;
    }
    const QJsonValue data = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data"));
    if (!data.isArray())
        return;
    QList<UserStatus> statuses;
    const QJsonArray array = data.toArray();
    for (const QJsonValue &element : array) {
        // An entry that isn't an object is left out, and the rest of the list is still delivered.
        if (element.isObject())
            statuses.append(jsonToPredefinedStatus(element.toObject()));
    }
    Q_EMIT predefinedStatusesFetched(statuses);
}

void OcsUserStatusConnector::onUserStatusOnlineStatusSet(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Online status set"), json, statusCode);
    if (statusCode != 200) {
        Q_EMIT error(Error::CouldNotSetUserStatus);
        return;
    }
    const auto oldOnlineState = _userStatus.state();
    // Only the state is taken from the reply, so the message, icon and clearing time held here
    // stay as they were.
    _userStatus.setState(jsonToUserStatus(json).state());
    Q_EMIT userStatusSet();
    if (oldOnlineState != _userStatus.state())
        Q_EMIT serverUserStatusChanged();
}

void OcsUserStatusConnector::onUserStatusMessageSet(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Message set"), json, statusCode);
    if (statusCode != 200) {
        Q_EMIT error(Error::CouldNotSetUserStatus);
        return;
    }
    // The server fills in what a predefined message stands for: read the whole status again.
    fetchUserStatus();
    // The fetch above has only been started, so userStatus() may still return the old message when
    // this signal goes out. The new one is announced by userStatusFetched().
    Q_EMIT userStatusSet();
}

void OcsUserStatusConnector::onMessageCleared(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Message cleared"), json, statusCode);
    if (statusCode != 200) {
        Q_EMIT error(Error::CouldNotClearMessage);
        return;
    }
    // Starting from a fresh status drops the message, id, icon and clearing time together. The
    // online state is carried over because the request removed only the message, which is also why
    // serverUserStatusChanged() isn't emitted.
    UserStatus cleared;
    cleared.setState(_userStatus.state());
    _userStatus = cleared;
    Q_EMIT messageCleared();
}

} // namespace TLN
