/*
 * Turns icon names, colours and desktop settings into the icons, pixmaps and palettes that a
 * windowed program shows. Loading the library registers a factory, so that the first request for
 * the branding object makes a GuiTheme, on which later calls work. Named icons go through
 * themeIcon(), which tries the desktop's icon theme, then the bundled files, and keeps what it
 * finds in a cache of the object. darkMode() weighs the registry, the colour scheme and the
 * palette; on Windows before 11 its answer decides whether the prebuilt dark palette is pushed
 * into the application. Static helpers pick light or dark variants from a background colour.
 */
#include "guitheme.h"

#include "qtcompat_gui.h"
#include "utility.h"
#include "utility_win.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QOperatingSystemVersion>
#include <QPaintDevice>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QStringBuilder>
#include <QSvgRenderer>

#include <memory>

Q_LOGGING_CATEGORY(lcGuiTheme, "corvath.gui.theme", QtInfoMsg)

namespace TLN {

namespace {

const QString personalizeKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");

// An SVG file can be rendered at any size, so a few sizes are enough; the PNG sizes are parts of
// file names, and themeIcon() skips those that do not load.
const QList<int> &iconSizes()
{
    static const QList<int> svgSizes { 16, 32, 64, 128, 256 };
    static const QList<int> pngSizes { 16, 22, 32, 48, 64, 128, 256, 512, 1024 };
    return Theme::preferSvgIcons() ? svgSizes : pngSizes;
}

// The desktop's personalisation values of the current user (absent ones are invalid).
QVariant personalizeValue(const QString &valueName)
{
    if (!Utility::registryKeyExists(HKEY_CURRENT_USER, personalizeKey))
        return {};
    return Utility::registryGetKeyValue(HKEY_CURRENT_USER, personalizeKey, valueName);
}

// False with a plain QCoreApplication and also with no application object, since qobject_cast
// passes null through. Callers test this before they ask for a screen.
bool isGuiApplication()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance());
}

// The device's own ratio wins, then the primary screen's; 1.0 stands in when there is no GUI
// application or no screen.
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

// The drawing is stretched to fill the whole image, whatever the proportions of the source.
QImage renderSvg(QSvgRenderer &renderer, const QSize &size)
{
    QImage image(size, QImage::Format_ARGB32);
    // A new QImage holds uninitialised memory; without the fill, noise would show wherever the
    // drawing leaves a pixel uncovered.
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
        qCWarning(lcGuiTheme) << "Could not read the image" << fileName;
        return {};
    }
    return renderSvg(renderer, size);
}

// Works on a copy and leaves alpha alone: opaque black (0, 0, 0) becomes opaque white (255, 255,
// 255), while a transparent pixel stays transparent. A null image comes back null.
QImage inverted(const QImage &image)
{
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

    // setColor() without a group writes all groups, Disabled included. These entries have to
    // follow the block above; placed earlier they would be overwritten, and disabled text would be
    // as white as enabled text.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(127, 127, 127));
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
    palette.setColor(QPalette::Disabled, QPalette::HighlightedText, QColor(127, 127, 127));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(127, 127, 127));
    return palette;
}

// While empty, the operating system is asked; a value replaces its answer for the whole process.
std::optional<bool> windowsBefore11ForTesting;

} // namespace

// Decides whether the registry and the prebuilt palette come into play in darkMode() and
// systemPalette(). The override is looked at first, so either answer can be had on any platform;
// without it, the answer outside Windows is false.
bool Compat::isWindowsBefore11()
{
    if (windowsBefore11ForTesting)
        return *windowsBefore11ForTesting;
#ifdef Q_OS_WIN
    return QOperatingSystemVersion::current() < QOperatingSystemVersion::Windows11;
#else
    return false;
#endif
}

void Compat::setWindowsBefore11ForTesting(std::optional<bool> before11)
{
    windowsBefore11ForTesting = before11;
}

// Set while the program loads, before anything can ask for the branding object.
const bool GuiTheme::_instanceFactorySet = (setInstanceFactory(&GuiTheme::create), true);

// The factory registered above; as a member it can reach the protected constructor.
Theme *GuiTheme::create()
{
    return new GuiTheme;
}

