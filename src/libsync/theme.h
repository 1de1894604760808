#pragma once

#include "syncresult.h"
#include "tolvanesynclib.h"

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

class QPaintDevice;

namespace TLN {

/// Everything a branding of the product decides: names, version texts, addresses, the setup
/// wizard's switches, feature switches, and the theme's icons, pictures, colours and palette. One
/// process-wide object, reached through instance(); it lives on the main thread and is the QML
/// singleton "Theme".
///
/// The visual members need a QGuiApplication only when they are called: a program without
/// windows (the command-line client) creates the object and asks for names and texts, and no
/// icon or pixmap is made on that path.
class TLN_SYNC_EXPORT Theme : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool branded READ isBranded CONSTANT)
    Q_PROPERTY(QString appNameGUI READ appNameGUI CONSTANT)
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QUrl stateOnlineImageSource READ stateOnlineImageSource CONSTANT)
    Q_PROPERTY(QUrl stateOfflineImageSource READ stateOfflineImageSource CONSTANT)
    Q_PROPERTY(QUrl statusOnlineImageSource READ statusOnlineImageSource CONSTANT)
    Q_PROPERTY(QUrl statusDoNotDisturbImageSource READ statusDoNotDisturbImageSource CONSTANT)
    Q_PROPERTY(QUrl statusAwayImageSource READ statusAwayImageSource CONSTANT)
    Q_PROPERTY(QUrl statusInvisibleImageSource READ statusInvisibleImageSource CONSTANT)
    Q_PROPERTY(QIcon folderDisabledIcon READ folderDisabledIcon CONSTANT)
    Q_PROPERTY(QIcon folderOfflineIcon READ folderOfflineIcon CONSTANT)
    Q_PROPERTY(QIcon applicationIcon READ applicationIcon CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString helpUrl READ helpUrl CONSTANT)
    Q_PROPERTY(QString conflictHelpUrl READ conflictHelpUrl CONSTANT)
    Q_PROPERTY(
        QString overrideServerUrl READ overrideServerUrl WRITE setOverrideServerUrl NOTIFY overrideServerUrlChanged)
    Q_PROPERTY(bool forceOverrideServerUrl READ forceOverrideServerUrl WRITE setForceOverrideServerUrl NOTIFY
            forceOverrideServerUrlChanged)
    Q_PROPERTY(bool isVfsEnabled READ isVfsEnabled WRITE setVfsEnabled NOTIFY vfsEnabledChanged)
    Q_PROPERTY(bool startLoginFlowAutomatically READ startLoginFlowAutomatically WRITE setStartLoginFlowAutomatically
            NOTIFY startLoginFlowAutomaticallyChanged)
    Q_PROPERTY(QColor wizardHeaderTitleColor READ wizardHeaderTitleColor CONSTANT)
    Q_PROPERTY(QColor wizardHeaderBackgroundColor READ wizardHeaderBackgroundColor CONSTANT)
    Q_PROPERTY(QColor defaultColor READ defaultColor CONSTANT)
    Q_PROPERTY(QString updateCheckUrl READ updateCheckUrl CONSTANT)
    Q_PROPERTY(QVariantMap systemPalette READ systemPalette NOTIFY systemPaletteChanged)
    Q_PROPERTY(bool darkMode READ darkMode NOTIFY darkModeChanged)

