#pragma once

// Keeps every message of every logging category, for tests of the log lines a class promises.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace TLN::Test {

inline QStringList &capturedMessages()
{
    static QStringList messages;
    return messages;
}

inline QtMessageHandler &previousMessageHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    capturedMessages().append(message);
    if (previousMessageHandler())
        previousMessageHandler()(type, context, message);
}

/// Starts keeping messages; they still reach the handler that was installed before.
inline void startCapturingMessages()
{
    previousMessageHandler() = qInstallMessageHandler(captureMessage);
}

inline int countMessages(const QString &text)
{
    return int(capturedMessages().filter(text).size());
}

} // namespace TLN::Test
