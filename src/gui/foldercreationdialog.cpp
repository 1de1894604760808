/*
 * Shows a small dialog that makes one new directory inside a given destination. The constructor
 * proposes the first free name, every change of the text asks the disk again and shows or hides
 * the red label, and accept() repeats the checks before it creates anything, since the disk may
 * have changed meanwhile. Only a successful mkdir() emits folderCreated and accepts the dialog; a
 * bad name, a name in use or a failed mkdir() leaves it open with the typed text.
 */
#include "foldercreationdialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>

#include <limits>

Q_LOGGING_CATEGORY(lcFolderCreationDialog, "corvath.gui.foldercreation", QtInfoMsg)

namespace TLN {

namespace {
// False for a missing path and for a plain file, true for a link to a directory. A plain file with
// the typed name therefore raises no warning while typing; mkdir() fails on it in accept().
bool isDirectory(const QString &path)
{
    return QFileInfo(path).isDir();
}
} // namespace

FolderCreationDialog::FolderCreationDialog(const QString &destination, QWidget *parent)
    : QDialog(parent)
    , _destination(destination)
{
    setObjectName(QStringLiteral("FolderCreationDialog"));
    setWindowTitle(tr("Create new folder"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    resize(355, 138);

    _nameEdit = new QLineEdit(this);
    _nameEdit->setObjectName(QStringLiteral("newFolderNameEdit"));
    _nameEdit->setGeometry(20, 30, 321, 22);
    _nameEdit->setPlaceholderText(tr("Enter folder name"));

    _errorLabel = new QLabel(tr("Folder already exists"), this);
    _errorLabel->setObjectName(QStringLiteral("labelErrorMessage"));
    _errorLabel->setGeometry(20, 60, 321, 16);
    _errorLabel->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0)"));
    _errorLabel->hide();

    _buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    _buttonBox->setObjectName(QStringLiteral("buttonBox"));
    _buttonBox->setGeometry(0, 90, 341, 32);
    connect(_buttonBox, &QDialogButtonBox::accepted, this, &FolderCreationDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &FolderCreationDialog::reject);
    // Connected before setText() below, so the proposed name goes through the same check as typed
    // text.
    connect(_nameEdit, &QLineEdit::textChanged, this, &FolderCreationDialog::slotNewFolderNameEditTextEdited);

    const QString prefix = QObject::tr("New folder");
    QString proposal = prefix;
    if (isDirectory(_destination + QLatin1Char('/') + prefix)) {
        // Numbering starts at 2: with "New folder" and "New folder (2)" on disk the proposal is
        // "New folder (3)".
        for (unsigned int i = 2; i < std::numeric_limits<quint32>::max(); ++i) {
            const QString candidate = prefix + QStringLiteral(" (%1)").arg(i);
            if (!isDirectory(_destination + QLatin1Char('/') + candidate)) {
                proposal = candidate;
                break;
            }
        }
    }
    _nameEdit->setText(proposal);
    _nameEdit->setFocus();
    _nameEdit->selectAll();
}

QString FolderCreationDialog::nameProblem(const QString &name)
{
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return tr("The folder name must not contain \"/\" or \"\\\".");
    return {};
}

void FolderCreationDialog::showError(const QString &text)
{
    _errorLabel->setText(text);
    _errorLabel->show();
}

void FolderCreationDialog::slotNewFolderNameEditTextEdited()
{
    const QString text = _nameEdit->text();
    // Without the test for an empty text the path would be the destination itself, and clearing
    // the field would show the error.
    const bool exists = !text.isEmpty() && isDirectory(_destination + QLatin1Char('/') + text);
    if (exists)
        showError(tr("Folder already exists"));
    else
        _errorLabel->hide();
}

void FolderCreationDialog::accept()
{
    const QString name = _nameEdit->text();
    // The name is used inside the destination: a separator would create a folder somewhere
    // else. An empty name and the dot entries name existing folders and are caught below.
    const QString problem = nameProblem(name);
    if (!problem.isEmpty()) {
        showError(problem);
        return;
    }
    const QString fullFolderPath = _destination + QLatin1Char('/') + name;
    if (isDirectory(fullFolderPath)) {
        showError(tr("Folder already exists"));
        return;
    }
    // mkdir() makes one level only, so the destination has to exist already.
    if (!QDir(_destination).mkdir(name)) {
        qCWarning(lcFolderCreationDialog) << "Could not create folder" << fullFolderPath;
        QMessageBox box(QMessageBox::Critical, tr("Error"), tr("Could not create a folder! Check your write permissions."),
            QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("folderCreationError"));
        box.exec();
        // The user may fix the name or the permissions and try again.
        return;
    }
    // Emitted before the dialog closes: directly connected receivers run while it is still open.
    Q_EMIT folderCreated(fullFolderPath);
    QDialog::accept();
}

} // namespace TLN
