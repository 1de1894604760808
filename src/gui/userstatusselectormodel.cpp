#include "userstatusselectormodel.h"

#include "theme.h"
#include "tray/usermodel.h"

#include <QLoggingCategory>

#include <cmath>

namespace TLN {

Q_LOGGING_CATEGORY(lcUserStatusDialogModel, "corvath.gui.userstatusdialogmodel", QtInfoMsg)

UserStatusSelectorModel::UserStatusSelectorModel(QObject *parent)
    : QObject(parent)
    , _dateTimeProvider(std::make_unique<DateTimeProvider>())
{
    _userStatus.setIcon(QStringLiteral("😀"));
}

UserStatusSelectorModel::UserStatusSelectorModel(
    std::shared_ptr<UserStatusConnector> connector, std::unique_ptr<DateTimeProvider> dateTimeProvider, QObject *parent)
    : QObject(parent)
    , _userStatusConnector(std::move(connector))
    , _dateTimeProvider(std::move(dateTimeProvider))
{
    _userStatus.setIcon(QStringLiteral("😀"));
    init();
}

UserStatusSelectorModel::~UserStatusSelectorModel() = default;

void UserStatusSelectorModel::reset()
{
    if (_userStatusConnector)
        disconnect(_userStatusConnector.get(), nullptr, this, nullptr);
    _userStatusConnector.reset();
}

void UserStatusSelectorModel::setUserIndex(int index)
{
    if (index < 0) {
        qCWarning(lcUserStatusDialogModel) << "Invalid user index: " << index;
        return;
    }
    reset();
    _userIndex = index;
    Q_EMIT userIndexChanged();
    qCDebug(lcUserStatusDialogModel) << "Loading user status connector for user with index: " << index;
    _userStatusConnector = UserModel::instance()->userStatusConnector(index);
    init();
}

void UserStatusSelectorModel::init()
{
    if (!_userStatusConnector) {
        qCWarning(lcUserStatusDialogModel) << "No user status connector set";
        return;
    }
    UserStatusConnector *connector = _userStatusConnector.get();
    connect(connector, &UserStatusConnector::userStatusFetched, this, &UserStatusSelectorModel::onUserStatusFetched);
    connect(connector, &UserStatusConnector::predefinedStatusesFetched, this,
        &UserStatusSelectorModel::onPredefinedStatusesFetched);
    connect(connector, &UserStatusConnector::error, this, &UserStatusSelectorModel::onError);
    connect(connector, &UserStatusConnector::userStatusSet, this, &UserStatusSelectorModel::onUserStatusSet);
    connect(connector, &UserStatusConnector::messageCleared, this, &UserStatusSelectorModel::onMessageCleared);
    connector->fetchUserStatus();
    connector->fetchPredefinedStatuses();
}

void UserStatusSelectorModel::onUserStatusFetched(const UserStatus &userStatus)
{
    _userStatus.setState(userStatus.state());
    _userStatus.setMessage(userStatus.message());
    _userStatus.setMessagePredefined(userStatus.messagePredefined());
    _userStatus.setId(userStatus.id());
    _userStatus.setClearAt(userStatus.clearAt());
    if (!userStatus.icon().isEmpty())
        _userStatus.setIcon(userStatus.icon());
    Q_EMIT userStatusChanged();
    Q_EMIT clearAtDisplayStringChanged();
}

void UserStatusSelectorModel::onPredefinedStatusesFetched(const QList<UserStatus> &statuses)
{
    _predefinedStatuses = statuses;
    Q_EMIT predefinedStatusesChanged();
}

void UserStatusSelectorModel::onUserStatusSet()
{
    Q_EMIT finished();
}

void UserStatusSelectorModel::onMessageCleared()
{
    Q_EMIT finished();
}

void UserStatusSelectorModel::onError(UserStatusConnector::Error error)
{
    qCWarning(lcUserStatusDialogModel) << "Error:" << error;
    switch (error) {
    case UserStatusConnector::Error::CouldNotFetchUserStatus:
        _errorMessage = tr("Could not fetch status. Make sure you are connected to the server.");
        break;
    case UserStatusConnector::Error::CouldNotFetchPredefinedUserStatuses:
        _errorMessage = tr("Could not fetch predefined statuses. Make sure you are connected to the server.");
        break;
    case UserStatusConnector::Error::UserStatusNotSupported:
        _errorMessage = tr("Status feature is not supported. You will not be able to set your status.");
        break;
    case UserStatusConnector::Error::EmojisNotSupported:
        _errorMessage = tr("Emojis are not supported. Some status functionality may not work.");
        break;
    case UserStatusConnector::Error::CouldNotSetUserStatus:
        _errorMessage = tr("Could not set status. Make sure you are connected to the server.");
        break;
    case UserStatusConnector::Error::CouldNotClearMessage:
        _errorMessage = tr("Could not clear status message. Make sure you are connected to the server.");
        break;
    }
    Q_EMIT errorMessageChanged();
}

void UserStatusSelectorModel::setOnlineStatus(UserStatus::OnlineStatus status)
{
    if (!_userStatusConnector || status == _userStatus.state())
        return;
    _userStatus.setState(status);
    _userStatusConnector->setUserStatus(_userStatus);
    Q_EMIT userStatusChanged();
}

void UserStatusSelectorModel::setUserStatusMessage(const QString &message)
{
    _userStatus.setMessage(message);
    _userStatus.setMessagePredefined(false);
    Q_EMIT userStatusChanged();
}

void UserStatusSelectorModel::setUserStatusEmoji(const QString &emoji)
{
    _userStatus.setIcon(emoji);
    _userStatus.setMessagePredefined(false);
    Q_EMIT userStatusChanged();
}

void UserStatusSelectorModel::setPredefinedStatus(const UserStatus &predefinedStatus)
{
    _userStatus.setMessagePredefined(true);
    _userStatus.setId(predefinedStatus.id());
    _userStatus.setMessage(predefinedStatus.message());
    _userStatus.setIcon(predefinedStatus.icon());
    _userStatus.setClearAt(predefinedStatus.clearAt());
    Q_EMIT userStatusChanged();
    Q_EMIT clearAtDisplayStringChanged();
}

void UserStatusSelectorModel::setClearAt(ClearStageType stage)
{
    ClearAt clearAt;
    switch (stage) {
    case ClearStageType::HalfHour:
        clearAt._type = ClearAtType::Period;
        clearAt._period = 1800;
        break;
    case ClearStageType::OneHour:
        clearAt._type = ClearAtType::Period;
        clearAt._period = 3600;
        break;
    case ClearStageType::FourHour:
        clearAt._type = ClearAtType::Period;
        clearAt._period = 14400;
        break;
    case ClearStageType::Today:
        clearAt._type = ClearAtType::EndOf;
        clearAt._endOf = QStringLiteral("day");
        break;
    case ClearStageType::Week:
        clearAt._type = ClearAtType::EndOf;
        clearAt._endOf = QStringLiteral("week");
        break;
    default:
        _userStatus.setClearAt({});
        Q_EMIT clearAtDisplayStringChanged();
        return;
    }
    _userStatus.setClearAt(clearAt);
    Q_EMIT clearAtDisplayStringChanged();
}

void UserStatusSelectorModel::setUserStatus()
{
    if (!_userStatusConnector)
        return;
    _errorMessage.clear();
    Q_EMIT errorMessageChanged();
    _userStatusConnector->setUserStatus(_userStatus);
}

void UserStatusSelectorModel::clearUserStatus()
{
    if (!_userStatusConnector)
        return;
    _errorMessage.clear();
    Q_EMIT errorMessageChanged();
    _userStatusConnector->clearMessage();
}

QString UserStatusSelectorModel::clearStageText(ClearStageType stage)
{
    switch (stage) {
    case ClearStageType::HalfHour:
        return tr("30 minutes");
    case ClearStageType::OneHour:
        return tr("1 hour");
    case ClearStageType::FourHour:
        return tr("4 hours");
    case ClearStageType::Today:
        return tr("Today");
    case ClearStageType::Week:
        return tr("This week");
    default:
        return tr("Don't clear");
    }
}

QVariantList UserStatusSelectorModel::clearStageTypes() const
{
    QVariantList list;
    for (const ClearStageType stage : _clearStages)
        list.append(QVariantMap {
            { QStringLiteral("display"), clearStageText(stage) }, { QStringLiteral("clearStageType"), int(stage) } });
    return list;
}

QString UserStatusSelectorModel::timeDifferenceToString(qint64 seconds)
{
    if (seconds < 60)
        return tr("Less than a minute");
    if (seconds < 3600) {
        const int minutes = int(std::ceil(double(seconds) / 60.0));
        return minutes == 1 ? tr("1 minute") : tr("%1 minutes", "", minutes).arg(minutes);
    }
    if (seconds < 86400) {
        const int hours = int(std::ceil(double(seconds) / 3600.0));
        return hours == 1 ? tr("1 hour") : tr("%1 hours", "", hours).arg(hours);
    }
    const qint64 days = qint64(std::ceil(double(seconds) / 86400.0));
    return days == 1 ? tr("1 day") : tr("%1 days", "", int(days)).arg(days);
}

QString UserStatusSelectorModel::clearAtReadable(const UserStatus &status) const
{
    const Optional<ClearAt> clearAt = status.clearAt();
    if (!clearAt)
        return tr("Don't clear");
    switch (clearAt->_type) {
    case ClearAtType::Period:
        return timeDifferenceToString(clearAt->_period);
    case ClearAtType::EndOf:
        return clearAt->_endOf == QLatin1String("day") ? tr("Today") : tr("This week");
    case ClearAtType::Timestamp: {
        // 64-bit: a difference computed in 32 bits wraps for far timestamps.
        const qint64 now = _dateTimeProvider->currentDateTime().toSecsSinceEpoch();
        return timeDifferenceToString(qint64(clearAt->_timestamp) - now);
    }
    }
    return tr("Don't clear");
}

QUrl UserStatusSelectorModel::onlineIcon() const
{
    return Theme::instance()->statusOnlineImageSource();
}
QUrl UserStatusSelectorModel::awayIcon() const
{
    return Theme::instance()->statusAwayImageSource();
}
QUrl UserStatusSelectorModel::dndIcon() const
{
    return Theme::instance()->statusDoNotDisturbImageSource();
}
QUrl UserStatusSelectorModel::invisibleIcon() const
{
    return Theme::instance()->statusInvisibleImageSource();
}

} // namespace TLN
