/*
 * Takes the server address, has it checked and picks the login page that follows. validatePage
 * first normalises the address, emits determineAuthType and returns false; the answer arrives in
 * setAuthType, after which another validatePage call returns true, or in setErrorString, which
 * reopens the page for input. _authTypeKnown says that the answer fits the current text, so
 * slotUrlChanged clears it at each edit, and _checking keeps Next disabled while a check runs. The
 * address comes from the line edit or, with several forced servers, from the combo box, and url()
 * hides the difference.
 */
#include "wizard/pellionsetuppage.h"

#include "addcertificatedialog.h"
#include "qprogressindicator.h"
#include "theme.h"
#include "wizard/pellionconnectionmethoddialog.h"
#include "wizard/pellionwizard.h"
#include "wizard/postfixlineedit.h"
#include "wizard/wizardstylehelpers.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSslCertificate>

namespace TLN {

PellionSetupPage::PellionSetupPage(QWidget *parent)
    : QWizardPage(parent)
    , _progressIndicator(new QProgressIndicator(this))
    , _wizard(qobject_cast<PellionWizard *>(parent))
{
    _forceLoginFlow = _wizard && _wizard->isLoginFlowForced();
    _ui.setupUi(this);
    _ui.serverAddressDescriptionLabel->setText(
        tr("The link to your %1 web interface when you open it in the browser.", "%1 will be replaced with the application name")
            .arg(Theme::instance()->appNameGUI()));

    const Theme *theme = Theme::instance();
    // Three layouts: without an override the user types freely; several forced servers replace the
    // line edit with the combo box; any other override keeps the line edit, locked if the address
    // is forced.
    if (theme->overrideServerUrl().isEmpty()) {
        _ui.comboBox->hide();
        _ui.leUrl->setPostfix(theme->wizardUrlPostfix());
        _ui.leUrl->setPlaceholderText(theme->wizardUrlHint());
    } else if (theme->multipleOverrideServers() && theme->forceOverrideServerUrl()) {
        _ui.leUrl->hide();
        // Text that is not a JSON array gives an empty list here, and the combo box then stays
        // without entries.
        const QJsonArray servers = QJsonDocument::fromJson(theme->overrideServerUrl().toUtf8()).array();
        for (const QJsonValue &server : servers) {
            const QJsonObject entry = server.toObject();
            _ui.comboBox->addItem(QIcon(), entry.value(QLatin1String("name")).toString(),
                entry.value(QLatin1String("url")).toString());
        }
    } else {
        _ui.comboBox->hide();
        if (theme->forceOverrideServerUrl())
            _ui.leUrl->setEnabled(false);
    }

    registerField(QStringLiteral("PLUrl*"), _ui.leUrl);

    WizardStyleHelpers::placeBusyIndicator(_progressIndicator, _ui.progressLayout);
    _ui.progressLayout->setEnabled(false);
    _progressIndicator->hide();
    _progressIndicator->stopAnimation();

    setupCustomization();

    // Called once by hand before the signals are connected, to set the flag and the default button
    // for the empty field.
    slotUrlChanged(QString());
    connect(_ui.leUrl, &QLineEdit::textChanged, this, &PellionSetupPage::slotUrlChanged);
    connect(_ui.leUrl, &QLineEdit::editingFinished, this, &PellionSetupPage::slotUrlEditFinished);

    _addCertDial = new AddCertificateDialog(this);
    connect(_addCertDial, &QDialog::accepted, this, &PellionSetupPage::slotCertificateAccepted);
}

void PellionSetupPage::setupCustomization()
{
    _ui.topLabel->hide();
    _ui.bottomLabel->hide();
    const QVariant top = Theme::instance()->customMedia(Theme::pLSetupTop);
    if (!top.isNull())
        WizardStyleHelpers::showCustomMedia(top, _ui.topLabel);
    WizardStyleHelpers::showCustomMedia(Theme::instance()->customMedia(Theme::pLSetupBottom), _ui.bottomLabel);

    QPalette palette = _ui.leUrl->palette();
    for (const auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        palette.setColor(group, QPalette::Text, Qt::black);
        palette.setColor(group, QPalette::Base, Qt::white);
    }
    _ui.leUrl->setPalette(palette);
}

void PellionSetupPage::customizeStyle()
{
    _ui.logoLabel->setPixmap(Theme::instance()->wizardApplicationLogo());
    _progressIndicator->setColor(Theme::isDarkColor(palette().color(QPalette::Window)) ? Qt::white : Qt::black);
    WizardStyleHelpers::styleHintLabel(_ui.serverAddressDescriptionLabel);
}

void PellionSetupPage::slotStyleChanged()
{
    customizeStyle();
}

void PellionSetupPage::setAuthType(DetermineAuthTypeJob::AuthType type)
{
    _authTypeKnown = true;
    _authType = type;
    stopSpinner();
}

void PellionSetupPage::setServerUrl(const QString &url)
{
    if (url.isEmpty())
        _ui.leUrl->clear();
    else
        _ui.leUrl->setFullText(url);
}

QString PellionSetupPage::url() const
{
    if (Theme::instance()->multipleOverrideServers() && Theme::instance()->forceOverrideServerUrl())
        return _ui.comboBox->currentData().toString();
    return _ui.leUrl->fullText().simplified();
}

QString PellionSetupPage::cleanedUrl(const QString &text, const QString &davPath)
{
    // Each ending is tested on the original text. With the path "dav/", "host/dav/" loses 4
    // characters and "host/dav" loses 3 in the second test, so both give "host/"; "host/index.php"
    // loses 9 and gives "host/" too.
    QString out = text;
    if (text.endsWith(QLatin1String("index.php")))
        out.chop(9);
    if (!davPath.isEmpty()) {
        QString path = davPath;
        if (text.endsWith(path))
            out.chop(path.size());
        if (path.endsWith(QLatin1Char('/'))) {
            path.chop(1);
            if (text.endsWith(path))
                out.chop(path.size());
        }
    }
    return out;
}

void PellionSetupPage::slotUrlChanged(const QString &url)
{
    makeNextTheDefaultButton();
    _authTypeKnown = false;
    const QString davPath = _wizard && _wizard->account() ? _wizard->account()->davPath() : QString();
    const QString cleaned = cleanedUrl(url, davPath);
    // setText emits textChanged and so enters this slot again; writing only when something was cut
    // ends the recursion.
    if (cleaned != url)
        _ui.leUrl->setText(cleaned);
}

void PellionSetupPage::slotUrlEditFinished()
{
    const QString text = _ui.leUrl->fullText();
    if (!text.isEmpty() && QUrl(text).isRelative())
        _ui.leUrl->setFullText(QStringLiteral("https://") + text);
}

void PellionSetupPage::makeNextTheDefaultButton()
{
    if (!_wizard)
        return;
    if (auto *next = qobject_cast<QPushButton *>(_wizard->button(QWizard::NextButton)))
        next->setDefault(true);
}

void PellionSetupPage::initializePage()
{
    customizeStyle();
    WizardStyleHelpers::setupErrorLabel(_ui.errorLabel);
    _authTypeKnown = false;
    _checking = false;
    makeNextTheDefaultButton();
    _ui.leUrl->setFocus();

    const Theme *theme = Theme::instance();
    if (theme->overrideServerUrl().isEmpty())
        return;
    if (theme->forceOverrideServerUrl()) {
        if (theme->multipleOverrideServers())
            return;
        // One address the user cannot change: the check starts at once.
        setCommitPage(true);
        setButtonText(QWizard::CommitButton, tr("&Next >"));
        validatePage();
        setVisible(false);
        return;
    }
    if (_wizard && _wizard->button(QWizard::NextButton))
        _wizard->button(QWizard::NextButton)->setFocus();
}

bool PellionSetupPage::validatePage()
{
    // Second pass: the answer for this address is in, and nextId already reads the stored type.
    if (_authTypeKnown) {
        stopSpinner();
        _checking = false;
        Q_EMIT completeChanged();
        return true;
    }
    slotUrlEditFinished();
    // Read after slotUrlEditFinished, so that a scheme added there is part of the checked address;
    // without one QUrl finds no host and the test below fails.
    const QString address = url();
    const QUrl parsed(address);
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        setErrorString(tr("Server address does not seem to be valid"), false);
        return false;
    }
    setErrorString(QString(), false);
    _checking = true;
    startSpinner();
    Q_EMIT completeChanged();
    Q_EMIT determineAuthType(address);
    return false;
}

