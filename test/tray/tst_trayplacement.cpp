// Where the tray's windows go: next to the taskbar, in the corners for notifications, and the
// taskbar's edge read from the desktop's stored settings.

#include "configfile.h"
#include "platform/registry.h"
#include "systray.h"
#include "testenvironment.h"
#include "trayplacement.h"

#include <QQuickWindow>
#include <QSettings>
#include <QTest>

using namespace TLN;
using Edge = Systray::TaskBarPosition;
using Corner = Systray::NotificationPosition;
using Platform::Registry;
using Platform::RegistryRoot;
using Platform::RegistryValue;

namespace {
// The number of the key, 2 or 3, goes in for %1. The root is not part of the path; it is passed
// apart as RegistryRoot::CurrentUser.
const QString StuckRects = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects%1");

/// A full-HD screen whose taskbar takes the 40 pixels below 1040.
TrayPlacement fullHd(QPoint iconCentre, Edge edge)
{
    TrayPlacement placement;
    placement.screenGeometry = QRect(0, 0, 1920, 1080);
    // The free area is the same whatever edge is passed in, so the notification rows for a taskbar
    // at the right or top still reckon with a free bottom row of 1039. QRect counts inclusively:
    // right() is 1919 here, not 1920.
    placement.availableGeometry = QRect(0, 0, 1920, 1040);
    placement.trayIconCenter = iconCentre;
    placement.taskbarEdge = edge;
    return placement;
}
} // namespace

