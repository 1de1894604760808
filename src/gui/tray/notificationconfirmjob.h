#pragma once

#include "abstractnetworkjob.h"

#include <QUrl>

namespace TLN {

/// Sends the request behind one action of a server notification and reports the OCS status code
/// the server answered with. It only calls the account's own server (scheme, host and port):
/// the link comes from server data, and a link elsewhere would carry the account's session.
class NotificationConfirmJob : public AbstractNetworkJob
{
    Q_OBJECT

public:
    explicit NotificationConfirmJob(AccountPtr account);

    void setLinkAndVerb(const QUrl &link, const QByteArray &verb);
    /// Whether start() would send anything: a valid URL on the account's own origin.
    [[nodiscard]] bool canStart() const;
    void start() override;

Q_SIGNALS:
    void jobFinished(const QString &reply, int replyCode);

private:
    bool finished() override;

    QByteArray _verb;
    QUrl _link;
};

} // namespace TLN
