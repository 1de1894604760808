#include "wizard/pellionsetuppage.h"

#include "addcertificatedialog.h"
#include "qprogressindicator.h"
#include "guitheme.h"
#include "theme.h"
#include "wizard/pellionconnectionmethoddialog.h"
#include "wizard/pellionwizard.h"
#include "wizard/postfixlineedit.h"
#include "wizard/wizardstylehelpers.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSslCertificate>
#include <QVBoxLayout>

namespace TLN {

PellionSetupPage::PellionSetupPage(PellionWizard *wizard)
    : QWizardPage()
    , _wizard(wizard)
    , _leUrl(new PostfixLineEdit(this))
    , _comboBox(new QComboBox(this))
    , _errorLabel(new QLabel(this))
    , _progressIndicator(new QProgressIndicator(this))
    , _addCertDial(new AddCertificateDialog(this))
{
    setObjectName(QStringLiteral("PellionSetupPage"));
    _forceLoginFlow = _wizard && _wizard->isLoginFlowForced();
    auto *layout = new QVBoxLayout(this);
    _topLabel = new QLabel(QStringLiteral("TextLabel"), this);
    _topLabel->setObjectName(QStringLiteral("topLabel"));
    _topLabel->hide();
    _logoLabel = new QLabel(this);
    _logoLabel->setObjectName(QStringLiteral("logoLabel"));
    _logoLabel->setAlignment(Qt::AlignCenter);

    auto *login = new QWidget(this);
    login->setObjectName(QStringLiteral("login"));
    login->setMinimumHeight(80);
    auto *loginLayout = new QVBoxLayout(login);
    loginLayout->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel(tr("Server address"), login);
    title->setObjectName(QStringLiteral("serverAddressLabel"));
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSize(12);
    title->setFont(bold);
    _comboBox->setParent(login);
    _comboBox->setObjectName(QStringLiteral("comboBox"));
    _leUrl->setParent(login);
    _leUrl->setObjectName(QStringLiteral("leUrl"));
    _leUrl->setMinimumWidth(200);
    _leUrl->setPlaceholderText(QStringLiteral("https://try.example.com"));
    _hintLabel = new QLabel(tr("The link to your %1 web interface when you open it in the browser.",
                                "%1 will be replaced with the application name")
                                .arg(Theme::instance()->appNameGUI()),
        login);
    _hintLabel->setObjectName(QStringLiteral("serverAddressDescriptionLabel"));
    _hintLabel->setWordWrap(true);
    loginLayout->addWidget(title);
    loginLayout->addWidget(_comboBox);
    loginLayout->addWidget(_leUrl);
    loginLayout->addWidget(_hintLabel);

    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setTextFormat(Qt::RichText);
    _errorLabel->setOpenExternalLinks(true);
    _errorLabel->hide();
    _progressLayout = new QHBoxLayout;
    _progressLayout->setObjectName(QStringLiteral("progressLayout"));
    _bottomLabel = new QLabel(QStringLiteral("TextLabel"), this);
    _bottomLabel->setObjectName(QStringLiteral("bottomLabel"));
    _bottomLabel->hide();

    layout->addWidget(_topLabel);
    layout->addStretch();
    layout->addWidget(_logoLabel);
    layout->addStretch();
    layout->addWidget(login);
    layout->addWidget(_errorLabel);
    layout->addLayout(_progressLayout);
    layout->addStretch();
    layout->addWidget(_bottomLabel);

    const Theme *theme = Theme::instance();
    if (theme->overrideServerUrl().isEmpty()) {
        _comboBox->hide();
        _leUrl->setPostfix(theme->wizardUrlPostfix());
        _leUrl->setPlaceholderText(theme->wizardUrlHint());
    } else if (theme->multipleOverrideServers() && theme->forceOverrideServerUrl()) {
        _leUrl->hide();
        const QJsonArray servers = QJsonDocument::fromJson(theme->overrideServerUrl().toUtf8()).array();
        for (const QJsonValue &server : servers) {
            const QJsonObject entry = server.toObject();
            _comboBox->addItem(QIcon(), entry.value(QLatin1String("name")).toString(),
                entry.value(QLatin1String("url")).toString());
        }
    } else {
        _comboBox->hide();
        if (theme->forceOverrideServerUrl())
            _leUrl->setEnabled(false);
    }

    registerField(QStringLiteral("PLUrl*"), _leUrl);

    _progressIndicator->setObjectName(QStringLiteral("progressIndicator"));
    QSizePolicy keep = _progressIndicator->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    _progressIndicator->setSizePolicy(keep);
    _progressLayout->addWidget(_progressIndicator);
    _progressLayout->setEnabled(false);
    _progressIndicator->hide();
    _progressIndicator->stopAnimation();

    setupCustomization();

    slotUrlChanged(QString());
    connect(_leUrl, &QLineEdit::textChanged, this, &PellionSetupPage::slotUrlChanged);
    connect(_leUrl, &QLineEdit::editingFinished, this, &PellionSetupPage::slotUrlEditFinished);
    connect(_addCertDial, &QDialog::accepted, this, &PellionSetupPage::slotCertificateAccepted);
}

void PellionSetupPage::setupCustomization()
{
    _topLabel->hide();
    _bottomLabel->hide();
    const QVariant top = GuiTheme::instance()->customMedia(Theme::pLSetupTop);
    if (!top.isNull())
        WizardStyleHelpers::showCustomMedia(top, _topLabel);
    WizardStyleHelpers::showCustomMedia(GuiTheme::instance()->customMedia(Theme::pLSetupBottom), _bottomLabel);

    QPalette palette = _leUrl->palette();
    for (const auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        palette.setColor(group, QPalette::Text, Qt::black);
        palette.setColor(group, QPalette::Base, Qt::white);
    }
    _leUrl->setPalette(palette);
}

void PellionSetupPage::customizeStyle()
{
    _logoLabel->setPixmap(GuiTheme::instance()->wizardApplicationLogo());
    _progressIndicator->setColor(GuiTheme::isDarkColor(palette().color(QPalette::Window)) ? Qt::white : Qt::black);
    WizardStyleHelpers::styleHintLabel(_hintLabel);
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
        _leUrl->clear();
    else
        _leUrl->setFullText(url);
}

QString PellionSetupPage::url() const
{
    if (Theme::instance()->multipleOverrideServers() && Theme::instance()->forceOverrideServerUrl())
        return _comboBox->currentData().toString();
    return _leUrl->fullText().simplified();
}

QString PellionSetupPage::cleanedUrl(const QString &text, const QString &davPath)
{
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
    if (cleaned != url)
        _leUrl->setText(cleaned);
}

void PellionSetupPage::slotUrlEditFinished()
{
    const QString text = _leUrl->fullText();
    if (!text.isEmpty() && QUrl(text).isRelative())
        _leUrl->setFullText(QStringLiteral("https://") + text);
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
    WizardStyleHelpers::setupErrorLabel(_errorLabel);
    _authTypeKnown = false;
    _checking = false;
    makeNextTheDefaultButton();
    _leUrl->setFocus();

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
    if (_authTypeKnown) {
        stopSpinner();
        _checking = false;
        Q_EMIT completeChanged();
        return true;
    }
    slotUrlEditFinished();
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
    if (_leUrl->text().isEmpty()) {
        const QVariant data = _comboBox->currentData();
        return data.typeId() == QMetaType::QString && !data.toString().isEmpty() && !_checking;
    }
    return !_checking;
}

int PellionSetupPage::nextId() const
{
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
        _errorLabel->hide();
    } else {
        if (retryHTTPonly && QUrl(url()).scheme() == QLatin1String("https")) {
            PellionConnectionMethodDialog dialog;
            QUrl address(url());
            dialog.setUrl(address);
            switch (dialog.exec()) {
            case PellionConnectionMethodDialog::NoTls:
                address.setScheme(QStringLiteral("http"));
                _leUrl->setFullText(address.toString());
                _checking = false;
                _wizard->next();
                return;
            case PellionConnectionMethodDialog::ClientSideTls:
                _addCertDial->show();
                break;
            default:
                break;
            }
        }
        _errorLabel->setVisible(true);
        _errorLabel->setText(err);
    }
    _checking = false;
    Q_EMIT completeChanged();
    stopSpinner();
}

void PellionSetupPage::startSpinner()
{
    _progressLayout->setEnabled(true);
    _progressIndicator->setVisible(true);
    _progressIndicator->startAnimation();
}

void PellionSetupPage::stopSpinner()
{
    _progressLayout->setEnabled(false);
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
        imported = QSslCertificate::importPkcs12(&buffer, &_wizard->_clientSslKey, &_wizard->_clientSslCertificate,
            &_wizard->_clientSslCaCertificates, password);
    }
    if (!imported) {
        _addCertDial->showErrorMessage(tr("Could not load certificate. Maybe wrong password?"));
        _addCertDial->show();
        return;
    }
    _wizard->_clientCertBundle = bundle;
    _wizard->_clientCertPassword = password;
    _addCertDial->reinit();
    validatePage();
}

} // namespace TLN
