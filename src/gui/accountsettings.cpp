/*
 * Builds and drives the page of one account: connection label, storage use, folder list, selective
 * sync bars and end-to-end encryption banner. The constructor creates the widgets and wires model,
 * view, buttons, account state and encryption signals to the slots here; from then on the page
 * reacts to signals. Folder commands target the view's current row, which the context menus set
 * first and the slots resolve through its alias to a Folder in FolderMan. Several questions use
 * boxes that do not block, so their handlers look the folder up again or hold a QPointer to it.
 * The account state may be null.
 */
#include "accountsettings.h"

#include "configfile.h"
#include "syncresult.h"
#include "systray.h"
#include "encryptfolderjob.h"
#include "clientsideencryption.h"
#include "syncjournaldb.h"
#include "vfsmodeconfirmation.h"
#include "vfs.h"
#include "syncjournalfilerecord.h"
#include "guiutility.h"

#include "account.h"
#include "accountstate.h"
#include "common/utility_win.h"
#include "creds/abstractcredentials.h"
#include "filesystembase.h"
#include "foldercreationdialog.h"
#include "folderwizard.h"
#include "ignorelisttablewidget.h"
#include "folder.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "kmessagewidget.h"
#include "networksettings.h"
#include "sslbutton.h"
#include "theme.h"
#include "tooltipupdater.h"
#include "utility.h"

#include <QAction>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QUuid>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTabWidget>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>

// With QtInfoMsg as the threshold, messages of level info and above are printed by default, while
// debug messages of this category need a logging rule to appear.
Q_LOGGING_CATEGORY(lcAccountSettings, "corvath.gui.account.settings", QtInfoMsg)

namespace TLN {

namespace {

/// The account URL without user information: it may carry a user and even a password, which
/// must never reach a label, a tool tip or a link the user can open or copy.
QUrl safeUrl(const QUrl &url)
{
    // Works on a copy, so the account's own URL keeps its user information. Setting an empty user
    // info drops user name and password in one step; host, port and path stay, and the result
    // still leads to the server.
    QUrl copy = url;
    copy.setUserInfo(QString());
    return copy;
}

} // namespace

// Holds plain pointers to a view and a model it does not own, so both must live as long as it
// filters events. AccountSettings creates it as a child of the page that also holds the two.
MouseCursorChanger::MouseCursorChanger(FolderStatusView *folderList, FolderStatusModel *model, QObject *parent)
    : QObject(parent)
    , _folderList(folderList)
    , _model(model)
{ }

// Picks the pointer shape afresh on each hover move: a hand over the message area or the options
// button of a folder row, an arrow elsewhere. slotFolderListClicked tests the same two areas, so a
// change to what can be clicked belongs in both places. The base class gets the event in either
// case and does not swallow it, so the view still handles it.
bool MouseCursorChanger::eventFilter(QObject *watched, QEvent *event)
{
    // Hover events reach a widget only while Qt::WA_Hover is set on it; the constructor sets it on
    // the list. Without it this branch would not run.
    if (event->type() == QEvent::HoverMove) {
        Qt::CursorShape shape = Qt::ArrowCursor;
        // The position is taken from the global cursor and mapped to the view itself, not to its
        // viewport. The list has no frame and a hidden header, so neither shifts the rows against
        // these coordinates.
        const QPoint pos = _folderList->mapFromGlobal(QCursor::pos());
        const QModelIndex index = _folderList->indexAt(pos);
        if (_model->rowKind(index) == FolderStatusModel::RowKind::FolderRow) {
            const QRect rect = _folderList->visualRect(index);
            if (FolderStatusDelegate::messagesAreaRect(rect).contains(pos)
                || FolderStatusDelegate::optionsButtonArea(rect, _folderList->layoutDirection()).contains(pos))
                shape = Qt::PointingHandCursor;
        }
        _folderList->setCursor(shape);
    }
    return QObject::eventFilter(watched, event);
}

// The order of steps matters. buildForm comes first because the rest uses the widgets it creates,
// and the model is loaded before the view gets it. With a null accountState the encryption setup
// and the state connection are left out, and the network page receives an empty AccountPtr.
AccountSettings::AccountSettings(AccountState *accountState, QWidget *parent)
    : QWidget(parent)
    , _accountState(accountState)
    , _model(new FolderStatusModel(this))
    , _userInfo(accountState, false, true)
{
    buildForm();
    _model->loadAccount(_accountState);
    _delegate = new FolderStatusDelegate;
    // setItemDelegate does not take ownership, so the delegate gets this page as its parent and is
    // deleted with it.
    _delegate->setParent(this);
    connect(this, &AccountSettings::styleChanged, _delegate, &FolderStatusDelegate::slotStyleChanged);

    _folderList->header()->hide();
    _folderList->setItemDelegate(_delegate);
    _folderList->setModel(_model);
    _folderList->setMinimumWidth(300);
    new ToolTipUpdater(_folderList);

    // The connection page has index 2 only for now: buildForm adds the folder list as 0, the
    // virtual file page as 1 and this one as 2. It must be filled before removeTab(1), since
    // afterwards the same page has index 1 and widget(2) is null.
    auto *connectionSettingsLayout = new QVBoxLayout(_tabWidget->widget(2));
    connectionSettingsLayout->setContentsMargins(0, 0, 0, 0);
    connectionSettingsLayout->addWidget(
        new NetworkSettings(_accountState ? _accountState->account() : AccountPtr(), this));
    // removeTab takes the page out of the tab bar but does not delete its widget.
    _tabWidget->removeTab(1);
    _tabWidget->setCurrentIndex(0);

    auto *mouseCursorChanger = new MouseCursorChanger(_folderList, _model, this);
    // Mouse tracking and the hover attribute make the list report moves with no button pressed,
    // which is what the cursor changer installed below feeds on.
    _folderList->setMouseTracking(true);
    _folderList->setAttribute(Qt::WA_Hover, true);
    _folderList->installEventFilter(mouseCursorChanger);

    connect(_folderList, &QWidget::customContextMenuRequested, this, &AccountSettings::slotCustomContextMenuRequested);
    connect(_folderList, &QAbstractItemView::clicked, this, &AccountSettings::slotFolderListClicked);
    // Unfolding, folding, pending changes and new rows all rebuild the notice, because
    // refreshSelectiveSyncStatus shows a path as a link only when the model already has a row for
    // it.
    connect(_folderList, &QTreeView::expanded, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_folderList, &QTreeView::collapsed, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_model, &FolderStatusModel::suggestExpand, _folderList, &QTreeView::expand);
    connect(_model, &FolderStatusModel::dirtyChanged, this, &AccountSettings::refreshSelectiveSyncStatus);
    refreshSelectiveSyncStatus();
    connect(_model, &QAbstractItemModel::rowsInserted, this, &AccountSettings::refreshSelectiveSyncStatus);

    // The two actions are added to the page itself, so their shortcuts work although no menu holds
    // them. F6 schedules the current folder; Ctrl+F6 also wipes its error blacklist and forces
    // remote discovery first.
    auto *syncNowAction = new QAction(this);
    syncNowAction->setObjectName(QStringLiteral("syncNowAction"));
    syncNowAction->setShortcut(QKeySequence(Qt::Key_F6));
    connect(syncNowAction, &QAction::triggered, this, &AccountSettings::slotScheduleCurrentFolder);
    addAction(syncNowAction);
    auto *syncNowWithRemoteDiscovery = new QAction(this);
    syncNowWithRemoteDiscovery->setObjectName(QStringLiteral("syncNowWithRemoteDiscoveryAction"));
    syncNowWithRemoteDiscovery->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F6));
    connect(syncNowWithRemoteDiscovery, &QAction::triggered, this,
        &AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery);
    addAction(syncNowWithRemoteDiscovery);

    _selectiveSyncApply->setEnabled(false);
    _selectiveSyncStatus->hide();
    _selectiveSyncButtons->hide();
    _selectiveSyncLabel->hide();
    _bigFolderUi->hide();
    connect(_model, &QAbstractItemModel::dataChanged, this, &AccountSettings::slotSelectiveSyncChanged);
    // Slots run in the order in which they were connected: a click on Apply first hides the bar
    // and then hands the choices to the model, and Cancel first hides the bar and then resets the
    // model. The big folder buttons go straight to the model.
    connect(_selectiveSyncApply, &QPushButton::clicked, this, &AccountSettings::slotHideSelectiveSyncWidget);
    connect(_selectiveSyncCancel, &QPushButton::clicked, this, &AccountSettings::slotHideSelectiveSyncWidget);
    connect(_selectiveSyncApply, &QPushButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_bigFolderApply, &QPushButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_selectiveSyncCancel, &QPushButton::clicked, _model, &FolderStatusModel::resetFolders);
    connect(_bigFolderSyncAll, &QPushButton::clicked, _model, &FolderStatusModel::slotSyncAllPendingBigFolders);
    connect(_bigFolderSyncNone, &QPushButton::clicked, _model, &FolderStatusModel::slotSyncNoPendingBigFolders);
    connect(_selectiveSyncNotification, &QLabel::linkActivated, this, &AccountSettings::slotLinkActivated);

    if (FolderMan *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderListChanged, _model, &FolderStatusModel::resetFolders);
    connect(this, &AccountSettings::folderChanged, _model, &FolderStatusModel::resetFolders);

    // The user cannot close the banner. It starts hidden and is shown by
    // checkClientSideEncryptionState or by the encryption slots further down.
    _encryptionMessage->setCloseButtonVisible(false);
    _encryptionMessage->hide();
    if (_accountState) {
        initializeE2eEncryption();
        // The tray opens and closes the token discovery dialog, so these signals stay unconnected
        // when there is no tray object.
        if (auto *tray = Systray::instance()) {
            ClientSideEncryption *e2e = _accountState->account()->e2e();
            connect(e2e, &ClientSideEncryption::startingDiscoveryEncryptionUsbToken, tray,
                &Systray::createEncryptionTokenDiscoveryDialog);
            connect(e2e, &ClientSideEncryption::finishedDiscoveryEncryptionUsbToken, tray,
                &Systray::destroyEncryptionTokenDiscoveryDialog);
        }
    }

    _connectLabel->setText(tr("No account configured."));
    if (_accountState) {
        connect(_accountState, &AccountState::stateChanged, this, &AccountSettings::slotAccountStateChanged);
    }
    // Shows the state the account already has, since stateChanged reports only later changes.
    // Without an account the slot takes the state to be Disconnected.
    slotAccountStateChanged();

    connect(&_userInfo, &UserInfo::quotaUpdated, this, &AccountSettings::slotUpdateQuota);
    // Runs after the label has its text, because it recolours the links it finds in that text.
    customizeStyle();
}

AccountSettings::~AccountSettings() = default;

