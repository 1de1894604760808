/*
 * Links a sync folder's placeholder files with the system's cloud files interface, in both
 * directions. Calls going down register and connect the sync root, or open a path briefly to
 * create, convert, update, pin or dehydrate its placeholder. Calls coming up are callbacks that
 * carry a numeric context id, which a table under a mutex turns into the plug-in object, or into
 * nothing once that is removed. To fill a placeholder, the fetch callback asks the plug-in for the
 * content, reads it from a local socket, hands it on in blocks and has the job finalized. A
 * context must be added before its sync root is connected, because the connection carries the id.
 */
#include "cfapiwrapper.h"

#include "hydrationjob.h"
#include "shellextensions.h"
#include "vfs_cfapi.h"

#include "common/filesystembase.h"
#include "common/utility.h"
#include "common/utility_win.h"
#include "platform/fileattributes.h"
#include "platform/localsocket.h"
#include "theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTimer>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcCfApiWrapper, "corvath.sync.vfs.cfapi.wrapper", QtInfoMsg)

namespace TLN::CfApiWrapper {

namespace {

// The system takes content only in multiples of this, except for the piece that ends the file. The
// fetch callback therefore holds back what does not fill a block.
constexpr qint64 BlockSize = 4096;
// Applies to each of the two sockets of a fetch in turn, so connecting can take up to twice this
// time.
constexpr int ConnectTimeoutMs = 30000;
// The ready-or-failed answer comes from the main thread within moments; a main thread that
// cannot answer in this time must not hold the opener for good.
constexpr int ReadyTimeoutMs = 30000;

const QString syncRootManagerKey = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager");

// Guards the table and the id counter. Callbacks hold it while they use the object they looked up,
// so removeCallbackContext() waits for them. It is not recursive: calling postToVfs() or
// refusalReason() with it held would lock up the thread.
QMutex contextMutex;
QHash<quintptr, VfsCfApi *> contexts;
// Starts at 1 because callbackContextOf() returns 0 for an object it does not know. Ids count up
// instead of being reused, so a late callback of a removed object does not reach a newer one.
quintptr nextContextId = 1;

// --- registry entries ---------------------------------------------------------------------

bool createSyncRootRegistryKeys(const QString &providerName, const QString &folderAlias,
    const QString &navigationPaneClsid, const QString &displayName, const QString &accountDisplayName,
    const QString &syncRootPath)
{
    // The SID is part of the key's name and also the name of the value that holds the folder path,
    // so no entry can be written without it.
    const QString windowsSid = currentWindowsSid();
    if (windowsSid.isEmpty()) {
        qCWarning(lcCfApiWrapper)
            << "Failed to set Registry keys for shell integration, as windowsSid is empty. Progress bar will not work.";
        return false;
    }
    // Provider "P", SID "S-1", account "me" and alias "3" give "P!S-1!me!3".
    // deleteSyncRootRegistryKey() and isAnySyncRoot() search by the leading parts, so order and
    // separator have to stay the same in all three places.
    const QString syncRootId = QStringLiteral("%1!%2!%3!%4").arg(providerName, windowsSid, accountDisplayName, folderAlias);
    const QString syncRootKey = syncRootManagerKey + QLatin1Char('\\') + syncRootId;
    const QString userSyncRootsKey = syncRootKey + QStringLiteral("\\UserSyncRoots\\");
    // The value is 2 where the theme enforces virtual files and 34 (2 | 32) otherwise.
    const int flags = Theme::instance()->enforceVirtualFilesSyncFolder() ? 2 : 2 | 32;
    const QString iconResource
        = QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + QStringLiteral(",0");

    struct Entry
    {
        QString key;
        QString valueName;
        DWORD type;
        QVariant value;
    };
    // The folder path is the one value that goes into the UserSyncRoots subkey, named by the
    // user's SID. deleteSyncRootRegistryKey() reads it back from there to tell which entry belongs
    // to which folder.
    const Entry entries[] = {
        { syncRootKey, QStringLiteral("Flags"), REG_DWORD, flags },
        { syncRootKey, QStringLiteral("DisplayNameResource"), REG_EXPAND_SZ, displayName },
        { syncRootKey, QStringLiteral("IconResource"), REG_EXPAND_SZ, iconResource },
        { userSyncRootsKey, windowsSid, REG_SZ, syncRootPath },
        { syncRootKey, QStringLiteral("CustomStateHandler"), REG_SZ, ::cfapi::customStateHandlerClsid() },
        { syncRootKey, QStringLiteral("ThumbnailProvider"), REG_SZ, ::cfapi::thumbnailHandlerClsid() },
        { syncRootKey, QStringLiteral("NamespaceCLSID"), REG_SZ, navigationPaneClsid },
    };
    for (const auto &entry : entries) {
        if (!Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, entry.key, entry.valueName, entry.type, entry.value)) {
            qCWarning(lcCfApiWrapper) << "Failed to set Registry keys for shell integration. Progress bar will not work.";
            // All or nothing: one value that cannot be set takes the whole key with it, including
            // the values written earlier in this loop, so that no half-filled entry stays behind.
            Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, syncRootKey);
            return false;
        }
    }
    qCInfo(lcCfApiWrapper) << "Successfully set Registry keys for shell integration at:" << syncRootKey
                           << ". Progress bar will work.";
    return true;
}

bool deleteSyncRootRegistryKey(const QString &syncRootPath, const QString &providerName, const QString &accountDisplayName)
{
    // Without the manager key there is no entry to remove, which counts as success.
    if (!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, syncRootManagerKey))
        return true;
    const QString windowsSid = currentWindowsSid();
    if (windowsSid.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "Failed to delete Registry key for shell integration on path" << syncRootPath
                                  << ". Because windowsSid is empty.";
        return false;
    }
    const QString prefix = QStringLiteral("%1!%2!%3").arg(providerName, windowsSid, accountDisplayName);
    QStringList matching;
    Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, syncRootManagerKey, [&](HKEY, const QString &subKey) {
        if (!subKey.startsWith(prefix))
            return;
        const QString userKey = syncRootManagerKey + QLatin1Char('\\') + subKey + QStringLiteral("\\UserSyncRoots\\");
        // The prefix only narrows the search, as several folders of one account share it; the
        // stored path decides. It is compared as text, so the caller has to spell it as it was at
        // registration.
        if (Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, userKey, windowsSid).toString() == syncRootPath)
            matching.append(subKey);
    });
    // Stays true when nothing matched: an entry that is not there needs no deleting.
    bool result = true;
    // Deleted after the walk, which must not see its own key list change under it.
    for (const QString &subKey : std::as_const(matching))
        result = Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, syncRootManagerKey + QLatin1Char('\\') + subKey);
    return result;
}

// --- placeholders -------------------------------------------------------------------------

