/*
 * Lists sync conflicts as rows of two files, keeps the user's ticks for each and resolves the
 * ticked ones. setConflictActivities() replaces the activities and has updateConflictsData() look
 * up paths, sizes and dates once, so data() only reads stored values. Ticks arrive through
 * setData() or the select-all slots, which also maintain the two all-selected flags.
 * applySolution() turns the ticks into solver calls and then schedules a sync for each folder in
 * which something was solved.
 */
#include "syncconflictsmodel.h"

#include "conflictsolver.h"
#include "folder.h"
#include "folderman.h"
#include "syncjournaldb.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSyncConflictsModel, "corvath.syncconflictsmodel", QtInfoMsg)

namespace TLN {

namespace {
// The provider name must be the one Systray registers on the tray engine, or the previews find no
// image.
const QString PreviewPrefix = QStringLiteral("image://tray-image-provider/:/fileicon");

const char *solutionName(ConflictSolver::Solution solution)
{
    switch (solution) {
    case ConflictSolver::KeepLocalVersion:
        return "KeepLocalVersion";
    case ConflictSolver::KeepRemoteVersion:
        return "KeepRemoteVersion";
    case ConflictSolver::KeepBothVersions:
        return "KeepBothVersions";
    }
    // Reached only for a value outside the cases above.
    return "";
}
} // namespace

SyncConflictsModel::SyncConflictsModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

// A flat list has no child rows, so a valid parent gives 0. The count comes from _data while
// data() reads _conflictData; updateConflictsData() must therefore add exactly one row for each
// activity.
int SyncConflictsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_data.size());
}

QVariant SyncConflictsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.row() < 0 || index.row() >= _conflictData.size())
        return {};
    const ConflictInfo &info = _conflictData.at(index.row());
    switch (role) {
    case ExistingFileName:
        return info.existingFileName;
    case ExistingSize:
        return info.existingSize;
    case ConflictSize:
        return info.conflictSize;
    case ExistingDate:
        return info.existingDate;
    case ConflictDate:
        return info.conflictDate;
    case ExistingSelected:
        return info.existingSelected;
    case ConflictSelected:
        return info.conflictSelected;
    case ExistingPreviewUrl:
        return info.existingPreviewUrl;
    case ConflictPreviewUrl:
        return info.conflictPreviewUrl;
    default:
        return {};
    }
}

// Only the two tick roles can be written. The setters called here send dataChanged() themselves,
// so nothing is emitted at this level.
bool SyncConflictsModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= _conflictData.size())
        return false;
    if (role == ConflictSelected) {
        setConflictingSelected(index.row(), value.toBool());
        return true;
    }
    if (role == ExistingSelected) {
        setExistingSelected(index.row(), value.toBool());
        return true;
    }
    return false;
}

QHash<int, QByteArray> SyncConflictsModel::roleNames() const
{
    // Starts from the base class names so that Qt's standard roles keep theirs.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names[ExistingFileName] = "existingFileName";
    names[ExistingSize] = "existingSize";
    names[ConflictSize] = "conflictSize";
    names[ExistingDate] = "existingDate";
    names[ConflictDate] = "conflictDate";
    names[ExistingSelected] = "existingSelected";
    names[ConflictSelected] = "conflictSelected";
    names[ExistingPreviewUrl] = "existingPreviewUrl";
    names[ConflictPreviewUrl] = "conflictPreviewUrl";
    return names;
}

void SyncConflictsModel::setConflictActivities(ActivityList conflicts)
{
    // Setting an equal list again keeps the rows and the ticks the user has made.
    if (_data == conflicts)
        return;
    // Views discard what they know of the rows during a reset, so both lists have to be in place
    // before endResetModel().
    beginResetModel();
    _data = std::move(conflicts);
    Q_EMIT conflictActivitiesChanged();
    updateConflictsData();
    endResetModel();
}

void SyncConflictsModel::updateConflictsData()
{
    _conflictData.clear();
    for (const Activity &activity : std::as_const(_data)) {
        FolderMan *folderMan = FolderMan::instance();
        Folder *folder = folderMan ? folderMan->folder(activity._folder) : nullptr;
        if (!folder) {
            qCWarning(lcSyncConflictsModel) << "no Folder instance for" << activity._folder;
            // An empty row keeps the row numbers in step with _data. Its empty folder alias makes
            // applySolution() pass over it.
            _conflictData.append(ConflictInfo());
            continue;
        }
        const QString conflictRelative = activity._file;
        const QString existingRelative
            = QString::fromUtf8(folder->journalDb()->conflictFileBaseName(conflictRelative.toUtf8()));
        ConflictInfo info;
        info.conflictFilePath = folder->path() + conflictRelative;
        const QFileInfo conflictInfo(info.conflictFilePath);
        // A file that is gone shows size 0 and no date; its row stays.
        info.conflictSize = _locale.formattedDataSize(conflictInfo.exists() ? conflictInfo.size() : 0, 2);
        info.conflictDate = conflictInfo.exists() ? conflictInfo.lastModified().toString(Qt::TextDate) : QString();
        info.conflictPreviewUrl = QUrl(PreviewPrefix + info.conflictFilePath);
        if (existingRelative.isEmpty()) {
            // Without its base name the server's version would be the folder itself.
            qCWarning(lcSyncConflictsModel) << "no base name for the conflict" << conflictRelative << "- not solvable here";
        } else {
            info.existingFilePath = folder->path() + existingRelative;
            // Set only once both paths are known, which is what marks the row as solvable.
            info.folderAlias = folder->alias();
            const QFileInfo existingInfo(info.existingFilePath);
            info.existingFileName = existingInfo.fileName();
            info.existingSize = _locale.formattedDataSize(existingInfo.exists() ? existingInfo.size() : 0, 2);
            info.existingDate = existingInfo.exists() ? existingInfo.lastModified().toString(Qt::TextDate) : QString();
            info.existingPreviewUrl = QUrl(PreviewPrefix + info.existingFilePath);
        }
        _conflictData.append(info);
    }
}

