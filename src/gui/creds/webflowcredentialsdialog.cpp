/*
 * Builds the window in which a user signs in again, around one of two login views: the browser
 * flow widget or an embedded web page, chosen once in the constructor. A successful login from
 * either view leaves through the same urlCatched signal, so a listener need not know which one
 * ran. Closing the window drops the view and then emits onClose, and rejecting the dialog takes
 * the same route. Style changes and activation are passed on as signals, to which the flow widget
 * is connected.
 */
#include "creds/webflowcredentialsdialog.h"

#include "account.h"
#include "application.h"
#include "pelliongui.h"
#include "wizard/flow2authwidget.h"
#include "wizard/webview.h"
#include "wizard/wizardstylehelpers.h"

#include <QCloseEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace TLN {

WebFlowCredentialsDialog::WebFlowCredentialsDialog(Account *account, bool useFlow2, QWidget *parent)
    : QDialog(parent)
    , _useFlow2(useFlow2)
{
    setObjectName(QStringLiteral("WebFlowCredentialsDialog"));
    setWindowTitle(tr("Log in again"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    _layout = new QVBoxLayout(this);
    // Read before the outer layout is zeroed: the inner layout takes over these defaults, so the
    // margin is applied once, not twice.
    const int spacing = _layout->spacing();
    const QMargins margins = _layout->contentsMargins();
    _layout->setSpacing(0);
    _layout->setContentsMargins(0, 0, 0, 0);

    _containerLayout = new QVBoxLayout;
    _containerLayout->setSpacing(spacing);
    _containerLayout->setContentsMargins(margins);

    _infoLabel = new QLabel(this);
    _infoLabel->setObjectName(QStringLiteral("infoLabel"));
    _infoLabel->setTextFormat(Qt::PlainText);
    _infoLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    _infoLabel->setWordWrap(true);
    _containerLayout->addWidget(_infoLabel);

    // Just one view is created; the other pointer stays null, which setLoginUrl and closeEvent
    // test for.
    if (_useFlow2) {
        _flow2AuthWidget = new Flow2AuthWidget(this);
        _containerLayout->addWidget(_flow2AuthWidget);
        connect(_flow2AuthWidget, &Flow2AuthWidget::authResult, this, &WebFlowCredentialsDialog::slotFlow2AuthResult);
        connect(this, &WebFlowCredentialsDialog::styleChanged, _flow2AuthWidget, &Flow2AuthWidget::slotStyleChanged);
        // Coming back from the browser polls at once.
        connect(this, &WebFlowCredentialsDialog::onActivate, _flow2AuthWidget, &Flow2AuthWidget::slotPollNow);
        _flow2AuthWidget->startAuth(account);
    } else {
        _webView = new WebView(this);
        // A server whose certificate the user approved when adding the account loads as it did then.
        if (account)
            _webView->setApprovedCertificates(account->approvedCerts());
        _containerLayout->addWidget(_webView, 1);
        connect(_webView, &WebView::urlCatched, this, &WebFlowCredentialsDialog::urlCatched);
    }

    if (auto app = qobject_cast<Application *>(qApp))
        connect(app, &Application::isShowingSettingsDialog, this, &WebFlowCredentialsDialog::slotShowSettingsDialog);

    _errorLabel = new QLabel(this);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setTextFormat(Qt::PlainText);
    WizardStyleHelpers::setupErrorLabel(_errorLabel);
    _containerLayout->addWidget(_errorLabel);

    _layout->addLayout(_containerLayout);
}

void WebFlowCredentialsDialog::setInfoText(const QString &msg)
{
    _infoLabel->setText(msg);
}

void WebFlowCredentialsDialog::setLoginUrl(const QUrl &url)
{
    if (_webView)
        _webView->setUrl(url);
}

void WebFlowCredentialsDialog::slotFlow2AuthResult(
    Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword)
{
    Q_UNUSED(errorString);
    // A login is passed on with an empty host; any other result leaves the window open and raises
    // it.
    if (r == Flow2Auth::LoggedIn)
        Q_EMIT urlCatched(user, appPassword, QString());
    else
        slotShowSettingsDialog();
}

// The dialog is the timer's context, so destroying it within the 100 ms cancels the call.
void WebFlowCredentialsDialog::slotShowSettingsDialog()
{
    // Raised a moment later, so that the settings window does not end up over it.
    QTimer::singleShot(100, this, [this] { PellionGui::raiseDialog(this); });
}

void WebFlowCredentialsDialog::changeEvent(QEvent *e)
{
    switch (e->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        Q_EMIT styleChanged();
        break;
    case QEvent::ActivationChange:
        // This event also arrives when the window loses activation, which must not trigger a poll.
        if (isActiveWindow())
            Q_EMIT onActivate();
        break;
    default:
        break;
    }
    QDialog::changeEvent(e);
}

void WebFlowCredentialsDialog::reject()
{
    close();
}

// QDialog::closeEvent is not called, as it would call reject(), which here leads back to close().
// The views go through deleteLater because the close may come from a handler of their own signals.
// A repeated close finds both pointers null and just emits onClose again.
void WebFlowCredentialsDialog::closeEvent(QCloseEvent *e)
{
    Q_UNUSED(e);
    if (_webView) {
        _webView->deleteLater();
        _webView = nullptr;
    }
    if (_flow2AuthWidget) {
        _flow2AuthWidget->startAuth(nullptr);
        _flow2AuthWidget->deleteLater();
        _flow2AuthWidget = nullptr;
    }
    Q_EMIT onClose();
}

} // namespace TLN
