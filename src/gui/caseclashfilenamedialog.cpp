/*
 * Shows a file that clashes with another by letter case only next to that other file, and has the
 * clashing one renamed. The constructor builds and fills the widgets, connects the solver's
 * signals and then asks the solver whether renaming is allowed; until it agrees, the name field
 * and OK are off. Each edit of the name is checked before OK is enabled, and accept() passes the
 * name to the solver. The dialog closes as accepted only when the solver reports done. The error
 * label is shared by the solver's errors and the name check.
 */
#include "caseclashfilenamedialog.h"

#include "account.h"
#include "filesystembase.h"
#include "folder.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QPushButton>
#include <QSysInfo>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcCaseClashConflictDialog, "corvath.sync.caseclash.dialog", QtInfoMsg)

namespace TLN {

namespace {
// Used as a set: a name containing one of these characters is refused. They are the ones Windows
// does not allow in file names.
const QString IllegalCharacters = QStringLiteral("\\/:?*\"<>|");

// Plain text keeps a file name such as "<b>x</b>.txt" from being rendered as markup. The parent
// owns the label.
QLabel *plainLabel(const QString &text, const QString &name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}
} // namespace

// `folder` must not be null, as its paths and journal are read in the initialiser list. The solver
// has to be given `account` before std::move empties it; members are initialised in the order the
// class declares them, so _solver must be declared ahead of _account.
CaseClashFilenameDialog::CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &filePath,
    const QString &conflictTaggedPath, QWidget *parent)
    : QDialog(parent)
    , _solver(filePath, conflictTaggedPath, folder->remotePath(), folder->path(), account, folder->journalDb())
    , _account(std::move(account))
    , _folder(folder)
    , _filePath(filePath)
    , _conflictTaggedPath(conflictTaggedPath)
{
    setObjectName(QStringLiteral("CaseClashFilenameDialog"));
    setWindowTitle(tr("Case Clash Conflict"));
    resize(451, 349);
    const QFileInfo info(_filePath);
    // The folder part relative to the sync folder: the root is cut off at the front only, so a
    // folder that repeats the root's name further down keeps it.
    const QString folderPart = info.path() + QLatin1Char('/');
    // With the root "/home/u/Sync/" and the file "/home/u/Sync/Docs/Sync/a.txt", _relativeFolder
    // becomes "Docs/Sync/" and _relativeFilePath "Docs/Sync/a.txt". A file outside the root gets
    // an empty folder part.
    const QString root = _folder->path();
    _relativeFolder = folderPart.startsWith(root) ? folderPart.mid(root.size()) : QString();
    _relativeFilePath = _relativeFolder + info.fileName();

    auto *layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    _descriptionLabel = plainLabel(tr("The file \"%1\" could not be synced because of a case clash conflict with an "
                                      "existing file on this system.")
                                       .arg(_relativeFilePath),
        QStringLiteral("descriptionLabel"), this);
    _descriptionLabel->setWordWrap(true);
    layout->addWidget(_descriptionLabel);
    _explanationLabel = plainLabel(tr("%1 does not support equal file names with only letter casing differences.")
                                       .arg(QSysInfo::prettyProductName()),
        QStringLiteral("explanationLabel"), this);
    layout->addWidget(_explanationLabel);

    auto *groups = new QHBoxLayout;
    // buildGroup() stores the new widgets in _local and _remote, so both calls must come before
    // updateFileWidgetGroup() fills them.
    groups->addWidget(buildGroup(QStringLiteral("local"), tr("Existing file"), "label_2", _local));
    groups->addWidget(buildGroup(QStringLiteral("remote"), tr("Case clashing file"), "label_5", _remote));
    layout->addLayout(groups);

    layout->addWidget(plainLabel(tr("Please enter a new name for the clashing file:"), QStringLiteral("label"), this));
    _filenameLineEdit = new QLineEdit(this);
    _filenameLineEdit->setObjectName(QStringLiteral("filenameLineEdit"));
    _filenameLineEdit->setPlaceholderText(tr("New filename"));
    layout->addWidget(_filenameLineEdit);
    _errorLabel = plainLabel(QString(), QStringLiteral("errorLabel"), this);
    _errorLabel->setWordWrap(true);
    QPalette palette = _errorLabel->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(255, 0, 0, 200));
    palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(255, 0, 0, 200));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 115));
    _errorLabel->setPalette(palette);
    layout->addWidget(_errorLabel);
    layout->addStretch();
    _buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    _buttonBox->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(_buttonBox);
    _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Rename file"));
    // Set before textChanged is connected, so the name check does not run yet.
    _filenameLineEdit->setText(info.fileName());

    // Stays empty when no twin is found; the group is then shown blank.
    _existingFilePath = findExistingTwin(_filePath);
    updateFileWidgetGroup(_existingFilePath, tr("Open existing file"), _local.filename, _local.link, _local.mtime,
        _local.size, _local.button);
    updateFileWidgetGroup(_conflictTaggedPath, tr("Open clashing file"), _remote.filename, _remote.link,
        _remote.mtime, _remote.size, _remote.button);
    // The copy carries a tagged name; what clashes is the server's name.
    _remote.filename->setText(info.fileName());
    adjustSize();
    // Keeps the width at 451 or more and leaves the height alone: 380 x 300 becomes 451 x 300,
    // while 600 x 300 stays.
    resize(size().expandedTo(QSize(451, 0)));

    connect(_buttonBox, &QDialogButtonBox::accepted, this, &CaseClashFilenameDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &CaseClashFilenameDialog::reject);
    connect(_local.button, &QToolButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(_existingFilePath)); });
    connect(_remote.button, &QToolButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(_conflictTaggedPath)); });
    connect(_filenameLineEdit, &QLineEdit::textChanged, this, &CaseClashFilenameDialog::onFilenameLineEditTextChanged);
    // The solver's text replaces whatever the name check last wrote into the label.
    connect(&_solver, &CaseClashConflictSolver::errorStringChanged, this,
        [this] { _errorLabel->setText(_solver.errorString()); });
    connect(&_solver, &CaseClashConflictSolver::allowedToRenameChanged, this,
        &CaseClashFilenameDialog::onAllowedToRenameChanged);
    // The dialog stays open after a failure, and typing another acceptable name turns OK on again.
    connect(&_solver, &CaseClashConflictSolver::failed, this,
        [this] { _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false); });
    // _newFilename, set in accept(), is relative to the sync folder, so the remote folder goes in
    // front with exactly one slash added if it lacks one: "/Photos" and "Docs/b.txt" give
    // "/Photos/Docs/b.txt". QDialog::accept() is called by name because this class's accept()
    // would start another rename instead of closing.
    connect(&_solver, &CaseClashConflictSolver::done, this, [this] {
        QString remote = _folder->remotePath();
        if (!remote.endsWith(QLatin1Char('/')))
            remote += QLatin1Char('/');
        Q_EMIT successfulRename(remote + _newFilename);
        QDialog::accept();
    });

    _errorLabel->clear();
    _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _filenameLineEdit->setEnabled(false);
    // Comes last, so that the signals carrying the answer are already connected and do not meet a
    // half-built dialog.
    _solver.checkIfAllowedToRename();
}

