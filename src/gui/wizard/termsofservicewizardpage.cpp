#include "wizard/termsofservicewizardpage.h"

#include "termsofservicechecker.h"
#include "wizard/pellionwizard.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace TLN {

namespace {
constexpr int PollIntervalSeconds = 30;
}

TermsOfServiceWizardPage::TermsOfServiceWizardPage()
    : QWizardPage()
    , _statusLabel(new QLabel(this))
    , _openBrowser(new QPushButton(tr("Open Browser"), this))
    , _copyLink(new QPushButton(tr("Copy Link"), this))
    , _countdown(new QTimer(this))
{
    setObjectName(QStringLiteral("TermsOfServiceCheckWidget"));
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(tr("Terms of Service"), this);
    title->setObjectName(QStringLiteral("termsTitleLabel"));
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSize(12);
    title->setFont(bold);
    title->setAlignment(Qt::AlignCenter);
    auto *text = new QLabel(tr("Switch to your browser to accept the terms of service"), this);
    text->setObjectName(QStringLiteral("label"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    _statusLabel->setObjectName(QStringLiteral("statusLabel"));
    _statusLabel->setAlignment(Qt::AlignCenter);
    _openBrowser->setObjectName(QStringLiteral("openLinkButton"));
    _copyLink->setObjectName(QStringLiteral("copyLinkButton"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(_copyLink);
    buttons->addWidget(_openBrowser);
    buttons->addStretch();
    layout->addStretch();
    layout->addWidget(title);
    layout->addWidget(text);
    layout->addWidget(_statusLabel);
    layout->addLayout(buttons);
    layout->addStretch();

    _countdown->setInterval(1000);
    connect(_countdown, &QTimer::timeout, this, [this] {
        if (--_secondsLeft <= 0) {
            slotPollNow();
            return;
        }
        _statusLabel->setText(tr("Waiting for terms to be accepted") + QStringLiteral("… (%1)").arg(_secondsLeft));
    });
    connect(_openBrowser, &QPushButton::clicked, this,
        [this] { QDesktopServices::openUrl(termsUrl(pellionWizard()->account()->url())); });
    connect(_copyLink, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(termsUrl(pellionWizard()->account()->url()).toString(QUrl::FullyEncoded));
        _statusLabel->setText(tr("Link copied to clipboard."));
    });
}

PellionWizard *TermsOfServiceWizardPage::pellionWizard() const
{
    return qobject_cast<PellionWizard *>(wizard());
}

QUrl TermsOfServiceWizardPage::termsUrl(const QUrl &accountUrl)
{
    return accountUrl.adjusted(QUrl::RemoveUserInfo);
}

void TermsOfServiceWizardPage::initializePage()
{
    delete _checker;
    _checker = new TermsOfServiceChecker(pellionWizard()->account(), this);
    connect(_checker, &TermsOfServiceChecker::failed, this, [this] { _failed = true; });
    connect(_checker, &TermsOfServiceChecker::done, this, &TermsOfServiceWizardPage::checkDone);
    QDesktopServices::openUrl(termsUrl(pellionWizard()->account()->url()));
    startCountdown();
}

void TermsOfServiceWizardPage::cleanupPage()
{
    _countdown->stop();
    delete _checker;
}

int TermsOfServiceWizardPage::nextId() const
{
    return PellionWizard::PageAdvancedSetup;
}

void TermsOfServiceWizardPage::startCountdown()
{
    _secondsLeft = PollIntervalSeconds;
    _statusLabel->setText(tr("Waiting for terms to be accepted") + QStringLiteral("… (%1)").arg(_secondsLeft));
    _openBrowser->setEnabled(true);
    _copyLink->setEnabled(true);
    _countdown->start();
}

void TermsOfServiceWizardPage::slotPollNow()
{
    if (!_checker || !wizard() || wizard()->currentPage() != this)
        return;
    _countdown->stop();
    _failed = false;
    _statusLabel->setText(tr("Polling") + QStringLiteral("…"));
    _openBrowser->setEnabled(false);
    _copyLink->setEnabled(false);
    _checker->start();
}

void TermsOfServiceWizardPage::checkDone()
{
    // A failed check says nothing about the terms: wait and ask again.
    if (_failed || _checker->needToSign()) {
        startCountdown();
        return;
    }
    PellionWizard *w = pellionWizard();
    w->setTermsOfServicePending(false);
    w->next();
}

} // namespace TLN
