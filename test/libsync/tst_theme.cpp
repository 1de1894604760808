/*
 * Checks the colours, icons, image paths and palette that Theme hands out, mostly through a small
 * subclass that opens two of its methods to the tests. The data functions supply rows for the test
 * of the same name, and several results are judged by the colour of one rendered pixel. What Theme
 * decides depends on state of the whole process: the application palette, registry values, an
 * override of the Windows version and an environment variable. Tests set this state before they
 * ask the theme, and cleanup() puts back the first three. The environment variable is restored by
 * the test that changes it.
 */
#include "qtcompat_gui.h"
#include "testenvironment.h"
#include "theme.h"

#include "platform/registry.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

using namespace TLN;

namespace {

// A branding of its own, so that the tray's switches set here stay here.
class TestableTheme : public Theme
{
public:
    using Theme::themeIcon;
    using Theme::themeImagePath;
};

// Tests write the light and dark theme values below this key, and cleanup() deletes it as a whole,
// so a row without a value really finds none.
const QString personalizeKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");

// The black square fills the whole view box, so the middle pixel of a rendering shows either this
// black or the colour that replaced it.
QString writeBlackSquareSvg()
{
    const QString path = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("svg")) + "/square.svg";
    TLN::Test::writeFile(path,
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8" viewBox="0 0 8 8"><rect width="8" height="8" fill="#000000"/></svg>)");
    return path;
}

// Sets just the two roles that the colour-aware functions are tested with: the base for the normal
// state and the highlighted text for the selected one.
QPalette paletteWith(const QColor &base, const QColor &highlightedText)
{
    QPalette palette;
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::HighlightedText, highlightedText);
    return palette;
}

// Takes the middle pixel, away from the edges, where smoothing could mix in other colours.
QRgb centre(const QPixmap &pixmap)
{
    return pixmap.toImage().pixel(pixmap.width() / 2, pixmap.height() / 2);
}

} // namespace

class TestTheme : public QObject
{
    Q_OBJECT

private:
    QPalette _originalPalette;

private Q_SLOTS:
    // Kept for cleanup(), since several tests replace the palette of the whole application.
    void initTestCase() { _originalPalette = QGuiApplication::palette(); }

    void cleanup()
    {
        // An empty value ends the override. Without it, the version chosen by one row would also
        // hold for the tests after it.
        Compat::setWindowsBefore11ForTesting(std::nullopt);
        Platform::Registry::deleteKeyTree(Platform::RegistryRoot::CurrentUser, personalizeKey);
        QGuiApplication::setPalette(_originalPalette);
    }

