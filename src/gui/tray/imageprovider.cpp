/*
 * Serves avatar images to QML without blocking it. The provider creates one response per request,
 * and the response's constructor picks the route from the id: a fallback SVG drawn at once, a
 * download through AvatarJob, or the avatar an account already holds. The last two routes run on
 * the main thread and post their result back to the response. There finishWith stores it before
 * emitting finished, because textureFactory reads the stored image afterwards.
 */
#include "imageprovider.h"
#include "avatarjob.h"

#include "account.h"
#include "accountmanager.h"
#include "networkjobs.h"
#include "user.h"
#include "usermodel.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QPainter>
#include <QPointer>
#include <QSvgRenderer>

namespace TLN {

Q_LOGGING_CATEGORY(lcImageProvider, "corvath.gui.imageprovider", QtInfoMsg)

namespace {
QImage fallbackAvatar(const QString &resource)
{
    // A missing resource leaves this image fully transparent, so the caller still gets a valid 128
    // by 128 image and not a null one.
    QImage image(128, 128, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    if (QFile::exists(resource)) {
        QPainter painter(&image);
        QSvgRenderer(resource).render(&painter);
    }
    return image;
}
} // namespace

ImageResponse::ImageResponse(const QString &id, const QSize &requestedSize)
{
    if (id == QLatin1String("fallbackWhite") || id == QLatin1String("fallbackBlack")) {
        _image = fallbackAvatar(id == QLatin1String("fallbackWhite") ? QStringLiteral(":/client/theme/white/user.svg")
                                                                     : QStringLiteral(":/client/theme/black/user.svg"));
        // Queued, because nobody can be connected to finished while the constructor is still
        // running.
        QMetaObject::invokeMethod(this, &ImageResponse::finished, Qt::QueuedConnection);
        return;
    }
    // The response may be gone before the lambdas below run, so they hold a guarded pointer and
    // test it before posting back.
    QPointer<ImageResponse> self(this);
    if (id.startsWith(QLatin1String("user-id="))) {
        // "user-id=ann/local-account:work" gives the user "ann" and the account name "work".
        // Without the separator both are the same text.
        const QString rest = id.mid(id.lastIndexOf(QLatin1Char('=')) + 1);
        const QStringList parts = rest.split(QStringLiteral("/local-account:"));
        const QString userId = parts.first();
        const QString accountName = parts.last();
        // Only the width counts; a width of 0 or -1 becomes 64.
        const int size = requestedSize.width() < 1 ? 64 : requestedSize.width();
        // The account and its network access live on the main thread: the download starts there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, userId, accountName, size] {
                const AccountStatePtr state = AccountManager::instance()->account(accountName);
                if (!state || !state->account()) {
                    qCWarning(lcImageProvider) << "Invalid account:" << accountName;
                    // A failed lookup still has to finish, with a null image, or the QML item
                    // would wait for ever.
                    if (self)
                        QMetaObject::invokeMethod(
                            self, [self] { self->finishWith({}); }, Qt::QueuedConnection);
                    return;
                }
                auto *job = new AvatarJob(state->account(), userId, size);
                QObject::connect(
                    job, &AvatarJob::avatarPixmap, QCoreApplication::instance(), [self](const QImage &image) {
                        const QImage circular = AvatarJob::makeCircularAvatar(image);
                        if (self)
                            QMetaObject::invokeMethod(
                                self, [self, circular] { self->finishWith(circular); }, Qt::QueuedConnection);
                    });
                job->start();
            },
            Qt::QueuedConnection);
        return;
    }
    // An account's own avatar: the id is read as a number (text that is none reads as 0). The users
    // and the avatars belong to the main thread: they are read there.
    const QString accountId = QString::number(id.toInt(nullptr, 10));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, accountId] {
            // Stays null when no account has this id or its account has no user in the model; the
            // response then finishes with a null image.
            QImage avatar;
            UserModel *users = UserModel::instance();
            for (const AccountStatePtr &state : AccountManager::instance()->accounts()) {
                if (state->account() && state->account()->id() == accountId && users->findUserForAccount(state.data())) {
                    avatar = AvatarJob::makeCircularAvatar(state->account()->avatar());
                    break;
                }
            }
            if (self)
                QMetaObject::invokeMethod(
                    self, [self, avatar] { self->finishWith(avatar); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void ImageResponse::finishWith(const QImage &image)
{
    _image = image;
    Q_EMIT finished();
}

QQuickTextureFactory *ImageResponse::textureFactory() const
{
    return QQuickTextureFactory::textureFactoryForImage(_image);
}

QQuickImageResponse *ImageProvider::requestImageResponse(const QString &id, const QSize &requestedSize)
{
    // The QML engine takes ownership of the response.
    return new TLN::ImageResponse(id, requestedSize);
}

} // namespace TLN
