#include "wizard/webviewpageurlschemehandler.h"

#include "wizard/webviewloginurl.h"

#include <QLoggingCategory>
#include <QWebEngineUrlRequestJob>

namespace TLN {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiew)

WebViewPageUrlSchemeHandler::WebViewPageUrlSchemeHandler(QObject *parent)
    : QWebEngineUrlSchemeHandler(parent)
{
}

void WebViewPageUrlSchemeHandler::requestStarted(QWebEngineUrlRequestJob *request)
{
    const WebViewLoginUrl::Login login = WebViewLoginUrl::parse(request->requestUrl());
    qCInfo(lcWizardWebiew) << "Got user: " << login.user << ", server: " << login.server;
    // Answered so that the job does not hang; the page stays where it is while the wizard goes on.
    request->fail(QWebEngineUrlRequestJob::RequestAborted);
    Q_EMIT urlCatched(login.user, login.password, login.server);
}

} // namespace TLN
