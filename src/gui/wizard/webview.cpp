#include "wizard/webview.h"

#include "guiutility.h"
#include "wizard/webloginpage.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLibrary>
#include <QLoggingCategory>
#include <QOpenGLContext>
#include <QUrl>
#include <QVBoxLayout>

#if QT_CONFIG(opengl)
// Qt's own hook for the context that all others share; the web engine composes in it.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
#endif

namespace TLN {

Q_LOGGING_CATEGORY(lcWebView, "corvath.gui.wizard.webview", QtInfoMsg)

namespace {

using Factory = WebLoginPage *(*)(QWidget *parent);

/// The web engine composes its pages in the shared context. A program drawn in software starts
/// without one (so that an idle program maps no OpenGL at all): it is made here, with the first
/// login page, instead; without it the engine crashes as soon as it shows a page.
void provideSharedGlContext()
{
#if QT_CONFIG(opengl)
    if (QOpenGLContext::globalShareContext() || QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts))
        return;
    auto *context = new QOpenGLContext(QCoreApplication::instance());
    if (!context->create()) {
        qCInfo(lcWebView) << "No OpenGL context for the web engine";
        delete context;
        return;
    }
    qt_gl_set_global_share_context(context);
#endif
}

/// The web engine's library beside the program, loaded once and kept.
Factory pageFactory()
{
    static const Factory factory = [] {
        provideSharedGlContext();
        QLibrary library(QCoreApplication::applicationDirPath() + QStringLiteral("/tolvane_webengine"));
        const auto resolved = reinterpret_cast<Factory>(library.resolve(webLoginPageFactoryName));
        if (!resolved)
            qCInfo(lcWebView) << "No web engine for the login page:" << library.errorString();
        return resolved;
    }();
    return factory;
}

} // namespace

WebView::WebView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("WebView"));
    setWindowTitle(QStringLiteral("Form"));
    resize(800, 700);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (const Factory factory = pageFactory()) {
        _page = factory(this);
        _page->setHandlers(
            [this](const QString &user, const QString &pass, const QString &host) {
                Q_EMIT urlCatched(user, pass, host);
            },
            [this](const QSizeF &size) { slotResizeToContents(size); },
            [this](const QUrl &url) { Utility::openBrowser(url, this); });
        layout->addWidget(_page->widget());
        return;
    }
    auto *label
        = new QLabel(tr("The server's login page cannot be shown here. Please log in through the browser."), this);
    label->setObjectName(QStringLiteral("webViewNotice"));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

// The page is a child widget and goes with this one.
WebView::~WebView() = default;

bool WebView::isAvailable()
{
    return pageFactory() != nullptr;
}

void WebView::setUrl(const QUrl &url)
{
    if (_page)
        _page->setUrl(url);
}

void WebView::setApprovedCertificates(const QList<QSslCertificate> &certificates)
{
    if (_page)
        _page->setApprovedCertificates(certificates);
}

void WebView::slotResizeToContents(const QSizeF &size)
{
    _size = size.toSize();
    updateGeometry();
}

} // namespace TLN
