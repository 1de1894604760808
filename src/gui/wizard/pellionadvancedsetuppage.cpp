/*
 * Lets the user choose the local folder and what to sync into it, and has the folders created
 * before the wizard may finish. initializePage() proposes a folder, loads the saved limits and
 * requests the remote size and the user's picture. A new size, folder or strategy leads to
 * updateStatus(), which checks the folder again and rewrites the texts. The folder itself is kept
 * as a property of the wizard. validatePage() needs two passes: the first emits
 * createLocalAndRemoteFolders() and returns false, directoriesCreated() then sets a flag, and the
 * next pass returns true.
 */
#include "wizard/pellionadvancedsetuppage.h"
#include "avatarjob.h"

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
#include "vfsmodeconfirmation.h"
#include "wizard/pellionwizard.h"
#include "selectivesyncdialog.h"
#include "wizard/wizardstylehelpers.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QSpinBox>
#include <QStorageInfo>
#include <QTimer>
#include <QVBoxLayout>

namespace TLN {

// The parents given here matter for the radio buttons, because Qt makes radio buttons with the
// same parent exclude each other. The three strategy buttons belong to the page and the two
// resolution buttons to _resolutionWidget, so choosing a strategy does not undo the choice about
// existing files.
PellionAdvancedSetupPage::PellionAdvancedSetupPage(PellionWizard *wizard)
    : QWizardPage()
    , _wizard(wizard)
    , _topLabel(new QLabel(this))
    , _bottomLabel(new QLabel(this))
    , _serverIcon(new QLabel(this))
    , _localIcon(new QLabel(this))
    , _syncLogoLabel(new QLabel(this))
    , _userNameLabel(new QLabel(this))
    , _serverAddressLabel(new QLabel(this))
    , _localPath(new ElidedLabel(this))
    , _pbSelectLocalFolder(new QPushButton(tr("Choose different folder"), this))
    , _lFreeSpace(new QLabel(this))
    , _rSyncEverything(new QRadioButton(tr("Synchronize everything from server"), this))
    , _lSyncEverythingSizeLabel(new QLabel(this))
    , _rSelectiveSync(new QRadioButton(this))
    , _bSelectiveSync(new QPushButton(tr("Choose what to sync"), this))
    , _lSelectiveSyncSizeLabel(new QLabel(this))
    , _confCheckBoxSize(new QCheckBox(tr("Ask before syncing folders larger than"), this))
    , _confSpinBox(new QSpinBox(this))
    , _confCheckBoxExternal(new QCheckBox(tr("Ask before syncing external storages"), this))
    , _rVirtualFileSync(new QRadioButton(this))
    , _virtualFilesModeChoice(new QComboBox(this))
    , _resolutionWidget(new QWidget(this))
    , _syncModeLabel(new QLabel(_resolutionWidget))
    , _rKeepLocal(new QRadioButton(tr("Keep local data"), _resolutionWidget))
    , _cbSyncFromScratch(new QRadioButton(tr("Erase local folder and start a clean sync"), _resolutionWidget))
    , _errorLabel(new QLabel(this))
    , _progressIndicator(new QProgressIndicator(this))
{
    setObjectName(QStringLiteral("PellionAdvancedSetupPage"));
    // The translation context is written out without the namespace. tr() in this class looks under
    // TLN::PellionAdvancedSetupPage, a different context, so the two calls are not interchangeable
    // for a text that is already translated.
    setWindowTitle(QCoreApplication::translate("PellionAdvancedSetupPage", "Form"));
    // Object names are what findChild() and style sheets go by, so changing one breaks any lookup
    // that uses the old text.
    const auto name = [](QObject *o, const char *n) { o->setObjectName(QLatin1String(n)); };
    name(_topLabel, "topLabel");
    name(_bottomLabel, "bottomLabel");
    name(_serverIcon, "lServerIcon");
    name(_localIcon, "lLocal");
    name(_syncLogoLabel, "syncLogoLabel");
    name(_userNameLabel, "userNameLabel");
    name(_serverAddressLabel, "serverAddressLabel");
    name(_localPath, "localPathLabel");
    name(_pbSelectLocalFolder, "pbSelectLocalFolder");
    name(_lFreeSpace, "lFreeSpace");
    name(_rSyncEverything, "rSyncEverything");
    name(_lSyncEverythingSizeLabel, "lSyncEverythingSizeLabel");
    name(_rSelectiveSync, "rSelectiveSync");
    name(_bSelectiveSync, "bSelectiveSync");
    name(_lSelectiveSyncSizeLabel, "lSelectiveSyncSizeLabel");
    name(_confCheckBoxSize, "confCheckBoxSize");
    name(_confSpinBox, "confSpinBox");
    name(_confCheckBoxExternal, "confCheckBoxExternal");
    name(_rVirtualFileSync, "rVirtualFileSync");
    name(_virtualFilesModeChoice, "virtualFilesModeChoice");
    name(_resolutionWidget, "resolutionWidget");
    name(_syncModeLabel, "syncModeLabel");
    name(_rKeepLocal, "rKeepLocal");
    name(_cbSyncFromScratch, "cbSyncFromScratch");
    name(_errorLabel, "errorLabel");

    // The texts the widgets carry until the page fills them in.
    const auto formText
        = [](const char *text) { return QCoreApplication::translate("PellionAdvancedSetupPage", text); };
    _topLabel->setText(formText("TextLabel"));
    _topLabel->setWordWrap(true);
    _bottomLabel->setText(formText("TextLabel"));
    _serverIcon->setText(formText("Avatar"));
    _localIcon->setText(formText("&Local Folder"));
    _localIcon->setBuddy(_pbSelectLocalFolder);
    _userNameLabel->setText(formText("Username"));
    _lFreeSpace->setText(formText("Free space"));
    _serverAddressLabel->setText(formText("Server address"));
    _syncLogoLabel->setText(formText("Sync Logo"));
    _lSyncEverythingSizeLabel->setText(formText("Size"));
    _lSelectiveSyncSizeLabel->setText(formText("TextLabel"));
    _errorLabel->setText(formText("TextLabel"));
    _syncModeLabel->setText(formText("Status message"));
    _cbSyncFromScratch->setToolTip(formText(
        "<html><head/><body><p>If this box is checked, existing content in the local folder will be erased to start "
        "a clean sync from the server.</p><p>Do not check this if the local content should be uploaded to the servers "
        "folder.</p></body></html>"));

    QFont bold = _userNameLabel->font();
    bold.setBold(true);
    _userNameLabel->setFont(bold);
    // User name, address and path come from outside the program. As plain text, a "<b>" in one of
    // them is shown literally instead of being read as markup.
    _userNameLabel->setTextFormat(Qt::PlainText);
    _serverAddressLabel->setTextFormat(Qt::PlainText);
    _localPath->setTextFormat(Qt::PlainText);
    WizardStyleHelpers::styleHintLabel(_localPath);
    WizardStyleHelpers::styleHintLabel(_serverAddressLabel);
    WizardStyleHelpers::styleHintLabel(_lFreeSpace);
    WizardStyleHelpers::styleHintLabel(_lSyncEverythingSizeLabel);
    WizardStyleHelpers::styleHintLabel(_lSelectiveSyncSizeLabel);
    QFont statusFont = bold;
    statusFont.setPointSize(9);
    _syncModeLabel->setFont(statusFont);
    _syncModeLabel->setTextFormat(Qt::AutoText);
    _syncModeLabel->setWordWrap(false);
    // A QSpinBox ends at 99 unless told otherwise. Without the larger maximum, a saved limit of
    // 500 would be cut to 99 when initializePage() sets it.
    _confSpinBox->setMaximum(999999);
    _confSpinBox->setValue(99);
    _confSpinBox->setFocusPolicy(Qt::StrongFocus);
    // Both groups start with a choice made, so one strategy and one resolution are in force even
    // if the user touches nothing.
    _rSyncEverything->setChecked(true);
    _rKeepLocal->setChecked(true);

    const int iconSize = Theme::isHidpi() ? 128 : 64;
    _serverIcon->setPixmap(Theme::instance()->applicationIcon().pixmap(iconSize, iconSize));
    auto *localTitle = new QLabel(tr("Local Folder"), this);
    localTitle->setObjectName(QStringLiteral("localFolderDescriptionLabel"));
    localTitle->setFont(bold);
    localTitle->setTextFormat(Qt::PlainText);
    // A long path is elided rather than pushing the account's side off the middle.
    _localPath->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    _localPath->setElideMode(Qt::ElideMiddle);
    _localPath->setAlignment(Qt::AlignCenter);
    _serverAddressLabel->setWordWrap(true);
    _lFreeSpace->setWordWrap(true);
    for (QLabel *label : { _serverIcon, _localIcon, _syncLogoLabel, _userNameLabel, _serverAddressLabel, localTitle, _lFreeSpace })
        label->setAlignment(Qt::AlignCenter);
    _topLabel->hide();
    _bottomLabel->hide();
    WizardStyleHelpers::showCustomMedia(Theme::instance()->customMedia(Theme::pLSetupTop), _topLabel);
    WizardStyleHelpers::showCustomMedia(Theme::instance()->customMedia(Theme::pLSetupBottom), _bottomLabel);

    // The account on the left, the arrows, the local folder on the right: what gets synced with what.
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_topLabel);
    auto *grid = new QGridLayout;
    grid->setObjectName(QStringLiteral("locationsGridLayout"));
    grid->setVerticalSpacing(2);
    grid->addWidget(_serverIcon, 0, 1, Qt::AlignCenter);
    grid->addWidget(_userNameLabel, 1, 1);
    grid->addWidget(_serverAddressLabel, 2, 1);
    grid->addWidget(_syncLogoLabel, 0, 2, Qt::AlignCenter);
    grid->addWidget(_localIcon, 0, 3, Qt::AlignCenter);
    grid->addWidget(localTitle, 1, 3);
    grid->addWidget(_localPath, 3, 3);
    grid->addWidget(_lFreeSpace, 4, 3);
    grid->addWidget(_pbSelectLocalFolder, 5, 3, Qt::AlignCenter);
    // The two outer columns share spare width equally and the middle one keeps at least 80 pixels,
    // which holds the arrows in the centre whatever the texts on either side need.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    grid->setColumnMinimumWidth(2, 80);
    layout->addLayout(grid);
    layout->addSpacing(8);
    auto *strategy = new QVBoxLayout;
    strategy->setObjectName(QStringLiteral("wSyncStrategy"));
    auto *everything = new QHBoxLayout;
    everything->addWidget(_rSyncEverything);
    everything->addWidget(_lSyncEverythingSizeLabel);
    everything->addStretch();
    strategy->addLayout(everything);
    auto *bigFolder = new QHBoxLayout;
    bigFolder->addSpacing(20);
    bigFolder->addWidget(_confCheckBoxSize);
    bigFolder->addWidget(_confSpinBox);
    auto *sizeUnit = new QLabel(formText("MB"), this);
    sizeUnit->setObjectName(QStringLiteral("confTraillingSizeLabel"));
    bigFolder->addWidget(sizeUnit);
    bigFolder->addStretch();
    strategy->addLayout(bigFolder);
    auto *external = new QHBoxLayout;
    external->addSpacing(20);
    external->addWidget(_confCheckBoxExternal);
    strategy->addLayout(external);
    auto *selective = new QHBoxLayout;
    selective->addWidget(_rSelectiveSync);
    selective->addWidget(_bSelectiveSync);
    selective->addWidget(_lSelectiveSyncSizeLabel);
    selective->addStretch();
    strategy->addLayout(selective);
    auto *virtualFiles = new QHBoxLayout;
    virtualFiles->setObjectName(QStringLiteral("lVirtualFileSync"));
    virtualFiles->addWidget(_rVirtualFileSync);
    strategy->addLayout(virtualFiles);
    auto *modeChoice = new QHBoxLayout;
    modeChoice->addSpacing(20);
    modeChoice->addWidget(_virtualFilesModeChoice);
    modeChoice->addStretch();
    strategy->addLayout(modeChoice);
    layout->addLayout(strategy);
    auto *resolution = new QVBoxLayout(_resolutionWidget);
    resolution->setObjectName(QStringLiteral("resolutionWidgetLayout"));
    resolution->setContentsMargins(0, 8, 0, 0);
    resolution->addWidget(_syncModeLabel);
    resolution->addWidget(_rKeepLocal);
    resolution->addWidget(_cbSyncFromScratch);
    // A widget with this policy keeps its place in the layout while it is hidden, so hiding one of
    // the three does not move the others.
    for (QWidget *w : { static_cast<QWidget *>(_syncModeLabel), static_cast<QWidget *>(_rKeepLocal),
             static_cast<QWidget *>(_cbSyncFromScratch) }) {
        QSizePolicy keep = w->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        w->setSizePolicy(keep);
    }
    layout->addWidget(_resolutionWidget);
    _errorLabel->setTextFormat(Qt::RichText);
    layout->addWidget(_errorLabel);
    auto *result = new QHBoxLayout;
    result->setObjectName(QStringLiteral("resultLayout"));
    result->addStretch();
    WizardStyleHelpers::placeBusyIndicator(_progressIndicator, result);
    result->addStretch();
    layout->addLayout(result);
    // A disabled layout does not react to size changes. validatePage() enables it again just
    // before it shows the busy indicator.
    result->setEnabled(false);
    _resultLayout = result;
    layout->addStretch();
    layout->addWidget(_bottomLabel);
    _progressIndicator->hide();
    _progressIndicator->stopAnimation();

