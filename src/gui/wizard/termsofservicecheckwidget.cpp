#include "wizard/termsofservicecheckwidget.h"

#include "configfile.h"
#include "guitheme.h"
#include "qprogressindicator.h"
#include "wizard/wizardstylehelpers.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace TLN {

Q_LOGGING_CATEGORY(lcTermsOfServiceCheckWidget, "corvath.gui.wizard.termsofservicecheckwidget", QtInfoMsg)

namespace {
constexpr int CopiedMessageTicks = 3;

QPushButton *linkButton(const QString &objectName, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(objectName);
    QFont font = button->font();
    font.setPointSize(9);
    button->setFont(font);
    button->setAutoDefault(true);
    button->setDefault(false);
    return button;
}
} // namespace

TermsOfServiceCheckWidget::TermsOfServiceCheckWidget(QWidget *parent)
    : QWidget(parent)
    , _progressIndicator(new QProgressIndicator(this))
    , _pollTimer(new QTimer(this))
    , _logoLabel(new QLabel(QStringLiteral("Logo"), this))
    , _statusLabel(new QLabel(QStringLiteral("Status"), this))
    , _progressLayout(new QHBoxLayout)
    , _copyLinkButton(linkButton(QStringLiteral("copyLinkButton"), this))
    , _openLinkButton(linkButton(QStringLiteral("openLinkButton"), this))
{
    _pollTimer->setInterval(1000);
    connect(_pollTimer, &QTimer::timeout, this, &TermsOfServiceCheckWidget::slotPollTimerTimeout);

    setObjectName(QStringLiteral("TermsOfServiceCheckWidget"));
    setWindowTitle(tr("Terms of Service"));
    resize(597, 387);
    setMinimumSize(500, 280);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);

    _logoLabel->setObjectName(QStringLiteral("logoLabel"));
    _logoLabel->setAlignment(Qt::AlignCenter);
    auto *label = new QLabel(tr("Switch to your browser to accept the terms of service"), this);
    label->setObjectName(QStringLiteral("label"));
    QFont bold = label->font();
    bold.setPointSize(12);
    bold.setBold(true);
    label->setFont(bold);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    _statusLabel->setObjectName(QStringLiteral("statusLabel"));
    _statusLabel->setAlignment(Qt::AlignCenter);
    _statusLabel->setMargin(0);
    _statusLabel->hide();
    _progressLayout->setObjectName(QStringLiteral("progressLayout"));
    _progressLayout->setEnabled(false);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(_copyLinkButton);
    buttons->addWidget(_openLinkButton);
    buttons->addStretch();

    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(_logoLabel);
    layout->addStretch();
    layout->addWidget(label);
    layout->addStretch();
    layout->addWidget(_statusLabel);
    layout->addLayout(_progressLayout);
    layout->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();

    connect(_openLinkButton, &QPushButton::clicked, this, &TermsOfServiceCheckWidget::slotOpenBrowser);
    connect(_copyLinkButton, &QPushButton::clicked, this, &TermsOfServiceCheckWidget::slotCopyLinkToClipboard);

    QSizePolicy keep = _progressIndicator->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    _progressIndicator->setSizePolicy(keep);
    _progressLayout->addWidget(_progressIndicator);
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
    if (_statusUpdateSkipCount > 0) {
        --_statusUpdateSkipCount;
        return;
    }
    _statusLabel->setText(tr("Waiting for terms to be accepted") + QStringLiteral("… (%1)").arg(_secondsLeft));
    stopSpinner(true);
}

void TermsOfServiceCheckWidget::showPolling()
{
    _statusUpdateSkipCount = 0;
    _statusLabel->setText(tr("Polling") + QStringLiteral("…"));
    startSpinner();
}

void TermsOfServiceCheckWidget::slotOpenBrowser()
{
    QDesktopServices::openUrl(_url);
}

void TermsOfServiceCheckWidget::slotCopyLinkToClipboard()
{
    _statusUpdateSkipCount = CopiedMessageTicks;
    _statusLabel->setText(tr("Link copied to clipboard."));
    stopSpinner(true);
    QApplication::clipboard()->setText(_url.toString(QUrl::FullyEncoded));
}

void TermsOfServiceCheckWidget::startSpinner()
{
    _progressLayout->setEnabled(true);
    _statusLabel->setVisible(true);
    _progressIndicator->setVisible(true);
    _progressIndicator->startAnimation();
    _openLinkButton->setEnabled(false);
    _copyLinkButton->setEnabled(false);
}

void TermsOfServiceCheckWidget::stopSpinner(bool showStatusLabel)
{
    _progressLayout->setEnabled(false);
    _statusLabel->setVisible(showStatusLabel);
    _progressIndicator->setVisible(false);
    _progressIndicator->stopAnimation();
    _openLinkButton->setEnabled(_statusUpdateSkipCount == 0);
    _copyLinkButton->setEnabled(_statusUpdateSkipCount == 0);
}

void TermsOfServiceCheckWidget::slotStyleChanged()
{
    // The theme has no picture of its own for this page: the application's icon stands in.
    _logoLabel->setPixmap(GuiTheme::instance()->applicationIcon().pixmap(64, 64));
    _progressIndicator->setColor(GuiTheme::isDarkColor(palette().color(QPalette::Window)) ? Qt::white : Qt::black);
    _openLinkButton->setText(tr("Open Browser"));
    _copyLinkButton->setText(tr("Copy Link"));
    WizardStyleHelpers::styleHintLabel(_statusLabel);
}

} // namespace TLN
