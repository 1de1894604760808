#include "generalsettings.h"

#include "accountmanager.h"
#include "accountstate.h"
#include "capabilities.h"
#include "common/utility_win.h"
#include "configfile.h"
#include "debugarchive.h"
#include "folderman.h"
#include "guiutility.h"
#include "ignorelisteditor.h"
#include "legalnotice.h"
#include "navigationpanehelper.h"
#include "pelliongui.h"
#include "theme.h"
#include "updater/plupdater.h"
#include "updater/updater.h"
#include "utility.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QOperatingSystemVersion>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcGeneralSettings, "corvath.gui.generalsettings", QtInfoMsg)

namespace TLN {

namespace {

const QString PushNotificationsDocs = QStringLiteral("https://docs.corvath.org/admin/push-notifications.html");

QCheckBox *checkBox(QWidget *parent, const char *name, const QString &text)
{
    auto *box = new QCheckBox(text, parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

QPushButton *pushButton(QWidget *parent, const char *name, const QString &text)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

} // namespace

GeneralSettings::GeneralSettings(QWidget *parent)
    : QWidget(parent)
{
    buildForm();
    updatePollIntervalVisibility();

    connect(_serverNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleOptionalServerNotifications);
    _serverNotificationsCheckBox->setToolTip(tr("Server notifications that require attention."));
    connect(_chatNotificationsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleChatNotifications);
    _chatNotificationsCheckBox->setToolTip(tr("Show chat notification dialogs."));
    connect(_callNotificationsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleCallNotifications);
    _callNotificationsCheckBox->setToolTip(tr("Show call notification dialogs."));
    connect(_showInExplorerNavigationPaneCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotShowInExplorerNavigationPane);

    if (Utility::hasSystemLaunchOnStartup(Theme::instance()->appName())) {
        _autostartCheckBox->setChecked(true);
        _autostartCheckBox->setDisabled(true);
        _autostartCheckBox->setToolTip(tr("You cannot disable autostart because system-wide autostart is enabled."));
    } else {
        connect(_autostartCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleLaunchOnStartup);
        const bool launch = ConfigFile().launchOnSystemStartup();
        // The form leaves the box unchecked, so checking it runs the handler, which creates a
        // missing per-user entry.
        _autostartCheckBox->setChecked(launch);
    }

    _infoAndUpdatesLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    _infoAndUpdatesLabel->setText(Theme::instance()->about());
    _infoAndUpdatesLabel->setOpenExternalLinks(true);

    connect(_usageDocumentationButton, &QPushButton::clicked, this,
        [] { Utility::openBrowser(QUrl(Theme::instance()->helpUrl())); });

    loadMiscSettings();

    for (QCheckBox *box :
        { _monoIconsCheckBox, _crashreporterCheckBox, _newFolderLimitCheckBox, _existingFolderLimitCheckBox,
            _stopExistingFolderNowBigSyncCheckBox, _newExternalStorage, _moveFilesToTrashCheckBox })
        connect(box, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_newFolderLimitSpinBox, &QSpinBox::valueChanged, this, &GeneralSettings::saveMiscSettings);
    connect(_remotePollIntervalSpinBox, &QSpinBox::valueChanged, this, &GeneralSettings::slotRemotePollIntervalChanged);

    _crashreporterCheckBox->setVisible(false);
    // The navigation-pane entries exist from Windows 10 on.
    _showInExplorerNavigationPaneCheckBox->setVisible(
        QOperatingSystemVersion::current() >= QOperatingSystemVersion::Windows10);
    _newFolderLimitRow->setContentsMargins(0, _newFolderLimitRow->contentsMargins().top(),
        _newFolderLimitRow->contentsMargins().right(), _newFolderLimitRow->contentsMargins().bottom());
    _monoIconsCheckBox->setVisible(Theme::instance()->monoIconsAvailable());

    connect(_ignoredFilesButton, &QPushButton::clicked, this, &GeneralSettings::slotIgnoreFilesEditor);
    connect(_debugArchiveButton, &QPushButton::clicked, this, &GeneralSettings::slotCreateDebugArchive);
    if (AccountManager *manager = AccountManager::instance())
        connect(manager, &AccountManager::accountAdded, this, &GeneralSettings::loadMiscSettings);

    loadUpdateChannelsList();
    applyStyle();
}

GeneralSettings::~GeneralSettings() = default;

QSize GeneralSettings::sizeHint() const
{
    return { 800, QWidget::sizeHint().height() };
}

void GeneralSettings::buildForm()
{
    setObjectName(QStringLiteral("TLN__GeneralSettings"));
    resize(667, 796);
    auto *layout = new QVBoxLayout(this);

    _generalGroupBox = new QGroupBox(tr("General Settings"), this);
    _generalGroupBox->setObjectName(QStringLiteral("generalGroupBox"));
    auto *generalGrid = new QGridLayout(_generalGroupBox);
    _autostartCheckBox = checkBox(_generalGroupBox, "autostartCheckBox", tr("&Launch on System Startup"));
    _serverNotificationsCheckBox
        = checkBox(_generalGroupBox, "serverNotificationsCheckBox", tr("Show Server &Notifications"));
    _monoIconsCheckBox = checkBox(_generalGroupBox, "monoIconsCheckBox", tr("Use &Monochrome Icons"));
    _monoIconsCheckBox->setToolTip(tr("For System Tray"));
    _chatNotificationsCheckBox = checkBox(_generalGroupBox, "chatNotificationsCheckBox", tr("Show Chat Notifications"));
    _callNotificationsCheckBox = checkBox(_generalGroupBox, "callNotificationsCheckBox", tr("Show Call Notifications"));
    generalGrid->addWidget(_autostartCheckBox, 0, 0);
    generalGrid->addWidget(_serverNotificationsCheckBox, 0, 1);
    generalGrid->addWidget(_monoIconsCheckBox, 1, 0);
    generalGrid->addWidget(_chatNotificationsCheckBox, 1, 1);
    generalGrid->addWidget(_callNotificationsCheckBox, 2, 1);
    layout->addWidget(_generalGroupBox);

    _advancedGroupBox = new QGroupBox(tr("Advanced"), this);
    _advancedGroupBox->setObjectName(QStringLiteral("groupBox"));
    auto *advanced = new QVBoxLayout(_advancedGroupBox);
    _newFolderLimitRow = new QHBoxLayout;
    _newFolderLimitCheckBox = checkBox(_advancedGroupBox, "newFolderLimitCheckBox",
        tr("Ask for confirmation before synchronizing new folders larger than"));
    _newFolderLimitCheckBox->setChecked(true);
    _newFolderLimitSpinBox = new QSpinBox(_advancedGroupBox);
    _newFolderLimitSpinBox->setObjectName(QStringLiteral("newFolderLimitSpinBox"));
    _newFolderLimitSpinBox->setRange(0, 999999);
    _newFolderLimitSpinBox->setValue(99);
    connect(_newFolderLimitCheckBox, &QAbstractButton::toggled, _newFolderLimitSpinBox, &QWidget::setEnabled);
    auto *mbLabel = new QLabel(tr("MB"), _advancedGroupBox);
    mbLabel->setObjectName(QStringLiteral("label"));
    _newFolderLimitRow->addWidget(_newFolderLimitCheckBox);
    _newFolderLimitRow->addWidget(_newFolderLimitSpinBox);
    _newFolderLimitRow->addWidget(mbLabel);
    _newFolderLimitRow->addStretch();
    advanced->addLayout(_newFolderLimitRow);
    _existingFolderLimitCheckBox = checkBox(_advancedGroupBox, "existingFolderLimitCheckBox",
        tr("Notify when synchronised folders grow larger than specified limit"));
    _stopExistingFolderNowBigSyncCheckBox = checkBox(_advancedGroupBox, "stopExistingFolderNowBigSyncCheckBox",
        tr("Automatically disable synchronisation of folders that overcome limit"));
    auto indented = [advanced](QWidget *widget, int indent) {
        auto *row = new QHBoxLayout;
        row->addSpacing(indent);
        row->addWidget(widget);
        advanced->addLayout(row);
    };
    indented(_existingFolderLimitCheckBox, 20);
    indented(_stopExistingFolderNowBigSyncCheckBox, 40);
    _newExternalStorage = checkBox(
        _advancedGroupBox, "newExternalStorage", tr("Ask for confirmation before synchronizing external storages"));
    _moveFilesToTrashCheckBox
        = checkBox(_advancedGroupBox, "moveFilesToTrashCheckBox", tr("Move removed files to trash"));
    _showInExplorerNavigationPaneCheckBox = checkBox(_advancedGroupBox, "showInExplorerNavigationPaneCheckBox",
        tr("Show sync folders in &Explorer's navigation pane"));
    _crashreporterCheckBox = checkBox(_advancedGroupBox, "crashreporterCheckBox", tr("S&how crash reporter"));
    for (QWidget *w : std::initializer_list<QWidget *> { _newExternalStorage, _moveFilesToTrashCheckBox,
             _showInExplorerNavigationPaneCheckBox, _crashreporterCheckBox })
        advanced->addWidget(w);

    _pollIntervalRow = new QWidget(_advancedGroupBox);
    _pollIntervalRow->setObjectName(QStringLiteral("horizontalLayoutWidget_remotePollInterval"));
    auto *pollRow = new QHBoxLayout(_pollIntervalRow);
    pollRow->setContentsMargins(0, 0, 0, 0);
    auto *pollLabel = new QLabel(tr("Server poll interval"), _pollIntervalRow);
    pollLabel->setObjectName(QStringLiteral("remotePollIntervalLabel"));
    _remotePollIntervalSpinBox = new QSpinBox(_pollIntervalRow);
    _remotePollIntervalSpinBox->setObjectName(QStringLiteral("remotePollIntervalSpinBox"));
    _remotePollIntervalSpinBox->setRange(30, 999999);
    _remotePollIntervalSpinBox->setSingleStep(1);
    auto *intervalLabel
        = new QLabel(tr("seconds (if <a href=\"%1\">Push Notifications</a> is unavailable)").arg(PushNotificationsDocs),
            _pollIntervalRow);
    intervalLabel->setObjectName(QStringLiteral("labelInterval"));
    intervalLabel->setTextFormat(Qt::RichText);
    intervalLabel->setOpenExternalLinks(true);
    pollRow->addWidget(pollLabel);
    pollRow->addWidget(_remotePollIntervalSpinBox);
    pollRow->addWidget(intervalLabel);
    pollRow->addStretch();
    advanced->addWidget(_pollIntervalRow);

    auto *buttons = new QHBoxLayout;
    _ignoredFilesButton = pushButton(_advancedGroupBox, "ignoredFilesButton", tr("Edit &Ignored Files"));
    _debugArchiveButton = pushButton(_advancedGroupBox, "debugArchiveButton", tr("Create Debug Archive"));
    buttons->addWidget(_ignoredFilesButton);
    buttons->addWidget(_debugArchiveButton);
    buttons->addStretch();
    advanced->addLayout(buttons);
    layout->addWidget(_advancedGroupBox);

    auto *info = new QGroupBox(tr("Info"), this);
    info->setObjectName(QStringLiteral("aboutAndUpdatesGroupBox"));
    auto *infoLayout = new QVBoxLayout(info);
    _infoAndUpdatesLabel = new QLabel(tr("Desktop client x.x.x"), info);
    _infoAndUpdatesLabel->setObjectName(QStringLiteral("infoAndUpdatesLabel"));
    _infoAndUpdatesLabel->setWordWrap(true);
    infoLayout->addWidget(_infoAndUpdatesLabel);
    _updatesContainer = new QFrame(info);
    _updatesContainer->setObjectName(QStringLiteral("updatesContainer"));
    auto *updates = new QGridLayout(_updatesContainer);
    updates->setContentsMargins(0, 0, 0, 0);
    _updateChannelLabel = new QLabel(tr("Update channel"), _updatesContainer);
    _updateChannelLabel->setObjectName(QStringLiteral("updateChannelLabel"));
    _updateChannel = new QComboBox(_updatesContainer);
    _updateChannel->setObjectName(QStringLiteral("updateChannel"));
    _updateStateLabel = new QLabel(_updatesContainer);
    _updateStateLabel->setObjectName(QStringLiteral("updateStateLabel"));
    _updateStateLabel->setWordWrap(true);
    _restartButton = pushButton(_updatesContainer, "restartButton", tr("&Restart && Update"));
    _autoCheckForUpdatesCheckBox
        = checkBox(_updatesContainer, "autoCheckForUpdatesCheckBox", tr("&Automatically check for updates"));
    _autoCheckForUpdatesCheckBox->setChecked(true);
    _updateButton = pushButton(_updatesContainer, "updateButton", tr("Check Now"));
    updates->addWidget(_updateChannelLabel, 0, 0);
    updates->addWidget(_updateChannel, 0, 1);
    updates->addWidget(_updateStateLabel, 1, 0, 1, 2);
    updates->addWidget(_restartButton, 1, 2);
    updates->addWidget(_autoCheckForUpdatesCheckBox, 2, 0, 1, 2);
    updates->addWidget(_updateButton, 2, 2);
    updates->setColumnStretch(1, 1);
    infoLayout->addWidget(_updatesContainer);
    auto *infoButtons = new QHBoxLayout;
    _usageDocumentationButton = pushButton(info, "usageDocumentationButton", tr("Usage Documentation"));
    infoButtons->addWidget(_usageDocumentationButton);
    infoButtons->addStretch();
    infoLayout->addLayout(infoButtons);
    layout->addWidget(info);
    layout->addStretch();

    setTabOrder(_autostartCheckBox, _serverNotificationsCheckBox);
    setTabOrder(_serverNotificationsCheckBox, _ignoredFilesButton);
    setTabOrder(_ignoredFilesButton, _newFolderLimitCheckBox);
    setTabOrder(_newFolderLimitCheckBox, _newFolderLimitSpinBox);
    setTabOrder(_newFolderLimitSpinBox, _crashreporterCheckBox);
    setTabOrder(_crashreporterCheckBox, _restartButton);
}

void GeneralSettings::loadMiscSettings()
{
    const bool wasLoading = _currentlyLoading;
    _currentlyLoading = true;
    ConfigFile cfg;
    _monoIconsCheckBox->setChecked(cfg.monoIcons());
    _serverNotificationsCheckBox->setChecked(cfg.optionalServerNotifications());
    _chatNotificationsCheckBox->setEnabled(cfg.optionalServerNotifications());
    _chatNotificationsCheckBox->setChecked(cfg.showChatNotifications());
    _callNotificationsCheckBox->setEnabled(cfg.optionalServerNotifications());
    _callNotificationsCheckBox->setChecked(cfg.showCallNotifications());
    _showInExplorerNavigationPaneCheckBox->setChecked(cfg.showInExplorerNavigationPane());
    _crashreporterCheckBox->setChecked(cfg.crashReporter());
    _newExternalStorage->setChecked(cfg.confirmExternalStorage());
    _moveFilesToTrashCheckBox->setChecked(cfg.moveToTrash());
    const auto [limitEnabled, limitMb] = cfg.newBigFolderSizeLimit();
    _newFolderLimitCheckBox->setChecked(limitEnabled);
    _newFolderLimitSpinBox->setValue(int(limitMb));
    _newFolderLimitSpinBox->setEnabled(limitEnabled);
    _existingFolderLimitCheckBox->setEnabled(_newFolderLimitCheckBox->isChecked());
    _existingFolderLimitCheckBox->setChecked(
        _newFolderLimitCheckBox->isChecked() && cfg.notifyExistingFoldersOverLimit());
    _stopExistingFolderNowBigSyncCheckBox->setEnabled(_existingFolderLimitCheckBox->isChecked());
    _stopExistingFolderNowBigSyncCheckBox->setChecked(
        _existingFolderLimitCheckBox->isChecked() && cfg.stopSyncingExistingFoldersOverLimit());
    _remotePollIntervalSpinBox->setValue(int(cfg.remotePollInterval().count() / 1000));
    updatePollIntervalVisibility();
    _currentlyLoading = wasLoading;
}

void GeneralSettings::saveMiscSettings()
{
    if (_currentlyLoading)
        return;
    ConfigFile cfg;
    const bool mono = _monoIconsCheckBox->isChecked();
    Theme::instance()->setSystrayUseMonoIcons(mono);
    cfg.setMonoIcons(mono);
    cfg.setCrashReporter(_crashreporterCheckBox->isChecked());
    cfg.setMoveToTrash(_moveFilesToTrashCheckBox->isChecked());
    cfg.setNewBigFolderSizeLimit(_newFolderLimitCheckBox->isChecked(), _newFolderLimitSpinBox->value());
    cfg.setConfirmExternalStorage(_newExternalStorage->isChecked());
    const bool notify = _newFolderLimitCheckBox->isChecked() && _existingFolderLimitCheckBox->isChecked();
    cfg.setNotifyExistingFoldersOverLimit(notify);
    cfg.setStopSyncingExistingFoldersOverLimit(notify && _stopExistingFolderNowBigSyncCheckBox->isChecked());
    _existingFolderLimitCheckBox->setEnabled(_newFolderLimitCheckBox->isChecked());
    _stopExistingFolderNowBigSyncCheckBox->setEnabled(notify);
}

void GeneralSettings::slotToggleLaunchOnStartup(bool enable)
{
    const Theme *theme = Theme::instance();
    if (enable == Utility::hasLaunchOnStartup(theme->appName()))
        return;
    ConfigFile().setLaunchOnSystemStartup(enable);
    Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), enable);
}

void GeneralSettings::slotToggleOptionalServerNotifications(bool enable)
{
    ConfigFile().setOptionalServerNotifications(enable);
    _chatNotificationsCheckBox->setEnabled(enable);
    _callNotificationsCheckBox->setEnabled(enable);
}

void GeneralSettings::slotToggleChatNotifications(bool enable)
{
    ConfigFile().setShowChatNotifications(enable);
}

void GeneralSettings::slotToggleCallNotifications(bool enable)
{
    ConfigFile().setShowCallNotifications(enable);
}

void GeneralSettings::slotShowInExplorerNavigationPane(bool checked)
{
    ConfigFile().setShowInExplorerNavigationPane(checked);
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(checked);
}

void GeneralSettings::slotRemotePollIntervalChanged(int seconds)
{
    if (_currentlyLoading)
        return;
    ConfigFile().setRemotePollInterval(std::chrono::milliseconds(qint64(seconds) * 1000));
}

void GeneralSettings::updatePollIntervalVisibility()
{
    bool pushFiles = false;
    if (AccountManager *manager = AccountManager::instance()) {
        for (const AccountStatePtr &state : manager->accounts()) {
            if (!state || !state->account())
                continue;
            if (state->account()->capabilities().availablePushNotifications().testFlag(PushNotificationType::Files)) {
                pushFiles = true;
                break;
            }
        }
    }
    _pollIntervalRow->setVisible(!pushFiles);
}

void GeneralSettings::slotToggleAutoUpdateCheck()
{
    ConfigFile().setAutoUpdateCheck(_autoCheckForUpdatesCheckBox->isChecked(), QString());
}

void GeneralSettings::slotIgnoreFilesEditor()
{
    if (_ignoreEditor) {
        PellionGui::raiseDialog(_ignoreEditor);
        return;
    }
    _ignoreEditor = new IgnoreListEditor(this);
    _ignoreEditor->setAttribute(Qt::WA_DeleteOnClose, true);
    _ignoreEditor->open();
}

void GeneralSettings::slotShowLegalNotice()
{
    auto notice = std::make_unique<LegalNotice>();
    notice->exec();
}

void GeneralSettings::slotCreateDebugArchive()
{
    const QString filename = QFileDialog::getSaveFileName(this, tr("Create Debug Archive"),
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
        tr("Zip Archives") + QStringLiteral(" (*.zip)"));
    if (filename.isEmpty())
        return;
    if (!writeDebugArchive(filename))
        return;
    QMessageBox::information(
        this, tr("Debug Archive Created"), tr("Debug archive is created at %1").arg(filename), QMessageBox::Ok);
}

void GeneralSettings::slotStyleChanged()
{
    applyStyle();
}

void GeneralSettings::applyStyle()
{
    QString about = Theme::instance()->about();
    Theme::replaceLinkColorStringBackgroundAware(about);
    _infoAndUpdatesLabel->setText(about);
    slotUpdateInfo();
}

void GeneralSettings::slotUpdateInfo()
{
    Updater *updater = Updater::instance();
    if (ConfigFile().skipUpdateCheck() || !updater) {
        // Without an updater none of the section's controls could do anything.
        _updatesContainer->hide();
        return;
    }
    _updatesContainer->show();
    if (!_updateControlsConnected) {
        _updateControlsConnected = true;
        connect(_updateButton, &QPushButton::clicked, this, &GeneralSettings::slotUpdateCheckNow);
        connect(_autoCheckForUpdatesCheckBox, &QCheckBox::toggled, this, &GeneralSettings::slotToggleAutoUpdateCheck);
    }
    {
        const QSignalBlocker blocker(_autoCheckForUpdatesCheckBox);
        _autoCheckForUpdatesCheckBox->setChecked(ConfigFile().autoUpdateCheck());
    }

    auto *plUpdater = qobject_cast<PLUpdater *>(updater);
    if (!plUpdater) {
        _restartButton->hide();
        return;
    }
    if (!_updaterConnected) {
        _updaterConnected = true;
        connect(plUpdater, &PLUpdater::downloadStateChanged, this, &GeneralSettings::slotUpdateInfo, Qt::UniqueConnection);
        connect(_restartButton, &QPushButton::clicked, plUpdater, &PLUpdater::slotStartInstaller, Qt::UniqueConnection);
        _updateStateLabel->setOpenExternalLinks(false);
        connect(_updateStateLabel, &QLabel::linkActivated, this, [](const QString &link) {
            Utility::openBrowser(QUrl(link));
        });
    }
    QString status = plUpdater->statusString(PLUpdater::Html);
    Theme::replaceLinkColorStringBackgroundAware(status);
    _updateStateLabel->setText(status);
    const int state = plUpdater->downloadState();
    _restartButton->setVisible(state == PLUpdater::Downloaded);
    _updateButton->setEnabled(state != PLUpdater::Checking && state != PLUpdater::Downloading
        && state != PLUpdater::Downloaded);
}

void GeneralSettings::slotUpdateCheckNow()
{
    if (ConfigFile().skipUpdateCheck())
        return;
    if (auto *plUpdater = qobject_cast<PLUpdater *>(Updater::instance())) {
        // Enabled again when the download state changes.
        _updateButton->setEnabled(false);
        plUpdater->startUpdateCheck();
    }
}

void GeneralSettings::loadUpdateChannelsList()
{
    ConfigFile cfg;
    if (cfg.serverHasValidSubscription()) {
        _updateChannel->hide();
        _updateChannelLabel->hide();
        return;
    }
    const QStringList channels = cfg.validUpdateChannels();
    if (!_currentUpdateChannels.isEmpty() && _currentUpdateChannels == channels)
        return;
    _currentUpdateChannels = channels;
    disconnect(_updateChannel, &QComboBox::currentTextChanged, this, &GeneralSettings::slotUpdateChannelChanged);
    _updateChannel->clear();
    _updateChannel->addItems(channels);
    const int current = int(channels.indexOf(cfg.currentUpdateChannel()));
    _updateChannel->setCurrentIndex(current >= 0 ? current : 0);
    connect(_updateChannel, &QComboBox::currentTextChanged, this, &GeneralSettings::slotUpdateChannelChanged);
}

void GeneralSettings::slotUpdateChannelChanged()
{
    // The valid channels always come in this order, so the index names the channel whatever the
    // item's text reads.
    QString channel;
    switch (_updateChannel->currentIndex()) {
    case 1:
        channel = QStringLiteral("beta");
        break;
    case 2:
        channel = QStringLiteral("daily");
        break;
    case 3:
        channel = QStringLiteral("enterprise");
        break;
    default:
        channel = QStringLiteral("stable");
        break;
    }
    ConfigFile cfg;
    if (channel == cfg.currentUpdateChannel())
        return;

    auto *msgBox = new QMessageBox(QMessageBox::Warning, tr("Changing update channel?"),
        tr("The channel determines which upgrades will be offered to install:\n"
           "- stable: contains tested versions considered reliable\n")
            + (cfg.validUpdateChannels().contains(QLatin1String("enterprise"))
                    ? tr("- enterprise: contains stable versions for customers.\n"
                         "\nDowngrading versions is not possible immediately: changing from stable to enterprise means "
                         "waiting for the new enterprise version.")
                    : tr("- beta: contains versions with new features that may not be tested thoroughly\n"
                         "- daily: contains versions created daily only for testing and development\n"
                         "\nDowngrading versions is not possible immediately: changing from beta to stable means "
                         "waiting for the new stable version.")),
        QMessageBox::NoButton, this);
    msgBox->setObjectName(QStringLiteral("changeUpdateChannelBox"));
    QPushButton *acceptButton = msgBox->addButton(tr("Change update channel"), QMessageBox::AcceptRole);
    acceptButton->setObjectName(QStringLiteral("changeUpdateChannelButton"));
    msgBox->addButton(tr("Cancel"), QMessageBox::RejectRole)
        ->setObjectName(QStringLiteral("cancelUpdateChannelButton"));
    connect(msgBox, &QMessageBox::finished, msgBox, [this, channel, msgBox, acceptButton] {
        msgBox->deleteLater();
        ConfigFile cfg;
        if (msgBox->clickedButton() == acceptButton) {
            cfg.setUpdateChannel(channel);
            if (auto *plUpdater = qobject_cast<PLUpdater *>(Updater::instance())) {
                plUpdater->setUpdateUrl(Updater::updateUrl());
                plUpdater->startUpdateCheck();
            }
            return;
        }
        // Back by the stored id's place: the translated display name would match no item.
        _updateChannel->setCurrentIndex(int(_currentUpdateChannels.indexOf(cfg.currentUpdateChannel())));
    });
    msgBox->open();
}

} // namespace TLN
