/*
 * Serves the file manager's plug-in over a local socket with a protocol of text lines. A new
 * connection gets a listener and the paths of the sync folders. readLines then turns each line
 * into the name of a command_ method, finds it in the meta object and invokes it, and the answers
 * go out through the listener or a job. FileData::get maps a local path to its sync folder, its
 * relative path and its server path, and the file commands build on it. _listeners holds the open
 * connections, which also receive status changes unasked.
 */
#include "socketapi/socketapi.h"

#include "accessmanager.h"
#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "asserts.h"
#include "capabilities.h"
#include "common/filesystembase.h"
#include "common/utility.h"
#include "common/vfs.h"
#include "conflictdialog.h"
#include "conflictsolver.h"
#include "encryptfolderjob.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "platform/filerename.h"
#include "platform/localsocket.h"
#include "sharemanager.h"
#include "socketapi/getorcreatepubliclinkshare.h"
#include "socketapi/socketuploadjob.h"
#include "syncfilestatustracker.h"
#include "theme.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMetaMethod>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QThread>
#include <QUrlQuery>

#include <array>
#include <cstring>

Q_LOGGING_CATEGORY(lcSocketApi, "corvath.gui.socketapi", QtInfoMsg)

namespace TLN {

namespace {

const QLatin1String protocolVersion("1.1");
// Separates the paths in the argument of commands that take several files. A line break cannot
// serve here, as it ends the command.
const QChar recordSeparator(0x1e);

// Gives the part between an entry's name and its title: "MENU_ITEM:SHARE" becomes
// "MENU_ITEM:SHARE::Share options" when enabled and "MENU_ITEM:SHARE:d:Share options" when
// disabled.
QString enabledFlags(bool enabled)
{
    return enabled ? QStringLiteral("::") : QStringLiteral(":d:");
}

/// A message box that does not block the event loop: the socket keeps serving while it shows.
void showMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    // open() returns at once, so the box must outlive this function. It is created on the heap and
    // deletes itself when closed.
    auto *box = new QMessageBox(icon, title, text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("socketApiMessageBox"));
    box->open();
}

/// Commands that run after the batch of lines that held them. The deletion question waits in an
/// event loop of its own: run inside a read, the lines behind it would be answered from there,
/// out of order.
bool runsQueued(const QByteArray &command)
{
    return command.startsWith("ENCRYPT") || command == "DELETE_ITEM";
}

/// A text of the local path with native separators, made absolute as the client expects.
QString nativeAbsolute(const QString &path)
{
    return QDir::toNativeSeparators(QDir::current().absoluteFilePath(path));
}

} // namespace

SocketApi::SocketApi(QObject *parent)
    : QObject(parent)
{
    // Queued calls copy their arguments by type name. Without these registrations invoking a
    // command through the event queue would fail at run time.
    qRegisterMetaType<SocketListener *>("SocketListener*");
    qRegisterMetaType<QSharedPointer<SocketApiJob>>("QSharedPointer<SocketApiJob>");
    qRegisterMetaType<QSharedPointer<SocketApiJobV2>>("QSharedPointer<SocketApiJobV2>");

    const QString name = serverName();
    if (name.isEmpty()) {
        qCWarning(lcSocketApi) << "can't start server: no private runtime folder";
    } else {
        // A socket file left behind by a run that crashed would make listen() fail, so it is
        // removed first.
        QLocalServer::removeServer(name);
        // The socket file itself is owner-only as well as the folder around it.
        _localServer.setSocketOptions(QLocalServer::UserAccessOption);
        if (_localServer.listen(name))
            qCInfo(lcSocketApi) << "server started, listening at " << name;
        else
            qCWarning(lcSocketApi) << "can't start server" << name << _localServer.errorString();
    }

    connect(&_localServer, &QLocalServer::newConnection, this, &SocketApi::slotNewConnection);
    // From here on each change of a folder's sync state may be pushed to the connected clients.
    if (FolderMan::instance())
        connect(FolderMan::instance(), &FolderMan::folderSyncStateChange, this, &SocketApi::slotUpdateFolderView);
}

SocketApi::~SocketApi()
{
    qCDebug(lcSocketApi) << "dtor";
    _localServer.close();
    // The sockets die with the server, after this object's members: they must not call back.
    // That holds too for a closed connection whose listener is gone and whose deletion waits.
    for (auto it = _listeners.cbegin(); it != _listeners.cend(); ++it) {
        if (it.key())
            disconnect(it.key(), nullptr, this, nullptr);
    }
    for (QLocalSocket *socket : _localServer.findChildren<QLocalSocket *>())
        disconnect(socket, nullptr, this, nullptr);
    _listeners.clear();
}

// The client has to arrive at the same name to find the socket. Outside Windows, with USERNAME
// unset and USER set to "ann", the name ends in "-ann", just as it would with USERNAME set to
// "ann".
QString SocketApi::serverName()
{
    // One server per user: the user's name is part of it.
    const QString baseName = QStringLiteral("tolvane-") + qEnvironmentVariable("USERNAME");
#ifdef Q_OS_WIN
    return QStringLiteral("\\\\.\\pipe\\") + baseName;
#else
    // The socket lies in the user's private runtime folder; USERNAME is rarely set here.
    if (!qEnvironmentVariableIsSet("USERNAME"))
        return Platform::localSocketPath(baseName + qEnvironmentVariable("USER"));
    return Platform::localSocketPath(baseName);
#endif
}

// The verb "STATUS" with the status "OK" and the path "/home/u/Sync/a.txt" gives
// "STATUS:OK:/home/u/Sync/a.txt". An empty status or path is left out together with its colon.
QString SocketApi::buildMessage(const QString &verb, const QString &path, const QString &status)
{
    QString message = verb;
    if (!status.isEmpty())
        message += QLatin1Char(':') + status;
    if (!path.isEmpty())
        message += QLatin1Char(':') + nativeAbsolute(path);
    return message;
}

// Sets up a client: its user is checked, the signals are connected, the listener is stored, and
// the folders that can sync are announced.
void SocketApi::slotNewConnection()
{
    auto *socket = _localServer.nextPendingConnection();
    if (!socket)
        return;
    // The folder is private already; a peer of another user can only get here through a mistake
    // in its permissions, and must not learn or change anything.
    if (!Platform::isSameUserPeer(socket->socketDescriptor())) {
        qCWarning(lcSocketApi) << "Refusing a connection of another user";
        // None of the handlers below is connected yet, so nothing else would delete this socket.
        socket->abort();
        socket->deleteLater();
        return;
    }
    qCDebug(lcSocketApi) << "New connection" << socket;
    connect(socket, &QIODevice::readyRead, this, &SocketApi::slotReadSocket);
    connect(socket, &QLocalSocket::disconnected, this, &SocketApi::onLostConnection);
    // Covers a socket that is destroyed without having reported a disconnect, which would
    // otherwise leave a dangling key in _listeners.
    connect(socket, &QObject::destroyed, this, &SocketApi::slotSocketDestroyed);

    auto listener = QSharedPointer<SocketListener>::create(socket);
    _listeners.insert(socket, listener);
    for (Folder *folder : FolderMan::instance()->map()) {
        if (!folder->canSync())
            continue;
        // Folder paths end with "/", while the client is given the plain directory:
        // "/home/u/Sync/" is announced as "/home/u/Sync".
        const QString message = buildMessage(QStringLiteral("REGISTER_PATH"), folder->path().chopped(1));
        qCDebug(lcSocketApi) << "Trying to send SocketAPI Register Path Message -->" << message << "to" << socket;
        listener->sendMessage(message);
    }
    // A client may write before it has read the registrations; its lines are kept and answered
    // after them.
    if (socket->bytesAvailable() > 0) {
        // The call is queued, and the socket may be gone by the time it runs. The guarded pointer
        // is null in that case.
        QMetaObject::invokeMethod(this, [this, guard = QPointer<QIODevice>(socket)] {
            if (guard)
                readLines(guard);
        }, Qt::QueuedConnection);
    }
}

