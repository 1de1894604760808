#include "wizard/webloginpage.h"

#include "common/utility.h"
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
    ExternalWebEnginePage(QWebEngineProfile *profile, QObject *parent, WebLoginPage::OpenInBrowser openInBrowser)
        : QWebEnginePage(profile, parent)
        , _openInBrowser(std::move(openInBrowser))
    {
    }
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override
    {
        if (WebViewLoginUrl::opensInBrowser(url)) {
            if (_openInBrowser)
                _openInBrowser(url);
        } else {
            qCWarning(lcWizardWebiew) << "Not opening the link of the login page in a browser:" << url.scheme();
        }
        return false;
    }

private:
    WebLoginPage::OpenInBrowser _openInBrowser;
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
    void setOpenInBrowser(WebLoginPage::OpenInBrowser openInBrowser) { _openInBrowser = std::move(openInBrowser); }

protected:
    // The new window's page lives as long as the login page, so none is left behind.
    QWebEnginePage *createWindow(WebWindowType) override
    {
        return new ExternalWebEnginePage(profile(), this, _openInBrowser);
    }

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
    WebLoginPage::OpenInBrowser _openInBrowser;
};

/// The login page on the web engine.
class WebEngineLogin : public QWidget, public WebLoginPage
{
    Q_OBJECT
public:
    explicit WebEngineLogin(QWidget *parent);
    ~WebEngineLogin() override;

    QWidget *widget() override { return this; }
    void setUrl(const QUrl &url) override;
    void setApprovedCertificates(const QList<QSslCertificate> &certificates) override;
    void setHandlers(LoginCaught loginCaught, SizeKnown sizeKnown, OpenInBrowser openInBrowser) override;

private:
    void contentsSizeChanged(const QSizeF &size);

    QProgressBar *_progressBar = nullptr;
    QWebEngineView *_webView = nullptr;
    QWebEngineProfile *_profile = nullptr;
    WebEnginePage *_page = nullptr;
    WebViewPageUrlRequestInterceptor *_interceptor = nullptr;
    WebViewPageUrlSchemeHandler *_schemeHandler = nullptr;
    LoginCaught _loginCaught;
    SizeKnown _sizeKnown;
};

WebEngineLogin::WebEngineLogin(QWidget *parent)
    : QWidget(parent)
    , _progressBar(new QProgressBar(this))
{
    setObjectName(QStringLiteral("webEngineLogin"));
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
    connect(_schemeHandler, &WebViewPageUrlSchemeHandler::urlCatched, this,
        [this](const QString &user, const QString &pass, const QString &host) {
            if (_loginCaught)
                _loginCaught(user, pass, host);
        });
    connect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebEngineLogin::contentsSizeChanged);
}

WebEngineLogin::~WebEngineLogin()
{
    // The page goes before the profile it lives on.
    _webView->setPage(nullptr);
    delete _page;
}

void WebEngineLogin::setUrl(const QUrl &url)
{
    _page->setEnforceHttps(url.scheme() == QLatin1String("https"));
    _page->setUrl(url);
}

void WebEngineLogin::setApprovedCertificates(const QList<QSslCertificate> &certificates)
{
    _page->setApprovedCertificates(certificates);
}

void WebEngineLogin::setHandlers(LoginCaught loginCaught, SizeKnown sizeKnown, OpenInBrowser openInBrowser)
{
    _loginCaught = std::move(loginCaught);
    _sizeKnown = std::move(sizeKnown);
    _page->setOpenInBrowser(std::move(openInBrowser));
}

void WebEngineLogin::contentsSizeChanged(const QSizeF &size)
{
    // The first size is the one the page wants; later ones follow what the user does.
    disconnect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebEngineLogin::contentsSizeChanged);
    if (_sizeKnown)
        _sizeKnown(size.toSize() + QSize(0, _progressBar->height()));
}

} // namespace TLN

extern "C" Q_DECL_EXPORT TLN::WebLoginPage *tlnCreateWebLoginPage(QWidget *parent)
{
    // The scheme must be known before the engine's first object; this is the first one.
    if (QWebEngineUrlScheme::schemeByName(TLN::LoginScheme).name().isEmpty())
        QWebEngineUrlScheme::registerScheme(QWebEngineUrlScheme(TLN::LoginScheme));
    return new TLN::WebEngineLogin(parent);
}

#include "webenginelogin.moc"
