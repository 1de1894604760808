#pragma once

#include <QSortFilterProxyModel>

namespace TLN {

/// The rows of a share model in the sharing view's order: the link placeholder, the links by
/// label, the other shares by type and recipient, the internal link last.
class SortedShareModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit SortedShareModel(QObject *parent = nullptr);

protected:
    [[nodiscard]] bool lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const override;
};

} // namespace TLN
