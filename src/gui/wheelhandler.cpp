#include "wheelhandler.h"

#include <QWheelEvent>

#include <algorithm>

namespace TLN {

WheelHandler::WheelHandler(QObject *parent)
    : QObject(parent)
{
}

void WheelHandler::setTarget(QQuickItem *target)
{
    if (_target == target)
        return;
    if (_target)
        _target->removeEventFilter(this);
    _target = target;
    if (_target)
        _target->installEventFilter(this);
    Q_EMIT targetChanged();
}

void WheelHandler::setLineStep(qreal step)
{
    if (qFuzzyCompare(_lineStep, step) || step <= 0)
        return;
    _lineStep = step;
    Q_EMIT lineStepChanged();
}

qreal WheelHandler::scrolledPosition(qreal position, qreal distance, qreal maximum)
{
    // Turning the wheel away from the user (a positive distance) scrolls up.
    return std::clamp(position - distance, 0.0, std::max(0.0, maximum));
}

bool WheelHandler::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _target || event->type() != QEvent::Wheel)
        return QObject::eventFilter(watched, event);
    Q_EMIT wheel();
    auto *wheelEvent = static_cast<QWheelEvent *>(event);
    // A flickable (a list, a scroll view's content) is moved through its content position.
    QQuickItem *flickable = _target;
    const QVariant contentY = flickable->property("contentY");
    if (!contentY.isValid())
        return false;
    // Touchpads say how far in pixels; wheels say by how many notches.
    const QPoint pixels = wheelEvent->pixelDelta();
    const qreal distance = !pixels.isNull() ? pixels.y() : wheelEvent->angleDelta().y() / 120.0 * 3 * _lineStep;
    const qreal originY = flickable->property("originY").toReal();
    const qreal maximum = flickable->property("contentHeight").toReal() - flickable->height();
    const qreal position = contentY.toReal() - originY;
    flickable->setProperty("contentY", originY + scrolledPosition(position, distance, maximum));
    wheelEvent->accept();
    return true;
}

} // namespace TLN
