#include "qprogressindicator.h"

#include <QPainter>

#include <cmath>

QProgressIndicator::Geometry QProgressIndicator::geometryFor(int w)
{
    // std::lround rounds halves away from zero, as the drawing needs.
    const double half = (w - 1) * 0.5;
    Geometry g {};
    g.outerRadius = int(std::lround(half));
    g.innerRadius = int(std::lround(half * 0.38));
    g.capsuleHeight = g.outerRadius - g.innerRadius;
    g.capsuleWidth = int(std::lround(g.capsuleHeight * (w > 32 ? 0.23 : 0.35)));
    g.capsuleRadius = g.capsuleWidth / 2;
    return g;
}

QProgressIndicator::QProgressIndicator(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

QSize QProgressIndicator::sizeHint() const
{
    return { 20, 20 };
}

int QProgressIndicator::heightForWidth(int w) const
{
    return w;
}

void QProgressIndicator::startAnimation()
{
    _angle = 0;
    if (_timerId == -1)
        _timerId = startTimer(_delay, Qt::CoarseTimer);
}

void QProgressIndicator::stopAnimation()
{
    if (_timerId != -1)
        killTimer(_timerId);
    _timerId = -1;
    update();
}

void QProgressIndicator::setAnimationDelay(int delay)
{
    const bool running = _timerId != -1;
    if (running)
        killTimer(_timerId);
    _delay = delay;
    if (running)
        _timerId = startTimer(_delay, Qt::CoarseTimer);
}

void QProgressIndicator::setDisplayedWhenStopped(bool state)
{
    _displayedWhenStopped = state;
    update();
}

void QProgressIndicator::setColor(const QColor &color)
{
    _color = color;
    update();
}

void QProgressIndicator::timerEvent(QTimerEvent *)
{
    _angle = (_angle + 30) % 360;
    update();
}

void QProgressIndicator::paintEvent(QPaintEvent *)
{
    if (!_displayedWhenStopped && !isAnimated())
        return;
    const int w = qMin(width(), height());
    const Geometry g = geometryFor(w);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 12; ++i) {
        QColor colour = _color;
        colour.setAlphaF(1.0f - (float(i) / 12.0f));
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.save();
        p.translate(rect().center());
        p.rotate(_angle - i * 30.0);
        p.drawRoundedRect(int(std::lround(-g.capsuleWidth * 0.5)), -(g.innerRadius + g.capsuleHeight), g.capsuleWidth,
            g.capsuleHeight, g.capsuleRadius, g.capsuleRadius);
        p.restore();
    }
}
