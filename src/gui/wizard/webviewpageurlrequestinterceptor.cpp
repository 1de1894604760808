#include "wizard/webviewpageurlrequestinterceptor.h"

#include <QLoggingCategory>

namespace TLN {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiew)

WebViewPageUrlRequestInterceptor::WebViewPageUrlRequestInterceptor(QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent)
{
}

void WebViewPageUrlRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    // Requests of the page's own content have an initiator; they go out as a browser's would.
    if (!info.initiator().isEmpty())
        return;
    info.setHttpHeader(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true"));
    qCDebug(lcWizardWebiew) << info.requestMethod() << "add extra header" << "OCS-APIREQUEST";
}

} // namespace TLN
