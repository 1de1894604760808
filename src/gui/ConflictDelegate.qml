import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "tray"

// One conflict: the file's name over its local and its server version.
Item {
    id: root

    required property string existingFileName
    required property string conflictSize
    required property string conflictDate
    required property bool conflictSelected
    required property url conflictPreviewUrl
    required property string existingSize
    required property string existingDate
    required property bool existingSelected
    required property url existingPreviewUrl
    required property var model

    ColumnLayout {
        anchors.fill: parent
        anchors.bottomMargin: 8

        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            text: root.existingFileName
            font.bold: true
            font.pixelSize: 15
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ConflictItemFileInfo {
                objectName: "localVersion"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                itemSelected: root.conflictSelected
                itemPreviewUrl: root.conflictPreviewUrl
                itemVersionLabel: qsTr("Local version")
                itemDateTime: root.conflictDate
                itemFileSize: root.conflictSize
                onSelectedChanged: function(checked) { root.model.conflictSelected = checked }
            }

            ConflictItemFileInfo {
                objectName: "serverVersion"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                itemSelected: root.existingSelected
                itemPreviewUrl: root.existingPreviewUrl
                itemVersionLabel: qsTr("Server version")
                itemDateTime: root.existingDate
                itemFileSize: root.existingSize
                onSelectedChanged: function(checked) { root.model.existingSelected = checked }
            }
        }
    }
}
