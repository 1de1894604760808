#pragma once

#include <QLabel>
#include <QUrl>

namespace TLN {

/// A label that behaves like a hyperlink: underlined under the pointer, opens its URL on a click.
class LinkLabel : public QLabel
{
    Q_OBJECT
public:
    explicit LinkLabel(QWidget *parent = nullptr);

Q_SIGNALS:
    void clicked();

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void setUnderline(bool on);

    QUrl _url; ///< none is set: the label only looks like a link
};

} // namespace TLN
