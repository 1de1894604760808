#pragma once

#include "accountstate.h"
#include "socketapi/socketapijob.h"
#include "syncfileitem.h"

#include <QObject>
#include <QSharedPointer>
#include <QStringList>
#include <QTemporaryFile>

namespace TLN {

class SyncEngine;
class SyncJournalDb;

/// The socket API's "upload files from": every file of a local folder whose name matches a
/// pattern goes into a new folder of one account, through one sync run with a journal of its
/// own, without a sync folder. The request is answered with the paths that were synced, or
/// with what went wrong; the job goes once the answer is out.
class SocketUploadJob : public QObject
{
    Q_OBJECT
public:
    explicit SocketUploadJob(const QSharedPointer<SocketApiJobV2> &job);
    ~SocketUploadJob() override;

    /// False when construction already answered the request with a failure.
    [[nodiscard]] bool isReady() const { return _engine != nullptr; }
    void start();

private:
    /// Checks the arguments and opens the journal's file; the failure text, or empty.
    QString setUp(const AccountStatePtr &accountState);
    void fail(const QString &message);
    /// Starts the run once no other engine runs: the program runs one at a time, and an engine
    /// asked to start meanwhile does nothing.
    void startSyncWhenFree();

    QSharedPointer<SocketApiJobV2> _apiJob;
    QString _localPath;
    QString _remotePath;
    QString _pattern;
    QString _accountName;
    QTemporaryFile _tmp;
    SyncJournalDb *_db = nullptr;
    SyncEngine *_engine = nullptr;
    QStringList _syncedFiles;
    bool _answered = false;
};

} // namespace TLN
