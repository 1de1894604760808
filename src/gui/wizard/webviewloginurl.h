#pragma once

#include <QString>
#include <QUrl>

namespace TLN {

/// The addresses of the server's embedded login: where it starts, and what it hands back by
/// sending the page to "cv://login/server:…&user:…&password:…". Kept apart from the web engine
/// so that it can be tested without one.
class WebViewLoginUrl
{
public:
    struct Login
    {
        QString server;
        QString user;
        QString password;
    };

    /// The address the login page is loaded from for the server address `serverUrl`.
    static QUrl loginPage(const QString &serverUrl);
    /// Reads the fields from the result URL's path. Parts in any order; unknown parts and empty
    /// ones are skipped; a repeated key keeps its last value. In user and password a "+" stands
    /// for a space. A server without a scheme gets "https://".
    static Login parse(const QUrl &url);
    /// The Accept-Language the login page is asked in for the locale name ("de_DE", "C", …).
    static QString acceptLanguage(const QString &localeName);
    /// Whether the login page may go to the URL: once it started on https it stays there (or
    /// ends on the program's own "cv" address).
    static bool mayFollow(const QUrl &url, bool enforceHttps);
    /// Whether a page the login opens in a new window goes to the user's browser: web links
    /// only, never files or other programs' schemes.
    static bool opensInBrowser(const QUrl &url);
};

} // namespace TLN
