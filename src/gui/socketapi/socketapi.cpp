#include "socketapi/socketapi.h"

namespace TLN {

SocketApi::SocketApi(QObject *parent)
    : QObject(parent)
{ }

void SocketApi::slotRegisterPath(const QString &alias)
{
    Q_UNUSED(alias);
}

void SocketApi::slotUnregisterPath(const QString &alias)
{
    Q_UNUSED(alias);
}

void SocketApi::slotUpdateFolderView(Folder *folder)
{
    Q_UNUSED(folder);
}

void SocketApi::broadcastStatusPushMessage(const QString &systemPath, SyncFileStatus fileStatus)
{
    Q_UNUSED(systemPath);
    Q_UNUSED(fileStatus);
}

} // namespace TLN
