/*
 * Gives the filter and its provider their shared means of finding, starting and talking to each
 * other. startFilter forks a detached filter process and then keeps calling connectToFilter until
 * the socket in folder() accepts. On that socket writeMessage sends what encodeMessage builds, a
 * length followed by the fields, and MessageReader cuts the incoming bytes back into messages. A
 * descriptor can travel beside a message: writeMessage attaches it to the first bytes and receive
 * collects it on the other side.
 */
#include "platform/cloudfilterprotocol.h"

#include "platform/localsocket.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TLN::Platform::CloudFilter {

namespace {

// Bounds the payload length that a peer may announce. A larger value marks the stream as damaged
// at once, before the reader waits for bytes that may not come.
constexpr quint32 MaxFrameBytes = 64 * 1024;

QString executableFolder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Without an application object the kernel's link to the running binary tells the folder.
    // readlink writes no terminating zero, so only the n bytes it returned are used.
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? QFileInfo(QFile::decodeName(QByteArray(buffer, int(n)))).absolutePath() : QString();
}

bool peerIsThisUser(int fd)
{
    // The kernel fills in these credentials itself, so the peer cannot claim another user. A
    // failed query counts as a foreign peer.
    struct ucred credentials
    {
    };
    socklen_t length = sizeof(credentials);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::getuid();
}

// Runs in the forked child of a threaded process: only calls that are safe there.
[[noreturn]] void execDetached(const char *program, const char *const *argv, int group)
{
    // A freshly forked child leads no process group, which setsid requires. The new session cuts
    // the filter off from the starter's terminal.
    if (::setsid() < 0)
        ::_exit(1);
    const pid_t grandchild = ::fork();
    if (grandchild != 0)
        ::_exit(grandchild < 0 ? 1 : 0); // the filter is nobody's child: it outlives its starter
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    // The handed-over group becomes descriptor 3 (without close-on-exec); no pipe or socket of
    // the starter stays open in the filter (a test runner waits for them).
    if (group >= 0) {
        // dup2 clears close-on-exec on the copy. When the group already is descriptor 3, dup2
        // would change nothing, so the flag has to be cleared by hand below.
        if (group != 3 && ::dup2(group, 3) < 0)
            ::_exit(1);
        if (group == 3)
            ::fcntl(3, F_SETFD, 0);
    }
    ::syscall(SYS_close_range, group >= 0 ? 4U : 3U, ~0U, 0U);
    ::execv(program, const_cast<char *const *>(argv));
    ::_exit(127);
}

} // namespace

QString folder()
{
    const QString runtime = runtimeFolder();
    return runtime.isEmpty() ? QString() : privateFolderIn(runtime, QStringLiteral("tolvane-cloudfilter"));
}

QString socketPath()
{
    const QString base = folder();
    return base.isEmpty() ? QString() : base + QStringLiteral("/filter.sock");
}

QString programPath()
{
    return executableFolder() + QStringLiteral("/tolvane-cloudfilter");
}

qint64 runningFilterId()
{
    QFile file(folder() + QStringLiteral("/filter.pid"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // The file holds a line such as "4711"; text that is no number converts to 0 and ends as "not
    // running" below.
    const qint64 pid = file.readAll().trimmed().toLongLong();
    // A pid file left by a filter that is gone must not name another program.
    char buffer[4096];
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    const ssize_t n = pid > 0 ? ::readlink(link.constData(), buffer, sizeof(buffer) - 1) : -1;
    return n > 0 && QByteArray(buffer, int(n)).endsWith("/tolvane-cloudfilter") ? pid : 0;
}

int connectToFilter()
{
    const QByteArray path = QFile::encodeName(socketPath());
    sockaddr_un address {};
    // One byte of sun_path stays free for the terminating zero that the zeroed struct supplies:
    // with 108 bytes, a path of 107 fits and one of 108 is refused.
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path))
        return -1;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 || !peerIsThisUser(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool startFilter(int waitMs, int group)
{
    const QByteArray program = QFile::encodeName(programPath());
    // Checked before forking, because a failed exec would happen in the grandchild, where this
    // process cannot see it.
    if (::access(program.constData(), X_OK) != 0)
        return false;
    // Both argument lists exist before the fork, since the child of a threaded process must not
    // allocate memory.
    const char *const plain[] = { "tolvane-cloudfilter", nullptr };
    const char *const adopting[] = { "tolvane-cloudfilter", GroupOption, "3", nullptr };
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0)
        execDetached(program.constData(), group >= 0 ? adopting : plain, group);
    int status = 0;
    // Collects the short-lived middle process so that it leaves no zombie. Whether the filter came
    // up is told by the connection below, not by this status.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }

    const QDeadlineTimer deadline(waitMs);
    // Tries at least once, even when waitMs is 0. The probing connection is closed again at once;
    // the filter sees it as a provider that came and went.
    do {
        const int fd = connectToFilter();
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        QThread::msleep(20);
    } while (!deadline.hasExpired());
    return false;
}

QByteArray encodeMessage(const Message &message)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    // Both sides pin the same stream version, so that programs built with different Qt releases
    // still read the same field layout.
    stream.setVersion(QDataStream::Qt_6_4);
    stream << quint8(message.kind) << message.id << message.path << message.number << message.text;
    QByteArray frame;
    QDataStream head(&frame, QIODevice::WriteOnly);
    // Counts the payload without these four bytes. An Ack with null texts has 1 + 8 + 4 + 8 + 4 =
    // 25 payload bytes and travels as 29.
    head << quint32(payload.size());
    return frame + payload;
}

