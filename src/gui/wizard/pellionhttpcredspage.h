#pragma once

#include "wizard/abstractcredentialswizardpage.h"

class QLabel;
class QLineEdit;

namespace TLN {

class PellionWizard;

/// Asks for the login name and password of servers without the browser login.
class PellionHttpCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    explicit PellionHttpCredsPage(PellionWizard *wizard);

    AbstractCredentials *getCredentials() const override;
    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;
    int nextId() const override;
    void setConnected();
    void setErrorString(const QString &err);

Q_SIGNALS:
    void connectToPLUrl(const QString &url);

private:
    PellionWizard *_wizard;
    QLineEdit *_leUsername;
    QLineEdit *_lePassword;
    QLabel *_errorLabel;
    bool _connected = false;
    bool _checking = false;
};

} // namespace TLN