void SocketApi::onLostConnection()
{
    auto *socket = qobject_cast<QIODevice *>(sender());
    TLN_ASSERT(socket);
    if (!socket)
        return;
    qCInfo(lcSocketApi) << "Lost connection " << socket;
    // The socket is still emitting its signal here, so it cannot be deleted directly.
    socket->deleteLater();
    // readLines looks for this entry after each command and stops reading once it is gone.
    _listeners.remove(socket);
}

void SocketApi::slotSocketDestroyed(QObject *object)
{
    // By the time destroyed() is emitted only the QObject part is left, so qobject_cast would give
    // null. The pointer serves as a key here and is not dereferenced.
    _listeners.remove(static_cast<QIODevice *>(object));
}

void SocketApi::slotReadSocket()
{
    auto *socket = qobject_cast<QIODevice *>(sender());
    TLN_ASSERT(socket);
    if (socket)
        readLines(socket);
}

// Handles the complete lines that have arrived, each of the form "COMMAND:argument" or just
// "COMMAND". An unfinished line stays in the socket's buffer until more bytes come.
void SocketApi::readLines(QIODevice *socket)
{
    // This copy keeps the listener alive through the loop, even if a command causes it to be
    // dropped from _listeners.
    const QSharedPointer<SocketListener> listener = _listeners.value(socket);
    if (!listener)
        return;
    // Reports the error, throws the remaining input away and ends the connection.
    // disconnectFromServer() still lets the error message be written before it closes.
    const auto tooLong = [&] {
        qCWarning(lcSocketApi) << "Closing a connection that sent a line over" << maxLineLength << "bytes";
        listener->sendError(QStringLiteral("line too long"));
        socket->readAll();
        if (auto *localSocket = qobject_cast<QLocalSocket *>(socket))
            localSocket->disconnectFromServer();
        else
            socket->close();
    };

    while (socket->canReadLine()) {
        // The two extra bytes leave room for "\r\n" behind a line of full length. A longer line
        // comes back without its "\n", which is how it is recognised.
        const QByteArray raw = socket->readLine(maxLineLength + 2);
        if (!raw.endsWith('\n')) {
            tooLong();
            return;
        }
        // Accented letters can arrive as one character or as a letter with a combining mark.
        // Normalizing makes both spellings give the same path. trimmed() also takes off the "\r"
        // of a client that ends its lines with "\r\n".
        const QString line = QString::fromUtf8(raw.trimmed()).normalized(QString::NormalizationForm_C);
        qCDebug(lcSocketApi) << "Received SocketAPI message <--" << line << "from" << socket;
        // Only the first colon separates, so "OPEN:C:\x" is the command OPEN with the argument
        // "C:\x".
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        const QByteArray command = (colon < 0 ? line : line.left(colon)).toUtf8().toUpper();
        const QString argument = colon < 0 ? QString() : line.mid(colon + 1);

        const bool isAsync = command.startsWith("ASYNC_");
        const bool isV2 = command.startsWith("V2/");
        // The text must match the normalized form the meta object uses, without spaces, "const" or
        // "&". "V2/LIST_ACCOUNTS:{}" becomes
        // "command_V2_LIST_ACCOUNTS(QSharedPointer<SocketApiJobV2>)", while an ASYNC_ command
        // keeps its prefix in the method's name.
        QByteArray signature;
        if (isAsync)
            signature = "command_" + command + "(QSharedPointer<SocketApiJob>)";
        else if (isV2)
            signature = "command_V2_" + command.mid(3) + "(QSharedPointer<SocketApiJobV2>)";
        else
            signature = "command_" + command + "(QString,SocketListener*)";
        // The client's word chooses the method. The "command_" prefix and the fixed parameter
        // types limit the choice to methods written as commands, and a new command needs no entry
        // in a table, just a method the meta object knows.
        const int index = staticMetaObject.indexOfMethod(signature.constData());
        if (index == -1) {
            listener->sendError(QStringLiteral("Function %1 not found").arg(QString::fromUtf8(signature)));
            TLN_ASSERT(index != -1);
        }
        const QMetaMethod method = index == -1 ? QMetaMethod() : staticMetaObject.method(index);

        if (isAsync) {
            // The argument is a first part handed to the job as it is and a JSON object, joined by
            // "|". Neither of them may contain a "|", as that would give more than two parts.
            const QStringList parts = argument.split(QLatin1Char('|'));
            if (parts.size() != 2) {
                listener->sendError(QStringLiteral("argument count is wrong"));
                return;
            }
            // Text that is not a JSON object gives an empty object and no error here, unlike for
            // the V2 commands below.
            const QJsonObject arguments = QJsonDocument::fromJson(parts.at(1).toUtf8()).object();
            // The job is deleted through the event loop, so the last reference may be dropped
            // while one of the job's own methods is still running.
            const QSharedPointer<SocketApiJob> job(new SocketApiJob(parts.at(0), listener, arguments), &QObject::deleteLater);
            if (index == -1) {
                qCWarning(lcSocketApi) << "The command is not supported by this version of the client:" << command
                                       << "with argument:" << argument;
                job->reject(QStringLiteral("command not found"));
            } else {
                // The queued call holds its own reference to the job, which keeps it alive after
                // this loop has let go of it.
                method.invoke(this, Qt::QueuedConnection, Q_ARG(QSharedPointer<SocketApiJob>, job));
            }
        } else if (isV2) {
            // For a V2 command the whole argument is JSON, and a parse error is reported to the
            // client in words.
            QJsonParseError error {};
            const QJsonDocument json = QJsonDocument::fromJson(argument.toUtf8(), &error);
            if (error.error != QJsonParseError::NoError) {
                qCWarning(lcSocketApi) << "Invalid json" << argument << error.errorString();
                listener->sendError(error.errorString());
                return;
            }
            const auto job = QSharedPointer<SocketApiJobV2>::create(listener, command, json.object());
            if (index == -1) {
                qCWarning(lcSocketApi) << "The command is not supported by this version of the client:" << command
                                       << "with argument:" << argument;
                job->failure(QStringLiteral("command not found"));
            } else {
                method.invoke(this, Qt::QueuedConnection, Q_ARG(QSharedPointer<SocketApiJobV2>, job));
            }
        } else if (index != -1) {
            TLN_ASSERT(thread() == QThread::currentThread());
            // A direct call answers before the next line is read, so replies keep the order of the
            // requests.
            const auto type = runsQueued(command) ? Qt::QueuedConnection : Qt::DirectConnection;
            method.invoke(this, type, Q_ARG(QString, argument), Q_ARG(SocketListener *, listener.data()));
        }
        // The command may have ended the connection, and the socket must not be read any further
        // then.
        if (!_listeners.contains(socket))
            return;
    }
    // What is left has no line end. Without this check a client that never sends one could make
    // the buffer grow without limit.
    if (socket->bytesAvailable() > maxLineLength)
        tooLong();
}

