/*
 * Describes a user's status as a plain value and declares the abstract interface that fetches,
 * sets and clears it on the server. The requests return nothing: their results and errors come as
 * signals, so a caller connects to these before it asks. When the message ends travels inside the
 * status as an optional record.
 */
#pragma once

#include "result.h"
#include "tolvanesynclib.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>

namespace TLN {

enum class ClearAtType { Period, EndOf, Timestamp };

/// When a status message clears itself.
struct TLN_SYNC_EXPORT ClearAt
{
    // Decides which of the other fields counts: with Period and a _period of 1800 the message ends
    // in half an hour, whatever _timestamp and _endOf hold.
    ClearAtType _type = ClearAtType::Period;
    quint64 _timestamp = 0; ///< seconds since the epoch, for Timestamp
    int _period = 0; ///< seconds from now, for Period
    QString _endOf; ///< "day" or "week", for EndOf
};

/// A user's online status and status message.
class TLN_SYNC_EXPORT UserStatus
{
    // The MEMBER properties read and write the fields directly and announce no change.
    Q_GADGET
    Q_PROPERTY(QString message MEMBER _message)
    Q_PROPERTY(QString icon MEMBER _icon)
    Q_PROPERTY(OnlineStatus state MEMBER _state)

public:
    enum class OnlineStatus : quint8 { Online, DoNotDisturb, Away, Offline, Invisible };
    Q_ENUM(OnlineStatus)

    UserStatus();
    UserStatus(const QString &id, const QString &message, const QString &icon, OnlineStatus state,
        bool messagePredefined, const Optional<ClearAt> &clearAt = {});

    QString id() const { return _id; }
    QString message() const { return _message; }
    QString icon() const { return _icon; }
    OnlineStatus state() const { return _state; }
    bool messagePredefined() const { return _messagePredefined; }
    Optional<ClearAt> clearAt() const { return _clearAt; }

    void setId(const QString &id) { _id = id; }
    void setMessage(const QString &message) { _message = message; }
    void setIcon(const QString &icon) { _icon = icon; }
    void setState(OnlineStatus state) { _state = state; }
    void setMessagePredefined(bool value) { _messagePredefined = value; }
    void setClearAt(const Optional<ClearAt> &dateTime) { _clearAt = dateTime; }

    /// The theme's image of the online status.
    QUrl stateIcon() const;

private:
    QString _id;
    QString _message;
    QString _icon;
    OnlineStatus _state = OnlineStatus::Online;
    bool _messagePredefined = false;
    // Empty for a message without an end. A default ClearAt would say something else: a period of
    // 0 seconds.
    Optional<ClearAt> _clearAt;
};

/// Reads and writes the user's status on the server.
class TLN_SYNC_EXPORT UserStatusConnector : public QObject
{
    Q_OBJECT
public:
    enum class Error {
        CouldNotFetchUserStatus,
        CouldNotFetchPredefinedUserStatuses,
        UserStatusNotSupported,
        EmojisNotSupported,
        CouldNotSetUserStatus,
        CouldNotClearMessage
    };
    Q_ENUM(Error)

    explicit UserStatusConnector(QObject *parent = nullptr);
    ~UserStatusConnector() override;

    virtual void fetchUserStatus() = 0;
    virtual void fetchPredefinedStatuses() = 0;
    virtual void setUserStatus(const UserStatus &userStatus) = 0;
    virtual void clearMessage() = 0;
    virtual UserStatus userStatus() const = 0;

Q_SIGNALS:
    // The types are spelled with their namespace because moc keeps them as text, and string-based
    // connections compare that text.
    void userStatusFetched(const TLN::UserStatus &userStatus);
    void predefinedStatusesFetched(const QList<TLN::UserStatus> &statuses);
    void userStatusSet();
    void serverUserStatusChanged();
    void messageCleared();
    void error(TLN::UserStatusConnector::Error error);
};

} // namespace TLN

// Has to stand outside the namespace, since the macro specializes a template of Qt's own.
Q_DECLARE_METATYPE(TLN::UserStatus)
Q_DECLARE_METATYPE(TLN::ClearAt)
