/*
 * Adds one account, and a sync folder when a local path was given, as a chain of asynchronous
 * steps. The entry slot makes the local checks, prepares the folder on disk and builds the
 * account. A user request then fills in the DAV user, a PROPFIND tests the credentials, and the
 * success handler registers the account. The sync folder is added only after the password is
 * reported as stored. Success and failure both end in
 * printAccountSetupFromCommandLineStatusAndExit, which reports and deletes the job, so a caller
 * must return right after it.
 */
#include "wizard/accountsetupfromcommandlinejob.h"

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "common/filesystembase.h"
#include "common/utility.h"
#include "common/utility_win.h"
#include "common/vfs.h"
#include "creds/webflowcredentials.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QUuid>

#include <cstdio>

namespace TLN {

Q_LOGGING_CATEGORY(lcAccountSetupCommandLineJob, "corvath.gui.accountsetupcommandlinejob", QtInfoMsg)

AccountSetupFromCommandLineJob::AccountSetupFromCommandLineJob(QString appPassword, QString userId, QUrl serverUrl,
    QString localDirPath, Vfs::Mode vfsMode, QString remoteDirPath, QObject *parent)
    : QObject(parent)
    , _appPassword(std::move(appPassword))
    , _userId(std::move(userId))
    , _serverUrl(std::move(serverUrl))
    , _localDirPath(std::move(localDirPath))
    , _vfsMode(vfsMode)
    , _remoteDirPath(std::move(remoteDirPath))
{
}

namespace {

/// Whether a redirect keeps the credentials with the server the administrator named: the same
/// host, on the same scheme and port or moved up from http to https.
bool isSameServer(const QUrl &named, const QUrl &target)
{
    // Another host is refused outright, a subdomain of the named one included.
    if (named.host().compare(target.host(), Qt::CaseInsensitive) != 0)
        return false;
    // port() is -1 for a URL that names no port, so two URLs without one match here, while -1 and
    // an explicit number do not.
    if (named.scheme() == target.scheme())
        return named.port() == target.port();
    // The port of the named http URL does not matter for the move up: http on 8080 to https on 443
    // passes. A step down from https to http matches neither rule and is refused.
    return named.scheme() == QLatin1String("http") && target.scheme() == QLatin1String("https")
        && (target.port() == -1 || target.port() == 443);
}

} // namespace

QString AccountSetupFromCommandLineJob::accountId() const
{
    // The host alone: the same user on another port of that host counts as the same account.
    return QStringLiteral("%1@%2").arg(_userId, _serverUrl.host(QUrl::FullyDecoded));
}

// A folder that does not exist yet passes the first check, as does an existing empty one; the
// folder manager then has its say on the path. The first problem found is the one returned.
QString AccountSetupFromCommandLineJob::localFolderProblem() const
{
    const QDir folder(_localDirPath);
    // As QDir::isEmpty() counts: hidden and system entries leave the folder empty.
    if (folder.exists() && !folder.isEmpty())
        return tr("Local folder %1 already exists and is non-empty!").arg(QDir::toNativeSeparators(_localDirPath));
    if (FolderMan *folderMan = FolderMan::instance()) {
        // The server URL goes along with the path, so the folder manager can judge the two
        // together; its own text becomes the failure message.
        const auto [validity, text] = folderMan->checkPathValidityForNewFolder(_localDirPath, _serverUrl);
        if (validity != FolderMan::PathValidityResult::Valid)
            return text;
    }
    return {};
}

// Off skips the availability check, so a set-up without virtual files is not refused here.
QString AccountSetupFromCommandLineJob::vfsModeProblem() const
{
    // Refused before anything is made: a folder whose mode does not work here would keep its
    // placeholders unserved, and a silent change of mode is not what was asked for.
    if (_vfsMode != Vfs::Off && !isVfsModeAvailable(_vfsMode)) {
        return tr("The virtual files mode \"%1\" cannot be used on this machine.").arg(Vfs::modeToString(_vfsMode))
            + (_vfsMode == Vfs::WindowsCfApi ? QLatin1Char(' ') + tr("It needs the capability CAP_SYS_ADMIN.") : QString());
    }
    return {};
}

// The checks run before anything is written to disk or sent to the server, so a refusal at this
// stage leaves nothing to take back. With an empty local path the folder and virtual files checks
// are skipped and only the account is set up.
void AccountSetupFromCommandLineJob::handleAccountSetupFromCommandLine()
{
    if (AccountManager::instance()->accountFromUserId(accountId())) {
        printAccountSetupFromCommandLineStatusAndExit(tr("Account %1 already exists!").arg(_userId), true);
        return;
    }
    if (!_localDirPath.isEmpty()) {
        if (const QString problem = localFolderProblem(); !problem.isEmpty()) {
            printAccountSetupFromCommandLineStatusAndExit(problem, true);
            return;
        }
        if (const QString problem = vfsModeProblem(); !problem.isEmpty()) {
            printAccountSetupFromCommandLineStatusAndExit(problem, true);
            return;
        }
        qCInfo(lcAccountSetupCommandLineJob) << "Creating folder" << _localDirPath;
        // This must be read before createPrivateFolder, because afterwards the folder exists
        // either way. undoLocalFolder relies on it to spare a folder that was there before the
        // set-up.
        _madeLocalFolder = !QFileInfo::exists(_localDirPath);
        if (!FileSystem::createPrivateFolder(_localDirPath)) {
            printAccountSetupFromCommandLineStatusAndExit(
                tr("Folder creation failed. Could not create local folder %1").arg(QDir::toNativeSeparators(_localDirPath)), true);
            return;
        }
        FileSystem::setFolderMinimumPermissions(_localDirPath);
        Utility::setupFavLink(_localDirPath);
        // From here on a failure has something to take back. Any failure reported earlier finds
        // this false, and undoLocalFolder then leaves the disk alone.
        _linkedLocalFolder = true;
    }

    auto *credentials = new WebFlowCredentials(_userId, _appPassword);
    // The account is only held by this job for now. It joins the account manager after the
    // PROPFIND has passed, so a failure before that has no registered account to delete.
    _account = AccountManager::createAccount();
    _account->setCredentials(credentials);
    _account->setUrl(_serverUrl);
    fetchUserName();
}

void AccountSetupFromCommandLineJob::fetchUserName()
{
    auto *job = new JsonApiJob(_account, QStringLiteral("/ocs/v1.php/cloud/user"));
    // With this job as the context object, the lambda is not called once the set-up job has been
    // destroyed.
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int statusCode) {
        job->deleteLater();
        // Version 1 of the OCS interface reports success as 100 in its own status field, so this
        // is not an HTTP status and 200 would count as a failure here.
        if (statusCode != 100) {
            printAccountSetupFromCommandLineStatusAndExit(tr("Could not fetch username."), true);
            return;
        }
        // The values sit under "ocs", then "data". A level that is missing or is no object
        // converts to an empty object, and the strings read from it are then empty. The id the
        // server returns, not the one from the command line, becomes the DAV user.
        const QJsonObject data = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
        _account->setDavUser(data.value(QLatin1String("id")).toString());
        _account->setDavDisplayName(data.value(QLatin1String("display-name")).toString());
        checkLastModifiedWithPropfind();
    });
    job->start();
}

