/*
 * Takes every outgoing request through one gate: createRequest() fills in the common headers, lets
 * refusedReply() veto the target, strips credentials meant for another origin, and then hands the
 * request to the direct transport or to Qt's own. The authorized origin is the state behind these
 * decisions, and it has to be set before the first request that depends on it. While it is empty,
 * no credentials are stripped. A refused request still yields a reply object, so callers handle it
 * like any other failure.
 */
#include "accessmanager.h"

#include "cookiejar.h"
#include "directconnectionpool.h"
#include "directpoolholder.h"
#include "directreply.h"
#include "httplogger.h"
#include "refusedreply.h"
#include "requesttargetpolicy.h"
#include "utility.h"

#include <QAuthenticator>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslKey>
#include <QUuid>

#include <cstring>

Q_LOGGING_CATEGORY(lcAccessManager, "corvath.sync.accessmanager", QtInfoMsg)

namespace TLN {

namespace {

// The variable is read at the first call and kept for the life of the process, so a later change
// of the environment has no effect. Only the number 1 switches HTTP/2 on; an unset or non-numeric
// value reads as 0.
bool http2Enabled()
{
    static const bool enabled = qEnvironmentVariableIntValue("PELLION_HTTP2_ENABLED") == 1;
    return enabled;
}
} // namespace

AccessManager::AccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    setCookieJar(new CookieJar); // takes ownership
    // Redirects are followed by the job framework, which re-sends through createRequest and so
    // decides for every hop whether the credentials may go along.
    setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    connect(
        this, &QNetworkAccessManager::authenticationRequired, this, [](QNetworkReply *, QAuthenticator *authenticator) {
            // A user that is already set stays untouched. An empty one is replaced by a random
            // UUID, a name no login is likely to have.
            if (authenticator->user().isEmpty()) {
                qCWarning(lcAccessManager) << "Server requested authentication and we didn't provide a user";
                authenticator->setUser(QUuid::createUuid().toString());
            }
        });
}

// A manager that never used the direct transport has no holder; the lookup then gives null, and
// deleting null does nothing.
AccessManager::~AccessManager()
{
    // The workers may still be busy with the exchanges of replies: they stop and go first, as
    // the base destructor removes the replies before the other children.
    delete findChild<DirectPoolHolder *>(QString(), Qt::FindDirectChildrenOnly);
}

QByteArray AccessManager::generateRequestId()
{
    // A request id only has to be unique, not secret: the seeded generator spares a call into the
    // kernel for random bytes that every request would otherwise make.
    quint32 words[4];
    // Four 32-bit words are the 16 bytes of a UUID.
    QRandomGenerator::global()->fillRange(words);
    char bytes[sizeof(words)];
    std::memcpy(bytes, words, sizeof(words));
    // Byte 6 opens the third group of the text form. Its low four bits stay random: 0xff becomes
    // 0x4f, so the group starts with "4".
    bytes[6] = char((bytes[6] & 0x0f) | 0x40); // version 4: random
    // Byte 8 opens the fourth group. Six bits stay random: 0xff becomes 0xbf, so the group starts
    // with 8, 9, a or b.
    bytes[8] = char((bytes[8] & 0x3f) | 0x80); // the variant of RFC 4122
    return QUuid::fromRfc4122(QByteArrayView(bytes, sizeof(bytes))).toByteArray(QUuid::WithoutBraces);
}

void AccessManager::setAuthorizedOrigin(const QUrl &url)
{
    _authorizedOrigin = url;
}

// Compares scheme, host and effective port; path, query and user info play no part. An https URL
// without a port equals the same host with :443, while http and https on one host differ already
// by scheme.
bool AccessManager::isSameOrigin(const QUrl &a, const QUrl &b)
{
    const QString scheme = a.scheme().toLower();
    if (scheme != b.scheme().toLower())
        return false;
    if (a.host().compare(b.host(), Qt::CaseInsensitive) != 0)
        return false;
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    return a.port(defaultPort) == b.port(defaultPort);
}

