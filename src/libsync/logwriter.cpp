#include "logwriter.h"

#include <QDeadlineTimer>
#include <QFileDevice>

#include <pthread.h>

namespace TLN {

namespace {

/// Above this many characters waiting, a thread that logs waits for the file: a disk slower than
/// the lines come in must not grow the memory without end.
constexpr qsizetype MaxPending = 4 * 1024 * 1024;
/// How long the writer lets the lines of a busy stretch gather before it writes them: one wake-up
/// and one write for many lines, instead of one each.
constexpr int BatchWindowMs = 20;

} // namespace

LogWriter::LogWriter()
    : _thread([this] { run(); })
{
    pthread_setname_np(_thread.native_handle(), "TLN::LogWriter");
}

LogWriter::~LogWriter()
{
    {
        QMutexLocker locker(&_mutex);
        _stopping = true;
        _work.wakeAll();
    }
    _thread.join();
}

void LogWriter::setDevice(QFileDevice *device)
{
    QMutexLocker locker(&_mutex);
    waitUntilWritten(locker);
    _device = device;
}

void LogWriter::append(const QString &line)
{
    QMutexLocker locker(&_mutex);
    while (_pending.size() > MaxPending && !_stopping) {
        hurry();
        _progress.wait(&_mutex);
    }
    _pending.append(line);
    _pending.append(QLatin1Char('\n'));
    ++_added;
    // The writer is woken only when it waits for lines: those of a busy stretch find it
    // gathering or writing the batch before.
    if (_writerIdle)
        _work.wakeOne();
}

void LogWriter::appendAndWait(const QString &line)
{
    QMutexLocker locker(&_mutex);
    waitUntilWritten(locker);
    if (_device) {
        // No hand-over to the thread and back for a line that is waited for anyway.
        QByteArray bytes = line.toUtf8();
        bytes.append('\n');
        _device->write(bytes);
        _device->flush();
    }
}

void LogWriter::drain()
{
    QMutexLocker locker(&_mutex);
    waitUntilWritten(locker);
}

void LogWriter::waitUntilWritten(QMutexLocker<QMutex> &locker)
{
    Q_UNUSED(locker);
    if (_written != _added)
        hurry();
    while (_written != _added)
        _progress.wait(&_mutex);
}

void LogWriter::hurry()
{
    _hurry = true;
    _work.wakeOne();
}

void LogWriter::run()
{
    QMutexLocker locker(&_mutex);
    for (;;) {
        while (_pending.isEmpty() && !_stopping) {
            _writerIdle = true;
            _work.wait(&_mutex);
            _writerIdle = false;
        }
        if (_pending.isEmpty())
            return; // stopping with everything written
        if (!_stopping && !_hurry)
            _work.wait(&_mutex, QDeadlineTimer(BatchWindowMs));
        _hurry = false;
        const QString batch = std::exchange(_pending, QString());
        const quint64 upTo = _added;
        QFileDevice *device = _device;
        _progress.wakeAll(); // room for more lines
        locker.unlock();
        if (device) {
            device->write(batch.toUtf8());
            device->flush();
        }
        locker.relock();
        _written = upTo;
        _progress.wakeAll();
    }
}

} // namespace TLN
