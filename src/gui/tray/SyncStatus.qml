import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The state of the current account's folders: an icon, a line and, while syncing, a progress bar.
RowLayout {
    id: root

    property alias summary: syncStatus
    spacing: Style.standardSpacing

    SyncStatusSummary {
        id: syncStatus
    }

    Image {
        objectName: "syncStatusIcon"
        Layout.preferredWidth: 32
        Layout.preferredHeight: 32
        Layout.leftMargin: Style.standardSpacing
        source: syncStatus.syncIcon
        sourceSize.width: 32
        sourceSize.height: 32
        fillMode: Image.PreserveAspectFit
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2

        EnforcedPlainTextLabel {
            objectName: "syncStatusText"
            Layout.fillWidth: true
            text: syncStatus.syncStatusString
            font.bold: true
        }
        ProgressBar {
            objectName: "syncProgressBar"
            Layout.fillWidth: true
            visible: syncStatus.syncing
            value: syncStatus.syncProgress
        }
        EnforcedPlainTextLabel {
            objectName: "syncStatusDetailText"
            Layout.fillWidth: true
            visible: text !== ""
            text: syncStatus.syncStatusDetailString
            opacity: 0.75
        }
    }

    Button {
        objectName: "syncNowButton"
        Layout.rightMargin: Style.standardSpacing
        visible: !syncStatus.syncing && Systray.anySyncFolders
        text: Systray.syncIsPaused ? qsTr("Resume sync") : qsTr("Sync now")
        onClicked: {
            if (Systray.syncIsPaused)
                Systray.slotUnpauseAllFolders()
            else
                UserModel.currentUser.forceSyncNow()
        }
    }
}
