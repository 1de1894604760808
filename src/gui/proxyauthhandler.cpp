#include "proxyauthhandler.h"

#include "account.h"
#include "configfile.h"
#include "proxyauthdialog.h"
#include "theme.h"

#include <QAuthenticator>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QSettings>

#include <qt6keychain/keychain.h>

Q_LOGGING_CATEGORY(lcProxy, "corvath.gui.credentials.proxy", QtInfoMsg)

namespace TLN {

ProxyAuthHandler *ProxyAuthHandler::instance()
{
    static ProxyAuthHandler *handler = new ProxyAuthHandler;
    return handler;
}

ProxyAuthHandler::ProxyAuthHandler()
    : _dialog(new ProxyAuthDialog)
    , _configFile(std::make_unique<ConfigFile>())
{
    _settings = std::make_unique<QSettings>(_configFile->configFile(), QSettings::IniFormat);
    _settings->beginGroup(QStringLiteral("Proxy"));
    _settings->beginGroup(QStringLiteral("Credentials"));
}

ProxyAuthHandler::~ProxyAuthHandler()
{
    delete _dialog;
}

QString ProxyAuthHandler::keychainUsernameKey() const
{
    return QStringLiteral("%1/username").arg(_proxy);
}

QString ProxyAuthHandler::keychainPasswordKey() const
{
    return QStringLiteral("%1/password").arg(_proxy);
}

ProxyAuthDialog *ProxyAuthHandler::dialog()
{
    return _dialog;
}

void ProxyAuthHandler::handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    if (!_dialog)
        return;

    const auto account = qobject_cast<Account *>(sender());
    const QString key = proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());

    // A new proxy starts over; whether the user may be asked is decided once for it.
    if (key != _proxy) {
        _proxy = key;
        _username.clear();
        _password.clear();
        _blocked = false;
        _gaveCredentialsTo.clear();

        const int configuredType = _configFile->proxyType();
        if ((account && account->networkProxySetting() == Account::AccountNetworkProxySetting::GlobalProxy)
            || (account
                && (account->proxyType() == QNetworkProxy::HttpProxy
                    || account->proxyType() == QNetworkProxy::Socks5Proxy))
            || configuredType == QNetworkProxy::HttpProxy || configuredType == QNetworkProxy::Socks5Proxy) {
            _blocked = true;
        }
    }
    if (_blocked)
        return;

    QPointer<QNetworkAccessManager> sendingQnam;
    if (account)
        sendingQnam = account->sharedNetworkAccessManager().data();
    if (!sendingQnam)
        qCWarning(lcProxy) << "Could not get the sending QNAM for" << sender();

    qCInfo(lcProxy) << "Proxy auth required for" << key << proxy.type();

    // The credentials just given were refused, or this connection already had them.
    bool invalidated = false;
    if (!_waitingForDialog && !_waitingForKeychain
        && (!authenticator->user().isEmpty() || (sendingQnam && _gaveCredentialsTo.contains(sendingQnam)))) {
        qCInfo(lcProxy) << "invalidating old creds" << key;
        _username.clear();
        _password.clear();
        invalidated = true;
        _gaveCredentialsTo.clear();
    }

    if (_username.isEmpty() || _waitingForKeychain) {
        if (invalidated || !getCredsFromKeychain()) {
            if (getCredsFromDialog()) {
                storeCredsInKeychain();
            } else {
                // Cancelled: no further window for this proxy.
                _blocked = true;
                return;
            }
        }
    }

    qCInfo(lcProxy) << "got creds for" << _proxy;
    authenticator->setUser(_username);
    authenticator->setPassword(_password);
    if (sendingQnam) {
        _gaveCredentialsTo.insert(sendingQnam);
        connect(sendingQnam, &QObject::destroyed, this, &ProxyAuthHandler::slotSenderDestroyed, Qt::UniqueConnection);
    }
}

void ProxyAuthHandler::slotSenderDestroyed(QObject *obj)
{
    _gaveCredentialsTo.remove(static_cast<QNetworkAccessManager *>(obj));
}

bool ProxyAuthHandler::getCredsFromDialog()
{
    // Another request waits for the window that is open already and takes its answer.
    if (_waitingForDialog == 0) {
        _dialog->clearInput();
        _dialog->showProxyAddress(_proxy);
        _dialog->open();
    }

    ++_waitingForDialog;
    while (_dialog && _dialog->isVisible()) {
        QEventLoop loop;
        connect(_dialog, &QDialog::finished, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeSocketNotifiers);
    }
    --_waitingForDialog;

    if (_dialog && _dialog->result() == QDialog::Accepted) {
        qCInfo(lcProxy) << "got creds for" << _proxy << "from dialog";
        _username = _dialog->userName();
        _password = _dialog->userPassword();
        return true;
    }
    return false;
}

bool ProxyAuthHandler::getCredsFromKeychain()
{
    if (_waitingForDialog)
        return false;

    qCDebug(lcProxy) << "trying to load" << _proxy;

    if (!_waitingForKeychain) {
        _username = _settings->value(keychainUsernameKey()).toString();
        if (_username.isEmpty())
            return false;
        _readPasswordJob = std::make_unique<QKeychain::ReadPasswordJob>(Theme::instance()->appName());
        _readPasswordJob->setSettings(_settings.get());
        _readPasswordJob->setInsecureFallback(false);
        _readPasswordJob->setKey(keychainPasswordKey());
        _readPasswordJob->setAutoDelete(false);
        _readJobDone = false;
        connect(_readPasswordJob.get(), &QKeychain::Job::finished, this, [this] { _readJobDone = true; });
        _readPasswordJob->start();
    }

    ++_waitingForKeychain;
    if (_readPasswordJob && !_readJobDone) {
        QEventLoop loop;
        connect(_readPasswordJob.get(), &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    --_waitingForKeychain;

    if (_readPasswordJob && _readPasswordJob->error() == QKeychain::NoError) {
        qCInfo(lcProxy) << "got creds for" << _proxy << "from keychain";
        _password = _readPasswordJob->textData();
        return true;
    }

    _username.clear();
    if (_readPasswordJob && _readPasswordJob->error() != QKeychain::EntryNotFound)
        qCWarning(lcProxy) << "ReadPasswordJob failed with" << _readPasswordJob->errorString();
    return false;
}

void ProxyAuthHandler::storeCredsInKeychain()
{
    if (_waitingForKeychain)
        return;

    qCInfo(lcProxy) << "storing" << _proxy;
    _settings->setValue(keychainUsernameKey(), _username);
    _settings->sync();

    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName(), this);
    job->setSettings(_settings.get());
    job->setInsecureFallback(false);
    job->setKey(keychainPasswordKey());
    job->setTextData(_password);
    job->setAutoDelete(false);

    ++_waitingForKeychain;
    {
        QEventLoop loop;
        connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        job->start();
        loop.exec();
    }
    --_waitingForKeychain;

    job->deleteLater();
    if (job->error() != QKeychain::NoError)
        qCWarning(lcProxy) << "WritePasswordJob failed with" << job->errorString();
}

} // namespace TLN
