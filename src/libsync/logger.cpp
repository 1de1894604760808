/*
 * Takes the messages Qt logs, formats each one and passes it to the main log, a ring of recent
 * lines, the deletion log and any connected log window. The handler installed by the constructor
 * leads to doLog(), which holds _mutex while it writes and rotates; methods ending in NoLock, and
 * dumpCrashLog(), expect their caller to hold that mutex. Rotation closes the current file, opens
 * the next numbered one in the log directory and then compresses the finished one; without a
 * directory the main log is renamed, compressed and started again under its own name.
 */
#include "logger.h"

#include "utility.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TLN {

Q_LOGGING_CATEGORY(lcPermanentLog, "corvath.log.permanent")

namespace {

constexpr QFileDevice::Permissions privateFilePermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

constexpr auto MessagePattern = "%{time yyyy-MM-dd hh:mm:ss:zzz} [ %{type} %{category} %{file}:%{line} "
                                "]%{if-debug}\t[ %{function} ]%{endif}:\t%{message}";
constexpr int CrashLogSize = 20;
constexpr int LinesBeforeFlush = 10;
constexpr qint64 CompressionChunk = 1024 * 1024;
const QString DebugRule = QStringLiteral("corvath.*.debug=true");
const QString MainLogBaseName = QStringLiteral("corvath.log");
const QString DeleteLogBaseName = QStringLiteral("permanent_delete.log");

// One counter for the whole process; it decides when the main log is rotated.
qint64 messageCounter = 0;

void qtMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Logger::instance()->doLog(type, context, message);
}

QString perUserFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return base;
}

/// Compresses `path` to `path`.gz and removes the original; on any failure the partial
/// archive is removed and the original stays. It runs under the logger's lock and uses no Qt
/// logging.
void compressLog(const QByteArray &path)
{
    const QByteArray gzPath = path + ".gz";
    const int source = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        ::unlink(gzPath.constData());
        return;
    }
    const int descriptor = ::open(gzPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    gzFile gz = descriptor < 0 ? nullptr : gzdopen(descriptor, "wb");
    if (!gz) {
        // gzdopen() takes over the descriptor only when it succeeds, so after its failure the
        // descriptor must be closed here.
        if (descriptor >= 0)
            ::close(descriptor);
        ::close(source);
        ::unlink(gzPath.constData());
        return;
    }
    QByteArray data(CompressionChunk, Qt::Uninitialized);
    bool ok = true;
    while (ok) {
        const ssize_t got = ::read(source, data.data(), size_t(data.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = gzwrite(gz, data.constData(), unsigned(got)) == int(got);
    }
    // gzclose() stands first so that it runs even after a failed write; it writes the last
    // compressed data and closes the descriptor, so its result counts towards success.
    ok = gzclose(gz) == Z_OK && ok;
    ::close(source);
    if (ok)
        ::unlink(path.constData());
    else
        ::unlink(gzPath.constData());
}

const char *typeName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "";
}

/// "yyyy-MM-dd hh:mm:ss:zzz" of now in local time. Every line starts with it: the date and time
/// are worked out once a second per thread, the milliseconds each time.
QLatin1StringView timeStamp()
{
    struct Clock
    {
        qint64 second = -1;
        char text[32] = {};
        qsizetype length = 0;
    };
    thread_local Clock clock;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != clock.second) {
        tm local {};
        const time_t seconds = now.tv_sec;
        localtime_r(&seconds, &local);
        // Four bytes are held back for the ":" and three digits added below; the formatted part
        // takes 19 characters, so the whole stamp has 23.
        clock.length = qsizetype(strftime(clock.text, sizeof clock.text - 4, "%Y-%m-%d %H:%M:%S", &local));
        clock.second = now.tv_sec;
    }
    // 47,000,000 ns gives 47 ms, written as ":047": 47 / 100 is 0, 47 / 10 % 10 is 4 and 47 % 10
    // is 7.
    const int millis = int(now.tv_nsec / 1000000);
    char *fraction = clock.text + clock.length;
    fraction[0] = ':';
    fraction[1] = char('0' + millis / 100);
    fraction[2] = char('0' + millis / 10 % 10);
    fraction[3] = char('0' + millis % 10);
    // The view points into this thread's buffer and holds until the thread's next call, so it must
    // be copied at once, as appendTimeStamp() does.
    return QLatin1StringView(clock.text, clock.length + 4);
}

void appendTimeStamp(QString &line)
{
    line.append(timeStamp());
}

} // namespace

Logger *Logger::instance()
{
    static Logger logger;
    return &logger;
}

