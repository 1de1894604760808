/*
 * Reports itself ready and every reply as valid without checking anything. Fetching and asking
 * emit their signals before the call returns, so a caller has to connect to fetched() or asked()
 * first.
 */
#include "dummycredentials.h"

#include "accessmanager.h"

namespace TLN {

QString DummyCredentials::authType() const
{
    return QStringLiteral("dummy");
}

QString DummyCredentials::user() const
{
    return _user;
}

QString DummyCredentials::password() const
{
    return _password;
}

QNetworkAccessManager *DummyCredentials::createQNAM() const
{
    return new AccessManager(nullptr);
}

bool DummyCredentials::ready() const
{
    return true;
}

bool DummyCredentials::stillValid(QNetworkReply *)
{
    return true;
}

void DummyCredentials::fetchFromKeychain()
{
    _wasFetched = true;
    Q_EMIT fetched();
}

void DummyCredentials::askFromUser()
{
    Q_EMIT asked();
}

} // namespace TLN
