#pragma once

#include "abstractnetworkjob.h"
#include "accountfwd.h"
#include "tolvanesynclib.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QUrl>

namespace TLN {

/// Fetches the server's status document: follows permanent redirects of it to learn the
/// server's real address, falls back once to an installation in a sub-folder, records the TLS
/// details of the connection in the account and reports whether a server answered.
class TLN_SYNC_EXPORT CheckServerJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit CheckServerJob(AccountPtr account, QObject *parent = nullptr);
    void start() override;

    /// The largest status document read; a longer one counts as no server.
    static constexpr qint64 MaxStatusDocumentSize = 1024 * 1024;

    static bool installed(const QJsonObject &info);
    static QString version(const QJsonObject &info);
    static QString versionString(const QJsonObject &info);

Q_SIGNALS:
    /// `url` is the folder that holds the status document, moved by permanent redirects.
    void instanceFound(const QUrl &url, const QJsonObject &info);
    void instanceNotFound(QNetworkReply *reply);
    void timeout(const QUrl &url);

private:
    bool finished() override;
    void onTimedOut() override;

private Q_SLOTS:
    virtual void metaDataChangedSlot();
    virtual void encryptedSlot();
    void slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

private:
    bool _subdirFallback = false;
    QUrl _serverUrl;
    int _permanentRedirects = 0;
};

/// Requests a URL that the server answers without content and reports the raw status, so that
/// a caller can tell whether something on the way redirects requests.
class TLN_SYNC_EXPORT CheckRedirectCostFreeUrlJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit CheckRedirectCostFreeUrlJob(const AccountPtr &account, QObject *parent = nullptr);
    void start() override;

Q_SIGNALS:
    void timeout(const QUrl &url);
    void jobFinished(int statusCode);

private:
    bool finished() override;
    void onTimedOut() override;
};

/// Finds out which login method a server offers from three probes run in parallel: a GET of
/// the server URL, a PROPFIND of the WebDAV root and the capabilities. Deletes itself after
/// reporting.
class TLN_SYNC_EXPORT DetermineAuthTypeJob : public QObject
{
    Q_OBJECT
public:
    enum AuthType { NoAuthType = 0, WebViewFlow = 1, Basic = 2, LoginFlowV2 = 3 };
    Q_ENUM(AuthType)

    explicit DetermineAuthTypeJob(AccountPtr account, QObject *parent = nullptr);
    void start();

Q_SIGNALS:
    void authType(TLN::DetermineAuthTypeJob::AuthType);

private:
    void checkAllDone();

    AccountPtr _account;
    AuthType _resultGet = NoAuthType;
    AuthType _resultPropfind = NoAuthType;
    AuthType _resultCapabilities = NoAuthType;
    bool _getDone = false;
    bool _propfindDone = false;
    bool _capabilitiesDone = false;
    const bool _forceLoginV2;
};

} // namespace TLN
