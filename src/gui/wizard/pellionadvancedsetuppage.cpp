#include "wizard/pellionadvancedsetuppage.h"

#include "account.h"
#include "common/utility.h"
#include "common/vfs.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "elidedlabel.h"
#include "folderman.h"
#include "networkjobs.h"
#include "qprogressindicator.h"
#include "theme.h"
#include "wizard/pellionwizard.h"
#include "wizard/wizardstylehelpers.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStorageInfo>
#include <QVBoxLayout>

namespace TLN {

PellionAdvancedSetupPage::PellionAdvancedSetupPage(PellionWizard *wizard)
    : QWizardPage()
    , _wizard(wizard)
    , _userNameLabel(new QLabel(this))
    , _serverAddressLabel(new QLabel(this))
    , _localPath(new ElidedLabel(this))
    , _pbSelectLocalFolder(new QPushButton(tr("Choose different folder"), this))
    , _lFreeSpace(new QLabel(this))
    , _rSyncEverything(new QRadioButton(tr("Synchronize everything from server"), this))
    , _lSyncEverythingSizeLabel(new QLabel(this))
    , _confCheckBoxSize(new QCheckBox(tr("Ask before syncing folders larger than"), this))
    , _confSpinBox(new QSpinBox(this))
    , _confCheckBoxExternal(new QCheckBox(tr("Ask before syncing external storages"), this))
    , _rVirtualFileSync(new QRadioButton(tr("Use &virtual files instead of downloading content immediately %1").arg(tr("(experimental)")), this))
    , _resolutionWidget(new QWidget(this))
    , _syncModeLabel(new QLabel(_resolutionWidget))
    , _rKeepLocal(new QRadioButton(tr("Keep local data"), _resolutionWidget))
    , _cbSyncFromScratch(new QRadioButton(tr("Erase local folder and start a clean sync"), _resolutionWidget))
    , _errorLabel(new QLabel(this))
    , _progressIndicator(new QProgressIndicator(this))
{
    setObjectName(QStringLiteral("PellionAdvancedSetupPage"));
    const auto name = [](QObject *o, const char *n) { o->setObjectName(QLatin1String(n)); };
    name(_userNameLabel, "userNameLabel");
    name(_serverAddressLabel, "serverAddressLabel");
    name(_localPath, "localPathLabel");
    name(_pbSelectLocalFolder, "pbSelectLocalFolder");
    name(_lFreeSpace, "lFreeSpace");
    name(_rSyncEverything, "rSyncEverything");
    name(_lSyncEverythingSizeLabel, "lSyncEverythingSizeLabel");
    name(_confCheckBoxSize, "confCheckBoxSize");
    name(_confSpinBox, "confSpinBox");
    name(_confCheckBoxExternal, "confCheckBoxExternal");
    name(_rVirtualFileSync, "rVirtualFileSync");
    name(_resolutionWidget, "resolutionWidget");
    name(_syncModeLabel, "syncModeLabel");
    name(_rKeepLocal, "rKeepLocal");
    name(_cbSyncFromScratch, "cbSyncFromScratch");
    name(_errorLabel, "errorLabel");

    QFont bold = _userNameLabel->font();
    bold.setBold(true);
    _userNameLabel->setFont(bold);
    _userNameLabel->setTextFormat(Qt::PlainText);
    _serverAddressLabel->setTextFormat(Qt::PlainText);
    _localPath->setTextFormat(Qt::PlainText);
    WizardStyleHelpers::styleHintLabel(_serverAddressLabel);
    WizardStyleHelpers::styleHintLabel(_lFreeSpace);
    WizardStyleHelpers::styleHintLabel(_lSyncEverythingSizeLabel);
    _syncModeLabel->setFont(bold);
    _syncModeLabel->setWordWrap(true);
    _confSpinBox->setMaximum(999999);
    _rSyncEverything->setChecked(true);
    _rKeepLocal->setChecked(true);

    auto *serverIcon = new QLabel(this);
    serverIcon->setObjectName(QStringLiteral("lServerIcon"));
    serverIcon->setPixmap(Theme::instance()->applicationIcon().pixmap(48, 48));
    auto *localTitle = new QLabel(tr("Local Folder"), this);
    localTitle->setObjectName(QStringLiteral("localFolderDescriptionLabel"));
    localTitle->setFont(bold);

    auto *layout = new QVBoxLayout(this);
    auto *grid = new QGridLayout;
    grid->addWidget(serverIcon, 0, 0, 2, 1);
    grid->addWidget(_userNameLabel, 0, 1);
    grid->addWidget(_serverAddressLabel, 1, 1);
    grid->addWidget(localTitle, 2, 1);
    grid->addWidget(_localPath, 3, 1);
    grid->addWidget(_lFreeSpace, 4, 1);
    grid->addWidget(_pbSelectLocalFolder, 3, 2);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    layout->addSpacing(8);
    auto *everything = new QHBoxLayout;
    everything->addWidget(_rSyncEverything);
    everything->addWidget(_lSyncEverythingSizeLabel);
    everything->addStretch();
    layout->addLayout(everything);
    auto *bigFolder = new QHBoxLayout;
    bigFolder->addSpacing(20);
    bigFolder->addWidget(_confCheckBoxSize);
    bigFolder->addWidget(_confSpinBox);
    bigFolder->addWidget(new QLabel(tr("MB"), this));
    bigFolder->addStretch();
    layout->addLayout(bigFolder);
    auto *external = new QHBoxLayout;
    external->addSpacing(20);
    external->addWidget(_confCheckBoxExternal);
    layout->addLayout(external);
    layout->addWidget(_rVirtualFileSync);
    auto *resolution = new QVBoxLayout(_resolutionWidget);
    resolution->setContentsMargins(0, 8, 0, 0);
    resolution->addWidget(_syncModeLabel);
    resolution->addWidget(_rKeepLocal);
    resolution->addWidget(_cbSyncFromScratch);
    layout->addWidget(_resolutionWidget);
    _errorLabel->setTextFormat(Qt::RichText);
    layout->addWidget(_errorLabel);
    layout->addWidget(_progressIndicator, 0, Qt::AlignCenter);
    layout->addStretch();
    _progressIndicator->hide();

    for (QWidget *w : { static_cast<QWidget *>(_confCheckBoxSize), static_cast<QWidget *>(_confSpinBox),
             static_cast<QWidget *>(_confCheckBoxExternal) })
        connect(_rSyncEverything, &QRadioButton::toggled, w, &QWidget::setEnabled);
    registerField(QStringLiteral("PLSyncFromScratch"), _cbSyncFromScratch);
    connect(_pbSelectLocalFolder, &QPushButton::clicked, this, &PellionAdvancedSetupPage::slotSelectFolder);
    connect(_rSyncEverything, &QRadioButton::clicked, this, &PellionAdvancedSetupPage::updateStatus);
    connect(_rVirtualFileSync, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            _selectiveSyncBlacklist.clear();
    });
    setButtonText(QWizard::FinishButton, tr("Connect"));
}

