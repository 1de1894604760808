#pragma once

#include "tolvanesynclib.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>

namespace TLN {

class Account;

/// The cookie jar of an account; its persistent cookies survive a restart in a small file that
/// only the user can read.
class TLN_SYNC_EXPORT CookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    explicit CookieJar(QObject *parent = nullptr);

    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override;

    void clearSessionCookies();
    bool save(const QString &fileName);
    bool restore(const QString &fileName);

Q_SIGNALS:
    void newCookiesForUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url);

private:
    // Empties the jar (Account::clearCookieJar).
    friend class Account;

    static QList<QNetworkCookie> removeExpired(const QList<QNetworkCookie> &cookies);
};

} // namespace TLN
