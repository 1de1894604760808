#pragma once

#include "activity.h"

#include <QJsonDocument>
#include <QObject>
#include <QPointer>

namespace TLN {

class AccountState;
class JsonApiJob;

/// Fetches an account's server notifications once and reports them as activities, together
/// with the incoming calls young enough to ring for. Deletes itself when done.
class ServerNotificationHandler : public QObject
{
    Q_OBJECT

public:
    /// Calls older than this do not ring any more.
    static constexpr qint64 CallRingSecs = 120;

    explicit ServerNotificationHandler(AccountState *accountState, QObject *parent = nullptr);

    /// False when nothing was sent; the handler then deletes itself and reports nothing.
    bool startFetchNotifications();

Q_SIGNALS:
    void newNotificationList(const TLN::ActivityList &list);
    void newIncomingCallsList(const TLN::ActivityList &list);
    void jobFinished();

public Q_SLOTS:
    void slotNotificationsReceived(const QJsonDocument &json, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);

private:
    QPointer<JsonApiJob> _notificationJob;
    QPointer<AccountState> _accountState;
    QString _processedEtag;
    /// The ETag this request sent in If-None-Match.
    QByteArray _sentEtag;
    /// The ETag of this reply; empty when the server sent none.
    QByteArray _receivedEtag;
};

} // namespace TLN
