/*
 * Renames a clashing entry on the server and then clears its local traces, as a chain of
 * asynchronous requests in which each answer starts the next step. solveConflict() stores the new
 * name and asks whether it is taken, then the source is looked up, then the move is sent, and only
 * a successful move touches the journal and the local copy. A separate permission check can be run
 * to tell the user whether renaming is possible. Both paths report through the shared error text
 * and allowed flag, while the rename chain also uses the done and failed signals.
 */
#include "caseclashconflictsolver.h"

#include "account.h"
#include "filesystembase.h"
#include "movejob.h"
#include "networkjobs.h"
#include "remotepermissions.h"
#include "syncjournaldb.h"

#include <QDir>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace TLN {

Q_LOGGING_CATEGORY(lcCaseClashConflictSolver, "corvath.sync.caseclash.solver", QtInfoMsg)

namespace {

/// `path` cleaned, relative, and not climbing out of where it is taken from.
bool staysInside(const QString &path)
{
    // A backslash is refused outright, since it separates folders on Windows and a "..\" would
    // slip past the "../" test below.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return false;
    // Cleaning resolves inner dots before the test: "a/../b" becomes "b" and passes, while
    // "a/../../b" becomes "../b" and is refused. A name such as "..b" passes, because only a whole
    // ".." component climbs.
    const QString cleaned = QDir::cleanPath(path);
    return cleaned != QLatin1String(".") && cleaned != QLatin1String("..") && !cleaned.startsWith(QLatin1String("../"));
}

} // namespace

