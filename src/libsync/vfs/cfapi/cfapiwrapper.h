#pragma once

#include "common/pinstate.h"
#include "common/result.h"
#include "common/vfs.h"
#include "platform/cloudfiles.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// The plug-in's access to the system's cloud-files layer: sync roots and their registry entries,
// the callback table, and the placeholder operations. All paths are absolute native paths.

#ifdef TLN_BUILD_CFAPI_PLUGIN
#define TLN_CFAPI_EXPORT Q_DECL_EXPORT
#else
#define TLN_CFAPI_EXPORT Q_DECL_IMPORT
#endif

namespace TLN {

class VfsCfApi;

namespace CfApiWrapper {

namespace Cf = Platform::CloudFiles;

/// Owns the storage of one connection key; destroying it does not disconnect.
class TLN_CFAPI_EXPORT ConnectionKey
{
public:
    ConnectionKey();
    ConnectionKey(ConnectionKey &&other) noexcept;
    ConnectionKey &operator=(ConnectionKey &&other) noexcept;
    ~ConnectionKey();
    ConnectionKey(const ConnectionKey &) = delete;
    ConnectionKey &operator=(const ConnectionKey &) = delete;

    Cf::ConnectionKey *get() const { return _key; }

private:
    Cf::ConnectionKey *_key = nullptr;
    void (*_deleter)(Cf::ConnectionKey *) = nullptr;
};

/// Owns a handle and the function that closes it.
class TLN_CFAPI_EXPORT FileHandle
{
public:
    using Deleter = void (*)(Cf::Handle);
    FileHandle();
    FileHandle(Cf::Handle handle, Deleter deleter);
    FileHandle(FileHandle &&other) noexcept;
    FileHandle &operator=(FileHandle &&other) noexcept;
    ~FileHandle();
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    Cf::Handle get() const { return _handle; }
    explicit operator bool() const { return _handle != nullptr; }

private:
    Cf::Handle _handle = nullptr;
    Deleter _deleter = nullptr;
};

/// Owns the basic placeholder information of one item.
class TLN_CFAPI_EXPORT PlaceHolderInfo
{
public:
    using Deleter = void (*)(Cf::PlaceholderBasicInfo *);
    PlaceHolderInfo();
    PlaceHolderInfo(Cf::PlaceholderBasicInfo *data, Deleter deleter);
    PlaceHolderInfo(PlaceHolderInfo &&other) noexcept;
    PlaceHolderInfo &operator=(PlaceHolderInfo &&other) noexcept;
    ~PlaceHolderInfo();
    PlaceHolderInfo(const PlaceHolderInfo &) = delete;
    PlaceHolderInfo &operator=(const PlaceHolderInfo &) = delete;

    Cf::PlaceholderBasicInfo *get() const { return _data; }
    Cf::PlaceholderBasicInfo *operator->() const { return _data; }
    explicit operator bool() const { return _data != nullptr; }

    Optional<PinState> pinState() const;

private:
    Cf::PlaceholderBasicInfo *_data = nullptr;
    Deleter _deleter = nullptr;
};

enum SetPinRecurseMode { SelfOnly = 0, SelfAndDescendants = 1, DescendantsOnly = 2 };

using ConvertResult = Result<Vfs::ConvertToPlaceholderResult, QString>;

/// The text of a failed cloud-files call.
TLN_CFAPI_EXPORT QString errorText(Cf::Status status);

TLN_CFAPI_EXPORT Result<void, QString> registerSyncRoot(const QString &path, const QString &providerName,
    const QString &providerVersion, const QString &folderAlias, const QString &navigationPaneClsid,
    const QString &displayName, const QString &accountDisplayName);
TLN_CFAPI_EXPORT Result<void, QString> unregisterSyncRoot(
    const QString &path, const QString &providerName, const QString &accountDisplayName);
/// The callbacks reach `context` through the number addCallbackContext gave it.
TLN_CFAPI_EXPORT Result<ConnectionKey, QString> connectSyncRoot(const QString &path, VfsCfApi *context);
TLN_CFAPI_EXPORT Result<void, QString> disconnectSyncRoot(ConnectionKey &&key);
/// Whether any sync root of this provider, user and account is still registered.
TLN_CFAPI_EXPORT bool isAnySyncRoot(const QString &providerName, const QString &accountDisplayName);
/// The user's identifier as the sync-root entries name it; empty when unknown.
TLN_CFAPI_EXPORT QString currentWindowsSid();

TLN_CFAPI_EXPORT FileHandle handleForPath(const QString &path);
/// The placeholder information of the item, or an empty holder when it is none.
TLN_CFAPI_EXPORT PlaceHolderInfo placeholderInfoForPath(const QString &path);

TLN_CFAPI_EXPORT ConvertResult setPinState(const QString &path, PinState state, SetPinRecurseMode mode);
TLN_CFAPI_EXPORT Result<void, QString> createPlaceholderInfo(
    const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId);
TLN_CFAPI_EXPORT ConvertResult convertToPlaceholder(const QString &path, qint64 modtime, qint64 size,
    const QByteArray &fileId, const QString &replacesPath);
TLN_CFAPI_EXPORT ConvertResult updatePlaceholderInfo(const QString &path, qint64 modtime, qint64 size,
    const QByteArray &fileId, const QString &replacesPath = QString());
TLN_CFAPI_EXPORT ConvertResult updatePlaceholderMarkInSync(
    const QString &path, const QByteArray &fileId, const QString &replacesPath = QString());
TLN_CFAPI_EXPORT ConvertResult dehydratePlaceholder(
    const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId);
/// Whether the item's content is absent. An item whose attributes cannot be read is not.
TLN_CFAPI_EXPORT bool isSparseFile(const QString &path);
TLN_CFAPI_EXPORT bool isPlaceHolderInSync(const QString &path);

/// The callbacks reach a plug-in object through a number that stays valid after the object is
/// gone: a callback whose object was withdrawn finds nothing and refuses its request.
TLN_CFAPI_EXPORT quintptr addCallbackContext(VfsCfApi *vfs);
/// The number of a plug-in object that addCallbackContext gave; 0 when it has none.
TLN_CFAPI_EXPORT quintptr callbackContextOf(VfsCfApi *vfs);
TLN_CFAPI_EXPORT void removeCallbackContext(quintptr id);

/// The full path of one of the local sockets that carry a hydration's data and cancellation.
TLN_CFAPI_EXPORT QString hydrationSocketPath(const QString &name);

} // namespace CfApiWrapper
} // namespace TLN
