#include "editlocallyverificationjob.h"

#include "account.h"
#include "common/utility.h"

#include <QDir>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrlQuery>

namespace TLN {

Q_LOGGING_CATEGORY(lcEditLocallyVerificationJob, "corvath.gui.editlocallyverificationjob", QtInfoMsg)

EditLocallyVerificationJob::EditLocallyVerificationJob(
    const AccountStatePtr &accountState, const QString &relPath, const QString &token, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _relPath(relPath)
    , _token(token)
{
}

EditLocallyVerificationJob::~EditLocallyVerificationJob()
{
    if (_reply) {
        _reply->disconnect(this);
        _reply->abort();
        _reply->deleteLater();
    }
}

bool EditLocallyVerificationJob::isTokenValid(const QString &token)
{
    static const QRegularExpression tokenRegex(QStringLiteral("^[a-zA-Z0-9]{128}$"));
    return !token.isEmpty() && tokenRegex.match(token).hasMatch();
}

bool EditLocallyVerificationJob::isRelPathValid(const QString &relPath)
{
    if (relPath.isEmpty())
        return false;
    const QString slashed = relPath.startsWith(QLatin1Char('/')) ? relPath : QLatin1Char('/') + relPath;
    // Backslashes count as separators here as they do on the server's other clients.
    QString separated = slashed;
    separated.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return slashed == QDir::cleanPath(separated);
}

void EditLocallyVerificationJob::start()
{
    if (!isTokenValid(_token)) {
        // The token opens a file of the user: only its length may reach the log.
        qCWarning(lcEditLocallyVerificationJob) << "Edit locally request is missing a valid token, will not open file. "
                                                << "Token received was of length" << _token.size();
        Q_EMIT error(tr("Invalid token received."), tr("Please try again."));
        return;
    }
    if (!isRelPathValid(_relPath)) {
        qCWarning(lcEditLocallyVerificationJob) << "Provided relPath was:" << _relPath << "which is not canonical.";
        Q_EMIT error(tr("Invalid file path was provided."), tr("Please try again."));
        return;
    }
    if (!_accountState || !_accountState->account()) {
        qCWarning(lcEditLocallyVerificationJob) << "No account found to edit file " << _relPath << " locally.";
        Q_EMIT error(tr("Could not find an account for local editing."), tr("Please try again."));
        return;
    }

    // A link that starts the program arrives before the account has read its credentials and
    // reached its server: asked now, the server would refuse us rather than the token.
    if (_accountState->isConnected())
        return sendRequest();
    qCInfo(lcEditLocallyVerificationJob) << "Waiting for the account to connect before verifying" << _relPath;
    _connectWait.setSingleShot(true);
    _connectWait.setInterval(connectTimeoutMsecs);
    connect(&_connectWait, &QTimer::timeout, this, [this] {
        disconnect(_accountState.data(), nullptr, this, nullptr);
        qCWarning(lcEditLocallyVerificationJob) << "The account did not connect in time to verify" << _relPath;
        responseReceived(0);
    });
    connect(_accountState.data(), &AccountState::stateChanged, this, [this] {
        if (!_accountState->isConnected())
            return;
        disconnect(_accountState.data(), nullptr, this, nullptr);
        _connectWait.stop();
        sendRequest();
    });
    _connectWait.start();
}

void EditLocallyVerificationJob::sendRequest()
{
    const AccountPtr account = _accountState->account();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("path"),
        QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(_relPath.startsWith(QLatin1Char('/')) ? _relPath.mid(1) : _relPath)));
    const QUrl url = Utility::concatUrlPath(account->url(),
        QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/%1").arg(QString::fromLatin1(QUrl::toPercentEncoding(_token))),
        query);
    // Sent straight through the account's connection rather than as a network job: a job's log
    // lines and error texts name its path, and the token is part of it.
    QNetworkRequest request;
    request.setRawHeader("OCS-APIREQUEST", "true");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setTransferTimeout(verificationTimeoutMsecs);
    // An empty body rather than none: without one the query would be taken for the body and
    // left out of the request line.
    _reply = account->sendRawRequest("POST", url, request, QByteArray());
    connect(_reply, &QNetworkReply::finished, this, [this] {
        QNetworkReply *reply = _reply;
        if (!reply)
            return;
        _reply.clear();
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        qCInfo(lcEditLocallyVerificationJob) << "The server answered the edit-locally request for" << _relPath
                                             << "with status" << status;
        responseReceived(status);
    });
}

void EditLocallyVerificationJob::responseReceived(int statusCode)
{
    if (statusCode == 200) {
        Q_EMIT finished();
        return;
    }
    Q_EMIT error(tr("Could not start editing locally."), tr("An error occurred trying to verify the request to edit locally."));
}

} // namespace TLN
