#include "batchdownloadjob.h"

#include "abstractnetworkjob.h"
#include "accessmanager.h"
#include "account.h"
#include "capabilities.h"
#include "checksums.h"
#include "contenthash.h"
#include "directbodysink.h"
#include "directconnectionpool.h"
#include "directexchange.h"
#include "directhttpcodec.h"
#include "downloadrecordsahead.h"
#include "durablewrites.h"
#include "filesystem.h"
#include "loggablepath.h"
#include "platform/foldernames.h"
#include "propagatedownload.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QFile>
#include <QLoggingCategory>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcBatchDownload, "corvath.sync.propagator.batchdownload", QtInfoMsg)

namespace TLN {

using namespace LowSyncEnums;

namespace {
/// How often a run looks for requests that stopped making progress.
constexpr std::chrono::milliseconds StallCheckInterval { 250 };
/// The runs that create their files at the same time: the one fetching and those getting ready.
constexpr int RunsCreatingAtOnce = 3;


/// What the job's thread needs of one file; made on the event loop.
struct FileTask
{
    QString temporaryFile; ///< absolute
    QString target; ///< absolute
    QUrl url;
    /// The cookies the account's jar has for the URL; the request's head is made of them and the
    /// run's pattern on the job's thread, off the event loop.
    QByteArray cookies;
    QByteArray requestId;
    /// The type of the checksum discovery saw, which the body is hashed with as it is written.
    QByteArray bodyHashType;
    /// The checksum discovery saw, which the body must have when the answer names none.
    QByteArray listedChecksum;
    qint64 modtime = 0;
    qint64 size = 0;
    bool readOnly = false;
};

/// The exchanges that finished, told by the transport's workers.
struct FinishedExchanges
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<size_t> files;
    /// The files whose temporary file was created (or could not be).
    std::deque<size_t> created;
    /// Request slots handed to the run since its thread last looked.
    int granted = 0;
    bool stop = false;
};

/// The headers of an answer that a run looks at, each of them joined as a network reply joins
/// several of one name; read in one pass over the head.
struct AnswerHeaders
{
    QByteArray conflict;
    QByteArray plEtag;
    QByteArray etag;
    QByteArray lastModified;
    QByteArray date;
    QByteArray plChecksum;
    QByteArray contentMd5;

    explicit AnswerHeaders(const DirectHttpCodec::ResponseHead &head)
    {
        const std::pair<const char *, QByteArray *> wanted[] = {
            { "PL-Conflict", &conflict },
            { "PL-ETag", &plEtag },
            { "ETag", &etag },
            { "Last-Modified", &lastModified },
            { "Date", &date },
            { "PL-Checksum", &plChecksum },
            { "Content-MD5", &contentMd5 },
        };
        bool found[std::size(wanted)] = {};
        for (const auto &header : head.headers) {
            for (size_t n = 0; n < std::size(wanted); ++n) {
                if (header.first.compare(wanted[n].first, Qt::CaseInsensitive) != 0)
                    continue;
                if (found[n])
                    *wanted[n].second += ", ";
                *wanted[n].second += header.second;
                found[n] = true;
                break;
            }
        }
    }
};

/// The time of a "Last-Modified" value as a network reply reads it; 0 when there is none.
qint64 lastModifiedOf(const QByteArray &value)
{
    if (value.isEmpty())
        return 0;
    QNetworkRequest parser;
    parser.setRawHeader("Last-Modified", value);
    const QDateTime time = parser.header(QNetworkRequest::LastModifiedHeader).toDateTime();
    return time.isValid() ? Utility::qDateTimeToTime_t(time) : 0;
}

/// Sets the modification time of a downloaded file through its open descriptor and returns the
/// time the file system keeps, as setDownloadedModTime() does by name: the name need not be looked
/// up in its folder twice more. By name when the descriptor cannot do it.
qint64 setModTimeThrough(int handle, const QString &fileName, qint64 modtime)
{
    if (modtime <= 0)
        return 0;
    if (handle >= 0) {
        qCDebug(lcBatchDownload) << LoggablePath::of(fileName) << "setModTime" << modtime;
        const struct timespec times[2] = { { time_t(modtime), 0 }, { time_t(modtime), 0 } };
        struct stat status = {};
        if (::futimens(handle, times) == 0 && ::fstat(handle, &status) == 0 && status.st_mtime != 0)
            return qint64(status.st_mtime);
    }
    return setDownloadedModTime(fileName, modtime);
}

/// Creates the temporary files of the runs, ahead of their requests: each run's files one after
/// the other, as new files of a folder wait for its lock and several creating side by side mostly
/// spin on it, but the runs side by side, each of them in a folder of its own most of the time.
/// Finding room for a new file costs the file system about as long as fetching a small one, so a
/// run that waited for the one before it to create all of its files would keep its requests
/// waiting.
QThreadPool &creationPool()
{
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(RunsCreatingAtOnce);
        p->setObjectName(QStringLiteral("Download files"));
        return p;
    }();
    return *pool;
}

} // namespace

