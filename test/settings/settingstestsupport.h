#pragma once

// Accounts on the test server and folders on temporary local folders for the settings tests.

#include "../foldermanager/foldertestsupport.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

namespace TLN::Test {

inline QString canonicalTempDir(const QString &name)
{
    return QFileInfo(TestEnvironment::makeTempDir(name)).canonicalFilePath();
}

/// One full run of the folder. The previous run may still be closing after its result came: this
/// starts once the folder took the request, then waits for that run's end. `fullLocalDiscovery`
/// stands for what the file watcher reports in the running program.
inline bool runFolderSync(Folder *folder, bool fullLocalDiscovery = false)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!QTest::qWaitFor([folder] { return !folder->isBusy(); }, 10000))
            return false;
        if (fullLocalDiscovery)
            folder->slotNextSyncFullLocalDiscovery();
        QSignalSpy started(folder, &Folder::syncStarted);
        QSignalSpy finished(folder, &Folder::syncFinished);
        folder->startSync();
        if (started.isEmpty()) {
            QTest::qWait(20);
            continue;
        }
        return finished.wait(30000);
    }
    return false;
}

} // namespace TLN::Test
