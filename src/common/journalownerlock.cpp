#include "journalownerlock.h"

#include "platform/lockedfile.h"
#include "platform/openfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QSysInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TLN {

Q_LOGGING_CATEGORY(lcJournalOwnerLock, "corvath.sync.database.owner", QtInfoMsg)

/// One open, locked lock file, shared by every lock of its journal in this process.
struct JournalOwnerLock::Hold
{
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;

    ~Hold()
    {
        // What the file says is only true while it is locked: a later reader of an unlocked
        // file must not take this process for its holder.
        if (::ftruncate(fd, 0) != 0)
            qCDebug(lcJournalOwnerLock) << "Cannot empty the journal's lock file:" << std::strerror(errno);
        ::close(fd); // ends the lock
    }
};

namespace {

constexpr int maxLockAttempts = 3;
constexpr qint64 maxHolderTextBytes = 4096;

struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity &other) const = default;
};

size_t qHash(const FileIdentity &identity, size_t seed = 0)
{
    return ::qHash(quint64(identity.inode), seed) ^ ::qHash(quint64(identity.device), seed);
}

/// The holds of this process, by the lock file they hold. Every change of a hold, its end
/// included, happens under the mutex, so that a lock taken right after another one of this
/// process ended never meets that one still closing.
QMutex registryMutex;
QHash<FileIdentity, std::weak_ptr<JournalOwnerLock::Hold>> &registry()
{
    static QHash<FileIdentity, std::weak_ptr<JournalOwnerLock::Hold>> holds;
    return holds;
}

QString ownProgramName()
{
    if (!QCoreApplication::instance())
        return {};
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

QByteArray holderText()
{
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n' + ownProgramName().toUtf8() + '\n'
        + QSysInfo::machineHostName().toUtf8() + '\n';
}

JournalOwnerLock::Holder readHolder(int fd, const QString &lockFilePath)
{
    JournalOwnerLock::Holder holder;
    QByteArray text(maxHolderTextBytes, Qt::Uninitialized);
    const ssize_t read = ::pread(fd, text.data(), text.size(), 0);
    text.truncate(read > 0 ? read : 0);
    const QList<QByteArray> lines = text.split('\n');
    if (lines.size() >= 3) {
        holder.processId = lines.at(0).toLongLong();
        holder.program = QString::fromUtf8(lines.at(1));
        holder.host = QString::fromUtf8(lines.at(2));
        if (holder.host == QSysInfo::machineHostName())
            holder.host.clear();
    }
    // A process of this machine that is gone left its text behind and the lock was taken anew a
    // moment ago: the new holder has not written itself down yet.
    const bool gone = holder.processId > 0 && holder.host.isEmpty() && ::kill(pid_t(holder.processId), 0) != 0
        && errno == ESRCH;
    if (holder.processId > 0 && !gone)
        return holder;
    // Taken a moment ago, its holder not yet written down: the system knows who has the file open.
    holder = {};
    const qint64 self = QCoreApplication::applicationPid();
    for (const auto &process : Platform::processesHoldingFile(lockFilePath)) {
        if (qint64(process.processId) == self)
            continue;
        holder.processId = process.processId;
        holder.program = process.executableName;
        break;
    }
    return holder;
}

FileIdentity identityOf(int fd)
{
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
        return {};
    return { info.st_dev, info.st_ino };
}

/// Whether `path` still names the file open as `fd`: a lock on a file that was removed or
/// replaced meanwhile would keep no one out.
bool stillNamed(const QString &path, int fd)
{
    struct stat named
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &named) != 0)
        return false;
    const FileIdentity open = identityOf(fd);
    return open.device == named.st_dev && open.inode == named.st_ino;
}

