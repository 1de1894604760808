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
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTimer>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcShellExtServer, "corvath.gui.shellextensions.server", QtInfoMsg)

namespace TLN {

namespace {

const char requestBufferProperty[] = "tln_request";

QVariantList statesOf(const SyncJournalFileRecord &record)
{
    QVariantList states;
    if (record._lockInfo._locked)
        states.append(0);
    if (record._isShared)
        states.append(1);
    return states;
}

QVariantMap customStatePayload(const SyncJournalFileRecord &record)
{
    return { { QStringLiteral("customStateData"), QVariantMap { { QStringLiteral("states"), statesOf(record) } } } };
}

/// The folder's remote path joined with a folder-relative path, without leading "/".
QString serverPathOf(const Folder *folder, const QString &relative)
{
    return QDir::cleanPath(folder->remotePathTrailingSlash() + relative).mid(1);
}

} // namespace

ShellExtensionsServer::ShellExtensionsServer(QObject *parent)
    : QObject(parent)
{
    // An unguessable name: another program of this user cannot squat on it before we start.
    const QString base = VfsShellExtensions::serverNameForApplicationNameDefault();
    const QString random = QString::number(QRandomGenerator::system()->generate64(), 16);
    const QString name = Platform::localSocketPath(base + QLatin1Char('-') + random);
    _localServer.setSocketOptions(QLocalServer::UserAccessOption);
    if (name.isEmpty() || !_localServer.listen(name)) {
        qCWarning(lcShellExtServer) << "Could not start the shell extensions server" << name << _localServer.errorString();
    } else {
        QSaveFile file(serverNameFile());
        if (file.open(QIODevice::WriteOnly)) {
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            file.write(QFile::encodeName(name));
            if (!file.commit())
                qCWarning(lcShellExtServer) << "Could not publish the server name" << serverNameFile();
        }
    }
    connect(&_localServer, &QLocalServer::newConnection, this, &ShellExtensionsServer::slotNewConnection);
}

ShellExtensionsServer::~ShellExtensionsServer()
{
    _pendingCustomStateRequests.clear();
    const auto sockets = _localServer.findChildren<QLocalSocket *>();
    for (QLocalSocket *socket : sockets)
        disconnect(socket, nullptr, this, nullptr);
    if (_localServer.isListening()) {
        _localServer.close();
        QFile::remove(serverNameFile());
    }
}

QString ShellExtensionsServer::serverNameFile()
{
    return Platform::localSocketPath(VfsShellExtensions::serverNameForApplicationNameDefault() + QStringLiteral(".name"));
}

void ShellExtensionsServer::slotNewConnection()
{
    while (QLocalSocket *socket = _localServer.nextPendingConnection()) {
        if (!Platform::isSameUserPeer(socket->socketDescriptor())) {
            qCWarning(lcShellExtServer) << "Refusing a connection of another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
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
        if (socket->bytesAvailable() > 0)
            readRequest(socket);
    }
}

void ShellExtensionsServer::readRequest(QLocalSocket *socket)
{
    auto *timer = socket->findChild<QTimer *>(QStringLiteral("requestTimer"));
    if (!timer || !timer->isActive())
        return; // answered already, or answering
    QByteArray buffer = socket->property(requestBufferProperty).toByteArray();
    buffer += socket->read(maxRequestSize + 1 - buffer.size());
    if (buffer.size() > maxRequestSize) {
        qCWarning(lcShellExtServer) << "Request over" << maxRequestSize << "bytes";
        timer->stop();
        socket->readAll();
        return closeSession(socket);
    }
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(buffer, &error);
    if (error.error != QJsonParseError::NoError) {
        // Maybe not all of it is here yet: wait for more until the time runs out.
        socket->setProperty(requestBufferProperty, buffer);
        return;
    }
    timer->stop();
    socket->setProperty(requestBufferProperty, QVariant());
    handleMessage(socket, document.object().toVariantMap());
}

Folder *ShellExtensionsServer::folderAndRelativePath(const QString &path, QString *relativePath)
{
    const FolderMan *folderMan = FolderMan::instance();
    if (!folderMan || path.isEmpty())
        return nullptr;
    for (Folder *folder : folderMan->map()) {
        const QString root = folder->path(); // ends with "/"
        if (!path.startsWith(root))
            continue;
        // Resolved, so that a link inside the folder cannot name a file outside it. A path that
        // does not exist (yet) is taken as cleaned.
        QString canonical = QFileInfo(path).canonicalFilePath();
        if (canonical.isEmpty())
            canonical = QDir::cleanPath(path);
        if (!canonical.startsWith(root) || canonical.size() == root.size())
            return nullptr;
        *relativePath = canonical.mid(root.size());
        return folder;
    }
    return nullptr;
}

void ShellExtensionsServer::handleMessage(QLocalSocket *socket, const QVariantMap &message)
{
    if (!VfsShellExtensions::Protocol::validateProtocolVersion(message))
        return closeSession(socket);

    const bool thumbnail = message.contains(QStringLiteral("thumbnailProviderRequest"));
    if (thumbnail || message.contains(QStringLiteral("customStateProviderRequest"))) {
        const QVariantMap request = message.value(thumbnail ? QStringLiteral("thumbnailProviderRequest") : QStringLiteral("customStateProviderRequest")).toMap();
        const QString path = request.value(QStringLiteral("filePath")).toString().replace(QLatin1Char('\\'), QLatin1Char('/'));
        QString relative;
        Folder *folder = folderAndRelativePath(path, &relative);
        if (!folder)
            return closeSession(socket);
        if (thumbnail) {
            const QVariantMap size = request.value(QStringLiteral("fileSize")).toMap();
            if (size.isEmpty())
                return closeSession(socket);
            return processThumbnailRequest(socket,
                { relative, QSize(size.value(QStringLiteral("width")).toInt(), size.value(QStringLiteral("height")).toInt()), folder->alias() });
        }
        return processCustomStateRequest(socket, { relative, folder->alias() });
    }
    qCWarning(lcShellExtServer) << "Invalid message received from shell extension: " << message;
    closeSession(socket);
}

void ShellExtensionsServer::processThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestInfo &info)
{
    Folder *folder = FolderMan::instance()->folder(info.folderAlias);
    if (info.path.isEmpty() || info.size.width() <= 0 || info.size.height() <= 0 || !folder)
        return closeSession(socket);
    SyncJournalFileRecord record;
    if (!folder->journalDb()->getFileRecord(info.path, &record) || !record.isValid())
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
    QPointer<QLocalSocket> guard(socket);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, guard](QNetworkReply *reply) {
        if (!guard)
            return;
        if (reply->header(QNetworkRequest::ContentTypeHeader).toString().startsWith(QLatin1String("image/"))
            && reply->error() == QNetworkReply::NoError) {
            sendReply(guard, { { QStringLiteral("thumbnailData"), QString::fromLatin1(reply->readAll().toBase64()) } });
            return finishConnection(guard);
        }
        closeSession(guard);
    });
    job->startRequest("GET", url);
}