Logger::Logger(QObject *parent)
    : QObject(parent)
{
    qSetMessagePattern(QString::fromLatin1(MessagePattern));
    for (int i = 0; i < CrashLogSize; ++i)
        _crashLog.append(QString());
    // Installed last: a message logged by this thread while the constructor still runs would enter
    // instance() again before its static object is ready.
    qInstallMessageHandler(qtMessageHandler);
}

Logger::~Logger()
{
    QMutexLocker locker(&_mutex);
    if (_logstream)
        _logstream->flush();
    qInstallMessageHandler(nullptr);
    _logstream.reset();
    _logFile.close();
    _permanentDeleteLogStream.reset();
    _permanentDeleteLogFile.close();
}

// Builds by hand what MessagePattern yields for types other than debug, so a change to either must
// be made in both.
QString Logger::formatMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The function names of debug lines are cleaned up as only Qt knows how; a pattern set
    // from outside wins over ours.
    static const bool ownPattern = !qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN");
    if (type == QtDebugMsg || !ownPattern)
        return qFormatLogMessage(type, context, message);

    const char *category = context.category ? context.category : "";
    const char *file = context.file ? context.file : "unknown";
    QString line;
    // 48 covers the fixed text: 23 characters of time stamp, at most 8 of type name and 10 of
    // separators, which leaves 7 for the line number.
    line.reserve(48 + qsizetype(qstrlen(category)) + qsizetype(qstrlen(file)) + message.size());
    appendTimeStamp(line);
    line.append(QLatin1StringView(" [ "));
    line.append(QLatin1StringView(typeName(type)));
    line.append(QLatin1Char(' '));
    line.append(QLatin1StringView(category));
    line.append(QLatin1Char(' '));
    line.append(QLatin1StringView(file));
    line.append(QLatin1Char(':'));
    line.append(QString::number(context.line));
    line.append(QLatin1StringView(" ]:\t"));
    line.append(message);
    return line;
}

void Logger::postGuiLog(const QString &title, const QString &message)
{
    Q_EMIT guiLog(title, message);
}

void Logger::postGuiMessage(const QString &title, const QString &message)
{
    Q_EMIT guiMessage(title, message);
}

void Logger::doLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Formatting happens before the lock is taken, so threads do not hold each other up here;
    // lines of two threads can therefore reach the file slightly out of time order.
    const QString line = formatMessage(type, context, message);
    {
        QMutexLocker locker(&_mutex);

        // Messages are counted even when no file is open. With the limit at 50000, message 50001
        // triggers the rotation and goes to the new file.
        if (messageCounter >= MaxMessagesPerFile) {
            // Reset before rotating, so that a message logged by this thread during the rotation,
            // which the recursive mutex lets in, does not start another.
            messageCounter = 0;
            if (_logstream)
                _logstream->flush();
            if (!_logDirectory.isEmpty()) {
                closeNoLock();
                enterNextLogFileNoLock(MainLogBaseName, Log);
            } else {
                // A single log file keeps going: closing it for good would end file logging
                // silently for the rest of a long-running session.
                rotateSingleFileNoLock();
            }
        }
        ++messageCounter;

        _crashLogIndex = (_crashLogIndex + 1) % CrashLogSize;
        _crashLog[_crashLogIndex] = line;

        if (_logstream) {
            *_logstream << line << '\n';
            ++_linesCounter;
            // Info and debug lines may wait in the stream until the tenth since the last flush;
            // warnings and worse are flushed at once, together with the lines before them.
            if (_doFileFlush || _linesCounter >= LinesBeforeFlush || type == QtWarningMsg || type == QtCriticalMsg
                || type == QtFatalMsg) {
                _logstream->flush();
                _linesCounter = 0;
            }
        }

        if (_permanentDeleteLogStream && context.category
            && qstrcmp(context.category, lcPermanentLog().categoryName()) == 0) {
            *_permanentDeleteLogStream << line << '\n';
            // The flush moves the line from the stream into the file, so that size() below counts
            // it; the line that passes the limit stays in the old file.
            _permanentDeleteLogStream->flush();
            if (_permanentDeleteLogFile.size() > MaxDeleteLogSize)
                enterNextLogFileNoLock(DeleteLogBaseName, DeleteLog);
        }

        if (type == QtFatalMsg) {
            dumpCrashLog();
            closeNoLock();
            Utility::crash();
        }
    }
    // Only a log window listens; without one nothing is emitted.
    static const QMetaMethod windowSignal = QMetaMethod::fromSignal(&Logger::logWindowLog);
    if (isSignalConnected(windowSignal))
        Q_EMIT logWindowLog(line);
}

bool Logger::isLoggingToFile() const
{
    QMutexLocker locker(&_mutex);
    return _logstream != nullptr;
}

