#pragma once

// Keeps every message of every logging category, for tests of the log lines a class promises.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace TLN::Test {

inline QStringList &capturedMessages()
{
    static QStringList messages;
    return messages;
}

/// Worker threads log too: the list is changed and read under this lock.
inline std::mutex &capturedMessagesMutex()
{
    static std::mutex mutex;
    return mutex;
}

inline QtMessageHandler &previousMessageHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        std::lock_guard lock(capturedMessagesMutex());
        capturedMessages().append(message);
    }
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
    std::lock_guard lock(capturedMessagesMutex());
    return int(capturedMessages().filter(text).size());
}

} // namespace TLN::Test
