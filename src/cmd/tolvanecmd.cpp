// tolvanecmd: syncs one local folder with one folder of an account on the server, once, and
// exits with 0 when the last run succeeded.

#include "account.h"
#include "capabilities.h"
#include "checkserverjob.h"
#include "cmd.h"
#include "cmdarguments.h"
#include "configfile.h"
#include "consolepassword.h"
#include "httpcredentialstext.h"
#include "journalownerlock.h"
#include "logger.h"
#include "lowsync_exclude.h"
#include "netrcparser.h"
#include "networkjobs.h"
#include "simplesslerrorhandler.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "theme.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <QThreadPool>

#include <cstdio>
#include <cstdlib>
#include <memory>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace TLN;

Q_LOGGING_CATEGORY(lcCmd, "corvath.cmd", QtInfoMsg)

namespace {

/// Gives the pages of the items propagation has finished with back to the system every thousand
/// files or so. A run holds the items of all its files when propagation starts, close to its
/// highest mark; they go one by one as their files are done, but the heap keeps their pages, so
/// what the uploads and worker threads take next would otherwise add to that mark rather
/// than reuse them.
void returnFreedItemsNowAndThen()
{
#ifdef __GLIBC__
    constexpr int filesBetweenReturns = 1024;
    static int completedSinceLastReturn = 0;
    if (++completedSinceLastReturn < filesBetweenReturns)
        return;
    completedSinceLastReturn = 0;
    malloc_trim(0);
#endif
}

constexpr char consoleMessagePattern[]
    = "%{time MM-dd hh:mm:ss:zzz} [ %{type} %{category} ]%{if-debug}\t[ %{function} ]%{endif}:\t%{message}";

void writeTo(FILE *stream, const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
}

// What this program prints holds names and messages of the server: none of their characters may
// reach the terminal as a control (a title, a cursor move, a line of its own).
void printLine(const QString &text)
{
    writeTo(stdout, Utility::escapeControlCharacters(text).toLocal8Bit() + '\n');
}

void printError(const QString &text)
{
    writeTo(stderr, Utility::escapeControlCharacters(text).toLocal8Bit() + '\n');
}

/// The console's log lines, each one line whatever its message holds.
void printLogMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString line = qFormatLogMessage(type, context, Utility::escapeControlCharacters(message));
    writeTo(stderr, line.toLocal8Bit() + '\n');
}

void printUsage()
{
    writeTo(stdout, usageText().toLocal8Bit());
}

void printVersion()
{
    writeTo(stdout, Theme::instance()->versionSwitchOutput().toUtf8());
}

void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) { }

/// The three requests before a sync: the server's status, its capabilities and the user.
/// Each returns false after telling the user why the program cannot go on.
class ServerChecks
{
public:
    explicit ServerChecks(AccountPtr account)
        : _account(std::move(account))
    { }

    bool checkStatus()
    {
        auto *job = new CheckServerJob(_account);
        job->setIgnoreCredentialFailure(true);
        bool failed = false;
        QObject::connect(job, &CheckServerJob::instanceFound, &_loop, [&](const QUrl &, const QJsonObject &info) {
            const QString version = CheckServerJob::version(info);
            if (!version.isEmpty())
                _account->setServerVersion(version);
            _loop.quit();
        });
        QObject::connect(job, &CheckServerJob::instanceNotFound, &_loop, [&](QNetworkReply *reply) {
            // Only a failed request ends the program here; an answer that is no status document
            // leaves the verdict to the requests that follow.
            if (reply && reply->error() != QNetworkReply::NoError) {
                failed = true;
                qCWarning(lcCmd) << "The status request failed:" << reply->errorString();
            } else {
                qCWarning(lcCmd) << "No status document at" << _account->url().toString();
            }
            _loop.quit();
        });
        QObject::connect(job, &CheckServerJob::timeout, &_loop, [&](const QUrl &url) {
            qCWarning(lcCmd) << "The status request to" << url.toString() << "did not answer in time";
            _loop.quit();
        });
        job->start();
        _loop.exec();
        if (!failed)
            return true;
        printLine(QStringLiteral("Error connecting to server for status"));
        return false;
    }

