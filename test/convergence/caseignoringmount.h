/*
 * Builds the volume step by step in the constructor: check the prerequisites, create an image file
 * in a temporary folder, format it, attach it to a loop device and mount that device. The first
 * step that fails stores its reason and returns, so callers must ask isMounted() before using
 * path(). The destructor undoes the steps that were reached.
 */
#pragma once

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include <unistd.h>

namespace TLN::Test {

/// A small exFAT volume mounted through FUSE: a disk that ignores letter case, as most disks of
/// the platform the client is made for do. It needs root (for the loop device), /dev/fuse and the
/// exFAT tools; `whyNot()` tells what is missing when it could not be mounted.
class CaseIgnoringMount
{
public:
    CaseIgnoringMount()
    {
        if (::geteuid() != 0) {
            _whyNot = QStringLiteral("a loop device needs root");
            return;
        }
        if (!QFile::exists(QStringLiteral("/dev/fuse"))) {
            _whyNot = QStringLiteral("no /dev/fuse");
            return;
        }
        for (const char *tool : { "mkfs.exfat", "mount.exfat-fuse", "losetup", "umount" }) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                _whyNot = QStringLiteral("%1 is not installed (packages exfatprogs, exfat-fuse)").arg(tool);
                return;
            }
        }
        _dir = std::make_unique<QTemporaryDir>();
        const QString image = _dir->filePath(QStringLiteral("disk.img"));
        _mountPoint = _dir->filePath(QStringLiteral("mnt"));
        QFile file(image);
        // 128 << 20 is 134217728 bytes, the 128 MiB that the file system is then made in.
        if (!_dir->isValid() || !QDir().mkpath(_mountPoint) || !file.open(QIODevice::WriteOnly)
            || !file.resize(128 << 20)) {
            _whyNot = QStringLiteral("no room for the disk image");
            return;
        }
        file.close();
        QString output;
        if (!run(QStringLiteral("mkfs.exfat"), { image }, &output)) {
            _whyNot = QStringLiteral("mkfs.exfat failed: ") + output;
            return;
        }
        if (!run(QStringLiteral("losetup"), { QStringLiteral("-f"), QStringLiteral("--show"), image }, &output)) {
            _whyNot = QStringLiteral("no loop device: ") + output;
            return;
        }
        // losetup --show prints the device it picked, with a line end that is trimmed. Kept before
        // mounting, so the destructor detaches the device even when the mount fails.
        _loopDevice = output.trimmed();
        if (!run(QStringLiteral("mount.exfat-fuse"), { _loopDevice, _mountPoint }, &output)) {
            _whyNot = QStringLiteral("mount.exfat-fuse failed: ") + output;
            return;
        }
        _mounted = true;
    }

    ~CaseIgnoringMount()
    {
        // Unmount first, since the device is in use while mounted. The image and mount point go
        // last, when _dir is destroyed after this body.
        if (_mounted)
            run(QStringLiteral("umount"), { _mountPoint }, nullptr);
        if (!_loopDevice.isEmpty())
            run(QStringLiteral("losetup"), { QStringLiteral("-d"), _loopDevice }, nullptr);
    }

    CaseIgnoringMount(const CaseIgnoringMount &) = delete;
    CaseIgnoringMount &operator=(const CaseIgnoringMount &) = delete;

    [[nodiscard]] bool isMounted() const { return _mounted; }
    [[nodiscard]] QString whyNot() const { return _whyNot; }
    // Already set when a later step failed, so a non-empty path does not mean that a volume is
    // mounted.
    [[nodiscard]] QString path() const { return _mountPoint; }

private:
    static bool run(const QString &program, const QStringList &arguments, QString *output)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        const bool finished = process.waitForFinished(30000);
        // Standard error is merged in, so a failed tool's own message ends up in whyNot().
        if (output)
            *output = QString::fromLocal8Bit(process.readAll());
        // A tool that cannot start, runs longer than 30 seconds, crashes or exits with a non-zero
        // code counts as failed.
        return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    std::unique_ptr<QTemporaryDir> _dir;
    QString _mountPoint;
    QString _loopDevice;
    QString _whyNot;
    bool _mounted = false;
};

} // namespace TLN::Test
