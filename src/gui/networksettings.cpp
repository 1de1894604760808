/*
 * Builds and runs the settings page for the proxy and the transfer limits, in code and without a
 * form file. The constructor creates the widgets, fills them from the account or the settings
 * file, and only then connects the signals that save. From there on a user's change leads to one
 * of the two save slots, which reads its whole half of the page, stores it and tells the running
 * parts of the program about it. Whether _account is set decides in every read and save where the
 * values live. Two small checks keep the warning border and the localhost note in step with the
 * input.
 */
#include "networksettings.h"

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "clientproxy.h"
#include "configfile.h"
#include "folderman.h"
#include "theme.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QVBoxLayout>

namespace TLN {

using LimitSetting = Account::AccountNetworkTransferLimitSetting;

// The order matters: widgets first, then the connections that only adjust the page, then the
// stored values, and the saving connections last. If those came earlier, filling the page would
// already write half-read settings back.
NetworkSettings::NetworkSettings(const AccountPtr &account, QWidget *parent)
    : QWidget(parent)
    , _account(account)
{
    buildForm();

    _manualSettings->setVisible(_manualProxy->isChecked());
    _proxyGroupBox->setVisible(!Theme::instance()->doNotUseProxy());
    // Without an account this page edits the global settings themselves, so there is nothing to
    // refer to.
    if (!_account) {
        _globalProxy->setVisible(false);
        _download.global->setVisible(false);
        _upload.global->setVisible(false);
    }

    if (Theme::instance()->doNotUseProxy()) {
        _noProxy->setChecked(false);
    } else {
        _hostLineEdit->setPlaceholderText(tr("Hostname of proxy server"));
        _userLineEdit->setPlaceholderText(tr("Username for proxy server"));
        _passwordLineEdit->setPlaceholderText(tr("Password for proxy server"));
        _typeComboBox->addItem(tr("HTTP(S) proxy"), QNetworkProxy::HttpProxy);
        _typeComboBox->addItem(tr("SOCKS5 proxy"), QNetworkProxy::Socks5Proxy);

        _authRequired->setEnabled(true);
        _userLineEdit->setEnabled(true);
        _passwordLineEdit->setEnabled(true);
        // A toggled signal comes only with a change, so the starting state has to be set by hand.
        _authWidgets->setEnabled(_authRequired->isChecked());
        connect(_authRequired, &QAbstractButton::toggled, _authWidgets, &QWidget::setEnabled);
        connect(_manualProxy, &QAbstractButton::toggled, _manualSettings, &QWidget::setVisible);
        connect(_manualProxy, &QAbstractButton::toggled, this, &NetworkSettings::checkAccountLocalhost);

        // Needs the entries of the type box, which it looks up by their data, and the toggled
        // connections above, which show the manual fields when a stored manual proxy is selected.
        readProxySettings();

        connect(_typeComboBox, &QComboBox::currentIndexChanged, this, &NetworkSettings::saveProxySettings);
        // buttonClicked reports clicks by the user but not setChecked, so code that changes the
        // choice has to save by itself, as showEvent does.
        connect(_proxyButtonGroup, &QButtonGroup::buttonClicked, this, &NetworkSettings::saveProxySettings);
        // editingFinished comes with Enter or the loss of focus, so a half-typed host is not
        // stored; only the border check follows each keystroke.
        connect(_hostLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_userLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_passwordLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_portSpinBox, &QSpinBox::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_authRequired, &QAbstractButton::toggled, this, &NetworkSettings::saveProxySettings);
        connect(_hostLineEdit, &QLineEdit::textChanged, this, &NetworkSettings::checkEmptyProxyHost);
        checkEmptyProxyHost();
        checkAccountLocalhost();
    }

    readBandwidthSettings();
    for (const LimitGroup *group : { &_download, &_upload }) {
        group->spinBox->setVisible(group->manual->isChecked());
        group->unitLabel->setVisible(group->manual->isChecked());
    }

    for (const LimitGroup *group : { &_download, &_upload }) {
        for (QRadioButton *button : { group->global, group->none, group->automatic, group->manual })
            connect(button, &QAbstractButton::clicked, this, &NetworkSettings::saveBWLimitSettings);
        // valueChanged also fires for setValue in code, which is why this connection has to come
        // after readBandwidthSettings.
        connect(group->spinBox, &QSpinBox::valueChanged, this, &NetworkSettings::saveBWLimitSettings);
    }
}

QSize NetworkSettings::sizeHint() const
{
    return { 800, QWidget::sizeHint().height() };
}

// Creates one direction's box and returns the pointers to its widgets. The struct owns nothing:
// the widgets belong to their Qt parents and live as long as the page. The number passed in as
// value is a placeholder until readBandwidthSettings sets the stored one.
NetworkSettings::LimitGroup NetworkSettings::buildLimitGroup(
    const QString &kind, const QString &title, int minimum, int value)
{
    LimitGroup group;
    group.box = new QGroupBox(title, this);
    group.box->setObjectName(kind + QStringLiteral("Box"));
    group.box->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto *layout = new QVBoxLayout(group.box);
    // The names are put together from kind: "download" gives "Download" here, and with it
    // "noDownloadLimitRadioButton" and "downloadLimitRadioButton".
    const QString capital = kind.left(1).toUpper() + kind.mid(1);
    // The four buttons share group.box as parent and are exclusive through that alone, so the
    // choices for download and upload do not affect each other.
    group.global = new QRadioButton(tr("Use global settings"), group.box);
    group.global->setObjectName(QStringLiteral("global%1SettingsRadioButton").arg(capital));
    group.none = new QRadioButton(tr("No limit"), group.box);
    group.none->setObjectName(QStringLiteral("no%1LimitRadioButton").arg(capital));
    group.none->setChecked(true);
    group.automatic = new QRadioButton(tr("Limit automatically"), group.box);
    group.automatic->setObjectName(QStringLiteral("auto%1LimitRadioButton").arg(capital));
    group.automatic->setToolTip(tr("Limit to 3/4 of estimated bandwidth"));
    group.manual = new QRadioButton(tr("Limit to"), group.box);
    group.manual->setObjectName(QStringLiteral("%1LimitRadioButton").arg(kind));
    group.spinBox = new QSpinBox(group.box);
    group.spinBox->setObjectName(QStringLiteral("%1SpinBox").arg(kind));
    // A spin box silently clamps to its range, 0 to 99 by default. Without the wider range a
    // stored limit of 500 would appear as 99 and be saved as such.
    group.spinBox->setRange(minimum, 999999);
    group.spinBox->setValue(value);
    group.unitLabel = new QLabel(tr("KBytes/s"), group.box);
    group.unitLabel->setObjectName(QStringLiteral("%1SpinBoxLabel").arg(kind));
    layout->addWidget(group.global);
    layout->addWidget(group.none);
    layout->addWidget(group.automatic);
    auto *row = new QHBoxLayout;
    row->addWidget(group.manual);
    row->addWidget(group.spinBox);
    row->addWidget(group.unitLabel);
    row->addStretch();
    layout->addLayout(row);
    // The limit and its unit show only while "Limit to" is chosen.
    connect(group.manual, &QAbstractButton::toggled, group.spinBox, &QWidget::setVisible);
    connect(group.manual, &QAbstractButton::toggled, group.unitLabel, &QWidget::setVisible);
    group.spinBox->setVisible(false);
    group.unitLabel->setVisible(false);
    return group;
}

// Only creates and arranges the widgets, with defaults that hold until the stored values are read.
// The members are null before this has run, so nothing may touch them earlier.
void NetworkSettings::buildForm()
{
    setObjectName(QStringLiteral("TLN__NetworkSettings"));
    resize(524, 527);
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);

