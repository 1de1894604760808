/*
 * Adds a shared or exclusive lock to QFile by passing the open handle to the platform's lockFile()
 * and remembering the mode it obtained. The file has to be open before lock() or unlock() is
 * called.
 */
#include "singleinstance/qtlockedfile.h"

#include "platform/lockedfile.h"

#include <QtDebug>

namespace SharedTools {

QtLockedFile::QtLockedFile() = default;

QtLockedFile::QtLockedFile(const QString &name)
    : QFile(name)
{ }

QtLockedFile::~QtLockedFile()
{
    if (isOpen())
        unlock();
}

bool QtLockedFile::open(OpenMode mode)
{
    return QFile::open(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool QtLockedFile::lock(LockMode mode, bool block)
{
    if (!isOpen()) {
        qWarning("QtLockedFile::lock(): file is not opened");
        return false;
    }
    if (mode == _lockMode)
        return true;
    if (mode == NoLock)
        return unlock();
    // A change of mode gives up the old lock first. Others may take the file in between, and if
    // the new lock fails, the old one is not restored.
    if (_lockMode != NoLock)
        unlock();

    QString error;
    const auto platformMode = mode == ReadLock ? TLN::Platform::FileLock::Shared : TLN::Platform::FileLock::Exclusive;
    if (!TLN::Platform::lockFile(handle(), platformMode, block, &error)) {
        // Without blocking, a refusal is an ordinary answer, such as the one isClient() asks for,
        // so it is not logged.
        if (block)
            qWarning("QtLockedFile::lock(): %s", qPrintable(error));
        return false;
    }
    _lockMode = mode;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen()) {
        qWarning("QtLockedFile::unlock(): file is not opened");
        return false;
    }
    if (!isLocked())
        return true;
    QString error;
    if (!TLN::Platform::lockFile(handle(), TLN::Platform::FileLock::None, true, &error)) {
        qWarning("QtLockedFile::unlock(): %s", qPrintable(error));
        return false;
    }
    // Changed only after the platform call succeeded; on failure the file still counts as locked.
    _lockMode = NoLock;
    return true;
}

bool QtLockedFile::isLocked() const
{
    return _lockMode != NoLock;
}

QtLockedFile::LockMode QtLockedFile::lockMode() const
{
    return _lockMode;
}

} // namespace SharedTools
