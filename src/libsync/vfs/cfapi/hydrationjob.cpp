#include "hydrationjob.h"

#include "cfapiwrapper.h"
#include "vfs_cfapi.h"

#include "account.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "encryptedfoldermetadatahandler.h"
#include "filesystem.h"
#include "platform/localsocket.h"
#include "propagatedownload.h"
#include "syncfileitem.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QNetworkReply>

#include <algorithm>

Q_LOGGING_CATEGORY(lcHydration, "corvath.sync.vfs.hydrationjob", QtInfoMsg)

namespace TLN {

HydrationJob::HydrationJob(QObject *parent)
    : QObject(parent)
{ }

HydrationJob::~HydrationJob()
{
    // The servers' socket files go with them; a download still running ends here too.
    if (_job)
        _job->cancel();
}

QString HydrationJob::shownPath() const
{
    // The plain names of encrypted files stay out of the log.
    return _isEncryptedFile ? _e2eMangledName : _folderPath;
}

void HydrationJob::setRemotePath(const QString &remotePath)
{
    _remotePath = Utility::noLeadingSlashPath(remotePath);
}

QLocalServer *HydrationJob::openServer(const QString &name)
{
    auto *server = new QLocalServer(this);
    const QString path = CfApiWrapper::hydrationSocketPath(name);
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        qCCritical(lcHydration) << "Couldn't get server to listen" << name << _localPath << shownPath();
        delete server;
        if (!_isCancelled)
            emitFinished(Error);
        return nullptr;
    }
    qCInfo(lcHydration) << "Server ready, waiting for connections" << name << _localPath << shownPath();
    return server;
}

void HydrationJob::start()
{
    Q_ASSERT(_account && _journal && !_localPath.isEmpty() && !_requestId.isEmpty() && !_folderPath.isEmpty());

    _signalServer = openServer(_requestId + QStringLiteral(":cancellation"));
    if (!_signalServer)
        return;
    connect(_signalServer, &QLocalServer::newConnection, this, &HydrationJob::onCancellationServerNewConnection);

    _transferDataServer = openServer(_requestId);
    if (!_transferDataServer)
        return;
    connect(_transferDataServer, &QLocalServer::newConnection, this, &HydrationJob::onNewDataConnection);
}

QLocalSocket *HydrationJob::nextOwnConnection(QLocalServer *server)
{
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        // Only the fetch callback of this process may take part: another program of the same
        // user that guessed the name gets nothing and cannot end the hydration.
        if (Platform::isSameProcessPeer(socket->socketDescriptor()))
            return socket;
        qCWarning(lcHydration) << "Refused a connection from another process for" << _requestId;
        socket->abort();
        socket->deleteLater();
    }
    return nullptr;
}

void HydrationJob::onCancellationServerNewConnection()
{
    if (_signalSocket) {
        nextOwnConnection(_signalServer); // refuses strangers; the callback connects once
        return;
    }
    QLocalSocket *socket = nextOwnConnection(_signalServer);
    if (!socket)
        return;
    qCInfo(lcHydration) << "Got new connection on cancellation server" << _requestId << shownPath();
    _signalSocket = socket;
}

void HydrationJob::onNewDataConnection()
{
    if (_transferDataSocket || _ended) {
        if (QLocalSocket *extra = nextOwnConnection(_transferDataServer)) {
            extra->abort();
            extra->deleteLater();
        }
        return;
    }
    if (_isEncryptedFile)
        handleNewConnectionForEncryptedFile();
    else
        handleNewConnection();
}

void HydrationJob::handleNewConnection()
{
    QLocalSocket *socket = nextOwnConnection(_transferDataServer);
    if (!socket)
        return;
    qCInfo(lcHydration) << "Got new connection starting GETFileJob" << _requestId << shownPath();
    _transferDataSocket = socket;
    // The download pauses while the callback has not taken what was sent: the file is never
    // held in memory as a whole.
    connect(_transferDataSocket, &QLocalSocket::bytesWritten, this, &HydrationJob::updateChoke);

    // The folder's remote path with one slash after it; the account's root has none.
    const QString remoteFolder = _remotePath.isEmpty() || _remotePath.endsWith(QLatin1Char('/'))
        ? _remotePath
        : _remotePath + QLatin1Char('/');
    _job = new GETFileJob(_account, remoteFolder + _folderPath, _transferDataSocket, {}, {}, 0, this);
    connect(_job, &GETFileJob::finishedSignal, this, &HydrationJob::onGetFinished);
    connect(_job, &GETFileJob::downloadProgress, this, &HydrationJob::updateChoke);
    _job->start();
}

