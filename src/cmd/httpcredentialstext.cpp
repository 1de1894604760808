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
    // A password typed for one run stays in memory: writing it to the keychain would leave a
    // secret behind that the user never asked to keep.
    Q_EMIT asked();
}