// Creates widgets and layouts and connects nothing; the constructor does that afterwards. The
// outer grid has one column, with status, encryption banner, storage, tabs, selective sync bar and
// big folder notice in rows 0 to 5. The order in which the tabs are added is relied on by the
// constructor, which addresses them by index.
void AccountSettings::buildForm()
{
    // A name given to the page beforehand is kept; the default applies only when there is none.
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("TLN__AccountSettings"));
    setWindowTitle(tr("Form"));
    resize(1028, 871);
    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout"));

    _accountStatus = new QWidget(this);
    _accountStatus->setObjectName(QStringLiteral("accountStatus"));
    auto *statusGrid = new QGridLayout(_accountStatus);
    statusGrid->setObjectName(QStringLiteral("gridLayout_2"));
    statusGrid->setContentsMargins(0, 0, 0, 0);
    _sslButton = new SslButton(_accountStatus);
    _sslButton->setObjectName(QStringLiteral("sslButton"));
    _sslButton->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    _connectLabel = new QLabel(_accountStatus);
    _connectLabel->setObjectName(QStringLiteral("connectLabel"));
    // The label reads its text as markup and opens links outside the program. Names and addresses
    // put into it must therefore be escaped first, as slotAccountStateChanged does.
    _connectLabel->setTextFormat(Qt::RichText);
    _connectLabel->setWordWrap(true);
    _connectLabel->setOpenExternalLinks(true);
    _connectLabel->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    _connectLabel->setText(tr("Connected with <server> as <user>"));
    statusGrid->addWidget(_sslButton, 0, 0);
    statusGrid->addWidget(_connectLabel, 0, 1);
    grid->addWidget(_accountStatus, 0, 0);

    _encryptionMessage = new KMessageWidget(this);
    _encryptionMessage->setObjectName(QStringLiteral("encryptionMessage"));
    grid->addWidget(_encryptionMessage, 1, 0);

    auto *storage = new QHBoxLayout;
    storage->setObjectName(QStringLiteral("storageGroupBox"));
    _quotaInfoLabel = new QLabel(tr("Storage space: …"), this);
    _quotaInfoLabel->setObjectName(QStringLiteral("quotaInfoLabel"));
    _quotaInfoLabel->setTextFormat(Qt::PlainText);
    _quotaInfoLabel->setWordWrap(false);
    _quotaInfoLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    _quotaProgressBar = new QProgressBar(this);
    _quotaProgressBar->setObjectName(QStringLiteral("quotaProgressBar"));
    _quotaProgressBar->setEnabled(false);
    _quotaProgressBar->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
    _quotaProgressBar->setMaximumHeight(7);
    _quotaProgressBar->setMaximum(100);
    // The range runs from 0 to 100, so -1 lies below it and means no progress yet. slotUpdateQuota
    // supplies the first real value and enables the bar.
    _quotaProgressBar->setValue(-1);
    _quotaProgressBar->setTextVisible(false);
    storage->addWidget(_quotaInfoLabel);
    storage->addWidget(_quotaProgressBar);
    grid->addLayout(storage, 2, 0);

    _tabWidget = new QTabWidget(this);
    _tabWidget->setObjectName(QStringLiteral("tabWidget"));
    _tabWidget->setTabShape(QTabWidget::Rounded);
    auto *standardSyncTab = new QWidget;
    standardSyncTab->setObjectName(QStringLiteral("standardSyncTab"));
    auto *standardLayout = new QVBoxLayout(standardSyncTab);
    standardLayout->setObjectName(QStringLiteral("verticalLayout_4"));
    standardLayout->setContentsMargins(0, 0, 0, 0);
    _folderList = new FolderStatusView(standardSyncTab);
    _folderList->setObjectName(QStringLiteral("_folderList"));
    _folderList->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    _folderList->setContextMenuPolicy(Qt::CustomContextMenu);
    _folderList->setAutoFillBackground(false);
    _folderList->setFrameShape(QFrame::NoFrame);
    _folderList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _folderList->setAnimated(true);
    standardLayout->addWidget(_folderList);
    auto *fileProviderTab = new QWidget;
    fileProviderTab->setObjectName(QStringLiteral("fileProviderTab"));
    auto *connectionSettingsTab = new QWidget;
    connectionSettingsTab->setObjectName(QStringLiteral("connectionSettingsTab"));
    _tabWidget->addTab(standardSyncTab, tr("Standard file sync"));
    _tabWidget->addTab(fileProviderTab, tr("Virtual file sync"));
    _tabWidget->addTab(connectionSettingsTab, tr("Connection settings"));
    _tabWidget->setCurrentIndex(0);
    grid->addWidget(_tabWidget, 3, 0);

    _selectiveSyncStatus = new QWidget(this);
    _selectiveSyncStatus->setObjectName(QStringLiteral("selectiveSyncStatus"));
    auto *statusRow = new QHBoxLayout(_selectiveSyncStatus);
    statusRow->setObjectName(QStringLiteral("horizontalLayout_3"));
    auto *statusColumn = new QVBoxLayout;
    statusColumn->setObjectName(QStringLiteral("verticalLayout_3"));
    _selectiveSyncLabel = new QLabel(tr("Unchecked folders will be <b>removed</b> from your local file system and will "
                                        "not be synchronized to this computer anymore"),
        _selectiveSyncStatus);
    _selectiveSyncLabel->setObjectName(QStringLiteral("selectiveSyncLabel"));
    _selectiveSyncLabel->setTextFormat(Qt::RichText);
    _selectiveSyncLabel->setWordWrap(true);
    _selectiveSyncLabel->setOpenExternalLinks(true);
    _selectiveSyncLabel->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Maximum);
    statusColumn->addWidget(_selectiveSyncLabel);
    statusRow->addLayout(statusColumn, 1);
    _selectiveSyncButtons = new QWidget(_selectiveSyncStatus);
    _selectiveSyncButtons->setObjectName(QStringLiteral("selectiveSyncButtons"));
    auto *buttonsRow = new QHBoxLayout(_selectiveSyncButtons);
    buttonsRow->setObjectName(QStringLiteral("horizontalLayout"));
    buttonsRow->setContentsMargins(0, 0, 0, 0);
    _selectiveSyncCancel = new QPushButton(tr("Cancel"), _selectiveSyncButtons);
    _selectiveSyncCancel->setObjectName(QStringLiteral("selectiveSyncCancel"));
    _selectiveSyncApply = new QPushButton(tr("Apply"), _selectiveSyncButtons);
    _selectiveSyncApply->setObjectName(QStringLiteral("selectiveSyncApply"));
    for (QPushButton *b : { _selectiveSyncCancel, _selectiveSyncApply }) {
        b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Maximum);
        buttonsRow->addWidget(b);
    }
    statusRow->addWidget(_selectiveSyncButtons);
    grid->addWidget(_selectiveSyncStatus, 4, 0);

    _bigFolderUi = new QWidget(this);
    _bigFolderUi->setObjectName(QStringLiteral("bigFolderUi"));
    auto *bigColumn = new QVBoxLayout(_bigFolderUi);
    bigColumn->setObjectName(QStringLiteral("verticalLayout"));
    bigColumn->setContentsMargins(0, 0, 0, 0);
    // External links stay off on this label, unlike on the other two with links. Only then does a
    // click raise linkActivated, which slotLinkActivated uses to jump to the folder's row.
    _selectiveSyncNotification = new QLabel(_bigFolderUi);
    _selectiveSyncNotification->setObjectName(QStringLiteral("selectiveSyncNotification"));
    _selectiveSyncNotification->setStyleSheet(QStringLiteral("color: red"));
    _selectiveSyncNotification->setWordWrap(true);
    bigColumn->addWidget(_selectiveSyncNotification);
    auto *bigRow = new QHBoxLayout;
    bigRow->setObjectName(QStringLiteral("horizontalLayout_2"));
    bigRow->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    _bigFolderSyncAll = new QPushButton(tr("Synchronize all"), _bigFolderUi);
    _bigFolderSyncAll->setObjectName(QStringLiteral("bigFolderSyncAll"));
    _bigFolderSyncNone = new QPushButton(tr("Synchronize none"), _bigFolderUi);
    _bigFolderSyncNone->setObjectName(QStringLiteral("bigFolderSyncNone"));
    _bigFolderApply = new QPushButton(tr("Apply manual changes"), _bigFolderUi);
    _bigFolderApply->setObjectName(QStringLiteral("bigFolderApply"));
    bigRow->addWidget(_bigFolderSyncAll);
    bigRow->addWidget(_bigFolderSyncNone);
    bigRow->addWidget(_bigFolderApply);
    bigColumn->addLayout(bigRow);
    grid->addWidget(_bigFolderUi, 5, 0);
}

// Ties the quota updates to the page being on screen: _userInfo is active while the page is
// visible. By the time Qt delivers a Show or Hide event, isVisible already gives the new value, so
// one call serves both.
bool AccountSettings::event(QEvent *e)
{
    if (e->type() == QEvent::Hide || e->type() == QEvent::Show) {
        _userInfo.setActive(isVisible());
        // With no more than two top-level rows the first one is unfolded on show, so a short list
        // opens with its contents. Longer lists keep their state.
        if (e->type() == QEvent::Show && _model->rowCount() <= 2)
            _folderList->setExpanded(_model->index(0, 0), true);
    }
    return QWidget::event(e);
}

// The page restyles itself first and then passes the change on; the constructor connected
// styleChanged to the delegate, which draws the rows.
void AccountSettings::slotStyleChanged()
{
    customizeStyle();
    Q_EMIT styleChanged();
}

// Reads the label's current text back, recolours its links and sets it again, so it can run at any
// time without knowing which state message is shown. The highlight colour is written into the
// style sheet as a fixed value, so a palette change takes effect only when this runs again.
void AccountSettings::customizeStyle()
{
    QString msg = _connectLabel->text();
    Theme::replaceLinkColorStringBackgroundAware(msg);
    _connectLabel->setText(msg);
    const QColor color = palette().color(QPalette::Highlight);
    _quotaProgressBar->setStyleSheet(
        QStringLiteral("QProgressBar {border: 1px solid grey;border-radius: 5px;text-align: center;}"
                       "QProgressBar::chunk {background-color: %1; width: 1px;}")
            .arg(color.name()));
}

// Returns an empty string when no row is current, and also when the view has no selection model.
// Callers must expect that and either test the alias or check the folder they look up with it.
QString AccountSettings::selectedFolderAlias() const
{
    const QModelIndex selected
        = _folderList->selectionModel() ? _folderList->selectionModel()->currentIndex() : QModelIndex();
    if (!selected.isValid())
        return {};
    return _model->data(selected, FolderStatusModel::AliasRole).toString();
}

void AccountSettings::slotScheduleCurrentFolder()
{
    FolderMan *folderMan = FolderMan::instance();
    if (Folder *folder = folderMan ? folderMan->folder(selectedFolderAlias()) : nullptr)
        folderMan->scheduleFolder(folder);
}

// The blacklist is wiped and the journal marked before the folder is scheduled, so the sync that
// follows already works with both changes.
void AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery()
{
    FolderMan *folderMan = FolderMan::instance();
    if (Folder *folder = folderMan ? folderMan->folder(selectedFolderAlias()) : nullptr) {
        folder->slotWipeErrorBlacklist();
        folder->journalDb()->forceRemoteDiscoveryNextSync();
        folderMan->scheduleFolder(folder);
    }
}

void AccountSettings::slotForceSyncCurrentFolder()
{
    FolderMan *folderMan = FolderMan::instance();
    if (Folder *folder = folderMan ? folderMan->folder(selectedFolderAlias()) : nullptr)
        folderMan->forceSyncForFolder(folder);
}

// Only hands the alias on; the opening is left to whatever is connected to openFolderAlias. With
// no current row nothing is sent.
void AccountSettings::slotOpenCurrentFolder()
{
    const QString alias = selectedFolderAlias();
    if (!alias.isEmpty())
        Q_EMIT openFolderAlias(alias);
}

// Looks the row up anew on each call, so the result belongs to whatever row is current at that
// moment and may be null. Code that runs later, such as the answer to a message box, must keep the
// alias or a QPointer and not call this again.
Folder *AccountSettings::selectedFolder() const
{
    FolderMan *folderMan = FolderMan::instance();
    const QString alias = selectedFolderAlias();
    return folderMan && !alias.isEmpty() ? folderMan->folder(alias) : nullptr;
}

