/*
 * Maps status numbers to the fixed names used for counting and reporting, with an empty result for
 * values that have none.
 */
#include "clientstatusreportingcommon.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcClientStatusReportingCommon, "corvath.sync.clientstatusreportingcommon", QtInfoMsg)

namespace TLN {

// The names are spelled out rather than derived from the enumerators, and the database hashes
// them: changing one discards the counts stored so far. There is no default branch, so compilers
// that check enum switches can point out a new status without a name.
QByteArray clientStatusstatusStringFromNumber(ClientStatusReportingStatus status)
{
    switch (status) {
    case ClientStatusReportingStatus::DownloadError_ConflictCaseClash:
        return QByteArrayLiteral("DownloadError.CONFLICT_CASECLASH");
    case ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters:
        return QByteArrayLiteral("DownloadError.CONFLICT_INVALID_CHARACTERS");
    case ClientStatusReportingStatus::DownloadError_ServerError:
        return QByteArrayLiteral("DownloadError.SERVER_ERROR");
    case ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure:
        return QByteArrayLiteral("DownloadError.VIRTUAL_FILE_HYDRATION_FAILURE");
    case ClientStatusReportingStatus::E2EeError_GeneralError:
        return QByteArrayLiteral("E2EeError.General");
    case ClientStatusReportingStatus::UploadError_ServerError:
        return QByteArrayLiteral("UploadError.SERVER_ERROR");
    case ClientStatusReportingStatus::UploadError_VirusDetected:
        return QByteArrayLiteral("UploadResult.VIRUS_DETECTED");
    case ClientStatusReportingStatus::Count:
        break;
    }
    // `Count` and cast numbers outside the enum end up here; 7, the present value of `Count`, is
    // logged and gives an empty name.
    qCDebug(lcClientStatusReportingCommon) << "Invalid status:" << static_cast<int>(status);
    return {};
}

} // namespace TLN
