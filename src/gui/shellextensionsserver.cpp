/*
 * Answers a shell extension's JSON requests over a local socket, one request per connection. A
 * connection is checked for its user, its bytes are gathered until they parse, and handleMessage
 * then passes the request on as a thumbnail or a custom state request. Thumbnails are fetched from
 * the server. States come from the journal, which a directory listing refreshes once its data is
 * too old. _runningListingPaths tells which directories are being listed, and
 * directoryListingIterationFinished wakes the requests that wait for them. Refusals also get a
 * reply, an empty one, through closeSession.
 */
#include "shellextensionsserver.h"

#include "account.h"
#include "accountstate.h"
#include "common/remotepermissions.h"
#include "common/shellextensionutils.h"
#include "common/syncjournalfilerecord.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "platform/localsocket.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

#include <memory>

Q_LOGGING_CATEGORY(lcShellExtServer, "corvath.gui.shellextensions.server", QtInfoMsg)

namespace TLN {

namespace {

// Names the dynamic property that keeps the bytes of an incomplete request. They are stored on the
// socket itself, so they go when it goes.
const char requestBufferProperty[] = "tln_request";

// Turns the journal's flags into state numbers, 0 for locked and 1 for shared. An item that is
// both gives [0, 1], and one that is neither gives an empty list.
QVariantList statesOf(const SyncJournalFileRecord &record)
{
    QVariantList states;
    if (record._lockInfo._locked)
        states.append(0);
    if (record._isShared)
        states.append(1);
    return states;
}

// Wraps the numbers in the shape of the reply: a shared, unlocked item gives {"customStateData":
// {"states": [1]}}.
QVariantMap customStatePayload(const SyncJournalFileRecord &record)
{
    return { { QStringLiteral("customStateData"), QVariantMap { { QStringLiteral("states"), statesOf(record) } } } };
}

/// The folder's remote path joined with a folder-relative path, without leading "/".
QString serverPathOf(const Folder *folder, const QString &relative)
{
    // With the remote path "/B/" and "x/y.txt" this gives "/B/x/y.txt", and mid(1) then leaves
    // "B/x/y.txt". A trailing "/" on the relative path is lost in cleanPath, which the comparison
    // with the listed directory relies on.
    return QDir::cleanPath(folder->remotePathTrailingSlash() + relative).mid(1);
}

} // namespace

ShellExtensionsServer::ShellExtensionsServer(QObject *parent)
    : QObject(parent)
{
    // The extension knows the server by its name; the socket lies in the user's private runtime
    // folder, owner-only. A socket file left by a run that ended without closing it would keep
    // the name taken: it goes first.
    const QString name = Platform::localSocketPath(VfsShellExtensions::serverNameForApplicationNameDefault());
    // The option takes effect when the socket is created, so it must be set before listen().
    _localServer.setSocketOptions(QLocalServer::UserAccessOption);
    if (!name.isEmpty())
        QLocalServer::removeServer(name);
    // A failed start is only logged. The object lives on without getting a connection, and the
    // connect below does no harm then.
    if (name.isEmpty() || !_localServer.listen(name))
        qCWarning(lcShellExtServer) << "Could not start the shell extensions server" << name << _localServer.errorString();
    connect(&_localServer, &QLocalServer::newConnection, this, &ShellExtensionsServer::slotNewConnection);
}

ShellExtensionsServer::~ShellExtensionsServer()
{
    // The sockets are children of _localServer, a member that is destroyed after this body has
    // run. What would call back into this object is therefore cut first, the waiting custom state
    // requests and then the sockets' own signals.
    for (const QMetaObject::Connection &connection : std::as_const(_pendingCustomStateConnections)) {
        if (connection)
            disconnect(connection);
    }
    _pendingCustomStateConnections.clear();
    const auto sockets = _localServer.findChildren<QLocalSocket *>();
    for (QLocalSocket *socket : sockets)
        disconnect(socket, nullptr, this, nullptr);
    if (_localServer.isListening())
        _localServer.close();
}

void ShellExtensionsServer::slotNewConnection()
{
    // One newConnection signal may stand for several waiting connections, so the queue is emptied
    // here.
    while (QLocalSocket *socket = _localServer.nextPendingConnection()) {
        if (!Platform::isSameUserPeer(socket->socketDescriptor())) {
            qCWarning(lcShellExtServer) << "Refusing a connection of another user";
            socket->abort();
            // The handler that deletes a served socket on disconnect is connected further down, so
            // a refused socket has to be deleted here.
            socket->deleteLater();
            continue;
        }
        // The timer belongs to the socket and is found again by its object name. While it runs,
        // the request counts as still open: readRequest takes no bytes once it has stopped.
        auto *timer = new QTimer(socket);
        timer->setSingleShot(true);
        timer->setObjectName(QStringLiteral("requestTimer"));
        connect(timer, &QTimer::timeout, this, [this, socket] {
            qCWarning(lcShellExtServer) << "No complete request within" << requestTimeoutMs << "ms";
            closeSession(socket);
        });
        timer->start(requestTimeoutMs);
        connect(socket, &QIODevice::readyRead, this, [this, socket] { readRequest(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that came before readyRead was connected may bring no further signal, so they are
        // read at once.
        if (socket->bytesAvailable() > 0)
            readRequest(socket);
    }
}

// Adds the new bytes to those kept so far and parses the whole again, until it is a complete JSON
// document, too long or out of time.
void ShellExtensionsServer::readRequest(QLocalSocket *socket)
{
    auto *timer = socket->findChild<QTimer *>(QStringLiteral("requestTimer"));
    if (!timer || !timer->isActive())
        return; // answered already, or answering
    QByteArray buffer = socket->property(requestBufferProperty).toByteArray();
    // Reads at most one byte beyond the limit, enough to tell that it was passed. With 65000 bytes
    // kept, up to 537 more are read, and a total of 65537 is refused while exactly 65536 is still
    // accepted.
    buffer += socket->read(maxRequestSize + 1 - buffer.size());
    if (buffer.size() > maxRequestSize) {
        qCWarning(lcShellExtServer) << "Request over" << maxRequestSize << "bytes";
        // With the timer stopped, whatever the extension still sends is ignored by the check at
        // the top.
        timer->stop();
        socket->readAll();
        return closeSession(socket);
    }
    QJsonParseError error {};
    // Text behind a complete object is a parse error too, so a connection cannot carry two
    // messages.
    const QJsonDocument document = QJsonDocument::fromJson(buffer, &error);
    if (error.error != QJsonParseError::NoError) {
        // Maybe not all of it is here yet: wait for more until the time runs out.
        socket->setProperty(requestBufferProperty, buffer);
        return;
    }
    // Marks the request as taken before it is handled. From here on the time limit no longer
    // applies, however long the server needs for a preview or a listing.
    timer->stop();
    socket->setProperty(requestBufferProperty, QVariant());
    handleMessage(socket, document.object().toVariantMap());
}

Folder *ShellExtensionsServer::folderForPath(const QString &path)
{
    const FolderMan *folderMan = FolderMan::instance();
    if (!folderMan || path.isEmpty())
        return nullptr;
    for (Folder *folder : folderMan->map()) {
        // The closing "/" keeps "/home/u/Sync2/a" from matching the folder "/home/u/Sync/". The
        // folder's own root, given without a "/", matches nothing either.
        if (path.startsWith(folder->path())) // the local path ends with "/"
            return folder;
    }
    return nullptr;
}

// Checks the protocol version, then the kind of request, its path and its folder. The first check
// that fails ends the connection with an empty reply.
void ShellExtensionsServer::handleMessage(QLocalSocket *socket, const QVariantMap &message)
{
    if (!VfsShellExtensions::Protocol::validateProtocolVersion(message))
        return closeSession(socket);

    // A message that holds both keys is treated as a thumbnail request.
    const bool thumbnail = message.contains(QStringLiteral("thumbnailProviderRequest"));
    if (thumbnail || message.contains(QStringLiteral("customStateProviderRequest"))) {
        const QVariantMap request = message.value(thumbnail ? QStringLiteral("thumbnailProviderRequest") : QStringLiteral("customStateProviderRequest")).toMap();
        // Folder paths are compared with "/" as separator, while the extension may send
        // backslashes.
        const QString path = request.value(QStringLiteral("filePath")).toString().replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (path.isEmpty())
            return closeSession(socket);
        if (thumbnail) {
            // A missing width or height reads as 0 here and is refused by processThumbnailRequest.
            const QVariantMap size = request.value(QStringLiteral("fileSize")).toMap();
            if (size.isEmpty())
                return closeSession(socket);
            Folder *folder = folderForPath(path);
            if (!folder)
                return closeSession(socket);
            return processThumbnailRequest(socket,
                { path, QSize(size.value(QStringLiteral("width")).toInt(), size.value(QStringLiteral("height")).toInt()), folder->alias() });
        }
        Folder *folder = folderForPath(path);
        if (!folder)
            return closeSession(socket);
        return processCustomStateRequest(socket, { path, folder->alias() });
    }
    qCWarning(lcShellExtServer) << "Invalid message received from shell extension: " << message;
    closeSession(socket);
}

void ShellExtensionsServer::processThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestInfo &info)
{
    Folder *folder = info.folderAlias.isEmpty() ? nullptr : FolderMan::instance()->folder(info.folderAlias);
    if (info.path.isEmpty() || info.size.width() <= 0 || info.size.height() <= 0 || !folder)
        return closeSession(socket);
    // Links resolved: a path that leads out of the folder names no record of it.
    const QString relative = QFileInfo(info.path).canonicalFilePath().remove(folder->path());
    SyncJournalFileRecord record;
    // The relative path is empty when the file does not exist, because canonicalFilePath() returns
    // an empty string then. For a target outside the folder nothing is removed, and the absolute
    // path that stays finds no record.
    if (relative.isEmpty() || !folder->journalDb()->getFileRecord(relative, &record) || !record.isValid())
        return closeSession(socket);

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("fileId"), QString::fromUtf8(record._fileId));
    query.addQueryItem(QStringLiteral("x"), QString::number(info.size.width()));
    query.addQueryItem(QStringLiteral("y"), QString::number(info.size.height()));
    query.addQueryItem(QStringLiteral("a"), QStringLiteral("true"));
    const AccountPtr account = folder->accountState()->account();
    QUrl url = Account::appendEncodedPath(account->url(), QStringLiteral("/index.php/core/preview"));
    url.setQuery(query);

    auto *job = new SimpleNetworkJob(account, this);
    // The extension may hang up while the server works on the preview. The guard turns null when
    // the socket is deleted, and the result is then dropped.
    QPointer<QLocalSocket> guard(socket);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, guard](QNetworkReply *reply) {
        if (!guard)
            return;
        // Both tests are needed: an error reply can carry an image, and a successful one can be a
        // web page.
        if (reply->header(QNetworkRequest::ContentTypeHeader).toString().startsWith(QLatin1String("image/"))
            && reply->error() == QNetworkReply::NoError) {
            // JSON cannot hold raw bytes, so the image travels as Base64 text.
            sendReply(guard, { { QStringLiteral("thumbnailData"), QString::fromLatin1(reply->readAll().toBase64()) } });
            return finishConnection(guard);
        }
        closeSession(guard);
    });
    job->startRequest("GET", url);
}

