/*
 * Runs an in-process HTTP or HTTPS server on libmicrohttpd for tests, with methods to seed its
 * data, inject faults and read back what clients sent. The library gives each connection a thread,
 * and each request an Exchange that passes through uriLog(), repeated calls of access(), respond()
 * and completed(). Once the body is in, access() answers with an injected fault or lets route()
 * offer the request to the handlers in a fixed order. Handlers and test methods share one model,
 * the settings and the tray data; settings, tray, faults and log each have a mutex. Users and
 * content may be set up before start().
 */
#include "corvathtestserver.h"

#include "accountflowhandler.h"
#include "davhandler.h"
#include "e2eehandler.h"
#include "httpexchange.h"
#include "ocshandler.h"
#include "pushservice.h"
#include "servermodel.h"
#include "sharehandler.h"
#include "trayhandler.h"
#include "treestore.h"

#include <QAtomicInt>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The threshold is info, so the library's own messages, which logger() writes at debug level, stay
// hidden until this category is enabled.
Q_LOGGING_CATEGORY(lcServer, "corvath.testserver", QtInfoMsg)

namespace TLN::TestServer {

namespace {
// Bytes of a request body kept in the log. A longer body is cut there, while bodySize still tells
// its full length.
constexpr qsizetype LoggedBodyLimit = 64 * 1024;
// When the log holds this many entries, record() drops the older half before it appends: 200000
// become 100000, then 100001.
constexpr qsizetype MaxLoggedRequests = 200000;
/// A chunk further into its upload than this is spooled from the start of its file: a hole that
/// large would be a sparse file of a size no test uses.
constexpr qint64 MaxChunkOffset = qint64(64) << 30;
/// Room per connection for a request's head and a piece of its body: with the library's default
/// of 32 KiB a body of gigabytes comes in small reads, each one write to its file, and costs twice
/// the CPU. More room costs every new connection more to set up; 128 KiB gets the large bodies'
/// gain at little of that cost.
constexpr intptr_t ConnectionMemory = 128 * 1024;

// State of one request across the library's callbacks. uriLog() creates it, the library hands it
// back through conCls, and completed() deletes it, whether or not an answer was sent.
struct Exchange
{
    explicit Exchange(const QString &spoolDir)
        : sink(spoolDir)
    { }
    // Its body pointer is set by begin() to the sink below, so a Request must not be used after
    // its Exchange is gone.
    Request request;
    BodySink sink;
    // Filled step by step while the request runs; record() copies it into the server's log.
    LoggedRequest log;
    // A copy of the matching fault, so it stays usable after begin() has erased the original from
    // the list or a test has called clearFaults().
    std::optional<Fault> fault;
    // Tells the first call of access(), which brings the headers alone, from the later ones for
    // the body and its end.
    bool started = false;
    /// Counted among the requests in progress: from its arrival until its answer is queued.
    bool counted = false;
    // Set when a fault cuts the body or when the sink cannot store it. In the second case the
    // client still gets an answer, a 507.
    bool failed = false;
    // Keeps completed() from logging a second time what respond() has already recorded.
    bool logged = false;
    // The delay inside a body happens once, though the condition for it stays true for every later
    // piece.
    bool bodyDelayed = false;
};

/// What a streamed answer reads from.
struct BodySource
{
    // This reference keeps the blob, and a file it owns, alive until the library has finished with
    // the answer.
    BlobPtr blob;
    // Start of the answer's range within the blob; readBody() adds the position within the answer
    // to it.
    qint64 offset = 0;
    qint64 length = 0;
    // Bytes of the answer to send before breaking it off, counted from the answer's start;
    // negative for no cut.
    qint64 cutAfter = -1;
};

// Called by the library for each block of a streamed answer. With offset 1000, length 500 and
// cutAfter 200, the call at pos 0 may read at most 200 bytes, from 1000 on, and the call at pos
// 200 ends with an error, which closes the connection before the promised length is reached.
ssize_t readBody(void *cls, uint64_t pos, char *buf, size_t max)
{
    auto *source = static_cast<BodySource *>(cls);
    // pos counts from the start of the answer, not of the blob.
    qint64 available = source->length - qint64(pos);
    if (source->cutAfter >= 0) {
        if (qint64(pos) >= source->cutAfter)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        // Stops this block exactly at the cut, so that the next call arrives there and takes the
        // branch above.
        available = qMin(available, source->cutAfter - qint64(pos));
    }
    // Reached when the whole range is sent, or at once for an empty one. For an answer of unknown
    // size this is what ends it.
    if (available <= 0)
        return MHD_CONTENT_READER_END_OF_STREAM;
    // Reading nothing while bytes are still due counts as an error, since ending normally would
    // pass a short answer off as complete.
    const qint64 n = source->blob->read(source->offset + qint64(pos), buf, qMin<qint64>(available, qint64(max)));
    return n <= 0 ? MHD_CONTENT_READER_END_WITH_ERROR : ssize_t(n);
}

// The library calls this when it destroys the response, which may be after respond() has returned;
// the blob reference goes with the source.
void freeBody(void *cls)
{
    delete static_cast<BodySource *>(cls);
}

/// A range of a file blob as an answer the library sends from the file itself: with the kernel
/// copying file to socket (sendfile) where the connection is plain, instead of a read into a
/// buffer of ours for every block. Null when the file cannot be opened.
MHD_Response *fileResponse(const Blob &blob, qint64 offset, qint64 length)
{
    // O_CLOEXEC keeps the descriptor out of processes that a test starts while the answer is being
    // sent.
    const int fd = ::open(QFile::encodeName(blob.filePath()).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // A file shorter than the range (changed under the server) goes through the reads of ours,
    // which end the answer with an error instead of leaving the library waiting for bytes.
    struct stat status = {};
    // The range is relative to the blob, which may itself begin inside the file: with fileOffset
    // 100, offset 50 and length 25 the file needs at least 175 bytes.
    if (::fstat(fd, &status) != 0 || status.st_size < blob.fileOffset() + offset + length) {
        ::close(fd);
        // Null is no failure of the request: respond() then streams the same range through
        // readBody().
        return nullptr;
    }
    // The open file keeps the bytes even if the blob goes (and its file with it) meanwhile.
    MHD_Response *response
        = MHD_create_response_from_fd_at_offset64(uint64_t(length), fd, uint64_t(blob.fileOffset() + offset));
    if (!response)
        ::close(fd); // the library owns the descriptor only once the answer exists
    // From here on the library closes the descriptor, when the response is destroyed.
    return response;
}

// Gives the last part of the exception name for an injected fault's error body. A status without a
// case of its own, such as 500, gets the same name as 503.
QString exceptionForStatus(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("BadRequest");
    case 401:
        return QStringLiteral("NotAuthenticated");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("NotFound");
    case 405:
        return QStringLiteral("MethodNotAllowed");
    case 409:
        return QStringLiteral("Conflict");
    case 412:
        return QStringLiteral("PreconditionFailed");
    case 415:
        return QStringLiteral("UnsupportedMediaType");
    case 423:
        return QStringLiteral("Locked");
    case 503:
        return QStringLiteral("ServiceUnavailable");
    case 507:
        return QStringLiteral("InsufficientStorage");
    default:
        return QStringLiteral("ServiceUnavailable");
    }
}

// Merges deeply: where both sides hold an object under a key, the two are merged in turn, and
// otherwise the value of `from` wins. {"files":{"a":1,"b":2}} with {"files":{"b":3}} gives
// {"files":{"a":1,"b":3}}. Arrays are replaced whole, and no key is removed.
QJsonObject mergeObjects(QJsonObject into, const QJsonObject &from)
{
    for (auto it = from.begin(); it != from.end(); ++it) {
        if (it.value().isObject() && into.value(it.key()).isObject())
            into.insert(it.key(), mergeObjects(into.value(it.key()).toObject(), it.value().toObject()));
        else
            into.insert(it.key(), it.value());
    }
    return into;
}
} // namespace

// Holds the server's state and the callbacks for the library, which are static and get this object
// through their cls pointer. Member order matters: the model and settings come before the handlers
// built on them, so they are constructed earlier and destroyed later.
class CorvathTestServer::Private
{
public:
    Private()
        : ocs(model, settings)
        , dav(model, settings)
        , e2ee(model)
        , sharing(model, settings)
        , flows(model)
    {
        // Done in the body, not the initializer list, because `sharing` is declared after `dav`
        // and does not exist yet when `dav` is constructed.
        dav.setShareHandler(&sharing);
        // Lets the DAV handler ask the encryption handler about a change without knowing it; the
        // lambda captures this object, which owns both.
        dav.setChangeGuard([this](const Request &request, const QString &user, const QString &path) {
            return e2ee.checkChangeToken(request, user, path);
        });
        // Encryption data is kept by file id, so the ids of removed folders are passed on for it
        // to be dropped.
        dav.setFoldersRemovedListener(
            [this](const QString &, const QList<qint64> &fileIds) { e2ee.forgetFolders(fileIds); });
        // Must come before applyForbiddenNames(), which reads the forbidden names out of these
        // capabilities.
        settings.capabilities = defaultCapabilities();
        applyForbiddenNames();
        // Each change of a user's tree that the model reports goes to the push service, which
        // tells that user's clients.
        model.setTreeChangeListener([this](const QString &user) { push.notifyFileChange(user); });
    }
    // `push` is declared after `model` and so destroyed before it; without this reset the model
    // would still hold a callback into a destroyed push service.
    ~Private() { model.setTreeChangeListener({}); }

