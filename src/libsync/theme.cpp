/*
 * Supplies the client's branding: names, version texts, server presets, icons, colours and the
 * dark palette, all through one shared Theme object. Image lookups build a resource path from a
 * flavour ("colored", "white" or "black") and a name, and themeIcon() caches the icons it
 * assembles. The choice between light and dark artwork rests on isDarkColor(), while darkMode()
 * asks the platform first and falls back to that test. On Windows before 11 the dark palette is
 * also pushed into the application, from both systemPalette() and systemPaletteHasChanged(). The
 * server and option setters signal only real changes, and after the new state is stored.
 */
#include "theme.h"

#include "configfile.h"
#include "corvaththeme.h"
#include "qtcompat_gui.h"
#include "utility.h"
#include "utility_win.h"
#include "vfs.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QOperatingSystemVersion>
#include <QPaintDevice>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QSslSocket>
#include <QStringBuilder>
#include <QSvgRenderer>
#include <QSysInfo>

#include <memory>

// The QtInfoMsg threshold hides debug messages by default, so the parse message of
// updateMultipleOverrideServers() shows up only when this category is enabled for debugging.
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

// A Qt resource path needs the "qrc" scheme to work as a URL: ":/client/theme/a.svg" becomes
// "qrc:/client/theme/a.svg". DecodedMode takes a percent sign in the path literally instead of as
// the start of an escape. Other paths become file URLs.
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

bool preferSvgIcons()
{
    return QString::fromLatin1(iconSet).compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0;
}

const QString personalizeKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");

// The lists are static because a reference is returned. SVG needs fewer entries, since each is
// rendered from the same source, whereas the PNG list names the sizes for which themeIcon() looks
// for a file.
const QList<int> &iconSizes()
{
    static const QList<int> svgSizes { 16, 32, 64, 128, 256 };
    static const QList<int> pngSizes { 16, 22, 32, 48, 64, 128, 256, 512, 1024 };
    return preferSvgIcons() ? svgSizes : pngSizes;
}

// The desktop's personalisation values of the current user (absent ones are invalid).
QVariant personalizeValue(const QString &valueName)
{
    if (!Utility::registryKeyExists(HKEY_CURRENT_USER, personalizeKey))
        return {};
    return Utility::registryGetKeyValue(HKEY_CURRENT_USER, personalizeKey, valueName);
}

// False for a plain QCoreApplication and also when no application object exists yet. Callers test
// this before they ask QGuiApplication for a screen.
bool isGuiApplication()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance());
}

// The given device decides; without one, the primary screen does. With no GUI or no screen the
// ratio is 1.0, so callers then choose the normal-resolution images.
qreal devicePixelRatio(QPaintDevice *device)
{
    if (device)
        return device->devicePixelRatioF();
    if (isGuiApplication()) {
        if (const QScreen *screen = QGuiApplication::primaryScreen())
            return screen->devicePixelRatio();
    }
    return 1.0;
}

QImage renderSvg(QSvgRenderer &renderer, const QSize &size)
{
    QImage image(size, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels, so without this fill the areas that the drawing
    // leaves open would show random content.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

// An empty image when the file cannot be read.
QImage renderSvg(const QString &fileName, const QSize &size)
{
    QSvgRenderer renderer(fileName);
    if (!renderer.isValid()) {
        qCWarning(lcTheme) << "Could not read the image" << fileName;
        return {};
    }
    return renderSvg(renderer, size);
}

QImage inverted(const QImage &image)
{
    // The conversion gives a separate image in a format with an alpha channel. InvertRgb then
    // flips the colours and leaves alpha alone, so transparent areas stay transparent. A null
    // image stays null.
    QImage copy = image.convertToFormat(QImage::Format_ARGB32);
    copy.invertPixels(QImage::InvertRgb);
    return copy;
}

QPalette buildDarkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Button, QColor(127, 127, 127));
    palette.setColor(QPalette::Light, QColor(20, 20, 20));
    palette.setColor(QPalette::Midlight, QColor(78, 78, 78));
    palette.setColor(QPalette::Dark, QColor(191, 191, 191));
    palette.setColor(QPalette::Mid, QColor(95, 95, 95));
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Base, QColor(42, 42, 42));
    palette.setColor(QPalette::Window, QColor(53, 53, 53));
    palette.setColor(QPalette::Shadow, QColor(20, 20, 20));
    palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(42, 130, 218));
    palette.setColor(QPalette::LinkVisited, QColor(42, 130, 218));
    palette.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
    palette.setColor(QPalette::NoRole, QColor(127, 127, 127));
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, QColor(53, 53, 53));
    palette.setColor(QPalette::PlaceholderText, QColor(44, 44, 44));
    Compat::setAccentColor(palette, QColor(127, 127, 200));

    // setColor() without a group sets the colour for all groups, so these Disabled entries must
    // come after the general ones or they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(127, 127, 127));
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
    palette.setColor(QPalette::Disabled, QPalette::HighlightedText, QColor(127, 127, 127));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(127, 127, 127));
    return palette;
}

