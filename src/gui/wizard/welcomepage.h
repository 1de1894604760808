#pragma once

#include <QWizardPage>

class QPushButton;

namespace TLN {

class LinkLabel;
class PellionWizard;
class SlideShow;

/// The first page: a slide show of what the program offers and the button that starts the log-in.
class WelcomePage : public QWizardPage
{
    Q_OBJECT
public:
    explicit WelcomePage(PellionWizard *wizard);
    void initializePage() override;
    int nextId() const override;
    void setLoginButtonDefault();

private:
    PellionWizard *_wizard;
    SlideShow *_slideShow;
    QPushButton *_previousButton;
    QPushButton *_nextButton;
    QPushButton *_loginButton;
    QPushButton *_createAccountButton;
    LinkLabel *_hostYourOwnServerLabel;
    int _nextPage;
};

} // namespace TLN
