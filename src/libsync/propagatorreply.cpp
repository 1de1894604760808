#include "propagatorreply.h"

#include "filesystem.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPropagatorReply, "corvath.sync.propagator", QtInfoMsg)

namespace TLN {

namespace {
// The server's exception class for maintenance mode, inside its XML error body; the storage
// phrase marks an outage of one storage backend, which is no reason to stop the whole run.
constexpr QByteArrayView ServiceUnavailableMarker = ">Sabre\\DAV\\Exception\\ServiceUnavailable<";
constexpr QByteArrayView StorageUnavailablePhrase = "Storage is temporarily not available";
} // namespace

QByteArray getEtagFromReply(QNetworkReply *reply)
{
    if (!reply)
        return {};
    const QByteArray plEtag = parseEtag(reply->rawHeader("PL-ETag").constData());
    const QByteArray etag = parseEtag(reply->rawHeader("ETag").constData());
    if (!plEtag.isEmpty() && plEtag != etag)
        qCDebug(lcPropagatorReply) << "Quite peculiar, we have an etag != PL-Etag [no problem!]" << etag << plEtag;
    return plEtag.isEmpty() ? etag : plEtag;
}

SyncFileItem::Status itemStatusForNetworkError(
    QNetworkReply::NetworkError error, int httpCode, bool *anotherSyncNeeded, const QByteArray &errorBody)
{
    // A connection the server closed on one file must not stop the whole run.
    if (error == QNetworkReply::RemoteHostClosedError)
        return SyncFileItem::NormalError;

    // Connection, proxy, time-out and cancel errors: the server is out of reach for every file.
    if (error >= QNetworkReply::ConnectionRefusedError && error <= QNetworkReply::UnknownProxyError)
        return SyncFileItem::FatalError;

    switch (httpCode) {
    case 503:
        // Maintenance mode: further requests would only fail the same way.
        if (errorBody.contains(ServiceUnavailableMarker) && !errorBody.contains(StorageUnavailablePhrase))
            return SyncFileItem::FatalError;
        return SyncFileItem::NormalError;
    case 412:
        return SyncFileItem::SoftError;
    case 423:
        if (anotherSyncNeeded)
            *anotherSyncNeeded = true;
        return SyncFileItem::FileLocked;
    default:
        return SyncFileItem::NormalError;
    }
}

} // namespace TLN
