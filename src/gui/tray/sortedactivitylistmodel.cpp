/*
 * Sorts activity rows by a chain of tie-breakers. lessThan reads both activities from the source
 * model through ActivityRole, and activityLessThan compares them test by test. A test decides only
 * when the two rows differ in it; otherwise the next one is asked, so equal rows come out as
 * neither before the other.
 */
#include "sortedactivitylistmodel.h"

#include "activitylistmodel.h"

namespace TLN {

SortedActivityListModel::SortedActivityListModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    // Ascending puts the lesser row on top; without this call the proxy would keep the source
    // order.
    sort(0, Qt::AscendingOrder);
}

bool SortedActivityListModel::activityLessThan(const Activity &left, const Activity &right)
{
    // Placeholder rows first and last, tested on both sides so that the order stays strict.
    const auto rank = [](const Activity &a) {
        return a._type == Activity::DummyFetchingActivityType       ? 0
            : a._type == Activity::DummyMoreActivitiesAvailableType ? 2
                                                                    : 1;
    };
    if (rank(left) != rank(right))
        return rank(left) < rank(right);
    // Two placeholders of the same kind are equal, so neither comes before the other.
    if (rank(left) != 1)
        return false;

    // The order of the verbs is their priority. A row with POST precedes one with only REPLY; if
    // both have POST and only one also has WEB, WEB decides.
    for (const QByteArray verb : { QByteArray("POST"), QByteArray("REPLY"), QByteArray("WEB"), QByteArray("DELETE") }) {
        const auto has = [&verb](const Activity &a) {
            return std::any_of(
                a._links.cbegin(), a._links.cend(), [&verb](const ActivityLink &l) { return l.verb == verb; });
        };
        if (has(left) != has(right))
            return has(left);
    }
    const auto security = [](const Activity &a) { return a._fileAction == QLatin1String("security"); };
    if (security(left) != security(right))
        return security(left);
    const auto failedResult = [](const Activity &a) {
        return a._syncResultStatus == SyncResult::Problem || a._syncResultStatus == SyncResult::Error
            || a._syncResultStatus == SyncResult::SetupError;
    };
    if (failedResult(left) != failedResult(right))
        return failedResult(left);
    const auto failedItem = [](const Activity &a) {
        // NoStatus is left out, or rows that carry no file status would rank as failures.
        return a._syncFileItemStatus != SyncFileItem::NoStatus && a._syncFileItemStatus != SyncFileItem::Success;
    };
    if (failedItem(left) != failedItem(right))
        return failedItem(left);
    if (left._type != right._type)
        return left._type < right._type;
    if (left._syncResultStatus != right._syncResultStatus)
        return left._syncResultStatus < right._syncResultStatus;
    if (left._syncFileItemStatus != right._syncFileItemStatus)
        return left._syncFileItemStatus < right._syncFileItemStatus;
    // The comparison is reversed so that the newest row comes first.
    return left._dateTime > right._dateTime;
}

bool SortedActivityListModel::lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const
{
    if (!sourceLeft.isValid() || !sourceRight.isValid())
        return false;
    const auto left = sourceLeft.data(ActivityListModel::ActivityRole).value<Activity>();
    const auto right = sourceRight.data(ActivityListModel::ActivityRole).value<Activity>();
    return activityLessThan(left, right);
}

} // namespace TLN