QString PellionAdvancedSetupPage::localFolder() const
{
    return _wizard->property("localFolder").toString();
}

bool PellionAdvancedSetupPage::isVirtualFileSyncChecked() const
{
    return _rVirtualFileSync->isChecked();
}

bool PellionAdvancedSetupPage::isBigFolderConfirmationChecked() const
{
    return _rSyncEverything->isChecked() && _confCheckBoxSize->isChecked();
}

void PellionAdvancedSetupPage::setRemoteFolder(const QString &folder)
{
    if (!folder.isEmpty())
        _remoteFolder = folder;
}

QUrl PellionAdvancedSetupPage::serverUrl() const
{
    QUrl url = _wizard->account()->url();
    if (AbstractCredentials *credentials = _wizard->account()->credentials())
        url.setUserName(credentials->user());
    return url;
}

void PellionAdvancedSetupPage::initializePage()
{
    WizardStyleHelpers::setupErrorLabel(_errorLabel);
    const bool vfsAvailable = bestAvailableVfsMode() != Vfs::Off && Theme::instance()->showVirtualFilesOption();
    _rVirtualFileSync->setVisible(vfsAvailable);
    if (bestAvailableVfsMode() == Vfs::WindowsCfApi) {
        _rVirtualFileSync->setChecked(true);
        _rVirtualFileSync->setText(tr("Use &virtual files instead of downloading content immediately %1").arg(QString()));
    }
    _checking = false;
    _created = false;
    _lSyncEverythingSizeLabel->clear();

    if (FolderMan *folderMan = FolderMan::instance()) {
        QString good = folderMan->findGoodPathForNewSyncFolder(localFolder(), serverUrl(), FolderMan::GoodPathStrategy::AllowOnlyNewPath);
        const QString overrideDir = ConfigFile().overrideLocalDir();
        if (!overrideDir.isEmpty())
            good = folderMan->findGoodPathForNewSyncFolder(overrideDir, serverUrl(), FolderMan::GoodPathStrategy::AllowExistingPath);
        _wizard->setProperty("localFolder", good);
    }
    updateStatus();

    auto *job = new PropfindJob(_wizard->account(), _remoteFolder, this);
    job->setProperties({ QByteArray(DavNamespace::Pl) + ":size" });
    connect(job, &PropfindJob::result, this, &PellionAdvancedSetupPage::slotQuotaRetrieved);
    connect(job, &PropfindJob::finishedWithError, this, &PellionAdvancedSetupPage::slotQuotaRetrievedWithError);
    job->start();

    ConfigFile config;
    const auto limit = config.newBigFolderSizeLimit();
    _confCheckBoxSize->setChecked(limit.first);
    _confSpinBox->setValue(static_cast<int>(limit.second));
    _confCheckBoxExternal->setChecked(config.confirmExternalStorage());

    const AccountPtr account = _wizard->account();
    const QUrl url = account->url();
    _serverAddressLabel->setText(url.isValid() ? url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveScheme).toString().mid(2) : QString());
    _userNameLabel->setText(account->davDisplayName().isEmpty() ? account->davUser() : account->davDisplayName());
}

