#pragma once

#include "syncfileitem.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTextStream>

#include <memory>

namespace TLN {

/// Writes a folder's sync run log in the application data folder: a marker when a run starts
/// and ends, a lap line per phase and one line per completed item, for people who diagnose
/// sync problems.
class FolderSyncRunLog
{
public:
    /// Logs larger than this at the start of a run move to the ".1" name.
    static constexpr qint64 maxLogSize = 10485760;

    FolderSyncRunLog();
    ~FolderSyncRunLog();

    FolderSyncRunLog(const FolderSyncRunLog &) = delete;
    FolderSyncRunLog &operator=(const FolderSyncRunLog &) = delete;

    /// `folderPath` is the folder's canonical path, ending with "/".
    void start(const QString &folderPath);
    void logItem(const SyncFileItem &item);
    void logLap(const QString &name);
    void finish();

    /// The log file that `start` uses for `folderPath` in `directory`.
    static QString logFilePath(const QString &directory, const QString &folderPath);
    /// The file of the current run; empty before the first start.
    [[nodiscard]] QString fileName() const;

private:
    static QString dateTimeStr();

    std::unique_ptr<QFile> _file;
    QTextStream _out;
    QElapsedTimer _totalDuration;
    QElapsedTimer _lapDuration;
};

} // namespace TLN