// Runs once after the user has been fetched, and again after each redirect the failure handler
// accepts, then against the new account URL.
void AccountSetupFromCommandLineJob::checkLastModifiedWithPropfind()
{
    auto *job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    // Redirects have to reach the failure handler, which compares the target with the named
    // server. If the job followed them itself, that check would be passed over.
    job->setFollowRedirects(false);
    job->setProperties({ QByteArrayLiteral("getlastmodified") });
    connect(job, &PropfindJob::result, this, &AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleSuccess);
    connect(job, &PropfindJob::finishedWithError, this, &AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleFailure);
    job->start();
}

// The order of the cases matters. No network error means that the server answered but the answer
// could not be used; credentials that still hold point to some other server error, whose text is
// taken from the body; what remains is a refused login.
QString AccountSetupFromCommandLineJob::propfindFailureText(PropfindJob *job) const
{
    QNetworkReply *reply = job->reply();
    if (reply->error() == QNetworkReply::NoError)
        return tr("There was an invalid response to an authenticated WebDAV request");
    if (_account->credentials()->stillValid(reply))
        return job->errorStringParsingBody();
    // The message is rich text with a link, so the URL is escaped before it goes into the markup.
    return tr("Access forbidden by server. To verify that you have proper access, "
              "<a href=\"%1\">click here</a> to access the service with your browser.")
        .arg(Utility::escape(_account->url().toString()));
}

void AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleFailure()
{
    // The failed job is known only through sender(), so this slot works as the target of a
    // PropfindJob signal and ends the set-up with an error when called in another way.
    auto *job = qobject_cast<PropfindJob *>(sender());
    if (!job) {
        printAccountSetupFromCommandLineStatusAndExit(
            tr("Cannot check for authed redirects. This slot should be invoked from PropfindJob!"), true);
        return;
    }
    QNetworkReply *reply = job->reply();
    const QUrl redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    QString error;
    if (!redirect.isEmpty()) {
        // User info is stripped so that a name or password inside the redirect URL does not end up
        // in the log.
        qCWarning(lcAccountSetupCommandLineJob) << "Authed request was redirected to" << redirect.toString(QUrl::RemoveUserInfo);
        const QString expectedSuffix = QLatin1Char('/') + _account->davPath();
        // A redirect target may be relative, so it is resolved against the account URL before its
        // host and path are looked at.
        const QUrl target = _account->url().resolved(redirect);
        QString path = target.path(QUrl::FullyDecoded);
        if (path.endsWith(expectedSuffix) && isSameServer(_account->url(), target)) {
            // What precedes the DAV path is the server's new base path. With a davPath() of
            // "dav/files/anna" the suffix has 15 characters, and "/cloud/dav/files/anna" is cut to
            // "/cloud". A redirect to a login page lacks the suffix and ends as an error.
            path.chop(expectedSuffix.size());
            QUrl accountUrl = target;
            accountUrl.setPath(path, QUrl::DecodedMode);
            qCInfo(lcAccountSetupCommandLineJob) << "Setting account url to" << accountUrl.toString(QUrl::RemoveUserInfo);
            _account->setUrl(accountUrl);
            checkLastModifiedWithPropfind();
            return;
        }
        error = tr("The authenticated request to the server was redirected to \"%1\". The URL is bad, the server is misconfigured.")
                    .arg(Utility::escape(redirect.toString(QUrl::RemoveUserInfo)));
    } else if (reply->error() == QNetworkReply::ContentNotFoundError) {
        // A 404 passes the test: the path was not found, but the request was not turned down for
        // its credentials.
        accountSetupFromCommandLinePropfindHandleSuccess();
        return;
    } else {
        error = propfindFailureText(job);
    }
    printAccountSetupFromCommandLineStatusAndExit(
        tr("Account %1 setup from command line failed with error: %2.").arg(_account->displayName(), error), true);
}

// Reached from the PROPFIND's result signal and by a direct call for a 404, so it must not depend
// on sender().
void AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleSuccess()
{
    AccountManager *manager = AccountManager::instance();
    // From here the account is registered, so each later failure has to delete it again before
    // reporting.
    AccountState *accountState = manager->addAccount(_account);
    // The program ends right after the report: the app password must be in the keychain first,
    // or the account would be signed out at the next start.
    auto *credentials = qobject_cast<WebFlowCredentials *>(_account->credentials());
    // Connected before save(), so that the signal cannot come before anyone listens. The single
    // shot matters as well: a later store of the password would otherwise run the folder set-up a
    // second time.
    connect(credentials, &WebFlowCredentials::passwordPersisted, this, [this, accountState](bool stored) {
        if (!stored) {
            AccountManager::instance()->deleteAccount(accountState);
            printAccountSetupFromCommandLineStatusAndExit(
                tr("Account %1 setup from command line failed: the app password could not be stored in the keychain.")
                    .arg(_account->displayName()),
                true);
            return;
        }
        finishAccountSetup(accountState);
    }, Qt::SingleShotConnection);
    manager->save();
}

void AccountSetupFromCommandLineJob::finishAccountSetup(AccountState *accountState)
{
    if (_localDirPath.isEmpty()) {
        qCInfo(lcAccountSetupCommandLineJob) << "Set up a new account without a folder.";
        printAccountSetupFromCommandLineStatusAndExit(
            tr("Account %1 setup from command line success.").arg(_account->displayName()), false);
        return;
    }
    setupLocalSyncFolder(accountState);
}