Cf::PinState cfPinStateOf(PinState state)
{
    // There is no default label, so a compiler can point out a state added later. Excluded leaves
    // through the break and shares the return that the function needs after the switch anyway.
    switch (state) {
    case PinState::Inherited:
        return Cf::PinState::Inherit;
    case PinState::AlwaysLocal:
        return Cf::PinState::Pinned;
    case PinState::OnlineOnly:
        return Cf::PinState::Unpinned;
    case PinState::Unspecified:
        return Cf::PinState::Unspecified;
    case PinState::Excluded:
        break;
    }
    return Cf::PinState::Excluded;
}

// Reverses cfPinStateOf(): OnlineOnly becomes Unpinned there and OnlineOnly again here, and the
// other four states come back to themselves as well. updatePlaceholderState() depends on this when
// it reads a state and later sets it again. A value outside the known five becomes Inherited.
PinState pinStateOf(Cf::PinState state)
{
    switch (state) {
    case Cf::PinState::Unspecified:
        return PinState::Unspecified;
    case Cf::PinState::Pinned:
        return PinState::AlwaysLocal;
    case Cf::PinState::Unpinned:
        return PinState::OnlineOnly;
    case Cf::PinState::Excluded:
        return PinState::Excluded;
    case Cf::PinState::Inherit:
        break;
    }
    return PinState::Inherited;
}

quint32 cfRecurseFlags(SetPinRecurseMode mode)
{
    switch (mode) {
    case SelfOnly:
        return Cf::SetPinFlag::None;
    case SelfAndDescendants:
        return Cf::SetPinFlag::Recurse;
    case DescendantsOnly:
        return Cf::SetPinFlag::RecurseOnly;
    }
    return Cf::SetPinFlag::None;
}

// The identity the system keeps: the file id as UTF-16 text with its terminating zero.
QByteArray identityOf(const QByteArray &fileId)
{
    const std::u16string text = QString::fromUtf8(fileId).toStdU16String();
    // The id "ab" takes (2 + 1) * 2 = 6 bytes, the last two being the zero. The array copies them,
    // so it outlives the local string.
    return QByteArray(reinterpret_cast<const char *>(text.c_str()), qsizetype((text.size() + 1) * 2));
}

Cf::FileSystemMetadata metadataOf(qint64 modtime, qint64 size, quint32 attributes)
{
    // `modtime` is in seconds since 1970, while a FILETIME counts steps of 100 nanoseconds since
    // 1601: a modtime of 1 becomes 116444736010000000. All four times get this one value, because
    // the caller knows no other.
    LARGE_INTEGER fileTime;
    Utility::UnixTimeToLargeIntegerFiletime(modtime, &fileTime);
    Cf::FileSystemMetadata metadata;
    metadata.creationTime = metadata.lastAccessTime = metadata.lastWriteTime = metadata.changeTime = fileTime.QuadPart;
    metadata.fileAttributes = attributes;
    metadata.fileSize = size;
    return metadata;
}

QString invalidTimeError(const QString &path, qint64 modtime)
{
    return QStringLiteral("Could not update metadata due to invalid modification time for %1: %2").arg(path).arg(modtime);
}

QString createErrorMessageForPlaceholderUpdateAndCreate(const QString &path, const QString &errorMessage)
{
    const QString slashed = QDir::fromNativeSeparators(path);
    // For "/x/#y/f.txt" the component "#y" is found and the message gains the hint about '#'. A
    // '#' further inside a name, as in "/x/y#1", leaves the message as it came.
    if (slashed.contains(QStringLiteral("/#"))) {
        const QStringList components = slashed.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (const QString &component : components) {
            if (component.startsWith(QLatin1Char('#'))) {
                qCInfo(lcCfApiWrapper) << "Failed to create/update a placeholder for path" << ('"' + path + '"')
                                       << "that has a leading '#'.";
                return errorMessage + QStringLiteral(": ")
                    + QCoreApplication::translate(
                        "CfApiWrapper", "Paths beginning with '#' character are not supported in VFS mode.");
            }
        }
    }
    return errorMessage;
}

enum class UpdateMetadataType { InSyncMarkOnly = 0, WithFileMetadata = 1 };

// Remembers the pin state, makes the file's own state unspecified, updates the placeholder and
// then sets the remembered state on `path`. With InSyncMarkOnly the metadata is passed as null:
// the identity and the in-sync mark are renewed, and the zeros that updatePlaceholderMarkInSync()
// gives for time and size are neither checked nor written.
ConvertResult updatePlaceholderState(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId,
    const QString &replacesPath, UpdateMetadataType type)
{
    if (type == UpdateMetadataType::WithFileMetadata && modtime < 1)
        return invalidTimeError(path, modtime);
    // Must be read before the pin state is reset below, or the reset value would be the one
    // restored. When the file replaces another, that file's state is the one carried over.
    const PlaceHolderInfo info = placeholderInfoForPath(replacesPath.isEmpty() ? path : replacesPath);
    if (!info)
        return QStringLiteral("Can't update non existing placeholder info");
    const PinState previousPinState = pinStateOf(info->pinState);
    setPinState(path, PinState::Unspecified, SelfOnly);

    qCInfo(lcCfApiWrapper) << "updatePlaceholderState" << path << modtime;
    const Cf::FileSystemMetadata metadata = metadataOf(modtime, size, 0);
    Cf::Status status = Cf::StatusCode::InvalidHandle;
    {
        // The inner block closes this handle before setPinState() opens the path again with a
        // handle of its own.
        const FileHandle handle = handleForPath(path);
        status = Cf::updatePlaceholder(handle.get(), type == UpdateMetadataType::WithFileMetadata ? &metadata : nullptr,
            identityOf(fileId), nullptr, 0, Cf::UpdateFlag::MarkInSync);
    }
    if (status != Cf::StatusCode::Success) {
        const QString error = createErrorMessageForPlaceholderUpdateAndCreate(path, QStringLiteral("Couldn't update placeholder info"));
        qCWarning(lcCfApiWrapper) << error << path << ":" << errorText(status) << replacesPath;
        return error;
    }
    if (!setPinState(path, previousPinState, SelfOnly))
        return QStringLiteral("Couldn't restore pin state");
    return Vfs::ConvertToPlaceholderResult::Ok;
}

// --- callbacks ----------------------------------------------------------------------------

QString requestIdOf(const Cf::CallbackInfo *info)
{
    // The key in hexadecimal, so 255 becomes "ff". The same text names the request in the
    // plug-in's calls and signals, and the sockets of its job. Fetch and cancel callbacks both
    // derive it here, which is how a cancel finds the job it is meant for.
    return QString::number(qlonglong(info->transferKey), 16);
}

QString requestPathOf(const Cf::CallbackInfo *info)
{
    return info->volumeDosName + info->normalizedPath;
}

