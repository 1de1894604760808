/*
 * Turns the lines of an exclusion list file into table rows and the rows back into lines. A row
 * holds the pattern in one column and a tick box for deletion in the other; in the file that tick
 * is a leading "]". Whether the pattern cell is enabled marks a row as editable, and this one flag
 * decides both whether Remove is offered and whether the row is written. Loading appends to what
 * the table already holds, so a caller that wants a fresh list must clear it first. After a write,
 * the folders are told to look at the server tree again.
 */
#include "ignorelisttablewidget.h"

#include "folderman.h"

#include <QFile>
#include <QGridLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>

Q_LOGGING_CATEGORY(lcIgnoreList, "corvath.gui.ignorelist", QtInfoMsg)

namespace TLN {

namespace {
// These positions must match the order of the header labels set in the constructor.
constexpr int PatternCol = 0;
constexpr int DeletableCol = 1;
} // namespace

IgnoreListTableWidget::IgnoreListTableWidget(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("IgnoreListTableWidget"));
    resize(342, 378);
    setWindowTitle(tr("IgnoreListTableWidget"));
    auto *layout = new QGridLayout(this);
    _tableWidget = new QTableWidget(0, 2, this);
    _tableWidget->setObjectName(QStringLiteral("tableWidget"));
    _tableWidget->setHorizontalHeaderLabels({ tr("Pattern"), tr("Allow Deletion") });
    _tableWidget->setSelectionMode(QAbstractItemView::SingleSelection);
    _tableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    _addPushButton = new QPushButton(tr("Add"), this);
    _addPushButton->setObjectName(QStringLiteral("addPushButton"));
    _removePushButton = new QPushButton(tr("Remove"), this);
    _removePushButton->setObjectName(QStringLiteral("removePushButton"));
    _removePushButton->setEnabled(false);
    _removeAllPushButton = new QPushButton(tr("Remove all"), this);
    _removeAllPushButton->setObjectName(QStringLiteral("removeAllPushButton"));
    _descriptionLabel = new QLabel(this);
    _descriptionLabel->setObjectName(QStringLiteral("descriptionLabel"));
    _descriptionLabel->setTextFormat(Qt::PlainText);
    _descriptionLabel->setWordWrap(true);
    // The table spans four grid rows beside three buttons. The empty fourth row takes the spare
    // height, which keeps the buttons together at the top.
    layout->addWidget(_tableWidget, 0, 0, 4, 1);
    layout->addWidget(_addPushButton, 0, 1);
    layout->addWidget(_removePushButton, 1, 1);
    layout->addWidget(_removeAllPushButton, 2, 1);
    layout->setRowStretch(3, 1);
    layout->addWidget(_descriptionLabel, 4, 0, 1, 2);

    _descriptionLabel->setText(
        tr("Files or folders matching a pattern will not be synchronized.\n\n"
           "Items where deletion is allowed will be deleted if they prevent a directory from being removed. "
           "This is useful for meta data."));

    connect(_tableWidget, &QTableWidget::itemSelectionChanged, this, &IgnoreListTableWidget::slotItemSelectionChanged);
    connect(_removePushButton, &QPushButton::clicked, this, &IgnoreListTableWidget::slotRemoveCurrentItem);
    connect(_addPushButton, &QPushButton::clicked, this, &IgnoreListTableWidget::slotAddPattern);
    connect(_removeAllPushButton, &QPushButton::clicked, this, &IgnoreListTableWidget::slotRemoveAllItems);

    _tableWidget->resizeColumnsToContents();
    _tableWidget->horizontalHeader()->setSectionResizeMode(PatternCol, QHeaderView::Stretch);
    _tableWidget->verticalHeader()->setVisible(false);
}

void IgnoreListTableWidget::slotItemSelectionChanged()
{
    QTableWidgetItem *item = _tableWidget->currentItem();
    // Read-only rows have lost the enabled flag in appendPattern, so the button stays off for them
    // and also when there is no current item.
    _removePushButton->setEnabled(item && (item->flags() & Qt::ItemIsEnabled));
}

void IgnoreListTableWidget::slotRemoveCurrentItem()
{
    // With the three built-in rows and one pattern of the user's, removing that pattern leaves 3
    // rows and switches "Remove all" off. The next appendPattern switches it on again.
    _tableWidget->removeRow(_tableWidget->currentRow());
    // The editor's three built-in rows cannot go one by one.
    if (_tableWidget->rowCount() == 3)
        _removeAllPushButton->setEnabled(false);
}

void IgnoreListTableWidget::slotRemoveAllItems()
{
    // Read-only rows go as well; when restoring defaults, the editor adds its built-in ones again
    // right after this call.
    _tableWidget->setRowCount(0);
}

