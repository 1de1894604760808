#pragma once

#include "ui_webview.h"

#include <QList>
#include <QSize>
#include <QSslCertificate>
#include <QWidget>

class QWebEngineProfile;
class QWebEngineView;

namespace TLN {

class WebEnginePage;
class WebViewPageUrlRequestInterceptor;
class WebViewPageUrlSchemeHandler;

/// The server's own login page inside the program, for servers whose login is the embedded web
/// login. It catches the "cv" URL the server ends the login with and reports what it carries.
/// The first one made starts the web engine.
class WebView : public QWidget
{
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);
    ~WebView() override;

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
    ::Ui::WebView _ui;
    QWebEngineView *_webview = nullptr;
    QWebEngineProfile *_profile = nullptr;
    WebEnginePage *_page = nullptr;
    WebViewPageUrlRequestInterceptor *_interceptor = nullptr;
    WebViewPageUrlSchemeHandler *_schemeHandler = nullptr;
    QSize _size;
};

} // namespace TLN