struct BatchDownloadJob::Outcome
{
    enum Kind {
        /// Not taken as it is: an ordinary download takes the file over.
        HandBack,
        /// In place and on disk: the journal records it.
        Installed,
        /// Fetched and checked, to be put in place.
        Ready,
        /// Stopped before it was in place, or never started.
        Dropped,
    };
    Kind kind = Dropped;
    /// Why it was handed back, for the log.
    QString why;
    bool createdTemporary = false;
    QByteArray etag;
    qint64 modtime = 0;
    qint64 size = 0;
    quint64 inode = 0;
    QByteArray checksumHeader;
    QByteArray responseDate;
};

struct BatchDownloadJob::Run
{
    std::vector<FileTask> files;
    std::vector<Outcome> outcomes;
    /// The open temporary files not yet handed to the transport, -1 for none, and the errno of
    /// each that could not be created; set under the mutex of `exchangesDone`.
    std::vector<int> descriptors;
    std::vector<int> creationErrors;
    /// The descriptors of the files sent for, kept open until they are made durable: each file's
    /// data is handed to the disk as soon as it is complete, and synced through it. -1 for none.
    std::vector<int> handles;
    QByteArray preferredChecksumType;
    /// What every request of the run carries, completed as the account completes its requests.
    QNetworkRequest requestPattern;
    QSslConfiguration sslConfiguration;
    std::shared_ptr<DirectConnectionPool> pool;
    /// The request slots the run starts with; more may be granted, and it gives them up as it
    /// needs fewer.
    int requestsAtOnce = 1;
    /// A request whose body has not grown for this long is given up and handed back; zero for
    /// never. The transport has no time-out of its own, and a connection that silently went away
    /// would otherwise hold the run and its request slots until the user stops the sync.
    std::chrono::milliseconds stallTimeout { 0 };
    std::shared_ptr<FinishedExchanges> exchangesDone = std::make_shared<FinishedExchanges>();
    /// Whether names that differ only in case clash, as on the file systems the program targets.
    bool casePreserving = false;
    /// Called on the job's thread once every request is over.
    std::function<void()> requestsOver;
    /// Called on the job's thread when it gives up request slots it holds but needs no more.
    std::function<void(int)> slotsFreed;

    void grant(int count)
    {
        std::lock_guard lock(exchangesDone->mutex);
        exchangesDone->granted += count;
        exchangesDone->changed.notify_all();
    }

    void requestStop()
    {
        std::lock_guard lock(exchangesDone->mutex);
        exchangesDone->stop = true;
        exchangesDone->changed.notify_all();
    }
    [[nodiscard]] bool stopped() const
    {
        std::lock_guard lock(exchangesDone->mutex);
        return exchangesDone->stop;
    }

    /// The job's thread: every file fetched, checked and put in place, or given up.
    void carryOut();

private:
    struct InFlight
    {
        std::shared_ptr<DirectExchange> exchange;
        std::shared_ptr<DirectBodySink> sink;
        std::shared_ptr<StreamingContentHash> hash;
        /// What the sink had written when it was last seen to grow, and when that was.
        qint64 lastWritten = -1;
        std::chrono::steady_clock::time_point lastProgress;
    };

    /// Hands back every request whose body has not grown within the stall time-out; returns how
    /// many were given up.
    int giveUpStalled(std::vector<InFlight> &flights);

    /// Starts creating the temporary files on a thread of their own; each is told as it is there.
    QFuture<void> startCreatingTemporaryFiles();
    void createTemporaryFile(size_t i);
    void closeDescriptor(size_t i);
    void closeHandles();
    /// The request line and headers of the file's GET.
    [[nodiscard]] QByteArray requestHeadOf(const FileTask &file) const;
    bool launch(size_t i, InFlight &flight);
    void settle(size_t i, InFlight &flight);
    /// The last "Last-Modified" text read, and its time.
    QByteArray lastModifiedText;
    qint64 lastModifiedTime = 0;

    void handBack(size_t i, const QString &why)
    {
        outcomes[i].kind = Outcome::HandBack;
        outcomes[i].why = why;
    }
    /// Hands back the files whose name clashes with another entry of their folder but for case:
    /// a single download keeps both then.
    void handBackCaseClashes(std::vector<size_t> &ready);
    void installReadyFiles(const std::vector<size_t> &ready);
    void removeTemporaryFiles();
};