    // The big-folder and external-storage questions apply only when everything is synced, so these
    // controls follow the state of that button. The connection is to toggled, which also covers
    // changes made by setRadioChecked() and not just clicks.
    for (QWidget *w : { static_cast<QWidget *>(_confCheckBoxSize), static_cast<QWidget *>(_confSpinBox),
             static_cast<QWidget *>(sizeUnit), static_cast<QWidget *>(_confCheckBoxExternal) })
        connect(_rSyncEverything, &QRadioButton::toggled, w, &QWidget::setEnabled);
    if (Theme::instance()->wizardHideExternalStorageConfirmationCheckbox())
        _confCheckBoxExternal->hide();
    // The unit label is a local variable with no member pointing to it, so it has to be hidden
    // here together with the box it belongs to.
    if (Theme::instance()->wizardHideFolderSizeLimitCheckbox()) {
        _confCheckBoxSize->hide();
        _confSpinBox->hide();
        sizeUnit->hide();
    }
    // For a button, the wizard field holds the checked state. Code elsewhere in the wizard can
    // read the erase choice by this name without access to the page.
    registerField(QStringLiteral("PLSyncFromScratch"), _cbSyncFromScratch);
    connect(_pbSelectLocalFolder, &QPushButton::clicked, this, &PellionAdvancedSetupPage::slotSelectFolder);
    connect(_rSyncEverything, &QRadioButton::clicked, this, &PellionAdvancedSetupPage::slotSyncEverythingClicked);
    connect(_rSelectiveSync, &QRadioButton::clicked, this, &PellionAdvancedSetupPage::slotSelectiveSyncClicked);
    connect(_bSelectiveSync, &QPushButton::clicked, this, &PellionAdvancedSetupPage::slotSelectiveSyncClicked);
    connect(_rVirtualFileSync, &QRadioButton::clicked, this, &PellionAdvancedSetupPage::slotVirtualFileSyncClicked);
    // Virtual files replace a selection, so the blacklist and its size are dropped however the
    // button came to be checked. With _selectedSize at -1 the free-space test is skipped, since
    // the content is not downloaded up front.
    connect(_rVirtualFileSync, &QRadioButton::toggled, this, [this](bool on) {
        if (!on)
            return;
        _lSelectiveSyncSizeLabel->clear();
        _selectiveSyncBlacklist.clear();
        _selectedSize = -1;
    });
    // On this page the wizard's Finish button reads "Connect", and pressing it runs
    // validatePage().
    setButtonText(QWizard::FinishButton, tr("Connect"));
    // Where virtual files are enforced, the controls of the other two strategies stay visible but
    // cannot be used.
    if (Theme::instance()->enforceVirtualFilesSyncFolder()) {
        for (QWidget *w : { static_cast<QWidget *>(_rSyncEverything), static_cast<QWidget *>(_rSelectiveSync),
                 static_cast<QWidget *>(_bSelectiveSync) })
            w->setEnabled(false);
    }
    // A button that is not checkable still emits clicked but does not change state. The click can
    // therefore open a dialog first, and setRadioChecked() makes the button checkable once the
    // answer allows it.
    _rSelectiveSync->setCheckable(false);
    _rVirtualFileSync->setCheckable(false);
    // The choice is filled before its signal is connected. The first entry added becomes the
    // current one, and in the other order that would already run slotVirtualFilesModeChosen().
    fillVirtualFilesModeChoice();
    connect(_virtualFilesModeChoice, &QComboBox::currentIndexChanged, this,
        &PellionAdvancedSetupPage::slotVirtualFilesModeChosen);
    _rVirtualFileSync->setText(virtualFilesText());
    // Only the Cloud files mode is preselected. With any other mode "Synchronize everything" stays
    // checked and virtual files have to be chosen and confirmed by the user.
    if (chosenVirtualFilesMode() == Vfs::WindowsCfApi)
        setRadioChecked(_rVirtualFileSync);
}