    bool fetchCapabilities()
    {
        auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/capabilities"));
        bool ok = false;
        QString problem;
        QObject::connect(job, &JsonApiJob::jsonReceived, &_loop, [&](const QJsonDocument &json, int) {
            if (job->reply()->error() != QNetworkReply::NoError || job->tooManyMembers()) {
                problem = job->errorString();
            } else {
                ok = true;
                const QJsonObject caps = Capabilities::fromOcsReply(json);
                qCDebug(lcCmd) << "Server capabilities" << caps;
                _account->setCapabilities(caps.toVariantMap());
                const QString version = Capabilities::serverVersionOf(caps);
                if (!version.isEmpty())
                    _account->setServerVersion(version);
            }
            _loop.quit();
        });
        job->start();
        _loop.exec();
        if (ok)
            return true;
        qCWarning(lcCmd) << "The capabilities request failed:" << problem;
        printLine(QStringLiteral("Error connecting to server"));
        return false;
    }

    /// The user's id and name. The outcome is not looked at: without an id the account goes on
    /// with the login name, and a refused login ends the sync run with its own error.
    void fetchUser()
    {
        auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/user"));
        QObject::connect(job, &JsonApiJob::jsonReceived, &_loop, [&](const QJsonDocument &json, int) {
            const QNetworkReply *reply = job->reply();
            const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (httpStatus == 401 || reply->error() == QNetworkReply::AuthenticationRequiredError)
                qCWarning(lcCmd) << "The server refused the user name or password";
            const QJsonObject data
                = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
            _account->setDavUser(data.value(QLatin1String("id")).toString());
            _account->setDavDisplayName(data.value(QLatin1String("display-name")).toString());
            _loop.quit();
        });
        job->start();
        _loop.exec();
    }

private:
    AccountPtr _account;
    QEventLoop _loop;
};

/// Replaces the journal's list of folders left out, and has every folder that joins or leaves
/// the list looked at on the server by the next run.
void applySelectiveSyncList(SyncJournalDb &journal, const QStringList &newList)
{
    // Through the journal's own connection: it locks its database exclusively, so a second
    // connection would wait for it for ever.
    bool ok = false;
    const QStringList oldList = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok) {
        qCWarning(lcCmd) << "Cannot read the unsynced folders of the journal; leaving them as they are";
        return;
    }
    const QSet<QString> oldSet(oldList.cbegin(), oldList.cend());
    const QSet<QString> newSet(newList.cbegin(), newList.cend());
    const QSet<QString> changed = (oldSet - newSet) + (newSet - oldSet);
    for (const QString &path : changed)
        journal.schedulePathForRemoteDiscovery(path);
    journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, newList);
}

QStringList readUnsyncedFolders(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        qCCritical(lcCmd) << "Could not open file containing the list of unsynced folders: " << fileName;
        return {};
    }
    return parseUnsyncedFolders(file.readAll());
}

/// The login of the netrc file for `host`. When the file holds any usable entry, its pair for
/// the host (the default entry's when it has none for the host, which may be empty) replaces
/// `user` and `password`; a file that cannot be read or holds no usable entry leaves them as
/// they are.
void readNetrcLogin(const QString &host, QString *user, QString *password)
{
    NetrcParser parser;
    const QString file = QDir::toNativeSeparators(parser.fileLocation());
    if (!parser.parse()) {
        if (!parser.errorString().isEmpty())
            qCWarning(lcCmd).noquote() << "Cannot read the netrc file" << file << ":" << parser.errorString();
        else
            qCWarning(lcCmd).noquote() << "The netrc file" << file << "holds no usable entry";
        return;
    }
    const NetrcParser::LoginPair login = parser.loginFor(host);
    if (login.first.isEmpty() && login.second.isEmpty()) {
        qCWarning(lcCmd).noquote() << QStringLiteral(
            "The netrc file %1 has no entry for %2 (no \"machine %2\" and no \"default\").")
                                          .arg(file, host);
    }
    *user = login.first;
    *password = login.second;
}

