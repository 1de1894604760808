/*
 * Declares a settings page whose controls report their changes to private slots, while two public
 * slots let outside code refresh its style and its list of update channels. The controls are held
 * as plain pointers that start out null, so nothing may read through them until the form has been
 * built. Boolean members carry state from one slot call to the next, and a guarded pointer follows
 * the ignore list editor.
 */
#pragma once

#include <QPointer>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace TLN {

// Known here by name only: code that creates the editor or calls through _ignoreEditor must
// include ignorelisteditor.h.
class IgnoreListEditor;

/// The "General" page: program-wide options, the about text, the update channel, the global
/// ignore list and the debug archive. Every control writes its option as soon as it changes.
class GeneralSettings : public QWidget
{
    Q_OBJECT
public:
    explicit GeneralSettings(QWidget *parent = nullptr);
    ~GeneralSettings() override;

    QSize sizeHint() const override;

public Q_SLOTS:
    void slotStyleChanged();
    void loadUpdateChannelsList();

private Q_SLOTS:
    void saveMiscSettings();
    void slotToggleLaunchOnStartup(bool enable);
    void slotToggleOptionalServerNotifications(bool enable);
    void slotToggleChatNotifications(bool enable);
    void slotToggleCallNotifications(bool enable);
    void slotShowInExplorerNavigationPane(bool checked);
    void slotIgnoreFilesEditor();
    void slotCreateDebugArchive();
    void loadMiscSettings();
    void slotShowLegalNotice();
    void slotRemotePollIntervalChanged(int seconds);
    void updatePollIntervalVisibility();
    void slotUpdateInfo();
    void slotUpdateChannelChanged();
    void slotUpdateCheckNow();
    void slotToggleAutoUpdateCheck();

private:
    void buildForm();
    void applyStyle();

    // Becomes null by itself when the editor is destroyed, where a plain pointer would dangle.
    // Test it before each use.
    QPointer<IgnoreListEditor> _ignoreEditor;
    bool _currentlyLoading = false;
    bool _updateControlsConnected = false;
    bool _updaterConnected = false;
    QStringList _currentUpdateChannels;

    QGroupBox *_generalGroupBox = nullptr;
    QCheckBox *_autostartCheckBox = nullptr;
    QCheckBox *_serverNotificationsCheckBox = nullptr;
    QCheckBox *_monoIconsCheckBox = nullptr;
    QCheckBox *_chatNotificationsCheckBox = nullptr;
    QCheckBox *_callNotificationsCheckBox = nullptr;
    QGroupBox *_advancedGroupBox = nullptr;
    QCheckBox *_newFolderLimitCheckBox = nullptr;
    QSpinBox *_newFolderLimitSpinBox = nullptr;
    QCheckBox *_existingFolderLimitCheckBox = nullptr;
    QCheckBox *_stopExistingFolderNowBigSyncCheckBox = nullptr;
    QCheckBox *_newExternalStorage = nullptr;
    QCheckBox *_moveFilesToTrashCheckBox = nullptr;
    QCheckBox *_showInExplorerNavigationPaneCheckBox = nullptr;
    QCheckBox *_crashreporterCheckBox = nullptr;
    // A widget can be shown or hidden with everything in it by one call, which a bare layout such
    // as _newFolderLimitRow cannot do.
    QWidget *_pollIntervalRow = nullptr;
    QSpinBox *_remotePollIntervalSpinBox = nullptr;
    QPushButton *_ignoredFilesButton = nullptr;
    QPushButton *_debugArchiveButton = nullptr;
    QLabel *_infoAndUpdatesLabel = nullptr;
    QFrame *_updatesContainer = nullptr;
    QLabel *_updateChannelLabel = nullptr;
    QComboBox *_updateChannel = nullptr;
    QLabel *_updateStateLabel = nullptr;
    QPushButton *_restartButton = nullptr;
    QCheckBox *_autoCheckForUpdatesCheckBox = nullptr;
    QPushButton *_updateButton = nullptr;
    QPushButton *_usageDocumentationButton = nullptr;
    QHBoxLayout *_newFolderLimitRow = nullptr;
};

} // namespace TLN
