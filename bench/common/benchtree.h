#pragma once

// The unchanged tree of 100,000 files the engine benchmarks run over: the same files in the local
// folder and on the test server, recorded as synced in the journal, so that a run finds nothing
// to do.

#include "corvathtestserver.h"
#include "discoveryrun.h"
#include "networktestutil.h"
#include "syncjournaldb.h"
#include "testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QList>

#include <algorithm>
#include <cstdio>

namespace TLN::Bench {

inline constexpr int TreeFolders = 100;
inline constexpr int TreeFilesPerFolder = 1000;
inline constexpr int TreeFiles = TreeFolders * TreeFilesPerFolder;
inline constexpr qint64 TreeModtime = 1700000000;
inline const QString TreeUser = QStringLiteral("alice");
inline const QString TreePassword = QStringLiteral("secret");

/// Starts the server with the tree's user; an invalid URL, with the reason printed, when it
/// cannot.
inline QUrl startTreeServer(TestServer::CorvathTestServer &server)
{
    const QUrl base = server.start();
    if (!base.isValid()) {
        std::fprintf(stderr, "cannot start the test server: %s\n", qPrintable(server.errorString()));
        return base;
    }
    server.addUser(TreeUser, TreePassword);
    return base;
}

/// Writes the tree into `localDir` (ends with "/") and onto the server and records it in the
/// journal; prints how long that took, or why it failed (false then).
inline bool buildSyncedTree(TestServer::CorvathTestServer &server, const QString &localDir, SyncJournalDb &journal)
{
    QElapsedTimer timer;
    timer.start();
    bool ok = true;
    for (int f = 0; ok && f < TreeFolders; ++f) {
        const QString folder = QStringLiteral("folder%1").arg(f);
        ok = QDir().mkpath(localDir + folder);
        for (int i = 0; ok && i < TreeFilesPerFolder; ++i) {
            const QString path = folder + QStringLiteral("/file-%1.txt").arg(i);
            ok = server.putFile(TreeUser, path, "x", TreeModtime) && Test::writeFile(localDir + path, "x")
                && c_utimes(localDir + path, TreeModtime) == 0;
        }
    }
    if (!ok || !Test::recordSyncedTree(server, TreeUser, localDir, journal)) {
        std::fprintf(stderr, "cannot build the tree\n");
        return false;
    }
    std::printf(
        "tree of %d files in %d folders built in %.1f s\n", TreeFiles, TreeFolders, double(timer.elapsed()) / 1000);
    return true;
}

/// Prints the median of the run times (in ms) with the rate over the tree's files.
inline void printMedianRun(const char *what, QList<qint64> times)
{
    if (times.isEmpty())
        return;
    std::sort(times.begin(), times.end());
    const qint64 median = times.at(times.size() / 2);
    std::printf("median %s: %lld ms (%.0f files/s)\n", what, static_cast<long long>(median),
        median > 0 ? double(TreeFiles) * 1000 / double(median) : 0.0);
}

} // namespace TLN::Bench
