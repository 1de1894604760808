#pragma once

#include "common/syncfilestatus.h"
#include "accountfwd.h"
#include "common/syncjournalfilerecord.h"
#include "socketapi/socketapijob.h"
#include "socketapi/socketlistener.h"
#include "syncfileitem.h"

#include <QLocalServer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>

class QIODevice;
class QMessageBox;

namespace TLN {

class Folder;

/// The local server through which file managers of this user draw overlay icons and build
/// context menus: one line per request, answers and pushes on the same connection.
///
/// Command handlers are invokable methods named "command_" + the command, found by their
/// signature text, so a client that sends an unknown command hears which one is missing.
class SocketApi : public QObject
{
    Q_OBJECT
public:
    explicit SocketApi(QObject *parent = nullptr);
    ~SocketApi() override;

    /// The full name the server listens on (a socket in the user's private runtime folder).
    static QString serverName();
    [[nodiscard]] bool isListening() const { return _localServer.isListening(); }

    /// A line longer than this closes its connection: a client cannot make us buffer without end.
    static constexpr qint64 maxLineLength = 4 * 1024 * 1024;

    /// The resolution of a local path into its sync folder and the item's paths.
    struct FileData
    {
        static FileData get(const QString &localFile);
        [[nodiscard]] SyncJournalFileRecord journalRecord() const;
        [[nodiscard]] FileData parentFolder() const;

        Folder *folder = nullptr;
        QString localPath;
        QString folderRelativePath;
        QString serverRelativePath;
    };

    /// "verb[:status][:native absolute path]".
    static QString buildMessage(const QString &verb, const QString &path, const QString &status = {});

    /// The file manager's "copy secure file drop link" command: the link of the item's link
    /// share of the command's name (made when there is none) goes to the clipboard; when the
    /// server refuses, the item's share dialog opens instead.
    void command_COPY_SECUREFILEDROP_LINK(const QString &localPath);

Q_SIGNALS:
    void shareCommandReceived(const QString &localPath);
    void fileActivityCommandReceived(const QString &localPath);

public Q_SLOTS:
    void slotUpdateFolderView(TLN::Folder *folder);
    void slotUnregisterPath(const QString &alias);
    void slotRegisterPath(const QString &alias);
    void broadcastStatusPushMessage(const QString &systemPath, TLN::SyncFileStatus fileStatus);

private Q_SLOTS:
    void slotNewConnection();
    void onLostConnection();
    void slotSocketDestroyed(QObject *object);
    void slotReadSocket();
    void copyUrlToClipboard(const QString &link);
    void emailPrivateLink(const QString &link);
    void openPrivateLink(const QString &link);

private:
    void readLines(QIODevice *socket);
    void broadcastMessage(const QString &message, bool doWait = false);
    /// False when the folder of `data` is missing or its account is not connected.
    static bool isConnectedFolder(const FileData &data);
    void fetchPrivateLinkUrlHelper(const QString &localFile, void (SocketApi::*target)(const QString &));
    void setFileLock(const QString &localFile, SyncFileItem::LockStatus lockState);
    void setPinState(const QString &arguments, bool availableLocally);
    void sendLockInfo(const FileData &data, const SyncJournalFileRecord &record, bool isDir, SocketListener *listener);
    void sendSharingEntries(const FileData &data, bool itemNotEncrypted, bool encryptedRoot, SocketListener *listener);
    void sendConflictEntries(const FileData &data, const SyncJournalFileRecord &record, bool isDir, SocketListener *listener);
    void sendAvailabilityEntries(Folder *folder, const QStringList &paths, SocketListener *listener);
    /// Moves an item to a place the user chose, inside the sync folders of the account only.
    static void moveItem(const QString &source, const QString &target, const AccountPtr &account);
    /// Opens a local path with the desktop's handler, but only one inside a sync folder.
    void openLocalPath(const QString &localFile);

    // Plain commands: (argument, listener).
    Q_INVOKABLE void command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_VERSION(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_SHARE_MENU_TITLE(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_ACTIVITY(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_ENCRYPT(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_RESOLVE_CONFLICT(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_DELETE_ITEM(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_MOVE_ITEM(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_SHARE(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_LEAVESHARE(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_COPY_SECUREFILEDROP_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_MAKE_AVAILABLE_LOCALLY(const QString &filesArg, SocketListener *listener);
    Q_INVOKABLE void command_MAKE_ONLINE_ONLY(const QString &filesArg, SocketListener *listener);
    Q_INVOKABLE void command_LOCK_FILE(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_UNLOCK_FILE(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_COPYASPATH(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_OPENNEWWINDOW(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_OPEN(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_GET_STRINGS(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_EDIT(const QString &localFile, SocketListener *listener);

    // V2 commands: (job).
    Q_INVOKABLE void command_V2_LIST_ACCOUNTS(const QSharedPointer<SocketApiJobV2> &job) const;
    Q_INVOKABLE void command_V2_UPLOAD_FILES_FROM(const QSharedPointer<SocketApiJobV2> &job);

    QLocalServer _localServer;
    QMap<QIODevice *, QSharedPointer<SocketListener>> _listeners;
    QSet<QString> _registeredAliases;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::SocketListener *)
