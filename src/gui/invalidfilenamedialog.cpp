/*
 * Lets the user give a new name to a file whose name cannot be synced, and carries out the rename
 * on the server or on the local disk. Unless the given location skips it, a permission request
 * runs first, and the input stays locked until allowRenaming opens it. Pressing OK starts a chain
 * of asynchronous requests: is the new name free, does the old name exist on the server, and then
 * a server move or a local rename. The dialog closes as accepted only at the end of that chain; a
 * failure on the way shows a message and leaves it open. The shared state is the pair of paths
 * relative to the sync folder, fixed at the start for the old name and set by accept for the new
 * one.
 */
#include "invalidfilenamedialog.h"

#include "account.h"
#include "filesystembase.h"
#include "folder.h"
#include "movejob.h"
#include "networkjobs.h"
#include "remotepermissions.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPushButton>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcInvalidFilenameDialog, "corvath.gui.invalidfilenamedialog", QtInfoMsg)

namespace TLN {

namespace {
constexpr int HttpNotFound = 404;
const QString IllegalCharacters = QStringLiteral("\\/:?*\"<>|");

// Plain text matters because file names and server texts are shown: a name such as "<b>x" must
// appear as typed and not be taken for markup.
QLabel *plainLabel(const QString &text, const char *name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}
} // namespace

// The folder is used without a test and must not be null. A mode of 0 explains the limits of this
// system and 1 those of the server; any other value keeps the general texts. A fileLocation of 1
// skips the permission request.
InvalidFilenameDialog::InvalidFilenameDialog(
    AccountPtr account, Folder *folder, QString filePath, int fileLocation, int mode, QWidget *parent)
    : QDialog(parent)
    , _account(std::move(account))
    , _folder(folder)
    , _filePath(std::move(filePath))
    , _fileLocation(fileLocation)
{
    setObjectName(QStringLiteral("InvalidFilenameDialog"));
    setWindowTitle(tr("Invalid filename"));
    resize(607, 192);
    // Reads the member, because the parameter of nearly the same name has already been moved from.
    const QFileInfo info(_filePath);
    _originalFileName = info.fileName();
    // The folder part relative to the sync folder, cut off at the front only.
    QString folderPart = info.path() + QLatin1Char('/');
    const QString root = _folder->path();
    // With the root "/home/u/Sync/" and the file "/home/u/Sync/docs/a:b.txt", the folder part is
    // "docs/" and the relative path "docs/a:b.txt". The root must end with a slash for this to
    // work, as it must in localPath. A file outside the root gets an empty folder part.
    _relativeFolder = folderPart.startsWith(root) ? folderPart.mid(root.size()) : QString();
    _relativeFilePath = _relativeFolder + _originalFileName;

    auto *layout = new QVBoxLayout(this);
    // Keeps the layout from imposing a minimum size on the window, so long names and lists do not
    // force it to grow.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    _descriptionLabel = plainLabel(
        tr("The file could not be synced because it contains characters which are not allowed on this system."),
        "descriptionLabel", this);
    _descriptionLabel->setWordWrap(true);
    _explanationLabel = plainLabel(tr("Error"), "explanationLabel", this);
    _explanationLabel->setWordWrap(true);
    auto *prompt = plainLabel(tr("Please enter a new name for the file:"), "label", this);
    _filenameLineEdit = new QLineEdit(this);
    _filenameLineEdit->setObjectName(QStringLiteral("filenameLineEdit"));
    _filenameLineEdit->setPlaceholderText(tr("New filename"));
    _errorLabel = plainLabel(QString(), "errorLabel", this);
    QPalette palette = _errorLabel->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(255, 0, 0, 200));
    palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(255, 0, 0, 200));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 115));
    _errorLabel->setPalette(palette);
    _buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    _buttonBox->setObjectName(QStringLiteral("buttonBox"));
    for (QWidget *widget : { static_cast<QWidget *>(_descriptionLabel), static_cast<QWidget *>(_explanationLabel),
             static_cast<QWidget *>(prompt), static_cast<QWidget *>(_filenameLineEdit),
             static_cast<QWidget *>(_errorLabel), static_cast<QWidget *>(_buttonBox) })
        layout->addWidget(widget);

    // Stays off until allowRenaming; a refused or failed permission request leaves it that way.
    _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Rename file"));

    _illegalCharacters = IllegalCharacters;
    if (mode == 0) {
        _descriptionLabel->setText(
            tr("The file \"%1\" could not be synced because the name contains characters which are not allowed on this system.")
                .arg(_relativeFilePath));
        _explanationLabel->setText(
            tr("The following characters are not allowed on the system: \\ / : ? * \"  < > | leading/trailing spaces"));
    } else if (mode == 1) {
        _descriptionLabel->setText(
            tr("The file \"%1\" could not be synced because the name contains characters which are not allowed on the server.")
                .arg(_relativeFilePath));
        const Capabilities &caps = _account->capabilities();
        QStringList lines;
        // An empty list adds no line, so the explanation names only the kinds of limits the server
        // really has.
        auto addLine = [&lines](const QString &text, const QStringList &list) {
            if (!list.isEmpty())
                lines.append(text.arg(list.join(QLatin1Char(' '))));
        };
        addLine(tr("The following characters are not allowed: %1"), caps.forbiddenFilenameCharacters());
        addLine(tr("The following basenames are not allowed: %1"), caps.forbiddenFilenameBasenames());
        addLine(tr("The following filenames are not allowed: %1"), caps.forbiddenFilenames());
        addLine(tr("The following file extensions are not allowed: %1"), caps.forbiddenFilenameExtensions());
        _explanationLabel->setText(lines.join(QLatin1Char('\n')));
        // The new name must suit the server too: a name it refuses again would close the dialog
        // as if the problem were solved, and the next sync would fail on it once more.
        for (const QString &character : caps.forbiddenFilenameCharacters()) {
            // The name is tested one character at a time, so a longer entry could not match as a
            // whole, and its single characters may well be allowed. Characters already in the set
            // are not added twice.
            if (character.size() == 1 && !_illegalCharacters.contains(character))
                _illegalCharacters.append(character);
        }
    }

    // Filled in before textChanged is connected further down. Otherwise the check would run at
    // once and replace the message about the permission request.
    _filenameLineEdit->setText(_originalFileName);
    connect(_buttonBox, &QDialogButtonBox::accepted, this, &InvalidFilenameDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &InvalidFilenameDialog::reject);
    _errorLabel->setText(tr("Checking rename permissions …"));
    _filenameLineEdit->setEnabled(false);
    connect(_filenameLineEdit, &QLineEdit::textChanged, this, &InvalidFilenameDialog::onFilenameLineEditTextChanged);

    // The direct path makes no request at all, so the input is already open when the constructor
    // returns.
    if (_fileLocation == 1)
        allowRenaming();
    else
        checkPermissions();
}

