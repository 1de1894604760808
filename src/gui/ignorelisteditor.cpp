/*
 * Builds the dialog for the global exclusion list: the constructor fills the table with the
 * built-in patterns and then with the user's file, and the accepted signal writes the table back
 * and passes on the hidden-files option. Until then all edits live in the widgets, so Cancel
 * changes neither the file nor the option. Restoring the defaults also changes the table only and
 * needs OK to take effect.
 */
#include "ignorelisteditor.h"

#include "configfile.h"
#include "folderman.h"
#include "ignorelisttablewidget.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace TLN {

IgnoreListEditor::IgnoreListEditor(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("IgnoreListEditor"));
    resize(555, 609);
    setWindowTitle(tr("Ignored Files Editor"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    auto *layout = new QVBoxLayout(this);
    auto *groupBox = new QGroupBox(tr("Global Ignore Settings"), this);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    auto *groupLayout = new QVBoxLayout(groupBox);
    _syncHiddenFiles = new QCheckBox(tr("Sync hidden files"), groupBox);
    _syncHiddenFiles->setObjectName(QStringLiteral("syncHiddenFilesCheckBox"));
    groupLayout->addWidget(_syncHiddenFiles);
    layout->addWidget(groupBox);
    auto *groupBox2 = new QGroupBox(tr("Files Ignored by Patterns"), this);
    groupBox2->setObjectName(QStringLiteral("groupBox_2"));
    auto *group2Layout = new QVBoxLayout(groupBox2);
    _table = new IgnoreListTableWidget(groupBox2);
    _table->setObjectName(QStringLiteral("ignoreTableWidget"));
    group2Layout->addWidget(_table);
    layout->addWidget(groupBox2, 1);
    _buttonBox = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults, this);
    _buttonBox->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(_buttonBox);
    connect(_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    ConfigFile cfgFile;
    // Must come before the first read-only row is added, because appendPattern copies the tooltip
    // into the row at that moment.
    _table->setReadOnlyTooltip(tr("This entry is provided by the system at \"%1\" and cannot be modified in this view.")
                                   .arg(QDir::toNativeSeparators(cfgFile.excludeFile(ConfigFile::SystemListScope))));
    addBuiltInPatterns();
    const QString userList = cfgFile.excludeFile(ConfigFile::UserListScope);
    _table->loadPatternFile(userList, false);
    // The path is captured by value, since the lambda runs long after the constructor's locals are
    // gone.
    connect(this, &QDialog::accepted, this, [this, userList] {
        _table->slotWriteIgnoreFile(userList);
        if (FolderMan *folderMan = FolderMan::instance())
            folderMan->setIgnoreHiddenFiles(!_syncHiddenFiles->isChecked());
    });
    // This signal comes for OK and Cancel as well, so the slot has to sort out the button by its
    // role.
    connect(_buttonBox, &QDialogButtonBox::clicked, this, &IgnoreListEditor::slotRestoreDefaults);
    const FolderMan *folderMan = FolderMan::instance();
    // The box says "sync" and the option says "ignore", hence the negation here and on saving.
    // Without a folder manager the box starts ticked.
    _syncHiddenFiles->setChecked(!folderMan || !folderMan->ignoreHiddenFiles());
}

// The rows are added as read-only, which keeps them out of the written file. Existing rows are not
// checked, so the table must be empty of them before a second call.
void IgnoreListEditor::addBuiltInPatterns()
{
    // The journal databases of the synced folders: never synced, never editable.
    for (const char *pattern : { ".lowsync_journal.db*", "._sync_*.db*", ".sync_*.db*" })
        _table->appendPattern(QString::fromLatin1(pattern), false, true);
}

void IgnoreListEditor::slotRestoreDefaults(QAbstractButton *button)
{
    if (_buttonBox->buttonRole(button) != QDialogButtonBox::ResetRole)
        return;
    _table->slotRemoveAllItems();
    addBuiltInPatterns();
    // Loaded as editable rows, so on OK the system's patterns are written into the user's own
    // list.
    _table->loadPatternFile(ConfigFile().excludeFile(ConfigFile::SystemListScope), false);
}

} // namespace TLN