// While this is empty the real operating system is asked; a value replaces that answer on every
// platform, which lets the Windows 10 paths run elsewhere.
std::optional<bool> windowsBefore11ForTesting;

} // namespace

bool Compat::isWindowsBefore11()
{
    if (windowsBefore11ForTesting)
        return *windowsBefore11ForTesting;
#ifdef Q_OS_WIN
    return QOperatingSystemVersion::current() < QOperatingSystemVersion::Windows11;
#else
    // Other platforms count as "not before 11", which keeps them away from the registry lookup in
    // darkMode() and from the forced dark palette.
    return false;
#endif
}

void Compat::setWindowsBefore11ForTesting(std::optional<bool> before11)
{
    windowsBefore11ForTesting = before11;
}

// The leading ":" marks a path in the compiled-in Qt resources, and the trailing slash lets
// callers append the flavour directly.
const QString Theme::themePrefix = QStringLiteral(":/client/theme/");
Theme *Theme::_instance = nullptr;

// The object is created by the first call and shared from then on. As a QObject it belongs to the
// thread that made that first call.
Theme *Theme::instance()
{
    if (!_instance) {
        _instance = new CorvathTheme;
        _instance->_mono = false;
    }
    return _instance;
}

Theme::Theme()
    : QObject(nullptr)
    , _darkPalette(buildDarkPalette())
{
    connectToPaletteSignal();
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

// The visible name alone decides this. The answer affects themeImagePath(), which gives a branded
// client coloured icons even in the tray, and wizardApplicationLogo(), which picks a different
// logo file.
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
    // Only the first word of the platform name is kept, so a name such as "Windows 11" would
    // appear as "Windows".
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
    // The link carries the full revision while its text shows the first six characters. The date
    // and time are those of this file's compilation, so they do not move when only other sources
    // are rebuilt. The translation context is a literal string that must match the one in the
    // translation files.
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
    // qVersion() is the Qt library loaded at run time and QT_VERSION_STR the one compiled against;
    // the two can differ when Qt is linked dynamically.
    out += QLatin1String("Using Qt ") % QLatin1String(qVersion()) % QLatin1String(", built against Qt ")
        % QLatin1String(QT_VERSION_STR) % QLatin1Char('\n');
    // Empty in a program without a GUI application object.
    const QString platformPlugin = QGuiApplication::platformName();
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

// Adds the slash only where it is missing, so a help address ending in "desktop-client" gives
// "desktop-client/conflicts.html". An empty help address gives an empty result rather than a bare
// page name.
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
    // The option is offered if the user has enabled experimental options, or without that if the
    // best available mode is the Windows Cloud Files API.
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

// The translation context "theme" is written out instead of using tr(), so changing it would
// detach these texts from their existing translations. The switch has no default label, which lets
// a compiler warn when a new status lacks a text; a value outside the enumeration gives an empty
// string.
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
    // Each end is tested by itself and loses at most one quote, so a value with a quote on just
    // one side is cleaned as well.
    if (url.startsWith(QLatin1Char('"')))
        url.remove(0, 1);
    if (url.endsWith(QLatin1Char('"')))
        url.chop(1);
    // Compared after the quotes are removed, so passing the same address again with quotes counts
    // as no change and sends no signal.
    if (url == _overrideServerUrl)
        return;
    _overrideServerUrl = url;
    // The derived flag has to be refreshed before the signal, so that a listener reading
    // multipleOverrideServers() gets the value that belongs to the new address.
    updateMultipleOverrideServers();
    Q_EMIT overrideServerUrlChanged();
}