// Whether the system took the block.
bool cfApiSendTransferInfo(const Cf::ConnectionKey &connectionKey, const qint64 &transferKey, long status,
    void *buffer, qint64 offset, qint64 currentBlockLength, qint64 totalLength)
{
    Cf::OperationInfo operation;
    operation.type = Cf::OperationType::TransferData;
    operation.connectionKey = connectionKey;
    operation.transferKey = transferKey;
    Cf::TransferDataParameters parameters;
    parameters.completionStatus = Cf::Status(status);
    parameters.buffer = buffer;
    parameters.offset = offset;
    parameters.length = currentBlockLength;

    const Cf::Status result = Cf::execute(operation, parameters);
    if (result != Cf::StatusCode::Success) {
        qCCritical(lcCfApiWrapper) << "Couldn't send transfer info" << QString::number(transferKey, 16) << ":" << result
                                   << errorText(result);
    }
    // In a file of 10000 bytes, 8192 bytes at offset 0 go on to the progress report, while the
    // 1808 bytes at offset 8192 reach 10000 and return here.
    if (offset + currentBlockLength == totalLength)
        return result == Cf::StatusCode::Success; // the last block reports no progress
    // A progress report that fails is only logged. The return value speaks of the data alone,
    // because callers take false to mean that the block did not land.
    const Cf::Status progress = Cf::reportProviderProgress(connectionKey, transferKey, totalLength, offset);
    if (progress != Cf::StatusCode::Success) {
        qCCritical(lcCfApiWrapper) << "Couldn't report provider progress" << QString::number(transferKey, 16) << ":"
                                   << progress << errorText(progress);
    }
    return result == Cf::StatusCode::Success;
}

QString changedOnServer()
{
    return QCoreApplication::translate("CfApiWrapper",
        "The file changed on the server since the last sync: its content no longer fits the placeholder.");
}

QString notWritten()
{
    return QCoreApplication::translate("CfApiWrapper",
        "The content could not be written into the placeholder: it was moved or removed while it was filled.");
}

// The refusal itself carries no text: the reason goes ahead of it, for the opener's log line.
void refuse(const Cf::CallbackInfo *info, const Cf::CallbackParameters *parameters, const QString &reason)
{
    Cf::setTransferFailureReason(info->connectionKey, info->transferKey, reason);
    // The failure goes out without a buffer and for the range the opener asked for, not for the
    // whole file.
    cfApiSendTransferInfo(info->connectionKey, info->transferKey, long(Cf::StatusCode::Unsuccessful), nullptr,
        parameters->requiredFileOffset, parameters->requiredLength, info->fileSize);
}

// Runs `call` on the plug-in object behind `contextId` (a queued call on its thread). False
// when the object is gone or the call cannot be posted.
template<typename Call> bool postToVfs(quintptr contextId, Call call)
{
    // The lock is held across lookup and posting, so the context cannot be removed in between. The
    // call itself runs later on the object's thread without this lock, and Qt drops it if the
    // object is destroyed first.
    QMutexLocker lock(&contextMutex);
    VfsCfApi *vfs = contexts.value(contextId);
    if (!vfs)
        return false;
    return QMetaObject::invokeMethod(vfs, [vfs, call] { call(vfs); }, Qt::QueuedConnection);
}

// What the plug-in said of the request's refusal or its job's failure, else `fallback`.
QString refusalReason(quintptr contextId, const QString &requestId, const QString &fallback)
{
    // Unlike the posted calls, this one runs on the callback's thread, under the lock that keeps
    // the context from being removed meanwhile.
    QMutexLocker lock(&contextMutex);
    VfsCfApi *vfs = contexts.value(contextId);
    const QString reason = vfs ? vfs->takeRefusalReason(requestId) : QString();
    return reason.isEmpty() ? fallback : reason;
}

// Asks the plug-in to finalize and waits for its answer. The answer always comes: the call's
// captured guard wakes this thread whether the call ran or was dropped with its object.
int finalizeOnVfsThread(quintptr contextId, const QString &requestId)
{
    // Shared by the waiting thread and the posted call. The status starts as Error, which is
    // therefore the answer when the call is dropped without having run.
    struct Answer
    {
        QSemaphore done;
        std::atomic<int> status { HydrationJob::Error };
    };
    auto answer = std::make_shared<Answer>();
    {
        // A shared_ptr runs its deleter even for a null pointer, so the semaphore is released when
        // the last copy of `wake` goes. The enclosing block matters: it ends the local copy before
        // acquire(). A copy that lived on to the end of the function would keep the count above
        // zero, and a dropped call would leave this thread waiting for good.
        std::shared_ptr<void> wake(nullptr, [answer](void *) { answer->done.release(); });
        const bool posted = postToVfs(contextId, [answer, wake, requestId](VfsCfApi *vfs) {
            answer->status = vfs->finalizeHydrationJob(requestId);
        });
        // A negative result sets "nobody to ask" apart from the answer of a job.
        if (!posted)
            return -1;
    }
    // Blocks without running an event loop. Calling this on the plug-in's own thread would hang,
    // as the posted call could not run there.
    answer->done.acquire();
    return answer->status;
}

