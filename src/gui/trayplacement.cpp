/*
 * Works out the top-left corner of the tray's windows from the screen, the free area, the icon
 * centre and the taskbar edge. Both public position methods take the same path: a reference point
 * near an edge of the free area, then a top-left corner that makes the window extend away from
 * that edge, then clampToScreen() against the whole screen. Notifications pass through cornerOf()
 * as well, which can replace the icon and the edge by a fixed corner. The four geometry fields
 * have to be filled in before a position is asked for.
 */
#include "trayplacement.h"

#include "platform/registry.h"


namespace TLN {

namespace {
constexpr int WindowMargin = 4;
const QString StuckRectsKey = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects%1");
} // namespace

TrayPlacement::TaskBarPosition TrayPlacement::taskbarScreenEdge()
{
    using Platform::Registry;
    using Platform::RegistryRoot;
    // The key ending in 3 wins if it exists; the one ending in 2 is tried only without it.
    QString key = StuckRectsKey.arg(3);
    if (!Registry::keyExists(RegistryRoot::CurrentUser, key)) {
        key = StuckRectsKey.arg(2);
        if (!Registry::keyExists(RegistryRoot::CurrentUser, key))
            return TaskBarPosition::Bottom;
    }
    const auto value = Registry::readValue(RegistryRoot::CurrentUser, key, QStringLiteral("Settings"));
    // A missing, short or other-typed value says nothing: the default edge.
    if (!value || value->type != Platform::RegistryValueType::Binary)
        return TaskBarPosition::Bottom;
    const QByteArray bytes = value->data.toByteArray();
    // Index 12 needs at least 13 bytes, and QByteArray::at() must not be called beyond the end.
    if (bytes.size() <= 12)
        return TaskBarPosition::Bottom;
    // Only 0, 1 and 2 name another edge; 3 and any unexpected value end up as Bottom.
    switch (bytes.at(12)) {
    case 0:
        return TaskBarPosition::Left;
    case 1:
        return TaskBarPosition::Top;
    case 2:
        return TaskBarPosition::Right;
    default:
        return TaskBarPosition::Bottom;
    }
}

// The rectangle is moved, never resized, and the margin counts only on an axis where it sticks
// out: one that just touches the border stays put. With a screen from x 0 to 1919 and a margin of
// 4, a rectangle from 1600 to 2000 is 81 too far right and moves by 85, to 1515. Each axis is
// shifted at most once, with left and top tested first.
QRect TrayPlacement::clampToScreen(QPoint topLeft, QPoint bottomRight, const QRect &screen, int margin)
{
    QRect rect(topLeft, bottomRight);
    if (rect.left() < screen.left())
        rect.translate(screen.left() - rect.left() + margin, 0);
    else if (rect.right() > screen.right())
        rect.translate(-(rect.right() - screen.right() + margin), 0);
    if (rect.top() < screen.top())
        rect.translate(0, screen.top() - rect.top() + margin);
    else if (rect.bottom() > screen.bottom())
        rect.translate(0, -(rect.bottom() - screen.bottom() + margin));
    return rect;
}

// The point lies WindowMargin inside the free area at the taskbar's edge and level with the icon
// along it. With an area of 1920x1040 at 0,0, a bottom taskbar and the icon at (1800, 1060), it is
// (1800, 1035), since QRect::bottom() is 1039.
QPoint TrayPlacement::windowReferencePoint() const
{
    const QRect &area = availableGeometry;
    switch (taskbarEdge) {
    case TaskBarPosition::Left:
        return { area.left() + WindowMargin, trayIconCenter.y() };
    case TaskBarPosition::Top:
        return { trayIconCenter.x(), area.top() + WindowMargin };
    case TaskBarPosition::Right:
        return { area.right() - WindowMargin, trayIconCenter.y() };
    case TaskBarPosition::Bottom:
        break;
    }
    return { trayIconCenter.x(), area.bottom() - WindowMargin };
}

// On a top or bottom taskbar the window is centred on the icon; on a side taskbar its top edge
// starts at the icon's height. A 400x500 window at the reference (1800, 1035) of a bottom taskbar
// gets (1600, 535).
QPoint TrayPlacement::windowTopLeft(int width, int height) const
{
    const QPoint reference = windowReferencePoint();
    QPoint topLeft;
    switch (taskbarEdge) {
    case TaskBarPosition::Bottom:
        topLeft = { reference.x() - width / 2, reference.y() - height };
        break;
    case TaskBarPosition::Left:
        topLeft = reference;
        break;
    case TaskBarPosition::Top:
        topLeft = { reference.x() - width / 2, reference.y() };
        break;
    case TaskBarPosition::Right:
        topLeft = { reference.x() - width, reference.y() };
        break;
    }
    return topLeft;
}

QPoint TrayPlacement::windowPosition(int width, int height) const
{
    // The unclamped corner may lie partly off the screen when the icon is near its end: (1600,
    // 535) with a width of 400 becomes (1515, 535) on a 1920x1080 screen.
    const QPoint topLeft = windowTopLeft(width, height);
    return clampToScreen(topLeft, topLeft + QPoint(width, height), screenGeometry, WindowMargin).topLeft();
}

void TrayPlacement::cornerOf(NotificationPosition position, const QRect &area, QPoint &centre, TaskBarPosition &edge) const
{
    // Default leaves these two values as they are. The fixed positions set the edge to Top or
    // Bottom, so Left and Right reach the callers only with Default.
    centre = trayIconCenter;
    edge = taskbarEdge;
    switch (position) {
    case NotificationPosition::TopLeft:
        centre = { 0, 0 };
        edge = TaskBarPosition::Top;
        break;
    case NotificationPosition::TopRight:
        centre = { area.width(), 0 };
        edge = TaskBarPosition::Top;
        break;
    case NotificationPosition::BottomLeft:
        centre = { 0, area.height() };
        edge = TaskBarPosition::Bottom;
        break;
    case NotificationPosition::BottomRight:
        centre = { area.width(), area.height() };
        edge = TaskBarPosition::Bottom;
        break;
    case NotificationPosition::Default:
        break;
    }
}

QPoint TrayPlacement::notificationReferencePoint(int spacing, NotificationPosition position) const
{
    const QRect &area = availableGeometry;
    QPoint centre;
    TaskBarPosition edge;
    cornerOf(position, area, centre, edge);
    // The edge fixes one coordinate; the half of the area in which the centre lies picks the
    // nearer end for the other. With the icon at x 1800 in an area of 1920x1040 at 0,0, a bottom
    // taskbar and a spacing of 20, the point is (1899, 1019).
    const bool leftHalf = centre.x() < area.center().x();
    const bool upperHalf = centre.y() < area.center().y();
    const int x = leftHalf ? area.left() + spacing : area.right() - spacing;
    const int y = upperHalf ? area.top() + spacing : area.bottom() - spacing;
    switch (edge) {
    case TaskBarPosition::Bottom:
        return { x, area.bottom() - spacing };
    case TaskBarPosition::Top:
        return { x, area.top() + spacing };
    case TaskBarPosition::Left:
        return { area.left() + spacing, y };
    case TaskBarPosition::Right:
        return { area.right() - spacing, y };
    }
    // Reached only for an edge outside the four cases above.
    return { x, y };
}

QPoint TrayPlacement::notificationTopLeft(int width, int height, int spacing, NotificationPosition position) const
{
    const QPoint reference = notificationReferencePoint(spacing, position);
    const QRect &screen = screenGeometry;
    QPoint centre;
    TaskBarPosition edge;
    cornerOf(position, screen, centre, edge);
    const bool leftHalf = centre.x() < screen.center().x();
    const bool upperHalf = centre.y() < screen.center().y();
    QPoint topLeft;
    // The reference point becomes the window corner nearest to the chosen edge and side, so width
    // or height is subtracted where the window must grow left or up. For 300x100 at (1899, 1019)
    // in the right half of a bottom taskbar that gives (1599, 919).
    switch (edge) {
    case TaskBarPosition::Bottom:
        topLeft = leftHalf ? QPoint(reference.x(), reference.y() - height)
                           : QPoint(reference.x() - width, reference.y() - height);
        break;
    case TaskBarPosition::Top:
        topLeft = leftHalf ? reference : QPoint(reference.x() - width, reference.y());
        break;
    case TaskBarPosition::Left:
        topLeft = upperHalf ? reference : QPoint(reference.x(), reference.y() - height);
        break;
    case TaskBarPosition::Right:
        topLeft = upperHalf ? QPoint(reference.x() - width, reference.y())
                            : QPoint(reference.x() - width, reference.y() - height);
        break;
    }
    return topLeft;
}

QPoint TrayPlacement::notificationPosition(int width, int height, int spacing, NotificationPosition position) const
{
    const QPoint topLeft = notificationTopLeft(width, height, spacing, position);
    // The spacing doubles as the clamp margin, so with 0 a window that stuck out ends flush with
    // the border.
    return clampToScreen(topLeft, topLeft + QPoint(width, height), screenGeometry, spacing).topLeft();
}

TrayPlacement::NotificationPlan TrayPlacement::notificationPlan(bool trayGeometryValid, const QString &currentDesktop)
{
    NotificationPlan plan;
    if (trayGeometryValid)
        return plan;
    // A case-sensitive substring test, so a combined value such as "ubuntu:GNOME" matches too.
    if (currentDesktop.contains(QLatin1String("GNOME"))) {
        plan.position = NotificationPosition::TopRight;
        plan.spacing = 0;
    } else {
        // Position and spacing keep their defaults here; the centre flag is what sets this plan
        // apart.
        plan.centre = true;
    }
    return plan;
}

} // namespace TLN