qint64 PellionAdvancedSetupPage::availableLocalSpace() const
{
    QString path = localFolder();
    if (!QDir(path).exists()) {
        const QString home = QDir::homePath();
        path = path.contains(home) ? home : path;
    }
    const QStorageInfo storage(QDir::toNativeSeparators(path));
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

void PellionAdvancedSetupPage::updateStatus()
{
    const QString folder = localFolder();
    QString message;
    if (FolderMan *folderMan = FolderMan::instance()) {
        const auto [result, text] = folderMan->checkPathValidityForNewFolder(folder, serverUrl());
        message = text;
    }
    // A folder already synced for this server and user would give the account a second
    // connection on the same files: it is refused like any other unusable folder.
    _localFolderValid = message.isEmpty();

    QString status;
    if (!_remoteFolder.isEmpty() && _remoteFolder != QLatin1String("/")) {
        status = tr("%1 folder \"%2\" is synced to local folder \"%3\"")
                     .arg(Theme::instance()->appName(), _remoteFolder, Utility::escape(QDir::toNativeSeparators(folder)));
        _rSyncEverything->setText(tr("Sync the folder \"%1\"").arg(_remoteFolder));
    }
    // Hidden entries count: erasing a folder of only hidden files would lose them too.
    const bool nonEmpty = QDir(folder).exists()
        && !QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
    if (nonEmpty) {
        if (!status.isEmpty())
            status += QLatin1Char(' ');
        status += tr("Warning: The local folder is not empty. Pick a resolution!");
    }
    _resolutionWidget->setVisible(nonEmpty);
    _localPath->setText(QDir::toNativeSeparators(folder));
    const qint64 freeSpace = availableLocalSpace();
    _lFreeSpace->setText(tr("%1 free space", "%1 gets replaced with the size and a matching unit. Example: 3 MB or 5 GB")
                             .arg(Utility::octetsToString(freeSpace)));
    _syncModeLabel->setText(status);
    if (_rSyncEverything->isChecked() && _rSize >= 0 && freeSpace >= 0 && _rSize >= freeSpace)
        message = tr("There isn't enough free space in the local folder!");
    // A late answer about the remote size must not hide why the folders could not be created.
    if (message.isEmpty())
        message = _creationError;
    _errorLabel->setText(message);
    _errorLabel->setVisible(!message.isEmpty());
    _checking = false;
    Q_EMIT completeChanged();
}

void PellionAdvancedSetupPage::slotSelectFolder()
{
    const QString dir = QFileDialog::getExistingDirectory(this, tr("Local Sync Folder"), QDir::homePath());
    if (dir.isEmpty())
        return;
    _wizard->setProperty("localFolder", dir);
    _creationError.clear();
    updateStatus();
}

void PellionAdvancedSetupPage::slotQuotaRetrieved(const QVariantMap &result)
{
    _rSize = static_cast<qint64>(result.value(QStringLiteral("size")).toDouble());
    _lSyncEverythingSizeLabel->setText(QStringLiteral("(%1)").arg(Utility::octetsToString(_rSize)));
    updateStatus();
}

void PellionAdvancedSetupPage::slotQuotaRetrievedWithError(QNetworkReply *)
{
    _rSize = -1;
    _lSyncEverythingSizeLabel->clear();
    updateStatus();
}

void PellionAdvancedSetupPage::setErrorString(const QString &err)
{
    _creationError = err;
    _errorLabel->setText(err);
    _errorLabel->setVisible(!err.isEmpty());
    _checking = false;
    Q_EMIT completeChanged();
}

void PellionAdvancedSetupPage::directoriesCreated()
{
    _checking = false;
    _created = true;
    _progressIndicator->hide();
    _progressIndicator->stopAnimation();
    Q_EMIT completeChanged();
}

bool PellionAdvancedSetupPage::isComplete() const
{
    return !_checking && _localFolderValid;
}

bool PellionAdvancedSetupPage::validatePage()
{
    if (_created) {
        _checking = false;
        _progressIndicator->hide();
        return true;
    }
    setErrorString(QString());
    _checking = true;
    _progressIndicator->show();
    _progressIndicator->startAnimation();
    Q_EMIT completeChanged();
    if (_rSyncEverything->isChecked()) {
        ConfigFile config;
        config.setNewBigFolderSizeLimit(_confCheckBoxSize->isChecked(), _confSpinBox->value());
        config.setConfirmExternalStorage(_confCheckBoxExternal->isChecked());
    }
    Q_EMIT createLocalAndRemoteFolders(localFolder(), _remoteFolder);
    return false;
}

} // namespace TLN