bool PellionSetupPage::isComplete() const
{
    // An empty line edit is normal when the combo box holds the servers; then the chosen entry
    // must carry a non-empty address. Without entries currentData is invalid and Next stays off.
    if (_ui.leUrl->text().isEmpty()) {
        const QVariant data = _ui.comboBox->currentData();
        return data.typeId() == QMetaType::QString && !data.toString().isEmpty() && !_checking;
    }
    return !_checking;
}

int PellionSetupPage::nextId() const
{
    // Until a first check has answered, _authType is Basic, so the password page is the
    // provisional successor.
    switch (_authType) {
    case DetermineAuthTypeJob::NoAuthType:
    case DetermineAuthTypeJob::Basic:
        return PellionWizard::PagePassword;
    case DetermineAuthTypeJob::WebViewFlow:
        // Without the web engine the web login page does not exist either.
        return _forceLoginFlow || !(_wizard && _wizard->webViewPage()) ? PellionWizard::PageLoginFlow
                                                                       : PellionWizard::PageWebViewLogin;
    default:
        return PellionWizard::PageLoginFlow;
    }
}

void PellionSetupPage::setErrorString(const QString &err, bool retryHTTPonly)
{
    if (err.isEmpty()) {
        _ui.errorLabel->hide();
    } else {
        // Only an https address has something to fall back from, so others go straight to the
        // error label.
        if (retryHTTPonly && QUrl(url()).scheme() == QLatin1String("https")) {
            PellionConnectionMethodDialog dialog;
            QUrl address(url());
            dialog.setUrl(address);
            switch (dialog.exec()) {
            case PellionConnectionMethodDialog::NoTls:
                address.setScheme(QStringLiteral("http"));
                _ui.leUrl->setFullText(address.toString());
                // next() calls validatePage again, which now checks the http address; returning
                // here keeps the old error from showing over that new check.
                _checking = false;
                _wizard->next();
                return;
            case PellionConnectionMethodDialog::ClientSideTls:
                // show() returns at once: the error still appears below, and
                // slotCertificateAccepted goes on when the user confirms.
                _addCertDial->show();
                break;
            default:
                break;
            }
        }
        _ui.errorLabel->setVisible(true);
        _ui.errorLabel->setText(err);
    }
    _checking = false;
    Q_EMIT completeChanged();
    stopSpinner();
}