    static void *uriLog(void *cls, const char *uri, struct MHD_Connection *);
    static MHD_Result access(void *cls, struct MHD_Connection *connection, const char *url, const char *method,
        const char *version, const char *uploadData, size_t *uploadDataSize, void **conCls);
    static void completed(void *cls, struct MHD_Connection *, void **conCls, enum MHD_RequestTerminationCode);
    // Turns off the library's own percent-decoding by leaving the string as it is and returning
    // its length. begin() decodes the path itself from rawPath.
    static size_t noUnescape(void *, struct MHD_Connection *, char *s) { return std::strlen(s); }
    static void logger(void *, const char *fmt, va_list ap);

    void begin(Exchange *exchange, struct MHD_Connection *connection, const char *method);
    void record(Exchange *exchange);
    void stopCounting(Exchange *exchange);
    Reply route(Request &request);
    MHD_Result respond(Exchange *exchange, struct MHD_Connection *connection, Reply reply);
    void wait(int milliseconds) const;
    void applyForbiddenNames();
    bool startPush();
    void offerPush(const QUrl &url);

    ServerModel model;
    PushService push { model };
    // Remembers the wish for push across stops; start() acts on it, and setPushEnabled() may
    // change it while the server runs.
    std::atomic<bool> pushEnabled { false };
    QString host;
    // Set while the server runs with keepTree, and null otherwise; without it changes live in the
    // model alone and answers do not wait for storage.
    std::unique_ptr<TreeStore> store;
    // Its own mutex guards the fields, which request threads read while a test changes them.
    ServerSettings settings;
    OcsHandler ocs;
    DavHandler dav;
    E2eeHandler e2ee;
    ShareHandler sharing;
    AccountFlowHandler flows;
    TrayHandler tray;

    // Non-null exactly while the server runs; isRunning(), start() and stop() go by it.
    MHD_Daemon *daemon = nullptr;
    QUrl baseUrl;
    quint16 port = 0;
    QString error;
    // The certificate and key outlive start() because startPush() needs them again when push is
    // switched on later.
    QByteArray certificate;
    QByteArray key;
    QByteArray clientCa;
    static void notifyConnection(
        void *cls, struct MHD_Connection *connection, void **socketContext, enum MHD_ConnectionNotificationCode code);
    // Ends the waits of delayed requests early, so that stop() need not sit through them.
    std::atomic<bool> stopping { false };

    // Guards `faults`, including the countdown in begin(); delayMs is atomic and is read without
    // it.
    mutable QMutex faultMutex;
    QList<Fault> faults;
    std::atomic<int> delayMs { 0 };

    // Guards both the list in memory and the log file, so entries from several connection threads
    // do not mix.
    mutable QMutex logMutex;
    QList<LoggedRequest> log;
    QFile logFile;

    // Requests between their first access() call and the queuing of their answer; maxActive is the
    // highest value reached since the last reset.
    std::atomic<int> active { 0 };
    std::atomic<int> maxActive { 0 };
};

// The library calls this as soon as it has the request line, before the headers, and passes what
// it returns to access() and completed() as *conCls. The target is split at the first question
// mark, still encoded: "/a%20b?x=1" gives the rawPath "/a%20b" and the query "x=1".
void *CorvathTestServer::Private::uriLog(void *cls, const char *uri, struct MHD_Connection *)
{
    auto *d = static_cast<Private *>(cls);
    auto *exchange = new Exchange(d->model.spoolDir());
    const QByteArray raw(uri);
    const qsizetype q = raw.indexOf('?');
    exchange->request.rawPath = q < 0 ? raw : raw.left(q);
    exchange->request.query = q < 0 ? QByteArray() : raw.mid(q + 1);
    return exchange;
}

// Registered when a client CA is given. It runs when a connection opens, before its handshake,
// which is the time to change what the session demands.
void CorvathTestServer::Private::notifyConnection(
    void *, struct MHD_Connection *connection, void **, enum MHD_ConnectionNotificationCode code)
{
    // The same callback also reports closing connections, which need nothing here.
    if (code != MHD_CONNECTION_NOTIFY_STARTED)
        return;
    // The library only asks for a client certificate; requiring one, and one that the trusted
    // authorities issued, makes the handshake itself fail without it, as a real server's would.
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (!info || !info->tls_session)
        return;
    auto session = static_cast<gnutls_session_t>(info->tls_session);
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    // With no host name and no flags, GnuTLS checks the client's certificate against the trusted
    // CAs but compares no name.
    gnutls_session_set_verify_cert(session, nullptr, 0);
}

// A message longer than 1023 characters is cut by vsnprintf to fit the buffer.
void CorvathTestServer::Private::logger(void *, const char *fmt, va_list ap)
{
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    qCDebug(lcServer) << "http:" << QByteArray(buffer).trimmed();
}

// Runs once per request, when the headers are there but no body yet. It fills the Request,
// prepares the sink, starts the log entry and picks the fault that will apply.
void CorvathTestServer::Private::begin(Exchange *exchange, struct MHD_Connection *connection, const char *method)
{
    Request &request = exchange->request;
    request.method = method;
    // Decoding happens after the query is split off, so an encoded "%3F" stays part of the path.
    // "%2F" becomes a plain slash here; rawPath still shows the difference.
    request.path = QString::fromUtf8(QByteArray::fromPercentEncoding(request.rawPath));
    request.baseUrl = baseUrl;
    // Headers are appended in the order the library gives them, repeated names included. Returning
    // MHD_YES from the lambda asks for the next one.
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void *cls, enum MHD_ValueKind, const char *key, const char *value) -> MHD_Result {
            static_cast<HeaderList *>(cls)->append({ QByteArray(key), QByteArray(value ? value : "") });
            return MHD_YES;
        },
        &request.headers);
    request.body = &exchange->sink;
    // A chunk of an upload is spooled at its offset in the file, so that joining the chunks later
    // need not copy the largest one.
    if (request.method == "PUT" && request.path.startsWith(QLatin1String("/remote.php/dav/uploads/"))) {
        bool ok = false;
        // Without this header, or with one that is no number, `ok` or the offset check fails and
        // the chunk is spooled from the start of its file.
        const qint64 offset = request.header("PL-Chunk-Offset").trimmed().toLongLong(&ok);
        if (ok && offset > 0 && offset <= MaxChunkOffset)
            exchange->sink.leaveRoomInFront(offset);
    }

    exchange->log.method = request.method;
    exchange->log.path = request.path;
    exchange->log.rawPath = request.rawPath;
    exchange->log.query = request.query;
    exchange->log.headers = request.headers;

    // The first fault in the list that matches wins. An empty method or pattern matches
    // everything, and the pattern may match anywhere in the decoded path unless it is anchored.
    QMutexLocker locker(&faultMutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!it->method.isEmpty() && it->method != request.method)
            continue;
        if (!it->pathPattern.isEmpty() && !QRegularExpression(it->pathPattern).match(request.path).hasMatch())
            continue;
        exchange->fault = *it;
        // A count of 2 serves two requests: the first leaves 1, the second brings it to 0 and
        // removes the fault. A count of 0 or less is not counted down, so that fault stays until
        // clearFaults().
        if (it->count > 0 && --it->count == 0)
            faults.erase(it);
        // Needed for more than speed: erase() has made the iterator invalid, so the loop must not
        // go on.
        break;
    }
}

