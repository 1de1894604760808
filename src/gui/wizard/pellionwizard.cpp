#include "wizard/pellionwizard.h"

#include "creds/abstractcredentials.h"
#include "pelliongui.h"
#include "theme.h"
#include "wizard/flow2authcredspage.h"
#include "wizard/pellionadvancedsetuppage.h"
#include "wizard/pellionhttpcredspage.h"
#include "wizard/pellionsetuppage.h"
#include "wizard/termsofservicewizardpage.h"
#include "wizard/webenginesandbox.h"
#include "wizard/webviewpage.h"
#include "wizard/welcomepage.h"
#include "configfile.h"
#include "vfsmodeconfirmation.h"

#include <QPushButton>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>

namespace TLN {

Q_LOGGING_CATEGORY(lcPellionWizard, "corvath.gui.wizard", QtInfoMsg)

PellionWizard::PellionWizard(QWidget *parent)
    : QWizard(parent)
    // Without its sandbox the web engine shows no server page: the browser takes the login.
    , _loginFlowForced(ConfigFile().forceLoginV2() || WebEngineSandbox::turnedOffForRoot())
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
    setPage(PageServerAddress, _setupPage);
    setPage(PagePassword, _httpCredsPage);
    setPage(PageLoginFlow, _flow2CredsPage);
    setPage(PageTermsOfService, _termsPage);
    setPage(PageAdvancedSetup, _advancedPage);
    // When the configuration forces the browser login the embedded web login page exists but is
    // not part of the sequence.
    _webViewPage = new WebViewPage(this);
    if (!_loginFlowForced) {
        setPage(PageWebViewLogin, _webViewPage);
        connect(_webViewPage, &WebViewPage::connectToPLUrl, this, &PellionWizard::connectToPLUrl);
    } else {
        // A child of the wizard like the registered pages, but never shown.
        _webViewPage->hide();
    }

    connect(this, &QDialog::finished, this, &PellionWizard::basicSetupFinished);
    connect(this, &QWizard::currentIdChanged, this, &PellionWizard::slotCurrentPageChanged);
    connect(_setupPage, &PellionSetupPage::determineAuthType, this, &PellionWizard::determineAuthType);
    connect(_httpCredsPage, &PellionHttpCredsPage::connectToPLUrl, this, &PellionWizard::connectToPLUrl);
    connect(_flow2CredsPage, &Flow2AuthCredsPage::connectToPLUrl, this, &PellionWizard::connectToPLUrl);
    connect(_advancedPage, &PellionAdvancedSetupPage::createLocalAndRemoteFolders, this,
        &PellionWizard::createLocalAndRemoteFolders);
    connect(this, &QWizard::customButtonClicked, this, &PellionWizard::slotCustomButtonClicked);

    setWindowTitle(tr("Add %1 account").arg(Theme::instance()->appNameGUI()));
    setWizardStyle(QWizard::ModernStyle);
    // Page titles use the header title colour, which is meant for the header's banner.
    setPixmap(QWizard::BannerPixmap, Theme::instance()->wizardHeaderBanner());
    setOption(QWizard::NoBackButtonOnStartPage);
    setOption(QWizard::NoCancelButton);
    setButtonText(QWizard::CustomButton1, tr("Skip folders configuration"));
    setButtonText(QWizard::CustomButton2, tr("Cancel"));
    QSizePolicy keep = button(QWizard::NextButton)->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    button(QWizard::NextButton)->setSizePolicy(keep);

    connect(this, &PellionWizard::styleChanged, _setupPage, &PellionSetupPage::slotStyleChanged);
    connect(this, &PellionWizard::styleChanged, _advancedPage, &PellionAdvancedSetupPage::slotStyleChanged);
    connect(this, &PellionWizard::styleChanged, _flow2CredsPage, &Flow2AuthCredsPage::slotStyleChanged);
    connect(this, &PellionWizard::styleChanged, _termsPage, &TermsOfServiceWizardPage::styleChanged);
    customizeStyle();
    connect(this, &PellionWizard::onActivate, _flow2CredsPage, &Flow2AuthCredsPage::slotPollNow);

