#pragma once

#include <QWizardPage>

class QPushButton;

namespace TLN {

class PellionWizard;

/// The first page: what the program does and the button that starts the log-in.
class WelcomePage : public QWizardPage
{
    Q_OBJECT
public:
    explicit WelcomePage(PellionWizard *wizard);
    int nextId() const override;
    void setLoginButtonDefault();

private:
    PellionWizard *_wizard;
    QPushButton *_loginButton;
    int _nextPage;
};

} // namespace TLN
