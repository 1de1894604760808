/*
 * Counts down to the next check in one-second ticks and asks for it with pollNow when the count
 * runs out. From then on _isBusy makes the ticks idle until termsNotAcceptedYet() reports back and
 * restarts the count. showWaiting() and showPolling() switch label, spinner and buttons between
 * the two states, while a copied link holds its own message for a few ticks. setUrl() has to come
 * before start(), which opens that address.
 */
#include "wizard/termsofservicecheckwidget.h"

#include "configfile.h"
#include "qprogressindicator.h"
#include "theme.h"
#include "wizard/wizardstylehelpers.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTimer>
#include <QPixmap>

namespace TLN {

Q_LOGGING_CATEGORY(lcTermsOfServiceCheckWidget, "corvath.gui.wizard.termsofservicecheckwidget", QtInfoMsg)

namespace {
constexpr int CopiedMessageTicks = 3;
} // namespace

TermsOfServiceCheckWidget::TermsOfServiceCheckWidget(QWidget *parent)
    : QWidget(parent)
    , _progressIndicator(new QProgressIndicator(this))
    , _pollTimer(new QTimer(this))
{
    _pollTimer->setInterval(1000);
    connect(_pollTimer, &QTimer::timeout, this, &TermsOfServiceCheckWidget::slotPollTimerTimeout);
    _ui.setupUi(this);

    connect(_ui.openLinkButton, &QPushButton::clicked, this, &TermsOfServiceCheckWidget::slotOpenBrowser);
    connect(_ui.copyLinkButton, &QPushButton::clicked, this, &TermsOfServiceCheckWidget::slotCopyLinkToClipboard);

    WizardStyleHelpers::placeBusyIndicator(_progressIndicator, _ui.progressLayout);
    // The label stays hidden until there is a status to show.
    stopSpinner(false);
    slotStyleChanged();
}

void TermsOfServiceCheckWidget::setUrl(const QUrl &url)
{
    _url = url;
}

void TermsOfServiceCheckWidget::start()
{
    const auto interval = ConfigFile().remotePollInterval();
    qCInfo(lcTermsOfServiceCheckWidget) << "setting remote poll timer interval to" << interval.count() << "msec";
    // Whole seconds, with the rest dropped: 5000 ms gives 5, so the ticks show 4, 3, 2 and 1, and
    // the fifth one polls.
    _secondsInterval = interval.count() / 1000;
    _secondsLeft = _secondsInterval;
    _pollTimer->start();
    QDesktopServices::openUrl(_url);
}

void TermsOfServiceCheckWidget::termsNotAcceptedYet()
{
    _secondsLeft = _secondsInterval;
    _isBusy = false;
    showWaiting();
}

void TermsOfServiceCheckWidget::slotPollTimerTimeout()
{
    if (_isBusy)
        return;
    --_secondsLeft;
    // Set before pollNow goes out, so an answer given during the emit can clear it and nothing
    // afterwards sets it again.
    _isBusy = true;
    if (_secondsLeft <= 0) {
        showPolling();
        Q_EMIT pollNow();
        return;
    }
    showWaiting();
    _isBusy = false;
}

void TermsOfServiceCheckWidget::showWaiting()
{
    // The countdown goes on while the copied message stays: a count of 3 swallows three updates,
    // and the fourth writes the label and frees the buttons.
    if (_statusUpdateSkipCount > 0) {
        --_statusUpdateSkipCount;
        return;
    }
    _ui.statusLabel->setText(tr("Waiting for terms to be accepted") + QStringLiteral("… (%1)").arg(_secondsLeft));
    stopSpinner(true);
}

void TermsOfServiceCheckWidget::showPolling()
{
    // A check ends the copied message early; with the count at 0, the next stopSpinner() enables
    // the buttons again.
    _statusUpdateSkipCount = 0;
    _ui.statusLabel->setText(tr("Polling") + QStringLiteral("…"));
    startSpinner();
}

void TermsOfServiceCheckWidget::slotOpenBrowser()
{
    QDesktopServices::openUrl(_url);
}

void TermsOfServiceCheckWidget::slotCopyLinkToClipboard()
{
    // Has to be set before stopSpinner(), which keeps both buttons disabled while the count is
    // above 0.
    _statusUpdateSkipCount = CopiedMessageTicks;
    _ui.statusLabel->setText(tr("Link copied to clipboard."));
    stopSpinner(true);
    QApplication::clipboard()->setText(_url.toString(QUrl::FullyEncoded));
}

void TermsOfServiceCheckWidget::startSpinner()
{
    _ui.progressLayout->setEnabled(true);
    _ui.statusLabel->setVisible(true);
    _progressIndicator->setVisible(true);
    _progressIndicator->startAnimation();
    _ui.openLinkButton->setEnabled(false);
    _ui.copyLinkButton->setEnabled(false);
}

void TermsOfServiceCheckWidget::stopSpinner(bool showStatusLabel)
{
    _ui.progressLayout->setEnabled(false);
    _ui.statusLabel->setVisible(showStatusLabel);
    _progressIndicator->setVisible(false);
    _progressIndicator->stopAnimation();
    _ui.openLinkButton->setEnabled(_statusUpdateSkipCount == 0);
    _ui.copyLinkButton->setEnabled(_statusUpdateSkipCount == 0);
}

void TermsOfServiceCheckWidget::slotStyleChanged()
{
    const QColor background = palette().color(QPalette::Window);
    // The logo and the spinner colour depend on the window background, so both have to be set
    // again when the style changes.
    _ui.logoLabel->setPixmap(QPixmap(WizardStyleHelpers::browserLogoFile(background)));
    _progressIndicator->setColor(Theme::isDarkColor(background) ? Qt::white : Qt::black);
    _ui.openLinkButton->setText(tr("Open Browser"));
    _ui.copyLinkButton->setText(tr("Copy Link"));
    WizardStyleHelpers::styleHintLabel(_ui.statusLabel);
}

} // namespace TLN
