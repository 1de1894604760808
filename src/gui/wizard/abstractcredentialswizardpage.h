#pragma once

#include <QWizardPage>

namespace TLN {

class AbstractCredentials;

/// A wizard page that ends with credentials for the new account.
class AbstractCredentialsWizardPage : public QWizardPage
{
    Q_OBJECT
public:
    using QWizardPage::QWizardPage;
    /// New credentials from what the user entered; the caller owns them.
    virtual AbstractCredentials *getCredentials() const = 0;
    /// The terms of service come first when the server still waits for the user to accept them.
    int nextId() const override;
};

} // namespace TLN
