/*
 * Paints one slide at rest and two overlapping ones during a transition. Timer ticks, nextSlide()
 * and prevSlide() all go through setCurrentSlide(), which moves the index at once and starts an
 * animation whose start and end values are the two slide numbers. Animation steps only request a
 * repaint; paintEvent() reads the slides and the progress back from the animation.
 */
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
    // A running timer keeps its old period until it is started again.
    if (_timer.isActive())
        _timer.start(_interval, this);
    Q_EMIT intervalChanged();
}

void SlideShow::setCurrentSlide(int index)
{
    if (index == _currentIndex)
        return;
    // While a transition runs a new index only changes where it is heading: it goes on from the
    // slide shown before the first change.
    if (!_animation) {
        _animation = new QVariantAnimation(this);
        _animation->setDuration(SlideDurationMs);
        _animation->setEasingCurve(QEasingCurve::OutCubic);
        // Slide numbers as real numbers: whole numbers would change once, at the end, and the
        // transition would draw one frame instead of moving.
        _animation->setStartValue(qreal(_currentIndex));
        connect(_animation.data(), &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
        // The repaint after the last frame draws the new slide alone, with no ghost left over.
        connect(_animation.data(), &QAbstractAnimation::finished, this, qOverload<>(&QWidget::update));
    }
    _animation->setEndValue(qreal(index));
    // start() does nothing on an animation that already runs, so a changed target keeps the time
    // already elapsed.
    _animation->start(QAbstractAnimation::DeleteWhenStopped);
    // Compared while _currentIndex still holds the old slide.
    _reverse = index < _currentIndex;
    _currentIndex = index;
    // The new slide gets its full interval, even when it was chosen just before a tick.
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
    // In the widget's own units: a high-resolution picture is drawn at half its pixel size.
    for (const QPixmap &pixmap : _pixmaps)
        pixmapSize = pixmapSize.expandedTo(pixmap.deviceIndependentSize().toSize());
    // Width and height are maxima over all slides, not those of one slide: captions of 200x20 and
    // 150x40 with a 300x180 picture give 300 by 40 + 6 + 180 = 226.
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
    setCurrentSlide((_currentIndex + 1) % _labels.size());
    // From the last slide to the first the index falls, which setCurrentSlide() takes for going
    // back. The repaint is only queued, so correcting the direction here is still in time.
    _reverse = false;
}

void SlideShow::prevSlide()
{
    if (_labels.isEmpty())
        return;
    // Slide 0 wraps to the last one: with 4 slides the index rises from 0 to 3, so the direction
    // has to be corrected here too.
    setCurrentSlide(_currentIndex > 0 ? _currentIndex - 1 : int(_labels.size()) - 1);
    _reverse = true;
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
    const int from = _animation->startValue().toInt();
    const int to = _animation->endValue().toInt();
    const qreal progress
        = _animation->easingCurve().valueForProgress(qreal(_animation->currentTime()) / _animation->duration());
    const int direction = _reverse ? 1 : -1;

    // Going forward, the old slide leaves to the left while the new one comes in from the right:
    // at progress 0.25 the old one has opacity 0.75 and offset -100, the new one opacity 0.25 and
    // offset 300.
    painter.setOpacity(1 - progress);
    painter.translate(direction * SlideDistance * progress, 0);
    drawSlide(&painter, from);

    // translate() adds to the transform in place, so the old slide's shift has to be removed
    // first.
    painter.resetTransform();
    painter.setOpacity(progress);
    painter.translate(-direction * SlideDistance * (1 - progress), 0);
    drawSlide(&painter, to);
}

void SlideShow::drawSlide(QPainter *painter, int index)
{
    // value() gives an empty caption, and below a null picture, for an index outside the lists, as
    // after reset().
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
    // A press that moved as far as a drag, or a release during a transition, does not count as a
    // click.
    if (!_animation && (_pressPoint - event->position().toPoint()).manhattanLength() < QApplication::startDragDistance())
        Q_EMIT clicked();
}

void SlideShow::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == _timer.timerId())
        nextSlide();
    else
        QWidget::timerEvent(event);
}

} // namespace TLN
