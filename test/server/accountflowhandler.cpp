/*
 * Answers the browser login, the embedded web login, the remote wipe and the update feed from
 * state held in memory. handle() picks the answer by path and method. A browser login starts in
 * startLogin(), gets its user from loginPage() or grantLoginFlow(), and ends in poll(), which
 * removes it and registers a new app password with the ServerModel. A wipe goes from requestWipe()
 * through wipeCheck() to wipeSuccess(). One mutex guards the logins, wipe orders, offer and
 * installers.
 */
#include "accountflowhandler.h"

#include "blob.h"

#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace TLN::TestServer {

namespace {
const QString loginV2 = QStringLiteral("/index.php/login/v2");
const QString pollPath = QStringLiteral("/index.php/login/v2/poll");
const QString flowPagePrefix = QStringLiteral("/index.php/login/v2/flow/");
const QString webLoginPath = QStringLiteral("/index.php/login/flow");

// Joins two 64-bit random numbers in hexadecimal without leading zeros, so a token has at most 32
// digits but no fixed length.
QString randomToken()
{
    return QString::number(QRandomGenerator::global()->generate64(), 16)
        + QString::number(QRandomGenerator::global()->generate64(), 16);
}

QString formField(const Request &request, const QString &name)
{
    return request.bodyFields().value(name).toString();
}

Reply html(const QByteArray &body)
{
    Reply reply;
    reply.body = body;
    reply.setHeader("Content-Type", "text/html; charset=UTF-8");
    return reply;
}
} // namespace

AccountFlowHandler::AccountFlowHandler(ServerModel &model)
    : _model(model)
{ }

// A known path with another method, such as GET on the poll path, falls through to nullopt;
// webLoginPage() is entered with any method and answers 405 itself. The methods called here lock
// _mutex themselves, and this mutex is not recursive, so it must not be held when they are called.
std::optional<Reply> AccountFlowHandler::handle(const Request &request)
{
    const QString &path = request.path;
    if (path == loginV2 && request.method == "POST")
        return startLogin(request);
    if (path == pollPath && request.method == "POST")
        return poll(request);
    if (path.startsWith(flowPagePrefix))
        return loginPage(request, path.mid(flowPagePrefix.size()));
    if (path == webLoginPath)
        return webLoginPage(request);
    if (path == QLatin1String("/index.php/core/wipe/check") && request.method == "POST")
        return wipeCheck(request);
    if (path == QLatin1String("/index.php/core/wipe/success") && request.method == "POST")
        return wipeSuccess(request);
    if (path == updatePath() && request.method == "GET") {
        QMutexLocker locker(&_mutex);
        Reply reply = Reply::xml(200, _updateOffer.isEmpty() ? QByteArray("<pellionclient/>") : _updateOffer);
        return reply;
    }
    if (path.startsWith(updatePath() + QLatin1Char('/')) && request.method == "GET") {
        QMutexLocker locker(&_mutex);
        // The extra 1 skips the slash: /updates has 8 characters, so in /updates/setup.bin the
        // name starts at index 9.
        const QString name = path.mid(updatePath().size() + 1);
        if (!_installers.contains(name))
            return Reply::error(404, "NotFound", QStringLiteral("No such installer"));
        Reply reply;
        reply.blob = Blob::fromData(_installers.value(name));
        reply.chunked = _installersWithoutLength.contains(name);
        reply.setHeader("Content-Type", "application/octet-stream");
        return reply;
    }
    return std::nullopt;
}

Reply AccountFlowHandler::startLogin(const Request &request)
{
    Flow flow;
    flow.token = randomToken();
    {
        QMutexLocker locker(&_mutex);
        // The counter makes the id unique even if the random part repeats. It is shared, so it is
        // raised under the lock.
        flow.loginId = QString::number(++_counter) + QLatin1Char('-') + randomToken().left(8);
        _flows.append(flow);
    }
    const QString base = request.baseUrl.toString();
    QJsonObject pollObject;
    pollObject.insert(QStringLiteral("token"), flow.token);
    pollObject.insert(QStringLiteral("endpoint"), QString(base + pollPath));
    QJsonObject reply;
    reply.insert(QStringLiteral("poll"), pollObject);
    reply.insert(QStringLiteral("login"), QString(base + flowPagePrefix + flow.loginId));
    return Reply::json(200, reply);
}

