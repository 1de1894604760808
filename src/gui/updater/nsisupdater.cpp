/*
 * Downloads the installer of a newer version, records it in the client's ini file and offers to
 * run it at a later start. versionInfoArrived() compares versions and ends the check, asks for a
 * manual download or calls startDownload(). From there the network reply drives slotWriteFile()
 * and slotDownloadFinished(), which fill a temporary file, check it, rename it and write the
 * settings. handleStartup() reads the same settings keys to choose between install prompt, cleanup
 * and failure dialog, so these keys carry the state from one run to the next.
 */
#include "updater/nsisupdater.h"

#include "common/utility.h"
#include "configfile.h"
#include "ocssharejob.h"
#include "theme.h"
#include "wizard/pellionsetupwizard.h"
#include "wizard/pellionwizard.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStyle>
#include <QTemporaryFile>

Q_LOGGING_CATEGORY(lcNSISUpdater, "corvath.gui.updater.installer", QtInfoMsg)

namespace TLN {

namespace {
// Each caller opens its own object. QSettings objects on the same file within one process see each
// other's changes at once, so a value set through one can be read through another straight away.
std::unique_ptr<QSettings> updaterSettings()
{
    return std::make_unique<QSettings>(ConfigFile().configFile(), QSettings::IniFormat);
}
} // namespace

NSISUpdater::NSISUpdater(const QUrl &url)
    : PLUpdater(url)
{ }

NSISUpdater::~NSISUpdater()
{
    // The dialogs are created without a parent, so no other window deletes those that are still
    // open.
    delete _installPrompt;
    delete _manualDownloadDialog;
    delete _updateFailedDialog;
}

QString NSISUpdater::installerFileName(const QUrl &downloadUrl)
{
    // The name comes from the server: only a plain name, nothing that walks out of the folder.
    // Taken as sent: an encoded "/" or "\\" inside the segment makes it no plain name.
    const QString name = downloadUrl.path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._+-]*\\.(exe|msi)$"));
    if (!plain.match(name).hasMatch() || name.contains(QLatin1String("..")))
        return {};
    return name;
}

void NSISUpdater::versionInfoArrived(const UpdateInfo &info)
{
    const qint64 infoVersion = versionNumber(info.version());
    qCInfo(lcNSISUpdater) << "Version info arrived:"
                               << "Your version:" << clientVersionNumber() << "Available version:" << infoVersion
                               << info.version() << "Available version string:" << info.versionString()
                               << "Web url:" << info.web() << "Download url:" << info.downloadUrl();

    // Tested before the comparison, so a reply without a version never leads to a download.
    if (info.version().isEmpty()) {
        qCInfo(lcNSISUpdater) << "No version information available at the moment";
        setDownloadState(UpToDate);
        return;
    }
    // An equal version counts as up to date, as does a client newer than the one on offer.
    if (clientVersionNumber() >= infoVersion) {
        qCInfo(lcNSISUpdater) << "Client is on latest version!";
        setDownloadState(UpToDate);
        return;
    }
    if (info.downloadUrl().isEmpty()) {
        // Its own state, so that background checks go on.
        setDownloadState(ManualDownloadOnly);
        showManualDownloadDialog(info);
        return;
    }
    startDownload(info);
}

