#include "vfs.h"

#include "filesystembase.h"
#include "platform/cloudfilterprobe.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPluginLoader>
#include <QStorageInfo>

Q_LOGGING_CATEGORY(lcPlugin, "plugins", QtInfoMsg)

namespace TLN {

namespace {

// The file system that holds `path`. A folder that does not exist yet (the setup wizard offers
// new ones) lives on the volume of its nearest existing ancestor.
QString fileSystemNameOfVolume(const QString &path)
{
    QFileInfo info(path);
    while (!info.exists()) {
        const QString parent = info.absolutePath();
        if (parent == info.absoluteFilePath())
            break;
        info.setFile(parent);
    }
    return FileSystem::fileSystemNameForPath(info.absoluteFilePath());
}

bool isNetworkFileSystem(const QString &name)
{
    static const QStringList names { QStringLiteral("nfs"), QStringLiteral("cifs"), QStringLiteral("smb"),
        QStringLiteral("smb2") };
    return names.contains(name);
}

// Placeholders keep their state in the file system itself: on Windows that takes NTFS, on
// this platform a local file system with extended attributes.
bool fileSystemHoldsPlaceholders(const QString &name)
{
    static const QStringList names { QStringLiteral("NTFS"), QStringLiteral("ext4"), QStringLiteral("xfs"),
        QStringLiteral("btrfs"), QStringLiteral("f2fs"), QStringLiteral("zfs"), QStringLiteral("tmpfs"),
        QStringLiteral("overlay") };
    return names.contains(name);
}

} // namespace

Vfs::Vfs(QObject *parent)
    : QObject(parent)
{ }

Vfs::~Vfs() = default;

QString Vfs::modeToString(Mode mode)
{
    switch (mode) {
    case Off:
        return QStringLiteral("off");
    case WithSuffix:
        return QStringLiteral("suffix");
    case WindowsCfApi:
        return QStringLiteral("wincfapi");
    case XAttr:
        return QStringLiteral("xattr");
    }
    return QStringLiteral("off");
}

Optional<Vfs::Mode> Vfs::modeFromString(const QString &str)
{
    // "xattr" is deliberately not read back: folders are never set up in that mode, so a
    // settings file naming it falls back like any unknown text.
    if (str == QLatin1String("off"))
        return Off;
    if (str == QLatin1String("suffix"))
        return WithSuffix;
    if (str == QLatin1String("wincfapi"))
        return WindowsCfApi;
    return {};
}

Result<void, QString> Vfs::checkAvailability(const QString &path, Mode mode)
{
    if (mode != WindowsCfApi)
        return {};

    const QString shownPath = QDir::toNativeSeparators(path);
    // A volume's root (a drive, or a mount point here) cannot be a sync root.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (!canonical.isEmpty() && (QDir(canonical).isRoot() || QStorageInfo(canonical).rootPath() == canonical)) {
        return tr("Please choose a different location. %1 is a drive. It doesn't support virtual files.")
            .arg(shownPath);
    }

    // A network share names a file system of its own here, so it is told apart before the
    // file-system test, which would otherwise give the less helpful message.
    const QString fileSystem = fileSystemNameOfVolume(QFileInfo(path).absoluteFilePath());
    if (isNetworkFileSystem(fileSystem)) {
        return tr("Please choose a different location. %1 is a network drive. It doesn't support "
                  "virtual files.")
            .arg(shownPath);
    }
    if (!fileSystemHoldsPlaceholders(fileSystem)) {
        return tr("Please choose a different location. %1 isn't a NTFS file system. It doesn't "
                  "support virtual files.")
            .arg(shownPath);
    }
    return {};
}

void Vfs::start(const VfsSetupParams &params)
{
    _setupParams = params;
    startImpl(params);
}

Optional<PinState> Vfs::pinStateInDb(const QString &folderPath)
{
    if (!_setupParams.journal) {
        qCWarning(lcPlugin) << "No journal to read the pin state of" << folderPath << "from";
        return {};
    }
    return _setupParams.journal->internalPinStates().effectiveForPath(folderPath.toUtf8());
}

bool Vfs::setPinStateInDb(const QString &folderPath, PinState state)
{
    if (!_setupParams.journal) {
        qCWarning(lcPlugin) << "No journal to store the pin state of" << folderPath << "in";
        return false;
    }
    const QByteArray path = folderPath.toUtf8();
    auto pinStates = _setupParams.journal->internalPinStates();
    pinStates.wipeForPathAndBelow(path);
    if (state != PinState::Inherited)
        pinStates.setForPath(path, state);
    return true;
}

Result<VfsItemAvailability, Vfs::AvailabilityError> Vfs::availabilityInDb(const QString &folderPath)
{
    if (!_setupParams.journal) {
        qCWarning(lcPlugin) << "No journal to compute the availability of" << folderPath << "from";
        return AvailabilityError::DbError;
    }
    const QByteArray path = folderPath.toUtf8();
    const Optional<PinState> pin = _setupParams.journal->internalPinStates().effectiveForPathRecursive(path);
    const auto hydration = _setupParams.journal->hasHydratedOrDehydratedFiles(path);
    if (!hydration)
        return AvailabilityError::DbError;

    if (hydration->hasDehydrated) {
        if (hydration->hasHydrated)
            return VfsItemAvailability::Mixed;
        if (pin && *pin == PinState::OnlineOnly)
            return VfsItemAvailability::OnlineOnly;
        return VfsItemAvailability::AllDehydrated;
    }
    if (hydration->hasHydrated) {
        if (pin && *pin == PinState::AlwaysLocal)
            return VfsItemAvailability::AlwaysLocal;
        return VfsItemAvailability::AllHydrated;
    }
    return AvailabilityError::NoSuchItem;
}

