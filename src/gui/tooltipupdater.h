#pragma once

#include <QObject>
#include <QPoint>

class QAbstractItemView;
class QModelIndex;

namespace TLN {

/// Keeps a tool tip that is shown over an item view up to date while the model changes the
/// tool-tip text of the item under the mouse.
class ToolTipUpdater : public QObject
{
    Q_OBJECT
public:
    explicit ToolTipUpdater(QAbstractItemView *view);

protected:
    bool eventFilter(QObject *obj, QEvent *ev) override;

private Q_SLOTS:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);

private:
    QAbstractItemView *_watchedView;
    QPoint _lastToolTipPos;
};

} // namespace TLN