void NSISUpdater::startDownload(const UpdateInfo &info)
{
    const QUrl downloadUrl(info.downloadUrl());
    const QString fileName = installerFileName(downloadUrl);
    // An installer travels over https, unless the update server itself is plain http (tests).
    const bool schemeOk = downloadUrl.scheme() == QLatin1String("https")
        || (downloadUrl.scheme() == QLatin1String("http") && currentUpdateUrl().scheme() == QLatin1String("http"));
    if (fileName.isEmpty() || !schemeOk) {
        qCWarning(lcNSISUpdater) << "Refusing the download address" << downloadUrl.toString();
        setDownloadState(DownloadFailed);
        return;
    }
    const QString folder = downloadFolder();
    // Both members outlive this call because slotDownloadFinished() needs the target path and the
    // version data once the transfer ends.
    _targetFile = folder + QLatin1Char('/') + fileName;
    _downloadInfo = info;

    if (QFileInfo::exists(_targetFile)) {
        const auto settings = updaterSettings();
        // Path and version must both match, since a server can reuse a file name: "Client.exe"
        // recorded for 3.1.0 is not accepted when 3.2.0 is announced. On a match the state becomes
        // Downloaded without any network request.
        if (settings->value(updateAvailableC).toString() == _targetFile
            && settings->value(updateTargetVersionC).toString() == info.version()) {
            setDownloadState(Downloaded);
            return;
        }
        // Not ours for this version: it is fetched again.
        qCWarning(lcNSISUpdater) << "Replacing an unrecorded file at" << _targetFile;
        QFile::remove(_targetFile);
    }

    QNetworkRequest request(downloadUrl);
    // Redirects are followed, but not from https to http, so the scheme check above still holds
    // after a redirect.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // The partial file lives in the target's own folder, so putting it in place is a rename within
    // one directory, and the final name never belongs to a half-written download. Auto-removal
    // deletes it whenever _file is reset or replaced before success.
    _file = std::make_unique<QTemporaryFile>(folder + QStringLiteral("/download-XXXXXX.part"));
    _file->setAutoRemove(true);
    if (!_file->open()) {
        qCWarning(lcNSISUpdater) << "Could not create the download file" << _file->errorString();
        setDownloadState(DownloadFailed);
        return;
    }
    // The flag belongs to one transfer and must be cleared before the first readyRead of the new
    // one.
    _writeFailed = false;
    if (_downloadReply)
        _downloadReply->abort();
    _downloadReply = qnam()->get(request);
    connect(_downloadReply, &QIODevice::readyRead, this, &NSISUpdater::slotWriteFile);
    connect(_downloadReply, &QNetworkReply::finished, this, &NSISUpdater::slotDownloadFinished);
    setDownloadState(Downloading);
}

// Runs for each readyRead and once more from slotDownloadFinished(), appending whatever the reply
// holds at that moment, so the installer is never collected in memory as a whole.
void NSISUpdater::slotWriteFile()
{
    auto reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || !_file || !_file->isOpen())
        return;
    const QByteArray data = reply->readAll();
    // A short or failed write, for instance on a full disk, is only noted here;
    // slotDownloadFinished() turns it into DownloadFailed.
    if (_file->write(data) != data.size())
        _writeFailed = true;
}

