#pragma once

#include "creds/httpcredentials.h"

/// The command-line client's credentials: a user name and password given up front, with a
/// console prompt when the server refuses them.
class HttpCredentialsText : public TLN::HttpCredentials
{
    Q_OBJECT
public:
    HttpCredentialsText(const QString &user, const QString &password);
    ~HttpCredentialsText() override;

    void askFromUser() override;
    bool sslIsTrusted() override { return _certificatesTrusted; }

    void setCertificatesTrusted(bool trusted) { _certificatesTrusted = trusted; }

private:
    bool _certificatesTrusted = false;
};
