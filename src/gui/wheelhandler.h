#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>

namespace TLN {

/// Turns mouse-wheel turns over a scrolling item into scrolling by lines, and tells QML of each
/// turn. Its target is usually the content item of a scroll view (a flickable).
class WheelHandler : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QQuickItem *target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(qreal lineStep READ lineStep WRITE setLineStep NOTIFY lineStepChanged)

public:
    explicit WheelHandler(QObject *parent = nullptr);

    [[nodiscard]] QQuickItem *target() const { return _target; }
    void setTarget(QQuickItem *target);
    [[nodiscard]] qreal lineStep() const { return _lineStep; }
    void setLineStep(qreal step);

    /// The content position a turn of `distance` pixels scrolls to from `position`, kept within
    /// [0, `maximum`]. A wheel notch is three lines, as desktops scroll.
    [[nodiscard]] static qreal scrolledPosition(qreal position, qreal distance, qreal maximum);

Q_SIGNALS:
    void targetChanged();
    void lineStepChanged();
    void wheel();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QQuickItem> _target;
    qreal _lineStep = 20;
};

} // namespace TLN
