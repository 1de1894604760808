#pragma once

#include "lowsynclib.h"
#include "pinstate.h"
#include "result.h"
#include "syncfilestatus.h"

#include <QFlags>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <memory>

struct lowsync_file_stat_s;

namespace TLN {

class Account;
using AccountPtr = QSharedPointer<Account>;
class SyncJournalDb;
class SyncFileItem;

/// What a folder hands its virtual-files implementation when it starts it.
struct TLN_LOWSYNC_EXPORT VfsSetupParams
{
    VfsSetupParams() = default;
    // Copies share the account; moves hand it over and leave the source without one.
    VfsSetupParams(const VfsSetupParams &) = default;
    VfsSetupParams &operator=(const VfsSetupParams &) = default;
    VfsSetupParams(VfsSetupParams &&) noexcept = default;
    VfsSetupParams &operator=(VfsSetupParams &&) noexcept = default;
    ~VfsSetupParams() = default;

    /// The synced folder's local path.
    QString localPath;
    /// The name under which the sync root is shown.
    QString displayName;
    /// The folder's identifier in the settings.
    QString folderAlias;
    /// The folder's navigation-pane class id, as text in braces.
    QString navigationPaneClsid;
    /// The remote folder, ending with "/".
    QString remotePath;
    AccountPtr account;
    /// The folder's journal; not owned.
    SyncJournalDb *journal = nullptr;
    /// The application's display name and version text.
    QString providerName;
    QString providerVersion;
    bool hasMultipleAccounts = false;
};

/// The one interface through which the sync engine, the folders, the shell integration and the
/// settings talk to a virtual-files mode. `VfsOff` is the mode without placeholders; the other
/// modes come from plug-ins (see createVfsFromPlugin).
///
/// Everything runs on the main thread except statTypeVirtualFile, which the directory listing
/// calls from its worker thread: implementations must keep it free of shared mutable state.
class TLN_LOWSYNC_EXPORT Vfs : public QObject
{
    Q_OBJECT

public:
    /// Stored in the settings by text name (modeToString); the numbers are part of the plug-in
    /// interface.
    enum Mode { Off = 0, WithSuffix = 1, WindowsCfApi = 2, XAttr = 3 };
    Q_ENUM(Mode)

    enum class ConvertToPlaceholderResult { Error = 0, Ok = 1, Locked = 2 };
    Q_ENUM(ConvertToPlaceholderResult)

    enum UpdateMetadataType { DatabaseMetadata = 1, FileMetadata = 2, AllMetadata = 3 };
    Q_DECLARE_FLAGS(UpdateMetadataTypes, UpdateMetadataType)
    Q_FLAG(UpdateMetadataTypes)

    enum class AvailabilityError { DbError = 0, NoSuchItem = 1 };
    Q_ENUM(AvailabilityError)

    enum class AvailabilityRecursivity { RecursiveAvailability = 0, NotRecursiveAvailability = 1 };
    Q_ENUM(AvailabilityRecursivity)

    explicit Vfs(QObject *parent = nullptr);
    ~Vfs() override;

    /// Text name of a mode as stored in the settings; "off" for an unknown value.
    static QString modeToString(Mode mode);
    /// The mode of a text name; empty for any other text (matching is exact).
    static Optional<Mode> modeFromString(const QString &str);
    /// Whether the folder at `path` can use `mode`; the error is a text for the user.
    static Result<void, QString> checkAvailability(const QString &path, Mode mode);

    virtual Mode mode() const = 0;
    /// The suffix of placeholder file names; empty when the mode has none.
    virtual QString fileSuffix() const = 0;
    /// Ends the implementation's activity when the folder is unloaded.
    virtual void stop() = 0;
    /// Undoes the folder's registration with the system when the folder is removed for good.
    virtual void unregisterFolder() = 0;
    virtual bool socketApiPinStateActionsShown() const = 0;
    /// Whether an on-demand download runs.
    virtual bool isHydrating() const = 0;
    virtual Result<void, QString> updateMetadata(
        const QString &filePath, qint64 modtime, qint64 size, const QByteArray &fileId)
        = 0;
    /// Marks an existing placeholder as in sync.
    virtual Result<ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(
        const QString &filePath, const QByteArray &fileId)
        = 0;
    /// False when the placeholder state must be written again.
    virtual bool isPlaceHolderInSync(const QString &filePath) const = 0;
    virtual Result<void, QString> createPlaceholder(const SyncFileItem &item) = 0;
    virtual Result<void, QString> dehydratePlaceholder(const SyncFileItem &item) = 0;
    virtual bool needsMetadataUpdate(const SyncFileItem &item) = 0;
    /// `Locked` when the file is in use and must be retried later.
    virtual Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(
        const QString &filename, const SyncFileItem &item, const QString &replacesFile, UpdateMetadataTypes updateType)
        = 0;
    /// True for a local placeholder without content.
    virtual bool isDehydratedPlaceholder(const QString &filePath) = 0;
    /// Lets the mode classify an entry of a local directory listing; `findData` is the
    /// platform's record of the entry. Called from the listing's worker thread.
    virtual bool statTypeVirtualFile(lowsync_file_stat_s *stat, void *findData) = 0;

