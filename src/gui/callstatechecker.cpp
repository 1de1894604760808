/*
 * Polls the server for the participants of one call and signals when its notification should end.
 * Setting a token or an account runs reset(), which restarts both timers through setChecking().
 * Ticks of the repeating timer lead to a request whose reply arrives in slotCallStateReceived();
 * the single-shot timer limits the whole watch. An outcome that ends the watch turns checking off
 * and emits stopNotifying(), while a failed request just leaves the timers running for another
 * try.
 */
#include "callstatechecker.h"

#include "accountstate.h"
#include "creds/abstractcredentials.h"
#include "networkjobs.h"
#include "tray/traypath.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcCallStateChecker, "corvath.gui.callstatechecker", QtInfoMsg)

namespace {
// The conversation token is a key to the conversation: log files, which users hand on with their
// bug reports, show this in its place.
constexpr auto withheldToken = "(withheld)";
} // namespace

// Only sets the timers up: nothing is polled until setChecking(true) starts them.
CallStateChecker::CallStateChecker(QObject *parent)
    : QObject(parent)
{
    _notificationTimer.setSingleShot(true);
    _notificationTimer.setInterval(NotificationTimeoutMsecs);
    connect(&_notificationTimer, &QTimer::timeout, this, &CallStateChecker::slotNotificationTimerElapsed);
    _statusCheckTimer.setInterval(StatusCheckIntervalMsecs);
    connect(&_statusCheckTimer, &QTimer::timeout, this, &CallStateChecker::slotStatusCheckTimerElapsed);
}

// Also starts the checking, whatever its state was before. Token and account may come in either
// order, since a tick that finds one of them missing sends nothing.
void CallStateChecker::setToken(const QString &token)
{
    _token = token;
    Q_EMIT tokenChanged();
    reset();
}

void CallStateChecker::setAccountState(AccountState *state)
{
    _accountState = state;
    Q_EMIT accountStateChanged();
    reset();
}

// Starting again while already checking restarts both timers from zero, and checkingChanged() is
// emitted even when the value stays the same.
void CallStateChecker::setChecking(bool checking)
{
    if (checking) {
        qCInfo(lcCallStateChecker) << "Starting to check state of call with token:" << withheldToken;
        _notificationTimer.start();
        _statusCheckTimer.start();
    } else {
        qCInfo(lcCallStateChecker) << "Stopping checking of call state for call with token:" << withheldToken;
        _notificationTimer.stop();
        _statusCheckTimer.stop();
        // Forgets the job without aborting it, so that a request still under way does not hold
        // back the first tick after a restart.
        _stateCheckJob.clear();
    }
    _isChecking = checking;
    Q_EMIT checkingChanged();
}

void CallStateChecker::reset()
{
    qCInfo(lcCallStateChecker) << "Resetting call check";
    setChecking(false);
    setChecking(true);
}

void CallStateChecker::slotStatusCheckTimerElapsed()
{
    // The pointer turns null by itself once the job object is destroyed, so a slow reply makes
    // ticks pass instead of piling up requests.
    if (_stateCheckJob)
        return;
    startCallStateCheck();
}

void CallStateChecker::slotNotificationTimerElapsed()
{
    qCInfo(lcCallStateChecker) << "Notification timer elapsed, stopping call checking of call with token:"
                               << withheldToken;
    setChecking(false);
    Q_EMIT stopNotifying();
}

// The major version sits above the lower 16 bits: 0x15 is 21, so 0x15FFFF is the highest value of
// 21 and 0x160000, version 22, is the first to pass. Without an account the answer is false.
bool CallStateChecker::isAccountServerVersion22OrLater() const
{
    return _accountState && _accountState->account() && _accountState->account()->serverVersionInt() > 0x15FFFF;
}

void CallStateChecker::startCallStateCheck()
{
    if (!_accountState || !_accountState->isConnected() || !_accountState->account()
        || !_accountState->account()->credentials() || !_accountState->account()->credentials()->ready()) {
        qCInfo(lcCallStateChecker) << "Could not connect, can't check call state.";
        return;
    }
    // Like the connection check above, this gives up one tick only; the timers go on.
    if (_token.isEmpty()) {
        qCInfo(lcCallStateChecker) << "No call token set, can't check without it.";
        return;
    }
    // The token is appended to the path as it stands, so it has to be a single path segment.
    if (!TrayPath::isOneSegment(_token)) {
        qCWarning(lcCallStateChecker) << "The call token is no valid conversation token.";
        return;
    }
    qCInfo(lcCallStateChecker) << "Checking state of call with token: " << withheldToken;
    const QString path = QStringLiteral("ocs/v2.php/apps/murmel/")
        + (isAccountServerVersion22OrLater() ? QStringLiteral("api/v4/call/") : QStringLiteral("api/v1/call/"))
        + _token;
    _stateCheckJob = new JsonApiJob(_accountState->account(), path, this);
    connect(_stateCheckJob, &JsonApiJob::jsonReceived, this, &CallStateChecker::slotCallStateReceived);
    _stateCheckJob->setVerb(SimpleApiJob::Verb::Get);
    _stateCheckJob->start();
}

void CallStateChecker::slotCallStateReceived(const QJsonDocument &json, int statusCode)
{
    if (statusCode != 200) {
        qCInfo(lcCallStateChecker) << "Failed to retrieve call state data. Server returned status code: " << statusCode;
        return;
    }
    // Missing or mistyped members turn into empty values here, so a reply without this list counts
    // as a call without participants.
    const QJsonArray participants
        = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    if (participants.isEmpty()) {
        qCInfo(lcCallStateChecker) << "Call has no participants and has therefore been abandoned.";
        Q_EMIT stopNotifying();
        setChecking(false);
        return;
    }
    // The account may have gone away while the request was running.
    if (!_accountState || !_accountState->account())
        return;
    // The name of the id field depends on the same version test that chose the API path in
    // startCallStateCheck(); change the two together.
    const QString idKey = isAccountServerVersion22OrLater() ? QStringLiteral("actorId") : QStringLiteral("userId");
    for (const QJsonValue &participant : participants) {
        if (participant.toObject().value(idKey).toString() == _accountState->account()->davUser()) {
            qCInfo(lcCallStateChecker) << "Found own account ID in participants list, meaning call has been joined.";
            Q_EMIT stopNotifying();
            setChecking(false);
            return;
        }
    }
}

} // namespace TLN
