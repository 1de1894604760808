/*
 * Builds the dialog in code and keeps it in step with the two paths held by its ConflictSolver. A
 * path set from outside goes to the solver, whose change signal leads back to updateWidgets() and
 * refreshes both sides. Ticking a box runs updateButtonState(), which enables and labels OK. OK
 * runs accept(), which turns the two ticks into one solution and closes the dialog if the solver
 * succeeds. The dialog keeps no copy of the paths, so what it shows, opens and acts on comes from
 * the solver.
 */
#include "conflictdialog.h"

#include "conflictsolver.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeDatabase>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace TLN {

ConflictDialog::ConflictDialog(QWidget *parent)
    : QDialog(parent)
    , _solver(new ConflictSolver(this))
{
    setObjectName(QStringLiteral("ConflictDialog"));
    setWindowTitle(tr("Sync Conflict"));
    resize(504, 407);
    auto *layout = new QVBoxLayout(this);
    _conflictMessage = new QLabel(tr("Conflicting versions of %1."), this);
    _conflictMessage->setObjectName(QStringLiteral("conflictMessage"));
    // Plain text, so that a file name with markup characters in it is shown literally.
    _conflictMessage->setTextFormat(Qt::PlainText);
    _conflictMessage->setWordWrap(true);
    QFont font = _conflictMessage->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    _conflictMessage->setFont(font);
    layout->addWidget(_conflictMessage);
    auto *label = new QLabel(tr("Which version of the file do you want to keep?<br/>"
                                "If you select both versions, the local file will have a number added to its name."),
        this);
    label->setObjectName(QStringLiteral("label"));
    label->setWordWrap(true);
    layout->addWidget(label);
    auto *groups = new QHBoxLayout;
    groups->addWidget(buildGroup(QStringLiteral("local"), tr("Local version"), _local));
    _local.link->setText(tr("<a href=\"%1\">Open local version</a>"));
    groups->addWidget(buildGroup(QStringLiteral("remote"), tr("Server version"), _remote));
    _remote.link->setText(tr("<a href=\"%1\">Open server version</a>"));
    layout->addLayout(groups);
    layout->addStretch();
    _buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    _buttonBox->setObjectName(QStringLiteral("buttonBox"));
    // Neither box is ticked at the start, so there is nothing to keep yet; updateButtonState()
    // enables the button on the first tick.
    _buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Keep selected version"));
    layout->addWidget(_buttonBox);

    connect(_buttonBox, &QDialogButtonBox::accepted, this, &ConflictDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &ConflictDialog::reject);
    // These are independent check boxes despite the member name, so both can be ticked, which
    // means keeping both versions.
    connect(_local.radio, &QCheckBox::toggled, this, &ConflictDialog::updateButtonState);
    connect(_remote.radio, &QCheckBox::toggled, this, &ConflictDialog::updateButtonState);
    // The path is read from the solver on each click rather than captured here, where it is still
    // empty.
    connect(_local.button, &QToolButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(_solver->localVersionFilename())); });
    connect(_remote.button, &QToolButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(_solver->remoteVersionFilename())); });
    connect(_solver, &ConflictSolver::localVersionFilenameChanged, this, &ConflictDialog::updateWidgets);
    connect(_solver, &ConflictSolver::remoteVersionFilenameChanged, this, &ConflictDialog::updateWidgets);
}

// Creates one side of the dialog and stores its widgets in `widgets` for later updates. The prefix
// keeps the object names of the sides apart: "local" gives "localVersionRadio" and
// "localVersionMtime". Qt's parent ownership frees the widgets with the group, so the struct's
// pointers must not be deleted.
QWidget *ConflictDialog::buildGroup(const QString &prefix, const QString &title, VersionWidgets &widgets)
{
    auto *group = new QWidget(this);
    auto *layout = new QVBoxLayout(group);
    widgets.radio = new QCheckBox(title, group);
    widgets.radio->setObjectName(prefix + QStringLiteral("VersionRadio"));
    layout->addWidget(widgets.radio);
    auto *row = new QHBoxLayout;
    widgets.button = new QToolButton(group);
    widgets.button->setObjectName(prefix + QStringLiteral("VersionButton"));
    widgets.button->setToolTip(tr("Click to open the file"));
    widgets.button->setIconSize(QSize(64, 64));
    widgets.button->setAutoRaise(true);
    row->addWidget(widgets.button);
    auto *details = new QVBoxLayout;
    widgets.mtime = new QLabel(tr("today"), group);
    widgets.mtime->setObjectName(prefix + QStringLiteral("VersionMtime"));
    widgets.size = new QLabel(tr("0 byte"), group);
    widgets.size->setObjectName(prefix + QStringLiteral("VersionSize"));
    widgets.link = new QLabel(group);
    widgets.link->setObjectName(prefix + QStringLiteral("VersionLink"));
    widgets.link->setOpenExternalLinks(true);
    details->addWidget(widgets.mtime);
    details->addWidget(widgets.size);
    details->addWidget(widgets.link);
    row->addLayout(details);
    row->addStretch();
    layout->addLayout(row);
    return group;
}

