// The services an account runs around its identity and network access: credentials and the
// user id, the app password, file locks, user status, push notifications and client-status
// reporting.

#include "account.h"

#include "clientstatusreporting.h"
#include "creds/abstractcredentials.h"
#include "deletejob.h"
#include "lockfilejobs.h"
#include "networkjobs.h"
#include "ocsuserstatusconnector.h"
#include "pushnotifications.h"
#include "syncjournaldb.h"
#include "theme.h"
#include "utility.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

#include <qt6keychain/keychain.h>

Q_DECLARE_LOGGING_CATEGORY(lcAccount)

namespace TLN {

namespace {
const QString appPasswordSuffix = QStringLiteral("_app-password");
// Counts all tries, the first included: three writes with two pauses of 10 seconds between them.
constexpr int AppPasswordWriteAttempts = 3;
constexpr int AppPasswordWriteRetryMsec = 10000;

template<typename KeychainJob> KeychainJob *newAppPasswordJob(const QString &key)
{
    // Never the plain-text fallback: the app password opens the whole account. Without a parent:
    // a keychain job must not be deleted while it runs (the keychain would report to a deleted
    // job), so it deletes itself when done, and the account only listens while it lives.
    auto job = new KeychainJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}
} // namespace

// Credentials and the user id

void Account::slotCredentialsFetched()
{
    // With a known user id credentialsFetched goes out at once. Otherwise it waits for the
    // server's answer and is emitted even if that brought no id, so listeners must not take the
    // signal as proof that _davUser is set.
    if (!_davUser.isEmpty()) {
        qCDebug(lcAccount) << "User id already fetched.";
        Q_EMIT credentialsFetched(_credentials.get());
        return;
    }

    qCDebug(lcAccount) << "User id not set. Fetch it.";
    // Not parented to the account: the job holds a reference on it and deletes itself.
    auto job = new JsonApiJob(sharedFromThis(), QStringLiteral("/ocs/v1.php/cloud/user"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int statusCode) {
        job->deleteLater();
        // 100 is the success code of the OCS v1 API, carried in the JSON body; it is not an HTTP
        // status.
        if (statusCode == 100) {
            const QString newDavUser = json.object()
                                           .value(QLatin1String("ocs"))
                                           .toObject()
                                           .value(QLatin1String("data"))
                                           .toObject()
                                           .value(QLatin1String("id"))
                                           .toString();
            // A missing "id" yields an empty string, which equals a _davUser that is still empty,
            // so nothing is saved or announced for it.
            if (newDavUser != _davUser) {
                _davUser = newDavUser;
                Q_EMIT wantsAccountSaved(sharedFromThis());
                Q_EMIT prettyNameChanged();
            }
        } else {
            qCWarning(lcAccount) << "Could not fetch user id. Login will probably not work.";
        }
        Q_EMIT credentialsFetched(_credentials.get());
    });
    job->start();
}

void Account::handleInvalidCredentials()
{
    // Without a user to build a key from, appPasswordRetrieved is emitted inside this call, before
    // invalidCredentials; otherwise the keychain answers later.
    retrieveAppPassword();
    Q_EMIT invalidCredentials();
}

void Account::resetShouldSkipE2eeMetadataChecksumValidation()
{
    // Cleared before the save is requested, so that a listener saving at once writes the new
    // value.
    _shouldSkipE2eeMetadataChecksumValidation = false;
    Q_EMIT wantsAccountSaved(sharedFromThis());
}

// App password

// One key for writing, reading and deleting: the DAV user (which falls back to the login name).
// Keys built from two different user names would strand the stored password.
static QString appPasswordKey(const Account &account)
{
    // An empty result tells the callers that no user is known yet, and they skip the keychain. For
    // user "anna" the name handed to keychainKey is "anna_app-password".
    const QString user = account.davUser();
    if (user.isEmpty())
        return {};
    return AbstractCredentials::keychainKey(account.url().toString(), user + appPasswordSuffix, account.id());
}

void Account::writeAppPasswordOnce(const QString &appPassword)
{
    // The second flag covers both a running job and the pause before a retry, so only one chain of
    // attempts exists at a time. After a success further calls do nothing, even with another
    // password, until deleteAppPassword has run its job.
    if (_wroteAppPassword || _appPasswordWriteInFlight)
        return;
    // The id is part of the key, so nothing is stored before the account has one. No flag is
    // touched here, and a later call can still write.
    if (_id.isEmpty() || appPassword.isEmpty())
        return;
    writeAppPassword(appPassword, 1);
}

// Makes one attempt and, on failure, schedules itself with the next number. If the keychain stays
// locked, attempts 1 and 2 each lead to another try 10 seconds later and attempt 3 ends the chain.
void Account::writeAppPassword(const QString &appPassword, int attempt)
{
    // Built anew for each attempt, so a retry follows a user id that changed in the meantime.
    const QString key = appPasswordKey(*this);
    if (key.isEmpty())
        return;

    auto job = newAppPasswordJob<QKeychain::WritePasswordJob>(key);
    // Stored as UTF-8 bytes; retrieveAppPassword decodes them the same way, so both sides must
    // change together.
    job->setBinaryData(appPassword.toUtf8());
    _appPasswordWriteInFlight = true;
    connect(job, &QKeychain::Job::finished, this, [this, appPassword, attempt](QKeychain::Job *incoming) {
        _appPasswordWriteInFlight = false;
        if (incoming->error() == QKeychain::NoError) {
            qCInfo(lcAccount) << "appPassword stored in keychain";
            _wroteAppPassword = true;
            return;
        }
        // Not counted as written: a locked or busy keychain gets a few more chances, and a
        // later call starts over.
        qCWarning(lcAccount) << "Unable to store appPassword in keychain" << incoming->errorString() << "attempt"
                             << attempt;
        // Both flags are false at this point, which is what allows writeAppPasswordOnce to begin
        // again at attempt 1.
        if (attempt >= AppPasswordWriteAttempts)
            return;
        // Set again for the pause; otherwise writeAppPasswordOnce could start a second chain
        // beside this one.
        _appPasswordWriteInFlight = true;
        QTimer::singleShot(AppPasswordWriteRetryMsec, this, [this, appPassword, attempt] {
            // Cleared before the call, because writeAppPassword can return early on an empty key
            // and would leave the flag set for good.
            _appPasswordWriteInFlight = false;
            if (!_wroteAppPassword)
                writeAppPassword(appPassword, attempt + 1);
        });
    });
    job->start();
}

// Answers through appPasswordRetrieved. No key, a keychain error and an empty entry all give an
// empty string, so a listener cannot tell them apart.
void Account::retrieveAppPassword()
{
    const QString key = appPasswordKey(*this);
    if (key.isEmpty()) {
        Q_EMIT appPasswordRetrieved(QString());
        return;
    }
    auto job = newAppPasswordJob<QKeychain::ReadPasswordJob>(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        // The cast holds because this lambda is connected to the ReadPasswordJob created above and
        // to nothing else.
        const auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
        QString password;
        if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty())
            password = QString::fromUtf8(readJob->binaryData());
        Q_EMIT appPasswordRetrieved(password);
    });
    job->start();
}

