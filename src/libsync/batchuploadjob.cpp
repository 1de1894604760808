#include "batchuploadjob.h"

#include "abstractnetworkjob.h"
#include "accessmanager.h"
#include "account.h"
#include "asserts.h"
#include "capabilities.h"
#include "checksums.h"
#include "contenthash.h"
#include "directconnectionpool.h"
#include "directexchange.h"
#include "directhttpcodec.h"
#include "filesystem.h"
#include "propagateupload.h"
#include "propagateuploadv1.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "uploadprotocolhelpers.h"
#include "uploadrecordsahead.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtConcurrentRun>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcBatchUpload, "corvath.sync.propagator.batchupload", QtInfoMsg)

namespace TLN {

using namespace LowSyncEnums;

// The switch is for diagnosis: a run ends every file as a single upload would.
bool BatchUploadJob::runsEnabled
    = !qEnvironmentVariableIsSet("PELLION_UPLOAD_RUNS") || qEnvironmentVariableIntValue("PELLION_UPLOAD_RUNS") != 0;

namespace {
/// How often a run looks for requests that got no answer in time.
constexpr std::chrono::milliseconds StallCheckInterval { 250 };
/// With this many files left to send, a run gives up one of its request slots: the next run
/// starts with it and reads its files while this one still sends; it takes the other slots over
/// as this one ends.
constexpr size_t FilesLeftWhenNextRunStarts = 40;

/// What the job's thread needs of one file; made on the event loop.
struct FileTask
{
    QString path; ///< absolute
    QUrl url;
    QByteArray head;
    QByteArray requestId;
    /// The size, time and checksum discovery saw; the checksum is the item's again when the file
    /// goes to a single upload, which must not take the one of the bytes the run read.
    qint64 size = 0;
    qint64 modtime = 0;
    QByteArray discoveredChecksum;
};

/// The exchanges that finished, told by the transport's workers.
struct FinishedExchanges
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<size_t> files;
    /// Request slots handed to the run since its thread last looked.
    int granted = 0;
    bool stop = false;
};

/// The value of the header `name`, several of them joined as a network reply joins them.
QByteArray headerValue(const DirectHttpCodec::ResponseHead &head, const char *name)
{
    QByteArray value;
    bool found = false;
    for (const auto &header : head.headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (found)
            value += ", ";
        value += header.second;
        found = true;
    }
    return value;
}

QString folderOf(const QString &file)
{
    return QFileInfo(file).path();
}

/// The threads of the runs: two, one for a run that sends while the next reads its files. Every
/// thread that allocates gets an allocator arena of its own, which the memory of the process
/// keeps: the global pool's many threads would each add one.
QThreadPool &runPool()
{
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(2);
        p->setObjectName(QStringLiteral("Upload runs"));
        return p;
    }();
    return *pool;
}

} // namespace

struct BatchUploadJob::Outcome
{
    enum Kind {
        /// Not taken as it is: an ordinary upload takes the file over.
        HandBack,
        /// Read and hashed, to be sent.
        Ready,
        /// Changed on disk while it was sent: not recorded, synced again by a later run.
        Changed,
        /// On the server, with the file unchanged: the journal records it.
        Uploaded,
        /// Stopped before its answer, or never started.
        Dropped,
    };
    Kind kind = Dropped;
    /// Why it was handed back, for the log.
    QString why;
    /// The bytes read, which the request sends; dropped once it is sent.
    QByteArray content;
    QByteArray checksum;
    UploadProtocol::LocalFileState look;
    int status = 0;
    QByteArray etag;
    QByteArray fileId;
    QByteArray permissions;
    QByteArray mtimeEcho;
    QByteArray responseDate;
    /// The answer a file handed back got, which its single upload ends on without sending again.
    std::shared_ptr<DirectAnswer> answer;
    /// Whether its request left.
    bool sent = false;
};

struct BatchUploadJob::Run
{
    std::vector<FileTask> files;
    std::vector<Outcome> outcomes;
    QByteArray checksumType;
    QSslConfiguration sslConfiguration;
    std::shared_ptr<DirectConnectionPool> pool;
    /// The request slots the run starts sending with; more may be granted, and it gives them up
    /// as it needs fewer.
    int requestsAtOnce = 1;
    /// A request with no answer for this long is given up and handed back; zero for never. The
    /// transport has no time-out of its own, and a connection that silently went away would
    /// otherwise hold the run and its request slots until the user stops the sync.
    std::chrono::milliseconds stallTimeout { 0 };
    std::shared_ptr<FinishedExchanges> exchangesDone = std::make_shared<FinishedExchanges>();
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

