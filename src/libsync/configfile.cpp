/*
 * Reads and writes the client's settings, kept in one INI file in a configuration folder that the
 * whole process shares. Getters differ in the sources they ask: fileValue() knows the file alone,
 * getValue() falls back from the file to machine-wide registry defaults, and getPolicySetting()
 * lets registry policies win over the value it is given. Setters write to the file, so a policy
 * can still hide what they stored. The proxy password is kept in the system keychain instead.
 * Further parts choose the update channel, find the exclusion lists and make backups of files in
 * the configuration folder.
 */
#include "configfile.h"

#include "asserts.h"
#include "common/filesystembase.h"
#include "creds/keychainchunk.h"
#include "lowsync_exclude.h"
#include "platform/registry.h"
#include "theme.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QOperatingSystemVersion>
#include <QStandardPaths>

#include <algorithm>

Q_LOGGING_CATEGORY(lcConfigFile, "corvath.sync.configfile", QtInfoMsg)

using namespace std::chrono_literals;

namespace TLN {

// These strings are the keys in users' settings files, so renaming one makes the stored value
// unreachable and brings the default back. The part before a slash becomes a section of the INI
// file, and a sub-key when registryValue() looks up the same key.
const char downloadLimitC[] = "BWLimit/downloadLimit";
const char uploadLimitC[] = "BWLimit/uploadLimit";
const char useDownloadLimitC[] = "BWLimit/useDownloadLimit";
const char useUploadLimitC[] = "BWLimit/useUploadLimit";
const char isVfsEnabledC[] = "isVfsEnabled";
const char launchOnSystemStartupC[] = "launchOnSystemStartup";
const char optionalServerNotificationsC[] = "optionalServerNotifications";
const char promptDeleteC[] = "promptDeleteAllFiles";
const char showCallNotificationsC[] = "showCallNotifications";
const char showChatNotificationsC[] = "showChatNotifications";
const char showInExplorerNavigationPaneC[] = "showInExplorerNavigationPane";

// Empty means not resolved yet. configPath() fills it on first use and setConfDir() replaces it;
// since configPath() reads it on each call, existing ConfigFile objects follow the change.
QString ConfigFile::_confDir;
QString ConfigFile::_discoveredLegacyConfigPath;

namespace {

const QString vendorName = QStringLiteral(TLN_VENDOR);

// These are stored and compared values, not labels: they are written to the settings file and
// matched against the theme's version suffix and the stored enterprise channel.
const QString stableChannel = QStringLiteral("stable");
const QString betaChannel = QStringLiteral("beta");
const QString dailyChannel = QStringLiteral("daily");
const QString enterpriseChannel = QStringLiteral("enterprise");

// The minimums are not applied alike: a poll interval below its minimum goes back to the default,
// while the notification and update intervals are raised to the minimum itself.
constexpr auto defaultRemotePollInterval = 30000ms;
constexpr auto minimumRemotePollInterval = 5000ms;
constexpr auto minimumNotificationRefreshInterval = 60000ms;
constexpr auto minimumUpdateCheckInterval = 300000ms;

const QString geometryC = QStringLiteral("geometry");
// Legacy place of the proxy password, as Base64 text in the settings file. proxyPassword() moves
// it from there to the keychain.
const QString proxyPassC = QStringLiteral("Proxy/pass");

QString appName()
{
    return Theme::instance()->appName();
}

// The registry keys that take part in a look-up.
QString machineDefaultsKey()
{
    // Values below this key are weaker than the settings file, since getValue() uses them as the
    // file's fallback. Those below policyKey() are asked before the value a caller passes in.
    return QStringLiteral("Software\\%1\\%2").arg(vendorName, appName());
}
QString policyKey()
{
    return QStringLiteral("Software\\Policies\\%1\\%2").arg(vendorName, appName());
}

/// A value of the registry; a grouped key "Group/name" lives in the sub-key "Group".
Optional<QVariant> registryValue(
    Platform::RegistryRoot root, const QString &baseKey, const QString &group, const QString &key)
{
    // With no group, the key "BWLimit/uploadLimit" is cut at its last slash: the value
    // "uploadLimit" is read from the sub-key "BWLimit" of baseKey. A group adds one more level
    // between the two.
    QString keyPath = baseKey;
    if (!group.isEmpty())
        keyPath += QLatin1Char('\\') + group;
    QString name = key;
    const int slash = key.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0) {
        keyPath += QLatin1Char('\\') + QString(key.left(slash)).replace(QLatin1Char('/'), QLatin1Char('\\'));
        name = key.mid(slash + 1);
    }
    auto value = Platform::Registry::readValue(root, keyPath, name);
    if (!value) {
        // A value that is not there is the normal case and stays silent. Other errors are logged,
        // but also give an empty result, so the look-up goes on with its next source.
        if (value.error().code != Platform::RegistryError::NotFound)
            qCWarning(lcConfigFile) << "Could not read registry value" << keyPath << name << value.error().message;
        return {};
    }
    return value->data;
}

// Copies the files of a folder first and then descends into its sub-folders. The target folder
// must exist already. The first failure ends the whole copy and leaves in place what was copied
// until then.
bool copyDirectoryTree(const QString &fromDir, const QString &toDir)
{
    const QString from = fromDir + QLatin1Char('/');
    const QString to = toDir + QLatin1Char('/');
    const QDir source(from);
    for (const auto &file : source.entryList(QDir::Files)) {
        // QFile::copy() refuses to replace an existing file, so a name already present in the
        // target counts as a failure.
        if (!QFile::copy(from + file, to + file))
            return false;
    }
    for (const auto &sub : source.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!QDir().mkdir(to + sub) || !copyDirectoryTree(from + sub, to + sub))
            return false;
    }
    return true;
}