// Answers from the journal when its share state is recent or when the directory is being listed
// already. Otherwise it starts a listing and lets the request wait for its end. A listing updates
// each journaled entry of the directory, so requests for its neighbours are then answered without
// the network.
void ShellExtensionsServer::processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &info)
{
    Folder *folder = info.folderAlias.isEmpty() ? nullptr : FolderMan::instance()->folder(info.folderAlias);
    if (info.path.isEmpty() || !folder)
        return closeSession(socket);
    const QString relative = QString(info.path).remove(folder->path());
    SyncJournalFileRecord record;
    if (!folder->journalDb()->getFileRecord(relative, &record) || !record.isValid() || record.path().isEmpty()) {
        qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << relative;
        return closeSession(socket);
    }
    // A state fetched 90 seconds ago is 90000 ms old, below the limit of 120000, and is used as it
    // is. A timestamp of 0 is always too old and leads to a listing.
    if (QDateTime::currentMSecsSinceEpoch() - record._lastShareStateFetchedTimestamp < _shareStateCacheLifetime) {
        qCInfo(lcShellExtServer) << record.path() << " record._lastShareStateFetchedTimestamp has less than "
                                 << _shareStateCacheLifetime << " ms difference with QDateTime::currentMSecsSinceEpoch(). Returning data from SyncJournal.";
        sendReply(socket, customStatePayload(record));
        return finishConnection(socket);
    }

    // The directory on the server that holds the item, below the files root and the folder's
    // own remote path.
    const QStringList segments = serverPathOf(folder, relative).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // "B/x/y.txt" gives "B/x", and an item directly below the files root gives "/".
    const QString parent = segments.size() < 2 ? QStringLiteral("/") : segments.mid(0, segments.size() - 1).join(QLatin1Char('/'));
    // A second listing of the same directory would bring nothing new. This request does not wait
    // for the first one but gets the journal's present state.
    if (_runningListingPaths.contains(parent)) {
        qCInfo(lcShellExtServer) << "LsColJob is already running for path: " << parent;
        sendReply(socket, customStatePayload(record));
        return finishConnection(socket);
    }
    const QString alias = info.folderAlias;
    // Registered before the job starts, so that the end of the listing cannot be missed.
    waitForListing(socket, alias, parent, relative);

    const QString listingPath = QDir::cleanPath(QLatin1Char('/') + parent);
    const AccountPtr account = folder->accountState()->account();
    auto *job = new LsColJob(account, listingPath);
    // The last property is needed to read the permissions: fromServerString is told below to use
    // the mount root property.
    job->setProperties({ QByteArray(DavNamespace::Pl) + ":share-types", QByteArray(DavNamespace::Pl) + ":permissions",
        QByteArray(DavNamespace::Cv) + ":is-mount-root" });
    const QString davRoot = account->davPath(); // "/remote.php/dav/files/<user>/"
    const QString remotePrefix = folder->remotePathTrailingSlash().mid(1); // "" or "B/"
    connect(job, &LsColJob::directoryListingIterated, this,
        [this, alias, davRoot, remotePrefix, listingPath, parent](const QString &name, const QMap<QString, QString> &properties) {
            // The folder may be removed while the listing runs, so it is looked up by its alias
            // for each entry and not captured as a pointer.
            Folder *folder = FolderMan::instance()->folder(alias);
            if (!folder) {
                qCWarning(lcShellExtServer) << "No folder found for folderAlias: " << alias;
                return;
            }
            QString path = name;
            // For a folder at "B/", the entry "/remote.php/dav/files/u/B/x/y.txt" becomes
            // "B/x/y.txt" after the files root is cut, and then "x/y.txt". Using indexOf allows
            // for something in front of the files root.
            const qsizetype rootAt = path.indexOf(davRoot);
            if (rootAt < 0)
                return;
            path = path.mid(rootAt + davRoot.size());
            // Back from the server's tree into the folder's: only entries below its remote path.
            if (!path.startsWith(remotePrefix))
                return;
            path = path.mid(remotePrefix.size());
            // A listing also names the listed directory itself. That entry is skipped, as is the
            // folder's own root.
            if (path.isEmpty() || QLatin1Char('/') + serverPathOf(folder, path) == listingPath)
                return;
            SyncJournalFileRecord record;
            if (!folder->journalDb()->getFileRecord(path, &record) || !record.isValid())
                return;
            const bool sharedByPermission = properties.contains(QStringLiteral("permissions"))
                && RemotePermissions::fromServerString(properties.value(QStringLiteral("permissions")),
                    RemotePermissions::MountedPermissionAlgorithm::UseMountRootProperty, properties)
                       .hasPermission(RemotePermissions::IsShared);
            const QString shareTypes = properties.value(QStringLiteral("share-types"));
            // Share types on the item mean that this user shared it, while the permission alone
            // marks an item shared by someone else. Both count as shared.
            record._sharedByMe = !shareTypes.isEmpty();
            record._isShared = sharedByPermission || !shareTypes.isEmpty();
            record._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
            if (!folder->journalDb()->setFileRecord(record)) {
                qCWarning(lcShellExtServer) << "Could not set file record for path: " << record.path();
                // The waiting requests get what the journal holds now; the listing goes on, but
                // no longer holds back the requests for its directory.
                _runningListingPaths.removeOne(parent);
                Q_EMIT directoryListingIterationFinished(alias);
            }
        });
    connect(job, &LsColJob::finishedWithError, this, [this, alias, parent](QNetworkReply *reply) {
        // The path must leave the list before the signal goes out, since a waiting request stays
        // silent while its directory is still in it. After an error the requests are answered too,
        // with what the journal holds.
        _runningListingPaths.removeOne(parent);
        qCWarning(lcShellExtServer) << "LSCOL job error" << reply->errorString()
                                    << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << reply->error();
        Q_EMIT directoryListingIterationFinished(alias);
    });
    connect(job, &LsColJob::finishedWithoutError, this, [this, alias, parent] {
        _runningListingPaths.removeOne(parent);
        Q_EMIT directoryListingIterationFinished(alias);
    });
    _runningListingPaths.append(parent);
    job->start();
}