// The override may be one plain address or a JSON array of servers. A plain address is not valid
// JSON, so a parse error is an ordinary case here and simply leaves the flag false. An empty array
// also gives false, while an array with a single entry already gives true.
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

// Setting the current value again does nothing, which keeps two-way bindings from signalling back
// and forth. The other setters that compare first follow the same rule.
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

// Returns a resource path, not an image. With the SVG set the size is ignored: "state-ok" at 16
// gives ":/client/theme/colored/state-ok.svg". With a PNG set the size becomes part of the name,
// as in "state-ok-16.png", and a size of zero or less leaves it out. Only the PNG path is checked
// for existence, so the returned SVG path may name an image that is not there.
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

// The sizes passed by these image getters matter only for a PNG icon set; themeImagePath() drops
// them for SVG.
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

// Monochrome icons must contrast with the tray, so a dark tray gets white ones and a light tray
// black ones. The tray is asked on each call, so the answer can change while the program runs.
QString Theme::systrayIconFlavor(bool mono) const
{
    if (!mono)
        return QStringLiteral("colored");
    return Utility::hasDarkSystray() ? QStringLiteral("white") : QStringLiteral("black");
}

// Looks only for the directory of the flavour that the current tray would need, not for both white
// and black.
bool Theme::monoIconsAvailable() const
{
    return QDir(themePrefix % systrayIconFlavor(true) % QLatin1Char('/')).exists();
}

