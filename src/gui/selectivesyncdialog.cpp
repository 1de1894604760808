#include "selectivesyncdialog.h"

#include "account.h"
#include "configfile.h"
#include "folderman.h"
#include "lowsync_exclude.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"

#include <QDialogButtonBox>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTreeWidget>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcSelectiveSync, "corvath.gui.selectivesync", QtInfoMsg)

namespace TLN {

bool SelectiveSyncTreeViewItem::operator<(const QTreeWidgetItem &other) const
{
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (column == 1)
        return data(1, Qt::UserRole).toLongLong() < other.data(1, Qt::UserRole).toLongLong();
    return QTreeWidgetItem::operator<(other);
}

SelectiveSyncWidget::SelectiveSyncWidget(AccountPtr account, QWidget *parent)
    : QWidget(parent)
    , _account(std::move(account))
    , _excludedFiles(std::make_unique<ExcludedFiles>(QStringLiteral("/")))
{
    setObjectName(QStringLiteral("SelectiveSyncWidget"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *header = new QLabel(tr("Deselect remote folders you do not wish to synchronize."), this);
    header->setObjectName(QStringLiteral("selectiveSyncHeader"));
    header->setWordWrap(true);
    layout->addWidget(header);

    _folderTree = new QTreeWidget(this);
    _folderTree->setObjectName(QStringLiteral("folderTree"));
    _loading = new QLabel(tr("Loading …"), _folderTree);
    _loading->setObjectName(QStringLiteral("loadingLabel"));
    layout->addWidget(_folderTree);
    connect(_folderTree, &QTreeWidget::itemExpanded, this, &SelectiveSyncWidget::slotItemExpanded);
    connect(_folderTree, &QTreeWidget::itemChanged, this, &SelectiveSyncWidget::slotItemChanged);
    _folderTree->setSortingEnabled(true);
    _folderTree->sortByColumn(0, Qt::AscendingOrder);
    _folderTree->setColumnCount(2);
    _folderTree->setHeaderLabels({ tr("Name"), tr("Size") });
    _folderTree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _folderTree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    _folderTree->header()->setStretchLastSection(true);

    ConfigFile::setupDefaultExcludeFilePaths(*_excludedFiles);
    _excludedFiles->reloadExcludeFiles();
}

SelectiveSyncWidget::~SelectiveSyncWidget() = default;

QSize SelectiveSyncWidget::sizeHint() const
{
    return QWidget::sizeHint().expandedTo(QSize(600, 600));
}

void SelectiveSyncWidget::setRemoteFolder(const QString &folderPath, const QString &rootName, const QStringList &oldBlackList)
{
    _folderPath = folderPath.startsWith(QLatin1Char('/')) ? folderPath.mid(1) : folderPath;
    if (_folderPath.endsWith(QLatin1Char('/')))
        _folderPath.chop(1);
    _rootName = rootName;
    _oldBlackList = oldBlackList;
    refreshFolders();
}

QString SelectiveSyncWidget::hrefPrefix() const
{
    QString prefix = _account->davUrl().path(QUrl::FullyDecoded);
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    if (!_folderPath.isEmpty())
        prefix += _folderPath + QLatin1Char('/');
    return prefix;
}

QString SelectiveSyncWidget::withoutPrefix(const QString &href, const QString &prefix)
{
    // Only the front: a folder further down may repeat the prefix's name.
    return href.startsWith(prefix) ? href.mid(prefix.size()) : QString();
}

void SelectiveSyncWidget::refreshFolders()
{
    _encryptedPaths.clear();
    _rootFilesSize = 0;
    auto *job = new LsColJob(_account, _folderPath);
    job->setProperties({ QByteArrayLiteral("resourcetype"), QByteArray(DavNamespace::Pl) + ":size",
        QByteArray(DavNamespace::Cv) + ":is-encrypted" });
    // The encrypted folders are gathered while the listing is read, before its folders arrive.
    connect(job, &LsColJob::directoryListingIterated, this, &SelectiveSyncWidget::slotGatherEncryptedPaths);
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateDirectories);
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateRootFolderFilesSize);
    connect(job, &LsColJob::finishedWithError, this, &SelectiveSyncWidget::slotLscolFinishedWithError);
    job->start();
    _folderTree->clear();
    showLoadingText(tr("Loading …"));
    _loading->move(10, _folderTree->header()->height() + 10);
}

void SelectiveSyncWidget::showLoadingText(const QString &text)
{
    _loading->setText(text);
    _loading->resize(_loading->sizeHint());
    _loading->show();
}

void SelectiveSyncWidget::slotGatherEncryptedPaths(const QString &href, const QMap<QString, QString> &properties)
{
    if (properties.value(QStringLiteral("is-encrypted")) != QLatin1String("1"))
        return;
    // Kept on the same base as the tree's paths, as whole segments ending in "/".
    QString path = withoutPrefix(href, hrefPrefix());
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (!path.isEmpty())
        _encryptedPaths.append(path + QLatin1Char('/'));
}

void SelectiveSyncWidget::slotUpdateRootFolderFilesSize(const QStringList &subfolders)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    if (!job) {
        qCWarning(lcSelectiveSync) << "slotUpdateRootFolderFilesSize must have a valid sender";
        return;
    }
    qint64 size = 0;
    for (auto it = job->_folderInfoByPath.cbegin(); it != job->_folderInfoByPath.cend(); ++it) {
        if (!subfolders.contains(it.key()) && it->size > 0)
            size += it->size;
    }
    _rootFilesSize = size;
}

