#include "wizard/flow2authwidget.h"

#include "guitheme.h"
#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include "qprogressindicator.h"
#include <QPushButton>
#include <QVBoxLayout>

namespace TLN {

Flow2AuthWidget::Flow2AuthWidget(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("Flow2AuthWidget"));
    setWindowTitle(tr("Browser Authentication"));
    setMinimumSize(500, 280);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);

    auto layout = new QVBoxLayout(this);
    auto title = new QLabel(tr("Switch to your browser to connect your account"), this);
    title->setObjectName(QStringLiteral("label"));
    QFont titleFont = title->font();
    titleFont.setPointSize(12);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);

    _statusLabel = new QLabel(this);
    _statusLabel->setObjectName(QStringLiteral("statusLabel"));
    _statusLabel->setAlignment(Qt::AlignCenter);
    _statusLabel->hide();

    _progress = new QProgressIndicator(this);
    _progress->setObjectName(QStringLiteral("progressIndicator"));
    QSizePolicy keep = _progress->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    _progress->setSizePolicy(keep);

    _copyLinkButton = new QPushButton(this);
    _copyLinkButton->setObjectName(QStringLiteral("copyLinkButton"));
    _openLinkButton = new QPushButton(this);
    _openLinkButton->setObjectName(QStringLiteral("openLinkButton"));
    auto buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(_copyLinkButton);
    buttons->addWidget(_openLinkButton);
    buttons->addStretch();

    _errorLabel = new QLabel(tr("An error occurred while connecting. Please try again."), this);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setAlignment(Qt::AlignCenter);
    _errorLabel->setWordWrap(true);
    _errorLabel->setTextFormat(Qt::RichText);
    _errorLabel->setStyleSheet(QStringLiteral("color: #e9322d;"));
    _errorLabel->hide();

    auto *logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("logoLabel"));
    logo->setPixmap(GuiTheme::instance()->applicationIcon().pixmap(64, 64));
    logo->setAlignment(Qt::AlignCenter);

    layout->addStretch();
    layout->addWidget(logo);
    layout->addWidget(title);
    layout->addStretch();
    layout->addWidget(_statusLabel);
    layout->addWidget(_progress, 0, Qt::AlignCenter);
    layout->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();
    layout->addWidget(_errorLabel);

    connect(_openLinkButton, &QPushButton::clicked, this, &Flow2AuthWidget::slotOpenBrowser);
    connect(_copyLinkButton, &QPushButton::clicked, this, &Flow2AuthWidget::slotCopyLinkToClipboard);
    stopSpinner(false);
    slotStyleChanged();
}

Flow2AuthWidget::~Flow2AuthWidget()
{
    delete _asyncAuth;
}

void Flow2AuthWidget::startAuth(Account *account)
{
    if (_asyncAuth) {
        _asyncAuth->deleteLater();
        _asyncAuth = nullptr;
    }
    _statusUpdateSkipCount = 0;
    if (!account)
        return;
    _account = account;
    _asyncAuth = new Flow2Auth(account, this);
    connect(_asyncAuth, &Flow2Auth::result, this, &Flow2AuthWidget::slotAuthResult, Qt::QueuedConnection);
    connect(_asyncAuth, &Flow2Auth::statusChanged, this, &Flow2AuthWidget::slotStatusChanged);
    connect(this, &Flow2AuthWidget::pollNow, _asyncAuth, &Flow2Auth::slotPollNow);
    _asyncAuth->openBrowser();
}

void Flow2AuthWidget::slotAuthResult(
    Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword)
{
    stopSpinner(false);
    switch (r) {
    case Flow2Auth::NotSupported:
        _errorLabel->setText(tr("Unable to open the Browser, please copy the link to your Browser."));
        _errorLabel->show();
        break;
    case Flow2Auth::LoggedIn:
        _errorLabel->hide();
        break;
    case Flow2Auth::Error:
        _errorLabel->setText(errorString);
        _errorLabel->show();
        break;
    }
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
        if (_statusUpdateSkipCount > 0) {
            --_statusUpdateSkipCount;
            break;
        }
        _statusLabel->setText(tr("Waiting for authorization") + QStringLiteral("… (%1)").arg(secondsLeft));
        stopSpinner(true);
        break;
    case Flow2Auth::StatusPollNow:
        _statusUpdateSkipCount = 0;
        _statusLabel->setText(tr("Polling for authorization") + QStringLiteral("…"));
        startSpinner();
        break;
    case Flow2Auth::StatusFetchToken:
        _statusUpdateSkipCount = 0;
        _statusLabel->setText(tr("Starting authorization") + QStringLiteral("…"));
        startSpinner();
        break;
    case Flow2Auth::StatusCopyLinkToClipboard:
        _statusLabel->setText(tr("Link copied to clipboard."));
        _statusUpdateSkipCount = 3;
        stopSpinner(true);
        break;
    }
}

void Flow2AuthWidget::slotStyleChanged()
{
    _progress->setColor(GuiTheme::isDarkColor(palette().color(QPalette::Window)) ? Qt::white : Qt::black);
    _openLinkButton->setText(tr("Open Browser"));
    _copyLinkButton->setText(tr("Copy Link"));
    QPalette hint = _statusLabel->palette();
    QColor color = hint.color(QPalette::WindowText);
    color.setAlphaF(0.5);
    hint.setColor(QPalette::WindowText, color);
    _statusLabel->setPalette(hint);
}

void Flow2AuthWidget::slotOpenBrowser()
{
    _errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->openBrowser();
}

void Flow2AuthWidget::slotCopyLinkToClipboard()
{
    _errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->copyLinkToClipboard();
}

void Flow2AuthWidget::startSpinner()
{
    _statusLabel->show();
    _progress->show();
    _progress->startAnimation();
    _openLinkButton->setEnabled(false);
    _copyLinkButton->setEnabled(false);
}

void Flow2AuthWidget::stopSpinner(bool showStatusLabel)
{
    _statusLabel->setVisible(showStatusLabel);
    _progress->hide();
    _progress->stopAnimation();
    _openLinkButton->setEnabled(_statusUpdateSkipCount == 0);
    _copyLinkButton->setEnabled(_statusUpdateSkipCount == 0);
}

} // namespace TLN
