#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>
#include <QtGlobal>

#include <functional>
#include <memory>

// The cloud-files layer of the system: sync roots that a provider registers and connects,
// placeholders whose content arrives on demand through the provider's callbacks, pin states,
// and the transfer of data into a placeholder. Here it is an emulation: the placeholder state
// lives in an extended attribute per item (placeholderstate.h), the registration in the per-user
// registry store, and the connected roots and running transfers in this shared library, which
// the provider and the driver (the part that plays the system opening a file) share.
//
// Every call returns a status: 0 for success, else a code whose text resultText() gives.

#if defined(TLN_BUILD_CLOUDFILES_LIB)
#define TLN_CLOUDFILES_EXPORT Q_DECL_EXPORT
#else
#define TLN_CLOUDFILES_EXPORT Q_DECL_IMPORT
#endif

namespace TLN::Platform::CloudFiles {

using Status = qint32;
using ConnectionKey = qint64;
using TransferKey = qint64;

namespace StatusCode {
enum : Status {
    Success = 0,
    // The completion status with which a provider refuses a transfer.
    Unsuccessful = Status(0xC0000001),
    FileNotFound = Status(0x80070002),
    AccessDenied = Status(0x80070005),
    InvalidHandle = Status(0x80070006),
    SharingViolation = Status(0x80070020),
    InvalidParameter = Status(0x80070057),
    AlreadyExists = Status(0x800700B7),
    NotAPlaceholder = Status(0x80070186),
    ProviderNotRunning = Status(0x80070166),
    NotRegistered = Status(0x80070187),
    AlreadyConnected = Status(0x8007018C),
    RequestCanceled = Status(0x8007018E),
    InvalidRequest = Status(0x80070181),
};
}

/// The message for a status without a trailing line break; "Unknown error 0x%0lX" when there
/// is none.
TLN_CLOUDFILES_EXPORT QString resultText(Status status);

/// The current user's identifier in its text form: "S-1-22-1-" followed by the user id.
TLN_CLOUDFILES_EXPORT QString currentUserSid();

/// File times: 100-nanosecond intervals since 1601-01-01 UTC.
TLN_CLOUDFILES_EXPORT qint64 unixTimeToFileTime(qint64 seconds);
TLN_CLOUDFILES_EXPORT qint64 fileTimeToUnixTime(qint64 fileTime);

// --- sync roots ---------------------------------------------------------------------------

struct SyncRegistration
{
    quint32 structSize = 0;
    QString providerName;
    QString providerVersion;
    QByteArray syncRootIdentity;
    QByteArray fileIdentity;
    QUuid providerId;
};

enum class HydrationPolicy : quint16 { Partial = 0, Progressive = 1, Full = 2, AlwaysFull = 3 };
enum class PopulationPolicy : quint16 { Partial = 0, Full = 2, AlwaysFull = 3 };
enum class InSyncPolicy : quint32 { TrackAll = 0x00FFFFFF, PreserveInSyncForSyncEngine = 0x80000000 };
enum class HardLinkPolicy : quint32 { None = 0, Allowed = 1 };
enum class PlaceholderManagementPolicy : quint32 { Default = 0 };

struct SyncPolicies
{
    quint32 structSize = 24;
    HydrationPolicy hydration = HydrationPolicy::Full;
    quint16 hydrationModifier = 0;
    PopulationPolicy population = PopulationPolicy::AlwaysFull;
    quint16 populationModifier = 0;
    InSyncPolicy inSync = InSyncPolicy::PreserveInSyncForSyncEngine;
    HardLinkPolicy hardLink = HardLinkPolicy::None;
    PlaceholderManagementPolicy placeholderManagement = PlaceholderManagementPolicy::Default;
};

namespace RegisterFlag {
enum : quint32 { None = 0, Update = 1 };
}

/// Makes the directory a sync root. Registering again needs the update flag and replaces the
/// record.
TLN_CLOUDFILES_EXPORT Status registerSyncRoot(
    const QString &path, const SyncRegistration &registration, const SyncPolicies &policies, quint32 flags);
TLN_CLOUDFILES_EXPORT Status unregisterSyncRoot(const QString &path);

/// What a registration stored (for tests and diagnostics); false when the path is no sync root.
TLN_CLOUDFILES_EXPORT bool registeredSyncRoot(const QString &path, SyncRegistration *registration, SyncPolicies *policies);

// --- callbacks ----------------------------------------------------------------------------

enum class CallbackType {
    None,
    FetchData,
    CancelFetchData,
    NotifyFileOpenCompletion,
    NotifyFileCloseCompletion,
    ValidateData,
    CancelFetchPlaceholders,
    // The filter put back an item (`normalizedPath`) that another program had moved out of the
    // sync root while its content was not here. Raised on a thread of the filter's link.
    NotifyMoveUndone,
};

struct ProcessInfo
{
    quint32 processId = 0;
    QString applicationId;
};

struct CallbackInfo
{
    ConnectionKey connectionKey = 0;
    void *callbackContext = nullptr;
    QString volumeDosName; // empty here: paths are absolute from the file-system root
    QString normalizedPath;
    qint64 fileSize = 0;
    QByteArray fileIdentity;
    TransferKey transferKey = 0;
    const ProcessInfo *processInfo = nullptr;
};

struct CallbackParameters
{
    qint64 requiredFileOffset = 0;
    qint64 requiredLength = 0;
};

using Callback = void (*)(const CallbackInfo *info, const CallbackParameters *parameters);

struct CallbackRegistration
{
    CallbackType type = CallbackType::None;
    Callback callback = nullptr;
};

namespace ConnectFlag {
enum : quint32 { None = 0, RequireProcessInfo = 2, RequireFullFilePath = 4 };
}

/// Connects the callbacks (a table ended by a `None` entry) of a registered sync root. The
/// context comes back in every callback. Callbacks already running go on after a disconnect.
TLN_CLOUDFILES_EXPORT Status connectSyncRoot(const QString &path, const CallbackRegistration *table, void *context,
    quint32 flags, ConnectionKey *key);
TLN_CLOUDFILES_EXPORT Status disconnectSyncRoot(ConnectionKey key);

/// How long the filter holds another program's open while its content does not progress (the
/// provider's network time-out); for roots connected afterwards. 0 restores the default.
TLN_CLOUDFILES_EXPORT void setHeldOpenTimeout(int ms);

// --- handles and placeholders -------------------------------------------------------------

struct HandleData;
using Handle = HandleData *;

/// A handle on an existing file or directory; closed with closeHandle. The handle names the
/// item by path and keeps no descriptor open, so it never counts as an open file.
TLN_CLOUDFILES_EXPORT Status openFile(const QString &path, Handle *handle);
TLN_CLOUDFILES_EXPORT void closeHandle(Handle handle);

enum class PinState : quint32 { Unspecified = 0, Pinned = 1, Unpinned = 2, Excluded = 3, Inherit = 4 };
enum class InSyncState : quint32 { NotInSync = 0, InSync = 1 };

struct PlaceholderBasicInfo
{
    PinState pinState = PinState::Unspecified;
    InSyncState inSyncState = InSyncState::NotInSync;
    qint64 fileId = 0;
    QByteArray fileIdentity;
};

/// NotAPlaceholder for an item without placeholder state.
TLN_CLOUDFILES_EXPORT Status getPlaceholderInfo(Handle handle, PlaceholderBasicInfo *info);

namespace SetPinFlag {
enum : quint32 { None = 0, Recurse = 1, RecurseOnly = 2 };
}

/// Sets the pin state of the item, of the item and every placeholder below it, or only of the
/// placeholders below it.
TLN_CLOUDFILES_EXPORT Status setPinState(Handle handle, PinState state, quint32 flags);

struct FileSystemMetadata
{
    qint64 creationTime = 0; // file times
    qint64 lastAccessTime = 0;
    qint64 lastWriteTime = 0;
    qint64 changeTime = 0;
    quint32 fileAttributes = 0; // FileAttribute bits; 0 keeps them
    qint64 fileSize = 0;
};

namespace PlaceholderCreateFlag {
enum : quint32 { None = 0, DisableOnDemandPopulation = 1, MarkInSync = 2 };
}

struct PlaceholderCreateInfo
{
    QString relativeFileName;
    FileSystemMetadata metadata;
    QByteArray fileIdentity;
    quint32 flags = PlaceholderCreateFlag::None;
    Status result = StatusCode::Success;
};

/// Creates dehydrated placeholders below `baseDirectory`: a sparse file of the metadata's size
/// and time, or a directory (a directory that exists already becomes a placeholder as it is).
TLN_CLOUDFILES_EXPORT Status createPlaceholders(
    const QString &baseDirectory, PlaceholderCreateInfo *entries, quint32 count, quint32 *entriesProcessed);

namespace ConvertFlag {
enum : quint32 { None = 0, MarkInSync = 1, Dehydrate = 2 };
}

/// Makes an existing item a placeholder with its present content.
TLN_CLOUDFILES_EXPORT Status convertToPlaceholder(Handle handle, const QByteArray &identity, quint32 flags);

struct FileRange
{
    qint64 offset = 0;
    qint64 length = 0;
};

namespace UpdateFlag {
enum : quint32 { None = 0, MarkInSync = 2, Dehydrate = 4, ClearInSync = 8 };
}

/// Updates a placeholder: with metadata its time (and, while dehydrated, its size); a non-empty
/// identity replaces the stored one; with ranges and the dehydrate flag the content is dropped
/// (this emulation drops all of it). Dehydrating a file that another process holds open is
/// refused with SharingViolation.
TLN_CLOUDFILES_EXPORT Status updatePlaceholder(Handle handle, const FileSystemMetadata *metadata,
    const QByteArray &identity, const FileRange *ranges, quint32 rangeCount, quint32 flags);

// --- transfers ----------------------------------------------------------------------------

enum class OperationType { TransferData = 0 };

struct OperationInfo
{
    quint32 structSize = sizeof(OperationInfo);
    OperationType type = OperationType::TransferData;
    ConnectionKey connectionKey = 0;
    TransferKey transferKey = 0;
    qint64 requestKey = 0; // 0: the default request
};

struct TransferDataParameters
{
    quint32 flags = 0;
    Status completionStatus = StatusCode::Success;
    const void *buffer = nullptr;
    qint64 offset = 0;
    qint64 length = 0;
};

/// Hands a block of a running fetch to the system, or refuses the fetch (a completion status
/// other than success). Blocks are written at their offsets; the file keeps its time.
TLN_CLOUDFILES_EXPORT Status execute(const OperationInfo &operation, const TransferDataParameters &parameters);
TLN_CLOUDFILES_EXPORT Status reportProviderProgress(
    ConnectionKey connectionKey, TransferKey transferKey, qint64 total, qint64 completed);
/// Says why the provider refuses a running fetch (the server refused the login, the file
/// changed on the server …), before or with the refusal: the opener's refusal is logged with it.
TLN_CLOUDFILES_EXPORT Status setTransferFailureReason(
    ConnectionKey connectionKey, TransferKey transferKey, const QString &reason);

// --- the driver: the system's side ---------------------------------------------------------

/// One program's open of a placeholder, served on a thread of its own.
class TLN_CLOUDFILES_EXPORT OpenRequest
{
public:
    ~OpenRequest(); // waits for the serving thread
    OpenRequest(const OpenRequest &) = delete;
    OpenRequest &operator=(const OpenRequest &) = delete;

