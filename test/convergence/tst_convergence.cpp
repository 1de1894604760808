// A model-based test of the whole sync path: seeded random edits on both sides between runs,
// with faults during some runs, and after every run the promises a user relies on: nothing is
// lost, both sides end equal, no half-written file sits at a user's path, and the credentials go
// nowhere but the account's own server.
//
// TLN_CONVERGENCE_SEEDS=<n> runs seeds 1..n instead of the default set (from
// TLN_CONVERGENCE_FIRST_SEED on, when that is set, so a sweep can run in shards); TLN_CONVERGENCE_SEED=<s>
// runs one seed only and prints every step. A failing scenario is shrunk to a minimal sequence of
// edits before it is reported. With TLN_CONVERGENCE_SEED set, both trees are printed after every
// run; TLN_CONVERGENCE_STEPS, TLN_CONVERGENCE_SCRIPT and TLN_CONVERGENCE_NO_SHRINK are there for
// sweeps and replays. A long sweep should run a copy of this program with its libraries and
// sync-exclude.lst beside it (LD_LIBRARY_PATH pointing there), so that a rebuild meanwhile does
// not change the code under it.

#include "account.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "filesystem.h"
#include "foldercaseprobe.h"
#include "lowsync_exclude.h"
#include "progressdispatcher.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenvironment.h"
#include "utility.h"

#include "../network/networktestutil.h"
#include "caseignoringmount.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <set>

using namespace TLN;
using TLN::TestServer::CorvathTestServer;

namespace {

const QString User = QStringLiteral("ann");
const QString Password = QStringLiteral("secret");
constexpr qint64 OldMtime = 1700000000;

enum class Side { Local, Server };

/// One edit a user makes on one side; composite edits (type changes, edits on both sides) are
/// recorded as these so that a failing scenario can be replayed and shrunk.
struct Edit
{
    enum Kind { Write, Mkdir, Remove, Move, WriteDuringUpload };
    Kind kind = Write;
    Side side = Side::Local;
    QString path;
    QString to; // Move
    QByteArray content; // Write
    qint64 mtime = 0; // Write

    QString describe() const
    {
        const QString where = side == Side::Local ? QStringLiteral("local ") : QStringLiteral("server ");
        switch (kind) {
        case Write:
            return where + QStringLiteral("write ") + path + QStringLiteral(" \"") + QString::fromLatin1(content)
                + QLatin1Char('"');
        case Mkdir:
            return where + QStringLiteral("mkdir ") + path;
        case Remove:
            return where + QStringLiteral("remove ") + path;
        case Move:
            return where + QStringLiteral("move ") + path + QStringLiteral(" -> ") + to;
        case WriteDuringUpload:
            return where + QStringLiteral("write-during-upload ") + path + QStringLiteral(" \"")
                + QString::fromLatin1(content) + QLatin1Char('"');
        }
        return {};
    }
};

/// The file a RewrittenInPlaceWhileSent run writes large and then rewrites in place.
QString inPlaceFile()
{
    return QStringLiteral("inplace.bin");
}

/// A misbehaviour during one run.
struct RunFault
{
    enum Kind { None, CutBody, Status, JournalFailure, ChangedDuringUpload, RewrittenInPlaceWhileSent, ServerAway };
    Kind kind = None;
    QByteArray method;
    int status = 0;
    qint64 bytes = 0; // CutBody: where the body is cut
    int counter = 0; // JournalFailure: statements that pass first; ServerAway: requests answered first
    QByteArray content; // ChangedDuringUpload; RewrittenInPlaceWhileSent: the bytes written in place
    qint64 mtime = 0;
    int awayMs = 0; // ServerAway: how long it stays away

