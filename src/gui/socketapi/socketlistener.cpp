/*
 * Writes messages to one client as UTF-8 lines and remembers, in a small bit filter, which
 * directories that client asked about. Bits are set and never cleared, so the filter only grows
 * over a connection's life.
 */
#include "socketapi/socketlistener.h"

#include <QHash>
#include <QIODevice>
#include <QLocalSocket>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSocketApi)

namespace TLN {

SocketListener::SocketListener(QIODevice *socket)
    : socket(socket)
{
}

void SocketListener::sendMessage(const QString &message, bool doWait) const
{
    // The QPointer turns null once the device is destroyed, even while this listener lives on.
    if (!socket) {
        qCWarning(lcSocketApi) << "Not sending message to dead socket:" << message;
        return;
    }
    qCDebug(lcSocketApi) << "Sending SocketAPI message -->" << message << "to" << socket;
    QString line = message;
    if (!line.endsWith(QLatin1Char('\n')))
        line.append(QLatin1Char('\n'));
    const QByteArray bytes = line.toUtf8();
    const qint64 written = socket->write(bytes);
    if (doWait)
        socket->waitForBytesWritten(1000);
    // Compares bytes, not characters; a failed write returns -1 and lands here too.
    if (written != bytes.size())
        qCWarning(lcSocketApi) << "Could not send all data on socket for " << line;
}

void SocketListener::markDirectory(uint hash)
{
    // A hash of 0x00050003 sets bits 3 and 5.
    _directoryFilter.set(hash & 1023);
    _directoryFilter.set((hash >> 16) & 1023);
}

bool SocketListener::mayWatchDirectory(uint hash) const
{
    return _directoryFilter.test(hash & 1023) && _directoryFilter.test((hash >> 16) & 1023);
}

QString SocketListener::directoryOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // "/a/b" gives "/a"; a path without a slash comes back whole.
    return slash < 0 ? path : path.left(slash);
}

uint SocketListener::directoryHash(const QString &directory)
{
    return uint(qHash(directory, 0) & 0xffffffffu);
}

} // namespace TLN
