/*
 * Drives one Flow2Auth at a time and shows its progress. startAuth swaps the flow and opens the
 * browser; the flow's status signals then switch between a spinner with locked buttons and a
 * countdown, and its result is shown and passed on as authResult. A skip counter shared by the
 * status handler and stopSpinner keeps the "copied" message readable for a few ticks.
 */
#include "wizard/flow2authwidget.h"

#include "qprogressindicator.h"
#include "theme.h"
#include "wizard/wizardstylehelpers.h"

#include <QPixmap>
#include <QPushButton>

namespace TLN {

Flow2AuthWidget::Flow2AuthWidget(QWidget *parent)
    : QWidget(parent)
    , _progressIndicator(new QProgressIndicator(this))
{
    _ui.setupUi(this);
    WizardStyleHelpers::setupErrorLabel(_ui.errorLabel);
    _ui.errorLabel->setTextFormat(Qt::RichText);

    connect(_ui.openLinkButton, &QPushButton::clicked, this, &Flow2AuthWidget::slotOpenBrowser);
    connect(_ui.copyLinkButton, &QPushButton::clicked, this, &Flow2AuthWidget::slotCopyLinkToClipboard);

    WizardStyleHelpers::placeBusyIndicator(_progressIndicator, _ui.progressLayout);
    // Sets the idle look: no status line, no spinner, and both buttons usable since the skip count
    // is 0.
    stopSpinner(false);
    slotStyleChanged();
}

Flow2AuthWidget::~Flow2AuthWidget()
{
    // Deleted here, while the labels and the other members still exist; left to QWidget's
    // destructor, the flow would outlive them. The pointer is null if there is no flow, and
    // deleting null does nothing.
    delete _asyncAuth;
}

void Flow2AuthWidget::startAuth(Account *account)
{
    if (_asyncAuth) {
        // Deferred, because startAuth may be called while a signal of the old flow is still being
        // handled.
        _asyncAuth->deleteLater();
        _asyncAuth = nullptr;
    }
    // A "copied" message from the previous flow must not hold back the countdown of the new one.
    _statusUpdateSkipCount = 0;
    if (!account)
        return;
    _account = account;
    _asyncAuth = new Flow2Auth(account, this);
    // Queued, so the result is handled after the flow's emitting code has returned, and a receiver
    // may then replace the flow.
    connect(_asyncAuth, &Flow2Auth::result, this, &Flow2AuthWidget::slotAuthResult, Qt::QueuedConnection);
    connect(_asyncAuth, &Flow2Auth::statusChanged, this, &Flow2AuthWidget::slotStatusChanged);
    connect(this, &Flow2AuthWidget::pollNow, _asyncAuth, &Flow2Auth::slotPollNow);
    // Comes last, so that status changes it sets off already find their slots connected.
    _asyncAuth->openBrowser();
}

void Flow2AuthWidget::slotAuthResult(
    Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword)
{
    stopSpinner(false);
    switch (r) {
    case Flow2Auth::NotSupported:
        _ui.errorLabel->setText(tr("Unable to open the Browser, please copy the link to your Browser."));
        _ui.errorLabel->show();
        break;
    case Flow2Auth::LoggedIn:
        _ui.errorLabel->hide();
        break;
    case Flow2Auth::Error:
        _ui.errorLabel->setText(errorString);
        _ui.errorLabel->show();
        break;
    }
    // Passed on for each outcome, failures included, once the widget shows its final state.
    Q_EMIT authResult(r, errorString, user, appPassword);
}

void Flow2AuthWidget::slotPollNow()
{
    Q_EMIT pollNow();
}

void Flow2AuthWidget::slotStatusChanged(Flow2Auth::PollStatus status, int secondsLeft)
{
    switch (status) {
    case Flow2Auth::StatusPollCountdown:
        // Copying the link sets the count to 3. The next three ticks bring it to 0 and leave the
        // message and the locked buttons alone; the fourth writes the countdown again and unlocks
        // the buttons.
        if (_statusUpdateSkipCount > 0) {
            --_statusUpdateSkipCount;
            break;
        }
        _ui.statusLabel->setText(tr("Waiting for authorization") + QStringLiteral("… (%1)").arg(secondsLeft));
        stopSpinner(true);
        break;
    case Flow2Auth::StatusPollNow:
        // A real poll ends the hold at once, so its status is not kept waiting.
        _statusUpdateSkipCount = 0;
        _ui.statusLabel->setText(tr("Polling for authorization") + QStringLiteral("…"));
        startSpinner();
        break;
    case Flow2Auth::StatusFetchToken:
        _statusUpdateSkipCount = 0;
        _ui.statusLabel->setText(tr("Starting authorization") + QStringLiteral("…"));
        startSpinner();
        break;
    case Flow2Auth::StatusCopyLinkToClipboard:
        _ui.statusLabel->setText(tr("Link copied to clipboard."));
        // Must be set before stopSpinner(), which keeps both buttons disabled while the count is
        // above 0.
        _statusUpdateSkipCount = 3;
        stopSpinner(true);
        break;
    }
}

void Flow2AuthWidget::slotStyleChanged()
{
    // The logo and the spinner colour follow the window background, so this has to run again after
    // a change of palette: white on dark, black on light.
    const QColor background = palette().color(QPalette::Window);
    _ui.logoLabel->setPixmap(QPixmap(WizardStyleHelpers::browserLogoFile(background)));
    _progressIndicator->setColor(Theme::isDarkColor(background) ? Qt::white : Qt::black);
    _ui.openLinkButton->setText(tr("Open Browser"));
    _ui.copyLinkButton->setText(tr("Copy Link"));
    WizardStyleHelpers::styleHintLabel(_ui.statusLabel);
}

void Flow2AuthWidget::slotOpenBrowser()
{
    _ui.errorLabel->hide();
    // Without a running flow the click only hides the error line.
    if (_asyncAuth)
        _asyncAuth->openBrowser();
}

void Flow2AuthWidget::slotCopyLinkToClipboard()
{
    _ui.errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->copyLinkToClipboard();
}

void Flow2AuthWidget::startSpinner()
{
    _ui.progressLayout->setEnabled(true);
    _ui.statusLabel->setVisible(true);
    _progressIndicator->setVisible(true);
    _progressIndicator->startAnimation();
    // No second browser window or copy can be asked for while a request is under way.
    _ui.openLinkButton->setEnabled(false);
    _ui.copyLinkButton->setEnabled(false);
}

void Flow2AuthWidget::stopSpinner(bool showStatusLabel)
{
    _ui.progressLayout->setEnabled(false);
    _ui.statusLabel->setVisible(showStatusLabel);
    _progressIndicator->setVisible(false);
    _progressIndicator->stopAnimation();
    _ui.openLinkButton->setEnabled(_statusUpdateSkipCount == 0);
    _ui.copyLinkButton->setEnabled(_statusUpdateSkipCount == 0);
}

} // namespace TLN