int openLockFile(const QString &path, bool create)
{
    // Never through a link: the lock file is emptied and written.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (create ? O_CREAT : 0);
    int fd = -1;
    do {
        fd = ::open(QFile::encodeName(path).constData(), flags, S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

QString JournalOwnerLock::Holder::description() const
{
    if (processId <= 0)
        return QCoreApplication::translate("JournalOwnerLock", "another program");
    QString text = program.isEmpty()
        ? QCoreApplication::translate("JournalOwnerLock", "process %1").arg(processId)
        : QCoreApplication::translate("JournalOwnerLock", "%1 (process %2)").arg(program).arg(processId);
    if (!host.isEmpty())
        text = QCoreApplication::translate("JournalOwnerLock", "%1 on host %2").arg(text, host);
    return text;
}

JournalOwnerLock::JournalOwnerLock(const QString &journalPath)
    : _lockFilePath(journalPath.isEmpty() ? QString() : lockFilePath(journalPath))
{ }

JournalOwnerLock::~JournalOwnerLock()
{
    unlock();
}

QString JournalOwnerLock::lockFilePath(const QString &journalPath)
{
    return journalPath + QStringLiteral(".lock");
}

bool JournalOwnerLock::tryLock()
{
    if (_hold || _lockFilePath.isEmpty())
        return true;
    _holder = {};
    for (int attempt = 0; attempt < maxLockAttempts; ++attempt) {
        const int fd = openLockFile(_lockFilePath, true);
        if (fd < 0) {
            // A folder that is not there (yet) has no journal to open either.
            if (errno == ENOENT)
                qCDebug(lcJournalOwnerLock) << "No folder for the journal's lock file" << _lockFilePath;
            else
                qCInfo(lcJournalOwnerLock)
                    << "Cannot make the journal's lock file" << _lockFilePath << ":" << std::strerror(errno)
                    << "- the database's own lock alone keeps others out";
            return true;
        }
        const FileIdentity identity = identityOf(fd);
        QMutexLocker locker(&registryMutex);
        if (auto shared = registry().value(identity).lock()) {
            ::close(fd);
            _hold = std::move(shared);
            return true;
        }
        QString error;
        bool heldElsewhere = false;
        if (!Platform::lockFile(fd, Platform::FileLock::Exclusive, false, &error, &heldElsewhere)) {
            if (heldElsewhere)
                _holder = readHolder(fd, _lockFilePath);
            else
                qCInfo(lcJournalOwnerLock) << "Cannot lock" << _lockFilePath << ":" << error
                                           << "- the database's own lock alone keeps others out";
            ::close(fd);
            return !heldElsewhere;
        }
        if (!stillNamed(_lockFilePath, fd)) {
            ::close(fd);
            continue;
        }
        auto hold = std::make_shared<Hold>();
        hold->fd = fd;
        hold->device = identity.device;
        hold->inode = identity.inode;
        const QByteArray text = holderText();
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.constData(), size_t(text.size()), 0) != text.size())
            qCInfo(lcJournalOwnerLock) << "Cannot write this program into" << _lockFilePath << ":"
                                       << std::strerror(errno);
        // An older file may have been made for others to read.
        ::fchmod(fd, S_IRUSR | S_IWUSR);
        auto &holds = registry();
        for (auto it = holds.begin(); it != holds.end();)
            it = it->expired() ? holds.erase(it) : std::next(it);
        holds.insert(identity, hold);
        _hold = std::move(hold);
        return true;
    }
    qCWarning(lcJournalOwnerLock) << "The journal's lock file" << _lockFilePath << "keeps being replaced";
    return true;
}

void JournalOwnerLock::unlock()
{
    if (!_hold)
        return;
    QMutexLocker locker(&registryMutex);
    _hold.reset();
}

void JournalOwnerLock::unlockAndRemove()
{
    if (!_hold)
        return;
    QMutexLocker locker(&registryMutex);
    // Removed while still locked: whoever opened it meanwhile finds it gone once it has the lock
    // (the name no longer leads to it) and makes a new one.
    if (_hold.use_count() == 1 && stillNamed(_lockFilePath, _hold->fd))
        ::unlink(QFile::encodeName(_lockFilePath).constData());
    _hold.reset();
}

std::optional<JournalOwnerLock::Holder> JournalOwnerLock::otherHolder(const QString &journalPath)
{
    const QString path = lockFilePath(journalPath);
    const int fd = openLockFile(path, false);
    if (fd < 0)
        return std::nullopt;
    std::optional<Holder> holder;
    {
        QMutexLocker locker(&registryMutex);
        bool heldElsewhere = false;
        if (registry().value(identityOf(fd)).expired()
            && !Platform::lockFile(fd, Platform::FileLock::Exclusive, false, nullptr, &heldElsewhere) && heldElsewhere)
            holder = readHolder(fd, path);
    }
    ::close(fd);
    return holder;
}

bool JournalOwnerLock::removeUnheld(const QString &journalPath)
{
    const QString path = lockFilePath(journalPath);
    const int fd = openLockFile(path, false);
    if (fd < 0)
        return true;
    bool removed = false;
    {
        QMutexLocker locker(&registryMutex);
        bool heldElsewhere = false;
        if (registry().value(identityOf(fd)).expired()) {
            const bool locked = Platform::lockFile(fd, Platform::FileLock::Exclusive, false, nullptr, &heldElsewhere);
            // Without locks on its file system nobody can hold it either.
            if (locked || !heldElsewhere)
                removed = ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
        }
    }
    ::close(fd);
    return removed;
}

} // namespace TLN
