#pragma once

#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <thread>

class QFileDevice;

namespace TLN {

/// Writes log lines to the open log file on a thread of its own, so that a thread that logs a
/// line a name (discovery of a large folder) does not wait for the disk. Lines reach the file in
/// the order they were added, each batch in one write, a few milliseconds after the first line of
/// the batch.
class LogWriter
{
public:
    LogWriter();
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    /// Where lines go from now on; lines added before are written to the previous file first.
    /// Null stops writing.
    void setDevice(QFileDevice *device);
    /// `line` and a line break.
    void append(const QString &line);
    /// The same, written by the calling thread after the lines before it: the line is in the
    /// file when this returns.
    void appendAndWait(const QString &line);
    /// Returns once every line added so far is in the file.
    void drain();

private:
    void run();
    void waitUntilWritten(QMutexLocker<QMutex> &locker);
    /// Ends the writer's gathering of a batch: someone waits for it.
    void hurry();

    QMutex _mutex;
    QWaitCondition _work;
    QWaitCondition _progress;
    QString _pending;
    QFileDevice *_device = nullptr;
    quint64 _added = 0;
    quint64 _written = 0;
    bool _stopping = false;
    bool _writerIdle = false;
    bool _hurry = false;
    std::thread _thread;
};

} // namespace TLN
