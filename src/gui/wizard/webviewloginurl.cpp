/*
 * Builds the address the login starts at, reads the result URL the login ends with, and judges by
 * scheme which addresses may be followed. All of it is stateless text and URL work.
 */
#include "wizard/webviewloginurl.h"

#include <QLoggingCategory>

namespace TLN {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiew)

namespace {
QString decodedField(QString value)
{
    // Replaced before decoding, so that a "%2B" in the value ends as a real plus and not as a
    // space.
    value.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrl::fromPercentEncoding(value.toUtf8());
}
} // namespace

QUrl WebViewLoginUrl::loginPage(const QString &serverUrl)
{
    QString url = serverUrl;
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return QUrl(url + QStringLiteral("index.php/login/flow"));
}

WebViewLoginUrl::Login WebViewLoginUrl::parse(const QUrl &url)
{
    Login login;
    // The path begins with a slash, which would otherwise hide the first key from the prefix tests
    // below.
    const QString path = url.path(QUrl::FullyDecoded).mid(1);
    for (const QString &part : path.split(QLatin1Char('&'))) {
        if (part.startsWith(QLatin1String("server:")))
            login.server = part.mid(7);
        else if (part.startsWith(QLatin1String("user:")))
            login.user = part.mid(5);
        else if (part.startsWith(QLatin1String("password:")))
            login.password = part.mid(9);
    }
    qCDebug(lcWizardWebiew) << "Got raw user from request path: " << login.user;
    login.user = decodedField(login.user);
    login.password = decodedField(login.password);
    if (!login.server.startsWith(QLatin1String("http://")) && !login.server.startsWith(QLatin1String("https://")))
        login.server.prepend(QLatin1String("https://"));
    return login;
}

QString WebViewLoginUrl::acceptLanguage(const QString &localeName)
{
    QString name = localeName;
    name.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (name == QLatin1String("C"))
        return QStringLiteral("en,*");
    // English needs no second English entry: "en_US" gives "en-US,*", while "de_DE" gives
    // "de-DE,en,*".
    if (name.startsWith(QLatin1String("en-")))
        return name + QStringLiteral(",*");
    return name + QStringLiteral(",en,*");
}

bool WebViewLoginUrl::mayFollow(const QUrl &url, bool enforceHttps)
{
    const QString scheme = url.scheme();
    // "cv" has to pass under enforcement too, or the login's result would be refused as a
    // non-https link.
    return !enforceHttps || scheme == QLatin1String("https") || scheme == QLatin1String("cv");
}

bool WebViewLoginUrl::opensInBrowser(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

} // namespace TLN
