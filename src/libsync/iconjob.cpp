/*
 * Fetches one resource with a GET and follows redirects by hand: send() issues a request, and
 * finished() inspects the reply and either calls send() again for the next hop or ends the job
 * with a single jobFinished or error signal. The job deletes itself after that signal, once
 * control is back in the event loop.
 */
#include "iconjob.h"

#include "accessmanager.h"
#include "account.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcIconJob, "corvath.sync.networkjob.icon", QtInfoMsg)

namespace TLN {

namespace {
constexpr int MaxRedirects = 10;
}

IconJob::IconJob(AccountPtr account, const QUrl &url, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{
    send(url);
}

void IconJob::send(const QUrl &url, const QUrl &redirectedFrom)
{
    // Each hop goes through the account's access manager again, which decides per origin
    // whether the credentials may go along, and whether a redirect may go there at all.
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!redirectedFrom.isEmpty())
        request.setAttribute(AccessManager::RedirectedFromAttribute, redirectedFrom);
    const auto reply = _account->sendRawRequest(QByteArrayLiteral("GET"), url, request);
    connect(reply, &QNetworkReply::finished, this, &IconJob::finished);
}

void IconJob::finished()
{
    const auto reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();

    const QUrl requested = reply->request().url();
    QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!target.isEmpty()) {
        // Resolved before the scheme check: a relative target such as /b.png has no scheme of its
        // own and would count as a downgrade from https.
        target = requested.resolved(target);
        const bool downgrade
            = requested.scheme() == QLatin1String("https") && target.scheme() != QLatin1String("https");
        // The counter goes up before the comparison, so with a limit of 10 nine redirects are
        // followed and the tenth ends in an error.
        if (!downgrade && target != requested && ++_redirects < MaxRedirects) {
            send(target, requested);
            return;
        }
        qCWarning(lcIconJob) << "Not following the redirect of" << requested << "to" << target;
        deleteLater();
        Q_EMIT error(QNetworkReply::ProtocolUnknownError);
        return;
    }

    deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        Q_EMIT error(reply->error());
        return;
    }
    Q_EMIT jobFinished(reply->readAll());
}

} // namespace TLN
