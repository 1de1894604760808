#pragma once

// Runs the built tray program as a real process with the test's isolated HOME and XDG folders,
// offscreen and without a tray.

#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTest>

namespace TLN::Test {

inline QString tolvaneProgram()
{
    return QStringLiteral(TLN_BINARY_DIR "/tolvane");
}

/// A private runtime folder for one test case, made the process's (and its children's) own, with
/// a cache folder of its own too: the one-instance lock lives there.
inline QString useFreshRuntimeFolder()
{
    const QString folder = TestEnvironment::makeTempDir(QStringLiteral("runtime"));
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(TestEnvironment::makeTempDir(QStringLiteral("cache"))));
    return folder;
}

/// One started instance of the program with its own configuration folder and log file.
struct TolvaneInstance
{
    QString confDir;
    QString logFile;
    QProcess process;

    explicit TolvaneInstance(const QString &name = QStringLiteral("first"))
        : confDir(TestEnvironment::makeTempDir(name + QStringLiteral("-conf")))
        , logFile(TestEnvironment::makeTempDir(name + QStringLiteral("-log")) + QStringLiteral("/tolvane.log"))
    {
        process.setProgram(tolvaneProgram());
        process.setProcessChannelMode(QProcess::SeparateChannels);
    }

    ~TolvaneInstance()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QStringList standardArguments() const
    {
        return { QStringLiteral("--confdir"), confDir, QStringLiteral("--logfile"), logFile,
            QStringLiteral("--logflush"), QStringLiteral("--background") };
    }

    void start(const QStringList &extra = {},
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(environment);
        process.setArguments(standardArguments() + extra);
        process.start();
    }

    QByteArray log() const { return readFile(logFile); }
    /// Waits until the instance is up: its start-up's last step is in the log.
    bool waitUntilRunning() const
    {
        for (int i = 0; i < 500; ++i) {
            if (log().contains("Creating the tray window"))
                return true;
            QTest::qWait(20);
        }
        return false;
    }
    bool waitForLog(const QByteArray &text) const
    {
        for (int i = 0; i < 500; ++i) {
            if (log().contains(text))
                return true;
            QTest::qWait(20);
        }
        return false;
    }
    /// Waits for a line of the log that holds `head` and, later on the same line, `tail`.
    bool waitForLogLine(const QByteArray &head, const QByteArray &tail) const
    {
        for (int i = 0; i < 500; ++i) {
            for (const QByteArray &line : log().split('\n')) {
                const qsizetype at = line.indexOf(head);
                if (at >= 0 && line.indexOf(tail, at + head.size()) >= 0)
                    return true;
            }
            QTest::qWait(20);
        }
        return false;
    }
};

/// The result of a short-lived start of the program.
struct RunResult
{
    int exitCode = -2;
    QByteArray standardError;
};

inline RunResult runTolvane(const QStringList &arguments, int timeoutMs = 30000,
    const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
    const QByteArray &standardInput = {})
{
    QProcess process;
    process.setProgram(tolvaneProgram());
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.start();
    if (!standardInput.isNull()) {
        process.write(standardInput);
        process.closeWriteChannel();
    }
    RunResult result;
    // The event loop runs meanwhile, so that peers inside the test can answer.
    for (int waited = 0; process.state() != QProcess::NotRunning && waited < timeoutMs; waited += 10)
        QTest::qWait(10);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -3;
    result.standardError = process.readAllStandardError();
    return result;
}

} // namespace TLN::Test
