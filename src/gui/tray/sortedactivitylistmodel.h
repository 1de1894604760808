#pragma once

#include <QSortFilterProxyModel>

namespace TLN {

class Activity;

/// The order the tray shows activity rows in: the fetching row first, rows that want an answer
/// next, problems before plain entries, newest first, and the "more activities" row last.
class SortedActivityListModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit SortedActivityListModel(QObject *parent = nullptr);

    /// The ordering itself, a strict weak ordering on rows.
    static bool activityLessThan(const Activity &left, const Activity &right);

protected:
    [[nodiscard]] bool lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const override;
};

} // namespace TLN
