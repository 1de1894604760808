#pragma once

#include "requesttargetpolicy.h"
#include "tolvanesynclib.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QUrl>

class QHostInfo;

namespace TLN {

/// Finds out where a host name that the server gave leads before a request goes there: a name
/// may resolve to an address of this computer or of its local link as well as a literal can.
/// Such a target is refused unless the account's own server resolves to the same kind of place
/// (a tunnel or a name the user put in the hosts file for it). The lookup fills the resolver's
/// cache, which the connection then takes its address from.
class TLN_SYNC_EXPORT RequestTargetLookup : public QObject
{
    Q_OBJECT
public:
    RequestTargetLookup(const QUrl &accountUrl, const QUrl &target, QObject *parent = nullptr);
    ~RequestTargetLookup() override;

    /// Whether where `target` leads is known only after a lookup: a host name other than the
    /// account server's. Address literals and "localhost" names are judged as they stand.
    [[nodiscard]] static bool isNeeded(const QUrl &accountUrl, const QUrl &target);

    /// Looks the names up; finished() follows from the event loop, never from within start().
    void start();

Q_SIGNALS:
    /// Allowed, or LocalAddress when the target resolved to a place the account's server is not.
    void finished(TLN::RequestTargetPolicy::Verdict verdict);

private:
    void targetLookedUp(const QHostInfo &info);
    void accountLookedUp(const QHostInfo &info);
    void lookUp(const QString &host, void (RequestTargetLookup::*done)(const QHostInfo &));

    QUrl _accountUrl;
    QUrl _target;
    QList<QHostAddress> _targetAddresses;
    int _lookupId = -1;
};

} // namespace TLN
