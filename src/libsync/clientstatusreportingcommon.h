#pragma once

#include "tolvanesynclib.h"

#include <QByteArray>

namespace TLN {

/// Error situations that are counted per account and reported to the server once a day.
/// The numbers are stored on disk: append new values before `Count`, never renumber.
enum class ClientStatusReportingStatus {
    DownloadError_ConflictCaseClash = 0,
    DownloadError_ConflictInvalidCharacters,
    DownloadError_ServerError,
    DownloadError_VirtualFileHydrationFailure,
    E2EeError_GeneralError,
    UploadError_ServerError,
    UploadError_VirusDetected,
    Count,
};

/// The report name of a status ("DownloadError.SERVER_ERROR" ...); empty for values out of range.
TLN_SYNC_EXPORT QByteArray clientStatusstatusStringFromNumber(ClientStatusReportingStatus status);

} // namespace TLN
