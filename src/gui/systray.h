#pragma once

#include <QObject>

namespace TLN {

/// The tray icon and its main window. A placeholder that only logs; the tray fills it in later.
class Systray : public QObject
{
    Q_OBJECT
public:
    enum class WindowPosition {
        Default,
        Center,
    };
    Q_ENUM(WindowPosition)

    static Systray *instance();

    /// Creates the tray's main window.
    void create();
    void showErrorMessageDialog(const QString &message);

public Q_SLOTS:
    void showWindow(TLN::Systray::WindowPosition position = WindowPosition::Default);

private:
    Systray() = default;
};

} // namespace TLN
