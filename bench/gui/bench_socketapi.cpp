// Status queries over the socket API on a folder of 100,000 synced files (from the tree
// generator, their journal rows written directly): one query at a time, pipelined, and VERSION
// round trips as the socket's own limit; then the program's memory. Prints figures; asserts
// nothing about time.
//
//   bench_socketapi [--files N] [--queries N]

#include "benchmemory.h"

#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "creds/webflowcredentials.h"
#include "folder.h"
#include "folderman.h"
#include "socketapi/socketapi.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using namespace TLN;
using TLN::Bench::currentRssKiB;
using TLN::Bench::peakRssKiB;

namespace {

/// Runs `queries` requests from a client thread while the main thread serves them; returns the
/// requests per second.
double measure(const QList<QByteArray> &lines, bool pipelined)
{
    // The client thread writes this through the lambda's reference capture; it is read only after
    // the finished signal has ended the loop below. It stays 0 when the client cannot connect
    // within 5 seconds.
    double perSecond = 0;
    QThread *client = QThread::create([&] {
        QLocalSocket socket;
        socket.connectToServer(SocketApi::serverName());
        if (!socket.waitForConnected(5000))
            return;
        // What the server sends unasked on connecting is read away until 300 ms pass in silence;
        // otherwise those lines would count as answers. The timer starts afterwards, so this wait
        // is not part of the figure.
        while (socket.waitForReadyRead(300)) // the registrations
            socket.readAll();
        QElapsedTimer timer;
        timer.start();
        qsizetype answered = 0;
        // Takes a total to reach, not a number of further lines. Buffered lines are used up before
        // waiting, because waitForReadyRead reports new data only and would stall on lines that
        // have already arrived. After 30 seconds of silence it gives up and leaves the count
        // short.
        const auto readAnswers = [&](qsizetype until) {
            while (answered < until) {
                while (socket.canReadLine() && answered < until) {
                    socket.readLine();
                    ++answered;
                }
                if (answered < until && !socket.waitForReadyRead(30000))
                    return;
            }
        };
        // Pipelined, all requests go out as one write and the answers are counted afterwards, so
        // the round trip is not paid per request.
        if (pipelined) {
            QByteArray batch;
            for (const QByteArray &line : lines)
                batch += line;
            socket.write(batch);
            readAnswers(lines.size());
        } else {
            for (const QByteArray &line : lines) {
                socket.write(line);
                // This thread runs no event loop, so the blocking wait is what pushes the request
                // out.
                socket.waitForBytesWritten(30000);
                readAnswers(answered + 1);
            }
        }
        // Counts the answers that came, not the requests sent: 20,000 answers in 2,500 ms give
        // 8,000 per second. The lower bound of 1 ms avoids a division by zero.
        perSecond = answered * 1000.0 / std::max<qint64>(1, timer.elapsed());
    });
    // The server side runs in this thread and needs a running event loop to answer. The connection
    // is made before the start, and quit is queued to this thread, so even a client that ends at
    // once stops the loop.
    QEventLoop loop;
    QObject::connect(client, &QThread::finished, &loop, &QEventLoop::quit);
    client->start();
    loop.exec();
    delete client;
    return perSecond;
}

} // namespace

