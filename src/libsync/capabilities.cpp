#include "capabilities.h"

#include "configfile.h"
#include "syncoptions.h"

#include <QLoggingCategory>
#include <QMimeType>
#include <QVersionNumber>

#include <initializer_list>
#include <utility>

Q_LOGGING_CATEGORY(lcServerCapabilities, "corvath.sync.server.capabilities", QtInfoMsg)

namespace TLN {

namespace {
/// The value at a path of keys; an empty variant when any key is missing. Never inserts.
QVariant valueAt(const QVariantMap &root, std::initializer_list<const char *> path)
{
    QVariant current = root;
    for (const char *key : path) {
        const QVariantMap map = current.toMap();
        const auto it = map.constFind(QString::fromLatin1(key));
        if (it == map.cend())
            return QVariant();
        current = *it;
    }
    return current;
}

QVariantMap mapAt(const QVariantMap &root, std::initializer_list<const char *> path)
{
    return valueAt(root, path).toMap();
}

/// "1.0" or later, compared byte by byte (a proper prefix is the smaller).
bool versionFlag(const QVariant &value)
{
    return value.toByteArray() >= QByteArrayLiteral("1.0");
}

QStringList stringListAt(const QVariantMap &root, std::initializer_list<const char *> path)
{
    return valueAt(root, path).toStringList();
}

/// A hundred years: no expiry a share can sensibly have lies further out.
constexpr qint64 MostExpireDays = 36500;

/// A server's number where it lies in [lowest, highest], else 0 (the value of "not given"). An
/// absurd value does not steer the client: its own default applies.
qint64 inRangeOrZero(qint64 value, qint64 lowest, qint64 highest)
{
    if (value == 0)
        return 0;
    if (value < lowest || value > highest) {
        qCWarning(lcServerCapabilities) << "Ignoring the server's value" << value << "outside" << lowest << "to"
                                        << highest;
        return 0;
    }
    return value;
}
} // namespace

QJsonObject Capabilities::fromOcsReply(const QJsonDocument &reply)
{
    return reply.object()
        .value(QLatin1String("ocs"))
        .toObject()
        .value(QLatin1String("data"))
        .toObject()
        .value(QLatin1String("capabilities"))
        .toObject();
}

QString Capabilities::serverVersionOf(const QJsonObject &capabilities)
{
    return capabilities.value(QLatin1String("core"))
        .toObject()
        .value(QLatin1String("status"))
        .toObject()
        .value(QLatin1String("version"))
        .toString();
}

Capabilities::Capabilities(const QVariantMap &capabilities)
    : _capabilities(capabilities)
{ }

Capabilities::Capabilities(Capabilities &&other) noexcept
    : _capabilities(std::exchange(other._capabilities, {}))
    , _directEditors(std::exchange(other._directEditors, {}))
{ }

Capabilities &Capabilities::operator=(Capabilities &&other) noexcept
{
    _capabilities = std::exchange(other._capabilities, {});
    _directEditors = std::exchange(other._directEditors, {});
    return *this;
}

bool Capabilities::isValid() const
{
    return !_capabilities.isEmpty();
}

PushNotificationTypes Capabilities::availablePushNotifications() const
{
    if (!_capabilities.contains(QStringLiteral("notify_push")))
        return PushNotificationTypes();
    const QStringList types = stringListAt(_capabilities, { "notify_push", "type" });
    PushNotificationTypes result;
    if (types.contains(QStringLiteral("files")))
        result |= PushNotificationType::Files;
    if (types.contains(QStringLiteral("activities")))
        result |= PushNotificationType::Activities;
    if (types.contains(QStringLiteral("notifications")))
        result |= PushNotificationType::Notifications;
    return result;
}

QStringList Capabilities::blacklistedFiles() const
{
    return stringListAt(_capabilities, { "files", "blacklisted_files" });
}

bool Capabilities::bulkUpload() const
{
    return versionFlag(valueAt(_capabilities, { "dav", "bulkupload" }));
}

bool Capabilities::chunkingNg() const
{
    static const QByteArray chunkNg = qgetenv("PELLION_CHUNKING_NG");
    if (chunkNg == "0")
        return false;
    if (chunkNg == "1")
        return true;
    return versionFlag(valueAt(_capabilities, { "dav", "chunking" }));
}

bool Capabilities::chunkingParallelUploadDisabled() const
{
    return valueAt(_capabilities, { "dav", "chunkingParallelUploadDisabled" }).toBool();
}

bool Capabilities::clientSideEncryptionAvailable() const
{
    const auto it = _capabilities.constFind(QStringLiteral("end-to-end-encryption"));
    if (it == _capabilities.cend())
        return false;
    const QVariantMap e2e = it->toMap();
    if (!e2e.value(QStringLiteral("enabled"), false).toBool())
        return false;

    const QByteArray version = e2e.value(QStringLiteral("api-version"), QStringLiteral("1.0")).toByteArray();
    const QList<QByteArray> parts = version.split('.');
    bool ok = false;
    const int major = parts.isEmpty() ? 0 : parts.at(0).toInt(&ok);
    if (!ok) {
        qCWarning(lcServerCapabilities) << "Didn't understand version scheme (major), E2EE disabled" << version;
        return false;
    }
    const int minor = parts.size() < 2 ? 0 : parts.at(1).toInt(&ok);
    if (parts.size() < 2 || !ok) {
        qCWarning(lcServerCapabilities) << "Didn't understand version scheme (minor), E2EE disabled" << version;
        return false;
    }
    if (major >= 1 && minor >= 0)
        return true;
    qCInfo(lcServerCapabilities) << "Incompatible E2EE API version:" << version;
    return false;
}

double Capabilities::clientSideEncryptionVersion() const
{
    const auto it = _capabilities.constFind(QStringLiteral("end-to-end-encryption"));
    if (it == _capabilities.cend())
        return 1.0;
    const QVariantMap e2e = it->toMap();
    if (!e2e.value(QStringLiteral("enabled"), false).toBool())
        return 0.0;
    return e2e.value(QStringLiteral("api-version"), QStringLiteral("1.0")).toDouble();
}

bool Capabilities::cvAssistantEnabled() const
{
    if (!_capabilities.contains(QStringLiteral("assistant"))
        || !valueAt(_capabilities, { "assistant", "enabled" }).toBool())
        return false;

    const QVersionNumber version
        = QVersionNumber::fromString(valueAt(_capabilities, { "assistant", "version" }).toString());
    if (QVersionNumber::compare(version, QVersionNumber(1, 0, 9)) >= 0)
        return true;
    qCInfo(lcServerCapabilities) << "The CV Assistant app only provides a direct link starting at 1.0.9.";
    return false;
}

QString Capabilities::desktopEnterpriseChannel() const
{
    return mapAt(_capabilities, { "support" })
        .value(QStringLiteral("desktopEnterpriseChannel"), ConfigFile().defaultUpdateChannel())
        .toString();
}

bool Capabilities::filesLockAvailable() const
{
    return versionFlag(valueAt(_capabilities, { "files", "locking" }));
}

bool Capabilities::filesLockTypeAvailable() const
{
    return versionFlag(valueAt(_capabilities, { "files", "api-feature-lock-type" }));
}

QStringList Capabilities::forbiddenFilenameBasenames() const
{
    return stringListAt(_capabilities, { "files", "forbidden_filename_basenames" });
}

QStringList Capabilities::forbiddenFilenameCharacters() const
{
    return stringListAt(_capabilities, { "files", "forbidden_filename_characters" });
}

QStringList Capabilities::forbiddenFilenameExtensions() const
{
    return stringListAt(_capabilities, { "files", "forbidden_filename_extensions" });
}

QStringList Capabilities::forbiddenFilenames() const
{
    return stringListAt(_capabilities, { "files", "forbidden_filenames" });
}

bool Capabilities::groupFoldersAvailable() const
{
    return mapAt(_capabilities, { "groupfolders" }).value(QStringLiteral("hasGroupFolders"), false).toBool();
}

bool Capabilities::hasActivities() const
{
    return _capabilities.contains(QStringLiteral("activity"));
}

QList<int> Capabilities::httpErrorCodesThatResetFailingChunkedUploads() const
{
    QList<int> list;
    const QVariantList values
        = valueAt(_capabilities, { "dav", "httpErrorCodesThatResetFailingChunkedUploads" }).toList();
    list.reserve(values.size());
    for (const QVariant &v : values)
        list.append(v.toInt());
    return list;
}

QString Capabilities::invalidFilenameRegex() const
{
    return valueAt(_capabilities, { "dav", "invalidFilenameRegex" }).toString();
}

bool Capabilities::isClientStatusReportingEnabled() const
{
    const auto it = _capabilities.constFind(QStringLiteral("security_guard"));
    if (it == _capabilities.cend())
        return false;
    const QVariantMap guard = it->toMap();
    const auto diagnostics = guard.constFind(QStringLiteral("diagnostics"));
    return diagnostics != guard.cend() && diagnostics->toBool();
}

qint64 Capabilities::maxChunkSize() const
{
    // A size no upload can be cut into (none, negative, a few bytes, beyond any server) is not
    // taken: the client's own chunk sizes apply instead.
    constexpr qint64 SmallestChunk = 64 * 1024;
    constexpr qint64 LargestChunk = SyncOptions::chunkV2MaxChunkSize;
    return inRangeOrZero(
        valueAt(_capabilities, { "files", "chunked_upload", "max_size" }).toLongLong(), SmallestChunk, LargestChunk);
}

int Capabilities::maxConcurrentChunkUploads() const
{
    constexpr qint64 MostParallelUploads = 64;
    return int(inRangeOrZero(
        valueAt(_capabilities, { "files", "chunked_upload", "max_parallel_count" }).toLongLong(), 1, MostParallelUploads));
}

bool Capabilities::notificationsAvailable() const
{
    const auto it = _capabilities.constFind(QStringLiteral("notifications"));
    return it != _capabilities.cend() && it->toMap().contains(QStringLiteral("ocs-endpoints"));
}

QByteArray Capabilities::preferredUploadChecksumType() const
{
    QString type = mapAt(_capabilities, { "checksums" })
                       .value(QStringLiteral("preferredUploadType"), QStringLiteral("SHA1"))
                       .toString();
    if (qEnvironmentVariableIsSet("PELLION_CONTENT_CHECKSUM_TYPE"))
        type = qEnvironmentVariable("PELLION_CONTENT_CHECKSUM_TYPE");
    return type.toUtf8();
}

bool Capabilities::privateLinkPropertyAvailable() const
{
    return valueAt(_capabilities, { "files", "privateLinks" }).toBool();
}

QUrl Capabilities::pushNotificationsWebSocketUrl() const
{
    return QUrl(valueAt(_capabilities, { "notify_push", "endpoints", "websocket" }).toString(), QUrl::TolerantMode);
}

QColor Capabilities::serverColor() const
{
    const QVariantMap theming = serverThemingMap();
    if (!theming.contains(QStringLiteral("color")))
        return QColor();
    return QColor(theming.value(QStringLiteral("color")).toString());
}

bool Capabilities::serverHasValidSubscription() const
{
    return mapAt(_capabilities, { "support" }).value(QStringLiteral("hasValidSubscription"), false).toBool();
}

QColor Capabilities::serverTextColor() const
{
    const QVariantMap theming = serverThemingMap();
    if (!theming.contains(QStringLiteral("color-text")))
        return QColor();
    return QColor(theming.value(QStringLiteral("color-text")).toString());
}

bool Capabilities::shareAPI() const
{
    const QVariantMap sharing = mapAt(_capabilities, { "files_sharing" });
    const auto it = sharing.constFind(QStringLiteral("api_enabled"));
    return it == sharing.cend() ? true : it->toBool();
}

int Capabilities::shareDefaultPermissions() const
{
    const QVariantMap sharing = mapAt(_capabilities, { "files_sharing" });
    const auto it = sharing.constFind(QStringLiteral("default_permissions"));
    // The five permission bits (read, update, create, delete, share).
    constexpr qint64 AllSharePermissions = 31;
    return it == sharing.cend() ? 0 : int(inRangeOrZero(it->toLongLong(), 1, AllSharePermissions));
}

bool Capabilities::shareEmailPasswordEnabled() const
{
    return valueAt(_capabilities, { "files_sharing", "sharebymail", "password", "enabled" }).toBool();
}

bool Capabilities::shareEmailPasswordEnforced() const
{
    return valueAt(_capabilities, { "files_sharing", "sharebymail", "password", "enforced" }).toBool();
}

bool Capabilities::shareInternalEnforceExpireDate() const
{
    return valueAt(_capabilities, { "files_sharing", "public", "expire_date_internal", "enforced" }).toBool();
}

int Capabilities::shareInternalExpireDateDays() const
{
    return int(inRangeOrZero(
        valueAt(_capabilities, { "files_sharing", "public", "expire_date_internal", "days" }).toLongLong(), 1, MostExpireDays));
}

bool Capabilities::sharePublicLink() const
{
    const QVariantMap sharing = mapAt(_capabilities, { "files_sharing" });
    if (!sharing.contains(QStringLiteral("public")))
        return true;
    return shareAPI() && valueAt(_capabilities, { "files_sharing", "public", "enabled" }).toBool();
}

bool Capabilities::sharePublicLinkAllowUpload() const
{
    return valueAt(_capabilities, { "files_sharing", "public", "upload" }).toBool();
}

bool Capabilities::sharePublicLinkAskOptionalPassword() const
{
    return valueAt(_capabilities, { "files_sharing", "public", "password", "askForOptionalPassword" }).toBool();
}

bool Capabilities::sharePublicLinkEnforceExpireDate() const
{
    return valueAt(_capabilities, { "files_sharing", "public", "expire_date", "enforced" }).toBool();
}

bool Capabilities::sharePublicLinkEnforcePassword() const
{
    return valueAt(_capabilities, { "files_sharing", "public", "password", "enforced" }).toBool();
}

int Capabilities::sharePublicLinkExpireDateDays() const
{
    return int(inRangeOrZero(
        valueAt(_capabilities, { "files_sharing", "public", "expire_date", "days" }).toLongLong(), 1, MostExpireDays));
}

bool Capabilities::sharePublicLinkMultiple() const
{
    return valueAt(_capabilities, { "files_sharing", "public", "multiple" }).toBool();
}

bool Capabilities::sharePublicLinkSupportsUploadOnly() const
{
    return valueAt(_capabilities, { "files_sharing", "public", "supports_upload_only" }).toBool();
}

bool Capabilities::shareRemoteEnforceExpireDate() const
{
    return valueAt(_capabilities, { "files_sharing", "public", "expire_date_remote", "enforced" }).toBool();
}

int Capabilities::shareRemoteExpireDateDays() const
{
    return int(inRangeOrZero(
        valueAt(_capabilities, { "files_sharing", "public", "expire_date_remote", "days" }).toLongLong(), 1, MostExpireDays));
}

bool Capabilities::shareResharing() const
{
    return valueAt(_capabilities, { "files_sharing", "resharing" }).toBool();
}

QList<QByteArray> Capabilities::supportedChecksumTypes() const
{
    QList<QByteArray> list;
    const QVariantList values = valueAt(_capabilities, { "checksums", "supportedTypes" }).toList();
    list.reserve(values.size());
    for (const QVariant &t : values)
        list.append(t.toByteArray());
    return list;
}

QByteArray Capabilities::uploadChecksumType() const
{
    const QByteArray preferred = preferredUploadChecksumType();
    if (!preferred.isEmpty())
        return preferred;
    const QList<QByteArray> supported = supportedChecksumTypes();
    if (!supported.isEmpty())
        return supported.first();
    return QByteArray();
}

bool Capabilities::uploadConflictFiles() const
{
    static const bool envIsSet = !qEnvironmentVariableIsEmpty("PELLION_UPLOAD_CONFLICT_FILES");
    static const int envValue = qEnvironmentVariableIntValue("PELLION_UPLOAD_CONFLICT_FILES");
    if (envIsSet)
        return envValue != 0;
    return _capabilities.value(QStringLiteral("uploadConflictFiles")).toBool();
}

bool Capabilities::userStatus() const
{
    if (!_capabilities.contains(QStringLiteral("user_status")))
        return false;
    return mapAt(_capabilities, { "user_status" }).value(QStringLiteral("enabled"), false).toBool();
}

bool Capabilities::userStatusSupportsEmoji() const
{
    if (!userStatus())
        return false;
    return mapAt(_capabilities, { "user_status" }).value(QStringLiteral("supports_emoji"), false).toBool();
}

void Capabilities::addDirectEditor(DirectEditor *directEditor)
{
    if (directEditor)
        _directEditors.append(directEditor);
}

DirectEditor *Capabilities::getDirectEditorForMimetype(const QMimeType &mimeType) const
{
    for (DirectEditor *editor : std::as_const(_directEditors)) {
        if (editor->hasMimetype(mimeType))
            return editor;
    }
    return nullptr;
}

DirectEditor *Capabilities::getDirectEditorForOptionalMimetype(const QMimeType &mimeType) const
{
    for (DirectEditor *editor : std::as_const(_directEditors)) {
        if (editor->hasOptionalMimetype(mimeType))
            return editor;
    }
    return nullptr;
}

QVariantMap Capabilities::serverThemingMap() const
{
    return mapAt(_capabilities, { "theming" });
}

DirectEditor::DirectEditor(const QString &id, const QString &name, QObject *parent)
    : QObject(parent)
    , _id(id)
    , _name(name)
{ }

void DirectEditor::addMimetype(const QByteArray &mimeType)
{
    _mimeTypes.append(mimeType);
}

void DirectEditor::addOptionalMimetype(const QByteArray &mimeType)
{
    _optionalMimeTypes.append(mimeType);
}

bool DirectEditor::hasMimetype(const QMimeType &mimeType)
{
    return _mimeTypes.contains(mimeType.name().toLatin1());
}

bool DirectEditor::hasOptionalMimetype(const QMimeType &mimeType)
{
    return _optionalMimeTypes.contains(mimeType.name().toLatin1());
}

} // namespace TLN