// Builds one column of file details and hands its widgets back through `group`. `prefix` makes the
// object names of the two columns distinct, as in "localVersionSize" and "remoteVersionSize". The
// dialog owns the returned widget, which in turn owns the labels and the button.
QWidget *CaseClashFilenameDialog::buildGroup(
    const QString &prefix, const QString &heading, const char *headingName, Group &group)
{
    auto *widget = new QWidget(this);
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *title = plainLabel(heading, QString::fromLatin1(headingName), widget);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    group.filename = plainLabel(QString(), prefix + QStringLiteral("VersionFilename"), widget);
    group.filename->setWordWrap(true);
    layout->addWidget(group.filename);
    auto *row = new QHBoxLayout;
    group.button = new QToolButton(widget);
    group.button->setObjectName(prefix + QStringLiteral("VersionButton"));
    group.button->setIconSize(QSize(64, 64));
    group.button->setAutoRaise(true);
    group.button->setToolTip(tr("Click to open the file"));
    row->addWidget(group.button);
    auto *details = new QVBoxLayout;
    // This text and the size below are placeholders until updateFileWidgetGroup() runs.
    group.mtime = plainLabel(tr("today"), prefix + QStringLiteral("VersionMtime"), widget);
    group.size = plainLabel(tr("0 byte"), prefix + QStringLiteral("VersionSize"), widget);
    group.link = new QLabel(widget);
    group.link->setObjectName(prefix + QStringLiteral("VersionLink"));
    // Unlike the other labels this one interprets markup, so text put into it has to be escaped
    // first.
    group.link->setTextFormat(Qt::RichText);
    // The link opens the local file it names, like the button beside it.
    group.link->setOpenExternalLinks(true);
    details->addWidget(group.mtime);
    details->addWidget(group.size);
    details->addWidget(group.link);
    row->addLayout(details);
    row->addStretch();
    layout->addLayout(row);
    return widget;
}

