/*
 * Builds the wizard that collects what a new sync connection needs: a local folder, a remote
 * folder, and either a choice of subfolders or virtual files. The pages pass results on through
 * the wizard: the local page registers the field sourceFolder, the remote page sets the property
 * targetPath, and the last page reads both, then sets selectiveSyncBlackList and useVirtualFiles
 * when it is validated. The remote page fills its tree level by level from network listings and
 * keeps the tree selection and the typed path in step. It is left out when the theme allows a
 * single sync folder.
 */
#include "folderwizard.h"

#include "selectivesyncdialog.h"

#include "account.h"
#include "creds/abstractcredentials.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"
#include "vfs.h"
#include "vfsmodeconfirmation.h"

#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QResizeEvent>
#include <QTreeWidget>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcFolderWizard, "corvath.gui.wizard", QtInfoMsg)

namespace TLN {

namespace {

// Looks at direct children only and needs the exact text. insertTreePath() and selectTreePath() go
// down one level per call, and the former uses it to avoid a second child of the same name.
QTreeWidgetItem *findChildByText(QTreeWidgetItem *item, const QString &name)
{
    for (int i = 0; i < item->childCount(); ++i) {
        if (item->child(i)->text(0) == name)
            return item->child(i);
    }
    return nullptr;
}

// Replaces just the two background roles, in all colour groups, and leaves the rest of the given
// palette. It can therefore be applied again to a label's current palette whenever the theme
// switches between dark and light.
QPalette warningPalette(QPalette palette)
{
    const QColor colour = Theme::instance()->darkMode() ? QColor(63, 63, 0) : QColor(255, 255, 192);
    palette.setBrush(QPalette::All, QPalette::Window, QBrush(colour));
    palette.setBrush(QPalette::All, QPalette::Base, QBrush(colour));
    return palette;
}

bool isStyleChange(const QEvent *event)
{
    return event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange
        || event->type() == QEvent::ThemeChange;
}

// Strips any number of slashes at both ends and keeps those inside: "//Docs/Work/" becomes
// "Docs/Work", and "/" becomes an empty string.
QString withoutSlashes(QString path)
{
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

// ---------------------------------------------------------------------------------------------

FolderWizardLocalPath::FolderWizardLocalPath(const AccountPtr &account)
    : _account(account)
{
    setObjectName(QStringLiteral("FolderWizardSourcePage"));
    resize(423, 174);
    auto *layout = new QVBoxLayout(this);
    auto *groupBox = new QGroupBox(tr("Pick a local folder on your computer to sync"), this);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    auto *row = new QHBoxLayout(groupBox);
    _localFolderLineEdit = new QLineEdit(groupBox);
    _localFolderLineEdit->setObjectName(QStringLiteral("localFolderLineEdit"));
    _chooseButton = new QPushButton(tr("&Choose …"), groupBox);
    _chooseButton->setObjectName(QStringLiteral("localFolderChooseBtn"));
    row->addWidget(_localFolderLineEdit);
    row->addWidget(_chooseButton);
    layout->addWidget(groupBox);
    _warnLabel = new QLabel(this);
    _warnLabel->setObjectName(QStringLiteral("warnLabel"));
    _warnLabel->setAutoFillBackground(true);
    _warnLabel->setFrameShape(QFrame::StyledPanel);
    _warnLabel->setTextFormat(Qt::RichText);
    _warnLabel->setMargin(3);
    layout->addWidget(_warnLabel);
    layout->addStretch();

    // The star makes the field mandatory, which also has Qt ask isComplete() again when the text
    // changes. FolderWizardSelectiveSync reads the path under the name sourceFolder.
    registerField(QStringLiteral("sourceFolder*"), _localFolderLineEdit);
    connect(_chooseButton, &QPushButton::clicked, this, &FolderWizardLocalPath::slotChooseLocalFolder);
    _chooseButton->setToolTip(tr("Click to select a local folder to sync."));

    _serverUrl = _account->url();
    // The path checks get the server address together with the user. DecodedMode takes the name
    // literally, so a percent sign in it is not read as the start of an escape. This must be set
    // before the default path is looked for below.
    _serverUrl.setUserName(_account->credentials() ? _account->credentials()->user() : QString(), QUrl::DecodedMode);

    QString defaultPath = QDir::homePath() + QLatin1Char('/') + Theme::instance()->appName();
    // Without a FolderMan the plain default, the home folder plus the application's name, is
    // proposed unchecked; isComplete() then keeps the page from being left.
    if (FolderMan *folderMan = FolderMan::instance())
        defaultPath = folderMan->findGoodPathForNewSyncFolder(
            defaultPath, _serverUrl, FolderMan::GoodPathStrategy::AllowOnlyNewPath);
    _localFolderLineEdit->setText(QDir::toNativeSeparators(defaultPath));
    _localFolderLineEdit->setToolTip(tr("Enter the path to the local folder."));

    _warnLabel->hide();
    _warnLabel->setPalette(warningPalette(_warnLabel->palette()));
}

// Also shows the outcome: the page is complete exactly when the check returns an empty message,
// and otherwise that message appears in the label. If there is no FolderMan, a fixed message takes
// its place and the page stays incomplete.
bool FolderWizardLocalPath::isComplete() const
{
    FolderMan *folderMan = FolderMan::instance();
    // The line edit holds native separators, so they are turned back into "/" before the check.
    const QString path = QDir::fromNativeSeparators(_localFolderLineEdit->text());
    const QString message = folderMan ? folderMan->checkPathValidityForNewFolder(path, _serverUrl).second
                                      : tr("The folders cannot be checked now.");
    _warnLabel->setWordWrap(true);
    if (message.isEmpty()) {
        _warnLabel->hide();
        _warnLabel->clear();
        return true;
    }
    _warnLabel->show();
    _warnLabel->setText(message);
    return false;
}

void FolderWizardLocalPath::initializePage()
{
    _warnLabel->hide();
}

void FolderWizardLocalPath::cleanupPage()
{
    _warnLabel->hide();
}

void FolderWizardLocalPath::changeEvent(QEvent *event)
{
    if (isStyleChange(event))
        _warnLabel->setPalette(warningPalette(_warnLabel->palette()));
    QWizardPage::changeEvent(event);
}

void FolderWizardLocalPath::slotChooseLocalFolder()
{
    QString startDir = QDir::homePath();
    const QStringList entries = QDir(startDir).entryList(
        QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name | QDir::DirsFirst);
    // The dialog opens inside the first subfolder of the home folder, by name, or in the home
    // folder itself if it has none.
    if (!entries.isEmpty())
        startDir += QLatin1Char('/') + entries.first();
    const QString dir = QFileDialog::getExistingDirectory(
        this, tr("Select the source folder"), startDir, QFileDialog::ShowDirsOnly);
    // A cancelled dialog returns an empty string and leaves the typed path as it was.
    if (!dir.isEmpty())
        _localFolderLineEdit->setText(QDir::toNativeSeparators(dir));
    Q_EMIT completeChanged();
}

// ---------------------------------------------------------------------------------------------

FolderWizardRemotePath::FolderWizardRemotePath(const AccountPtr &account)
    : _account(account)
{
    setObjectName(QStringLiteral("FolderWizardTargetPage"));
    resize(520, 350);
    auto *layout = new QVBoxLayout(this);
    auto *groupBox = new QGroupBox(tr("Select a remote destination folder"), this);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    auto *grid = new QGridLayout(groupBox);
    _folderTreeWidget = new QTreeWidget(groupBox);
    _folderTreeWidget->setObjectName(QStringLiteral("folderTreeWidget"));
    _folderTreeWidget->setHeaderLabel(tr("Folders"));
    _folderTreeWidget->setHeaderHidden(true);
    _addFolderButton = new QPushButton(tr("Create folder"), groupBox);
    _addFolderButton->setObjectName(QStringLiteral("addFolderButton"));
    _refreshButton = new QPushButton(tr("Refresh"), groupBox);
    _refreshButton->setObjectName(QStringLiteral("refreshButton"));
    // The tree spans four rows while the buttons take the first two; the stretch on row 2 keeps
    // the buttons at the top.
    grid->addWidget(_folderTreeWidget, 0, 0, 4, 1);
    grid->addWidget(_addFolderButton, 0, 1);
    grid->addWidget(_refreshButton, 1, 1);
    grid->setRowStretch(2, 1);
    layout->addWidget(groupBox);
    _folderEntry = new QLineEdit(this);
    _folderEntry->setObjectName(QStringLiteral("folderEntry"));
    layout->addWidget(_folderEntry);
    _warnFrame = new QFrame(this);
    _warnFrame->setObjectName(QStringLiteral("warnFrame"));
    _warnFrame->setAutoFillBackground(true);
    _warnFrame->setFrameShape(QFrame::NoFrame);
    auto *warnLayout = new QVBoxLayout(_warnFrame);
    warnLayout->setContentsMargins(0, 0, 0, 0);
    _warnLabel = new QLabel(QStringLiteral("TextLabel"), _warnFrame);
    _warnLabel->setObjectName(QStringLiteral("warnLabel"));
    _warnLabel->setAutoFillBackground(true);
    _warnLabel->setTextFormat(Qt::RichText);
    _warnLabel->setWordWrap(true);
    _warnLabel->setMargin(3);
    warnLayout->addWidget(_warnLabel);
    layout->addWidget(_warnFrame);

    _warnFrame->hide();
    _folderTreeWidget->setSortingEnabled(true);
    _folderTreeWidget->sortByColumn(0, Qt::AscendingOrder);
    connect(_addFolderButton, &QPushButton::clicked, this, &FolderWizardRemotePath::slotAddRemoteFolder);
    connect(_refreshButton, &QPushButton::clicked, this, &FolderWizardRemotePath::slotRefreshFolders);
    connect(_folderTreeWidget, &QTreeWidget::itemExpanded, this, &FolderWizardRemotePath::slotItemExpanded);
    connect(_folderTreeWidget, &QTreeWidget::currentItemChanged, this, &FolderWizardRemotePath::slotCurrentItemChanged);
    connect(_folderEntry, &QLineEdit::textEdited, this, &FolderWizardRemotePath::slotFolderEntryEdited);
    // Restarted with each edit that matches no known item, so the server is asked only once typing
    // has paused for 500 ms, not for each letter.
    _entryTimer.setSingleShot(true);
    _entryTimer.setInterval(500);
    connect(&_entryTimer, &QTimer::timeout, this, &FolderWizardRemotePath::slotLsColFolderEntry);
    _folderTreeWidget->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _folderTreeWidget->header()->setStretchLastSection(false);
    changeStyle();
}

// An empty text hides the frame. The method is const because isComplete() calls it. The label
// renders rich text, so names and server messages have to go through Utility::escape() before they
// are put into the text.
void FolderWizardRemotePath::showWarn(const QString &text) const
{
    if (text.isEmpty()) {
        _warnFrame->hide();
    } else {
        _warnFrame->show();
        _warnLabel->setText(text);
    }
}

// Entering the page starts over: the refresh clears the tree, the typed path and the known
// encrypted folders, so a selection from an earlier visit does not survive.
void FolderWizardRemotePath::initializePage()
{
    showWarn();
    slotRefreshFolders();
}

void FolderWizardRemotePath::cleanupPage()
{
    showWarn();
}

void FolderWizardRemotePath::changeEvent(QEvent *event)
{
    if (isStyleChange(event))
        changeStyle();
    QWizardPage::changeEvent(event);
}

void FolderWizardRemotePath::changeStyle()
{
    _warnLabel->setPalette(warningPalette(_warnLabel->palette()));
}

// Turns a path from a listing into the form used for tree items, without outer slashes. With the
// root "/dav/files/u1", "/dav/files/u1/Docs/" gives "Docs" and the root itself gives an empty
// string. A path that is not below the root only loses its outer slashes.
QString FolderWizardRemotePath::relativeToDavRoot(const QString &path) const
{
    // The root is taken off once, at the front only: a folder may repeat its text further on.
    const QString davRoot = withoutSlashes(_account->davUrl().path(QUrl::FullyDecoded));
    QString relative = withoutSlashes(path);
    if (relative == davRoot)
        return {};
    if (relative.startsWith(davRoot + QLatin1Char('/')))
        relative.remove(0, davRoot.size() + 1);
    return relative;
}

// The encrypted folder itself does not match, because the slash is part of the comparison: it
// stays visible in the tree while its contents are left out.
bool FolderWizardRemotePath::isInsideEncryptedFolder(const QString &path) const
{
    // Whole segments: "Docs/Secret" hides "Docs/Secret/x" but not "Docs/Secret2".
    for (const QString &encrypted : _encryptedFolders) {
        if (path.startsWith(encrypted + QLatin1Char('/')))
            return true;
    }
    return false;
}

// Starts the listing of one folder and connects it to the tree, the error display and the list of
// encrypted folders. The job is returned so that a caller can replace these connections, as
// slotLsColFolderEntry() does.
LsColJob *FolderWizardRemotePath::runListingJob(const QString &path)
{
    auto *job = new LsColJob(_account, path);
    job->setProperties({ QByteArrayLiteral("resourcetype"), QByteArray(DavNamespace::Cv) + ":is-encrypted" });
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderWizardRemotePath::slotHandleLsColNetworkError);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderWizardRemotePath::slotGatherEncryptedPaths);
    job->start();
    return job;
}

void FolderWizardRemotePath::slotRefreshFolders()
{
    // The encrypted folders are gathered anew from the listings that follow. The tree is cleared
    // after the job has started, which relies on the answer arriving later through the event loop.
    _encryptedFolders.clear();
    runListingJob(QStringLiteral("/"));
    _folderTreeWidget->clear();
    _folderEntry->clear();
}

void FolderWizardRemotePath::slotItemExpanded(QTreeWidgetItem *item)
{
    // Each level is fetched when it is opened. Opening an item again repeats the listing;
    // insertTreePath() then finds the children that exist and adds only new ones.
    runListingJob(item->data(0, Qt::UserRole).toString());
}

void FolderWizardRemotePath::slotGatherEncryptedPaths(const QString &href, const QMap<QString, QString> &properties)
{
    const auto it = properties.find(QStringLiteral("is-encrypted"));
    // Folders without the property, or with a value other than "1", count as not encrypted.
    if (it == properties.end() || it.value() != QLatin1String("1"))
        return;
    const QString path = relativeToDavRoot(href);
    // An empty path is the account's root and is not recorded. Repeated listings of the same
    // folder must not add it twice.
    if (!path.isEmpty() && !_encryptedFolders.contains(path))
        _encryptedFolders.append(path);
}

void FolderWizardRemotePath::slotUpdateDirectories(const QStringList &list)
{
    QTreeWidgetItem *root = _folderTreeWidget->topLevelItem(0);
    // The top item is missing on the first listing and after each refresh. Its stored path "/" is
    // the only one with a leading slash, and insertTreePath() tests for exactly that value.
    if (!root) {
        root = new QTreeWidgetItem(_folderTreeWidget);
        root->setText(0, Theme::instance()->appNameGUI());
        root->setIcon(0, Theme::instance()->applicationIcon());
        root->setToolTip(0, tr("Choose this to sync the entire account"));
        root->setData(0, Qt::UserRole, QStringLiteral("/"));
    }
    QStringList sorted = list;
    Utility::sortFilenames(sorted);
    for (const QString &entry : std::as_const(sorted)) {
        const QString path = relativeToDavRoot(entry);
        // The empty path stands for the root, which already has its item. Contents of folders
        // known to be encrypted are skipped.
        if (path.isEmpty() || isInsideEncryptedFolder(path))
            continue;
        insertTreePath(root, path.split(QLatin1Char('/')), path);
    }
    root->setExpanded(true);
}

// Takes one name off the front, finds or creates its item, and calls itself with the rest, so
// missing parents are created on the way. "Docs/Work" below the root gives an item "Docs" with the
// path "Docs", and below it "Work" with the path "Docs/Work".
void FolderWizardRemotePath::insertTreePath(QTreeWidgetItem *parent, QStringList parts, const QString &path)
{
    if (parts.isEmpty())
        return;
    const QString name = parts.takeFirst();
    const QString parentPath = parent->data(0, Qt::UserRole).toString();
    const QString itemPath = parentPath == QLatin1String("/") ? name : parentPath + QLatin1Char('/') + name;
    QTreeWidgetItem *child = findChildByText(parent, name);
    if (!child) {
        child = new QTreeWidgetItem(parent);
        child->setIcon(0, QFileIconProvider().icon(QFileIconProvider::Folder));
        child->setText(0, name);
        child->setData(0, Qt::UserRole, itemPath);
        child->setToolTip(0, itemPath);
        // The arrow is shown although no children are known yet. Without it the user could not
        // open the item, and opening it is what triggers the listing.
        child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    insertTreePath(child, parts, path);
}

void FolderWizardRemotePath::slotCurrentItemChanged(QTreeWidgetItem *item)
{
    // A cleared selection must leave the entry alone: slotFolderEntryEdited() clears it while the
    // user is typing, and the text would be lost.
    if (item) {
        QString path = item->data(0, Qt::UserRole).toString();
        // No folder can be created directly in an encrypted one. Contents of encrypted folders
        // have no items of their own, so comparing whole paths is enough.
        _addFolderButton->setEnabled(!_encryptedFolders.contains(path));
        if (!path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
        // setText() does not emit textEdited, so writing the path here does not lead back into
        // slotFolderEntryEdited().
        _folderEntry->setText(path);
    }
    Q_EMIT completeChanged();
}

// A path already in the tree is selected at once and a pending lookup is cancelled. Otherwise the
// selection is dropped, which makes the page incomplete until the lookup after the pause finds the
// folder.
void FolderWizardRemotePath::slotFolderEntryEdited(const QString &text)
{
    if (selectTreePath(text)) {
        _entryTimer.stop();
        return;
    }
    _folderTreeWidget->setCurrentItem(nullptr);
    _entryTimer.start();
}

// Goes down from the top item, one name per level, and changes the selection only if the whole
// path exists. "/Docs/Work/" is reduced to "Docs/Work" and visits two levels; "/" and an empty
// text select the top item. Before the first listing there is no top item and the result is false.
bool FolderWizardRemotePath::selectTreePath(QString path)
{
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    QTreeWidgetItem *item = _folderTreeWidget->topLevelItem(0);
    if (!item)
        return false;
    if (!path.isEmpty()) {
        const QStringList parts = path.split(QLatin1Char('/'));
        for (const QString &part : parts) {
            item = findChildByText(item, part);
            if (!item)
                return false;
        }
    }
    _folderTreeWidget->setCurrentItem(item);
    _folderTreeWidget->scrollToItem(item);
    return true;
}

void FolderWizardRemotePath::slotLsColFolderEntry()
{
    QString path = _folderEntry->text();
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    LsColJob *job = runListingJob(path);
    // Removes the connections made by runListingJob(), so that the answer goes to
    // slotTypedPathFound() and the typed path is selected once the tree has been filled. Keeping
    // them would update the tree twice.
    disconnect(job, nullptr, this, nullptr);
    connect(job, &LsColJob::finishedWithError, this, &FolderWizardRemotePath::slotHandleLsColNetworkError);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotTypedPathFound);
}

// The tree has to be filled first, since selectTreePath() finds only existing items. The entry is
// read again here, so text typed since the request decides what is selected.
void FolderWizardRemotePath::slotTypedPathFound(const QStringList &subpaths)
{
    slotUpdateDirectories(subpaths);
    selectTreePath(_folderEntry->text());
}

void FolderWizardRemotePath::slotHandleLsColNetworkError(QNetworkReply *reply)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    // Not found is an ordinary answer while a path is being typed, so it clears the warning
    // instead of raising one. A missing reply falls through to the general message.
    if (reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404) {
        showWarn();
        return;
    }
    showWarn(tr("Failed to list a folder. Error: %1")
                 .arg(Utility::escape(job ? job->errorStringParsingBody() : tr("unknown error"))));
}

// Without a selected item there is no target and the page is incomplete. With one, the call also
// stores the target on the wizard, so the property follows the selection each time completeChanged
// makes Qt ask again.
bool FolderWizardRemotePath::isComplete() const
{
    QTreeWidgetItem *item = _folderTreeWidget->currentItem();
    if (!item)
        return false;
    QString dir = item->data(0, Qt::UserRole).toString();
    // Tree items store "Docs/Work", while the property carries "/Docs/Work"; the top item already
    // has its slash.
    if (!dir.startsWith(QLatin1Char('/')))
        dir.prepend(QLatin1Char('/'));
    wizard()->setProperty("targetPath", dir);

    FolderMan *folderMan = FolderMan::instance();
    if (!folderMan)
        return true;
    for (Folder *folder : folderMan->map()) {
        if (!folder->accountState() || folder->accountState()->account() != _account)
            continue;
        const QString curDir = folder->remotePathTrailingSlash();
        const QString local = folder->cleanPath();
        const bool same = QDir::cleanPath(dir) == QDir::cleanPath(curDir);
        const bool inside = dir.startsWith(curDir);
        const bool contains = curDir.startsWith(dir);
        if (same || inside || contains) {
            showWarn(tr("Please choose a different location. %1 is already being synced to %2.")
                         .arg(Utility::escape(inside && !same ? dir : curDir), Utility::escape(local)));
            break;
        }
    }
    return true;
}

void FolderWizardRemotePath::slotAddRemoteFolder()
{
    QTreeWidgetItem *current = _folderTreeWidget->currentItem();
    const QString parent = current ? current->data(0, Qt::UserRole).toString() : QStringLiteral("/");
    auto *dialog = new QInputDialog(this);
    // The dialog is opened without blocking and deletes itself when closed. The name arrives in
    // slotCreateRemoteFolder(), which looks up the current item again to find the parent.
    dialog->setObjectName(QStringLiteral("createRemoteFolderDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Create Remote Folder"));
    dialog->setLabelText(tr("Enter the name of the new folder to be created below \"%1\":").arg(parent));
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QInputDialog::textValueSelected, this, &FolderWizardRemotePath::slotCreateRemoteFolder);
    dialog->open();
}

