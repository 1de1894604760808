/*
 * Collects a login name and password and has them tried against the server before the wizard may
 * move on. Next runs validatePage twice: the first pass emits connectToPLUrl and refuses to
 * advance, and the second, after setConnected has set _connected, lets the page go. A failed login
 * comes back through setErrorString, which does not touch _connected, so the next click starts
 * another try. getCredentials builds the credentials object from the current text of both fields
 * plus the client certificate kept in the wizard.
 */
#include "wizard/pellionhttpcredspage.h"

#include "account.h"
#include "creds/httpcredentials.h"
#include "creds/httpcredentialsgui.h"
#include "qprogressindicator.h"
#include "theme.h"
#include "wizard/pellionwizard.h"
#include "wizard/wizardstylehelpers.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QUrl>

namespace TLN {

PellionHttpCredsPage::PellionHttpCredsPage(QWidget *parent)
    : AbstractCredentialsWizardPage(parent)
    , _progressIndicator(new QProgressIndicator(this))
{
    _ui.setupUi(this);
    _wizard = qobject_cast<PellionWizard *>(parent);

    // The trailing asterisk makes a field mandatory for QWizard: Next stays disabled until both
    // have been filled.
    registerField(QStringLiteral("PLUser*"), _ui.leUsername);
    registerField(QStringLiteral("PLPasswd*"), _ui.lePassword);

    const Theme *theme = Theme::instance();
    switch (theme->userIDType()) {
    case Theme::UserIDEmail:
        _ui.usernameLabel->setText(tr("&Email"));
        break;
    case Theme::UserIDCustom:
        _ui.usernameLabel->setText(theme->customUserID());
        break;
    default:
        break;
    }
    _ui.leUsername->setPlaceholderText(theme->userIDHint());

    setTitle(WizardStyleHelpers::headerTitleFormat().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardStyleHelpers::headerSubTitleFormat().arg(tr("Enter user credentials")));

    _ui.resultLayout->addWidget(_progressIndicator);
    stopSpinner();

    _ui.topLabel->hide();
    _ui.bottomLabel->hide();
    const QVariant top = Theme::instance()->customMedia(Theme::pLSetupTop);
    if (!top.isNull())
        WizardStyleHelpers::showCustomMedia(top, _ui.topLabel);
    WizardStyleHelpers::showCustomMedia(Theme::instance()->customMedia(Theme::pLSetupBottom), _ui.bottomLabel);
}

AbstractCredentials *PellionHttpCredsPage::getCredentials() const
{
    // A new object on each call; the page keeps no pointer to it.
    return new HttpCredentialsGui(_ui.leUsername->text(), _ui.lePassword->text(), _wizard->_clientCertBundle, _wizard->_clientCertPassword);
}

void PellionHttpCredsPage::initializePage()
{
    WizardStyleHelpers::setupErrorLabel(_ui.errorLabel);
    const AccountPtr account = _wizard->account();
    // Stored HTTP credentials supply only the name, so the password has to be typed again. For
    // other credentials both values may come from the address.
    if (auto *credentials = qobject_cast<HttpCredentials *>(account->credentials())) {
        const QString user = credentials->fetchUser();
        if (!user.isEmpty())
            _ui.leUsername->setText(user);
    } else {
        QUrl url = account->url();
        // The account's address never keeps user and password; the typed one may hold them.
        if (url.userName().isEmpty())
            url = QUrl(_wizard->serverUrl());
        // Fully decoded, because the fields show plain text: a password written as p%40ss in the
        // address is p@ss here.
        const QString user = url.userName(QUrl::FullyDecoded);
        const QString password = url.password(QUrl::FullyDecoded);
        if (!user.isEmpty())
            _ui.leUsername->setText(user);
        if (!password.isEmpty())
            _ui.lePassword->setText(password);
    }
    _ui.tokenLabel->setText(HttpCredentialsGui::requestAppPasswordText(account.data()));
    _ui.tokenLabel->setVisible(!_ui.tokenLabel->text().isEmpty());
    _ui.leUsername->setFocus();
}

void PellionHttpCredsPage::cleanupPage()
{
    // Going back wipes both fields, so the password does not linger in the page.
    _ui.leUsername->clear();
    _ui.lePassword->clear();
}

bool PellionHttpCredsPage::validatePage()
{
    if (_ui.leUsername->text().isEmpty() || _ui.lePassword->text().isEmpty())
        return false;
    if (_connected) {
        // Used up at once, so that a later visit to this page has its login tested again instead
        // of passing on the old result.
        _connected = false;
        Q_EMIT completeChanged();
        stopSpinner();
        return true;
    }
    _ui.errorLabel->hide();
    startSpinner();
    // The server must see the typed name and password, not a session of an earlier try.
    _wizard->account()->clearCookieJar();
    Q_EMIT completeChanged();
    // The address the server check settled on (after its redirects), which the controller
    // compares with the checked server before it sends any credentials.
    Q_EMIT connectToPLUrl(_wizard->account()->url().toString());
    return false;
}

void PellionHttpCredsPage::setConnected()
{
    _connected = true;
    stopSpinner();
}

void PellionHttpCredsPage::setErrorString(const QString &err)
{
    // An empty text only hides the label; either way the spinner stops.
    if (err.isEmpty()) {
        _ui.errorLabel->hide();
    } else {
        _ui.errorLabel->setVisible(true);
        _ui.errorLabel->setText(err);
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
    _ui.resultLayout->setEnabled(true);
    _progressIndicator->setVisible(true);
    _progressIndicator->startAnimation();
}

void PellionHttpCredsPage::stopSpinner()
{
    _ui.resultLayout->setEnabled(false);
    _progressIndicator->setVisible(false);
    _progressIndicator->stopAnimation();
}

} // namespace TLN