void Logger::setLogFile(const QString &name)
{
    QMutexLocker locker(&_mutex);
    setLogFileNoLock(name);
}

// Empty while lines go to standard output; after closeNoLock() it still names the closed file.
QString Logger::logFile() const
{
    QMutexLocker locker(&_mutex);
    return _logFile.fileName();
}

// Opens nothing: the directory takes effect at the next rotation, and a file already open stays in
// use until then.
void Logger::setLogDir(const QString &dir)
{
    _logDirectory = dir;
}

QString Logger::logDir() const
{
    return _logDirectory;
}

// In hours; zero or less turns expiry off.
void Logger::setLogExpire(int expire)
{
    _logExpire = expire;
}

void Logger::setLogFlush(bool flush)
{
    _doFileFlush = flush;
}

void Logger::setLogDebug(bool debug)
{
    const QSet<QString> rules { DebugRule };
    if (debug)
        addLogRule(rules);
    else
        removeLogRule(rules);
    _logDebug = debug;
}

void Logger::setLogRules(const QSet<QString> &rules)
{
    _logRules = rules;
    QString tmp;
    for (const auto &rule : rules)
        tmp += rule + QLatin1Char('\n');
    qDebug() << tmp;
    // setFilterRules() replaces the rules set through it before, so the string must hold the whole
    // set; addLogRule() and removeLogRule() therefore work out the full set first.
    QLoggingCategory::setFilterRules(tmp);
}

void Logger::addLogRule(const QSet<QString> &rules)
{
    setLogRules(_logRules + rules);
}

void Logger::removeLogRule(const QSet<QString> &rules)
{
    setLogRules(_logRules - rules);
}

void Logger::setPermanentDeleteLogFile(const QString &name)
{
    QMutexLocker locker(&_mutex);
    setPermanentDeleteLogFileNoLock(name);
}

void Logger::enterNextLogFile(const QString &baseFileName, LogType type)
{
    QMutexLocker locker(&_mutex);
    enterNextLogFileNoLock(baseFileName, type);
}

QString Logger::temporaryFolderLogDirPath()
{
    return QDir(perUserFolder()).filePath(QStringLiteral("Tolvane-logdir"));
}

QString Logger::crashLogPath()
{
    return QDir(perUserFolder()).filePath(QStringLiteral("Tolvane-crash.log"));
}

// Only records the folder; the next rotation opens the first file in it. When the folder cannot be
// made, the directory and the flag keep their values.
void Logger::setupTemporaryFolderLogDir()
{
    const QString dir = temporaryFolderLogDirPath();
    if (!QDir().mkpath(dir))
        return;
    // The folder holds full logs; keep it private whoever created the parent.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setLogDir(dir);
    _temporaryFolderLogDir = true;
}

void Logger::disableTemporaryFolderLogDir()
{
    if (!_temporaryFolderLogDir)
        return;
    {
        QMutexLocker locker(&_mutex);
        enterNextLogFileNoLock(MainLogBaseName, Log);
    }
    setLogDir(QString());
    _temporaryFolderLogDir = false;
}

// The name stays in _logFile, where enterNextLogFileNoLock() finds the file to compress. The flush
// must come before close(), since the stream is destroyed only afterwards.
void Logger::closeNoLock()
{
    dumpCrashLog();
    if (_logstream) {
        _logstream->flush();
        _logFile.close();
        _logstream.reset();
    }
}

void Logger::dumpCrashLog()
{
    QFile logFile(crashLogPath());
    if (!logFile.open(QIODevice::WriteOnly | QIODevice::Truncate, privateFilePermissions))
        return;
    QTextStream out(&logFile);
    // The slot after the newest line holds the oldest, so the dump runs in order: with index 5 it
    // writes slots 6 to 19, then 0 to 5. Unused slots come out as blank lines.
    for (int i = 1; i <= CrashLogSize; ++i)
        out << _crashLog[(_crashLogIndex + i) % CrashLogSize] << '\n';
}

std::unique_ptr<QTextStream> Logger::openLogDevice(
    QFile &file, std::unique_ptr<QTextStream> stream, const QString &name)
{
    if (stream) {
        stream.reset();
        file.close();
    }
    // A QFile takes a new name only while closed, hence the close above. Clearing the name makes
    // logFile() empty when file logging stops or goes to standard output.
    file.setFileName(QString());
    if (name.isEmpty())
        return {};

    bool opened = false;
    if (name == QLatin1String("-")) {
        opened = file.open(stdout, QIODevice::WriteOnly, QFileDevice::DontCloseHandle);
    } else {
        file.setFileName(name);
        // File names and server addresses are the user's own business.
        opened = file.open(QIODevice::WriteOnly | QIODevice::Truncate, privateFilePermissions);
    }
    if (!opened) {
        file.setFileName(QString());
        postGuiMessage(tr("Error"),
            tr("<nobr>File \"%1\"<br/>cannot be opened for writing.<br/><br/>"
               "The log output <b>cannot</b> be saved!</nobr>")
                .arg(name));
        return {};
    }
    return std::make_unique<QTextStream>(&file);
}

