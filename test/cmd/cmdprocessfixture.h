#pragma once

// The setting of the tests that run the built tolvanecmd as a real process: the test server with
// one user, a fresh local folder for each test, and what the checks read of both sides.

#include "corvathtestserver.h"
#include "testenvironment.h"

#include <QByteArrayList>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

namespace TLN::Test {

/// Relative path -> content; folders end with "/" and have no content.
using CmdTree = QMap<QString, QByteArray>;

inline QString cmdProgram()
{
    return QStringLiteral(TLN_BINARY_DIR "/tolvanecmd");
}

/// What a failed check shows of a run's output: the problems the program reported.
inline QByteArray reportedProblems(const QByteArray &output)
{
    QByteArrayList lines;
    for (const QByteArray &line : output.split('\n')) {
        if (line.contains(" warning ") || line.contains(" critical ") || !line.contains(" ["))
            lines.append(line.left(300));
    }
    return lines.join('\n').right(4000);
}

inline bool setModified(const QString &path, qint64 secsSinceEpoch)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite)
        && file.setFileTime(QDateTime::fromSecsSinceEpoch(secsSinceEpoch), QFileDevice::FileModificationTime);
}

/// A local file that is old enough for the client to upload at once; a later `modified` marks
/// an edit.
inline bool writeLocal(const QString &path, const QByteArray &content, qint64 modified = 1700000000)
{
    return writeFile(path, content) && setModified(path, modified);
}

inline bool isJournalName(const QString &name)
{
    return name.startsWith(QLatin1String(".sync_"));
}

/// The hidden name a download is written under before it takes the file's place.
inline bool isDownloadTemporary(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^\\..*\\.~[0-9a-f]+$"));
    return pattern.match(name).hasMatch();
}

/// The tree below `root`, leaving out the journal; download temporaries go to `temporaries` when
/// given, into the tree otherwise.
inline CmdTree localTree(const QString &root, QStringList *temporaries = nullptr, const QString &prefix = {})
{
    CmdTree tree;
    const auto entries
        = QDir(root).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString path = prefix + entry.fileName();
        if (isJournalName(entry.fileName()) || entry.fileName() == QLatin1String("lost+found"))
            continue;
        if (temporaries && isDownloadTemporary(entry.fileName())) {
            temporaries->append(path);
        } else if (entry.isDir()) {
            tree.insert(path + QLatin1Char('/'), {});
            tree.insert(localTree(entry.filePath(), temporaries, path + QLatin1Char('/')));
        } else {
            tree.insert(path, readFile(entry.filePath()));
        }
    }
    return tree;
}

/// The server with the user the runs log in as, and the local folder of the current test.
struct CmdProcessFixture
{
    static inline const QString User = QStringLiteral("ann");
    static inline const QString Password = QStringLiteral("s3cr3t-pw");

    TestServer::CorvathTestServer _server;
    QUrl _base;
    QString _local;

    /// For initTestCase: the program is built and the server runs with the user.
    void startServer()
    {
        QVERIFY2(QFileInfo(cmdProgram()).isExecutable(), qPrintable(cmdProgram()));
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Ann"));
    }

    /// For init: an empty account without faults or logged requests, and a new local folder.
    void resetSides()
    {
        _server.clearAccount(User);
        _server.clearFaults();
        _server.clearRequestLog();
        _local = TestEnvironment::makeTempDir(QStringLiteral("local"));
    }

    CmdTree remoteTree() const { return remoteTree(_server); }

    static CmdTree remoteTree(const TestServer::CorvathTestServer &server)
    {
        CmdTree tree;
        for (const auto &info : server.list(User, {}, true)) {
            if (info.isDirectory)
                tree.insert(info.path + QLatin1Char('/'), {});
            else
                tree.insert(info.path, server.fileContent(User, info.path));
        }
        return tree;
    }
};

} // namespace TLN::Test