/// User name and password from the URL, the options, the netrc file and the console, each
/// overriding the ones before.
void collectCredentials(const QUrl &url, const CmdArguments &options, QString *user, QString *password)
{
    *user = url.userName(QUrl::FullyDecoded);
    *password = url.password(QUrl::FullyDecoded);
    if (!options.userName.isEmpty())
        *user = options.userName;
    if (!options.password.isEmpty())
        *password = options.password;

    if (options.useNetrc)
        readNetrcLogin(url.host(), user, password);

    if (options.interactive) {
        if (user->isEmpty())
            *user = promptLine(QStringLiteral("Please enter username: "));
        if (password->isEmpty())
            *password = promptPassword(*user);
    }
}

/// Nobody is there to confirm, and an empty server (storage not mounted, data lost) or an empty
/// local folder (disk not mounted) look just like this: the files stay, and the user is told how to
/// start afresh if the removal was meant.
void refuseToRemoveAllFiles(SyncFileItem::Direction direction, const QString &localFolder, const QString &journal)
{
    const QString where = QDir::toNativeSeparators(localFolder);
    if (direction == SyncFileItem::Down) {
        printError(QStringLiteral("All files in %1 would be removed: the server lists none of the files synced "
                                  "before. Nothing was done.")
                       .arg(where));
        printError(QStringLiteral("If the server is meant to be empty, remove the local files; to upload them to "
                                  "the server again, remove the journal %1. Then run again.")
                       .arg(QDir::toNativeSeparators(journal)));
    } else {
        printError(QStringLiteral("All files on the server would be removed: %1 holds none of the files synced "
                                  "before. Nothing was done.")
                       .arg(where));
        printError(QStringLiteral("If the files are meant to go, remove them on the server too; to download them "
                                  "again, remove the journal %1. Then run again.")
                       .arg(QDir::toNativeSeparators(journal)));
    }
}

/// This program holds no encryption keys: the folders it had to leave alone, named once a run.
void reportSkippedEncryptedFolders(const QStringList &folders)
{
    if (folders.isEmpty())
        return;
    qCWarning(lcCmd).noquote() << "Skipped" << folders.size()
                               << "end-to-end encrypted folder(s), which tolvanecmd cannot decrypt; their local "
                                  "files were left as they are:"
                               << folders.join(QStringLiteral(", "));
}

QString journalPath(const CmdArguments &options, const QUrl &credentialFreeUrl, const QString &user)
{
    return options.sourceFolder
        + SyncJournalDb::makeDbName(options.sourceFolder, credentialFreeUrl, options.remoteFolder, user);
}

