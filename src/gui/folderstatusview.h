#pragma once

#include <QTreeView>

namespace TLN {

/// The folder tree of the account page. The add-folder row behaves like its button alone.
class FolderStatusView : public QTreeView
{
    Q_OBJECT
public:
    explicit FolderStatusView(QWidget *parent = nullptr);

    QModelIndex indexAt(const QPoint &point) const override;
    QRect visualRect(const QModelIndex &index) const override;
};

} // namespace TLN