// Stores its arguments and sends nothing. The local folder path must end with "/", because it is
// cut off by length and the rest has to be a relative path. The journal is not owned and may be
// null, in which case no record is deleted.
CaseClashConflictSolver::CaseClashConflictSolver(const QString &targetFilePath, const QString &conflictFilePath,
    const QString &remoteFolderPath, const QString &localFolderPath, AccountPtr account, SyncJournalDb *journal,
    QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _targetFilePath(targetFilePath)
    , _conflictFilePath(conflictFilePath)
    , _remoteFolderPath(remoteFolderPath)
    , _localFolderPath(localFolderPath)
    , _journal(journal)
{ }

// With "/" as remote folder the path is returned unchanged, without a leading slash. With "Docs"
// or "Docs/" the path "a/b.txt" becomes "Docs/a/b.txt".
QString CaseClashConflictSolver::withRemoteFolder(const QString &folderRelativePath) const
{
    if (_remoteFolderPath == QLatin1String("/"))
        return folderRelativePath;
    // The folder may be stored with or without its final "/": join with exactly one.
    QString folder = _remoteFolderPath;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder + folderRelativePath;
}

QString CaseClashConflictSolver::remoteTargetFilePath() const
{
    // Cuts by length without comparing the prefix, so the target must lie inside the local folder:
    // "/home/u/Sync/a/b.txt" with folder "/home/u/Sync/" gives "a/b.txt".
    return withRemoteFolder(_targetFilePath.mid(_localFolderPath.size()));
}

QString CaseClashConflictSolver::remoteNewFilename() const
{
    QString relative = _newFilename;
    if (!relative.contains(QLatin1Char('/'))) {
        // A bare name renames the entry where it is.
        const QString targetRelative = _targetFilePath.mid(_localFolderPath.size());
        // For target "a/b.txt" the slash is at 1, so left(2) keeps "a/" and the new name "c.txt"
        // becomes "a/c.txt". An entry at the top of the folder has no slash, and the bare name is
        // used as it is.
        const qsizetype slash = targetRelative.lastIndexOf(QLatin1Char('/'));
        if (slash >= 0)
            relative = targetRelative.left(slash + 1) + relative;
    }
    // The check runs on the joined path, before the remote folder is put in front, so that ".." is
    // measured against the synced folder and not the account root.
    const QString result = staysInside(relative) ? withRemoteFolder(QDir::cleanPath(relative)) : QString();
    qCDebug(lcCaseClashConflictSolver) << result << _remoteFolderPath << _newFilename;
    return result;
}

void CaseClashConflictSolver::setError(const QString &message)
{
    _errorString = message;
    Q_EMIT errorStringChanged();
}

void CaseClashConflictSolver::setAllowedToRename(bool allowed)
{
    _allowedToRename = allowed;
    Q_EMIT allowedToRenameChanged();
}

void CaseClashConflictSolver::checkIfAllowedToRename()
{
    auto *job = new PropfindJob(_account, QDir::cleanPath(remoteTargetFilePath()), this);
    job->setProperties(
        { QByteArray(DavNamespace::Pl) + ":permissions", QByteArray(DavNamespace::Cv) + ":is-mount-root" });
    connect(job, &PropfindJob::result, this, &CaseClashConflictSolver::onPropfindPermissionSuccess);
    connect(job, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onPropfindPermissionError);
    job->start();
}

void CaseClashConflictSolver::onPropfindPermissionSuccess(const QVariantMap &values)
{
    onCheckIfAllowedToRenameComplete(values, nullptr);
}

void CaseClashConflictSolver::onPropfindPermissionError(QNetworkReply *reply)
{
    onCheckIfAllowedToRenameComplete({}, reply);
}

// Takes both outcomes of the permission request: values with a null reply on success, empty values
// with the reply on failure. A 404 does not count as a refusal.
void CaseClashConflictSolver::onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply)
{
    constexpr int httpNotFound = 404;
    if (values.contains(QStringLiteral("permissions"))) {
        const auto permissions
            = RemotePermissions::fromServerString(values.value(QStringLiteral("permissions")).toString(),
                RemotePermissions::IgnoreMountRootProperty, QVariantMap());
        // Both rights are required, as the rename is carried out as a move.
        if (!permissions.hasPermission(RemotePermissions::CanRename)
            || !permissions.hasPermission(RemotePermissions::CanMove)) {
            setAllowedToRename(false);
            setError(tr("You don't have the permission to rename this file. Please ask the author of the file to "
                        "rename it."));
            return;
        }
    } else if (reply) {
        // If no HTTP answer arrived, the attribute is unset and toInt() gives 0, which also ends
        // in this error branch.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != httpNotFound) {
            setAllowedToRename(false);
            setError(tr("Failed to fetch permissions with error %1").arg(status));
            return;
        }
    }

    setAllowedToRename(true);
    // Must come after setAllowedToRename(true), because the space check may withdraw that
    // permission. Only the last path component is examined, so "a/b.txt" is tested as "b.txt".
    processLeadingOrTrailingSpacesError(_newFilename.section(QLatin1Char('/'), -1));
}

void CaseClashConflictSolver::processLeadingOrTrailingSpacesError(const QString &fileName)
{
    const bool leading = fileName.startsWith(QLatin1Char(' '));
    const bool trailing = fileName.endsWith(QLatin1Char(' '));
    if (leading || trailing) {
        if (leading && trailing)
            setError(tr("Filename contains leading and trailing spaces."));
        else if (leading)
            setError(tr("Filename contains leading spaces."));
        else
            setError(tr("Filename contains trailing spaces."));
        _allowedToRename = false;
    } else {
        _allowedToRename = true;
    }
    Q_EMIT allowedToRenameChanged();
}

// Entry point of the rename. The name is stored first because remoteNewFilename() reads it, both
// here and again when the move is built.
void CaseClashConflictSolver::solveConflict(const QString &newFilename)
{
    _newFilename = newFilename;
    const QString destination = remoteNewFilename();
    if (destination.isEmpty()) {
        setAllowedToRename(false);
        setError(tr("The new name must stay inside the synced folder."));
        return;
    }
    auto *job = new PropfindJob(_account, QDir::cleanPath(destination), this);
    // The outcomes are inverted here: a successful lookup means the name is taken, and an error is
    // what lets the rename go on.
    connect(job, &PropfindJob::result, this, &CaseClashConflictSolver::onRemoteDestinationFileAlreadyExists);
    connect(job, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onRemoteDestinationFileDoesNotExist);
    job->start();
}