void PellionAdvancedSetupPage::fillVirtualFilesModeChoice()
{
    // The first entry added to the empty box becomes current, so the order of availableVfsModes()
    // decides the default. Modes other than the two named here get no entry.
    _virtualFilesModeChoice->clear();
    for (const Vfs::Mode mode : availableVfsModes()) {
        if (mode == Vfs::WindowsCfApi)
            _virtualFilesModeChoice->addItem(tr("Cloud files: placeholders under the files' own names"), int(mode));
        else if (mode == Vfs::WithSuffix)
            _virtualFilesModeChoice->addItem(
                tr("Suffix files: a small \"%1\" file for each file").arg(QStringLiteral(".tolvane")), int(mode));
    }
    // This is 0 after at least one entry was added and -1 for an empty box, and
    // chosenVirtualFilesMode() handles the latter.
    _confirmedModeIndex = _virtualFilesModeChoice->currentIndex();
    _virtualFilesModeChoice->setVisible(_virtualFilesModeChoice->count() > 1);
}

Vfs::Mode PellionAdvancedSetupPage::chosenVirtualFilesMode() const
{
    // An empty box has no current data, and converting that would give mode 0 whatever that stands
    // for. The best available mode is used instead.
    if (_virtualFilesModeChoice->currentIndex() < 0)
        return bestAvailableVfsMode();
    return Vfs::Mode(_virtualFilesModeChoice->currentData().toInt());
}