// An unknown token, an empty one and a login without a user yet get the same 404, so a client can
// go on polling until the 200 arrives. That answer comes once: the login is erased with it, and a
// second poll gets 404 again.
Reply AccountFlowHandler::poll(const Request &request)
{
    const QString token = formField(request, QStringLiteral("token"));
    QMutexLocker locker(&_mutex);
    for (auto it = _flows.begin(); it != _flows.end(); ++it) {
        if (it->token != token || token.isEmpty())
            continue;
        if (it->grantedUser.isEmpty())
            break;
        // Granted: handed out once, then the login is over.
        const QString user = it->grantedUser;
        _flows.erase(it);
        const QString appPassword = randomToken();
        _model.addAppPassword(user, appPassword);
        const QString server = _loginFlowServer.isEmpty() ? request.baseUrl.toString() : _loginFlowServer.toString();
        return Reply::json(200,
            QJsonObject {
                { QStringLiteral("server"), server },
                { QStringLiteral("loginName"), user },
                { QStringLiteral("appPassword"), appPassword },
            });
    }
    return Reply::json(404, QJsonObject {});
}

// POST checks the form and marks the login as granted; other methods show the form. The lock is
// held to the end because the iterator points into _flows, which a poll could change meanwhile.
Reply AccountFlowHandler::loginPage(const Request &request, const QString &loginId)
{
    QMutexLocker locker(&_mutex);
    auto it = std::find_if(_flows.begin(), _flows.end(), [&](const Flow &f) { return f.loginId == loginId; });
    if (it == _flows.end())
        return Reply::error(404, "NotFound", QStringLiteral("No such login"));
    if (request.method == "POST") {
        const QString user = formField(request, QStringLiteral("user"));
        const QString password = formField(request, QStringLiteral("password"));
        if (!_model.checkPassword(user, password))
            return html("<!DOCTYPE html><html><body>Wrong user name or password.</body></html>");
        it->grantedUser = user;
        return html("<!DOCTYPE html><html><body>Account connected. You can close this window.</body></html>");
    }
    // The name lands inside an HTML attribute, where an unescaped double quote would end the value
    // early.
    const QString prefill = request.queryItem(QStringLiteral("user")).toHtmlEscaped();
    return html(QStringLiteral("<!DOCTYPE html><html><head><title>Corvath</title></head><body>"
                               "<form method=\"post\"><input name=\"user\" value=\"%1\">"
                               "<input name=\"password\" type=\"password\"><button>Grant access</button></form>"
                               "</body></html>")
                    .arg(prefill)
                    .toUtf8());
}

// Works without a Flow: a correct POST makes the app password at once and returns it in the
// redirect, so there is nothing to poll. User and password are percent-encoded; a user a&b becomes
// a%26b and cannot be read as the start of the next field.
Reply AccountFlowHandler::webLoginPage(const Request &request)
{
    if (request.method == "POST") {
        const QString user = formField(request, QStringLiteral("user"));
        const QString password = formField(request, QStringLiteral("password"));
        if (!_model.checkPassword(user, password))
            return html("<!DOCTYPE html><html><body><p id=\"error\">Wrong user name or password.</p></body></html>");
        const QString appPassword = randomToken();
        _model.addAppPassword(user, appPassword);
        QString server;
        {
            QMutexLocker locker(&_mutex);
            server = _loginFlowServer.isEmpty() ? request.baseUrl.toString() : _loginFlowServer.toString();
        }
        // The embedded login ends on the client's own scheme; the client catches it.
        const QByteArray target = "cv://login/server:" + server.toUtf8() + "&user:" + QUrl::toPercentEncoding(user)
            + "&password:" + QUrl::toPercentEncoding(appPassword);
        Reply reply;
        // 303 makes the browser fetch the target with GET instead of repeating the POST.
        reply.status = 303;
        reply.setHeader("Location", target);
        return reply;
    }
    if (request.method != "GET")
        return Reply::error(405, "MethodNotAllowed", QStringLiteral("GET or POST"));
    return html("<!DOCTYPE html><html><head><title>Corvath</title><style>"
                "body{font-family:sans-serif;background:#1d71b8;margin:0;display:flex;justify-content:center}"
                "form{background:#fff;margin-top:12vh;padding:24px 32px;border-radius:8px;width:280px}"
                "h1{font-size:20px;margin:0 0 16px}label{display:block;margin:12px 0 4px;color:#333}"
                "input{width:100%;box-sizing:border-box;padding:6px;font-size:14px}"
                "button{margin-top:18px;width:100%;padding:8px;background:#1d71b8;color:#fff;border:0;"
                "border-radius:4px;font-size:14px}</style></head><body>"
                "<form id=\"login\" method=\"post\"><h1>Log in to Corvath</h1>"
                "<label for=\"user\">Account name or email</label><input id=\"user\" name=\"user\" autofocus>"
                "<label for=\"password\">Password</label>"
                "<input id=\"password\" name=\"password\" type=\"password\">"
                "<button id=\"loginButton\">Log in</button></form></body></html>");
}

