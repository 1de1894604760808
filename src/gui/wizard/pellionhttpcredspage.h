/*
 * Declares the password page, whose validatePage asks for a login test through connectToPLUrl and
 * gets the answer through setConnected or setErrorString.
 */
#pragma once

#include "ui_pellionhttpcredspage.h"
#include "wizard/abstractcredentialswizardpage.h"

class QProgressIndicator;

namespace TLN {

class PellionWizard;

/// Asks for the login name and password of servers without the browser login.
class PellionHttpCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    explicit PellionHttpCredsPage(QWidget *parent);

    AbstractCredentials *getCredentials() const override;
    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;
    void setConnected();
    void setErrorString(const QString &err);

Q_SIGNALS:
    void connectToPLUrl(const QString &url);

public Q_SLOTS:
    void slotStyleChanged();

private:
    void startSpinner();
    void stopSpinner();

    ::Ui::PellionHttpCredsPage _ui;
    // True only between setConnected and the next validatePage with both fields filled, which
    // resets it.
    bool _connected = false;
    QProgressIndicator *_progressIndicator;
    PellionWizard *_wizard;
};

} // namespace TLN
