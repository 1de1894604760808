/*
 * Steps through captioned pictures by timer, slot or property; currentSlide already names the
 * target while the transition to it is still running.
 */
#pragma once

#include <QBasicTimer>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>

namespace TLN {

/// Shows one picture with its caption at a time and slides and fades between them.
class SlideShow : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
    Q_PROPERTY(int currentSlide READ currentSlide WRITE setCurrentSlide NOTIFY currentSlideChanged)
public:
    explicit SlideShow(QWidget *parent = nullptr);

    void addSlide(const QPixmap &pixmap, const QString &label);

    int interval() const { return _interval; }
    void setInterval(int interval);
    int currentSlide() const { return _currentIndex; }
    void setCurrentSlide(int index);

    QSize sizeHint() const override;

Q_SIGNALS:
    void clicked();
    void currentSlideChanged(int index);
    void intervalChanged();

public Q_SLOTS:
    // An interval of 0 or less keeps the one already set.
    void startShow(int interval = 0);
    void stopShow();
    void nextSlide();
    void prevSlide();
    void reset();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    void drawSlide(QPainter *painter, int index);

    // Direction of the transition: true moves the slides to the right, false to the left.
    bool _reverse = false;
    int _interval = 3500;
    int _currentIndex = 0;
    QPoint _pressPoint;
    QBasicTimer _timer;
    // Runs parallel to _pixmaps: addSlide() appends to both and reset() clears both.
    QStringList _labels;
    QList<QPixmap> _pixmaps;
    // Becomes null when the finished animation deletes itself, which tells setCurrentSlide() to
    // make a new one.
    QPointer<QVariantAnimation> _animation;
};

} // namespace TLN
