#pragma once

#include "accountfwd.h"
#include "tolvanesynclib.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

namespace TLN {

class DiscoverySingleDirectoryJob;
class RequestEtagJob;
class SyncJournalDb;
class SyncJournalFileRecord;
struct RemoteInfo;

/// Learns the ETag a folder has on the server once this run has filled it, so that its record
/// can carry that ETag and the next run need not list the folder again.
///
/// A folder's ETag changes with every file that lands in it, so the one known when the folder was
/// created is stale as soon as its files are sent. The server's ETag after the uploads is only
/// taken when the server is seen to hold exactly what the journal records below the folder: the
/// folder's ETag is read first, then the folder is listed; the listing must report the same ETag
/// (nothing changed in between, in whatever order the server reads a listing) and children that
/// match their records one for one. Anything else (a change by someone else, an upload that
/// failed, an unreadable reply, a failed request) gives no ETag, and the folder is read again by
/// the next run as before.
class TLN_SYNC_EXPORT DirectoryEtagCheck : public QObject
{
    Q_OBJECT
public:
    /// `path` is the folder's path in the journal; `remoteFolder` is the remote folder of the sync
    /// (with its trailing slash), as the propagator has it.
    DirectoryEtagCheck(const AccountPtr &account, SyncJournalDb *journal, const QString &remoteFolder,
        const QString &path, QObject *parent = nullptr);
    ~DirectoryEtagCheck() override;

    void start();
    /// Stops the requests; `finished` is not emitted any more.
    void abort();

    /// Whether `entries`, the children of one server listing, are exactly what `records`, the
    /// journal's records of the same folder's children, say of the server: the same names, and for
    /// each name the same type, ETag, file id, permissions, size and modification time, so that the
    /// listing would give discovery nothing to do. A value discovery would refuse (no ETag, say) or
    /// anything it treats specially (encrypted, locked, unreadable, virtual) is never a match.
    static bool listingMatchesRecords(const QList<RemoteInfo> &entries, const QList<SyncJournalFileRecord> &records);

Q_SIGNALS:
    /// The folder's confirmed ETag and its modification time on the server as the same listing
    /// reported them; an empty ETag when it could not be confirmed.
    void finished(const QByteArray &etag, qint64 modtime);

private:
    void listFolder(const QByteArray &etagBefore);
    void compare(const QList<RemoteInfo> &entries, qint64 modtime);
    void report(const QByteArray &etag, qint64 modtime = 0);

    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _remoteFolder;
    QString _path;
    QByteArray _etagBefore;
    QByteArray _listedEtag;
    bool _unusableEntry = false;
    bool _done = false;
    QPointer<RequestEtagJob> _etagJob;
    QPointer<DiscoverySingleDirectoryJob> _listingJob;
};

} // namespace TLN
