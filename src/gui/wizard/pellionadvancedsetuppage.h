#pragma once

#include "common/vfs.h"

#include <QNetworkReply>
#include <QStringList>
#include <QVariantMap>
#include <QWizardPage>

class QCheckBox;
class QComboBox;
class QLabel;
class QLayout;
class QProgressIndicator;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace TLN {

class ElidedLabel;
class PellionWizard;


/// The last page: the local folder, what to sync and what to do with files already there.
class PellionAdvancedSetupPage : public QWizardPage
{
    Q_OBJECT
public:
    explicit PellionAdvancedSetupPage(PellionWizard *wizard);

    QString localFolder() const;
    QStringList selectiveSyncBlackList() const { return _selectiveSyncBlacklist; }
    bool isVirtualFileSyncChecked() const;
    /// The virtual-files mode the new folder gets when virtual files are checked: the one picked
    /// in the mode choice, which is offered where this machine can run more than one.
    Vfs::Mode chosenVirtualFilesMode() const;
    bool isBigFolderConfirmationChecked() const;
    void setRemoteFolder(const QString &folder);
    void directoriesCreated();

    void initializePage() override;
    bool validatePage() override;
    bool isComplete() const override;
    int nextId() const override { return -1; }

Q_SIGNALS:
    void createLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);

public Q_SLOTS:
    /// Checks the local folder again and updates the texts; after every change of folder or size.
    void updateStatus();
    void setErrorString(const QString &err);
    /// Redraws the pictures that follow the window colour.
    void slotStyleChanged();

private Q_SLOTS:
    void slotSelectFolder();
    void slotSyncEverythingClicked();
    void slotSelectiveSyncClicked();
    void slotVirtualFileSyncClicked();
    void slotQuotaRetrieved(const QVariantMap &result);
    void slotQuotaRetrievedWithError(QNetworkReply *reply);


private:
    QUrl serverUrl() const;
    qint64 availableLocalSpace() const;
    /// Checks one of the strategy buttons; the selection and virtual-files buttons can be
    /// checked only this way, after their dialog, never by a plain click.
    void setRadioChecked(QRadioButton *button);
    /// The free-space message for the chosen strategy, empty when the space suffices.
    QString freeSpaceMessage() const;
    void updateVirtualFilesOption(const QString &folder);
    QString virtualFilesText() const;
    /// Fills the mode choice with the modes that work here; it is shown only for more than one.
    void fillVirtualFilesModeChoice();
    /// A change of mode while virtual files are checked asks again where the new mode wants it.
    void slotVirtualFilesModeChosen(int index);
    void customizeStyle();
    /// Shows the program's icon until the server sends the user's own picture.
    void fetchAvatar();
    /// A branding that fixes server and folder needs no answer from the user on this page.
    void armOverrideShortcut();

    PellionWizard *_wizard;
    QLabel *_topLabel;
    QLabel *_bottomLabel;
    QLabel *_serverIcon;
    QLabel *_localIcon;
    QLabel *_syncLogoLabel;
    QLabel *_userNameLabel;
    QLabel *_serverAddressLabel;
    ElidedLabel *_localPath;
    QPushButton *_pbSelectLocalFolder;
    QLabel *_lFreeSpace;
    QRadioButton *_rSyncEverything;
    QLabel *_lSyncEverythingSizeLabel;
    QRadioButton *_rSelectiveSync;
    QPushButton *_bSelectiveSync;
    QLabel *_lSelectiveSyncSizeLabel;
    QCheckBox *_confCheckBoxSize;
    QSpinBox *_confSpinBox;
    QCheckBox *_confCheckBoxExternal;
    QRadioButton *_rVirtualFileSync;
    QComboBox *_virtualFilesModeChoice;
    int _confirmedModeIndex = 0; ///< the choice to go back to when the user declines a new mode
    QWidget *_resolutionWidget;
    QLabel *_syncModeLabel;
    QRadioButton *_rKeepLocal;
    QRadioButton *_cbSyncFromScratch;
    QLabel *_errorLabel;
    QLayout *_resultLayout = nullptr;
    QProgressIndicator *_progressIndicator;
    QString _remoteFolder;
    QString _creationError; ///< the last folder-creation failure, kept over later status updates
    QStringList _selectiveSyncBlacklist;
    qint64 _rSize = -1;
    qint64 _selectedSize = -1; ///< what the chosen selection holds, for the free-space test
    bool _checking = false;
    bool _created = false;
    bool _localFolderValid = false;
    bool _overrideShortcutArmed = false;
};

} // namespace TLN