QFuture<void> BatchDownloadJob::Run::startCreatingTemporaryFiles()
{
    descriptors.assign(files.size(), -1);
    creationErrors.assign(files.size(), 0);
    handles.assign(files.size(), -1);
    // Finding room for a new file can keep the file system busy for a while (a folder whose
    // files were just deleted above all): the files are created on a thread of their own, ahead
    // of the requests, and each request goes out as soon as its file is there.
    return QtConcurrent::run(&creationPool(), [this] {
        for (size_t i = 0; i < files.size() && !stopped(); ++i)
            createTemporaryFile(i);
    });
}

void BatchDownloadJob::Run::createTemporaryFile(size_t i)
{
    // A new download always creates its file: whatever else carries the name is not its own.
    const int fd = ::open(QFile::encodeName(files[i].temporaryFile).constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int error = fd < 0 ? errno : 0;
    std::lock_guard lock(exchangesDone->mutex);
    descriptors[i] = fd;
    creationErrors[i] = error;
    exchangesDone->created.push_back(i);
    exchangesDone->changed.notify_all();
}

void BatchDownloadJob::Run::closeDescriptor(size_t i)
{
    if (descriptors[i] >= 0)
        ::close(descriptors[i]);
    descriptors[i] = -1;
}

void BatchDownloadJob::Run::closeHandles()
{
    for (int &handle : handles) {
        if (handle >= 0)
            ::close(handle);
        handle = -1;
    }
}

bool BatchDownloadJob::Run::launch(size_t i, InFlight &flight)
{
    const FileTask &file = files[i];
    const int fd = descriptors[i];
    if (fd < 0)
        return false;
    if (!file.bodyHashType.isEmpty()) {
        flight.hash = std::make_shared<StreamingContentHash>(file.bodyHashType, false);
        if (!flight.hash->isValid())
            flight.hash.reset();
    }
    flight.sink = std::make_shared<DirectBodySink>(
        fd, 0,
        [](const DirectHttpCodec::ResponseHead &head) {
            return downloadBodyMayGoStraightToFile(head);
        },
        flight.hash);
    // The disk starts writing the file as soon as it is complete, while the others of the run
    // arrive: the sync of the durable pass then mostly finds its data written, and one commit of
    // the file system's journal covers the allocations of many files. The transport's worker
    // starts it, so that this thread is free to send the next request.
    flight.sink->setWriteBackOnRelease(true);
    // A body longer than the listing said is cut at that size and handed back.
    flight.sink->setLimit(file.size >= 0 ? file.size : -1);
    // The sink writes to a duplicate of its own; this one is the run's until the file is durable.
    handles[i] = std::exchange(descriptors[i], -1);
    if (!flight.sink->isOpen()) {
        handBack(i, QStringLiteral("the temporary file could not be opened"));
        flight = InFlight();
        return false;
    }
    flight.exchange = std::make_shared<DirectExchange>(QByteArrayLiteral("GET"), file.url, requestHeadOf(file),
        nullptr, 0, sslConfiguration, nullptr, std::function<void()>());
    flight.exchange->setBodySink(flight.sink);
    flight.exchange->setFinishedHook([done = exchangesDone, i] {
        std::lock_guard lock(done->mutex);
        done->files.push_back(i);
        done->changed.notify_all();
    });
    flight.lastWritten = 0;
    flight.lastProgress = std::chrono::steady_clock::now();
    pool->enqueue(flight.exchange);
    return true;
}

QByteArray BatchDownloadJob::Run::requestHeadOf(const FileTask &file) const
{
    QNetworkRequest request(requestPattern);
    request.setUrl(file.url);
    request.setRawHeader("X-Request-ID", file.requestId);
    if (!file.cookies.isEmpty())
        request.setRawHeader("Cookie", file.cookies);
    return DirectHttpCodec::requestHead(QByteArrayLiteral("GET"), request, false, 0, nullptr);
}

int BatchDownloadJob::Run::giveUpStalled(std::vector<InFlight> &flights)
{
    if (stallTimeout.count() <= 0)
        return 0;
    const auto now = std::chrono::steady_clock::now();
    int givenUp = 0;
    for (size_t i = 0; i < flights.size(); ++i) {
        InFlight &flight = flights[i];
        if (!flight.exchange || flight.exchange->hasOutcome())
            continue;
        const qint64 written = flight.sink->written();
        if (written != flight.lastWritten) {
            flight.lastWritten = written;
            flight.lastProgress = now;
            continue;
        }
        if (now - flight.lastProgress < stallTimeout)
            continue;
        flight.exchange->stop();
        flight.exchange->waitUntilBodyReleased();
        handBack(i, QStringLiteral("no answer for %1 s").arg(std::chrono::duration_cast<std::chrono::seconds>(stallTimeout).count()));
        flight = InFlight();
        ++givenUp;
    }
    return givenUp;
}

void BatchDownloadJob::Run::settle(size_t i, InFlight &flight)
{
    const FileTask &file = files[i];
    Outcome &outcome = outcomes[i];
    const DirectExchange::Snapshot answer = flight.exchange->take();
    // Whatever the transport did not write into the file (a redirect, an error, a refused head)
    // is for a single download to handle with all of its rules.
    if (answer.error != QNetworkReply::NoError || !answer.bodyInSink || !answer.headArrived) {
        handBack(i, QStringLiteral("status %1, %2").arg(answer.head.status).arg(answer.errorString));
        return;
    }
    if (flight.sink->limitExceeded()) {
        handBack(i, QStringLiteral("the body is larger than the %1 bytes listed").arg(file.size));
        return;
    }
    if (flight.sink->writeError() != 0) {
        handBack(i, flight.sink->writeErrorString());
        return;
    }
    const DirectHttpCodec::ResponseHead &head = answer.head;
    const qint64 written = flight.sink->written();
    if ((head.contentLength >= 0 && written != head.contentLength) || (written == 0 && file.size > 0)
        || (file.size >= 0 && written != file.size)) {
        handBack(i, QStringLiteral("%1 bytes of %2 arrived").arg(written).arg(head.contentLength));
        return;
    }
    const AnswerHeaders headers(head);
    if (headers.conflict == "1") {
        handBack(i, QStringLiteral("the server reports a conflict"));
        return;
    }
    const QByteArray plEtag = parseEtag(headers.plEtag.constData());
    outcome.etag = plEtag.isEmpty() ? parseEtag(headers.etag.constData()) : plEtag;
    outcome.modtime = file.modtime;
    // The files of a run mostly share their time: the text is read once for all of them.
    if (headers.lastModified != lastModifiedText) {
        lastModifiedText = headers.lastModified;
        lastModifiedTime = lastModifiedOf(lastModifiedText);
    }
    if (lastModifiedTime)
        outcome.modtime = lastModifiedTime;
    outcome.responseDate = headers.date;

    // The checksum the server names, confirmed by the hash of the body as it was written; any
    // other case (no hash of that type, a mismatch the server may want to compute again) is the
    // single download's.
    QByteArray checksumHeader = downloadChecksumHeader(headers.plChecksum, headers.contentMd5);
    // Without a checksum of its own the answer is held to the one the listing gave.
    if (checksumHeader.isEmpty())
        checksumHeader = file.listedChecksum;
    QByteArray checksumType;
    QByteArray checksum;
    if (!checksumHeader.isEmpty()) {
        if (!flight.hash || !parseChecksumHeader(checksumHeader, &checksumType, &checksum)
            || checksumType != file.bodyHashType || flight.hash->result() != checksum || checksum.isEmpty()) {
            handBack(i, QStringLiteral("the checksum %1 is not confirmed").arg(QString::fromLatin1(checksumHeader)));
            return;
        }
    }
    // The content checksum the journal keeps: the transmission checksum when it is of the
    // preferred type, as a single download takes it.
    if (preferredChecksumType.isEmpty() || preferredChecksumType == checksumType) {
        outcome.checksumHeader = makeChecksumHeader(checksumType, checksum);
    } else {
        outcome.checksumHeader = makeChecksumHeader(
            preferredChecksumType, ComputeChecksum::computeNowOnFile(file.temporaryFile, preferredChecksumType));
    }

    outcome.modtime = setModTimeThrough(handles[i], file.temporaryFile, outcome.modtime);
    if (outcome.modtime <= 0) {
        handBack(i, QStringLiteral("invalid modified time"));
        return;
    }
    FileSystem::setFileHidden(file.temporaryFile, true);
    if (file.readOnly)
        FileSystem::setFileReadOnlyWeak(file.temporaryFile, true);
    outcome.kind = Outcome::Ready;
}

void BatchDownloadJob::Run::handBackCaseClashes(std::vector<size_t> &ready)
{
    if (!casePreserving)
        return;
    Platform::FolderNames names;
    // Two files of the run may clash with each other too: the later one goes its own way, as it
    // would find the earlier in place.
    QSet<QString> taken;
    const auto clashes = [&](size_t i) {
        const QString &target = files[i].target;
        const QString folded = target.toCaseFolded();
        if (taken.contains(folded)) {
            handBack(i, QStringLiteral("its name clashes with another file of the run"));
            return true;
        }
        taken.insert(folded);
        const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
        const QString folder = slash > 0 ? target.left(slash) : QStringLiteral("/");
        const QString name = target.mid(slash + 1);
        const QStringList found = names.matchingIgnoringCase(FileSystem::longWinPath(folder), name);
        if (found.isEmpty() || found.first() == name)
            return false;
        handBack(i, QStringLiteral("its name clashes with %1").arg(found.first()));
        return true;
    };
    ready.erase(std::remove_if(ready.begin(), ready.end(), clashes), ready.end());
}

void BatchDownloadJob::Run::installReadyFiles(const std::vector<size_t> &ready)
{
    QList<DurableWrites::Installation> installations;
    installations.reserve(qsizetype(ready.size()));
    for (const size_t i : ready) {
        DurableWrites::Installation installation;
        installation.temporaryFile = files[i].temporaryFile;
        installation.target = files[i].target;
        // A file that appeared meanwhile is the user's: it is never overwritten.
        installation.targetMustNotExist = true;
        installation.handle = handles[i];
        installations.append(installation);
    }
    const QList<DurableWrites::Installed> installed = DurableWrites::installNow(installations);
    for (size_t n = 0; n < ready.size(); ++n) {
        const size_t i = ready[n];
        const DurableWrites::Installed &result = installed[qsizetype(n)];
        switch (result.outcome) {
        case DurableWrites::Installed::Done:
            outcomes[i].kind = Outcome::Installed;
            outcomes[i].size = result.size;
            outcomes[i].inode = result.inode;
            if (result.folderError != 0)
                qCWarning(lcBatchDownload) << "Could not sync the folder of" << LoggablePath::of(files[i].target)
                                           << qt_error_string(result.folderError);
            break;
        case DurableWrites::Installed::DataNotWritten:
            handBack(i, QStringLiteral("the data could not be written: %1").arg(qt_error_string(result.error)));
            break;
        case DurableWrites::Installed::TargetChanged:
            handBack(i, QStringLiteral("a local file appeared meanwhile"));
            break;
        case DurableWrites::Installed::RenameFailed:
            handBack(i, result.renameError);
            break;
        }
    }
}

void BatchDownloadJob::Run::removeTemporaryFiles()
{
    for (size_t i = 0; i < files.size(); ++i) {
        if (outcomes[i].createdTemporary && outcomes[i].kind != Outcome::Installed)
            FileSystem::remove(files[i].temporaryFile);
    }
}

void BatchDownloadJob::Run::carryOut()
{
    const size_t count = files.size();
    QFuture<void> creations = startCreatingTemporaryFiles();
    std::vector<InFlight> flights(count);
    std::vector<size_t> ready;
    ready.reserve(count);
    std::deque<size_t> launchable;
    size_t createdSeen = 0;
    int running = 0;
    // The slots held; never more requests at once than these.
    int held = requestsAtOnce;
    bool gaveSlotAhead = false;
    // The slots to give up as soon as no request uses them.
    int owed = 0;
    bool stop = false;
    const auto launchWhatFits = [&] {
        while (!stop && running < held && !launchable.empty()) {
            const size_t i = launchable.front();
            launchable.pop_front();
            if (launch(i, flights[i]))
                ++running;
        }
    };
    // Once every file is sent for, each slot goes as its request ends.
    const auto giveUpSlots = [&] { giveUpRunSlots(count - createdSeen + launchable.size() == 0, running, held, owed, slotsFreed); };
    for (;;) {
        launchWhatFits();
        if (running == 0 && createdSeen == count)
            break;
        std::deque<size_t> done;
        std::deque<size_t> created;
        {
            std::unique_lock lock(exchangesDone->mutex);
            const auto somethingNew = [this] {
                return exchangesDone->stop || !exchangesDone->files.empty() || !exchangesDone->created.empty()
                    || exchangesDone->granted > 0;
            };
            if (stallTimeout.count() > 0)
                exchangesDone->changed.wait_for(lock, StallCheckInterval, somethingNew);
            else
                exchangesDone->changed.wait(lock, somethingNew);
            stop = exchangesDone->stop;
            held += std::exchange(exchangesDone->granted, 0);
            done.swap(exchangesDone->files);
            created.swap(exchangesDone->created);
            for (const size_t i : created) {
                ++createdSeen;
                if (descriptors[i] >= 0) {
                    outcomes[i].createdTemporary = true;
                    launchable.push_back(i);
                } else {
                    handBack(i,
                        QStringLiteral("the temporary file could not be created: %1")
                            .arg(qt_error_string(creationErrors[i])));
                }
            }
        }
        // Given up as stalled a moment before its outcome came.
        done.erase(std::remove_if(done.begin(), done.end(), [&](size_t i) { return !flights[i].exchange; }),
            done.end());
        running -= int(done.size());
        // As soon as the run holds a slot to spare, one goes ahead of the others: the next run
        // starts with it, and writes its rows and creates its files while this one still fetches;
        // it takes the other slots over as this one ends. Getting a run ready (its folder, its
        // rows and their commit on the event loop, then its files) takes about as long as a whole
        // run of small files takes to fetch. The slot goes once its request is over.
        const size_t toLaunch = count - createdSeen + launchable.size();
        if (!gaveSlotAhead && held > 1 && toLaunch > 0) {
            gaveSlotAhead = true;
            --held;
            ++owed;
        }
        // The next requests go out before the answers are looked at: the connections are not to
        // wait for the checks.
        launchWhatFits();
        for (const size_t i : done) {
            if (!stop)
                settle(i, flights[i]);
            else
                outcomes[i].kind = Outcome::Dropped;
            flights[i] = InFlight();
        }
        if (stop)
            break;
        running -= giveUpStalled(flights);
        giveUpSlots();
    }
    if (stop) {
        // The transport is done with every file before it is removed, and no file is created
        // any more (the creations stop at the next file).
        for (size_t i = 0; i < count; ++i) {
            if (!flights[i].exchange)
                continue;
            flights[i].exchange->stop();
            flights[i].exchange->waitUntilBodyReleased();
            outcomes[i].kind = Outcome::Dropped;
            flights[i] = InFlight();
        }
    }
    creations.waitForFinished();
    for (size_t i = 0; i < count; ++i) {
        if (descriptors[i] < 0)
            continue;
        // Created but never sent for (the run was stopped).
        outcomes[i].createdTemporary = true;
        outcomes[i].kind = Outcome::Dropped;
        closeDescriptor(i);
    }
    if (requestsOver)
        requestsOver();
    if (!stopped()) {
        for (size_t i = 0; i < count; ++i) {
            if (outcomes[i].kind == Outcome::Ready)
                ready.push_back(i);
        }
        handBackCaseClashes(ready);
        if (!ready.empty())
            installReadyFiles(ready);
    } else {
        for (Outcome &outcome : outcomes) {
            if (outcome.kind != Outcome::Installed)
                outcome.kind = Outcome::Dropped;
        }
    }
    closeHandles();
    removeTemporaryFiles();
}

// The job

bool BatchDownloadJob::propagatorTakesRuns(const PellionPropagator &propagator)
{
    const auto &vfs = propagator.syncOptions()._vfs;
    const AccountPtr account = propagator.account();
    return propagator._journal && account && propagator._downloadLimit == 0 && (!vfs || vfs->mode() == Vfs::Off)
        && !account->capabilities().clientSideEncryptionAvailable()
        && qobject_cast<AccessManager *>(account->networkAccessManager());
}

bool BatchDownloadJob::takes(const SyncFileItem &item)
{
    if (item._direction != SyncFileItem::Down || item._type != ItemTypeFile
        || item._instruction != LOWSYNC_INSTRUCTION_NEW || item._size >= maximumFileSize || item._modtime <= 0
        || item.isEncrypted() || item._isInsideEncryptedFolder || !item._encryptedFileName.isEmpty()
        || !item._directDownloadUrl.isEmpty() || item._isRestoration
        || item._locked == SyncFileItem::LockStatus::LockedItem) {
        return false;
    }
    // A recall file asks for more than its download.
    return !isRecallFile(item._file);
}

BatchDownloadJob::BatchDownloadJob(PellionPropagator *propagator, SyncFileItemVector items)
    : PropagatorJob(propagator)
    , _items(std::move(items))
    , _slots(this, &propagator->_downloadRunsWantingSlots, [this] { _run->grant(1); })
{
    _idleWhileRunning = true;
}

BatchDownloadJob::~BatchDownloadJob()
{
    if (_run)
        _run->requestStop();
    _watcher.waitForFinished();
}

bool BatchDownloadJob::scheduleSelfOrChild()
{
    if (_state != NotYetStarted)
        return false;
    _state = Running;
    start();
    return true;
}

void BatchDownloadJob::start()
{
    PellionPropagator *p = propagator();
    if (p->_abortRequested) {
        finish(SyncFileItem::NormalError);
        return;
    }
    const AccountPtr account = p->account();
    auto *manager = qobject_cast<AccessManager *>(account->networkAccessManager());
    const QUrl davUrl = account->davUrl();
    const auto urlOf = [&davUrl, p](const SyncFileItem &item) {
        return Account::appendEncodedPath(davUrl,
            QString::fromLatin1(QUrl::toPercentEncoding(p->fullRemotePath(item._file), QByteArrayLiteral("/"))));
    };

    // The pattern of every request of the run, completed as the account completes its requests.
    QNetworkRequest request;
    request.setPriority(QNetworkRequest::LowPriority);
    request.setAttribute(AccessManager::DirectTransferAttribute, true);
    request.setAttribute(AccessManager::PrepareOnlyAttribute, true);
    QNetworkReply *prepared = manager ? account->sendRawRequest("GET", urlOf(*_items.first()), request) : nullptr;
    const bool direct = prepared && prepared->attribute(AccessManager::PreparedForDirectTransferAttribute).toBool();
    QNetworkRequest pattern = prepared ? prepared->request() : QNetworkRequest();
    delete prepared;
    qint64 bytes = 0;
    for (const SyncFileItemPtr &item : std::as_const(_items))
        bytes += item->_size;
    setCommittedDiskSpace(bytes);
    if (!direct || p->diskSpaceCheck() != PellionPropagator::SpaceOk) {
        // Through a proxy, or short of room: the single downloads know what to do.
        setCommittedDiskSpace(0);
        handBack(_items);
        _items.clear();
        finish(SyncFileItem::Success);
        return;
    }
    pattern.setAttribute(AccessManager::PrepareOnlyAttribute, QVariant());

    _run = std::make_shared<Run>();
    _run->casePreserving = p->namesDifferingInCaseClash();
    _run->preferredChecksumType = account->capabilities().preferredUploadChecksumType();
    _run->sslConfiguration = pattern.sslConfiguration();
    _run->pool = manager->directPool();
    QNetworkCookieJar *cookieJar = manager->cookieJar();
    // The jar's cookies go along unless the pattern names its own.
    const bool takesJarCookies = pattern.rawHeader("Cookie").isEmpty();
    _run->requestPattern = pattern;

    SyncJournalDb *journal = p->_journal;
    DownloadRecordsAhead &recordsAhead = p->downloadRecordsAhead();
    SyncFileItemVector taken;
    SyncFileItemVector others;
    taken.reserve(_items.size());
    _run->files.reserve(size_t(_items.size()));
    for (const SyncFileItemPtr &item : std::as_const(_items)) {
        // A row written ahead for the file in this run names a file never created: its name is
        // taken over. A row of an earlier run is a download to resume or drop, a single one's.
        std::optional<DownloadRecordsAhead::Entry> ahead = recordsAhead.take(item->_file);
        if (!ahead && journal->getDownloadInfo(item->_file)._valid) {
            others.append(item);
            continue;
        }
        const QString temporaryFile = ahead && ahead->etag == item->_etag ? ahead->temporaryFile
                                                                          : createDownloadTmpFileName(item->_file);
        SyncJournalDb::DownloadInfo info;
        info._etag = item->_etag;
        info._tmpfile = temporaryFile;
        info._valid = true;
        journal->setDownloadInfo(item->_file, info);

        FileTask file;
        file.temporaryFile = p->fullLocalPath(temporaryFile);
        file.target = p->fullLocalPath(item->_file);
        file.url = urlOf(*item);
        file.requestId = AccessManager::generateRequestId();
        if (takesJarCookies)
            file.cookies = DirectHttpCodec::cookieHeader(cookieJar, file.url);
        file.bodyHashType = parseChecksumHeaderType(item->_checksumHeader);
        file.listedChecksum = item->_checksumHeader;
        file.modtime = item->_modtime;
        file.size = item->_size;
        file.readOnly = !item->_remotePerm.isNull() && !item->_remotePerm.hasPermission(RemotePermissions::CanWrite);
        _run->files.push_back(std::move(file));
        taken.append(item);
    }
    handBack(others);
    _items = std::move(taken);
    _run->outcomes.resize(_run->files.size());
    if (_items.isEmpty()) {
        setCommittedDiskSpace(0);
        finish(SyncFileItem::Success);
        return;
    }

    // The run takes the free request slots and sends no more requests at once than it holds; a
    // run that starts next to another one's end takes over that one's slots as it ends.
    _run->requestsAtOnce = _slots.takeFree(std::min(p->hardMaximumActiveJob(), int(_run->files.size())));
    if (AbstractNetworkJob::enableTimeout)
        _run->stallTimeout = std::chrono::seconds(AbstractNetworkJob::timeoutSeconds());

    // The rows are on disk before any of their files exists.
    p->commitJournalThen(this, [this] {
        if (_state == Finished)
            return;
        if (propagator()->_abortRequested) {
            finishRun();
            return;
        }
        startFetching();
    });
}

void BatchDownloadJob::startFetching()
{
    // The files appear while the job's thread runs: the folder watcher is not to take them for
    // the user's.
    for (const FileTask &file : std::as_const(_run->files))
        Q_EMIT propagator()->touchedFile(file.target);
    _run->requestsOver = [this] { QMetaObject::invokeMethod(this, [this] { _slots.release(); }, Qt::QueuedConnection); };
    _run->slotsFreed = [this](int count) {
        QMetaObject::invokeMethod(this, [this, count] { _slots.release(count); }, Qt::QueuedConnection);
    };
    connect(&_watcher, &QFutureWatcherBase::finished, this, [this] { finishRun(); });
    _watcher.setFuture(QtConcurrent::run([run = _run] { run->carryOut(); }));
}

void BatchDownloadJob::finishRun()
{
    if (_state == Finished)
        return;
    PellionPropagator *p = propagator();
    SyncJournalDb *journal = p->_journal;
    const Run &run = *_run;
    SyncFileItemVector installed;
    SyncFileItemVector handedBack;
    QList<QPair<SyncFileItemPtr, QString>> failed;
    // Files the run neither put in place nor handed on: it was stopped before they came.
    qsizetype notArrived = 0;
    installed.reserve(_items.size());
    for (qsizetype i = 0; i < _items.size(); ++i) {
        const SyncFileItemPtr &item = _items[i];
        const Outcome &outcome = run.outcomes[size_t(i)];
        // Every row of the run goes: a file in place gets its record now, any other starts
        // afresh.
        journal->setDownloadInfo(item->_file, SyncJournalDb::DownloadInfo());
        if (outcome.kind == Outcome::HandBack) {
            qCInfo(lcBatchDownload) << "Downloading" << item->loggablePath() << "on its own:" << outcome.why;
            if (!p->_abortRequested)
                handedBack.append(item);
            else
                ++notArrived;
            continue;
        }
        if (outcome.kind != Outcome::Installed) {
            ++notArrived;
            continue;
        }
        // The server may have delivered a newer version than discovery saw.
        if (!outcome.etag.isEmpty())
            item->_etag = outcome.etag;
        item->_modtime = outcome.modtime;
        item->_size = outcome.size;
        item->_checksumHeader = outcome.checksumHeader;
        item->_httpErrorCode = 200;
        item->_requestId = run.files[size_t(i)].requestId;
        item->_responseTimeStamp = outcome.responseDate;
        if (outcome.inode != 0)
            item->_inode = outcome.inode;
        const auto result = outcome.inode != 0 ? p->updateMetadataWithCurrentInode(*item, Vfs::AllMetadata)
                                               : p->updateMetadata(*item, Vfs::AllMetadata);
        if (!result) {
            failed.append({ item, tr("Error updating metadata: %1").arg(result.error()) });
            continue;
        }
        installed.append(item);
    }
    p->commitJournalSoon(QStringLiteral("download file start2"));
    setCommittedDiskSpace(0);

    for (const SyncFileItemPtr &item : std::as_const(installed)) {
        item->_status = SyncFileItem::Success;
        if (item->_hasBlacklistEntry)
            journal->wipeErrorBlacklistEntry(item->_file);
    }
    if (!installed.isEmpty()) {
        qCInfo(lcBatchDownload) << "Downloaded" << installed.size() << "file(s) together, the first"
                                << installed.first()->loggablePath();
        Q_EMIT p->itemsCompletedTogether(installed);
    }
    for (const auto &[item, error] : std::as_const(failed)) {
        item->_status = SyncFileItem::FatalError;
        item->_errorString = error;
        qCWarning(lcBatchDownload) << "Could not complete propagation of" << item->loggablePath() << error;
        Q_EMIT p->itemCompleted(item, ErrorCategory::GenericError);
    }
    handBack(handedBack);
    _items = std::move(installed);
    if (!failed.isEmpty()) {
        finish(SyncFileItem::FatalError);
    } else if (notArrived > 0) {
        // Not a success: the folder above would take its ETag as the server's and the next run
        // would never list it again, leaving these files away for good.
        qCInfo(lcBatchDownload) << notArrived << "file(s) of the run did not arrive";
        finish(SyncFileItem::SoftError);
    } else {
        finish(SyncFileItem::Success);
    }
    if (!failed.isEmpty())
        p->abort();
}

void BatchDownloadJob::handBack(const SyncFileItemVector &items)
{
    if (items.isEmpty())
        return;
    PropagatorCompositeJob *composite = _associatedComposite;
    for (const SyncFileItemPtr &item : items) {
        PropagateItemJob *job = propagator()->createJob(item);
        if (!job)
            continue;
        if (composite)
            composite->appendJob(job);
    }
}

void BatchDownloadJob::finish(SyncFileItem::Status status)
{
    if (_state == Finished)
        return;
    _state = Finished;
    _slots.release();
    Q_EMIT finished(status);
    if (_abortFinishPending) {
        _abortFinishPending = false;
        Q_EMIT abortFinished();
    }
    propagator()->scheduleNextJob();
}

void BatchDownloadJob::abort(PropagatorJob::AbortType abortType)
{
    if (_run)
        _run->requestStop();
    const bool working = _state == Running && _watcher.isRunning();
    if (abortType == AbortType::Asynchronous) {
        if (working)
            _abortFinishPending = true;
        else
            Q_EMIT abortFinished();
        return;
    }
    _watcher.waitForFinished();
}

} // namespace TLN