// Runs for a change by the user and for one made in code, unless signals are blocked. The radio
// button's text depends on the mode, so it is renewed first, before any question is asked.
void PellionAdvancedSetupPage::slotVirtualFilesModeChosen(int index)
{
    _rVirtualFileSync->setText(virtualFilesText());
    // While virtual files are not checked, a new mode has no effect yet. It is taken without a
    // question, and slotVirtualFileSyncClicked() asks later about whichever mode is current then.
    if (!_rVirtualFileSync->isChecked()) {
        _confirmedModeIndex = index;
        return;
    }
    // The answer may come after the page has been destroyed. The guarded pointer is null by then
    // and the callback does nothing.
    QPointer<PellionAdvancedSetupPage> page(this);
    confirmVirtualFilesMode(this, chosenVirtualFilesMode(), [page, index](bool enable) {
        if (!page)
            return;
        if (enable) {
            page->_confirmedModeIndex = index;
            return;
        }
        // Going back must not count as a new choice, or the user would be asked again. Say entry 0
        // is confirmed and entry 1 is picked and declined: the box returns to 0 silently, and
        // since the slot does not run, the text is renewed by hand. Virtual files stay checked, in
        // the old mode.
        const QSignalBlocker blocker(page->_virtualFilesModeChoice);
        page->_virtualFilesModeChoice->setCurrentIndex(page->_confirmedModeIndex);
        page->_rVirtualFileSync->setText(page->virtualFilesText());
    });
}

// The page keeps no copy of the folder. Whatever sets the wizard's property changes what the
// checks here see, and an unset property reads as an empty string.
QString PellionAdvancedSetupPage::localFolder() const
{
    return _wizard->property("localFolder").toString();
}

bool PellionAdvancedSetupPage::isVirtualFileSyncChecked() const
{
    return _rVirtualFileSync->isChecked();
}

// The checkbox keeps its tick when another strategy is chosen and it is greyed out, so the
// strategy has to be tested as well.
bool PellionAdvancedSetupPage::isBigFolderConfirmationChecked() const
{
    return _rSyncEverything->isChecked() && _confCheckBoxSize->isChecked();
}

void PellionAdvancedSetupPage::setRemoteFolder(const QString &folder)
{
    // An empty name leaves the earlier remote folder in place, so this method cannot be used to
    // clear it.
    if (!folder.isEmpty())
        _remoteFolder = folder;
}

