#pragma once

#include <QJsonObject>
#include <QObject>
#include <QSharedPointer>

namespace TLN {

class SocketListener;

/// One "ASYNC_" request of the socket API: an id, the asking connection and its arguments.
class SocketApiJob : public QObject
{
    Q_OBJECT
public:
    SocketApiJob(const QString &jobId, const QSharedPointer<SocketListener> &listener, const QJsonObject &arguments);

    [[nodiscard]] QString jobId() const { return _jobId; }
    [[nodiscard]] const QJsonObject &arguments() const { return _arguments; }

    /// Answers "REJECT|<id>|<text>".
    void reject(const QString &response);

private:
    QString _jobId;
    QSharedPointer<SocketListener> _listener;
    QJsonObject _arguments;
};

/// One "V2/" request: answered once with "<COMMAND>_RESULT:" and a JSON object holding the id and
/// the result.
class SocketApiJobV2 : public QObject
{
    Q_OBJECT
public:
    SocketApiJobV2(const QSharedPointer<SocketListener> &listener, const QByteArray &command, const QJsonObject &request);

    [[nodiscard]] QJsonObject arguments() const { return _arguments; }
    [[nodiscard]] QString jobId() const { return _jobId; }
    [[nodiscard]] QByteArray command() const { return _command; }

    void success(const QJsonObject &result) const;
    void failure(const QString &error) const;

Q_SIGNALS:
    void finished() const;

private:
    void doFinish(const QJsonObject &result) const;

    QSharedPointer<SocketListener> _listener;
    QByteArray _command;
    QString _jobId;
    QJsonObject _arguments;
};

} // namespace TLN