public:
    /// What the login asks for as the user id.
    enum UserIDType { UserIDUserName = 0, UserIDEmail = 1, UserIDCustom = 2 };
    Q_ENUM(UserIDType)

    /// Places of the setup pages that a branding may fill with a picture of its own.
    enum CustomMediaType { pLSetupTop = 0, pLSetupSide = 1, pLSetupBottom = 2, pLSetupResultTop = 3 };
    Q_ENUM(CustomMediaType)

    /// The resource prefix of the theme images; icons lie in its folders "colored", "white" and
    /// "black".
    static const QString themePrefix;

    /// The branding object, created on first use; never null. The first call must happen on the
    /// main thread before other threads use it.
    static Theme *instance();
    ~Theme() override;

    // Names and files.
    QString appName() const;
    QString appNameGUI() const;
    QString defaultClientFolder() const;
    QString configFileName() const;
    bool isBranded() const;

    // Version and build texts.
    QString version() const;
    QString versionSuffix() const;
    QString about() const;
    QString aboutInfo() const;
    QString aboutDetails() const;
    /// The branding's copyright and licence lines, as rich text.
    QString legalNotice() const;
    QString gitSHA1() const;
    /// The text printed for the command-line option asking for the version.
    QString versionSwitchOutput() const;

    // Addresses.
    QString helpUrl() const;
    QString conflictHelpUrl() const;
    QString updateCheckUrl() const;
    QString quotaBaseFolder() const;
    QString defaultServerFolder() const;
    virtual QString wizardUrlHint() const;
    QString wizardUrlPostfix() const;

    // Branding switches.
    qint64 newBigFolderSizeLimit() const;
    bool enforceVirtualFilesSyncFolder() const;
    bool disableVirtualFilesSyncFolder() const;
    bool showVirtualFilesOption() const;
    UserIDType userIDType() const;
    QString customUserID() const;
    QString userIDHint() const;
    QString enforcedLocale() const;
    QString forceConfigAuthType() const;
    bool doNotUseProxy() const;
    bool enableStaplingOCSP() const;
    bool forbidBadSSL() const;
    bool forceSystemNetworkProxy() const;
    bool singleSyncFolder() const;
    /// Brandings that offer one sync folder only; off in this build.
    void setSingleSyncFolder(bool single);
    bool multiAccount() const;
    bool linkSharing() const;
    bool userGroupSharing() const;
    bool displayLegacyImportDialog() const;
    bool wizardHideExternalStorageConfirmationCheckbox() const;
    bool wizardHideFolderSizeLimitCheckbox() const;
    bool wizardSelectiveSyncDefaultNothing() const;

    /// One line for the user about a folder's sync status.
    QString statusHeaderText(SyncResult::Status status) const;

    // Switches that change at run time.
    QString overrideServerUrl() const;
    bool forceOverrideServerUrl() const;
    /// Whether the override server URL is a JSON array naming several servers.
    bool multipleOverrideServers() const;
    bool isVfsEnabled() const;
    bool startLoginFlowAutomatically() const;

    // Icons and images.
    QIcon applicationIcon() const;
    QIcon folderDisabledIcon() const;
    QIcon folderOfflineIcon(bool sysTray = false) const;
    QIcon syncStateIcon(SyncResult::Status status, bool sysTray = false) const;
    QUrl folderOffline() const;
    QUrl stateOfflineImageSource() const;
    QUrl stateOnlineImageSource() const;
    QUrl statusOnlineImageSource() const;
    QUrl statusAwayImageSource() const;
    QUrl statusDoNotDisturbImageSource() const;
    QUrl statusInvisibleImageSource() const;
    QUrl syncStatusOk() const;
    QUrl syncStatusRunning() const;
    QUrl syncStatusPause() const;
    QUrl syncStatusWarning() const;
    QUrl syncStatusError() const;
    QIcon uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const;
    /// "colored" for colour icons; for monochrome ones the flavour that suits the task bar.
    QString systrayIconFlavor(bool mono) const;
    bool systrayUseMonoIcons() const;
    bool monoIconsAvailable() const;
    static QString hidpiFileName(const QString &fileName, QPaintDevice *device = nullptr);
    static QString hidpiFileName(
        const QString &iconName, const QColor &backgroundColor, QPaintDevice *device = nullptr);
    static bool isHidpi(QPaintDevice *device = nullptr);
    QVariant customMedia(CustomMediaType type) const;
    QPixmap wizardApplicationLogo() const;
    QPixmap wizardHeaderLogo() const;
    QPixmap wizardHeaderBanner() const;

    // Colours and palette.
    static QColor defaultColor();
    QColor wizardHeaderBackgroundColor() const;
    QColor wizardHeaderTitleColor() const;
    /// 0 for white up to 1 for black, by perceived brightness.
    Q_INVOKABLE static double getColorDarkness(const QColor &color);
    Q_INVOKABLE static bool isDarkColor(const QColor &color);
    static QColor getBackgroundAwareLinkColor(const QColor &backgroundColor);
    static QColor getBackgroundAwareLinkColor();
    static void replaceLinkColorString(QString &linkString, const QColor &newColor);
    static void replaceLinkColorStringBackgroundAware(QString &linkString);
    static void replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor);
    static QIcon createColorAwareIcon(const QString &name, const QPalette &palette);
    static QIcon createColorAwareIcon(const QString &name);
    static QPixmap createColorAwarePixmap(const QString &name, const QPalette &palette);
    static QPixmap createColorAwarePixmap(const QString &name);
    bool darkMode() const;
    QVariantMap systemPalette() const;

public Q_SLOTS:
    void setOverrideServerUrl(const QString &overrideServerUrl);
    void setForceOverrideServerUrl(bool forceOverride);
    void setVfsEnabled(bool enabled);
    void setStartLoginFlowAutomatically(bool startLoginFlowAuto);
    void setSystrayUseMonoIcons(bool mono);
    void systemPaletteHasChanged();

Q_SIGNALS:
    void overrideServerUrlChanged();
    void forceOverrideServerUrlChanged();
    void vfsEnabledChanged();
    void startLoginFlowAutomaticallyChanged();
    void systrayUseMonoIconsChanged(bool mono);
    void systemPaletteChanged(QPalette palette);
    void darkModeChanged();

protected:
    Theme();

    QIcon themeIcon(const QString &name, bool sysTray = false) const;
    QString themeImagePath(const QString &name, int size = -1, bool sysTray = false) const;

private:
    QString developerStringInfo() const;
    void updateMultipleOverrideServers();
    void connectToPaletteSignal() const;

    static Theme *_instance;

    QPalette _darkPalette;
    bool _mono = false;
    QString _overrideServerUrl;
    bool _forceOverrideServerUrl = false;
    bool _multipleOverrideServers = false;
    bool _isVfsEnabled = false;
    bool _startLoginFlowAutomatically = false;
    mutable QHash<QString, QIcon> _iconCache;
    bool _singleSyncFolder = false;
};

} // namespace TLN