// The user name goes into the URL so that the folder checks can tell two accounts on the same
// server apart. Without credentials the account's URL is returned unchanged.
QUrl PellionAdvancedSetupPage::serverUrl() const
{
    QUrl url = _wizard->account()->url();
    if (AbstractCredentials *credentials = _wizard->account()->credentials())
        url.setUserName(credentials->user());
    return url;
}

// QWizard calls this when the page is reached with Next, so it can run more than once for one page
// object. The state of an earlier attempt is therefore reset here, and the folder has to be
// settled before updateStatus() judges it.
void PellionAdvancedSetupPage::initializePage()
{
    WizardStyleHelpers::setupErrorLabel(_errorLabel);
    const bool vfsAvailable = bestAvailableVfsMode() != Vfs::Off && Theme::instance()->showVirtualFilesOption();
    _rVirtualFileSync->setVisible(vfsAvailable && !Theme::instance()->disableVirtualFilesSyncFolder());
    // isHidden() tells whether this button was hidden explicitly. isVisible() would also be false
    // while the page itself is not on screen yet, and the mode choice would then stay hidden.
    _virtualFilesModeChoice->setVisible(!_rVirtualFileSync->isHidden() && _virtualFilesModeChoice->count() > 1);
    _checking = false;
    // Folders created in an earlier pass do not count for this visit, so validatePage() has to
    // request them again.
    _created = false;
    _lSyncEverythingSizeLabel->clear();
    _lSelectiveSyncSizeLabel->clear();

    if (FolderMan *folderMan = FolderMan::instance()) {
        QString good = folderMan->findGoodPathForNewSyncFolder(localFolder(), serverUrl(), FolderMan::GoodPathStrategy::AllowOnlyNewPath);
        // A configured folder takes precedence over the one proposed above and, unlike that one,
        // is looked up with the strategy that accepts an existing path.
        const QString overrideDir = ConfigFile().overrideLocalDir();
        if (!overrideDir.isEmpty())
            good = folderMan->findGoodPathForNewSyncFolder(overrideDir, serverUrl(), FolderMan::GoodPathStrategy::AllowExistingPath);
        _wizard->setProperty("localFolder", good);
    }
    updateStatus();
    // The focus is set from the event loop, once this call has returned and the wizard is done
    // with its own page change.
    QTimer::singleShot(0, this, [this] {
        if (QAbstractButton *finish = _wizard->button(QWizard::FinishButton))
            finish->setFocus();
    });

    // The request runs in the background and the page is usable meanwhile. Either answer ends in
    // updateStatus(), which repeats the free-space test with what is then known.
    auto *job = new PropfindJob(_wizard->account(), _remoteFolder, this);
    job->setProperties({ QByteArray(DavNamespace::Pl) + ":size" });
    connect(job, &PropfindJob::result, this, &PellionAdvancedSetupPage::slotQuotaRetrieved);
    connect(job, &PropfindJob::finishedWithError, this, &PellionAdvancedSetupPage::slotQuotaRetrievedWithError);
    job->start();

    // A blacklist of just "/" excludes the whole remote folder. The dialog opens from the event
    // loop, after the rest of the page has been filled in, and slotSelectiveSyncClicked() treats
    // this list specially if the user cancels.
    if (Theme::instance()->wizardSelectiveSyncDefaultNothing()) {
        _selectiveSyncBlacklist = QStringList { QStringLiteral("/") };
        setRadioChecked(_rSelectiveSync);
        QTimer::singleShot(0, this, &PellionAdvancedSetupPage::slotSelectiveSyncClicked);
    }

    ConfigFile config;
    // The pair holds whether to ask at all and the limit itself. validatePage() writes both back
    // the same way.
    const auto limit = config.newBigFolderSizeLimit();
    _confCheckBoxSize->setChecked(limit.first);
    _confSpinBox->setValue(static_cast<int>(limit.second));
    _confCheckBoxExternal->setChecked(config.confirmExternalStorage());

    const AccountPtr account = _wizard->account();
    const QUrl url = account->url();
    // Without scheme and user the URL still starts with two slashes, as in "//host/path", and
    // mid(2) turns that into "host/path".
    _serverAddressLabel->setText(url.isValid() ? url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveScheme).toString().mid(2) : QString());
    _userNameLabel->setText(account->davDisplayName());
    fetchAvatar();
    customizeStyle();
    if (auto *next = qobject_cast<QPushButton *>(_wizard->button(QWizard::NextButton)))
        next->setDefault(true);
    armOverrideShortcut();
}

// Puts the program's icon in place first, then asks for the picture. Without a user name on the
// account there is nothing to ask for, and the icon remains.
void PellionAdvancedSetupPage::fetchAvatar()
{
    const int shown = 32;
    _serverIcon->setPixmap(Theme::instance()->applicationIcon().pixmap(shown, shown));
    const AccountPtr account = _wizard->account();
    if (account->davUser().isEmpty())
        return;
    // The picture covers 32 logical pixels on either kind of screen. On a high-density screen 64
    // are requested and the ratio is 2, so 64 / 2 gives 32 again, only sharper; otherwise it is 32
    // at ratio 1.
    const int requested = Theme::isHidpi() ? 2 * shown : shown;
    const qreal ratio = qreal(requested) / shown;
    auto *job = new AvatarJob(account, account->davUser(), requested, this);
    job->setTimeout(20000);
    connect(job, &AvatarJob::avatarPixmap, this, [this, ratio](const QImage &image) {
        // No picture on the server (or none that decodes): the program's icon stays.
        if (image.isNull())
            return;
        QPixmap avatar = QPixmap::fromImage(AvatarJob::makeCircularAvatar(image));
        avatar.setDevicePixelRatio(ratio);
        _serverIcon->setPixmap(avatar);
    });
    job->start();
}

