/*
 * Supplies what the kinds of credentials share: a binding to one account that can be made once, a
 * default of not resending refused requests, and the composing of keychain entry names.
 */
#include "abstractcredentials.h"

#include "asserts.h"

#include <QCoreApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCredentials, "corvath.sync.credentials", QtInfoMsg)

namespace TLN {

AbstractCredentials::AbstractCredentials() = default;

void AbstractCredentials::setAccount(Account *account)
{
    if (_account)
        qFatal("ENFORCE: \"%s\" in file %s, line %d with message: %s", "!_account", __FILE__, __LINE__,
            "should only setAccount once");
    _account = account;
}

bool AbstractCredentials::retryIfNeeded(AbstractNetworkJob *)
{
    return false;
}

QString AbstractCredentials::keychainKey(const QString &url, const QString &user, const QString &accountId)
{
    QString u(url);
    if (u.isEmpty()) {
        qCWarning(lcCredentials) << "Empty url in keyChain, error!";
        return {};
    }
    if (user.isEmpty()) {
        qCWarning(lcCredentials) << "Error: User is empty!";
        return {};
    }
    // A url gives the same entry with or without its final slash: application "App", user "ann",
    // url "u" and id "3" make "App_ann:u/:3".
    if (!u.endsWith(QLatin1Char('/')))
        u.append(QLatin1Char('/'));

    QString key = QCoreApplication::applicationName() + QLatin1Char('_') + user + QLatin1Char(':') + u;
    if (!accountId.isEmpty())
        key += QLatin1Char(':') + accountId;
    return key;
}

} // namespace TLN