void ShellExtensionsServer::processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &info)
{
    Folder *folder = FolderMan::instance()->folder(info.folderAlias);
    if (info.path.isEmpty() || info.folderAlias.isEmpty() || !folder)
        return closeSession(socket);
    SyncJournalFileRecord record;
    if (!folder->journalDb()->getFileRecord(info.path, &record) || !record.isValid()) {
        qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << info.path;
        return closeSession(socket);
    }
    if (QDateTime::currentMSecsSinceEpoch() - record._lastShareStateFetchedTimestamp < _shareStateCacheLifetime) {
        qCInfo(lcShellExtServer) << record.path() << " record._lastShareStateFetchedTimestamp has less than "
                                 << _shareStateCacheLifetime << " ms difference with QDateTime::currentMSecsSinceEpoch(). Returning data from SyncJournal.";
        sendReply(socket, customStatePayload(record));
        return finishConnection(socket);
    }

    // The directory on the server that holds the item, below the folder's own remote path.
    const QString serverPath = serverPathOf(folder, info.path);
    const qsizetype slash = serverPath.lastIndexOf(QLatin1Char('/'));
    const QString listingPath = QLatin1Char('/') + (slash < 0 ? QString() : serverPath.left(slash));
    const QString key = info.folderAlias + QLatin1Char('\n') + listingPath;
    if (_runningListingPaths.contains(key)) {
        qCInfo(lcShellExtServer) << "LsColJob is already running for path: " << listingPath;
        sendReply(socket, customStatePayload(record));
        return finishConnection(socket);
    }
    _pendingCustomStateRequests.append({ socket, info.folderAlias, listingPath, info.path });

    const AccountPtr account = folder->accountState()->account();
    auto *job = new LsColJob(account, listingPath);
    job->setProperties({ QByteArray(DavNamespace::Pl) + ":share-types", QByteArray(DavNamespace::Pl) + ":permissions",
        QByteArray(DavNamespace::Cv) + ":is-mount-root" });
    const QString alias = info.folderAlias;
    const QString davRoot = account->davPath(); // "/remote.php/dav/files/<user>/"
    const QString remotePrefix = folder->remotePathTrailingSlash().mid(1); // "" or "B/"
    connect(job, &LsColJob::directoryListingIterated, this,
        [this, alias, davRoot, remotePrefix, listingPath](const QString &name, const QMap<QString, QString> &properties) {
            Folder *folder = FolderMan::instance()->folder(alias);
            if (!folder) {
                qCWarning(lcShellExtServer) << "No folder found for folderAlias: " << alias;
                return;
            }
            QString path = name;
            const qsizetype rootAt = path.indexOf(davRoot);
            if (rootAt < 0)
                return;
            path = path.mid(rootAt + davRoot.size());
            // Back from the server's tree into the folder's: only entries below its remote path.
            if (!path.startsWith(remotePrefix))
                return;
            path = path.mid(remotePrefix.size());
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
            record._sharedByMe = !shareTypes.isEmpty();
            record._isShared = sharedByPermission || !shareTypes.isEmpty();
            record._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
            if (!folder->journalDb()->setFileRecord(record)) {
                qCWarning(lcShellExtServer) << "Could not set file record for path: " << record.path();
                // The waiting requests get what the journal holds now; the listing goes on.
                listingFinished(alias, listingPath);
            }
        });
    connect(job, &LsColJob::finishedWithError, this, [this, key, alias, listingPath](QNetworkReply *reply) {
        _runningListingPaths.removeOne(key);
        qCWarning(lcShellExtServer) << "LSCOL job error" << reply->errorString()
                                    << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << reply->error();
        listingFinished(alias, listingPath);
    });
    connect(job, &LsColJob::finishedWithoutError, this, [this, key, alias, listingPath] {
        _runningListingPaths.removeOne(key);
        listingFinished(alias, listingPath);
    });
    _runningListingPaths.append(key);
    job->start();
}