// Needs _mutex held by the caller, since flow is an element of _flows. Checks only that the user
// exists; no password is involved.
bool AccountFlowHandler::grant(Flow &flow, const QString &user)
{
    if (!_model.hasUser(user))
        return false;
    flow.grantedUser = user;
    return true;
}

bool AccountFlowHandler::grantLoginFlow(const QString &loginUrlOrToken, const QString &user)
{
    QMutexLocker locker(&_mutex);
    // A login URL is reduced to its path, so host and port do not matter, and the paths from
    // openLoginFlows() can be passed as they are. A bare token is found by the first comparison
    // below.
    const QString path = QUrl(loginUrlOrToken).path();
    for (Flow &flow : _flows) {
        if (flow.token == loginUrlOrToken || path == flowPagePrefix + flow.loginId)
            return grant(flow, user);
    }
    return false;
}

void AccountFlowHandler::setLoginFlowServer(const QUrl &server)
{
    QMutexLocker locker(&_mutex);
    _loginFlowServer = server;
}

QStringList AccountFlowHandler::openLoginFlows() const
{
    QMutexLocker locker(&_mutex);
    QStringList ids;
    for (const Flow &flow : _flows) {
        if (flow.grantedUser.isEmpty())
            ids.append(flowPagePrefix + flow.loginId);
    }
    return ids;
}

// The revoked app password becomes the token of the wipe order, so the device can still ask with
// the credential it holds. Ordering again for the same password replaces the entry.
void AccountFlowHandler::requestWipe(const QString &user, const QString &appPassword)
{
    _model.removeAppPassword(user, appPassword);
    QMutexLocker locker(&_mutex);
    _wipeTokens.insert(appPassword, user);
}

// Only reads the order, so a device may ask repeatedly and gets true until wipeSuccess() removes
// it. Empty or unknown tokens get 200 with false.
Reply AccountFlowHandler::wipeCheck(const Request &request)
{
    const QString token = formField(request, QStringLiteral("token"));
    QMutexLocker locker(&_mutex);
    return Reply::json(
        200, QJsonObject { { QStringLiteral("wipe"), !token.isEmpty() && _wipeTokens.contains(token) } });
}

Reply AccountFlowHandler::wipeSuccess(const Request &request)
{
    const QString token = formField(request, QStringLiteral("token"));
    QMutexLocker locker(&_mutex);
    if (token.isEmpty() || !_wipeTokens.contains(token))
        return Reply::json(404, QJsonObject { { QStringLiteral("error"), QStringLiteral("Unknown token") } });
    // With the order gone, a repeated notice ends in the 404 above, so one order gives one entry
    // in _wipeNotices.
    _wipeTokens.remove(token);
    _wipeNotices.append(token);
    return Reply::json(200, QJsonObject {});
}

QStringList AccountFlowHandler::wipeNotices() const
{
    QMutexLocker locker(&_mutex);
    return _wipeNotices;
}

void AccountFlowHandler::setUpdateOffer(const QByteArray &xml)
{
    QMutexLocker locker(&_mutex);
    _updateOffer = xml;
}

void AccountFlowHandler::setInstaller(const QString &name, const QByteArray &bytes, bool withLength)
{
    QMutexLocker locker(&_mutex);
    _installers.insert(name, bytes);
    // Both branches are needed because a name can be set again: the new choice must replace the
    // earlier mark.
    if (withLength)
        _installersWithoutLength.remove(name);
    else
        _installersWithoutLength.insert(name);
}

} // namespace TLN::TestServer
