/*
 * Fetches a user's avatar with one GET request and hands it out as a QImage through avatarPixmap.
 * The constructor settles the address from the server version, start() sends the request and
 * finished() decodes the reply.
 */
#include "avatarjob.h"

#include "account.h"
#include <QNetworkReply>

#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>

namespace TLN {

Q_LOGGING_CATEGORY(lcAvatarJob, "corvath.sync.networkjob.avatar", QtInfoMsg)

AvatarJob::AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{
    // The user id is one path segment, whatever it holds.
    const QString user = QString::fromLatin1(QUrl::toPercentEncoding(userId));
    // Both values go into one arg() call on purpose: the user "a/b" is encoded as "a%2Fb", and a
    // second, chained arg() would take its "%2" for a placeholder.
    const QString path = account->serverVersionInt() < Account::makeServerVersion(10, 0, 0)
        ? QStringLiteral("index.php/avatar/%1/%2").arg(user, QString::number(size))
        : QStringLiteral("remote.php/dav/avatars/%1/%2.png").arg(user, QString::number(size));
    _avatarUrl = Account::appendEncodedPath(account->url(), path);
}

void AvatarJob::start()
{
    sendRequest("GET", _avatarUrl);
    AbstractNetworkJob::start();
}

QImage AvatarJob::makeCircularAvatar(const QImage &baseAvatar)
{
    if (baseAvatar.isNull())
        return {};

    // The width sets both sides: a 128x64 image gives a 128x128 result with a transparent lower
    // half.
    const int dim = baseAvatar.width();
    QImage avatar(dim, dim, QImage::Format_ARGB32);
    avatar.fill(Qt::transparent);

    QPainter painter(&avatar);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addEllipse(0, 0, dim, dim);
    painter.setClipPath(path);
    painter.drawImage(0, 0, baseAvatar);
    painter.end();
    return avatar;
}

bool AvatarJob::finished()
{
    const int http_result_code = httpStatusOf(reply());
    QImage avImage;
    if (http_result_code == 200) {
        const QByteArray pngData = reply()->readAll();
        if (!pngData.isEmpty() && avImage.loadFromData(pngData))
            qCDebug(lcAvatarJob) << "Retrieved Avatar pixmap!";
    }
    // Emitted on failure too, with a null image.
    Q_EMIT avatarPixmap(avImage);
    return true;
}

} // namespace TLN
