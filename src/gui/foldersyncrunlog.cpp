/*
 * Writes an append-only text log per synced folder. A run calls start, which picks, rotates and
 * opens the file, then logItem and logLap as work proceeds, and finish, which closes it. All of
 * them write through the shared _out stream, whose device is the QFile owned by _file, so the
 * stream must let go of a file before that file is replaced. The first line of a log is the
 * folder's path, and logFilePath relies on it to find the same log again in the next run.
 */
#include "foldersyncrunlog.h"

#include "common/filesystembase.h"
#include "filesystem.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStandardPaths>

namespace TLN {

Q_LOGGING_CATEGORY(lcFolderSyncRunLog, "corvath.gui.folder.runlog", QtInfoMsg)

namespace {

// The fifteen columns match the order in which logItem writes its fields; change both together.
const QString columnHeader = QStringLiteral(
    "# timestamp | duration | file | instruction | dir | modtime | etag | size | fileId | status | errorString "
    "| http result code | other size | other modtime | X-Request-ID");

// A file that cannot be opened gives an empty string, which matches no real folder path, so
// logFilePath takes such a log as another folder's and tries the next name.
QString firstLineOf(const QString &filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    return in.readLine();
}

// Cuts a full date stamp down to its clock time: one containing "14:03:22 GMT" gives "14:03:22".
// Stamps of six characters or fewer, and those without such a time, come back unchanged.
QString timeOfDay(const QByteArray &responseTimeStamp)
{
    const QString stamp = QString::fromUtf8(responseTimeStamp);
    if (stamp.size() <= 6)
        return stamp;
    static const QRegularExpression timeRe(QStringLiteral("(\\d\\d:\\d\\d:\\d\\d)"));
    const auto match = timeRe.match(stamp);
    return match.hasMatch() ? match.captured(1) : stamp;
}

/// The logs name every synced file: their folder is for its owner only, also when something else
/// made it first, or an older version left it open to others.
void keepFolderPrivate(const QString &directory)
{
    // Any single group or other bit is enough to trigger the change: a directory with mode 755
    // becomes 700, while one with 700 is left untouched.
    constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (!(QFile::permissions(directory) & others))
        return;
    if (!QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        qCWarning(lcFolderSyncRunLog) << "Could not make the folder of the sync run logs private" << directory;
}

} // namespace

FolderSyncRunLog::FolderSyncRunLog() = default;
// _out is declared after _file and so is destroyed first, while the device it may still flush into
// exists.
FolderSyncRunLog::~FolderSyncRunLog() = default;

QString FolderSyncRunLog::dateTimeStr()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// For "/home/a/Sync/" the names tried are Sync_sync.log, a_Sync_sync.log, home_a_Sync_sync.log and
// _home_a_Sync_sync.log, the last from the empty part before the first slash. After that "_1" is
// appended repeatedly, so the search goes on once the path parts run out.
QString FolderSyncRunLog::logFilePath(const QString &directory, const QString &folderPath)
{
    const QStringList parts = folderPath.split(QLatin1Char('/'));
    const qsizetype partCount = parts.size();
    // The path ends with a slash, so the last part is empty and the directory name is the one
    // before it. A path without any slash is used whole.
    QString name = partCount >= 2 ? parts.at(partCount - 2) : folderPath;
    const auto pathFor = [&directory](const QString &base) -> QString {
        return directory + QLatin1Char('/') + base + QStringLiteral("_sync.log");
    };
    QString candidate = pathFor(name);
    qsizetype depth = 2;
    // Folders with the same directory name take their parents' names in front until the first
    // line of an existing log names this folder, or no log of that name exists.
    while (FileSystem::fileExists(candidate)) {
        if (firstLineOf(candidate) == folderPath)
            break;
        ++depth;
        if (depth > partCount)
            name += QStringLiteral("_1");
        else
            name = parts.at(partCount - depth) + QLatin1Char('_') + name;
        candidate = pathFor(name);
    }
    return candidate;
}

QString FolderSyncRunLog::fileName() const
{
    return _file ? _file->fileName() : QString();
}

void FolderSyncRunLog::start(const QString &folderPath)
{
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!FileSystem::createPrivateFolder(directory))
        qCWarning(lcFolderSyncRunLog) << "Could not create the folder of the sync run logs" << directory;
    else
        keepFolderPrivate(directory);