// An empty connection name stands for the group named after the application, the same one
// defaultConnection() returns.
QString connectionGroup(const QString &connection)
{
    return connection.isEmpty() ? appName() : connection;
}

} // namespace

ConfigFile::ConfigFile()
{
    // QStandardPaths builds the application folders from this name, so it has to be set before
    // configPath() asks for them.
    QCoreApplication::setApplicationName(appName());
    QSettings::setDefaultFormat(QSettings::IniFormat);
}

QString ConfigFile::configPath() const
{
    // Runs until the folder is known; a folder chosen through setConfDir() skips the search and
    // the copy.
    if (_confDir.isEmpty()) {
        // The settings belong to the user's configuration folder; a folder of an older layout
        // (the application-data folder) is copied over on the first start.
        const QString primary = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        const QString older = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // The copy needs a missing new folder and an older folder that exists and is a different
        // one, so settings already present in the new place are not touched.
        if (!QFileInfo(primary).isDir() && !older.isEmpty() && older != primary && QFileInfo(older).isDir()) {
            // copyDirectoryTree() creates sub-folders but not its own target, so the folder is
            // made first.
            QDir().mkpath(primary);
            if (!copyDirectoryTree(older, primary))
                qCWarning(lcConfigFile) << "Could not copy every file of" << older << "to" << primary;
        }
        _confDir = primary;
    }
    // The trailing slash is part of the contract: configFile(), backup() and logDir() append a
    // name directly to this path.
    return Utility::trailingSlashPath(_confDir);
}

QString ConfigFile::configFile() const
{
    return configPath() + Theme::instance()->configFileName();
}

bool ConfigFile::exists()
{
    return QFile::exists(configFile());
}

// Creates an empty settings file with access for its owner alone, before any setting is written.
// An existing file is left as it is, including its permissions, and without a private folder no
// file is created.
void ConfigFile::preparePrivateSettingsFile()
{
    const ConfigFile cfg;
    if (!FileSystem::createPrivateFolder(cfg.configPath()))
        return;
    QFile file(cfg.configFile());
    if (file.exists())
        return;
    // NewOnly makes the open fail if the file has appeared since the check above, so a file made
    // by another process is not truncated.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        qCWarning(lcConfigFile) << "Could not create the settings file" << file.fileName() << file.errorString();
}

// Creates the folder if it is missing and makes it the configuration folder of the process. An
// empty value, a path to a plain file or a failed creation gives false and keeps the folder used
// so far.
bool ConfigFile::setConfDir(const QString &value)
{
    if (value.isEmpty())
        return false;
    QString dirPath = value;
    const QFileInfo fi(dirPath);
    if (!fi.exists()) {
        FileSystem::createPrivateFolder(dirPath);
    }
    // QFileInfo caches what it has read, so a new object is needed to see the folder created just
    // above.
    const QFileInfo created(dirPath);
    if (created.exists() && created.isDir()) {
        // Stored as an absolute path, so a later change of the working directory does not move the
        // settings.
        dirPath = created.absoluteFilePath();
        qCInfo(lcConfigFile) << "Using custom config dir " << dirPath;
        _confDir = dirPath;
        return true;
    }
    return false;
}

QString ConfigFile::discoveredLegacyConfigPath()
{
    return _discoveredLegacyConfigPath;
}

void ConfigFile::setDiscoveredLegacyConfigPath(const QString &discoveredLegacyConfigPath)
{
    if (_discoveredLegacyConfigPath == discoveredLegacyConfigPath)
        return;
    _discoveredLegacyConfigPath = discoveredLegacyConfigPath;
}

QSettings *ConfigFile::settingsWithGroup(const QString &group, QObject *parent)
{
    // Looked up every time: the configuration folder may be set after the first settings object
    // ("--confdir"), and every later object must reach that folder's file.
    auto settings = new QSettings(ConfigFile().configFile(), QSettings::IniFormat, parent);
    // The group stays open on the returned object, so its user gives keys relative to it. Without
    // a parent, the caller has to delete the object.
    settings->beginGroup(group);
    return settings;
}

QString ConfigFile::defaultConnection() const
{
    return appName();
}

// --- look-up mechanics ------------------------------------------------------------------------

QVariant ConfigFile::fileValue(const QString &key, const QVariant &defaultValue, const QString &group) const
{
    // An empty group means the top level of the file. Registry defaults and policies play no part
    // here, so getters built directly on this function ignore them.
    QSettings settings(configFile(), QSettings::IniFormat);
    if (!group.isEmpty())
        settings.beginGroup(group);
    return settings.value(key, defaultValue);
}

// Key and group must match those of the reading side: the same key at the top level and inside a
// group are two separate entries.
void ConfigFile::setFileValue(const QString &key, const QVariant &value, const QString &group)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    if (!group.isEmpty())
        settings.beginGroup(group);
    settings.setValue(key, value);
    settings.sync();
}

QVariant ConfigFile::getValue(const QString &param, const QString &group, const QVariant &defaultValue) const
{
    // The file wins over the machine default, which wins over the caller's default. For
    // uploadLimit(), whose default is 10: nothing stored gives 10, a machine default of 50 gives
    // 50, and a 20 in the file gives 20 in both cases.
    const QVariant fallback = registryValue(Platform::RegistryRoot::LocalMachine, machineDefaultsKey(), group, param)
                                  .value_or(defaultValue);
    return fileValue(param, fallback, group);
}

