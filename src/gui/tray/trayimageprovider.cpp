/*
 * Turns an image id from QML into one image, delivered asynchronously. The constructor splits the
 * id into candidate paths and an optional colour, then queues processNextImage, which answers
 * directly from resources or file icons, or hands a URL to the main thread. The network answer is
 * queued back to the response, where processNetworkReply decodes it or moves on to the next
 * candidate. finishWith stores the image before it emits the signal that lets the engine ask for
 * the texture.
 */
#include "trayimageprovider.h"

#include "account.h"
#include "accountmanager.h"
#include "iconutils.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QNetworkReply>
#include <QPainter>
#include <QPointer>
#include <QSvgRenderer>

namespace TLN {

AsyncImageResponse::AsyncImageResponse(const QString &id, const QSize &requestedSize)
    : _requestedImageSize(requestedSize)
{
    QString rest = id;
    const QStringList parts = id.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // For ":/client/a.svg/red" the last part is a valid colour, so it is stored and
    // ":/client/a.svg" remains as the path. If the last part is no colour, the id stays whole.
    if (!parts.isEmpty()) {
        const QColor color(parts.last());
        if (color.isValid()) {
            _svgRecolor = color;
            rest.remove(QLatin1Char('/') + parts.last());
        }
    }
    _imagePaths = parts.isEmpty() ? QStringList() : rest.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // A response always finishes after the engine connected to it.
    QMetaObject::invokeMethod(this, &AsyncImageResponse::processNextImage, Qt::QueuedConnection);
}

bool AsyncImageResponse::isBelowAccountUrl(const QUrl &url, const QUrl &accountUrl)
{
    // Default ports are filled in before comparing, so an https URL with port 443 written out
    // matches an account URL without a port.
    if (!url.isValid() || url.scheme().isEmpty() || url.scheme() != accountUrl.scheme()
        || url.host().compare(accountUrl.host(), Qt::CaseInsensitive) != 0
        || url.port(url.scheme() == QLatin1String("https") ? 443 : 80)
            != accountUrl.port(accountUrl.scheme() == QLatin1String("https") ? 443 : 80)
        || !url.userInfo().isEmpty())
        return false;
    // The closing slash makes the prefix test stop at a segment: for the account path "/cloud",
    // "/cloud/x" and "/cloud" match but "/cloudy" does not.
    QString base = accountUrl.path();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    const QString path = url.path();
    return path.startsWith(base) || path + QLatin1Char('/') == base;
}

void AsyncImageResponse::processNextImage()
{
    // Running out of candidates still has to finish, with a null image, because the engine waits
    // for the signal.
    if (_index < 0 || _index >= _imagePaths.size()) {
        finishWith({});
        return;
    }
    const QString path = _imagePaths.at(_index);
    if (path.startsWith(QLatin1String(":/client"))) {
        finishWith(QIcon(path).pixmap(_requestedImageSize, QIcon::Normal, QIcon::Off).toImage());
        return;
    }
    if (path.startsWith(QLatin1String(":/fileicon"))) {
        const QFileIconProvider icons;
        // The prefix is ten characters long, so ":/fileicon/home/a.txt" leaves "/home/a.txt".
        const QFileInfo file(path.mid(10));
        QIcon icon = icons.icon(file);
        // A file that is not here (a placeholder of the suffix mode, a row of a removed file) has
        // no icon of its own: the plain file or folder icon stands in, never an empty square.
        if (icon.pixmap(_requestedImageSize).isNull())
            icon = icons.icon(file.isDir() ? QFileIconProvider::Folder : QFileIconProvider::File);
        finishWith(icon.pixmap(_requestedImageSize).toImage());
        return;
    }
    // The index moves on before the request starts, so a failed fetch that calls this method again
    // takes the next candidate and not the same one.
    ++_index;
    const QUrl url(path);
    // The response can be deleted while the request runs, so the lambdas hold a guarded pointer
    // and test it before posting back.
    QPointer<AsyncImageResponse> self(this);
    // Accounts and their network access live on the main thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, url] {
            AccountPtr match;
            // A URL is fetched only through an account whose address covers it. If several
            // accounts match, the last one in the list is used.
            for (const AccountStatePtr &state : AccountManager::instance()->accounts()) {
                if (state->account() && isBelowAccountUrl(url, state->account()->url()))
                    match = state->account();
            }
            if (!match) {
                if (self)
                    QMetaObject::invokeMethod(self, [self] { self->finishWith({}); }, Qt::QueuedConnection);
                return;
            }
            QNetworkReply *reply = match->sendRawRequest("GET", url, QNetworkRequest(), QByteArray());
            QObject::connect(reply, &QNetworkReply::finished, reply, [self, reply] {
                reply->deleteLater();
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                // A transport failure without an HTTP status leaves status 0 and an empty body,
                // which processNetworkReply treats like an error page.
                const QByteArray body = reply->error() == QNetworkReply::NoError || status > 0 ? reply->readAll() : QByteArray();
                if (self)
                    QMetaObject::invokeMethod(
                        self, [self, status, body] { self->processNetworkReply(status, body); }, Qt::QueuedConnection);
            });
        },
        Qt::QueuedConnection);
}

void AsyncImageResponse::processNetworkReply(int status, const QByteArray &body)
{
    // An error page is no image, whatever its body decodes to.
    if (status >= 400 || body.isEmpty() || body == "[]") {
        processNextImage();
        return;
    }
    if (body.startsWith("<svg")) {
        QSvgRenderer renderer;
        if (!renderer.load(body)) {
            processNextImage();
            return;
        }
        // Without a size there is nothing to draw into.
        if (!_requestedImageSize.isValid() || _requestedImageSize.isEmpty()) {
            finishWith({});
            return;
        }
        QImage image(_requestedImageSize, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the image is recoloured or handed on.
            QPainter painter(&image);
            renderer.render(&painter);
        }
        finishWith(_svgRecolor.isValid() ? Ui::IconUtils::recolor(image, _svgRecolor) : image);
        return;
    }
    finishWith(QImage::fromData(body));
}

void AsyncImageResponse::finishWith(const QImage &image)
{
    _image = image;
    // Moving the index to the end keeps a later call of processNextImage from starting another
    // candidate.
    _index = int(_imagePaths.size());
    Q_EMIT finished();
}

QQuickTextureFactory *AsyncImageResponse::textureFactory() const
{
    return QQuickTextureFactory::textureFactoryForImage(_image);
}

QQuickImageResponse *TrayImageProvider::requestImageResponse(const QString &id, const QSize &requestedSize)
{
    return new AsyncImageResponse(id, requestedSize);
}

} // namespace TLN
