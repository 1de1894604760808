#include "httpcredentialstext.h"

#include "consolepassword.h"

HttpCredentialsText::HttpCredentialsText(const QString &user, const QString &password)
    : TLN::HttpCredentials(user, password)
{ }

HttpCredentialsText::~HttpCredentialsText() = default;

void HttpCredentialsText::askFromUser()
{
    _password = TLN::promptPassword(user());
    _ready = true;
    persist();
    Q_EMIT asked();
}
