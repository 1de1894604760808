#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The filter that holds other programs' opens of placeholders without content runs as a process
// of its own, `tolvane-cloudfilter`, as the system's filter driver would: it outlives the program
// that provides the content, so that with no provider an open fails instead of reading the
// empty stand-in of the content. The provider (the program) and the filter speak over one local
// socket in a private folder of the user; these are the pieces both sides share.

namespace TLN::Platform::CloudFilter {

/// The filter's own folder below the user's runtime folder (mode 0700): its socket, lock and
/// log. Empty when the user has no runtime folder.
QString folder();
/// The filter's socket in folder().
QString socketPath();
/// The filter program, next to the running program.
QString programPath();
/// The process id of the user's running filter (from its pid file), or 0.
qint64 runningFilterId();

/// A connected socket to the filter, or -1. The peer must run as this user; a socket that
/// another user bound is closed unused.
int connectToFilter();
/// Starts the filter detached from this process (its own session, standard streams on
/// /dev/null) and waits at most `waitMs` until it accepts connections. A `group` (the watching
/// group of a filter that stopped, kept by its provider) is handed to the new filter, which
/// goes on with its marks and answers the opens it left waiting.
bool startFilter(int waitMs, int group = -1);
/// The option that names the handed-over group's descriptor on the filter's command line.
inline constexpr char GroupOption[] = "--group";

enum class MessageKind : quint8 {
    // provider to filter; each is answered with Ack of the same id
    WatchRoot = 1, // path: the sync root; number: how long an open may wait without progress (ms)
    ReleaseRoot = 2, // the provider stops serving the root; the root stays guarded
    ForgetRoot = 3, // the root is no sync root any more
    MarkItem = 4, // a new directory or placeholder below a root
    GuardRoot = 5, // a newly registered root: guarded before any provider serves it
    // provider to filter, unanswered
    FetchDone = 10, // id: the fetch; number: 0 or the errno the openers get; text: the reason
    FetchProgress = 11, // id: the fetch moves on; number: the provider's wait bound (ms)
    // filter to provider
    Fetch = 20, // id, path, number: the opener's process id
    CancelFetch = 21, // id
    Ack = 22, // id
    // The filter's watching group travels with this message (SCM_RIGHTS) to a provider that
    // serves a root: the group outlives a filter that dies as long as a provider holds it, so
    // that no open is let through unguarded meanwhile and the next filter takes it over.
    Group = 23,
    MovedBack = 24, // path: an item another program moved out of the root, put back; text: where it was moved
};

struct Message
{
    MessageKind kind = MessageKind::Ack;
    qint64 id = 0;
    QString path;
    qint64 number = 0;
    QString text;
};

/// One message as it travels: a 32-bit length, then the fields.
QByteArray encodeMessage(const Message &message);
/// Writes the whole message to the socket (blocking); false when the peer is gone. A
/// `descriptor` of 0 or more travels with it.
bool writeMessage(int fd, const Message &message, int descriptor = -1);

/// Reads what the socket holds, as recv(2) with `flags` does. A descriptor that came with the
/// bytes (close-on-exec) is stored in `descriptor` when that is given, else closed.
qint64 receive(int fd, char *buffer, qint64 size, int flags, int *descriptor);

/// Collects the bytes of a socket and cuts them into messages.
class MessageReader
{
public:
    void append(const char *data, qsizetype size) { _buffer.append(data, size); }
    /// The next whole message; false when none is complete yet or the stream is damaged.
    bool next(Message *message);
    /// A frame too large or fields that do not decode: the peer is not to be trusted further.
    bool isDamaged() const { return _damaged; }

private:
    QByteArray _buffer;
    bool _damaged = false;
};

} // namespace TLN::Platform::CloudFilter