// Blocks the calling connection's thread, and no other, for the given time or until the server
// stops.
void CorvathTestServer::Private::wait(int milliseconds) const
{
    QDeadlineTimer deadline(milliseconds);
    // Sleeping at most 20 ms at a time lets the wait notice `stopping` soon. The lower bound of 1
    // ms avoids spinning when less than a millisecond is left.
    while (!deadline.hasExpired() && !stopping)
        QThread::msleep(qMin<qint64>(20, qMax<qint64>(1, deadline.remainingTime())));
}

// The library calls this several times per request: first with the headers alone, then for each
// piece of the body, and last with an upload size of 0, when the answer is due. MHD_YES without a
// queued response asks for the next call; MHD_NO closes the connection.
MHD_Result CorvathTestServer::Private::access(void *cls, struct MHD_Connection *connection, const char *,
    const char *method, const char *, const char *uploadData, size_t *uploadDataSize, void **conCls)
{
    auto *d = static_cast<Private *>(cls);
    auto *exchange = static_cast<Exchange *>(*conCls);
    if (!exchange)
        return MHD_NO;
    if (!exchange->started) {
        exchange->started = true;
        exchange->counted = true;
        // Counted before begin(), so a test that polls requestsInProgress() sees the request from
        // its arrival on.
        const int now = ++d->active;
        int seen = d->maxActive.load();
        // Raises the maximum without a lock. When another thread changed it in between, the
        // exchange fails and loads the new value into `seen`, and the loop ends once that is no
        // smaller than `now`.
        while (now > seen && !d->maxActive.compare_exchange_weak(seen, now)) { }
        d->begin(exchange, connection, method);
        // No answer may be queued here, as that would come before the body; the library goes on to
        // read it.
        return MHD_YES;
    }
    if (*uploadDataSize > 0) {
        const qint64 before = exchange->sink.size();
        qint64 length = qint64(*uploadDataSize);
        // The fault's cutAfterBytes applies to the request body here, and to the answer in
        // respond() when the request has no body.
        const qint64 cut = exchange->fault ? exchange->fault->cutAfterBytes : -1;
        // With a cut at 100, 80 bytes taken and a piece of 50, the sum of 130 is over the cut, so
        // 20 bytes are kept and the connection drops. A body of exactly 100 bytes passes.
        if (cut >= 0 && before + length > cut) {
            // Take what fits, then drop the connection mid-body as a failing network would.
            exchange->sink.append(uploadData, qMax<qint64>(0, cut - before));
            // No answer follows, so completed() writes the log entry, with the bytes taken so far
            // as its size.
            exchange->failed = true;
            return MHD_NO;
        }
        const qint64 delayAt = exchange->fault ? exchange->fault->delayAfterBodyBytes : -1;
        // Waits before the piece that would go past the mark is stored; the client meanwhile sees
        // the upload stall.
        if (delayAt >= 0 && !exchange->bodyDelayed && before + length > delayAt) {
            exchange->bodyDelayed = true;
            d->wait(exchange->fault->delayMs);
        }
        // Fills the logged copy up to its limit: with 60 KiB there already, a piece of 10 KiB adds
        // 4 KiB.
        if (exchange->log.body.size() < LoggedBodyLimit)
            exchange->log.body.append(uploadData, qMin<qint64>(length, LoggedBodyLimit - exchange->log.body.size()));
        // After a failed write (a full disk) the rest of the body is read and dropped, so that the
        // client gets a clear answer instead of a broken connection.
        if (!exchange->failed && !exchange->sink.append(uploadData, length)) {
            qCWarning(lcServer) << exchange->sink.errorString();
            // The remaining pieces skip the sink, and the last call answers with 507.
            exchange->failed = true;
        }
        *uploadDataSize = 0;
        // The size was set to 0 to tell the library that the piece is used up; otherwise it would
        // offer the same bytes again.
        return MHD_YES;
    }
    // The body is complete. respond() relies on this value to tell whether the request had one.
    exchange->log.bodySize = exchange->sink.size();

    // Runs on the connection's thread before any delay and before the request is routed, so a test
    // can change the server's state just ahead of the answer.
    if (exchange->fault && exchange->fault->onArrival)
        exchange->fault->onArrival();
    // The general delay and the fault's add up: 50 and 200 give 250 ms. A fault with
    // delayAfterBodyBytes of 0 or more belongs inside the body and is left out here.
    const int delay
        = d->delayMs + (exchange->fault && exchange->fault->delayAfterBodyBytes < 0 ? exchange->fault->delayMs : 0);
    if (delay > 0)
        d->wait(delay);
    Reply reply;
    // A body that could not be stored comes first, then an injected status, then real handling. In
    // the first two cases route() is not called, so the model stays unchanged.
    if (exchange->failed) {
        reply = Reply::error(507, "Sabre\\DAV\\Exception\\InsufficientStorage",
            QStringLiteral("The server could not store the request body: %1").arg(exchange->sink.errorString()));
    } else if (exchange->fault && exchange->fault->status > 0) {
        const Fault &fault = *exchange->fault;
        // Without a body of its own the fault gets an error document made from its status;
        // otherwise its body is sent as it is.
        reply = fault.body.isEmpty()
            ? Reply::error(fault.status, "Sabre\\DAV\\Exception\\" + exceptionForStatus(fault.status).toLatin1(),
                QStringLiteral("Injected failure"))
            : Reply::xml(fault.status, fault.body);
        // Reply::xml() was used for any given body, so one that starts like JSON needs its content
        // type corrected.
        if (!fault.body.isEmpty() && (fault.body.startsWith('{') || fault.body.startsWith('[')))
            reply.setHeader("Content-Type", "application/json; charset=utf-8");
        for (const auto &header : fault.headers)
            reply.setHeader(header.first, header.second);
        // The same challenge as route() sends for missing credentials, so clients treat an
        // injected 401 like a real one.
        if (fault.status == 401)
            reply.setHeader("WWW-Authenticate", "Basic realm=\"Corvath\", charset=\"UTF-8\"");
    } else {
        // The number of the last change made by this thread. Comparing it before and after route()
        // shows whether this request changed anything, untouched by changes on other threads; a
        // plain read therefore does not wait for storage.
        const quint64 before = ServerModel::lastChangeOnThisThread();
        reply = d->route(exchange->request);
        // A change is answered once it is kept, as a real server answers after its commit: a
        // server killed right after the answer still has it.
        const quint64 changed = ServerModel::lastChangeOnThisThread();
        QString why;
        // The real reply is replaced when the change could not be kept, even though route() had
        // already succeeded.
        if (changed != before && d->store && !d->store->waitUntilKept(changed, &why))
            reply = Reply::error(507, "Sabre\\DAV\\Exception\\InsufficientStorage",
                QStringLiteral("The server could not keep the change: %1").arg(why));
    }
    return d->respond(exchange, connection, std::move(reply));
}