    /// The key of the fetch; 0 until the fetch started, and for a file that needed none.
    TransferKey transferKey() const;
    bool isFinished() const;
    /// Success when the opener can read the whole content; valid once finished.
    Status result() const;
    /// Why the fetch failed, as the provider said it; empty when it said nothing or the fetch
    /// succeeded. Valid once finished.
    QString failureReason() const;
    /// The opener gives up: the provider gets the cancel callback of the fetch.
    void giveUp();
    /// Waits at most `ms` milliseconds for the end; whether it ended.
    bool wait(int ms);

    struct Private;

private:
    friend class Driver;
    OpenRequest();
    std::unique_ptr<Private> d;
};

class TLN_CLOUDFILES_EXPORT Driver
{
public:
    struct TransferRecord
    {
        TransferKey transferKey = 0;
        QString path;
        Status completionStatus = StatusCode::Success;
        bool hasBuffer = false;
        qint64 offset = 0;
        qint64 length = 0;
    };
    struct ProgressRecord
    {
        TransferKey transferKey = 0;
        qint64 total = 0;
        qint64 completed = 0;
    };

    /// Opens `path` as the process `processId` would. A placeholder whose content is absent is
    /// fetched in whole through its sync root's callbacks; the file turns hydrated only when every
    /// byte arrived with success, else its content stays absent and what was written is dropped.
    static std::unique_ptr<OpenRequest> open(
        const QString &path, quint32 processId, const QString &applicationId = QString());

    static QList<TransferRecord> transfers();
    static QList<ProgressRecord> progressReports();
    static void clearRecords();
    /// Whether any callback is connected for a sync root containing `path`.
    static bool isConnected(const QString &path);

    /// Whether the system-wide filter runs (the process tolvane-cloudfilter, started next to
    /// the program when it is not running yet): then any program's open of a dehydrated
    /// placeholder of a registered sync root is held until the content is there, and fails
    /// when the fetch is refused or cut, when no provider is connected, or when the placeholder
    /// was moved out of its sync root. It needs the right to watch opens (CAP_SYS_ADMIN);
    /// without it only open() here fetches content.
    static bool hasFilter();
};

/// Calls `watcher` (on a thread of this library) when the filter serving this process's roots
/// stopped (false) and when a new one serves them again (true); a process that serves roots
/// starts a new filter by itself when its filter stops. Returns the key for unwatchFilter.
TLN_CLOUDFILES_EXPORT qint64 watchFilter(std::function<void(bool running)> watcher);
TLN_CLOUDFILES_EXPORT void unwatchFilter(qint64 key);

} // namespace TLN::Platform::CloudFiles
