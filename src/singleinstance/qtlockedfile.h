#pragma once

#include <QFile>

namespace SharedTools {

/// A file with an advisory lock: many readers or one writer. The lock belongs to this open file,
/// so it marks a live holder: it ends when the holder closes the file or dies. The file is never
/// removed on unlock, since a waiter that opened it meanwhile would then hold a lock on a file
/// nobody else can find.
class QtLockedFile : public QFile
{
public:
    enum LockMode {
        NoLock = 0,
        ReadLock = 1,
        WriteLock = 2,
    };

    QtLockedFile();
    explicit QtLockedFile(const QString &name);
    ~QtLockedFile() override;

    /// Opens the file; one it creates is readable and writable by the user only.
    bool open(OpenMode mode) override;

    bool lock(LockMode mode, bool block = true);
    bool unlock();
    bool isLocked() const;
    LockMode lockMode() const;

private:
    LockMode _lockMode = NoLock;
};

} // namespace SharedTools
