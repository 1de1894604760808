#pragma once

#include "tolvanesynclib.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <memory>
#include <utility>

class ExcludedFiles;

namespace TLN {

/// The one entry point to the user's settings file tolvane.cfg. A value type without state:
/// every call opens the file anew, so a written value is visible everywhere at once. Machine-wide
/// defaults and policies of the registry take part as each key allows.
class TLN_SYNC_EXPORT ConfigFile
{
public:
    ConfigFile();

    enum Scope {
        UserListScope = 0,
        SystemListScope = 1,
        LegacyListScope = 2,
    };

    QString configPath() const;
    QString configFile() const;
    bool exists();

    static bool setConfDir(const QString &value);
    /// Makes the settings file, when there is none yet, an empty one that only its owner can
    /// read: the settings library keeps the mode of the file it replaces.
    static void preparePrivateSettingsFile();
    static QString discoveredLegacyConfigPath();
    static void setDiscoveredLegacyConfigPath(const QString &discoveredLegacyConfigPath);

    /// A new settings object on the settings file with `group` begun. `parent` owns it when
    /// given (keychain jobs take it as their fallback store this way), otherwise the caller.
    static QSettings *settingsWithGroup(const QString &group, QObject *parent = nullptr);

    QString defaultConnection() const;

    /// Copies a file of the configuration folder to a time-stamped backup beside it. Returns the
    /// backup's path, or an empty string when the copy failed.
    QString backup(const QString &fileName) const;

    QString excludeFile(Scope scope) const;
    static QString excludeFileFromSystem();
    static void setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles);

    // Geometry of windows and state of header views, each in the group named by the object name
    // of its widget. The four widget functions are templates, built where the widget classes are,
    // so that this library (and the command-line client) needs no widget library.
    template<typename Widget> void saveGeometry(Widget *w);
    template<typename Widget> void restoreGeometry(Widget *w);
    /// Null headers are left alone.
    template<typename Header> void saveGeometryHeader(Header *header);
    template<typename Header> void restoreGeometryHeader(Header *header);
    void setGeometryState(const QString &objectName, const QByteArray &state);
    /// A window's geometry; a machine-wide default where the user has none.
    QByteArray geometryState(const QString &objectName) const;
    /// A header view's state, from the settings file only.
    QByteArray headerState(const QString &objectName) const;

    // Update channels.
    QStringList validUpdateChannels() const;
    QString defaultUpdateChannel() const;
    QString currentUpdateChannel() const;
    void setUpdateChannel(const QString &channel);
    QString desktopEnterpriseChannel() const;
    void setDesktopEnterpriseChannel(const QString &channel);
    bool serverHasValidSubscription() const;
    void setServerHasValidSubscription(bool valid);

    void cleanUpdaterConfiguration();

    // Proxy; the password lives in the system keychain.
    void setProxyType(int proxyType, const QString &host = QString(), int port = 0, bool needsAuth = false,
        const QString &user = QString(), const QString &pass = QString());
    int proxyType() const;
    QString proxyHostName() const;
    int proxyPort() const;
    bool proxyNeedsAuth() const;
    QString proxyUser() const;
    QString proxyPassword() const;

    // Network and upload tuning.
    qint64 chunkSize() const;
    qint64 maxChunkSize() const;
    qint64 minChunkSize() const;
    std::chrono::milliseconds targetChunkUploadDuration() const;
    int timeout() const;

    int useUploadLimit() const;
    int useDownloadLimit() const;
    void setUseUploadLimit(int);
    void setUseDownloadLimit(int);
    int uploadLimit() const;
    int downloadLimit() const;
    void setUploadLimit(int kbytes);
    void setDownloadLimit(int kbytes);

