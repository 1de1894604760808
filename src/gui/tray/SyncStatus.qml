import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The state of the current account's folders: an icon, a line and, while syncing, a progress bar.
RowLayout {
    id: root

    property alias model: syncStatus
    property color accentColor: Style.cvBlue

    spacing: Style.trayHorizontalMargin

    SyncStatusSummary {
        id: syncStatus
    }

    CVBusyIndicator {
        id: syncIcon
        objectName: "syncStatusIcon"

        readonly property real iconSize: Style.trayListItemIconSize * 0.6
        readonly property real freeSpace: Style.trayListItemIconSize - iconSize

        Layout.preferredWidth: iconSize
        Layout.preferredHeight: iconSize
        Layout.alignment: Qt.AlignCenter
        Layout.topMargin: Style.trayHorizontalMargin
        Layout.bottomMargin: Style.trayHorizontalMargin
        Layout.rightMargin: freeSpace * (0.5 + Style.thumbnailImageSizeReduction)
        Layout.leftMargin: Style.trayHorizontalMargin + freeSpace * (0.5 - Style.thumbnailImageSizeReduction)
        padding: 0
        imageSource: syncStatus.syncIcon
        // The icon stands still while syncing: the progress bar tells that it moves.
        running: false
    }

    ColumnLayout {
        Layout.alignment: Qt.AlignVCenter
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        Layout.rightMargin: Style.trayHorizontalMargin
        Layout.fillWidth: true
        Layout.fillHeight: true

        EnforcedPlainTextLabel {
            objectName: "syncStatusText"
            Layout.fillWidth: true
            verticalAlignment: Text.AlignVCenter
            text: syncStatus.syncStatusString
            font.pixelSize: Style.topLinePixelSize
            font.bold: true
            wrapMode: Text.Wrap
        }

        Loader {
            Layout.fillWidth: true
            Layout.preferredHeight: Style.progressBarPreferredHeight
            active: syncStatus.syncing && syncStatus.totalFiles > 0
            visible: active
            sourceComponent: CVProgressBar {
                objectName: "syncProgressBar"
                value: syncStatus.syncProgress
                fillColor: root.accentColor
            }
        }

        EnforcedPlainTextLabel {
            objectName: "syncStatusDetailText"
            Layout.fillWidth: true
            visible: text !== ""
            text: syncStatus.syncStatusDetailString
            font.pixelSize: Style.subLinePixelSize
            wrapMode: Text.Wrap
        }
    }

    // What the current account can do now: sync, look at its conflicts, or sign the terms.
    readonly property var currentUser: UserModel.currentUser
    readonly property bool canAct: !syncStatus.syncing && currentUser !== null && currentUser.hasLocalFolder
                                   && currentUser.isConnected
    readonly property bool hasSyncConflicts: activityModel && activityModel.hasSyncConflicts === true

    Button {
        objectName: "syncNowButton"
        Layout.rightMargin: Style.trayHorizontalMargin
        padding: Style.smallSpacing
        visible: root.canAct && !root.hasSyncConflicts
        enabled: visible
        text: qsTr("Sync now")
        // A sync may have started since the button was drawn.
        onClicked: {
            if (!syncStatus.syncing)
                root.currentUser.forceSyncNow()
        }
    }

    Button {
        objectName: "resolveConflictsButton"
        Layout.rightMargin: Style.trayHorizontalMargin
        visible: root.canAct && root.hasSyncConflicts
        enabled: visible
        text: qsTr("Resolve conflicts")
        onClicked: Systray.createResolveConflictsDialog(activityModel.allConflicts)
    }

    Button {
        objectName: "openBrowserButton"
        Layout.rightMargin: Style.trayHorizontalMargin
        visible: root.currentUser !== null && root.currentUser.needsToSignTermsOfService === true
        enabled: visible
        text: qsTr("Open browser")
        onClicked: UserModel.openCurrentAccountServer()
    }
}
