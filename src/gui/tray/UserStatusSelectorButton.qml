import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style

// A button with an icon, a text and an optional second line below the text.
AbstractButton {
    id: root

    property string secondaryText: ""
    property bool colored: false
    property bool primary: false
    property bool highlighted: false
    readonly property bool showBorder: hovered || highlighted || checked

    hoverEnabled: true
    padding: Style.standardSpacing

    background: Rectangle {
        radius: root.primary ? Style.veryRoundedButtonRadius : Style.mediumRoundedButtonRadius
        color: root.colored ? Style.cvBlue : root.palette.button
        opacity: root.colored && root.hovered ? Style.hoverOpacity : 1.0
        border.color: Style.cvBlue
        border.width: root.showBorder ? (root.primary ? Style.normalBorderWidth : Style.thickBorderWidth) : 0
    }

    contentItem: GridLayout {
        readonly property bool hasIcon: root.icon.source.toString() !== ""
        readonly property bool hasText: root.text !== ""
        readonly property bool hasSecondaryText: root.secondaryText !== ""

        columns: 2
        rows: 2
        columnSpacing: Style.standardSpacing
        rowSpacing: Style.standardSpacing / 2

        Image {
            objectName: "statusButtonIcon"
            Layout.row: 0
            Layout.column: 0
            Layout.rowSpan: 2
            Layout.columnSpan: parent.hasText || parent.hasSecondaryText ? 1 : 2
            Layout.alignment: Qt.AlignCenter
            visible: parent.hasIcon
            source: root.icon.source
            sourceSize.width: root.icon.width > 0 ? root.icon.width : Style.smallIconSize * 1.5
            sourceSize.height: root.icon.height > 0 ? root.icon.height : Style.smallIconSize * 1.5
            fillMode: Image.PreserveAspectFit
        }

        EnforcedPlainTextLabel {
            objectName: "statusButtonText"
            Layout.row: 0
            Layout.column: parent.hasIcon ? 1 : 0
            Layout.columnSpan: parent.hasIcon ? 1 : 2
            Layout.rowSpan: parent.hasSecondaryText ? 1 : 2
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            visible: parent.hasText
            text: root.text
            wrapMode: Text.Wrap
            font.bold: root.primary
            horizontalAlignment: root.primary ? Text.AlignHCenter : Text.AlignLeft
            color: root.colored ? root.palette.highlightedText : root.palette.buttonText
        }

        EnforcedPlainTextLabel {
            objectName: "statusButtonSecondaryText"
            Layout.row: 1
            Layout.column: parent.hasIcon ? 1 : 0
            Layout.columnSpan: parent.hasIcon ? 1 : 2
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            visible: parent.hasSecondaryText
            text: root.secondaryText
            wrapMode: Text.Wrap
            horizontalAlignment: root.primary ? Text.AlignHCenter : Text.AlignLeft
            color: root.colored ? root.palette.highlightedText : root.palette.buttonText
        }
    }
}
