#pragma once

#include "syncresult.h"
#include "tolvanesynclib.h"

#include <QColor>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

namespace TLN {

/// Everything a branding of the product decides that a program without windows needs too: names,
/// version texts, addresses, the setup wizard's switches, feature switches, the paths of the theme
/// images and the colours an account takes its defaults from. One process-wide object, reached
/// through instance(); it lives on the main thread. Icons, the other colours and the palette are
/// members of GuiTheme, a subclass in the library of the parts that need the widget modules: in a
/// program that links it, instance() is that object, and it is the QML singleton "Theme". The
/// command-line client does not link it.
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
    Q_PROPERTY(QString updateCheckUrl READ updateCheckUrl CONSTANT)
    Q_PROPERTY(QColor defaultColor READ defaultColor CONSTANT)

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
    bool systrayUseMonoIcons() const;

    // Icons and images.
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
    /// "colored" for colour icons; for monochrome ones the flavour that suits the task bar.
    QString systrayIconFlavor(bool mono) const;
    bool monoIconsAvailable() const;

    /// Whether the theme's icons are SVG images rather than PNG files of fixed sizes.
    static bool preferSvgIcons();

    // Colours an account needs without windows too: its default server colour and how dark
    // a colour is.
    static QColor defaultColor();
    /// 0 for white up to 1 for black, by perceived brightness.
    Q_INVOKABLE static double getColorDarkness(const QColor &color);
    Q_INVOKABLE static bool isDarkColor(const QColor &color);

public Q_SLOTS:
    void setOverrideServerUrl(const QString &overrideServerUrl);
    void setForceOverrideServerUrl(bool forceOverride);
    void setVfsEnabled(bool enabled);
    void setStartLoginFlowAutomatically(bool startLoginFlowAuto);
    void setSystrayUseMonoIcons(bool mono);

Q_SIGNALS:
    void systrayUseMonoIconsChanged(bool mono);
    void overrideServerUrlChanged();
    void forceOverrideServerUrlChanged();
    void vfsEnabledChanged();
    void startLoginFlowAutomaticallyChanged();

protected:
    Theme();

    /// Makes instance() create the object `factory` returns instead of the plain branding; takes
    /// effect only before the first instance() call.
    using InstanceFactory = Theme *(*)();
    static void setInstanceFactory(InstanceFactory factory);

    QString themeImagePath(const QString &name, int size = -1, bool sysTray = false) const;

private:
    QString developerStringInfo() const;
    void updateMultipleOverrideServers();

    static Theme *_instance;
    static InstanceFactory _instanceFactory;

    bool _singleSyncFolder = false;
    bool _mono = false;
    QString _overrideServerUrl;
    bool _forceOverrideServerUrl = false;
    bool _multipleOverrideServers = false;
    bool _isVfsEnabled = false;
    bool _startLoginFlowAutomatically = false;
};

} // namespace TLN