    _proxyGroupBox = new QGroupBox(tr("Proxy Settings"), this);
    _proxyGroupBox->setObjectName(QStringLiteral("proxyGroupBox"));
    auto *proxyLayout = new QVBoxLayout(_proxyGroupBox);
    // Makes the four choices exclusive and gives them one common click signal. Checking one in
    // code therefore also unchecks the one before it.
    _proxyButtonGroup = new QButtonGroup(this);
    _proxyButtonGroup->setObjectName(QStringLiteral("proxyButtonGroup"));
    _globalProxy = new QRadioButton(tr("Use global settings"), _proxyGroupBox);
    _globalProxy->setObjectName(QStringLiteral("globalProxySettingsRadioButton"));
    _noProxy = new QRadioButton(tr("No proxy"), _proxyGroupBox);
    _noProxy->setObjectName(QStringLiteral("noProxyRadioButton"));
    _noProxy->setChecked(true);
    _systemProxy = new QRadioButton(tr("Use system proxy"), _proxyGroupBox);
    _systemProxy->setObjectName(QStringLiteral("systemProxyRadioButton"));
    _manualProxy = new QRadioButton(tr("Manually specify proxy"), _proxyGroupBox);
    _manualProxy->setObjectName(QStringLiteral("manualProxyRadioButton"));
    for (QRadioButton *button : { _globalProxy, _noProxy, _systemProxy, _manualProxy }) {
        _proxyButtonGroup->addButton(button);
        proxyLayout->addWidget(button);
    }

