#pragma once

#include <QPointer>
#include <QWizardPage>

class QVBoxLayout;

namespace TLN {

class PellionWizard;
class TermsOfServiceChecker;
class TermsOfServiceCheckWidget;

/// Asks the user to accept the server's terms of service in the browser, and moves on once the
/// server says they were accepted.
class TermsOfServiceWizardPage : public QWizardPage
{
    Q_OBJECT
public:
    TermsOfServiceWizardPage();

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override { return false; }
    int nextId() const override;

    TermsOfServiceCheckWidget *checkWidget() const { return _termsOfServiceCheckWidget; }

Q_SIGNALS:
    void styleChanged();

public Q_SLOTS:
    void slotPollNow();
    void termsOfServiceChecked();

private:
    QVBoxLayout *_layout;
    PellionWizard *_pellionWizard = nullptr;
    QPointer<TermsOfServiceChecker> _termsOfServiceChecker;
    TermsOfServiceCheckWidget *_termsOfServiceCheckWidget;
    bool _checkFailed = false;
};

} // namespace TLN
