#pragma once

#include "singleinstance/qtlockedfile.h"

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace SharedTools {

/// One process's local-socket end of the single-instance set. The process that holds the write
/// lock of the peer's lock file owns the socket name and listens on it; others connect to it and
/// send one text message each, acknowledged with "ack", or answered with "nak" when the owner
/// refuses it. An owner that takes a message it can only finish later (an account set-up) may
/// hold the connection and answer once more with the outcome (`holdForReply`, `sendReply`);
/// otherwise it closes the connection once the message is handled.
///
/// The receiving side is asynchronous: a client that connects and says nothing, or announces a
/// message it never sends, is dropped after a bounded time without holding up anyone else.
class QtLocalPeer : public QObject
{
    Q_OBJECT
public:
    /// The largest message a peer accepts; command lines are far below it.
    static constexpr qint32 MaxMessageSize = 1024 * 1024;
    /// How long one message may take to arrive in full.
    static constexpr int ReceiveTimeoutMs = 5000;

    explicit QtLocalPeer(QObject *parent = nullptr, const QString &appId = QString());
    ~QtLocalPeer() override;

    /// True when another live process owns the socket name; otherwise this peer takes the name
    /// and listens on it.
    bool isClient();
    /// What became of a message sent to the owner of the socket name.
    enum class Answer { Accepted, Refused, NoAnswer };
    /// True when the message was delivered and acknowledged.
    bool sendMessage(const QString &message, int timeout, bool block)
    {
        return deliverMessage(message, timeout, block) == Answer::Accepted;
    }
    /// Sends `message` as `sendMessage` does and tells a refusal from no answer at all.
    Answer deliverMessage(const QString &message, int timeout, bool block);
    /// Sends `message` as `deliverMessage` does and, once it is accepted, waits up to `replyTimeout`
    /// for the owner's outcome; `reply` is left empty when the owner closed the connection
    /// without one or the time ran out.
    Answer sendMessageAwaitingReply(const QString &message, int timeout, int replyTimeout, QString *reply);

    /// Called by a receiver of messageReceived, with the signal's socket, while the signal is
    /// delivered: the connection stays open until `sendReply` (or the sender goes away).
    static void holdForReply(QObject *socket);
    /// Sends `reply` on a connection held by `holdForReply` and closes it; false when the sender
    /// is gone.
    static bool sendReply(QObject *socket, const QString &reply);

    /// Decides, on the owner's side, whether a received message is taken; refused ones are
    /// answered "nak" and never reach messageReceived.
    using MessageFilter = std::function<bool(const QString &)>;
    void setMessageFilter(MessageFilter filter) { _filter = std::move(filter); }

    QString applicationId() const { return _id; }
    /// The full path of the peer's socket in the user's instance folder.
    QString socketPath() const { return _socketPath; }

    /// "qtsingleapplication-", the CRC-16 of `id`, "-" and the user id, in lower-case hex.
    static QString sessionId(const QString &id);

Q_SIGNALS:
    void messageReceived(const QString &message, QObject *socket);

protected Q_SLOTS:
    void receiveConnection();

private:
    /// Connects, sends the frame of `message` and reads the owner's "ack" or "nak".
    Answer deliver(QLocalSocket &socket, const QString &message, int timeout);
    void readMessage(QLocalSocket *socket);
    void dropConnection(QLocalSocket *socket, const char *reason);

    QString _id;
    QString _socketName;
    QString _socketPath;
    QLocalServer *_server = nullptr;
    QtLockedFile _lockFile;
    MessageFilter _filter;
};

} // namespace SharedTools
