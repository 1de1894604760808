#pragma once

#include "tolvanesynclib.h"

#include <QString>
#include <QUrl>

// Rules the upload jobs share with the bulk upload, and the delays of the poll, kept out of the
// jobs' own interface.
namespace TLN::UploadInternals {

/// The URL polled for a status path: the account's scheme and host with the path, whatever
/// folder the account URL itself names.
TLN_SYNC_EXPORT QUrl pollUrl(const QUrl &accountUrl, const QString &path);

/// The time-out of the request that carries the last bytes: 3 minutes per gigabyte, at most
/// 30 minutes, and never shorter than the current one unless that is above 30 minutes.
TLN_SYNC_EXPORT qint64 stretchedTimeout(qint64 currentTimeoutMs, qint64 fileSize);

/// Delays before the next poll, in milliseconds: while the server still works on the upload, and
/// after a transient failure. Only tests change them.
struct PollDelays
{
    int pollMs = 5000;
    int retryMs = 8000;
};
TLN_SYNC_EXPORT PollDelays &pollDelays();

} // namespace TLN::UploadInternals
