#pragma once

#include "accountstate.h"

#include <QAbstractListModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

namespace TLN {

/// The part of the tray's account-wide activity list that the activity list of one item builds
/// on: its account state, the fetching state and the rows made of the server's activity records.
///
/// A stand-in until the tray's activity model is merged: the item's list derives from this class
/// and then derives from the tray's model instead, whose members these are.
class ActivityListModelStandIn : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)

public:
    explicit ActivityListModelStandIn(AccountState *accountState = nullptr, QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] AccountState *accountState() const { return _accountState; }
    void setAccountState(AccountState *accountState);
    void setDisplayActions(bool displayActions) { _displayActions = displayActions; }
    [[nodiscard]] bool displayActions() const { return _displayActions; }
    [[nodiscard]] bool currentlyFetching() const { return _currentlyFetching; }
    void setAndRefreshCurrentlyFetching(bool currentlyFetching);
    void setDoneFetching(bool doneFetching) { _doneFetching = doneFetching; }
    void setHideOldActivities(bool hideOldActivities) { _hideOldActivities = hideOldActivities; }
    /// The activity records of the rows, as the server sent them.
    [[nodiscard]] QJsonArray activities() const { return _activities; }

Q_SIGNALS:
    void accountStateChanged();
    void activityJobStatusCode(int statusCode);

public Q_SLOTS:
    void slotRefreshActivity();
    void activitiesReceived(const QJsonDocument &json, int statusCode);

protected Q_SLOTS:
    virtual void startFetchJob() { }

private:
    QPointer<AccountState> _accountState;
    QJsonArray _activities;
    bool _displayActions = true;
    bool _currentlyFetching = false;
    bool _doneFetching = false;
    bool _hideOldActivities = true;
};

} // namespace TLN
