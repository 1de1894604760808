#pragma once

#include "systray.h"

#include <QPoint>
#include <QRect>

namespace TLN {

/// Where the tray's windows go on a screen: next to the taskbar's notification area, or in a
/// corner for notification windows. Pure geometry, so that any screen layout can be tried.
class TrayPlacement
{
public:
    using TaskBarPosition = Systray::TaskBarPosition;
    using NotificationPosition = Systray::NotificationPosition;

    /// The screen's whole area, the part the taskbar leaves free, the centre of the tray icon
    /// and the edge the taskbar sits on.
    QRect screenGeometry;
    QRect availableGeometry;
    QPoint trayIconCenter;
    TaskBarPosition taskbarEdge = TaskBarPosition::Bottom;

    /// The taskbar's edge as the desktop stores it: byte 12 of the "Settings" value of the
    /// current user's "StuckRects3" key (else "StuckRects2"); Bottom without either.
    static TaskBarPosition taskbarScreenEdge();

    /// The rectangle from `topLeft` to `bottomRight`, moved back inside `screen` with `margin`
    /// to spare where it sticks out.
    static QRect clampToScreen(QPoint topLeft, QPoint bottomRight, const QRect &screen, int margin);

    [[nodiscard]] QPoint windowReferencePoint() const;
    /// Where a window of that size would go before it is moved back onto the screen.
    [[nodiscard]] QPoint windowTopLeft(int width, int height) const;
    /// The top-left corner of a window of that size next to the tray icon.
    [[nodiscard]] QPoint windowPosition(int width, int height) const;
    [[nodiscard]] QPoint notificationReferencePoint(int spacing, NotificationPosition position) const;
    /// Where a notification window would go before it is moved back onto the screen.
    [[nodiscard]] QPoint notificationTopLeft(int width, int height, int spacing, NotificationPosition position) const;
    /// The top-left corner of a notification window of that size, `spacing` away from the edges.
    [[nodiscard]] QPoint notificationPosition(int width, int height, int spacing, NotificationPosition position) const;

    /// How a notification window is placed when the platform tells no tray icon geometry: in
    /// the top right corner on a desktop named "GNOME" (which has its tray there), else centred.
    struct NotificationPlan
    {
        bool centre = false;
        NotificationPosition position = NotificationPosition::Default;
        int spacing = 20;
    };
    static NotificationPlan notificationPlan(bool trayGeometryValid, const QString &currentDesktop);

private:
    /// The icon centre and taskbar edge, a fixed corner of `area` replacing them.
    void cornerOf(NotificationPosition position, const QRect &area, QPoint &centre, TaskBarPosition &edge) const;
};

} // namespace TLN