void NSISUpdater::slotDownloadFinished()
{
    auto reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    // Deletion is deferred because this slot runs inside the reply's own signal and still reads
    // its error, header and address below.
    reply->deleteLater();
    // A reply that is no longer the current one is freed and otherwise ignored, as _file and
    // _targetFile then belong to a newer download.
    if (reply != _downloadReply)
        return;
    if (reply->error() != QNetworkReply::NoError || !_file) {
        qCWarning(lcNSISUpdater) << "Download failed" << reply->errorString();
        setDownloadState(DownloadFailed);
        return;
    }
    // Fetches bytes that arrived after the last readyRead. The plain call works because sender()
    // still returns this reply while the slot is running.
    slotWriteFile();

    // Only a complete file of the announced length is kept.
    bool lengthKnown = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthKnown);
    // Flushed before the size is taken, so that buffered bytes are on their way to the file and an
    // error in writing them is noticed.
    const bool flushed = _file->flush();
    const qint64 received = _file->size();
    // A reply without a length header is refused too, since nothing could then tell a cut-off
    // transfer from a full one. With 5000 bytes announced and 4200 received the download fails,
    // and resetting _file deletes the partial file.
    if (!lengthKnown || announced != received || _writeFailed || !flushed) {
        qCWarning(lcNSISUpdater) << "Incomplete download:" << received << "bytes of"
                                      << (lengthKnown ? QString::number(announced) : QStringLiteral("unknown"));
        _file.reset();
        setDownloadState(DownloadFailed);
        return;
    }
    _file->close();

    const auto settings = updaterSettings();
    const QString previous = settings->value(updateAvailableC).toString();
    // Removes the installer of an earlier update when it had another name, so that old ones don't
    // pile up. This has to happen before the key is overwritten below, as the key holds the only
    // path used to find it.
    if (!previous.isEmpty() && previous != _targetFile && QFileInfo::exists(previous))
        QFile::remove(previous);
    // QFile does not rename over an existing file, so anything that has appeared under the target
    // name during the transfer has to go first.
    QFile::remove(_targetFile);
    // The name is saved because _file is gone by the time a failed rename has to be cleaned up.
    // With auto-removal switched off, which keeps the renamed installer from being deleted along
    // with _file, that cleanup must be done by hand.
    const QString partName = _file->fileName();
    _file->setAutoRemove(false);
    const bool renamed = _file->rename(_targetFile);
    _file.reset();
    if (!renamed) {
        qCWarning(lcNSISUpdater) << "Could not put the installer in place" << _targetFile;
        QFile::remove(partName);
        setDownloadState(DownloadFailed);
        return;
    }
    QFile::setPermissions(_targetFile, QFile::ReadOwner | QFile::WriteOwner);

    // Written only once the file is in place, so the recorded path refers to a download that
    // passed the checks. The version is used for comparing, the version string for display.
    settings->setValue(updateTargetVersionC, _downloadInfo.version());
    settings->setValue(updateTargetVersionStringC, _downloadInfo.versionString());
    settings->setValue(updateAvailableC, _targetFile);
    settings->sync();
    qCInfo(lcNSISUpdater) << "Downloaded" << reply->url().toString() << "to" << _targetFile;
    setDownloadState(Downloaded);
}

// Every path returns false, and the dialogs are opened without waiting for an answer, so the
// caller continues at once.
bool NSISUpdater::handleStartup()
{
    ConfigFile cfg;
    if (cfg.skipUpdateCheck() || !cfg.autoUpdateCheck()) {
        qCInfo(lcNSISUpdater) << "Skipping installation of update due to config settings";
        return false;
    }
    const auto settings = updaterSettings();
    const QString updateFileName = settings->value(updateAvailableC).toString();
    // A record whose file has disappeared counts as no update.
    if (updateFileName.isEmpty() || !QFileInfo::exists(updateFileName))
        return false;
    qCInfo(lcNSISUpdater) << "An updater file is available";
    // Without the attempted flag the installer has yet to be tried, so the user is prompted. With
    // it, the running version tells whether the attempt worked: success clears the record, failure
    // keeps it for another try.
    if (!settings->value(autoUpdateAttemptedC, false).toBool()) {
        qCInfo(lcNSISUpdater) << "Triggering an update";
        showInstallPrompt();
        return false;
    }
    if (isTargetVersionInstalled()) {
        qCInfo(lcNSISUpdater) << "The requested update attempt has succeeded" << clientVersionNumber();
        clearUpdateSettings();
        return false;
    }
    qCInfo(lcNSISUpdater) << "The requested update attempt has failed"
                               << settings->value(updateTargetVersionC).toString();
    showUpdateFailedDialog(settings->value(updateTargetVersionStringC).toString());
    return false;
}

bool NSISUpdater::isTargetVersionInstalled() const
{
    const auto settings = updaterSettings();
    // A client newer than the recorded target also counts as installed, for example after a
    // separate manual installation.
    return clientVersionNumber() >= versionNumber(settings->value(updateTargetVersionC).toString());
}

