#pragma once

#include <QWizardPage>

#include <memory>

namespace TLN {

namespace Ui {
class WelcomePage;
}

class PellionWizard;

/// The first page: a slide show of what the program offers and the button that starts the log-in.
class WelcomePage : public QWizardPage
{
    Q_OBJECT
public:
    explicit WelcomePage(PellionWizard *wizard);
    ~WelcomePage() override;

    void initializePage() override;
    int nextId() const override;
    void setLoginButtonDefault();

private:
    std::unique_ptr<Ui::WelcomePage> _ui;
    PellionWizard *_wizard;
    int _nextPage = 1; ///< the server address page
};

} // namespace TLN