void PellionAdvancedSetupPage::slotStyleChanged()
{
    customizeStyle();
}

// Colours and pictures are derived from the current palette, so this has to run again whenever the
// palette changes. slotStyleChanged() is the way to ask for that from outside.
void PellionAdvancedSetupPage::customizeStyle()
{
    const QColor window = palette().color(QPalette::Window);
    _progressIndicator->setColor(Theme::isDarkColor(window) ? Qt::white : Qt::black);
    const QIcon arrow = Theme::createColorAwareIcon(Theme::themePrefix + QStringLiteral("sync-arrow.svg"), palette());
    _syncLogoLabel->setPixmap(arrow.pixmap(QSize(50, 50)));
    // A branded build may bring folder pictures for light and dark windows; the coloured one
    // serves every other case.
    const QString branded = Theme::hidpiFileName(QStringLiteral("folder.png"), window, this);
    const QString folder = Theme::instance()->isBranded() && QFile::exists(branded)
        ? branded
        : Theme::hidpiFileName(Theme::themePrefix + QStringLiteral("colored/folder.png"), this);
    QPixmap folderPicture(folder);
    // A file wider than 64 pixels is taken as a double-density picture: 128 pixels are drawn 64
    // wide, while a 64-pixel file keeps its size at ratio 1.
    folderPicture.setDevicePixelRatio(folderPicture.width() > 64 ? 2.0 : 1.0);
    _localIcon->setPixmap(folderPicture);
}

// initializePage() may call this repeatedly. The flag lets it through once, since a second pass
// would add another handler to accepted.
void PellionAdvancedSetupPage::armOverrideShortcut()
{
    if (!Theme::instance()->forceOverrideServerUrl() || _overrideShortcutArmed)
        return;
    _overrideShortcutArmed = true;
    QTimer::singleShot(0, this, [this] {
        // The overrides are removed from the configuration only when the wizard is accepted. After
        // a cancelled wizard they are still there for the next run.
        connect(_wizard, &QDialog::accepted, this, [] {
            ConfigFile config;
            config.setOverrideServerUrl(QString());
            config.setOverrideLocalDir(QString());
        });
        // Without a fixed folder the user still has to choose, so the page waits. The handler
        // connected above remains in force.
        if (ConfigFile().overrideLocalDir().isEmpty())
            return;
        // Server and folder are fixed, so nothing waits for the user. The folders are still
        // created and checked as for "Connect": the wizard finishes once they are there, and a
        // folder that cannot be used leaves the page open with the reason.
        if (isComplete())
            validatePage();
    });
}

