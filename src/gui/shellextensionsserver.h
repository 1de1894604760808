#pragma once

#include <QLocalServer>
#include <QList>
#include <QMap>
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

    /// The full socket name the server listens on: the extension's well-known name, in the
    /// user's private runtime folder.
    [[nodiscard]] QString serverName() const { return _localServer.fullServerName(); }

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
    void readRequest(QLocalSocket *socket);
    void handleMessage(QLocalSocket *socket, const QVariantMap &message);
    void processThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestInfo &info);
    void processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &info);
    /// Answers the request on `socket` once the listing of `parent` in the folder of `alias`
    /// has ended.
    void waitForListing(QLocalSocket *socket, const QString &alias, const QString &parent, const QString &relative);
    void sendReply(QLocalSocket *socket, const QVariantMap &payload);
    void closeSession(QLocalSocket *socket);
    void finishConnection(QLocalSocket *socket);
    /// The first folder, in alias order, whose local path (with its "/") begins `path`.
    static Folder *folderForPath(const QString &path);

    QLocalServer _localServer;
    /// The directories (below the account's files root) whose share-state listing runs.
    QStringList _runningListingPaths;
    QMap<qintptr, QMetaObject::Connection> _pendingCustomStateConnections;
    qint64 _shareStateCacheLifetime = 120000;
};

} // namespace TLN