    QString describe() const
    {
        switch (kind) {
        case None:
            return QStringLiteral("no fault");
        case CutBody:
            return QStringLiteral("cut the next %1 body after %2 bytes").arg(QString::fromLatin1(method)).arg(bytes);
        case Status:
            return QStringLiteral("answer the next %1 with %2").arg(QString::fromLatin1(method)).arg(status);
        case JournalFailure:
            return QStringLiteral("journal fails after %1 statements").arg(counter);
        case ChangedDuringUpload:
            return QStringLiteral("change the first uploaded file to \"%1\" while it uploads")
                .arg(QString::fromLatin1(content));
        case RewrittenInPlaceWhileSent:
            return QStringLiteral("write a large %1 and rewrite \"%2\" in place at two offsets while it is sent")
                .arg(inPlaceFile(), QString::fromLatin1(content));
        case ServerAway:
            return QStringLiteral("the server goes away after %1 requests and comes back %2 ms later")
                .arg(counter)
                .arg(awayMs);
        }
        return {};
    }
};

/// Large enough that its body is still on its way when the bytes change: the server holds it
/// after the first part, the end has not left yet.
QByteArray largeContent(const QByteArray &seed)
{
    QByteArray result;
    result.reserve(8 << 20);
    while (result.size() < (8 << 20))
        result += seed + QByteArray::number(result.size());
    return result;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

/// `content` with `patch` written over it at offset 1000 and 1000 bytes before the end.
QByteArray rewrittenInPlace(QByteArray content, const QByteArray &patch)
{
    content.replace(1000, patch.size(), patch);
    content.replace(content.size() - 1000, patch.size(), patch);
    return content;
}

struct Step
{
    QList<Edit> edits;
    RunFault fault;
};

using Scenario = QList<Step>;

/// Path -> content of the files; folders by path. Everything relative to the root.
struct Tree
{
    QMap<QString, QByteArray> files;
    std::set<QString> dirs;

    bool isFile(const QString &path) const { return files.contains(path); }
    bool isDir(const QString &path) const { return path.isEmpty() || dirs.count(path) > 0; }
    bool exists(const QString &path) const { return isFile(path) || isDir(path); }
    QStringList pathsOf(const QByteArray &content) const
    {
        QStringList result;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (it.value() == content)
                result << it.key();
        }
        return result;
    }
    bool operator==(const Tree &other) const { return files == other.files && dirs == other.dirs; }
};

QString fileName(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString parentOf(const QString &path)
{
    const auto slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString joined(const QString &dir, const QString &name)
{
    return dir.isEmpty() ? name : dir + QLatin1Char('/') + name;
}

/// A download in progress: hidden and left out of syncing.
bool isTemporaryName(const QString &name)
{
    return name.startsWith(QLatin1Char('.')) && name.contains(QStringLiteral(".~"));
}

/// Names that stay on their side by design: conflict copies and downloads in progress.
bool isLocalOnlyName(const QString &path)
{
    const QString name = fileName(path);
    return Utility::isConflictFile(name) || Utility::isCaseClashConflictFile(name) || isTemporaryName(name);
}

/// True when the path or one of its folders has a local-only name.
bool isUnderLocalOnlyName(const QString &path)
{
    for (QString p = path; !p.isEmpty(); p = parentOf(p)) {
        if (isLocalOnlyName(p))
            return true;
    }
    return false;
}

/// The tree without local-only names, and (given the server's tree) without the local folders that
/// stay only because a local-only file or folder (a folder's conflict copy) keeps them.
Tree withoutLocalOnly(const Tree &tree, const Tree *server = nullptr)
{
    Tree result;
    for (auto it = tree.files.cbegin(); it != tree.files.cend(); ++it) {
        // A copy the user moved elsewhere is an ordinary file to the client: synced, it is on
        // both sides alike.
        const bool syncedAlike
            = server && server->files.contains(it.key()) && server->files.value(it.key()) == it.value();
        if (!isUnderLocalOnlyName(it.key()) || syncedAlike)
            result.files.insert(it.key(), it.value());
    }
    for (const QString &dir : tree.dirs) {
        if (isUnderLocalOnlyName(dir))
            continue;
        if (server) {
            bool keptByLocalOnly = false;
            if (!server->isDir(dir)) {
                const QString prefix = dir + QLatin1Char('/');
                bool onlyLocalOnly = true;
                for (auto it = tree.files.cbegin(); it != tree.files.cend() && onlyLocalOnly; ++it) {
                    if (it.key().startsWith(prefix)) {
                        keptByLocalOnly = true;
                        onlyLocalOnly = isUnderLocalOnlyName(it.key());
                    }
                }
                for (auto it = tree.dirs.cbegin(); it != tree.dirs.cend() && onlyLocalOnly && !keptByLocalOnly; ++it)
                    keptByLocalOnly = it->startsWith(prefix) && isLocalOnlyName(*it);
                keptByLocalOnly = keptByLocalOnly && onlyLocalOnly;
            }
            if (keptByLocalOnly)
                continue;
        }
        result.dirs.insert(dir);
    }
    return result;
}

/// The server's tree without the entries that cannot come down under their own name: a local file
/// or folder of another spelling (kept for a conflict copy, or gone back up) holds the name on a
/// case-preserving file system, and the file is next to it as a case-clash copy.
Tree withoutHeldByCaseClash(const Tree &server, const Tree &local)
{
    Tree result = server;
    for (auto it = server.files.cbegin(); it != server.files.cend(); ++it) {
        const QString &path = it.key();
        if (local.exists(path))
            continue;
        const QString parent = parentOf(path);
        const auto holds = [&](const QString &other) {
            return parentOf(other) == parent && other.compare(path, Qt::CaseInsensitive) == 0;
        };
        const bool held = std::any_of(local.dirs.cbegin(), local.dirs.cend(), holds)
            || std::any_of(local.files.keyBegin(), local.files.keyEnd(), holds);
        // While the clash stands later server changes of the file stay up there: the copy may be older.
        const QString copyPrefix = joined(parent, QFileInfo(fileName(path)).completeBaseName() + QStringLiteral(" ("));
        const bool copied = std::any_of(local.files.keyBegin(), local.files.keyEnd(), [&](const QString &copy) {
            return copy.startsWith(copyPrefix) && parentOf(copy) == parent
                && Utility::isCaseClashConflictFile(fileName(copy));
        });
        if (held && copied)
            result.files.remove(path);
    }
    // A server folder fares the same when the server holds the local name of other letters too:
    // no copy can stand for a folder, so it stays up there with all it holds.
    for (const QString &dir : server.dirs) {
        if (local.exists(dir) || !result.isDir(dir))
            continue;
        const QString parent = parentOf(dir);
        const auto heldByServerSpelling = [&](const QString &other) {
            return other != dir && parentOf(other) == parent && other.compare(dir, Qt::CaseInsensitive) == 0
                && server.exists(other);
        };
        if (!std::any_of(local.dirs.cbegin(), local.dirs.cend(), heldByServerSpelling)
            && !std::any_of(local.files.keyBegin(), local.files.keyEnd(), heldByServerSpelling))
            continue;
        const QString prefix = dir + QLatin1Char('/');
        result.dirs.erase(dir);
        for (auto it = result.dirs.lower_bound(prefix); it != result.dirs.end() && it->startsWith(prefix);)
            it = result.dirs.erase(it);
        for (auto it = result.files.lowerBound(prefix); it != result.files.end() && it.key().startsWith(prefix);)
            it = result.files.erase(it);
    }
    return result;
}

/// One line of what a tree holds, for following a scenario by eye.
QString describeTree(const Tree &tree)
{
    QStringList entries;
    for (const QString &dir : tree.dirs)
        entries << dir + QLatin1Char('/');
    for (auto it = tree.files.cbegin(); it != tree.files.cend(); ++it)
        entries << it.key() + QLatin1Char('=') + QString::fromLatin1(it.value().left(8));
    entries.sort();
    return entries.join(QStringLiteral(" "));
}

QString describeDifference(const Tree &local, const Tree &server)
{
    QStringList lines;
    for (auto it = local.files.cbegin(); it != local.files.cend(); ++it) {
        if (!server.files.contains(it.key()))
            lines << QStringLiteral("only local: ") + it.key();
        else if (server.files.value(it.key()) != it.value())
            lines << QStringLiteral("differs: %1 local \"%2\" server \"%3\"")
                         .arg(it.key(), QString::fromLatin1(it.value()),
                             QString::fromLatin1(server.files.value(it.key())));
    }
    for (auto it = server.files.cbegin(); it != server.files.cend(); ++it) {
        if (!local.files.contains(it.key()))
            lines << QStringLiteral("only on the server: ") + it.key();
    }
    for (const QString &dir : local.dirs) {
        if (!server.dirs.count(dir))
            lines << QStringLiteral("folder only local: ") + dir;
    }
    for (const QString &dir : server.dirs) {
        if (!local.dirs.count(dir))
            lines << QStringLiteral("folder only on the server: ") + dir;
    }
    return lines.join(QStringLiteral("; "));
}

/// Records every request the client makes, with its URL, before it leaves.
class RecordingCredentials : public Test::BasicTestCredentials
{
public:
    struct Log
    {
        QMutex mutex;
        QList<QUrl> urls;
    };

    RecordingCredentials(const QString &user, const QString &password, std::shared_ptr<Log> log)
        : BasicTestCredentials(user, password)
        , _log(std::move(log))
        , _authorization("Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64())
    { }

    class Manager : public BasicTestCredentials::Manager
    {
    public:
        Manager(const QByteArray &authorization, std::shared_ptr<Log> log)
            : BasicTestCredentials::Manager(authorization)
            , _log(std::move(log))
        { }

    protected:
        QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
        {
            {
                QMutexLocker lock(&_log->mutex);
                _log->urls.append(request.url());
            }
            return BasicTestCredentials::Manager::createRequest(op, request, data);
        }

    private:
        std::shared_ptr<Log> _log;
    };

    QNetworkAccessManager *createQNAM() const override { return new Manager(_authorization, _log); }

private:
    std::shared_ptr<Log> _log;
    QByteArray _authorization;
};

/// Which edits the generator makes; each can be held back on its own.
struct EditMix
{
    bool createFiles = true;
    bool modifyFiles = true;
    bool removeFiles = true;
    bool createFolders = true;
    bool removeFolders = true;
    bool moveFiles = true;
    bool moveFolders = true;
    bool typeChanges = true;
    bool caseOnlyRenames = true;
    bool editsOnBothSides = true;
    /// Another client makes a new local file's name on the server while its upload is under way.
    bool writesDuringUpload = true;
};

/// Which faults the generator injects.
struct FaultMix
{
    /// No misbehaviour at all. Every field is named here: a new kind of fault must be added too,
    /// or the fault-free row would run it on every run.
    static FaultMix none() { return { false, false, false, false, false, false }; }

    bool cutBodies = true;
    bool errorStatuses = true;
    bool journalFailures = true;
    bool changesDuringUpload = true;
    bool rewritesInPlace = true;
    /// The server stops mid-run and starts again with its tree as it was.
    bool serverAway = true;
};

} // namespace

/// Stops the server once it has answered a number of requests of the run and starts it again on
/// its port a while later, with its tree as it was: a restart of the server, or its host gone
/// from the network for a moment.
class ServerOutage
{
public:
    /// A negative `requests` arms nothing.
    ServerOutage(CorvathTestServer &server, int requests, int awayMs)
        : _server(server)
        , _awayMs(awayMs)
    {
        if (requests < 0)
            return;
        _port = server.port();
        _due = int(server.requestLog().size()) + requests;
        QObject::connect(&_watch, &QTimer::timeout, [this] { check(); });
        _watch.start(2);
    }
    ~ServerOutage() { end(); }
    ServerOutage(const ServerOutage &) = delete;
    ServerOutage &operator=(const ServerOutage &) = delete;

    /// Brings the server back if it is still away.
    void end()
    {
        _watch.stop();
        _back.stop();
        // The stop waits for the server's transfers, which are answered on this thread: wait with
        // its events running, never blocked, or both wait for each other until the connections
        // time out.
        if (_stopping && !QTest::qWaitFor([this] { return _stopping->isFinished(); }, 180000))
            qWarning() << "the server did not stop within three minutes";
        _stopping.reset();
        comeBack();
    }

private:
    void check()
    {
        if (_stopping || _server.requestLog().size() < _due)
            return;
        _watch.stop();
        // Stopped off this thread: the transfers it ends are answered on this one.
        _stopping.reset(QThread::create([this] { _server.stop(); }));
        QObject::connect(_stopping.get(), &QThread::finished, &_back, [this] { _back.start(_awayMs); });
        _back.setSingleShot(true);
        QObject::connect(&_back, &QTimer::timeout, [this] { comeBack(); });
        _stopping->start();
    }

    void comeBack()
    {
        if (_port == 0 || _server.isRunning() || (_stopping && !_stopping->isFinished()))
            return;
        CorvathTestServer::Options options;
        options.port = _port;
        if (!_server.start(options).isValid())
            qWarning() << "the server could not come back:" << _server.errorString();
    }

    CorvathTestServer &_server;
    int _awayMs = 0;
    quint16 _port = 0;
    qsizetype _due = 0;
    QTimer _watch;
    QTimer _back;
    std::unique_ptr<QThread> _stopping;
};

class TestConvergence : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    std::shared_ptr<RecordingCredentials::Log> _requests = std::make_shared<RecordingCredentials::Log>();
    EditMix _editMix;
    FaultMix _faultMix;
    bool _verbose = false;

    // The scenario being run.
    AccountPtr _account;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<QTemporaryDir> _journalDir;
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<SyncEngine> _engine;
    QSet<QByteArray> _everWritten;
    QSet<QByteArray> _replacedDuringRun;

    /// A server write planned for the next run: it lands once the client's upload of the name
    /// reaches the server, while the name is still free there.
    struct PlannedServerWrite
    {
        enum State { Pending, Taken, Written };
        Edit edit;
        std::shared_ptr<std::atomic<int>> state = std::make_shared<std::atomic<int>>(Pending);
    };
    QList<PlannedServerWrite> _writesDuringUpload;
    /// Contents those writes put on the server in this step's runs: they must survive like any other.
    QSet<QByteArray> _landedDuringUpload;

    QString local(const QString &relative = {}) const { return _dir->path() + QLatin1Char('/') + relative; }

    Tree localTree() const
    {
        Tree tree;
        const QString root = local();
        QDirIterator it(
            root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = path.mid(root.size());
            const QFileInfo info = it.fileInfo();
            if (info.isDir()) {
                tree.dirs.insert(relative);
            } else {
                QFile file(path);
                tree.files.insert(
                    relative, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
            }
        }
        return tree;
    }

    Tree serverTree() const
    {
        Tree tree;
        for (const auto &info : _server.list(User, {}, true)) {
            if (info.isDirectory)
                tree.dirs.insert(info.path);
            else
                tree.files.insert(info.path, _server.fileContent(User, info.path));
        }
        return tree;
    }

    Tree tree(Side side) const { return side == Side::Local ? localTree() : serverTree(); }

    /// Carries an edit out; false when it does not fit the tree as it is now (it is then skipped).
    bool apply(const Edit &edit)
    {
        const Tree current = tree(edit.side);
        for (QString p = parentOf(edit.kind == Edit::Move ? edit.to : edit.path); !p.isEmpty(); p = parentOf(p)) {
            if (current.isFile(p))
                return false;
        }
        // Local names differ in more than case on the platform, and server names are kept that way
        // too: names that differ only in case are solved apart from syncing, as clashes.
        // That holds for the folders an edit creates on its way too.
        const QString target = edit.kind == Edit::Move ? edit.to : edit.path;
        for (QString created = target; edit.kind != Edit::Remove && !created.isEmpty() && !current.exists(created);
             created = parentOf(created)) {
            const auto clashes = [&](const QString &existing) {
                return existing != edit.path && parentOf(existing) == parentOf(created)
                    && existing.compare(created, Qt::CaseInsensitive) == 0;
            };
            for (auto it = current.files.cbegin(); it != current.files.cend(); ++it) {
                if (clashes(it.key()))
                    return false;
            }
            for (const QString &dir : current.dirs) {
                if (clashes(dir))
                    return false;
            }
        }
        switch (edit.kind) {
        case Edit::Write: {
            if (current.isDir(edit.path))
                return false;
            _everWritten.insert(edit.content);
            if (edit.side == Side::Server)
                return _server.putFile(User, edit.path, edit.content, edit.mtime);
            const QString path = local(edit.path);
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(edit.content) != edit.content.size())
                return false;
            file.close();
            return FileSystem::setModTime(path, edit.mtime);
        }
        case Edit::Mkdir:
            if (current.exists(edit.path))
                return false;
            return edit.side == Side::Server ? _server.mkdir(User, edit.path) : QDir().mkpath(local(edit.path));
        case Edit::Remove:
            if (edit.path.isEmpty() || !current.exists(edit.path))
                return false;
            if (edit.side == Side::Server)
                return _server.remove(User, edit.path);
            return current.isDir(edit.path) ? QDir(local(edit.path)).removeRecursively()
                                            : QFile::remove(local(edit.path));
        case Edit::Move:
            if (edit.path.isEmpty() || !current.exists(edit.path) || current.exists(edit.to)
                || !current.isDir(parentOf(edit.to)) || edit.to.startsWith(edit.path + QLatin1Char('/')))
                return false;
            return edit.side == Side::Server ? _server.move(User, edit.path, edit.to)
                                             : QDir().rename(local(edit.path), local(edit.to));
        case Edit::WriteDuringUpload:
            return planWriteDuringUpload(edit, current);
        }
        return false;
    }

    /// Only a name still free on the server: the other client makes it, it does not replace a file.
    bool planWriteDuringUpload(const Edit &edit, const Tree &server)
    {
        if (edit.side != Side::Server || edit.path.isEmpty() || server.exists(edit.path))
            return false;
        _everWritten.insert(edit.content);
        _writesDuringUpload.append({ edit });
        return true;
    }

    /// For the start of a run: each planned write waits for the first PUT of its name.
    void armWritesDuringUpload()
    {
        for (const PlannedServerWrite &write : std::as_const(_writesDuringUpload)) {
            TestServer::Fault fault;
            fault.method = "PUT";
            fault.pathPattern = QStringLiteral("^/remote\\.php/dav/files/") + User + QLatin1Char('/')
                + QRegularExpression::escape(write.edit.path) + QStringLiteral("(-chunking-\\d+-\\d+-\\d+)?$");
            fault.onArrival = [this, write] { landWriteDuringUpload(write); };
            _server.injectFault(fault);
        }
    }

    /// Runs on the server's thread while the upload waits for its answer.
    void landWriteDuringUpload(const PlannedServerWrite &write)
    {
        int pending = PlannedServerWrite::Pending;
        if (!write.state->compare_exchange_strong(pending, PlannedServerWrite::Taken)
            || _server.exists(User, write.edit.path))
            return;
        if (_server.putFile(User, write.edit.path, write.edit.content, write.edit.mtime))
            write.state->store(PlannedServerWrite::Written);
    }

    /// For the end of a run: what the planned writes put on the server. A write no upload met
    /// does not happen; the name stays the client's alone.
    void finishWritesDuringUpload()
    {
        for (const PlannedServerWrite &write : std::as_const(_writesDuringUpload)) {
            if (write.state->load() == PlannedServerWrite::Written)
                _landedDuringUpload.insert(write.edit.content);
        }
        _writesDuringUpload.clear();
    }

    // Generation -------------------------------------------------------------------------

    struct Generator
    {
        QRandomGenerator random;
        int counter = 0;
        quint32 seed = 0;

        int below(int n) { return n <= 0 ? 0 : int(random.bounded(n)); }
        template<typename T> T pick(const QList<T> &list) { return list.at(below(int(list.size()))); }
        QByteArray content()
        {
            // Unique, so that every content can be traced; long enough to be cut in the middle.
            ++counter;
            QByteArray text = "s" + QByteArray::number(seed) + "c" + QByteArray::number(counter);
            return text + QByteArray(below(48) + 8, char('a' + counter % 26));
        }
        qint64 mtime() { return OldMtime + 10 * ++counter; }
        QString fileName(bool caseVariants)
        {
            return pick(caseVariants ? QStringList { "a.txt", "b.txt", "c.md", "d", "A.txt" }
                                     : QStringList { "a.txt", "b.txt", "c.md", "d" });
        }
        QString dirName() { return pick(QStringList { "F", "G", "h" }); }
    };

    static QStringList userDirs(const Tree &tree)
    {
        QStringList result { QString() };
        for (const QString &dir : tree.dirs) {
            if (!withoutLocalOnly(Tree { {}, { dir } }).dirs.empty() && dir.count(QLatin1Char('/')) < 2)
                result << dir;
        }
        return result;
    }

    static QStringList userFiles(const Tree &tree) { return withoutLocalOnly(tree).files.keys(); }

    static QString toggledCase(const QString &name)
    {
        const QChar first = name.at(0);
        return (first.isUpper() ? first.toLower() : first.toUpper()) + name.mid(1);
    }

    /// A new name on neither side: written here, and made on the server by another client while
    /// the client uploads it.
    QList<Edit> newNameWrittenDuringUpload(Generator &gen)
    {
        const Tree l = localTree(), s = serverTree();
        const QString path = joined(gen.pick(userDirs(l)), gen.fileName(_editMix.caseOnlyRenames));
        if (l.exists(path) || s.exists(path))
            return {};
        return { Edit { Edit::Write, Side::Local, path, {}, gen.content(), gen.mtime() },
            Edit { Edit::WriteDuringUpload, Side::Server, path, {}, gen.content(), gen.mtime() } };
    }

    /// One random user action on the trees as they are now; applied at once.
    QList<Edit> generateAction(Generator &gen)
    {
        const Side side = gen.below(2) ? Side::Server : Side::Local;
        const Side otherSide = side == Side::Local ? Side::Server : Side::Local;
        const Tree current = tree(side);
        const QStringList dirs = userDirs(current);
        const QStringList files = userFiles(current);
        QStringList realDirs = dirs;
        realDirs.removeAll(QString());

        QList<std::function<QList<Edit>()>> choices;
        const auto write = [&gen](Side s, const QString &path) {
            return Edit { Edit::Write, s, path, {}, gen.content(), gen.mtime() };
        };
        if (_editMix.createFiles)
            choices << [&] {
                return QList<Edit> { write(side, joined(gen.pick(dirs), gen.fileName(_editMix.caseOnlyRenames))) };
            };
        if (_editMix.modifyFiles && !files.isEmpty())
            choices << [&] { return QList<Edit> { write(side, gen.pick(files)) }; };
        if (_editMix.removeFiles && !files.isEmpty())
            choices << [&] { return QList<Edit> { { Edit::Remove, side, gen.pick(files) } }; };
        if (_editMix.createFolders)
            choices << [&] {
                const QString dir = joined(gen.pick(dirs), gen.dirName());
                return QList<Edit> { { Edit::Mkdir, side, dir },
                    write(side, joined(dir, gen.fileName(_editMix.caseOnlyRenames))) };
            };
        if (_editMix.removeFolders && !realDirs.isEmpty())
            choices << [&] { return QList<Edit> { { Edit::Remove, side, gen.pick(realDirs) } }; };
        if (_editMix.moveFiles && !files.isEmpty())
            choices << [&] {
                return QList<Edit> { { Edit::Move, side, gen.pick(files),
                    joined(gen.pick(dirs), gen.fileName(_editMix.caseOnlyRenames)) } };
            };
        if (_editMix.moveFolders && !realDirs.isEmpty())
            choices << [&] {
                return QList<Edit> { { Edit::Move, side, gen.pick(realDirs), joined(gen.pick(dirs), gen.dirName()) } };
            };
        if (_editMix.typeChanges && !files.isEmpty())
            choices << [&] {
                const QString path = gen.pick(files);
                return QList<Edit> { { Edit::Remove, side, path }, { Edit::Mkdir, side, path },
                    write(side, joined(path, gen.fileName(_editMix.caseOnlyRenames))) };
            };
        if (_editMix.typeChanges && !realDirs.isEmpty())
            choices << [&] {
                const QString path = gen.pick(realDirs);
                return QList<Edit> { { Edit::Remove, side, path }, write(side, path) };
            };
        if (_editMix.caseOnlyRenames && (!files.isEmpty() || !realDirs.isEmpty()))
            choices << [&] {
                const QString path = gen.pick(files + realDirs);
                return QList<Edit> { { Edit::Move, side, path, joined(parentOf(path), toggledCase(fileName(path))) } };
            };
        // Outside the block: the choices refer to it when one of them is picked below.
        QStringList common;
        if (_editMix.editsOnBothSides) {
            const Tree other = withoutLocalOnly(tree(otherSide));
            for (const QString &file : files) {
                if (other.isFile(file))
                    common << file;
            }
            if (!common.isEmpty())
                choices << [&] {
                    const QString path = gen.pick(common);
                    return QList<Edit> { write(side, path), write(otherSide, path) };
                };
            choices << [&] {
                const QString path = joined(gen.pick(dirs), gen.fileName(_editMix.caseOnlyRenames));
                return QList<Edit> { write(side, path), write(otherSide, path) };
            };
        }
        if (_editMix.writesDuringUpload)
            choices << [&] { return newNameWrittenDuringUpload(gen); };
        return gen.pick(choices)();
    }

    RunFault generateFault(Generator &gen)
    {
        QList<RunFault> choices;
        if (_faultMix.cutBodies) {
            for (const char *method : { "GET", "PUT" })
                choices << RunFault { RunFault::CutBody, method, 0, qint64(gen.below(20) + 1) };
        }
        if (_faultMix.errorStatuses) {
            for (const char *method : { "GET", "PUT", "MKCOL", "MOVE", "DELETE", "PROPFIND" })
                choices << RunFault { RunFault::Status, method, gen.pick(QList<int> { 500, 503, 507 }) };
        }
        if (_faultMix.journalFailures)
            choices << RunFault { RunFault::JournalFailure, {}, 0, 0, gen.below(60) };
        if (_faultMix.changesDuringUpload)
            choices << RunFault { RunFault::ChangedDuringUpload, {}, 0, 0, 0, gen.content(), gen.mtime() };
        if (_faultMix.rewritesInPlace)
            choices << RunFault { RunFault::RewrittenInPlaceWhileSent, {}, 0, 0, 0, gen.content(), gen.mtime() };
        if (_faultMix.serverAway) {
            choices << RunFault { RunFault::ServerAway, {}, 0, 0, gen.below(12) + 1, {}, 0,
                gen.pick(QList<int> { 0, 200, 1000 }) };
        }
        return choices.isEmpty() ? RunFault {} : gen.pick(choices);
    }

    // Running ----------------------------------------------------------------------------

    void startScenario()
    {
        _server.clearAccount(User);
        _server.clearFaults();
        _server.clearRequestLog();
        {
            QMutexLocker lock(&_requests->mutex);
            _requests->urls.clear();
        }
        _everWritten.clear();
        _replacedDuringRun.clear();
        _writesDuringUpload.clear();
        _landedDuringUpload.clear();
        _account = Account::create();
        _account->setUrl(_base);
        _account->setDavUser(User);
        _account->setCredentials(new RecordingCredentials(User, Password, _requests));
        _dir = std::make_unique<QTemporaryDir>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/syncXXXXXX"));
        _journalDir
            = std::make_unique<QTemporaryDir>(Test::TestEnvironment::makeTempDir() + QStringLiteral("/dbXXXXXX"));
        _journal = std::make_unique<SyncJournalDb>(_journalDir->path() + QStringLiteral("/journal.db"));
        _engine = std::make_unique<SyncEngine>(_account, local(), SyncOptions(), QStringLiteral("/"), _journal.get());
        // The edits are the user's own, so a run that removes every file is confirmed, as the user would.
        connect(_engine.get(), &SyncEngine::aboutToRemoveAllFiles, this,
            [](SyncFileItem::Direction, const std::function<void(bool)> &callback) { callback(false); });
        // As the client does: the system's list keeps downloads in progress and the like out.
        _engine->excludedFiles().addExcludeFilePath(ConfigFile::excludeFileFromSystem());
        QVERIFY(_engine->excludedFiles().reloadExcludeFiles());
    }

    void endScenario()
    {
        _engine.reset();
        _journal.reset();
        _dir.reset();
        _journalDir.reset();
        _account.reset();
    }

    /// Writes the large file of `fault` before the run, and rewrites bytes in place the moment
    /// its upload has begun; the server is slowed so that the end of it has not left by then.
    /// Both versions existed here; neither half with the other.
    QMetaObject::Connection rewriteInPlaceWhileSent(const RunFault &fault)
    {
        const QString path = local(inPlaceFile());
        // Another spelling of the name would make a case clash of its own, not this test's fault.
        const QStringList taken = QDir(local()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        const bool otherSpelling = std::any_of(taken.cbegin(), taken.cend(), [](const QString &name) {
            return name != inPlaceFile() && name.compare(inPlaceFile(), Qt::CaseInsensitive) == 0;
        });
        if (QFileInfo(path).isDir() || otherSpelling)
            return {};
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            _replacedDuringRun.insert(file.readAll());
        file.close();
        const QByteArray large = largeContent(fault.content);
        if (!file.open(QIODevice::WriteOnly) || file.write(large) != large.size())
            return {};
        file.close();
        FileSystem::setModTime(path, fault.mtime);
        _everWritten.insert(large);
        _replacedDuringRun.insert(large);
        _everWritten.insert(rewrittenInPlace(large, fault.content));
        _server.injectFault(TestServer::Fault {
            "PUT", QLatin1Char('/') + QRegularExpression::escape(inPlaceFile()), 0, {}, {}, 1, 300, -1, 256 << 10 });
        auto done = std::make_shared<bool>(false);
        return connect(
            _engine.get(), &SyncEngine::transmissionProgress, this, [path, fault, done](const ProgressInfo &p) {
                const auto it = p._currentItems.constFind(inPlaceFile());
                if (*done || it == p._currentItems.cend() || it->_progress.completed() <= 0)
                    return;
                *done = true;
                QFile inPlace(path);
                if (!inPlace.open(QIODevice::ReadWrite))
                    return;
                inPlace.seek(1000);
                inPlace.write(fault.content);
                inPlace.seek(inPlace.size() - 1000);
                inPlace.write(fault.content);
                inPlace.close();
                FileSystem::setModTime(path, fault.mtime + 5);
            });
    }

    /// One run to its end, with `fault` during it.
    void runOnce(const RunFault &fault)
    {
        QMetaObject::Connection hook;
        switch (fault.kind) {
        case RunFault::None:
            break;
        case RunFault::CutBody:
            _server.cutConnectionAfter(fault.method, QStringLiteral("/remote.php/dav/files/"), fault.bytes);
            break;
        case RunFault::Status:
            _server.injectFault(fault.method, QStringLiteral("/remote.php/dav/files/"), fault.status);
            break;
        case RunFault::JournalFailure:
            _journal->_failureInjectionCounter = fault.counter;
            break;
        case RunFault::ChangedDuringUpload:
            // Hold the first upload back long enough for the change to land while it is sent.
            _server.injectFault(
                TestServer::Fault { "PUT", QStringLiteral("/remote.php/dav/files/"), 0, {}, {}, 1, 300 });
            hook
                = connect(_engine.get(), &SyncEngine::aboutToPropagate, this, [this, fault](SyncFileItemVector &items) {
                      for (const auto &item : items) {
                          if (item->_direction == SyncFileItem::Up && !item->isDirectory()
                              && (item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_NEW
                                  || item->_instruction == LowSyncEnums::LOWSYNC_INSTRUCTION_SYNC)) {
                              const QString path = local(item->_file);
                              _everWritten.insert(fault.content);
                              QTimer::singleShot(100, this, [this, path, fault] {
                                  QFile file(path);
                                  // The user replaces what was there: it is theirs to lose.
                                  if (file.open(QIODevice::ReadOnly))
                                      _replacedDuringRun.insert(file.readAll());
                                  file.close();
                                  if (file.open(QIODevice::WriteOnly)
                                      && file.write(fault.content) == fault.content.size()) {
                                      file.close();
                                      FileSystem::setModTime(path, fault.mtime);
                                  }
                              });
                              return;
                          }
                      }
                  });
            break;
        case RunFault::RewrittenInPlaceWhileSent:
            hook = rewriteInPlaceWhileSent(fault);
            break;
        case RunFault::ServerAway:
            break;
        }
        armWritesDuringUpload();
        QSignalSpy finished(_engine.get(), &SyncEngine::finished);
        ServerOutage outage(_server, fault.kind == RunFault::ServerAway ? fault.counter : -1, fault.awayMs);
        _engine->startSync();
        if (finished.isEmpty())
            finished.wait(60000);
        outage.end();
        if (hook)
            disconnect(hook);
        finishWritesDuringUpload();
        // Let a change planned for this run land before anything is compared.
        QTest::qWait(fault.kind == RunFault::ChangedDuringUpload ? 150 : 0);
        _journal->_failureInjectionCounter = -1;
        _server.clearFaults();
    }

    /// Every content that must still exist after a run that followed `before` (the trees after
    /// the last run) and `edited` (the trees just before this run): all of them, except those the
    /// user removed on one side while the other side kept them unchanged (if maybe moved).
    static QSet<QByteArray> mustSurvive(const Tree before[2], const Tree edited[2])
    {
        QSet<QByteArray> all;
        for (int side = 0; side < 2; ++side) {
            for (const auto &content : before[side].files)
                all.insert(content);
            for (const auto &content : edited[side].files)
                all.insert(content);
        }
        QSet<QByteArray> result;
        for (const QByteArray &content : all) {
            if (edited[0].pathsOf(content).isEmpty() && edited[1].pathsOf(content).isEmpty())
                continue; // gone from both sides by the user's hand
            bool removedByUser = false;
            for (int side = 0; side < 2 && !removedByUser; ++side) {
                const int other = 1 - side;
                const QStringList kept = edited[other].pathsOf(content);
                removedByUser = !before[side].pathsOf(content).isEmpty() && edited[side].pathsOf(content).isEmpty()
                    && !kept.isEmpty() && !before[other].pathsOf(content).isEmpty();
            }
            if (!removedByUser && !everyCopyRemovedByUser(content, before, edited))
                result.insert(content);
        }
        return result;
    }

    /// True when every copy of `content` left sits unchanged at a path where the other side held it
    /// too after the last run, and the user removed it there since: each copy went on purpose. A
    /// folder both sides renamed to different names leaves one copy under each name, and the user
    /// may delete one on each side.
    static bool everyCopyRemovedByUser(const QByteArray &content, const Tree before[2], const Tree edited[2])
    {
        for (int side = 0; side < 2; ++side) {
            const int other = 1 - side;
            for (const QString &path : edited[side].pathsOf(content)) {
                if (before[side].files.value(path) != content || before[other].files.value(path) != content
                    || edited[other].files.value(path) == content)
                    return false;
            }
        }
        return true;
    }

    /// Empty when the scenario keeps every promise, else what went wrong.
    /// With `gen`, the steps are made up as the run goes, from the trees as they are, and recorded
    /// in `scenario`; without it the recorded steps are replayed (edits that no longer fit are skipped).
    QString runScenario(Scenario &scenario, QStringList *trace, Generator *gen = nullptr, int steps = 0)
    {
        startScenario();
        if (QTest::currentTestFailed())
            return QStringLiteral("the scenario could not be set up");
        Tree before[2];
        QString failure;
        const auto note = [&](const QString &line) {
            if (trace)
                trace->append(line);
            if (_verbose)
                qInfo().noquote() << line;
        };
        const int total = gen ? steps : int(scenario.size());
        for (int stepIndex = 0; stepIndex < total && failure.isEmpty(); ++stepIndex) {
            note(QStringLiteral("step %1").arg(stepIndex));
            _landedDuringUpload.clear();
            if (gen) {
                Step made;
                const int actions = gen->below(4) + 1;
                for (int a = 0; a < actions; ++a) {
                    for (const Edit &edit : generateAction(*gen)) {
                        if (apply(edit)) {
                            made.edits << edit;
                            note(QStringLiteral("  ") + edit.describe());
                        }
                    }
                }
                if (gen->below(3) == 0)
                    made.fault = generateFault(*gen);
                scenario << made;
            } else {
                for (const Edit &edit : scenario.at(stepIndex).edits) {
                    if (apply(edit))
                        note(QStringLiteral("  ") + edit.describe());
                }
            }
            const Step &step = scenario.at(stepIndex);
            const Tree edited[2] = { localTree(), serverTree() };
            const QSet<QByteArray> required = mustSurvive(before, edited);

            const auto lost = [&](const Tree &l, const Tree &s) {
                QStringList missing;
                for (const QByteArray &content : required + _landedDuringUpload) {
                    if (_replacedDuringRun.contains(content))
                        continue;
                    if (l.pathsOf(content).isEmpty() && s.pathsOf(content).isEmpty())
                        missing << QString::fromLatin1(content);
                }
                return missing;
            };
            const auto halfWritten = [&](const Tree &t, const QString &where) {
                QStringList partial;
                for (auto it = t.files.cbegin(); it != t.files.cend(); ++it) {
                    if (!isTemporaryName(fileName(it.key())) && !_everWritten.contains(it.value()))
                        partial << where + it.key() + QStringLiteral(" \"") + QString::fromLatin1(it.value().left(64))
                                + QLatin1Char('"');
                }
                return partial;
            };

            if (step.fault.kind != RunFault::None) {
                note(QStringLiteral("  run with fault: ") + step.fault.describe());
                runOnce(step.fault);
                const Tree l = localTree(), s = serverTree();
                if (const auto missing = lost(l, s); !missing.isEmpty())
                    failure = QStringLiteral("lost after a faulty run: ") + missing.join(QStringLiteral(", "));
                else if (const auto partial
                         = halfWritten(l, QStringLiteral("local ")) + halfWritten(s, QStringLiteral("server "));
                         !partial.isEmpty())
                    failure = QStringLiteral("half-written after a faulty run: ") + partial.join(QStringLiteral(", "));
                if (!failure.isEmpty())
                    break;
                // Time passes before the next attempt: failed items are retried.
                _journal->wipeErrorBlacklist();
            }

            note(QStringLiteral("  run"));
            runOnce({});
            for (int followUp = 0;
                 followUp < 2 && _engine->isAnotherSyncNeeded() == AnotherSyncNeeded::ImmediateFollowUp; ++followUp)
                runOnce({});

            const Tree l = localTree(), fullServer = serverTree();
            const Tree s = withoutHeldByCaseClash(fullServer, l);
            if (_verbose) {
                note(QStringLiteral("  local now: ") + describeTree(l));
                note(QStringLiteral("  server now: ") + describeTree(fullServer));
            }
            if (const auto missing = lost(l, fullServer); !missing.isEmpty()) {
                failure = QStringLiteral("lost: ") + missing.join(QStringLiteral(", "));
            } else if (const auto partial
                       = halfWritten(l, QStringLiteral("local ")) + halfWritten(s, QStringLiteral("server "));
                       !partial.isEmpty()) {
                failure = QStringLiteral("half-written: ") + partial.join(QStringLiteral(", "));
            } else if (!(withoutLocalOnly(l, &s) == s)) {
                failure = QStringLiteral("sides differ: ") + describeDifference(withoutLocalOnly(l, &s), s);
            } else if (const QString journal = journalDisagreement(s, l, fullServer); !journal.isEmpty()) {
                failure = QStringLiteral("journal: ") + journal;
            } else if (const QString leak = foreignRequests(); !leak.isEmpty()) {
                failure = QStringLiteral("credentials sent elsewhere: ") + leak;
            } else {
                for (auto it = l.files.cbegin(); it != l.files.cend() && failure.isEmpty(); ++it) {
                    if (isTemporaryName(fileName(it.key())))
                        failure = QStringLiteral("download left behind: ") + it.key();
                }
            }
            before[0] = l;
            before[1] = fullServer;
        }
        if (!failure.isEmpty())
            note(QStringLiteral("FAILED: ") + failure);
        endScenario();
        return failure;
    }

    /// The journal must know exactly what both sides hold, with the server's ETags and sizes.
    QString journalDisagreement(const Tree &server, const Tree &keptLocally, const Tree &fullServer)
    {
        QStringList problems;
        int rows = 0;
        // What a server folder held out by a case clash holds keeps the records it had when it was here.
        const auto belowHeldFolder = [&](const QString &path) {
            for (QString p = path; !p.isEmpty(); p = parentOf(p)) {
                if (fullServer.isDir(p) && !server.isDir(p))
                    return true;
            }
            return false;
        };
        _journal->getFilesBelowPath({}, [&](const SyncJournalFileRecord &record) {
            const QString path = record.path();
            if (record.isDirectory() && !server.exists(path) && keptLocally.isDir(path))
                return;
            if (belowHeldFolder(path))
                return;
            ++rows;
            if (!server.exists(path)) {
                problems << QStringLiteral("record of missing ") + path;
                return;
            }
            const auto info = _server.fileInfo(User, path);
            if (!info || info->isDirectory != record.isDirectory())
                problems << QStringLiteral("wrong type of ") + path;
            else if (!info->isDirectory && (info->etag != record._etag || info->size != record._fileSize))
                problems << QStringLiteral("stale record of ") + path;
        });
        if (rows != qsizetype(server.files.size() + server.dirs.size()))
            problems
                << QStringLiteral("%1 records for %2 items").arg(rows).arg(server.files.size() + server.dirs.size());
        return problems.join(QStringLiteral("; "));
    }

    QString foreignRequests()
    {
        QMutexLocker lock(&_requests->mutex);
        QStringList foreign;
        for (const QUrl &url : std::as_const(_requests->urls)) {
            if (url.scheme() != _base.scheme() || url.host() != _base.host() || url.port() != _base.port())
                foreign << url.toString();
        }
        return foreign.join(QStringLiteral(", "));
    }

    Scenario generateAndRun(quint32 seed, int steps, QString *failure)
    {
        Generator gen { QRandomGenerator(seed), 0, seed };
        Scenario scenario;
        *failure = runScenario(scenario, nullptr, &gen, steps);
        return scenario;
    }

    /// Drops steps, then single edits and faults, while the scenario still fails; `lastFailure`
    /// gets the reason of the last candidate that failed.
    Scenario shrink(Scenario scenario, QString *lastFailure)
    {
        const auto fails = [&](Scenario &candidate) {
            const QString failure = runScenario(candidate, nullptr);
            if (failure.isEmpty())
                return false;
            *lastFailure = failure;
            return true;
        };
        bool smaller = true;
        while (smaller) {
            smaller = false;
            for (int i = int(scenario.size()) - 1; i >= 0; --i) {
                Scenario candidate = scenario;
                candidate.removeAt(i);
                if (fails(candidate)) {
                    scenario = candidate;
                    smaller = true;
                }
            }
            for (int i = int(scenario.size()) - 1; i >= 0; --i) {
                if (scenario[i].fault.kind != RunFault::None) {
                    Scenario candidate = scenario;
                    candidate[i].fault = {};
                    if (fails(candidate)) {
                        scenario = candidate;
                        smaller = true;
                    }
                }
                for (int e = int(scenario[i].edits.size()) - 1; e >= 0; --e) {
                    Scenario candidate = scenario;
                    candidate[i].edits.removeAt(e);
                    if (fails(candidate)) {
                        scenario = candidate;
                        smaller = true;
                    }
                }
            }
        }
        return scenario;
    }

    QString report(quint32 seed, const QString &failure)
    {
        QString text = QStringLiteral("seed %1: %2\n").arg(seed).arg(failure);
        if (qEnvironmentVariableIsSet("TLN_CONVERGENCE_NO_SHRINK"))
            return text;
        QString generated;
        QString shrinkFailure;
        Scenario minimal = shrink(generateAndRun(seed, stepsPerSeed(), &generated), &shrinkFailure);
        QStringList trace;
        // A failure that depends on timing may not come back on every replay; a report must
        // always say what failed.
        QString minimalFailure;
        for (int attempt = 0; attempt < 3 && minimalFailure.isEmpty(); ++attempt) {
            trace.clear();
            minimalFailure = runScenario(minimal, &trace);
        }
        if (minimalFailure.isEmpty()) {
            minimalFailure = QStringLiteral("passed on every replay, timing-dependent; ")
                + (shrinkFailure.isEmpty()
                        ? QStringLiteral("no replay while shrinking failed, first failure: ") + failure
                        : QStringLiteral("last failure while shrinking: ") + shrinkFailure);
        }
        return text + QStringLiteral("minimal sequence (%1):\n").arg(minimalFailure) + trace.join(QLatin1Char('\n'));
    }

    /// A scenario written as text: edits such as "server write A/b.txt", "local mkdir A",
    /// "local remove A", "server move A -> B", "server write-during-upload A/b.txt", separated by ";", and "run" (or
    /// "run cut GET 7", "run status PUT 507", "run journal 12") ending each step. Written contents are made unique.
    static Scenario parseScenario(const QString &text, QString *error)
    {
        Scenario scenario;
        Step step;
        int counter = 0;
        for (const QString &rawPart : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QStringList words = rawPart.simplified().split(QLatin1Char(' '));
            if (words.first() == QLatin1String("run")) {
                if (words.size() == 4 && words.at(1) == QLatin1String("cut"))
                    step.fault = { RunFault::CutBody, words.at(2).toLatin1(), 0, words.at(3).toLongLong() };
                else if (words.size() == 4 && words.at(1) == QLatin1String("status"))
                    step.fault = { RunFault::Status, words.at(2).toLatin1(), words.at(3).toInt() };
                else if (words.size() == 3 && words.at(1) == QLatin1String("journal"))
                    step.fault = { RunFault::JournalFailure, {}, 0, 0, words.at(2).toInt() };
                else if (words.size() == 4 && words.at(1) == QLatin1String("away"))
                    step.fault = { RunFault::ServerAway, {}, 0, 0, words.at(2).toInt(), {}, 0, words.at(3).toInt() };
                else if (words.size() == 2 && words.at(1) == QLatin1String("rewrite"))
                    step.fault
                        = { RunFault::RewrittenInPlaceWhileSent, {}, 0, 0, 0, "rewritten in place", OldMtime + 5000 };
                else if (words.size() != 1)
                    *error = QStringLiteral("unknown run: ") + rawPart;
                scenario << step;
                step = {};
                continue;
            }
            if (words.size() < 3) {
                *error = QStringLiteral("unknown edit: ") + rawPart;
                continue;
            }
            Edit edit;
            edit.side = words.at(0) == QLatin1String("server") ? Side::Server : Side::Local;
            edit.path = words.at(2);
            const QString kind = words.at(1);
            if (kind == QLatin1String("write")) {
                ++counter;
                edit.content = "scripted " + QByteArray::number(counter) + QByteArray(20 + counter, 'x');
                edit.mtime = OldMtime + 10 * counter;
            } else if (kind == QLatin1String("mkdir")) {
                edit.kind = Edit::Mkdir;
            } else if (kind == QLatin1String("remove")) {
                edit.kind = Edit::Remove;
            } else if (kind == QLatin1String("write-during-upload")) {
                ++counter;
                edit.kind = Edit::WriteDuringUpload;
                edit.content = "scripted " + QByteArray::number(counter) + QByteArray(20 + counter, 'y');
                edit.mtime = OldMtime + 10 * counter;
            } else if (kind == QLatin1String("move") && words.size() == 5) {
                edit.kind = Edit::Move;
                edit.to = words.at(4);
            } else {
                *error = QStringLiteral("unknown edit: ") + rawPart;
            }
            step.edits << edit;
        }
        if (!step.edits.isEmpty())
            scenario << step;
        return scenario;
    }

    static int stepsPerSeed()
    {
        return qEnvironmentVariableIntValue("TLN_CONVERGENCE_STEPS") > 0
            ? qEnvironmentVariableIntValue("TLN_CONVERGENCE_STEPS")
            : 8;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Whole runs with real downloads, also on a small mounted disk: independent of how full
        // the disk is. Set before the first run reads them, also when a function runs alone.
        qputenv("PELLION_FREE_SPACE_BYTES", "0");
        qputenv("PELLION_CRITICAL_FREE_SPACE_BYTES", "0");
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password, QStringLiteral("Ann"));
        ConfigFile().setPromptDeleteFiles(false);
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
        _verbose = qEnvironmentVariableIsSet("TLN_CONVERGENCE_SEED");
        if (qEnvironmentVariableIsSet("TLN_CONVERGENCE_ALL_EDITS"))
            _editMix = EditMix { true, true, true, true, true, true, true, true, true, true };
    }

    void testRecordedSequences_data()
    {
        QTest::addColumn<QString>("script");
        if (qEnvironmentVariableIsSet("TLN_CONVERGENCE_SCRIPT")) {
            QTest::newRow("from the environment") << qEnvironmentVariable("TLN_CONVERGENCE_SCRIPT");
            return;
        }
        // An unfinished download is resumed, never uploaded as a file of its own.
        QTest::newRow("download cut in the middle") << QStringLiteral("server write A.txt; run cut GET 7; run");
        QTest::newRow("upload cut in the middle") << QStringLiteral("local write F/a.txt; run cut PUT 5; run");
        // Another client makes a new file's name while its upload is under way: its file stays
        // under the name, this one's becomes a conflicted copy.
        QTest::newRow("server makes a new name while it is uploaded")
            << QStringLiteral("local write a.txt; server write-during-upload a.txt; run");
        QTest::newRow("server makes a new name in a new folder while it is uploaded")
            << QStringLiteral("local write F/a.txt; server write-during-upload F/a.txt; run");
        // The server goes away in the middle of a run and comes back with its tree: the folders
        // whose files had not all arrived are listed again, and nothing is taken for removed.
        QTest::newRow("server away during a first download")
            << QStringLiteral("server write F/a.txt; server write F/b.txt; server write G/c.md; server write "
                              "G/h/d; run away 4 300; run");
        QTest::newRow("server away during uploads")
            << QStringLiteral("local write F/a.txt; local write F/b.txt; local write G/c.md; run away 3 0; run");
        QTest::newRow("server away during removals and moves")
            << QStringLiteral("local write F/a.txt; local write G/b.txt; server write h/c.md; run; local remove F; "
                              "server move h/c.md to G/c.md; run away 2 1000; run");
        QTest::newRow("server full during upload")
            << QStringLiteral("local write a.txt; local write b.txt; run status PUT 507; run");
        // A folder removed on one side comes back, with every removed folder above it, when a
        // change below it arrives from the other side.
        QTest::newRow("server adds below a locally removed tree")
            << QStringLiteral("server mkdir F/G; run; local remove F; server write F/G/c.md; run");
        QTest::newRow("local adds below a tree removed on the server")
            << QStringLiteral("local mkdir F/G; run; server remove F; local write F/G/c.md; run");
        QTest::newRow("server changes deep below a locally removed tree")
            << QStringLiteral("local write F/G/H/a; run; local remove F; server write F/G/H/a; run");
        // A folder that became a file on the server leaves no records of what was in it.
        QTest::newRow("server folder becomes a file")
            << QStringLiteral("server write G/A.txt; run; server remove G; server write G; run");
        QTest::newRow("local folder becomes a file")
            << QStringLiteral("server write A.txt/d; run; local remove A.txt; local write A.txt; run");
        // A new file in a local folder that replaced a synced file is uploaded, never removed.
        QTest::newRow("local file becomes a folder")
            << QStringLiteral("local write d; run; local remove d; local write d/d; run");
        QTest::newRow("server replaces a folder with new local content by a file")
            << QStringLiteral("local mkdir c.md; run; local write c.md/d; server remove c.md; server write c.md; run");
        // A file the server removed inside a folder it renamed leaves no record under either name.
        QTest::newRow("server renames a folder and removes a file in it")
            << QStringLiteral("local write h/a.txt; run; server move h -> G; server remove G/a.txt; run");
        QTest::newRow("server renames a folder and a file in it is removed locally")
            << QStringLiteral("server write F/F/d; run; server move F/F -> h; local remove F/F/d; run");
        // A folder the server removed inside a folder it renamed is removed locally too, its unchanged
        // contents compared with their records under the new name.
        QTest::newRow("server removes a folder and renames its parent")
            << QStringLiteral("server write h/h/c.md; run; server remove h/h; server move h -> G; run");
        // A folder one side replaced by a file stays a folder when the other side changed something
        // below one of its subfolders; the file becomes the conflict and nothing below is lost.
        QTest::newRow("local file replaces a folder the server adds deep below") << QStringLiteral(
            "local mkdir F/A.txt; run; local remove F; local write F; server write F/A.txt/b.txt/b.txt; run");
        QTest::newRow("server file replaces a folder with new local content deep below") << QStringLiteral(
            "local mkdir c.md/x; run; local write c.md/x/d; server remove c.md; server write c.md; run");
        // A folder removed locally and replaced by a file on the server leaves no records of what was in it.
        QTest::newRow("server replaces a locally removed folder by a file")
            << QStringLiteral("server write G/b.txt; run; local remove G; server remove G; server write G; run");
        // A folder moved aside as a conflict copy takes the records of its contents along: the
        // local edit survives in the copy, and no record stays at the old path.
        QTest::newRow("server replaces a folder by a file while a file in it is edited")
            << QStringLiteral("server write h/d; run; server remove h; server write h; local write h/d; run");
        // New local folders below a folder the server removed go up, together with the folder a
        // conflict copy kept locally.
        QTest::newRow("local adds below a server-removed folder kept for a conflict copy")
            << QStringLiteral("server write h/c.md; local write h/c.md; run; local mkdir h/F; run; server remove h; "
                              "local mkdir h/F/G; run");
        // A case-only rename on the server of a locally edited file comes down with the edit in it,
        // which goes up under the new name: never two names on the server that only differ in case.
        QTest::newRow("server renames a locally edited file in case only")
            << QStringLiteral("server write d; run; server move d -> D; local write d; run");
        // A server folder under a case variant of a file the run removes arrives with a follow-up run.
        QTest::newRow("server replaces a file by a folder of a case-variant name")
            << QStringLiteral("server write h/A.txt; run; server remove h/A.txt; server mkdir h/A.txt; "
                              "server move h/A.txt -> h/a.txt; run");
        // A folder found on both sides under case variants of its name, with a removal below it
        // left for the end of the run, has its record written all the same.
        QTest::newRow("server replaces a folder by one of a case-variant name with other content")
            << QStringLiteral("server mkdir F/G/A.txt; run; server move F -> f; run; server remove f; "
                              "server write H/d; server move H -> F; run");
        // A local folder move is no move on the server when the server replaced the folder by a file.
        QTest::newRow("local move of a folder the server replaced by a file")
            << QStringLiteral("local write h/a; run; server remove h; server write h; local move h -> G; run");
        // A folder both sides replaced by a file leaves no records of what was in it.
        QTest::newRow("both sides replace a folder by a file") << QStringLiteral(
            "local write G/c.md; run; local remove G; local write G; server remove G; server write G; run");
        // A file below a folder moved locally keeps its record under the new name when its own
        // transfer fails after the folder moved on the server.
        QTest::newRow("download fails below a folder moved locally") << QStringLiteral(
            "local write A.txt/b.txt; run; server write A.txt/b.txt; local move A.txt -> F; run status GET 507; run");
        QTest::newRow("upload fails below a folder moved locally") << QStringLiteral(
            "local write A/b.txt; run; local write A/b.txt; local move A -> F; run status PUT 507; run");
        // What changed inside a folder renamed here is synced with the rename; what did not goes
        // along with the folder's move.
        QTest::newRow("local folder rename with files edited, added and removed in it") << QStringLiteral(
            "local write A/a.txt; local write A/b.txt; local write A/c.md; run; local move A -> F; "
            "local write F/a.txt; local write F/d; local remove F/b.txt; run");
        QTest::newRow("local folder rename with a file edited in a subfolder") << QStringLiteral(
            "local write A/G/b.txt; local write A/G/c.md; local write A/d; run; local move A -> F; "
            "local write F/G/b.txt; run");
        QTest::newRow("local folder rename while the server changes a file in it") << QStringLiteral(
            "local write A/b.txt; local write A/c.md; run; local move A -> F; server write A/b.txt; run");
        // A folder the server removed is kept, with its parents, while a conflict copy deeper down
        // stays; the synced files around it go.
        QTest::newRow("server removes a tree with a conflict copy deep inside")
            << QStringLiteral("server write F/h/b.txt; local write F/h/b.txt; run; server remove F; run");
        // A local folder replaced by a file does not take a new server file deep inside it along:
        // the folder stays and the local file becomes a conflict copy.
        QTest::newRow("local folder becomes a file while the server adds deep inside")
            << QStringLiteral("server mkdir G/G; run; local remove G; local write G; server write G/G/c.md; run");
        // A new local file below a sub-folder of a folder the server replaced by a file is kept
        // (in the folder's conflict copy), never deleted as a read-only remnant.
        QTest::newRow("server replaces a folder by a file while a sub-folder gets a new file")
            << QStringLiteral("local mkdir d/F; run; server remove d; server write d; local write d/F/new.txt; run");
        // A second conflict copy of the same time keeps the first one and gets a name of its own.
        QTest::newRow("conflict copy of a folder that replaced a file and was replaced again")
            << QStringLiteral("server write b.txt; local write b.txt/a.txt; run; local remove b.txt; "
                              "local write b.txt/d; run; server remove b.txt; server write b.txt; run");
        // A folder the server removed stays for the conflict copy of a folder inside it.
        QTest::newRow("server removes a folder holding a folder's conflict copy")
            << QStringLiteral("server write G/b.txt; local mkdir G/b.txt; run; server remove G; run");
        // A folder that became a file on both sides leaves no records of what was in it.
        QTest::newRow("folder becomes a file on both sides")
            << QStringLiteral("server write d/a.txt; run; server remove d; server write d; local remove d; "
                              "local write d; run");
        // A folder renamed while a file in it fails to come down keeps no records under its old name.
        QTest::newRow("folder renamed while a download in it fails") << QStringLiteral(
            "local write A/b.txt; run; server write A/b.txt; local move A -> F; run status GET 507; run");
        // A second conflict copy of a folder made within the same second gets a name of its own
        // instead of failing the download on every run.
        QTest::newRow("folder moved aside twice in one second")
            << QStringLiteral("local write F/a.txt; run; server remove F; server write F; run; local remove F; "
                              "local write F/b.txt; server write F; run");
        // A download whose case-variant local name the same run removes takes its place.
        QTest::newRow("server renames and changes a file in case only")
            << QStringLiteral("local write d; run; server write d; server move d -> D; run");
        // Names new on both sides that differ only in case meet as one name, never as two on the server.
        QTest::newRow("new on both sides in two spellings")
            << QStringLiteral("server write A.txt; local write a.txt; run");
        QTest::newRow("new folder and file in two spellings") << QStringLiteral("server mkdir D; local write d; run");
        QTest::newRow("local move onto a case variant of a new server name")
            << QStringLiteral("server write b.txt; run; server write A.txt; local move b.txt -> a.txt; run");
        QTest::newRow("server renames and changes a file edited locally, in case only")
            << QStringLiteral("server write d; run; local write d; server write d; server move d -> D; run");
        QTest::newRow("local case-only rename of a file changed on the server")
            << QStringLiteral("server write A.txt; run; server write A.txt; local move A.txt -> a.txt; run");
        // A case-only server rename of an item replaced locally by one of the other type meets it
        // as a conflict: both are kept, and the server never holds both spellings.
        QTest::newRow("server renames in case a file replaced locally by a folder") << QStringLiteral(
            "server write c.md; run; server move c.md -> C.md; local remove c.md; local mkdir c.md; run");
        QTest::newRow("server renames in case a folder replaced locally by a file")
            << QStringLiteral("local write F/a.txt; run; server move F -> f; local remove F; local write F; run");
        QTest::newRow("local case-only rename of a folder the server replaced by a file")
            << QStringLiteral("local write G/x; run; server remove G; server write G; local move G -> g; run");
        // A file rewritten in place while it goes up never reaches the server half old, half new.
        QTest::newRow("file rewritten in place while it is sent")
            << QStringLiteral("local write a.txt; run rewrite; run");
        QTest::newRow("existing file rewritten in place while it is sent")
            << QStringLiteral("run rewrite; run; run rewrite; run");
        QTest::newRow("journal fails mid-run")
            << QStringLiteral("local write a.txt; server write F/b.txt; run journal 15; run");
        // An item moved locally inside (or out of) a folder the server moved keeps no record under
        // the folder's new name.
        QTest::newRow("local rename inside a folder the server renames")
            << QStringLiteral("server write d/b.txt; run; local move d/b.txt -> d/a.txt; server move d -> G; run");
        QTest::newRow("local folder rename inside a folder the server renames")
            << QStringLiteral("local mkdir h/F; run; local move h/F -> h/G; server move h -> H; run");
        QTest::newRow("local move out of a folder the server moves")
            << QStringLiteral("local write A.txt/c.md/a.txt; local write G/h/A.txt; run; server move A.txt/c.md -> "
                              "G/F; local move A.txt/c.md/a.txt -> G/a.txt; "
                              "run");
        // A file that replaced a folder on the server and failed to come down is retried by the
        // next run: its folder's new ETag is not recorded before it arrives.
        QTest::newRow("download of a file that replaced a folder is cut")
            << QStringLiteral("server mkdir G/G; run; server remove G/G; server write G/G; run cut GET 13; run");
        // A new local file where a moved file was, in a folder moved too, goes up with a follow-up run.
        QTest::newRow("new local file where a moved file was, in a moved folder")
            << QStringLiteral("local write F/b.txt/b.txt; run; local move F/b.txt/b.txt -> c.md; "
                              "local write F/b.txt/b.txt; local move F -> f; run");
        // A folder both sides renamed to different names keeps a copy under each name; the user
        // may then delete one copy on each side.
        QTest::newRow("folder renamed to two names, one copy deleted on each side")
            << QStringLiteral("local write F/d; run; local move F -> f; server move F -> f; local move f -> h; run; "
                              "server remove h/d; local remove f/d; run");
        // A file renamed locally inside a folder the server renamed in case only moves up under the
        // folder's new name, and its record leaves the path the folder's rename took it to.
        QTest::newRow("local rename inside a folder the server renamed in case only") << QStringLiteral(
            "local write b.txt/b.txt; run; local move b.txt/b.txt -> b.txt/A.txt; server move b.txt -> B.txt; run");
        // A server file whose name a kept local folder of another spelling holds comes down as a
        // case-clash copy, which stays while the folder does: the runs settle, nothing is lost.
        QTest::newRow("server file named like a folder kept for a conflict copy")
            << QStringLiteral("server write a.txt/b.txt; local write a.txt/b.txt; run; server remove a.txt; run; "
                              "server write A.txt; run");
        // A new file in that folder brings it back up: the server then holds both spellings.
        QTest::newRow("folder kept for a conflict copy goes back up next to a case variant")
            << QStringLiteral("server write a.txt/b.txt; local write a.txt/b.txt; run; server remove a.txt; run; "
                              "server write A.txt; run; local write a.txt/b.txt; run");
        // A server change of a file the user replaced by a folder of another spelling comes down as
        // a case-clash copy without a record under the file's name (it would read as removed once
        // the folder goes); removing the folder brings the file down under its name.
        QTest::newRow("server change of a file replaced locally by a case-variant folder")
            << QStringLiteral("server write G/b.txt; run; server write G/b.txt; local move G/b.txt -> G/B.txt; "
                              "local remove G/B.txt; local mkdir G/B.txt; run; local remove G/B.txt; run");
        // A folder renamed inside a folder that moved in the same run takes the records of its
        // contents from where the outer move put them.
        QTest::newRow("local folder rename inside a folder the server moved")
            << QStringLiteral("local write F/A.txt/b.txt; run; server move F -> G; local move F/A.txt -> F/a.txt; run");
        QTest::newRow("local folder moved out of a folder renamed locally")
            << QStringLiteral("local write G/c.md/A.txt; run; local move G/c.md -> h; local move G -> g; run");
        // A folder moved into a folder the other side removed travels with its contents: nothing
        // below it is removed at its old place, and the receiving folders come back.
        QTest::newRow("server moves a folder into a locally removed folder") << QStringLiteral(
            "local mkdir h/a.txt; server write c.md/b.txt; run; local remove h; server move c.md -> h/a.txt/h; run");
        QTest::newRow("local move of a folder into a folder the server removed") << QStringLiteral(
            "server mkdir h/a.txt; local write c.md/b.txt; run; server remove h; local move c.md -> h/a.txt/h; run");
        // A file moved out of a folder that is moved in the same run reaches its destination: the two
        // MOVEs never race on the server.
        QTest::newRow("local move out of a folder moved in the same run")
            << QStringLiteral("server write G/a.txt/d; run; local write h/F/A.txt; local remove G/a.txt/d; run; "
                              "local move h/F/A.txt -> G/d; local move h -> H; run");
        QTest::newRow("local move out of a folder moved in the same run, listed after it")
            << QStringLiteral("server write G/F/a.txt; server write G/a.txt/d; run; local write h/F/A.txt; "
                              "local remove G/a.txt/d; run; local move h/F/A.txt -> G/d; server remove G/F/a.txt; "
                              "local move h -> H; run");
        // When that file's MOVE fails, the file stays inside the moved folder on the server: the next
        // run finds it there (no record is left under the folder's old name).
        QTest::newRow("failed move out of a folder moved in the same run")
            << QStringLiteral("local write G/F/a.txt; run; local write h/F/A.txt; run; local move h/F/A.txt -> G/d; "
                              "server remove G/F/a.txt; local move h -> H; run status MOVE 503");
        // A folder replaced by a file inside a folder renamed in the same run (case only) is kept
        // for what the server added deep inside it; the local file becomes the conflict copy.
        QTest::newRow("renamed folder's sub-folder becomes a file while the server adds deep inside")
            << QStringLiteral("server write F/b.txt/A.txt/x; run; local move F -> f; server write F/b.txt/A.txt/d; "
                              "local remove f/b.txt; local write f/b.txt; run");
        // A folder moved locally into another folder while the server replaced it by a file is no move:
        // the server's file stays under its name and the folder is uploaded at its new place.
        QTest::newRow("local move into another folder of a folder the server replaced by a file")
            << QStringLiteral("server mkdir h; local mkdir C.md; local move C.md -> F; run; local move F -> h/G; "
                              "server remove F; server write F; run");
        QTest::newRow("local move of a folder the server replaced by a file, after a server move")
            << QStringLiteral("server mkdir h/F; run; server move h -> H; run; server remove H/F; server write H/F; "
                              "local move H/F -> G; run");
        // A file the server moved out of a folder renamed locally in the same run leaves no record under
        // the folder's new name.
        QTest::newRow("server move out of a folder renamed locally") << QStringLiteral(
            "local write G/c.md; server mkdir F; run; server move G/c.md -> F/d; local move G -> g; run");
        // A file renamed in letter case only inside a folder the server renamed takes the new
        // spelling here too, never a case clash with itself.
        QTest::newRow("case-only rename inside a renamed folder")
            << QStringLiteral("server write G/b.txt; run; server move G -> f; server move f/b.txt -> f/B.txt; run");
        // A folder the server dropped that only a conflicted copy keeps here takes the spelling of
        // the server's new folder of the same name in other letters, the copy staying inside.
        QTest::newRow("kept removed folder meets a new server folder differing in case")
            << QStringLiteral("local write F/A.txt; server write F/A.txt; run; server move F -> f; server remove f; "
                              "server mkdir f; run");
        // A file the server moved onto a name a local folder holds in other letters is kept as a
        // case-clash copy next to its new name, never removed as an orphan copy.
        QTest::newRow("server move onto a local folder differing in case")
            << QStringLiteral("server write a.txt/a.txt; local write a.txt/a.txt; run; server remove a.txt; run; "
                              "server write G/h/b.txt; run; server move G/h/b.txt -> A.txt; run");
        // A folder removed here comes back for what the server put in it; a new local name of
        // other letters is the same place, never uploaded beside it.
        QTest::newRow("folder replaced by a file of other letters while the server adds to it")
            << QStringLiteral("server mkdir h; run; local remove h; local write h; local move h -> H; "
                              "server write h/b.txt; run");
        QTest::newRow("folder replaced by a file of other letters while the server moves into it")
            << QStringLiteral("local write a.txt; server mkdir G; run; server move a.txt -> G/b.txt; "
                              "local move G -> g; local remove g; local write g; run");
        QTest::newRow("folder replaced by a folder of other letters while the server adds to it")
            << QStringLiteral("server write h/a.txt; run; local remove h; local mkdir H; server write h/b.txt; run");
        // The server holds one name in two spellings, both files now: the one that cannot come
        // down stays here as its case-clash copy.
        QTest::newRow("folder kept beside a server file of other letters becomes a file")
            << QStringLiteral("server write h/d; run; server move h -> H; local move h/d -> h/D; server remove H; "
                              "server write H; run; local remove h; local write h; run");
        // A folder the server removed that stays here for a conflicted copy is still known as
        // removed next run: what the user puts in it brings it back.
        QTest::newRow("new file in a folder kept for a conflicted copy after the server replaced its parent")
            << QStringLiteral("server write F/G/c.md; local write F/G/c.md; run; server remove F; server mkdir F; run; "
                              "local write F/G/b.txt; run");
        // A local folder move into a folder the server removed, while the server added to the
        // moved folder: the moved folder goes up as new, the old one comes back.
        QTest::newRow("local move into a server-removed folder of a folder the server added to")
            << QStringLiteral("local write b.txt/x; server mkdir c.md/d; run; server write b.txt/A.txt; "
                              "local move b.txt -> c.md/d/G; server remove c.md; run");
        // A folder brought back for a file that replaced a folder in it: the file's cut download is
        // found again by the next run.
        QTest::newRow("cut download of a file that replaced a folder inside a folder brought back")
            << QStringLiteral("local mkdir G/a.txt; run; server remove G/a.txt; server write G/a.txt; local remove G; "
                              "run cut GET 11; run");
        // A folder renamed here in letter case only whose subfolder gained a file on the server:
        // the file's failed download is found again by the next run.
        QTest::newRow("failed download below a folder renamed in letter case") << QStringLiteral(
            "local mkdir G/F; run; local move G -> g; server write G/F/a.txt; run status GET 503; run");
        // The journal fails while a folder renamed in letter case is recorded: no record stays
        // below the old spelling.
        QTest::newRow("journal failure while recording a folder renamed in letter case") << QStringLiteral(
            "local write G/a.txt; server write F/A.txt; run; local move F -> f; local write f/F/b.txt; "
            "server write a.txt; run journal 41; run");
        // A folder replaced here by a file while the server removed or moved it away: when the
        // DELETE of the folder fails but the file still goes up, no record of the folder's
        // contents outlives it.
        QTest::newRow("folder replaced by a file, server removed it, DELETE failing") << QStringLiteral(
            "local write h/a.txt; run; server remove h; local remove h; local write h; run status DELETE 500; run");
        QTest::newRow("folder replaced by a file before the server removed it, DELETE unavailable")
            << QStringLiteral("server write H/b.txt; run; local remove H; local write H; server remove H; "
                              "run status DELETE 503; run");
        QTest::newRow("folder replaced by a file, server moved it, DELETE out of quota")
            << QStringLiteral("local write F/b.txt; run; server move F -> G; local remove F; local write F; "
                              "run status DELETE 507; run");
        QTest::newRow("inner folder replaced by a file, server moved it out of its renamed parent, DELETE failing")
            << QStringLiteral("server write g/c.md; run; server mkdir b.txt/c.md; server move b.txt -> g/G; run; "
                              "server move g -> G; run; server move G/G -> F; local remove G/G; local write G/G; "
                              "run status DELETE 503; run");
        // A case-clash copy that the server changed the file of while the clash stood stays when the
        // clash goes: it holds the only copy of that content, and the newer file comes down.
        QTest::newRow("case-clash copy older than the server's file when its clash goes")
            << QStringLiteral("local write d; run; local move d -> D; local remove D; local mkdir D; "
                              "server write d; run; server write d; run; server remove D; run");
        // The server renamed a folder, moved a folder out of it and made a new one of that name
        // in its place: the new folder comes down beside the moved one.
        QTest::newRow("new server folder where a folder moved out of a renamed folder")
            << QStringLiteral("local mkdir H/G; run; server move H -> F; server move F/G -> G; server mkdir F/G; run");
        // The server moved a file into a folder the user replaced by a file: the folder stays for
        // the moved file, the local file becomes a conflicted copy, nothing stays at the old place.
        QTest::newRow("server move into a folder replaced here by a file")
            << QStringLiteral("local write F/a.txt; run; local write d/d; run; server move d/d -> F/b.txt; "
                              "local remove F; local write F; run");
        // Folders moved into each other on the two sides: one move goes back, nothing is lost and
        // both sides agree after the run, whichever move is found first.
        QTest::newRow("folders moved into each other on the two sides") << QStringLiteral(
            "local mkdir F; run; server mkdir h; run; server move F -> h/h; local move h -> F/d; run");
        QTest::newRow("folders holding files moved into each other on the two sides")
            << QStringLiteral("local mkdir F; local write F/x; local write h/y; run; run; server move F -> h/h; "
                              "local move h -> F/d; run");
        QTest::newRow("folders holding files moved into each other, the server's move found first")
            << QStringLiteral("local mkdir F; local write F/x; local write h/y; run; run; server move h -> F/h; "
                              "local move F -> h/d; run");
        // The server moved a folder whose walk here brought it back for a new file in it: the
        // folder goes up again with the file and the moved one comes down as new.
        QTest::newRow("server move of a folder brought back for a new local file")
            << QStringLiteral("local mkdir F; local write F/x; run; server mkdir h; run; server move F -> h/h; "
                              "local remove h; local write h; local move h -> F/d; run");
        // A folder the server moved into a folder removed here, kept for a conflicted copy inside it,
        // travels with the copy: the receiving folders come back.
        QTest::newRow("server moves a folder kept for a conflicted copy into a locally removed folder")
            << QStringLiteral("local mkdir F; local move F -> f; server write A.txt/c.md; local write A.txt/c.md; run; "
                              "server move A.txt -> f/G; local remove f; run");
        // A new local file under the name of a server file that came down as a case-clash copy meets
        // it once the folder of other letters that held the name is gone here; the folder, back on
        // the server, then stays up there. The copy, the same as the file now here, goes: removing
        // the file then leaves no copy behind to lose, and the folder comes down.
        QTest::newRow("new local file where a case-clash copy's folder of other letters was") << QStringLiteral(
            "server mkdir B.txt; run; local write B.txt/b.txt; server remove B.txt; server write b.txt; "
            "run; local remove B.txt; local write b.txt; server remove B.txt/b.txt; "
            "server mkdir B.txt/b.txt; run; local remove b.txt; run");
        // A case-clash copy the user removed with its folder: the server's file comes down again
        // as a copy while a local folder of other letters holds its name.
        QTest::newRow("case-clash copy removed with its folder while the server adds to it")
            << QStringLiteral("server write h/d/A.txt; run; server write h/d/A.txt; local move h/d/A.txt -> h/d/a.txt; "
                              "local remove h/d/a.txt; local mkdir h/d/a.txt; run; server mkdir h/d/a.txt/c.md; "
                              "local remove h/d; run");
        // Below a folder renamed here in letter case, a case-clash copy stays the client's own.
        QTest::newRow("case-clash copy below a folder renamed in letter case")
            << QStringLiteral("server write h/d/A.txt; run; server write h/d/A.txt; local move h/d/A.txt -> h/d/a.txt; "
                              "local remove h/d/a.txt; local mkdir h/d/a.txt; run; local move h/d -> h/D; run");
        // A case-clash copy whose original the server changed and then moved away holds the
        // only copy of the older version: it stays, as a conflicted copy.
        QTest::newRow("case-clash copy of a file the server changed and moved away")
            << QStringLiteral("server mkdir B.txt; run; local write B.txt/b.txt; server remove B.txt; "
                              "server write b.txt; run; local mkdir G; server write b.txt; run; "
                              "server move b.txt -> G/b.txt; run");
        // A case-clash copy kept in a folder the server removed, which the user then moves: at its
        // new place it is the user's file, and goes up like any other.
        QTest::newRow("kept case-clash copy moved by the user with its folder")
            << QStringLiteral("local mkdir G/A.txt; run; server remove G/A.txt; server write G/A.txt; "
                              "local mkdir G/A.txt/d; server move G/A.txt -> G/a.txt; run; server remove G; run; "
                              "local move G -> h; run");
        // A server folder renamed onto the name, in other letters, of a file the server removes in
        // the same run: the name is free once the removal has run, and the follow-up run moves it.
        QTest::newRow("server renames a folder onto the name of a file it removes")
            << QStringLiteral("server write f; run; local mkdir b.txt; run; server remove f; server move b.txt -> F; run");
        // A folder renamed on the server in letter case that holds a name held back by a case clash
        // keeps a record under its new name.
        QTest::newRow("server renames in letter case a folder holding a case-clash copy")
            << QStringLiteral("local mkdir G/h; run; local write G/h/c.md; server remove G/h; server write G/h; "
                              "server move G/h -> G/H; run; server move G -> g; run");
        // The journal fails while a folder's move on the server is applied here: no record is left
        // below a folder the journal no longer knows.
        QTest::newRow("journal fails while a server folder rename is applied")
            << QStringLiteral("local write G/b.txt/d; local write G/d; server write-during-upload G/d; run; "
                              "local move G/b.txt/d -> G/b.txt/D; run; server move G -> g; server write c.md; "
                              "local write c.md; server remove g/b.txt/D; run journal 27; run");
        // A folder whose move the server refuses is put back here; what was to be settled inside it
        // (a server change, a removal sent under the new name) is settled by the next run.
        QTest::newRow("server folder made inside a folder whose local move the server refuses")
            << QStringLiteral("server mkdir F; local mkdir h/F; run; local move h/F -> F/h; server mkdir h/F/h; "
                              "run status MOVE 500; run");
        QTest::newRow("removal inside a folder whose local move the server refuses")
            << QStringLiteral("server mkdir F/B.txt; run; local move F -> f; local remove f/B.txt; "
                              "run status MOVE 500; run");
    }

    // The model itself: copies the user deleted on purpose may go, anything else must stay.
    void testWhatMustSurvive_data()
    {
        QTest::addColumn<QStringList>("beforeLocal");
        QTest::addColumn<QStringList>("beforeServer");
        QTest::addColumn<QStringList>("editedLocal");
        QTest::addColumn<QStringList>("editedServer");
        QTest::addColumn<bool>("mustStay");
        const QStringList both { QStringLiteral("f/d"), QStringLiteral("h/d") };
        const QStringList f { QStringLiteral("f/d") }, h { QStringLiteral("h/d") };
        QTest::newRow("removed on one side, unchanged on the other") << f << f << QStringList() << f << false;
        QTest::newRow("one copy under each name removed on each side") << both << both << h << f << false;
        QTest::newRow("one copy removed, the other kept") << both << both << h << both << true;
        QTest::newRow("removed on one side, moved on the other") << f << f << QStringList() << h << false;
        QTest::newRow("one copy deleted on each side, one never synced") << both << f << h << f << true;
        QTest::newRow("written since, on one side only")
            << QStringList() << QStringList() << f << QStringList() << true;
        QTest::newRow("copies removed at other paths than they were") << f << h << h << f << true;
    }

    void testWhatMustSurvive()
    {
        QFETCH(QStringList, beforeLocal);
        QFETCH(QStringList, beforeServer);
        QFETCH(QStringList, editedLocal);
        QFETCH(QStringList, editedServer);
        QFETCH(bool, mustStay);
        const QByteArray content = "the only content";
        const auto tree = [&](const QStringList &paths) {
            Tree t;
            for (const QString &path : paths) {
                t.files.insert(path, content);
                t.dirs.insert(parentOf(path));
            }
            return t;
        };
        const Tree before[2] = { tree(beforeLocal), tree(beforeServer) };
        const Tree edited[2] = { tree(editedLocal), tree(editedServer) };
        QCOMPARE(mustSurvive(before, edited).contains(content), mustStay);
    }

    void testRecordedSequences()
    {
        QFETCH(QString, script);
        QString error;
        Scenario scenario = parseScenario(script, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QStringList trace;
        const QString failure = runScenario(scenario, &trace);
        QVERIFY2(failure.isEmpty(), qPrintable(trace.join(QLatin1Char('\n'))));
    }

    // On a real disk that ignores case (where this machine can mount one): the server's names
    // of one spelling come down as one file and a case-clash copy, whatever the order in which
    // their downloads end, a case variant the server gets later meets the local file, and no
    // run deletes anything on the server.
    void testServerNamesOfOneSpellingOnADiskThatIgnoresCase()
    {
        Test::CaseIgnoringMount mount;
        if (!mount.isMounted())
            QSKIP(qPrintable(QStringLiteral("no disk that ignores case can be mounted here: ") + mount.whyNot()));
        QVERIFY(FolderCaseProbe::ignoresCase(mount.path()));

        _server.clearAccount(User);
        _server.clearFaults();
        _server.clearRequestLog();
        const AccountPtr account = Test::makeAccount(_base, User, Password);
        QMap<QString, QByteArray> serverFiles;
        const auto put = [&](const QString &path, const QByteArray &content) {
            serverFiles.insert(path, content);
            return _server.putFile(User, path, content, OldMtime);
        };
        QVERIFY(_server.mkdir(User, QStringLiteral("D")));
        QVERIFY(put(QStringLiteral("A.txt"), "upper"));
        QVERIFY(put(QStringLiteral("a.txt"), "lower!"));
        QVERIFY(put(QStringLiteral("D/x.md"), "small x"));
        QVERIFY(put(QStringLiteral("D/X.md"), "capital X"));
        QVERIFY(put(QStringLiteral("D/solo.txt"), "solo"));
        // Pairs of one size, downloaded side by side: their ends come close together.
        for (int i = 0; i < 4; ++i) {
            QVERIFY(put(QStringLiteral("D/Big%1.bin").arg(i), QByteArray(1 << 20, char('A' + i))));
            QVERIFY(put(QStringLiteral("D/big%1.bin").arg(i), QByteArray(1 << 20, char('a' + i))));
        }

        QTemporaryDir journalDir;
        SyncJournalDb journal(journalDir.filePath(QStringLiteral("journal.db")));
        const QString folder = mount.path() + QStringLiteral("/sync/");
        QVERIFY(QDir().mkpath(folder));
        const auto sync = [&] {
            SyncEngine engine(account, folder, SyncOptions(), QStringLiteral("/"), &journal);
            connect(&engine, &SyncEngine::aboutToRemoveAllFiles, this,
                [](SyncFileItem::Direction, const std::function<void(bool)> &callback) { callback(false); });
            QSignalSpy finished(&engine, &SyncEngine::finished);
            engine.startSync();
            if (finished.isEmpty())
                finished.wait(120000);
        };
        const auto localContents = [&] {
            QSet<QByteArray> contents;
            QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                if (!it.fileName().startsWith(QLatin1String(".sync_")))
                    contents.insert(readFile(path));
            }
            return contents;
        };
        const auto checkNothingLost = [&](const char *when) {
            for (const auto &request : _server.requestLog())
                QVERIFY2(
                    request.method != "DELETE", qPrintable(QStringLiteral("%1: DELETE %2").arg(when, request.path)));
            const QSet<QByteArray> local = localContents();
            for (auto it = serverFiles.cbegin(); it != serverFiles.cend(); ++it) {
                QVERIFY2(_server.fileContent(User, it.key()) == it.value(),
                    qPrintable(QStringLiteral("%1: the server lost %2").arg(when, it.key())));
                QVERIFY2(
                    local.contains(it.value()), qPrintable(QStringLiteral("%1: %2 is not here").arg(when, it.key())));
            }
        };

        for (int run = 0; run < 3; ++run)
            sync();
        checkNothingLost("after the first runs");

        // A variant the server gets later, of a file synced here, and a file edited here meanwhile.
        QVERIFY(writeFile(folder + QStringLiteral("D/solo.txt"), "solo, edited"));
        QVERIFY(put(QStringLiteral("Notes.md"), "notes"));
        sync();
        QVERIFY(put(QStringLiteral("NOTES.md"), "NOTES"));
        for (int run = 0; run < 3; ++run)
            sync();
        serverFiles.insert(QStringLiteral("D/solo.txt"), "solo, edited");
        checkNothingLost("after the later variant");
    }

    void testEditsOnBothSidesConverge_data()
    {
        QTest::addColumn<bool>("faults");
        QTest::newRow("fault-free") << false;
        QTest::newRow("with faults") << true;
    }

    void testEditsOnBothSidesConverge()
    {
        QFETCH(bool, faults);
        QList<quint32> seeds;
        if (qEnvironmentVariableIsSet("TLN_CONVERGENCE_SEED")) {
            seeds << quint32(qEnvironmentVariableIntValue("TLN_CONVERGENCE_SEED"));
        } else {
            const int count = qEnvironmentVariableIsSet("TLN_CONVERGENCE_SEEDS")
                ? qEnvironmentVariableIntValue("TLN_CONVERGENCE_SEEDS")
                : 20;
            // A sweep in shards gives each shard its own first seed.
            const int first = qEnvironmentVariableIsSet("TLN_CONVERGENCE_FIRST_SEED")
                ? qEnvironmentVariableIntValue("TLN_CONVERGENCE_FIRST_SEED")
                : 1;
            for (int i = first; i < first + count; ++i)
                seeds << quint32(i);
        }
        const FaultMix all = _faultMix;
        if (!faults)
            _faultMix = FaultMix::none();
        QStringList failures;
        for (const quint32 seed : seeds) {
            QString failure;
            generateAndRun(seed + (faults ? 100000 : 0), stepsPerSeed(), &failure);
            if (!failure.isEmpty())
                failures << report(seed + (faults ? 100000 : 0), failure);
        }
        _faultMix = all;
        // The test log cuts long messages: the reports go out whole first.
        for (const QString &failure : std::as_const(failures))
            qWarning().noquote() << "convergence failure:" << failure;
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 seeds failed").arg(failures.size())));
    }
};

TLN_TEST_MAIN(TestConvergence)
#include "tst_convergence.moc"
