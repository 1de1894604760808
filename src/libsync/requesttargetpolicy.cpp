#include "requesttargetpolicy.h"

#include "accessmanager.h"

#include <QHostAddress>

#include <algorithm>

namespace TLN {

namespace {

bool isWebScheme(const QString &scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

/// An address literal seen as IPv4 where it is one, also when written as IPv4-mapped IPv6.
QHostAddress plainAddress(const QString &host)
{
    QString literal = host;
    if (literal.startsWith(QLatin1Char('[')) && literal.endsWith(QLatin1Char(']')))
        literal = literal.mid(1, literal.size() - 2);
    QHostAddress address;
    if (!address.setAddress(literal))
        return QHostAddress();
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

/// The same server asked for over TLS: a plain request moved to https on its host, on the port of
/// either scheme's default or the one it had.
bool isUpgradeToTls(const QUrl &from, const QUrl &to)
{
    if (from.scheme().toLower() != QLatin1String("http") || to.scheme().toLower() != QLatin1String("https")
        || from.host().compare(to.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    const int fromPort = from.port(80);
    const int toPort = to.port(443);
    return toPort == fromPort || (fromPort == 80 && toPort == 443);
}

} // namespace

RequestTargetPolicy::RequestTargetPolicy(const QUrl &accountUrl)
    : _accountUrl(accountUrl)
{ }

RequestTargetPolicy::LocalKind RequestTargetPolicy::localKind(const QString &host)
{
    QString name = host.toLower();
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return LocalKind::Loopback;
    const QHostAddress address = plainAddress(name);
    if (address.isNull())
        return LocalKind::None;
    if (address.isLoopback())
        return LocalKind::Loopback;
    if (address.isLinkLocal())
        return LocalKind::LinkLocal;
    if (address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6))
        return LocalKind::Unspecified;
    return LocalKind::None;
}

bool RequestTargetPolicy::isLocalHost(const QString &host)
{
    return localKind(host) != LocalKind::None;
}

RequestTargetPolicy::Verdict RequestTargetPolicy::checkResolved(
    const QList<QHostAddress> &targetAddresses, const QList<QHostAddress> &accountAddresses)
{
    for (const QHostAddress &target : targetAddresses) {
        const LocalKind kind = localKind(target.toString());
        if (kind == LocalKind::None)
            continue;
        const bool accountIsThere = std::any_of(accountAddresses.cbegin(), accountAddresses.cend(),
            [kind](const QHostAddress &account) { return localKind(account.toString()) == kind; });
        if (!accountIsThere)
            return Verdict::LocalAddress;
    }
    return Verdict::Allowed;
}

bool RequestTargetPolicy::mayLeaveAccountOrigin(const QByteArray &verb)
{
    const QByteArray upper = verb.toUpper();
    return upper == "GET" || upper == "HEAD";
}

bool RequestTargetPolicy::mayReachLocally(const QString &host) const
{
    const LocalKind kind = localKind(host);
    // Where the account's own server is on this computer (or its link), so is the rest of it.
    return kind == LocalKind::None || (!_accountUrl.isEmpty() && kind == localKind(_accountUrl.host()));
}

RequestTargetPolicy::Verdict RequestTargetPolicy::checkRequest(const QUrl &url) const
{
    if (!url.isValid() || !isWebScheme(url.scheme().toLower()) || url.host().isEmpty())
        return Verdict::NotWebAddress;
    // A manager of no account has no server of its own to compare with: a wizard or an updater
    // may be pointed at this computer by its user.
    if (!_accountUrl.isEmpty() && !mayReachLocally(url.host()))
        return Verdict::LocalAddress;
    return Verdict::Allowed;
}

RequestTargetPolicy::Verdict RequestTargetPolicy::checkRedirect(
    const QByteArray &verb, const QUrl &from, const QUrl &to) const
{
    const Verdict target = checkRequest(to);
    if (target != Verdict::Allowed)
        return target;
    // Without an account, a server out on the web still never sends a request to this computer.
    if (_accountUrl.isEmpty() && isLocalHost(to.host()) && !isLocalHost(from.host()))
        return Verdict::LocalAddress;
    if (!mayLeaveAccountOrigin(verb) && !AccessManager::isSameOrigin(from, to) && !isUpgradeToTls(from, to))
        return Verdict::OutsideAccount;
    return Verdict::Allowed;
}

QString RequestTargetPolicy::errorText(Verdict verdict, const QUrl &url)
{
    const QString shown = url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    switch (verdict) {
    case Verdict::Allowed:
        break;
    case Verdict::NotWebAddress:
        return tr("Refused to send a request to \"%1\": only http and https addresses are used").arg(shown);
    case Verdict::LocalAddress:
        return tr("Refused to send a request to \"%1\": it is an address of this computer or its local network "
                  "link, not of the account's server")
            .arg(shown);
    case Verdict::OutsideAccount:
        return tr("Refused to follow the server's redirect to \"%1\": it leads outside the account's server")
            .arg(shown);
    }
    return QString();
}

} // namespace TLN
