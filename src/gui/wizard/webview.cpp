#include "wizard/webview.h"

#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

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

void WebView::setUrl(const QUrl &url)
{
    Q_UNUSED(url);
}

} // namespace TLN