void FolderWizardRemotePath::slotCreateRemoteFolder(const QString &name)
{
    if (name.isEmpty())
        return;
    // One new folder below the selected one: a name with separators or dot entries would
    // create folders elsewhere on the server.
    if (name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String("..")) {
        showWarn(tr("\"%1\" is not a valid folder name.").arg(Utility::escape(name)));
        return;
    }
    QTreeWidgetItem *current = _folderTreeWidget->currentItem();
    const QString currentPath = current ? current->data(0, Qt::UserRole).toString() : QString();
    // Without a selection, or with the top item selected, "New" becomes "/New"; with "Docs"
    // selected it becomes "Docs/New". Joining the top item's "/" like the others would double the
    // slash.
    const QString fullPath = (!current || currentPath == QLatin1String("/"))
        ? QString(QLatin1Char('/') + name)
        : QString(currentPath + QLatin1Char('/') + name);
    auto *job = new MkColJob(_account, fullPath, this);
    connect(job, &MkColJob::finishedWithoutError, this, &FolderWizardRemotePath::slotCreateRemoteFolderFinished);
    connect(job, &MkColJob::finishedWithError, this, &FolderWizardRemotePath::slotHandleMkdirNetworkError);
    job->start();
}

// The refresh must come before the path is set, because it empties the entry. The lookup that
// follows lists the new folder's path, and its answer lets slotTypedPathFound() select the folder.
void FolderWizardRemotePath::slotCreateRemoteFolderFinished()
{
    qCDebug(lcFolderWizard) << "webdav mkdir request finished";
    showWarn(tr("Folder was successfully created on %1.").arg(Utility::escape(Theme::instance()->appNameGUI())));
    slotRefreshFolders();
    if (auto *job = qobject_cast<MkColJob *>(sender()))
        _folderEntry->setText(job->path());
    slotLsColFolderEntry();
}