// Offers the request to each handler in turn; an empty result means "not mine" and the next one is
// asked. The order carries meaning: what stands before the credentials check works without login,
// and what stands after it can rely on request.user.
Reply CorvathTestServer::Private::route(Request &request)
{
    // A path such as "/a%00b" holds a null character once decoded. The second test catches targets
    // that are no path, such as "*".
    if (request.path.contains(QChar(0)) || !request.path.startsWith(QLatin1Char('/')))
        return Reply::error(400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("Malformed request path"));
    // Asked before the maintenance check and the login, as is the login flow below, so both still
    // answer during maintenance and to clients without an account.
    if (auto reply = ocs.handlePublic(request))
        return *reply;
    if (auto reply = flows.handle(request))
        return *reply;
    {
        // The block limits the lock to this check; the mutex is not held while the handlers below
        // run.
        QMutexLocker locker(&settings.mutex);
        if (settings.maintenance)
            return Reply::error(
                503, "Sabre\\DAV\\Exception\\ServiceUnavailable", QStringLiteral("System in maintenance mode."));
    }
    const QByteArray authorization = request.header("Authorization").trimmed();
    // Other schemes are passed over, which leaves request.user empty and leads to the 401 below.
    if (authorization.startsWith("Basic ")) {
        const QByteArray decoded = QByteArray::fromBase64(authorization.mid(6).trimmed());
        // The first colon separates the two, so a password may contain more: "ann:a:b" is user
        // "ann" with password "a:b". An empty user name, with the colon at 0, is refused.
        const qsizetype colon = decoded.indexOf(':');
        if (colon > 0) {
            const QString user = QString::fromUtf8(decoded.left(colon));
            const QString password = QString::fromUtf8(decoded.mid(colon + 1));
            if (model.checkPassword(user, password)) {
                // Set after the password check alone, so a user name in the request means a
                // verified login to the handlers.
                request.user = user;
                request.password = password;
            }
        }
    }
    if (request.user.isEmpty()) {
        Reply reply = Reply::error(401, "Sabre\\DAV\\Exception\\NotAuthenticated",
            QStringLiteral("No public access to this resource., Username or password was incorrect"));
        reply.setHeader("WWW-Authenticate", "Basic realm=\"Corvath\", charset=\"UTF-8\"");
        return reply;
    }
    // Stands before the handlers that need a login, so that it can block a request before any of
    // them acts on it.
    if (auto reply = ocs.termsBlock(request))
        return *reply;
    if (auto reply = ocs.avatar(request))
        return *reply;
    if (auto reply = ocs.preview(request))
        return *reply;
    if (auto reply = e2ee.handle(request))
        return *reply;
    if (auto reply = sharing.handle(request))
        return *reply;
    if (OcsHandler::isOcsPath(request.path)) {
        // The tray handler gets the path without its first 11 characters, so each prefix that
        // isOcsPath() accepts must have that length. A path it does not know falls through to the
        // general OCS handler below.
        if (auto reply = tray.handleOcs(request, request.path.mid(11)))
            return *reply;
    } else if (auto reply = tray.handleOther(request)) {
        return *reply;
    }
    if (auto reply = ocs.handle(request))
        return *reply;
    if (auto reply = dav.handle(request))
        return *reply;
    return Reply::error(
        404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("Nothing is served at %1").arg(request.path));
}

