#pragma once

// The smallest stand-ins for the GUI interfaces of newer Qt versions that the theme uses, and
// the one Windows version question of the palette.

#include "tolvanesynclib.h"

#include <QGuiApplication>
#include <QObject>
#include <QPalette>
#include <QtGlobal>

#include <optional>

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QStyleHints>
#endif

namespace TLN::Compat {

/// The system's colour scheme for applications, as the style hints report it.
enum class ColorScheme { Unknown, Light, Dark };

inline ColorScheme colorScheme()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    switch (QGuiApplication::styleHints()->colorScheme()) {
    case Qt::ColorScheme::Light:
        return ColorScheme::Light;
    case Qt::ColorScheme::Dark:
        return ColorScheme::Dark;
    default:
        return ColorScheme::Unknown;
    }
#else
    // Qt 6.4 does not report a scheme; callers fall back to the palette, which the platform
    // theme keeps in line with the desktop's scheme.
    return ColorScheme::Unknown;
#endif
}

/// Connects the change of the system's colour scheme to `signal` of `receiver`, once however
/// often it is called.
template<typename Receiver> void connectColorSchemeChanged(const Receiver *receiver, void (Receiver::*signal)())
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    QObject::connect(
        QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, receiver, signal, Qt::UniqueConnection);
#else
    // Before 6.5 a scheme change reaches the application only as a new palette.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QObject::connect(qGuiApp, &QGuiApplication::paletteChanged, receiver, signal, Qt::UniqueConnection);
    QT_WARNING_POP
#endif
}

/// Sets the accent colour where the palette has that role (Qt 6.6 and later).
inline void setAccentColor(QPalette &palette, const QColor &color)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    palette.setColor(QPalette::Accent, color);
#else
    Q_UNUSED(palette)
    Q_UNUSED(color)
#endif
}

/// Whether the system is a Windows older than Windows 11, where Qt's styles do not follow the
/// dark mode and the program applies a dark palette of its own. False elsewhere.
TLN_SYNC_EXPORT bool isWindowsBefore11();
/// Lets tests answer isWindowsBefore11 either way; an empty value restores the real answer.
TLN_SYNC_EXPORT void setWindowsBefore11ForTesting(std::optional<bool> before11);

} // namespace TLN::Compat