void ConfigFile::setValue(const QString &key, const QVariant &value)
{
    // Goes to the top level of the file; the registry is not written. From then on the value hides
    // a machine default in getValue().
    setFileValue(key, value);
}

// The current user's policy is asked before the machine's. To let a policy override a setting,
// callers pass the setting's value as defaultValue. Policies are looked up without a group, so one
// policy applies to all connections.
QVariant ConfigFile::getPolicySetting(const QString &policy, const QVariant &defaultValue) const
{
    if (auto user = registryValue(Platform::RegistryRoot::CurrentUser, policyKey(), QString(), policy))
        return *user;
    if (auto machine = registryValue(Platform::RegistryRoot::LocalMachine, policyKey(), QString(), policy))
        return *machine;
    return defaultValue;
}

bool ConfigFile::enforceUseHardwareTokenEncryption() const
{
    return getPolicySetting(QStringLiteral("enforceUseHardwareTokenEncryption"), false).toBool();
}

QString ConfigFile::encryptionHardwareTokenDriverPath() const
{
    return getPolicySetting(QStringLiteral("encryptionHardwareTokenDriverPath")).toString();
}

// An empty group means the default connection. retrieveData(), removeData() and dataExists()
// follow the same rule, so an entry stored without a group is found again without one.
void ConfigFile::storeData(const QString &group, const QString &key, const QVariant &value)
{
    setFileValue(key, value, group.isEmpty() ? defaultConnection() : group);
}

QVariant ConfigFile::retrieveData(const QString &group, const QString &key) const
{
    // A missing entry gives an invalid QVariant; dataExists() answers the question of presence
    // directly.
    return fileValue(key, QVariant(), group.isEmpty() ? defaultConnection() : group);
}

void ConfigFile::removeData(const QString &group, const QString &key)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(group.isEmpty() ? defaultConnection() : group);
    settings.remove(key);
    settings.sync();
}

bool ConfigFile::dataExists(const QString &group, const QString &key) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(group.isEmpty() ? defaultConnection() : group);
    return settings.contains(key);
}

// --- backups and exclusion lists --------------------------------------------------------------

QString ConfigFile::backup(const QString &fileName) const
{
    // The file name is taken relative to the configuration folder, and the backup is placed beside
    // the original.
    const QString baseFilePath = configPath() + fileName;
    QString versionString = clientVersionString();
    // The underscore is added for a known version only, so that the name does not end in a bare
    // separator without one.
    if (!versionString.isEmpty())
        versionString.prepend(QLatin1Char('_'));
    // The name is the original plus ".backup_", date, time and version. All values go into one
    // arg() call, so a percent sign in the path is not taken for a placeholder.
    const QString backupFile
        = QStringLiteral("%1.backup_%2%3")
              .arg(baseFilePath, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")),
                  versionString);
    // The time in the name has a resolution of one second. A second backup within the same second
    // meets an existing file, which QFile::copy() does not replace, and is reported as failed.
    if (!QFile::copy(baseFilePath, backupFile)) {
        qCWarning(lcConfigFile) << "Failed to create a backup of the config file" << baseFilePath;
        // Handing out the name of a file that does not exist would tell the user a backup
        // was made when it was not.
        return QString();
    }
    return backupFile;
}

QString ConfigFile::excludeFile(Scope scope) const
{
    if (scope == SystemListScope)
        return excludeFileFromSystem();

    QString folder;
    if (scope == LegacyListScope) {
        // Without a known legacy folder there is no legacy list; an empty folder would mean
        // the current directory, whose contents nobody vouches for.
        if (_discoveredLegacyConfigPath.isEmpty())
            return QString();
        folder = _discoveredLegacyConfigPath;
    } else {
        folder = configPath();
    }
    const QDir dir(folder);
    // "sync-exclude.lst" is preferred to "exclude.lst". If neither is readable, the path of the
    // first is returned anyway, because setupDefaultExcludeFilePaths() needs it as the target for
    // a new user list. A returned path therefore does not prove that the file exists.
    QFileInfo fi(dir.filePath(QStringLiteral("sync-exclude.lst")));
    if (!fi.isReadable()) {
        fi.setFile(dir.filePath(QStringLiteral("exclude.lst")));
        if (!fi.isReadable())
            fi.setFile(dir.filePath(QStringLiteral("sync-exclude.lst")));
    }
    return fi.absoluteFilePath();
}

QString ConfigFile::excludeFileFromSystem()
{
    // The system list lies beside the executable and does not depend on the configuration folder.
    return QFileInfo(QDir(QCoreApplication::applicationDirPath()), QStringLiteral("sync-exclude.lst"))
        .absoluteFilePath();
}