// Fills one placeholder and blocks the calling thread until the outcome is settled. The stages are
// the plug-in's consent, the two socket connections, the data loop with a final read-out, and the
// finalizing of the job. Each early return refuses the transfer first, because the opener is
// waiting for an answer. A successful end sends no closing message, as the blocks themselves have
// delivered the file.
void cfApiFetchDataCallback(const Cf::CallbackInfo *info, const Cf::CallbackParameters *parameters)
{
    qCDebug(lcCfApiWrapper) << "Fetch data callback called. File size:" << info->fileSize;
    qCDebug(lcCfApiWrapper) << "Desktop client proccess id:" << ::getpid();
    const quint32 requesterPid = info->processInfo ? info->processInfo->processId : 0;
    qCDebug(lcCfApiWrapper) << "Fetch data requested by proccess id:" << requesterPid;
    qCDebug(lcCfApiWrapper) << "Fetch data requested by application id:"
                            << (info->processInfo ? info->processInfo->applicationId : QString());

    const QString path = requestPathOf(info);
    const QString requestId = requestIdOf(info);
    const auto contextId = quintptr(info->callbackContext);

    // Serving such a request would make the program wait for content that it has to deliver
    // itself. Without process details the id is 0, which matches no running client.
    if (requesterPid == quint32(::getpid())) {
        qCCritical(lcCfApiWrapper) << "implicit hydration triggered by the client itself. Will lead to a deadlock. Cancel"
                                   << path << requestId;
        refuse(info, parameters, QStringLiteral("the program itself opened the placeholder"));
        return;
    }

    // First wait: the plug-in answers whether it serves the request.
    QEventLoop loop;
    bool hydrationRequestResult = false;
    bool answered = false;
    // Zero or less means that no stall timer runs. The read-out after the loop still waits up to a
    // second for each read in that case.
    qint64 dataTimeoutMs = 0;
    QList<QMetaObject::Connection> connections;
    {
        QMutexLocker lock(&contextMutex);
        VfsCfApi *vfs = contexts.value(contextId);
        if (vfs) {
            dataTimeoutMs = vfs->hydrationDataTimeoutMs();
            // Connected before the request is posted, so that a quick answer cannot be missed. The
            // event loop object belongs to this thread, so answers from the plug-in's thread are
            // queued and handled inside exec(); the captured locals are thus touched by this
            // thread alone.
            connections << QObject::connect(vfs, &VfsCfApi::hydrationRequestReady, &loop, [&](const QString &id) {
                // The signal is shared by all requests of the plug-in, and other fetches may be
                // waiting on it at the same time.
                if (id != requestId)
                    return;
                qCDebug(lcCfApiWrapper) << "Hydration request ready for" << path << requestId;
                hydrationRequestResult = true;
                answered = true;
                loop.quit();
            });
            connections << QObject::connect(vfs, &VfsCfApi::hydrationRequestFailed, &loop, [&](const QString &id) {
                if (id != requestId)
                    return;
                qCDebug(lcCfApiWrapper) << "Hydration request failed for" << path << requestId;
                hydrationRequestResult = false;
                answered = true;
                loop.quit();
            });
            // Ends the wait with `answered` still false, so a plug-in that goes away leads to a
            // refusal at once instead of after the time-out.
            connections << QObject::connect(vfs, &QObject::destroyed, &loop, &QEventLoop::quit);
        }
    }
    qCDebug(lcCfApiWrapper) << "Request hydration for" << path << requestId;
    const bool posted = !connections.isEmpty()
        && postToVfs(contextId, [requestId, path](VfsCfApi *vfs) { vfs->requestHydration(requestId, path); });
    if (!posted) {
        for (const auto &connection : std::as_const(connections))
            QObject::disconnect(connection);
        qCCritical(lcCfApiWrapper) << "Failed to trigger hydration for" << path << requestId;
        refuse(info, parameters, QStringLiteral("the sync folder no longer serves its placeholders"));
        return;
    }
    qCDebug(lcCfApiWrapper) << "Successfully triggered hydration for" << path << requestId;
    QTimer readyTimer;
    readyTimer.setSingleShot(true);
    QObject::connect(&readyTimer, &QTimer::timeout, &loop, &QEventLoop::quit);
    readyTimer.start(ReadyTimeoutMs);
    loop.exec();
    readyTimer.stop();
    for (const auto &connection : std::as_const(connections))
        QObject::disconnect(connection);
    connections.clear();
    qCInfo(lcCfApiWrapper) << "VFS replied for hydration of" << path << requestId << "status was:" << hydrationRequestResult;
    if (!hydrationRequestResult) {
        if (!answered) {
            // A request that got no answer must not stay scheduled behind the opener's back.
            postToVfs(contextId, [requestId, path](VfsCfApi *vfs) { vfs->cancelHydration(requestId, path); });
            // Posted to the same object after the cancel, so it runs after it. Waiting for it here
            // also means that the reason is asked for only once the job is done with.
            finalizeOnVfsThread(contextId, requestId);
        }
        qCCritical(lcCfApiWrapper) << "Failed to trigger hydration for" << path << requestId;
        refuse(info, parameters,
            refusalReason(contextId, requestId,
                answered ? QStringLiteral("the download was refused")
                         : QStringLiteral("the download did not start within %1 s").arg(ReadyTimeoutMs / 1000)));
        return;
    }

    // A request "1f" uses the sockets "1f" and "1f:cancellation", so the plug-in's side has to
    // listen under both names by the time it reports the request ready.
    const auto connectSocket = [&](QLocalSocket &socket, const QString &name) {
        socket.connectToServer(hydrationSocketPath(name));
        if (!socket.waitForConnected(ConnectTimeoutMs)) {
            qCWarning(lcCfApiWrapper) << "Couldn't connect the socket" << name << socket.error() << socket.errorString();
            return false;
        }
        return true;
    };
    QLocalSocket dataSocket;
    QLocalSocket cancellationSocket;
    if (!connectSocket(dataSocket, requestId) || !connectSocket(cancellationSocket, requestId + QStringLiteral(":cancellation"))) {
        // The job was already under way when the connection failed. It is cancelled and finalized
        // before the refusal, so that it does not go on without a reader.
        postToVfs(contextId, [requestId, path](VfsCfApi *vfs) { vfs->cancelHydration(requestId, path); });
        finalizeOnVfsThread(contextId, requestId);
        refusalReason(contextId, requestId, {});
        refuse(info, parameters, QStringLiteral("the download's local connection could not be made"));
        return;
    }

    // Second wait: the data as it comes, until the job has finished.
    bool cancelled = false;
    bool failed = false;
    // Received bytes that do not fill a block yet. As long as nothing fails, `dataOffset` plus the
    // size of this array is the number of bytes received, and `dataOffset` stays a multiple of
    // BlockSize until the last piece is sent.
    QByteArray protrudingData;
    qint64 dataOffset = 0;
    const auto onCancellation = [&] {
        if (cancelled)
            return;
        // Only the flag is set and the loop keeps running: later data is read and dropped until
        // the job reports its end or the stall timer fires.
        cancelled = true;
        qCCritical(lcCfApiWrapper) << "Hydration canceled for " << path << requestId;
    };
    const auto handOver = [&](const QByteArray &data) {
        protrudingData.append(data);
        // The first 5000 bytes send 4096 and keep 904. Another 4000 make 4904, of which 4096 go
        // out at offset 4096 and 808 stay.
        const qint64 sendable = protrudingData.size() - protrudingData.size() % BlockSize;
        if (sendable <= 0)
            return;
        // Looks at whole blocks only. A surplus smaller than a block stays in `protrudingData` and
        // is caught by the size check after the loop.
        if (dataOffset + sendable > info->fileSize) {
            // More than the file holds: the download is not this file's content.
            failed = true;
            postToVfs(contextId, [requestId](VfsCfApi *vfs) { vfs->markHydrationIncomplete(requestId, changedOnServer()); });
            return;
        }
        if (!cfApiSendTransferInfo(info->connectionKey, info->transferKey, long(Cf::StatusCode::Success),
                protrudingData.data(), dataOffset, sendable, info->fileSize)) {
            // The block did not land (the placeholder was moved away, say): the content is not there.
            failed = true;
            postToVfs(contextId, [requestId](VfsCfApi *vfs) { vfs->markHydrationIncomplete(requestId, notWritten()); });
            return;
        }
        // Moves on only after the system took the block, so the offset counts delivered bytes and
        // can be compared with the file size at the end.
        dataOffset += sendable;
        protrudingData.remove(0, sendable);
    };
    // Started again with each arrival of data, so it measures the longest silence and not the
    // length of the download. A large file may take any time as long as bytes keep coming.
    QTimer stallTimer;
    stallTimer.setSingleShot(true);
    bool stalled = false;
    QObject::connect(&stallTimer, &QTimer::timeout, &loop, [&] {
        qCWarning(lcCfApiWrapper) << "No data arrived in time for" << path << requestId;
        stalled = true;
        const QString reason = QCoreApplication::translate("CfApiWrapper", "The server sent no data within %1 s.")
                                   .arg(dataTimeoutMs / 1000);
        postToVfs(contextId, [requestId, reason](VfsCfApi *vfs) { vfs->markHydrationIncomplete(requestId, reason); });
        loop.quit();
    });
    const auto onData = [&] {
        if (cancelled || failed) {
            qCDebug(lcCfApiWrapper) << "Don't transfer data because request" << requestId << "was cancelled";
            // Taken out and thrown away, so that unwanted bytes do not pile up in the socket while
            // the job comes to its end.
            dataSocket.readAll();
            return;
        }
        const QByteArray data = dataSocket.readAll();
        if (data.isEmpty()) {
            qCWarning(lcCfApiWrapper) << "Unexpected empty data received" << requestId;
            // A readable signal without bytes gives the transfer up. The held-back rest is cleared
            // with it, so no part of it is sent later.
            failed = true;
            protrudingData.clear();
            loop.quit();
            return;
        }
        handOver(data);
        if (dataTimeoutMs > 0)
            stallTimer.start(int(dataTimeoutMs));
    };
    QObject::connect(&cancellationSocket, &QLocalSocket::readyRead, &loop, onCancellation);
    QObject::connect(&dataSocket, &QLocalSocket::readyRead, &loop, onData);
    {
        // The object is looked up again, since it may have been removed while the sockets were
        // connecting. In that case nobody would report the end of the job, and the loop is not
        // entered at all.
        QMutexLocker lock(&contextMutex);
        if (VfsCfApi *vfs = contexts.value(contextId)) {
            connections << QObject::connect(vfs, &VfsCfApi::hydrationRequestFinished, &loop, [&](const QString &id) {
                qCDebug(lcCfApiWrapper) << "Hydration finished for request" << id;
                if (id == requestId)
                    loop.quit();
            });
            connections << QObject::connect(vfs, &QObject::destroyed, &loop, [&] {
                failed = true;
                loop.quit();
            });
        } else {
            failed = true;
        }
    }
    if (!failed) {
        qCDebug(lcCfApiWrapper) << "Starting event loop 2";
        if (dataTimeoutMs > 0)
            stallTimer.start(int(dataTimeoutMs));
        // Bytes that reached the socket's buffer before the signal was connected are not announced
        // again, so they are fetched by hand.
        if (dataSocket.bytesAvailable() > 0)
            onData();
        // The call above can already have failed, and a quit() on a loop that is not running yet
        // has no effect. Without this test exec() would wait for an end that was already decided.
        if (!failed && !stalled)
            loop.exec();
    }
    stallTimer.stop();
    for (const auto &connection : std::as_const(connections))
        QObject::disconnect(connection);

    // The job's end can be told before its last bytes were read here: read on until the job's
    // side has closed the connection.
    if (!cancelled && !failed && !stalled) {
        // Ends when the other side closes the connection or nothing arrives in time. The
        // connections between the sockets and onData or onCancellation still stand, so
        // waitForReadyRead() can run them from within; this is why the bytes are checked again
        // before handOver().
        while (dataSocket.state() == QLocalSocket::ConnectedState && dataSocket.waitForReadyRead(int(qMax<qint64>(dataTimeoutMs, 1000)))) {
            // No event loop runs at this point, so the cancellation socket has to be polled. A
            // wait of 0 ms looks for new bytes without holding up the data.
            if (cancellationSocket.bytesAvailable() > 0 || (cancellationSocket.waitForReadyRead(0) && cancellationSocket.bytesAvailable() > 0))
                onCancellation();
            if (cancelled || failed)
                break;
            if (dataSocket.bytesAvailable() > 0)
                handOver(dataSocket.readAll());
        }
        // The closing of the connection ends the loop above, and bytes that came just before it
        // can still be in the buffer.
        if (!cancelled && !failed && dataSocket.bytesAvailable() > 0)
            handOver(dataSocket.readAll());
    }

    if (!cancelled && !failed && !stalled && !protrudingData.isEmpty()) {
        qCDebug(lcCfApiWrapper) << "Send remaining protruding data. Size:" << protrudingData.size();
        // With 10000 bytes expected, 8192 are out and 1808 remain: the sum fits exactly, and a
        // piece that ends the file need not fill a block. A rest that would go past the end is not
        // sent, which leaves `dataOffset` short and gets the job marked incomplete below.
        if (dataOffset + protrudingData.size() <= info->fileSize) {
            if (cfApiSendTransferInfo(info->connectionKey, info->transferKey, long(Cf::StatusCode::Success),
                    protrudingData.data(), dataOffset, protrudingData.size(), info->fileSize)) {
                dataOffset += protrudingData.size();
            } else {
                failed = true;
                postToVfs(contextId, [requestId](VfsCfApi *vfs) { vfs->markHydrationIncomplete(requestId, notWritten()); });
            }
        }
    }
    // Only the whole file counts. An empty read or a stall gives the job up; a job that ended
    // well but delivered another amount than the file's size is no success either, so that
    // finalizing it does not take the file for complete.
    if (stalled || failed)
        postToVfs(contextId, [requestId, path](VfsCfApi *vfs) { vfs->cancelHydration(requestId, path); });
    // A cancelled transfer is left out: it is short because it was stopped, which says nothing
    // about the server's file.
    if (!cancelled && dataOffset != info->fileSize)
        postToVfs(contextId, [requestId](VfsCfApi *vfs) { vfs->markHydrationIncomplete(requestId, changedOnServer()); });

    // The cancel and the incomplete marks were posted to the same object earlier, so they have run
    // by the time the job is finalized there.
    const int hydrationJobResult = finalizeOnVfsThread(contextId, requestId);
    if (hydrationJobResult < 0)
        qCCritical(lcCfApiWrapper) << "Failed to finalize hydration job for" << path << requestId;
    const QString reason = refusalReason(contextId, requestId, QStringLiteral("the download failed"));
    if (hydrationJobResult != HydrationJob::Success)
        refuse(info, parameters, reason);
}