bool writeMessage(int fd, const Message &message, int descriptor)
{
    const QByteArray frame = encodeMessage(message);
    qsizetype done = 0;
    while (done < frame.size()) {
        ssize_t n = 0;
        // The descriptor goes along only while no byte has been sent. After a partial send the
        // remaining bytes follow without it, so it arrives once.
        if (done == 0 && descriptor >= 0) {
            // The descriptor rides on the frame's first byte.
            iovec part { const_cast<char *>(frame.constData()), size_t(frame.size()) };
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
            msghdr header {};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof(control);
            cmsghdr *item = CMSG_FIRSTHDR(&header);
            item->cmsg_level = SOL_SOCKET;
            item->cmsg_type = SCM_RIGHTS;
            item->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(item), &descriptor, sizeof(int));
            n = ::sendmsg(fd, &header, MSG_NOSIGNAL);
        } else {
            n = ::send(fd, frame.constData() + done, size_t(frame.size() - done), MSG_NOSIGNAL);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false; // a peer that takes nothing within the send time-out counts as gone
        }
        done += n;
    }
    return true;
}

qint64 receive(int fd, char *buffer, qint64 size, int flags, int *descriptor)
{
    iovec part { buffer, size_t(size) };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] {};
    msghdr header {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd, &header, flags | MSG_CMSG_CLOEXEC);
    if (n < 0)
        return n;
    for (cmsghdr *item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len includes the item's header: on 64-bit systems one descriptor gives (20 - 16) /
        // 4 = 1.
        const size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received = -1;
            memcpy(&received, CMSG_DATA(item) + i * sizeof(int), sizeof(int));
            // The caller must start with a negative value in *descriptor. A value of 0 or more is
            // taken for an earlier received descriptor and closed when another one arrives.
            if (descriptor && *descriptor < 0) {
                *descriptor = received;
            } else if (descriptor) {
                ::close(*descriptor); // the newer one is the group that counts
                *descriptor = received;
            } else {
                ::close(received);
            }
        }
    }
    return n;
}

bool MessageReader::next(Message *message)
{
    if (_damaged || _buffer.size() < 4)
        return false;
    QDataStream head(_buffer.left(4));
    quint32 length = 0;
    head >> length;
    if (length > MaxFrameBytes) {
        _damaged = true;
        return false;
    }
    // The bytes stay in the buffer until the rest arrives, so a frame split over several reads is
    // decoded once, when whole.
    if (_buffer.size() < qsizetype(4 + length))
        return false;
    QDataStream stream(_buffer.mid(4, length));
    stream.setVersion(QDataStream::Qt_6_4);
    quint8 kind = 0;
    Message read;
    stream >> kind >> read.id >> read.path >> read.number >> read.text;
    _buffer.remove(0, 4 + length);
    if (stream.status() != QDataStream::Ok) {
        _damaged = true;
        return false;
    }
    // The number is not checked against the enum here; a reader has to expect kinds it does not
    // know.
    read.kind = MessageKind(kind);
    *message = read;
    return true;
}

} // namespace TLN::Platform::CloudFilter