    adjustWizardSize();
    centerOnScreen(this);
}

void PellionWizard::setServerUrl(const QString &url)
{
    _setupPage->setServerUrl(url);
}

QString PellionWizard::serverUrl() const
{
    return field(QStringLiteral("PLUrl")).toString().simplified();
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
    if (type == DetermineAuthTypeJob::WebViewFlow && _webViewPage && !_loginFlowForced)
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

void PellionWizard::appendToConfigurationLog(const QString &msg, LogType type)
{
    Q_UNUSED(type)
    _setupLog.append(msg);
    qCDebug(lcPellionWizard) << "Setup-Log: " << msg;
}

void PellionWizard::showPageError(const QString &message, bool retryHTTPonly)
{
    switch (currentId()) {
    case PageServerAddress:
        _setupPage->setErrorString(message, retryHTTPonly);
        break;
    case PagePassword:
        _httpCredsPage->setErrorString(message);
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

void PellionWizard::centerOnScreen(QWidget *widget)
{
    QWidget *window = widget->window();
    QScreen *screen = QGuiApplication::screenAt(window->pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    window->move(screen->geometry().center() - window->rect().center());
}

void PellionWizard::confirmVirtualFilesMode(QWidget *receiver, std::function<void(bool)> callback)
{
    TLN::confirmVirtualFilesMode(receiver, std::move(callback));
}

void PellionWizard::successfulStep()
{
    switch (currentId()) {
    case PageServerAddress:
        qCWarning(lcPellionWizard) << "Should not happen at this stage.";
        break;
    case PagePassword:
        _httpCredsPage->setConnected();
        break;
    case PageLoginFlow:
        _flow2CredsPage->setConnected();
        break;
    case PageWebViewLogin:
        if (_webViewPage && !_loginFlowForced)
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
    case PageLoginFlow:
    case PageWebViewLogin:
    case PageTermsOfService:
        setButtonLayout({ QWizard::BackButton, QWizard::Stretch });
        break;
    case PageAdvancedSetup:
        setButtonLayout({ QWizard::CustomButton2, QWizard::Stretch, QWizard::CustomButton1, QWizard::FinishButton });
        setOption(QWizard::HaveCustomButton1);
        setOption(QWizard::HaveCustomButton2);
        if (auto *next = qobject_cast<QPushButton *>(button(QWizard::NextButton)))
            next->setDefault(true);
        button(QWizard::BackButton)->setEnabled(_credentialsPage != _flow2CredsPage);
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

QList<QSize> PellionWizard::pageSizeHints()
{
    QList<QSize> hints;
    for (int id : pageIds()) {
        page(id)->adjustSize();
        hints.append(page(id)->sizeHint());
    }
    return hints;
}

void PellionWizard::adjustWizardSize()
{
    const QList<QSize> hints = pageSizeHints();
    // The page's hint leaves out the header and the buttons: never smaller than the wizard's own
    // hint, or the page is squeezed and its pictures and texts overlap.
    if (currentPage()) {
        resize(currentPage()->sizeHint().expandedTo(sizeHint()));
        return;
    }
    QSize largest;
    for (const QSize &hint : hints)
        largest = largest.expandedTo(hint);
    resize(largest.expandedTo(sizeHint()));
}

void PellionWizard::customizeStyle()
{
    QPalette palette = this->palette();
    const QColor window = palette.color(QPalette::Window);
    for (const auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        palette.setBrush(group, QPalette::Base, QBrush(window));
        palette.setBrush(group, QPalette::Mid, QBrush(window));
    }
    setPalette(palette);
}

void PellionWizard::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        Q_EMIT onActivate();
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        // Setting our own palette sends a palette change: only a change from outside restyles.
        if (!_restyling) {
            _restyling = true;
            customizeStyle();
            Q_EMIT styleChanged();
            _restyling = false;
        }
        break;
    default:
        break;
    }
    QWizard::changeEvent(event);
}

void PellionWizard::closeEvent(QCloseEvent *event)
{
    Q_EMIT wizardClosed();
    QWizard::closeEvent(event);
}

} // namespace TLN