    _manualSettings = new QWidget(_proxyGroupBox);
    _manualSettings->setObjectName(QStringLiteral("manualSettings"));
    auto *manualLayout = new QVBoxLayout(_manualSettings);
    manualLayout->setContentsMargins(20, 0, 0, 0);
    _typeComboBox = new QComboBox(_manualSettings);
    _typeComboBox->setObjectName(QStringLiteral("typeComboBox"));
    auto *hostRow = new QHBoxLayout;
    auto *hostLabel = new QLabel(tr("Host"), _manualSettings);
    hostLabel->setObjectName(QStringLiteral("hostLabel"));
    _hostLineEdit = new QLineEdit(_manualSettings);
    _hostLineEdit->setObjectName(QStringLiteral("hostLineEdit"));
    auto *colon = new QLabel(QStringLiteral(":"), _manualSettings);
    colon->setObjectName(QStringLiteral("label"));
    _portSpinBox = new QSpinBox(_manualSettings);
    _portSpinBox->setObjectName(QStringLiteral("portSpinBox"));
    // Has to precede setValue, as the default maximum of 99 would turn 8080 into 99.
    _portSpinBox->setRange(1, 65535);
    _portSpinBox->setValue(8080);
    hostRow->addWidget(_typeComboBox);
    hostRow->addWidget(hostLabel);
    hostRow->addWidget(_hostLineEdit, 1);
    hostRow->addWidget(colon);
    hostRow->addWidget(_portSpinBox);
    manualLayout->addLayout(hostRow);
    _authRequired = new QCheckBox(tr("Proxy server requires authentication"), _manualSettings);
    _authRequired->setObjectName(QStringLiteral("authRequiredcheckBox"));
    _authRequired->setEnabled(false);
    manualLayout->addWidget(_authRequired);
    _authWidgets = new QWidget(_manualSettings);
    _authWidgets->setObjectName(QStringLiteral("authWidgets"));
    auto *authLayout = new QHBoxLayout(_authWidgets);
    authLayout->setContentsMargins(20, 0, 0, 0);
    _userLineEdit = new QLineEdit(_authWidgets);
    _userLineEdit->setObjectName(QStringLiteral("userLineEdit"));
    _passwordLineEdit = new QLineEdit(_authWidgets);
    _passwordLineEdit->setObjectName(QStringLiteral("passwordLineEdit"));
    _passwordLineEdit->setEchoMode(QLineEdit::Password);
    authLayout->addWidget(_userLineEdit);
    authLayout->addWidget(_passwordLineEdit);
    manualLayout->addWidget(_authWidgets);
    proxyLayout->addWidget(_manualSettings);
    _labelLocalhost = new QLabel(tr("Note: proxy settings have no effects for accounts on localhost"), _proxyGroupBox);
    _labelLocalhost->setObjectName(QStringLiteral("labelLocalhost"));
    _labelLocalhost->setWordWrap(true);
    proxyLayout->addWidget(_labelLocalhost);
    layout->addWidget(_proxyGroupBox);

