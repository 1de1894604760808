/*
 * Turns the outcome of a request into one line of text for the connection that asked. Both job
 * kinds share ownership of their listener, so it stays valid for as long as the job does. In the
 * V2 kind, success and failure meet in one private step, which sends the reply before it announces
 * the end.
 */
#include "socketapi/socketapijob.h"

#include "asserts.h"
#include "socketapi/socketlistener.h"

#include <QJsonDocument>

namespace TLN {

SocketApiJob::SocketApiJob(const QString &jobId, const QSharedPointer<SocketListener> &listener, const QJsonObject &arguments)
    : _jobId(jobId)
    , _listener(listener)
    , _arguments(arguments)
{
}

void SocketApiJob::reject(const QString &response)
{
    _listener->sendMessage(QStringLiteral("REJECT|") + _jobId + QLatin1Char('|') + response);
}

SocketApiJobV2::SocketApiJobV2(const QSharedPointer<SocketListener> &listener, const QByteArray &command, const QJsonObject &request)
    : _listener(listener)
    , _command(command)
    , _jobId(request.value(QStringLiteral("id")).toString())
    , _arguments(request.value(QStringLiteral("arguments")).toObject())
{
    // A missing id and one that is not a JSON string both read as empty, so a numeric id such as 7
    // trips this too.
    TLN_ASSERT(!_jobId.isEmpty());
}

void SocketApiJobV2::success(const QJsonObject &result) const
{
    doFinish(result);
}

void SocketApiJobV2::failure(const QString &error) const
{
    doFinish({ { QStringLiteral("error"), error } });
}

void SocketApiJobV2::doFinish(const QJsonObject &result) const
{
    const QJsonObject reply { { QStringLiteral("id"), _jobId }, { QStringLiteral("arguments"), result } };
    // Compact JSON holds no raw line feeds, so the reply stays one line.
    _listener->sendMessage(QString::fromUtf8(_command) + QStringLiteral("_RESULT:")
        + QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
    // Comes after the send because SocketUploadJob schedules its own deletion on this signal.
    Q_EMIT finished();
}

} // namespace TLN
