/*
 * Turns the server's activity JSON into the rows of a flat list model. A refresh empties the rows
 * and then either calls startFetchJob, an empty hook here that a subclass fills, or marks the
 * fetching as done. activitiesReceived appends the records of a reply behind the rows already
 * there. _activities is the single store, so rowCount and data read straight from it.
 */
#include "activitylistmodelstandin.h"

#include "account.h"
#include "capabilities.h"

#include <QJsonObject>

namespace TLN {

ActivityListModelStandIn::ActivityListModelStandIn(AccountState *accountState, QObject *parent)
    : QAbstractListModel(parent)
    , _accountState(accountState)
{ }

int ActivityListModelStandIn::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_activities.size());
}

QHash<int, QByteArray> ActivityListModelStandIn::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles.insert(Qt::UserRole + 1, "subject");
    roles.insert(Qt::UserRole + 2, "objectName");
    return roles;
}

QVariant ActivityListModelStandIn::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // A record without the wanted key gives an empty string, not an error.
    const QJsonObject activity = _activities.at(index.row()).toObject();
    if (role == Qt::DisplayRole || role == Qt::UserRole + 1)
        return activity.value(QLatin1String("subject")).toString();
    if (role == Qt::UserRole + 2)
        return activity.value(QLatin1String("object_name")).toString();
    return {};
}

void ActivityListModelStandIn::setAccountState(AccountState *accountState)
{
    if (accountState == _accountState)
        return;
    _accountState = accountState;
    Q_EMIT accountStateChanged();
}

void ActivityListModelStandIn::setAndRefreshCurrentlyFetching(bool currentlyFetching)
{
    _currentlyFetching = currentlyFetching;
}

void ActivityListModelStandIn::slotRefreshActivity()
{
    beginResetModel();
    _activities = {};
    _doneFetching = false;
    endResetModel();
    // The QPointer is tested first, as the account state may have been deleted since it was set.
    if (_accountState && _accountState->isConnected() && _accountState->account()->capabilities().hasActivities())
        startFetchJob();
    else
        _doneFetching = true;
}

void ActivityListModelStandIn::activitiesReceived(const QJsonDocument &json, int statusCode)
{
    const QJsonArray activities = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray();
    // A reply without records, or one that is not of the expected shape, ends the fetching.
    if (activities.isEmpty())
        _doneFetching = true;
    setAndRefreshCurrentlyFetching(false);
    if (!activities.isEmpty()) {
        const int first = int(_activities.size());
        // The last index is inclusive: with 3 rows and 2 new records the new rows are 3 to 4. An
        // empty reply would give a last row before the first, hence the test above.
        beginInsertRows({}, first, first + int(activities.size()) - 1);
        for (const QJsonValue &activity : activities)
            _activities.append(activity);
        endInsertRows();
    }
    Q_EMIT activityJobStatusCode(statusCode);
}

} // namespace TLN