// Returns the free bytes where the local folder is or will be, or -1 if that cannot be found out.
qint64 PellionAdvancedSetupPage::availableLocalSpace() const
{
    QString path = localFolder();
    // A folder that is yet to be created has no storage of its own to ask about. For
    // "/home/me/Sync" under the home "/home/me", the space of the home folder is measured instead.
    if (!QDir(path).exists()) {
        const QString home = QDir::homePath();
        path = path.contains(home) ? home : path;
    }
    const QStorageInfo storage(QDir::toNativeSeparators(path));
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

// Depends on the wizard's folder property, _remoteFolder, the chosen strategy and the known sizes,
// so these have to be set before the call. It ends with completeChanged(), which makes the wizard
// ask isComplete() again.
void PellionAdvancedSetupPage::updateStatus()
{
    const QString folder = localFolder();
    // An empty message stands for a usable folder. The result code is not looked at, only the
    // text.
    QString message;
    if (FolderMan *folderMan = FolderMan::instance()) {
        const auto [result, text] = folderMan->checkPathValidityForNewFolder(folder, serverUrl());
        message = text;
    }
    // A folder already synced for this server and user would give the account a second
    // connection on the same files: it is refused like any other unusable folder.
    _localFolderValid = message.isEmpty();

    QString status;
    // An empty name and "/" both mean the whole account. Only a narrower remote folder is named in
    // the status and on the button.
    if (!_remoteFolder.isEmpty() && _remoteFolder != QLatin1String("/")) {
        status = tr("%1 folder \"%2\" is synced to local folder \"%3\"")
                     .arg(Theme::instance()->appName(), _remoteFolder, Utility::escape(QDir::toNativeSeparators(folder)));
        _rSyncEverything->setText(tr("Sync the folder \"%1\"").arg(_remoteFolder));
    }
    // Hidden entries count: erasing a folder of only hidden files would lose them too.
    const bool nonEmpty = QDir(folder).exists()
        && !QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
    if (nonEmpty)
        status += tr("Warning: The local folder is not empty. Pick a resolution!");
    // The choice between keeping and erasing is offered only where there is something to erase.
    _resolutionWidget->setVisible(nonEmpty);
    _localPath->setText(QDir::toNativeSeparators(folder));
    _localPath->setToolTip(QDir::toNativeSeparators(folder));
    // The label elides when it is resized; a new path in a label of the same size is elided here.
    QResizeEvent resize(_localPath->size(), _localPath->size());
    QCoreApplication::sendEvent(_localPath, &resize);
    const qint64 freeSpace = availableLocalSpace();
    _lFreeSpace->setText(tr("%1 free space", "%1 gets replaced with the size and a matching unit. Example: 3 MB or 5 GB")
                             .arg(Utility::octetsToString(freeSpace)));
    _syncModeLabel->setText(status);
    // The height hint follows the text, so it is read after the text has been set.
    _syncModeLabel->setFixedHeight(_syncModeLabel->sizeHint().height());
    const QString space = freeSpaceMessage();
    // One label serves three messages. Missing space replaces a complaint about the path, and a
    // creation failure shows only if neither exists. _localFolderValid was set from the path check
    // alone, so a lack of space is reported without changing it.
    if (!space.isEmpty())
        message = space;
    // A late answer about the remote size must not hide why the folders could not be created.
    if (message.isEmpty())
        message = _creationError;
    _errorLabel->setText(message);
    _errorLabel->setVisible(!message.isEmpty());
    _checking = false;
    Q_EMIT completeChanged();
}

QString PellionAdvancedSetupPage::freeSpaceMessage() const
{
    // With a selection the test uses what the selection holds, as far as it is known.
    const qint64 size = _rSyncEverything->isChecked() ? _rSize : _selectedSize;
    const qint64 freeSpace = availableLocalSpace();
    // Either value may be -1 for unknown, and then no message is given. Equal sizes count as too
    // little: 5 GB to sync into 5 GB free would leave nothing over.
    if (size >= 0 && freeSpace >= 0 && size >= freeSpace)
        return tr("There isn't enough free space in the local folder!");
    return {};
}

void PellionAdvancedSetupPage::setRadioChecked(QRadioButton *button)
{
    // Taking away checkable also clears the check of the button that loses it, without a toggled
    // signal. At most one of the two guarded buttons is checkable afterwards, and none when
    // "Synchronize everything" is chosen.
    for (QRadioButton *guarded : { _rSelectiveSync, _rVirtualFileSync })
        guarded->setCheckable(guarded == button);
    button->setCheckable(true);
    button->setChecked(true);
}

QString PellionAdvancedSetupPage::virtualFilesText() const
{
    // The remark belongs to the mode, so the text has to be rebuilt after each change of mode.
    const QString note = chosenVirtualFilesMode() == Vfs::WindowsCfApi ? QString() : tr("(experimental)");
    return tr("Use &virtual files instead of downloading content immediately %1").arg(note);
}

// The folder is passed in because slotSelectFolder() calls this before it stores the new folder in
// the wizard.
void PellionAdvancedSetupPage::updateVirtualFilesOption(const QString &folder)
{
    if (_rVirtualFileSync->isHidden())
        return;
    // For a drive root such as "D:\" the button explains why it is unavailable and the strategy
    // falls back to syncing everything. Picking a subfolder later restores the text and enables
    // the button, but virtual files have to be chosen anew.
    if (Utility::isPathWindowsDrivePartitionRoot(folder)) {
        _rVirtualFileSync->setText(tr("Virtual files are not supported for Windows partition roots as local folder. "
                                      "Please choose a valid subfolder under drive letter."));
        setRadioChecked(_rSyncEverything);
        _rVirtualFileSync->setEnabled(false);
    } else {
        _rVirtualFileSync->setText(virtualFilesText());
        _rVirtualFileSync->setEnabled(true);
    }
}

void PellionAdvancedSetupPage::slotSelectFolder()
{
    const QString dir = QFileDialog::getExistingDirectory(nullptr, tr("Local Sync Folder"), QDir::homePath());
    // A cancelled dialog returns an empty path, and the current folder stays.
    if (!dir.isEmpty()) {
        updateVirtualFilesOption(dir);
        _wizard->setProperty("localFolder", dir);
        // The failure concerned the previous folder. If it were kept, updateStatus() would show it
        // for the new one.
        _creationError.clear();
        updateStatus();
    }
    const QString space = freeSpaceMessage();
    if (!space.isEmpty()) {
        _errorLabel->setText(space);
        _errorLabel->show();
    }
    _checking = false;
    Q_EMIT completeChanged();
}

// Connected to clicked, so it runs for the user's own click and not when setRadioChecked() is
// called in code. The status is renewed last, because the free-space test now goes by the full
// remote size.
void PellionAdvancedSetupPage::slotSyncEverythingClicked()
{
    _lSelectiveSyncSizeLabel->clear();
    setRadioChecked(_rSyncEverything);
    _selectiveSyncBlacklist.clear();
    _selectedSize = -1;
    updateStatus();
}

// Serves both the radio button and the push button beside it. Since the radio button is not
// checkable until a selection exists, cancelling the first dialog leaves the previous strategy
// checked.
void PellionAdvancedSetupPage::slotSelectiveSyncClicked()
{
    auto *dialog = new SelectiveSyncDialog(_wizard->account(), _remoteFolder, _selectiveSyncBlacklist, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        QStringList blackList;
        if (result == QDialog::Accepted) {
            blackList = dialog->createBlackList();
        } else if (result == QDialog::Rejected && _selectiveSyncBlacklist == QStringList { QStringLiteral("/") }) {
            blackList = dialog->oldBlackList();
        } else {
            updateStatus();
            return;
        }
        _selectiveSyncBlacklist = blackList;
        // An empty blacklist excludes nothing, which is the same as syncing everything. Accepting
        // the dialog with all folders ticked therefore moves the check to that button and sets the
        // selected size back to -1.
        if (!blackList.isEmpty()) {
            {
                // This silences the selection button only. The button that loses its check still
                // emits toggled, which greys out the big-folder controls.
                const QSignalBlocker blocker(_rSelectiveSync);
                setRadioChecked(_rSelectiveSync);
            }
            const qint64 estimate = dialog->estimatedSize();
            _selectedSize = estimate;
            // An estimate of zero or less is not worth showing and leaves the label empty. The
            // value is kept for the free-space test all the same, where a negative one means
            // unknown.
            _lSelectiveSyncSizeLabel->setText(estimate > 0 ? QStringLiteral("(%1)").arg(Utility::octetsToString(estimate)) : QString());
        } else {
            setRadioChecked(_rSyncEverything);
            _lSelectiveSyncSizeLabel->clear();
            _selectedSize = -1;
        }
        // The list is also placed on the wizard, where it can be read without going through this
        // page.
        _wizard->setProperty("blacklist", _selectiveSyncBlacklist);
        updateStatus();
    });
    dialog->setWindowModality(Qt::WindowModal);
    // open() returns at once. What the user decides is handled in the finished handler above,
    // while the dialog still exists.
    dialog->open();
}