void FolderWizardRemotePath::slotHandleMkdirNetworkError(QNetworkReply *reply)
{
    qCWarning(lcFolderWizard) << "webdav mkdir request failed:" << (reply ? reply->error() : QNetworkReply::UnknownNetworkError);
    const QString app = Utility::escape(Theme::instance()->appNameGUI());
    // If the credentials no longer accept the reply, the message blames the login; all other
    // failures, including a missing reply, get the general text.
    if (reply && _account->credentials() && !_account->credentials()->stillValid(reply))
        showWarn(tr("Authentication failed accessing %1").arg(app));
    else
        showWarn(tr("Failed to create the folder on %1. Please check manually.").arg(app));
}

// ---------------------------------------------------------------------------------------------

FolderWizardSelectiveSync::FolderWizardSelectiveSync(const AccountPtr &account)
    : _account(account)
{
    setObjectName(QStringLiteral("FolderWizardSelectiveSyncPage"));
    auto *layout = new QVBoxLayout(this);
    _folderTree = new SelectiveSyncWidget(_account, this);
    layout->addWidget(_folderTree);

    const Theme *theme = Theme::instance();
    const Vfs::Mode mode = bestAvailableVfsMode();
    // The box exists only if the theme offers virtual files and the platform has a mode for them.
    // The other methods therefore test the pointer before they use it.
    if (!theme->disableVirtualFilesSyncFolder() && theme->showVirtualFilesOption() && mode != Vfs::Off) {
        _virtualFilesBox = new QCheckBox(virtualFilesText(), this);
        _virtualFilesBox->setObjectName(QStringLiteral("virtualFilesBox"));
        // clicked is not sent for setChecked(), so the confirmation is asked for only when the
        // user acts. stateChanged below is sent in both cases, which keeps the folder tree enabled
        // or disabled to match the box.
        connect(_virtualFilesBox, &QCheckBox::clicked, this, &FolderWizardSelectiveSync::virtualFilesCheckboxClicked);
        // Virtual files bring nothing down until asked: there is nothing to leave out.
        connect(_virtualFilesBox, &QCheckBox::stateChanged, this,
            [this](int state) { _folderTree->setEnabled(state == Qt::Unchecked); });
        // Comes after the connections, so a box that starts out checked disables the tree as well.
        _virtualFilesBox->setChecked(mode == Vfs::WindowsCfApi);
        layout->addWidget(_virtualFilesBox);
    }
}

