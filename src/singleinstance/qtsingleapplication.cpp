/*
 * Keeps a shared list of the running instances' process ids and gives each process a message peer
 * named after its id. At start-up the constructor locks the list, drops the ids whose peers no
 * longer hold their lock, remembers the first live one, adds its own id and starts its own peer;
 * the destructor takes the id out again. Messages go to the remembered first instance or to a
 * given id through a short-lived peer, and incoming ones pass acceptsMessage() before they are
 * signalled.
 */
#include "singleinstance/qtsingleapplication.h"

#include "platform/localsocket.h"
#include "singleinstance/qtlocalpeer.h"
#include "singleinstance/qtlockedfile.h"

#include <QtDebug>
#include <QWidget>

#include <cstring>

namespace SharedTools {

namespace {

QList<qint64> parseInstances(const QByteArray &bytes)
{
    QList<qint64> ids;
    // The division drops an incomplete id at the end: 20 bytes give 2 ids.
    const qsizetype count = qMin<qsizetype>(bytes.size(), QtSingleApplication::InstancesSize) / sizeof(qint64);
    for (qsizetype i = 0; i < count; ++i) {
        qint64 id = 0;
        std::memcpy(&id, bytes.constData() + i * sizeof(qint64), sizeof(qint64));
        if (id == 0)
            break;
        // Only what a process id can be; anything else is junk of a damaged file.
        if (id > 0)
            ids.append(id);
    }
    return ids;
}

/// Rewrites the whole list, never more than its fixed size.
bool writeInstances(QFile &file, const QList<qint64> &ids)
{
    // The zeros end the list and wipe the ids of a longer earlier one. At the limit of 127 ids,
    // 1016 bytes are filled and the last 8 stay zero as the end mark.
    QByteArray bytes(QtSingleApplication::InstancesSize, '\0');
    const qsizetype count = qMin<qsizetype>(ids.size(), QtSingleApplication::MaxInstances);
    for (qsizetype i = 0; i < count; ++i)
        std::memcpy(bytes.data() + i * sizeof(qint64), &ids.at(i), sizeof(qint64));
    return file.seek(0) && file.write(bytes) == bytes.size() && file.flush();
}

} // namespace

QtSingleApplication::QtSingleApplication(const QString &appId, int &argc, char **argv)
    : QApplication(argc, argv)
    , _appId(appId)
{
    _listUsable = registerInstance();
}

QtSingleApplication::~QtSingleApplication()
{
    if (_listUsable)
        unregisterInstance();
}

QString QtSingleApplication::peerId(const QString &appId, qint64 pid)
{
    return appId + QLatin1Char('-') + QString::number(pid);
}

bool QtSingleApplication::isPeerRunning(const QString &appId, qint64 pid)
{
    // The probe is a peer of the same name. If it gets the lock, the process is gone, and the
    // probe gives the name back when it is destroyed on return.
    QtLocalPeer peer(nullptr, peerId(appId, pid));
    return peer.isClient();
}

QString QtSingleApplication::instancesFilePath(const QString &appId)
{
    const QString path = TLN::Platform::instanceFilePath(QtLocalPeer::sessionId(appId));
    return path.isEmpty() ? QString() : path + QStringLiteral("-instances");
}

QList<qint64> QtSingleApplication::readInstances(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseInstances(file.read(InstancesSize));
}

bool QtSingleApplication::registerInstance()
{
    const QString path = instancesFilePath(_appId);
    QtLockedFile instances(path);
    // The lock blocks, so instances starting together go through the list one after another and
    // the later one sees the earlier one's id.
    if (path.isEmpty() || !instances.open(QIODevice::ReadWrite) || !instances.lock(QtLockedFile::WriteLock, true)) {
        _instanceCheckError = path.isEmpty()
            ? QStringLiteral("no private folder of this user for the instance lock (the cache folder and the "
                             "temporary folder are not usable)")
            : QStringLiteral("the instance list %1 cannot be used: %2").arg(path, instances.errorString());
        qWarning("Failed to initialize the instances list: %s", qPrintable(_instanceCheckError));
        return false;
    }

    const qint64 ownPid = applicationPid();
    QList<qint64> alive;
    for (const qint64 pid : parseInstances(instances.read(InstancesSize))) {
        // Our own peer does not exist yet, so an entry with our id was left by an ended process
        // whose number the system has used again.
        if (pid == ownPid || !isPeerRunning(_appId, pid))
            continue;
        // New ids are appended, so the first live entry is the one that has been listed longest.
        if (_firstPeer == -1)
            _firstPeer = pid;
        alive.append(pid);
    }
    if (alive.size() < MaxInstances) {
        alive.append(ownPid);
        _registered = true;
    } else {
        qWarning("The instances list is full (%d running instances); this instance runs unlisted", int(alive.size()));
    }
    if (!writeInstances(instances, alive))
        qWarning("Failed to write the instances list: %s", qPrintable(instances.errorString()));

    _pidPeer = new QtLocalPeer(this, peerId(_appId, ownPid));
    _pidPeer->setMessageFilter([this](const QString &message) { return acceptsMessage(message); });
    connect(_pidPeer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
    // Called for its effect, taking the peer's lock and listening. It has to happen before the
    // list is unlocked: another start would otherwise find our id without a lock behind it and
    // strike it out as dead.
    _pidPeer->isClient();
    instances.unlock();
    return true;
}

void QtSingleApplication::unregisterInstance()
{
    QtLockedFile instances(instancesFilePath(_appId));
    if (!instances.open(QIODevice::ReadWrite) || !instances.lock(QtLockedFile::WriteLock, true))
        return;
    const qint64 ownPid = applicationPid();
    QList<qint64> alive;
    for (const qint64 pid : parseInstances(instances.read(InstancesSize))) {
        // Entries of instances that ended without removing themselves are cleared here too.
        if (pid != ownPid && isPeerRunning(_appId, pid))
            alive.append(pid);
    }
    writeInstances(instances, alive);
    instances.unlock();
}

bool QtSingleApplication::isRunning(qint64 pid)
{
    // _firstPeer is set at start-up and stays even after that instance has ended, so its lock is
    // probed again on each call.
    if (pid == -1)
        pid = _firstPeer;
    if (pid == -1)
        return false;
    return isPeerRunning(_appId, pid);
}

bool QtSingleApplication::acceptsMessage(const QString &message) const
{
    Q_UNUSED(message);
    return true;
}

QtLocalPeer::Answer QtSingleApplication::deliverMessage(const QString &message, int timeout, qint64 pid)
{
    if (pid == -1)
        pid = _firstPeer;
    if (pid == -1)
        return QtLocalPeer::Answer::NoAnswer;
    // If the instance has ended meanwhile, this peer takes the free name itself, the result is
    // NoAnswer, and the name is released on return.
    QtLocalPeer peer(nullptr, peerId(_appId, pid));
    return peer.deliverMessage(message, timeout, _block);
}

QtLocalPeer::Answer QtSingleApplication::sendMessageAwaitingReply(
    const QString &message, int timeout, int replyTimeout, QString *reply)
{
    // Cleared before the early return, so the caller does not read an old text when there is no
    // other instance.
    reply->clear();
    if (_firstPeer == -1)
        return QtLocalPeer::Answer::NoAnswer;
    QtLocalPeer peer(nullptr, peerId(_appId, _firstPeer));
    return peer.sendMessageAwaitingReply(message, timeout, replyTimeout, reply);
}

void QtSingleApplication::activateWindow()
{
    if (!_activationWindow)
        return;
    // Clears just the minimized bit, so a window that was maximized before comes back maximized.
    _activationWindow->setWindowState(_activationWindow->windowState() & ~Qt::WindowMinimized);
    _activationWindow->raise();
    _activationWindow->activateWindow();
}

} // namespace SharedTools
