// The colour getters of Capabilities: they need Qt Gui, which only the GUI part of the library
// links.

#include "capabilities.h"

#include <QColor>

namespace TLN {

QColor Capabilities::serverColor() const
{
    const QString name = serverColorName();
    return name.isEmpty() ? QColor() : QColor(name);
}

QColor Capabilities::serverTextColor() const
{
    const QString name = serverTextColorName();
    return name.isEmpty() ? QColor() : QColor(name);
}

} // namespace TLN