    /// The job's thread, first: every file looked at, read and hashed, or handed back.
    void readFiles();
    /// The job's thread, once the records are on disk: every file sent and its answer checked.
    void carryOut();

private:
    struct InFlight
    {
        std::shared_ptr<DirectExchange> exchange;
        std::unique_ptr<QBuffer> body;
        std::chrono::steady_clock::time_point launched;
    };

    /// Hands back every request with no answer within the stall time-out; returns how many were
    /// given up.
    int giveUpStalled(std::vector<InFlight> &flights);
    bool launch(size_t i, InFlight &flight);
    [[nodiscard]] static bool plainSuccess(const DirectExchange::Snapshot &answer);
    void settle(size_t i, InFlight &flight, const DirectExchange::Snapshot &answer);
    void handBack(size_t i, const QString &why)
    {
        outcomes[i].kind = Outcome::HandBack;
        outcomes[i].why = why;
        outcomes[i].content = QByteArray();
    }
};

void BatchUploadJob::Run::readFiles()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (size_t i = 0; i < files.size(); ++i) {
        Outcome &outcome = outcomes[i];
        if (outcome.kind != Outcome::Ready)
            continue;
        if (stopped()) {
            outcome.kind = Outcome::Dropped;
            continue;
        }
        const FileTask &file = files[i];
        UploadProtocol::LocalFileState look;
        if (!UploadProtocol::localFileState(file.path, &look)) {
            handBack(i, QStringLiteral("the file is gone"));
            continue;
        }
        if (look.size != file.size || look.modtime != file.modtime) {
            handBack(i, QStringLiteral("the file changed since discovery"));
            continue;
        }
        // A file modified more recently than the engine's minimum age is probably still being
        // written: the single upload holds it back.
        const qint64 msSinceMod = now - look.modtime * 1000;
        if (msSinceMod >= 0 && msSinceMod < SyncEngine::minimumFileAgeForUpload.count()) {
            handBack(i, QStringLiteral("the file was just modified"));
            continue;
        }
        std::optional<QByteArray> content = UploadRecordsAhead::readSmallFile(file.path, look.size, look.size);
        if (!content || content->size() != look.size) {
            handBack(i, QStringLiteral("the file could not be read as it was"));
            continue;
        }
        ContentHash hash(checksumType);
        hash.addData(content->constData(), content->size());
        outcome.checksum = hash.result();
        if (outcome.checksum.isEmpty()) {
            handBack(i, QStringLiteral("no checksum of type %1").arg(QString::fromLatin1(checksumType)));
            continue;
        }
        outcome.content = std::move(*content);
        outcome.look = look;
    }
}

bool BatchUploadJob::Run::launch(size_t i, InFlight &flight)
{
    const FileTask &file = files[i];
    Outcome &outcome = outcomes[i];
    // The bytes about to leave must still be the file's. A file changed since it was read goes
    // to a single upload, which reads it again: nothing of it has left yet.
    UploadProtocol::LocalFileState now;
    if (!UploadProtocol::localFileState(file.path, &now) || now.size != outcome.look.size
        || now.modtime != outcome.look.modtime || now.inode != outcome.look.inode) {
        handBack(i, QStringLiteral("the file changed before it was sent"));
        return false;
    }
    flight.body = std::make_unique<QBuffer>();
    flight.body->setData(outcome.content);
    flight.body->open(QIODevice::ReadOnly);
    flight.exchange = std::make_shared<DirectExchange>(QByteArrayLiteral("PUT"), file.url, file.head, flight.body.get(),
        qint64(outcome.content.size()), sslConfiguration, nullptr, std::function<void()>());
    flight.exchange->setFinishedHook([done = exchangesDone, i] {
        std::lock_guard lock(done->mutex);
        done->files.push_back(i);
        done->changed.notify_all();
    });
    flight.launched = std::chrono::steady_clock::now();
    outcome.sent = true;
    pool->enqueue(flight.exchange);
    return true;
}

