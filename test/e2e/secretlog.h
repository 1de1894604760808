#pragma once

// Turns on every debug message and keeps them all, so that a test can show that no phrase, PIN,
// token or private key reached the log.

#include <QLoggingCategory>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace TLN::Test {

namespace Detail {
// Workers (listing readers, checksums, uploads) log too, so the kept lines are shared between
// threads.
inline QMutex &secretLogMutex()
{
    static QMutex mutex;
    return mutex;
}

inline QStringList &secretLogLines()
{
    static QStringList lines;
    return lines;
}
} // namespace Detail

/// A copy of every line kept so far.
inline QStringList secretLog()
{
    QMutexLocker lock(&Detail::secretLogMutex());
    return Detail::secretLogLines();
}

inline void clearSecretLog()
{
    QMutexLocker lock(&Detail::secretLogMutex());
    Detail::secretLogLines().clear();
}

inline void keepLogLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString line = QString::fromLatin1(context.category ? context.category : "") + QLatin1Char(' ') + message;
    {
        QMutexLocker lock(&Detail::secretLogMutex());
        Detail::secretLogLines() << line;
    }
    if (type != QtDebugMsg && type != QtInfoMsg) // the rest would drown the test's own output
        std::fprintf(stderr, "%s: %s\n", context.category ? context.category : "", qPrintable(message));
}

constexpr char EveryLogLine[] = "*.debug=true\nqt.*.debug=false";

/// Call before the application object exists (a static initializer): the environment's rules,
/// which the test runner sets, would win over rules set later.
inline bool enableEveryLogLine()
{
    qputenv("QT_LOGGING_RULES", EveryLogLine);
    return true;
}

inline void keepEveryLogLine()
{
    QLoggingCategory::setFilterRules(QString::fromLatin1(EveryLogLine));
    qInstallMessageHandler(keepLogLine);
}

inline bool keptDebugLine(const QString &text)
{
    return !secretLog().filter(text).isEmpty();
}

inline int keptLines(const QString &text)
{
    return int(secretLog().filter(text).size());
}

/// The first kept line holding any of `secrets` (each at least 6 characters); empty when none.
inline QString lineWithSecret(const QStringList &secrets)
{
    const QStringList lines = secretLog();
    for (const QString &line : lines) {
        for (const QString &secret : secrets) {
            if (secret.size() >= 6 && line.contains(secret))
                return line;
        }
    }
    return {};
}

/// The Base64 lines of a PEM text, which are what a leaked key would show.
inline QStringList pemBodyLines(const QByteArray &pem)
{
    QStringList lines;
    for (const QByteArray &line : pem.split('\n')) {
        if (!line.startsWith("-----") && line.size() > 20)
            lines << QString::fromLatin1(line);
    }
    return lines;
}

} // namespace TLN::Test
