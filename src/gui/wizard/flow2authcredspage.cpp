/*
 * Runs the browser login as a wizard page around a Flow2AuthWidget. Entering the page starts a
 * flow; a granted login leaves its user and app password here, and connectToPLUrl then asks for
 * the connection. getCredentials builds its result from that pair, and leaving the page backwards
 * drops both.
 */
#include "wizard/flow2authcredspage.h"

#include "creds/credentialsfactory.h"
#include "creds/webflowcredentials.h"
#include "wizard/flow2authwidget.h"
#include "wizard/pellionwizard.h"

#include <QVBoxLayout>

namespace TLN {

Flow2AuthCredsPage::Flow2AuthCredsPage()
    : AbstractCredentialsWizardPage()
    , _widget(new Flow2AuthWidget(this))
{
    setObjectName(QStringLiteral("Flow2AuthCredsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_widget);
    connect(_widget, &Flow2AuthWidget::authResult, this, &Flow2AuthCredsPage::slotFlow2AuthResult);
    connect(this, &Flow2AuthCredsPage::styleChanged, _widget, &Flow2AuthWidget::slotStyleChanged);
    connect(this, &Flow2AuthCredsPage::pollNow, _widget, &Flow2AuthWidget::slotPollNow);
}

PellionWizard *Flow2AuthCredsPage::pellionWizard() const
{
    return qobject_cast<PellionWizard *>(wizard());
}

AbstractCredentials *Flow2AuthCredsPage::getCredentials() const
{
    PellionWizard *w = pellionWizard();
    // Each call makes a new object from the stored login, together with the wizard's client
    // certificate data.
    return new WebFlowCredentials(_user, _appPassword, w->_clientSslCertificate, w->_clientSslKey, w->_clientSslCaCertificates);
}

void Flow2AuthCredsPage::initializePage()
{
    PellionWizard *w = pellionWizard();
    w->account()->setCredentials(CredentialsFactory::create(QStringLiteral("http")));
    _widget->startAuth(w->account().data());
    _widget->slotStyleChanged();
}

void Flow2AuthCredsPage::cleanupPage()
{
    // The cast gives null when the page is not in a PellionWizard, so this clean-up checks it
    // first.
    if (PellionWizard *w = pellionWizard())
        w->raiseWindow();
    // A null account drops the running flow without starting another.
    _widget->startAuth(nullptr);
    _appPassword.clear();
    _user.clear();
}

int Flow2AuthCredsPage::nextId() const
{
    return pellionWizard()->termsOfServicePending() ? PellionWizard::PageTermsOfService : PellionWizard::PageAdvancedSetup;
}

void Flow2AuthCredsPage::setConnected()
{
    pellionWizard()->raiseWindow();
}

void Flow2AuthCredsPage::slotFlow2AuthResult(Flow2Auth::Result r, const QString &, const QString &user, const QString &appPassword)
{
    if (r != Flow2Auth::LoggedIn) {
        // The widget has already shown the error; the page only brings the wizard to the front and
        // stays where it is.
        pellionWizard()->raiseWindow();
        return;
    }
    _user = user;
    _appPassword = appPassword;
    // Emitted after both fields are set, because a listener may call getCredentials() straight
    // away.
    Q_EMIT connectToPLUrl(pellionWizard()->account()->url().toString());
}

void Flow2AuthCredsPage::slotPollNow()
{
    Q_EMIT pollNow();
}

void Flow2AuthCredsPage::slotStyleChanged()
{
    Q_EMIT styleChanged();
}

} // namespace TLN
