#include "cookiejar.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcCookieJar, "corvath.sync.cookiejar", QtInfoMsg)

namespace TLN {

namespace {
constexpr qint32 JarVersion = 23;
}

CookieJar::CookieJar(QObject *parent)
    : QNetworkCookieJar(parent)
{ }

bool CookieJar::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    if (QNetworkCookieJar::setCookiesFromUrl(cookieList, url)) {
        Q_EMIT newCookiesForUrl(cookieList, url);
        return true;
    }
    return false;
}

QList<QNetworkCookie> CookieJar::cookiesForUrl(const QUrl &url) const
{
    return QNetworkCookieJar::cookiesForUrl(url);
}

void CookieJar::clearSessionCookies()
{
    setAllCookies(removeExpired(allCookies()));
}

bool CookieJar::save(const QString &fileName)
{
    const QFileInfo info(fileName);
    if (!info.dir().exists() && !QDir().mkpath(info.absolutePath())) {
        qCWarning(lcCookieJar) << "Cannot create the folder of" << fileName;
        return false;
    }
    qCDebug(lcCookieJar) << fileName;

    // The jar holds session tokens: write it complete or not at all, readable by the user only.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcCookieJar) << "Cannot write" << fileName << file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    const QList<QNetworkCookie> cookies = removeExpired(allCookies());
    QDataStream stream(&file);
    stream << JarVersion << qint32(cookies.size());
    for (const QNetworkCookie &cookie : cookies)
        stream << cookie.toRawForm(QNetworkCookie::Full);

    if (stream.status() != QDataStream::Ok || !file.commit()) {
        qCWarning(lcCookieJar) << "Cannot write" << fileName << file.errorString();
        return false;
    }
    return true;
}

bool CookieJar::restore(const QString &fileName)
{
    QFile file(fileName);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;

    QDataStream stream(&file);
    QList<QNetworkCookie> cookies;
    qint32 version = 0;
    stream >> version;
    if (version == JarVersion) {
        qint32 count = 0;
        stream >> count;
        for (qint32 i = 0; i < count && !stream.atEnd() && stream.status() == QDataStream::Ok; ++i) {
            QByteArray record;
            stream >> record;
            if (stream.status() != QDataStream::Ok)
                break;
            const QList<QNetworkCookie> parsed = QNetworkCookie::parseCookies(record);
            // A cookie may carry a session token: the log gets its size, not its text.
            if (parsed.isEmpty() && !record.isEmpty())
                qCWarning(lcCookieJar) << "CookieJar: Unable to parse saved cookie:" << record.size() << "bytes";
            cookies.append(parsed);
        }
    }
    setAllCookies(removeExpired(cookies));
    return true;
}

QList<QNetworkCookie> CookieJar::removeExpired(const QList<QNetworkCookie> &cookies)
{
    QList<QNetworkCookie> kept;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QNetworkCookie &cookie : cookies) {
        if (!cookie.isSessionCookie() && cookie.expirationDate().toUTC() > now)
            kept.append(cookie);
    }
    return kept;
}

} // namespace TLN
