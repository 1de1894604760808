#pragma once

#include "singleinstance/qtlocalpeer.h"

#include <QApplication>
#include <QList>

class QWidget;

namespace SharedTools {

/// An application that knows whether another instance of it runs for this user, and can hand
/// that instance a text message. The process ids of all instances are kept in a small list file
/// in the user's instance folder, read and written only under the file's write lock.
class QtSingleApplication : public QApplication
{
    Q_OBJECT
public:
    /// The list's size in bytes: process ids of 8 bytes, ended by a 0.
    static constexpr int InstancesSize = 1024;
    static constexpr int MaxInstances = InstancesSize / int(sizeof(qint64)) - 1;

    QtSingleApplication(const QString &appId, int &argc, char **argv);
    ~QtSingleApplication() override;

    /// Whether the instance `pid` (-1: the first one found at start-up) runs.
    bool isRunning(qint64 pid = -1);

    void setActivationWindow(QWidget *window) { _activationWindow = window; }
    QWidget *activationWindow() const { return _activationWindow; }
    QString applicationId() const { return _appId; }
    void setBlock(bool value) { _block = value; }
    /// Whether this process is in the list of instances (it runs unlisted when the list is full).
    bool isRegistered() const { return _registered; }
    /// Why this start cannot tell whether another instance runs; empty when it can.
    QString instanceCheckError() const { return _instanceCheckError; }

    /// The peer id of process `pid`: the application id, "-" and the id in decimal.
    static QString peerId(const QString &appId, qint64 pid);
    /// Whether process `pid` of `appId` holds its peer's lock, that is, still runs.
    static bool isPeerRunning(const QString &appId, qint64 pid);
    /// The path of the list of instances of `appId` in the user's instance folder.
    static QString instancesFilePath(const QString &appId);
    /// The ids of the list at `path` up to its ending 0; empty when there is none.
    static QList<qint64> readInstances(const QString &path);

    /// Sends `message` as `sendMessage` does and tells a refusal from no answer at all.
    QtLocalPeer::Answer deliverMessage(const QString &message, int timeout = 5000, qint64 pid = -1);
    /// Sends `message` to the first instance and waits up to `replyTimeout` for the outcome it
    /// answers once it has carried the message out (see QtLocalPeer::holdForReply).
    QtLocalPeer::Answer sendMessageAwaitingReply(const QString &message, int timeout, int replyTimeout, QString *reply);

Q_SIGNALS:
    void messageReceived(const QString &message, QObject *socket);

public Q_SLOTS:
    /// True when the message was delivered to instance `pid` (-1: the first one) and acknowledged.
    bool sendMessage(const QString &message, int timeout = 5000, qint64 pid = -1)
    {
        return deliverMessage(message, timeout, pid) == QtLocalPeer::Answer::Accepted;
    }
    void activateWindow();

protected:
    /// Whether this instance takes `message` from another start; the default takes every one.
    virtual bool acceptsMessage(const QString &message) const;

private:
    bool registerInstance();
    void unregisterInstance();

    qint64 _firstPeer = -1;
    QtLocalPeer *_pidPeer = nullptr;
    QString _appId;
    QWidget *_activationWindow = nullptr;
    bool _block = false;
    bool _listUsable = false;
    bool _registered = false;
    QString _instanceCheckError;
};

} // namespace SharedTools
