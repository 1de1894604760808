#pragma once

#include <QWidget>

namespace TLN {

/// The server's own login page inside the program, for servers without the browser login. The
/// page itself comes with the account set-up; until then this widget says so and never
/// catches a login.
class WebView : public QWidget
{
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);
    void setUrl(const QUrl &url);

Q_SIGNALS:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
};

} // namespace TLN
