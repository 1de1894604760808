/*
 * Asks an account's server for its notifications and turns the JSON reply into activities.
 * startFetchNotifications checks that the account is ready, then sends one JsonApiJob with the
 * last known ETag. The ETag slot records the tag of a 200 reply, and the list slot compares it
 * with the one sent before it parses anything. Once a request is sent, each way out of the list
 * slot emits jobFinished and schedules the handler's deletion, so an instance serves one fetch.
 */
#include "servernotificationhandler.h"

#include "accountstate.h"
#include "creds/abstractcredentials.h"
#include "networkjobs.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcServerNotification, "corvath.gui.servernotification", QtInfoMsg)

namespace {
const char notificationsPath[] = "ocs/v2.php/apps/notifications/api/v2/notifications";
// The job carries its account state under this property, where both reply slots find it through
// sender().
const char propertyAccountStateC[] = "pl_account_state";
} // namespace

ServerNotificationHandler::ServerNotificationHandler(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{ }

bool ServerNotificationHandler::startFetchNotifications()
{
    // The credentials are tested after the account because each test dereferences what the one
    // before it found.
    if (!_accountState || !_accountState->isConnected() || !_accountState->account()
        || !_accountState->account()->credentials() || !_accountState->account()->credentials()->ready()) {
        deleteLater();
        return false;
    }
    const Capabilities &capabilities = _accountState->account()->capabilities();
    // Only valid capabilities can rule the request out; while they are not valid, the server is
    // asked anyway.
    if (capabilities.isValid() && !capabilities.notificationsAvailable()) {
        qCInfo(lcServerNotification) << "Account" << _accountState->account()->displayName()
                                     << "does not have notifications enabled.";
        deleteLater();
        return false;
    }
    _notificationJob = new JsonApiJob(_accountState->account(), QLatin1String(notificationsPath), this);
    connect(_notificationJob, &JsonApiJob::jsonReceived, this, &ServerNotificationHandler::slotNotificationsReceived);
    connect(_notificationJob, &JsonApiJob::etagResponseHeaderReceived, this,
        &ServerNotificationHandler::slotEtagResponseHeaderReceived);
    _notificationJob->setProperty(propertyAccountStateC, QVariant::fromValue<AccountState *>(_accountState));
    // A copy is kept because the ETag slot overwrites the account's stored value; comparing the
    // reply with that value would make a new list look like an old one.
    _sentEtag = _accountState->notificationsEtagResponseHeader();
    _notificationJob->addRawHeader("If-None-Match", _sentEtag);
    _notificationJob->start();
    return true;
}

void ServerNotificationHandler::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    // Only a 200 reply brings a list, so only its ETag may replace the stored one.
    if (statusCode != 200)
        return;
    qCInfo(lcServerNotification) << "New Notification ETag Response Header received " << value;
    _receivedEtag = value;
    if (auto *accountState = sender()->property(propertyAccountStateC).value<AccountState *>())
        accountState->setNotificationsEtagResponseHeader(value);
}

