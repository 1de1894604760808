// The capabilities document of the server, read through every accessor.
#include "capabilities.h"
#include "fuzzsupport.h"
#include "syncfileitem.h"
#include "syncoptions.h"

#include <QColor>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QUrl>

using namespace TLN;

namespace {
/// A number the client takes from the server is 0 (not given) or within its sensible range.
void requireRange(qint64 value, qint64 lowest, qint64 highest, const char *what)
{
    // Zero passes before the bounds are looked at, so a range that starts at 1 still accepts it.
    // With 1 to 64, the values 0, 1 and 64 pass, while -1 and 65 abort.
    if (value != 0 && (value < lowest || value > highest)) {
        std::fprintf(stderr, "%s out of range: %lld\n", what, static_cast<long long>(value));
        // Aborting is what makes the fuzzer report the input; a plain return would let the bad
        // number go unnoticed.
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Runs before the first input, so that messages starting with "ASSERT:" already crash the
    // process and the home and XDG folders already point into a temporary one.
    Fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Text that is not valid JSON gives a null document, and object() of that or of a top-level
    // array is empty. Every input therefore reaches the accessors, at worst with an empty map.
    const QJsonDocument document = QJsonDocument::fromJson(Fuzz::bytes(data, size));
    QJsonObject object = document.object();
    // Accept both the whole OCS reply and the bare capabilities object.
    const QJsonObject nested = object.value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    // Missing keys and values of another type turn into empty objects, which lets the lookups
    // above chain without checks. Only a "capabilities" key under ocs.data replaces the object;
    // otherwise the document goes on as it came.
    if (nested.contains(QStringLiteral("capabilities")))
        object = nested.value(QStringLiteral("capabilities")).toObject();

    const Capabilities caps(object.toVariantMap());
    // Collects something from each result, a number, a size or a validity flag, so that no call is
    // left without a use. The total itself means nothing.
    qint64 sink = 0;
    sink += caps.isValid();
    sink += int(caps.availablePushNotifications());
    sink += caps.blacklistedFiles().size();
    sink += caps.bulkUpload();
    sink += caps.chunkingNg();
    sink += caps.chunkingParallelUploadDisabled();
    sink += caps.clientSideEncryptionAvailable();
    // The version is any number the server writes; only its translation into a status is used.
    sink += int(EncryptionStatusEnums::fromEndToEndEncryptionApiVersion(caps.clientSideEncryptionVersion()));
    sink += caps.cvAssistantEnabled();
    sink += caps.desktopEnterpriseChannel().size();
    sink += caps.filesLockAvailable();
    sink += caps.filesLockTypeAvailable();
    sink += caps.forbiddenFilenameBasenames().size();
    sink += caps.forbiddenFilenameCharacters().size();
    sink += caps.forbiddenFilenameExtensions().size();
    sink += caps.forbiddenFilenames().size();
    sink += caps.groupFoldersAvailable();
    sink += caps.hasActivities();
    sink += caps.httpErrorCodesThatResetFailingChunkedUploads().size();
    sink += caps.invalidFilenameRegex().size();
    sink += caps.isClientStatusReportingEnabled();
    // Whatever the server writes, the numbers that size uploads stay where an upload sends bytes.
    const qint64 chunk = caps.maxChunkSize();
    // The lower bound is 65536 bytes: 65535 aborts, and 0 passes as not given.
    requireRange(chunk, 64 * 1024, SyncOptions::chunkV2MaxChunkSize, "max_size");
    sink += chunk;
    requireRange(caps.maxConcurrentChunkUploads(), 1, 64, "max_parallel_count");
    sink += caps.maxConcurrentChunkUploads();
    sink += caps.notificationsAvailable();
    sink += caps.preferredUploadChecksumType().size();
    sink += caps.privateLinkPropertyAvailable();
    sink += caps.pushNotificationsWebSocketUrl().isValid();
    sink += caps.serverColor().isValid();
    sink += caps.serverHasValidSubscription();
    sink += caps.serverTextColor().isValid();
    sink += caps.shareAPI();
    // 31 has the five lowest bits set, so any value with a higher bit, from 32 on, aborts, as does
    // a negative one.
    requireRange(caps.shareDefaultPermissions(), 1, 31, "default_permissions");
    sink += caps.shareDefaultPermissions();
    sink += caps.shareEmailPasswordEnabled();
    sink += caps.shareEmailPasswordEnforced();
    sink += caps.shareInternalEnforceExpireDate();
    // The three expiry settings share this range: 36500 days pass, 36501 abort.
    requireRange(caps.shareInternalExpireDateDays(), 1, 36500, "shareInternalExpireDateDays");
    sink += caps.shareInternalExpireDateDays();
    sink += caps.sharePublicLink();
    sink += caps.sharePublicLinkAllowUpload();
    sink += caps.sharePublicLinkAskOptionalPassword();
    sink += caps.sharePublicLinkEnforceExpireDate();
    sink += caps.sharePublicLinkEnforcePassword();
    requireRange(caps.sharePublicLinkExpireDateDays(), 1, 36500, "sharePublicLinkExpireDateDays");
    sink += caps.sharePublicLinkExpireDateDays();
    sink += caps.sharePublicLinkMultiple();
    sink += caps.sharePublicLinkSupportsUploadOnly();
    sink += caps.shareRemoteEnforceExpireDate();
    requireRange(caps.shareRemoteExpireDateDays(), 1, 36500, "shareRemoteExpireDateDays");
    sink += caps.shareRemoteExpireDateDays();
    sink += caps.shareResharing();
    sink += caps.supportedChecksumTypes().size();
    sink += caps.uploadChecksumType().size();
    sink += caps.uploadConflictFiles();
    sink += caps.userStatus();
    sink += caps.userStatusSupportsEmoji();
    // A write to a volatile is a side effect the compiler must keep, so it cannot drop the sum
    // and, with it, accessor calls it can see through.
    static volatile qint64 keep = 0;
    keep = sink;
    return 0;
}
