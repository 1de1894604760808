import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style

// A flat, icon-only button of the tray window's header. The image providers colour the icon for
// the header already, so the style must not tint it again.
Button {
    id: root

    property color textColor: palette.buttonText

    display: AbstractButton.IconOnly
    flat: true
    hoverEnabled: Style.hoverEffectsEnabled
    // Our artwork fills its whole square: the padding gives it the air of the header's other items.
    padding: Style.trayWindowHeaderHeight / 4
    icon.width: Style.headerButtonIconSize
    icon.height: Style.headerButtonIconSize
    icon.color: "transparent"

    Layout.alignment: Qt.AlignRight
    Layout.preferredWidth: Style.trayWindowHeaderHeight
    Layout.preferredHeight: Style.trayWindowHeaderHeight

    Accessible.role: Accessible.Button
    Accessible.onPressAction: root.clicked()

    background: Rectangle {
        color: root.textColor
        opacity: root.down ? 0.25 : 0.15
        visible: root.hovered || root.down || root.visualFocus
    }
}