void Account::deleteAppPassword()
{
    const QString key = appPasswordKey(*this);
    // With no key no job runs, and _wroteAppPassword keeps its value.
    if (key.isEmpty()) {
        qCDebug(lcAccount) << "appPassword is empty";
        return;
    }
    auto job = newAppPasswordJob<QKeychain::DeletePasswordJob>(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() == QKeychain::NoError)
            qCInfo(lcAccount) << "appPassword deleted from keychain";
        else if (incoming->error() == QKeychain::EntryNotFound)
            qCInfo(lcAccount) << "no appPassword entry found";
        else
            qCWarning(lcAccount) << "Unable to delete appPassword from keychain" << incoming->errorString();
        // Reset whatever the outcome, so that the next writeAppPasswordOnce stores a password
        // again instead of returning early.
        _wroteAppPassword = false;
    });
    job->start();
}

// Asks the server to remove the app password, whereas deleteAppPassword only removes the local
// keychain entry. The outcome is logged and not signalled to callers.
void Account::deleteAppToken()
{
    const QUrl url = Utility::concatUrlPath(_url, QStringLiteral("/ocs/v2.php/core/apppassword"));
    // OCS endpoints refuse requests that lack this header.
    const QMap<QByteArray, QByteArray> headers { { QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true") } };
    auto job = new DeleteJob(sharedFromThis(), url, headers, nullptr);
    connect(job, &DeleteJob::finishedSignal, this, [this]() {
        // sender() gives the job only because the lambda runs as a slot of this account, called by
        // the job's signal.
        const auto deleteJob = qobject_cast<DeleteJob *>(sender());
        if (!deleteJob) {
            qCWarning(lcAccount) << "The sender is not a DeleteJob instance.";
            return;
        }
        const int httpCode = httpStatusOf(deleteJob->reply());
        if (httpCode != 200) {
            qCWarning(lcAccount) << "AppToken remove failed for user: " << displayName() << " with code: " << httpCode;
        } else {
            qCInfo(lcAccount) << "AppToken for user: " << displayName() << " has been removed.";
        }
    });
    job->start();
}

// File locks

void Account::setLockFileState(const QString &serverRelativePath, const QString &folderRemotePath,
    const QString &folderLocalPath, const QString &fileEtag, SyncJournalDb *const journal,
    SyncFileItem::LockStatus lockStatus, SyncFileItem::LockOwnerType lockOwnerType)
{
    // Creates the list if the path has none. It holds the states being requested for that path: a
    // second lock request for "/a.txt" is dropped without a signal while the first runs, but an
    // unlock request is let through.
    auto &inProgress = _lockStatusChangeInprogress[serverRelativePath];
    if (inProgress.contains(lockStatus)) {
        qCWarning(lcAccount) << "Already running a job with lockStatus:" << lockStatus
                             << " for: " << serverRelativePath;
        return;
    }
    // Recorded before the job starts, so that both finish handlers find the entry they have to
    // remove.
    inProgress.push_back(lockStatus);

    auto job = new LockFileJob(sharedFromThis(), journal, serverRelativePath, folderRemotePath, folderLocalPath,
        fileEtag, lockStatus, lockOwnerType);
    connect(job, &LockFileJob::finishedWithoutError, this, [this, serverRelativePath, lockStatus]() {
        // Removed before the signal, so that a listener may request the same state again straight
        // away.
        removeLockStatusChangeInprogress(serverRelativePath, lockStatus);
        Q_EMIT lockFileSuccess();
    });
    connect(job, &LockFileJob::finishedWithError, this,
        [this, serverRelativePath, lockStatus](
            int httpErrorCode, const QString &errorString, const QString &lockOwnerName) {
            removeLockStatusChangeInprogress(serverRelativePath, lockStatus);
            // Drops the leading slash for display: "/Docs/a.txt" becomes "Docs/a.txt". The path
            // must therefore start with one.
            const QString file = serverRelativePath.mid(1);
            QString message;
            // Tested first, since someone else's lock can make either operation fail, and only
            // this message names the owner.
            if (httpErrorCode == LockFileJob::LOCKED_HTTP_ERROR_CODE)
                message = tr("File %1 is already locked by %2.").arg(file, lockOwnerName);
            else if (lockStatus == SyncFileItem::LockStatus::LockedItem)
                message = tr("Lock operation on %1 failed with error %2").arg(file, errorString);
            else
                message = tr("Unlock operation on %1 failed with error %2").arg(file, errorString);
            Q_EMIT lockFileError(message);
        });
    job->start();
}

void Account::removeLockStatusChangeInprogress(const QString &serverRelativePath, SyncFileItem::LockStatus lockStatus)
{
    // Looked up with find, as operator[] would insert an empty list for an unknown path.
    const auto it = _lockStatusChangeInprogress.find(serverRelativePath);
    if (it == _lockStatusChangeInprogress.end())
        return;
    it->removeAll(lockStatus);
    // Paths with nothing in progress are dropped, so the container does not grow with every file
    // ever locked.
    if (it->isEmpty())
        _lockStatusChangeInprogress.erase(it);
}

bool Account::isLockStatusChangeInprogress(const QString &serverRelativePath, SyncFileItem::LockStatus lockStatus) const
{
    // value() returns an empty list for an unknown path and inserts nothing.
    return _lockStatusChangeInprogress.value(serverRelativePath).contains(lockStatus);
}

SyncFileItem::LockStatus Account::fileLockStatus(SyncJournalDb *const journal, const QString &path) const
{
    SyncJournalFileRecord record;
    // A failed journal read is reported as unlocked, just like a record without a lock.
    if (journal->getFileRecord(path, &record) && record._lockInfo._locked)
        return SyncFileItem::LockStatus::LockedItem;
    return SyncFileItem::LockStatus::UnlockedItem;
}

// Decides from the journal alone, without asking the server. It looks at who owns the lock and not
// at _locked, so use fileLockStatus to learn whether the file is locked at all.
bool Account::fileCanBeUnlocked(SyncJournalDb *const journal, const QString &path) const
{
    SyncJournalFileRecord record;
    if (!journal->getFileRecord(path, &record) || !record.isValid())
        return false;

    switch (static_cast<SyncFileItem::LockOwnerType>(record._lockInfo._lockOwnerType)) {
    case SyncFileItem::LockOwnerType::AppLock:
        qCDebug(lcAccount) << path << "cannot be unlocked: app lock";
        return false;
    case SyncFileItem::LockOwnerType::UserLock:
        // A user lock can be lifted only by the user who set it, compared by DAV user id.
        if (record._lockInfo._lockOwnerId != davUser()) {
            qCDebug(lcAccount) << path << "cannot be unlocked: user lock from" << record._lockInfo._lockOwnerId;
            return false;
        }
        return true;
    case SyncFileItem::LockOwnerType::TokenLock:
        // For a token lock the stored token decides, and the owner's id is not compared.
        if (record._lockInfo._lockToken.isEmpty()) {
            qCDebug(lcAccount) << path << "cannot be unlocked: token lock without known token";
            return false;
        }
        return true;
    }
    // Reached when the stored number matches none of the enum values above.
    return true;
}

// User status

void Account::setupUserStatusConnector()
{
    _userStatusConnector = QSharedPointer<OcsUserStatusConnector>::create(sharedFromThis());
    // The fetched status is not passed on: userStatusChanged only says that there is something new
    // to read.
    connect(_userStatusConnector.data(), &UserStatusConnector::userStatusFetched, this,
        [this](const UserStatus &) { Q_EMIT userStatusChanged(); });
    connect(_userStatusConnector.data(), &UserStatusConnector::serverUserStatusChanged, this,
        &Account::serverUserStatusChanged);
    connect(_userStatusConnector.data(), &UserStatusConnector::messageCleared, this,
        [this] { Q_EMIT userStatusChanged(); });
    // Called last, once the connections exist, so that its result cannot be missed.
    _userStatusConnector->fetchUserStatus();
}

// Push notifications

void Account::trySetupPushNotifications()
{
    // This call is itself an attempt, so a pending retry is no longer needed.
    _pushSetupRetryTimer.stop();
    if (!_capabilities.availablePushNotifications())
        return;

    qCInfo(lcAccount) << "Try to setup push notifications";

    // Object and connections are made once; later calls only run setup() again, so no handler
    // fires twice for one signal.
    if (!_pushNotifications) {
        _pushNotifications = new PushNotifications(this, this);
        connect(_pushNotifications, &PushNotifications::ready, this, [this]() {
            _pushSetupRetryTimer.stop();
            Q_EMIT pushNotificationsReady(sharedFromThis());
        });

        const auto disablePushNotifications = [this]() {
            qCInfo(lcAccount) << "Disable push notifications object because authentication failed or connection lost";
            if (!_pushNotifications)
                return;
            // The disabled signal is sent only if the object does not report itself ready, while
            // the retry below is scheduled in both cases.
            if (!_pushNotifications->isReady())
                Q_EMIT pushNotificationsDisabled(sharedFromThis());
            // Starting a running QTimer would restart it, and repeated failures would keep pushing
            // the retry back. With a 10 second interval, a second failure after 4 seconds leaves
            // the retry at 10.
            if (!_pushSetupRetryTimer.isActive())
                _pushSetupRetryTimer.start();
        };
        connect(_pushNotifications, &PushNotifications::connectionLost, this, disablePushNotifications);
        connect(_pushNotifications, &PushNotifications::authenticationFailed, this, disablePushNotifications);
    }
    _pushNotifications->setup();
}

void Account::setPushNotificationsReconnectInterval(int interval)
{
    // In milliseconds. If the timer is already running, QTimer begins counting anew with this
    // interval.
    _pushSetupRetryTimer.setInterval(interval);
}

// Client-status reporting

void Account::trySetupClientStatusReporting()
{
    if (!_capabilities.isClientStatusReportingEnabled()) {
        // Destroys the reporter when the server does not offer the feature; reportClientStatus
        // then drops what it is given.
        _clientStatusReporting.reset();
        return;
    }
    if (!_clientStatusReporting)
        _clientStatusReporting = std::make_unique<ClientStatusReporting>(this);
}

void Account::reportClientStatus(ClientStatusReportingStatus status) const
{
    if (_clientStatusReporting)
        _clientStatusReporting->reportClientStatus(status);
}

} // namespace TLN