    const QString filePath = logFilePath(directory, folderPath);
    bool exists = FileSystem::fileExists(filePath);
    // The size is checked only here, so a log can grow past the limit during a run. One earlier
    // log is kept: the old ".1" file goes first because QFile::rename does not overwrite. Clearing
    // exists makes the fresh file get its header.
    if (exists && FileSystem::getSize(filePath) > maxLogSize) {
        const QString older = filePath + QStringLiteral(".1");
        QFile::remove(older);
        QFile::rename(filePath, older);
        exists = false;
    }

    // Detaching flushes the stream into the previous run's file, which the next line destroys.
    _out.setDevice(nullptr);
    _file = std::make_unique<QFile>(filePath);
    // The log names every synced file: for its owner only.
    if (!_file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        qCWarning(lcFolderSyncRunLog) << "Could not open the sync run log" << filePath << _file->errorString();
    _out.setDevice(_file.get());

    // Uses the answer from before the open, since opening creates the file. The path must be the
    // very first line, or later runs would not recognise this log as the folder's own.
    if (!exists) {
        _out << folderPath << Qt::endl;
        _out << columnHeader << Qt::endl;
        FileSystem::setFileHidden(filePath, true);
    }

    _totalDuration.start();
    _lapDuration.start();
    _out << "#=#=#=# Syncrun started " << dateTimeStr() << Qt::endl;
}

void FolderSyncRunLog::logItem(const SyncFileItem &item)
{
    // Items without a direction and ignored ones are left out, so the log lists actual transfers
    // and changes.
    if (item._direction == SyncFileItem::None || item._instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_IGNORE)
        return;
    const QString file = item._instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME
        ? item._file + QStringLiteral(" -> ") + item._renameTarget
        : item.destination();
    const QChar bar = QLatin1Char('|');
    // The two bars in a row leave the duration column empty and keep the later fields under their
    // headings. Qt::endl flushes, so each line reaches the file as soon as it is logged.
    _out << timeOfDay(item._responseTimeStamp) << bar << bar << file << bar << static_cast<int>(item._instruction)
         << bar << static_cast<int>(item._direction) << bar << QString::number(item._modtime) << bar
         << QString::fromUtf8(item._etag) << bar << QString::number(item._size) << bar
         << QString::fromUtf8(item._fileId) << bar << static_cast<int>(item._status) << bar << item._errorString
         << bar << QString::number(item._httpErrorCode) << bar << QString::number(item._previousSize) << bar
         << QString::number(item._previousModtime) << bar << QString::fromUtf8(item._requestId) << bar << Qt::endl;
}

void FolderSyncRunLog::logLap(const QString &name)
{
    // restart() returns the time since the last lap and begins the next one. Laps at 200 and 500
    // msec print last steps of 200 and 300, with totals of 200 and 500.
    _out << "#=#=#=#=# " << name << " " << dateTimeStr() << " (last step: " << _lapDuration.restart() << " msec"
         << ", total: " << _totalDuration.elapsed() << " msec)" << Qt::endl;
}

void FolderSyncRunLog::finish()
{
    _out << "#=#=#=# Syncrun finished " << dateTimeStr() << " (last step: " << _lapDuration.elapsed() << " msec"
         << ", total: " << _totalDuration.elapsed() << " msec)" << Qt::endl;
    // The stream is detached before the file closes so that buffered text still gets written.
    // _file itself stays, which lets fileName() answer after the run.
    _out.setDevice(nullptr);
    if (_file)
        _file->close();
}

} // namespace TLN