    // Per-connection intervals; an empty connection means the application group.
    std::chrono::milliseconds remotePollInterval(const QString &connection = QString()) const;
    void setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection = QString());
    std::chrono::milliseconds forceSyncInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds notificationRefreshInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds updateCheckInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds fullLocalDiscoveryInterval() const;

    bool autoUpdateCheck(const QString &connection = QString()) const;
    void setAutoUpdateCheck(bool autoCheck, const QString &connection);
    bool skipUpdateCheck(const QString &connection = QString()) const;
    void setSkipUpdateCheck(bool skip, const QString &connection);
    int updateSegment() const;

    // Deletions.
    int deleteFilesThreshold() const;
    void setDeleteFilesThreshold(int thresholdFileCount);
    bool promptDeleteFiles() const;
    void setPromptDeleteFiles(bool promptDeleteFiles);
    bool moveToTrash() const;
    void setMoveToTrash(bool);

    // Big folders.
    /// (enabled, limit in megabytes)
    std::pair<bool, qint64> newBigFolderSizeLimit() const;
    void setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes);
    bool useNewBigFolderSizeLimit() const;
    bool notifyExistingFoldersOverLimit() const;
    void setNotifyExistingFoldersOverLimit(bool notify);
    bool stopSyncingExistingFoldersOverLimit() const;
    void setStopSyncingExistingFoldersOverLimit(bool stopSyncing);
    bool confirmExternalStorage() const;
    void setConfirmExternalStorage(bool);

    // Hardware-token encryption. Only a policy of the deployment sets these; nothing in the
    // program writes them.
    bool enforceUseHardwareTokenEncryption() const;
    /// The PKCS#11 module of the token, named in full; empty when no policy names one.
    QString encryptionHardwareTokenDriverPath() const;

    // Desktop program.
    QString clientVersionString() const;
    void setClientVersionString(const QString &version);
    bool crashReporter() const;
    void setCrashReporter(bool enabled);
    bool isVfsEnabled() const;
    void setVfsEnabled(bool enabled);
    bool launchOnSystemStartup() const;
    void setLaunchOnSystemStartup(bool autostart);
    bool monoIcons() const;
    void setMonoIcons(bool);
    bool optionalServerNotifications() const;
    void setOptionalServerNotifications(bool show);
    bool showCallNotifications() const;
    void setShowCallNotifications(bool show);
    bool showChatNotifications() const;
    void setShowChatNotifications(bool show);
    bool showExperimentalOptions() const;
    bool showInExplorerNavigationPane() const;
    void setShowInExplorerNavigationPane(bool show);
    bool showConfigBackupWarning() const;
    bool showMainDialogAsNormalWindow() const;
    bool forceLoginV2() const;
    void setForceLoginV2(bool);
    QString overrideServerUrl() const;
    void setOverrideServerUrl(const QString &url);
    QString overrideLocalDir() const;
    void setOverrideLocalDir(const QString &localDir);

    // Logging.
    bool logDebug() const;
    void setLogDebug(bool enabled);
    QString logDir() const;
    void setLogDir(const QString &dir);
    int logExpire() const;
    void setLogExpire(int hours);
    bool logFlush() const;
    void setLogFlush(bool enabled);
    bool automaticLogDir() const;
    void setAutomaticLogDir(bool enabled);

protected:
    QVariant getPolicySetting(const QString &policy, const QVariant &defaultValue = QVariant()) const;
    void storeData(const QString &group, const QString &key, const QVariant &value);
    QVariant retrieveData(const QString &group, const QString &key) const;
    void removeData(const QString &group, const QString &key);
    bool dataExists(const QString &group, const QString &key) const;

private:
    /// An unnamed widget is a programming error: its geometry would land at the top level.
    static void reportUnnamedObject(const char *condition, int line);
    QVariant getValue(
        const QString &param, const QString &group = QString(), const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);
    /// A value read from the settings file only.
    QVariant fileValue(const QString &key, const QVariant &defaultValue, const QString &group = QString()) const;
    void setFileValue(const QString &key, const QVariant &value, const QString &group = QString());
    std::chrono::milliseconds connectionInterval(
        const QString &key, const QString &connection, std::chrono::milliseconds defaultValue) const;
    bool updateCheckSwitch(const QString &key, const QString &connection, bool defaultValue) const;
    void setConnectionValue(const QString &key, const QVariant &value, const QString &connection);
    QString keychainProxyPasswordKey() const;

    static QString _confDir;
    static QString _discoveredLegacyConfigPath;
};

// Key names the legacy-settings import copies out of an older client's file.
TLN_SYNC_EXPORT extern const char downloadLimitC[];
TLN_SYNC_EXPORT extern const char uploadLimitC[];
TLN_SYNC_EXPORT extern const char useDownloadLimitC[];
TLN_SYNC_EXPORT extern const char useUploadLimitC[];
TLN_SYNC_EXPORT extern const char isVfsEnabledC[];
TLN_SYNC_EXPORT extern const char launchOnSystemStartupC[];
TLN_SYNC_EXPORT extern const char optionalServerNotificationsC[];
TLN_SYNC_EXPORT extern const char promptDeleteC[];
TLN_SYNC_EXPORT extern const char showCallNotificationsC[];
TLN_SYNC_EXPORT extern const char showChatNotificationsC[];
TLN_SYNC_EXPORT extern const char showInExplorerNavigationPaneC[];

template<typename Widget> void ConfigFile::saveGeometry(Widget *w)
{
    if (w->objectName().isNull())
        reportUnnamedObject("!w->objectName().isNull()", __LINE__);
    setGeometryState(w->objectName(), w->saveGeometry());
}

template<typename Widget> void ConfigFile::restoreGeometry(Widget *w)
{
    w->restoreGeometry(geometryState(w->objectName()));
}

template<typename Header> void ConfigFile::saveGeometryHeader(Header *header)
{
    if (!header)
        return;
    if (header->objectName().isEmpty())
        reportUnnamedObject("!header->objectName().isEmpty()", __LINE__);
    setGeometryState(header->objectName(), header->saveState());
}

template<typename Header> void ConfigFile::restoreGeometryHeader(Header *header)
{
    if (!header)
        return;
    if (header->objectName().isNull())
        reportUnnamedObject("!header->objectName().isNull()", __LINE__);
    header->restoreState(headerState(header->objectName()));
}

} // namespace TLN