void ShellExtensionsServer::waitForListing(
    QLocalSocket *socket, const QString &alias, const QString &parent, const QString &relative)
{
    const qintptr descriptor = socket->socketDescriptor();
    QPointer<QLocalSocket> guard(socket);
    // The handler has to disconnect itself but exists before its connection does. The shared
    // handle is filled by the assignment below and read when the handler runs.
    auto self = std::make_shared<QMetaObject::Connection>();
    // Every listing's end is announced with its folder only: a request answers at the end of its
    // own listing (its folder, and its directory no longer being listed), not at another one's.
    *self = connect(this, &ShellExtensionsServer::directoryListingIterationFinished, this,
        [this, guard, descriptor, alias, parent, relative, self](const QString &folderAlias) {
            if (folderAlias != alias || _runningListingPaths.contains(parent))
                return;
            // Disconnecting first makes sure that the request is answered once, even if the signal
            // is emitted again for the same folder.
            disconnect(*self);
            // The entry is this request's unless a later connection took the descriptor over.
            const auto stored = _pendingCustomStateConnections.find(descriptor);
            // The handler's own handle tests false, as it was disconnected just above. A live
            // handle under the same descriptor belongs to a later request and stays.
            if (stored != _pendingCustomStateConnections.end() && !*stored)
                _pendingCustomStateConnections.erase(stored);
            if (!guard)
                return;
            Folder *folder = FolderMan::instance()->folder(folderAlias);
            SyncJournalFileRecord record;
            // The record is read again because the listing has rewritten it since the request came
            // in.
            if (folder && folder->journalDb()->getFileRecord(relative, &record) && record.isValid()) {
                qCInfo(lcShellExtServer) << "Sending reply from LsColJob for socket: " << descriptor
                                         << " and record: " << record.path();
                sendReply(guard, customStatePayload(record));
                finishConnection(guard);
            } else {
                qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << relative;
                closeSession(guard);
            }
        },
        Qt::DirectConnection);
    _pendingCustomStateConnections.insert(descriptor, *self);
}

void ShellExtensionsServer::sendReply(QLocalSocket *socket, const QVariantMap &payload)
{
    // Written without waiting: the bytes leave as the event loop runs.
    socket->write(VfsShellExtensions::Protocol::createJsonMessage(payload));
}

void ShellExtensionsServer::finishConnection(QLocalSocket *socket)
{
    // A timer left running could fire while the last bytes are being written and send a second
    // reply.
    if (auto *timer = socket->findChild<QTimer *>(QStringLiteral("requestTimer")))
        timer->stop();
    // Disconnecting waits for the pending bytes to be written; the socket then deletes itself.
    socket->disconnectFromServer();
}

// Ends a request that cannot be served. The extension gets a message without data and not just a
// closed connection.
void ShellExtensionsServer::closeSession(QLocalSocket *socket)
{
    sendReply(socket, {});
    finishConnection(socket);
}

} // namespace TLN
