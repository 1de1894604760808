#pragma once

#include <QPointer>
#include <QWizardPage>

class QLabel;
class QPushButton;
class QTimer;

namespace TLN {

class PellionWizard;
class TermsOfServiceChecker;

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
    /// The link to open: the account's address without user information.
    static QUrl termsUrl(const QUrl &accountUrl);

public Q_SLOTS:
    void slotPollNow();

private:
    PellionWizard *pellionWizard() const;
    void startCountdown();
    void checkDone();

    QLabel *_statusLabel;
    QPushButton *_openBrowser;
    QPushButton *_copyLink;
    QTimer *_countdown;
    QPointer<TermsOfServiceChecker> _checker;
    int _secondsLeft = 0;
    bool _failed = false;
};

} // namespace TLN