GuiTheme *GuiTheme::instance()
{
    auto *theme = qobject_cast<GuiTheme *>(Theme::instance());
    // Only a branding object made before this library's factory was set could fail the cast.
    Q_ASSERT(theme);
    if (!theme) {
        // Reached after a failed cast in a build without assertions. The local static is made once
        // and never deleted, so repeated calls get the same object, but it is not the one that
        // Theme::instance() returns.
        static GuiTheme *const late = new GuiTheme;
        return late;
    }
    return theme;
}

GuiTheme::GuiTheme()
    : _darkPalette(buildDarkPalette())
{
    connectToPaletteSignal();
}

GuiTheme::~GuiTheme() = default;

// For example, "state-ok" outside the tray has the cache key "state-ok,colored" and PNG files such
// as colored/state-ok-32.png. In the tray the flavor follows the mono icon setting; as it is part
// of the key, switching the setting does not bring back icons cached for the other flavor.
QIcon GuiTheme::themeIcon(const QString &name, bool sysTray) const
{
    const QString flavor = sysTray ? systrayIconFlavor(systrayUseMonoIcons()) : QStringLiteral("colored");
    // operator[] inserts a null icon for a new key, and the reference writes straight into the
    // cache. Another insertion could move the entry, so nothing below may call themeIcon() again
    // while the reference is in use.
    QIcon &cached = _iconCache[name % QLatin1Char(',') % flavor];
    if (!cached.isNull())
        return cached;

    // An icon of this name in the desktop's theme wins over the bundled files, whichever flavor
    // was asked for.
    if (QIcon::hasThemeIcon(name)) {
        cached = QIcon::fromTheme(name);
        return cached;
    }

    const QString base = Theme::themePrefix % flavor % QLatin1Char('/') % name;
    std::unique_ptr<QSvgRenderer> svg;
    if (Theme::preferSvgIcons()) {
        svg = std::make_unique<QSvgRenderer>(base + QLatin1String(".svg"));
        if (!svg->isValid()) {
            // Left empty in the cache, so that the next call tries again.
            qCWarning(lcGuiTheme) << "Could not read the image" << base + QLatin1String(".svg");
            return cached;
        }
    }
    const bool ubuntu = qgetenv("DESKTOP_SESSION") == "ubuntu";
    // Each size that loads adds one pixmap to the icon. If none does, the icon stays null and the
    // next call searches again.
    for (const int size : iconSizes()) {
        QPixmap pixmap;
        if (svg)
            pixmap = QPixmap::fromImage(renderSvg(*svg, QSize(size, size)));
        else
            pixmap = QPixmap(base % QLatin1Char('-') % QString::number(size) % QLatin1String(".png"));
        if (pixmap.isNull())
            continue;
        if (ubuntu) {
            // The Ubuntu panel is light grey on white icons; recolour the white.
            const QBitmap mask = pixmap.createMaskFromColor(Qt::white, Qt::MaskOutColor);
            // The painter ends with this block, before the pixmap is handed to the icon below.
            QPainter painter(&pixmap);
            painter.setPen(QColor(0xDFDBD2));
            painter.drawPixmap(pixmap.rect(), mask, mask.rect());
        }
        cached.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    return cached;
}

QIcon GuiTheme::applicationIcon() const
{
    return themeIcon(QStringLiteral("Corvath-icon"));
}

QIcon GuiTheme::folderDisabledIcon() const
{
    return themeIcon(QStringLiteral("state-pause"));
}

QIcon GuiTheme::folderOfflineIcon(bool sysTray) const
{
    return themeIcon(QStringLiteral("state-offline"), sysTray);
}

// Several states share an icon: SyncPrepare looks like Success, and a requested abort already
// looks like a pause. A status without a case of its own gets the error icon.
QIcon GuiTheme::syncStateIcon(SyncResult::Status status, bool sysTray) const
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

// The name is appended as it is, so it has to bring its own extension, unlike the names given to
// themeIcon(). Nothing is cached here.
QIcon GuiTheme::uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const
{
    return QIcon(Theme::themePrefix % (uiHasDarkBg ? QLatin1String("white/") : QLatin1String("black/")) % iconName);
}

// There are three outcomes: an invalid QVariant when the file does not exist, the key as a string
// when the file exists but does not load as a picture, and otherwise a QPixmap. Callers have to
// look at the type before they use the value.
QVariant GuiTheme::customMedia(Theme::CustomMediaType type) const
{
    QString key;
    switch (type) {
    case Theme::pLSetupTop:
        key = QStringLiteral("pLSetupTop");
        break;
    case Theme::pLSetupSide:
        key = QStringLiteral("pLSetupSide");
        break;
    case Theme::pLSetupBottom:
        key = QStringLiteral("pLSetupBottom");
        break;
    case Theme::pLSetupResultTop:
        key = QStringLiteral("pLSetupResultTop");
        break;
    }
    const QString path = Theme::themePrefix % QLatin1String("colored/") % key % QLatin1String(".png");
    if (!QFile::exists(path))
        return {};
    const QPixmap pixmap(path);
    if (pixmap.isNull())
        return key;
    return pixmap;
}

QPixmap GuiTheme::wizardApplicationLogo() const
{
    if (!isBranded())
        return QPixmap(hidpiFileName(Theme::themePrefix + QLatin1String("colored/wizard-corvath.png")));
    const QString base = Theme::themePrefix + QLatin1String("colored/wizard_logo");
    if (!Theme::preferSvgIcons())
        return QPixmap(hidpiFileName(base + QLatin1String(".png")));
    const QIcon icon(base + QLatin1String(".svg"));
    // The box doubles in each direction on a dense primary screen. actualSize() may then give less
    // than the box, and the pixmap is made at that size.
    const QSize size = devicePixelRatio(nullptr) > 1 ? QSize(400, 200) : QSize(200, 100);
    return icon.pixmap(icon.actualSize(size));
}

QPixmap GuiTheme::wizardHeaderLogo() const
{
    const QString base = Theme::themePrefix + QLatin1String("colored/wizard_logo");
    if (!Theme::preferSvgIcons())
        return QPixmap(hidpiFileName(base + QLatin1String(".png")));
    const QIcon icon(base + QLatin1String(".svg"));
    return icon.pixmap(icon.actualSize(QSize(128, 64)));
}

// A plain strip in the header colour, 750 by 78 pixels at 96 dpi. At 144 dpi the scale is 1.5 and
// the strip becomes 1125 by 117; below 96 dpi it is not shrunk. An invalid colour gives a null
// pixmap.
QPixmap GuiTheme::wizardHeaderBanner() const
{
    const QColor color = wizardHeaderBackgroundColor();
    if (!color.isValid())
        return {};
    QSize size(750, 78);
    if (isGuiApplication()) {
        if (const QScreen *screen = QGuiApplication::primaryScreen()) {
            const qreal scale = screen->logicalDotsPerInch() / 96.0;
            if (scale > 1)
                size *= scale;
        }
    }
    QPixmap pixmap(size);
    pixmap.fill(color);
    return pixmap;
}

QString GuiTheme::hidpiFileName(const QString &fileName, QPaintDevice *device)
{
    if (devicePixelRatio(device) <= 1.0)
        return fileName;
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return fileName;
    const QString candidate = fileName.left(dot) % QLatin1String("@2x") % fileName.mid(dot);
    return QFile::exists(candidate) ? candidate : fileName;
}

// Takes a name inside the theme's white/ or black/ folder, not a path; the background picks the
// folder, then the overload above picks the density.
QString GuiTheme::hidpiFileName(const QString &iconName, const QColor &backgroundColor, QPaintDevice *device)
{
    const QString path
        = Theme::themePrefix % (isDarkColor(backgroundColor) ? QLatin1String("white/") : QLatin1String("black/")) % iconName;
    return hidpiFileName(path, device);
}

bool GuiTheme::isHidpi(QPaintDevice *device)
{
    return devicePixelRatio(device) > 1.0;
}

QColor GuiTheme::wizardHeaderBackgroundColor() const
{
    return QColor(QStringLiteral("#1D71B8"));
}

QColor GuiTheme::wizardHeaderTitleColor() const
{
    return QColor(QStringLiteral("#ffffff"));
}

// A dark background gets a fixed light blue. Any other gets the link colour of the current
// application palette, so that result changes when the palette does.
QColor GuiTheme::getBackgroundAwareLinkColor(const QColor &backgroundColor)
{
    if (isDarkColor(backgroundColor))
        return QColor(0x6193DC);
    return QGuiApplication::palette().color(QPalette::Link);
}

QColor GuiTheme::getBackgroundAwareLinkColor()
{
    return getBackgroundAwareLinkColor(QGuiApplication::palette().color(QPalette::Base));
}

// Edits the string in place. A link tag that starts with href gains a style with the colour; one
// that already has a six-digit colour in exactly this form gets the new colour instead, so
// repeated calls do not pile up styles. This works because QColor::name() gives "#" and six
// digits, which the pattern finds again. Link tags with other attributes before href stay as they
// are.
void GuiTheme::replaceLinkColorString(QString &linkString, const QColor &newColor)
{
    static const QRegularExpression linkPattern(QStringLiteral("(<a href|<a style='color:#([a-zA-Z0-9]{6});' href)"));
    linkString.replace(linkPattern, QStringLiteral("<a style='color:%1;' href").arg(newColor.name()));
}

void GuiTheme::replaceLinkColorStringBackgroundAware(QString &linkString)
{
    replaceLinkColorString(linkString, getBackgroundAwareLinkColor());
}

void GuiTheme::replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor)
{
    replaceLinkColorString(linkString, getBackgroundAwareLinkColor(backgroundColor));
}

