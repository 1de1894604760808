#pragma once

// Another program that syncs a folder: a process of its own that holds the folder's journal open
// (test/journal/journalholder.cpp) until it is let go.

#include <QProcess>
#include <QString>

namespace TLN::Test {

class JournalHolderProcess
{
public:
    static QString program() { return QStringLiteral(TLN_BINARY_DIR "/tln-journalholder"); }

    JournalHolderProcess() = default;
    ~JournalHolderProcess() { letGo(); }
    Q_DISABLE_COPY_MOVE(JournalHolderProcess)

    /// Starts the process on the journal; true once it holds it.
    bool hold(const QString &journalPath)
    {
        _process.start(program(), { journalPath });
        if (!_process.waitForStarted(10000))
            return false;
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(10000))
                return false;
        }
        return _process.readLine().trimmed() == "held";
    }

    qint64 processId() const { return _process.processId(); }

    /// Ends the process the way it ends by itself; true once it is gone.
    bool letGo()
    {
        if (_process.state() == QProcess::NotRunning)
            return true;
        _process.closeWriteChannel();
        if (_process.waitForFinished(10000))
            return true;
        _process.kill();
        _process.waitForFinished(5000);
        return false;
    }

    /// Ends the process as a crash would.
    void kill()
    {
        _process.kill();
        _process.waitForFinished(5000);
    }

private:
    QProcess _process;
};

} // namespace TLN::Test