QByteArray IgnoreListTableWidget::serializedPatterns() const
{
    QByteArray out;
    for (int row = 0; row < _tableWidget->rowCount(); ++row) {
        // Neither pointer is tested: the code relies on appendPattern having put an item into both
        // cells of the row.
        const QTableWidgetItem *patternItem = _tableWidget->item(row, PatternCol);
        const QTableWidgetItem *deletableItem = _tableWidget->item(row, DeletableCol);
        if (!(patternItem->flags() & Qt::ItemIsEnabled))
            continue;
        // A ticked "*.tmp" becomes "]*.tmp". An unticked "#notes" becomes "\#notes", since a line
        // that starts with "#" would be read as a comment and lost. A ticked "#notes" needs no
        // backslash, because "]" already comes first. The loader keeps the backslash in the cell,
        // so saving again does not add a second one.
        QByteArray prepend;
        if (deletableItem->checkState() == Qt::Checked)
            prepend = "]";
        else if (patternItem->text().startsWith(QLatin1Char('#')))
            prepend = "\\";
        out += prepend + patternItem->text().toUtf8() + '\n';
    }
    return out;
}

void IgnoreListTableWidget::slotWriteIgnoreFile(const QString &file)
{
    // Written through a temporary file that replaces the list in one step, so a failed write
    // leaves the old list whole.
    QSaveFile saveFile(file);
    const QByteArray contents = serializedPatterns();
    // The order matters: each step runs only if the one before it worked, and the target file is
    // replaced by commit alone. A short write counts as a failure.
    if (!saveFile.open(QIODevice::WriteOnly) || saveFile.write(contents) != contents.size() || !saveFile.commit()) {
        qCWarning(lcIgnoreList) << "Could not write the exclusion list" << file << saveFile.errorString();
        QMessageBox::warning(
            this, tr("Could not open file"), tr("Cannot write changes to \"%1\".").arg(file), QMessageBox::Ok);
    }
    // The folders learn about the list when they rediscover the server tree.
    if (FolderMan *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map()) {
            // The journal is marked before the folder is queued, so that the run being scheduled
            // already finds the mark.
            folder->journalDb()->forceRemoteDiscoveryNextSync();
            folderMan->scheduleFolder(folder);
        }
    }
}

void IgnoreListTableWidget::slotAddPattern()
{
    bool okClicked = false;
    const QString pattern = QInputDialog::getText(
        this, tr("Add Ignore Pattern"), tr("Add a new ignore pattern:"), QLineEdit::Normal, QString(), &okClicked);
    // Cancel and an empty text both end here. An empty pattern would be written as a blank line,
    // which the loader skips.
    if (!okClicked || pattern.isEmpty())
        return;
    appendPattern(pattern, false, false);
    _tableWidget->scrollToBottom();
}

void IgnoreListTableWidget::loadPatternFile(const QString &file, bool readOnly)
{
    QFile ignores(file);
    // A missing or unreadable file adds no rows and is not reported, so a user without a list of
    // their own simply gets an empty one.
    if (!ignores.open(QIODevice::ReadOnly))
        return;
    while (!ignores.atEnd()) {
        QString line = QString::fromUtf8(ignores.readLine());
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        // Blank lines and comments do not become rows, so they are gone from the file after the
        // next save. The exact line "\#*#" is left out in the same way.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line == QLatin1String("\\#*#"))
            continue;
        bool deletable = false;
        // For "]*.tmp" the row gets the pattern "*.tmp" and a tick.
        if (line.startsWith(QLatin1Char(']'))) {
            deletable = true;
            line = line.mid(1);
        }
        appendPattern(line, deletable, readOnly);
    }
}

int IgnoreListTableWidget::appendPattern(const QString &pattern, bool deletable, bool readOnly)
{
    const int newRow = _tableWidget->rowCount();
    // The row has to exist before setItem can place anything in it. The table then owns both
    // items.
    _tableWidget->setRowCount(newRow + 1);
    auto *patternItem = new QTableWidgetItem(pattern);
    _tableWidget->setItem(newRow, PatternCol, patternItem);
    auto *deletableItem = new QTableWidgetItem;
    // Without the editable flag the cell offers its tick box but no text entry.
    deletableItem->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    deletableItem->setCheckState(deletable ? Qt::Checked : Qt::Unchecked);
    _tableWidget->setItem(newRow, DeletableCol, deletableItem);
    if (readOnly) {
        // The exclusive or clears the flag only because it is set at this point, by default for
        // the pattern and a few lines above for the tick box. On an item already disabled it would
        // switch the flag on.
        patternItem->setFlags(patternItem->flags() ^ Qt::ItemIsEnabled);
        patternItem->setToolTip(_readOnlyTooltip);
        deletableItem->setFlags(deletableItem->flags() ^ Qt::ItemIsEnabled);
    }
    _removeAllPushButton->setEnabled(true);
    return newRow;
}

} // namespace TLN
