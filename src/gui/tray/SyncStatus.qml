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

    // What the current account can do now: sync, look at its conflicts, or sign the terms.
    readonly property var currentUser: UserModel.currentUser
    readonly property bool canAct: !syncStatus.syncing && currentUser !== null && currentUser.hasLocalFolder
                                   && currentUser.isConnected
    readonly property bool hasSyncConflicts: activityModel && activityModel.hasSyncConflicts === true

    Button {
        objectName: "syncNowButton"
        Layout.rightMargin: Style.standardSpacing
        padding: Style.smallSpacing
        visible: Systray.syncIsPaused ? Systray.anySyncFolders : root.canAct && !root.hasSyncConflicts
        enabled: visible
        text: Systray.syncIsPaused ? qsTr("Resume sync") : qsTr("Sync now")
        onClicked: {
            if (Systray.syncIsPaused)
                Systray.slotUnpauseAllFolders()
            else if (!syncStatus.syncing)
                root.currentUser.forceSyncNow()
        }
    }

    Button {
        objectName: "resolveConflictsButton"
        Layout.rightMargin: Style.standardSpacing
        visible: !Systray.syncIsPaused && root.canAct && root.hasSyncConflicts
        enabled: visible
        text: qsTr("Resolve conflicts")
        onClicked: Systray.createResolveConflictsDialog(activityModel.allConflicts)
    }

    Button {
        objectName: "openBrowserButton"
        Layout.rightMargin: Style.standardSpacing
        visible: root.currentUser !== null && root.currentUser.needsToSignTermsOfService === true
        enabled: visible
        text: qsTr("Open browser")
        onClicked: UserModel.openCurrentAccountServer()
    }
}
