/*
 * Backs a QML page with a single editable status value: the message, emoji, online state and
 * clear-time text are all read from that one member instead of being stored apart. The first three
 * share one change signal, while the clear-time text, predefined list, error text and user index
 * have their own. A connector that others may share and a clock owned by the model are its two
 * collaborators, and tests can pass in both.
 */
#pragma once

#include "datetimeprovider.h"
#include "userstatusconnector.h"

#include <QObject>
#include <QSharedPointer>
#include <QUrl>
#include <QVariantList>

#include <memory>

namespace TLN {

/// The tray's page for one account's presence: the online status, a status message with an emoji,
/// the server's predefined statuses and when the message clears itself.
class UserStatusSelectorModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int userIndex READ userIndex WRITE setUserIndex NOTIFY userIndexChanged)
    Q_PROPERTY(QString userStatusMessage READ userStatusMessage WRITE setUserStatusMessage NOTIFY userStatusChanged)
    Q_PROPERTY(QString userStatusEmoji READ userStatusEmoji WRITE setUserStatusEmoji NOTIFY userStatusChanged)
    Q_PROPERTY(
        TLN::UserStatus::OnlineStatus onlineStatus READ onlineStatus WRITE setOnlineStatus NOTIFY userStatusChanged)
    Q_PROPERTY(QList<TLN::UserStatus> predefinedStatuses READ predefinedStatuses NOTIFY predefinedStatusesChanged)
    Q_PROPERTY(QVariantList clearStageTypes READ clearStageTypes CONSTANT)
    Q_PROPERTY(QString clearAtDisplayString READ clearAtDisplayString NOTIFY clearAtDisplayStringChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QUrl onlineIcon READ onlineIcon CONSTANT)
    Q_PROPERTY(QUrl awayIcon READ awayIcon CONSTANT)
    Q_PROPERTY(QUrl dndIcon READ dndIcon CONSTANT)
    Q_PROPERTY(QUrl invisibleIcon READ invisibleIcon CONSTANT)

public:
    // The default list of stages further down repeats these values by hand, so a stage added here
    // is not in that list until it is added there too.
    enum class ClearStageType { DontClear, HalfHour, OneHour, FourHour, Today, Week };
    Q_ENUM(ClearStageType)

    explicit UserStatusSelectorModel(QObject *parent = nullptr);
    /// For tests: a model on a connector and a clock of their own.
    UserStatusSelectorModel(std::shared_ptr<UserStatusConnector> connector,
        std::unique_ptr<DateTimeProvider> dateTimeProvider, QObject *parent = nullptr);
    ~UserStatusSelectorModel() override;

    [[nodiscard]] int userIndex() const { return _userIndex; }
    [[nodiscard]] QString userStatusMessage() const { return _userStatus.message(); }
    [[nodiscard]] QString userStatusEmoji() const { return _userStatus.icon(); }
    [[nodiscard]] UserStatus::OnlineStatus onlineStatus() const { return _userStatus.state(); }
    [[nodiscard]] QList<UserStatus> predefinedStatuses() const { return _predefinedStatuses; }
    [[nodiscard]] QVariantList clearStageTypes() const;
    // Worked out anew at each read and never cached. QML bindings read it again only on
    // clearAtDisplayStringChanged, so code that changes the clear time has to emit that signal
    // besides userStatusChanged.
    [[nodiscard]] QString clearAtDisplayString() const { return clearAtReadable(_userStatus); }
    [[nodiscard]] QString errorMessage() const { return _errorMessage; }
    [[nodiscard]] QUrl onlineIcon() const;
    [[nodiscard]] QUrl awayIcon() const;
    [[nodiscard]] QUrl dndIcon() const;
    [[nodiscard]] QUrl invisibleIcon() const;
    // Refers to the model's own member: it shows later edits and must not be kept longer than the
    // model.
    [[nodiscard]] const UserStatus &editedStatus() const { return _userStatus; }

    // Takes any status, not just the edited one, so QML can also ask for the text of a predefined
    // status.
    Q_INVOKABLE [[nodiscard]] QString clearAtReadable(const TLN::UserStatus &status) const;
    // Static, so it has no access to the model's clock: the caller works out the number of seconds
    // first.
    static QString timeDifferenceToString(qint64 seconds);
    static QString clearStageText(ClearStageType stage);

Q_SIGNALS:
    void userIndexChanged();
    void errorMessageChanged();
    // Notifies for the message, the emoji and the online status together, so a change to one makes
    // QML read all three again.
    void userStatusChanged();
    void clearAtDisplayStringChanged();
    void predefinedStatusesChanged();
    void finished();

public Q_SLOTS:
    void setUserIndex(int index);
    void setUserStatusMessage(const QString &message);
    void setUserStatusEmoji(const QString &emoji);
    void setOnlineStatus(TLN::UserStatus::OnlineStatus status);
    void setUserStatus();
    void clearUserStatus();
    // The argument type is written with its full scope because Qt's meta-object system matches
    // parameter types by their written name.
    void setClearAt(TLN::UserStatusSelectorModel::ClearStageType stage);
    void setPredefinedStatus(const TLN::UserStatus &predefinedStatus);

private:
    void init();
    void reset();
    void onError(TLN::UserStatusConnector::Error error);
    void onUserStatusFetched(const TLN::UserStatus &userStatus);
    void onPredefinedStatusesFetched(const QList<TLN::UserStatus> &statuses);
    void onUserStatusSet();
    void onMessageCleared();

    // Starts at -1, which is no valid list position, so that even the first user, index 0, counts
    // as different from the initial value.
    int _userIndex = -1;
    // Empty until a connector is set; the shared ownership lets a connector outlive the model
    // while someone else still holds it.
    std::shared_ptr<UserStatusConnector> _userStatusConnector;
    QList<UserStatus> _predefinedStatuses;
    UserStatus _userStatus;
    std::unique_ptr<DateTimeProvider> _dateTimeProvider;
    QString _errorMessage;
    QList<ClearStageType> _clearStages { ClearStageType::DontClear, ClearStageType::HalfHour, ClearStageType::OneHour,
        ClearStageType::FourHour, ClearStageType::Today, ClearStageType::Week };
};

} // namespace TLN