// Does not touch the waiting fetch itself, which may be blocked on another thread. It only tells
// the plug-in, which knows the job by the same request id.
void cfApiCancelFetchData(const Cf::CallbackInfo *info, const Cf::CallbackParameters *)
{
    const QString path = requestPathOf(info);
    const QString requestId = requestIdOf(info);
    qCInfo(lcCfApiWrapper) << "Cancel fetch data of" << path;
    if (!postToVfs(quintptr(info->callbackContext),
            [requestId, path](VfsCfApi *vfs) { vfs->cancelHydration(requestId, path); })) {
        qCCritical(lcCfApiWrapper) << "Failed to cancel hydration for" << path << requestId;
    }
}

void cfApiNotifyFileOpenCompletion(const Cf::CallbackInfo *info, const Cf::CallbackParameters *)
{
    qCDebug(lcCfApiWrapper) << "Open file completion:" << requestPathOf(info) << requestIdOf(info);
}

void cfApiNotifyFileCloseCompletion(const Cf::CallbackInfo *info, const Cf::CallbackParameters *)
{
    qCDebug(lcCfApiWrapper) << "Close file completion:" << requestPathOf(info) << requestIdOf(info);
}

void cfApiValidateData(const Cf::CallbackInfo *info, const Cf::CallbackParameters *)
{
    qCDebug(lcCfApiWrapper) << "Validate data:" << requestPathOf(info) << requestIdOf(info);
}

