#include "wizard/webview.h"

#include "common/utility.h"
#include "guiutility.h"
#include "wizard/webviewloginurl.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace TLN {

Q_LOGGING_CATEGORY(lcWizardWebiew, "corvath.gui.wizard.webview", QtInfoMsg)

namespace {
const QByteArray LoginScheme = QByteArrayLiteral("cv");
}

/// Marks the requests the program starts itself as API requests, so the server serves its
/// login page for a client rather than for a browser.
class WebViewPageUrlRequestInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        if (!info.initiator().isEmpty())
            return;
        info.setHttpHeader(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true"));
        qCDebug(lcWizardWebiew) << info.requestMethod() << "add extra header" << "OCS-APIREQUEST";
    }
};

/// Catches the login's result URL instead of loading it.
class WebViewPageUrlSchemeHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob *request) override
    {
        const WebViewLoginUrl::Login login = WebViewLoginUrl::parse(request->requestUrl());
        qCInfo(lcWizardWebiew) << "Got user: " << login.user << ", server: " << login.server;
        // The job gets no answer: the page stays where it is while the wizard goes on.
        request->fail(QWebEngineUrlRequestJob::RequestAborted);
        Q_EMIT urlCatched(login.user, login.password, login.server);
    }

Q_SIGNALS:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
};

/// Pages the login opens in a new window go to the user's browser.
class ExternalWebEnginePage : public QWebEnginePage
{
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override
    {
        if (WebViewLoginUrl::opensInBrowser(url))
            Utility::openBrowser(url);
        else
            qCWarning(lcWizardWebiew) << "Not opening the link of the login page in a browser:" << url.scheme();
        return false;
    }
};

/// The login page: stays on https once it started there, and accepts a failing certificate
/// only when the user approved exactly that one for the server.
class WebEnginePage : public QWebEnginePage
{
    Q_OBJECT
public:
    explicit WebEnginePage(QWebEngineProfile *profile)
        : QWebEnginePage(profile)
    {
        connect(this, &QWebEnginePage::certificateError, this, &WebEnginePage::handleCertificateError);
    }
    void setEnforceHttps(bool on) { _enforceHttps = on; }
    void setApprovedCertificates(const QList<QSslCertificate> &certificates) { _approved = certificates; }

protected:
    // The new window's page lives as long as the login page, so none is left behind.
    QWebEnginePage *createWindow(WebWindowType) override { return new ExternalWebEnginePage(profile(), this); }

    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override
    {
        if (WebViewLoginUrl::mayFollow(url, _enforceHttps))
            return true;
        // Refused at once; the warning does not hold up the page while it waits for OK.
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Security warning"),
            tr("Can not follow non https link on a https website. This might be a security issue. Please contact your administrator"),
            QMessageBox::Ok);
        box->setObjectName(QStringLiteral("securityWarning"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return false;
    }

private:
    void handleCertificateError(QWebEngineCertificateError error)
    {
        const QList<QSslCertificate> chain = error.certificateChain();
        if (!chain.isEmpty() && _approved.contains(chain.first())) {
            error.acceptCertificate();
            return;
        }
        qCWarning(lcWizardWebiew) << "Refused the certificate of" << error.url().host() << error.description();
        error.rejectCertificate();
    }

    bool _enforceHttps = false;
    QList<QSslCertificate> _approved;
};

bool WebView::isAvailable()
{
    return true;
}

void WebView::registerScheme()
{
    if (QWebEngineUrlScheme::schemeByName(LoginScheme).name().isEmpty())
        QWebEngineUrlScheme::registerScheme(QWebEngineUrlScheme(LoginScheme));
}

WebView::WebView(QWidget *parent)
    : QWidget(parent)
    , _progressBar(new QProgressBar(this))
{
    setObjectName(QStringLiteral("WebView"));
    setWindowTitle(QStringLiteral("Form"));
    resize(800, 700);
    _progressBar->setObjectName(QStringLiteral("progressBar"));
    _progressBar->setMaximumHeight(5);
    _progressBar->setValue(0);
    _progressBar->setTextVisible(false);
    _progressBar->setStyleSheet(QStringLiteral("QProgressBar::chunk { background-color: rgba(0, 130, 201, 255); }"));

    _webView = new QWebEngineView(this);
    _webView->setObjectName(QStringLiteral("webEngineView"));
    // A profile of its own with no storage name: cookies and cache stay in memory only.
    _profile = new QWebEngineProfile(this);
    _page = new WebEnginePage(_profile);
    _interceptor = new WebViewPageUrlRequestInterceptor(this);
    _schemeHandler = new WebViewPageUrlSchemeHandler(this);

    const QString userAgent = QString::fromUtf8(Utility::userAgentString());
    _profile->setHttpUserAgent(userAgent);
    QWebEngineProfile::defaultProfile()->setHttpUserAgent(userAgent);
    _profile->setUrlRequestInterceptor(_interceptor);
    _profile->installUrlSchemeHandler(LoginScheme, _schemeHandler);
    _profile->setHttpAcceptLanguage(WebViewLoginUrl::acceptLanguage(QLocale::system().name()));

    _webView->setPage(_page);
    auto *grid = new QVBoxLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    auto *result = new QHBoxLayout;
    result->setObjectName(QStringLiteral("resultLayout"));
    result->setSpacing(0);
    grid->addWidget(_progressBar);
    grid->addLayout(result);
    grid->addWidget(_webView, 1);

    connect(_webView, &QWebEngineView::loadProgress, _progressBar, &QProgressBar::setValue);
    connect(_schemeHandler, &WebViewPageUrlSchemeHandler::urlCatched, this, &WebView::urlCatched);
    connect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebView::slotResizeToContents);
}

WebView::~WebView()
{
    // The page goes before the profile it lives on.
    _webView->setPage(nullptr);
    delete _page;
}

void WebView::setUrl(const QUrl &url)
{
    _page->setEnforceHttps(url.scheme() == QLatin1String("https"));
    _page->setUrl(url);
}

void WebView::setApprovedCertificates(const QList<QSslCertificate> &certificates)
{
    _page->setApprovedCertificates(certificates);
}

void WebView::slotResizeToContents(const QSizeF &size)
{
    _size = size.toSize() + QSize(0, _progressBar->height());
    updateGeometry();
    disconnect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebView::slotResizeToContents);
}

} // namespace TLN

#include "webview_webengine.moc"
