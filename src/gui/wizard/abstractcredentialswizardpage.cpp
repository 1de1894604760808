/*
 * Sends the wizard from the credentials to the terms of service while they are pending, and
 * otherwise to the advanced setup.
 */
#include "wizard/abstractcredentialswizardpage.h"

#include "wizard/pellionwizard.h"

namespace TLN {

int AbstractCredentialsWizardPage::nextId() const
{
    // In any other kind of wizard the cast gives null, and the advanced setup page is chosen.
    const auto *pellionWizard = qobject_cast<const PellionWizard *>(wizard());
    return pellionWizard && pellionWizard->termsOfServicePending() ? PellionWizard::PageTermsOfService
                                                                   : PellionWizard::PageAdvancedSetup;
}

} // namespace TLN