void SelectiveSyncWidget::slotUpdateDirectories(QStringList list)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    const QScopedValueRollback<bool> inserting(_inserting, true);
    auto *root = static_cast<SelectiveSyncTreeViewItem *>(_folderTree->topLevelItem(0));
    const QString prefix = hrefPrefix();
    const bool excludeHidden = FolderMan::instance() && FolderMan::instance()->ignoreHiddenFiles();

    // The names are the server's: only the patterns decide, not what happens to lie at such a
    // path on this machine.
    list.erase(std::remove_if(list.begin(), list.end(),
                   [&](const QString &href) {
                       QString path = withoutPrefix(href, prefix);
                       if (path.endsWith(QLatin1Char('/')))
                           path.chop(1);
                       if (path.isEmpty())
                           return false;
                       if (excludeHidden && path.section(QLatin1Char('/'), -1).startsWith(QLatin1Char('.')))
                           return true;
                       return _excludedFiles->traversalPatternMatch(path, LowSyncEnums::ItemTypeDirectory) != LOWSYNC_NOT_EXCLUDED;
                   }),
        list.end());

    if (_oldBlackList == QStringList { QStringLiteral("/") }) {
        // Leaving everything out becomes the list of the top-level folders once they are known.
        _oldBlackList.clear();
        for (const QString &href : std::as_const(list)) {
            const QString path = withoutPrefix(href, prefix);
            if (!path.isEmpty())
                _oldBlackList.append(path);
        }
    }

    if (!root) {
        if (list.size() <= 1) {
            showLoadingText(tr("No subfolders currently on the server."));
            return;
        }
        _loading->hide();
        root = new SelectiveSyncTreeViewItem(_folderTree);
        root->setText(0, _rootName);
        root->setIcon(0, Theme::instance()->applicationIcon());
        root->setData(0, Qt::UserRole, QString());
        root->setCheckState(0, Qt::Checked);
        const qint64 size = job ? job->_folderInfoByPath.value(prefix).size : -1;
        if (size >= 0) {
            root->setText(1, Utility::octetsToString(size));
            root->setData(1, Qt::UserRole, size);
        }
    } else {
        _loading->hide();
    }

    Utility::sortFilenames(list);
    for (const QString &href : std::as_const(list)) {
        const qint64 size = job ? job->_folderInfoByPath.value(href, ExtraFolderInfo()).size : 0;
        QString path = withoutPrefix(href, prefix);
        if (path.isEmpty())
            continue;
        // Folders inside an encrypted folder are not chosen here; the encrypted folder itself is.
        const bool insideEncrypted = std::any_of(_encryptedPaths.cbegin(), _encryptedPaths.cend(),
            [&path](const QString &encrypted) { return path.size() > encrypted.size() && path.startsWith(encrypted); });
        if (insideEncrypted)
            continue;
        QStringList parts = path.split(QLatin1Char('/'));
        if (!parts.isEmpty() && parts.last().isEmpty())
            parts.removeLast();
        if (parts.isEmpty())
            continue;
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        insertFolderItem(root, parts, path, size);
    }

    for (int i = 0; i < root->childCount(); ++i) {
        if (root->child(i)->checkState(0) != Qt::Checked) {
            root->setCheckState(0, Qt::PartiallyChecked);
            break;
        }
    }
    root->setExpanded(true);
}