// Turns a Reply into a library response by one of three ways: from the file itself, streamed
// through readBody(), or copied from memory. It also logs the request and ends its count before
// the answer is queued.
MHD_Result CorvathTestServer::Private::respond(Exchange *exchange, struct MHD_Connection *connection, Reply reply)
{
    // When the fault has no status of its own, the request has been routed by now: a change is
    // made and the client does not hear of it. completed() logs the request with status 0.
    if (exchange->fault && exchange->fault->dropWithoutAnswer) {
        exchange->log.status = 0;
        return MHD_NO;
    }
    // For a request without a body, such as a GET, the cut applies to the answer; otherwise
    // access() has already applied it to the upload.
    const qint64 cut = exchange->fault && exchange->log.bodySize == 0 ? exchange->fault->cutAfterBytes : -1;
    if (!reply.blob && cut >= 0) {
        // An answer held in memory becomes a blob, because the cut is made in readBody(), which
        // reads from blobs.
        reply.blob = Blob::fromData(reply.body);
        reply.length = reply.body.size();
    }
    MHD_Response *response = nullptr;
    // A negative reply.length stands for the whole blob.
    const qint64 length = reply.blob && reply.length < 0 ? reply.blob->size() : reply.length;
    // A file sent whole or in a range, with no cut to make, goes from the file; cut answers and
    // chunked ones need the reads of ours.
    if (reply.blob && reply.blob->isFile() && !reply.chunked && cut < 0 && length > 0) {
        response = fileResponse(*reply.blob, reply.offset, length);
        if (response)
            exchange->log.replyBytes = length;
    }
    if (!response && reply.blob) {
        // Passed to the library, which frees it through freeBody() when the response is destroyed.
        auto *source = new BodySource { reply.blob, reply.offset, length, cut };
        // The real length goes into the headers even when a cut is set, so the client can tell
        // that bytes are missing. An unknown size makes the library send the body chunked, or end
        // it by closing the connection.
        response = MHD_create_response_from_callback(
            reply.chunked ? MHD_SIZE_UNKNOWN : uint64_t(source->length), 64 * 1024, &readBody, source, &freeBody);
        exchange->log.replyBytes = source->length;
    } else if (!response) {
        // The copy is needed because `reply` is gone when this function returns, while the library
        // may still be sending.
        response = MHD_create_response_from_buffer(size_t(reply.body.size()), reply.body.data(), MHD_RESPMEM_MUST_COPY);
        exchange->log.replyBytes = reply.body.size();
    }
    if (!response)
        return MHD_NO;
    for (const auto &header : std::as_const(reply.headers)) {
        // The library writes this header from the response's size, so one set by a handler would
        // double or contradict it.
        if (header.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
            continue;
        MHD_add_response_header(response, header.first.constData(), header.second.constData());
    }
    exchange->log.status = reply.status;
    // Logged before the answer leaves, so a client that has the answer also finds its request here.
    record(exchange);
    // No longer in progress once the answer is queued: a client may have it and send its next
    // request before this thread hears that the last bytes left, and counting until then would
    // show one request more than the client ever had under way for each of its connections.
    stopCounting(exchange);
    const MHD_Result result = MHD_queue_response(connection, unsigned(reply.status), response);
    // Gives up our reference; a queued response is held by the library until it is sent.
    MHD_destroy_response(response);
    return result;
}

// The library calls this at the end of every request, answered or not, which makes it the one
// place where an Exchange is deleted.
void CorvathTestServer::Private::completed(
    void *cls, struct MHD_Connection *, void **conCls, enum MHD_RequestTerminationCode)
{
    auto *d = static_cast<Private *>(cls);
    auto *exchange = static_cast<Exchange *>(*conCls);
    *conCls = nullptr;
    if (!exchange)
        return;
    // Does nothing after respond() has already stopped the count; it matters for requests that
    // ended without an answer.
    d->stopCounting(exchange);
    // A request that broke off before access() saw it has no method or headers yet and is left out
    // of the log.
    if (exchange->started) {
        if (!exchange->logged) // the connection ended before an answer: a cut or a broken request
            d->record(exchange);
    }
    delete exchange;
}

// May be called twice for one request: the flag sees to it that `active` goes down once for each
// time it went up.
void CorvathTestServer::Private::stopCounting(Exchange *exchange)
{
    if (!exchange->counted)
        return;
    exchange->counted = false;
    --active;
}

// Adds the request to the log in memory and, when one is open, to the log file.
void CorvathTestServer::Private::record(Exchange *exchange)
{
    exchange->logged = true;
    // A request that broke off inside its body did not reach the line in access() that sets this,
    // so the bytes received so far are taken.
    if (exchange->log.bodySize == 0)
        exchange->log.bodySize = exchange->sink.size();
    QMutexLocker locker(&logMutex);
    if (logFile.isOpen()) {
        // One line per request with method, encoded path, status and answer bytes, such as "GET
        // /a%20b 200 5". The encoded path has no spaces to confuse the fields.
        logFile.write(exchange->log.method + ' ' + exchange->log.rawPath + ' '
            + QByteArray::number(exchange->log.status) + ' ' + QByteArray::number(exchange->log.replyBytes) + '\n');
        // Puts each line into the file at once, so it can be read while the server runs.
        logFile.flush();
    }
    // Long benchmark runs keep only the most recent requests.
    if (log.size() >= MaxLoggedRequests)
        log.remove(0, log.size() / 2);
    log.append(exchange->log);
}

// Needs the host, certificate and key that start() has stored. The URL is offered even when
// invalid, because offerPush() then withdraws an earlier offer; the reason for a failure is left
// in `error`.
bool CorvathTestServer::Private::startPush()
{
    const QUrl url = push.start(host, certificate, key, &error);
    offerPush(url);
    return url.isValid();
}

// Clients find the push service through the capabilities, so this entry has to follow its state: a
// valid URL adds or replaces it, an empty one removes it.
void CorvathTestServer::Private::offerPush(const QUrl &url)
{
    QMutexLocker locker(&settings.mutex);
    if (!url.isValid()) {
        settings.capabilities.remove(QStringLiteral("notify_push"));
        return;
    }
    settings.capabilities.insert(QStringLiteral("notify_push"),
        QJsonObject {
            { QStringLiteral("type"),
                QJsonArray { QStringLiteral("files"), QStringLiteral("activities"), QStringLiteral("notifications") } },
            { QStringLiteral("endpoints"), QJsonObject { { QStringLiteral("websocket"), url.toString() } } } });
}

// Copies the forbidden names from the capabilities into the model, so that what the server
// announces is also what it enforces. It locks settings.mutex itself and must be called without
// it. Missing keys give empty lists.
void CorvathTestServer::Private::applyForbiddenNames()
{
    QMutexLocker locker(&settings.mutex);
    const QJsonObject files = settings.capabilities.value(QStringLiteral("files")).toObject();
    QStringList names;
    for (const QJsonValue &v : files.value(QStringLiteral("forbidden_filenames")).toArray())
        names.append(v.toString());
    QString characters;
    // The separate strings of the array are joined into one, each character of which is forbidden.
    for (const QJsonValue &v : files.value(QStringLiteral("forbidden_filename_characters")).toArray())
        characters += v.toString();
    // Released first, so that the settings are not locked during the call into the model.
    locker.unlock();
    model.setForbiddenNames(names, characters);
}

CorvathTestServer::CorvathTestServer()
    : d(std::make_unique<Private>())
{ }

// The connection threads use `d`, so they have to end before it is destroyed.
CorvathTestServer::~CorvathTestServer()
{
    stop();
}

QUrl CorvathTestServer::start()
{
    return start(Options());
}

// Checks the options, opens the kept tree if asked, then starts the daemon and last the push
// service. Returns an empty URL on failure, with the reason in errorString().
QUrl CorvathTestServer::start(const Options &options)
{
    // A running server keeps its settings; new options take effect after stop().
    if (d->daemon)
        return d->baseUrl;
    d->error.clear();
    // Still true after an earlier stop(); left so, every injected delay would end at once.
    d->stopping = false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    // inet_pton() takes numeric addresses and would refuse the name.
    const QString host = options.host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : options.host;
    if (::inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr) != 1) {
        d->error = QStringLiteral("Not an IPv4 address: %1").arg(options.host);
        return {};
    }
    if (!options.rootDir.isEmpty()) {
        if (!QDir().mkpath(options.rootDir)) {
            d->error = QStringLiteral("Cannot create the backing folder %1").arg(options.rootDir);
            return {};
        }
        // Made absolute so that a later change of the working directory does not move the spool
        // files.
        d->model.setSpoolDir(QDir(options.rootDir).absolutePath());
    }
    if (options.keepTree && options.rootDir.isEmpty()) {
        d->error = QStringLiteral("Keeping the tree needs a backing folder");
        return {};
    }
    // Either of the two counts as a wish for https, so that a forgotten half is reported instead
    // of giving a plain server.
    const bool tls = !options.tlsCertificatePem.isEmpty() || !options.tlsKeyPem.isEmpty();
    if (tls && (options.tlsCertificatePem.isEmpty() || options.tlsKeyPem.isEmpty())) {
        d->error = QStringLiteral("https needs both a certificate and a key");
        return {};
    }
    if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        d->error = QStringLiteral("This libmicrohttpd has no TLS support");
        return {};
    }
    d->certificate = options.tlsCertificatePem;
    d->key = options.tlsKeyPem;
    d->clientCa = options.tlsClientCaPem;
    // The library reads the PEM text as a C string. An empty CA stays empty, which means that no
    // client certificate is asked for.
    if (!d->clientCa.isEmpty() && !d->clientCa.endsWith('\0'))
        d->clientCa.append('\0');

    // poll() rather than select(): test processes may hold more than FD_SETSIZE descriptors.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ERROR_LOG;
    if (tls)
        flags |= MHD_USE_TLS;
    // MHD_OPTION_END ends the list where it stands, so the conditional entries must come last: a
    // plain server stops at the certificate, and an https one without a client CA stops after the
    // key. An option added behind them would be lost in those cases.
    MHD_OptionItem optionItems[] = {
        { MHD_OPTION_URI_LOG_CALLBACK, intptr_t(&Private::uriLog), d.get() },
        { MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&Private::completed), d.get() },
        { MHD_OPTION_UNESCAPE_CALLBACK, intptr_t(&Private::noUnescape), d.get() },
        { MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&Private::logger), d.get() },
        { MHD_OPTION_SOCK_ADDR, 0, &address },
        { MHD_OPTION_CONNECTION_TIMEOUT, 120, nullptr },
        { MHD_OPTION_CONNECTION_MEMORY_LIMIT, ConnectionMemory, nullptr },
        { tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, tls ? d->certificate.data() : nullptr },
        { tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, tls ? d->key.data() : nullptr },
        { tls && !d->clientCa.isEmpty() ? MHD_OPTION_HTTPS_MEM_TRUST : MHD_OPTION_END, 0,
            tls && !d->clientCa.isEmpty() ? d->clientCa.data() : nullptr },
        { tls && !d->clientCa.isEmpty() ? MHD_OPTION_NOTIFY_CONNECTION : MHD_OPTION_END,
            intptr_t(&Private::notifyConnection), d.get() },
        { MHD_OPTION_END, 0, nullptr },
    };
    // The kept tree and the encryption state are loaded before the daemon listens, so the first
    // request already finds them.
    if (options.keepTree) {
        d->store = std::make_unique<TreeStore>(d->model, options.rootDir);
        if (!d->store->open(&d->error)) {
            d->store.reset();
            return {};
        }
        if (!d->e2ee.open(QDir(options.rootDir).absoluteFilePath(QStringLiteral("e2ee.json")), &d->error)) {
            d->store.reset();
            return {};
        }
    }
    // The address option decides where the daemon listens; the port given here is not used beside
    // it.
    d->daemon = MHD_start_daemon(flags, options.port, nullptr, nullptr, &Private::access, d.get(), MHD_OPTION_ARRAY,
        optionItems, MHD_OPTION_END);
    if (!d->daemon) {
        d->error = QStringLiteral("Could not listen on %1:%2").arg(host).arg(options.port);
        // Drops the store opened above, so that a later start() begins afresh.
        d->store.reset();
        return {};
    }
    // With port 0 the system picks a free one, so the number in the URL has to be asked for.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(d->daemon, MHD_DAEMON_INFO_BIND_PORT);
    d->port = info ? info->port : options.port;
    d->baseUrl = QUrl(
        QStringLiteral("%1://%2:%3").arg(tls ? QStringLiteral("https") : QStringLiteral("http"), host).arg(d->port));
    d->host = host;
    // Comes after d->host is set, as startPush() needs it. On failure stop() takes the running
    // daemon down again and leaves the error text in place.
    if (d->pushEnabled && !d->startPush()) {
        stop();
        return {};
    }
    qCInfo(lcServer) << "listening on" << d->baseUrl.toString();
    return d->baseUrl;
}