// Gives the path below the account's DAV root. For the remote folder "/Docs" and "a.txt" the
// result is "/Docs/a.txt"; a remote folder of "/" gives "/a.txt" without a doubled slash.
QString InvalidFilenameDialog::remotePath(const QString &relativePath) const
{
    QString base = _folder->remotePath();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return QDir::cleanPath(base + relativePath);
}

QString InvalidFilenameDialog::localPath(const QString &relativePath) const
{
    return QDir::cleanPath(_folder->path() + relativePath);
}

// Gives 0 for a missing reply and also for one without an HTTP status, as after a refused
// connection. As 0 differs from 404, a network failure is not mistaken for "not found".
int InvalidFilenameDialog::httpStatus(QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

// Only reports the file by its full path as it was passed in; the dialog is not closed here.
void InvalidFilenameDialog::useInvalidName()
{
    Q_EMIT acceptedInvalidName(_filePath);
}

void InvalidFilenameDialog::checkPermissions()
{
    // The dialog is the parent of the job and the context of both handlers, so none of them runs
    // after the dialog has been destroyed.
    auto *job = new PropfindJob(_account, remotePath(_relativeFilePath), this);
    job->setProperties({ QByteArray(DavNamespace::Pl) + ":permissions", QByteArray(DavNamespace::Cv) + ":is-mount-root" });
    connect(job, &PropfindJob::result, this, [this](const QVariantMap &values) {
        // A server that sends no permissions does not block the rename; the move itself can still
        // be refused later.
        if (values.contains(QStringLiteral("permissions"))) {
            const auto permissions = RemotePermissions::fromServerString(
                values.value(QStringLiteral("permissions")).toString(), RemotePermissions::IgnoreMountRootProperty,
                QVariantMap());
            // Both rights are required, because the new name is set with a move request.
            if (!permissions.hasPermission(RemotePermissions::CanRename)
                || !permissions.hasPermission(RemotePermissions::CanMove)) {
                _errorLabel->setText(
                    tr("You don't have the permission to rename this file. Please ask the author of the file to rename it."));
                return;
            }
        }
        allowRenaming();
    });
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        const int status = httpStatus(reply);
        // Not found means that the file exists only locally, so there are no server permissions to
        // respect and renaming is allowed. Any other failure keeps the input locked.
        if (status != HttpNotFound) {
            _errorLabel->setText(tr("Failed to fetch permissions with error %1").arg(status));
            return;
        }
        allowRenaming();
    });
    job->start();
}

