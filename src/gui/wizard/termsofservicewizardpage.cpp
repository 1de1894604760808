/*
 * Connects the waiting widget to a checker for the wizard's account. The countdown's pollNow and
 * the wizard's onActivate both lead to slotPollNow(); the checker's done signal then either
 * restarts the countdown or moves the wizard on through successfulStep(). initializePage() makes a
 * new checker for the visit and cleanupPage() drops it.
 */
#include "wizard/termsofservicewizardpage.h"

#include "termsofservicechecker.h"
#include "wizard/pellionwizard.h"
#include "wizard/termsofservicecheckwidget.h"

#include <QVBoxLayout>

namespace TLN {

TermsOfServiceWizardPage::TermsOfServiceWizardPage()
    : QWizardPage()
    , _layout(new QVBoxLayout(this))
    , _termsOfServiceCheckWidget(new TermsOfServiceCheckWidget(this))
{
    _layout->addWidget(_termsOfServiceCheckWidget);
    connect(this, &TermsOfServiceWizardPage::styleChanged, _termsOfServiceCheckWidget,
        &TermsOfServiceCheckWidget::slotStyleChanged);
    connect(_termsOfServiceCheckWidget, &TermsOfServiceCheckWidget::pollNow, this,
        &TermsOfServiceWizardPage::slotPollNow);
}

void TermsOfServiceWizardPage::initializePage()
{
    _pellionWizard = qobject_cast<PellionWizard *>(wizard());
    _termsOfServiceChecker = new TermsOfServiceChecker(_pellionWizard->account(), this);
    connect(_termsOfServiceChecker, &TermsOfServiceChecker::done, this, &TermsOfServiceWizardPage::termsOfServiceChecked);
    // A check without an answer says nothing about the terms; unanswered, the page would wait
    // with a running spinner until the window happens to be activated again.
    connect(_termsOfServiceChecker, &TermsOfServiceChecker::failed, this, [this] { _checkFailed = true; });
    _termsOfServiceCheckWidget->setUrl(_pellionWizard->account()->url());
    _termsOfServiceCheckWidget->slotStyleChanged();
    _termsOfServiceCheckWidget->start();
    connect(_pellionWizard, &PellionWizard::onActivate, this, &TermsOfServiceWizardPage::slotPollNow);
}

void TermsOfServiceWizardPage::cleanupPage()
{
    // Undone here so that a second visit does not connect the signal twice and poll twice per
    // activation.
    if (_pellionWizard)
        disconnect(_pellionWizard, &PellionWizard::onActivate, this, &TermsOfServiceWizardPage::slotPollNow);
    if (_termsOfServiceChecker)
        _termsOfServiceChecker->deleteLater();
    // Cleared at once, since deleteLater() leaves the object alive until the event loop runs;
    // slotPollNow() then finds nothing to start.
    _termsOfServiceChecker = nullptr;
}

int TermsOfServiceWizardPage::nextId() const
{
    return PellionWizard::PageAdvancedSetup;
}

void TermsOfServiceWizardPage::slotPollNow()
{
    if (!_termsOfServiceChecker)
        return;
    // Forgets the failure of the previous check. A new one counts only if failed arrives before
    // done, because termsOfServiceChecked() reads the flag then.
    _checkFailed = false;
    _termsOfServiceChecker->start();
}

void TermsOfServiceWizardPage::termsOfServiceChecked()
{
    if (_termsOfServiceChecker && (_checkFailed || _termsOfServiceChecker->needToSign())) {
        _termsOfServiceCheckWidget->termsNotAcceptedYet();
        return;
    }
    _pellionWizard->successfulStep();
}

} // namespace TLN