QString FolderWizardSelectiveSync::virtualFilesText() const
{
    return tr("Use virtual files instead of downloading content immediately %1")
        .arg(bestAvailableVfsMode() == Vfs::WindowsCfApi ? QString() : tr("(experimental)"));
}

// Prepares the page for the folders chosen before. The target is stored with a leading slash,
// which is taken off for the tree; if no page has set it, the path is empty and the alias falls
// back to the application's name.
void FolderWizardSelectiveSync::initializePage()
{
    QString targetPath = wizard()->property("targetPath").toString();
    if (targetPath.startsWith(QLatin1Char('/')))
        targetPath.remove(0, 1);
    const QStringList initialBlackList = Theme::instance()->wizardSelectiveSyncDefaultNothing()
        ? QStringList { QStringLiteral("/") }
        : QStringList();
    _folderTree->setRemoteFolder(targetPath, folderAlias(targetPath), initialBlackList);
    if (_virtualFilesBox) {
        const QString source = field(QStringLiteral("sourceFolder")).toString();
        // A drive root cannot hold virtual files, so the box is cleared and locked, and its text
        // gives the reason.
        if (Utility::isPathWindowsDrivePartitionRoot(source)) {
            _virtualFilesBox->setChecked(false);
            _virtualFilesBox->setEnabled(false);
            _virtualFilesBox->setText(tr("Virtual files are not supported for Windows partition roots as local folder. "
                                         "Please choose a valid subfolder under drive letter."));
        } else {
            // The user may have gone back and picked another folder, so state, lock and text are
            // all set again; a tick from an earlier visit is replaced by the default. The theme's
            // enforcement comes last, as it overrides that default.
            _virtualFilesBox->setChecked(bestAvailableVfsMode() == Vfs::WindowsCfApi);
            _virtualFilesBox->setEnabled(true);
            _virtualFilesBox->setText(virtualFilesText());
            if (Theme::instance()->enforceVirtualFilesSyncFolder()) {
                _virtualFilesBox->setChecked(true);
                _virtualFilesBox->setEnabled(false);
            }
        }
    }
    QWizardPage::initializePage();
}

