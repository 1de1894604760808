#include "socketapi/socketapi.h"

#include "accountstate.h"
#include "folder.h"
#include "folderman.h"
#include "sharemanager.h"
#include "socketapi/getorcreatepubliclinkshare.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>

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

void SocketApi::command_COPY_SECUREFILEDROP_LINK(const QString &localPath)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(localPath) : nullptr;
    if (!folder || !folder->accountState() || !folder->accountState()->account())
        return;
    const QString cleanLocalPath = QDir::cleanPath(localPath);
    const QString serverPath = folder->remotePathTrailingSlash() + folderRelativePath(*folder, cleanLocalPath);
    auto job = new GetOrCreatePublicLinkShare(folder->accountState()->account(), serverPath, this);
    connect(job, &GetOrCreatePublicLinkShare::done, this, [](const QString &link) {
        QGuiApplication::clipboard()->setText(link);
    });
    connect(job, &GetOrCreatePublicLinkShare::error, this,
        [this, cleanLocalPath] { Q_EMIT shareCommandReceived(cleanLocalPath); });
    job->run();
}

} // namespace TLN
