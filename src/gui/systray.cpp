#include "systray.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcSystray, "corvath.gui.systray", QtInfoMsg)

Systray *Systray::instance()
{
    static Systray *tray = new Systray;
    return tray;
}

void Systray::create()
{
    qCInfo(lcSystray) << "Creating the tray window";
}

void Systray::showErrorMessageDialog(const QString &message)
{
    qCWarning(lcSystray) << "Error message for the user:" << message;
}

void Systray::showWindow(TLN::Systray::WindowPosition position)
{
    qCInfo(lcSystray) << "Showing the tray window at" << position;
}

} // namespace TLN