void PellionSetupPage::startSpinner()
{
    _ui.progressLayout->setEnabled(true);
    _progressIndicator->setVisible(true);
    _progressIndicator->startAnimation();
}

void PellionSetupPage::stopSpinner()
{
    _ui.progressLayout->setEnabled(false);
    _progressIndicator->setVisible(false);
    _progressIndicator->stopAnimation();
}

void PellionSetupPage::slotCertificateAccepted()
{
    QFile file(_addCertDial->getCertificatePath());
    const QByteArray password = _addCertDial->getCertificatePasswd().toLocal8Bit();
    QByteArray bundle;
    bool imported = false;
    if (file.open(QIODevice::ReadOnly)) {
        bundle = file.readAll();
        QBuffer buffer(&bundle);
        buffer.open(QIODevice::ReadOnly);
        // Fills the wizard's key, certificate and CA list, which the next server check puts into
        // its TLS configuration.
        imported = QSslCertificate::importPkcs12(&buffer, &_wizard->_clientSslKey, &_wizard->_clientSslCertificate,
            &_wizard->_clientSslCaCertificates, password);
    }
    if (!imported) {
        _addCertDial->showErrorMessage(tr("Could not load certificate. Maybe wrong password?"));
        _addCertDial->show();
        return;
    }
    // The raw bundle and its password are kept only after a successful import, because the
    // password page passes them on with its credentials.
    _wizard->_clientCertBundle = bundle;
    _wizard->_clientCertPassword = password;
    _addCertDial->reinit();
    // Repeats the check of the same address, this time with the certificate.
    validatePage();
}

} // namespace TLN
