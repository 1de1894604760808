/*
 * Narrows the add-folder row to its button: visualRect returns the button's rectangle, and indexAt
 * uses it to report no row for points beside the button.
 */
#include "folderstatusview.h"

#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"

namespace TLN {

FolderStatusView::FolderStatusView(QWidget *parent)
    : QTreeView(parent)
{ }

QModelIndex FolderStatusView::indexAt(const QPoint &point) const
{
    const QModelIndex index = QTreeView::indexAt(point);
    // An invalid index gives an empty QVariant, hence false, so clicks in empty space pass through
    // unchanged.
    if (index.data(FolderStatusModel::AddButtonRole).toBool() && !visualRect(index).contains(point))
        return {};
    return index;
}

QRect FolderStatusView::visualRect(const QModelIndex &index) const
{
    const QRect rect = QTreeView::visualRect(index);
    if (index.data(FolderStatusModel::AddButtonRole).toBool())
        return FolderStatusDelegate::addFolderButtonRect(rect, layoutDirection());
    return rect;
}

} // namespace TLN