void InvalidFilenameDialog::allowRenaming()
{
    // OK is available even before the text is edited, which suits a name like " a.txt": accept
    // trims it and asks for "a.txt".
    _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
    _filenameLineEdit->setEnabled(true);
    _filenameLineEdit->selectAll();
    // Cleared first, because the next call may put a message about spaces into the same label.
    _errorLabel->clear();
    processLeadingOrTrailingSpaces(_originalFileName);
}

// Returns true if the name starts or ends with a space and then shows which. It does not clear an
// older message, so callers do that before calling.
bool InvalidFilenameDialog::processLeadingOrTrailingSpaces(const QString &name)
{
    // Setting the buttons anew rebuilds all of them: only when No is there, and OK keeps its text.
    if (_buttonBox->button(QDialogButtonBox::No)) {
        _buttonBox->setStandardButtons(_buttonBox->standardButtons() & ~QDialogButtonBox::No);
        _buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Rename file"));
    }
    const bool leading = name.startsWith(QLatin1Char(' '));
    const bool trailing = name.endsWith(QLatin1Char(' '));
    if (leading && trailing)
        _errorLabel->setText(tr("Filename contains leading and trailing spaces."));
    else if (leading)
        _errorLabel->setText(tr("Filename contains leading spaces."));
    else if (trailing)
        _errorLabel->setText(tr("Filename contains trailing spaces."));
    return leading || trailing;
}

// Runs on each edit and decides anew whether OK is available, which also brings the button back
// after a name turned out to be taken.
void InvalidFilenameDialog::onFilenameLineEditTextChanged(const QString &text)
{
    QStringList illegal;
    for (const QChar c : text) {
        // Each character is listed once: "a::b?" reports ":" and "?".
        if (_illegalCharacters.contains(c) && !illegal.contains(QString(c)))
            illegal.append(QString(c));
    }
    // An empty name would rename the file onto its own folder.
    const bool invalid = !illegal.isEmpty() || text.endsWith(QLatin1Char('.')) || text == _originalFileName
        || text.trimmed().isEmpty();
    _errorLabel->clear();
    // Spaces at the ends get their own message, which takes precedence, but they do not switch OK
    // off. Changing "a?" to "a " shows the hint about trailing spaces, and OK still works because
    // accept trims the name.
    if (!processLeadingOrTrailingSpaces(text) && invalid)
        _errorLabel->setText(tr("Filename contains illegal characters: %1").arg(illegal.join(QLatin1Char(' '))));
    _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(!invalid);
}