void SelectiveSyncWidget::insertFolderItem(QTreeWidgetItem *parent, QStringList parts, QString path, qint64 size)
{
    if (parts.isEmpty()) {
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        parent->setToolTip(0, path);
        parent->setData(0, Qt::UserRole, path);
        return;
    }
    SelectiveSyncTreeViewItem *item = nullptr;
    for (int i = 0; i < parent->childCount(); ++i) {
        QTreeWidgetItem *child = parent->child(i);
        if (child->text(0) == parts.first()) {
            item = dynamic_cast<SelectiveSyncTreeViewItem *>(child);
            if (item)
                break;
        }
    }
    if (!item) {
        item = new SelectiveSyncTreeViewItem(parent);
        if (parent->checkState(0) == Qt::Checked || parent->checkState(0) == Qt::PartiallyChecked) {
            item->setCheckState(0, Qt::Checked);
            for (const QString &entry : std::as_const(_oldBlackList)) {
                if (entry == path || entry == QLatin1String("/")) {
                    item->setCheckState(0, Qt::Unchecked);
                    break;
                }
                if (entry.startsWith(path))
                    item->setCheckState(0, Qt::PartiallyChecked);
            }
        } else if (parent->checkState(0) == Qt::Unchecked) {
            item->setCheckState(0, Qt::Unchecked);
        }
        item->setIcon(0, QFileIconProvider().icon(QFileIconProvider::Folder));
        item->setText(0, parts.first());
        if (size >= 0) {
            item->setText(1, Utility::octetsToString(size));
            item->setData(1, Qt::UserRole, size);
        }
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    parts.removeFirst();
    insertFolderItem(item, parts, path, size);
}

void SelectiveSyncWidget::slotItemExpanded(QTreeWidgetItem *item)
{
    const QString dir = item->data(0, Qt::UserRole).toString();
    if (dir.isEmpty())
        return;
    const QString prefix = _folderPath.isEmpty() ? QString() : _folderPath + QLatin1Char('/');
    auto *job = new LsColJob(_account, prefix + dir);
    job->setProperties({ QByteArrayLiteral("resourcetype"), QByteArray(DavNamespace::Pl) + ":size",
        QByteArray(DavNamespace::Cv) + ":is-encrypted" });
    // An encrypted folder further down hides its contents too: their names are the server's
    // mangled ones.
    connect(job, &LsColJob::directoryListingIterated, this, &SelectiveSyncWidget::slotGatherEncryptedPaths);
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateDirectories);
    job->start();
}

