/*
 * Sends a DELETE request with the caller's headers and the optional token and trash bin headers,
 * to the full URL if a valid one was given.
 */
#include "deletejob.h"

namespace TLN {

DeleteJob::DeleteJob(
    AccountPtr account, const QString &path, const QMap<QByteArray, QByteArray> &headers, QObject *parent)
    : SimpleFileJob(account, path, parent)
    , _headers(headers)
{ }

DeleteJob::DeleteJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &headers, QObject *parent)
    : SimpleFileJob(account, QString(), parent)
    , _headers(headers)
    , _url(url)
{ }

void DeleteJob::start()
{
    QNetworkRequest req;
    if (!_folderToken.isEmpty())
        req.setRawHeader("e2e-token", _folderToken);
    // setRawHeader() replaces an earlier value, so a caller's header overrides the token, while
    // the trash bin header below overrides the caller's.
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        req.setRawHeader(it.key(), it.value());
    if (_skipTrashbin)
        req.setRawHeader("X-CV-Skip-Trashbin", "true");

    if (_url.isValid())
        startRequest("DELETE", _url, req);
    else
        startRequest("DELETE", req);
}

} // namespace TLN
