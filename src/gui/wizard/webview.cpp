#include "wizard/webview.h"

#include "common/utility.h"
#include "wizard/webengineglcontext.h"
#include "wizard/webenginepage.h"
#include "wizard/webviewloginurl.h"
#include "wizard/webviewpageurlrequestinterceptor.h"
#include "wizard/webviewpageurlschemehandler.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

namespace TLN {

Q_LOGGING_CATEGORY(lcWizardWebiew, "corvath.gui.wizard.webview", QtInfoMsg)

namespace {
const QByteArray LoginScheme = QByteArrayLiteral("cv");

/// The engine must know the scheme before its first object; a second login page finds it known.
void registerLoginScheme()
{
    if (QWebEngineUrlScheme::schemeByName(LoginScheme).name().isEmpty())
        QWebEngineUrlScheme::registerScheme(QWebEngineUrlScheme(LoginScheme));
}
} // namespace

WebView::WebView(QWidget *parent)
    : QWidget(parent)
{
    _ui.setupUi(this);
    WebEngineGlContext::makeDeferred();
    registerLoginScheme();

    _webview = new QWebEngineView(this);
    _webview->setObjectName(QStringLiteral("webEngineView"));
    // A profile of its own with no storage name: cookies and cache stay in memory only.
    _profile = new QWebEngineProfile(this);
    _page = new WebEnginePage(_profile);
    _interceptor = new WebViewPageUrlRequestInterceptor(this);
    _schemeHandler = new WebViewPageUrlSchemeHandler(this);
    connect(_page, &QWebEnginePage::certificateError, _page, &WebEnginePage::slotCertificateError);

    const QString userAgent = QString::fromUtf8(Utility::userAgentString());
    _profile->setHttpUserAgent(userAgent);
    QWebEngineProfile::defaultProfile()->setHttpUserAgent(userAgent);
    _profile->setUrlRequestInterceptor(_interceptor);
    _profile->installUrlSchemeHandler(LoginScheme, _schemeHandler);
    _profile->setHttpAcceptLanguage(WebViewLoginUrl::acceptLanguage(QLocale::system().name()));

    _webview->setPage(_page);
    _ui.verticalLayout->addWidget(_webview, 1);

    connect(_webview, &QWebEngineView::loadProgress, _ui.progressBar, &QProgressBar::setValue);
    connect(_schemeHandler, &WebViewPageUrlSchemeHandler::urlCatched, this, &WebView::urlCatched);
    connect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebView::slotResizeToContents);
}

WebView::~WebView()
{
    // The page lives on the profile, a child of this widget: it goes first.
    _webview->setPage(nullptr);
    delete _page;
}

void WebView::setUrl(const QUrl &url)
{
    // Set before the load starts, so its first navigation is judged by the new address.
    _page->setEnforceHttps(url.scheme() == QLatin1String("https"));
    _page->setUrl(url);
}

void WebView::setApprovedCertificates(const QList<QSslCertificate> &certificates)
{
    _page->setApprovedCertificates(certificates);
}

void WebView::slotResizeToContents(const QSizeF &size)
{
    _size = size.toSize() + QSize(0, _ui.progressBar->height());
    updateGeometry();
    // The first size is the one the page wants; later ones follow what the user does.
    disconnect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebView::slotResizeToContents);
}

} // namespace TLN