// Replaces the usual closing of the dialog: it only starts the first request, and the dialog stays
// open until the rename has succeeded.
void InvalidFilenameDialog::accept()
{
    // The folder part is kept as it was, and since a slash is among the forbidden characters, the
    // file stays in its folder.
    _newFilename = _relativeFolder + _filenameLineEdit->text().trimmed();
    auto *job = new PropfindJob(_account, remotePath(_newFilename), this);
    connect(job, &PropfindJob::result, this, [this] { onNewNameChecked(nullptr, true); });
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) { onNewNameChecked(reply, false); });
    job->start();
}

void InvalidFilenameDialog::onNewNameChecked(QNetworkReply *reply, bool exists)
{
    if (exists) {
        _errorLabel->setText(tr("Cannot rename file because a file with the same name does already exist on the server. "
                                "Please pick another name."));
        // Asking again for the same name would be pointless, so OK waits for the next edit. After
        // a connection failure below it stays on for another try.
        _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
        return;
    }
    // Only "not found" means the name is free; an unreachable server tells nothing about it.
    if (httpStatus(reply) != HttpNotFound) {
        _errorLabel->setText(tr("Could not rename file. Please make sure you are connected to the server."));
        return;
    }
    // The new name is free, so the old one is looked up to choose the way: a file known to the
    // server is moved there, one that is not is renamed on disk.
    auto *job = new PropfindJob(_account, remotePath(_relativeFilePath), this);
    connect(job, &PropfindJob::result, this, [this] { onOldNameChecked(nullptr, true); });
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) { onOldNameChecked(reply, false); });
    job->start();
}

void InvalidFilenameDialog::onOldNameChecked(QNetworkReply *reply, bool exists)
{
    if (exists) {
        const QString source = remotePath(_relativeFilePath);
        const QString target = remotePath(_newFilename);
        // The destination needs the full path on the server, unlike the source. With a DAV path of
        // "/dav" and the target "/Docs/b.txt" it becomes "/dav/Docs/b.txt", the doubled slash
        // being cleaned away. The path is taken decoded, so it matches the plain text of the
        // target.
        const QString destination = QDir::cleanPath(_account->davUrl().path(QUrl::FullyDecoded) + QLatin1Char('/') + target);
        qCInfo(lcInvalidFilenameDialog) << "rename" << source << "to" << destination;
        // The new name was free when asked: the server must not replace what was made there since.
        auto *job = new MoveJob(_account, source, destination, MoveJob::keepExistingDestinationHeaders(source, target), this);
        connect(job, &MoveJob::finishedSignal, this, &InvalidFilenameDialog::onMoveFinished);
        job->start();
        return;
    }
    // As with the new name, only a clear 404 counts. Renaming locally while the server's state is
    // unknown could leave the old name in place there.
    if (httpStatus(reply) != HttpNotFound) {
        _errorLabel->setText(tr("Could not rename file. Please make sure you are connected to the server."));
        return;
    }
    QString error;
    if (!FileSystem::rename(localPath(_relativeFilePath), localPath(_newFilename), &error)) {
        _errorLabel->setText(tr("Could not rename local file. %1").arg(error));
        return;
    }
    // Calls the base class by name, because a plain accept() would start the whole chain of
    // requests again.
    QDialog::accept();
}

void InvalidFilenameDialog::onMoveFinished()
{
    // The job is found through sender(), so this works only as a slot called by a signal. Called
    // directly it would find no job and report a failure.
    auto *job = qobject_cast<MoveJob *>(sender());
    QNetworkReply *reply = job ? job->reply() : nullptr;
    // Precondition Failed: something took the new name between the check and the move. It is
    // tested before the general error, since Qt reports this status as an error too and the user
    // would be told to check the connection.
    if (httpStatus(reply) == 412) {
        _errorLabel->setText(tr("Cannot rename file because a file with the same name does already exist on the server. "
                                "Please pick another name."));
        _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
        return;
    }
    if (!reply || reply->error() != QNetworkReply::NoError) {
        _errorLabel->setText(tr("Could not rename file. Please make sure you are connected to the server."));
        return;
    }
    // The move has renamed the file on the server only; the local file is not touched on this
    // path.
    QDialog::accept();
}

} // namespace TLN