void SocketApi::broadcastMessage(const QString &message, bool doWait)
{
    // Sending may find a connection closed and drop its listener at once: walk a copy.
    const auto listeners = _listeners;
    for (const auto &listener : listeners)
        listener->sendMessage(message, doWait);
}

// Announces a folder to the clients already connected. Those that connect later get it from
// slotNewConnection.
void SocketApi::slotRegisterPath(const QString &alias)
{
    // An alias is announced once, until slotUnregisterPath removes it again.
    if (_registeredAliases.contains(alias))
        return;
    if (Folder *folder = FolderMan::instance()->folder(alias)) {
        const QString message = buildMessage(QStringLiteral("REGISTER_PATH"), folder->path().chopped(1));
        const auto listeners = _listeners;
        for (const auto &listener : listeners) {
            qCInfo(lcSocketApi) << "Trying to send SocketAPI Register Path Message -->" << message << "to" << listener->socket;
            listener->sendMessage(message);
        }
    }
    _registeredAliases.insert(alias);
}

void SocketApi::slotUnregisterPath(const QString &alias)
{
    if (!_registeredAliases.contains(alias))
        return;
    // The path comes from the folder itself, so this must run while the folder manager still knows
    // the alias.
    if (Folder *folder = FolderMan::instance()->folder(alias))
        broadcastMessage(buildMessage(QStringLiteral("UNREGISTER_PATH"), folder->path().chopped(1)), true);
    _registeredAliases.remove(alias);
}

void SocketApi::slotUpdateFolderView(Folder *folder)
{
    if (_listeners.isEmpty() || !folder)
        return;
    // In these states the client is told the root's status and asked to refresh its view. The
    // others, such as a sync in progress, fall to the default branch and send nothing.
    switch (folder->syncResult().status()) {
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
    case SyncResult::Paused:
    case SyncResult::Problem:
    case SyncResult::Error:
    case SyncResult::SetupError: {
        const QString root = folder->path().chopped(1);
        // The empty relative path stands for the folder's root.
        broadcastStatusPushMessage(root, folder->syncEngine().syncFileStatusTracker().fileStatus(QString()));
        broadcastMessage(buildMessage(QStringLiteral("UPDATE_VIEW"), root));
        break;
    }
    default:
        qCDebug(lcSocketApi) << "Not sending UPDATE_VIEW for" << folder->alias() << "because status() is"
                             << folder->syncResult().status();
    }
}

// Sends an item's status to the clients that may be showing its directory. Status requests mark a
// directory under the hash of directoryOf(), so the hash has to be formed in the same way here.
void SocketApi::broadcastStatusPushMessage(const QString &systemPath, SyncFileStatus fileStatus)
{
    const QString message = buildMessage(QStringLiteral("STATUS"), systemPath, fileStatus.toSocketAPIString());
    const uint hash = SocketListener::directoryHash(SocketListener::directoryOf(systemPath));
    const auto listeners = _listeners;
    for (const auto &listener : listeners) {
        if (listener->mayWatchDirectory(hash))
            listener->sendMessage(message);
    }
}

// ---- Paths -----------------------------------------------------------------------------------

SocketApi::FileData SocketApi::FileData::get(const QString &localFile)
{
    // The result always has a local path. When no sync folder contains it, folder stays null and
    // the other paths stay empty, so callers test folder first.
    FileData data;
    // Cleaning comes before the lookup, so that "/home/u/Sync/../x" is judged as "/home/u/x" and
    // does not pass for an item of the folder.
    data.localPath = QDir::cleanPath(QDir::fromNativeSeparators(localFile));
    if (data.localPath.endsWith(QLatin1Char('/')) && data.localPath.size() > 1)
        data.localPath.chop(1);
    data.folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(data.localPath) : nullptr;
    if (!data.folder)
        return data;
    const QString root = data.folder->cleanPath();
    // With the root "/home/u/Sync", 12 characters long, "/home/u/Sync/a/b.txt" is cut at 13 and
    // gives "a/b.txt". A root that ends with "/" itself needs no extra character, and for the root
    // as the item the relative path stays empty.
    if (data.localPath.size() > root.size())
        data.folderRelativePath = data.localPath.mid(root.endsWith(QLatin1Char('/')) ? root.size() : root.size() + 1);
    // With the remote path "/B/" the item above becomes "/B/a/b.txt". The folder's root takes
    // remotePath() as it is.
    QString remote = data.folder->remotePathTrailingSlash() + data.folderRelativePath;
    if (data.folderRelativePath.isEmpty())
        remote = data.folder->remotePath();
    const QString suffix = QStringLiteral(".tolvane");
    // The suffix comes off the server path alone. folderRelativePath keeps it, and that is the
    // path used for the journal.
    if (remote.endsWith(suffix))
        remote.chop(suffix.size());
    data.serverRelativePath = remote;
    return data;
}

// A path outside the sync folders, a failed read and an item the journal does not know look alike
// to the caller: the record is not valid.
SyncJournalFileRecord SocketApi::FileData::journalRecord() const
{
    SyncJournalFileRecord record;
    if (!folder)
        return record;
    if (!folder->journalDb()->getFileRecord(folderRelativePath, &record)) {
        qCWarning(lcSocketApi) << "Failed to get journal record for path" << folderRelativePath;
        return {};
    }
    return record;
}

// For a folder's root the parent lies outside that folder, so the result may have no folder at
// all. Its journalRecord() is then simply not valid.
SocketApi::FileData SocketApi::FileData::parentFolder() const
{
    return get(QFileInfo(localPath).path());
}

bool SocketApi::isConnectedFolder(const FileData &data)
{
    return data.folder && data.folder->accountState() && data.folder->accountState()->isConnected();
}

// ---- Status ----------------------------------------------------------------------------------

void SocketApi::command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener)
{
    command_RETRIEVE_FILE_STATUS(argument, listener);
}

// Answers with an item's sync status, or with NOP for a path outside the sync folders.
void SocketApi::command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener)
{
    const FileData data = FileData::get(argument);
    QString word = QStringLiteral("NOP");
    if (data.folder) {
        // Remembers that this client looks at the directory, so that later status changes in it
        // are pushed to this client too.
        listener->markDirectory(SocketListener::directoryHash(SocketListener::directoryOf(data.localPath)));
        word = data.folder->syncEngine().syncFileStatusTracker().fileStatus(data.folderRelativePath).toSocketAPIString();
    }
    // The path goes back as the client wrote it, apart from the separators, and not in its cleaned
    // form.
    listener->sendMessage(QStringLiteral("STATUS:") + word + QLatin1Char(':') + QDir::toNativeSeparators(argument));
}

