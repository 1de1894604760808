/*
 * Keeps the full text apart from the displayed one, so each resize elides from the original and a
 * label made wider again gets its words back.
 */
#include "elidedlabel.h"

#include <QResizeEvent>

namespace TLN {

ElidedLabel::ElidedLabel(QWidget *parent)
    : QLabel(parent)
{ }

void ElidedLabel::setText(const QString &text)
{
    _fullText = text;
    QLabel::setText(text);
    update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    _mode = mode;
    update();
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    QLabel::setText(QFontMetrics(font()).elidedText(_fullText, _mode, event->size().width()));
}

} // namespace TLN