void HydrationJob::handleNewConnectionForEncryptedFile()
{
    QLocalSocket *socket = nextOwnConnection(_transferDataServer);
    if (!socket)
        return;
    _transferDataSocket = socket;
    qCInfo(lcHydration) << "Got new connection for encrypted file. Getting required info for decryption...";
    connect(_transferDataSocket, &QLocalSocket::bytesWritten, this, &HydrationJob::updateChoke);

    // The key of the file is in its folder's metadata, addressed by the folder's encrypted path.
    const QString remoteFolder = _remotePath.isEmpty() || _remotePath.endsWith(QLatin1Char('/'))
        ? _remotePath
        : _remotePath + QLatin1Char('/');
    const qsizetype slash = _e2eMangledName.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = remoteFolder + (slash < 0 ? QString() : _e2eMangledName.left(slash));
    SyncJournalFileRecord rootRecord;
    const QString relativeParent = slash < 0 ? QString() : _e2eMangledName.left(slash);
    if (_e2eMangledName.isEmpty() || !_journal->getRootE2eFolderRecord(relativeParent, &rootRecord)
        || !rootRecord.isValid()) {
        emitFinished(Error);
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(
        _account, parentPath, _remotePath.isEmpty() ? QStringLiteral("/") : _remotePath, _journal, rootRecord.path());
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &HydrationJob::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
}

void HydrationJob::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    if (_isCancelled || _ended)
        return;
    if (statusCode != 200) {
        qCCritical(lcHydration) << "Failed to find encrypted metadata information of remote file" << _e2eMangledName
                                << message;
        emitFinished(Error);
        return;
    }
    qCDebug(lcHydration) << "Metadata Received reading" << _e2eMangledName;
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        qCCritical(lcHydration) << "Failed to find encrypted metadata information of a remote file" << _e2eMangledName;
        emitFinished(Error);
        return;
    }
    const QString encryptedName = _e2eMangledName.section(QLatin1Char('/'), -1);
    const auto files = metadata->files();
    const auto entry = std::find_if(files.cbegin(), files.cend(),
        [&](const FolderMetadata::EncryptedFile &file) { return file.encryptedFilename == encryptedName; });
    if (entry == files.cend()) {
        // No key, nothing to hand over: undecryptable bytes must not become the file.
        _errorString = tr("The file is not listed in its folder's encryption data.");
        emitFinished(Error);
        return;
    }
    qCDebug(lcHydration) << "Found matching encrypted metadata for file, starting download" << _requestId << shownPath();
    const QString remoteFolder = _remotePath.isEmpty() || _remotePath.endsWith(QLatin1Char('/'))
        ? _remotePath
        : _remotePath + QLatin1Char('/');
    auto *job = new GETEncryptedFileJob(
        _account, remoteFolder + _e2eMangledName, _transferDataSocket, {}, {}, 0, *entry, this);
    SyncJournalFileRecord record;
    if (_journal->getFileRecord(_folderPath, &record) && record.isValid())
        job->setEncryptedSize(record._fileSize + 16);
    _job = job;
    connect(_job, &GETFileJob::finishedSignal, this, &HydrationJob::onGetFinished);
    connect(_job, &GETFileJob::downloadProgress, this, &HydrationJob::updateChoke);
    _job->start();
}

void HydrationJob::updateChoke()
{
    if (!_job || !_transferDataSocket)
        return;
    const bool choke = _transferDataSocket->bytesToWrite() > MaxPendingBytes;
    if (choke != _choked) {
        _choked = choke;
        _job->setChoked(choke);
    }
}

