import QtQuick
import QtQuick.Controls
import Style
import "../tray"

// One tag of an item, in a rounded frame; tags are user text and shown as such.
EnforcedPlainTextLabel {
    padding: Style.smallSpacing
    elide: Text.ElideRight
    background: Rectangle {
        border.color: palette.dark
        border.width: Style.normalBorderWidth
        radius: Style.veryRoundedButtonRadius
        color: palette.base
    }
}
