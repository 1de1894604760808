#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

namespace TLN::Ui::IconUtils {

/// A theme icon (a file name below the theme prefix) in one colour: the pre-coloured copy for
/// black and white where there is one, else the base SVG filled with the colour.
QImage createSvgImageWithCustomColor(
    const QString &fileName, const QColor &customColor, QSize *originalSize = nullptr, const QSize &requestedSize = {});
/// The SVG file filled with one colour wherever it has coverage, its alpha kept.
QImage drawSvgWithCustomFillColor(const QString &sourceSvgPath, const QColor &fillColor,
    QSize *originalSize = nullptr, const QSize &requestedSize = {});
/// `image` in `color` where it has coverage, transparent elsewhere.
QImage recolor(const QImage &image, const QColor &color);

} // namespace TLN::Ui::IconUtils
