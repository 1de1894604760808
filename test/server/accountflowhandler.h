#pragma once

#include "httpexchange.h"
#include "servermodel.h"

#include <QHash>
#include <QSet>
#include <QMutex>
#include <QStringList>

#include <optional>

namespace TLN::TestServer {

/// What a device's login and wipe look like on the wire, and the update feed: the browser login
/// (login flow v2), the wipe order of a device and the update server's offer with its installer.
/// None of these needs an "Authorization" header.
class AccountFlowHandler
{
public:
    explicit AccountFlowHandler(ServerModel &model);

    std::optional<Reply> handle(const Request &request);

    // Browser login
    /// Grants the open login of `loginUrlOrToken` (its login URL or its poll token) to the user;
    /// the next poll hands out a new app password. False when no such login is open.
    bool grantLoginFlow(const QString &loginUrlOrToken, const QString &user);
    /// The "server" the granted poll reports; the server's own base URL when empty.
    void setLoginFlowServer(const QUrl &server);
    /// The login URLs handed out and not yet granted.
    QStringList openLoginFlows() const;

    // Remote wipe
    void requestWipe(const QString &user, const QString &appPassword);
    /// The tokens of the wipe notices received.
    QStringList wipeNotices() const;

    // Update feed
    /// The XML the feed at updatePath answers GETs with; empty answers an empty "pellionclient".
    void setUpdateOffer(const QByteArray &xml);
    /// The installer served at updatePath + "/" + name, with its Content-Length unless
    /// `withLength` is false.
    void setInstaller(const QString &name, const QByteArray &bytes, bool withLength = true);
    static QString updatePath() { return QStringLiteral("/updates"); }

private:
    struct Flow
    {
        QString token;
        QString loginId;
        QString grantedUser;
    };
    Reply startLogin(const Request &request);
    Reply poll(const Request &request);
    Reply loginPage(const Request &request, const QString &loginId);
    /// The embedded web login: a form whose POST ends on "cv://login/server:…&user:…&password:…".
    Reply webLoginPage(const Request &request);
    Reply wipeCheck(const Request &request);
    Reply wipeSuccess(const Request &request);
    bool grant(Flow &flow, const QString &user);

    ServerModel &_model;
    mutable QMutex _mutex;
    QList<Flow> _flows;
    QUrl _loginFlowServer;
    QHash<QString, QString> _wipeTokens; ///< app password -> user
    QStringList _wipeNotices;
    QByteArray _updateOffer;
    QHash<QString, QByteArray> _installers;
    QSet<QString> _installersWithoutLength;
    quint64 _counter = 0;
};

} // namespace TLN::TestServer
