import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style

// One of the server's predefined statuses: its emoji, its message and when it clears itself.
AbstractButton {
    id: root

    property int emojiWidth: -1
    property int internalSpacing: Style.standardSpacing
    property string emoji: ""
    property string statusText: ""
    property string clearAtText: ""

    hoverEnabled: true
    topPadding: Style.standardSpacing
    bottomPadding: Style.standardSpacing
    leftPadding: Style.standardSpacing / 2
    rightPadding: Style.standardSpacing / 2

    background: Rectangle {
        color: root.hovered || root.checked ? root.palette.highlight : root.palette.base
        radius: 0
    }

    contentItem: RowLayout {
        spacing: root.internalSpacing

        EnforcedPlainTextLabel {
            objectName: "predefinedStatusEmoji"
            Layout.preferredWidth: root.emojiWidth > 0 ? root.emojiWidth : implicitWidth
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: root.emoji
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Style.smallSpacing

            EnforcedPlainTextLabel {
                objectName: "predefinedStatusText"
                text: root.statusText
                font.bold: true
            }
            EnforcedPlainTextLabel {
                text: "-"
            }
            EnforcedPlainTextLabel {
                objectName: "predefinedStatusClearAt"
                Layout.fillWidth: true
                text: root.clearAtText
                elide: Text.ElideRight
            }
        }
    }
}