    auto *limits = new QHBoxLayout;
    // The lower bounds differ: a download limit may be 0, while an upload limit of 0 is shown as
    // 1.
    _download = buildLimitGroup(QStringLiteral("download"), tr("Download Bandwidth"), 0, 80);
    _upload = buildLimitGroup(QStringLiteral("upload"), tr("Upload Bandwidth"), 1, 10);
    limits->addWidget(_download.box);
    limits->addWidget(_upload.box);
    layout->addLayout(limits);
    layout->addStretch();
}

// Fills the proxy half. An account with its own proxy supplies the values; otherwise they come
// from the settings file. An account that follows the global settings thus shows the global host
// and port in its fields, which serve as a starting point when the user switches to a manual
// proxy.
void NetworkSettings::readProxySettings()
{
    // A forced system proxy leaves nothing to choose, so the whole box is disabled and stored
    // values are not even read.
    if (Theme::instance()->forceSystemNetworkProxy()) {
        _systemProxy->setChecked(true);
        _proxyGroupBox->setEnabled(false);
        return;
    }
    int type = 0;
    int port = 0;
    QString host, user, password;
    bool needsAuth = false;
    if (_account && _account->networkProxySetting() == Account::AccountNetworkProxySetting::AccountSpecificProxy) {
        type = _account->proxyType();
        port = _account->proxyPort();
        host = _account->proxyHostName();
        needsAuth = _account->proxyNeedsAuth();
        user = _account->proxyUser();
        password = _account->proxyPassword();
    } else {
        ConfigFile cfg;
        type = cfg.proxyType();
        port = cfg.proxyPort();
        host = cfg.proxyHostName();
        needsAuth = cfg.proxyNeedsAuth();
        user = cfg.proxyUser();
        password = cfg.proxyPassword();
    }

    // Checked before the type, because the type read above is then the global one and must not
    // select a choice of the account's own.
    if (_account && _account->networkProxySetting() == Account::AccountNetworkProxySetting::GlobalProxy) {
        _globalProxy->setChecked(true);
    } else {
        switch (type) {
        case QNetworkProxy::DefaultProxy:
            _systemProxy->setChecked(true);
            break;
        case QNetworkProxy::Socks5Proxy:
        case QNetworkProxy::HttpProxy:
            _typeComboBox->setCurrentIndex(_typeComboBox->findData(type));
            _manualProxy->setChecked(true);
            break;
        case QNetworkProxy::NoProxy:
            _noProxy->setChecked(true);
            break;
        // Other proxy types have no button here, so "No proxy" from buildForm stays selected.
        default:
            break;
        }
    }
    _hostLineEdit->setText(host);
    // 0 stands for a port that was not set. It lies outside the range and would be clamped to 1,
    // so 8080 is shown instead.
    _portSpinBox->setValue(port == 0 ? 8080 : port);
    _authRequired->setChecked(needsAuth);
    _userLineEdit->setText(user);
    _passwordLineEdit->setText(password);
}