// Builds the menu of a folder row. The row is made current first, because the connected slots take
// no folder argument and find their target through the current row. Returns null when the alias no
// longer names a folder, and the caller must check for that.
QMenu *AccountSettings::buildFolderMenu(const QModelIndex &index)
{
    _folderList->setCurrentIndex(index);
    const QString alias = _model->data(index, FolderStatusModel::AliasRole).toString();
    const bool folderPaused = _model->data(index, FolderStatusModel::PausedRole).toBool();
    const bool folderConnected = _model->data(index, FolderStatusModel::ConnectedRole).toBool();
    FolderMan *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folder(alias) : nullptr;
    if (!folder)
        return nullptr;

    auto *menu = new QMenu(_folderList);
    menu->setObjectName(QStringLiteral("folderMenu"));
    // The menu deletes itself when closed, so callers need not clean it up and must not keep the
    // pointer.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto addEntry = [menu](const QString &text, const char *name) {
        QAction *action = menu->addAction(text);
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };

    connect(addEntry(tr("Open folder"), "openFolder"), &QAction::triggered, this, &AccountSettings::slotOpenCurrentFolder);
    connect(addEntry(tr("Edit Ignored Files"), "editIgnoredFiles"), &QAction::triggered, this,
        &AccountSettings::slotEditCurrentIgnoredFiles);
    QAction *createFolder = addEntry(tr("Create new folder"), "createNewFolder");
    connect(createFolder, &QAction::triggered, this, &AccountSettings::slotOpenMakeFolderDialog);
    // A folder can only be created below a sync folder that exists on disk, so the entry is
    // disabled when the local path is gone.
    createFolder->setEnabled(QFileInfo::exists(folder->path()));

    // Offered only while the row is folded, because the choice is made on the subfolder rows and
    // the entry does no more than unfold them through doExpand. Unfolding needs a connection,
    // hence the disabled state.
    if (!_folderList->isExpanded(index) && folder->supportsSelectiveSync()) {
        QAction *choose = addEntry(tr("Choose what to sync"), "chooseWhatToSync");
        choose->setEnabled(folderConnected);
        connect(choose, &QAction::triggered, this, &AccountSettings::doExpand);
    }
    // Resume and pause call the same toggle. The argument false means that a running sync is not
    // ended without asking: slotEnableCurrentFolder then opens its question.
    if (folderPaused) {
        connect(addEntry(tr("Resume sync"), "resumeSync"), &QAction::triggered, this,
            [this] { slotEnableCurrentFolder(false); });
    } else {
        QAction *force = addEntry(folder->isBusy() ? tr("Restart sync") : tr("Force sync now"), "forceSync");
        force->setEnabled(folderConnected);
        connect(force, &QAction::triggered, this, &AccountSettings::slotForceSyncCurrentFolder);
        connect(addEntry(tr("Pause sync"), "pauseSync"), &QAction::triggered, this,
            [this] { slotEnableCurrentFolder(false); });
    }
    connect(addEntry(tr("Remove folder sync connection"), "removeFolder"), &QAction::triggered, this,
        &AccountSettings::slotRemoveCurrentFolder);
    addVirtualFilesEntries(menu, folder);
    return menu;
}

// Adds one of two sets. A folder that has virtual files gets the availability menu and the entry
// to switch them off; any other gets at most the entry to switch them on. The early return keeps
// the sets apart.
void AccountSettings::addVirtualFilesEntries(QMenu *menu, Folder *folder)
{
    const Theme *theme = Theme::instance();
    if (folder->virtualFilesEnabled()) {
        QMenu *availability = menu->addMenu(tr("Availability"));
        availability->setObjectName(QStringLiteral("availabilityMenu"));
        QAction *pin = availability->addAction(Utility::vfsPinActionText());
        pin->setObjectName(QStringLiteral("makeAlwaysLocal"));
        // When the theme enforces virtual files, keeping everything local and switching the
        // feature off are both disabled, while freeing space stays possible.
        pin->setEnabled(!theme->enforceVirtualFilesSyncFolder());
        connect(pin, &QAction::triggered, this, [this] { slotSetCurrentFolderAvailability(PinState::AlwaysLocal); });
        QAction *free = availability->addAction(Utility::vfsFreeSpaceActionText());
        free->setObjectName(QStringLiteral("freeUpSpace"));
        connect(free, &QAction::triggered, this, [this] { slotSetCurrentFolderAvailability(PinState::OnlineOnly); });
        QAction *disable = menu->addAction(tr("Disable virtual file support …"));
        disable->setObjectName(QStringLiteral("disableVfs"));
        disable->setEnabled(!theme->enforceVirtualFilesSyncFolder());
        connect(disable, &QAction::triggered, this, &AccountSettings::slotDisableVfsCurrentFolder);
        return;
    }
    // The entry to switch on appears only if the theme allows and shows the option, a mode exists,
    // and that mode is available for the folder's path. Modes other than WindowsCfApi also need
    // the experimental options to be shown in the configuration.
    const Vfs::Mode mode = folder->virtualFilesModeToEnable();
    if (theme->disableVirtualFilesSyncFolder() || !theme->showVirtualFilesOption() || mode == Vfs::Off
        || !Vfs::checkAvailability(folder->path(), mode)
        || (mode != Vfs::WindowsCfApi && !ConfigFile().showExperimentalOptions()))
        return;
    // For WindowsCfApi the marker is filled with nothing, which leaves two spaces before the
    // ellipsis; simplified() folds them into one. In other modes the text reads "Enable virtual
    // file support (experimental) …".
    QAction *enable = menu->addAction(
        tr("Enable virtual file support %1 …").arg(mode == Vfs::WindowsCfApi ? QString() : tr("(experimental)")).simplified());
    enable->setObjectName(QStringLiteral("enableVfs"));
    // For a sync folder that is the root of a Windows drive the entry stays visible but cannot be
    // used.
    enable->setEnabled(!Utility::isPathWindowsDrivePartitionRoot(folder->path()));
    connect(enable, &QAction::triggered, this, &AccountSettings::slotEnableVfsCurrentFolder);
}

// Runs the step at once on an idle folder. On a busy one it marks the switch as pending, ends the
// sync and runs the step from syncFinished. The pending mark is set here but not cleared here: the
// step has to do that, as both steps in this file do.
void AccountSettings::runWhenIdle(Folder *folder, std::function<void(Folder *)> step)
{
    if (!folder->isBusy()) {
        step(folder);
        return;
    }
    // The switch waits for the running sync to end; the connection goes with its first use, and
    // with the folder if that is removed meanwhile.
    auto connection = std::make_shared<QMetaObject::Connection>();
    // The lambda must cut its own connection, but the handle exists only once connect has
    // returned. The shared pointer lets the lambda find the handle later; the QPointer turns null
    // if the folder goes away first.
    QPointer<Folder> guarded = folder;
    *connection = connect(folder, &Folder::syncFinished, this, [connection, guarded, step] {
        QObject::disconnect(*connection);
        if (guarded)
            step(guarded);
    });
    // The connection is already in place at this point, so the end of the sync is caught even if
    // slotTerminateSync reports it before returning.
    folder->setVfsOnOffSwitchPending(true);
    folder->slotTerminateSync();
    _folderList->doItemsLayout();
}

void AccountSettings::slotEnableVfsCurrentFolder()
{
    // The folder is held by a QPointer, because the confirmation and a running sync both take time
    // in which it can be removed. The answer is checked together with the pointer before anything
    // is changed.
    QPointer<Folder> folder = selectedFolder();
    if (!folder)
        return;
    // The folder goes back to the mode it had, when it had one: the confirmation names that mode.
    confirmVirtualFilesMode(this, folder->virtualFilesModeToEnable(), [this, folder](bool enable) {
        if (!enable || !folder)
            return;
        if (FolderMan *folderMan = FolderMan::instance())
            folderMan->navigationPaneHelper().scheduleUpdateCloudStorageRegistry();
        runWhenIdle(folder, [this](Folder *target) {
            qCInfo(lcAccountSettings) << "Enabling vfs support for folder" << target->path();
            // The black list is read before it is emptied, since its entries are needed further
            // down. For a list holding "Photos/", the journal's list becomes empty, the root pin
            // is set to Unspecified, and "Photos/" is scheduled for remote discovery and pinned
            // OnlineOnly: the folder becomes known again without being fetched in full.
            bool ok = false;
            const QStringList oldBlackList
                = target->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
            target->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
            target->setVirtualFilesEnabled(true);
            target->setVfsOnOffSwitchPending(false);
            target->setRootPinState(PinState::Unspecified);
            // What was left out stays off the disk: online only, no longer blocked.
            for (const QString &entry : oldBlackList) {
                target->journalDb()->schedulePathForRemoteDiscovery(entry);
                if (!target->vfs().setPinState(entry, PinState::OnlineOnly))
                    qCWarning(lcAccountSettings) << "Could not set pin state of" << entry << "to online only";
            }
            // The mode and the pin states have changed under existing files, so the next sync is
            // told to look through the whole local tree.
            target->slotNextSyncFullLocalDiscovery();
            if (FolderMan *folderMan = FolderMan::instance())
                folderMan->scheduleFolder(target);
            _folderList->doItemsLayout();
            _selectiveSyncStatus->setVisible(false);
        });
    });
}

// The reverse of slotEnableVfsCurrentFolder. It asks first, because contents that were online only
// will be downloaded, and then goes through runWhenIdle in the same way.
void AccountSettings::slotDisableVfsCurrentFolder()
{
    QPointer<Folder> folder = selectedFolder();
    if (!folder)
        return;
    auto *box = new QMessageBox(QMessageBox::Question, tr("Disable virtual file support?"),
        tr("This action will disable virtual file support. As a consequence contents of folders that are currently "
           "marked as \"available online only\" will be downloaded.")
            + QStringLiteral("\n\n")
            + tr("The only advantage of disabling virtual file support is that the selective sync feature will become "
                 "available again.")
            + QStringLiteral("\n\n") + tr("This action will abort any currently running synchronization."),
        QMessageBox::NoButton);
    box->setObjectName(QStringLiteral("disableVfsQuestion"));
    QPushButton *accept = box->addButton(tr("Disable support"), QMessageBox::AcceptRole);
    box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    connect(box, &QMessageBox::finished, this, [this, box, accept, folder] {
        // deleteLater only queues the deletion, so the box can still be asked which button was
        // used. Any outcome other than the accept button counts as a refusal.
        box->deleteLater();
        if (box->clickedButton() != accept || !folder)
            return;
        if (FolderMan *folderMan = FolderMan::instance())
            folderMan->navigationPaneHelper().scheduleUpdateCloudStorageRegistry();
        runWhenIdle(folder, [this](Folder *target) {
            qCInfo(lcAccountSettings) << "Disabling vfs support for folder" << target->path();
            // Virtual files are switched off before the root is pinned AlwaysLocal and the black
            // list emptied. The folder is scheduled last, so the sync sees the finished setting.
            target->setVirtualFilesEnabled(false);
            target->setVfsOnOffSwitchPending(false);
            // Everything comes down again.
            target->setRootPinState(PinState::AlwaysLocal);
            target->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
            target->slotNextSyncFullLocalDiscovery();
            if (FolderMan *folderMan = FolderMan::instance())
                folderMan->scheduleFolder(target);
            _folderList->doItemsLayout();
        });
    });
    box->open();
}

void AccountSettings::slotSetCurrentFolderAvailability(PinState state)
{
    if (state != PinState::OnlineOnly && state != PinState::AlwaysLocal)
        qCCritical(lcAccountSettings) << "state == PinState::OnlineOnly || state == PinState::AlwaysLocal";
    const QModelIndex index = _folderList->currentIndex();
    Folder *folder = index.isValid() ? selectedFolder() : nullptr;
    if (!folder)
        return;
    // Setting the pin state only records what is wanted for the folder as a whole; the sync
    // requested right after it is what acts on it.
    folder->setRootPinState(state);
    folder->scheduleThisFolderSoon();
}

// The folder comes from a QPointer kept by the menu entry, so it is null when the folder was
// removed while the menu was open. A pin state that could not be set is logged, and the path is
// still scheduled for a new look.
void AccountSettings::slotSetSubFolderAvailability(Folder *folder, const QString &path, PinState state)
{
    if (!folder)
        return;
    if (!folder->vfs().setPinState(path, state))
        qCWarning(lcAccountSettings) << "Could not set pin state of" << path << "to" << state;
    folder->schedulePathForLocalDiscovery(path);
    folder->scheduleThisFolderSoon();
}