void SocketApi::command_VERSION(const QString &, SocketListener *listener)
{
    // The reply has the form "VERSION:<application version>:1.1", the last part being the version
    // of the protocol.
    listener->sendMessage(QStringLiteral("VERSION:") + Theme::instance()->version() + QLatin1Char(':') + protocolVersion);
}

void SocketApi::command_V2_LIST_ACCOUNTS(const QSharedPointer<SocketApiJobV2> &job) const
{
    QJsonArray accounts;
    for (const auto &state : AccountManager::instance()->accounts()) {
        accounts.append(QJsonObject { { QStringLiteral("name"), state->account()->displayName() },
            { QStringLiteral("id"), state->account()->id() } });
    }
    job->success({ { QStringLiteral("accounts"), accounts } });
}

void SocketApi::command_V2_UPLOAD_FILES_FROM(const QSharedPointer<SocketApiJobV2> &job)
{
    // The upload job answers the request itself and goes with it.
    auto *uploadJob = new SocketUploadJob(job);
    if (uploadJob->isReady())
        uploadJob->start();
}

// ---- Menu ------------------------------------------------------------------------------------

void SocketApi::command_SHARE_MENU_TITLE(const QString &, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("SHARE_MENU_TITLE:") + Theme::instance()->appNameGUI());
}

void SocketApi::command_GET_STRINGS(const QString &argument, SocketListener *listener)
{
    // Filled on the first call and kept, so the titles stay in the language that was set at that
    // moment.
    static const std::array<std::pair<QString, QString>, 6> strings { {
        { QStringLiteral("SHARE_MENU_TITLE"), tr("Share options") },
        { QStringLiteral("FILE_ACTIVITY_MENU_TITLE"), tr("Activity") },
        { QStringLiteral("CONTEXT_MENU_TITLE"), Theme::instance()->appNameGUI() },
        { QStringLiteral("COPY_PRIVATE_LINK_MENU_TITLE"), tr("Copy private link to clipboard") },
        { QStringLiteral("EMAIL_PRIVATE_LINK_MENU_TITLE"), tr("Send private link by email …") },
        { QStringLiteral("CONTEXT_MENU_ICON"), QStringLiteral("Corvath") },
    } };
    // The frame of BEGIN and END is sent even when the key asked for is unknown, so the client can
    // tell where the answer stops. An empty argument asks for the whole table.
    listener->sendMessage(QStringLiteral("GET_STRINGS:BEGIN"));
    for (const auto &[key, text] : strings) {
        if (argument.isEmpty() || argument == key)
            listener->sendMessage(QStringLiteral("STRING:%1:%2").arg(key, text));
    }
    listener->sendMessage(QStringLiteral("GET_STRINGS:END"));
}

namespace {

// Picks the editor the server offers for the file's type, and one for which the type is optional
// if there is no other. The result is null without a connected account, so after a non-null result
// the account state can be used.
DirectEditor *directEditorFor(const SocketApi::FileData &data, const SyncJournalFileRecord &record)
{
    if (!data.folder || !data.folder->accountState() || !data.folder->accountState()->isConnected())
        return nullptr;
    const Capabilities capabilities = data.folder->accountState()->account()->capabilities();
    QMimeDatabase database;
    // A placeholder has no content on disk to look into, so its type is taken from the name alone.
    const QMimeType type = record.isVirtualFile()
        ? database.mimeTypeForFile(data.localPath, QMimeDatabase::MatchExtension)
        : database.mimeTypeForFile(data.localPath);
    if (DirectEditor *editor = capabilities.getDirectEditorForMimetype(type))
        return editor;
    return capabilities.getDirectEditorForOptionalMimetype(type);
}

// Hidden entries do not count here. command_ENCRYPT looks again, with hidden and system entries
// included, before it acts.
bool isEmptyDirectory(const QString &path)
{
    return QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot);
}

// Gives one availability for two items, whatever their order. Two local states give the weaker
// claim AllHydrated, two online ones give AllDehydrated, and other unequal pairs give Mixed.
// Merging AlwaysLocal, AllHydrated and OnlineOnly one after the other thus ends in Mixed.
VfsItemAvailability mergeAvailability(VfsItemAvailability a, VfsItemAvailability b)
{
    using A = VfsItemAvailability;
    if (a == b)
        return a;
    const auto pair = [&](A x, A y) { return (a == x && b == y) || (a == y && b == x); };
    if (pair(A::AlwaysLocal, A::AllHydrated))
        return A::AllHydrated;
    if (pair(A::AllDehydrated, A::OnlineOnly))
        return A::AllDehydrated;
    return A::Mixed;
}

} // namespace

// Builds the context menu for the selected paths. A single item of a connected account gets its
// own entries; availability entries are sent for larger selections and without a connection as
// well.
void SocketApi::command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:BEGIN"), true);
    const QStringList files = argument.split(recordSeparator);

    Folder *common = nullptr;
    bool sameFolder = true;
    for (const QString &file : files) {
        Folder *folder = FolderMan::instance()->folderForPath(QDir::fromNativeSeparators(file));
        if (!common && folder) {
            common = folder;
        } else if (common && folder != common) {
            // Items of different sync folders share no menu, so the client then gets just the
            // BEGIN and END lines.
            sameFolder = false;
            break;
        }
    }
    if (common && sameFolder) {
        if (files.size() == 1 && common->accountState() && common->accountState()->isConnected()) {
            const FileData data = FileData::get(files.first());
            const SyncJournalFileRecord record = data.journalRecord();
            const bool onServer = record.isValid();
            // encryptedPath is true for an encrypted item and for one with a mangled name.
            // encryptedRoot needs encryption without a mangled name, the one encrypted case in
            // which sendSharingEntries can still enable its entries.
            const bool encryptedPath = record.isE2eEncrypted() || !record._e2eMangledName.isEmpty();
            const bool encryptedRoot = record.isE2eEncrypted() && record._e2eMangledName.isEmpty();
            const QString flags = enabledFlags(onServer && !encryptedPath);
            const bool isDir = FileSystem::isDir(data.localPath);

            sendLockInfo(data, record, isDir, listener);
            if (!isDir)
                listener->sendMessage(QStringLiteral("MENU_ITEM:ACTIVITY") + flags + tr("Activity"));
            // Both entries bear the same title and just one of them is sent: a file with a
            // matching editor opens for editing, anything else through its private link.
            if (directEditorFor(data, record))
                listener->sendMessage(QStringLiteral("MENU_ITEM:EDIT") + flags + tr("Open in browser"));
            else
                listener->sendMessage(QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK") + flags + tr("Open in browser"));

            const AccountPtr account = common->accountState()->account();
            // Encryption is offered for an empty, plain directory whose parent has no valid
            // journal record, as is the case directly below the account root. The entry is
            // disabled until the directory itself has been uploaded.
            if (account && account->capabilities().clientSideEncryptionAvailable() && isDir && !encryptedPath
                && isEmptyDirectory(data.localPath) && !data.parentFolder().journalRecord().isValid()) {
                listener->sendMessage(QStringLiteral("MENU_ITEM:ENCRYPT") + enabledFlags(onServer) + tr("Encrypt"));
            }
            if (!isDir && account && account->capabilities().filesLockAvailable()) {
                // A file that is locked and cannot be unlocked by this account gets neither entry.
                // sendLockInfo has already named the lock's owner in that case.
                if (account->fileLockStatus(common->journalDb(), data.folderRelativePath) == SyncFileItem::LockStatus::UnlockedItem)
                    listener->sendMessage(QStringLiteral("MENU_ITEM:LOCK_FILE::") + tr("Lock file"));
                else if (account->fileCanBeUnlocked(common->journalDb(), data.folderRelativePath))
                    listener->sendMessage(QStringLiteral("MENU_ITEM:UNLOCK_FILE::") + tr("Unlock file"));
            }
            sendSharingEntries(data, !encryptedPath, encryptedRoot, listener);
            sendConflictEntries(data, record, isDir, listener);
        }
        sendAvailabilityEntries(common, files, listener);
    }
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:END"));
}