void cfApiCancelFetchPlaceHolders(const Cf::CallbackInfo *info, const Cf::CallbackParameters *)
{
    qCDebug(lcCfApiWrapper) << "Cancel fetch placeholder:" << requestPathOf(info) << requestIdOf(info);
}

void cfApiNotifyMoveUndone(const Cf::CallbackInfo *info, const Cf::CallbackParameters *)
{
    const QString path = requestPathOf(info);
    qCInfo(lcCfApiWrapper) << "The filter moved back" << path;
    postToVfs(quintptr(info->callbackContext), [path](VfsCfApi *vfs) { vfs->onMoveUndone(path); });
}

// The table is passed on without a length, so the entry of type None has to stay last to mark its
// end. The table is constant and lives as long as the process, so it stays valid while sync roots
// are connected.
const Cf::CallbackRegistration cfApiCallbacks[] = {
    { Cf::CallbackType::FetchData, cfApiFetchDataCallback },
    { Cf::CallbackType::CancelFetchData, cfApiCancelFetchData },
    { Cf::CallbackType::NotifyFileOpenCompletion, cfApiNotifyFileOpenCompletion },
    { Cf::CallbackType::NotifyFileCloseCompletion, cfApiNotifyFileCloseCompletion },
    { Cf::CallbackType::ValidateData, cfApiValidateData },
    { Cf::CallbackType::CancelFetchPlaceholders, cfApiCancelFetchPlaceHolders },
    { Cf::CallbackType::NotifyMoveUndone, cfApiNotifyMoveUndone },
    { Cf::CallbackType::None, nullptr },
};

} // namespace

// --- holders ------------------------------------------------------------------------------

ConnectionKey::ConnectionKey()
    : _key(new Cf::ConnectionKey(0))
    , _deleter([](Cf::ConnectionKey *key) { delete key; })
{ }

// Leaves the source without a key, so that just one of the two destructors deletes it. FileHandle
// and PlaceHolderInfo hand over their contents in the same way.
ConnectionKey::ConnectionKey(ConnectionKey &&other) noexcept
    : _key(std::exchange(other._key, nullptr))
    , _deleter(other._deleter)
{ }

ConnectionKey &ConnectionKey::operator=(ConnectionKey &&other) noexcept
{
    // Without this test, assigning an object to itself would delete the key and then store the
    // pointer to it again.
    if (this != &other) {
        if (_key && _deleter)
            _deleter(_key);
        _key = std::exchange(other._key, nullptr);
        _deleter = other._deleter;
    }
    return *this;
}

ConnectionKey::~ConnectionKey()
{
    if (_key && _deleter)
        _deleter(_key);
}

FileHandle::FileHandle()
    : _deleter([](Cf::Handle) { })
{ }

// Takes ownership: the deleter runs on the handle when this object goes or is assigned another, so
// nobody else may close it.
FileHandle::FileHandle(Cf::Handle handle, Deleter deleter)
    : _handle(handle)
    , _deleter(deleter)
{ }

FileHandle::FileHandle(FileHandle &&other) noexcept
    : _handle(std::exchange(other._handle, nullptr))
    , _deleter(other._deleter)
{ }

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
{
    if (this != &other) {
        if (_handle && _deleter)
            _deleter(_handle);
        _handle = std::exchange(other._handle, nullptr);
        _deleter = other._deleter;
    }
    return *this;
}

FileHandle::~FileHandle()
{
    if (_handle && _deleter)
        _deleter(_handle);
}

PlaceHolderInfo::PlaceHolderInfo()
    : _deleter([](Cf::PlaceholderBasicInfo *) { })
{ }

PlaceHolderInfo::PlaceHolderInfo(Cf::PlaceholderBasicInfo *data, Deleter deleter)
    : _data(data)
    , _deleter(deleter)
{ }

PlaceHolderInfo::PlaceHolderInfo(PlaceHolderInfo &&other) noexcept
    : _data(std::exchange(other._data, nullptr))
    , _deleter(other._deleter)
{ }

PlaceHolderInfo &PlaceHolderInfo::operator=(PlaceHolderInfo &&other) noexcept
{
    if (this != &other) {
        if (_data && _deleter)
            _deleter(_data);
        _data = std::exchange(other._data, nullptr);
        _deleter = other._deleter;
    }
    return *this;
}

PlaceHolderInfo::~PlaceHolderInfo()
{
    if (_data && _deleter)
        _deleter(_data);
}

Optional<PinState> PlaceHolderInfo::pinState() const
{
    // No data means that the path had no readable placeholder, which is different from a
    // placeholder whose state is Unspecified.
    if (!_data)
        return {};
    return pinStateOf(_data->pinState);
}

// --- functions ----------------------------------------------------------------------------

QString errorText(Cf::Status status)
{
    return Cf::resultText(status);
}

QString currentWindowsSid()
{
    return Cf::currentUserSid();
}

Result<void, QString> registerSyncRoot(const QString &path, const QString &providerName,
    const QString &providerVersion, const QString &folderAlias, const QString &navigationPaneClsid,
    const QString &displayName, const QString &accountDisplayName)
{
    // A failure here costs only the shell integration. The sync root works without it, so the
    // registration goes on.
    if (!createSyncRootRegistryKeys(providerName, folderAlias, navigationPaneClsid, displayName, accountDisplayName, path))
        qCWarning(lcCfApiWrapper) << "Failed to create the registry key for path:" << path;

    Cf::SyncRegistration registration;
    // The two strings count with 2 bytes per UTF-16 unit: "Abc" and "1.0" add 2 * (3 + 3) = 12 to
    // the size of the structure.
    registration.structSize = quint32(sizeof(Cf::SyncRegistration) + 2 * (providerName.size() + providerVersion.size()));
    registration.providerName = providerName;
    registration.providerVersion = providerVersion;
    registration.providerId = QUuid::createUuid();
    const Cf::SyncPolicies policies;
    // The Update flag lets a folder that is registered already be registered again with new values
    // instead of failing.
    const Cf::Status status = Cf::registerSyncRoot(path, registration, policies, Cf::RegisterFlag::Update);
    if (status != Cf::StatusCode::Success)
        return errorText(status);
    return {};
}