// The order matters: waits are ended, push is stopped and withdrawn, the daemon finishes its
// threads, and then the store closes. The base URL and port keep their last values.
void CorvathTestServer::stop()
{
    if (!d->daemon)
        return;
    // Without this, stopping the daemon would have to wait for each delayed request to sit out its
    // delay.
    d->stopping = true;
    d->push.stop();
    d->offerPush({});
    MHD_stop_daemon(d->daemon);
    d->daemon = nullptr;
    // Closed after the daemon, because a request still running may be waiting in waitUntilKept().
    if (d->store) {
        d->store->close();
        d->store.reset();
    }
}

bool CorvathTestServer::isRunning() const
{
    return d->daemon != nullptr;
}
QString CorvathTestServer::errorString() const
{
    return d->error;
}
QUrl CorvathTestServer::baseUrl() const
{
    return d->baseUrl;
}
quint16 CorvathTestServer::port() const
{
    return d->port;
}

// The user name is given unescaped, as QUrl::setPath() encodes what needs it.
QUrl CorvathTestServer::davUrl(const QString &user) const
{
    QUrl url = d->baseUrl;
    url.setPath(QStringLiteral("/remote.php/dav/files/") + user + QLatin1Char('/'));
    return url;
}

void CorvathTestServer::addUser(const QString &user, const QString &password, const QString &displayName)
{
    d->model.addUser(user, password, displayName);
}

void CorvathTestServer::addAppPassword(const QString &user, const QString &password)
{
    d->model.addAppPassword(user, password);
}

// Any negative number means no limit.
void CorvathTestServer::setQuota(const QString &user, qint64 bytes)
{
    d->model.setQuota(user, bytes < 0 ? ServerModel::UnlimitedQuota : bytes);
}

bool CorvathTestServer::putFile(const QString &user, const QString &path, const QByteArray &content, qint64 mtime)
{
    WriteOptions options;
    // A negative time leaves the option unset, so the model decides on the time.
    if (mtime >= 0)
        options.mtime = mtime;
    return !d->model.putFile(user, path, Blob::fromData(content), options, true).error;
}

bool CorvathTestServer::mkdir(const QString &user, const QString &path)
{
    const WriteResult result = d->model.mkdir(user, path, {}, true);
    // 405 is the WebDAV status for creating a folder where something already exists; taking it as
    // success allows repeated seeding.
    return !result.error || result.error.status == 405;
}

bool CorvathTestServer::remove(const QString &user, const QString &path)
{
    WriteOptions options;
    // The file goes for good and does not turn up in trash().
    options.skipTrash = true;
    return !d->model.remove(user, path, options).error;
}

bool CorvathTestServer::move(const QString &user, const QString &from, const QString &to)
{
    return !d->model.move(user, from, to, {}).error;
}

bool CorvathTestServer::exists(const QString &user, const QString &path) const
{
    return d->model.info(user, path).has_value();
}

// A null array means that there is no content at this path, while an empty file gives an empty but
// non-null one; tests can tell them apart with isNull().
QByteArray CorvathTestServer::fileContent(const QString &user, const QString &path) const
{
    const BlobPtr blob = d->model.content(user, path);
    if (!blob)
        return {};
    QByteArray data = blob->data();
    if (data.isNull())
        data = QByteArray("");
    return data;
}

std::optional<FileInfo> CorvathTestServer::fileInfo(const QString &user, const QString &path) const
{
    return d->model.info(user, path);
}

QList<FileInfo> CorvathTestServer::list(const QString &user, const QString &path, bool recursive) const
{
    // Depth 1 covers the folder and its direct entries, -1 the whole tree below it. The folder
    // itself comes first and is taken off; an empty result must be tested before that.
    QList<FileInfo> entries = d->model.list(user, path, recursive ? -1 : 1);
    if (!entries.isEmpty())
        entries.removeFirst();
    return entries;
}

QStringList CorvathTestServer::trash(const QString &user) const
{
    return d->model.trash(user);
}

void CorvathTestServer::clearAccount(const QString &user)
{
    d->model.clearAccount(user);
}

QStringList CorvathTestServer::pendingUploads(const QString &user) const
{
    return d->model.uploads(user);
}

bool CorvathTestServer::setPermissions(const QString &user, const QString &path, const QString &letters)
{
    return d->model.setPermissions(user, path, letters);
}

// This and the next two functions share setFlags(), whose last three arguments are shared,
// encrypted and mount root in that order; a flag not meant is passed as std::nullopt.
bool CorvathTestServer::setShared(const QString &user, const QString &path, bool shared)
{
    return d->model.setFlags(user, path, shared, std::nullopt, std::nullopt);
}

bool CorvathTestServer::setEncrypted(const QString &user, const QString &path, bool encrypted)
{
    return d->model.setFlags(user, path, std::nullopt, encrypted, std::nullopt);
}

bool CorvathTestServer::setMountRoot(const QString &user, const QString &path, bool mountRoot)
{
    return d->model.setFlags(user, path, std::nullopt, std::nullopt, mountRoot);
}

bool CorvathTestServer::setChecksums(const QString &user, const QString &path, const QByteArray &checksums)
{
    return d->model.setChecksums(user, path, checksums);
}

bool CorvathTestServer::setMtime(const QString &user, const QString &path, qint64 mtime)
{
    return d->model.setMtime(user, path, mtime);
}

bool CorvathTestServer::setLock(const QString &user, const QString &path, const LockInfo &lock)
{
    return d->model.setLock(user, path, lock);
}

// The choice is remembered, so before start() it merely sets the flag and succeeds. On a running
// server push starts or stops at once; switching it on twice keeps the running service.
bool CorvathTestServer::setPushEnabled(bool on)
{
    d->pushEnabled = on;
    if (!on) {
        d->push.stop();
        d->offerPush({});
        return true;
    }
    return !d->daemon || d->push.url().isValid() || d->startPush();
}

QUrl CorvathTestServer::pushUrl() const
{
    return d->push.url();
}

int CorvathTestServer::pushSockets(const QString &user) const
{
    return d->push.loggedInSockets(user);
}

QJsonObject CorvathTestServer::capabilities() const
{
    QMutexLocker locker(&d->settings.mutex);
    return d->settings.capabilities;
}

// Replaces the whole object, a notify_push entry included; mergeCapabilities() changes single
// keys.
void CorvathTestServer::setCapabilities(const QJsonObject &capabilities)
{
    {
        // The inner block releases the mutex before applyForbiddenNames() locks it again; QMutex
        // is not recursive, so holding on to it would deadlock.
        QMutexLocker locker(&d->settings.mutex);
        d->settings.capabilities = capabilities;
    }
    d->applyForbiddenNames();
}

void CorvathTestServer::mergeCapabilities(const QJsonObject &capabilities)
{
    {
        QMutexLocker locker(&d->settings.mutex);
        d->settings.capabilities = mergeObjects(d->settings.capabilities, capabilities);
    }
    d->applyForbiddenNames();
}

void CorvathTestServer::setServerVersion(const QString &version)
{
    QMutexLocker locker(&d->settings.mutex);
    d->settings.version = version;
}

QString CorvathTestServer::serverVersion() const
{
    QMutexLocker locker(&d->settings.mutex);
    return d->settings.version;
}

