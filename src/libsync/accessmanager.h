#pragma once

#include "tolvanesynclib.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

namespace TLN {

class DirectConnectionPool;

/// The access manager of every request of an account: it completes each request with the headers
/// all requests carry and keeps credentials on the account's own server.
class TLN_SYNC_EXPORT AccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit AccessManager(QObject *parent = nullptr);
    ~AccessManager() override;

    /// Set on the GETs and PUTs of file transfers: where the request can go by a plain connection
    /// without a proxy, the direct transport carries it on a kept-alive connection of its own
    /// (DirectReply).
    static constexpr QNetworkRequest::Attribute DirectTransferAttribute
        = QNetworkRequest::Attribute(QNetworkRequest::User + 1);

    /// Set by the job framework on the request that follows a redirect: the URL the redirected
    /// request went to. Such a request is sent only where RequestTargetPolicy lets a redirect go.
    static constexpr QNetworkRequest::Attribute RedirectedFromAttribute
        = QNetworkRequest::Attribute(QNetworkRequest::User + 6);

    /// Set on a request to a host name the server gave, once RequestTargetLookup has found
    /// where it leads: the RequestTargetPolicy::Verdict (an int) of its addresses. A request
    /// whose name resolved to a place the account's server is not is refused.
    static constexpr QNetworkRequest::Attribute ResolvedTargetVerdictAttribute
        = QNetworkRequest::Attribute(QNetworkRequest::User + 7);

    /// A new random UUID, 36 characters without braces.
    static QByteArray generateRequestId();

    /// The scheme, host and port that may see the account's "Authorization" header. Requests to
    /// any other origin leave without it. An empty URL sets no restriction.
    void setAuthorizedOrigin(const QUrl &url);
    QUrl authorizedOrigin() const { return _authorizedOrigin; }
    static bool isSameOrigin(const QUrl &a, const QUrl &b);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    /// The reply of a request that must not go where it would, or null when it may go.
    [[nodiscard]] QNetworkReply *refusedReply(Operation op, const QNetworkRequest &request, const QByteArray &verb);
    /// True when requests to `url` go without a proxy.
    [[nodiscard]] bool reachesDirectly(const QUrl &url) const;
    /// The connections of the direct transport, made with the first request that goes that way.
    /// They are held by a child of this manager, which the destructor removes, workers and all,
    /// before the replies (children as well) go.
    DirectConnectionPool &directPool();

    QUrl _authorizedOrigin;
};

} // namespace TLN