QIcon Theme::themeIcon(const QString &name, bool sysTray) const
{
    const QString flavor = sysTray ? systrayIconFlavor(systrayUseMonoIcons()) : QStringLiteral("colored");
    // The key joins name and flavour, for example "state-ok,white", so a switch of tray colour or
    // of the mono setting leads to another entry and needs no clearing of the cache. Since this is
    // a reference, filling it below fills the cache; nothing may be inserted into the cache while
    // it is in use.
    QIcon &cached = _iconCache[name % QLatin1Char(',') % flavor];
    if (!cached.isNull())
        return cached;

    // An icon of this name in the desktop's own icon theme takes precedence over the built-in one,
    // whatever flavour was worked out above.
    if (QIcon::hasThemeIcon(name)) {
        cached = QIcon::fromTheme(name);
        return cached;
    }

    const QString base = themePrefix % flavor % QLatin1Char('/') % name;
    std::unique_ptr<QSvgRenderer> svg;
    if (preferSvgIcons()) {
        // The file is parsed once here and the renderer reused for every size in the loop.
        svg = std::make_unique<QSvgRenderer>(base + QLatin1String(".svg"));
        if (!svg->isValid()) {
            // Left empty in the cache, so that the next call tries again.
            qCWarning(lcTheme) << "Could not read the image" << base + QLatin1String(".svg");
            return cached;
        }
    }
    const bool ubuntu = qgetenv("DESKTOP_SESSION") == "ubuntu";
    for (const int size : iconSizes()) {
        QPixmap pixmap;
        if (svg)
            pixmap = QPixmap::fromImage(renderSvg(*svg, QSize(size, size)));
        else
            pixmap = QPixmap(base % QLatin1Char('-') % QString::number(size) % QLatin1String(".png"));
        // A size without a PNG file is left out, and QIcon serves requests for it from the sizes
        // that were found.
        if (pixmap.isNull())
            continue;
        if (ubuntu) {
            // The Ubuntu panel is light grey on white icons; recolour the white.
            const QBitmap mask = pixmap.createMaskFromColor(Qt::white, Qt::MaskOutColor);
            // Drawing a bitmap paints its set pixels in the pen colour. The mask is set only where
            // a pixel was pure white, so other shades, such as smoothed edges, keep their colour.
            // The painter ends with this block, before the pixmap is handed to the icon.
            QPainter painter(&pixmap);
            painter.setPen(QColor(0xDFDBD2));
            painter.drawPixmap(pixmap.rect(), mask, mask.rect());
        }
        cached.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    return cached;
}

QIcon Theme::applicationIcon() const
{
    return themeIcon(QStringLiteral("Corvath-icon"));
}

QIcon Theme::folderDisabledIcon() const
{
    return themeIcon(QStringLiteral("state-pause"));
}

QIcon Theme::folderOfflineIcon(bool sysTray) const
{
    return themeIcon(QStringLiteral("state-offline"), sysTray);
}

// Several states share one image: preparing looks like success, waiting to start looks like
// running, and an aborting sync looks paused. The default label gives any value outside the
// enumeration the error icon, so an unknown state is not shown as a good one.
QIcon Theme::syncStateIcon(SyncResult::Status status, bool sysTray) const
{
    QString name;
    switch (status) {
    case SyncResult::Undefined:
    case SyncResult::Problem:
        name = QStringLiteral("state-warning");
        break;
    case SyncResult::NotYetStarted:
    case SyncResult::SyncRunning:
        name = QStringLiteral("state-sync");
        break;
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
        name = QStringLiteral("state-ok");
        break;
    case SyncResult::SyncAbortRequested:
    case SyncResult::Paused:
        name = QStringLiteral("state-pause");
        break;
    case SyncResult::Error:
    case SyncResult::SetupError:
    default:
        name = QStringLiteral("state-error");
        break;
    }
    return themeIcon(name, sysTray);
}

// The name must include its extension, because it is appended to the directory as it stands.
// Unlike themeIcon(), this neither uses the cache nor consults the desktop's icon theme.
QIcon Theme::uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const
{
    return QIcon(themePrefix % (uiHasDarkBg ? QLatin1String("white/") : QLatin1String("black/")) % iconName);
}

// The result has three forms that a caller must tell apart: an invalid variant if no such file
// exists, the key as a string if the file exists but cannot be loaded as an image, and otherwise
// the pixmap.
QVariant Theme::customMedia(CustomMediaType type) const
{
    QString key;
    switch (type) {
    case pLSetupTop:
        key = QStringLiteral("pLSetupTop");
        break;
    case pLSetupSide:
        key = QStringLiteral("pLSetupSide");
        break;
    case pLSetupBottom:
        key = QStringLiteral("pLSetupBottom");
        break;
    case pLSetupResultTop:
        key = QStringLiteral("pLSetupResultTop");
        break;
    }
    const QString path = themePrefix % QLatin1String("colored/") % key % QLatin1String(".png");
    if (!QFile::exists(path))
        return {};
    const QPixmap pixmap(path);
    if (pixmap.isNull())
        return key;
    return pixmap;
}

QPixmap Theme::wizardApplicationLogo() const
{
    if (!isBranded())
        return QPixmap(hidpiFileName(themePrefix + QLatin1String("colored/wizard-corvath.png")));
    const QString base = themePrefix + QLatin1String("colored/wizard_logo");
    if (!preferSvgIcons())
        return QPixmap(hidpiFileName(base + QLatin1String(".png")));
    const QIcon icon(base + QLatin1String(".svg"));
    // A high-density primary screen gets twice the pixels in each direction. actualSize() then
    // fits the request to what the icon can deliver, so the logo may come out smaller than this
    // box.
    const QSize size = devicePixelRatio(nullptr) > 1 ? QSize(400, 200) : QSize(200, 100);
    return icon.pixmap(icon.actualSize(size));
}

QPixmap Theme::wizardHeaderLogo() const
{
    const QString base = themePrefix + QLatin1String("colored/wizard_logo");
    if (!preferSvgIcons())
        return QPixmap(hidpiFileName(base + QLatin1String(".png")));
    const QIcon icon(base + QLatin1String(".svg"));
    return icon.pixmap(icon.actualSize(QSize(128, 64)));
}

// Paints a plain strip in the header colour; an invalid colour gives a null pixmap.
QPixmap Theme::wizardHeaderBanner() const
{
    const QColor color = wizardHeaderBackgroundColor();
    if (!color.isValid())
        return {};
    QSize size(750, 78);
    if (isGuiApplication()) {
        if (const QScreen *screen = QGuiApplication::primaryScreen()) {
            // 96 dots per inch counts as normal size. At 144 the scale is 1.5 and the strip grows
            // from 750x78 to 1125x117; lower densities do not shrink it.
            const qreal scale = screen->logicalDotsPerInch() / 96.0;
            if (scale > 1)
                size *= scale;
        }
    }
    QPixmap pixmap(size);
    pixmap.fill(color);
    return pixmap;
}

QString Theme::hidpiFileName(const QString &fileName, QPaintDevice *device)
{
    if (devicePixelRatio(device) <= 1.0)
        return fileName;
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return fileName;
    const QString candidate = fileName.left(dot) % QLatin1String("@2x") % fileName.mid(dot);
    return QFile::exists(candidate) ? candidate : fileName;
}

// Picks the white variant for a dark background and the black one for a light background, then
// lets the other overload look for a high-density file.
QString Theme::hidpiFileName(const QString &iconName, const QColor &backgroundColor, QPaintDevice *device)
{
    const QString path
        = themePrefix % (isDarkColor(backgroundColor) ? QLatin1String("white/") : QLatin1String("black/")) % iconName;
    return hidpiFileName(path, device);
}

bool Theme::isHidpi(QPaintDevice *device)
{
    return devicePixelRatio(device) > 1.0;
}

QColor Theme::defaultColor()
{
    return QColor(QStringLiteral("#1D71B8"));
}

QColor Theme::wizardHeaderBackgroundColor() const
{
    return QColor(QStringLiteral("#1D71B8"));
}

QColor Theme::wizardHeaderTitleColor() const
{
    return QColor(QStringLiteral("#ffffff"));
}

// One minus the weighted brightness, with weights that add up to 1, so white gives 0 and black 1.
// For #1D71B8 (29, 113, 184) the weighted sum is about 95.98, which divided by 255 is 0.376, so
// the darkness is about 0.624.
double Theme::getColorDarkness(const QColor &color)
{
    return 1.0 - (0.299 * color.red() + 0.587 * color.green() + 0.114 * color.blue()) / 255.0;
}

bool Theme::isDarkColor(const QColor &color)
{
    // The threshold lies between two neighbouring greys: (127, 127, 127) has a darkness of about
    // 0.502 and counts as dark, while (128, 128, 128) has about 0.498 and counts as light.
    return getColorDarkness(color) > 0.5;
}

// A dark background gets a fixed light blue; a light one uses the link colour of the application
// palette.
QColor Theme::getBackgroundAwareLinkColor(const QColor &backgroundColor)
{
    if (isDarkColor(backgroundColor))
        return QColor(0x6193DC);
    return QGuiApplication::palette().color(QPalette::Link);
}

QColor Theme::getBackgroundAwareLinkColor()
{
    return getBackgroundAwareLinkColor(QGuiApplication::palette().color(QPalette::Base));
}

void Theme::replaceLinkColorString(QString &linkString, const QColor &newColor)
{
    // The second alternative matches the style that an earlier call inserted, so a text can be
    // recoloured repeatedly without piling up style attributes. With the colour 0x6193DC, "<a
    // href" becomes "<a style='color:#6193dc;' href". Links with any other attribute before href
    // are left as they are.
    static const QRegularExpression linkPattern(QStringLiteral("(<a href|<a style='color:#([a-zA-Z0-9]{6});' href)"));
    linkString.replace(linkPattern, QStringLiteral("<a style='color:%1;' href").arg(newColor.name()));
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString)
{
    replaceLinkColorString(linkString, getBackgroundAwareLinkColor());
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor)
{
    replaceLinkColorString(linkString, getBackgroundAwareLinkColor(backgroundColor));
}

// Builds an icon whose Off state suits the normal background and whose On state suits a
// highlighted entry. The source is expected to be dark artwork, since it is inverted for dark
// surroundings. An unreadable file gives an empty icon.
QIcon Theme::createColorAwareIcon(const QString &name, const QPalette &palette)
{
    const QImage image = renderSvg(name, QSize(64, 64));
    if (image.isNull())
        return {};
    const QImage invertedImage = inverted(image);
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(isDarkColor(palette.color(QPalette::Base)) ? invertedImage : image),
        QIcon::Normal, QIcon::Off);
    // This test looks at the text colour, not the background, so the choice is the reverse of the
    // one above: dark highlighted text implies a light highlight, where the original dark image is
    // readable.
    icon.addPixmap(QPixmap::fromImage(isDarkColor(palette.color(QPalette::HighlightedText)) ? image : invertedImage),
        QIcon::Normal, QIcon::On);
    return icon;
}

