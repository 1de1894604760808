#include "platform/localsocket.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcLocalSocket, "corvath.platform.localsocket", QtInfoMsg)

namespace TLN::Platform {

namespace {

bool isFolder(const QString &path)
{
    struct stat info
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

// `name` in `parent` as a folder of this user that no one else may enter: created with mode
// 0700 when missing, closed again when it is ours and open. Empty when it is anything else (a
// link, a file, another user's folder): then it is none of ours to change.
QString privateFolderIn(const QString &parent, const QString &name)
{
    const QString folder = QDir::cleanPath(parent + QLatin1Char('/') + name);
    const QByteArray encoded = QFile::encodeName(folder);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        qCWarning(lcLocalSocket) << "Cannot create the private folder" << folder << ::strerror(errno);
        return {};
    }
    struct stat info
    {
    };
    if (::lstat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        qCWarning(lcLocalSocket) << "Not a folder of this user, not using it:" << folder;
        return {};
    }
    if ((info.st_mode & 0077) != 0 && ::chmod(encoded.constData(), 0700) != 0) {
        qCWarning(lcLocalSocket) << "Cannot close the private folder" << folder << ::strerror(errno);
        return {};
    }
    return folder;
}

QString instanceFolder()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (!cache.isEmpty() && QDir::isAbsolutePath(cache) && QDir().mkpath(cache)) {
        const QString folder = privateFolderIn(cache, QStringLiteral("tolvane-runtime"));
        if (!folder.isEmpty())
            return folder;
    }
    // No usable home: the shared temporary folder, in a folder that only this user can own.
    return privateFolderIn(QDir::tempPath(), QStringLiteral("tolvane-%1").arg(::getuid()));
}

QString runtimeFolder()
{
    // The runtime folder itself belongs to the session, whatever its mode: only a folder of our
    // own inside it is ours to make private.
    const QString fromEnvironment = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (!fromEnvironment.isEmpty() && QDir::isAbsolutePath(fromEnvironment) && isFolder(fromEnvironment)) {
        const QString folder = privateFolderIn(fromEnvironment, QStringLiteral("tolvane"));
        if (!folder.isEmpty())
            return folder;
    }
    return instanceFolder();
}

QString instanceFilePath(const QString &name)
{
    const QString folder = instanceFolder();
    if (folder.isEmpty())
        return {};
    return folder + QLatin1Char('/') + name;
}

QString localSocketPath(const QString &name)
{
    const QString folder = runtimeFolder();
    if (folder.isEmpty())
        return {};
    return folder + QLatin1Char('/') + name;
}

quint32 currentUserId()
{
    return ::getuid();
}

bool isSameUserPeer(qintptr descriptor)
{
    struct ucred credentials
    {
    };
    socklen_t length = sizeof(credentials);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof(credentials))
        return false;
    return credentials.uid == ::getuid();
}

bool isSameProcessPeer(qintptr descriptor)
{
    struct ucred credentials
    {
    };
    socklen_t length = sizeof(credentials);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof(credentials))
        return false;
    return credentials.uid == ::getuid() && credentials.pid == ::getpid();
}

} // namespace TLN::Platform
