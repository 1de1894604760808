/*
 * Runs one login per visit of the page: entering it clears the old login, loads the server's page
 * and enlarges the wizard, and leaving it restores the size. A caught login is stored and
 * announced with its server address, and getCredentials() builds the credentials from what was
 * stored. The parent must be a PellionWizard, as the methods use it without a check.
 */
#include "wizard/webviewpage.h"

#include "creds/webflowcredentials.h"
#include "wizard/pellionwizard.h"
#include "wizard/webview.h"
#include "wizard/webviewloginurl.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>
#include <QVBoxLayout>

namespace TLN {

Q_LOGGING_CATEGORY(lcWizardWebiewPage, "corvath.gui.wizard.webviewpage", QtInfoMsg)

WebViewPage::WebViewPage(QWidget *parent)
    : AbstractCredentialsWizardPage(parent)
    , _wizard(qobject_cast<PellionWizard *>(parent))
{
    setObjectName(QStringLiteral("WebViewPage"));
    qCInfo(lcWizardWebiewPage) << "Time for a webview!";
    _webView = new WebView(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_webView, 1);
    connect(_webView, &WebView::urlCatched, this, &WebViewPage::urlCatched);
}

void WebViewPage::initializePage()
{
    _user.clear();
    _pass.clear();
    // Handed over before the load starts, because the first connection can already raise a
    // certificate error.
    _webView->setApprovedCertificates(_wizard->account()->approvedCerts());
    // User info is dropped, so a name or password in the account's address reaches neither the
    // request nor the log line.
    const QUrl url = WebViewLoginUrl::loginPage(_wizard->account()->url().toString(QUrl::RemoveUserInfo));
    qCInfo(lcWizardWebiewPage) << "Url to auth at: " << url;
    _webView->setUrl(url);

    _originalWizardSize = _wizard->size();
    // The second size is tried only if the first does not fit: on a 1366x768 screen a 600x500
    // wizard fails at 1200x1000 and gets 900x750. If neither fits, size and position stay.
    if (tryToSetWizardSize(_originalWizardSize.width() * 2, _originalWizardSize.height() * 2)
        || tryToSetWizardSize(int(_originalWizardSize.width() * 1.5), int(_originalWizardSize.height() * 1.5)))
        PellionWizard::centerOnScreen(_wizard);
}

bool WebViewPage::tryToSetWizardSize(int width, int height)
{
    // Null when the wizard's corner lies outside every screen.
    QScreen *screen = QGuiApplication::screenAt(_wizard->pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    const QRect available = screen->geometry();
    if (width >= available.width() || height >= available.height())
        return false;
    _wizard->resize(width, height);
    return true;
}

void WebViewPage::cleanupPage()
{
    _wizard->resize(_originalWizardSize);
    PellionWizard::centerOnScreen(_wizard);
}

int WebViewPage::nextId() const
{
    return _wizard->termsOfServicePending() ? PellionWizard::PageTermsOfService : PellionWizard::PageAdvancedSetup;
}

AbstractCredentials *WebViewPage::getCredentials() const
{
    return new WebFlowCredentials(_user, _pass, _wizard->_clientSslCertificate, _wizard->_clientSslKey, {});
}

void WebViewPage::setConnected()
{
    qCInfo(lcWizardWebiewPage) << "YAY! we are connected!";
}

void WebViewPage::urlCatched(const QString &user, const QString &pass, const QString &host)
{
    qCInfo(lcWizardWebiewPage) << "Got user: " << user << ", server: " << host;
    // Stored before the signal, since a directly connected slot may ask for the credentials while
    // it is being emitted.
    _user = user;
    _pass = pass;
    // The address is taken over only once the set-up found it to be the server that was checked.
    Q_EMIT connectToPLUrl(host);
}

} // namespace TLN
