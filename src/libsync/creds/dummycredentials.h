/*
 * Declares credentials whose user name and password are public fields, set directly and read back
 * through user() and password(). Persisting, invalidating and forgetting do nothing, so both
 * values stay until someone overwrites them.
 */
#pragma once

#include "abstractcredentials.h"

namespace TLN {

/// Credentials that authenticate nothing: for servers without login and for tests.
class TLN_SYNC_EXPORT DummyCredentials : public AbstractCredentials
{
    Q_OBJECT
public:
    QString _user;
    QString _password;

    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    bool stillValid(QNetworkReply *reply) override;
    void fetchFromKeychain() override;
    void askFromUser() override;
    void persist() override { }
    void invalidateToken() override { }
    void forgetSensitiveData() override { }
};

} // namespace TLN