/// `openedAhead`, when given, is the journal of the first run, already opening.
int runSyncs(const AccountPtr &account, const CmdArguments &options, const QUrl &credentialFreeUrl, const QString &user,
    std::unique_ptr<SyncJournalDb> openedAhead)
{
    int result = 1;
    for (int restartCount = 0;;) {
        QStringList selectiveSyncList;
        if (!options.unsyncedFoldersFile.isEmpty())
            selectiveSyncList = readUnsyncedFolders(options.unsyncedFoldersFile);

        Cmd cmd;
        const QString dbPath = journalPath(options, credentialFreeUrl, user);
        const auto journal = openedAhead ? std::move(openedAhead) : std::make_unique<SyncJournalDb>(dbPath);
        SyncJournalDb &db = *journal;
        if (!selectiveSyncList.isEmpty())
            applySelectiveSyncList(db, selectiveSyncList);

        SyncOptions syncOptions;
        syncOptions.fillFromEnvironmentVariables();
        syncOptions.verifyChunkSizes();
        syncOptions.setIsCmd(true);

        SyncEngine engine(account, options.sourceFolder, syncOptions, options.remoteFolder, &db);
        // Nothing here shows per-file status overlays: the tracker's count for every path of a
        // run (about 40 bytes a file while the run lasts) and its signals would serve no one.
        QObject::disconnect(&engine, nullptr, &engine.syncFileStatusTracker(), nullptr);
        engine.setIgnoreHiddenFiles(options.ignoreHiddenFiles);
        engine.setNetworkLimits(options.uploadLimit, options.downloadLimit);
        QObject::connect(&engine, &SyncEngine::finished, qApp, [](bool success) { qApp->exit(success ? 0 : 1); });
        QObject::connect(&engine, &SyncEngine::transmissionProgress, &cmd, &Cmd::transmissionProgressSlot);
        QObject::connect(&engine, &SyncEngine::syncError, &cmd,
            [](const QString &message) { qCWarning(lcCmd) << "Sync error:" << message; });
        QObject::connect(&engine, &SyncEngine::aboutToRemoveAllFiles, &cmd,
            [&options, &dbPath](SyncFileItem::Direction direction, const std::function<void(bool)> &callback) {
                refuseToRemoveAllFiles(direction, options.sourceFolder, dbPath);
                callback(true);
            });
        QObject::connect(&engine, &SyncEngine::itemCompleted, &cmd, [](const SyncFileItemPtr &item) {
            if (item->hasErrorStatus() && item->_status != SyncFileItem::FileIgnored)
                qCWarning(lcCmd).noquote() << "Could not sync" << item->_file << ":" << item->_errorString;
            returnFreedItemsNowAndThen();
        });

        ExcludedFiles &excludes = engine.excludedFiles();
        const QString systemList = ConfigFile::excludeFileFromSystem();
        if (options.excludeFile.isEmpty()) {
            excludes.addExcludeFilePath(systemList);
        } else {
            excludes.addExcludeFilePath(options.excludeFile);
            if (QFileInfo::exists(systemList))
                excludes.addExcludeFilePath(systemList);
        }
        // A list the user named but that is not there would sync what it was meant to keep out.
        const bool userListMissing = !options.excludeFile.isEmpty() && !QFileInfo::exists(options.excludeFile);
        if (userListMissing || !excludes.reloadExcludeFiles()) {
            qCCritical(lcCmd) << "Cannot load system exclude list or list supplied via --exclude";
            return 1;
        }

        QMetaObject::invokeMethod(&engine, &SyncEngine::startSync, Qt::QueuedConnection);
        result = QCoreApplication::exec();
        reportSkippedEncryptedFolders(engine.skippedEncryptedFolders());

        if (engine.isAnotherSyncNeeded() != AnotherSyncNeeded::NoFollowUp) {
            if (restartCount < options.maxSyncRetries) {
                ++restartCount;
                qCDebug(lcCmd) << "Restarting Sync, because another sync is needed" << restartCount;
                continue;
            }
            qCWarning(lcCmd) << "Another sync is needed, but not done because restart count is exceeded"
                             << restartCount;
        }
        return result;
    }
}

/// Ends the process once every run is over, without taking it apart object by object.
///
/// At this point every engine and journal of the runs is destroyed: each journal closed, its
/// write-ahead log synced or folded into the database file and that file synced; every file a run
/// downloaded was synced before the journal recorded it, and all else a run did to the folder
/// (renames, removals, new folders) is in the file system already, which an exit does not touch.
/// What is printed went out unbuffered or flushed. What the orderly end would still do is free
/// memory, unload libraries and join the idle threads of the pool one after the other, milliseconds
/// that every quiet run would wait for. It is skipped only when no task runs on the pool any
/// more and no debug log is written; otherwise the process ends the usual way.
void endAfterTheLastRun(const CmdArguments &options, int result)
{
    if (options.logDebug || QThreadPool::globalInstance()->activeThreadCount() != 0)
        return;
    std::fflush(nullptr);
    std::_Exit(result);
}

} // namespace

