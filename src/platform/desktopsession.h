#pragma once

#include <QRect>
#include <QString>

// The user's desktop session: who is logged in, where the file manager's quick-access links
// live, where the panel sits, and which programs start with the session.

namespace TLN::Platform {

/// The login name of the user running the program, empty when it cannot be read.
QString currentUserName();

/// The folder whose entries the file manager shows as quick-access links: $TLN_LINKS_DIR when
/// set, else "Brannock/Links" in the user's data folder. Created when missing; empty when it
/// cannot be.
QString linksFolder();

/// The geometry of the desktop's panel (taskbar), a null rectangle when the session has none
/// that can be asked for.
QRect taskbarGeometry();

/// The session's start-up entry for `appName`: "<appName>.desktop" in the user's autostart
/// folder.
QString autostartEntryPath(const QString &appName);

/// The machine-wide start-up entry for `appName`: "<appName>.desktop" in $TLN_SYSTEM_AUTOSTART_DIR
/// when set (tests), else in the system autostart folder "/etc/xdg/autostart".
QString systemAutostartEntryPath(const QString &appName);

/// Writes (atomically) a start-up entry that runs `program` with no arguments.
bool writeAutostartEntry(const QString &appName, const QString &displayName, const QString &program);

/// Removes the start-up entry; true when none is left.
bool removeAutostartEntry(const QString &appName);

/// Opens a folder, or the folder that holds a file, in the desktop's file manager without
/// waiting for it: through $TLN_FILE_MANAGER when set, else "xdg-open". False when the path
/// does not exist or the program could not be started.
bool showInFileManager(const QString &path);

/// Opens a file with the desktop's default application for its type, without waiting for it:
/// through $TLN_DEFAULT_APPLICATION when set, else "xdg-open". The program gets the path as its
/// only argument and none of this process's standard streams. False when the file does not exist
/// or the program could not be started.
bool openWithDefaultApplication(const QString &path);

/// Whether the desktop is that of Windows 11 or later, whose own widget and QML styles the
/// program then uses; false on every other system.
bool isWindows11OrLater();

} // namespace TLN::Platform