// Registers one list per call, either the user's or the system's. A missing user list is first
// created from the legacy list or, failing that, from the system list.
void ConfigFile::setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles)
{
    const ConfigFile cfg;
    const QString systemList = excludeFileFromSystem();
    const QString userList = cfg.excludeFile(UserListScope);
    const QString legacyList = cfg.excludeFile(LegacyListScope);

    if (Theme::instance()->isBranded() && QFile::exists(systemList) && QFile::copy(systemList, userList)) {
        qCInfo(lcConfigFile) << "Overwriting user list" << userList << "with system list" << systemList;
        excludedFiles.addExcludeFilePath(systemList);
        return;
    }

    if (!QFile::exists(userList)) {
        qCInfo(lcConfigFile) << "User defined ignore list does not exist:" << userList;
        // The legacy list comes first because it may hold the user's own rules. If it is unknown,
        // missing or cannot be copied, the system list is tried.
        if (!legacyList.isEmpty() && QFile::exists(legacyList) && QFile::copy(legacyList, userList)) {
            qCInfo(lcConfigFile) << "Migrating legacy list" << legacyList << "to user list" << userList;
        } else if (QFile::copy(systemList, userList)) {
            qCInfo(lcConfigFile) << "Migrating system list" << systemList << "to user list" << userList;
        }
    }

    // Checked again because the copies above may have created the file. If they failed, for
    // instance in a folder without write access, the system list is used from its own place.
    if (QFile::exists(userList)) {
        qCInfo(lcConfigFile) << "Adding user defined ignore list to lowsync:" << userList;
        excludedFiles.addExcludeFilePath(userList);
    } else {
        qCInfo(lcConfigFile) << "Adding system ignore list to lowsync:" << systemList;
        excludedFiles.addExcludeFilePath(systemList);
    }
}

// --- geometry ---------------------------------------------------------------------------------

void ConfigFile::setGeometryState(const QString &objectName, const QByteArray &state)
{
    // Each object name is a group of its own, so the same key can serve many windows.
    // headerState() reads the same entry as geometryState(), but without the machine default.
    setFileValue(geometryC, state, objectName);
}

QByteArray ConfigFile::geometryState(const QString &objectName) const
{
    return getValue(geometryC, objectName).toByteArray();
}

QByteArray ConfigFile::headerState(const QString &objectName) const
{
    return fileValue(geometryC, QVariant(), objectName).toByteArray();
}

// --- update channels --------------------------------------------------------------------------

QStringList ConfigFile::validUpdateChannels() const
{
    // Branded clients are held to the stable channel, whatever the server or the version suffix
    // says.
    if (Theme::instance()->isBranded())
        return { stableChannel };
    QStringList channels { stableChannel, betaChannel, dailyChannel };
    // The enterprise channel can be chosen only while the stored subscription flag is set.
    if (serverHasValidSubscription())
        channels.append(enterpriseChannel);
    return channels;
}

QString ConfigFile::defaultUpdateChannel() const
{
    const bool branded = Theme::instance()->isBranded();
    const QStringList valid = validUpdateChannels();
    // The server's choice comes before the version suffix. With a subscription but no stored
    // enterprise channel, desktopEnterpriseChannel() gives "stable", which is valid, so even a
    // client with the suffix "beta" gets "stable" here.
    if (serverHasValidSubscription() && !branded) {
        const QString channel = desktopEnterpriseChannel();
        if (valid.contains(channel)) {
            qCWarning(lcConfigFile) << "Default update channel is" << channel
                                    << "because that is the desktop enterprise channel returned by the server.";
            return channel;
        }
    }
    const QString suffix = Theme::instance()->versionSuffix();
    // An empty or unknown suffix is not in the list of valid channels and falls through to stable.
    if (!branded && valid.contains(suffix)) {
        qCWarning(lcConfigFile) << "Default update channel is" << suffix
                                << "because of the version suffix of the current client.";
        return suffix;
    }
    qCWarning(lcConfigFile) << "Default update channel is" << stableChannel;
    return stableChannel;
}

QString ConfigFile::currentUpdateChannel() const
{
    // The default is worked out on every call, even if a channel is stored, so its log messages
    // appear in both cases.
    return fileValue(QStringLiteral("updateChannel"), defaultUpdateChannel()).toString();
}

void ConfigFile::setUpdateChannel(const QString &channel)
{
    const QStringList valid = validUpdateChannels();
    // An invalid channel leaves the stored one unchanged. Validity depends on branding and
    // subscription, so the flag must be stored before "enterprise" is accepted.
    if (!valid.contains(channel)) {
        qCWarning(lcConfigFile) << "Received invalid update channel:" << channel << "can only accept" << valid
                                << ". Ignoring.";
        return;
    }
    setFileValue(QStringLiteral("updateChannel"), channel);
}

QString ConfigFile::desktopEnterpriseChannel() const
{
    return fileValue(QStringLiteral("desktopEnterpriseChannel"), stableChannel).toString();
}

void ConfigFile::setDesktopEnterpriseChannel(const QString &channel)
{
    setFileValue(QStringLiteral("desktopEnterpriseChannel"), channel);
}

bool ConfigFile::serverHasValidSubscription() const
{
    return fileValue(QStringLiteral("serverHasValidSubscription"), false).toBool();
}

void ConfigFile::setServerHasValidSubscription(bool valid)
{
    setFileValue(QStringLiteral("serverHasValidSubscription"), valid);
}

void ConfigFile::cleanUpdaterConfiguration()
{
    // One settings object removes all four entries before a single sync. Other entries of the
    // group stay.
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Updater"));
    settings.remove(QStringLiteral("autoUpdateAttempted"));
    settings.remove(QStringLiteral("updateTargetVersion"));
    settings.remove(QStringLiteral("updateTargetVersionString"));
    settings.remove(QStringLiteral("updateAvailable"));
    settings.sync();
}

// --- proxy ------------------------------------------------------------------------------------

QString ConfigFile::keychainProxyPasswordKey() const
{
    // Name of the keychain entry shared by setProxyType() and proxyPassword(). Under another name,
    // passwords already stored would not be found.
    return QStringLiteral("proxy-password");
}