Result<void, QString> unregisterSyncRoot(const QString &path, const QString &providerName, const QString &accountDisplayName)
{
    if (!deleteSyncRootRegistryKey(path, providerName, accountDisplayName))
        qCWarning(lcCfApiWrapper) << "Failed to delete the registry key for path:" << path;
    const Cf::Status status = Cf::unregisterSyncRoot(path);
    if (status != Cf::StatusCode::Success)
        return errorText(status);
    return {};
}

Result<ConnectionKey, QString> connectSyncRoot(const QString &path, VfsCfApi *context)
{
    // The system gets this number and no pointer, so a callback that arrives late cannot touch a
    // destroyed object. For a context that was not added the id is 0, and the fetches of the sync
    // root would then all be refused.
    const quintptr contextId = callbackContextOf(context);
    ConnectionKey key;
    const Cf::Status status = Cf::connectSyncRoot(path, cfApiCallbacks, reinterpret_cast<void *>(contextId),
        Cf::ConnectFlag::RequireProcessInfo | Cf::ConnectFlag::RequireFullFilePath, key.get());
    // On this path the local holder frees the unused key by itself; on success it is moved out to
    // the caller.
    if (status != Cf::StatusCode::Success)
        return errorText(status);
    return key;
}

Result<void, QString> disconnectSyncRoot(ConnectionKey &&key)
{
    // The key is read but not moved from, so the caller's object still owns its memory afterwards.
    // It must hold a key, as the pointer is dereferenced here; a moved-from one has none.
    const Cf::Status status = Cf::disconnectSyncRoot(*key.get());
    if (status != Cf::StatusCode::Success)
        return errorText(status);
    return {};
}

namespace {

bool anySyncRootWithPrefix(const QString &prefix)
{
    if (!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, syncRootManagerKey))
        return false;
    bool found = false;
    Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, syncRootManagerKey, [&](HKEY, const QString &subKey) {
        // The walk goes through all subkeys, because its callback has no way to stop it. The flag
        // is therefore only ever set and not cleared.
        if (subKey.startsWith(prefix))
            found = true;
    });
    return found;
}

} // namespace

bool isAnySyncRoot(const QString &providerName, const QString &accountDisplayName)
{
    const QString windowsSid = currentWindowsSid();
    if (windowsSid.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "Could not retrieve Windows Sid.";
        return false;
    }
    // The closing '!' ends the account name, so that "me" does not find an entry of "me2".
    return anySyncRootWithPrefix(QStringLiteral("%1!%2!%3!").arg(providerName, windowsSid, accountDisplayName));
}

quintptr callbackContextOf(VfsCfApi *vfs)
{
    QMutexLocker lock(&contextMutex);
    // Searches by value, so it takes longer with more connected folders; it is used when
    // connecting and not for each callback.
    return contexts.key(vfs, 0);
}

quintptr addCallbackContext(VfsCfApi *vfs)
{
    QMutexLocker lock(&contextMutex);
    const quintptr id = nextContextId++;
    contexts.insert(id, vfs);
    return id;
}

// Waits for a callback that is just using the object, and after it new callbacks find nothing
// under the id. It therefore belongs before the object's destruction. Calls already queued on the
// object may still run.
void removeCallbackContext(quintptr id)
{
    QMutexLocker lock(&contextMutex);
    contexts.remove(id);
}

QString hydrationSocketPath(const QString &name)
{
    // A folder of this process's own, named from a random token: no other process can guess it,
    // and the runtime folder around it is the user's alone. It goes when the process ends.
    struct Folder
    {
        QString path;
        Folder()
        {
            const QString runtime = Platform::runtimeFolder();
            if (runtime.isEmpty())
                return; // no safe place: the servers cannot listen and every fetch is refused
            const QString token = QString::number(QRandomGenerator::system()->generate64(), 16);
            const QString candidate = runtime + QStringLiteral("/hydration-") + token;
            // The mode 0700 admits the user alone. mkdir() also fails when the name exists, so a
            // folder that something else made is not taken over.
            if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0)
                path = candidate;
        }
        ~Folder()
        {
            if (!path.isEmpty())
                QDir(path).removeRecursively();
        }
    };
    // Made on the first call, once for the process even when several threads arrive together. If
    // it could not be made then, the path stays empty and later calls do not try again.
    static const Folder folder;
    if (folder.path.isEmpty())
        return {};
    return folder.path + QLatin1Char('/') + name;
}

// Opens files by their long path and folders by the path as given. An empty holder is the only
// sign of failure, whatever the cause, and the log tells the causes apart. The handle closes with
// the returned object, so callers keep that in a small block of its own where the path is opened
// again afterwards.
FileHandle handleForPath(const QString &path)
{
    if (path.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "empty path";
        return {};
    }
    if (!FileSystem::fileExists(path)) {
        qCWarning(lcCfApiWrapper) << "file does not exist" << path;
        return {};
    }
    if (FileSystem::isDir(path)) {
        Cf::Handle handle = nullptr;
        const Cf::Status status = Cf::openFile(path, &handle);
        if (status == Cf::StatusCode::Success)
            return { handle, &Cf::closeHandle };
        qCWarning(lcCfApiWrapper) << "Could not open handle for " << path << " result: " << errorText(status);
    } else if (FileSystem::isFile(path)) {
        const QString longPath = FileSystem::longWinPath(path);
        Cf::Handle handle = nullptr;
        const Cf::Status status = Cf::openFile(longPath, &handle);
        if (status == Cf::StatusCode::Success)
            return { handle, &Cf::closeHandle };
        qCCritical(lcCfApiWrapper) << "Could not CreateFile for longpath:" << longPath << "with error:" << status;
    }
    qCWarning(lcCfApiWrapper) << "no handle was created";
    return {};
}

PlaceHolderInfo placeholderInfoForPath(const QString &path)
{
    auto info = std::make_unique<Cf::PlaceholderBasicInfo>();
    Cf::Status status = Cf::StatusCode::InvalidHandle;
    {
        const FileHandle handle = handleForPath(path);
        status = Cf::getPlaceholderInfo(handle.get(), info.get());
    }
    // A missing file and an ordinary file without a placeholder look the same to the caller: both
    // give an empty result. The buffer is then freed by the unique_ptr.
    if (status != Cf::StatusCode::Success)
        return {};
    // release() hands the buffer over to the holder, whose deleter now frees it; without it both
    // would.
    return { info.release(), [](Cf::PlaceholderBasicInfo *data) { delete data; } };
}

