#include "httpcredentialsgui.h"

#include "account.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcHttpCredentialsGui, "corvath.sync.credentials.http.gui", QtInfoMsg)

namespace TLN {

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle,
    const QByteArray &clientCertPassword)
    : HttpCredentials(user, password, clientCertBundle, clientCertPassword)
{ }

void HttpCredentialsGui::askFromUser()
{
    qCInfo(lcHttpCredentialsGui) << "Credentials asked for, no dialog to ask with";
    Q_EMIT asked();
}

QString HttpCredentialsGui::requestAppPasswordText(const Account *account)
{
    const int version = account->serverVersionInt();
    QString path;
    if (version >= Account::makeServerVersion(13, 0, 0))
        path = QStringLiteral("/index.php/settings/user/security");
    else if (version >= Account::makeServerVersion(12, 0, 0))
        path = QStringLiteral("/index.php/settings/personal#security");
    else if (version >= Account::makeServerVersion(11, 0, 0))
        path = QStringLiteral("/index.php/settings/user/security#security");
    else
        return {};
    QString url = account->url().toString();
    if (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return tr("<a href=\"%1\">Click here</a> to request an app password from the web interface.").arg(url + path);
}

} // namespace TLN