// Returns the full path of the first entry whose name equals that of `filePath` except for letter
// case, or an empty string. For "/s/Docs/Report.txt" with "report.txt" beside it, the result is
// "/s/Docs/report.txt".
QString CaseClashFilenameDialog::findExistingTwin(const QString &filePath)
{
    const QFileInfo info(filePath);
    const QString name = info.fileName();
    QDir::Filters filters = QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot;
    // Folders count as twins only when the path itself is a folder. On a file system that ignores
    // case, this path leads to the existing twin, so it is the twin's kind that decides.
    if (FileSystem::isDir(filePath))
        filters |= QDir::Dirs;
    // The second condition leaves out an entry with exactly the same name, which is no clash.
    const auto isTwin
        = [&name](const QString &entry) { return entry.compare(name, Qt::CaseInsensitive) == 0 && entry != name; };
    // The twin beside the file first; then the folder's subfolders.
    const QStringList entries = QDir(info.path()).entryList(filters, QDir::Name);
    for (const QString &entry : entries) {
        qCDebug(lcCaseClashConflictDialog) << "looking at" << entry << "for" << name;
        if (isTwin(entry))
            return info.path() + QLatin1Char('/') + entry;
    }
    // Walks the whole tree below the folder until a match turns up, which can take long in a large
    // one. Links to folders are left out of the walk.
    QDirIterator it(
        info.path(), QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString subfolder = it.next();
        for (const QString &entry : QDir(subfolder).entryList(filters, QDir::Name)) {
            qCDebug(lcCaseClashConflictDialog) << "looking at" << entry << "in" << subfolder << "for" << name;
            if (isTwin(entry))
                return subfolder + QLatin1Char('/') + entry;
        }
    }
    return {};
}