// The source is treated as a dark drawing: it is used as it is on a light Base and inverted on a
// dark one. An unreadable file gives a null icon.
QIcon GuiTheme::createColorAwareIcon(const QString &name, const QPalette &palette)
{
    const QImage image = renderSvg(name, QSize(64, 64));
    if (image.isNull())
        return {};
    const QImage invertedImage = inverted(image);
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(isDarkColor(palette.color(QPalette::Base)) ? invertedImage : image),
        QIcon::Normal, QIcon::Off);
    // The On state is drawn on the highlight, so it follows the highlighted text instead of Base:
    // white text gets the inverted, light drawing, and dark text the original.
    icon.addPixmap(QPixmap::fromImage(isDarkColor(palette.color(QPalette::HighlightedText)) ? image : invertedImage),
        QIcon::Normal, QIcon::On);
    return icon;
}

QIcon GuiTheme::createColorAwareIcon(const QString &name)
{
    return createColorAwareIcon(name, QGuiApplication::palette());
}

// Keeps the picture's own size, where createColorAwareIcon() renders at 64 by 64. An unreadable
// file is only logged here; the null image passes through the inversion and a null pixmap is
// returned.
QPixmap GuiTheme::createColorAwarePixmap(const QString &name, const QPalette &palette)
{
    const QImage image(name);
    if (image.isNull())
        qCWarning(lcGuiTheme) << "Could not read the image" << name;
    return QPixmap::fromImage(isDarkColor(palette.color(QPalette::Base)) ? inverted(image) : image);
}

