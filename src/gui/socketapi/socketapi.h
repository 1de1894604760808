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

    /// The file manager's "copy secure file drop link" command: the link of the item's link
    /// share of the command's name (made when there is none) goes to the clipboard; when the
    /// server refuses, the item's share dialog opens instead.
    void command_COPY_SECUREFILEDROP_LINK(const QString &localPath);

Q_SIGNALS:
    void shareCommandReceived(const QString &localPath);
    void fileActivityCommandReceived(const QString &localPath);
};

} // namespace TLN
