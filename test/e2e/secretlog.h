#pragma once

// Turns on every debug message and keeps them all, so that a test can show that no phrase, PIN,
// token or private key reached the log.

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace TLN::Test {

inline QStringList &secretLog()
{
    static QStringList lines;
    return lines;
}

inline void keepLogLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    secretLog() << QString::fromLatin1(context.category ? context.category : "") + QLatin1Char(' ') + message;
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
    for (const QString &line : std::as_const(secretLog())) {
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