void NSISUpdater::clearUpdateSettings()
{
    const auto settings = updaterSettings();
    // The path must be read before its key is removed, or the installer could no longer be found
    // and would stay on disk.
    const QString updateFileName = settings->value(updateAvailableC).toString();
    if (!updateFileName.isEmpty())
        QFile::remove(updateFileName);
    settings->remove(updateAvailableC);
    settings->remove(updateTargetVersionC);
    settings->remove(updateTargetVersionStringC);
    settings->remove(autoUpdateAttemptedC);
    settings->sync();
}

void NSISUpdater::showInstallPrompt()
{
    const auto settings = updaterSettings();
    const QString updateFileName = settings->value(updateAvailableC).toString();
    // The conditions are tested again here, so the prompt does not depend on what its caller
    // checked. An existing prompt, even one still waiting behind the wizard, is not doubled.
    if (!QFileInfo::exists(updateFileName) || isTargetVersionInstalled() || _installPrompt)
        return;
    const QString appName = Theme::instance()->appNameGUI();
    auto box = new QMessageBox(QMessageBox::Information, tr("New %1 update ready").arg(appName),
        tr("A new update for %1 is about to be installed. The updater may ask for additional privileges during the "
           "process. Your computer may reboot to complete the installation.")
            .arg(appName),
        QMessageBox::Ok);
    box->setObjectName(QStringLiteral("installPrompt"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The box announces the installation: however it is closed, the installer starts.
    connect(box, &QMessageBox::finished, this, &NSISUpdater::slotStartInstaller);
    _installPrompt = box;
    presentPrompt(box);
}

void NSISUpdater::presentPrompt(QDialog *dialog)
{
    // The account wizard of a first start would cover the prompt (and raises itself on every
    // step): the prompt waits until the wizard is closed, then comes up in front.
    const auto present = [prompt = QPointer<QDialog>(dialog)] {
        // The dialog may have been deleted while it was waiting; the QPointer is null in that
        // case.
        if (!prompt)
            return;
        // open() returns immediately, unlike exec(), so no nested event loop runs here.
        prompt->open();
        prompt->raise();
        prompt->activateWindow();
    };
    const PellionSetupWizard *wizard = PellionSetupWizard::running();
    if (wizard && wizard->wizard() && wizard->wizard()->isVisible()) {
        // Closed, finished or gone: any of them ends the wait.
        QObject::connect(wizard->wizard(), &PellionWizard::wizardClosed, dialog, present, Qt::SingleShotConnection);
        // Each connection is dropped after its own signal only, so a second signal may bring the
        // same dialog up again. The dialog is the context object, which means that the remaining
        // connections vanish when it is deleted.
        QObject::connect(wizard->wizard(), &QDialog::finished, dialog, present, Qt::SingleShotConnection);
        QObject::connect(wizard->wizard(), &QObject::destroyed, dialog, present, Qt::SingleShotConnection);
        return;
    }
    present();
}

// Builds the frame shared by the two info dialogs: an icon beside the text in a vertical layout,
// to which the caller adds its buttons below. The result has no parent and deletes itself on
// closing.
QDialog *NSISUpdater::makeInfoDialog(const QString &objectName, const QString &title, const QString &text)
{
    auto dialog = new QDialog;
    dialog->setObjectName(objectName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
    dialog->setWindowTitle(title);
    const QIcon infoIcon = dialog->style()->standardIcon(QStyle::SP_MessageBoxInformation);
    const int iconSize = dialog->style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    dialog->setWindowIcon(infoIcon);

    auto layout = new QVBoxLayout(dialog);
    auto hlayout = new QHBoxLayout;
    layout->addLayout(hlayout);
    auto icon = new QLabel(dialog);
    icon->setPixmap(infoIcon.pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignTop);
    auto label = new QLabel(text, dialog);
    label->setObjectName(QStringLiteral("messageLabel"));
    // The text is read as HTML, so callers have to escape the values they insert, as both do with
    // Utility::escape().
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setMinimumWidth(360);
    hlayout->addWidget(icon);
    hlayout->addWidget(label, 1);
    return dialog;
}

void NSISUpdater::showManualDownloadDialog(const UpdateInfo &info)
{
    // Update checks can repeat while the dialog is still open; a further result then leaves it as
    // it is.
    if (_manualDownloadDialog)
        return;
    const QString text = tr("<p>A new version of the %1 Client is available.</p>"
                            "<p><b>%2</b> is available for download. The installed version is %3.</p>")
                             .arg(Utility::escape(Theme::instance()->appNameGUI()),
                                 Utility::escape(info.versionString()), Utility::escape(clientVersionString()));
    QDialog *dialog = makeInfoDialog(QStringLiteral("manualDownloadDialog"), tr("New Version Available"), text);
    auto buttons = new QDialogButtonBox(dialog);
    QPushButton *skip = buttons->addButton(tr("Skip this time"), QDialogButtonBox::AcceptRole);
    skip->setObjectName(QStringLiteral("skipButton"));
    QPushButton *getUpdate = buttons->addButton(tr("Get update"), QDialogButtonBox::AcceptRole);
    getUpdate->setObjectName(QStringLiteral("getUpdateButton"));
    getUpdate->setDefault(true);
    // The button roles only affect the layout here, as the box's accepted and rejected signals are
    // not connected. The clicked connections decide, which is why the skip button rejects despite
    // its AcceptRole.
    connect(skip, &QAbstractButton::clicked, dialog, &QDialog::reject);
    connect(getUpdate, &QAbstractButton::clicked, dialog, &QDialog::accept);
    connect(getUpdate, &QAbstractButton::clicked, this, &NSISUpdater::slotOpenUpdateUrl);
    dialog->layout()->addWidget(buttons);
    _manualDownloadDialog = dialog;
    presentPrompt(dialog);
}

void NSISUpdater::showUpdateFailedDialog(const QString &targetVersion)
{
    if (_updateFailedDialog)
        return;
    const QString text = tr("<p>A new version of the %1 Client is available but the updating process failed.</p>"
                            "<p><b>%2</b> has been downloaded. The installed version is %3. If you confirm restart "
                            "and update, your computer may reboot to complete the installation.</p>")
                             .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(targetVersion),
                                 Utility::escape(clientVersionString()));
    QDialog *dialog = makeInfoDialog(QStringLiteral("updateFailedDialog"), tr("Update Failed"), text);
    auto buttons = new QDialogButtonBox(dialog);
    QPushButton *askLater = buttons->addButton(tr("Ask again later"), QDialogButtonBox::ResetRole);
    askLater->setObjectName(QStringLiteral("askLaterButton"));
    QPushButton *retry = buttons->addButton(tr("Restart and update"), QDialogButtonBox::AcceptRole);
    retry->setObjectName(QStringLiteral("retryButton"));
    retry->setDefault(true);
    QPushButton *manual = buttons->addButton(tr("Update manually"), QDialogButtonBox::AcceptRole);
    manual->setObjectName(QStringLiteral("manualButton"));
    // Only closes the dialog. The recorded update and the attempted flag stay, so the next
    // handleStartup() asks again as long as the file exists and the version is still older.
    connect(askLater, &QAbstractButton::clicked, dialog, &QDialog::reject);
    connect(retry, &QAbstractButton::clicked, dialog, &QDialog::accept);
    // Connected after accept(), and Qt calls slots in the order of connection, so the dialog is
    // closed before the installer is started.
    connect(retry, &QAbstractButton::clicked, this, &NSISUpdater::slotStartInstaller);
    connect(manual, &QAbstractButton::clicked, dialog, &QDialog::accept);
    connect(manual, &QAbstractButton::clicked, this, &NSISUpdater::slotOpenUpdateUrl);
    dialog->layout()->addWidget(buttons);
    _updateFailedDialog = dialog;
    presentPrompt(dialog);
}

} // namespace TLN