QPixmap GuiTheme::createColorAwarePixmap(const QString &name)
{
    return createColorAwarePixmap(name, QGuiApplication::palette());
}

// Const because darkMode() calls it too, on each query and not just once from the constructor.
// darkModeChanged is the NOTIFY signal through which QML reads darkMode again.
void GuiTheme::connectToPaletteSignal() const
{
    Compat::connectColorSchemeChanged(this, &GuiTheme::darkModeChanged);
}

bool GuiTheme::darkMode() const
{
    connectToPaletteSignal();
    // Windows 10 reports its dark mode only in the registry; Qt does not see it there.
    if (Compat::isWindowsBefore11()) {
        const QVariant appsUseLightTheme = personalizeValue(QStringLiteral("AppsUseLightTheme"));
        // Only a stored 0 settles the matter, as dark. A 1 or an absent value does not mean light
        // yet; the colour scheme is asked next.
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
    // Without a reported scheme, the window background decides.
    return isDarkColor(QGuiApplication::palette().color(QPalette::Window));
}

// Although const, this can change the whole application: in dark mode on Windows before 11 it
// installs the prebuilt palette before reading the colours, so that the returned map and the
// widgets agree. Elsewhere the map reflects the application palette as it stands. The map's keys
// are the names that QML code uses.
QVariantMap GuiTheme::systemPalette() const
{
    QPalette palette = QGuiApplication::palette();
    if (darkMode() && Compat::isWindowsBefore11()) {
        palette = _darkPalette;
        QGuiApplication::setPalette(palette);
    }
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

// Puts the prebuilt palette back in dark mode on Windows before 11; elsewhere the application
// palette is left alone.
void GuiTheme::systemPaletteHasChanged()
{
    qCInfo(lcGuiTheme) << "system palette changed";
    if (darkMode() && Compat::isWindowsBefore11())
        QGuiApplication::setPalette(_darkPalette);
}

} // namespace TLN