// Expects a position in the view's coordinates. It serves the right click and, through
// slotFolderListClicked, the options button as well. Subfolder rows get their own menu; rows that
// are neither folder nor subfolder, such as the add button, get none.
void AccountSettings::slotCustomContextMenuRequested(const QPoint &pos)
{
    const QModelIndex index = _folderList->indexAt(pos);
    if (!index.isValid())
        return;
    if (_model->rowKind(index) == FolderStatusModel::RowKind::SubfolderRow) {
        slotSubfolderContextMenuRequested(index, pos);
        return;
    }
    if (_model->rowKind(index) != FolderStatusModel::RowKind::FolderRow)
        return;
    if (QMenu *menu = buildFolderMenu(index))
        menu->popup(_folderList->mapToGlobal(pos));
}

// Builds the menu of a subfolder row and makes that row current first, since several entries act
// on the current row. The model may have no info for the index; the encryption and availability
// entries are then left out and the others remain.
QMenu *AccountSettings::buildSubfolderMenu(const QModelIndex &index)
{
    _folderList->setCurrentIndex(index);
    const QString localPath = _model->data(index, FolderStatusModel::LocalPathTextRole).toString();
    auto *menu = new QMenu;
    menu->setObjectName(QStringLiteral("subfolderMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *open = menu->addAction(tr("Open folder"));
    open->setObjectName(QStringLiteral("openFolder"));
    open->setEnabled(QFileInfo::exists(localPath));
    connect(open, &QAction::triggered, this, &AccountSettings::slotOpenCurrentLocalSubFolder);
    FolderStatusModel::SubFolderInfo *info = _model->subfolderInfo(index);
    Folder *folder = info ? info->_syncFolder : nullptr;
    // Only an empty plain folder right below the sync folder can become encrypted.
    if (info && _accountState && _accountState->account()->capabilities().clientSideEncryptionAvailable()
        && !info->_encrypted && !_model->isUnderEncryptedFolder(index) && !info->_isMounted
        && _model->rowKind(index.parent()) == FolderStatusModel::RowKind::FolderRow) {
        QAction *encrypt = menu->addAction(tr("Encrypt"));
        encrypt->setObjectName(QStringLiteral("encrypt"));
        // The model can change while the menu is open. A persistent index follows its row or turns
        // invalid when the row goes, so the info is fetched only when the entry is used; a pointer
        // taken now could be stale by then.
        connect(encrypt, &QAction::triggered, this, [this, index = QPersistentModelIndex(index)] {
            if (index.isValid())
                slotMarkSubfolderEncrypted(_model->subfolderInfo(index));
        });
    }
    QAction *ignore = menu->addAction(tr("Edit Ignored Files"));
    ignore->setObjectName(QStringLiteral("editIgnoredFiles"));
    connect(ignore, &QAction::triggered, this, &AccountSettings::slotEditCurrentLocalIgnoredFiles);
    QAction *create = menu->addAction(tr("Create new folder"));
    create->setObjectName(QStringLiteral("createNewFolder"));
    create->setEnabled(QFileInfo::exists(localPath));
    connect(create, &QAction::triggered, this, &AccountSettings::slotOpenMakeFolderDialog);

    if (folder && folder->virtualFilesEnabled()) {
        // folder was taken from info, so info cannot be null in here. The path loses its trailing
        // slash before the journal lookup, "Photos/" becoming "Photos". If the lookup gives no
        // valid record, the path from the model is used as it is.
        QString path = info->_relativePath;
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        // An encrypted subfolder is known here under its local name.
        SyncJournalFileRecord record;
        if (!folder->journalDb()->getFileRecordByE2eMangledName(path, &record))
            qCWarning(lcAccountSettings) << "Could not get file record by E2E Mangled Name from local DB" << path;
        if (record.isValid())
            path = QString::fromUtf8(record._path);
        QMenu *availability = menu->addMenu(tr("Availability"));
        availability->setObjectName(QStringLiteral("availabilityMenu"));
        // The menu entries may fire after the folder has been removed. The QPointer then gives
        // null, which slotSetSubFolderAvailability accepts, and the path is copied into the
        // lambdas.
        QPointer<Folder> guarded = folder;
        QAction *pin = availability->addAction(Utility::vfsPinActionText());
        pin->setObjectName(QStringLiteral("makeAlwaysLocal"));
        connect(pin, &QAction::triggered, this,
            [this, guarded, path] { slotSetSubFolderAvailability(guarded, path, PinState::AlwaysLocal); });
        QAction *free = availability->addAction(Utility::vfsFreeSpaceActionText());
        free->setObjectName(QStringLiteral("freeUpSpace"));
        connect(free, &QAction::triggered, this,
            [this, guarded, path] { slotSetSubFolderAvailability(guarded, path, PinState::OnlineOnly); });
    }
    return menu;
}

// exec returns only when the menu is closed, unlike the popup used for folder rows. The menu has
// no parent and deletes itself on close, so it must not be touched after this call.
void AccountSettings::slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &)
{
    QMenu *menu = buildSubfolderMenu(index);
    menu->exec(QCursor::pos());
}

void AccountSettings::slotOpenCurrentLocalSubFolder()
{
    const QModelIndex index = _folderList->currentIndex();
    if (!index.isValid() || _model->rowKind(index) != FolderStatusModel::RowKind::SubfolderRow)
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(_model->data(index, FolderStatusModel::LocalPathTextRole).toString()));
}

void AccountSettings::slotEditCurrentIgnoredFiles()
{
    if (Folder *folder = selectedFolder())
        openIgnoredFilesDialog(folder->path());
}

void AccountSettings::slotEditCurrentLocalIgnoredFiles()
{
    // The row may have changed since the menu was built, so its kind is checked again before its
    // path is used.
    const QModelIndex index = _folderList->currentIndex();
    if (!index.isValid() || _model->rowKind(index) != FolderStatusModel::RowKind::SubfolderRow)
        return;
    const QString path = _model->data(index, FolderStatusModel::LocalPathTextRole).toString();
    // openIgnoredFilesDialog appends the file name directly to the path, so a trailing slash is
    // added when it is missing.
    openIgnoredFilesDialog(path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/'));
}

// The path must end in a slash: "/data/Sync/" gives "/data/Sync/.sync-exclude.lst", while without
// it the name would run into the folder's own. Each folder thus has its own pattern file, which is
// loaded before the dialog opens.
void AccountSettings::openIgnoredFilesDialog(const QString &absFolderPath)
{
    const QString ignoreFile = absFolderPath + QStringLiteral(".sync-exclude.lst");
    auto *dialog = new QDialog;
    dialog->setObjectName(QStringLiteral("ignoredFilesDialog"));
    dialog->setWindowTitle(tr("Edit Ignored Files"));
    // Nothing keeps a pointer to it: deleted when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(dialog);
    auto *table = new IgnoreListTableWidget(dialog);
    table->setObjectName(QStringLiteral("ignoreListTable"));
    table->loadPatternFile(ignoreFile);
    layout->addWidget(table);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    layout->addWidget(buttons);
    // OK writes the patterns back to the file they were loaded from; Cancel leaves that file as it
    // was. The file name is captured by value because this function has long returned by then.
    connect(buttons, &QDialogButtonBox::clicked, dialog, [=](QAbstractButton *button) {
        if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
            table->slotWriteIgnoreFile(ignoreFile);
        dialog->close();
    });
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QWidget::close);
    dialog->open();
}

