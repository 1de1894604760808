/*
 * Produces theme icons in a wanted colour. Black and white are first looked up as ready-made files
 * in the theme's colour folders; other colours, and icons without such a file, are rendered from a
 * base SVG and then tinted. The tint keeps only the drawing's alpha, not its own colours. Failures
 * come back as a null QImage.
 */
#include "iconutils.h"

#include "theme.h"

#include <QFile>
#include <QIcon>
#include <QLoggingCategory>
#include <QPainter>
#include <QSvgRenderer>

Q_LOGGING_CATEGORY(lcIconUtils, "corvath.gui.iconutils", QtInfoMsg)

namespace TLN::Ui::IconUtils {

namespace {
QString themeColorName(const QColor &color)
{
    // HexRgb leaves out alpha, so black at any opacity becomes "black" and picks the folder of
    // that name.
    const QString name = color.name(QColor::HexRgb);
    if (name == QLatin1String("#000000"))
        return QStringLiteral("black");
    if (name == QLatin1String("#ffffff"))
        return QStringLiteral("white");
    return name;
}

QImage createPrecoloredImage(const QString &fileName, const QColor &color, const QSize &size)
{
    const QString colorName = themeColorName(color);
    if (colorName != QLatin1String("black") && colorName != QLatin1String("white") && colorName != QLatin1String("colored"))
        return {};
    const QString path = Theme::themePrefix + colorName + QLatin1Char('/') + fileName;
    if (!QFile::exists(path))
        return {};
    if (size.width() <= 0 || size.height() <= 0)
        return QImage(path);
    return QIcon(path).pixmap(size, QIcon::Normal, QIcon::Off).toImage();
}

QString findSvgFilePath(const QString &fileName)
{
    QString path = Theme::themePrefix + fileName;
    if (QFile::exists(path))
        return path;
    for (const char *folder : { "black/", "white/", "colored/" }) {
        path = Theme::themePrefix + QLatin1String(folder) + fileName;
        if (QFile::exists(path))
            return path;
    }
    return {};
}
} // namespace

QImage recolor(const QImage &image, const QColor &color)
{
    QImage result(image.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(color);
    QPainter painter(&result);
    // DestinationIn keeps the fill and multiplies it by the image's alpha: where the image has
    // alpha 128, opaque red ends up about half transparent, and where it has 0 nothing stays.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(0, 0, image);
    return result;
}

QImage createSvgImageWithCustomColor(
    const QString &fileName, const QColor &customColor, QSize *originalSize, const QSize &requestedSize)
{
    if (fileName.isEmpty() || !customColor.isValid()) {
        qCWarning(lcIconUtils) << "invalid fileName or customColor";
        return {};
    }
    QSize size = requestedSize;
    // A default QSize is -1 x -1 and thus invalid, so originalSize serves as input here. 0 x 0
    // counts as valid and passes through; the file's own size is then used further down.
    if (!requestedSize.isValid() && originalSize)
        size = *originalSize;
    const QImage precolored = createPrecoloredImage(fileName, customColor, size);
    if (!precolored.isNull())
        return precolored;
    const QString base = findSvgFilePath(fileName);
    if (base.isEmpty()) {
        qCWarning(lcIconUtils) << "Failed to find base SVG file for" << fileName;
        return {};
    }
    QImage result = drawSvgWithCustomFillColor(base, customColor, originalSize, size);
    if (result.isNull())
        qCWarning(lcIconUtils) << "Failed to load pixmap for" << fileName;
    return result;
}

QImage drawSvgWithCustomFillColor(
    const QString &sourceSvgPath, const QColor &fillColor, QSize *originalSize, const QSize &requestedSize)
{
    QSvgRenderer renderer;
    if (!renderer.load(sourceSvgPath)) {
        qCWarning(lcIconUtils) << "Could no load initial SVG image";
        return {};
    }
    QSize size = requestedSize.isValid() && requestedSize.width() != 0 && requestedSize.height() != 0
        ? requestedSize
        : renderer.defaultSize();
    if (!size.isValid() || size.width() == 0 || size.height() == 0)
        return {};
    // Written only once a usable size is known, so the caller's value survives a failed load.
    if (originalSize)
        *originalSize = renderer.defaultSize();
    QImage drawn(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, and stray alpha would show up as colour after
    // recolor().
    drawn.fill(Qt::transparent);
    {
        // The painter's scope ends before recolor() reads the image, so painting is finished by
        // then.
        QPainter painter(&drawn);
        renderer.render(&painter);
    }
    return recolor(drawn, fillColor);
}

} // namespace TLN::Ui::IconUtils
