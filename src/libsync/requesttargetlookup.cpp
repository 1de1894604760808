/*
 * Resolves the host of a request's target and, where one of its addresses belongs to this computer
 * or its link, the account's host as well, then reports one verdict through finished(). start()
 * either answers Allowed from a zero timer or calls lookUp(), which hands each result to the
 * member function it was given: first targetLookedUp(), then perhaps accountLookedUp().
 * _targetAddresses carries the first result over to the second step, and _lookupId tells the
 * destructor whether a lookup is still pending.
 */
#include "requesttargetlookup.h"

#include <QHostInfo>
#include <QLoggingCategory>
#include <QTimer>

namespace TLN {

Q_LOGGING_CATEGORY(lcRequestTargetLookup, "corvath.sync.requesttargetlookup", QtInfoMsg)

namespace {

QHostAddress addressLiteral(const QString &host)
{
    // QHostAddress parses the bare form only, so "[::1]" becomes "::1" first.
    QString literal = host;
    if (literal.startsWith(QLatin1Char('[')) && literal.endsWith(QLatin1Char(']')))
        literal = literal.mid(1, literal.size() - 2);
    return QHostAddress(literal);
}

bool isAddressLiteral(const QString &host)
{
    return !addressLiteral(host).isNull();
}

} // namespace

RequestTargetLookup::RequestTargetLookup(const QUrl &accountUrl, const QUrl &target, QObject *parent)
    : QObject(parent)
    , _accountUrl(accountUrl)
    , _target(target)
{ }

RequestTargetLookup::~RequestTargetLookup()
{
    if (_lookupId >= 0)
        QHostInfo::abortHostLookup(_lookupId);
}

bool RequestTargetLookup::isNeeded(const QUrl &accountUrl, const QUrl &target)
{
    const QString host = target.host();
    return !accountUrl.isEmpty() && !host.isEmpty() && !isAddressLiteral(host)
        && !RequestTargetPolicy::isLocalHost(host) && host.compare(accountUrl.host(), Qt::CaseInsensitive) != 0;
}

void RequestTargetLookup::start()
{
    if (!isNeeded(_accountUrl, _target)) {
        QTimer::singleShot(0, this, [this] { Q_EMIT finished(RequestTargetPolicy::Verdict::Allowed); });
        return;
    }
    lookUp(_target.host(), &RequestTargetLookup::targetLookedUp);
}

void RequestTargetLookup::lookUp(const QString &host, void (RequestTargetLookup::*done)(const QHostInfo &))
{
    _lookupId = QHostInfo::lookupHost(host, this, [this, done](const QHostInfo &info) {
        // Reset before the handler runs, since the handler may store the id of the next lookup
        // here.
        _lookupId = -1;
        (this->*done)(info);
    });
}

void RequestTargetLookup::targetLookedUp(const QHostInfo &info)
{
    // Checked against an empty account list, any local address is refused, so Allowed here means
    // that none is local and the account needs no lookup.
    _targetAddresses = info.addresses();
    // A name that does not resolve is left to the request, which then fails on its own.
    if (info.error() != QHostInfo::NoError
        || RequestTargetPolicy::checkResolved(_targetAddresses, {}) == RequestTargetPolicy::Verdict::Allowed) {
        Q_EMIT finished(RequestTargetPolicy::Verdict::Allowed);
        return;
    }
    const QString accountHost = _accountUrl.host();
    // An account on an address literal or a "localhost" name is where it says.
    if (isAddressLiteral(accountHost) || RequestTargetPolicy::isLocalHost(accountHost)) {
        QHostInfo account;
        account.setAddresses(
            { isAddressLiteral(accountHost) ? addressLiteral(accountHost) : QHostAddress(QHostAddress::LocalHost) });
        accountLookedUp(account);
        return;
    }
    lookUp(accountHost, &RequestTargetLookup::accountLookedUp);
}

void RequestTargetLookup::accountLookedUp(const QHostInfo &info)
{
    // A failed lookup of the account gives no addresses, so a local target is then refused.
    const RequestTargetPolicy::Verdict verdict = RequestTargetPolicy::checkResolved(_targetAddresses, info.addresses());
    if (verdict != RequestTargetPolicy::Verdict::Allowed)
        qCWarning(lcRequestTargetLookup) << _target.host() << "resolves to" << _targetAddresses
                                         << "where the account's server is not";
    Q_EMIT finished(verdict);
}

} // namespace TLN
