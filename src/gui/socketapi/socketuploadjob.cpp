#include "socketapi/socketuploadjob.h"

#include "accountmanager.h"
#include "accountstate.h"
#include "common/journalownerlock.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "networkjobs.h"
#include "platform/localsocket.h"
#include "syncengine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

namespace TLN {

Q_LOGGING_CATEGORY(lcSocketUpload, "corvath.gui.socketapi.upload", QtInfoMsg)

namespace {
/// How often an upload that waits for a folder's run looks again.
constexpr int busyRetryMs = 200;
}

SocketUploadJob::SocketUploadJob(const QSharedPointer<SocketApiJobV2> &job)
    : _apiJob(job)
{
    connect(job.data(), &SocketApiJobV2::finished, this, &QObject::deleteLater);

    const QJsonObject arguments = job->arguments();
    _localPath = arguments.value(QStringLiteral("localPath")).toString();
    _remotePath = arguments.value(QStringLiteral("remotePath")).toString();
    if (!_remotePath.startsWith(QLatin1Char('/')))
        _remotePath.prepend(QLatin1Char('/'));
    _pattern = arguments.value(QStringLiteral("pattern")).toString();
    _accountName = arguments.value(QStringLiteral("account")).toObject().value(QStringLiteral("name")).toString();
    const AccountStatePtr accountState = AccountManager::instance()->account(_accountName);

    if (const QString problem = setUp(accountState); !problem.isEmpty()) {
        fail(problem);
        return;
    }

    _db = new SyncJournalDb(_tmp.fileName(), this);
    SyncOptions options;
    options.fillFromEnvironmentVariables();
    options.verifyChunkSizes();
    _engine = new SyncEngine(accountState->account(), Utility::trailingSlashPath(_localPath), options, _remotePath, _db);
    _engine->setParent(_db);

    connect(_engine, &SyncEngine::itemCompleted, this, [this](const SyncFileItemPtr &item) {
        // Only what reached the server counts as synced.
        if (item->_status == SyncFileItem::Success)
            _syncedFiles.append(item->_file);
    });
    connect(_engine, &SyncEngine::finished, this, [this](bool success) {
        if (success) {
            _answered = true;
            _apiJob->success({ { QStringLiteral("localPath"), _localPath }, { QStringLiteral("syncedFiles"), QJsonArray::fromStringList(_syncedFiles) } });
        } else {
            // An unsuccessful run that named no error still needs its answer.
            fail(tr("Upload failed"));
        }
    });
    connect(_engine, &SyncEngine::syncError, this, [this](const QString &message) { fail(message); });
}

SocketUploadJob::~SocketUploadJob()
{
    // The journal closes before its file goes, and takes its companion files with it.
    delete _db;
    const QString name = _tmp.fileName();
    _tmp.remove();
    for (const char *suffix : { "-wal", "-shm", "-journal" })
        QFile::remove(name + QLatin1String(suffix));
    JournalOwnerLock::removeUnheld(name);
}

QString SocketUploadJob::setUp(const AccountStatePtr &accountState)
{
    if (QDir::isRelativePath(_localPath))
        return QStringLiteral("Local path must be a an absolute path");
    if (!accountState || !accountState->account())
        return tr("Unknown account %1").arg(_accountName);
    if (!QFileInfo(_localPath).isDir())
        return tr("Local path %1 is not a folder").arg(_localPath);
    // The folder to create is named by the client: it must not climb out of where it says.
    const QStringList segments = _remotePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty() || segments.contains(QStringLiteral(".")) || segments.contains(QStringLiteral(".."))
        || _remotePath.contains(QLatin1Char('\\')))
        return tr("Invalid remote path %1").arg(_remotePath);
    // The journal is private to this user, as the files it names.
    const QString runtime = Platform::runtimeFolder();
    if (runtime.isEmpty())
        return QStringLiteral("Failed to create temporary database");
    _tmp.setFileTemplate(runtime + QStringLiteral("/socketupload-XXXXXX.db"));
    if (!_tmp.open())
        return QStringLiteral("Failed to create temporary database");
    return {};
}

void SocketUploadJob::fail(const QString &message)
{
    if (_answered)
        return;
    _answered = true;
    qCWarning(lcSocketUpload) << "Upload from" << _localPath << "failed:" << message;
    _apiJob->failure(message);
}

void SocketUploadJob::start()
{
    if (!_engine)
        return;
    SyncOptions options = _engine->syncOptions();
    // The pattern is matched against the end of each path: "\.pdf" takes every PDF. The usual
    // file expression puts a separator right before the pattern, so that "\.pdf" would take only
    // files named ".pdf"; the empty choice in front lets the pattern start anywhere, and a
    // pattern that begins with "*" still repeats that group and stays valid.
    options.setPathPattern(QStringLiteral("(^|/|\\\\|)") + _pattern + QLatin1Char('$'));
    if (!options.fileRegex().isValid())
        return fail(options.fileRegex().errorString());
    _engine->setSyncOptions(options);

    auto *mkcol = new MkColJob(_engine->account(), _remotePath);
    connect(mkcol, &MkColJob::finishedWithoutError, _engine, [this] { startSyncWhenFree(); });
    connect(mkcol, &MkColJob::finishedWithError, this, [this](QNetworkReply *reply) {
        if (reply->error() == QNetworkReply::ContentOperationNotPermittedError)
            fail(tr("Destination %1 already exists").arg(_remotePath));
        else
            fail(reply->errorString());
    });
    mkcol->start();
}

void SocketUploadJob::startSyncWhenFree()
{
    if (SyncEngine::isAnySyncRunning()) {
        qCInfo(lcSocketUpload) << "Upload from" << _localPath << "waits for the sync run in progress";
        QTimer::singleShot(busyRetryMs, _engine, [this] { startSyncWhenFree(); });
        return;
    }
    _engine->startSync();
}

} // namespace TLN