void AccountSetupFromCommandLineJob::setupLocalSyncFolder(AccountState *accountState)
{
    FolderMan *folderMan = FolderMan::instance();
    FolderDefinition definition;
    // The alias is the number of folders that exist before this one: "0" for the first, "2" when
    // there are already two.
    definition.alias = QString::number(folderMan->map().size());
    definition.localPath = _localDirPath;
    // Without a remote path the root of the account is synced.
    definition.targetPath = FolderDefinition::prepareTargetPath(_remoteDirPath.isEmpty() ? QStringLiteral("/") : _remoteDirPath);
    definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
    definition.virtualFilesMode = _vfsMode;
    if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
        definition.navigationPaneClsid = QUuid::createUuid();

    // Sync is off while the folder is added and configured. If the program is about to end it
    // stays off, so no sync run begins just before the exit.
    folderMan->setSyncEnabled(false);
    Folder *folder = folderMan->addFolder(accountState, definition);
    // The running program goes on syncing its other folders, and now this one.
    if (!_endsProgram)
        folderMan->setSyncEnabled(true);
    // Checked only after sync may have been turned on again, so that a failed addFolder does not
    // leave a running program with its other folders stopped.
    if (!folder) {
        AccountManager::instance()->deleteAccount(accountState);
        printAccountSetupFromCommandLineStatusAndExit(
            tr("Account %1 setup from command line failed, due to folder creation failure.").arg(_account->displayName()), true);
        return;
    }
    if (definition.virtualFilesMode != Vfs::Off)
        folder->setRootPinState(PinState::OnlineOnly);
    // Every remote folder is wanted, whatever its size.
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { QStringLiteral("/") });
    qCInfo(lcAccountSetupCommandLineJob) << QStringLiteral("Folder %1 setup from command line success.").arg(_localDirPath);
    // The account's connection was made while its password went to the keychain, before the
    // folder existed: what it scheduled then did not include this folder, and a server with push
    // notifications is not polled. An account still connecting schedules it once it is connected.
    if (!_endsProgram)
        folderMan->scheduleFolder(folder);
    printAccountSetupFromCommandLineStatusAndExit(
        tr("Account %1 setup from command line success.").arg(_account->displayName()), false);
}

void AccountSetupFromCommandLineJob::undoLocalFolder()
{
    // A set-up tried again once its password or server is put right must find the folder as it
    // was: the folder icon left in it would make it "non-empty".
    if (!_linkedLocalFolder)
        return;
    // Cleared first, so a second call does nothing.
    _linkedLocalFolder = false;
    // The icon has to go before the rmdir, which fails on a folder that still holds anything.
    Utility::removeFavLink(_localDirPath);
    if (_madeLocalFolder)
        QDir().rmdir(_localDirPath); // only when empty: nothing of anyone's is removed
}

void AccountSetupFromCommandLineJob::printAccountSetupFromCommandLineStatusAndExit(const QString &status, bool isFailure)
{
    if (isFailure)
        qCWarning(lcAccountSetupCommandLineJob) << status;
    else
        qCInfo(lcAccountSetupCommandLineJob) << status;
    // The folder is restored before setupFinished is emitted, so a listener that starts another
    // attempt at once finds it as it was.
    if (isFailure)
        undoLocalFolder();
    // Whoever ran the set-up reads its terminal, not the log: a failure says why there.
    if (isFailure && _endsProgram) {
        std::fprintf(stderr, "%s\n", qPrintable(status));
        std::fflush(stderr);
    }
    Q_EMIT setupFinished(status, isFailure);
    // The end is put off to the event loop: the caller can still return through this object, and
    // an exit requested before the loop runs would have no effect. deleteLater() only queues the
    // deletion, so the members read below it are still valid.
    QTimer::singleShot(0, this, [this, isFailure] {
        deleteLater();
        if (!_endsProgram)
            return;
        // Scripts can tell the outcome by the exit code: 1 for a failure, 0 from quit().
        if (isFailure)
            QCoreApplication::exit(1);
        else
            QCoreApplication::quit();
    });
}

} // namespace TLN