int BatchUploadJob::Run::giveUpStalled(std::vector<InFlight> &flights)
{
    if (stallTimeout.count() <= 0)
        return 0;
    const auto now = std::chrono::steady_clock::now();
    int givenUp = 0;
    for (size_t i = 0; i < flights.size(); ++i) {
        InFlight &flight = flights[i];
        // A small body is sent at once: the time since then is the wait for the answer.
        if (!flight.exchange || flight.exchange->hasOutcome() || now - flight.launched < stallTimeout)
            continue;
        flight.exchange->stop();
        flight.exchange->waitUntilBodyReleased();
        handBack(i,
            QStringLiteral("no answer for %1 s")
                .arg(std::chrono::duration_cast<std::chrono::seconds>(stallTimeout).count()));
        flight = InFlight();
        ++givenUp;
    }
    return givenUp;
}

bool BatchUploadJob::Run::plainSuccess(const DirectExchange::Snapshot &answer)
{
    const int status = answer.head.status;
    return answer.error == QNetworkReply::NoError && answer.headArrived && status >= 200 && status < 300
        && status != 202;
}

void BatchUploadJob::Run::settle(size_t i, InFlight &flight, const DirectExchange::Snapshot &answer)
{
    const FileTask &file = files[i];
    Outcome &outcome = outcomes[i];
    // Anything but a plain success (an error, a redirect, a precondition that failed, an answer
    // left for later) is for a single upload to handle with all of its rules.
    // No answer at all (a cut, a refused connection): the single upload sends the file itself.
    const int status = answer.head.status;
    if (answer.error != QNetworkReply::NoError || !answer.headArrived) {
        handBack(i, QStringLiteral("no answer, %1").arg(answer.errorString));
        return;
    }
    // An answer came: the single upload ends on it without sending again, as it would have ended
    // on that answer to its own request.
    const auto handOnAnswer = [&](const QString &why) {
        handBack(i, why);
        outcome.answer = std::make_shared<DirectAnswer>(DirectAnswer { flight.exchange, answer, file.requestId });
    };
    if (status < 200 || status >= 300 || status == 202) {
        handOnAnswer(QStringLiteral("status %1").arg(status));
        return;
    }
    const DirectHttpCodec::ResponseHead &head = answer.head;
    const QByteArray plEtag = parseEtag(headerValue(head, "PL-ETag").constData());
    outcome.etag = plEtag.isEmpty() ? parseEtag(headerValue(head, "ETag").constData()) : plEtag;
    if (outcome.etag.isEmpty()) {
        handOnAnswer(QStringLiteral("no ETag in the answer"));
        return;
    }
    outcome.status = status;
    outcome.fileId = headerValue(head, "PL-FileId");
    outcome.permissions = headerValue(head, "PL-Perm");
    outcome.mtimeEcho = headerValue(head, "X-PL-MTime");
    outcome.responseDate = headerValue(head, "Date");
    outcome.content = QByteArray();
    // The server holds what was read, which need not be what is on disk now: recording it as
    // synced would hide the newer local content.
    UploadProtocol::LocalFileState now;
    if (!UploadProtocol::localFileState(file.path, &now) || now.size != outcome.look.size
        || now.modtime != outcome.look.modtime) {
        outcome.kind = Outcome::Changed;
        return;
    }
    outcome.kind = Outcome::Uploaded;
}