    // The expected values fit a darkness of 1 - (0.299 R + 0.587 G + 0.114 B) / 255. Pure red
    // gives 1 - 0.299 = 0.701 and pure green 1 - 0.587 = 0.413. For (0, 204, 68) the weighted sum
    // is 119.748 + 7.752 = 127.5, which is exactly one half.
    void darkness_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<double>("darkness");
        QTest::addColumn<bool>("dark");
        QTest::newRow("black") << QColor(Qt::black) << 1.0 << true;
        QTest::newRow("white") << QColor(Qt::white) << 0.0 << false;
        QTest::newRow("exactly one half counts as light") << QColor(0, 204, 68) << 0.5 << false;
        QTest::newRow("pure red") << QColor(255, 0, 0) << 0.701 << true;
        QTest::newRow("pure green") << QColor(0, 255, 0) << 0.413 << false;
        QTest::newRow("dark palette base") << QColor(42, 42, 42) << 1 - 42 / 255.0 << true;
        QTest::newRow("branding blue") << QColor(0x1D, 0x71, 0xB8) << 0.6236 << true;
    }
    void darkness()
    {
        QFETCH(QColor, color);
        QFETCH(double, darkness);
        QFETCH(bool, dark);
        // The tolerance covers the rounding of the expected numbers in the rows.
        QVERIFY2(qAbs(Theme::getColorDarkness(color) - darkness) < 0.0005,
            qPrintable(QString::number(Theme::getColorDarkness(color))));
        // A colour is dark only above one half; the row at exactly 0.5 fixes that the limit itself
        // counts as light.
        QCOMPARE(Theme::isDarkColor(color), dark);
    }

    // The rows show how narrow the match is: the anchor must begin with href, or with a style that
    // holds a six-digit colour, in which case that colour is exchanged. Anchors of other forms
    // keep their text unchanged, while every matching one in the text is handled.
    void backgroundAwareLinks_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected"); // %1: the palette's link colour
        QTest::newRow("plain anchor, dark background") << QColor(Qt::black) << "see <a href=\"x\">x</a>"
                                                       << "see <a style='color:#6193dc;' href=\"x\">x</a>";
        QTest::newRow("plain anchor, light background") << QColor(Qt::white) << "<a href=\"x\">x</a>"
                                                        << "<a style='color:%1;' href=\"x\">x</a>";
        QTest::newRow("anchor with a colour already")
            << QColor(Qt::black) << "<a style='color:#A1b2C3;' href=\"x\">x</a>"
            << "<a style='color:#6193dc;' href=\"x\">x</a>";
        QTest::newRow("every anchor")
            << QColor(Qt::black) << "<a href=\"1\">1</a> <a href=\"2\">2</a>"
            << "<a style='color:#6193dc;' href=\"1\">1</a> <a style='color:#6193dc;' href=\"2\">2</a>";
        QTest::newRow("other attributes first are left alone") << QColor(Qt::black) << "<a class=\"c\" href=\"x\">x</a>"
                                                               << "<a class=\"c\" href=\"x\">x</a>";
        QTest::newRow("short colour style is left alone")
            << QColor(Qt::black) << "<a style='color:#fff;' href=\"x\">x</a>"
            << "<a style='color:#fff;' href=\"x\">x</a>";
    }
    void backgroundAwareLinks()
    {
        QFETCH(QColor, background);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // The function changes its argument in place, so it works on a copy of the row's input.
        QString text = input;
        Theme::replaceLinkColorStringBackgroundAware(text, background);
        // The palette's link colour is known only at run time, so it is filled in here. arg() is
        // called only for rows with a placeholder, because Qt warns when there is none.
        QCOMPARE(text,
            expected.contains("%1") ? expected.arg(QGuiApplication::palette().color(QPalette::Link).name()) : expected);
    }

    void linkColourFollowsTheApplicationBase()
    {
        QPalette palette = QGuiApplication::palette();
        palette.setColor(QPalette::Base, QColor(20, 20, 20));
        // A changed palette copy has no effect until it is set on the application, which is why
        // this is done again after the next changes.
        QGuiApplication::setPalette(palette);
        // A dark base gives the fixed light blue, whatever link colour the palette has; a light
        // base gives the palette's own link colour.
        QCOMPARE(Theme::getBackgroundAwareLinkColor(), QColor(0x6193DC));
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::Link, QColor(1, 2, 3));
        QGuiApplication::setPalette(palette);
        QCOMPARE(Theme::getBackgroundAwareLinkColor(), QColor(1, 2, 3));
    }

    // The addresses are worked out while the table is built, so one test body serves all these
    // getters and the row name tells which one failed. Some images are shared: the offline state
    // and the offline folder show the same one, as do the online state and a finished sync.
    void imageSources_data()
    {
        const TestableTheme theme;
        QTest::addColumn<QUrl>("actual");
        QTest::addColumn<QString>("path");
        QTest::newRow("stateOnlineImageSource") << theme.stateOnlineImageSource() << "colored/state-ok.svg";
        QTest::newRow("stateOfflineImageSource") << theme.stateOfflineImageSource() << "colored/state-offline.svg";
        QTest::newRow("folderOffline") << theme.folderOffline() << "colored/state-offline.svg";
        QTest::newRow("statusOnlineImageSource") << theme.statusOnlineImageSource() << "colored/user-status-online.svg";
        QTest::newRow("statusAwayImageSource") << theme.statusAwayImageSource() << "colored/user-status-away.svg";
        QTest::newRow("statusDoNotDisturbImageSource")
            << theme.statusDoNotDisturbImageSource() << "colored/user-status-dnd.svg";
        QTest::newRow("statusInvisibleImageSource")
            << theme.statusInvisibleImageSource() << "colored/user-status-invisible.svg";
        QTest::newRow("syncStatusOk") << theme.syncStatusOk() << "colored/state-ok.svg";
        QTest::newRow("syncStatusRunning") << theme.syncStatusRunning() << "colored/state-sync.svg";
        QTest::newRow("syncStatusPause") << theme.syncStatusPause() << "colored/state-pause.svg";
        QTest::newRow("syncStatusWarning") << theme.syncStatusWarning() << "colored/state-warning.svg";
        QTest::newRow("syncStatusError") << theme.syncStatusError() << "colored/state-error.svg";
    }
    void imageSources()
    {
        QFETCH(QUrl, actual);
        QFETCH(QString, path);
        QCOMPARE(actual.scheme(), QStringLiteral("qrc"));
        // An address such as qrc:/client/theme/colored/state-ok.svg has a path that starts at
        // /client. With a colon in front, that path becomes the resource name QFile understands.
        QCOMPARE(actual.path(), QStringLiteral("/client/theme/") + path);
        // Every image the tray's interface asks for is embedded.
        QVERIFY2(QFile::exists(QLatin1Char(':') + actual.path()), qPrintable(actual.toString()));
    }

    void imagePathIsColouredWhileBranded()
    {
        TestableTheme theme;
        // The switch for monochrome icons is on, and still both calls have to give the coloured
        // path, whatever their last argument says.
        theme.setSystrayUseMonoIcons(true);
        QCOMPARE(
            theme.themeImagePath(QStringLiteral("state-ok"), 16, false), Theme::themePrefix + "colored/state-ok.svg");
        QCOMPARE(
            theme.themeImagePath(QStringLiteral("state-ok"), 16, true), Theme::themePrefix + "colored/state-ok.svg");
    }

    // Some pairs are not what the names suggest: a sync that has not started shows the running
    // image, while its preparation already shows the one for success.
    void syncStateIcon_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("name");
        QTest::newRow("Undefined") << int(SyncResult::Undefined) << "state-warning";
        QTest::newRow("NotYetStarted") << int(SyncResult::NotYetStarted) << "state-sync";
        QTest::newRow("SyncPrepare") << int(SyncResult::SyncPrepare) << "state-ok";
        QTest::newRow("SyncRunning") << int(SyncResult::SyncRunning) << "state-sync";
        QTest::newRow("SyncAbortRequested") << int(SyncResult::SyncAbortRequested) << "state-pause";
        QTest::newRow("Success") << int(SyncResult::Success) << "state-ok";
        QTest::newRow("Problem") << int(SyncResult::Problem) << "state-warning";
        QTest::newRow("Error") << int(SyncResult::Error) << "state-error";
        QTest::newRow("SetupError") << int(SyncResult::SetupError) << "state-error";
        QTest::newRow("Paused") << int(SyncResult::Paused) << "state-pause";
        // 77 is meant as a status the theme does not know; such a value has to end in the error
        // icon and not in an empty one.
        QTest::newRow("unknown") << 77 << "state-error";
    }
    void syncStateIcon()
    {
        QFETCH(int, status);
        QFETCH(QString, name);
        const TestableTheme theme;
        const QIcon icon = theme.syncStateIcon(SyncResult::Status(status));
        QVERIFY(!icon.isNull());
        // Served from the cache: the very icon that was built for the name.
        QCOMPARE(icon.cacheKey(), theme.themeIcon(name).cacheKey());
    }

    void themeIconsAreRenderedAndCached()
    {
        TestableTheme theme;
        const QIcon icon = theme.themeIcon(QStringLiteral("state-ok"));
        // The icon carries five sizes from 16 to 256 pixels, each twice the one before.
        QCOMPARE(icon.availableSizes(),
            (QList<QSize> { QSize(16, 16), QSize(32, 32), QSize(64, 64), QSize(128, 128), QSize(256, 256) }));
        // Copies of one QIcon share their cache key, while an icon built anew gets another. Equal
        // keys therefore show that the second call did not render again.
        QCOMPARE(theme.themeIcon(QStringLiteral("state-ok")).cacheKey(), icon.cacheKey());

        // The tray's monochrome flavour is a different icon under a different key.
        theme.setSystrayUseMonoIcons(true);
        const QIcon tray = theme.themeIcon(QStringLiteral("state-ok"), true);
        QVERIFY(!tray.isNull());
        QVERIFY(tray.cacheKey() != icon.cacheKey());
        // Asking without the tray flag still gives the first, coloured icon, even though the
        // monochrome switch is on now.
        QCOMPARE(theme.themeIcon(QStringLiteral("state-ok"), false).cacheKey(), icon.cacheKey());
        QVERIFY(theme.monoIconsAvailable());

        // An unknown name gives a null icon and a warning. The warning is announced first, and its
        // absence would fail the test too.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Could not read the image"));
        QVERIFY(theme.themeIcon(QStringLiteral("no-such-icon")).isNull());

        QVERIFY(!theme.applicationIcon().isNull());
        QVERIFY(!theme.folderDisabledIcon().isNull());
        QVERIFY(!theme.folderOfflineIcon(true).isNull());
        QVERIFY(!theme.uiThemeIcon(QStringLiteral("state-ok.svg"), true).isNull());
    }

    // Only a session named exactly "ubuntu" gets the greyish panel colour. The second row starts
    // with the same word and must keep plain white.
    void ubuntuPanelsGetWhiteRecoloured_data()
    {
        QTest::addColumn<QByteArray>("session");
        QTest::addColumn<QColor>("bar");
        QTest::newRow("ubuntu") << QByteArray("ubuntu") << QColor(0xDFDBD2);
        QTest::newRow("other desktop") << QByteArray("ubuntu-wayland") << QColor(Qt::white);
    }
    void ubuntuPanelsGetWhiteRecoloured()
    {
        QFETCH(QByteArray, session);
        QFETCH(QColor, bar);
        const QByteArray saved = qgetenv("DESKTOP_SESSION");
        qputenv("DESKTOP_SESSION", session);
        // The value 0 stands for a dark task bar, which selects the white icons; only those are
        // recoloured here.
        QVERIFY(Platform::Registry::writeValue(Platform::RegistryRoot::CurrentUser, personalizeKey,
            QStringLiteral("SystemUsesLightTheme"), Platform::RegistryValue::dword(0)));
        TestableTheme theme;
        theme.setSystrayUseMonoIcons(true);
        // The icon is built while the changed variable is in force, so the variable is restored
        // only after this line. It is restored before the comparison, because a failed comparison
        // leaves the function.
        const QPixmap pixmap = theme.themeIcon(QStringLiteral("state-pause"), true).pixmap(QSize(64, 64));
        qputenv("DESKTOP_SESSION", saved);
        // The middle of the left pause bar of the white icon.
        QCOMPARE(QColor(pixmap.toImage().pixel(25, 32)), bar);
    }

    void trayFlavourFollowsTheTaskbar_data()
    {
        QTest::addColumn<QVariant>("systemUsesLightTheme");
        QTest::addColumn<QString>("flavour");
        // The flavour names the colour of the icon and not that of the bar, so a light bar takes
        // black icons. A missing value is treated like a dark bar.
        QTest::newRow("light task bar") << QVariant(1) << "black";
        QTest::newRow("dark task bar") << QVariant(0) << "white";
        QTest::newRow("not set") << QVariant() << "white";
    }
    void trayFlavourFollowsTheTaskbar()
    {
        QFETCH(QVariant, systemUsesLightTheme);
        QFETCH(QString, flavour);
        // An invalid variant means that nothing is written. cleanup() has deleted the key after
        // the row before, so the value is really absent.
        if (systemUsesLightTheme.isValid()) {
            QVERIFY(Platform::Registry::writeValue(Platform::RegistryRoot::CurrentUser, personalizeKey,
                QStringLiteral("SystemUsesLightTheme"), Platform::RegistryValue::dword(systemUsesLightTheme.toUInt())));
        }
        const TestableTheme theme;
        // Without monochrome icons the flavour stays "colored", whatever the task bar looks like.
        QCOMPARE(theme.systrayIconFlavor(false), QStringLiteral("colored"));
        QCOMPARE(theme.systrayIconFlavor(true), flavour);
    }

    void hidpiFileName()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("hidpi"));
        QVERIFY(TLN::Test::writeFile(dir + "/logo.png", "x"));
        QVERIFY(TLN::Test::writeFile(dir + "/logo@2x.png", "x"));
        // This file exists to show that it is not picked: the name "plain" has no extension in
        // front of which "@2x" could be placed, so it comes back unchanged.
        QVERIFY(TLN::Test::writeFile(dir + "/plain@2x", "x"));
        // The images serve only as paint devices. Their pixel ratio matters, 2 here and the
        // default of 1 for the other, while their content is not used.
        QImage retina(4, 4, QImage::Format_ARGB32);
        retina.setDevicePixelRatio(2);
        QImage normal(4, 4, QImage::Format_ARGB32);

        QCOMPARE(Theme::hidpiFileName(dir + "/logo.png", &retina), dir + "/logo@2x.png");
        QCOMPARE(Theme::hidpiFileName(dir + "/logo.png", &normal), dir + "/logo.png");
        QCOMPARE(Theme::hidpiFileName(dir + "/plain", &retina), dir + "/plain");
        QCOMPARE(Theme::hidpiFileName(dir + "/other.png", &retina), dir + "/other.png");
        QVERIFY(Theme::isHidpi(&retina));
        QVERIFY(!Theme::isHidpi(&normal));

        // This form of the function takes a background colour and picks the icon that stands out
        // from it: white on black and black on white. The path is put together from the theme
        // prefix.
        QCOMPARE(Theme::hidpiFileName(QStringLiteral("state-ok.svg"), QColor(Qt::black), &normal),
            Theme::themePrefix + "white/state-ok.svg");
        QCOMPARE(Theme::hidpiFileName(QStringLiteral("state-ok.svg"), QColor(Qt::white), &normal),
            Theme::themePrefix + "black/state-ok.svg");
    }

    void customMediaWithoutPictures_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("pLSetupTop") << int(Theme::pLSetupTop);
        QTest::newRow("pLSetupResultTop") << int(Theme::pLSetupResultTop);
        // 9 lies outside the media types; it has to give an invalid variant, just like a type
        // without a picture.
        QTest::newRow("outside the range") << 9;
    }
    void customMediaWithoutPictures()
    {
        QFETCH(int, type);
        QVERIFY(!TestableTheme().customMedia(Theme::CustomMediaType(type)).isValid());
    }

    void wizardImages()
    {
        const TestableTheme theme;
        QCOMPARE(theme.wizardHeaderBackgroundColor(), QColor(0x1D, 0x71, 0xB8));
        QCOMPARE(Theme::defaultColor(), QColor(0x1D, 0x71, 0xB8));
        QCOMPARE(theme.wizardHeaderTitleColor(), QColor(Qt::white));

        const QPixmap banner = theme.wizardHeaderBanner();
        QCOMPARE(banner.size(), QSize(750, 78));
        // The middle of the banner has to show the plain header background.
        QCOMPARE(QColor(centre(banner)), theme.wizardHeaderBackgroundColor());

        const QPixmap logo = theme.wizardApplicationLogo();
        QVERIFY(!logo.isNull());
        // Only upper limits are checked, which leaves room for the proportions of the logo.
        QVERIFY(logo.width() <= 200 && logo.height() <= 100);
        const QPixmap header = theme.wizardHeaderLogo();
        QVERIFY(!header.isNull());
        QVERIFY(header.width() <= 128 && header.height() <= 64);
    }

    // The unselected icon contrasts with the base, while the selected one follows the highlighted
    // text. On a white base the black square stays black when off, and white selection text turns
    // it white when on. The second row reverses both.
    void colourAwareIcon_data()
    {
        QTest::addColumn<QColor>("base");
        QTest::addColumn<QColor>("highlightedText");
        QTest::addColumn<QColor>("off");
        QTest::addColumn<QColor>("on");
        QTest::newRow("light base, light selection text")
            << QColor(Qt::white) << QColor(Qt::white) << QColor(Qt::black) << QColor(Qt::white);
        QTest::newRow("dark base, dark selection text")
            << QColor(Qt::black) << QColor(Qt::black) << QColor(Qt::white) << QColor(Qt::black);
    }
    void colourAwareIcon()
    {
        QFETCH(QColor, base);
        QFETCH(QColor, highlightedText);
        QFETCH(QColor, off);
        QFETCH(QColor, on);
        // The source is all black, so each white result proves a recolouring and each black one
        // shows that the image was left or returned to black.
        const QIcon icon = Theme::createColorAwareIcon(writeBlackSquareSvg(), paletteWith(base, highlightedText));
        QCOMPARE(QColor(centre(icon.pixmap(QSize(64, 64), QIcon::Normal, QIcon::Off))), off);
        QCOMPARE(QColor(centre(icon.pixmap(QSize(64, 64), QIcon::Normal, QIcon::On))), on);
    }

    // The highlighted text is black in both calls, so the base alone accounts for the different
    // results.
    void colourAwarePixmap()
    {
        const QString path = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("png")) + "/black.png";
        QImage black(4, 4, QImage::Format_ARGB32);
        black.fill(Qt::black);
        QVERIFY(black.save(path));
        QCOMPARE(
            QColor(centre(Theme::createColorAwarePixmap(path, paletteWith(Qt::black, Qt::black)))), QColor(Qt::white));
        QCOMPARE(
            QColor(centre(Theme::createColorAwarePixmap(path, paletteWith(Qt::white, Qt::black)))), QColor(Qt::black));
    }

    // Two answers are kept apart here: whether the theme is dark, and whether it also replaces the
    // application's palette. Before Windows 11 the registry value decides, and the window colour
    // only if there is no value; a dark result then brings the dark palette. On Windows 11 the
    // window colour alone decides and the palette stays as it is, so the last row is dark without
    // a replacement.
    void darkMode_data()
    {
        QTest::addColumn<bool>("before11");
        QTest::addColumn<QVariant>("appsUseLightTheme");
        QTest::addColumn<QColor>("window");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("darkPaletteApplied");
        QTest::newRow("Windows 10, apps dark") << true << QVariant(0) << QColor(Qt::white) << true << true;
        QTest::newRow("Windows 10, apps light") << true << QVariant(1) << QColor(Qt::white) << false << false;
        QTest::newRow("Windows 10, no value, dark window") << true << QVariant() << QColor(30, 30, 30) << true << true;
        QTest::newRow("Windows 11 ignores the value") << false << QVariant(0) << QColor(Qt::white) << false << false;
        QTest::newRow("Windows 11, dark window") << false << QVariant() << QColor(30, 30, 30) << true << false;
    }
    void darkMode()
    {
        QFETCH(bool, before11);
        QFETCH(QVariant, appsUseLightTheme);
        QFETCH(QColor, window);
        QFETCH(bool, dark);
        QFETCH(bool, darkPaletteApplied);
        // Set before the theme is created and asked, since the version decides which of the two
        // sources counts.
        Compat::setWindowsBefore11ForTesting(before11);
        if (appsUseLightTheme.isValid()) {
            QVERIFY(Platform::Registry::writeValue(Platform::RegistryRoot::CurrentUser, personalizeKey,
                QStringLiteral("AppsUseLightTheme"), Platform::RegistryValue::dword(appsUseLightTheme.toUInt())));
        }
        QPalette palette = QGuiApplication::palette();
        palette.setColor(QPalette::Window, window);
        // The window colour is set for the whole application, because that is where darkMode()
        // looks when the registry does not decide.
        QGuiApplication::setPalette(palette);

        const TestableTheme theme;
        QCOMPARE(theme.darkMode(), dark);
        const QVariantMap map = theme.systemPalette();
        QCOMPARE(map.size(), 20);
        // Rows with the replacement expect its window colour (53, 53, 53); the others must get
        // back the very colour that was set above.
        QCOMPARE(map.value("window").value<QColor>(), darkPaletteApplied ? QColor(53, 53, 53) : window);
        // Checked after the theme was asked: the replacement has to reach the application itself
        // and not only the map returned by systemPalette().
        QCOMPARE(QGuiApplication::palette().color(QPalette::Window), darkPaletteApplied ? QColor(53, 53, 53) : window);
        if (darkPaletteApplied) {
            QCOMPARE(map.value("base").value<QColor>(), QColor(42, 42, 42));
            QCOMPARE(map.value("highlight").value<QColor>(), QColor(42, 130, 218));
            QCOMPARE(map.value("toolTipText").value<QColor>(), QColor(53, 53, 53));
            // The disabled group has a highlight of its own, grey instead of the blue checked
            // above.
            QCOMPARE(QGuiApplication::palette().color(QPalette::Disabled, QPalette::Highlight), QColor(80, 80, 80));
        }
    }

    void paletteChangeReportsDarkModeOnce()
    {
        const TestableTheme theme;
        QSignalSpy spy(&theme, &Theme::darkModeChanged);
        // Asked twice on purpose: a repeated call must not lead to a second report for the same
        // palette change.
        theme.darkMode();
        theme.darkMode();
        QPalette palette = QGuiApplication::palette();
        palette.setColor(QPalette::Window, QColor(1, 2, 3));
        QGuiApplication::setPalette(palette);
        // There is no wait for events in between, so the signal has to arrive before setPalette()
        // returns.
        QCOMPARE(spy.count(), 1);
    }

    void brandingObjectCarriesTheImagesAndPalette()
    {
        // One object for every caller: the QML singleton "Theme" shows the palette and icons of
        // the very branding whose switches the wizard and the tray set.
        QCOMPARE(Theme::instance()->property("systemPalette").toMap().size(), 20);
        QVERIFY(!Theme::instance()->property("folderOfflineIcon").value<QIcon>().isNull());
    }

    void versionSwitchOutputNamesThePlatformPlugin()
    {
        const QStringList lines = TestableTheme().versionSwitchOutput().split(QLatin1Char('\n'));
        // split() also counts what follows the last line break, so an added or missing break at
        // the end changes the number too.
        QCOMPARE(lines.size(), 7);
        QCOMPARE(lines.at(3), QStringLiteral("Using Qt platform plugin '%1'").arg(QGuiApplication::platformName()));
    }
};

// Palettes and pixmaps need a QGuiApplication, so this test uses the GUI form of the main macro.
TLN_TEST_GUI_MAIN(TestTheme)
#include "tst_theme.moc"
