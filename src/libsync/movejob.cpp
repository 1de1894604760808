/*
 * Sends a WebDAV MOVE for one path and signals when the request has ended. start() puts the
 * encoded destination and any extra headers into the request and picks the source address, and
 * finished() signals whatever the status, so listeners must read the result from the reply.
 * keepExistingDestinationHeaders() builds headers that a caller may pass to the constructor.
 */
#include "movejob.h"

#include <QDir>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>

Q_LOGGING_CATEGORY(lcMoveJob, "corvath.sync.networkjob.move", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMoveRequest, "corvath.sync.propagator.remotemove", QtInfoMsg)

namespace TLN {

MoveJob::MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _destination(destination)
{ }

MoveJob::MoveJob(AccountPtr account, const QString &path, const QString &destination,
    QMap<QByteArray, QByteArray> extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _destination(destination)
    , _extraHeaders(std::move(extraHeaders))
{ }

MoveJob::MoveJob(AccountPtr account, const QUrl &url, const QString &destination,
    QMap<QByteArray, QByteArray> extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _destination(destination)
    , _url(url)
    , _extraHeaders(std::move(extraHeaders))
{ }

QByteArray MoveJob::encodedDestination(const QString &destination)
{
    // "/" stays as the path separator: "/a b/c" becomes "/a%20b/c".
    return QUrl::toPercentEncoding(destination, "/");
}

QMap<QByteArray, QByteArray> MoveJob::keepExistingDestinationHeaders(const QString &source, const QString &destination)
{
    // "Overwrite: F" tells the server to refuse when the destination exists. Renaming "Foo" to
    // "foo" goes without it, since a server that ignores case would find the source itself there.
    if (QDir::cleanPath(source).compare(QDir::cleanPath(destination), Qt::CaseInsensitive) == 0)
        return {};
    return { { QByteArrayLiteral("Overwrite"), QByteArrayLiteral("F") } };
}

void MoveJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("Destination", encodedDestination(_destination));
    // Set after Destination, so an extra header of that name would replace it.
    for (auto it = _extraHeaders.constBegin(); it != _extraHeaders.constEnd(); ++it)
        req.setRawHeader(it.key(), it.value());

    QNetworkReply *reply = sendRequest("MOVE", _url.isValid() ? _url : makeDavUrl(path()), req);
    if (reply && reply->error() != QNetworkReply::NoError)
        qCWarning(lcMoveRequest) << " Network error: " << reply->errorString();
    AbstractNetworkJob::start();
}

bool MoveJob::finished()
{
    qCInfo(lcMoveJob) << "MOVE of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                      << "FINISHED WITH STATUS" << replyStatusString();
    Q_EMIT finishedSignal();
    return true;
}

} // namespace TLN