// The sign of setting carries the choice: above 0 is a manual limit, below 0 an automatic one, 0
// none. useGlobal comes first and makes setting irrelevant. The number is filled in for every
// choice, though it is visible only for a manual limit.
void NetworkSettings::showLimitSetting(const LimitGroup &group, bool useGlobal, int setting, int limit)
{
    if (useGlobal)
        group.global->setChecked(true);
    else if (setting > 0)
        group.manual->setChecked(true);
    else if (setting < 0)
        group.automatic->setChecked(true);
    else
        group.none->setChecked(true);
    group.spinBox->setValue(limit);
    group.spinBox->setVisible(group.manual->isChecked());
    group.unitLabel->setVisible(group.manual->isChecked());
}

void NetworkSettings::readBandwidthSettings()
{
    // Each direction reads the account's own values unless that direction follows the global
    // settings, so that a save never replaces an account's own limit by the global one.
    ConfigFile cfg;
    // Without an account all four flags are false and both directions read the settings file. For
    // an account with a global download limit and its own upload limit of 50, downloadOwn is false
    // and the download number comes from the file, while uploadOwn is true and 50 comes from the
    // account.
    const bool downloadGlobal = _account && _account->downloadLimitSetting() == LimitSetting::GlobalLimit;
    const bool uploadGlobal = _account && _account->uploadLimitSetting() == LimitSetting::GlobalLimit;
    const bool downloadOwn = _account && !downloadGlobal;
    const bool uploadOwn = _account && !uploadGlobal;
    showLimitSetting(_download, downloadGlobal,
        downloadOwn ? int(_account->downloadLimitSetting()) : cfg.useDownloadLimit(),
        downloadOwn ? int(_account->downloadLimit()) : cfg.downloadLimit());
    showLimitSetting(_upload, uploadGlobal, uploadOwn ? int(_account->uploadLimitSetting()) : cfg.useUploadLimit(),
        uploadOwn ? int(_account->uploadLimit()) : cfg.uploadLimit());
}

// Stores all proxy fields at once, whichever of them changed, so every signal can share this slot.
// An account page returns after its own account is updated and leaves the settings file alone.
void NetworkSettings::saveProxySettings()
{
    checkEmptyProxyHost();
    const QString host = _hostLineEdit->text();
    const int port = _portSpinBox->value();
    const bool needsAuth = _authRequired->isChecked();
    const QString user = _userLineEdit->text();
    const QString password = _passwordLineEdit->text();
    const bool useGlobal = _globalProxy->isChecked();

    // A manual proxy without a host cannot be used and is stored as no proxy: SOCKS5 with a host
    // keeps its type, with an empty host it becomes NoProxy. "Use global settings" matches none of
    // the branches and also keeps NoProxy; there the setting passed along with it decides.
    int type = QNetworkProxy::NoProxy;
    if (_noProxy->isChecked())
        type = QNetworkProxy::NoProxy;
    else if (_systemProxy->isChecked())
        type = QNetworkProxy::DefaultProxy;
    else if (_manualProxy->isChecked())
        type = host.isEmpty() ? int(QNetworkProxy::NoProxy) : _typeComboBox->currentData().toInt();

    if (_account) {
        _account->setProxySettings(useGlobal ? Account::AccountNetworkProxySetting::GlobalProxy
                                             : Account::AccountNetworkProxySetting::AccountSpecificProxy,
            QNetworkProxy::ProxyType(type), host, port, needsAuth, user, password);
        // Comes after setProxySettings so that the new attempt is made with the new values. The
        // lookup may find no state, and then only the saving remains.
        if (const AccountStatePtr state
            = AccountManager::instance()->accountFromUserId(_account->userIdAtHostWithPort()))
            state->freshConnectionAttempt();
        AccountManager::instance()->saveAccount(_account);
        return;
    }

    // The values have to be stored before the proxy is set up from the configuration and before
    // any account reconnects.
    ConfigFile().setProxyType(type, host, port, needsAuth, user, password);
    ClientProxy proxy;
    proxy.setupQtProxyFromConfig();
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->setDirtyProxy();
    if (AccountManager *manager = AccountManager::instance()) {
        for (const AccountStatePtr &state : manager->accounts()) {
            // Accounts with a proxy of their own are not touched by a global change and keep their
            // connection.
            if (state && state->account()
                && state->account()->networkProxySetting() == Account::AccountNetworkProxySetting::GlobalProxy)
                state->freshConnectionAttempt();
        }
    }
}

