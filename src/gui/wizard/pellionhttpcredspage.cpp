#include "wizard/pellionhttpcredspage.h"

#include "account.h"
#include "creds/httpcredentials.h"
#include "creds/httpcredentialsgui.h"
#include "guitheme.h"
#include "qprogressindicator.h"
#include "theme.h"
#include "wizard/pellionwizard.h"
#include "wizard/wizardstylehelpers.h"

#include <QApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QUrl>
#include <QVBoxLayout>

namespace TLN {

PellionHttpCredsPage::PellionHttpCredsPage(PellionWizard *wizard)
    : AbstractCredentialsWizardPage()
    , _wizard(wizard)
    , _progressIndicator(new QProgressIndicator(this))
    , _topLabel(new QLabel(QStringLiteral("TextLabel"), this))
    , _usernameLabel(new QLabel(tr("&Username"), this))
    , _leUsername(new QLineEdit(this))
    , _lePassword(new QLineEdit(this))
    , _errorLabel(new QLabel(QStringLiteral("Error Label"), this))
    , _tokenLabel(new QLabel(QStringLiteral("TextLabel"), this))
    , _bottomLabel(new QLabel(QStringLiteral("TextLabel"), this))
    , _resultLayout(new QHBoxLayout)
{
    setObjectName(QStringLiteral("PellionHttpCredsPage"));
    setWindowTitle(QStringLiteral("Form"));
    resize(350, 248);

    _topLabel->setObjectName(QStringLiteral("topLabel"));
    _topLabel->setTextFormat(Qt::RichText);
    _topLabel->setAlignment(Qt::AlignCenter);
    _topLabel->setWordWrap(true);
    _usernameLabel->setObjectName(QStringLiteral("usernameLabel"));
    _usernameLabel->setBuddy(_leUsername);
    _leUsername->setObjectName(QStringLiteral("leUsername"));
    auto *passwordLabel = new QLabel(tr("&Password"), this);
    passwordLabel->setObjectName(QStringLiteral("passwordLabel"));
    passwordLabel->setBuddy(_lePassword);
    _lePassword->setObjectName(QStringLiteral("lePassword"));
    _lePassword->setEchoMode(QLineEdit::Password);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setTextFormat(Qt::RichText);
    _errorLabel->setOpenExternalLinks(true);
    _tokenLabel->setObjectName(QStringLiteral("tokenLabel"));
    _tokenLabel->setTextFormat(Qt::RichText);
    _tokenLabel->setWordWrap(true);
    _tokenLabel->setOpenExternalLinks(true);
    _bottomLabel->setObjectName(QStringLiteral("bottomLabel"));
    _bottomLabel->setTextFormat(Qt::RichText);
    _resultLayout->setObjectName(QStringLiteral("resultLayout"));

    auto *form = new QFormLayout;
    form->setObjectName(QStringLiteral("formLayout"));
    form->addRow(_usernameLabel, _leUsername);
    form->addRow(passwordLabel, _lePassword);
    form->addRow(_errorLabel);
    auto *grid = new QGridLayout;
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->addLayout(form, 0, 0);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_topLabel);
    layout->addLayout(grid);
    layout->addWidget(_tokenLabel);
    layout->addLayout(_resultLayout);
    layout->addStretch();
    layout->addWidget(_bottomLabel);

    registerField(QStringLiteral("PLUser*"), _leUsername);
    registerField(QStringLiteral("PLPasswd*"), _lePassword);

    const Theme *theme = Theme::instance();
    switch (theme->userIDType()) {
    case Theme::UserIDEmail:
        _usernameLabel->setText(tr("&Email"));
        break;
    case Theme::UserIDCustom:
        _usernameLabel->setText(theme->customUserID());
        break;
    default:
        break;
    }
    _leUsername->setPlaceholderText(theme->userIDHint());

    setTitle(WizardStyleHelpers::headerTitleFormat().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardStyleHelpers::headerSubTitleFormat().arg(tr("Enter user credentials")));

    _resultLayout->addWidget(_progressIndicator);
    stopSpinner();

    _topLabel->hide();
    _bottomLabel->hide();
    const QVariant top = GuiTheme::instance()->customMedia(Theme::pLSetupTop);
    if (!top.isNull())
        WizardStyleHelpers::showCustomMedia(top, _topLabel);
    WizardStyleHelpers::showCustomMedia(GuiTheme::instance()->customMedia(Theme::pLSetupBottom), _bottomLabel);
}

AbstractCredentials *PellionHttpCredsPage::getCredentials() const
{
    return new HttpCredentialsGui(_leUsername->text(), _lePassword->text(), _wizard->_clientCertBundle, _wizard->_clientCertPassword);
}

void PellionHttpCredsPage::initializePage()
{
    WizardStyleHelpers::setupErrorLabel(_errorLabel);
    const AccountPtr account = _wizard->account();
    if (auto *credentials = qobject_cast<HttpCredentials *>(account->credentials())) {
        const QString user = credentials->fetchUser();
        if (!user.isEmpty())
            _leUsername->setText(user);
    } else {
        QUrl url = account->url();
        // The account's address never keeps user and password; the typed one may hold them.
        if (url.userName().isEmpty())
            url = QUrl(_wizard->serverUrl());
        const QString user = url.userName(QUrl::FullyDecoded);
        const QString password = url.password(QUrl::FullyDecoded);
        if (!user.isEmpty())
            _leUsername->setText(user);
        if (!password.isEmpty())
            _lePassword->setText(password);
    }
    _tokenLabel->setText(HttpCredentialsGui::requestAppPasswordText(account.data()));
    _tokenLabel->setVisible(!_tokenLabel->text().isEmpty());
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
    if (_connected) {
        _connected = false;
        Q_EMIT completeChanged();
        stopSpinner();
        return true;
    }
    _errorLabel->hide();
    startSpinner();
    // The server must see the typed name and password, not a session of an earlier try.
    _wizard->account()->clearCookieJar();
    Q_EMIT completeChanged();
    // The address the server check settled on (after its redirects), which the controller
    // compares with the checked server before it sends any credentials.
    Q_EMIT connectToPLUrl(_wizard->account()->url().toString());
    return false;
}

int PellionHttpCredsPage::nextId() const
{
    return _wizard->termsOfServicePending() ? PellionWizard::PageTermsOfService : PellionWizard::PageAdvancedSetup;
}

void PellionHttpCredsPage::setConnected()
{
    _connected = true;
    stopSpinner();
}

void PellionHttpCredsPage::setErrorString(const QString &err)
{
    if (err.isEmpty()) {
        _errorLabel->hide();
    } else {
        _errorLabel->setVisible(true);
        _errorLabel->setText(err);
    }
    Q_EMIT completeChanged();
    stopSpinner();
}

void PellionHttpCredsPage::slotStyleChanged()
{
    _progressIndicator->setColor(QApplication::palette().color(QPalette::Text));
}

void PellionHttpCredsPage::startSpinner()
{
    _resultLayout->setEnabled(true);
    _progressIndicator->setVisible(true);
    _progressIndicator->startAnimation();
}

void PellionHttpCredsPage::stopSpinner()
{
    _resultLayout->setEnabled(false);
    _progressIndicator->setVisible(false);
    _progressIndicator->stopAnimation();
}

} // namespace TLN
