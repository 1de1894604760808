#include "wizard/webview.h"

#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

// The build without the web engine: the page says why it is empty and never catches a login.

namespace TLN {

WebView::WebView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("WebView"));
    auto layout = new QVBoxLayout(this);
    auto label
        = new QLabel(tr("The server's login page cannot be shown here. Please log in through the browser."), this);
    label->setObjectName(QStringLiteral("webViewNotice"));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

WebView::~WebView() = default;

bool WebView::isAvailable()
{
    return false;
}

void WebView::registerScheme()
{
}

void WebView::setUrl(const QUrl &url)
{
    Q_UNUSED(url);
}

void WebView::setApprovedCertificates(const QList<QSslCertificate> &certificates)
{
    Q_UNUSED(certificates);
}

void WebView::slotResizeToContents(const QSizeF &size)
{
    Q_UNUSED(size);
}

} // namespace TLN