// Finds the parent directory for the new folder from the current row: the local path of a
// subfolder row, or the sync folder's path for a folder row. Other rows have no directory and end
// the call quietly.
void AccountSettings::slotOpenMakeFolderDialog()
{
    const QModelIndex index = _folderList->currentIndex();
    if (!index.isValid()) {
        qCWarning(lcAccountSettings) << "Selection model current folder index is not valid.";
        return;
    }
    const FolderStatusModel::RowKind kind = _model->rowKind(index);
    QString path;
    if (kind == FolderStatusModel::RowKind::SubfolderRow) {
        path = _model->data(index, FolderStatusModel::LocalPathTextRole).toString();
    } else if (kind == FolderStatusModel::RowKind::FolderRow) {
        if (Folder *folder = selectedFolder())
            path = folder->path();
    } else {
        return;
    }
    // Trailing slashes are cut, so "/data/Sync/" becomes "/data/Sync". The path ends up empty if
    // the folder was not found or if it was the root "/" alone; no dialog opens in either case.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path.isEmpty())
        return;
    auto *dialog = new FolderCreationDialog(path, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

// Toggles between paused and running. A paused or idle folder is switched at once. A busy one is
// switched at once only if terminate is true, after its sync has been ended; otherwise the user is
// asked and the change is left to the answer.
void AccountSettings::slotEnableCurrentFolder(bool terminate)
{
    Folder *folder = selectedFolder();
    if (!folder)
        return;
    qCInfo(lcAccountSettings) << "Application: enable folder with alias " << folder->alias();
    const bool currentlyPaused = folder->syncPaused();
    if (currentlyPaused || terminate || !folder->isBusy()) {
        if (folder->isBusy() && terminate)
            folder->slotTerminateSync();
        folder->setSyncPaused(!currentlyPaused);
        // The model is told directly, so the row shows the new state without waiting for a sync to
        // report it.
        _model->slotUpdateFolderState(folder);
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Question, tr("Sync Running"),
        tr("The syncing operation is running.<br/>Do you want to terminate it?"), QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("syncRunningQuestion"));
    box->setDefaultButton(QMessageBox::Yes);
    box->setAttribute(Qt::WA_DeleteOnClose);
    const QString alias = folder->alias();
    connect(box, &QMessageBox::accepted, this, [this, alias] {
        // The selection may have moved while the box was open: act on the folder it asked about.
        FolderMan *folderMan = FolderMan::instance();
        Folder *asked = folderMan ? folderMan->folder(alias) : nullptr;
        if (!asked)
            return;
        // The sync may have ended and the folder may have been paused while the question was open,
        // so both are looked at again. Here the folder is set to paused and not toggled: a toggle
        // would resume a folder that something else had paused meanwhile.
        if (asked->isBusy())
            asked->slotTerminateSync();
        if (!asked->syncPaused())
            asked->setSyncPaused(true);
        _model->slotUpdateFolderState(asked);
    });
    box->open();
}

// Removes the sync connection after a question. Only the alias is kept across it, and the folder
// is looked up again when the answer comes, so one that has gone in the meantime is simply left
// alone.
void AccountSettings::slotRemoveCurrentFolder()
{
    const QModelIndex index = _folderList->currentIndex();
    Folder *folder = selectedFolder();
    if (!index.isValid() || !folder)
        return;
    const QString alias = folder->alias();
    qCInfo(lcAccountSettings) << "Remove Folder alias " << alias;
    auto *box = new QMessageBox(QMessageBox::Question, tr("Confirm Folder Sync Connection Removal"),
        tr("<p>Do you really want to stop syncing the folder <i>%1</i>?</p>"
           "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
            .arg(Utility::escape(folder->shortGuiLocalPath())),
        QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("removeFolderQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // With buttons added by hand the result code says nothing useful about which was pressed, so
    // the handler compares clickedButton with this pointer.
    QPushButton *yes = box->addButton(tr("Remove Folder Sync Connection"), QMessageBox::YesRole);
    box->addButton(tr("Cancel"), QMessageBox::NoRole);
    connect(box, &QMessageBox::finished, this, [this, box, yes, alias] {
        if (box->clickedButton() != yes)
            return;
        FolderMan *folderMan = FolderMan::instance();
        Folder *removed = folderMan ? folderMan->folder(alias) : nullptr;
        if (!removed)
            return;
        folderMan->removeFolder(removed);
        _model->resetFolders();
        Q_EMIT folderChanged();
    });
    box->open();
}

// Signs in or out depending on the current state. Certificates rejected earlier are reset only on
// the way in, and before signIn starts, so the reset already holds for that attempt.
void AccountSettings::slotToggleSignInState()
{
    if (!_accountState)
        return;
    if (_accountState->isSignedOut()) {
        _accountState->account()->resetRejectedCertificates();
        _accountState->signIn();
    } else {
        _accountState->signOutByUi();
    }
}

// Syncing is switched off for as long as the wizard is open. Either way out of the wizard has to
// switch it on again, which the accepted and rejected slots do; a new exit path must do the same.
void AccountSettings::slotAddFolder()
{
    FolderMan *folderMan = FolderMan::instance();
    if (!folderMan || !_accountState)
        return;
    folderMan->setSyncEnabled(false);
    auto *wizard = new FolderWizard(_accountState->account(), this);
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    connect(wizard, &QDialog::accepted, this, &AccountSettings::slotFolderWizardAccepted);
    connect(wizard, &QDialog::rejected, this, &AccountSettings::slotFolderWizardRejected);
    wizard->open();
}

void AccountSettings::slotFolderWizardRejected()
{
    qCInfo(lcAccountSettings) << "Folder wizard cancelled";
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->setSyncEnabled(true);
}

// Turns the wizard's answers into a folder definition and adds the folder. The wizard is found
// through sender(), so this must run as a slot of its signal and cannot be called directly. Being
// set to delete on close, the wizard still exists while the signal is handled, and its fields and
// properties can be read.
void AccountSettings::slotFolderWizardAccepted()
{
    auto *wizard = qobject_cast<FolderWizard *>(sender());
    FolderMan *folderMan = FolderMan::instance();
    if (!wizard || !folderMan)
        return;
    qCInfo(lcAccountSettings) << "Folder wizard completed";

    const bool useVirtualFiles = wizard->property("useVirtualFiles").toBool();
    FolderDefinition definition;
    definition.localPath = FolderDefinition::prepareLocalPath(wizard->field(QStringLiteral("sourceFolder")).toString());
    definition.targetPath = FolderDefinition::prepareTargetPath(wizard->property("targetPath").toString());
    // The tick in the wizard only says that virtual files are wanted; the mode comes from
    // bestAvailableVfsMode and may still be Off, which is why the pin state further down tests
    // both.
    definition.virtualFilesMode = useVirtualFiles ? bestAvailableVfsMode() : Vfs::Off;

    // An existing directory is used as it is; a missing one is created with its parents. If that
    // fails the user is told, syncing is switched on again and no folder is added.
    QDir dir(definition.localPath);
    if (!dir.exists()) {
        qCInfo(lcAccountSettings) << "Creating folder" << definition.localPath;
        if (!dir.mkpath(QStringLiteral("."))) {
            QMessageBox::warning(this, tr("Folder creation failed"),
                tr("<p>Could not create local folder <i>%1</i>.</p>")
                    .arg(Utility::escape(QDir::toNativeSeparators(definition.localPath))));
            folderMan->setSyncEnabled(true);
            return;
        }
    }
    FileSystem::setFolderMinimumPermissions(definition.localPath);
    Utility::setupFavLink(definition.localPath);

    definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
    // The identifier is created only when folders are shown in the navigation pane. Otherwise the
    // definition keeps its default.
    if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
        definition.navigationPaneClsid = QUuid::createUuid();

    const QStringList selectiveSyncBlackList = wizard->property("selectiveSyncBlackList").toStringList();
    // Syncing is switched on again before the folder is added, so the return after a failed
    // addFolder does not leave it off.
    folderMan->setSyncEnabled(true);
    Folder *folder = folderMan->addFolder(_accountState, definition);
    if (!folder)
        return;
    // With virtual files in use the new folder starts as online only, so the first sync does not
    // fetch every file's contents.
    if (definition.virtualFilesMode != Vfs::Off && useVirtualFiles)
        folder->setRootPinState(PinState::OnlineOnly);
    // Both lists are written before the folders are scheduled, so the first sync already leaves
    // out what was unticked in the wizard. The white list holds the root "/".
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, selectiveSyncBlackList);
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { QStringLiteral("/") });
    folderMan->scheduleAllFolders();
    Q_EMIT folderChanged();
}

// Sorts a click by what lies under the pointer. The add button is handled first. On a folder row
// the options button comes before the message area, and a click elsewhere on the row folds or
// unfolds it, but only while the account is connected. Clicks on other rows do nothing here.
void AccountSettings::slotFolderListClicked(const QModelIndex &indx)
{
    if (indx.data(FolderStatusModel::AddButtonRole).toBool()) {
        QStyleOptionViewItem opt;
        opt.initFrom(_folderList);
        // The button takes only part of its row: it starts at the row's top left with the
        // delegate's size, and visualRect mirrors it for right-to-left layouts. In a row from x 0
        // to 599 with a hint 150 wide, it covers 0 to 149, or 450 to 599 when mirrored. Clicks
        // beside it are ignored.
        const QRect btnRect = QStyle::visualRect(opt.direction, _folderList->visualRect(indx),
            QRect(_folderList->visualRect(indx).topLeft(), _delegate->sizeHint(opt, indx)));
        const QPoint pos = _folderList->mapFromGlobal(QCursor::pos());
        if (!btnRect.contains(pos))
            return;
        // A disabled button opens no wizard; its tool tip is shown at the pointer instead, so the
        // click is not left without an answer.
        if (_model->flags(indx) & Qt::ItemIsEnabled) {
            slotAddFolder();
        } else {
            QToolTip::showText(QCursor::pos(), _model->data(indx, Qt::ToolTipRole).toString(), this, QRect());
        }
        return;
    }
    if (_model->rowKind(indx) != FolderStatusModel::RowKind::FolderRow)
        return;
    const QRect rect = _folderList->visualRect(indx);
    const QPoint pos = _folderList->mapFromGlobal(QCursor::pos());
    if (FolderStatusDelegate::optionsButtonArea(rect, layoutDirection()).contains(pos)) {
        slotCustomContextMenuRequested(pos);
    } else if (FolderStatusDelegate::messagesAreaRect(rect).contains(pos)) {
        Q_EMIT showIssuesList(_accountState);
    } else if (_accountState && _accountState->state() == AccountState::Connected) {
        _folderList->setExpanded(indx, !_folderList->isExpanded(indx));
    }
}

// Unfolds the top-level rows only; deeper levels keep their state.
void AccountSettings::doExpand()
{
    for (int i = 0; i < _model->rowCount(); ++i)
        _folderList->setExpanded(_model->index(i, 0), true);
}

// Sets the label for the account's state. Without errors the message appears in the normal style;
// with errors it becomes the first line of a red box that lists them. Each path resets style and
// tool tip, so nothing of an earlier error stays behind. errors is taken by value because the
// message is put in front of it.
void AccountSettings::showConnectionLabel(const QString &message, QStringList errors)
{
    const QString errStyle = QStringLiteral("color:#ffffff; background-color:#bb4d4d;padding:5px;"
                                            "border-width: 1px; border-style: solid; border-color: #aaaaaa;"
                                            "border-radius:5px;");
    if (errors.isEmpty()) {
        QString msg = message;
        Theme::replaceLinkColorStringBackgroundAware(msg);
        _connectLabel->setText(msg);
        _connectLabel->setToolTip(QString());
        _connectLabel->setStyleSheet(QString());
    } else {
        errors.prepend(message);
        // The box has a fixed dark background, so links get a fixed light colour here instead of
        // one chosen for the current palette.
        QString msg = errors.join(QLatin1String("<br>"));
        Theme::replaceLinkColorString(msg, QColor(0xc1c8e6));
        _connectLabel->setText(msg);
        _connectLabel->setToolTip(QString());
        _connectLabel->setStyleSheet(errStyle);
    }
    // An empty message hides the whole status row, the certificate button included.
    _accountStatus->setVisible(!message.isEmpty());
}

// Brings the page in line with the account's state: label, certificate button, folder rows and
// whether the list can be unfolded. It is called by hand from the constructor and afterwards by
// stateChanged, so it must give the right result however often it runs. A null account state is
// shown like Disconnected.
void AccountSettings::slotAccountStateChanged()
{
    const AccountState::State state = _accountState ? _accountState->state() : AccountState::Disconnected;
    if (state == AccountState::Disconnected || !_accountState) {
        showConnectionLabel(tr("No %1 connection configured.").arg(Utility::escape(Theme::instance()->appNameGUI())));
    } else {
        const AccountPtr account = _accountState->account();
        _sslButton->setAccountState(_accountState);
        if (FolderMan *folderMan = FolderMan::instance()) {
            for (Folder *folder : folderMan->map())
                _model->slotUpdateFolderState(folder);
        }
        const QUrl url = safeUrl(account->url());
        // Giving both values to one arg call fills the markers in a single pass. An address
        // holding "%20" stays intact, whereas with chained calls the second one could take it for
        // a marker.
        const QString server
            = QStringLiteral("<a href=\"%1\">%2</a>")
                  .arg(Utility::escape(url.toString()), Utility::escape(url.toString(QUrl::RemovePassword)));
        QString serverWithUser = server;
        // With credentials the user is shown in place of the server link: the display name if
        // there is one, else the login name. Without credentials the link remains.
        if (AbstractCredentials *cred = account->credentials()) {
            QString user = account->davDisplayName();
            if (user.isEmpty())
                user = cred->user();
            serverWithUser = tr("%2").arg(Utility::escape(user));
        }
        const QString appName = Utility::escape(Theme::instance()->appNameGUI());
        switch (state) {
        case AccountState::Connected: {
            // An unsupported server version does not block the connection; it is passed as an
            // error, which turns the label into the red box while the state stays Connected.
            QStringList errors;
            if (account->serverVersionUnsupported())
                errors << tr("The server version %1 is unsupported! Proceed at your own risk.")
                              .arg(Utility::escape(account->serverVersion()));
            showConnectionLabel(tr("Connected to %1.").arg(serverWithUser), errors);
            break;
        }
        case AccountState::SignedOut:
            showConnectionLabel(tr("Signed out from %1.").arg(serverWithUser));
            break;
        case AccountState::AskingCredentials:
            showConnectionLabel(tr("Connecting to %1 …").arg(serverWithUser));
            break;
        case AccountState::ServiceUnavailable:
            showConnectionLabel(tr("Server %1 is temporarily unavailable.").arg(server));
            break;
        case AccountState::MaintenanceMode:
            showConnectionLabel(tr("Server %1 is currently in maintenance mode.").arg(server));
            break;
        case AccountState::RedirectDetected:
            showConnectionLabel(
                tr("Server %1 is currently being redirected, or your connection is behind a captive portal.")
                    .arg(server));
            break;
        case AccountState::NetworkError:
            // The errors collected by the account state are shown below the message. When that
            // list is empty, the label falls back to its normal style.
            showConnectionLabel(tr("Unable to connect to %1.").arg(appName), _accountState->connectionErrors());
            break;
        case AccountState::ConfigurationError:
            showConnectionLabel(
                tr("Server configuration error: %1 at %2.").arg(appName, server), _accountState->connectionErrors());
            break;
        case AccountState::NeedToSignTermsOfService:
            showConnectionLabel(tr("You need to accept the terms of service at %1.").arg(server));
            break;
        case AccountState::Disconnected:
            break;
        }
    }

    // Folders can be unfolded only while connected, the same rule slotFolderListClicked applies to
    // clicks.
    _folderList->setItemsExpandable(state == AccountState::Connected);
    if (state == AccountState::Connected) {
        // Choices not yet applied lie on subfolder rows, so the list is unfolded to keep them in
        // sight.
        if (_model->hasPendingChanges())
            doExpand();
        refreshSelectiveSyncStatus();
        checkClientSideEncryptionState();
    } else {
        // Folds the top-level rows when the connection is gone. The notice is rebuilt here as
        // well, since it is read from the journals and does not need a server.
        for (int i = 0; i < _model->rowCount(); ++i) {
            const QModelIndex idx = _model->index(i);
            if (_folderList->isExpanded(idx))
                _folderList->setExpanded(idx, false);
        }
        refreshSelectiveSyncStatus();
    }
}

// Shows the storage use reported by _userInfo. A positive total gives a bar with a text; otherwise
// the bar is hidden, and the text shows either the used amount or that nothing is known. The
// latter is chosen for a total of 0 or -1; another negative total still shows what is in use.
void AccountSettings::slotUpdateQuota(qint64 total, qint64 used)
{
    if (total > 0) {
        _quotaProgressBar->setVisible(true);
        _quotaProgressBar->setEnabled(true);
        // With 3 GB used of 4 GB this gives 75. With 5 GB of 4 GB it gives 125: the bar stops at
        // 100, since a value beyond the maximum would be ignored, while the tool tip still states
        // 125 percent.
        const double percent = double(used) / double(total) * 100.0;
        _quotaProgressBar->setValue(qMin(int(std::lround(percent)), 100));
        _quotaInfoLabel->setText(
            tr("%1 of %2 in use").arg(Utility::octetsToString(used), Utility::octetsToString(total)));
        const QString toolTip = tr("%1 (%3%) of %2 in use. Some folders, including network mounted or shared folders, "
                                   "might have different limits.")
                                    .arg(Utility::octetsToString(used), Utility::octetsToString(total),
                                        Utility::compactFormatDouble(percent, 1));
        _quotaInfoLabel->setToolTip(toolTip);
        _quotaProgressBar->setToolTip(toolTip);
        return;
    }
    _quotaProgressBar->setVisible(false);
    _quotaInfoLabel->setToolTip(QString());
    if (total == 0 || total == -1)
        _quotaInfoLabel->setText(tr("Currently there is no storage usage information available."));
    else
        _quotaInfoLabel->setText(tr("%1 in use").arg(Utility::octetsToString(used)));
}

// Rebuilds the notice on big and external folders from the journals of this account's folders. A
// path on the undecided list counts as not synchronized if the black list covers it, and otherwise
// as one that has grown past the limit. With neither kind present the notice stays hidden, so the
// function can be called at any time.
void AccountSettings::refreshSelectiveSyncStatus()
{
    _bigFolderUi->hide();
    QStringList notSynced;
    QStringList grown;
    FolderMan *folderMan = FolderMan::instance();
    const auto folders = folderMan ? folderMan->map() : Folder::Map();
    for (Folder *folder : folders) {
        // FolderMan holds the folders of every account; those of others are passed over.
        if (folder->accountState() != _accountState)
            continue;
        bool ok = false;
        const QStringList undecided = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
        QStringList blackList = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        blackList.sort();
        for (const QString &path : undecided) {
            QString shown = path;
            if (shown.endsWith(QLatin1Char('/')))
                shown.chop(1);
            // Both parts come from the server or the settings: escaped, they are text only.
            const QString entry = _model->indexOfPath(folder, shown).isValid()
                ? QStringLiteral("<a href=\"%1?folder=%2\">%1</a>").arg(shown.toHtmlEscaped(), folder->alias().toHtmlEscaped())
                : shown.toHtmlEscaped();
            // The lookup gets the path with its trailing slash, as the journal holds it; the
            // shortened form is for display and for finding the row.
            if (SyncJournalDb::findPathInSelectiveSyncList(blackList, path))
                notSynced.append(entry);
            else
                grown.append(entry);
        }
    }

    QString text;
    if (!notSynced.isEmpty()) {
        // The opening words follow the configuration. Without confirmation for external storage,
        // size is the only reason named; with it and a size limit both are named; with it and no
        // limit only external storage is.
        const ConfigFile cfg;
        QString prefix;
        if (!cfg.confirmExternalStorage())
            prefix = tr("There are folders that were not synchronized because they are too big: ");
        else if (cfg.newBigFolderSizeLimit().first)
            prefix = tr("There are folders that were not synchronized because they are too big or external storages: ");
        else
            prefix = tr("There are folders that were not synchronized because they are external storages: ");
        text = prefix + notSynced.join(QStringLiteral(", "));
    }
    if (!grown.isEmpty()) {
        if (!text.isEmpty())
            text += QStringLiteral("<br/>");
        // The limit and the list are filled in by one call, so a folder name with a percent sign
        // and a digit in it is not taken for a marker.
        text += tr("There are folders that have grown in size beyond %1MB: %2")
                    .arg(QString::number(ConfigFile().newBigFolderSizeLimit().second), grown.join(QStringLiteral(", ")));
    }
    // The text contains links, so the format is fixed to rich text and not left to be guessed from
    // the content.
    _selectiveSyncNotification->setTextFormat(Qt::RichText);
    _selectiveSyncNotification->setText(text);
    _bigFolderUi->setVisible(!text.isEmpty());
}

// Shows or hides the bar with Apply and Cancel when a tick in the folder list changes. dataChanged
// is sent for many reasons, so other roles and rows without subfolder info are dropped first. The
// bar is animated only when its visibility has to change.
void AccountSettings::slotSelectiveSyncChanged(
    const QModelIndex &topLeft, const QModelIndex &, const QVector<int> &roles)
{
    if (!roles.contains(Qt::CheckStateRole))
        return;
    const FolderStatusModel::SubFolderInfo *info = _model->subfolderInfo(topLeft);
    if (!info)
        return;
    const bool shouldBeVisible = _model->hasPendingChanges();
    // The warning that unticked folders are removed from disk appears once a folder has actually
    // been unticked; ticking one more does not bring it up.
    if (shouldBeVisible && _accountState->isConnected() && info->_checkState == Qt::Unchecked)
        _selectiveSyncLabel->show();
    // The old visibility is read before the bar is shown. Read afterwards it would equal the new
    // one, and the opening animation would be skipped.
    const bool wasVisible = _selectiveSyncStatus->isVisible();
    if (shouldBeVisible)
        _selectiveSyncStatus->setVisible(true);
    _selectiveSyncApply->setEnabled(true);
    _selectiveSyncButtons->setVisible(true);
    if (shouldBeVisible == wasVisible)
        return;
    // The bar opens by raising its maximum height from 0 to the height it asks for. With a hint of
    // 40 pixels it runs from 0 to 40.
    const QSize hint = _selectiveSyncStatus->sizeHint();
    if (shouldBeVisible)
        _selectiveSyncStatus->setMaximumHeight(0);
    auto *animation = new QPropertyAnimation(_selectiveSyncStatus, "maximumHeight", _selectiveSyncStatus);
    animation->setEndValue(shouldBeVisible ? hint.height() : 0);
    connect(animation, &QAbstractAnimation::finished, this, [this, shouldBeVisible] {
        // The limit is lifted when the animation ends. If it stayed at the final height, the bar
        // could not grow when its label wraps onto more lines.
        _selectiveSyncStatus->setMaximumHeight(QWIDGETSIZE_MAX);
        if (!shouldBeVisible)
            _selectiveSyncStatus->hide();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Jumps to the row of a path clicked in the notice. The link has the form built in
// refreshSelectiveSyncStatus, path, "?folder=" and alias, so the two must change together. A link
// without that separator, or with an unknown alias, is ignored.
void AccountSettings::slotLinkActivated(const QString &link)
{
    const QStringList parts = link.split(QStringLiteral("?folder="));
    if (parts.size() < 2)
        return;
    // The link was built from escaped text: the parts come back as they were shown.
    auto unescape = [](QString text) {
        // The ampersand must be replaced last. The text "a&amp;lt;b" stands for "a&lt;b"; with the
        // ampersand first it would turn into "a&lt;b" and then wrongly into "a<b".
        return text.replace(QStringLiteral("&quot;"), QStringLiteral("\""))
            .replace(QStringLiteral("&lt;"), QStringLiteral("<"))
            .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
            .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    };
    QString path = unescape(parts.at(0));
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString alias = unescape(parts.at(1));
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
    if (!folder)
        return;
    // An empty path gives the row of the folder itself. It is unfolded before the deeper path is
    // looked up.
    const QModelIndex folderIndex = _model->indexOfPath(folder, QString());
    if (folderIndex.isValid() && !_folderList->isExpanded(folderIndex))
        _folderList->setExpanded(folderIndex, true);
    const QModelIndex index = _model->indexOfPath(folder, path);
    if (!index.isValid()) {
        qCWarning(lcAccountSettings) << "Unable to find a valid index for " << path;
        return;
    }
    // Walks up from the found row and unfolds each parent, since a row below a folded one cannot
    // be scrolled into view.
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent()) {
        if (!_folderList->isExpanded(parent))
            _folderList->setExpanded(parent, true);
    }
    _folderList->setSelectionMode(QAbstractItemView::SingleSelection);
    _folderList->setCurrentIndex(index);
    _folderList->scrollTo(index);
}

// Puts the bar back to its starting state after Apply or Cancel. Hiding the parts one by one
// matters: the label must not come back by itself the next time the bar opens, as
// slotSelectiveSyncChanged shows it only when needed.
void AccountSettings::slotHideSelectiveSyncWidget()
{
    _selectiveSyncApply->setEnabled(false);
    _selectiveSyncStatus->setVisible(false);
    _selectiveSyncButtons->setVisible(false);
    _selectiveSyncLabel->hide();
}

} // namespace TLN

// ---- End-to-end encryption ---------------------------------------------------------------------

namespace TLN {

// Returns the banner's action with this id, or adds a new one. This keeps the slots below
// repeatable: they may run many times without filling the banner with duplicates. An action found
// this way keeps its old text; the text argument counts only for a new one.
QAction *AccountSettings::addActionToEncryptionMessage(const QString &text, const QString &actionId)
{
    for (QAction *action : _encryptionMessage->actions()) {
        if (action->property("id").toString() == actionId)
            return action;
    }
    auto *action = new QAction(text, this);
    if (!actionId.isEmpty()) {
        action->setProperty("id", actionId);
        action->setObjectName(actionId);
    }
    _encryptionMessage->addAction(action);
    return action;
}

// Removes the first action with this id; an id the banner does not have is no error. deleteLater
// is used because the call may come from the action's own triggered signal.
void AccountSettings::removeActionFromEncryptionMessage(const QString &actionId)
{
    for (QAction *action : _encryptionMessage->actions()) {
        if (action->property("id").toString() == actionId) {
            _encryptionMessage->removeAction(action);
            action->deleteLater();
            return;
        }
    }
}

// Sets the banner for an account whose encryption is not set up on this device, and leaves it
// hidden: whether it is shown is up to checkClientSideEncryptionState, which knows if the server
// supports encryption.
void AccountSettings::setupE2eEncryptionMessage()
{
    _encryptionMessage->setMessageType(KMessageWidget::Information);
    _encryptionMessage->setText(tr("This account supports end-to-end encryption"));
    _encryptionMessage->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/theme/black/state-info.svg")));
    _encryptionMessage->hide();
    QAction *enable = addActionToEncryptionMessage(tr("Set up encryption"), QStringLiteral("enable_encryption"));
    connect(enable, &QAction::triggered, this, &AccountSettings::slotE2eEncryptionGenerateKeys, Qt::UniqueConnection);
}

// Called once by the constructor, with an account state that is not null. It connects the
// encryption signals and then shows the finished state if the keys are already loaded, or starts
// an attempt to load them.
void AccountSettings::initializeE2eEncryption()
{
    const AccountPtr account = _accountState->account();
    ClientSideEncryption *e2e = account->e2e();
    // Each successful initialisation may bring keys for folders that were left out without them.
    connect(e2e, &ClientSideEncryption::initializationFinished, this,
        &AccountSettings::slotPossiblyUnblacklistE2EeFoldersAndRestartSync, Qt::UniqueConnection);
    connect(e2e, &ClientSideEncryption::keysMissingOnServerChanged, this,
        &AccountSettings::slotE2eKeysMissingOnServerChanged, Qt::UniqueConnection);
    connect(e2e, &ClientSideEncryption::keysStoredOnServer, this, &AccountSettings::slotE2eKeysStoredOnServer,
        Qt::UniqueConnection);
    if (e2e->isInitialized()) {
        slotE2eEncryptionMnemonicReady();
        return;
    }
    setupE2eEncryptionMessage();
    // Stays connected for the life of the page and so also hears of later attempts, including
    // those started by the user. That is harmless to the banner, since the actions are reused by
    // id and their connections are unique. A lambda cannot be a unique connection, so this must be
    // made only once.
    connect(e2e, &ClientSideEncryption::initializationFinished, this, [this, e2e] {
        if (e2e->isInitialized()) {
            // The keys were in the keychain (the connection check loaded them): nothing to set up.
            removeActionFromEncryptionMessage(QStringLiteral("enable_encryption"));
            slotE2eEncryptionMnemonicReady();
            return;
        }
        // The failed attempt forgot the certificate it fetched; the server still holds the keys.
        if (!e2e->getPublicKey().isNull() || e2e->accountHasKeysOnServer())
            _encryptionMessage->setText(tr("End-to-end encryption has been enabled on this account with another device."
                                           "<br>It can be enabled on this device by entering your mnemonic."
                                           "<br>This will enable synchronisation of existing encrypted folders."));
    });
    // Loads keys that exist; nothing new is made without the user's request.
    account->setE2eEncryptionKeysGenerationAllowed(false);
    e2e->initialize(this, account);
}

// Shows the banner if the server supports end-to-end encryption. It does not hide it otherwise;
// the banner starts hidden and setupE2eEncryptionMessage hides it again.
void AccountSettings::checkClientSideEncryptionState()
{
    if (!_accountState)
        return;
    const AccountPtr account = _accountState->account();
    const bool available = account->capabilities().clientSideEncryptionAvailable();
    qCInfo(lcAccountSettings) << "Account" << account->displayName() << "Client Side Encryption" << available;
    if (available)
        _encryptionMessage->show();
}

// Starts the set-up the user asked for. Unlike the attempt in initializeE2eEncryption, this one
// may generate keys and ask for the mnemonic, so both permissions are given before initialize is
// called. The result arrives in slotE2eEncryptionInitializationFinished.
void AccountSettings::slotE2eEncryptionGenerateKeys()
{
    const AccountPtr account = _accountState->account();
    ClientSideEncryption *e2e = account->e2e();
    // A second click before the first attempt has ended would otherwise leave two handlers, and
    // the result would be handled twice.
    disconnect(_e2eInitializationConnection);
    _e2eInitializationConnection = connect(e2e, &ClientSideEncryption::initializationFinished, this,
        &AccountSettings::slotE2eEncryptionInitializationFinished);
    account->setE2eEncryptionKeysGenerationAllowed(true);
    account->setAskUserForMnemonic(true);
    e2e->initialize(this, account);
}

// Handles the end of a set-up started by the user, once per attempt, as it cuts its own connection
// first. On success the banner changes and folders are asked to sync; a newly made mnemonic is
// shown at once, while one the user typed in is not repeated.
void AccountSettings::slotE2eEncryptionInitializationFinished(bool isNewMnemonicGenerated)
{
    disconnect(_e2eInitializationConnection);
    const AccountPtr account = _accountState->account();
    if (account->e2e()->isInitialized()) {
        removeActionFromEncryptionMessage(QStringLiteral("enable_encryption"));
        slotE2eEncryptionMnemonicReady();
        if (isNewMnemonicGenerated)
            displayMnemonic(account->e2e()->getMnemonic());
        Q_EMIT account->wantsFoldersSynced();
    }
    // Taken back after success and failure alike, so a later attempt in the background does not
    // ask the user for the mnemonic.
    account->setAskUserForMnemonic(false);
}

// Sets the banner for an account whose keys are loaded and offers the matching actions. It may run
// several times for one initialisation, because more than one handler leads here. The mnemonic is
// offered for display only if this device holds it.
void AccountSettings::slotE2eEncryptionMnemonicReady()
{
    const AccountPtr account = _accountState->account();
    ClientSideEncryption *e2e = account->e2e();
    QAction *disable = addActionToEncryptionMessage(tr("Disable encryption"), QStringLiteral("disable_encryption"));
    // Qt refuses a unique connection to a lambda (the action would do nothing): member slots only.
    connect(disable, &QAction::triggered, this, &AccountSettings::slotDisableEncryption, Qt::UniqueConnection);
    if (e2e->userCertificateNeedsMigration())
        slotE2eEncryptionCertificateNeedMigration();
    if (!e2e->getMnemonic().isEmpty()) {
        QAction *show = addActionToEncryptionMessage(tr("Display mnemonic"), QStringLiteral("display_mnemonic"));
        connect(show, &QAction::triggered, this, &AccountSettings::slotDisplayMnemonic, Qt::UniqueConnection);
    }
    _encryptionMessage->setMessageType(KMessageWidget::Positive);
    _encryptionMessage->setText(tr("End-to-end encryption has been enabled for this account"));
    _encryptionMessage->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/theme/lock.svg")));
    _encryptionMessage->show();
    // Comes last so that the warning about missing keys replaces the positive message just set.
    // The two slots call each other but cannot loop: this one calls only while the keys are
    // missing, the other calls back only when they are not.
    if (e2e->keysMissingOnServer())
        slotE2eKeysMissingOnServerChanged();
}

// Switches the banner between the warning with its action to store the keys and the normal state.
// When the keys are back, the action goes and slotE2eEncryptionMnemonicReady restores the rest,
// provided encryption is initialised.
void AccountSettings::slotE2eKeysMissingOnServerChanged()
{
    const AccountPtr account = _accountState->account();
    ClientSideEncryption *e2e = account->e2e();
    if (!e2e->keysMissingOnServer()) {
        removeActionFromEncryptionMessage(QStringLiteral("store_keys_on_server"));
        if (e2e->isInitialized())
            slotE2eEncryptionMnemonicReady();
        return;
    }
    _encryptionMessage->setMessageType(KMessageWidget::Warning);
    _encryptionMessage->setText(tr("The server does not have the end-to-end encryption keys of this account. "
                                   "They are still kept on this device, which keeps syncing encrypted folders."
                                   "<br>Store them on the server again so that your other devices can use them."));
    _encryptionMessage->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/theme/black/state-warning.svg")));
    // The keys are there: nothing to set up, only to store again.
    removeActionFromEncryptionMessage(QStringLiteral("enable_encryption"));
    QAction *store = addActionToEncryptionMessage(tr("Store keys on the server"), QStringLiteral("store_keys_on_server"));
    connect(store, &QAction::triggered, this, &AccountSettings::slotE2eStoreKeysOnServer, Qt::UniqueConnection);
    _encryptionMessage->show();
}

void AccountSettings::slotDisableEncryption()
{
    disableEncryptionForAccount(_accountState->account());
}

void AccountSettings::slotDisplayMnemonic()
{
    displayMnemonic(_accountState->account()->e2e()->getMnemonic());
}

void AccountSettings::slotMigrateCertificate()
{
    migrateCertificateForAccount(_accountState->account());
}

// Starts the upload only. The answer comes through keysStoredOnServer, and the banner changes when
// keysMissingOnServerChanged is sent.
void AccountSettings::slotE2eStoreKeysOnServer()
{
    const AccountPtr account = _accountState->account();
    account->e2e()->storeKeysOnServer(account);
}

// Reports a failed upload. The action to store the keys is left in place, so the user can try
// again from the same banner.
void AccountSettings::slotE2eKeysStoredOnServer(bool stored)
{
    if (stored)
        return; // keysMissingOnServerChanged shows the new state
    _encryptionMessage->setMessageType(KMessageWidget::Error);
    _encryptionMessage->setText(tr("The end-to-end encryption keys could not be stored on the server. "
                                   "They are still kept on this device; try again later."));
    _encryptionMessage->show();
}

// Adds the action to the banner and starts nothing; the migration waits for the user.
void AccountSettings::slotE2eEncryptionCertificateNeedMigration()
{
    QAction *migrate = addActionToEncryptionMessage(tr("Migrate certificate to a new one"), QStringLiteral("migrate_certificate"));
    connect(migrate, &QAction::triggered, this, &AccountSettings::slotMigrateCertificate, Qt::UniqueConnection);
}

// Clears the banner and starts a new set-up with a fresh certificate. The actions come back
// through slotE2eEncryptionMnemonicReady once that has succeeded. migrateCertificate must come
// before the set-up, which is to work with its outcome.
void AccountSettings::migrateCertificateForAccount(const AccountPtr &account)
{
    // actions() returns the list by value, so removing entries inside the loop does not disturb
    // it.
    for (QAction *action : _encryptionMessage->actions()) {
        _encryptionMessage->removeAction(action);
        action->deleteLater();
    }
    account->e2e()->migrateCertificate();
    slotE2eEncryptionGenerateKeys();
}

// Shows the words in a read-only field and returns only when the dialog is closed, which is why
// the dialog can live on the stack. Code after a call to this runs once the user has seen the
// words.
void AccountSettings::displayMnemonic(const QString &mnemonic)
{
    // The words are the user's key: shown, never logged, and not put on any clipboard by us.
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("Dialog"));
    dialog.setWindowTitle(tr("End-to-end encryption mnemonic"));
    dialog.resize(588, 131);
    dialog.setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    auto *grid = new QGridLayout(&dialog);
    grid->setObjectName(QStringLiteral("gridLayout"));
    auto *column = new QVBoxLayout;
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(7);
    column->setSizeConstraint(QLayout::SetMinimumSize);
    auto *label = new QLabel(&dialog);
    label->setObjectName(QStringLiteral("label"));
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setWordWrap(true);
    label->setText(tr("To protect your Cryptographic Identity, we encrypt it with a mnemonic of 12 dictionary words. "
                      "Please note these down and keep them safe. They will be needed to add other devices to your "
                      "account (like your mobile phone or laptop)."));
    column->addWidget(label);
    column->addSpacerItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto *lineEdit = new QLineEdit(&dialog);
    lineEdit->setObjectName(QStringLiteral("lineEdit"));
    QFont monospace(QStringLiteral("Monospace"));
    monospace.setStyleHint(QFont::TypeWriter);
    lineEdit->setFont(monospace);
    lineEdit->setText(mnemonic);
    lineEdit->setReadOnly(true);
    lineEdit->setStyleSheet(QStringLiteral("QLineEdit{ color: black; background: lightgrey; border-style: inset;}"));
    lineEdit->setAlignment(Qt::AlignCenter);
    // The field is made wide enough for the full text, so no word is hidden: a mnemonic 500 pixels
    // wide gives 524, and a short or empty one still gets 200.
    lineEdit->setFixedWidth(qMax(QFontMetrics(lineEdit->font()).horizontalAdvance(mnemonic) + 24, 200));
    column->addWidget(lineEdit);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, Qt::Horizontal, &dialog);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    column->addWidget(buttons);
    grid->addLayout(column, 0, 0);
    dialog.resize(dialog.sizeHint());
    dialog.exec();
}

// Asks and then has the encryption data forgotten. Nothing on this page changes until
// sensitiveDataForgotten arrives and resetE2eEncryption runs; on Cancel the state is untouched.
void AccountSettings::disableEncryptionForAccount(const AccountPtr &account)
{
    QMessageBox box(QMessageBox::Question, tr("Disable end-to-end encryption"),
        tr("Disable end-to-end encryption for %1?").arg(account->davUser()), QMessageBox::Ok | QMessageBox::Cancel);
    box.setObjectName(QStringLiteral("disableEncryptionQuestion"));
    box.setInformativeText(tr("Removing end-to-end encryption will remove locally-synced files that are encrypted.<br>"
                              "Encrypted files will remain on the server."));
    box.setDefaultButton(QMessageBox::Ok);
    box.adjustSize();
    if (box.exec() != QMessageBox::Ok)
        return;
    // Connected before the call, so the signal is not missed if it comes at once. The unique
    // connection keeps a second round of disabling from running the reset twice.
    connect(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten, this, &AccountSettings::resetE2eEncryption,
        Qt::UniqueConnection);
    account->e2e()->forgetSensitiveData(account);
}

// Returns the banner to its state before set-up. It first drops the old actions, such as disabling
// or displaying the mnemonic, then offers set-up again and shows the banner if the server supports
// encryption.
void AccountSettings::resetE2eEncryption()
{
    for (QAction *action : _encryptionMessage->actions()) {
        action->setText(QString());
        action->setIcon(QIcon());
        _encryptionMessage->removeAction(action);
        action->deleteLater();
    }
    setupE2eEncryptionMessage();
    checkClientSideEncryptionState();
    const AccountPtr account = _accountState->account();
    // The local encrypted files are removed only once encryption is no longer initialised. If keys
    // are still loaded at this point, the files stay.
    if (!account->e2e()->isInitialized()) {
        if (FolderMan *folderMan = FolderMan::instance())
            folderMan->removeE2eFiles(account);
    }
}

// Checks in turn that the last sync succeeded, that encryption is set up here and that the folder
// is empty on disk. The first check that fails explains itself in a blocking box and gives false.
// Null info or a missing sync folder gives false without a box.
bool AccountSettings::canEncryptSubfolder(const FolderStatusModel::SubFolderInfo *info)
{
    Folder *folder = info ? info->_syncFolder : nullptr;
    if (!folder)
        return false;
    // Any status but Success stops here, so a sync still running counts as not ready. Problem and
    // Error get their own texts; the others share the request to wait.
    const SyncResult::Status status = folder->syncResult().status();
    if (status != SyncResult::Success) {
        QString text = tr("Please wait for the folder to sync before trying to encrypt it.");
        if (status == SyncResult::Problem)
            text = tr("The folder has a minor sync problem. Encryption of this folder will be possible once it has synced successfully");
        else if (status == SyncResult::Error)
            text = tr("The folder has a sync error. Encryption of this folder will be possible once it has synced successfully");
        QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok);
        box.setObjectName(QStringLiteral("cannotEncrypt"));
        box.exec();
        return false;
    }
    const AccountPtr account = _accountState->account();
    if (!account->e2e() || !account->e2e()->isInitialized()) {
        QMessageBox box(QMessageBox::NoIcon, QString(),
            tr("End-to-end encryption is not configured on this device. Once it is configured, you will be able to "
               "encrypt this folder.\nWould you like to set up end-to-end encryption?"),
            QMessageBox::Ok | QMessageBox::Cancel);
        box.setObjectName(QStringLiteral("cannotEncrypt"));
        box.setDefaultButton(QMessageBox::Ok);
        // The answer is false even if the user agrees: the set-up ends later through a signal, so
        // the user has to ask for the encryption again afterwards.
        if (box.exec() == QMessageBox::Ok)
            slotE2eEncryptionGenerateKeys();
        return false;
    }
    // Hidden files are contents too, unless this folder leaves them out of the sync.
    QDir::Filters filters = QDir::AllEntries | QDir::NoDotAndDotDot;
    // When the sync includes hidden files, a folder holding only ".notes" counts as having
    // contents and is refused. When the sync ignores them, the same folder counts as empty.
    if (!folder->ignoreHiddenFiles())
        filters |= QDir::Hidden | QDir::System;
    if (!QDir(folder->path() + info->_relativePath).entryList(filters).isEmpty()) {
        QMessageBox box(QMessageBox::NoIcon, QString(),
            tr("You cannot encrypt a folder with contents, please remove the files.\nWait for the new sync, then encrypt it."),
            QMessageBox::Ok);
        box.setObjectName(QStringLiteral("cannotEncrypt"));
        box.exec();
        return false;
    }
    return true;
}

// Asks for confirmation and then starts the job that encrypts the folder. Accepts null, which
// canEncryptSubfolder turns down.
void AccountSettings::slotMarkSubfolderEncrypted(FolderStatusModel::SubFolderInfo *folderInfo)
{
    if (!canEncryptSubfolder(folderInfo))
        return;
    Folder *folder = folderInfo->_syncFolder;
    // Alias, path and id are copied because the box does not block: the model may rebuild its rows
    // before the answer comes, and folderInfo would then point to nothing.
    const QString alias = folder->alias();
    const QString path = folderInfo->_relativePath;
    const QByteArray fileId = folderInfo->_remoteFileId;
    const bool cloudFiles = folder->virtualFilesEnabled() && folder->vfs().mode() == Vfs::WindowsCfApi;
    auto *box = new QMessageBox(QMessageBox::Warning,
        cloudFiles ? tr("End-to-end Encryption with Virtual Files") : tr("End-to-end Encryption"),
        cloudFiles ? tr("End-to-end Encryption with Virtual Files") : tr("End-to-end Encryption"),
        QMessageBox::Ok | QMessageBox::Cancel);
    box->setObjectName(QStringLiteral("encryptFolderQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::RichText);
    box->setInformativeText(cloudFiles
            ? tr("You seem to have the Virtual Files feature enabled on this folder. At the moment, it is not possible "
                 "to implicitly download virtual files that are end-to-end encrypted. To get the best experience with "
                 "virtual files and end-to-end encryption, make sure the encrypted folder is marked with \"Make always "
                 "available locally\".")
            : tr("This will encrypt your folder and all files within it. These files will no longer be accessible "
                 "without your encryption mnemonic key. \n<b>This process is not reversible. Are you sure you want to "
                 "proceed?</b>"));
    box->button(QMessageBox::Cancel)->setText(tr("Do not encrypt folder"));
    box->button(QMessageBox::Ok)->setText(tr("Encrypt folder"));
    // The folder is looked up by its alias when the user agrees. Unlike in the other questions on
    // this page, a folder that has gone is reported in a box, since the user is waiting for a
    // result.
    connect(box, &QMessageBox::accepted, this, [this, alias, path, fileId] {
        Folder *target = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
        if (!target) {
            qCWarning(lcAccountSettings) << "Could not encrypt folder because folder" << alias << "does not exist anymore";
            QMessageBox failed(QMessageBox::Warning, tr("Encryption failed"),
                tr("Could not encrypt folder because the folder does not exist anymore"), QMessageBox::Ok);
            failed.exec();
            return;
        }
        // The job gets the path without its trailing slash, "Photos/" becoming "Photos". The
        // property below keeps the original form, and slotEncryptFolderFinished trims it again.
        QString relative = path;
        if (relative.endsWith(QLatin1Char('/')))
            relative.chop(1);
        auto *job = new EncryptFolderJob(_accountState->account(), target->journalDb(), relative, relative,
            target->remotePath(), fileId);
        job->setParent(this);
        // The job carries folder and path as properties, so the slot that handles its end can find
        // the row to refresh without any state in the page.
        job->setProperty("folder", QVariant::fromValue(target));
        job->setProperty("path", path);
        connect(job, &EncryptFolderJob::finished, this, &AccountSettings::slotEncryptFolderFinished);
        job->start();
    });
    box->open();
}

// Runs when the job has ended, whether it worked or not. The job is found through sender(), so
// this works only as a slot of its signal. An error text is shown first, and the rows are reloaded
// in both cases.
void AccountSettings::slotEncryptFolderFinished(int status)
{
    qCInfo(lcAccountSettings) << "Current folder encryption status code:" << status;
    auto *job = qobject_cast<EncryptFolderJob *>(sender());
    if (!job)
        return;
    if (!job->errorString().isEmpty()) {
        QMessageBox box(QMessageBox::Warning, tr("Warning"), job->errorString(), QMessageBox::Ok);
        box.setObjectName(QStringLiteral("encryptionWarning"));
        box.exec();
    }
    auto *folder = job->property("folder").value<Folder *>();
    QString path = job->property("path").toString();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // It is the parent that is reloaded, because the encrypted state is shown on the subfolder's
    // own row, and the parent's listing supplies that row.
    const QModelIndex index = folder ? _model->indexOfPath(folder, path) : QModelIndex();
    _model->reloadSubfolders(index.parent());
    job->deleteLater();
}

// Lets encrypted folders sync that were blocked while the keys were missing. It runs after each
// initialisation, including failed ones, so it first checks that the keys are really there.
// Folders with nothing to unblock are passed over and not scheduled.
void AccountSettings::slotPossiblyUnblacklistE2EeFoldersAndRestartSync()
{
    if (!_accountState || !_accountState->account()->e2e()->isInitialized())
        return;
    FolderMan *folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    // Every folder gets its encrypted folders back; a busy one once its sync has ended.
    for (Folder *folder : folderMan->map()) {
        if (folder->accountState() != _accountState)
            continue;
        bool ok = false;
        const QStringList toRemove
            = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, &ok);
        if (toRemove.isEmpty())
            continue;
        QStringList blackList = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        if (blackList.isEmpty())
            continue;
        const qsizetype before = blackList.size();
        // Takes out the entries found in both lists. With "A/" and "B/" on the black list and "B/"
        // to be removed, "A/" remains. Entries are compared as whole strings, so "B" would not
        // match "B/". If the size is unchanged, nothing matched and the folder is left alone.
        blackList.erase(std::remove_if(blackList.begin(), blackList.end(),
                            [&toRemove](const QString &entry) { return toRemove.contains(entry); }),
            blackList.end());
        if (blackList.size() == before)
            continue;
        // The journal lists are not changed under a running sync. A busy folder is stopped first,
        // and its lists are written when that sync has ended.
        if (folder->isBusy())
            folderTerminateSyncAndUpdateBlackList(blackList, folder, toRemove);
        else
            updateBlackListAndScheduleFolderSync(blackList, folder, toRemove);
    }
}

// Writes the shortened black list, empties the list of folders waiting to be unblocked and
// schedules a sync. Folder may be null, since the delayed caller passes a QPointer.
void AccountSettings::updateBlackListAndScheduleFolderSync(
    const QStringList &blackList, Folder *folder, const QStringList &foldersToRemoveFromBlacklist) const
{
    if (!folder)
        return;
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, {});
    // Each freed path is marked for remote discovery; without this the sync could rely on what the
    // journal already holds and pass the folders by.
    for (const QString &path : foldersToRemoveFromBlacklist)
        folder->journalDb()->schedulePathForRemoteDiscovery(path);
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->scheduleFolder(folder);
}

// Ends the running sync and puts off the change of the lists until syncFinished. The black list
// given here is the one written then, so it travels into the handler by value.
void AccountSettings::folderTerminateSyncAndUpdateBlackList(
    const QStringList &blackList, Folder *folder, const QStringList &foldersToRemoveFromBlacklist)
{
    const QString alias = folder->alias();
    // An entry under the alias means that a handler is already waiting for this folder. A second
    // one would write the lists and schedule the folder twice, so the call is dropped.
    if (_folderConnections.contains(alias)) {
        qCWarning(lcAccountSettings) << "Folder " << alias << "is already terminating the sync.";
        return;
    }
    QPointer<Folder> guarded = folder;
    // The handler is stored under the alias so that it can remove itself. take also clears the
    // entry, which allows a later request for the same folder to go through.
    _folderConnections.insert(alias, connect(folder, &Folder::syncFinished, this, [this, alias, blackList, guarded, foldersToRemoveFromBlacklist] {
        disconnect(_folderConnections.take(alias));
        updateBlackListAndScheduleFolderSync(blackList, guarded, foldersToRemoveFromBlacklist);
    }));
    // Must come after the handler is stored: the end of the sync may be reported before this call
    // returns.
    folder->slotTerminateSync();
}

} // namespace TLN