void ConfigFile::setProxyType(
    int proxyType, const QString &host, int port, bool needsAuth, const QString &user, const QString &pass)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Proxy/type"), proxyType);
    // Host, port and login are rewritten for these two types only. Other types leave the earlier
    // details in the file, so they are still there when the user switches back.
    if (proxyType == 1 /* Socks5 */ || proxyType == 3 /* Http */) {
        settings.setValue(QStringLiteral("Proxy/host"), host);
        settings.setValue(QStringLiteral("Proxy/port"), port);
        settings.setValue(QStringLiteral("Proxy/needsAuth"), needsAuth);
        settings.setValue(QStringLiteral("Proxy/user"), user);
        // Written out before the keychain job runs, so the proxy details do not depend on its
        // outcome.
        settings.sync();
        // An empty password means that none is wanted, so both places are cleared: the legacy
        // entry in the file and the one in the keychain.
        if (pass.isEmpty()) {
            settings.remove(proxyPassC);
            settings.sync();
            (new KeychainChunk::DeleteJob(keychainProxyPasswordKey()))->exec();
        } else {
            if ((new KeychainChunk::WriteJob(keychainProxyPasswordKey(), pass.toUtf8()))->exec()) {
                // The legacy entry has to go, because proxyPassword() looks at the file first and
                // would prefer it to the keychain.
                settings.remove(proxyPassC);
            } else {
                qCWarning(lcConfigFile) << "Could not store the proxy password in the keychain; it is not saved";
            }
        }
    }
    settings.sync();
}

int ConfigFile::proxyType() const
{
    // A theme that forces the system proxy hides the stored type but does not erase it.
    if (Theme::instance()->forceSystemNetworkProxy())
        return 0;
    return getValue(QStringLiteral("Proxy/type")).toInt();
}

QString ConfigFile::proxyHostName() const
{
    return getValue(QStringLiteral("Proxy/host")).toString();
}

int ConfigFile::proxyPort() const
{
    return getValue(QStringLiteral("Proxy/port")).toInt();
}

bool ConfigFile::proxyNeedsAuth() const
{
    return getValue(QStringLiteral("Proxy/needsAuth")).toBool();
}

QString ConfigFile::proxyUser() const
{
    return getValue(QStringLiteral("Proxy/user")).toString();
}

QString ConfigFile::proxyPassword() const
{
    // The file is asked before the keychain, so a legacy password is found and moved on the first
    // read. This getter can therefore change both the settings file and the keychain.
    const QByteArray pass = getValue(proxyPassC).toByteArray();
    QString password = QString::fromUtf8(QByteArray::fromBase64(pass));
    const QString key = keychainProxyPasswordKey();

    // Usual case once the password has been moved, and also the case without any password; the
    // keychain then decides, and a failed read gives an empty string.
    if (password.isEmpty()) {
        auto job = new KeychainChunk::ReadJob(key);
        // The text is fetched from the job after exec(), so the job must not delete itself when it
        // finishes. That is why deleteLater() is called by hand below.
        job->setAutoDelete(false);
        if (job->exec())
            password = job->textData();
        job->deleteLater();
        return password;
    }

    // Move the legacy password out of the settings file.
    if ((new KeychainChunk::WriteJob(key, password.toUtf8()))->exec()) {
        // Removed only after the keychain has accepted the password, so a failed write cannot lose
        // it.
        QSettings settings(configFile(), QSettings::IniFormat);
        settings.remove(proxyPassC);
        settings.sync();
        qCInfo(lcConfigFile) << "Migrated proxy password to keychain";
    } else {
        qCWarning(lcConfigFile) << "The proxy password could not be moved to the keychain and is still stored,"
                                << "unencrypted, in" << configFile() << "- the move is tried again next time";
    }
    return password;
}

// --- keys -------------------------------------------------------------------------------------

qint64 ConfigFile::chunkSize() const
{
    // The default is 100 * 1024 * 1024 = 104857600. The value is returned as stored; it is not
    // compared here with minChunkSize() or maxChunkSize().
    return fileValue(QStringLiteral("chunkSize"), 100LL * 1024 * 1024).toLongLong();
}

qint64 ConfigFile::maxChunkSize() const
{
    return fileValue(QStringLiteral("maxChunkSize"), 100LL * 1024 * 1024).toLongLong();
}

qint64 ConfigFile::minChunkSize() const
{
    return fileValue(QStringLiteral("minChunkSize"), 5LL * 1024 * 1024).toLongLong();
}

std::chrono::milliseconds ConfigFile::targetChunkUploadDuration() const
{
    // Stored as a plain number of milliseconds; the default is one minute.
    return std::chrono::milliseconds(fileValue(QStringLiteral("targetChunkUploadDuration"), 60000).toLongLong());
}

int ConfigFile::timeout() const
{
    return fileValue(QStringLiteral("timeout"), 300).toInt();
}

int ConfigFile::useUploadLimit() const
{
    // Returned as a number rather than a bool, so values other than 0 and 1 reach the caller
    // unchanged.
    return getValue(QString::fromLatin1(useUploadLimitC), QString(), 0).toInt();
}

int ConfigFile::useDownloadLimit() const
{
    return getValue(QString::fromLatin1(useDownloadLimitC), QString(), 0).toInt();
}

void ConfigFile::setUseUploadLimit(int val)
{
    setValue(QString::fromLatin1(useUploadLimitC), val);
}

