#pragma once

#include "syncfileitem.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QNetworkReply>

namespace TLN {

/// The ETag of the file version a reply describes: "PL-ETag" when the server sent it, else
/// "ETag", both normalised for comparison.
TLN_SYNC_EXPORT QByteArray getEtagFromReply(QNetworkReply *reply);

/// The item status for a failed reply. A 423 sets `anotherSyncNeeded` (when given), so that the
/// locked file is tried again once its lock is gone. `errorBody` is the reply body the caller
/// already read, empty when it read none.
TLN_SYNC_EXPORT SyncFileItem::Status itemStatusForNetworkError(
    QNetworkReply::NetworkError error, int httpCode, bool *anotherSyncNeeded, const QByteArray &errorBody);

} // namespace TLN