int main(int argc, char **argv)
{
#ifdef __GLIBC__
    // Every thread that allocates would otherwise get an arena of its own, each holding freed
    // memory it never hands back; a few shared ones cost this program no measurable speed.
    mallopt(M_ARENA_MAX, 4);
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(Theme::instance()->appName());

    // A configuration beside the program replaces the system's; none is looked for elsewhere.
    const QString openSslConf = QCoreApplication::applicationDirPath() + QStringLiteral("/openssl.cnf");
    if (QFileInfo::exists(openSslConf))
        qputenv("OPENSSL_CONF", openSslConf.toLocal8Bit());

    CmdArguments options;
    QString sourceError;
    switch (parseArguments(app.arguments(), &options, &sourceError)) {
    case CmdParseOutcome::Sync:
        break;
    case CmdParseOutcome::Usage:
        printUsage();
        return 0;
    case CmdParseOutcome::UsageError:
        // Nothing was synced: a script must not take this for success.
        printUsage();
        return 1;
    case CmdParseOutcome::Version:
        printVersion();
        return 0;
    case CmdParseOutcome::SourceMissing:
        printError(sourceError);
        return 1;
    }

    if (options.logDebug) {
        Logger::instance()->setLogFile(QStringLiteral("-"));
        Logger::instance()->setLogDebug(true);
    }
    if (options.silent) {
        qInstallMessageHandler(dropMessages);
        // What is dropped need not be written first: every file of a run logs a few lines, and
        // formatting them costs a good part of a run of many small files.
        if (!options.logDebug)
            QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    } else {
        qSetMessagePattern(QString::fromLatin1(consoleMessagePattern));
        if (!options.logDebug)
            qInstallMessageHandler(printLogMessage);
    }

    AccountPtr account = Account::create();
    if (!account) {
        qCCritical(lcCmd) << "Could not initialize account!";
        return 1;
    }

    if (!options.remoteFolder.startsWith(QLatin1Char('/')))
        options.remoteFolder.prepend(QLatin1Char('/'));

    const QUrl url = serverUrlFromArgument(options.serverUrl);
    if (pathNamesDavEndpoint(url.path(QUrl::FullyDecoded))) {
        qCWarning(lcCmd) << "Dav or webdav in server URL.";
        printError(QStringLiteral(
            "Error! Please specify only the base URL of your host with username and password. Example:"));
        printError(QStringLiteral("https://username:password@cloud.example.com"));
        return 1;
    }
    if (!url.isValid() || url.host().isEmpty()) {
        printError(QStringLiteral("Error! '") + options.serverUrl.section(QLatin1Char('@'), -1)
            + QStringLiteral("' is not a server URL."));
        return 1;
    }
    // Credentials travel in the credentials object only, so that no logged URL carries them.
    QUrl credentialFreeUrl = url;
    credentialFreeUrl.setUserInfo(QString());

    QString user;
    QString password;
    collectCredentials(url, options, &user, &password);

    if (!options.proxy.isEmpty()) {
        QString host;
        int port = 0;
        if (!parseProxy(options.proxy, &host, &port)) {
            qCCritical(lcCmd) << "Could not read httpproxy. The proxy should have the format \"http://hostname:port\".";
            return 1;
        }
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, host, quint16(port)));
    }

    auto *credentials = new HttpCredentialsText(user, password);
    account->setCredentials(credentials);
    credentials->setCertificatesTrusted(options.trustCertificates);
    account->setUrl(credentialFreeUrl);
    account->setSslErrorHandler(new SimpleSslErrorHandler);
    account->setTrustCertificates(options.trustCertificates);

    // The folder is this program's from here to its end, through every run: a desktop program
    // syncing it meanwhile would take this one's changes for the user's.
    const QString dbPath = journalPath(options, credentialFreeUrl, user);
    JournalOwnerLock folderOwner(dbPath);
    if (!folderOwner.tryLock()) {
        printError(QStringLiteral("The folder %1 is being synced by another program: %2. Nothing was synced; run "
                                  "again once that program has let go of the folder.")
                       .arg(QDir::toNativeSeparators(QDir::cleanPath(options.sourceFolder)),
                           folderOwner.holder().description()));
        return 1;
    }
    // A folder that never got as far as a journal keeps no file for it either.
    const auto dropUnusedLock = qScopeGuard([&folderOwner, &dbPath] {
        if (!QFileInfo::exists(dbPath))
            folderOwner.unlockAndRemove();
    });

    // The journal checks its whole file when it opens, a good part of a quiet run of a large tree:
    // done while the server is asked for its state. Its first use waits for it.
    auto journal = std::make_unique<SyncJournalDb>(dbPath);
    journal->openAhead();

    ServerChecks checks(account);
    if (!checks.checkStatus() || !checks.fetchCapabilities())
        return 1;
    checks.fetchUser();

    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    const int result = runSyncs(account, options, credentialFreeUrl, user, std::move(journal));
    endAfterTheLastRun(options, result);
    return result;
}