void ConfigFile::setUseDownloadLimit(int val)
{
    setValue(QString::fromLatin1(useDownloadLimitC), val);
}

int ConfigFile::uploadLimit() const
{
    // The limit is kept apart from the switch read by useUploadLimit(), so changing one leaves the
    // other alone. The download pair works the same way.
    return getValue(QString::fromLatin1(uploadLimitC), QString(), 10).toInt();
}

int ConfigFile::downloadLimit() const
{
    return getValue(QString::fromLatin1(downloadLimitC), QString(), 80).toInt();
}

void ConfigFile::setUploadLimit(int kbytes)
{
    setValue(QString::fromLatin1(uploadLimitC), kbytes);
}

void ConfigFile::setDownloadLimit(int kbytes)
{
    setValue(QString::fromLatin1(downloadLimitC), kbytes);
}

// Reads a number of milliseconds from the connection's group. Text that is not a number becomes 0,
// which the callers with a lower bound then correct. Registry defaults are not asked.
std::chrono::milliseconds ConfigFile::connectionInterval(
    const QString &key, const QString &connection, std::chrono::milliseconds defaultValue) const
{
    return std::chrono::milliseconds(
        fileValue(key, qlonglong(defaultValue.count()), connectionGroup(connection)).toLongLong());
}

void ConfigFile::setConnectionValue(const QString &key, const QVariant &value, const QString &connection)
{
    setFileValue(key, value, connectionGroup(connection));
}

std::chrono::milliseconds ConfigFile::remotePollInterval(const QString &connection) const
{
    auto interval = connectionInterval(QStringLiteral("remotePollInterval"), connection, defaultRemotePollInterval);
    // A stored 4000 gives 30000, not 5000, while exactly 5000 is kept. The file itself is not
    // corrected, so the warning returns on each read.
    if (interval < minimumRemotePollInterval) {
        qCWarning(lcConfigFile) << "Remote Interval is less than 5 seconds, reverting to"
                                << defaultRemotePollInterval.count();
        interval = defaultRemotePollInterval;
    }
    return interval;
}

void ConfigFile::setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection)
{
    // Too small a value is refused and the stored one stays, so what this setter writes passes the
    // check in remotePollInterval().
    if (interval < minimumRemotePollInterval) {
        qCWarning(lcConfigFile) << "Remote Poll interval of " << interval.count() << " is below five seconds.";
        return;
    }
    setConnectionValue(QStringLiteral("remotePollInterval"), qlonglong(interval.count()), connection);
}

