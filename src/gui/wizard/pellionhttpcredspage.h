#pragma once

#include "wizard/abstractcredentialswizardpage.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressIndicator;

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

public Q_SLOTS:
    void slotStyleChanged();

private:
    void startSpinner();
    void stopSpinner();

    PellionWizard *_wizard;
    QProgressIndicator *_progressIndicator;
    QLabel *_topLabel;
    QLabel *_usernameLabel;
    QLineEdit *_leUsername;
    QLineEdit *_lePassword;
    QLabel *_errorLabel;
    QLabel *_tokenLabel;
    QLabel *_bottomLabel;
    QHBoxLayout *_resultLayout;
    bool _connected = false;
};

} // namespace TLN