VfsOff::VfsOff(QObject *parent)
    : Vfs(parent)
{ }

VfsOff::~VfsOff() = default;

PluginFactory::~PluginFactory() = default;

QString modeToPluginName(Vfs::Mode mode)
{
    switch (mode) {
    case Vfs::WithSuffix:
        return QStringLiteral("suffix");
    case Vfs::WindowsCfApi:
        return QStringLiteral("cfapi");
    case Vfs::XAttr:
        return QStringLiteral("xattr");
    case Vfs::Off:
        break;
    }
    return {};
}

QString pluginFileName(const QString &type, const QString &name)
{
    // The product name is fixed here rather than taken from the executable, so that every
    // program of the installation (desktop client, command-line client, tests) finds the same
    // plug-ins.
    return QStringLiteral("%1sync_%2_%3").arg(QStringLiteral("tolvane"), type, name);
}

bool isVfsPluginAvailable(Vfs::Mode mode)
{
    if (mode == Vfs::Off)
        return true;
    const QString name = modeToPluginName(mode);
    if (name.isEmpty())
        return false;

    QPluginLoader loader(pluginFileName(QStringLiteral("vfs"), name));
    const QJsonObject baseMeta = loader.metaData();
    if (baseMeta.isEmpty() || !baseMeta.contains(QStringLiteral("IID"))) {
        qCDebug(lcPlugin) << "Plugin doesn't exist" << loader.fileName();
        return false;
    }
    const QString iid = baseMeta.value(QStringLiteral("IID")).toString();
    if (iid != QLatin1String(TLN_PLUGINFACTORY_IID)) {
        qCWarning(lcPlugin) << "Plugin has wrong IID" << loader.fileName() << iid;
        return false;
    }
    const QJsonObject metadata = baseMeta.value(QStringLiteral("MetaData")).toObject();
    const QString type = metadata.value(QStringLiteral("type")).toString();
    if (type != QLatin1String("vfs")) {
        qCWarning(lcPlugin) << "Plugin has wrong type" << loader.fileName() << type;
        return false;
    }
    // Refused before any of its code runs: a plug-in of another build may not match our
    // interface's layout.
    const QString version = metadata.value(QStringLiteral("version")).toString();
    if (version != QLatin1String(TLN_VERSION_STRING)) {
        qCWarning(lcPlugin) << "Plugin has wrong version" << loader.fileName() << version;
        return false;
    }
    if (!loader.load()) {
        qCWarning(lcPlugin) << "Plugin failed to load:" << loader.errorString();
        return false;
    }
    return true;
}

std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode)
{
    if (mode == Vfs::Off)
        return std::make_unique<VfsOff>();

    const QString name = modeToPluginName(mode);
    if (name.isEmpty())
        return nullptr;
    const QString fileName = pluginFileName(QStringLiteral("vfs"), name);

    if (!isVfsPluginAvailable(mode)) {
        qCCritical(lcPlugin) << "Could not load plugin: not existent or bad metadata" << fileName;
        return nullptr;
    }

    QPluginLoader loader(fileName);
    QObject *plugin = loader.instance();
    if (!plugin) {
        qCCritical(lcPlugin) << "Could not load plugin" << fileName << loader.errorString();
        return nullptr;
    }
    auto *factory = qobject_cast<PluginFactory *>(plugin);
    if (!factory) {
        qCCritical(lcPlugin) << "Plugin" << loader.fileName() << "does not implement PluginFactory";
        return nullptr;
    }

    std::unique_ptr<QObject> created(factory->create(nullptr));
    auto *vfs = qobject_cast<Vfs *>(created.get());
    if (!vfs) {
        // Whatever the factory made is no use to us; do not leak it.
        qCCritical(lcPlugin) << "Plugin" << loader.fileName() << "does not create a Vfs instance";
        return nullptr;
    }
    created.release();
    qCInfo(lcPlugin) << "Created VFS instance from plugin" << fileName;
    return std::unique_ptr<Vfs>(vfs);
}

bool isVfsModeAvailable(Vfs::Mode mode)
{
    if (!isVfsPluginAvailable(mode))
        return false;
    // Without its filter the mode would leave other programs reading placeholders unserved.
    if (mode == Vfs::WindowsCfApi && !Platform::cloudFilterCanRun()) {
        qCDebug(lcPlugin) << "The cloud files filter cannot run in this process (it needs CAP_SYS_ADMIN):"
                          << "the mode" << Vfs::modeToString(mode) << "is not offered";
        return false;
    }
    return true;
}

QList<Vfs::Mode> availableVfsModes()
{
    QList<Vfs::Mode> modes;
    for (const auto mode : { Vfs::WindowsCfApi, Vfs::WithSuffix, Vfs::XAttr }) {
        if (isVfsModeAvailable(mode))
            modes.append(mode);
    }
    return modes;
}

Vfs::Mode bestAvailableVfsMode()
{
    const QList<Vfs::Mode> modes = availableVfsModes();
    return modes.isEmpty() ? Vfs::Off : modes.first();
}

} // namespace TLN
