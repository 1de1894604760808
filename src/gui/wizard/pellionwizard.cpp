#include "wizard/pellionwizard.h"

#include "creds/abstractcredentials.h"
#include "pelliongui.h"
#include "theme.h"
#include "wizard/flow2authcredspage.h"
#include "wizard/pellionadvancedsetuppage.h"
#include "wizard/pellionhttpcredspage.h"
#include "wizard/pellionsetuppage.h"
#include "wizard/termsofservicewizardpage.h"
#include "wizard/webview.h"
#include "wizard/webviewpage.h"
#include "wizard/welcomepage.h"
#include "configfile.h"

#include <QPushButton>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>

namespace TLN {

Q_LOGGING_CATEGORY(lcPellionWizard, "corvath.gui.wizard", QtInfoMsg)

PellionWizard::PellionWizard(QWidget *parent)
    : QWizard(parent)
    , _account(nullptr)
    , _welcomePage(new WelcomePage(this))
    , _setupPage(new PellionSetupPage(this))
    , _httpCredsPage(new PellionHttpCredsPage(this))
    , _flow2CredsPage(new Flow2AuthCredsPage)
    , _termsPage(new TermsOfServiceWizardPage)
    , _advancedPage(new PellionAdvancedSetupPage(this))
{
    setObjectName(QStringLiteral("pellionWizard"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setPage(PageWelcome, _welcomePage);
    setPage(PageServerSetup, _setupPage);
    setPage(PageHttpCreds, _httpCredsPage);
    setPage(PageFlow2AuthCreds, _flow2CredsPage);
    // The embedded web login needs the web engine; without it, or when the configuration forces
    // the browser login, servers that offer it get the browser login instead.
    if (WebView::isAvailable() && !ConfigFile().forceLoginV2()) {
        _webViewPage = new WebViewPage(this);
        setPage(PageWebView, _webViewPage);
        connect(_webViewPage, &WebViewPage::connectToPLUrl, this, &PellionWizard::connectToPLUrl);
    }
    setPage(PageTermsOfService, _termsPage);
    setPage(PageAdvancedSetup, _advancedPage);

    connect(this, &QDialog::finished, this, &PellionWizard::basicSetupFinished);
    connect(this, &QWizard::currentIdChanged, this, &PellionWizard::slotCurrentPageChanged);
    connect(_setupPage, &PellionSetupPage::determineAuthType, this, &PellionWizard::determineAuthType);
    connect(_httpCredsPage, &PellionHttpCredsPage::connectToPLUrl, this, &PellionWizard::connectToPLUrl);
    connect(_flow2CredsPage, &Flow2AuthCredsPage::connectToPLUrl, this, &PellionWizard::connectToPLUrl);
    connect(_advancedPage, &PellionAdvancedSetupPage::createLocalAndRemoteFolders, this,
        &PellionWizard::createLocalAndRemoteFolders);
    connect(this, &QWizard::customButtonClicked, this, &PellionWizard::slotCustomButtonClicked);
    connect(this, &PellionWizard::onActivate, _flow2CredsPage, &Flow2AuthCredsPage::slotPollNow);
    connect(this, &PellionWizard::onActivate, _termsPage, &TermsOfServiceWizardPage::slotPollNow);

    setWindowTitle(tr("Add %1 account").arg(Theme::instance()->appNameGUI()));
    setWizardStyle(QWizard::ModernStyle);
    setOption(QWizard::NoBackButtonOnStartPage);
    setOption(QWizard::NoCancelButton);
    setButtonText(QWizard::CustomButton1, tr("Skip folders configuration"));
    setButtonText(QWizard::CustomButton2, tr("Cancel"));
    QSizePolicy keep = button(QWizard::NextButton)->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    button(QWizard::NextButton)->setSizePolicy(keep);
    adjustWizardSize();
}

void PellionWizard::setServerUrl(const QString &url)
{
    _setupPage->setServerUrl(url);
}

QString PellionWizard::serverUrl() const
{
    return field(QStringLiteral("PLUrl")).toString().simplified();
}

QString PellionWizard::setupPageTypedUrl() const
{
    return _setupPage->url();
}

QString PellionWizard::localFolder() const
{
    return _advancedPage->localFolder();
}

QStringList PellionWizard::selectiveSyncBlackList() const
{
    return _advancedPage->selectiveSyncBlackList();
}

bool PellionWizard::isBigFolderConfirmationChecked() const
{
    return _advancedPage->isBigFolderConfirmationChecked();
}

bool PellionWizard::isVirtualFileSyncChecked() const
{
    return _advancedPage->isVirtualFileSyncChecked();
}

Vfs::Mode PellionWizard::chosenVirtualFilesMode() const
{
    return _advancedPage->chosenVirtualFilesMode();
}

AbstractCredentials *PellionWizard::credentials() const
{
    return _credentialsPage ? _credentialsPage->getCredentials() : nullptr;
}

void PellionWizard::setAuthType(DetermineAuthTypeJob::AuthType type)
{
    _setupPage->setAuthType(type);
    if (type == DetermineAuthTypeJob::WebViewFlow && _webViewPage)
        _credentialsPage = _webViewPage;
    else if (type == DetermineAuthTypeJob::LoginFlowV2 || type == DetermineAuthTypeJob::WebViewFlow)
        _credentialsPage = _flow2CredsPage;
    else
        _credentialsPage = _httpCredsPage;
    next();
}

void PellionWizard::setRemoteFolder(const QString &folder)
{
    _advancedPage->setRemoteFolder(folder);
}

void PellionWizard::appendToConfigurationLog(const QString &msg)
{
    _setupLog.append(msg);
    qCDebug(lcPellionWizard) << "Setup-Log:" << msg;
}

void PellionWizard::showPageError(const QString &message, bool retryHTTPonly)
{
    switch (currentId()) {
    case PageServerSetup:
        _setupPage->setErrorString(message, retryHTTPonly);
        break;
    case PageHttpCreds:
        _httpCredsPage->setErrorString(message);
        break;
    case PageFlow2AuthCreds:
        // The browser login has no field of its own for this; its error line shows it.
        _flow2CredsPage->setErrorString(message);
        break;
    case PageAdvancedSetup:
        _advancedPage->setErrorString(message);
        break;
    default:
        break;
    }
}

void PellionWizard::raiseWindow()
{
    PellionGui::raiseDialog(this);
}

void PellionWizard::centerOnScreen()
{
    QScreen *screen = QGuiApplication::screenAt(pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    move(available.center() - rect().center());
}

void PellionWizard::successfulStep()
{
    switch (currentId()) {
    case PageServerSetup:
        qCWarning(lcPellionWizard) << "Should not happen at this stage.";
        break;
    case PageHttpCreds:
        _httpCredsPage->setConnected();
        break;
    case PageFlow2AuthCreds:
        _flow2CredsPage->setConnected();
        break;
    case PageWebView:
        if (_webViewPage)
            _webViewPage->setConnected();
        break;
    case PageAdvancedSetup:
        _advancedPage->directoriesCreated();
        break;
    default:
        break;
    }
    raiseWindow();
    if (nextId() != -1) {
        next();
        return;
    }
    disconnect(this, &QDialog::finished, this, &PellionWizard::basicSetupFinished);
    Q_EMIT basicSetupFinished(QDialog::Accepted);
}

void PellionWizard::slotCurrentPageChanged(int id)
{
    qCDebug(lcPellionWizard) << "Current Wizard page changed to " << id;
    const QList<QWizard::WizardButton> backNext { QWizard::BackButton, QWizard::Stretch, QWizard::NextButton };
    switch (id) {
    case PageWelcome:
        button(QWizard::NextButton)->hide();
        _welcomePage->setLoginButtonDefault();
        break;
    case PageFlow2AuthCreds:
    case PageWebView:
    case PageTermsOfService:
        setButtonLayout({ QWizard::BackButton, QWizard::Stretch });
        break;
    case PageAdvancedSetup:
        setButtonLayout({ QWizard::CustomButton2, QWizard::Stretch, QWizard::CustomButton1, QWizard::FinishButton });
        setOption(QWizard::HaveCustomButton1);
        setOption(QWizard::HaveCustomButton2);
        button(QWizard::BackButton)->setEnabled(_credentialsPage != _flow2CredsPage && _credentialsPage != _webViewPage);
        break;
    default:
        setButtonLayout(backNext);
        if (auto *next = qobject_cast<QPushButton *>(button(QWizard::NextButton)))
            next->setDefault(true);
        break;
    }
}

void PellionWizard::slotCustomButtonClicked(int which)
{
    if (which == QWizard::CustomButton1) {
        Q_EMIT skipFolderConfiguration();
    } else if (which == QWizard::CustomButton2) {
        restart();
        _termsOfServicePending = false;
    }
}

void PellionWizard::adjustWizardSize()
{
    QSize largest;
    for (int id : pageIds()) {
        page(id)->adjustSize();
        largest = largest.expandedTo(page(id)->sizeHint());
    }
    if (currentPage())
        resize(currentPage()->sizeHint().expandedTo(QSize(600, 500)));
    else
        resize(largest.expandedTo(QSize(600, 500)));
}

void PellionWizard::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        Q_EMIT onActivate();
    if (_advancedPage && (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange))
        _advancedPage->slotStyleChanged();
    QWizard::changeEvent(event);
}

void PellionWizard::closeEvent(QCloseEvent *event)
{
    Q_EMIT wizardClosed();
    QWizard::closeEvent(event);
}

} // namespace TLN
