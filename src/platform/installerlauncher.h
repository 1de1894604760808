#pragma once

#include <QString>
#include <QStringList>

// Hands a downloaded installer over to the system's installer service.

namespace TLN::Platform {

/// Starts `program` with `arguments` as an independent process that outlives this one; true
/// when it was started. Each argument reaches the installer as one argument, whatever it holds.
///
/// Installers of this platform's update packages cannot run here. When the environment
/// variable "TLN_INSTALLER_LAUNCHER" names a program, that program is started detached with
/// `program` and `arguments` after it (tests use it to record what an installer would get);
/// otherwise nothing starts, the log says so, and false is returned.
bool startInstaller(const QString &program, const QStringList &arguments);

} // namespace TLN::Platform
