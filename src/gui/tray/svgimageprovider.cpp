/*
 * Splits an image id into a file name and a colour and has IconUtils draw the icon. A bad id logs
 * a warning and gives a null image.
 */
#include "svgimageprovider.h"

#include "iconutils.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSvgImageProvider, "corvath.gui.svgimageprovider", QtInfoMsg)

namespace TLN::Ui {

SvgImageProvider::SvgImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage SvgImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // Empty parts are dropped, so "/user.svg//red" still gives "user.svg" and "red"; parts after
    // the second are ignored.
    const QStringList parts = id.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        qCWarning(lcSvgImageProvider) << "Image id is incorrect!";
        return {};
    }
    const QString fileName = parts.first();
    const QColor color = parts.size() >= 2 ? QColor(parts.at(1)) : QColor(Qt::black);
    if (fileName.isEmpty() || !color.isValid()) {
        qCWarning(lcSvgImageProvider) << "Image id is incorrect!";
        return {};
    }
    if (size && (size->width() <= 0 || size->height() <= 0))
        *size = QSize(64, 64);
    return IconUtils::createSvgImageWithCustomColor(fileName, color, size, requestedSize);
}

} // namespace TLN::Ui
