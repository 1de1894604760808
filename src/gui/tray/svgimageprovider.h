#pragma once

#include <QQuickImageProvider>

namespace TLN::Ui {

/// "svgimage-custom-color": a theme icon in one colour, "file.svg/#rrggbb" (black without one).
class SvgImageProvider : public QQuickImageProvider
{
public:
    SvgImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace TLN::Ui