// Changes the heading alone; the base name is not handed to the solver.
void ConflictDialog::setBaseFilename(const QString &baseFilename)
{
    if (_baseFilename == baseFilename)
        return;
    _baseFilename = baseFilename;
    _conflictMessage->setText(tr("Conflicting versions of %1.").arg(_baseFilename));
}

void ConflictDialog::setLocalVersionFilename(const QString &localVersionFilename)
{
    _solver->setLocalVersionFilename(localVersionFilename);
}

void ConflictDialog::setRemoteVersionFilename(const QString &remoteVersionFilename)
{
    _solver->setRemoteVersionFilename(remoteVersionFilename);
}

void ConflictDialog::accept()
{
    const bool keepLocal = _local.radio->isChecked();
    const bool keepRemote = _remote.radio->isChecked();
    // OK is disabled in this state, but accept() is a public slot and can be called without the
    // button.
    if (!keepLocal && !keepRemote)
        return;
    const ConflictSolver::Solution solution = keepLocal && keepRemote ? ConflictSolver::KeepBothVersions
        : keepLocal                                                    ? ConflictSolver::KeepLocalVersion
                                                                       : ConflictSolver::KeepRemoteVersion;
    // False covers a failed operation as well as a deletion the user declined; the dialog then
    // stays open for another choice.
    if (_solver->exec(solution))
        QDialog::accept();
}

// Runs after either path changes, because the bold mark depends on both times. While one path is
// still unset, its side is filled from an empty path until its own change signal arrives.
void ConflictDialog::updateWidgets()
{
    updateGroup(_local, _solver->localVersionFilename(), tr("Open local version"));
    updateGroup(_remote, _solver->remoteVersionFilename(), tr("Open server version"));
    const QDateTime localMtime = QFileInfo(_solver->localVersionFilename()).lastModified();
    const QDateTime remoteMtime = QFileInfo(_solver->remoteVersionFilename()).lastModified();
    auto setBold = [](QLabel *label, bool bold) {
        QFont font = label->font();
        // The normal weight is set explicitly too, so a side that was bold before loses the mark
        // when the paths change.
        font.setWeight(bold ? QFont::Bold : QFont::Normal);
        label->setFont(font);
    };
    // Marks the newer side: 10:05 against 10:00 makes the 10:05 label bold. Both comparisons are
    // strict, so equal times leave both labels normal.
    setBold(_local.mtime, localMtime > remoteMtime);
    setBold(_remote.mtime, remoteMtime > localMtime);
}

void ConflictDialog::updateGroup(const VersionWidgets &widgets, const QString &path, const QString &linkText)
{
    // The path goes into an attribute of rich text: escaped, it cannot add markup of its own.
    const QString url = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    widgets.link->setText(QStringLiteral("<a href='%1'>%2</a>").arg(url.toHtmlEscaped(), linkText.toHtmlEscaped()));
    const QFileInfo info(path);
    widgets.mtime->setText(info.lastModified().toString(Qt::TextDate));
    widgets.size->setText(locale().formattedDataSize(info.size(), 2));
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    widgets.button->setIcon(QIcon::hasThemeIcon(type.iconName())
            ? QIcon::fromTheme(type.iconName())
            : QIcon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-128.png")));
}

void ConflictDialog::updateButtonState()
{
    const bool keepLocal = _local.radio->isChecked();
    const bool keepRemote = _remote.radio->isChecked();
    QPushButton *ok = _buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(keepLocal || keepRemote);
    // The case of two ticks has to come first, since each single test below would also be true
    // then.
    if (keepLocal && keepRemote)
        ok->setText(tr("Keep both versions"));
    else if (keepLocal)
        ok->setText(tr("Keep local version"));
    else if (keepRemote)
        ok->setText(tr("Keep server version"));
    else
        ok->setText(tr("Keep selected version"));
}

} // namespace TLN
