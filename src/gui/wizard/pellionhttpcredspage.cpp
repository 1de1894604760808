#include "wizard/pellionhttpcredspage.h"

#include "creds/httpcredentialsgui.h"
#include "theme.h"
#include "wizard/pellionwizard.h"
#include "wizard/wizardstylehelpers.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QUrl>
#include <QVBoxLayout>

namespace TLN {

PellionHttpCredsPage::PellionHttpCredsPage(PellionWizard *wizard)
    : AbstractCredentialsWizardPage()
    , _wizard(wizard)
    , _leUsername(new QLineEdit(this))
    , _lePassword(new QLineEdit(this))
    , _errorLabel(new QLabel(this))
{
    setObjectName(QStringLiteral("PellionHttpCredsPage"));
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(WizardStyleHelpers::headerTitleFormat().arg(tr("Connect to %1").arg(Theme::instance()->appNameGUI())), this);
    title->setObjectName(QStringLiteral("titleLabel"));
    auto *subTitle = new QLabel(tr("Enter user credentials"), this);
    subTitle->setObjectName(QStringLiteral("subTitleLabel"));
    _leUsername->setObjectName(QStringLiteral("leUsername"));
    _lePassword->setObjectName(QStringLiteral("lePassword"));
    _lePassword->setEchoMode(QLineEdit::Password);
    auto *form = new QFormLayout;
    form->addRow(tr("&Username"), _leUsername);
    form->addRow(tr("&Password"), _lePassword);
    auto *tokenLabel = new QLabel(tr("Use an app password if the account has two-factor authentication."), this);
    tokenLabel->setObjectName(QStringLiteral("tokenLabel"));
    tokenLabel->setWordWrap(true);
    WizardStyleHelpers::styleHintLabel(tokenLabel);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setTextFormat(Qt::RichText);
    _errorLabel->setOpenExternalLinks(true);
    WizardStyleHelpers::setupErrorLabel(_errorLabel);
    layout->addWidget(title);
    layout->addWidget(subTitle);
    layout->addSpacing(12);
    layout->addLayout(form);
    layout->addWidget(tokenLabel);
    layout->addWidget(_errorLabel);
    layout->addStretch();
    registerField(QStringLiteral("PLUser*"), _leUsername);
    registerField(QStringLiteral("PLPasswd*"), _lePassword);
}

AbstractCredentials *PellionHttpCredsPage::getCredentials() const
{
    return new HttpCredentialsGui(_leUsername->text(), _lePassword->text(), _wizard->_clientCertBundle, _wizard->_clientCertPassword);
}

void PellionHttpCredsPage::initializePage()
{
    _connected = false;
    _checking = false;
    // A typed "https://user:password@host" fills the fields; the address keeps neither.
    const QUrl typed(_wizard->setupPageTypedUrl());
    if (!typed.userName().isEmpty()) {
        _leUsername->setText(typed.userName(QUrl::FullyDecoded));
        _lePassword->setText(typed.password(QUrl::FullyDecoded));
    }
    _leUsername->setFocus();
}

void PellionHttpCredsPage::cleanupPage()
{
    _leUsername->clear();
    _lePassword->clear();
}

bool PellionHttpCredsPage::validatePage()
{
    if (_leUsername->text().isEmpty() || _lePassword->text().isEmpty())
        return false;
    if (_connected)
        return true;
    if (!_checking) {
        _checking = true;
        setErrorString(QString());
        Q_EMIT connectToPLUrl(_wizard->account()->url().toString());
    }
    return false;
}

int PellionHttpCredsPage::nextId() const
{
    return _wizard->termsOfServicePending() ? PellionWizard::PageTermsOfService : PellionWizard::PageAdvancedSetup;
}

void PellionHttpCredsPage::setConnected()
{
    _connected = true;
    _checking = false;
}

void PellionHttpCredsPage::setErrorString(const QString &err)
{
    _checking = false;
    _errorLabel->setText(err);
    _errorLabel->setVisible(!err.isEmpty());
}

} // namespace TLN
