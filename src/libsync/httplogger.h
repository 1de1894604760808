#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

class QIODevice;
class QNetworkReply;

namespace TLN::HttpLogger {

/// Logs the request of `reply` (and later its response) in the category "sync.httplogger" at
/// info level, when that level is enabled. `device` is the outgoing body, or null.
/// Credentials never reach the log: authorisation headers and cookies, and the values of
/// password, token and secret fields in query strings, form and JSON/XML bodies are redacted.
TLN_SYNC_EXPORT void logRequest(QNetworkReply *reply, QNetworkAccessManager::Operation operation, QIODevice *device);

/// Whether a field of that name holds a credential (passwords, tokens, secrets, private keys);
/// such values never reach a log line.
TLN_SYNC_EXPORT bool isSecretName(QStringView name);

/// The URL as a log line may show it: passwords, secret query values and the one-time token of
/// an edit-locally request are redacted.
TLN_SYNC_EXPORT QString redactedUrl(const QUrl &url);

/// The HTTP verb of a request, as sent on the wire.
TLN_SYNC_EXPORT QByteArray requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request);

} // namespace TLN::HttpLogger
