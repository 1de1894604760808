import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "tray"

// One version of a conflicting file: its tick, icon, label, date and size.
Item {
    id: root

    property bool itemSelected: false
    property url itemPreviewUrl
    property string itemVersionLabel
    property string itemDateTime
    property string itemFileSize

    signal selectedChanged(bool checked)

    RowLayout {
        anchors.fill: parent

        CheckBox {
            objectName: "versionCheckBox"
            Layout.alignment: Qt.AlignVCenter
            leftPadding: 0
            spacing: 0
            checked: root.itemSelected
            onToggled: root.selectedChanged(checked)
        }

        Image {
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            Layout.alignment: Qt.AlignVCenter
            source: root.itemPreviewUrl
            sourceSize.width: 48
            sourceSize.height: 48
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.alignment: Qt.AlignVCenter

            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: root.itemVersionLabel
                font.pixelSize: 15
            }
            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: root.itemDateTime
                font.pixelSize: 15
            }
            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: root.itemFileSize
                font.pixelSize: 15
            }
        }
    }
}
