#pragma once

#include "updater/plupdater.h"

#include <QPointer>

#include <memory>

#include <QDialog>
class QNetworkReply;
class QTemporaryFile;

namespace TLN {

/// The updater of this client: downloads the installer of a newer version into the user's own
/// update folder, records it, and at the next start asks the user to install it.
class NSISUpdater : public PLUpdater
{
    Q_OBJECT
public:
    explicit NSISUpdater(const QUrl &url);
    ~NSISUpdater() override;

    bool handleStartup() override;

    /// The local name of a download address: its last path segment, when that is a plain file
    /// name of an installer (".exe" or ".msi"); empty otherwise.
    static QString installerFileName(const QUrl &downloadUrl);

    /// The windows this updater opened and that are still open.
    QDialog *installPrompt() const { return _installPrompt; }
    QDialog *manualDownloadDialog() const { return _manualDownloadDialog; }
    QDialog *updateFailedDialog() const { return _updateFailedDialog; }

private Q_SLOTS:
    void slotDownloadFinished();
    void slotWriteFile();

private:
    void versionInfoArrived(const UpdateInfo &info) override;
    void startDownload(const UpdateInfo &info);
    bool isTargetVersionInstalled() const;
    void clearUpdateSettings();
    void showInstallPrompt();
    void showManualDownloadDialog(const UpdateInfo &info);
    void showUpdateFailedDialog(const QString &targetVersion);
    QDialog *makeInfoDialog(const QString &objectName, const QString &title, const QString &text);
    static void presentPrompt(QDialog *dialog);

    QString _targetFile;
    UpdateInfo _downloadInfo;
    std::unique_ptr<QTemporaryFile> _file;
    QPointer<QNetworkReply> _downloadReply;
    bool _writeFailed = false;
    QPointer<QDialog> _installPrompt;
    QPointer<QDialog> _manualDownloadDialog;
    QPointer<QDialog> _updateFailedDialog;
};

} // namespace TLN
