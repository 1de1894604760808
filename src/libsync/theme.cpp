#include "theme.h"

#include "configfile.h"
#include "corvaththeme.h"
#include "utility.h"
#include "utility_win.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStringBuilder>
#include <QSysInfo>

Q_LOGGING_CATEGORY(lcTheme, "corvath.gui.theme", QtInfoMsg)

#ifndef TLN_GIT_SHA1
#define TLN_GIT_SHA1 "0000000000000000000000000000000000000000"
#endif

namespace TLN {

namespace {

// Constants of this branding.
constexpr auto supplierName = TLN_VENDOR;
constexpr auto helpAddress = "https://support.tolvane.example/category/desktop-client";
constexpr auto updateServerAddress = "https://updates.tolvane.example";
constexpr auto commitPagePrefix = "https://code.tolvane.example/tolvane/desktop/commit/";
constexpr auto versionSuffixText = "daily";
// The setup wizard asks users for their own server; a branding that ships with a server of
// its own puts its address here.
constexpr auto builtInServerAddress = "";
// The icon set: SVG images, rendered at every size, in preference to fixed-size PNG files.
constexpr auto iconSet = "SVG";

QUrl imagePathToUrl(const QString &path)
{
    if (path.startsWith(QLatin1Char(':'))) {
        QUrl url;
        url.setScheme(QStringLiteral("qrc"));
        url.setPath(path.mid(1), QUrl::DecodedMode);
        return url;
    }
    return QUrl::fromLocalFile(path);
}

} // namespace

const QString Theme::themePrefix = QStringLiteral(":/client/theme/");
Theme *Theme::_instance = nullptr;
Theme::InstanceFactory Theme::_instanceFactory = nullptr;

Theme *Theme::instance()
{
    if (!_instance) {
        _instance = _instanceFactory ? _instanceFactory() : new CorvathTheme;
        _instance->_mono = false;
    }
    return _instance;
}

void Theme::setInstanceFactory(InstanceFactory factory)
{
    _instanceFactory = factory;
}

Theme::Theme()
    : QObject(nullptr)
{
    setForceOverrideServerUrl(true);
    setOverrideServerUrl(QString::fromLatin1(builtInServerAddress));
}

Theme::~Theme() = default;

QString Theme::appName() const
{
    return QStringLiteral(TLN_APPLICATION_NAME);
}

QString Theme::appNameGUI() const
{
    return QStringLiteral(TLN_APPLICATION_NAME);
}

QString Theme::defaultClientFolder() const
{
    return appName();
}

QString Theme::configFileName() const
{
    return QStringLiteral(TLN_APPLICATION_SHORTNAME ".cfg");
}

bool Theme::isBranded() const
{
    return appNameGUI() != QLatin1String("Corvath");
}

QString Theme::version() const
{
    return QStringLiteral(TLN_VERSION_STRING);
}

QString Theme::versionSuffix() const
{
    return QString::fromLatin1(versionSuffixText);
}

QString Theme::developerStringInfo() const
{
    const QString osName = Utility::platformName().split(QLatin1Char(' ')).value(0);
    return tr("%1 Desktop Client Version %2 (%3)",
        "%1 is application name. %2 is the human version string. %3 is the operating system name.")
        .arg(appName(), version(), osName);
}

QString Theme::about() const
{
    return developerStringInfo();
}

QString Theme::aboutInfo() const
{
    return developerStringInfo()
        % tr("<p><small>Using virtual files plugin: %1</small></p>").arg(Vfs::modeToString(bestAvailableVfsMode()))
        % QStringLiteral("<br>%1").arg(QSysInfo::productType() % QLatin1Char('-') % QSysInfo::kernelVersion());
}

QString Theme::aboutDetails() const
{
    return developerStringInfo() % tr("<p>This release was supplied by %1.</p>").arg(QString::fromLatin1(supplierName))
        % gitSHA1();
}

QString Theme::legalNotice() const
{
    return tr("<p>Copyright 2017-2026 The Tolvane developers<br/>"
              "Copyright 2012-2026 The Pellion and Corvath client authors</p>"
              "<p>Licensed under the GNU General Public License (GPL) Version 2.0 or any later version.</p>");
}

QString Theme::gitSHA1() const
{
    const QString revision = QStringLiteral(TLN_GIT_SHA1);
    return QCoreApplication::translate("corvathTheme::aboutInfo()",
        "<p><small>Built from Git revision <a href=\"%1\">%2</a> on %3, %4 using Qt %5, %6</small></p>")
        .arg(QString::fromLatin1(commitPagePrefix) + revision, revision.left(6), QStringLiteral(__DATE__),
            QStringLiteral(__TIME__), QString::fromLatin1(qVersion()), QSslSocket::sslLibraryVersionString());
}

QString Theme::versionSwitchOutput() const
{
    QString out;
    out += appName() % QLatin1String(" version ") % version() % QLatin1Char('\n');
    out += QLatin1String("Git revision ") % QLatin1String(TLN_GIT_SHA1) % QLatin1Char('\n');
    out += QLatin1String("Using Qt ") % QLatin1String(qVersion()) % QLatin1String(", built against Qt ")
        % QLatin1String(QT_VERSION_STR) % QLatin1Char('\n');
    // Read through the property system: a command-line program has no platform plugin, and this
    // library does not link the GUI module.
    const QString platformPlugin = QCoreApplication::instance()
        ? QCoreApplication::instance()->property("platformName").toString()
        : QString();
    if (!platformPlugin.isEmpty())
        out += QLatin1String("Using Qt platform plugin '") % platformPlugin % QLatin1String("'\n");
    out += QLatin1String("Using '") % QSslSocket::sslLibraryVersionString() % QLatin1String("'\n");
    out += QLatin1String("Running on ") % Utility::platformName() % QLatin1String(", ")
        % QSysInfo::currentCpuArchitecture() % QLatin1Char('\n');
    return out;
}

QString Theme::helpUrl() const
{
    return QString::fromLatin1(helpAddress);
}

QString Theme::conflictHelpUrl() const
{
    QString url = helpUrl();
    if (url.isEmpty())
        return {};
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url + QLatin1String("conflicts.html");
}

QString Theme::updateCheckUrl() const
{
    return QString::fromLatin1(updateServerAddress);
}

QString Theme::quotaBaseFolder() const
{
    return QStringLiteral("/");
}

QString Theme::defaultServerFolder() const
{
    return QStringLiteral("/");
}

QString Theme::wizardUrlHint() const
{
    return {};
}

QString Theme::wizardUrlPostfix() const
{
    return {};
}

qint64 Theme::newBigFolderSizeLimit() const
{
    return 500;
}

bool Theme::enforceVirtualFilesSyncFolder() const
{
    return false;
}

bool Theme::disableVirtualFilesSyncFolder() const
{
    return false;
}

bool Theme::showVirtualFilesOption() const
{
    return ConfigFile().showExperimentalOptions() || bestAvailableVfsMode() == Vfs::WindowsCfApi;
}

Theme::UserIDType Theme::userIDType() const
{
    return UserIDUserName;
}

QString Theme::customUserID() const
{
    return {};
}

QString Theme::userIDHint() const
{
    return {};
}

QString Theme::enforcedLocale() const
{
    return {};
}

QString Theme::forceConfigAuthType() const
{
    return {};
}

bool Theme::doNotUseProxy() const
{
    return false;
}

bool Theme::enableStaplingOCSP() const
{
    return false;
}

bool Theme::forbidBadSSL() const
{
    return false;
}

bool Theme::forceSystemNetworkProxy() const
{
    return false;
}

bool Theme::singleSyncFolder() const
{
    return _singleSyncFolder;
}

void Theme::setSingleSyncFolder(bool single)
{
    _singleSyncFolder = single;
}

bool Theme::multiAccount() const
{
    return true;
}

bool Theme::linkSharing() const
{
    return true;
}

bool Theme::userGroupSharing() const
{
    return true;
}

bool Theme::displayLegacyImportDialog() const
{
    return true;
}

bool Theme::wizardHideExternalStorageConfirmationCheckbox() const
{
    return false;
}

bool Theme::wizardHideFolderSizeLimitCheckbox() const
{
    return false;
}

bool Theme::wizardSelectiveSyncDefaultNothing() const
{
    return false;
}

QString Theme::statusHeaderText(SyncResult::Status status) const
{
    switch (status) {
    case SyncResult::Undefined:
        return QCoreApplication::translate("theme", "Sync status is unknown");
    case SyncResult::NotYetStarted:
        return QCoreApplication::translate("theme", "Waiting to start syncing");
    case SyncResult::SyncPrepare:
        return QCoreApplication::translate("theme", "Preparing to sync");
    case SyncResult::SyncRunning:
        return QCoreApplication::translate("theme", "Sync is running");
    case SyncResult::SyncAbortRequested:
        return QCoreApplication::translate("theme", "Stopping sync");
    case SyncResult::Success:
        return QCoreApplication::translate("theme", "Sync was successful");
    case SyncResult::Problem:
        return QCoreApplication::translate("theme", "Sync was successful but some files were ignored");
    case SyncResult::Error:
        return QCoreApplication::translate("theme", "Error occurred during sync");
    case SyncResult::SetupError:
        return QCoreApplication::translate("theme", "Error occurred during setup");
    case SyncResult::Paused:
        return QCoreApplication::translate("theme", "Sync is paused");
    }
    return {};
}

QString Theme::overrideServerUrl() const
{
    return _overrideServerUrl;
}

void Theme::setOverrideServerUrl(const QString &overrideServerUrl)
{
    // Installers and command lines tend to pass the value with its quotes.
    QString url = overrideServerUrl;
    if (url.startsWith(QLatin1Char('"')))
        url.remove(0, 1);
    if (url.endsWith(QLatin1Char('"')))
        url.chop(1);
    if (url == _overrideServerUrl)
        return;
    _overrideServerUrl = url;
    updateMultipleOverrideServers();
    Q_EMIT overrideServerUrlChanged();
}

void Theme::updateMultipleOverrideServers()
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(_overrideServerUrl.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qCDebug(lcTheme) << "Parsing array of server urls from APPLICATION_SERVER_URL failed:" << error.error
                         << error.errorString();
    }
    _multipleOverrideServers = document.isArray() && !document.array().isEmpty();
}

