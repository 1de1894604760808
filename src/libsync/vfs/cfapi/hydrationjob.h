#pragma once

#include "accountfwd.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

namespace TLN {

class EncryptedFolderMetadataHandler;
class GETFileJob;
class SyncJournalDb;
class VfsCfApi;

/// One on-demand download of a placeholder: serves the data and cancellation sockets of one
/// request, streams the file from the server into the data socket, and afterwards brings the
/// file's journal record up to date. Lives on the main thread; the fetch callback reaches it
/// only through its sockets and the plug-in.
class HydrationJob : public QObject
{
    Q_OBJECT
public:
    enum Status { Success = 0, Error = 1, Cancelled = 2 };
    Q_ENUM(Status)

    explicit HydrationJob(QObject *parent = nullptr);
    ~HydrationJob() override;

    void setAccount(const AccountPtr &account) { _account = account; }
    void setRemotePath(const QString &remotePath);
    void setLocalPath(const QString &localPath) { _localPath = localPath; }
    void setJournal(SyncJournalDb *journal) { _journal = journal; }
    void setRequestId(const QString &requestId) { _requestId = requestId; }
    void setFolderPath(const QString &folderPath) { _folderPath = folderPath; }
    void setIsEncryptedFile(bool isEncrypted) { _isEncryptedFile = isEncrypted; }
    void setE2eMangledName(const QString &name) { _e2eMangledName = name; }

    QString requestId() const { return _requestId; }
    QString folderPath() const { return _folderPath; }
    Status status() const { return _status; }
    int errorCode() const { return _errorCode; }
    int statusCode() const { return _statusCode; }
    /// What went wrong: the download's error, else why the content did not fit.
    QString errorString() const { return _errorString.isEmpty() ? _incompleteReason : _errorString; }
    /// Whether the job has ended (emitted finished); until then it counts as running.
    bool hasEnded() const { return _ended; }

    void start();
    /// Ends a running job as cancelled; a job that has ended stays as it ended.
    void cancel();
    /// The fetch did not hand over the file's whole content (the server's content no longer
    /// fits the placeholder, say): a job that ended well counts as failed.
    void markIncomplete(const QString &reason);
    /// Updates the journal after the job ended; the plug-in calls it on the callback's request.
    void finalize(VfsCfApi *vfs);

    /// Data that waits unsent in the data socket beyond this makes the download pause.
    static constexpr qint64 MaxPendingBytes = 1024 * 1024;

Q_SIGNALS:
    void finished(TLN::HydrationJob *job);

private Q_SLOTS:
    void onCancellationServerNewConnection();
    void onNewDataConnection();
    void handleNewConnection();
    void handleNewConnectionForEncryptedFile();
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);
    void onGetFinished();

private:
    void emitFinished(Status status);
    QLocalServer *openServer(const QString &name);
    /// The next pending connection that comes from this very process; others are closed unread.
    QLocalSocket *nextOwnConnection(QLocalServer *server);
    [[nodiscard]] QString shownPath() const;
    void updateChoke();

    AccountPtr _account;
    QString _remotePath;
    QString _localPath;
    SyncJournalDb *_journal = nullptr;
    bool _isCancelled = false;
    QString _requestId;
    QString _folderPath;
    bool _isEncryptedFile = false;
    QString _e2eMangledName;
    QLocalServer *_transferDataServer = nullptr;
    QLocalServer *_signalServer = nullptr;
    QLocalSocket *_transferDataSocket = nullptr;
    QLocalSocket *_signalSocket = nullptr;
    QPointer<GETFileJob> _job;
    Status _status = Success;
    int _errorCode = 0;
    int _statusCode = 0;
    QString _errorString;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    QString _incompleteReason;
    bool _ended = false;
    bool _choked = false;
};

} // namespace TLN