std::chrono::milliseconds ConfigFile::forceSyncInterval(const QString &connection) const
{
    // The lower bound is the checked poll interval of the same connection, not a fixed number.
    // With the default of 2 hours and a poll interval of 3 hours, the result is 3 hours.
    const auto pollInterval = remotePollInterval(connection);
    auto interval = connectionInterval(QStringLiteral("forceSyncInterval"), connection, 2h);
    if (interval < pollInterval) {
        qCWarning(lcConfigFile) << "Force sync interval is less than the remote poll interval, reverting to"
                                << pollInterval.count();
        interval = pollInterval;
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::notificationRefreshInterval(const QString &connection) const
{
    auto interval = connectionInterval(QStringLiteral("notificationRefreshInterval"), connection, 60000ms);
    if (interval < minimumNotificationRefreshInterval) {
        qCWarning(lcConfigFile) << "Notification refresh interval smaller than one minute, setting to one minute";
        // Raised to the minimum: a stored 30000 gives 60000.
        interval = minimumNotificationRefreshInterval;
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::updateCheckInterval(const QString &connection) const
{
    auto interval = connectionInterval(QStringLiteral("updateCheckInterval"), connection, 10h);
    if (interval < minimumUpdateCheckInterval) {
        qCWarning(lcConfigFile) << "Update check interval less than five minutes, resetting to 5 minutes";
        // Raised to the minimum: a stored 60000 gives 300000. A missing entry gives 10 hours.
        interval = minimumUpdateCheckInterval;
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::fullLocalDiscoveryInterval() const
{
    // Read from the application's own group and returned without a lower bound, so zero and
    // negative numbers reach the caller as stored.
    return connectionInterval(QStringLiteral("fullLocalDiscoveryInterval"), QString(), 1h);
}

bool ConfigFile::updateCheckSwitch(const QString &key, const QString &connection, bool defaultValue) const
{
    // Each result is the default of the next step, so the later source wins: first the
    // connection's group, then the top level, then a policy. With false in the group and true at
    // the top level, the answer is true. A top-level machine default also beats the connection's
    // entry.
    const QVariant perConnection = getValue(key, connectionGroup(connection), defaultValue);
    const QVariant topLevel = getValue(key, QString(), perConnection);
    return getPolicySetting(key, topLevel).toBool();
}

bool ConfigFile::autoUpdateCheck(const QString &connection) const
{
    return updateCheckSwitch(QStringLiteral("autoUpdateCheck"), connection, true);
}

void ConfigFile::setAutoUpdateCheck(bool autoCheck, const QString &connection)
{
    // Written to the connection's group, the weakest stored place updateCheckSwitch() reads; a
    // top-level value or a policy still takes precedence.
    setConnectionValue(QStringLiteral("autoUpdateCheck"), autoCheck, connection);
}

bool ConfigFile::skipUpdateCheck(const QString &connection) const
{
    return updateCheckSwitch(QStringLiteral("skipUpdateCheck"), connection, false);
}

void ConfigFile::setSkipUpdateCheck(bool skip, const QString &connection)
{
    setConnectionValue(QStringLiteral("skipUpdateCheck"), skip, connection);
}

int ConfigFile::updateSegment() const
{
    const QString key = QStringLiteral("updateSegment");
    // A missing entry reads as -1 and so takes the same path as a number out of range.
    int segment = fileValue(key, -1).toInt();
    if (segment < 0 || segment > 99) {
        segment = Utility::rand() % 99;
        QSettings settings(configFile(), QSettings::IniFormat);
        // Stored at once, so that later calls and later starts get the same segment instead of a
        // new draw.
        settings.setValue(key, segment);
        settings.sync();
    }
    return segment;
}

int ConfigFile::deleteFilesThreshold() const
{
    return fileValue(QStringLiteral("deleteFilesThreshold"), 100).toInt();
}

void ConfigFile::setDeleteFilesThreshold(int thresholdFileCount)
{
    setFileValue(QStringLiteral("deleteFilesThreshold"), thresholdFileCount);
}

bool ConfigFile::promptDeleteFiles() const
{
    return fileValue(QString::fromLatin1(promptDeleteC), false).toBool();
}

void ConfigFile::setPromptDeleteFiles(bool promptDeleteFiles)
{
    setFileValue(QString::fromLatin1(promptDeleteC), promptDeleteFiles);
}

bool ConfigFile::moveToTrash() const
{
    return getValue(QStringLiteral("moveToTrash"), QString(), false).toBool();
}

void ConfigFile::setMoveToTrash(bool isChecked)
{
    setValue(QStringLiteral("moveToTrash"), isChecked);
}

std::pair<bool, qint64> ConfigFile::newBigFolderSizeLimit() const
{
    const QString key = QStringLiteral("newBigFolderSizeLimit");
    const qint64 defaultValue = Theme::instance()->newBigFolderSizeLimit();
    // The strongest source is a policy, then the file, then the machine default, and last the
    // theme's own number.
    const qint64 value = getPolicySetting(key, getValue(key, QString(), defaultValue)).toLongLong();
    // A negative size switches the limit off even if the checkbox is on: -1 gives { false, 0 }. A
    // size of 500 with the checkbox on gives { true, 500 }.
    const bool use = value >= 0 && useNewBigFolderSizeLimit();
    return { use, qMax<qint64>(0, value) };
}

void ConfigFile::setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes)
{
    // Size and switch are separate entries, so the chosen size survives while the limit is
    // switched off.
    setValue(QStringLiteral("newBigFolderSizeLimit"), mbytes);
    setValue(QStringLiteral("useNewBigFolderSizeLimit"), isChecked);
}

bool ConfigFile::useNewBigFolderSizeLimit() const
{
    const QString key = QStringLiteral("useNewBigFolderSizeLimit");
    // The file's value serves as the policy's default, so a policy overrides what the user chose.
    // The other folder-limit and storage switches below use the same pattern.
    return getPolicySetting(key, getValue(key, QString(), true)).toBool();
}

bool ConfigFile::notifyExistingFoldersOverLimit() const
{
    const QString key = QStringLiteral("notifyExistingFoldersOverLimit");
    return getPolicySetting(key, getValue(key, QString(), false)).toBool();
}

void ConfigFile::setNotifyExistingFoldersOverLimit(bool notify)
{
    setValue(QStringLiteral("notifyExistingFoldersOverLimit"), notify);
}

bool ConfigFile::stopSyncingExistingFoldersOverLimit() const
{
    const QString key = QStringLiteral("stopSyncingExistingFoldersOverLimit");
    // Without a value of its own, this setting follows notifyExistingFoldersOverLimit(), including
    // a policy set for that one.
    return getPolicySetting(key, getValue(key, QString(), notifyExistingFoldersOverLimit())).toBool();
}

void ConfigFile::setStopSyncingExistingFoldersOverLimit(bool stopSyncing)
{
    setValue(QStringLiteral("stopSyncingExistingFoldersOverLimit"), stopSyncing);
}

bool ConfigFile::confirmExternalStorage() const
{
    const QString key = QStringLiteral("confirmExternalStorage");
    return getPolicySetting(key, getValue(key, QString(), true)).toBool();
}

void ConfigFile::setConfirmExternalStorage(bool isChecked)
{
    setValue(QStringLiteral("confirmExternalStorage"), isChecked);
}

QString ConfigFile::clientVersionString() const
{
    // Also goes into the names of backups, so a backup carries the version stored at the time it
    // is made.
    return fileValue(QStringLiteral("clientVersion"), QString()).toString();
}

void ConfigFile::setClientVersionString(const QString &version)
{
    setFileValue(QStringLiteral("clientVersion"), version);
}

bool ConfigFile::crashReporter() const
{
    const QString key = QStringLiteral("crashReporter");
    // Policy, then file, then true. Machine defaults are left out here because the inner look-up
    // is fileValue().
    return getPolicySetting(key, fileValue(key, true)).toBool();
}

void ConfigFile::setCrashReporter(bool enabled)
{
    setFileValue(QStringLiteral("crashReporter"), enabled);
}

bool ConfigFile::isVfsEnabled() const
{
    return fileValue(QString::fromLatin1(isVfsEnabledC), false).toBool();
}

void ConfigFile::setVfsEnabled(bool enabled)
{
    setFileValue(QString::fromLatin1(isVfsEnabledC), enabled);
}

bool ConfigFile::launchOnSystemStartup() const
{
    return fileValue(QString::fromLatin1(launchOnSystemStartupC), true).toBool();
}

void ConfigFile::setLaunchOnSystemStartup(bool autostart)
{
    setFileValue(QString::fromLatin1(launchOnSystemStartupC), autostart);
}

bool ConfigFile::monoIcons() const
{
    return fileValue(QStringLiteral("monoIcons"), false).toBool();
}

void ConfigFile::setMonoIcons(bool useMonoIcons)
{
    setFileValue(QStringLiteral("monoIcons"), useMonoIcons);
}

bool ConfigFile::optionalServerNotifications() const
{
    return fileValue(QString::fromLatin1(optionalServerNotificationsC), true).toBool();
}

void ConfigFile::setOptionalServerNotifications(bool show)
{
    setFileValue(QString::fromLatin1(optionalServerNotificationsC), show);
}

bool ConfigFile::showCallNotifications() const
{
    // Needs both switches: a stored true still gives false while optionalServerNotifications() is
    // off. The setter changes this switch alone, so the user's choice returns once the general one
    // is on again. Chat notifications work the same way.
    return fileValue(QString::fromLatin1(showCallNotificationsC), true).toBool() && optionalServerNotifications();
}

void ConfigFile::setShowCallNotifications(bool show)
{
    setFileValue(QString::fromLatin1(showCallNotificationsC), show);
}

bool ConfigFile::showChatNotifications() const
{
    return fileValue(QString::fromLatin1(showChatNotificationsC), true).toBool() && optionalServerNotifications();
}

void ConfigFile::setShowChatNotifications(bool show)
{
    setFileValue(QString::fromLatin1(showChatNotificationsC), show);
}

bool ConfigFile::showExperimentalOptions() const
{
    return fileValue(QStringLiteral("showExperimentalOptions"), false).toBool();
}

bool ConfigFile::showInExplorerNavigationPane() const
{
    // QOperatingSystemVersion treats versions of different systems as not comparable, so outside
    // Windows this is false. It is only the default; a stored value wins on every system.
    const bool defaultValue = QOperatingSystemVersion::current() >= QOperatingSystemVersion::Windows10;
    return fileValue(QString::fromLatin1(showInExplorerNavigationPaneC), defaultValue).toBool();
}

void ConfigFile::setShowInExplorerNavigationPane(bool show)
{
    setFileValue(QString::fromLatin1(showInExplorerNavigationPaneC), show);
}

bool ConfigFile::showConfigBackupWarning() const
{
    return getValue(QStringLiteral("showConfigBackupWarning"), QString(), false).toBool();
}

bool ConfigFile::showMainDialogAsNormalWindow() const
{
    return getValue(QStringLiteral("showMainDialogAsNormalWindow"), QString(), false).toBool();
}

bool ConfigFile::forceLoginV2() const
{
    return getValue(QStringLiteral("forceLoginV2"), QString(), false).toBool();
}

void ConfigFile::setForceLoginV2(bool isChecked)
{
    setValue(QStringLiteral("forceLoginV2"), isChecked);
}

QString ConfigFile::overrideServerUrl() const
{
    return fileValue(QStringLiteral("overrideServerUrl"), QString()).toString();
}

void ConfigFile::setOverrideServerUrl(const QString &url)
{
    setFileValue(QStringLiteral("overrideServerUrl"), url);
}

QString ConfigFile::overrideLocalDir() const
{
    return fileValue(QStringLiteral("overrideLocalDir"), QString()).toString();
}

void ConfigFile::setOverrideLocalDir(const QString &localDir)
{
    setFileValue(QStringLiteral("overrideLocalDir"), localDir);
}

bool ConfigFile::logDebug() const
{
    return fileValue(QStringLiteral("logDebug"), false).toBool();
}

void ConfigFile::setLogDebug(bool enabled)
{
    setFileValue(QStringLiteral("logDebug"), enabled);
}

QString ConfigFile::logDir() const
{
    // The default is built from configPath(), so logs follow a custom configuration folder until a
    // folder of their own is stored.
    return fileValue(QStringLiteral("logDir"), QString(configPath() + QStringLiteral("logs"))).toString();
}

void ConfigFile::setLogDir(const QString &dir)
{
    setFileValue(QStringLiteral("logDir"), dir);
}

int ConfigFile::logExpire() const
{
    return fileValue(QStringLiteral("logExpire"), 24).toInt();
}

void ConfigFile::setLogExpire(int hours)
{
    setFileValue(QStringLiteral("logExpire"), hours);
}

bool ConfigFile::logFlush() const
{
    return fileValue(QStringLiteral("logFlush"), false).toBool();
}

void ConfigFile::setLogFlush(bool enabled)
{
    setFileValue(QStringLiteral("logFlush"), enabled);
}

bool ConfigFile::automaticLogDir() const
{
    // The stored key differs from the method's name. Getter and setter have to keep using the same
    // key, or existing choices are lost.
    return fileValue(QStringLiteral("logToTemporaryLogDir"), false).toBool();
}

void ConfigFile::setAutomaticLogDir(bool enabled)
{
    setFileValue(QStringLiteral("logToTemporaryLogDir"), enabled);
}

void ConfigFile::reportUnnamedObject(const char *condition, int line)
{
    // Writes the message and returns, so the caller has to cope with the unnamed object itself.
    // The line number comes from the caller, while the file named is this one.
    qCCritical(lcConfigFile, TLN_ASSERT_MESSAGE_FORMAT, condition,
        TLN::Detail::sourceFileForMessage(__FILE__).constData(), line);
}

} // namespace TLN
