/*
 * Makes a label look like a link by underlining its text and showing a hand cursor while the
 * pointer is over it, and reports a mouse release on it through clicked().
 */
#include "wizard/linklabel.h"

#include "guiutility.h"

namespace TLN {

LinkLabel::LinkLabel(QWidget *parent)
    : QLabel(parent)
{
}

void LinkLabel::setUnderline(bool on)
{
    // font() gives no way to change the label in place, so a copy is altered and set back.
    QFont f = font();
    f.setUnderline(on);
    setFont(f);
}

void LinkLabel::enterEvent(QEnterEvent *event)
{
    setUnderline(true);
    setCursor(Qt::PointingHandCursor);
    QLabel::enterEvent(event);
}

void LinkLabel::leaveEvent(QEvent *event)
{
    setUnderline(false);
    setCursor(Qt::ArrowCursor);
    QLabel::leaveEvent(event);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (_url.isValid())
        Utility::openBrowser(_url, this);
    Q_EMIT clicked();
    QLabel::mouseReleaseEvent(event);
}

} // namespace TLN
