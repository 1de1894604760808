#pragma once

#include "corvaththeme.h"
#include "syncresult.h"
#include "tolvanesynclib.h"

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class QPaintDevice;

namespace TLN {

/// The branding with its icons, pictures, colours and palette: what only a program with windows
/// needs. A subclass of its own, in the library of the parts that need the GUI modules, so that
/// the command-line client loads none of them. In a program that links it, Theme::instance() is
/// the one GuiTheme object; it lives on the main thread and is the QML singleton "Theme".
class TLN_SYNC_EXPORT GuiTheme : public CorvathTheme
{
    Q_OBJECT
    Q_PROPERTY(QIcon folderDisabledIcon READ folderDisabledIcon CONSTANT)
    Q_PROPERTY(QIcon folderOfflineIcon READ folderOfflineIcon CONSTANT)
    Q_PROPERTY(QIcon applicationIcon READ applicationIcon CONSTANT)
    Q_PROPERTY(QColor wizardHeaderTitleColor READ wizardHeaderTitleColor CONSTANT)
    Q_PROPERTY(QColor wizardHeaderBackgroundColor READ wizardHeaderBackgroundColor CONSTANT)
    Q_PROPERTY(QVariantMap systemPalette READ systemPalette NOTIFY systemPaletteChanged)
    Q_PROPERTY(bool darkMode READ darkMode NOTIFY darkModeChanged)

public:
    /// Theme::instance() as this class; never null. The first call must happen on the main thread.
    static GuiTheme *instance();
    ~GuiTheme() override;

    // Icons and images.
    QIcon applicationIcon() const;
    QIcon folderDisabledIcon() const;
    QIcon folderOfflineIcon(bool sysTray = false) const;
    QIcon syncStateIcon(SyncResult::Status status, bool sysTray = false) const;
    QIcon uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const;
    QVariant customMedia(Theme::CustomMediaType type) const;
    QPixmap wizardApplicationLogo() const;
    QPixmap wizardHeaderLogo() const;
    QPixmap wizardHeaderBanner() const;

    static QString hidpiFileName(const QString &fileName, QPaintDevice *device = nullptr);
    static QString hidpiFileName(
        const QString &iconName, const QColor &backgroundColor, QPaintDevice *device = nullptr);
    static bool isHidpi(QPaintDevice *device = nullptr);

    // Colours.
    QColor wizardHeaderBackgroundColor() const;
    QColor wizardHeaderTitleColor() const;
    static QColor getBackgroundAwareLinkColor(const QColor &backgroundColor);
    static QColor getBackgroundAwareLinkColor();
    static void replaceLinkColorString(QString &linkString, const QColor &newColor);
    static void replaceLinkColorStringBackgroundAware(QString &linkString);
    static void replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor);
    static QIcon createColorAwareIcon(const QString &name, const QPalette &palette);
    static QIcon createColorAwareIcon(const QString &name);
    static QPixmap createColorAwarePixmap(const QString &name, const QPalette &palette);
    static QPixmap createColorAwarePixmap(const QString &name);

    // Dark mode and palette.
    bool darkMode() const;
    QVariantMap systemPalette() const;

public Q_SLOTS:
    void systemPaletteHasChanged();

Q_SIGNALS:
    void systemPaletteChanged(const QPalette &palette);
    void darkModeChanged();

protected:
    GuiTheme();

    QIcon themeIcon(const QString &name, bool sysTray = false) const;

private:
    static Theme *create();
    void connectToPaletteSignal() const;

    static const bool _instanceFactorySet;

    QPalette _darkPalette;
    mutable QHash<QString, QIcon> _iconCache;
};

} // namespace TLN