void ServerNotificationHandler::slotNotificationsReceived(const QJsonDocument &json, int statusCode)
{
    // 304 is the normal answer to a matching If-None-Match and is logged as information; other
    // codes are logged as warnings. Neither case emits a list.
    if (statusCode != 200) {
        if (statusCode == 304)
            qCInfo(lcServerNotification) << "Status code " << statusCode << " Not Modified - No new notifications.";
        else
            qCWarning(lcServerNotification) << "Notifications failed with status code " << statusCode;
        deleteLater();
        Q_EMIT jobFinished();
        return;
    }
    // sender() is null when the slot is called directly and not through a signal; the member then
    // stands in.
    auto *accountState
        = sender() ? sender()->property(propertyAccountStateC).value<AccountState *>() : _accountState.data();
    if (!accountState)
        accountState = _accountState;
    if (!accountState) {
        deleteLater();
        Q_EMIT jobFinished();
        return;
    }
    // A list is the same as before only when the server named it by the ETag this request sent;
    // a server without ETags gets its list read every time (shown ids keep repeats away).
    if (!_receivedEtag.isEmpty() && _receivedEtag == _sentEtag) {
        qCInfo(lcServerNotification) << "Notifications ETag header is the same as before, no new notifications.";
        deleteLater();
        Q_EMIT jobFinished();
        return;
    }
    _processedEtag = QString::fromUtf8(_receivedEtag);

    const AccountPtr account = accountState->account();
    const QUrl accountUrl = account->url();
    ActivityList list;
    ActivityList callList;
    for (const QJsonValue &element :
        json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray()) {
        const QJsonObject json = element.toObject();
        Activity a = Activity::fromServerJson(json, account);
        a._type = Activity::NotificationType;
        a._id = json.value(QStringLiteral("notification_id")).toInteger();
        const QJsonObject parameters = json.value(QStringLiteral("subjectRichParameters")).toObject();
        // Emptied first, so that the map holds only the parameters read from this reply.
        a._subjectRichParameters.clear();
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            const QJsonObject p = it.value().toObject();
            Activity::RichSubjectParameter parameter;
            parameter.type = p.value(QStringLiteral("type")).toString();
            parameter.id = p.value(QStringLiteral("id")).toString();
            parameter.name = p.value(QStringLiteral("name")).toString();
            a._subjectRichParameters.insert(it.key(), QVariant::fromValue(parameter));
        }
        // Without the key, the activity keeps the value it already has; a value that is not a
        // boolean counts as true.
        if (json.contains(QStringLiteral("shouldNotify"))) {
            const QJsonValue notify = json.value(QStringLiteral("shouldNotify"));
            a._shouldNotify = notify.isBool() ? notify.toBool() : true;
        }

        if (a._objectType == QLatin1String("chat") || a._objectType == QLatin1String("call")
            || a._objectType == QLatin1String("room")) {
            // For a chat, "abc/57" gives the conversation token "abc" and the message id "57";
            // "abc" alone gives only the token. For calls and rooms a second part is not used.
            const QStringList parts = json.value(QStringLiteral("object_id")).toString().split(QLatin1Char('/'));
            a._talkNotificationData.conversationToken = parts.first();
            ActivityLink reply;
            reply.label = tr("Reply");
            reply.verb = "REPLY";
            reply.primary = true;
            if (a._objectType == QLatin1String("chat") && parts.size() > 1)
                a._talkNotificationData.messageId = parts.last();
            else
                qCInfo(lcServerNotification)
                    << "Replying directly to Murmel conversation" << a._talkNotificationData.conversationToken
                    << "will not be possible because the notification doesn't contain the message ID.";
            if (a._subjectRichParameters.contains(QStringLiteral("user"))) {
                // A call's reply link goes to the end of the links, while other replies go to the
                // front as the primary action.
                if (a._objectType == QLatin1String("call"))
                    reply.primary = false;
                const QString userId
                    = a._subjectRichParameters.value(QStringLiteral("user")).value<Activity::RichSubjectParameter>().id;
                // The id enters the path as one percent-encoded segment.
                a._talkNotificationData.userAvatar = accountUrl.toString() + QStringLiteral("/index.php/avatar/")
                    + QString::fromUtf8(QUrl::toPercentEncoding(userId)) + QStringLiteral("/128");
            }
            // With the limit of 120, a call dated 119 seconds ago still rings and one dated 120
            // seconds ago does not. A date slightly ahead of the local clock gives a negative age
            // and rings too.
            if (a._objectType == QLatin1String("call")
                && a._dateTime.secsTo(QDateTime::currentDateTime()) < CallRingSecs)
                callList.append(a);
            if (reply.primary)
                a._links.prepend(reply);
            else
                a._links.append(reply);
        }

        QUrl link(json.value(QStringLiteral("link")).toString());
        if (!link.isEmpty()) {
            // A link such as "/apps/files" takes the account's scheme and host. The host has to be
            // filled in before the port test below, which compares it with the account's. An empty
            // link stays empty.
            if (link.host().isEmpty()) {
                link.setScheme(accountUrl.scheme());
                link.setHost(accountUrl.host());
            }
            // The account's port only for the account's host: another server keeps its own.
            if (link.port() == -1 && link.host() == accountUrl.host())
                link.setPort(accountUrl.port());
        }
        a._link = link;
        list.append(a);
    }
    // Both lists are emitted even when they are empty, and before jobFinished, so a receiver that
    // waits for the end already has them. Deletion waits for the event loop, after these
    // emissions.
    Q_EMIT newNotificationList(list);
    Q_EMIT newIncomingCallsList(callList);
    Q_EMIT jobFinished();
    deleteLater();
}

} // namespace TLN
