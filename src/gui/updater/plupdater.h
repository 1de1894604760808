#pragma once

#include "updater/updateinfo.h"
#include "updater/updater.h"

#include <QTimer>

#include <memory>

class QNetworkAccessManager;

namespace TLN {

/// Checks the update server over HTTP and keeps the state of a check with its status texts.
class PLUpdater : public Updater
{
    Q_OBJECT
public:
    enum DownloadState {
        NotChecked = 0,
        Checking,
        UpToDate,
        Downloading,
        Downloaded,
        DownloadFailed,
        CheckFailed,
        /// A newer version exists, but only as a page to download it from by hand.
        ManualDownloadOnly,
    };
    Q_ENUM(DownloadState)
    enum UpdateStatusStringFormat { PlainText = 0, Html = 1 };

    explicit PLUpdater(const QUrl &url);
    ~PLUpdater() override;

    void setUpdateUrl(const QUrl &url);
    QUrl currentUpdateUrl() const { return _updateUrl; }
    void checkForUpdate() override;
    QString statusString(UpdateStatusStringFormat format = PlainText) const;
    int downloadState() const { return _state; }
    void setDownloadState(DownloadState state);
    UpdateInfo updateInfo() const { return _updateInfo; }

Q_SIGNALS:
    void downloadStateChanged();
    void newUpdateAvailable(const QString &header, const QString &message, const QUrl &webUrl);
    void requestRestart();

public Q_SLOTS:
    /// Starts the recorded installer and quits; a missing or unfit installer starts nothing.
    void slotStartInstaller();
    void backgroundCheckForUpdate() override;

protected Q_SLOTS:
    void slotOpenUpdateUrl();

private Q_SLOTS:
    void slotVersionInfoArrived();
    void slotTimedOut();

protected:
    virtual void versionInfoArrived(const UpdateInfo &info) = 0;
    QNetworkAccessManager *qnam() const { return _accessManager.get(); }
    /// The folder the installers are downloaded to: the user's own, closed to others.
    static QString downloadFolder();

private:
    QUrl _updateUrl;
    DownloadState _state = NotChecked;
    std::unique_ptr<QNetworkAccessManager> _accessManager;
    QTimer _timeoutWatchdog;
    UpdateInfo _updateInfo;
};

} // namespace TLN