// The set holds those who have not signed, so a user not mentioned here counts as having signed.
void CorvathTestServer::setTermsSigned(const QString &user, bool termsSigned)
{
    QMutexLocker locker(&d->settings.mutex);
    if (termsSigned)
        d->settings.termsUnsigned.remove(user);
    else
        d->settings.termsUnsigned.insert(user);
}

void CorvathTestServer::setNavigationApps(const QJsonArray &apps)
{
    QMutexLocker locker(&d->settings.mutex);
    d->settings.navigationApps = apps;
}

// Returns a token of 128 random letters and digits and remembers its user and file. The path is
// stored with a slash put in front, so it is to be given without one.
QString CorvathTestServer::issueEditLocallyToken(const QString &user, const QString &path)
{
    static const QLatin1String alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString token;
    for (int i = 0; i < 128; ++i)
        token += QChar(alphabet.at(QRandomGenerator::global()->bounded(int(alphabet.size()))));
    QMutexLocker locker(&d->settings.mutex);
    d->settings.editLocallyTokens.insert(token, { user, QLatin1Char('/') + path });
    return token;
}

void CorvathTestServer::addDirectEditor(
    const QString &id, const QString &name, const QStringList &mimeTypes, const QStringList &optionalMimeTypes)
{
    QMutexLocker locker(&d->settings.mutex);
    d->settings.directEditors.insert(id,
        QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("name"), name },
            { QStringLiteral("mimetypes"), QJsonArray::fromStringList(mimeTypes) },
            { QStringLiteral("optionalMimetypes"), QJsonArray::fromStringList(optionalMimeTypes) },
            { QStringLiteral("secure"), true } });
}

void CorvathTestServer::setDirectEditingLink(const QString &url)
{
    QMutexLocker locker(&d->settings.mutex);
    d->settings.directEditingLink = url;
}

void CorvathTestServer::setMaintenanceMode(bool on)
{
    QMutexLocker locker(&d->settings.mutex);
    d->settings.maintenance = on;
}

void CorvathTestServer::setAsyncUploads(bool on, int pollsBeforeFinished)
{
    QMutexLocker locker(&d->settings.mutex);
    d->settings.asyncUploads = on;
    // A negative number of polls counts as 0.
    d->settings.pollsBeforeFinished = qMax(0, pollsBeforeFinished);
}

// The tray data has a mutex of its own, separate from that of the settings; this and the tray
// setters below replace the earlier value as a whole.
void CorvathTestServer::setActivities(const QString &user, const QJsonArray &activities)
{
    QMutexLocker locker(&d->tray.mutex);
    d->tray.activities.insert(user, activities);
}

void CorvathTestServer::setNotifications(const QString &user, const QJsonArray &notifications)
{
    QMutexLocker locker(&d->tray.mutex);
    d->tray.notifications.insert(user, notifications);
}

QJsonArray CorvathTestServer::notifications(const QString &user) const
{
    QMutexLocker locker(&d->tray.mutex);
    return d->tray.notifications.value(user);
}

void CorvathTestServer::setNotificationsEtag(bool on)
{
    QMutexLocker locker(&d->tray.mutex);
    d->tray.notificationsEtag = on;
}

void CorvathTestServer::setActionStatus(int ocsStatusCode)
{
    QMutexLocker locker(&d->tray.mutex);
    d->tray.actionStatus = ocsStatusCode;
}

void CorvathTestServer::setSearchProviders(const QJsonArray &providers)
{
    QMutexLocker locker(&d->tray.mutex);
    d->tray.searchProviders = providers;
}

void CorvathTestServer::setSearchEntries(const QString &providerId, const QJsonArray &entries, int pageSize)
{
    QMutexLocker locker(&d->tray.mutex);
    d->tray.searchEntries.insert(providerId, entries);
    // There is one page size for all providers, so the last call decides; it is at least 1.
    d->tray.searchPageSize = qMax(1, pageSize);
}

QJsonArray CorvathTestServer::chatMessages() const
{
    QMutexLocker locker(&d->tray.mutex);
    return d->tray.chatMessages;
}

void CorvathTestServer::setCallParticipants(const QString &token, const QJsonArray &participants)
{
    QMutexLocker locker(&d->tray.mutex);
    d->tray.callParticipants.insert(token, participants);
}

void CorvathTestServer::setGroupFolders(const QString &user, const QStringList &mountPoints)
{
    QMutexLocker locker(&d->tray.mutex);
    d->tray.groupFolders.insert(user, mountPoints);
}

namespace {
// Seed times are relative so that a seeded tray looks the same whenever it is shown.
QJsonArray withRelativeTimes(const QJsonArray &entries)
{
    QJsonArray result;
    for (const QJsonValue &value : entries) {
        QJsonObject entry = value.toObject();
        const QJsonValue time = entry.value(QStringLiteral("datetime"));
        if (time.isDouble() && time.toDouble() <= 0)
            entry.insert(QStringLiteral("datetime"),
                QDateTime::currentDateTimeUtc().addSecs(qint64(time.toDouble())).toString(Qt::ISODate));
        result.append(entry);
    }
    return result;
}
} // namespace

// Sets up users with their files and tray data, then the settings shared by all. It stops at the
// first failure, and what was seeded before that stays.
bool CorvathTestServer::loadSeed(const QJsonObject &seed, QString *error)
{
    const QJsonArray users = seed.value(QStringLiteral("users")).toArray();
    for (const QJsonValue &value : users) {
        const QJsonObject entry = value.toObject();
        const QString user = entry.value(QStringLiteral("user")).toString();
        if (user.isEmpty()) {
            if (error)
                *error = QStringLiteral("a seeded user has no \"user\"");
            return false;
        }
        addUser(user, entry.value(QStringLiteral("password")).toString(),
            entry.value(QStringLiteral("displayName")).toString());
        const QJsonObject files = entry.value(QStringLiteral("files")).toObject();
        for (auto it = files.begin(); it != files.end(); ++it) {
            // A key ending in a slash makes a folder, any other a file with the value as its UTF-8
            // text. QJsonObject iterates in key order, so "docs/" comes before "docs/a.txt".
            if (it.key().endsWith(QLatin1Char('/')) ? !mkdir(user, it.key().chopped(1))
                                                    : !putFile(user, it.key(), it.value().toString().toUtf8())) {
                if (error)
                    *error = QStringLiteral("cannot seed %1 of %2").arg(it.key(), user);
                return false;
            }
        }
        // Tray data is set for every seeded user, so a missing key gives an empty list in place of
        // an earlier one.
        setActivities(user, withRelativeTimes(entry.value(QStringLiteral("activities")).toArray()));
        setNotifications(user, withRelativeTimes(entry.value(QStringLiteral("notifications")).toArray()));
        QStringList mountPoints;
        for (const QJsonValue &mount : entry.value(QStringLiteral("groupFolders")).toArray())
            mountPoints.append(mount.toString());
        setGroupFolders(user, mountPoints);
    }
    // For the server-wide settings a missing key leaves the present value alone.
    if (seed.contains(QStringLiteral("navigationApps")))
        setNavigationApps(seed.value(QStringLiteral("navigationApps")).toArray());
    if (seed.contains(QStringLiteral("searchProviders")))
        setSearchProviders(seed.value(QStringLiteral("searchProviders")).toArray());
    const QJsonObject entries = seed.value(QStringLiteral("searchEntries")).toObject();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        setSearchEntries(it.key(), it.value().toArray());
    // Merged rather than replaced, so a seed names just what differs from the present
    // capabilities.
    if (seed.contains(QStringLiteral("capabilities")))
        mergeCapabilities(seed.value(QStringLiteral("capabilities")).toObject());
    return true;
}

QJsonObject CorvathTestServer::userStatus(const QString &user) const
{
    QMutexLocker locker(&d->settings.mutex);
    return d->settings.userStatus.value(user);
}