// Tells who holds the lock and for how long. Both entries are disabled, since they only inform.
void SocketApi::sendLockInfo(const FileData &data, const SyncJournalFileRecord &record, bool isDir, SocketListener *listener)
{
    const AccountPtr account = data.folder->accountState()->account();
    if (isDir || !account->capabilities().filesLockAvailable()
        || account->fileLockStatus(data.folder->journalDb(), data.folderRelativePath) != SyncFileItem::LockStatus::LockedItem)
        return;
    listener->sendMessage(QStringLiteral("MENU_ITEM:LOCKED_FILE_OWNER:d:")
        + tr("Locked by %1").arg(record._lockInfo._lockOwnerDisplayName));
    // A lock set at 1000 for 1800 seconds has 900 seconds left at 1900, shown as 15 minutes. Less
    // than a minute shows as 0, and so does a lock that has run out.
    const qint64 remaining = record._lockInfo._lockTime + record._lockInfo._lockTimeout - QDateTime::currentSecsSinceEpoch();
    const int minutes = remaining > 0 ? int(remaining / 60) : 0;
    listener->sendMessage(QStringLiteral("MENU_ITEM:LOCKED_FILE_DATE:d:")
        + tr("Expires in %1 minutes", "remaining time before lock expires", minutes).arg(minutes));
}

