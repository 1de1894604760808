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
    void setUrl(const QUrl &url) { _url = url; }

Q_SIGNALS:
    void clicked();

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void setUnderline(bool on);

    QUrl _url;
};

} // namespace TLN
