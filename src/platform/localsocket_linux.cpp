#include "platform/localsocket.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cerrno>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcLocalSocket, "corvath.platform.localsocket", QtInfoMsg)

namespace TLN::Platform {

namespace {

bool isPrivateFolderOfUser(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    if (info.st_uid != ::getuid())
        return false;
    if ((info.st_mode & 0077) != 0) {
        // Our own folder that others can enter: close it rather than put sockets there.
        if (::chmod(QFile::encodeName(path).constData(), 0700) != 0)
            return false;
    }
    return true;
}

} // namespace

QString runtimeFolder()
{
    const QString fromEnvironment = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (!fromEnvironment.isEmpty() && QDir::isAbsolutePath(fromEnvironment) && isPrivateFolderOfUser(fromEnvironment))
        return QDir::cleanPath(fromEnvironment);

    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return {};
    const QString folder = QDir::cleanPath(cache + QStringLiteral("/tolvane-runtime"));
    QDir().mkpath(cache);
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        qCWarning(lcLocalSocket) << "Cannot create the runtime folder" << folder;
        return {};
    }
    if (!isPrivateFolderOfUser(folder)) {
        qCWarning(lcLocalSocket) << "The runtime folder is not a private folder of this user" << folder;
        return {};
    }
    return folder;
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