QNetworkReply *AccessManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    // The caller's request is const, so the additions go to a copy.
    QNetworkRequest newRequest(request);

    // A user agent set by the caller is kept, whereas "Accept" below is overwritten.
    if (!newRequest.header(QNetworkRequest::UserAgentHeader).isValid())
        newRequest.setHeader(QNetworkRequest::UserAgentHeader, Utility::userAgentString());

    newRequest.setRawHeader("Accept", "*/*");

    // Empty for the standard operations such as GET and PUT; only custom requests carry the
    // attribute.
    const QByteArray verb = newRequest.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    // The check comes before the request id is made and before anything is sent, so a refused
    // request costs no connection.
    if (QNetworkReply *refused = refusedReply(op, newRequest, verb))
        return refused;
    if (verb == "PROPFIND")
        newRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));

    // Each pass gets a fresh id, so a redirect hop or a retry can be told apart from the request
    // before it in the logs.
    const QByteArray requestId = generateRequestId();
    qCInfo(lcAccessManager) << op << verb << HttpLogger::redactedUrl(newRequest.url().adjusted(QUrl::RemoveUserInfo))
                            << "has X-Request-ID" << requestId;
    newRequest.setRawHeader("X-Request-ID", requestId);

    // Redirects that the network layer followed itself would never come through here, where
    // the target of every request is checked.
    if (!_authorizedOrigin.isEmpty())
        newRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    if (newRequest.url().scheme() == QLatin1String("https"))
        newRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2Enabled());

    if (!_authorizedOrigin.isEmpty() && !isSameOrigin(_authorizedOrigin, newRequest.url())) {
        if (newRequest.hasRawHeader("Authorization")) {
            qCInfo(lcAccessManager) << "Not sending credentials to" << newRequest.url().host() << "outside the account";
            newRequest.setRawHeader("Authorization", QByteArray()); // a null value removes the header
        }
        // The account's TLS configuration is taken from its own server's connection and may
        // carry the client certificate: another origin must not be offered it.
        QSslConfiguration sslConfiguration = newRequest.sslConfiguration();
        // The configuration is written back only when it held a certificate or a key; otherwise
        // the request keeps the one it came with.
        if (!sslConfiguration.localCertificate().isNull() || !sslConfiguration.privateKey().isNull()) {
            sslConfiguration.setLocalCertificate(QSslCertificate());
            sslConfiguration.setPrivateKey(QSslKey());
            newRequest.setSslConfiguration(sslConfiguration);
        }
    }

    // The proxy question comes last, so it is asked only for transfers that opted in and that
    // DirectReply can carry.
    const bool direct = newRequest.attribute(DirectTransferAttribute).toBool()
        && DirectReply::canSend(op, newRequest, outgoingData) && reachesDirectly(newRequest.url());
    if (direct) {
        auto reply = new DirectReply(op, newRequest, outgoingData, cookieJar(), directPool(), this);
        HttpLogger::logRequest(reply, op, outgoingData);
        return reply;
    }

    QNetworkReply *reply = QNetworkAccessManager::createRequest(op, newRequest, outgoingData);
    HttpLogger::logRequest(reply, op, outgoingData);
    return reply;
}

// Uses the custom verb when there is one and otherwise derives it from the operation, since the
// redirect check depends on the method.
QNetworkReply *AccessManager::refusedReply(Operation op, const QNetworkRequest &request, const QByteArray &verb)
{
    const RequestTargetPolicy policy(_authorizedOrigin);
    const QUrl url = request.url();
    const QUrl redirectedFrom = request.attribute(RedirectedFromAttribute).toUrl();
    const QByteArray method = !verb.isEmpty() ? verb : HttpLogger::requestVerb(op, request);
    RequestTargetPolicy::Verdict verdict
        = redirectedFrom.isEmpty() ? policy.checkRequest(url) : policy.checkRedirect(method, redirectedFrom, url);
    // The verdict from the name lookup can only tighten the result: it is consulted when the
    // policy has allowed the URL, and it cannot lift a refusal.
    const QVariant resolved = request.attribute(ResolvedTargetVerdictAttribute);
    if (verdict == RequestTargetPolicy::Verdict::Allowed && resolved.isValid())
        verdict = RequestTargetPolicy::Verdict(resolved.toInt());
    if (verdict == RequestTargetPolicy::Verdict::Allowed)
        return nullptr;
    const QString text = RequestTargetPolicy::errorText(verdict, url);
    qCWarning(lcAccessManager) << "Refusing" << method << HttpLogger::redactedUrl(url.adjusted(QUrl::RemoveUserInfo))
                               << (redirectedFrom.isEmpty() ? "" : "redirected from")
                               << HttpLogger::redactedUrl(redirectedFrom.adjusted(QUrl::RemoveUserInfo)) << text;
    // The error code only separates addresses that are not web addresses from all other refusals;
    // the exact reason travels in the text.
    const auto error = verdict == RequestTargetPolicy::Verdict::NotWebAddress ? QNetworkReply::ProtocolUnknownError
                                                                              : QNetworkReply::InsecureRedirectError;
    return new RefusedReply(op, request, error, text, this);
}

DirectConnectionPool &AccessManager::directPool()
{
    // The holder is found through the object tree instead of a member, the same way the destructor
    // finds it. Later calls return the pool of the first one.
    auto holder = findChild<DirectPoolHolder *>(QString(), Qt::FindDirectChildrenOnly);
    if (!holder)
        holder = new DirectPoolHolder(this);
    return holder->pool;
}

bool AccessManager::reachesDirectly(const QUrl &url) const
{
    // Follows Qt's order of precedence: a proxy factory of this manager, then a proxy set on it,
    // then the application's or system's choice.
    const QNetworkProxyQuery query(url);
    QList<QNetworkProxy> proxies;
    if (proxyFactory())
        proxies = proxyFactory()->queryProxy(query);
    else if (proxy().type() != QNetworkProxy::DefaultProxy)
        proxies = { proxy() };
    else
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    // Only the first entry counts, as it is the preferred one: a list of an HTTP proxy followed by
    // NoProxy is not direct, while an empty list is.
    return proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy;
}

} // namespace TLN
