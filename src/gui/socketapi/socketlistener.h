#pragma once

#include <QPointer>
#include <QString>

#include <bitset>

class QIODevice;

namespace TLN {

/// One file-manager connection of the socket API: the device it talks through and the
/// directories it has asked about, which decide the status pushes it hears.
class SocketListener
{
public:
    explicit SocketListener(QIODevice *socket);

    /// Sends one line; a line feed is added when missing. With `doWait` the call blocks up to a
    /// second until the bytes are written.
    void sendMessage(const QString &message, bool doWait = false) const;
    void sendError(const QString &message, bool doWait = false) const { sendMessage(QStringLiteral("ERROR:") + message, doWait); }

    /// A compact filter of directories: two bits of the directory's hash. Marked directories
    /// always pass; an unmarked one passes only by a coincidence of bits.
    void markDirectory(uint hash);
    [[nodiscard]] bool mayWatchDirectory(uint hash) const;

    /// The directory part of a "/"-separated path: all before its last "/".
    static QString directoryOf(const QString &path);
    static uint directoryHash(const QString &directory);

    QPointer<QIODevice> socket;

private:
    std::bitset<1024> _directoryFilter;
};

} // namespace TLN
