/*
 * Refreshes a visible tooltip when its model data changes: the event filter remembers where a
 * tooltip was last requested, and dataChanged() shows the new text there.
 */
#include "tooltipupdater.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QToolTip>

namespace TLN {

ToolTipUpdater::ToolTipUpdater(QAbstractItemView *view)
    : QObject(view)
    , _watchedView(view)
{
    // The view must already have its model; one set later is not connected.
    connect(_watchedView->model(), &QAbstractItemModel::dataChanged, this, &ToolTipUpdater::dataChanged);
    _watchedView->viewport()->installEventFilter(this);
}

bool ToolTipUpdater::eventFilter(QObject *, QEvent *ev)
{
    if (ev->type() == QEvent::ToolTip)
        _lastToolTipPos = static_cast<QHelpEvent *>(ev)->globalPos();
    // False lets the view handle the event and show the tooltip itself.
    return false;
}

void ToolTipUpdater::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    if (!QToolTip::isVisible() || !roles.contains(Qt::ToolTipRole) || _lastToolTipPos.isNull())
        return;
    const QModelIndex index = _watchedView->indexAt(_watchedView->mapFromGlobal(QCursor::pos()));
    // Only a one-cell change is compared with the hovered index; wider ranges always refresh.
    if (topLeft == bottomRight && index != topLeft)
        return;
    const QString text = _watchedView->model()->data(index, Qt::ToolTipRole).toString();
    QToolTip::showText(_lastToolTipPos, text, nullptr, QRect());
}

} // namespace TLN
