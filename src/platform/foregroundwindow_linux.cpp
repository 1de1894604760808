#include "foregroundwindow.h"

#include <QWindow>

namespace TLN::Platform {

void bringToForeground(QWindow *window)
{
    // X11 and Wayland have no input attachment between programs: raising and requesting the
    // activation is what a program may do; the window manager decides the rest.
    if (!window)
        return;
    window->raise();
    window->requestActivate();
}

} // namespace TLN::Platform
