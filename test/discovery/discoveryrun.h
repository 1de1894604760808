#pragma once

#include "account.h"
#include "corvathtestserver.h"
#include "discovery.h"
#include "discoveryphase.h"
#include "lowsync_exclude.h"
#include "lowsync_vio_local_win.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QTest>

#include <memory>

namespace TLN::Test {

/// One discovery run as the engine drives it: a phase configured for a local folder, its
/// journal and an account, the root reconcile job, and what the run reported.
struct DiscoveryRun
{
    AccountPtr account;
    QString localDir; // ends with "/"
    SyncJournalDb *journal = nullptr;
    ExcludedFiles *excludes = nullptr;
    std::unique_ptr<DiscoveryPhase> phase;

    QList<SyncFileItemPtr> items;
    QString fatalError;
    bool finished = false;

    /// A phase with the engine's settings; adjust its members before start().
    DiscoveryPhase &prepare(int parallelNetworkJobs = 6)
    {
        items.clear();
        fatalError.clear();
        finished = false;
        phase = std::make_unique<DiscoveryPhase>();
        phase->_account = account;
        phase->_localDir = localDir;
        phase->_remoteFolder = QStringLiteral("/");
        phase->_statedb = journal;
        phase->_excludes = excludes;
        phase->_syncOptions._parallelNetworkJobs = parallelNetworkJobs;
        QObject::connect(phase.get(), &DiscoveryPhase::itemDiscovered, phase.get(),
            [this](const SyncFileItemPtr &item) { items.append(item); });
        QObject::connect(phase.get(), &DiscoveryPhase::fatalError, phase.get(),
            [this](const QString &message, ErrorCategory) { fatalError = message; });
        QObject::connect(phase.get(), &DiscoveryPhase::finished, phase.get(), [this] { finished = true; });
        return *phase;
    }

    /// Runs discovery until it finishes or fails; false on a time-out.
    bool start(int timeoutMs = 30000)
    {
        if (!phase)
            prepare();
        phase->startJob(new ProcessDirectoryJob(phase.get(), PinState::AlwaysLocal, 0, phase.get()));
        return QTest::qWaitFor([this] { return finished || !fatalError.isEmpty(); }, timeoutMs);
    }

    [[nodiscard]] SyncFileItemPtr item(const QString &file) const
    {
        for (const auto &i : items)
            if (i->_file == file)
                return i;
        return {};
    }

    /// Items that would remove or replace anything, on either side.
    [[nodiscard]] QStringList destructiveItems() const
    {
        QStringList result;
        for (const auto &i : items) {
            if (i->_instruction
                & (LowSyncEnums::LOWSYNC_INSTRUCTION_REMOVE | LowSyncEnums::LOWSYNC_INSTRUCTION_TYPE_CHANGE
                    | LowSyncEnums::LOWSYNC_INSTRUCTION_RENAME | LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC
                    | LowSyncEnums::LOWSYNC_INSTRUCTION_CONFLICT))
                result.append(i->_file);
        }
        return result;
    }
};

/// A WebDAV multistatus answer made of `responses`.
inline QByteArray multistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:pl=\"http://pellion.org/ns\">" + responses
        + "</d:multistatus>";
}

/// One entry of a multistatus answer whose properties `props` were all found.
inline QByteArray davResponse(const QByteArray &href, const QByteArray &props)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

/// Answers the next listing of the paths that match `pattern` with `body`, as XML.
inline TestServer::Fault cannedListing(const QString &pattern, const QByteArray &body)
{
    return { "PROPFIND", pattern, 207, body, { { "Content-Type", "application/xml; charset=utf-8" } } };
}

/// Records, as a completed sync would have, every path that exists both on the server and in
/// the local folder, so that the next discovery finds the tree unchanged.
inline bool recordSyncedTree(
    const TestServer::CorvathTestServer &server, const QString &user, const QString &localDir, SyncJournalDb &journal)
{
    for (const TestServer::FileInfo &info : server.list(user, QString(), true)) {
        lowsync_file_stat_s st;
        if (lowsync_vio_local_stat(localDir + info.path, &st) != 0)
            continue;
        SyncJournalFileRecord record;
        record._path = info.path.toUtf8();
        record._inode = st.inode;
        record._modtime = info.mtime; // a sync stores the server's time, of folders too
        record._type = info.isDirectory ? LowSyncEnums::ItemTypeDirectory : LowSyncEnums::ItemTypeFile;
        record._etag = info.etag;
        record._fileId = info.ocId.toUtf8();
        record._fileSize = info.isDirectory ? 0 : info.size;
        record._remotePerm = RemotePermissions::fromServerString(
            info.permissions, RemotePermissions::MountedPermissionAlgorithm::IgnoreMountRootProperty, QVariantMap());
        if (!journal.setFileRecord(record))
            return false;
    }
    journal.commit(QStringLiteral("recordSyncedTree"));
    return true;
}

} // namespace TLN::Test
