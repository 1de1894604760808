#pragma once

#include <QWebEngineUrlRequestInterceptor>

namespace TLN {

/// Marks the requests the program starts itself as API requests, so the server serves its
/// login page for a client rather than for a browser.
class WebViewPageUrlRequestInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    explicit WebViewPageUrlRequestInterceptor(QObject *parent = nullptr);
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
};

} // namespace TLN
