import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style

TabButton {
    id: tabButton

    property string svgCustomColorSource: ""
    readonly property color elementColor: checked || hovered ? palette.buttonText : palette.windowText

    padding: Style.smallSpacing
    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        color: tabButton.pressed ? palette.highlight : "transparent"
    }

    contentItem: ColumnLayout {
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 20
            Image {
                anchors.fill: parent
                anchors.margins: tabButton.checked ? 0 : 2
                fillMode: Image.PreserveAspectFit
                sourceSize.width: 32
                sourceSize.height: 32
                source: tabButton.svgCustomColorSource === "" ? "" : tabButton.svgCustomColorSource + "/" + tabButton.elementColor
            }
        }
        Label {
            id: tabLabel
            Layout.fillWidth: true
            text: tabButton.text
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            color: tabButton.elementColor
            font.bold: tabButton.checked
            elide: Text.ElideRight
        }
        TextMetrics {
            id: boldMetrics
            font.bold: true
            font.pixelSize: tabLabel.font.pixelSize
            font.family: tabLabel.font.family
            text: tabButton.text
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: boldMetrics.width + Style.standardSpacing * 2
            implicitHeight: 2
            color: tabButton.checked || tabButton.hovered ? palette.highlight : palette.base
        }
    }
}