// Most of the arithmetic is checked on plain numbers: a TrayPlacement is filled in by hand and
// asked for a position, with no window involved. Only the last test goes through Systray with a
// real QQuickWindow. The class has no members, but registry keys and the configuration directory
// outlive a test, so the tests that depend on them set them up themselves.
class TestTrayPlacement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void windowNextToTheTaskbar_data()
    {
        QTest::addColumn<QPoint>("icon");
        QTest::addColumn<Edge>("edge");
        QTest::addColumn<QPoint>("topLeft");
        // Reference (1800, 1035), top-left (1600, 525): the right edge 2000 sticks out past 1919
        // and the window moves left by 85.
        QTest::newRow("bottom, pushed in from the right") << QPoint(1800, 1060) << Edge::Bottom << QPoint(1515, 525);
        // The window is 400 by 510. Centred on the icon, x is 900 - 200 = 700. Its lower edge
        // stays 4 pixels inside the free area, at 1039 - 4 = 1035, so y is 1035 - 510 = 525.
        QTest::newRow("bottom, room to spare") << QPoint(900, 1060) << Edge::Bottom << QPoint(700, 525);
        QTest::newRow("top") << QPoint(900, 10) << Edge::Top << QPoint(700, 4);
        // At a side taskbar the window's top starts at the icon's y. Here 1000 + 510 = 1510 runs
        // off the screen, so the window moves up by 435 and ends at 1075, 4 pixels before the
        // screen's last row 1079.
        QTest::newRow("left, pushed up from the bottom") << QPoint(10, 1000) << Edge::Left << QPoint(4, 565);
        // x is 1919 - 4 - 400 = 1515. y stays at the icon's 300, since 300 + 510 = 810 still fits.
        QTest::newRow("right") << QPoint(1900, 300) << Edge::Right << QPoint(1515, 300);
    }

    void windowNextToTheTaskbar()
    {
        QFETCH(QPoint, icon);
        QFETCH(Edge, edge);
        QFETCH(QPoint, topLeft);
        QCOMPARE(fullHd(icon, edge).windowPosition(400, 510), topLeft);
    }

    void notificationsInTheCorners_data()
    {
        QTest::addColumn<QPoint>("icon");
        QTest::addColumn<Edge>("edge");
        QTest::addColumn<Corner>("corner");
        QTest::addColumn<int>("spacing");
        QTest::addColumn<QRect>("placed");
        // The icon in the lower half of a right-hand taskbar: 20 pixels from the free area's
        // right and bottom.
        QTest::newRow("right taskbar, lower half")
            << QPoint(1900, 900) << Edge::Right << Corner::Default << 20 << QRect(QPoint(1599, 919), QPoint(1899, 1019));
        // Corner::Default takes the side from the taskbar's edge and the half from the icon. An
        // icon at y = 100 is in the upper half, so the window starts at 0 + 20.
        QTest::newRow("right taskbar, upper half")
            << QPoint(1900, 100) << Edge::Right << Corner::Default << 20 << QRect(QPoint(1599, 20), QPoint(1899, 120));
        QTest::newRow("bottom taskbar, left half")
            << QPoint(100, 1060) << Edge::Bottom << Corner::Default << 20 << QRect(QPoint(20, 919), QPoint(320, 1019));
        // A named corner wins over the taskbar and the icon, which both point to the bottom left
        // here. Without spacing the right edge is the last column, 1919.
        QTest::newRow("top right corner, flush")
            << QPoint(100, 1060) << Edge::Bottom << Corner::TopRight << 0 << QRect(QPoint(1619, 0), QPoint(1919, 100));
        QTest::newRow("bottom left corner")
            << QPoint(1900, 10) << Edge::Top << Corner::BottomLeft << 20 << QRect(QPoint(20, 919), QPoint(320, 1019));
    }

    void notificationsInTheCorners()
    {
        QFETCH(QPoint, icon);
        QFETCH(Edge, edge);
        QFETCH(Corner, corner);
        QFETCH(int, spacing);
        QFETCH(QRect, placed);
        const QPoint topLeft = fullHd(icon, edge).notificationPosition(300, 100, spacing, corner);
        // Both rectangles are built from two corner points, so the far corner is the top left plus
        // the size: 1599 + 300 = 1899. Building one of them from a QSize would put its corner one
        // pixel off.
        QCOMPARE(QRect(topLeft, topLeft + QPoint(300, 100)), placed);
    }

    void withoutTrayGeometryOnlyGnomeUsesACorner_data()
    {
        QTest::addColumn<bool>("geometry");
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<bool>("centre");
        QTest::addColumn<Corner>("corner");
        QTest::addColumn<int>("spacing");
        QTest::newRow("tray geometry") << true << "GNOME" << false << Corner::Default << 20;
        // The name can be a colon-separated list, as in XDG_CURRENT_DESKTOP, so GNOME has to be
        // found next to other entries.
        QTest::newRow("GNOME") << false << "ubuntu:GNOME" << false << Corner::TopRight << 0;
        QTest::newRow("lower case is another desktop") << false << "gnome" << true << Corner::Default << 20;
        QTest::newRow("other desktop") << false << "KDE" << true << Corner::Default << 20;
        QTest::newRow("none") << false << "" << true << Corner::Default << 20;
    }

    void withoutTrayGeometryOnlyGnomeUsesACorner()
    {
        QFETCH(bool, geometry);
        QFETCH(QString, desktop);
        QFETCH(bool, centre);
        QFETCH(Corner, corner);
        QFETCH(int, spacing);
        const auto plan = TrayPlacement::notificationPlan(geometry, desktop);
        QCOMPARE(plan.centre, centre);
        QCOMPARE(plan.position, corner);
        QCOMPARE(plan.spacing, spacing);
    }

    void taskbarEdgeFromTheStoredSettings_data()
    {
        QTest::addColumn<int>("key"); // 3, 2, or 0 for none
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<Edge>("edge");
        QTest::newRow("no key") << 0 << QByteArray() << Edge::Bottom;
        // Byte 12 holds the edge: 0 is left, 1 top, 2 right and 3 bottom. replace() swaps that
        // single byte, so the array keeps its 16 bytes.
        QTest::newRow("byte 12 = 2") << 3 << QByteArray(16, '\0').replace(12, 1, "\x02") << Edge::Right;
        QTest::newRow("byte 12 = 1") << 3 << QByteArray(16, '\0').replace(12, 1, "\x01") << Edge::Top;
        QTest::newRow("older key, byte 12 = 0") << 2 << QByteArray(16, '\0') << Edge::Left;
        QTest::newRow("byte 12 = 3") << 3 << QByteArray(16, '\0').replace(12, 1, "\x03") << Edge::Bottom;
        // Twelve bytes end at index 11. Without a byte 12 the answer is Bottom, the same as with
        // no key at all.
        QTest::newRow("too short") << 3 << QByteArray(12, '\0') << Edge::Bottom;
    }

    void taskbarEdgeFromTheStoredSettings()
    {
        QFETCH(int, key);
        QFETCH(QByteArray, settings);
        QFETCH(Edge, edge);
        // Both keys go first, because a key written for an earlier row would still be there. The
        // row for the older key needs number 3 to be absent. The result is ignored, as there may
        // be nothing to delete.
        for (int number : { 2, 3 })
            (void)Registry::deleteKeyTree(RegistryRoot::CurrentUser, StuckRects.arg(number));
        if (key)
            QVERIFY(Registry::writeValue(RegistryRoot::CurrentUser, StuckRects.arg(key), QStringLiteral("Settings"),
                RegistryValue::binary(settings)));
        QCOMPARE(TrayPlacement::taskbarScreenEdge(), edge);
    }

    void normalWindowSettingMovesNothing()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        {
            // QSettings writes its file at the latest when it is destroyed. The inner scope makes
            // that happen before a new ConfigFile reads the setting back.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("showMainDialogAsNormalWindow"), true);
        }
        // If the setting were not read as true, the calls below would be free to move the window
        // and a failure would point at the wrong place.
        QVERIFY(ConfigFile().showMainDialogAsNormalWindow());
        QQuickWindow window;
        window.resize(400, 510);
        window.setPosition(123, 45);
        Systray::instance()->positionWindowAtTray(&window);
        Systray::instance()->positionWindowAtScreenCenter(&window);
        Systray::instance()->positionNotificationWindow(&window);
        QCOMPARE(window.position(), QPoint(123, 45));
    }
};

TLN_TEST_WIDGETS_MAIN(TestTrayPlacement)
#include "tst_trayplacement.moc"