void HydrationJob::onGetFinished()
{
    QNetworkReply *reply = _job ? _job->reply() : nullptr;
    if (reply) {
        _errorCode = reply->error();
        _statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (_errorCode != 0 || (_statusCode != 200 && _statusCode != 204))
            _errorString = _job->errorString().isEmpty() ? reply->errorString() : _job->errorString();
    }
    if (_errorString.isEmpty())
        qCInfo(lcHydration) << "GETFileJob finished" << _requestId << shownPath();
    else
        qCInfo(lcHydration) << "GETFileJob finished" << _requestId << shownPath() << _errorCode << _statusCode << _errorString;
    _job = nullptr; // it deletes itself

    if (_isCancelled) {
        _errorCode = 0;
        _statusCode = 0;
        _errorString.clear();
        return;
    }
    // A status other than success without a network error (a redirect page, say) is no content.
    if (_errorCode == 0 && _statusCode != 200 && _statusCode != 204 && _errorString.isEmpty())
        _errorString = tr("Unexpected reply status %1").arg(_statusCode);
    emitFinished(_errorCode != 0 || !_errorString.isEmpty() ? Error : Success);
}

void HydrationJob::emitFinished(Status status)
{
    if (_ended)
        return;
    _ended = true;
    _status = status;
    if (_signalSocket)
        _signalSocket->close();

    if (status != Success || !_transferDataSocket) {
        if (_transferDataSocket)
            _transferDataSocket->close();
        Q_EMIT finished(this);
        return;
    }
    // Only once the callback has every byte: the disconnect follows the last write.
    connect(_transferDataSocket, &QLocalSocket::disconnected, this, [this] {
        _transferDataSocket->close();
        Q_EMIT finished(this);
    });
    _transferDataSocket->disconnectFromServer();
}

void HydrationJob::cancel()
{
    if (_ended) {
        // Too late: what the job delivered stands.
        return;
    }
    _isCancelled = true;
    if (_job)
        _job->cancel();
    if (_signalSocket) {
        _signalSocket->write("cancelled");
        _signalSocket->flush();
        _signalSocket->close();
    }
    if (_transferDataSocket)
        _transferDataSocket->close();
    emitFinished(Cancelled);
}

void HydrationJob::markIncomplete(const QString &reason)
{
    if (_status != Success)
        return;
    qCWarning(lcHydration) << "The content handed over does not match the placeholder" << _requestId << shownPath() << reason;
    _status = Error;
    _incompleteReason = reason;
}

void HydrationJob::finalize(VfsCfApi *vfs)
{
    SyncJournalFileRecord record;
    if (!_journal->getFileRecord(_folderPath, &record)) {
        qCWarning(lcHydration) << "could not get file from local DB" << shownPath();
        return;
    }
    if (!record.isValid()) {
        qCWarning(lcHydration) << "Couldn't find record to update after hydration" << _requestId << shownPath();
        return;
    }
    if (_isCancelled || (_isEncryptedFile && _status != Success)) {
        // What arrived is dropped: the placeholder comes back as it was. For an encrypted file
        // that includes bytes whose tag did not hold. A placeholder that was moved away meanwhile
        // is no longer here to come back: its new name stays, and the run moves it on the server.
        if (!FileSystem::fileExists(_localPath + _folderPath))
            return;
        FileSystem::remove(_localPath + _folderPath);
        const auto item = SyncFileItem::fromSyncJournalFileRecord(record);
        vfs->createPlaceholder(*item);
        return;
    }
    // Only content that landed under the record's name makes it a file. A placeholder renamed or
    // moved while it was filled is still the placeholder of the server's file, of the server's
    // size: the run takes its new name for a move of it.
    const QString path = _localPath + _folderPath;
    const bool landed = _status == Success && FileSystem::fileExists(path);
    if (_status == Success && !landed)
        qCWarning(lcHydration) << "The placeholder left its place while it was filled" << _requestId << shownPath();
    record._type = landed ? LowSyncEnums::ItemTypeFile : LowSyncEnums::ItemTypeVirtualFile;
    if (landed)
        record._fileSize = FileSystem::getSize(path);
    const auto stored = _journal->setFileRecord(record);
    if (!stored)
        qCWarning(lcHydration) << "Error when setting the file record to the database" << record._path << stored.error();
}

} // namespace TLN
