#include "placeholderstate.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace TLN::Platform {

namespace {

// "1;<pin>;<in sync>;<dehydrated>;<size>;<time>;<identity in hex>": a version first, so that
// a later layout can still read this one. <dehydrated> is 0, 1, or 2 while a fetch fills the
// content.
QByteArray encode(const PlaceholderState &state)
{
    return QByteArrayLiteral("1;") + QByteArray::number(state.pinState) + ';' + (state.inSync ? "1" : "0") + ';'
        + (state.hydrating ? "2" : state.dehydrated ? "1" : "0") + ';' + QByteArray::number(state.size) + ';'
        + QByteArray::number(state.modTime) + ';' + state.identity.toHex();
}

bool decode(const QByteArray &text, PlaceholderState *state)
{
    const QList<QByteArray> parts = text.split(';');
    if (parts.size() != 7 || parts[0] != "1")
        return false;
    bool ok[4] = {};
    state->pinState = parts[1].toUInt(&ok[0]);
    state->inSync = parts[2] == "1";
    state->dehydrated = parts[3] == "1" || parts[3] == "2";
    state->hydrating = parts[3] == "2";
    state->size = parts[4].toLongLong(&ok[1]);
    state->modTime = parts[5].toLongLong(&ok[2]);
    state->identity = QByteArray::fromHex(parts[6]);
    ok[3] = state->pinState <= 4;
    return ok[0] && ok[1] && ok[2] && ok[3];
}

// Whether any byte of the file was written: a placeholder without content is all holes. A file
// without allocated blocks holds none; otherwise the data ranges tell. A file that cannot be
// opened to look counts as written, so that its bytes are kept rather than dropped.
bool holdsWrittenBytes(const QByteArray &nativePath, const struct stat &st)
{
    if (st.st_blocks == 0 || st.st_size == 0)
        return false;
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return true;
    const off_t data = ::lseek(fd, 0, SEEK_DATA);
    const int error = errno;
    ::close(fd);
    return !(data < 0 && error == ENXIO);
}

} // namespace

const char *placeholderXattrName()
{
    return "user.tolvane.placeholder";
}

bool readPlaceholderState(const QByteArray &nativePath, const struct stat &st, PlaceholderState *state)
{
    if (S_ISLNK(st.st_mode))
        return false;
    char buffer[1024];
    const ssize_t n = ::lgetxattr(nativePath.constData(), placeholderXattrName(), buffer, sizeof(buffer));
    if (n <= 0)
        return false;
    PlaceholderState read;
    if (!decode(QByteArray(buffer, int(n)), &read))
        return false; // a damaged record makes no placeholder: the file is then synced as it is
    if (S_ISREG(st.st_mode) && read.dehydrated && !read.hydrating) {
        if (qint64(st.st_size) != read.size || qint64(st.st_mtim.tv_sec) != read.modTime)
            read.inSync = false;
    }
    if (!S_ISREG(st.st_mode))
        read.dehydrated = read.hydrating = false;
    *state = read;
    return true;
}

bool readPlaceholderState(const QString &path, PlaceholderState *state)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        return false;
    return readPlaceholderState(native, st, state);
}

bool placeholderHoldsWrittenBytes(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st
    {
    };
    PlaceholderState state;
    if (::lstat(native.constData(), &st) != 0 || !readPlaceholderState(native, st, &state) || !state.dehydrated
        || state.hydrating)
        return false;
    return holdsWrittenBytes(native, st);
}

int writePlaceholderState(const QString &path, const PlaceholderState &state)
{
    const QByteArray native = QFile::encodeName(path);
    const QByteArray text = encode(state);
    if (::lsetxattr(native.constData(), placeholderXattrName(), text.constData(), size_t(text.size()), 0) != 0)
        return errno;
    return 0;
}

int removePlaceholderState(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::lremovexattr(native.constData(), placeholderXattrName()) != 0 && errno != ENODATA)
        return errno;
    return 0;
}

} // namespace TLN::Platform