// Counterpart of showLimitSetting: turns the selected button back into the number that is stored.
// If no button matches, the result is no limit.
int NetworkSettings::limitSettingOf(const LimitGroup &group) const
{
    if (group.manual->isChecked())
        return int(LimitSetting::ManualLimit);
    if (group.none->isChecked())
        return int(LimitSetting::NoLimit);
    if (group.automatic->isChecked())
        return int(LimitSetting::AutoLimit);
    // The global choice exists on an account's page only; the settings file never sees it.
    if (_account && group.global->isChecked())
        return int(LimitSetting::GlobalLimit);
    return int(LimitSetting::NoLimit);
}

// Writes both directions together, even if only one changed. The numbers are stored for every
// choice, so a manual limit is still there when the user goes from "No limit" back to "Limit to".
void NetworkSettings::saveBWLimitSettings()
{
    const int downloadLimit = _download.spinBox->value();
    const int uploadLimit = _upload.spinBox->value();
    const int useDownload = limitSettingOf(_download);
    const int useUpload = limitSettingOf(_upload);

    if (_account) {
        _account->setDownloadLimitSetting(LimitSetting(useDownload));
        _account->setDownloadLimit(downloadLimit);
        _account->setUploadLimitSetting(LimitSetting(useUpload));
        _account->setUploadLimit(uploadLimit);
        AccountManager::instance()->saveAccount(_account);
    } else {
        ConfigFile cfg;
        cfg.setUseDownloadLimit(useDownload);
        cfg.setUseUploadLimit(useUpload);
        cfg.setDownloadLimit(downloadLimit);
        cfg.setUploadLimit(uploadLimit);
    }
    // The folders are told after the values are stored; a null account stands for the global
    // limits.
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->setDirtyNetworkLimits(_account);
}

// Marks an empty host in red but blocks nothing. isEnabled is also false when a parent is
// disabled, so the mark stays away while a forced system proxy disables the box.
void NetworkSettings::checkEmptyProxyHost()
{
    if (_hostLineEdit->isEnabled() && _hostLineEdit->text().isEmpty())
        _hostLineEdit->setStyleSheet(QStringLiteral("border: 1px solid red"));
    else
        _hostLineEdit->setStyleSheet(QString());
}

// Shows the note only for a manual proxy and as soon as one account, not necessarily the one on
// this page, has a local host. Accounts without a state or account object are skipped.
void NetworkSettings::checkAccountLocalhost()
{
    bool visible = false;
    if (_manualProxy->isChecked()) {
        if (AccountManager *manager = AccountManager::instance()) {
            for (const AccountStatePtr &state : manager->accounts()) {
                if (!state || !state->account())
                    continue;
                const QString host = state->account()->url().host(QUrl::FullyDecoded);
                if (host == QLatin1String("localhost") || host.startsWith(QLatin1String("127."))
                    || host == QLatin1String("[::1]")) {
                    visible = true;
                    break;
                }
            }
        }
    }
    _labelLocalhost->setVisible(visible);
}

// Changes a manual proxy without a host to "No proxy" when the program shows the page, which
// matches what saveProxySettings stores for it. Spontaneous events come from the window system,
// for example on restoring a minimised window, and must not discard a choice the user is still
// filling in.
void NetworkSettings::showEvent(QShowEvent *event)
{
    if (!event->spontaneous() && _manualProxy->isChecked() && _hostLineEdit->text().isEmpty()) {
        _noProxy->setChecked(true);
        checkEmptyProxyHost();
        saveProxySettings();
    }
    // The accounts may have changed while the page was hidden.
    checkAccountLocalhost();
    QWidget::showEvent(event);
}

} // namespace TLN
