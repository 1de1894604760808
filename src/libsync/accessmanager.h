#pragma once

#include "tolvanesynclib.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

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
    /// True when requests to `url` go without a proxy.
    [[nodiscard]] bool reachesDirectly(const QUrl &url) const;

    QUrl _authorizedOrigin;
    /// Made with the first request: it stays the same while the program runs.
    QByteArray _userAgent;
    /// The connections of the direct transport; made with the first request that goes that way.
    /// As a member it goes, workers and all, before the replies (children of this manager) do.
    std::unique_ptr<DirectConnectionPool> _directPool;
};

} // namespace TLN
