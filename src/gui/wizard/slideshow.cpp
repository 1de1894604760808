#include "wizard/slideshow.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QTimerEvent>
#include <QVariantAnimation>

namespace TLN {

namespace {
constexpr int Spacing = 6;
constexpr int SlideDurationMs = 1000;
constexpr int SlideDistance = 400;
} // namespace

SlideShow::SlideShow(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    setStyleSheet(QStringLiteral("font: bold 18pt"));
}

void SlideShow::addSlide(const QPixmap &pixmap, const QString &label)
{
    _labels.append(label);
    _pixmaps.append(pixmap);
    updateGeometry();
}

void SlideShow::setInterval(int interval)
{
    if (interval == _interval)
        return;
    _interval = interval;
    if (_timer.isActive())
        _timer.start(_interval, this);
    Q_EMIT intervalChanged();
}

void SlideShow::setCurrentSlide(int index)
{
    showSlide(index, index < _currentIndex);
}

void SlideShow::showSlide(int index, bool reverse)
{
    if (index == _currentIndex)
        return;
    // A press during a running transition only changes where it is heading: it goes on from the
    // slide shown before the first press.
    if (!_animation) {
        _previousIndex = _currentIndex;
        // The animation runs over the progress from 0 to 1, not over the slide numbers: a value
        // that changes only once (from one whole number to the next) would repaint once, and the
        // slide would jump at the end instead of moving.
        _animation = new QVariantAnimation(this);
        _animation->setDuration(SlideDurationMs);
        _animation->setEasingCurve(QEasingCurve::OutCubic);
        _animation->setStartValue(0.0);
        _animation->setEndValue(1.0);
        connect(_animation.data(), &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
        // The last frame of a transition is drawn by the repaint after it, with no ghost left over.
        connect(_animation.data(), &QAbstractAnimation::finished, this, qOverload<>(&QWidget::update));
        _animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
    _currentIndex = index;
    _reverse = reverse;
    if (_timer.isActive())
        _timer.start(_interval, this);
    update();
    Q_EMIT currentSlideChanged(index);
}

QSize SlideShow::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    QSize labelSize;
    for (const QString &label : _labels)
        labelSize = labelSize.expandedTo(metrics.boundingRect(rect(), Qt::TextWordWrap, label).size());
    QSize pixmapSize;
    for (const QPixmap &pixmap : _pixmaps)
        pixmapSize = pixmapSize.expandedTo(pixmap.deviceIndependentSize().toSize());
    return { qMax(labelSize.width(), pixmapSize.width()), labelSize.height() + Spacing + pixmapSize.height() };
}

void SlideShow::startShow(int interval)
{
    if (interval > 0)
        _interval = interval;
    _timer.start(_interval, this);
}

void SlideShow::stopShow()
{
    _timer.stop();
}

void SlideShow::nextSlide()
{
    if (_labels.isEmpty())
        return;
    showSlide((_currentIndex + 1) % count(), false);
}

void SlideShow::prevSlide()
{
    if (_labels.isEmpty())
        return;
    showSlide(_currentIndex > 0 ? _currentIndex - 1 : count() - 1, true);
}

void SlideShow::reset()
{
    stopShow();
    _pixmaps.clear();
    _labels.clear();
    updateGeometry();
    update();
}

void SlideShow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (!_animation || _animation->state() != QAbstractAnimation::Running) {
        drawSlide(&painter, _currentIndex);
        return;
    }
    const qreal progress = _animation->currentValue().toReal();
    const int direction = _reverse ? 1 : -1;

    painter.setOpacity(1 - progress);
    painter.translate(direction * SlideDistance * progress, 0);
    drawSlide(&painter, _previousIndex);

    painter.resetTransform();
    painter.setOpacity(progress);
    painter.translate(-direction * SlideDistance * (1 - progress), 0);
    drawSlide(&painter, _currentIndex);
}

void SlideShow::drawSlide(QPainter *painter, int index)
{
    const QString label = _labels.value(index);
    const QRect labelRect = style()->itemTextRect(fontMetrics(), rect(), Qt::AlignBottom | Qt::AlignHCenter | Qt::TextWordWrap,
        isEnabled(), label);
    style()->drawItemText(painter, labelRect, Qt::AlignCenter | Qt::TextWordWrap, palette(), isEnabled(), label, QPalette::WindowText);
    const QPixmap pixmap = _pixmaps.value(index);
    const QRect pixmapRect = style()->itemPixmapRect(QRect(0, 0, width(), labelRect.top() - Spacing), Qt::AlignCenter, pixmap);
    style()->drawItemPixmap(painter, pixmapRect, Qt::AlignCenter, pixmap);
}

void SlideShow::mousePressEvent(QMouseEvent *event)
{
    _pressPoint = event->position().toPoint();
}

void SlideShow::mouseReleaseEvent(QMouseEvent *event)
{
    if (!_animation && (_pressPoint - event->position().toPoint()).manhattanLength() < QApplication::startDragDistance())
        Q_EMIT clicked();
}

void SlideShow::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == _timer.timerId())
        nextSlide();
}

} // namespace TLN
