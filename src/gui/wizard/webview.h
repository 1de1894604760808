#pragma once

#include <QList>
#include <QSize>
#include <QSslCertificate>
#include <QWidget>

namespace TLN {

class WebLoginPage;

/// The server's own login page inside the program, for servers whose login is the embedded web
/// login. It catches the "cv" URL the server ends the login with and reports what it carries.
/// The web engine comes from a library of its own, loaded with the first page; without it the
/// page only says that it cannot be shown here.
class WebView : public QWidget
{
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);
    ~WebView() override;

    /// Whether this installation shows web pages at all (the web engine's library loads).
    static bool isAvailable();

    void setUrl(const QUrl &url);
    /// Certificates the user approved for this server during the address check: the only ones
    /// the page may accept when they fail verification.
    void setApprovedCertificates(const QList<QSslCertificate> &certificates);
    QSize minimumSizeHint() const override { return _size; }

Q_SIGNALS:
    void urlCatched(const QString &user, const QString &pass, const QString &host);

public Q_SLOTS:
    void slotResizeToContents(const QSizeF &size);

private:
    WebLoginPage *_page = nullptr;
    QSize _size;
};

} // namespace TLN