// Stores the tick and keeps the all-selected flag in step. With three rows and two ticked the flag
// is false; ticking the third makes all_of() true and sends the signal. Unticking any row later
// clears the flag without a search, as one missing tick is enough.
void SyncConflictsModel::setConflictingSelected(int row, bool selected)
{
    _conflictData[row].conflictSelected = selected;
    Q_EMIT dataChanged(index(row), index(row), { ConflictSelected });
    if (!selected && _allConflictingSelected) {
        _allConflictingSelected = false;
        Q_EMIT allConflictingSelectedChanged();
    } else if (selected && !_allConflictingSelected
        && std::all_of(_conflictData.cbegin(), _conflictData.cend(), [](const ConflictInfo &info) { return info.conflictSelected; })) {
        _allConflictingSelected = true;
        Q_EMIT allConflictingSelectedChanged();
    }
}

void SyncConflictsModel::setExistingSelected(int row, bool selected)
{
    _conflictData[row].existingSelected = selected;
    Q_EMIT dataChanged(index(row), index(row), { ExistingSelected });
    if (!selected && _allExistingsSelected) {
        _allExistingsSelected = false;
        Q_EMIT allExistingsSelectedChanged();
    } else if (selected && !_allExistingsSelected
        && std::all_of(_conflictData.cbegin(), _conflictData.cend(), [](const ConflictInfo &info) { return info.existingSelected; })) {
        _allExistingsSelected = true;
        Q_EMIT allExistingsSelectedChanged();
    }
}

void SyncConflictsModel::selectAllConflicting(bool selected)
{
    for (ConflictInfo &info : _conflictData)
        info.conflictSelected = selected;
    // With no rows the last index would be row -1, so no range is reported; the flag below still
    // takes the new value.
    if (!_conflictData.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(_conflictData.size()) - 1), { ConflictSelected });
    if (_allConflictingSelected != selected) {
        _allConflictingSelected = selected;
        Q_EMIT allConflictingSelectedChanged();
    }
}

void SyncConflictsModel::selectAllExisting(bool selected)
{
    for (ConflictInfo &info : _conflictData)
        info.existingSelected = selected;
    if (!_conflictData.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(_conflictData.size()) - 1), { ExistingSelected });
    if (_allExistingsSelected != selected) {
        _allExistingsSelected = selected;
        Q_EMIT allExistingsSelectedChanged();
    }
}

// Works through the ticked rows one by one. A row that cannot be solved or whose solver fails is
// logged and skipped, so it does not hold up the others.
void SyncConflictsModel::applySolution()
{
    QStringList solvedFolders;
    for (const ConflictInfo &info : std::as_const(_conflictData)) {
        if (!info.conflictSelected && !info.existingSelected)
            continue;
        if (info.folderAlias.isEmpty()) {
            qCWarning(lcSyncConflictsModel) << "skipping a conflict without its folder or base name"
                                            << info.conflictFilePath;
            continue;
        }
        // Both ticks keep both files, a tick on the conflict file alone keeps the local version,
        // and one on the existing file alone keeps the server's. Rows without a tick have been
        // left out above.
        const ConflictSolver::Solution solution = info.conflictSelected && info.existingSelected
            ? ConflictSolver::KeepBothVersions
            : info.conflictSelected ? ConflictSolver::KeepLocalVersion
                                    : ConflictSolver::KeepRemoteVersion;
        qCInfo(lcSyncConflictsModel) << info.existingFilePath << info.conflictFilePath << solutionName(solution);
        ConflictSolver solver;
        solver.setLocalVersionFilename(info.conflictFilePath);
        solver.setRemoteVersionFilename(info.existingFilePath);
        if (!solver.exec(solution)) {
            qCWarning(lcSyncConflictsModel) << "the conflict stays:" << info.conflictFilePath;
            continue;
        }
        // Three conflicts solved in one folder lead to one scheduled sync, not three.
        if (!solvedFolders.contains(info.folderAlias))
            solvedFolders.append(info.folderAlias);
    }
    // The next sync carries the choices to the server.
    FolderMan *folderMan = FolderMan::instance();
    for (const QString &alias : std::as_const(solvedFolders)) {
        if (Folder *folder = folderMan ? folderMan->folder(alias) : nullptr)
            folderMan->scheduleFolder(folder);
    }
}

} // namespace TLN
