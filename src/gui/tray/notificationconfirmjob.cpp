/*
 * Sends one HTTP request to a link set by the caller and reports the reply text with a status code
 * read from its XML. setLinkAndVerb has to come before start, which asks canStart whether the link
 * may be called. A refused start only logs a warning: nothing is sent and jobFinished is not
 * emitted.
 */
#include "notificationconfirmjob.h"

#include "account.h"

#include <QLoggingCategory>
#include <QRegularExpression>

namespace TLN {

Q_LOGGING_CATEGORY(lcNotificationsJob, "corvath.gui.notifications", QtInfoMsg)

NotificationConfirmJob::NotificationConfirmJob(AccountPtr account)
    : AbstractNetworkJob(account, QString())
{
    setIgnoreCredentialFailure(true);
}

void NotificationConfirmJob::setLinkAndVerb(const QUrl &link, const QByteArray &verb)
{
    _link = link;
    _verb = verb;
}

bool NotificationConfirmJob::canStart() const
{
    if (!_link.isValid() || _link.isRelative())
        return false;
    const QUrl own = account()->url();
    // A URL without a port counts as using 443 for https and 80 otherwise, so an https link with
    // an explicit 443 matches an account URL that names no port.
    const auto port = [](const QUrl &url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); };
    return _link.scheme() == own.scheme() && _link.host().compare(own.host(), Qt::CaseInsensitive) == 0
        && port(_link) == port(own);
}

void NotificationConfirmJob::start()
{
    if (!_link.isValid()) {
        qCWarning(lcNotificationsJob) << "Attempt to trigger invalid URL: " << _link.toString();
        return;
    }
    if (!canStart()) {
        qCWarning(lcNotificationsJob) << "Not sending a notification action to another server:" << _link.toString();
        return;
    }
    QNetworkRequest req;
    req.setRawHeader("Ocs-APIREQUEST", "true");
    req.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    sendRequest(_verb, _link, req);
    AbstractNetworkJob::start();
}

bool NotificationConfirmJob::finished()
{
    const QString replyStr = QString::fromUtf8(reply()->readAll());
    // Stays 0 when the reply lacks this exact XML declaration or a numeric statuscode element.
    int replyCode = 0;
    if (replyStr.contains(QLatin1String("<?xml version=\"1.0\"?>"))) {
        static const QRegularExpression rex(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
        const QRegularExpressionMatch match = rex.match(replyStr);
        if (match.hasMatch())
            replyCode = match.captured(1).toInt();
    }
    Q_EMIT jobFinished(replyStr, replyCode);
    return true;
}

} // namespace TLN
