import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import com.corvath.desktopclient
import "tray"

// Every conflict of the account side by side: the user ticks the versions to keep, per row or
// for all rows at once, and resolves them together.
ApplicationWindow {
    id: conflictsDialog
    objectName: "resolveConflictsDialog"

    required property var allConflicts

    flags: Qt.Window | Qt.Dialog
    visible: true
    width: 600
    height: 300
    minimumWidth: 600
    minimumHeight: 300
    title: qsTr("Solve sync conflicts")

    LayoutMirroring.enabled: Application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    onClosing: function(close) {
        close.accepted = false
        Systray.destroyDialog(conflictsDialog)
    }

    SyncConflictsModel {
        id: realModel
        objectName: "syncConflictsModel"
        conflictActivities: conflictsDialog.allConflicts
    }

    Rectangle {
        anchors.fill: parent
        color: palette.base
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: 10
        anchors.bottomMargin: 5
        spacing: 15

        EnforcedPlainTextLabel {
            objectName: "conflictsHeadline"
            Layout.fillWidth: true
            text: qsTr("%1 files in conflict", "indicate the number of conflicts to resolve", conflictListView.count).arg(conflictListView.count)
            font.bold: true
            font.pixelSize: 20
        }

        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            Layout.topMargin: -15
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            text: qsTr("Choose if you want to keep the local version, server version, or both. If you choose both, the local file will have a number added to its name.")
            font.pixelSize: 15
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 5

            CheckBox {
                id: selectConflicting
                objectName: "allLocalVersions"
                Layout.fillWidth: true
                text: qsTr("All local versions")
                font.pixelSize: 15
                checked: realModel.allConflictingSelected
                onToggled: realModel.selectAllConflicting(checked)
            }

            CheckBox {
                id: selectExisting
                objectName: "allServerVersions"
                Layout.fillWidth: true
                text: qsTr("All server versions")
                font.pixelSize: 15
                checked: realModel.allExistingsSelected
                onToggled: realModel.selectAllExisting(checked)
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: palette.dark
        }

        ListView {
            id: conflictListView
            objectName: "conflictListView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: realModel
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            delegate: ConflictDelegate {
                width: conflictListView.contentItem.width
                height: 100
            }
        }

        DialogButtonBox {
            objectName: "conflictsButtonBox"
            Layout.fillWidth: true

            Button {
                objectName: "resolveConflictsButton"
                text: qsTr("Resolve conflicts")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                objectName: "cancelButton"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }

            onAccepted: {
                realModel.applySolution()
                Systray.destroyDialog(conflictsDialog)
            }
            onRejected: Systray.destroyDialog(conflictsDialog)
        }
    }
}