// Encryption data is kept by file id, so the path is looked up first; a missing path gives
// std::nullopt.
std::optional<QByteArray> CorvathTestServer::encryptionMetadata(const QString &user, const QString &path) const
{
    const std::optional<FileInfo> info = d->model.info(user, path);
    return info ? d->e2ee.metadata(user, info->fileId) : std::nullopt;
}

QByteArray CorvathTestServer::encryptionSignature(const QString &user, const QString &path) const
{
    const std::optional<FileInfo> info = d->model.info(user, path);
    return info ? d->e2ee.signature(info->fileId) : QByteArray();
}

bool CorvathTestServer::setEncryptionMetadata(
    const QString &user, const QString &path, const QByteArray &document, const QByteArray &signature)
{
    const std::optional<FileInfo> info = d->model.info(user, path);
    // Metadata belongs to folders: a missing path or a file is refused and nothing is stored.
    if (!info || !info->isDirectory)
        return false;
    d->e2ee.setMetadata(user, info->fileId, document, signature);
    return true;
}

// The handler lists locked ids without regard to the user; those that do not resolve for this user
// are left out. Sorting makes the result comparable in tests.
QStringList CorvathTestServer::encryptionLockedFolders(const QString &user) const
{
    QStringList paths;
    for (const qint64 id : d->e2ee.lockedFolders()) {
        if (const std::optional<FileInfo> info = d->model.infoById(user, id))
            paths << info->path;
    }
    paths.sort();
    return paths;
}

QByteArray CorvathTestServer::encryptionCertificate(const QString &user) const
{
    return d->e2ee.certificate(user);
}

QByteArray CorvathTestServer::encryptionLockToken(const QString &user, const QString &path) const
{
    const std::optional<FileInfo> info = d->model.info(user, path);
    return info ? d->e2ee.lockToken(info->fileId) : QByteArray();
}

QByteArray CorvathTestServer::encryptionPrivateKey(const QString &user) const
{
    return d->e2ee.privateKey(user);
}

void CorvathTestServer::setEncryptionKeys(
    const QString &user, const QByteArray &certificatePem, const QByteArray &wrappedKey)
{
    d->e2ee.setKeys(user, certificatePem, wrappedKey);
}

QByteArray CorvathTestServer::signEncryptionRequest(const QString &user, const QByteArray &csrPem)
{
    return d->e2ee.signAndStore(user, csrPem);
}

void CorvathTestServer::setEncryptionLockTimeout(qint64 seconds)
{
    d->e2ee.setLockTimeout(seconds);
}

void CorvathTestServer::replaceEncryptionSigningKey()
{
    d->e2ee.replaceSigningKey();
}

QString CorvathTestServer::lastSigningRequestSubject() const
{
    return d->e2ee.lastSigningRequestSubject();
}

long CorvathTestServer::lastSigningRequestVersion() const
{
    return d->e2ee.lastSigningRequestVersion();
}

void CorvathTestServer::setVirusSignature(const QByteArray &signature)
{
    QMutexLocker locker(&d->settings.mutex);
    d->settings.virusSignature = signature;
}

void CorvathTestServer::setIgnoreRanges(bool ignore)
{
    QMutexLocker locker(&d->settings.mutex);
    d->settings.ignoreRanges = ignore;
}

void CorvathTestServer::setOmitPermissions(bool omit)
{
    QMutexLocker locker(&d->settings.mutex);
    d->settings.omitPermissions = omit;
}

void CorvathTestServer::setPlainUploads(bool plain, bool etagOnPut)
{
    QMutexLocker locker(&d->settings.mutex);
    d->settings.plainUploads = plain;
    // Stored the other way round: the setting tells that the ETag is missing.
    d->settings.noEtagOnPut = !etagOnPut;
}

// Adds to the end of the list, so a fault injected earlier wins when both match. One with an
// invalid pattern is reported and still added, but matches no request.
void CorvathTestServer::injectFault(const Fault &fault)
{
    if (!fault.pathPattern.isEmpty() && !QRegularExpression(fault.pathPattern).isValid())
        qCWarning(lcServer) << "Invalid fault path pattern" << fault.pathPattern;
    QMutexLocker locker(&d->faultMutex);
    d->faults.append(fault);
}

void CorvathTestServer::injectFault(
    const QByteArray &method, const QString &pathPattern, int status, const QByteArray &body, int count)
{
    Fault fault;
    fault.method = method;
    fault.pathPattern = pathPattern;
    fault.status = status;
    fault.body = body;
    fault.count = count;
    injectFault(fault);
}

// `bytes` counts in the request body, or in the answer when the request has no body.
void CorvathTestServer::cutConnectionAfter(
    const QByteArray &method, const QString &pathPattern, qint64 bytes, int count)
{
    Fault fault;
    fault.method = method;
    fault.pathPattern = pathPattern;
    fault.cutAfterBytes = bytes;
    fault.count = count;
    injectFault(fault);
}

void CorvathTestServer::setDelay(int milliseconds)
{
    d->delayMs = qMax(0, milliseconds);
}

// A request that has already begun keeps its own copy of the fault and still follows it.
void CorvathTestServer::clearFaults()
{
    QMutexLocker locker(&d->faultMutex);
    d->faults.clear();
    d->delayMs = 0;
}

QList<LoggedRequest> CorvathTestServer::requestLog() const
{
    QMutexLocker locker(&d->logMutex);
    return d->log;
}

// Empties the list in memory; lines already written to a log file stay.
void CorvathTestServer::clearRequestLog()
{
    QMutexLocker locker(&d->logMutex);
    d->log.clear();
}

int CorvathTestServer::maxConcurrentRequests() const
{
    return d->maxActive;
}
int CorvathTestServer::requestsInProgress() const
{
    return d->active.load();
}

// Starts again from the requests now in progress rather than from 0, since they still count as
// concurrent.
void CorvathTestServer::resetMaxConcurrentRequests()
{
    d->maxActive = d->active.load();
}

// Later requests are appended to this file, in addition to the log in memory. An open file is
// closed first, because a QFile must not be renamed while open. On failure the log in memory goes
// on alone.
bool CorvathTestServer::setLogFile(const QString &path)
{
    QMutexLocker locker(&d->logMutex);
    if (d->logFile.isOpen())
        d->logFile.close();
    d->logFile.setFileName(path);
    return d->logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

bool CorvathTestServer::seedSharing(const QJsonObject &document, QString *error)
{
    QString reason;
    const bool ok = d->sharing.seed(document, &reason);
    // Written on success too, so the return value and not the text tells whether seeding worked.
    if (error)
        *error = reason;
    return ok;
}

QList<QJsonObject> CorvathTestServer::shareRecords() const
{
    return d->sharing.shares();
}

bool CorvathTestServer::checkSharePassword(const QString &shareId, const QString &password) const
{
    return d->sharing.checkSharePassword(shareId, password);
}

// Browser login, remote wipe and the update feed

bool CorvathTestServer::grantLoginFlow(const QString &loginUrlOrToken, const QString &user)
{
    return d->flows.grantLoginFlow(loginUrlOrToken, user);
}

void CorvathTestServer::setLoginFlowServer(const QUrl &server)
{
    d->flows.setLoginFlowServer(server);
}

QStringList CorvathTestServer::openLoginFlows() const
{
    return d->flows.openLoginFlows();
}

void CorvathTestServer::requestWipe(const QString &user, const QString &appPassword)
{
    d->flows.requestWipe(user, appPassword);
}

QStringList CorvathTestServer::wipeNotices() const
{
    return d->flows.wipeNotices();
}

void CorvathTestServer::setUpdateOffer(const QByteArray &xml)
{
    d->flows.setUpdateOffer(xml);
}

void CorvathTestServer::setInstaller(const QString &name, const QByteArray &bytes, bool withLength)
{
    d->flows.setInstaller(name, bytes, withLength);
}

QUrl CorvathTestServer::updateFeedUrl() const
{
    QUrl url = baseUrl();
    url.setPath(AccountFlowHandler::updatePath());
    return url;
}

} // namespace TLN::TestServer