void SocketApi::sendSharingEntries(const FileData &data, bool itemNotEncrypted, bool encryptedRoot, SocketListener *listener)
{
    const SyncJournalFileRecord record = data.journalRecord();
    const bool onServer = record.isValid();
    const AccountPtr account = data.folder->accountState()->account();
    // Inside an encrypted folder sharing stays disabled. The encrypted folder at the top can be
    // shared if the account supports secure file drop.
    const bool secureFileDrop = encryptedRoot && account->secureFileDropSupported();
    const QString flags = enabledFlags(onServer && (itemNotEncrypted || secureFileDrop));
    const Capabilities capabilities = account->capabilities();
    const Theme *theme = Theme::instance();
    // Without the server's share API, or with neither kind of sharing allowed, no sharing entry
    // appears at all. Link sharing needs both the theme and the server to allow it.
    if (!capabilities.shareAPI()
        || !(theme->userGroupSharing() || (theme->linkSharing() && capabilities.sharePublicLink())))
        return;
    // An item that is shared but not by this user was received from someone else, and that is the
    // kind of share one can leave.
    if (record._isShared && !record._sharedByMe)
        listener->sendMessage(QStringLiteral("MENU_ITEM:LEAVESHARE") + flags + tr("Leave this share"));
    // Null permissions mean that nothing is known about them, which is not taken as a refusal.
    if (onServer && !record._remotePerm.isNull() && !record._remotePerm.hasPermission(RemotePermissions::CanReshare)) {
        listener->sendMessage(QStringLiteral("MENU_ITEM:DISABLED:d:")
            + (record.isDirectory() ? tr("Resharing this folder is not allowed") : tr("Resharing this file is not allowed")));
    } else {
        listener->sendMessage(QStringLiteral("MENU_ITEM:SHARE") + flags + tr("Share options"));
    }
    if (itemNotEncrypted)
        listener->sendMessage(QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK") + flags + tr("Copy internal link"));
}

// Offers ways out for conflict copies and for items that cannot be uploaded where they are. An
// uploaded item that is no conflict copy gets nothing here.
void SocketApi::sendConflictEntries(const FileData &data, const SyncJournalFileRecord &record, bool isDir, SocketListener *listener)
{
    const bool isConflict = Utility::isConflictFile(data.folderRelativePath);
    const bool onServer = record.isValid();
    if (!isConflict && onServer)
        return;
    const SyncJournalFileRecord parent = data.parentFolder().journalRecord();
    // A parent without a journal record sets no limit. Otherwise files and directories each need
    // their own permission.
    const bool canAddToDir = !parent.isValid()
        || (!isDir && parent._remotePerm.hasPermission(RemotePermissions::CanAddFile))
        || (isDir && parent._remotePerm.hasPermission(RemotePermissions::CanAddSubDirectories));
    // An item that is not on the server can be changed freely. One that is there needs the
    // permissions to delete, rename and move, as resolving may involve each of them.
    const bool canChange = !onServer
        || (record._remotePerm.hasPermission(RemotePermissions::CanDelete)
            && record._remotePerm.hasPermission(RemotePermissions::CanRename)
            && record._remotePerm.hasPermission(RemotePermissions::CanMove));
    if (isConflict && canChange) {
        // If the directory takes new items, the conflict can be resolved in place. If not, the
        // copy has to be moved elsewhere or given up.
        if (canAddToDir) {
            listener->sendMessage(QStringLiteral("MENU_ITEM:RESOLVE_CONFLICT::") + tr("Resolve conflict …"));
        } else {
            listener->sendMessage(QStringLiteral("MENU_ITEM:MOVE_ITEM::")
                + (onServer ? tr("Move and rename …") : tr("Move, rename and upload …")));
            listener->sendMessage(QStringLiteral("MENU_ITEM:DELETE_ITEM::") + tr("Delete local changes"));
        }
    } else if (!isConflict && !onServer && !canAddToDir) {
        // The item is not uploaded and its directory accepts nothing new, so it stays local until
        // it is moved or deleted.
        listener->sendMessage(QStringLiteral("MENU_ITEM:MOVE_ITEM::") + tr("Move and upload …"));
        listener->sendMessage(QStringLiteral("MENU_ITEM:DELETE_ITEM::") + tr("Delete"));
    }
}

// Merges the availability of the selected items into one state and offers the pin actions that
// would change it. Folders without virtual files get no such entries.
void SocketApi::sendAvailabilityEntries(Folder *folder, const QStringList &paths, SocketListener *listener)
{
    if (!folder->virtualFilesEnabled() || !folder->vfs().socketApiPinStateActionsShown())
        return;
    std::optional<VfsItemAvailability> combined;
    for (const QString &path : paths) {
        const FileData data = FileData::get(path);
        if (data.folder != folder)
            continue;
        const auto availability = folder->vfs().availability(data.folderRelativePath, Vfs::AvailabilityRecursivity::NotRecursiveAvailability);
        // Mixed is also the value after an error, which leaves both actions on offer. An item the
        // virtual file system does not know is skipped, and if that holds for each of them,
        // nothing is sent.
        VfsItemAvailability value = VfsItemAvailability::Mixed;
        if (availability) {
            value = *availability;
        } else if (availability.error() == Vfs::AvailabilityError::NoSuchItem) {
            continue;
        }
        combined = combined ? mergeAvailability(*combined, value) : value;
    }
    if (!combined)
        return;
    // AlwaysLocal disables the first action, while AllDehydrated and OnlineOnly disable the
    // second. AllHydrated and Mixed leave both enabled.
    const bool makeLocal = *combined != VfsItemAvailability::AlwaysLocal;
    const bool freeSpace = *combined != VfsItemAvailability::AllDehydrated && *combined != VfsItemAvailability::OnlineOnly;
    listener->sendMessage(QStringLiteral("MENU_ITEM:CURRENT_PIN:d:") + Utility::vfsCurrentAvailabilityText(*combined));
    // Where virtual files are enforced, the action to keep items local is left out altogether.
    if (!Theme::instance()->enforceVirtualFilesSyncFolder()) {
        listener->sendMessage(QStringLiteral("MENU_ITEM:MAKE_AVAILABLE_LOCALLY:") + (makeLocal ? QStringLiteral(":") : QStringLiteral("d:"))
            + Utility::vfsPinActionText());
    }
    listener->sendMessage(QStringLiteral("MENU_ITEM:MAKE_ONLINE_ONLY:") + (freeSpace ? QStringLiteral(":") : QStringLiteral("d:"))
        + Utility::vfsFreeSpaceActionText());
}

// ---- File commands ---------------------------------------------------------------------------

void SocketApi::command_SHARE(const QString &localFile, SocketListener *listener)
{
    const QString reply = QDir::toNativeSeparators(localFile);
    const FileData data = FileData::get(localFile);
    // Each way out of this command sends exactly one reply, made of a word and the path in the
    // form the client used.
    const auto answer = [&](const QString &word) { listener->sendMessage(QStringLiteral("SHARE:") + word + QLatin1Char(':') + reply); };
    if (!data.folder)
        return answer(QStringLiteral("NOP"));
    if (!isConnectedFolder(data))
        return answer(QStringLiteral("NOTCONNECTED"));
    const AccountPtr account = data.folder->accountState()->account();
    const Theme *theme = Theme::instance();
    if (!theme->linkSharing() && (!theme->userGroupSharing() || account->serverVersionInt() < 0x080200))
        return answer(QStringLiteral("NOP"));
    // The account root has no journal record: ask about it before the record, or it would read
    // as never uploaded.
    if (data.serverRelativePath == QLatin1String("/"))
        return answer(QStringLiteral("CANNOTSHAREROOT"));
    const SyncJournalFileRecord record = data.journalRecord();
    if (!record.isValid())
        return answer(QStringLiteral("NOTSYNCED"));
    // An item with a mangled name is refused even though it is synced.
    if (!record._e2eMangledName.isEmpty())
        return answer(QStringLiteral("NOP"));
    // The client has its reply before the slots connected to the signal begin their work.
    answer(QStringLiteral("OK"));
    Q_EMIT shareCommandReceived(data.localPath);
}

void SocketApi::command_LEAVESHARE(const QString &localFile, SocketListener *)
{
    FolderMan::instance()->leaveShare(QDir::fromNativeSeparators(localFile));
}

void SocketApi::command_ACTIVITY(const QString &localFile, SocketListener *)
{
    Q_EMIT fileActivityCommandReceived(FileData::get(localFile).localPath);
}

void SocketApi::command_COPY_SECUREFILEDROP_LINK(const QString &localFile, SocketListener *)
{
    command_COPY_SECUREFILEDROP_LINK(localFile);
}

// Fetches the item's private link and hands it to the given method, which is how the copy, mail
// and open commands share one path. The answer comes later from the network, and an item the
// journal does not know ends the command without a reply.
void SocketApi::fetchPrivateLinkUrlHelper(const QString &localFile, void (SocketApi::*target)(const QString &))
{
    const FileData data = FileData::get(localFile);
    if (!data.folder) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    const SyncJournalFileRecord record = data.journalRecord();
    if (!record.isValid())
        return;
    fetchPrivateLinkUrl(data.folder->accountState()->account(), data.serverRelativePath, record.numericFileId(), this,
        [this, target](const QString &url) { (this->*target)(url); });
}

void SocketApi::command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, &SocketApi::copyUrlToClipboard);
}

void SocketApi::command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, &SocketApi::emailPrivateLink);
}

void SocketApi::command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, &SocketApi::openPrivateLink);
}

void SocketApi::copyUrlToClipboard(const QString &link)
{
    QGuiApplication::clipboard()->setText(link);
}

void SocketApi::emailPrivateLink(const QString &link)
{
    Utility::openEmailComposer(tr("I shared something with you"), link, nullptr);
}

void SocketApi::openPrivateLink(const QString &link)
{
    if (!Utility::openBrowser(QUrl(link)))
        qCWarning(lcSocketApi) << "Could not open the private link";
}

// Sets the pin state of one or more paths, separated like those of the menu command. Paths outside
// the sync folders are skipped and the others still handled.
void SocketApi::setPinState(const QString &arguments, bool availableLocally)
{
    const PinState state = availableLocally ? PinState::AlwaysLocal : PinState::OnlineOnly;
    for (const QString &file : arguments.split(recordSeparator)) {
        const FileData data = FileData::get(file);
        if (!data.folder)
            continue;
        // A failure is logged and does not stop the loop, and the folder is scheduled regardless.
        if (!data.folder->vfs().setPinState(data.folderRelativePath, state)) {
            qCWarning(lcSocketApi) << "Could not set pin state of" << data.folderRelativePath
                                   << (availableLocally ? "to always local" : "to online only");
        }
        // The path is marked before the folder is scheduled, so that the coming sync run looks at
        // it.
        data.folder->schedulePathForLocalDiscovery(data.folderRelativePath);
        data.folder->scheduleThisFolderSoon();
    }
}

void SocketApi::command_MAKE_AVAILABLE_LOCALLY(const QString &filesArg, SocketListener *)
{
    setPinState(filesArg, true);
}

void SocketApi::command_MAKE_ONLINE_ONLY(const QString &filesArg, SocketListener *)
{
    setPinState(filesArg, false);
}