QIcon Theme::createColorAwareIcon(const QString &name)
{
    return createColorAwareIcon(name, QGuiApplication::palette());
}

// Loads the image at its own size, whereas createColorAwareIcon() renders at 64x64. An unreadable
// file is logged and ends as a null pixmap, because inverting and converting a null image both
// yield null.
QPixmap Theme::createColorAwarePixmap(const QString &name, const QPalette &palette)
{
    const QImage image(name);
    if (image.isNull())
        qCWarning(lcTheme) << "Could not read the image" << name;
    return QPixmap::fromImage(isDarkColor(palette.color(QPalette::Base)) ? inverted(image) : image);
}

QPixmap Theme::createColorAwarePixmap(const QString &name)
{
    return createColorAwarePixmap(name, QGuiApplication::palette());
}

// Runs from the constructor and again on each darkMode() query, so whatever it calls has to cope
// with being asked for the same connection repeatedly.
void Theme::connectToPaletteSignal() const
{
    Compat::connectColorSchemeChanged(this, &Theme::darkModeChanged);
}

bool Theme::darkMode() const
{
    connectToPaletteSignal();
    // Windows 10 reports its dark mode only in the registry; Qt does not see it there.
    if (Compat::isWindowsBefore11()) {
        const QVariant appsUseLightTheme = personalizeValue(QStringLiteral("AppsUseLightTheme"));
        // Only a present value of 0 settles the matter. An absent or non-zero value does not mean
        // light mode yet; the decision passes on to the checks below.
        if (appsUseLightTheme.isValid() && !appsUseLightTheme.toBool())
            return true;
    }
    switch (Compat::colorScheme()) {
    case Compat::ColorScheme::Dark:
        return true;
    case Compat::ColorScheme::Light:
        return false;
    case Compat::ColorScheme::Unknown:
        break;
    }
    // Reached only when the platform states no preference; the window background of the current
    // palette then decides.
    return isDarkColor(QGuiApplication::palette().color(QPalette::Window));
}