ConvertResult setPinState(const QString &path, PinState state, SetPinRecurseMode mode)
{
    Cf::Status status = Cf::StatusCode::InvalidHandle;
    {
        const FileHandle handle = handleForPath(path);
        // The mode decides whether the state goes to the path itself, to it and its descendants,
        // or to the descendants alone.
        status = Cf::setPinState(handle.get(), cfPinStateOf(state), cfRecurseFlags(mode));
    }
    if (status != Cf::StatusCode::Success) {
        qCWarning(lcCfApiWrapper) << "Couldn't set pin state" << state << "for" << path << "with recurse mode" << int(mode)
                                  << ":" << errorText(status);
        return QStringLiteral("Couldn't set pin state");
    }
    return Vfs::ConvertToPlaceholderResult::Ok;
}

Result<void, QString> createPlaceholderInfo(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId)
{
    if (modtime <= 0)
        return invalidTimeError(path, modtime);
    const QFileInfo info(path);
    // The placeholder is created by its bare name inside the parent folder: "/a/b/c.txt" splits
    // into the folder "/a/b" and the name "c.txt".
    const QString base = QDir::toNativeSeparators(info.path());
    Cf::PlaceholderCreateInfo entry;
    entry.relativeFileName = info.fileName();
    entry.fileIdentity = identityOf(fileId);
    entry.flags = Cf::PlaceholderCreateFlag::MarkInSync;
    entry.metadata = metadataOf(modtime, size, Platform::FileAttribute::Normal);
    if (info.isDir()) {
        // Keeps the system from asking for the folder's children when it is opened. The callback
        // table has no handler that would list them, so they have to be created one by one.
        entry.flags |= Cf::PlaceholderCreateFlag::DisableOnDemandPopulation;
        entry.metadata.fileAttributes = Platform::FileAttribute::Directory;
        entry.metadata.fileSize = 0;
    }
    qCDebug(lcCfApiWrapper) << "CfCreatePlaceholders" << path << modtime;
    const Cf::Status status = Cf::createPlaceholders(base, &entry, 1, nullptr);
    if (status != Cf::StatusCode::Success) {
        qCWarning(lcCfApiWrapper) << "Couldn't create placeholder info for" << path << ":" << errorText(status);
        return QStringLiteral("Couldn't create placeholder info");
    }
    const PlaceHolderInfo parentInfo = placeholderInfoForPath(QDir::toNativeSeparators(info.absolutePath()));
    // A new file under an online-only folder is made online-only itself; under a parent with
    // another state, or without placeholder info, it inherits.
    const bool parentOnlineOnly = parentInfo && parentInfo->pinState == Cf::PinState::Unpinned;
    if (!setPinState(path, parentOnlineOnly ? PinState::OnlineOnly : PinState::Inherited, SelfOnly))
        return QStringLiteral("Couldn't set the default inherit pin state");
    return {};
}

// The unnamed parameters are a time and a size that are not needed: the file is already on disk
// with its own, and the conversion adds only the identity and the in-sync mark.
ConvertResult convertToPlaceholder(
    const QString &path, qint64, qint64, const QByteArray &fileId, const QString &replacesPath)
{
    Cf::Status status = Cf::StatusCode::InvalidHandle;
    {
        const FileHandle handle = handleForPath(path);
        status = Cf::convertToPlaceholder(handle.get(), identityOf(fileId), Cf::ConvertFlag::MarkInSync);
    }
    if (status != Cf::StatusCode::Success) {
        const QString error = createErrorMessageForPlaceholderUpdateAndCreate(path, QStringLiteral("Couldn't convert to placeholder"));
        qCWarning(lcCfApiWrapper) << error << path << ":" << errorText(status);
        return error;
    }
    // The pin state of the replaced file is carried over, so that a choice the user made for it is
    // not lost. Without a replaced file, or when it is no placeholder, the new one inherits from
    // its folder.
    const PlaceHolderInfo replacedInfo = replacesPath.isEmpty() ? PlaceHolderInfo() : placeholderInfoForPath(replacesPath);
    if (replacedInfo)
        return setPinState(path, pinStateOf(replacedInfo->pinState), SelfOnly);
    return setPinState(path, PinState::Inherited, SelfOnly);
}

ConvertResult updatePlaceholderInfo(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId,
    const QString &replacesPath)
{
    return updatePlaceholderState(path, modtime, size, fileId, replacesPath, UpdateMetadataType::WithFileMetadata);
}

ConvertResult updatePlaceholderMarkInSync(const QString &path, const QByteArray &fileId, const QString &replacesPath)
{
    return updatePlaceholderState(path, 0, 0, fileId, replacesPath, UpdateMetadataType::InSyncMarkOnly);
}

ConvertResult dehydratePlaceholder(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId)
{
    // The time is only checked here. Neither of the two ways below writes it.
    if (modtime <= 0)
        return invalidTimeError(path, modtime);
    Cf::Status status = Cf::StatusCode::InvalidHandle;
    QString errorBase;
    if (placeholderInfoForPath(path)) {
        // A pinned file is meant to stay local, and the system refuses to dehydrate it, so the
        // state has to change before the content is dropped.
        setPinState(path, PinState::OnlineOnly, SelfOnly);
        // Covers the file from its first byte over `size` bytes, so the whole content goes and not
        // just a part.
        const Cf::FileRange range { 0, size };
        const FileHandle handle = handleForPath(path);
        status = Cf::updatePlaceholder(handle.get(), nullptr, identityOf(fileId), &range, 1,
            Cf::UpdateFlag::MarkInSync | Cf::UpdateFlag::Dehydrate);
        errorBase = QStringLiteral("Couldn't update placeholder info");
    } else {
        const FileHandle handle = handleForPath(path);
        // A file that is no placeholder yet becomes one and loses its content in the same step.
        // This way sets no pin state.
        status = Cf::convertToPlaceholder(handle.get(), identityOf(fileId), Cf::ConvertFlag::MarkInSync | Cf::ConvertFlag::Dehydrate);
        errorBase = QStringLiteral("Couldn't convert to placeholder");
    }
    if (status != Cf::StatusCode::Success) {
        const QString error = createErrorMessageForPlaceholderUpdateAndCreate(path, errorBase);
        qCWarning(lcCfApiWrapper) << error << path << ":" << errorText(status);
        return error;
    }
    return Vfs::ConvertToPlaceholderResult::Ok;
}

bool isSparseFile(const QString &path)
{
    quint32 attributes = 0;
    if (Platform::fileAttributes(QDir::fromNativeSeparators(path), &attributes) != 0)
        return false; // what cannot be read is no placeholder without content
    // A single attribute bit is tested and turned into a bool. The content itself is not looked
    // at.
    return attributes & Platform::FileAttribute::SparseFile;
}

bool isPlaceHolderInSync(const QString &path)
{
    const PlaceHolderInfo info = placeholderInfoForPath(path);
    // A path without placeholder info carries no in-sync mark that could be missing, so it counts
    // as in sync. The same answer comes for a path that cannot be opened.
    if (!info)
        return true;
    return info->inSyncState == Cf::InSyncState::InSync;
}

} // namespace TLN::CfApiWrapper
