#pragma once

#include <QColor>
#include <QFileIconProvider>
#include <QImage>
#include <QQuickAsyncImageProvider>
#include <QSize>
#include <QStringList>
#include <QUrl>

class QNetworkReply;

namespace TLN {

/// One image of "tray-image-provider": paths joined by ";" (a theme resource, ":/fileicon" and a
/// local path, or a URL on a configured account's server) tried in turn, an optional last "/"
/// and colour for fetched SVGs. Server requests go out on the main thread.
class AsyncImageResponse : public QQuickImageResponse
{
    Q_OBJECT

public:
    AsyncImageResponse(const QString &id, const QSize &requestedSize);

    [[nodiscard]] QQuickTextureFactory *textureFactory() const override;
    [[nodiscard]] QImage image() const { return _image; }

    /// Whether `url` lies on the server of the account at `accountUrl`: same scheme, host and
    /// port, and a path below the account's path at a segment boundary.
    static bool isBelowAccountUrl(const QUrl &url, const QUrl &accountUrl);

private:
    void processNextImage();
    /// Reads a fetched body on this response's thread; nothing usable tries the next path.
    void processNetworkReply(int status, const QByteArray &body);
    void finishWith(const QImage &image);

    QImage _image;
    QStringList _imagePaths;
    QSize _requestedImageSize;
    QColor _svgRecolor;
    int _index = 0;
};

/// The "tray-image-provider" of the tray's QML engine.
class TrayImageProvider : public QQuickAsyncImageProvider
{
public:
    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;
};

} // namespace TLN