void Logger::setLogFileNoLock(const QString &name)
{
    if (_logstream)
        _logstream->flush();
    // Moving the stream out leaves the member null during the call, so a message logged meanwhile
    // by this thread skips the main log but still enters the ring.
    _logstream = openLogDevice(_logFile, std::move(_logstream), name);
}

void Logger::setPermanentDeleteLogFileNoLock(const QString &name)
{
    _permanentDeleteLogStream = openLogDevice(_permanentDeleteLogFile, std::move(_permanentDeleteLogStream), name);
}

void Logger::rotateSingleFileNoLock()
{
    dumpCrashLog();
    const QString name = _logFile.fileName();
    if (!_logstream || name.isEmpty())
        return; // standard output, or no file at all: nothing to rotate
    _logstream->flush();
    _logstream.reset();
    _logFile.close();
    // Keep one previous generation beside the file, so a single log cannot grow without end.
    const QString previous = name + QStringLiteral(".1");
    // QFile::rename() does not replace an existing file, and the earlier generation may be packed
    // or, if its compression failed, plain, so both names are cleared.
    QFile::remove(previous);
    QFile::remove(previous + QStringLiteral(".gz"));
    if (QFile::rename(name, previous))
        compressLog(QFile::encodeName(previous));
    setLogFileNoLock(name);
}

void Logger::enterNextLogFileNoLock(const QString &baseFileName, LogType type)
{
    if (_logDirectory.isEmpty())
        return;

    QDir dir(_logDirectory);
    if (!dir.exists() && dir.mkpath(QStringLiteral(".")))
        QFile::setPermissions(_logDirectory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const QDateTime now = QDateTime::currentDateTime();
    QString newLogName
        = QLocale::c().toString(now, QStringLiteral("yyyyMMdd_HHmm")) + QStringLiteral("_%1").arg(baseFileName);

    // Expiry of old files of this kind.
    const QStringList files = dir.entryList(
        { QStringLiteral("*pellion.log.*"), QStringLiteral("*%1.*").arg(baseFileName) }, QDir::Files, QDir::Name);
    if (_logExpire > 0) {
        // Widening before the multiplication avoids int overflow; 24 hours gives 86400 seconds.
        const QDateTime threshold = now.addSecs(-qint64(_logExpire) * 60 * 60);
        for (const auto &s : files) {
            if (QFileInfo(dir.filePath(s)).lastModified() < threshold)
                dir.remove(s);
        }
    }

    // Next free sequence number of this minute, counting compressed files too.
    const QRegularExpression rx(
        QRegularExpression::anchoredPattern(QRegularExpression::escape(newLogName) + QStringLiteral("\\.(\\d+).*")));
    // Starting at -1 makes the first file of a minute number 0; with names ending in
    // "corvath.log.0.gz" and "corvath.log.1" present, the next is 2.
    int maxNumber = -1;
    const QStringList sameMinute = dir.entryList({ QStringLiteral("%1.*").arg(newLogName) }, QDir::Files);
    for (const auto &s : sameMinute) {
        const auto match = rx.match(s);
        if (match.hasMatch())
            maxNumber = qMax(maxNumber, match.captured(1).toInt());
    }
    newLogName.append(QLatin1Char('.') + QString::number(maxNumber + 1));

    QString previousLog;
    switch (type) {
    case Log:
        previousLog = _logFile.fileName();
        setLogFileNoLock(dir.filePath(newLogName));
        break;
    case DeleteLog:
        previousLog = _permanentDeleteLogFile.fileName();
        setPermanentDeleteLogFileNoLock(dir.filePath(newLogName));
        break;
    }

    // The first rotation of a process finishes the last file of the previous run.
    if (previousLog.isEmpty() && !files.isEmpty() && !files.last().endsWith(QLatin1String(".gz")))
        previousLog = dir.absoluteFilePath(files.last());

    // `files` was listed before the new file was made, so the new file cannot be picked here; the
    // last entry may just have expired, hence the check. Compression comes after the old file is
    // closed, and other threads that log wait meanwhile.
    if (!previousLog.isEmpty() && QFileInfo::exists(previousLog))
        compressLog(QFile::encodeName(previousLog));
}

} // namespace TLN
