#pragma once

#include "tolvanesynclib.h"

#include <QNetworkProxy>
#include <QObject>
#include <QRunnable>
#include <QUrl>

class QSettings;

namespace TLN {

/// Applies the proxy choice of the settings to Qt's network stack and looks up the system proxy.
class TLN_SYNC_EXPORT ClientProxy : public QObject
{
    Q_OBJECT
public:
    explicit ClientProxy(QObject *parent = nullptr);

    static bool isUsingSystemDefault();
    /// Looks the system proxy up on the global thread pool; the answer arrives at `member` of
    /// `receiver` (an old-style slot signature taking a QNetworkProxy).
    static void lookupSystemProxyAsync(const QUrl &url, QObject *dst, const char *slot);

    static QString printQNetworkProxy(const QNetworkProxy &proxy);
    static const char *proxyTypeToCStr(QNetworkProxy::ProxyType type);

public Q_SLOTS:
    void setupQtProxyFromConfig();
    void saveProxyConfigurationFromSettings(const QSettings &settings);
};

/// The system proxy look-up of one URL, run on a pool thread.
class TLN_SYNC_EXPORT SystemProxyRunnable : public QObject, public QRunnable
{
    Q_OBJECT
public:
    explicit SystemProxyRunnable(const QUrl &url);
    void run() override;

Q_SIGNALS:
    void systemProxyLookedUp(const QNetworkProxy &url);

private:
    QUrl _url;
};

} // namespace TLN
