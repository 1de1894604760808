/*
 * Carries single text messages between processes of one user over a local socket, with a lock file
 * deciding who listens. isClient() either takes the lock and starts the server or reports that the
 * lock is not to be had, so both client-side sending calls go through it first. A message travels
 * as a length-prefixed frame from deliver() to readMessage(), which answers ack or nak and then
 * emits the signal. Two dynamic properties on the socket hold the state of a connection: one marks
 * its message as dealt with, the other keeps it open for a later reply frame.
 */
#include "singleinstance/qtlocalpeer.h"

#include "platform/localsocket.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtDebug>
#include <QtEndian>
#include <QThread>
#include <QTimer>
#include <QVariant>

namespace SharedTools {

namespace {

constexpr char ackText[] = "ack";
constexpr char nakText[] = "nak";
constexpr qsizetype ackSize = 3;
constexpr qsizetype lengthSize = 4;
// Set on a connection once its message is handled: later bytes mean nothing.
constexpr char handledProperty[] = "tlnMessageHandled";
// Set by a receiver that answers the message's outcome later on the same connection.
constexpr char replyPendingProperty[] = "tlnReplyPending";

QByteArray frameOf(const QByteArray &utf8)
{
    QByteArray frame(lengthSize, Qt::Uninitialized);
    // The prefix counts the UTF-8 bytes, not the characters: "é" is sent as 00 00 00 02 C3 A9.
    qToBigEndian<quint32>(quint32(utf8.size()), frame.data());
    return frame + utf8;
}

} // namespace

QtLocalPeer::QtLocalPeer(QObject *parent, const QString &appId)
    : QObject(parent)
    , _id(appId.isEmpty() ? QCoreApplication::applicationFilePath() : appId)
    , _socketName(sessionId(_id))
    , _socketPath(TLN::Platform::instanceFilePath(_socketName))
{
    if (_socketPath.isEmpty()) {
        qWarning("QtLocalPeer: no private instance folder for the socket %s", qPrintable(_socketName));
        return;
    }
    _lockFile.setFileName(_socketPath + QStringLiteral("-lockfile"));
    if (!_lockFile.open(QIODevice::ReadWrite))
        qWarning("QtLocalPeer: cannot open the lock file %s", qPrintable(_lockFile.fileName()));
}

QtLocalPeer::~QtLocalPeer() = default;

QString QtLocalPeer::sessionId(const QString &id)
{
    const QByteArray utf8 = id.toUtf8();
    const quint16 crc = qChecksum(QByteArrayView(utf8), Qt::ChecksumIso3309);
    // Two instances of one user would sync the same folders; the user id keeps the set per user.
    return QStringLiteral("qtsingleapplication-%1-%2")
        .arg(QString::number(crc, 16), QString::number(TLN::Platform::currentUserId(), 16));
}

bool QtLocalPeer::isClient()
{
    // A peer that already owns the name returns here, so repeated calls do not create a second
    // server.
    if (_lockFile.isLocked())
        return false;
    if (!_lockFile.lock(QtLockedFile::WriteLock, false))
        return true;

    // This must come after the lock is taken: only then does a socket file left at the path belong
    // to no living owner. Left in place, it would make listen() fail.
    if (!QLocalServer::removeServer(_socketPath))
        qWarning("QtSingleCoreApplication: could not cleanup socket");
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_socketPath))
        qWarning("QtSingleCoreApplication: listen on local socket failed, %s", qPrintable(_server->errorString()));
    connect(_server, &QLocalServer::newConnection, this, &QtLocalPeer::receiveConnection);
    return false;
}

QtLocalPeer::Answer QtLocalPeer::deliver(QLocalSocket &socket, const QString &message, int timeout)
{
    bool connected = false;
    // The owner takes the lock a little before it listens, so a first attempt can find no socket
    // yet. Each attempt gets half the time: a timeout of 5000 allows 2500 ms, a pause of 250 ms
    // and another 2500 ms.
    for (int attempt = 0; attempt < 2; ++attempt) {
        socket.connectToServer(_socketPath);
        connected = socket.waitForConnected(timeout / 2);
        if (connected || attempt == 1)
            break;
        QThread::msleep(250);
    }
    if (!connected)
        return Answer::NoAnswer;

    socket.write(frameOf(message.toUtf8()));
    socket.flush();
    bool written = true;
    while (written && socket.bytesToWrite() > 0)
        written = socket.waitForBytesWritten(timeout);

    QDeadlineTimer deadline(timeout);
    // The three bytes may arrive in pieces; one deadline covers all the waits together.
    while (written && socket.bytesAvailable() < ackSize && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
    }
    // Reads no more than the answer, because a reply frame may already follow it in the buffer and
    // sendMessageAwaitingReply() still needs it.
    const QByteArray answer = written ? socket.read(ackSize) : QByteArray();
    if (answer == QByteArray(ackText))
        return Answer::Accepted;
    return answer == QByteArray(nakText) ? Answer::Refused : Answer::NoAnswer;
}

QtLocalPeer::Answer QtLocalPeer::deliverMessage(const QString &message, int timeout, bool block)
{
    // False means that this process has just taken the name itself, so there is nobody to send to.
    if (!isClient())
        return Answer::NoAnswer;
    QLocalSocket socket;
    const Answer answer = deliver(socket, message, timeout);
    // Waits without a time limit until the owner ends the connection, which it does once it has
    // handled the message or sent its held reply.
    if (block && answer != Answer::NoAnswer)
        socket.waitForDisconnected(-1);
    return answer;
}

