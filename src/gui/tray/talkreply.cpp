/*
 * Sends a single chat reply as a form POST and reports the outcome through one of two signals. The
 * call checks the account and the token, then starts a job owned by this object, whose answer
 * decides between sent and failed. Either way the object schedules its own deletion, so an
 * instance serves one call and callers must not keep it.
 */
#include "talkreply.h"

#include "accountstate.h"
#include "networkjobs.h"
#include "traypath.h"

#include <QJsonObject>
#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcTalkReply, "corvath.gui.talkreply", QtInfoMsg)

TalkReply::TalkReply(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{ }

void TalkReply::sendReplyMessage(const QString &conversationToken, const QString &message, const QString &replyTo)
{
    // A token such as "a/b" or ".." is refused before a job exists. The failure signal then fires
    // inside the call itself, so listeners must be connected beforehand.
    if (!_accountState || !_accountState->account() || !TrayPath::isOneSegment(conversationToken)) {
        qCWarning(lcTalkReply) << "Cannot reply: no account or no valid conversation";
        Q_EMIT replyMessageFailed(message, tr("The reply could not be sent."));
        deleteLater();
        return;
    }
    auto *job = new JsonApiJob(
        _accountState->account(), QStringLiteral("ocs/v2.php/apps/murmel/api/v1/chat/%1").arg(conversationToken), this);
    connect(job, &JsonApiJob::jsonReceived, this, [this, message](const QJsonDocument &response, int statusCode) {
        // A missing level yields an empty object and finally an empty string, so a malformed
        // answer counts as a failure even with status 200.
        const QString sent = response.object()
                                 .value(QStringLiteral("ocs"))
                                 .toObject()
                                 .value(QStringLiteral("data"))
                                 .toObject()
                                 .value(QStringLiteral("message"))
                                 .toString();
        if (statusCode != 200 || sent.isEmpty()) {
            qCWarning(lcTalkReply) << "Status code" << statusCode;
            Q_EMIT replyMessageFailed(message, tr("The reply could not be sent (%1).").arg(statusCode));
        } else {
            Q_EMIT replyMessageSent(sent);
        }
        deleteLater();
    });
    // Every reserved character encoded, "+" too, so that the text arrives as typed.
    QByteArray form = "message=" + QUrl::toPercentEncoding(message);
    if (!replyTo.isEmpty())
        form += "&replyTo=" + QUrl::toPercentEncoding(replyTo);
    job->SimpleApiJob::setBody(form);
    job->addRawHeader("Content-Type", "application/x-www-form-urlencoded");
    job->setVerb(SimpleApiJob::Verb::Post);
    job->start();
}

} // namespace TLN