// Uses the last part of the path: "Docs/Work" gives "Work". An empty path has no last part and
// gets the application's name.
QString FolderWizardSelectiveSync::folderAlias(const QString &targetPath)
{
    const QString name = QFileInfo(targetPath).fileName();
    return name.isEmpty() ? Theme::instance()->appNameGUI() : name;
}

void FolderWizardSelectiveSync::cleanupPage()
{
    const QString targetPath = wizard()->property("targetPath").toString();
    _folderTree->setRemoteFolder(targetPath, folderAlias(targetPath));
    QWizardPage::cleanupPage();
}

void FolderWizardSelectiveSync::virtualFilesCheckboxClicked()
{
    if (!_virtualFilesBox->isChecked())
        return;
    // The answer may come after the box is gone; the QPointer is null then and the callback does
    // nothing. Unticking the box by code sends no clicked signal, so no second question follows.
    QPointer<QCheckBox> box = _virtualFilesBox;
    confirmVirtualFilesMode(this, [box](bool enable) {
        if (!enable && box)
            box->setChecked(false);
    });
}

bool FolderWizardSelectiveSync::validatePage()
{
    // A checked box is a confirmed choice in either mode (the suffix mode was confirmed when it
    // was ticked).
    const Vfs::Mode mode = bestAvailableVfsMode();
    const bool useVirtualFiles = mode != Vfs::Off && _virtualFilesBox && _virtualFilesBox->isChecked();
    if (useVirtualFiles) {
        const auto availability
            = Vfs::checkAvailability(QDir::fromNativeSeparators(field(QStringLiteral("sourceFolder")).toString()), mode);
        // The location is tested only now, when the choice is final. Returning false keeps the
        // wizard on this page, while the message opens without blocking.
        if (!availability) {
            auto *box = new QMessageBox(QMessageBox::Warning, tr("Virtual files are not supported at the selected location"),
                availability.error(), QMessageBox::Ok, this);
            box->setObjectName(QStringLiteral("virtualFilesNotSupported"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
            return false;
        }
    }
    // Virtual files and a selection exclude each other: with virtual files the property gets an
    // invalid QVariant, which can be told apart from an empty list of excluded folders.
    wizard()->setProperty(
        "selectiveSyncBlackList", useVirtualFiles ? QVariant() : QVariant(_folderTree->createBlackList()));
    wizard()->setProperty("useVirtualFiles", useVirtualFiles);
    return true;
}

// ---------------------------------------------------------------------------------------------

FolderWizard::FolderWizard(AccountPtr account, QWidget *parent)
    : QWizard(parent)
    , _localPathPage(new FolderWizardLocalPath(account))
    , _selectiveSyncPage(new FolderWizardSelectiveSync(account))
{
    setObjectName(QStringLiteral("FolderWizard"));
    setWizardStyle(QWizard::ModernStyle);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setPage(Page_Source, _localPathPage);
    _localPathPage->installEventFilter(this);
    // With a single sync folder _remotePathPage gets no page, and the wizard goes from the local
    // folder straight to the last page.
    if (!Theme::instance()->singleSyncFolder()) {
        _remotePathPage = new FolderWizardRemotePath(account);
        setPage(Page_Target, _remotePathPage);
        _remotePathPage->installEventFilter(this);
    }
    setPage(Page_SelectiveSync, _selectiveSyncPage);
    setWindowTitle(tr("Add Folder Sync Connection"));
    setOptions(QWizard::CancelButtonOnLeft);
    setButtonText(QWizard::FinishButton, tr("Add Sync Connection"));
}

bool FolderWizard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest) {
        // Recompute the header: the page's text may need another height now.
        QTimer::singleShot(0, this, [this] { setTitleFormat(titleFormat()); });
    }
    return QWizard::eventFilter(watched, event);
}

// Wrapped text can need more height when the page gets narrower. If a page 280 high needs 320 at
// its present width, its minimum height is raised to 320 and the header is laid out again. Pages
// whose height does not depend on the width return -1 and are left alone.
void FolderWizard::resizeEvent(QResizeEvent *event)
{
    QWizard::resizeEvent(event);
    if (QWizardPage *page = currentPage()) {
        const int height = page->heightForWidth(page->width());
        if (height > page->height()) {
            page->setMinimumSize(page->minimumSizeHint().width(), height);
            setTitleFormat(titleFormat());
        }
    }
}

} // namespace TLN