bool Theme::forceOverrideServerUrl() const
{
    return _forceOverrideServerUrl;
}

void Theme::setForceOverrideServerUrl(bool forceOverride)
{
    if (_forceOverrideServerUrl == forceOverride)
        return;
    _forceOverrideServerUrl = forceOverride;
    Q_EMIT forceOverrideServerUrlChanged();
}

bool Theme::multipleOverrideServers() const
{
    return _multipleOverrideServers;
}

bool Theme::isVfsEnabled() const
{
    return _isVfsEnabled;
}

void Theme::setVfsEnabled(bool enabled)
{
    if (_isVfsEnabled == enabled)
        return;
    _isVfsEnabled = enabled;
    Q_EMIT vfsEnabledChanged();
}

bool Theme::startLoginFlowAutomatically() const
{
    return _startLoginFlowAutomatically;
}

void Theme::setStartLoginFlowAutomatically(bool startLoginFlowAuto)
{
    if (_startLoginFlowAutomatically == startLoginFlowAuto)
        return;
    _startLoginFlowAutomatically = startLoginFlowAuto;
    Q_EMIT startLoginFlowAutomaticallyChanged();
}

QColor Theme::defaultColor()
{
    return QColor(QStringLiteral("#1D71B8"));
}

double Theme::getColorDarkness(const QColor &color)
{
    return 1.0 - (0.299 * color.red() + 0.587 * color.green() + 0.114 * color.blue()) / 255.0;
}

