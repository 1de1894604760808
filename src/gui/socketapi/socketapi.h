#pragma once

#include "common/syncfilestatus.h"

#include <QObject>

namespace TLN {

class Folder;

/// The file managers' socket interface. A placeholder that listens nowhere; the shell
/// integration fills it in later.
class SocketApi : public QObject
{
    Q_OBJECT
public:
    explicit SocketApi(QObject *parent = nullptr);

public Q_SLOTS:
    void slotRegisterPath(const QString &alias);
    void slotUnregisterPath(const QString &alias);
    void slotUpdateFolderView(TLN::Folder *folder);
    void broadcastStatusPushMessage(const QString &systemPath, TLN::SyncFileStatus fileStatus);

Q_SIGNALS:
    void shareCommandReceived(const QString &localPath);
    void fileActivityCommandReceived(const QString &localPath);
};

} // namespace TLN
