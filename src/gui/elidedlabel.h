#pragma once

#include <QLabel>

namespace TLN {

/// A label that shows its text shortened with an ellipsis to its width.
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    void setText(const QString &text);
    void setElideMode(Qt::TextElideMode mode);
    QString fullText() const { return _fullText; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _fullText;
    Qt::TextElideMode _mode = Qt::ElideNone;
};

} // namespace TLN