// Returns the colours keyed by role name. This query has a side effect despite being const: in
// dark mode on Windows before 11 it also installs the dark palette for the whole application, so
// that widgets and the returned colours agree.
QVariantMap Theme::systemPalette() const
{
    QPalette palette = QGuiApplication::palette();
    if (darkMode() && Compat::isWindowsBefore11()) {
        palette = _darkPalette;
        QGuiApplication::setPalette(palette);
    }
    // The single-argument color() reads the palette's current colour group, so the separate
    // Disabled colours are not part of this map.
    const auto color = [&palette](QPalette::ColorRole role) { return QVariant::fromValue(palette.color(role)); };
    return {
        { QStringLiteral("base"), color(QPalette::Base) },
        { QStringLiteral("alternateBase"), color(QPalette::AlternateBase) },
        { QStringLiteral("text"), color(QPalette::Text) },
        { QStringLiteral("toolTipBase"), color(QPalette::ToolTipBase) },
        { QStringLiteral("toolTipText"), color(QPalette::ToolTipText) },
        { QStringLiteral("brightText"), color(QPalette::BrightText) },
        { QStringLiteral("buttonText"), color(QPalette::ButtonText) },
        { QStringLiteral("button"), color(QPalette::Button) },
        { QStringLiteral("highlightedText"), color(QPalette::HighlightedText) },
        { QStringLiteral("placeholderText"), color(QPalette::PlaceholderText) },
        { QStringLiteral("windowText"), color(QPalette::WindowText) },
        { QStringLiteral("window"), color(QPalette::Window) },
        { QStringLiteral("dark"), color(QPalette::Dark) },
        { QStringLiteral("highlight"), color(QPalette::Highlight) },
        { QStringLiteral("light"), color(QPalette::Light) },
        { QStringLiteral("link"), color(QPalette::Link) },
        { QStringLiteral("midlight"), color(QPalette::Midlight) },
        { QStringLiteral("mid"), color(QPalette::Mid) },
        { QStringLiteral("linkVisited"), color(QPalette::LinkVisited) },
        { QStringLiteral("shadow"), color(QPalette::Shadow) },
    };
}

void Theme::systemPaletteHasChanged()
{
    qCInfo(lcTheme) << "system palette changed";
    // The condition is the same as in systemPalette() and the two should stay alike; otherwise the
    // application's palette and the colours returned there could differ after a system change.
    if (darkMode() && Compat::isWindowsBefore11())
        QGuiApplication::setPalette(_darkPalette);
}

} // namespace TLN