QtLocalPeer::Answer QtLocalPeer::sendMessageAwaitingReply(
    const QString &message, int timeout, int replyTimeout, QString *reply)
{
    reply->clear();
    if (!isClient())
        return Answer::NoAnswer;
    QLocalSocket socket;
    const Answer answer = deliver(socket, message, timeout);
    if (answer != Answer::Accepted)
        return answer;

    QDeadlineTimer deadline(replyTimeout);
    auto frameArrived = [&socket] {
        if (socket.bytesAvailable() < lengthSize)
            return false;
        const qint32 length = qFromBigEndian<qint32>(socket.peek(lengthSize).constData());
        // Also true for a length out of range, which ends the wait at once; such a frame leaves
        // the reply empty. A length of 5 counts as arrived at 9 buffered bytes.
        return length < 0 || length > MaxMessageSize || socket.bytesAvailable() >= lengthSize + length;
    };
    while (!frameArrived() && socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired())
        socket.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
    // Asked once more after the loop, since the owner closes right after its reply and the whole
    // frame may be buffered although the connection is gone.
    if (!frameArrived())
        return answer;
    const qint32 length = qFromBigEndian<qint32>(socket.read(lengthSize).constData());
    if (length >= 0 && length <= MaxMessageSize)
        *reply = QString::fromUtf8(socket.read(length));
    return answer;
}

void QtLocalPeer::holdForReply(QObject *socket)
{
    if (socket)
        socket->setProperty(replyPendingProperty, true);
}

bool QtLocalPeer::sendReply(QObject *socket, const QString &reply)
{
    auto local = qobject_cast<QLocalSocket *>(socket);
    if (!local || local->state() != QLocalSocket::ConnectedState)
        return false;
    local->setProperty(replyPendingProperty, false);
    local->write(frameOf(reply.toUtf8()));
    local->flush();
    if (local->bytesToWrite() > 0)
        local->waitForBytesWritten(1000);
    local->disconnectFromServer();
    return true;
}

void QtLocalPeer::receiveConnection()
{
    QLocalSocket *socket = _server->nextPendingConnection();
    if (!socket)
        return;
    // A socket in our private folder should only ever see our own user; a peer of another user
    // (root can connect anywhere) is refused before a byte of it is read.
    if (!TLN::Platform::isSameUserPeer(socket->socketDescriptor())) {
        dropConnection(socket, "peer of another user");
        return;
    }
    // Room for exactly one largest frame, 4 + 1048576 bytes. With less, the length test in
    // readMessage() could never pass for such a message; with no limit, a sender could fill the
    // memory.
    socket->setReadBufferSize(lengthSize + MaxMessageSize);
    // As a child of the socket the timer dies with it, so its handler cannot run with a deleted
    // socket.
    auto timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, socket] {
        if (!socket->property(handledProperty).toBool())
            dropConnection(socket, "message not received in time");
    });
    timer->start(ReceiveTimeoutMs);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Bytes that came in before readyRead was connected raise no further signal, so they are
    // looked at here.
    readMessage(socket);
}

void QtLocalPeer::readMessage(QLocalSocket *socket)
{
    if (socket->property(handledProperty).toBool() || socket->bytesAvailable() < lengthSize)
        return;
    // Peeking leaves the prefix in the buffer, so an incomplete message is judged afresh at the
    // next readyRead. A length of 10 needs 14 buffered bytes.
    QByteArray lengthBytes = socket->peek(lengthSize);
    const qint32 length = qFromBigEndian<qint32>(lengthBytes.constData());
    if (length < 0 || length > MaxMessageSize) {
        dropConnection(socket, "announced message length out of range");
        return;
    }
    if (socket->bytesAvailable() < lengthSize + length)
        return;
    socket->read(lengthSize);
    const QByteArray data = socket->read(length);
    if (data.size() != length) {
        qWarning("QtLocalPeer: Message reception failed %s", qPrintable(socket->errorString()));
        dropConnection(socket, "read failed");
        return;
    }
    // Set before the filter, the writes and the signal run, so that a readyRead during any of them
    // returns early. It also keeps the receive timer from dropping a connection that is held for a
    // reply.
    socket->setProperty(handledProperty, true);
    const QString message = QString::fromUtf8(data);
    const bool accepted = !_filter || _filter(message);
    // The answer goes out before the signal: the sender's timeout then does not have to cover the
    // receiver's work, and a reply frame comes after the ack in the stream.
    socket->write(accepted ? ackText : nakText, ackSize);
    socket->flush();
    if (socket->bytesToWrite() > 0)
        socket->waitForBytesWritten(1000);
    if (accepted)
        Q_EMIT messageReceived(message, socket);
    // The sender may wait for the connection to end; a message handled in full ends it now.
    if (!socket->property(replyPendingProperty).toBool())
        socket->disconnectFromServer();
}

void QtLocalPeer::dropConnection(QLocalSocket *socket, const char *reason)
{
    qWarning("QtLocalPeer: dropping a connection: %s", reason);
    // socket->disconnect(this) does not cut the timer's own connection; this mark is what makes a
    // later timeout do nothing.
    socket->setProperty(handledProperty, true);
    socket->disconnect(this);
    socket->abort();
    // Deferred, because this can run inside a signal handler of the same socket.
    socket->deleteLater();
}

} // namespace SharedTools
