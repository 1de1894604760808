/*
 * Carries out a conflict choice with file operations on the local disk. The paths are set first;
 * exec() then checks that they lie inside a sync folder and hands over to one private method per
 * solution. Those methods work on the stored paths, ask or report through message boxes on the
 * parent widget, and return true only when the file operation succeeded. The stored paths stay as
 * they were afterwards, so a caller sets new ones before the next conflict.
 */
#include "conflictsolver.h"

#include "filesystem.h"
#include "filesystembase.h"
#include "folder.h"
#include "folderman.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QWidget>

Q_LOGGING_CATEGORY(lcConflictSolver, "corvath.gui.conflictsolver", QtInfoMsg)

namespace TLN {

ConflictSolver::ConflictSolver(QWidget *parent)
    : QObject(parent)
    , _parentWidget(parent)
{ }

void ConflictSolver::setLocalVersionFilename(const QString &name)
{
    // An unchanged name emits nothing, which spares listeners a needless refresh.
    if (_localVersionFilename == name)
        return;
    _localVersionFilename = name;
    Q_EMIT localVersionFilenameChanged();
}

void ConflictSolver::setRemoteVersionFilename(const QString &name)
{
    if (_remoteVersionFilename == name)
        return;
    _remoteVersionFilename = name;
    Q_EMIT remoteVersionFilenameChanged();
}

bool ConflictSolver::exec(Solution solution)
{
    // An empty local path fails here as well, so all three solutions need one.
    if (!isInsideSyncFolder(_localVersionFilename)) {
        qCWarning(lcConflictSolver) << "Refusing to touch a path outside the sync folders:" << _localVersionFilename;
        return false;
    }
    // An empty remote path is let through, because KeepRemoteVersion may be used as a plain
    // deletion and KeepBothVersions does not read it.
    if (!_remoteVersionFilename.isEmpty() && !isInsideSyncFolder(_remoteVersionFilename)) {
        qCWarning(lcConflictSolver) << "Refusing to touch a path outside the sync folders:" << _remoteVersionFilename;
        return false;
    }
    switch (solution) {
    case KeepLocalVersion:
        return overwriteRemoteVersion();
    case KeepRemoteVersion:
        return deleteLocalVersion();
    case KeepBothVersions:
        return renameLocalVersion();
    }
    return false;
}

bool ConflictSolver::isInsideSyncFolder(const QString &path) const
{
    FolderMan *folderMan = FolderMan::instance();
    if (path.isEmpty() || !folderMan)
        return false;
    // Cleaning first resolves ".." parts, so "/sync/../other/a" is compared as "/other/a".
    const QString clean = QDir::cleanPath(path);
    for (const Folder *folder : folderMan->map()) {
        const QString root = QDir::cleanPath(folder->path());
        // The added slash keeps a sibling out: with the root "/sync", "/sync/a" matches and
        // "/sync2/a" does not.
        if (clean.startsWith(root + QLatin1Char('/')) && clean.size() > root.size() + 1)
            return true;
    }
    return false;
}

void ConflictSolver::showRenameError(const QString &error)
{
    qCWarning(lcConflictSolver) << "Rename error:" << error;
    QMessageBox box(QMessageBox::Warning, tr("Error"), tr("Moving file failed:\n\n%1").arg(error), QMessageBox::Ok,
        _parentWidget);
    box.setObjectName(QStringLiteral("conflictSolverError"));
    box.exec();
}

bool ConflictSolver::overwriteRemoteVersion()
{
    // exec() allows an empty remote path, but a replacement needs a target, so it is refused here.
    if (_localVersionFilename.isEmpty() || _remoteVersionFilename.isEmpty()
        || !FileSystem::fileExists(_localVersionFilename))
        return false;
    QString error;
    if (!FileSystem::uncheckedRenameReplace(_localVersionFilename, _remoteVersionFilename, &error)) {
        showRenameError(error);
        return false;
    }
    return true;
}

bool ConflictSolver::deleteLocalVersion()
{
    if (_localVersionFilename.isEmpty() || !FileSystem::fileExists(_localVersionFilename))
        return false;
    // Without the server's version under the base name the conflict file would be the only copy
    // of the content.
    if (!_remoteVersionFilename.isEmpty() && !FileSystem::fileExists(_remoteVersionFilename)) {
        qCWarning(lcConflictSolver) << "Not deleting" << _localVersionFilename << "as" << _remoteVersionFilename
                                    << "is missing";
        return false;
    }
    const bool isDir = FileSystem::isDir(_localVersionFilename);
    // The name goes into rich text: a name with markup in it is shown as it is.
    const QString shown = Utility::escape(QFileInfo(_localVersionFilename).fileName());
    const QString text = isDir ? tr("Do you want to delete the directory <i>%1</i> and all its contents permanently?").arg(shown)
                               : tr("Do you want to delete the file <i>%1</i> permanently?").arg(shown);
    QMessageBox box(QMessageBox::Question, tr("Confirm deletion"), text, QMessageBox::Yes | QMessageBox::No, _parentWidget);
    box.setObjectName(QStringLiteral("confirmDeletion"));
    box.setTextFormat(Qt::RichText);
    // Any answer but Yes leaves the disk untouched, and exec() then returns false.
    if (box.exec() != QMessageBox::Yes)
        return false;
    if (isDir)
        return FileSystem::removeRecursively(_localVersionFilename);
    return FileSystem::remove(_localVersionFilename);
}

// Strips the conflict tag, then tries numbers from 1 upwards. If the base name is "report.txt" and
// "report_1.txt" exists, the next candidate is "report_2.txt". The number goes before the last
// dot: "archive.tar.gz" gives "archive.tar_1.gz", and "README" without a dot gives "README_1".
QString ConflictSolver::freeNameForBothVersions(const QString &conflictPath)
{
    const QString baseName = QString::fromUtf8(Utility::conflictFileBaseNameFromPattern(conflictPath.toUtf8()));
    if (baseName.isEmpty())
        return {};
    const QFileInfo info(baseName);
    const QString fileName = info.fileName();
    // Cut by length so that the trailing slash stays: "/sync/a/report.txt" has 18 characters, 10
    // of them the file name, which leaves "/sync/a/".
    const QString directory = baseName.left(baseName.size() - fileName.size());
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? fileName : fileName.left(dot);
    const QString extension = dot < 0 ? QString() : fileName.mid(dot);
    for (int n = 1;; ++n) {
        const QString candidate = directory + stem + QStringLiteral("_%1").arg(n) + extension;
        if (!FileSystem::fileExists(candidate))
            return candidate;
    }
}

bool ConflictSolver::renameLocalVersion()
{
    if (_localVersionFilename.isEmpty() || !FileSystem::fileExists(_localVersionFilename))
        return false;
    const QString target = freeNameForBothVersions(_localVersionFilename);
    // A name without a conflict tag ends here with a log line and no message box.
    if (target.isEmpty()) {
        qCWarning(lcConflictSolver) << "Not a conflict file, nothing to keep both of:" << _localVersionFilename;
        return false;
    }
    QString error;
    if (!FileSystem::uncheckedRenameReplace(_localVersionFilename, target, &error)) {
        showRenameError(error);
        return false;
    }
    return true;
}

} // namespace TLN
