#include "wizard/webengineglcontext.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#if QT_CONFIG(opengl)
// Qt's own hook for the context that all others share.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
#endif

namespace TLN {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiew)

namespace {
#if QT_CONFIG(opengl)
/// The context left for later; any other shared context is Qt's own.
QOpenGLContext *deferredContext = nullptr;

void deleteDeferredContext()
{
    if (QOpenGLContext::globalShareContext() == deferredContext)
        qt_gl_set_global_share_context(nullptr);
    delete deferredContext;
    deferredContext = nullptr;
}
#endif
} // namespace

void WebEngineGlContext::deferUntilFirstPage()
{
#if QT_CONFIG(opengl)
    if (QOpenGLContext::globalShareContext())
        return;
    // Not made yet: the engine sees that a shared context is there and leaves it alone.
    deferredContext = new QOpenGLContext;
    qt_gl_set_global_share_context(deferredContext);
    qAddPostRoutine(deleteDeferredContext);
#endif
}

void WebEngineGlContext::makeDeferred()
{
#if QT_CONFIG(opengl)
    if (!deferredContext || deferredContext->isValid() || QOpenGLContext::globalShareContext() != deferredContext)
        return;
    deferredContext->setScreen(QGuiApplication::primaryScreen());
    deferredContext->setFormat(QSurfaceFormat::defaultFormat());
    // Without OpenGL the engine draws without it, as when it makes the context itself and fails.
    if (!deferredContext->create())
        qCInfo(lcWizardWebiew) << "No OpenGL context for the web engine";
#endif
}

} // namespace TLN
