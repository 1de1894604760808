// Loaded into tolvanecmd by footprint.sh: loads and initialises Qt Gui and Widgets the way the
// branding and the account would (a colour by name, the dark palette, an image, an icon).
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <cstdio>

namespace {
volatile unsigned sink;

__attribute__((constructor)) void touchGuiModules()
{
    const QColor brand(QStringLiteral("#1D71B8"));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(53, 53, 53));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(42, 42, 42));
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
    QIcon icon;
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(brand);
    sink = brand.rgb() ^ dark.color(QPalette::Window).rgb() ^ image.pixel(1, 1) ^ unsigned(icon.isNull())
        ^ unsigned(QApplication::staticMetaObject.methodCount());
}
} // namespace
