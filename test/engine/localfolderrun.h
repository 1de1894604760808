#pragma once

#include "account.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testenvironment.h"

#include "../network/networktestutil.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace TLN::Test {

/// A sync folder of its own for each test, its journal beside it, and the test server's account
/// "ann": what the engine tests of local disks and saves share. Call its steps from the test's
/// initTestCase(), init() and cleanup().
class LocalFolderRun
{
protected:
    const QString User = QStringLiteral("ann");
    const QString Password = QStringLiteral("secret");

    TestServer::CorvathTestServer _server;
    AccountPtr _account;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<QTemporaryDir> _journalDir;
    std::unique_ptr<SyncJournalDb> _journal;

    QString local(const QString &relative = {}) const { return _dir->path() + QLatin1Char('/') + relative; }

    void startServer()
    {
        const QUrl base = _server.start();
        QVERIFY2(base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Ann"));
        _account = makeAccount(base, User, Password);
        ConfigFile().setPromptDeleteFiles(false);
    }

    void makeFreshFolder()
    {
        _server.clearAccount(User);
        _server.clearRequestLog();
        _dir = std::make_unique<QTemporaryDir>(TestEnvironment::makeTempDir() + QStringLiteral("/syncXXXXXX"));
        _journalDir = std::make_unique<QTemporaryDir>(TestEnvironment::makeTempDir() + QStringLiteral("/dbXXXXXX"));
        QVERIFY(_dir->isValid() && _journalDir->isValid());
        _journal = std::make_unique<SyncJournalDb>(_journalDir->path() + QStringLiteral("/journal.db"));
    }

    void dropFolder()
    {
        QTRY_COMPARE_WITH_TIMEOUT(_server.requestsInProgress(), 0, 30000);
        _journal.reset();
        _dir.reset();
        _journalDir.reset();
    }

    /// One run of the engine on the folder; `caseProbe`, when given, answers in place of the
    /// probe of the folder's disk.
    bool runSync(std::function<bool(const QString &)> caseProbe = {})
    {
        SyncEngine engine(_account, local(), SyncOptions(), QStringLiteral("/"), _journal.get());
        if (caseProbe)
            engine.setFolderCaseProbe(std::move(caseProbe));
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        if (finished.isEmpty() && !finished.wait(60000))
            return false;
        return finished.first().first().toBool();
    }
};

} // namespace TLN::Test
