#pragma once

// A sync folder with its journal and a propagator, run against a fresh test server: the setting
// of every propagation test.

#include "account.h"
#include "corvathtestserver.h"
#include "pellionpropagator.h"
#include "syncjournaldb.h"
#include "testenvironment.h"

#include "../network/networktestutil.h"

#include <memory>

namespace TLN::Test {

inline const QString PropagationUser = QStringLiteral("alice");
inline const QString PropagationPassword = QStringLiteral("secret");

struct PropagationFixture
{
    TestServer::CorvathTestServer server;
    QUrl base;
    AccountPtr account;
    QString localDir; ///< ends with "/"
    std::unique_ptr<SyncJournalDb> journal;
    QSet<QString> bulkBlockList;
    std::unique_ptr<PellionPropagator> propagator;

    PropagationFixture()
    {
        base = server.start();
        server.addUser(PropagationUser, PropagationPassword);
        account = makeAccount(base, PropagationUser, PropagationPassword);
        localDir = TestEnvironment::makeTempDir(QStringLiteral("sync")) + QLatin1Char('/');
        journal = std::make_unique<SyncJournalDb>(localDir + QStringLiteral(".sync_test.db"));
        propagator
            = std::make_unique<PellionPropagator>(account, localDir, QStringLiteral("/"), journal.get(), bulkBlockList);
    }

    QString local(const QString &path) const { return localDir + path; }

    /// The item discovery makes for a file that is new on the server.
    SyncFileItemPtr remoteItem(const QString &path) const
    {
        auto item = SyncFileItemPtr::create();
        item->_file = path;
        item->_type = LowSyncEnums::ItemTypeFile;
        item->_direction = SyncFileItem::Down;
        item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
        if (const auto info = server.fileInfo(PropagationUser, path)) {
            item->_etag = info->etag;
            item->_size = info->size;
            item->_modtime = info->mtime;
        }
        return item;
    }

    /// The logged requests of `method` (any when empty) whose path contains `pathPart`.
    QList<TestServer::LoggedRequest> requests(const QByteArray &method, const QString &pathPart = QString()) const
    {
        QList<TestServer::LoggedRequest> result;
        for (const auto &request : server.requestLog()) {
            if ((method.isEmpty() || request.method == method) && request.path.contains(pathPart))
                result.append(request);
        }
        return result;
    }
};

} // namespace TLN::Test