void PellionAdvancedSetupPage::slotVirtualFileSyncClicked()
{
    // Unconfirmed, a click leaves the button as it was.
    if (_rVirtualFileSync->isCheckable() && _rVirtualFileSync->isChecked())
        return;
    QPointer<PellionAdvancedSetupPage> page(this);
    confirmVirtualFilesMode(this, chosenVirtualFilesMode(), [page](bool enable) {
        if (enable && page) {
            page->setRadioChecked(page->_rVirtualFileSync);
            // The strategy decides which size is compared with the free space, so a warning shown
            // for the old one may have to go.
            page->updateStatus();
        }
    });
}

void PellionAdvancedSetupPage::slotQuotaRetrieved(const QVariantMap &result)
{
    // The value passes through a double, which holds whole byte counts exactly up to 2^53.
    _rSize = static_cast<qint64>(result.value(QStringLiteral("size")).toDouble());
    _lSyncEverythingSizeLabel->setText(QStringLiteral("(%1)").arg(Utility::octetsToString(_rSize)));
    updateStatus();
}

void PellionAdvancedSetupPage::slotQuotaRetrievedWithError(QNetworkReply *)
{
    // The size is only needed for the label and the space warning. Marked unknown, it disables
    // that test, and a failed request does not keep the user from connecting.
    _rSize = -1;
    _lSyncEverythingSizeLabel->clear();
    updateStatus();
}

// Reports a failed creation and ends the waiting state, so that the user can try again. The text
// is remembered because updateStatus() would otherwise wipe it. An empty text clears the error and
// hides the label.
void PellionAdvancedSetupPage::setErrorString(const QString &err)
{
    _creationError = err;
    _errorLabel->setText(err);
    _errorLabel->setVisible(!err.isEmpty());
    _checking = false;
    Q_EMIT completeChanged();
}

// Marks the folders as ready but does not advance the wizard. The page has to be validated once
// more, and that pass succeeds because of _created.
void PellionAdvancedSetupPage::directoriesCreated()
{
    _checking = false;
    _created = true;
    _progressIndicator->hide();
    _progressIndicator->stopAnimation();
    Q_EMIT completeChanged();
}

// Decides whether "Connect" can be pressed. It is false while creation is running, which keeps a
// second request from being started, so code that changes either flag has to emit
// completeChanged() afterwards.
bool PellionAdvancedSetupPage::isComplete() const
{
    return !_checking && _localFolderValid;
}

bool PellionAdvancedSetupPage::validatePage()
{
    // Availability depends on the folder as well as the mode, so it is checked here, when both are
    // final. It is checked on the second pass too.
    if (_rVirtualFileSync->isChecked()) {
        const auto availability = Vfs::checkAvailability(localFolder(), chosenVirtualFilesMode());
        if (!availability) {
            auto *box = new QMessageBox(QMessageBox::Warning, tr("Virtual files are not supported at the selected location"),
                availability.error(), QMessageBox::Ok, this);
            box->setObjectName(QStringLiteral("virtualFilesNotSupported"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            // The box does not block. Returning false keeps the page open behind it, and the user
            // can choose another folder or strategy.
            box->open();
            return false;
        }
    }
    if (_created) {
        _checking = false;
        _progressIndicator->hide();
        return true;
    }
    // This must come before _checking is set, because setErrorString() resets that flag. It also
    // removes the message of an earlier attempt.
    setErrorString(QString());
    _checking = true;
    _resultLayout->setEnabled(true);
    _progressIndicator->show();
    _progressIndicator->startAnimation();
    Q_EMIT completeChanged();
    // With another strategy these controls are greyed out, so their values are not saved and the
    // configuration keeps what it had.
    if (_rSyncEverything->isChecked()) {
        ConfigFile config;
        config.setNewBigFolderSizeLimit(_confCheckBoxSize->isChecked(), _confSpinBox->value());
        config.setConfirmExternalStorage(_confCheckBoxExternal->isChecked());
    }
    // Emitted last, so that a receiver answering immediately finds the waiting state already set
    // up. The outcome comes back through directoriesCreated() or setErrorString(), and false holds
    // the wizard on this page until then.
    Q_EMIT createLocalAndRemoteFolders(localFolder(), _remoteFolder);
    return false;
}

} // namespace TLN