bool Theme::isDarkColor(const QColor &color)
{
    return getColorDarkness(color) > 0.5;
}

bool Theme::preferSvgIcons()
{
    return QString::fromLatin1(iconSet).compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0;
}

bool Theme::systrayUseMonoIcons() const
{
    return _mono;
}

void Theme::setSystrayUseMonoIcons(bool mono)
{
    // Always signalled: the tray recomputes its icon on every call.
    _mono = mono;
    Q_EMIT systrayUseMonoIconsChanged(mono);
}

QString Theme::themeImagePath(const QString &name, int size, bool sysTray) const
{
    const QString flavor = (isBranded() || !sysTray) ? QStringLiteral("colored") : systrayIconFlavor(_mono);
    const QString base = (preferSvgIcons() || size <= 0)
        ? QString(themePrefix % flavor % QLatin1Char('/') % name)
        : QString(themePrefix % flavor % QLatin1Char('/') % name % QLatin1Char('-') % QString::number(size));
    if (preferSvgIcons())
        return base + QLatin1String(".svg");
    const QString png = base + QLatin1String(".png");
    return QFile::exists(png) ? png : base + QLatin1String(".svg");
}

QUrl Theme::folderOffline() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-offline")));
}

QUrl Theme::stateOfflineImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-offline"), 16));
}

QUrl Theme::stateOnlineImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-ok")));
}

QUrl Theme::statusOnlineImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-online"), 16));
}

QUrl Theme::statusAwayImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-away"), 16));
}

QUrl Theme::statusDoNotDisturbImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-dnd"), 16));
}

QUrl Theme::statusInvisibleImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-invisible"), 64));
}

QUrl Theme::syncStatusOk() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-ok"), 16));
}

QUrl Theme::syncStatusRunning() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-sync"), 16));
}

QUrl Theme::syncStatusPause() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-pause"), 16));
}

QUrl Theme::syncStatusWarning() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-warning"), 16));
}

QUrl Theme::syncStatusError() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-error"), 16));
}

QString Theme::systrayIconFlavor(bool mono) const
{
    if (!mono)
        return QStringLiteral("colored");
    return Utility::hasDarkSystray() ? QStringLiteral("white") : QStringLiteral("black");
}

bool Theme::monoIconsAvailable() const
{
    return QDir(themePrefix % systrayIconFlavor(true) % QLatin1Char('/')).exists();
}


} // namespace TLN
