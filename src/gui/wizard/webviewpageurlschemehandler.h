#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace TLN {

/// Catches the login's result URL ("cv://login/…") instead of loading it.
class WebViewPageUrlSchemeHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT
public:
    explicit WebViewPageUrlSchemeHandler(QObject *parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob *request) override;

Q_SIGNALS:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
};

} // namespace TLN