// Locks or unlocks a file on the server, for the two commands below. Nothing happens without a
// connection.
void SocketApi::setFileLock(const QString &localFile, SyncFileItem::LockStatus lockState)
{
    const FileData data = FileData::get(localFile);
    if (!isConnectedFolder(data))
        return;
    const SyncJournalFileRecord record = data.journalRecord();
    const AccountPtr account = data.folder->accountState()->account();
    // Just unlocking is checked beforehand. An attempt to lock goes to the server as it is.
    if (lockState == SyncFileItem::LockStatus::UnlockedItem
        && !account->fileCanBeUnlocked(data.folder->journalDb(), data.folderRelativePath))
        return;
    // A new lock is made in the user's name. To release one, the owner type the journal has
    // recorded is passed on, so that it matches the lock that is there.
    const auto ownerType = lockState == SyncFileItem::LockStatus::LockedItem
        ? SyncFileItem::LockOwnerType::UserLock
        : static_cast<SyncFileItem::LockOwnerType>(record._lockInfo._lockOwnerType);
    account->setLockFileState(data.serverRelativePath, data.folder->remotePathTrailingSlash(), data.folder->path(),
        QString::fromUtf8(record._etag), data.folder->journalDb(), lockState, ownerType);
    // The journal keeps folder-relative paths; the server path would mark nothing.
    data.folder->journalDb()->schedulePathForRemoteDiscovery(data.folderRelativePath);
    data.folder->scheduleThisFolderSoon();
}

void SocketApi::command_LOCK_FILE(const QString &localFile, SocketListener *)
{
    setFileLock(localFile, SyncFileItem::LockStatus::LockedItem);
}

void SocketApi::command_UNLOCK_FILE(const QString &localFile, SocketListener *)
{
    setFileLock(localFile, SyncFileItem::LockStatus::UnlockedItem);
}

void SocketApi::command_COPYASPATH(const QString &localFile, SocketListener *)
{
    QGuiApplication::clipboard()->setText(localFile);
}

void SocketApi::openLocalPath(const QString &localFile)
{
    // A peer must not make us open (and so maybe run) something outside the synced folders.
    const FileData data = FileData::get(localFile);
    if (!data.folder) {
        qCWarning(lcSocketApi) << "Not opening a path outside every sync folder";
        return;
    }
    // Opens the cleaned path, the very one that was checked, and not the text the client sent.
    QDesktopServices::openUrl(QUrl::fromLocalFile(data.localPath));
}

void SocketApi::command_OPENNEWWINDOW(const QString &localFile, SocketListener *)
{
    openLocalPath(localFile);
}

void SocketApi::command_OPEN(const QString &localFile, SocketListener *)
{
    openLocalPath(localFile);
}

// Asks the server for an address at which the file can be edited and opens it in the browser. The
// editor is chosen just as for the menu.
void SocketApi::command_EDIT(const QString &localFile, SocketListener *)
{
    const FileData data = FileData::get(localFile);
    if (!data.folder) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    // A file without a journal record is not known to be on the server, so there is nothing to
    // edit there.
    const SyncJournalFileRecord record = data.journalRecord();
    if (!record.isValid())
        return;
    DirectEditor *editor = directEditorFor(data, record);
    if (!editor)
        return;
    const AccountPtr account = data.folder->accountState()->account();
    auto *job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/apps/files/api/v1/directEditing/open"), this);
    // The parameters travel as a form body: a POST without a body would have its whole query,
    // the answer format too, taken for the body.
    job->SimpleApiJob::setBody("path=" + QUrl::toPercentEncoding(data.serverRelativePath)
        + "&editorId=" + QUrl::toPercentEncoding(editor->id()));
    job->addRawHeader("Content-Type", "application/x-www-form-urlencoded");
    job->setVerb(SimpleApiJob::Verb::Post);
    connect(job, &JsonApiJob::jsonReceived, this, [account](const QJsonDocument &json) {
        // The address lies at ocs.data.url in the reply. If a level is missing or the reply is not
        // JSON, each step gives an empty value and the address ends up empty.
        const QUrl url(json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject().value(QStringLiteral("url")).toString());
        if (url.isEmpty())
            return;
        // Only a web page of the account's own server opens (the browser helper refuses other
        // schemes): the link comes from the network and is opened without asking.
        if (!AccessManager::isSameOrigin(account->url(), url)) {
            qCWarning(lcSocketApi) << "Not opening a direct-editing link outside the account's server:"
                                   << url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
            return;
        }
        Utility::openBrowser(url);
    });
    job->start();
}

// Turns an empty, uploaded folder into an encrypted one. The checks are made here again because a
// client can send the command without having seen the menu entry.
void SocketApi::command_ENCRYPT(const QString &localFile, SocketListener *)
{
    const FileData data = FileData::get(localFile);
    if (!data.folder || data.folderRelativePath.isEmpty())
        return;
    const SyncJournalFileRecord record = data.journalRecord();
    const AccountPtr account = data.folder->accountState() ? data.folder->accountState()->account() : AccountPtr();
    // Encrypting needs the account's keys to be set up, so this is checked before the folder
    // itself.
    if (!account || !account->e2e() || !account->e2e()->isInitialized()) {
        showMessageBox(QMessageBox::Critical, tr("Failed to encrypt folder at \"%1\"").arg(data.folderRelativePath),
            tr("The account %1 does not have end-to-end encryption configured. Please configure this in your "
               "account settings to enable folder encryption.")
                .arg(account ? account->prettyName() : QString()));
        return;
    }
    // Only an uploaded, empty, plain folder can become encrypted; its files would stay readable
    // on the server otherwise.
    const bool emptyDir = FileSystem::isDir(data.localPath)
        && QDir(data.localPath).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (!record.isValid() || !record.isDirectory() || record.isE2eEncrypted() || !emptyDir) {
        qCWarning(lcSocketApi) << "Not encrypting" << data.folderRelativePath << "which is not an empty, uploaded, plain folder";
        // The user asked for it: a refusal says why, and what to do, not only the log.
        QString reason;
        // The order follows the condition above, so the last branch is left for a directory that
        // did not pass as empty.
        if (!record.isValid())
            reason = tr("The folder is not on the server yet. Wait for it to be synced, then encrypt it.");
        else if (!record.isDirectory())
            reason = tr("Only folders can be encrypted.");
        else if (record.isE2eEncrypted())
            reason = tr("The folder is encrypted already.");
        else
            reason = tr("You cannot encrypt a folder with contents, please remove the files.\nWait for the new sync, "
                        "then encrypt it.");
        showMessageBox(QMessageBox::Warning, tr("Failed to encrypt folder at \"%1\"").arg(data.folderRelativePath), reason);
        return;
    }

    const QString relativePath = data.folderRelativePath;
    // Takes the slashes off both ends, so that "/a/b/" becomes "a/b".
    const QString path = QString::fromUtf8(record._path).remove(QRegularExpression(QStringLiteral("^/+|/+$")));
    auto *job = new EncryptFolderJob(account, data.folder->journalDb(), path, path, data.folder->remotePath(),
        record.numericFileId());
    // The parent makes sure that an unfinished job goes with this object. A finished one is
    // deleted by the handler below.
    job->setParent(this);
    connect(job, &EncryptFolderJob::finished, this, [job, relativePath](int status) {
        if (status == EncryptFolderJob::Error) {
            showMessageBox(QMessageBox::Critical, tr("Failed to encrypt folder"),
                tr("Could not encrypt the following folder: \"%1\".\n\nServer replied with error: %2")
                    .arg(relativePath, job->errorString()));
        } else {
            showMessageBox(QMessageBox::Information, tr("Folder encrypted successfully"),
                tr("The following folder was encrypted successfully: \"%1\"").arg(relativePath));
        }
        // The job is still emitting its signal, so its deletion has to wait for the event loop.
        job->deleteLater();
    });
    job->start();
}