void ShellExtensionsServer::listingFinished(const QString &folderAlias, const QString &listingPath)
{
    Q_EMIT directoryListingIterationFinished(folderAlias);
    // Only the requests that wait for this very listing are answered now.
    for (qsizetype i = 0; i < _pendingCustomStateRequests.size();) {
        const PendingRequest request = _pendingCustomStateRequests.at(i);
        if (request.folderAlias != folderAlias || request.listingPath != listingPath) {
            ++i;
            continue;
        }
        _pendingCustomStateRequests.removeAt(i);
        if (!request.socket)
            continue;
        Folder *folder = FolderMan::instance()->folder(folderAlias);
        SyncJournalFileRecord record;
        if (folder && folder->journalDb()->getFileRecord(request.relativePath, &record) && record.isValid()) {
            qCInfo(lcShellExtServer) << "Sending reply from LsColJob for socket: " << request.socket->socketDescriptor()
                                     << " and record: " << record.path();
            sendReply(request.socket, customStatePayload(record));
            finishConnection(request.socket);
        } else {
            qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << request.relativePath;
            closeSession(request.socket);
        }
    }
}

void ShellExtensionsServer::sendReply(QLocalSocket *socket, const QVariantMap &payload)
{
    // Written without waiting: the bytes leave as the event loop runs.
    socket->write(VfsShellExtensions::Protocol::createJsonMessage(payload));
}

void ShellExtensionsServer::finishConnection(QLocalSocket *socket)
{
    if (auto *timer = socket->findChild<QTimer *>(QStringLiteral("requestTimer")))
        timer->stop();
    // Disconnecting waits for the pending bytes to be written; the socket then deletes itself.
    socket->disconnectFromServer();
}

void ShellExtensionsServer::closeSession(QLocalSocket *socket)
{
    sendReply(socket, {});
    finishConnection(socket);
}

} // namespace TLN