void SelectiveSyncWidget::slotItemChanged(QTreeWidgetItem *item, int column)
{
    if (column != 0 || _inserting)
        return;
    QTreeWidgetItem *parent = item->parent();
    if (item->checkState(0) == Qt::Checked) {
        if (parent && parent->checkState(0) != Qt::Checked) {
            bool allChecked = true;
            for (int i = 0; i < parent->childCount(); ++i)
                allChecked = allChecked && parent->child(i)->checkState(0) == Qt::Checked;
            if (allChecked)
                parent->setCheckState(0, Qt::Checked);
            else if (parent->checkState(0) == Qt::Unchecked)
                parent->setCheckState(0, Qt::PartiallyChecked);
        }
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Checked)
                item->child(i)->setCheckState(0, Qt::Checked);
        }
    }
    if (item->checkState(0) == Qt::Unchecked) {
        if (parent && parent->checkState(0) == Qt::Checked)
            parent->setCheckState(0, Qt::PartiallyChecked);
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Unchecked)
                item->child(i)->setCheckState(0, Qt::Unchecked);
        }
        // The whole folder cannot be left out; what is in it can.
        if (!parent)
            item->setCheckState(0, Qt::PartiallyChecked);
    }
    if (item->checkState(0) == Qt::PartiallyChecked) {
        if (parent && parent->checkState(0) != Qt::PartiallyChecked)
            parent->setCheckState(0, Qt::PartiallyChecked);
    }
}

void SelectiveSyncWidget::slotLscolFinishedWithError(QNetworkReply *reply)
{
    if (reply && reply->error() == QNetworkReply::ContentNotFoundError)
        showLoadingText(tr("No subfolders currently on the server."));
    else
        showLoadingText(tr("An error occurred while loading the list of sub folders."));
}

QStringList SelectiveSyncWidget::createBlackList(QTreeWidgetItem *item) const
{
    if (!item)
        item = _folderTree->topLevelItem(0);
    if (!item)
        return {};
    const QString path = item->data(0, Qt::UserRole).toString();
    switch (item->checkState(0)) {
    case Qt::Unchecked:
        return { path + QLatin1Char('/') };
    case Qt::Checked:
        return {};
    case Qt::PartiallyChecked:
        break;
    }
    QStringList result;
    if (item->childCount() > 0) {
        for (int i = 0; i < item->childCount(); ++i)
            result += createBlackList(item->child(i));
        return result;
    }
    // Never listed: what was left out below it stays left out.
    for (const QString &entry : _oldBlackList) {
        if (entry.startsWith(path))
            result.append(entry);
    }
    return result;
}

qint64 SelectiveSyncWidget::estimatedSize(QTreeWidgetItem *item) const
{
    if (!item)
        item = _folderTree->topLevelItem(0);
    if (!item)
        return -1;
    switch (item->checkState(0)) {
    case Qt::Unchecked:
        return 0;
    case Qt::Checked:
        return item->data(1, Qt::UserRole).toLongLong();
    case Qt::PartiallyChecked:
        break;
    }
    if (item->childCount() == 0)
        return -1;
    qint64 result = 0;
    for (int i = 0; i < item->childCount(); ++i) {
        const qint64 size = estimatedSize(item->child(i));
        if (size < 0)
            return size;
        result += size;
    }
    // The listed folder's own files lie at the root only.
    if (!item->parent())
        result += _rootFilesSize;
    return result;
}

SelectiveSyncDialog::SelectiveSyncDialog(
    AccountPtr account, const QString &folder, const QStringList &blacklist, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f)
{
    setObjectName(QStringLiteral("SelectiveSyncDialog"));
    setWindowTitle(tr("Choose What to Sync"));
    auto *layout = new QVBoxLayout(this);
    _selectiveSync = new SelectiveSyncWidget(std::move(account), this);
    layout->addWidget(_selectiveSync);
    auto *buttonBox = new QDialogButtonBox(Qt::Horizontal, this);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    _okButton = buttonBox->addButton(QDialogButtonBox::Ok);
    connect(_okButton, &QPushButton::clicked, this, &SelectiveSyncDialog::accept);
    QPushButton *cancel = buttonBox->addButton(QDialogButtonBox::Cancel);
    connect(cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttonBox);
    // The account's whole tree is named after the application.
    const QString rootName = folder.isEmpty() || folder == QLatin1String("/") ? Theme::instance()->appNameGUI() : folder;
    _selectiveSync->setRemoteFolder(folder, rootName, blacklist);
}

void SelectiveSyncDialog::accept()
{
    QDialog::accept();
}

} // namespace TLN