void BatchUploadJob::Run::carryOut()
{
    const size_t count = files.size();
    std::vector<InFlight> flights(count);
    std::deque<size_t> launchable;
    for (size_t i = 0; i < count; ++i) {
        if (outcomes[i].kind == Outcome::Ready)
            launchable.push_back(i);
    }
    int running = 0;
    // The slots held; never more requests at once than these.
    int held = requestsAtOnce;
    bool gaveSlotAhead = false;
    // The slots to give up as soon as no request uses them.
    int owed = 0;
    bool stop = stopped();
    // An answer that was not a plain success came: no more requests go from the run.
    bool refused = false;
    const auto launchWhatFits = [&] {
        while (!stop && running < held && !launchable.empty()) {
            const size_t i = launchable.front();
            launchable.pop_front();
            if (launch(i, flights[i]))
                ++running;
        }
    };
    // Once every file is sent, each slot goes as its request ends.
    const auto giveUpSlots = [&] { giveUpRunSlots(launchable.empty(), running, held, owed, slotsFreed); };
    for (;;) {
        launchWhatFits();
        if (running == 0 && launchable.empty())
            break;
        std::deque<size_t> done;
        {
            std::unique_lock lock(exchangesDone->mutex);
            const auto somethingNew
                = [this] { return exchangesDone->stop || !exchangesDone->files.empty() || exchangesDone->granted > 0; };
            if (stallTimeout.count() > 0)
                exchangesDone->changed.wait_for(lock, StallCheckInterval, somethingNew);
            else
                exchangesDone->changed.wait(lock, somethingNew);
            stop = exchangesDone->stop;
            held += std::exchange(exchangesDone->granted, 0);
            done.swap(exchangesDone->files);
        }
        // Given up as stalled a moment before its outcome came.
        done.erase(
            std::remove_if(done.begin(), done.end(), [&](size_t i) { return !flights[i].exchange; }), done.end());
        running -= int(done.size());
        // Near the end of the run one slot goes ahead of the others, so that the next run gets
        // ready meanwhile; it goes once its request is over.
        if (!gaveSlotAhead && held > 1 && !launchable.empty() && launchable.size() <= FilesLeftWhenNextRunStarts) {
            gaveSlotAhead = true;
            --held;
            ++owed;
        }
        std::vector<DirectExchange::Snapshot> answers;
        answers.reserve(done.size());
        for (const size_t i : done) {
            flights[i].exchange->waitUntilBodyReleased();
            answers.push_back(flights[i].exchange->take());
            if (!stop && !plainSuccess(answers.back()))
                refused = true;
        }
        if (refused) {
            // Single uploads send the rest one by one, as they would have after such an answer:
            // what it means for the others (a server in maintenance, a full quota, a stopped
            // sync) is for them to learn before their bytes go.
            for (const size_t i : launchable)
                handBack(i, QStringLiteral("a file before it in the run was not taken as it was"));
            launchable.clear();
        }
        // The next requests go out before the answers are looked at: the connections are not to
        // wait for the checks.
        launchWhatFits();
        for (size_t k = 0; k < done.size(); ++k) {
            const size_t i = done[k];
            if (!stop)
                settle(i, flights[i], answers[k]);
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
        // The transport is done with every body before it goes.
        for (size_t i = 0; i < count; ++i) {
            if (!flights[i].exchange)
                continue;
            flights[i].exchange->stop();
            flights[i].exchange->waitUntilBodyReleased();
            outcomes[i].kind = Outcome::Dropped;
            flights[i] = InFlight();
        }
        for (const size_t i : launchable)
            outcomes[i].kind = Outcome::Dropped;
    }
    for (Outcome &outcome : outcomes)
        outcome.content = QByteArray();
    if (requestsOver)
        requestsOver();
}

// The job

bool BatchUploadJob::propagatorTakesRuns(const PellionPropagator &propagator)
{
    if (!runsEnabled)
        return false;
    const auto &vfs = propagator.syncOptions()._vfs;
    const AccountPtr account = propagator.account();
    return propagator._journal && account && propagator._uploadLimit == 0 && (!vfs || vfs->mode() == Vfs::Off)
        && !account->capabilities().clientSideEncryptionAvailable()
        && qEnvironmentVariableIntValue("PELLION_LAZYOPS") == 0
        && qobject_cast<AccessManager *>(account->networkAccessManager());
}

qint64 BatchUploadJob::maximumFileSize(const PellionPropagator &propagator)
{
    // At most one chunk, which goes as a whole file in one PUT.
    return std::min(PellionPropagator::smallFileSize() - 1, PropagateUploadFileV1::chunkSizeOf(propagator));
}

bool BatchUploadJob::takes(const SyncFileItem &item, qint64 maxSize)
{
    return item._direction == SyncFileItem::Up && item._type == ItemTypeFile
        && item._instruction == LOWSYNC_INSTRUCTION_NEW && item._size >= 0 && item._size <= maxSize && item._modtime > 0
        && !item.isEncrypted() && !item._isInsideEncryptedFolder && item._encryptedFileName.isEmpty()
        && !item._isRestoration && item._locked != SyncFileItem::LockStatus::LockedItem
        && (item._originalFile.isEmpty() || item._originalFile == item._file)
        && item._renameTarget.isEmpty()
        // A recall file carries a tag of its own.
        && !item._file.contains(QLatin1String(".sys.admin#recall#"));
}

BatchUploadJob::BatchUploadJob(PellionPropagator *propagator, SyncFileItemVector items)
    : PropagatorJob(propagator)
    , _items(std::move(items))
    , _slots(this, &propagator->_uploadRunsWantingSlots, [this] { _run->grant(1); })
{
    _idleWhileRunning = true;
}

BatchUploadJob::~BatchUploadJob()
{
    if (_run)
        _run->requestStop();
    _readWatcher.waitForFinished();
    _watcher.waitForFinished();
}

bool BatchUploadJob::scheduleSelfOrChild()
{
    if (_state != NotYetStarted)
        return false;
    _state = Running;
    start();
    return true;
}

void BatchUploadJob::start()
{
    PellionPropagator *p = propagator();
    if (p->_abortRequested) {
        finish(SyncFileItem::NormalError);
        return;
    }
    const AccountPtr account = p->account();
    const Capabilities &caps = account->capabilities();
    const QByteArray checksumType = caps.preferredUploadChecksumType();
    auto *manager = qobject_cast<AccessManager *>(account->networkAccessManager());
    if (!manager || checksumType.isEmpty() || !caps.supportedChecksumTypes().contains(checksumType)) {
        // The single uploads know which checksums to send then.
        handBack(_items);
        _items.clear();
        finish(SyncFileItem::Success);
        return;
    }

    _run = std::make_shared<Run>();
    _run->checksumType = checksumType;
    _run->pool = manager->directPool();
    SyncJournalDb *journal = p->_journal;
    UploadRecordsAhead &recordsAhead = p->uploadRecordsAhead();
    SyncFileItemVector taken;
    SyncFileItemVector others;
    taken.reserve(_items.size());
    _run->files.reserve(size_t(_items.size()));
    for (const SyncFileItemPtr &item : std::as_const(_items)) {
        // A record written ahead for the file in this run describes what the run reads again; a
        // record of an earlier run is an upload to resume or drop, a single one's.
        const bool aheadInThisRun = recordsAhead.take(item->_file).has_value();
        const qint64 quotaGuess = p->_folderQuota.value(folderOf(item->_file), std::numeric_limits<qint64>::max());
        if ((!aheadInThisRun && journal->getUploadInfo(item->_file)._valid)
            || journal->conflictRecord(item->_file.toUtf8()).isValid()
            || p->hasCaseClashAccessibilityProblem(item->_file) || item->_size > quotaGuess) {
            others.append(item);
            continue;
        }
        FileTask file;
        file.path = p->fullLocalPath(item->_file);
        file.size = item->_size;
        file.modtime = item->_modtime;
        file.discoveredChecksum = item->_checksumHeader;
        _run->files.push_back(std::move(file));
        taken.append(item);
    }
    handBack(others);
    _items = std::move(taken);
    _run->outcomes.resize(_run->files.size());
    for (Outcome &outcome : _run->outcomes)
        outcome.kind = Outcome::Ready;
    if (_items.isEmpty()) {
        finish(SyncFileItem::Success);
        return;
    }

    // The run takes the free request slots and sends no more requests at once than it holds; a
    // run that starts next to another one's end takes over that one's slots as it ends.
    _run->requestsAtOnce = _slots.takeFree(std::min(p->hardMaximumActiveJob(), int(_run->files.size())));
    if (AbstractNetworkJob::enableTimeout)
        _run->stallTimeout = std::chrono::seconds(AbstractNetworkJob::timeoutSeconds());

    // The files are read and hashed away from the event loop.
    connect(&_readWatcher, &QFutureWatcherBase::finished, this, [this] { writeRecords(); });
    _readWatcher.setFuture(QtConcurrent::run(&runPool(), [run = _run] { run->readFiles(); }));
}

void BatchUploadJob::writeRecords()
{
    if (_state == Finished)
        return;
    PellionPropagator *p = propagator();
    if (p->_abortRequested) {
        finishRun();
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
    QBuffer emptyBody;
    emptyBody.open(QIODevice::ReadOnly);
    QNetworkReply *prepared
        = manager ? account->sendRawRequest("PUT", urlOf(*_items.first()), request, &emptyBody) : nullptr;
    const bool direct = prepared && prepared->attribute(AccessManager::PreparedForDirectTransferAttribute).toBool();
    QNetworkRequest pattern = prepared ? prepared->request() : QNetworkRequest();
    delete prepared;
    Run &run = *_run;
    if (!direct) {
        // Through a proxy: the single uploads know what to do.
        for (size_t i = 0; i < run.files.size(); ++i) {
            if (run.outcomes[i].kind == Outcome::Ready) {
                run.outcomes[i].kind = Outcome::HandBack;
                run.outcomes[i].why = QStringLiteral("not sent directly");
                run.outcomes[i].content = QByteArray();
            }
        }
        finishRun();
        return;
    }
    pattern.setAttribute(AccessManager::PrepareOnlyAttribute, QVariant());
    run.sslConfiguration = pattern.sslConfiguration();
    QNetworkCookieJar *cookieJar = manager->cookieJar();
    SyncJournalDb *journal = p->_journal;
    const qint64 chunkSize = PropagateUploadFileV1::chunkSizeOf(*p);
    for (qsizetype i = 0; i < _items.size(); ++i) {
        Outcome &outcome = run.outcomes[size_t(i)];
        if (outcome.kind != Outcome::Ready)
            continue;
        SyncFileItem &item = *_items[i];
        FileTask &file = run.files[size_t(i)];
        item._checksumHeader = makeChecksumHeader(run.checksumType, outcome.checksum);
        // On disk before the bytes leave: should the answer get lost, the next run recognises the
        // server's copy as this upload.
        journal->setUploadInfo(item._file, UploadProtocol::uploadInfo(item, 0, 0));

        // What a single upload of a whole file sends.
        QMap<QByteArray, QByteArray> headers = PropagateUploadFileCommon::itemHeaders(item, journal, false, false);
        PropagateUploadFileV1::addLengthHeaders(headers, item._size, chunkSize);
        headers[QByteArrayLiteral("PL-Checksum")] = item._checksumHeader;
        QNetworkRequest fileRequest = pattern;
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            fileRequest.setRawHeader(it.key(), it.value());
        file.url = urlOf(item);
        fileRequest.setUrl(file.url);
        file.requestId = AccessManager::generateRequestId();
        fileRequest.setRawHeader("X-Request-ID", file.requestId);
        file.head = DirectHttpCodec::requestHead(
            QByteArrayLiteral("PUT"), fileRequest, true, qint64(outcome.content.size()), cookieJar);
    }

    // The records are on disk before any of the bytes leave.
    p->commitJournalThen(this, [this] {
        if (_state == Finished)
            return;
        if (propagator()->_abortRequested) {
            finishRun();
            return;
        }
        startSending();
    });
}

void BatchUploadJob::startSending()
{
    _run->requestsOver = [this] {
        QMetaObject::invokeMethod(
            this, [this] { _slots.release(); }, Qt::QueuedConnection);
    };
    _run->slotsFreed = [this](int count) {
        QMetaObject::invokeMethod(
            this, [this, count] { _slots.release(count); }, Qt::QueuedConnection);
    };
    connect(&_watcher, &QFutureWatcherBase::finished, this, [this] { finishRun(); });
    _watcher.setFuture(QtConcurrent::run(&runPool(), [run = _run] { run->carryOut(); }));
}

void BatchUploadJob::finishRun()
{
    if (_state == Finished)
        return;
    PellionPropagator *p = propagator();
    SyncJournalDb *journal = p->_journal;
    const Run &run = *_run;
    SyncFileItemVector uploaded;
    SyncFileItemVector handedBack;
    SyncFileItemVector changed;
    QList<std::shared_ptr<DirectAnswer>> answers;
    QList<QPair<SyncFileItemPtr, QString>> failed;
    uploaded.reserve(_items.size());
    for (qsizetype i = 0; i < _items.size(); ++i) {
        const SyncFileItemPtr &item = _items[i];
        const Outcome &outcome = run.outcomes[size_t(i)];
        // Nothing of it left: as the records written ahead of uploads that never started, its
        // record goes with the run (a single upload that takes the file over writes its own).
        if (!outcome.sent && outcome.kind != Outcome::Uploaded)
            journal->setUploadInfo(item->_file, SyncJournalDb::UploadInfo());
        switch (outcome.kind) {
        case Outcome::HandBack:
            qCInfo(lcBatchUpload) << "Uploading" << item->loggablePath() << "on its own:" << outcome.why;
            item->_checksumHeader = run.files[size_t(i)].discoveredChecksum;
            if (!p->_abortRequested) {
                handedBack.append(item);
                answers.append(outcome.answer);
            }
            continue;
        case Outcome::Changed:
            changed.append(item);
            continue;
        case Outcome::Uploaded:
            break;
        case Outcome::Ready:
        case Outcome::Dropped:
            // Its record stays, as that of a single upload stopped midway.
            continue;
        }
        item->_httpErrorCode = quint16(outcome.status);
        item->_requestId = run.files[size_t(i)].requestId;
        item->_responseTimeStamp = outcome.responseDate;
        UploadProtocol::takeFileId(*item, outcome.fileId, lcBatchUpload());
        UploadProtocol::takeRemotePermissions(*item, outcome.permissions);
        UploadProtocol::takeLockStateOfOtherVersion(journal, *item);
        item->_etag = outcome.etag;
        if (outcome.mtimeEcho != "accepted")
            qCWarning(lcBatchUpload) << "Server does not support X-PL-MTime" << outcome.mtimeEcho;
        if (auto it = p->_folderQuota.find(folderOf(item->_file)); it != p->_folderQuota.end())
            it.value() -= item->_size;
        const auto result = p->updateMetadata(*item, Vfs::DatabaseMetadata);
        if (!result) {
            failed.append({ item, tr("Error updating metadata: %1").arg(result.error()) });
            continue;
        }
        journal->setUploadInfo(item->_file, SyncJournalDb::UploadInfo());
        uploaded.append(item);
    }
    p->commitJournalSoon(QStringLiteral("upload file start"));

    for (const SyncFileItemPtr &item : std::as_const(uploaded)) {
        item->_status = SyncFileItem::Success;
        if (item->_hasBlacklistEntry)
            journal->wipeErrorBlacklistEntry(item->_file);
    }
    if (!uploaded.isEmpty()) {
        qCInfo(lcBatchUpload) << "Uploaded" << uploaded.size() << "file(s) together, the first"
                              << uploaded.first()->loggablePath();
        Q_EMIT p->itemsCompletedTogether(uploaded);
    }
    for (const SyncFileItemPtr &item : std::as_const(changed)) {
        // As a single upload ends it: what the server holds is not what is on disk now, and the
        // next run sorts the two out.
        qCWarning(lcBatchUpload) << "Local file changed while it was uploaded:" << item->loggablePath();
        p->_anotherSyncNeeded = true;
        item->_status = SyncFileItem::SoftError;
        item->_errorString = tr("Local file changed during syncing. It will be resumed.");
        blacklistUpdate(journal, *item);
        Q_EMIT p->itemCompleted(item, ErrorCategory::NoError);
    }
    for (const auto &[item, error] : std::as_const(failed)) {
        item->_status = SyncFileItem::FatalError;
        item->_errorString = error;
        qCWarning(lcBatchUpload) << "Could not complete propagation of" << item->loggablePath() << error;
        Q_EMIT p->itemCompleted(item, ErrorCategory::GenericError);
    }
    handBack(handedBack, answers);
    _items = std::move(uploaded);
    finish(failed.isEmpty() ? SyncFileItem::Success : SyncFileItem::FatalError);
    if (!failed.isEmpty())
        p->abort();
}

void BatchUploadJob::handBack(const SyncFileItemVector &items, const QList<std::shared_ptr<DirectAnswer>> &answers)
{
    if (items.isEmpty())
        return;
    PropagatorCompositeJob *composite = _associatedComposite;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const SyncFileItemPtr &item = items[i];
        PropagateItemJob *job = propagator()->createJob(item);
        if (!job)
            continue;
        if (const auto answer = answers.value(i)) {
            // A small new file always goes by this protocol, in one PUT.
            auto *upload = qobject_cast<PropagateUploadFileV1 *>(job);
            TLN_ASSERT(upload);
            if (upload)
                upload->setReceivedAnswer(QVariant::fromValue(answer));
        }
        if (composite)
            composite->appendJob(job);
    }
}

void BatchUploadJob::finish(SyncFileItem::Status status)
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

void BatchUploadJob::abort(PropagatorJob::AbortType abortType)
{
    if (_run)
        _run->requestStop();
    const bool working = _state == Running && (_watcher.isRunning() || _readWatcher.isRunning());
    if (abortType == AbortType::Asynchronous) {
        if (working)
            _abortFinishPending = true;
        else
            Q_EMIT abortFinished();
        return;
    }
    _readWatcher.waitForFinished();
    _watcher.waitForFinished();
}

} // namespace TLN
