#include "updater/plupdater.h"

#include "accessmanager.h"
#include "common/utility.h"
#include "configfile.h"
#include "ocssharejob.h"
#include "guiutility.h"
#include "platform/installerlauncher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSettings>

Q_LOGGING_CATEGORY(lcPLUpdater, "corvath.gui.updater.check", QtInfoMsg)

namespace TLN {

namespace {
constexpr int CheckTimeoutMsec = 30000;
} // namespace

PLUpdater::PLUpdater(const QUrl &url)
    : _updateUrl(url)
    , _accessManager(std::make_unique<AccessManager>())
{
    connect(&_timeoutWatchdog, &QTimer::timeout, this, &PLUpdater::slotTimedOut);
}

PLUpdater::~PLUpdater() = default;

void PLUpdater::setUpdateUrl(const QUrl &url)
{
    _updateUrl = url;
}

QString PLUpdater::downloadFolder()
{
    const QString folder = ConfigFile().configPath() + QStringLiteral("updates");
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

void PLUpdater::setDownloadState(DownloadState state)
{
    _state = state;
    Q_EMIT downloadStateChanged();
    if (_state == Downloaded)
        Q_EMIT newUpdateAvailable(tr("Update Check"), statusString(PlainText), QUrl(_updateInfo.web()));
}

QString PLUpdater::statusString(UpdateStatusStringFormat format) const
{
    const QString updateVersion = _updateInfo.versionString();
    const QString web = _updateInfo.web();
    switch (_state) {
    case NotChecked:
        return tr("Update status is unknown: Did not check for new updates.");
    case Checking:
        return tr("Checking update server …");
    case Downloading:
        return tr("Downloading %1 …").arg(updateVersion);
    case Downloaded:
        return tr("%1 available. Restart application to start the update.").arg(updateVersion);
    case DownloadFailed:
        if (format == Html) {
            return tr("Could not download update. Please open <a href='%1'>%1</a> to download the update manually.")
                .arg(Utility::escape(web));
        }
        return tr("Could not download update. Please open %1 to download the update manually.").arg(web);
    case CheckFailed:
        return tr("Could not check for new updates.");
    case ManualDownloadOnly:
        if (format == Html) {
            return tr("New %1 is available. Please open <a href='%2'>%2</a> to download the update.")
                .arg(Utility::escape(updateVersion), Utility::escape(web));
        }
        return tr("New %1 is available. Please open %2 to download the update.").arg(updateVersion, web);
    case UpToDate:
    default:
        return tr("No updates available. Your installation is at the latest version.");
    }
}

void PLUpdater::checkForUpdate()
{
    QNetworkRequest request(_updateUrl);
    QNetworkReply *reply = _accessManager->get(request);
    _timeoutWatchdog.start(CheckTimeoutMsec);
    connect(reply, &QNetworkReply::finished, this, &PLUpdater::slotVersionInfoArrived);
    setDownloadState(Checking);
}

void PLUpdater::backgroundCheckForUpdate()
{
    switch (_state) {
    case NotChecked:
    case UpToDate:
    case DownloadFailed:
    case CheckFailed:
    case ManualDownloadOnly:
        qCInfo(lcPLUpdater) << "Checking for available update";
        checkForUpdate();
        break;
    case Downloaded:
        qCInfo(lcPLUpdater) << "Update is downloaded, skip new check.";
        break;
    case Checking:
    case Downloading:
        break;
    }
}

void PLUpdater::slotOpenUpdateUrl()
{
    // Only a web page: the address comes from the update server.
    Utility::openBrowser(QUrl(_updateInfo.web()));
}

void PLUpdater::slotVersionInfoArrived()
{
    qCDebug(lcPLUpdater) << "received a reply";
    _timeoutWatchdog.stop();
    auto reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcPLUpdater) << "Failed to reach version check url: " << reply->errorString();
        setDownloadState(CheckFailed);
        return;
    }
    const QString xml = QString::fromUtf8(reply->readAll());
    bool ok = false;
    _updateInfo = UpdateInfo::parseString(xml, &ok);
    if (ok) {
        versionInfoArrived(_updateInfo);
    } else {
        qCWarning(lcPLUpdater) << "Could not parse update information.";
        setDownloadState(CheckFailed);
    }
}

void PLUpdater::slotTimedOut()
{
    setDownloadState(CheckFailed);
}

void PLUpdater::slotStartInstaller()
{
    ConfigFile cfg;
    QSettings settings(cfg.configFile(), QSettings::IniFormat);
    const QString updateFile = settings.value(updateAvailableC).toString();
    const bool isExe = updateFile.endsWith(QLatin1String(".exe"));
    const bool isMsi = updateFile.endsWith(QLatin1String(".msi"));
    if (updateFile.isEmpty() || !QFileInfo::exists(updateFile) || (!isExe && !isMsi)) {
        // Nothing that could be installed: the program keeps running.
        qCWarning(lcPLUpdater) << "No installer to run at" << updateFile;
        return;
    }
    settings.setValue(autoUpdateAttemptedC, true);
    settings.sync();
    qCInfo(lcPLUpdater) << "Running updater" << updateFile;

    bool started = false;
    if (isExe) {
        started = Platform::startInstaller(
            QDir::toNativeSeparators(updateFile), { QStringLiteral("/S"), QStringLiteral("/launch") });
    } else {
        // Inside single quotes the shell takes a doubled quote for one quote character.
        const auto preparePathForPowershell = [](const QString &path) {
            QString tmp = path;
            tmp.replace(QLatin1String("'"), QLatin1String("''"));
            return QDir::toNativeSeparators(tmp);
        };
        const QString msiLogFile = cfg.configPath() + QStringLiteral("msi.log");
        const QString command = QStringLiteral("&{msiexec /i '%1' /L*V '%2'| Out-Null ; &'%3'}")
                                    .arg(preparePathForPowershell(updateFile), preparePathForPowershell(msiLogFile),
                                        preparePathForPowershell(QCoreApplication::applicationFilePath()));
        started = Platform::startInstaller(QStringLiteral("powershell.exe"), { QStringLiteral("-Command"), command });
    }
    if (!started) {
        // Quitting would leave the user without the program and without the update.
        qCWarning(lcPLUpdater) << "The installer could not be started; the program keeps running";
        settings.remove(autoUpdateAttemptedC);
        settings.sync();
        return;
    }
    QCoreApplication::quit();
}

} // namespace TLN