int main(int argc, char **argv)
{
    // Declared first and so destroyed last: the folder, its journal and the configuration below
    // live inside this directory.
    QTemporaryDir work;
    // Set before the QApplication exists, so that whatever looks up the home, configuration or
    // runtime folder lands in the temporary directory instead of the user's own. Access is for the
    // owner alone, as XDG_RUNTIME_DIR requires.
    for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR" }) {
        const QString path = work.path() + QLatin1Char('/') + QString::fromLatin1(name);
        QDir().mkpath(path);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(name, QFile::encodeName(path));
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "corvath.*.info=false\ncorvath.*.debug=false");
    // Line buffering shows each figure as soon as it is printed, even when the output goes to a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    int files = 100000;
    int queries = 20000;
    const QStringList args = app.arguments();
    // Arguments are read in pairs; an option at the end without a value is ignored. Text that is
    // no number becomes 0, and 0 queries give an empty sample and rates of 0.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--files"))
            files = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--queries"))
            queries = args.at(i + 1).toInt();
    }
    ConfigFile::setConfDir(work.path() + QStringLiteral("/config"));
    // The baseline for the memory line at the end, taken before the account, the folder and its
    // journal exist.
    const long rssBefore = currentRssKiB();

    const QString root = work.path() + QStringLiteral("/tree");
    if (QProcess::execute(QStringLiteral("python3"), { QStringLiteral(TLN_TREEGEN), QStringLiteral("--files"), QString::number(files),
                                                         QStringLiteral("--size"), QStringLiteral("1"), root })
        != 0) {
        std::fprintf(stderr, "tree generator failed\n");
        return 1;
    }

    AccountPtr account = AccountManager::createAccount();
    account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9")));
    account->setProperty("id", QStringLiteral("0"));
    account->setCredentials(new WebFlowCredentials(QStringLiteral("bench"), QStringLiteral("bench")));
    AccountState *state = AccountManager::instance()->addAccount(account);
    FolderMan folderMan;
    // Keeps syncing off, so that the journal rows written by hand below stay as they are during
    // the measurements.
    folderMan.setSyncEnabled(false);
    FolderDefinition definition;
    definition.alias = QStringLiteral("bench");
    definition.localPath = FolderDefinition::prepareLocalPath(root);
    definition.targetPath = QStringLiteral("/");
    Folder *folder = folderMan.addFolder(state, definition);
    if (!folder) {
        std::fprintf(stderr, "no folder\n");
        return 1;
    }

    // The journal as a finished sync leaves it.
    QList<QByteArray> fileLines;
    SyncJournalDb *journal = folder->journalDb();
    journal->commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
    QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    qint64 id = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().startsWith(QLatin1Char('.')))
            continue;
        SyncJournalFileRecord record;
        // Journal paths are relative to the folder: with a root of "/x/tree", the entry
        // "/x/tree/a/b.txt" is stored as "a/b.txt". The extra 1 drops the slash.
        record._path = path.mid(root.size() + 1).toUtf8();
        record._type = it.fileInfo().isDir() ? LowSyncEnums::ItemTypeDirectory : LowSyncEnums::ItemTypeFile;
        record._fileId = QByteArray::number(++id) + "ocbench";
        record._etag = "etag";
        // Time and size come from the file on disk, so that the row agrees with what is there.
        record._modtime = it.fileInfo().lastModified().toSecsSinceEpoch();
        record._fileSize = it.fileInfo().size();
        record._remotePerm = RemotePermissions::fromDbValue("WDNVCKR");
        journal->setFileRecord(record);
        // Directories get a row but no query. The request carries the absolute path, unlike the
        // row, and the newline ends it.
        if (!it.fileInfo().isDir())
            fileLines.append("RETRIEVE_FILE_STATUS:" + path.toUtf8() + '\n');
        // Commits in batches of 10,000 rows, which avoids both a commit per row and one huge
        // transaction. The commit after the loop stores the last, partial batch.
        if (id % 10000 == 0)
            journal->commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
    }
    journal->commit(QStringLiteral("bench"), false);
    std::printf("journal filled\n");

    QList<QByteArray> sample;
    // Strides through the list so that successive queries hit distant files: with 100,000 files
    // the indexes run 0, 7919, 15838 and so on, and the 14th is 102,947 % 100,000 = 2,947. As 7919
    // is prime, no file repeats before all were asked, unless the count is a multiple of it. The
    // product is formed in qsizetype, since an int would overflow from i = 271,182 on. The
    // emptiness test keeps the modulo from dividing by zero.
    for (int i = 0; i < queries && !fileLines.isEmpty(); ++i)
        sample.append(fileLines.at(qsizetype(i) * 7919 % fileLines.size()));
    // As many VERSION requests as status queries, so that the rates compare directly.
    const QList<QByteArray> versions(sample.size(), QByteArray("VERSION\n"));

    std::printf("socket API status queries on %lld files (%lld queries each)\n", qlonglong(fileLines.size()), qlonglong(sample.size()));
    // Each call opens its own connection. The gap between a VERSION rate and the matching status
    // rate is the cost of the look-up: 10,000 against 5,000 per second would mean 0.1 ms more per
    // status query.
    std::printf("  VERSION one at a time:  %10.0f /s\n", measure(versions, false));
    std::printf("  status one at a time:   %10.0f /s\n", measure(sample, false));
    std::printf("  VERSION pipelined:      %10.0f /s\n", measure(versions, true));
    std::printf("  status pipelined:       %10.0f /s\n", measure(sample, true));
    std::printf("  memory: %ld KiB resident (%ld KiB before the folder), peak %ld KiB\n", currentRssKiB(), rssBefore, peakRssKiB());
    return 0;
}