// Shows the dialog for a conflict copy, and does nothing for other files or when the journal does
// not tell which file the copy belongs to.
void SocketApi::command_RESOLVE_CONFLICT(const QString &localFile, SocketListener *)
{
    const FileData data = FileData::get(localFile);
    if (!data.folder || !Utility::isConflictFile(data.folderRelativePath))
        return;
    const QString baseRelativePath = QString::fromUtf8(data.folder->journalDb()->conflictFileBaseName(data.folderRelativePath.toUtf8()));
    if (baseRelativePath.isEmpty())
        return;
    const QString root = data.folder->path();
    const QString conflictedPath = root + data.folderRelativePath;
    const QString basePath = root + baseRelativePath;

    // Not modal: the socket keeps serving while the user decides.
    auto *dialog = new ConflictDialog;
    dialog->setObjectName(QStringLiteral("socketApiConflictDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The conflict copy holds the local version, and the file under the original name is the one
    // that came from the server.
    dialog->setBaseFilename(QFileInfo(basePath).fileName());
    dialog->setLocalVersionFilename(conflictedPath);
    dialog->setRemoteVersionFilename(basePath);
    // The folder may be removed while the dialog is open, so it is held by a guarded pointer.
    connect(dialog, &QDialog::accepted, this, [folder = QPointer<Folder>(data.folder)] {
        if (folder)
            folder->scheduleThisFolderSoon();
    });
    dialog->open();
}

void SocketApi::command_DELETE_ITEM(const QString &localFile, SocketListener *)
{
    // Only an item the sync owns, never a folder's root: any program of the user may ask.
    const FileData data = FileData::get(localFile);
    if (!data.folder || data.folderRelativePath.isEmpty()) {
        qCWarning(lcSocketApi) << "Not deleting a path outside every sync folder";
        return;
    }
    ConflictSolver solver;
    solver.setLocalVersionFilename(data.localPath);
    // Keeping the remote version means giving up the local one, and the item to delete was named
    // as the local version. exec() asks the user first and waits for the answer, which is why this
    // command is queued.
    solver.exec(ConflictSolver::KeepRemoteVersion);
}

// Lets the user choose a new place for an item. The dialog opens with a proposal, and moveItem
// does the work once a target has been chosen.
void SocketApi::command_MOVE_ITEM(const QString &localFile, SocketListener *)
{
    const FileData data = FileData::get(localFile);
    if (!data.folder || data.folderRelativePath.isEmpty())
        return;
    QString defaultTarget = data.folderRelativePath;
    // For a conflict copy the original name is proposed, if the journal knows it. Otherwise the
    // item's present path is kept as the proposal.
    if (Utility::isConflictFile(data.folderRelativePath)) {
        const QString base = QString::fromUtf8(data.folder->journalDb()->conflictFileBaseName(data.folderRelativePath.toUtf8()));
        if (!base.isEmpty())
            defaultTarget = base;
    }
    const SyncJournalFileRecord parent = data.parentFolder().journalRecord();
    const bool isFile = FileSystem::isFile(data.localPath);
    const bool isDir = FileSystem::isDir(data.localPath);
    // A parent without a journal record refuses nothing, as in sendConflictEntries.
    const bool parentRefuses = parent.isValid()
        && ((isFile && !parent._remotePerm.hasPermission(RemotePermissions::CanAddFile))
            || (isDir && !parent._remotePerm.hasPermission(RemotePermissions::CanAddSubDirectories)));
    // The present directory would not take the item, so the proposal moves to the root of the sync
    // folder: "docs/a.txt" becomes "a.txt".
    if (parentRefuses)
        defaultTarget = QFileInfo(defaultTarget).fileName();

    auto *dialog = new QFileDialog(nullptr, tr("Select new location …"), data.folder->path() + defaultTarget);
    dialog->setObjectName(QStringLiteral("socketApiMoveDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    dialog->selectFile(data.folder->path() + defaultTarget);
    const AccountPtr account = data.folder->accountState() ? data.folder->accountState()->account() : AccountPtr();
    // The source path and the account are captured by value and the folder is not, because it may
    // be gone when the dialog closes. moveItem looks it up again.
    connect(dialog, &QFileDialog::fileSelected, this, [source = data.localPath, account](const QString &target) {
        if (!target.isEmpty())
            moveItem(source, target, account);
    });
    dialog->open();
}

void SocketApi::moveItem(const QString &source, const QString &target, const AccountPtr &account)
{
    const FileData from = FileData::get(source);
    const FileData to = FileData::get(target);
    // Within the account's folders a move is a local rename the next sync carries to the server;
    // elsewhere the item would leave the sync, which the user did not ask for.
    if (!from.folder || !to.folder || to.folderRelativePath.isEmpty() || !to.folder->accountState()
        || to.folder->accountState()->account() != account) {
        showMessageBox(QMessageBox::Warning, tr("Could not move \"%1\"").arg(QDir::toNativeSeparators(source)),
            tr("The new location must lie inside a sync folder of the same account."));
        return;
    }
    // An existing target makes the rename fail, so nothing is overwritten. The return value is an
    // error number that strerror() can put into words, or 0 on success.
    if (const int error = Platform::renameNoReplace(from.localPath, to.localPath); error != 0) {
        showMessageBox(QMessageBox::Warning, tr("Could not move \"%1\"").arg(QDir::toNativeSeparators(source)),
            tr("Moving to \"%1\" failed: %2").arg(QDir::toNativeSeparators(to.localPath), QString::fromLocal8Bit(strerror(error))));
        return;
    }
    // Both ends need a sync run, one to notice that the item has left and one to notice that it
    // has come. Within a single folder one run covers both.
    from.folder->scheduleThisFolderSoon();
    if (to.folder != from.folder)
        to.folder->scheduleThisFolderSoon();
}

// Puts the item's public link on the clipboard, reusing or creating it as needed.
void SocketApi::command_COPY_SECUREFILEDROP_LINK(const QString &localPath)
{
    const FileData data = FileData::get(localPath);
    if (!data.folder || !data.folder->accountState() || !data.folder->accountState()->account())
        return;
    // The object deletes itself after reporting. Having this as its parent covers the case that
    // the API goes away before that.
    auto job = new GetOrCreatePublicLinkShare(data.folder->accountState()->account(), data.serverRelativePath, this);
    connect(job, &GetOrCreatePublicLinkShare::done, this, [](const QString &link) {
        QGuiApplication::clipboard()->setText(link);
    });
    // If no link could be had, the same signal goes out as for the share command, with the cleaned
    // local path.
    connect(job, &GetOrCreatePublicLinkShare::error, this,
        [this, cleanLocalPath = data.localPath] { Q_EMIT shareCommandReceived(cleanLocalPath); });
    job->run();
}

} // namespace TLN
