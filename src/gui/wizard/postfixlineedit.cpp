/*
 * Keeps a fixed ending out of a line edit's own text: setPostfix() reserves room for it in the
 * right text margin, paintEvent() draws it there in the disabled text colour, and fullText() and
 * setFullText() add it and strip it.
 */
#include "wizard/postfixlineedit.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace TLN {

namespace {
constexpr int Spacing = 4;
}

PostfixLineEdit::PostfixLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
}

void PostfixLineEdit::setPostfix(const QString &postfix)
{
    const int oldWidth = _postfix.isEmpty() ? 0 : qRound(QFontMetricsF(font()).horizontalAdvance(_postfix)) + Spacing;
    _postfix = postfix;
    QMargins margins = textMargins();
    const int width = _postfix.isEmpty() ? 0 : qRound(QFontMetricsF(font()).horizontalAdvance(_postfix)) + Spacing;
    // Only the old postfix's share is swapped, so the rest of the margin stays: with 64 reserved
    // before and 34 needed now, a right margin of 70 becomes 40.
    margins.setRight(margins.right() - oldWidth + width);
    setTextMargins(margins);
    update();
}

QString PostfixLineEdit::fullText() const
{
    return text() + _postfix;
}

void PostfixLineEdit::setFullText(const QString &text)
{
    QString visible = text;
    if (!_postfix.isEmpty() && visible.endsWith(_postfix, Qt::CaseSensitive))
        visible.chop(_postfix.size());
    setText(visible);
}

void PostfixLineEdit::paintEvent(QPaintEvent *event)
{
    QLineEdit::paintEvent(event);
    if (_postfix.isEmpty())
        return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    QStyleOptionFrame option;
    initStyleOption(&option);
    QRect rect = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    rect.setTop(rect.top() + 3);
    // Starts the postfix at the same width from the right edge that setPostfix() reserved.
    rect.setLeft(width() - qRound(QFontMetricsF(font()).horizontalAdvance(_postfix)) - Spacing);
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop, _postfix);
}

} // namespace TLN