// Fills one column from the file on disk. For an empty path or a missing file, the name, time and
// link are blank and the size is that of 0 bytes, so no caller has to check first.
void CaseClashFilenameDialog::updateFileWidgetGroup(const QString &filePath, const QString &linkText,
    QLabel *filenameLabel, QLabel *linkLabel, QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const
{
    const QFileInfo info(filePath);
    const bool exists = !filePath.isEmpty() && info.exists();
    filenameLabel->setText(exists ? info.fileName() : QString());
    mtimeLabel->setText(exists ? info.lastModified().toString(Qt::TextDate) : QString());
    // IEC units count in steps of 1024 with two decimals: 1536 bytes show as 1.50 KiB, with the
    // decimal sign of the locale.
    sizeLabel->setText(locale().formattedDataSize(exists ? info.size() : 0, 2, QLocale::DataSizeIecFormat));
    // The path goes into an attribute of rich text: escaped, it cannot add markup of its own.
    if (exists) {
        const QString url = QUrl::fromLocalFile(filePath).toString(QUrl::FullyEncoded);
        // Both values go in through a single arg() call; a second, chained one would also search
        // the percent codes of the url for place markers.
        linkLabel->setText(QStringLiteral("<a href='%1'>%2</a>").arg(url.toHtmlEscaped(), linkText.toHtmlEscaped()));
    } else {
        linkLabel->clear();
    }
    // Matches by the extension alone, without reading the file's content.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    button->setIcon(QIcon::hasThemeIcon(type.iconName())
            ? QIcon::fromTheme(type.iconName())
            : QIcon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-128.png")));
    qCDebug(lcCaseClashConflictDialog) << filePath << filenameLabel->text() << mtimeLabel->text() << sizeLabel->text()
                                       << type.iconName();
}

void CaseClashFilenameDialog::removeNoButton()
{
    // Setting the buttons anew rebuilds all of them: only when No is there, and OK keeps its text.
    if (!_buttonBox->button(QDialogButtonBox::No))
        return;
    // The rebuilt OK button starts out enabled, so its state has to be carried over by hand.
    const bool okEnabled = _buttonBox->button(QDialogButtonBox::Ok)->isEnabled();
    _buttonBox->setStandardButtons(_buttonBox->standardButtons() & ~QDialogButtonBox::No);
    _buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Rename file"));
    _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(okEnabled);
}

// Applies the solver's verdict. Taking No away first lets both outcomes start from the same two
// buttons.
void CaseClashFilenameDialog::onAllowedToRenameChanged()
{
    removeNoButton();
    if (_solver.allowedToRename()) {
        _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
        _filenameLineEdit->setEnabled(true);
        _filenameLineEdit->setFocus();
        _filenameLineEdit->selectAll();
        // Must follow the enabling of the field, because the check reads that state. With the
        // original name still in the field it turns OK off again, until the user types something
        // different.
        onFilenameLineEditTextChanged(_filenameLineEdit->text());
        return;
    }
    // No rejects the dialog like Cancel; the rebuilt OK keeps its text.
    _buttonBox->setStandardButtons(_buttonBox->standardButtons() | QDialogButtonBox::No);
    _buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Rename file"));
    _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
}

// Decides whether the typed name may be used. Spaces at either end only bring up a message and do
// not block OK by themselves, since accept() trims them: " b.txt" is renamed to "b.txt".
void CaseClashFilenameDialog::onFilenameLineEditTextChanged(const QString &text)
{
    // Each character is listed once, in the order of its first appearance: "a?b*?.txt" gives "? *"
    // in the message.
    QStringList illegal;
    for (const QChar c : text) {
        if (IllegalCharacters.contains(c) && !illegal.contains(QString(c)))
            illegal.append(QString(c));
    }
    // An empty name would move the file onto its own folder.
    const bool invalid = !illegal.isEmpty() || text.endsWith(QLatin1Char('.')) || text == QFileInfo(_filePath).fileName()
        || text.trimmed().isEmpty();
    _errorLabel->clear();
    removeNoButton();
    // Fetched only after removeNoButton(), which may replace the buttons and would leave an
    // earlier pointer dangling.
    QPushButton *ok = _buttonBox->button(QDialogButtonBox::Ok);
    const bool leading = text.startsWith(QLatin1Char(' '));
    const bool trailing = text.endsWith(QLatin1Char(' '));
    if (leading && trailing)
        _errorLabel->setText(tr("Filename contains leading and trailing spaces."));
    else if (leading)
        _errorLabel->setText(tr("Filename contains leading spaces."));
    else if (trailing)
        _errorLabel->setText(tr("Filename contains trailing spaces."));
    else if (invalid)
        _errorLabel->setText(tr("Filename contains illegal characters: %1").arg(illegal.join(QLatin1Char(' '))));
    // Before the rename is allowed the name cannot be edited, and OK stays off with it.
    ok->setEnabled(_filenameLineEdit->isEnabled() && !invalid);
}

// Starts the rename and leaves the dialog open; the solver's done signal closes it later. A name
// of nothing but spaces is ignored.
void CaseClashFilenameDialog::accept()
{
    const QString name = _filenameLineEdit->text().trimmed();
    if (name.isEmpty())
        return;
    // The file stays in its folder and only its last path part changes: "Docs/" and "b.txt" give
    // "Docs/b.txt". The value is kept in a member because the done handler needs it for
    // successfulRename().
    _newFilename = _relativeFolder + name;
    _solver.solveConflict(_newFilename);
}

} // namespace TLN
