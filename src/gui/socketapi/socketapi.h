#pragma once

#include <QObject>

namespace TLN {

/// The file managers' socket interface. A placeholder that listens nowhere; the shell
/// integration fills it in later.
class SocketApi : public QObject
{
    Q_OBJECT
public:
    explicit SocketApi(QObject *parent = nullptr);

Q_SIGNALS:
    void shareCommandReceived(const QString &localPath);
    void fileActivityCommandReceived(const QString &localPath);
};

} // namespace TLN
