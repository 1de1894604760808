#include "wizard/wizardselectivesyncdialog.h"

#include "account.h"
#include "common/utility.h"
#include "networkjobs.h"
#include "theme.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QNetworkReply>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace TLN {

namespace {
constexpr int PathRole = Qt::UserRole;
constexpr int SizeRole = Qt::UserRole + 1;

QString withoutSlashes(QString text)
{
    while (text.startsWith(QLatin1Char('/')))
        text.remove(0, 1);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}
} // namespace

WizardSelectiveSyncDialog::WizardSelectiveSyncDialog(
    const AccountPtr &account, const QString &remoteFolder, const QStringList &blackList, QWidget *parent)
    : QDialog(parent)
    , _account(account)
    , _remoteFolder(remoteFolder.isEmpty() ? QStringLiteral("/") : remoteFolder)
    , _oldBlackList(blackList)
    , _tree(new QTreeWidget(this))
    , _status(new QLabel(tr("Loading …"), this))
{
    setObjectName(QStringLiteral("wizardSelectiveSyncDialog"));
    setWindowTitle(tr("Choose What to Sync"));
    _tree->setObjectName(QStringLiteral("folderTree"));
    _tree->setHeaderLabels({ tr("Name"), tr("Size") });
    _tree->setRootIsDecorated(false);
    _tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    _tree->header()->setStretchLastSection(false);
    _status->setObjectName(QStringLiteral("statusLabel"));
    _status->setWordWrap(true);
    auto *hint = new QLabel(tr("Deselect remote folders you do not wish to synchronize."), this);
    hint->setWordWrap(true);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addWidget(_tree);
    layout->addWidget(_status);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    resize(480, 420);

    auto *job = new LsColJob(_account, _remoteFolder);
    job->setProperties({ QByteArrayLiteral("resourcetype"), QByteArray(DavNamespace::Pl) + ":size" });
    connect(job, &LsColJob::directoryListingSubfolders, this, &WizardSelectiveSyncDialog::slotListed);
    connect(job, &LsColJob::finishedWithError, this, &WizardSelectiveSyncDialog::slotListingFailed);
    connect(job, &LsColJob::directoryListingIterated, this, [this](const QString &href, const QMap<QString, QString> &properties) {
        // The sizes arrive before the list of subfolders: keep them on the side until then.
        _sizes.insert(relativePath(href), properties.value(QStringLiteral("size"), QStringLiteral("-1")).toLongLong());
    });
    job->start();
}

QString WizardSelectiveSyncDialog::relativePath(const QString &href) const
{
    const QString root = withoutSlashes(_account->davPath() + _remoteFolder);
    QString path = withoutSlashes(QUrl::fromPercentEncoding(href.toUtf8()));
    if (path == root)
        return {};
    if (path.startsWith(root + QLatin1Char('/')))
        path.remove(0, root.size() + 1);
    return path;
}

void WizardSelectiveSyncDialog::slotListed(const QStringList &hrefs)
{
    QStringList names;
    for (const QString &href : hrefs) {
        const QString path = relativePath(href);
        if (!path.isEmpty() && !path.contains(QLatin1Char('/')))
            names.append(path);
    }
    Utility::sortFilenames(names);
    for (const QString &name : std::as_const(names)) {
        auto *item = new QTreeWidgetItem(_tree);
        item->setText(0, name);
        item->setData(0, PathRole, QString(name + QLatin1Char('/')));
        const qint64 size = _sizes.value(name, -1);
        item->setData(0, SizeRole, size);
        item->setText(1, size >= 0 ? Utility::octetsToString(size) : QString());
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        const bool blocked = _oldBlackList.contains(QStringLiteral("/")) || _oldBlackList.contains(name + QLatin1Char('/'));
        item->setCheckState(0, blocked ? Qt::Unchecked : Qt::Checked);
    }
    _listed = true;
    _status->setText(names.isEmpty() ? tr("No subfolders currently on the server.") : QString());
    _status->setVisible(names.isEmpty());
}

void WizardSelectiveSyncDialog::slotListingFailed(QNetworkReply *reply)
{
    _status->setText(tr("An error occurred while loading the list of sub folders.") + QLatin1Char(' ')
        + (reply ? reply->errorString() : QString()));
    if (auto *ok = findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok))
        ok->setEnabled(false);
}

QStringList WizardSelectiveSyncDialog::createBlackList() const
{
    // Until the listing is there the choice cannot have changed.
    if (!_listed)
        return _oldBlackList;
    QStringList list;
    for (int i = 0; i < _tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = _tree->topLevelItem(i);
        if (item->checkState(0) != Qt::Checked)
            list.append(item->data(0, PathRole).toString());
    }
    return list;
}

qint64 WizardSelectiveSyncDialog::estimatedSize() const
{
    if (!_listed)
        return -1;
    qint64 total = 0;
    for (int i = 0; i < _tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = _tree->topLevelItem(i);
        if (item->checkState(0) == Qt::Checked)
            total += qMax<qint64>(0, item->data(0, SizeRole).toLongLong());
    }
    return total;
}

} // namespace TLN