    /// Paths are relative to the sync folder.
    virtual bool setPinState(const QString &folderPath, PinState state) = 0;
    virtual Optional<PinState> pinState(const QString &folderPath) = 0;
    virtual Result<VfsItemAvailability, AvailabilityError> availability(
        const QString &folderPath, AvailabilityRecursivity recursivity)
        = 0;

public Q_SLOTS:
    virtual void fileStatusChanged(const QString &systemFileName, TLN::SyncFileStatus fileStatus) = 0;

public:
    /// Stores a copy of the parameters, then starts the implementation.
    void start(const VfsSetupParams &params);
    const VfsSetupParams &params() const { return _setupParams; }

Q_SIGNALS:
    void beginHydrating();
    void doneHydrating();
    void failureHydrating(int errorCode, int statusCode, const QString &errorString, const QString &fileName);
    /// unguardedReason() changed.
    void guardChanged();
    /// A move that another program made was undone, since it would have left content nowhere:
    /// `fileName` (relative to the sync folder) is back in its place, and `message` says why.
    void moveUndone(const QString &fileName, const QString &message);

protected:
    virtual void startImpl(const VfsSetupParams &params) = 0;

public:
    // Declared after the interface's other operations, so that theirs keep their places.
    /// Why the folder's placeholders cannot be guarded now (the mode's filter cannot run here,
    /// or it stopped), as a text for the user; empty while they are. A folder whose placeholders
    /// are not guarded does not sync: another program may read or write their absent content.
    virtual QString unguardedReason() const { return {}; }

protected:
    // Pin states kept in the folder's journal, for modes that have no place of their own.
    Optional<PinState> pinStateInDb(const QString &folderPath);
    bool setPinStateInDb(const QString &folderPath, PinState state);
    Result<VfsItemAvailability, AvailabilityError> availabilityInDb(const QString &folderPath);

private:
    VfsSetupParams _setupParams;
};

/// No virtual files: every file is a normal file, every operation succeeds without doing anything.
class TLN_LOWSYNC_EXPORT VfsOff : public Vfs
{
    Q_OBJECT

public:
    explicit VfsOff(QObject *parent = nullptr);
    ~VfsOff() override;

    Mode mode() const override { return Vfs::Off; }
    QString fileSuffix() const override { return {}; }
    void stop() override { }
    void unregisterFolder() override { }
    bool socketApiPinStateActionsShown() const override { return false; }
    bool isHydrating() const override { return false; }

    Result<void, QString> updateMetadata(const QString &, qint64, qint64, const QByteArray &) override { return {}; }
    Result<ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(
        const QString &, const QByteArray &) override
    {
        return QString();
    }
    bool isPlaceHolderInSync(const QString &) const override { return true; }
    Result<void, QString> createPlaceholder(const SyncFileItem &) override { return {}; }
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &) override { return {}; }
    bool needsMetadataUpdate(const SyncFileItem &) override { return false; }
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(
        const QString &, const SyncFileItem &, const QString &, UpdateMetadataTypes) override
    {
        return ConvertToPlaceholderResult::Ok;
    }
    bool isDehydratedPlaceholder(const QString &) override { return false; }
    bool statTypeVirtualFile(lowsync_file_stat_s *, void *) override { return false; }

    bool setPinState(const QString &, PinState) override { return true; }
    Optional<PinState> pinState(const QString &) override { return PinState::AlwaysLocal; }
    Result<VfsItemAvailability, AvailabilityError> availability(const QString &, AvailabilityRecursivity) override
    {
        return VfsItemAvailability::AlwaysLocal;
    }

public Q_SLOTS:
    void fileStatusChanged(const QString &, TLN::SyncFileStatus) override { }

protected:
    void startImpl(const VfsSetupParams &) override { }
};

/// The factory a virtual-files plug-in exports; `create` returns the plug-in's `Vfs`.
class TLN_LOWSYNC_EXPORT PluginFactory
{
public:
    virtual ~PluginFactory();
    virtual QObject *create(QObject *parent) = 0;
};

/// A factory that creates a `T`; plug-ins derive their exported class from it.
template<class T> class DefaultPluginFactory : public PluginFactory
{
public:
    QObject *create(QObject *parent) override { return new T(parent); }
};

/// The plug-in name of a mode; empty for `Off` and unknown values (no plug-in).
TLN_LOWSYNC_EXPORT QString modeToPluginName(Vfs::Mode mode);
/// The library name of a plug-in, without directory or extension ("tolvanesync_vfs_cfapi").
TLN_LOWSYNC_EXPORT QString pluginFileName(const QString &type, const QString &name);

/// Whether the mode's plug-in exists, declares itself correctly for this build, and loads.
/// The metadata is checked before any of the plug-in's code is loaded.
TLN_LOWSYNC_EXPORT bool isVfsPluginAvailable(Vfs::Mode mode);
/// A new implementation of the mode without a parent, or null when its plug-in cannot be used.
TLN_LOWSYNC_EXPORT std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode);
/// Whether a folder of this mode would work on this machine: its plug-in is available and, for
/// the Cloud Files mode, this process may run the filter that serves other programs' opens.
TLN_LOWSYNC_EXPORT bool isVfsModeAvailable(Vfs::Mode mode);
/// The modes other than Off that work here (isVfsModeAvailable), best first: WindowsCfApi,
/// WithSuffix, XAttr.
TLN_LOWSYNC_EXPORT QList<Vfs::Mode> availableVfsModes();
/// The first of availableVfsModes; Off when there is none.
TLN_LOWSYNC_EXPORT Vfs::Mode bestAvailableVfsMode();

} // namespace TLN

Q_DECLARE_OPERATORS_FOR_FLAGS(TLN::Vfs::UpdateMetadataTypes)

#define TLN_PLUGINFACTORY_IID "org.tolvane.PluginFactory"
Q_DECLARE_INTERFACE(TLN::PluginFactory, TLN_PLUGINFACTORY_IID)
