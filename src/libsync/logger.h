#pragma once

#include "tolvanesynclib.h"

#include <QFile>
#include <QLoggingCategory>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QStringList>
#include <QTextStream>

#include <memory>

namespace TLN {

/// Messages of this category are also written to the permanent-deletion log.
TLN_SYNC_EXPORT const QLoggingCategory &lcPermanentLog();

/// The process-wide sink of every message logged through Qt: log files with rotation,
/// compression and expiry, the permanent-deletion log, the crash log and the log window.
class TLN_SYNC_EXPORT Logger : public QObject
{
    Q_OBJECT
public:
    enum LogType {
        Log = 0,
        DeleteLog = 1,
    };
    Q_ENUM(LogType)

    static Logger *instance();
    ~Logger() override;

    void doLog(QtMsgType type, const QMessageLogContext &context, const QString &message);

    /// One message as the process-wide message pattern formats it.
    static QString formatMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    void postGuiLog(const QString &title, const QString &message);
    void postGuiMessage(const QString &title, const QString &message);

    bool isLoggingToFile() const;
    /// Empty stops file logging; "-" writes to standard output.
    void setLogFile(const QString &name);
    QString logFile() const;

    void setLogDir(const QString &dir);
    QString logDir() const;

    void setLogExpire(int expire);
    void setLogFlush(bool flush);

    void setLogDebug(bool debug);
    bool logDebug() const { return _logDebug; }

    void setLogRules(const QSet<QString> &rules);
    void addLogRule(const QSet<QString> &rules);
    void removeLogRule(const QSet<QString> &rules);

    void setPermanentDeleteLogFile(const QString &name);

    void setupTemporaryFolderLogDir();
    void disableTemporaryFolderLogDir();
    bool isLoggingToTemporaryFolder() const { return _temporaryFolderLogDir; }

    /// Per-user folders: the runtime folder, else the cache folder (never a fixed name in a
    /// temporary folder that other users can write).
    static QString temporaryFolderLogDirPath();
    static QString crashLogPath();

    /// Messages handled before an automatic rotation.
    static constexpr qint64 MaxMessagesPerFile = 50000;
    /// Size above which the permanent-deletion log is rotated.
    static constexpr qint64 MaxDeleteLogSize = 10240;

Q_SIGNALS:
    void logWindowLog(const QString &message);
    void guiLog(const QString &title, const QString &message);
    void guiMessage(const QString &title, const QString &message);

public Q_SLOTS:
    void enterNextLogFile(const QString &baseFileName, TLN::Logger::LogType type);

private:
    explicit Logger(QObject *parent = nullptr);

    void closeNoLock();
    void dumpCrashLog();
    void enterNextLogFileNoLock(const QString &baseFileName, LogType type);
    void rotateSingleFileNoLock();
    void setLogFileNoLock(const QString &name);
    void setPermanentDeleteLogFileNoLock(const QString &name);
    std::unique_ptr<QTextStream> openLogDevice(QFile &file, std::unique_ptr<QTextStream> stream, const QString &name);

    QFile _logFile;
    bool _doFileFlush = false;
    int _linesCounter = 0;
    int _logExpire = 0;
    bool _logDebug = false;
    std::unique_ptr<QTextStream> _logstream; ///< present while the main log (or standard output) takes lines
    mutable QRecursiveMutex _mutex;
    QString _logDirectory;
    bool _temporaryFolderLogDir = false;
    QSet<QString> _logRules;
    QStringList _crashLog;
    int _crashLogIndex = 0;
    QFile _permanentDeleteLogFile;
    std::unique_ptr<QTextStream> _permanentDeleteLogStream;
};

} // namespace TLN