void CaseClashConflictSolver::onRemoteDestinationFileAlreadyExists()
{
    setAllowedToRename(false);
    setError(tr("Cannot rename file because a file with the same name already exists on the server. Please pick "
                "another name."));
}

void CaseClashConflictSolver::onRemoteDestinationFileDoesNotExist(QNetworkReply *reply)
{
    // Only "not found" says the name is free; any other failure tells nothing about it.
    if (!reply || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 404) {
        setError(tr("Could not rename file. Please make sure you are connected to the server."));
        Q_EMIT failed();
        return;
    }
    // The destination is free, so now the source is looked up; the move is sent only if it is
    // found.
    auto *job = new PropfindJob(_account, QDir::cleanPath(remoteTargetFilePath()), this);
    connect(job, &PropfindJob::result, this, &CaseClashConflictSolver::onRemoteSourceFileAlreadyExists);
    connect(job, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onRemoteSourceFileDoesNotExist);
    job->start();
}

void CaseClashConflictSolver::onRemoteSourceFileDoesNotExist(QNetworkReply *reply)
{
    if (!reply || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 404)
        setError(tr("Could not rename file. Please make sure you are connected to the server."));
    Q_EMIT failed();
}

void CaseClashConflictSolver::onRemoteSourceFileAlreadyExists()
{
    const QString source = QDir::cleanPath(remoteTargetFilePath());
    // The source stays relative to the WebDAV root, whereas the destination carries the full
    // server path of that root. Cleaning removes the doubled slash when the root path already ends
    // in one. The name is computed anew from _newFilename, which must still hold the name that was
    // looked up.
    const QString destination
        = QDir::cleanPath(_account->davUrl().path(QUrl::FullyDecoded) + QLatin1Char('/') + remoteNewFilename());
    qCInfo(lcCaseClashConflictSolver) << "rename case clashing file from" << source << "to" << destination;
    // The new name was free when asked; another client may take it before the move arrives.
    auto *job = new MoveJob(_account, source, destination,
        MoveJob::keepExistingDestinationHeaders(remoteTargetFilePath(), remoteNewFilename()), this);
    connect(job, &MoveJob::finishedSignal, this, &CaseClashConflictSolver::onMoveJobFinished);
    job->start();
}

void CaseClashConflictSolver::onMoveJobFinished()
{
    // sender() is the job only while this slot runs from its signal; a null result is handled as a
    // failure below.
    auto *job = qobject_cast<MoveJob *>(sender());
    // 412 is HTTP's "Precondition Failed": the destination was taken after the lookup. It is
    // tested before the general error branch, which would otherwise blame the connection.
    if (job && job->reply() && job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 412) {
        setAllowedToRename(false);
        setError(tr("Cannot rename file because a file with the same name already exists on the server. Please pick "
                    "another name."));
        Q_EMIT failed();
        return;
    }
    if (!job || !job->reply() || job->reply()->error() != QNetworkReply::NoError) {
        setError(tr("Could not rename file. Please make sure you are connected to the server."));
        Q_EMIT failed();
        return;
    }

    // The journal keys case-clash records by the copy's path inside the synced folder.
    const QString conflictRelativePath = _conflictFilePath.startsWith(_localFolderPath)
        ? _conflictFilePath.mid(_localFolderPath.size())
        : _conflictFilePath;
    // Local cleanup starts only after the server has confirmed the move, so a failed rename leaves
    // the record and the conflict copy in place for another attempt.
    qCInfo(lcCaseClashConflictSolver) << "going to delete case clash conflict record" << _targetFilePath;
    if (_journal)
        _journal->deleteCaseClashConflictByPathRecord(conflictRelativePath);

    qCInfo(lcCaseClashConflictSolver) << "going to delete" << _conflictFilePath;
    FileSystem::remove(_conflictFilePath);
    Q_EMIT done();
}

} // namespace TLN
