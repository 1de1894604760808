#pragma once

#include "creds/httpcredentials.h"

namespace TLN {

class Account;

/// The program's credentials of the kind "http": a user name and password with an optional
/// client certificate. Asking the user again belongs to the password dialog, which is not there
/// yet: the question ends at once, with nothing changed.
class HttpCredentialsGui : public HttpCredentials
{
    Q_OBJECT
public:
    HttpCredentialsGui() = default;
    HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle = {},
        const QByteArray &clientCertPassword = {});

    void askFromUser() override;

    /// The rich-text hint that leads to the server's page for app passwords; empty for servers
    /// older than version 11.
    static QString requestAppPasswordText(const Account *account);
};

} // namespace TLN
