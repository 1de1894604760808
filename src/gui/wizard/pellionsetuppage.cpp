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
    auto *layout = new QVBoxLayout(this);
    auto *logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("logoLabel"));
    logo->setPixmap(GuiTheme::instance()->applicationIcon().pixmap(80, 80));
    logo->setAlignment(Qt::AlignCenter);
    auto *title = new QLabel(tr("Server address"), this);
    title->setObjectName(QStringLiteral("serverAddressLabel"));
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSize(12);
    title->setFont(bold);
    _comboBox->setObjectName(QStringLiteral("comboBox"));
    _comboBox->hide();
    _leUrl->setObjectName(QStringLiteral("leUrl"));
    _leUrl->setMinimumWidth(200);
    _leUrl->setPlaceholderText(QStringLiteral("https://cloud.example.com"));
    _leUrl->setPostfix(Theme::instance()->wizardUrlPostfix());
    if (!Theme::instance()->wizardUrlHint().isEmpty())
        _leUrl->setPlaceholderText(Theme::instance()->wizardUrlHint());
    auto *hint = new QLabel(tr("The link to your %1 web interface when you open it in the browser.",
                                "%1 will be replaced with the application name")
                                .arg(Theme::instance()->appNameGUI()),
        this);
    hint->setObjectName(QStringLiteral("serverAddressDescriptionLabel"));
    hint->setWordWrap(true);
    WizardStyleHelpers::styleHintLabel(hint);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setTextFormat(Qt::RichText);
    _errorLabel->setOpenExternalLinks(true);
    WizardStyleHelpers::setupErrorLabel(_errorLabel);
    _progressIndicator->setObjectName(QStringLiteral("progressIndicator"));
    QSizePolicy keep = _progressIndicator->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    _progressIndicator->setSizePolicy(keep);
    _progressIndicator->hide();

    layout->addStretch();
    layout->addWidget(logo);
    layout->addSpacing(16);
    layout->addWidget(title);
    layout->addWidget(_comboBox);
    layout->addWidget(_leUrl);
    layout->addWidget(hint);
    layout->addWidget(_errorLabel);
    layout->addWidget(_progressIndicator, 0, Qt::AlignCenter);
    layout->addStretch();

    registerField(QStringLiteral("PLUrl*"), _leUrl);
    connect(_leUrl, &QLineEdit::textChanged, this, &PellionSetupPage::slotUrlChanged);
    connect(_leUrl, &QLineEdit::editingFinished, this, &PellionSetupPage::slotUrlEditFinished);
    connect(_addCertDial, &QDialog::accepted, this, &PellionSetupPage::slotCertificateAccepted);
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
    _authTypeKnown = false;
    const QString davPath = _wizard && _wizard->account() ? _wizard->account()->davPath() : QString();
    const QString cleaned = cleanedUrl(url, davPath);
    if (cleaned != url)
        _leUrl->setText(cleaned);
}

void PellionSetupPage::slotUrlEditFinished()
{
    const QString text = _leUrl->text();
    if (!text.isEmpty() && QUrl(text).isRelative())
        _leUrl->setText(QStringLiteral("https://") + text);
}

void PellionSetupPage::initializePage()
{
    _authTypeKnown = false;
    _checking = false;
    _leUrl->setFocus();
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
    return !_leUrl->text().isEmpty() && !_checking;
}

int PellionSetupPage::nextId() const
{
    switch (_authType) {
    case DetermineAuthTypeJob::NoAuthType:
    case DetermineAuthTypeJob::Basic:
        return PellionWizard::PageHttpCreds;
    case DetermineAuthTypeJob::WebViewFlow:
        return _wizard && _wizard->webViewPage() ? PellionWizard::PageWebView : PellionWizard::PageFlow2AuthCreds;
    default:
        return PellionWizard::PageFlow2AuthCreds;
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
                _leUrl->setText(address.toString());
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
    _progressIndicator->setVisible(true);
    _progressIndicator->startAnimation();
}

void PellionSetupPage::stopSpinner()
{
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
