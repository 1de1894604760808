#include "platform/installerlauncher.h"

#include <QLoggingCategory>
#include <QProcess>

Q_LOGGING_CATEGORY(lcInstallerLauncher, "corvath.platform.installer", QtInfoMsg)

namespace TLN::Platform {

bool startInstaller(const QString &program, const QStringList &arguments)
{
    const QString launcher = qEnvironmentVariable("TLN_INSTALLER_LAUNCHER");
    if (launcher.isEmpty()) {
        qCInfo(lcInstallerLauncher) << "No installer can run on this system; not starting" << program;
        return false;
    }
    QStringList launcherArguments { program };
    launcherArguments += arguments;
    // No shell: the installer path and its arguments reach the launcher as they are.
    if (!QProcess::startDetached(launcher, launcherArguments)) {
        qCWarning(lcInstallerLauncher) << "Could not start the installer launcher" << launcher;
        return false;
    }
    qCInfo(lcInstallerLauncher) << "Started the installer launcher for" << program;
    return true;
}

} // namespace TLN::Platform
