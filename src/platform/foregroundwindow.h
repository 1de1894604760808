#pragma once

class QWindow;

namespace TLN::Platform {

/// Brings a top-level window to the front of the desktop: shown, raised and given the input focus,
/// even when another program's window is in front. Where the desktop lets a program take the
/// front only through its own window activation, that is all it does.
void bringToForeground(QWindow *window);

} // namespace TLN::Platform
