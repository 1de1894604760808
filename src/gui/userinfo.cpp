#include "userinfo.h"
#include "avatarjob.h"

#include "account.h"
#include "accountstate.h"
#include "creds/abstractcredentials.h"
#include "networkjobs.h"

#include <QJsonObject>
#include <QMetaMethod>
#include <QtDebug>

namespace TLN {

namespace {
constexpr int DefaultUpdateIntervalMsec = 30000;
constexpr int FailIntervalMsec = 5000;
constexpr int RequestTimeoutMsec = 20000;
constexpr int AvatarSize = 128;
} // namespace

UserInfo::UserInfo(
    AccountState *accountState, bool allowDisconnectedAccountState, bool fetchAvatarImage, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _allowDisconnectedAccountState(allowDisconnectedAccountState)
    , _fetchAvatarImage(fetchAvatarImage)
{
    connect(accountState, &AccountState::stateChanged, this, &UserInfo::slotAccountStateChanged);
    connect(&_jobRestartTimer, &QTimer::timeout, this, &UserInfo::slotFetchInfo);
    _jobRestartTimer.setSingleShot(true);
}

void UserInfo::setActive(bool active)
{
    _active = active;
    slotAccountStateChanged();
}

bool UserInfo::canGetInfo() const
{
    if (!_accountState || !_active)
        return false;
    const AccountPtr account = _accountState->account();
    return (_accountState->isConnected() || _allowDisconnectedAccountState) && account && account->credentials()
        && account->credentials()->ready();
}

void UserInfo::slotAccountStateChanged()
{
    if (!canGetInfo()) {
        _jobRestartTimer.stop();
        return;
    }
    const qint64 elapsed = _lastInfoReceived.isValid() ? _lastInfoReceived.msecsTo(QDateTime::currentDateTime()) : -1;
    if (elapsed < 0 || elapsed >= DefaultUpdateIntervalMsec)
        slotFetchInfo();
    else
        _jobRestartTimer.start(int(DefaultUpdateIntervalMsec - elapsed));
}

void UserInfo::slotRequestFailed()
{
    _lastQuotaTotalBytes = 0;
    _lastQuotaUsedBytes = 0;
    _jobRestartTimer.start(FailIntervalMsec);
}

void UserInfo::slotFetchInfo()
{
    if (!canGetInfo())
        return;
    if (_job)
        _job->deleteLater();

    const AccountPtr account = _accountState->account();
    _job = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/user"), this);
    _job->setTimeout(RequestTimeoutMsec);
    connect(_job, &JsonApiJob::jsonReceived, this, &UserInfo::slotUpdateLastInfo);
    connect(_job, &JsonApiJob::networkError, this, &UserInfo::slotRequestFailed);
    _job->start();
}

void UserInfo::slotUpdateLastInfo(const QJsonDocument &json)
{
    if (!_accountState)
        return;
    const AccountPtr account = _accountState->account();
    if (!account)
        return;
    const QJsonObject data
        = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();

    const QString id = data.value(QLatin1String("id")).toString();
    if (!id.isEmpty()) {
        if (id.compare(account->davUser(), Qt::CaseInsensitive) != 0) {
            qWarning() << "Authenticated with the wrong user! Please login with the account:" << account->prettyName();
            if (isSignalConnected(QMetaMethod::fromSignal(&UserInfo::authenticatedAsOtherUser)))
                Q_EMIT authenticatedAsOtherUser(this);
            else if (account->credentials())
                account->credentials()->askFromUser();
            return;
        }
        account->setDavUser(id);
    }

    const QString displayName = data.value(QLatin1String("display-name")).toString();
    if (!displayName.isEmpty())
        account->setDavDisplayName(displayName);

    const QJsonObject quota = data.value(QLatin1String("quota")).toObject();
    const auto used = qint64(quota.value(QLatin1String("used")).toDouble());
    const auto total = qint64(quota.value(QLatin1String("quota")).toDouble());
    if (!_lastInfoReceived.isValid() || _lastQuotaUsedBytes != used || _lastQuotaTotalBytes != total) {
        _lastQuotaUsedBytes = used;
        _lastQuotaTotalBytes = total;
        Q_EMIT quotaUpdated(_lastQuotaTotalBytes, _lastQuotaUsedBytes);
    }

    _jobRestartTimer.start(DefaultUpdateIntervalMsec);
    _lastInfoReceived = QDateTime::currentDateTime();

    if (_fetchAvatarImage) {
        auto job = new AvatarJob(account, account->davUser(), AvatarSize, this);
        job->setTimeout(RequestTimeoutMsec);
        connect(job, &AvatarJob::avatarPixmap, this, &UserInfo::slotAvatarImage);
        job->start();
    } else {
        Q_EMIT fetchedLastInfo(this);
    }
}

void UserInfo::slotAvatarImage(const QImage &img)
{
    if (_accountState && _accountState->account())
        _accountState->account()->setAvatar(img);
    Q_EMIT fetchedLastInfo(this);
}

} // namespace TLN
