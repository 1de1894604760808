#pragma once

#include <QImage>
#include <QQuickAsyncImageProvider>
#include <QSize>

namespace TLN {

/// One avatar image of the tray's QML: a fallback silhouette, another user's server avatar or an
/// account's own. Everything it reads of accounts and users is read on the main thread.
class ImageResponse : public QQuickImageResponse
{
    Q_OBJECT

public:
    ImageResponse(const QString &id, const QSize &requestedSize);

    [[nodiscard]] QQuickTextureFactory *textureFactory() const override;
    [[nodiscard]] QImage image() const { return _image; }

private:
    /// Sets the image and finishes, on this response's own thread.
    void finishWith(const QImage &image);

    QImage _image;
};

/// The "avatars" image provider of the tray's QML engine.
class ImageProvider : public QQuickAsyncImageProvider
{
public:
    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;
};

} // namespace TLN
