#pragma once

#include <QLocalServer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>

class QLocalSocket;

namespace TLN {

class Folder;

/// Answers the file manager's shell extension: thumbnails of placeholders (from the server's
/// previews) and custom states of items (locked, shared) from the journal, refreshed by listing
/// the item's directory at most every two minutes.
///
/// Each request has its own connection: one JSON message in, one out, then the connection ends.
/// Nothing here waits on the main thread: requests are gathered as they arrive, under a time
/// limit per connection, so a silent extension stalls nothing else.
class ShellExtensionsServer : public QObject
{
    Q_OBJECT
public:
    explicit ShellExtensionsServer(QObject *parent = nullptr);
    ~ShellExtensionsServer() override;

    /// The full socket name of this run; fresh at each start and published to the extension in
    /// an owner-only file beside it.
    [[nodiscard]] QString serverName() const { return _localServer.fullServerName(); }
    /// The file that holds the current server name.
    static QString serverNameFile();

    /// A request must arrive within this time and may not be longer than `maxRequestSize`.
    static constexpr int requestTimeoutMs = 30000;
    static constexpr qint64 maxRequestSize = 64 * 1024;

    struct ThumbnailRequestInfo
    {
        QString path;
        QSize size;
        QString folderAlias;
    };
    struct CustomStateRequestInfo
    {
        QString path;
        QString folderAlias;
    };

Q_SIGNALS:
    void directoryListingIterationFinished(const QString &folderAlias);

private Q_SLOTS:
    void slotNewConnection();

private:
    struct PendingRequest
    {
        QPointer<QLocalSocket> socket;
        QString folderAlias;
        QString listingPath;
        QString relativePath;
    };

    void readRequest(QLocalSocket *socket);
    void handleMessage(QLocalSocket *socket, const QVariantMap &message);
    void processThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestInfo &info);
    void processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &info);
    void listingFinished(const QString &folderAlias, const QString &listingPath);
    void sendReply(QLocalSocket *socket, const QVariantMap &payload);
    void closeSession(QLocalSocket *socket);
    void finishConnection(QLocalSocket *socket);
    /// The folder whose local path holds `path`, and the item's canonical path relative to it;
    /// null when the path (after resolving links) is not inside a synced folder.
    static Folder *folderAndRelativePath(const QString &path, QString *relativePath);

    QLocalServer _localServer;
    /// "<alias>\n<listing path>" of the share-state listings in progress.
    QStringList _runningListingPaths;
    QList<PendingRequest> _pendingCustomStateRequests;
    qint64 _shareStateCacheLifetime = 120000;
};

} // namespace TLN
