/*
 * Carries the proxy settings from the configuration into Qt and answers questions about the
 * system's proxy. setupQtProxyFromConfig() reads the configuration and sets one proxy for the
 * whole application. saveProxyConfigurationFromSettings() only writes the configuration, so the
 * setup has to run after it for new values to take effect. lookupSystemProxyAsync() stands apart:
 * it asks the system about one URL on a pool thread and changes no setting.
 */
#include "clientproxy.h"

#include "configfile.h"

#include <QLoggingCategory>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSettings>
#include <QThreadPool>

Q_LOGGING_CATEGORY(lcClientProxy, "corvath.sync.clientproxy", QtInfoMsg)

namespace TLN {

ClientProxy::ClientProxy(QObject *parent)
    : QObject(parent)
{ }

bool ClientProxy::isUsingSystemDefault()
{
    ConfigFile cfg;
    // Without a configuration file nothing was chosen, which counts as the system default, as in
    // setupQtProxyFromConfig().
    if (!cfg.exists())
        return true;
    return cfg.proxyType() == QNetworkProxy::DefaultProxy;
}

const char *ClientProxy::proxyTypeToCStr(QNetworkProxy::ProxyType type)
{
    switch (type) {
    case QNetworkProxy::DefaultProxy:
        return "DefaultProxy";
    case QNetworkProxy::Socks5Proxy:
        return "Socks5Proxy";
    case QNetworkProxy::HttpProxy:
        return "HttpProxy";
    case QNetworkProxy::HttpCachingProxy:
        return "HttpCachingProxy";
    case QNetworkProxy::FtpCachingProxy:
        return "FtpCachingProxy";
    // NoProxy and any type not listed share this name.
    default:
        return "NoProxy";
    }
}

QString ClientProxy::printQNetworkProxy(const QNetworkProxy &proxy)
{
    return QStringLiteral("%1://%2:%3")
        .arg(QString::fromLatin1(proxyTypeToCStr(proxy.type())), proxy.hostName(), QString::number(proxy.port()));
}

void ClientProxy::setupQtProxyFromConfig()
{
    ConfigFile cfg;
    QNetworkProxy proxy;
    int proxyType = QNetworkProxy::DefaultProxy;

    if (cfg.exists()) {
        proxyType = cfg.proxyType();
        const QString host = cfg.proxyHostName();
        if (!host.isEmpty()) {
            // The type given here is provisional; the switch below sets the real one. Without a
            // host the proxy stays empty.
            proxy = QNetworkProxy(QNetworkProxy::DefaultProxy, host, static_cast<quint16>(cfg.proxyPort()));
            if (cfg.proxyNeedsAuth()) {
                proxy.setUser(cfg.proxyUser());
                proxy.setPassword(cfg.proxyPassword());
            }
        }
    }

    switch (proxyType) {
    case QNetworkProxy::DefaultProxy: {
        qCInfo(lcClientProxy) << "Set proxy configuration to use the preferred system proxy for http tcp connections";
        QNetworkProxyQuery query;
        query.setProtocolTag(QStringLiteral("http"));
        query.setQueryType(QNetworkProxyQuery::TcpSocket);
        const auto proxies = QNetworkProxyFactory::proxyForQuery(query);
        // The list is in order of preference, so its first entry is taken. It replaces the whole
        // object, including any host and login read from the configuration above.
        proxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
        break;
    }
    case QNetworkProxy::Socks5Proxy:
        proxy.setType(QNetworkProxy::Socks5Proxy);
        qCInfo(lcClientProxy) << "Set proxy configuration to SOCKS5" << printQNetworkProxy(proxy);
        break;
    case QNetworkProxy::NoProxy:
        qCInfo(lcClientProxy) << "Set proxy configuration to use NO proxy";
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        // A fresh object is set because `proxy` may still hold a host and login from the
        // configuration.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    case QNetworkProxy::HttpProxy:
        proxy.setType(QNetworkProxy::HttpProxy);
        qCInfo(lcClientProxy) << "Set proxy configuration to HTTP" << printQNetworkProxy(proxy);
        break;
    default:
        // For any other type the application's current proxy stays as it is.
        return;
    }

    QNetworkProxyFactory::setUseSystemConfiguration(false);
    // Applies to every connection in the process that has no proxy of its own.
    QNetworkProxy::setApplicationProxy(proxy);
}

void ClientProxy::saveProxyConfigurationFromSettings(const QSettings &settings)
{
    // Without a stored type the configuration is left untouched. Once there is a type, other
    // missing keys are written as empty text, 0 or false.
    if (settings.value(QStringLiteral("Proxy/type")).isNull()) {
        qCDebug(lcClientProxy) << "No Proxy settings found.";
        return;
    }
    // The settings file keeps the password Base64-encoded; the keychain gets the password itself.
    const QString password
        = QString::fromUtf8(QByteArray::fromBase64(settings.value(QStringLiteral("Proxy/pass")).toByteArray()));
    ConfigFile cfg;
    cfg.setProxyType(settings.value(QStringLiteral("Proxy/type")).toInt(),
        settings.value(QStringLiteral("Proxy/host")).toString(), settings.value(QStringLiteral("Proxy/port")).toInt(),
        settings.value(QStringLiteral("Proxy/needsAuth")).toBool(),
        settings.value(QStringLiteral("Proxy/user")).toString(), password);
}

// `slot` must come from the SLOT() macro and accept a QNetworkProxy. The signal is connected
// before the start, so a quick lookup cannot be missed, and if `dst` is destroyed first the result
// is dropped.
void ClientProxy::lookupSystemProxyAsync(const QUrl &url, QObject *dst, const char *slot)
{
    auto runnable = new SystemProxyRunnable(url);
    QObject::connect(runnable, SIGNAL(systemProxyLookedUp(QNetworkProxy)), dst, slot);
    QThreadPool::globalInstance()->start(runnable); // takes ownership and deletes
}

SystemProxyRunnable::SystemProxyRunnable(const QUrl &url)
    : _url(url)
{ }

void SystemProxyRunnable::run()
{
    // The signal leaves a pool thread and reaches its receiver through the event queue, which
    // needs the type registered by name.
    qRegisterMetaType<QNetworkProxy>("QNetworkProxy");
    // The system lookup may block for a while, so it belongs on this thread. An empty answer is
    // passed on as NoProxy, so the receiver gets a proxy object in either case.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(_url));
    Q_EMIT systemProxyLookedUp(proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first());
}

} // namespace TLN
