import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The tray window: the current account in the header with its folders and apps, the search
// field, the sync state and the account's activity; the status page opens above it.
ApplicationWindow {
    id: trayWindow
    objectName: "trayWindow"

    title: Systray.windowTitle
    // Where the notification area cannot anchor a pop-up, the window is a normal square one.
    width: Systray.useNormalWindow ? Style.trayWindowHeight : Style.trayWindowWidth
    height: Style.trayWindowHeight
    minimumWidth: Style.trayWindowWidth
    minimumHeight: Style.trayWindowHeight
    flags: Systray.useNormalWindow ? Qt.Window : (Qt.Dialog | Qt.FramelessWindowHint)
    color: palette.window

    readonly property var currentUser: UserModel.currentUser
    readonly property alias userStatusDrawer: userStatusDrawer
    readonly property alias accountMenu: accountMenu

    function openUserStatus(userIndex) {
        userStatusSelector.userIndex = userIndex
        userStatusDrawer.open()
    }

    onActiveChanged: {
        if (!Systray.useNormalWindow && !active && !userStatusDrawer.opened)
            Systray.hideWindow()
    }
    onClosing: Systray.setIsOpen(false)

    // The settings without the account menu, as in most desktop programs.
    Shortcut {
        sequence: "Ctrl+,"
        onActivated: Systray.openSettings()
    }

    Connections {
        target: Systray
        function onIsOpenChanged() {
            if (!Systray.isOpen)
                userStatusDrawer.close()
        }
    }

    header: Rectangle {
        id: trayWindowHeader
        objectName: "trayWindowHeader"
        implicitHeight: Style.trayWindowHeaderHeight
        color: currentUser ? currentUser.headerColor : palette.highlight
        readonly property color textColor: currentUser ? currentUser.headerTextColor : palette.highlightedText

        RowLayout {
            anchors.fill: parent
            spacing: 0

            ToolButton {
                id: currentAccountButton
                objectName: "currentAccountButton"
                Layout.fillHeight: true
                Layout.fillWidth: true
                Layout.maximumWidth: parent.width * 0.6
                Accessible.name: qsTr("Current account")
                onClicked: accountMenu.popup(currentAccountButton, 0, currentAccountButton.height)

                contentItem: RowLayout {
                    spacing: Style.smallSpacing

                    Item {
                        Layout.preferredWidth: Style.accountAvatarSize
                        Layout.preferredHeight: Style.accountAvatarSize
                        Layout.leftMargin: Style.smallSpacing

                        Image {
                            objectName: "currentAccountAvatar"
                            anchors.fill: parent
                            source: currentUser && currentUser.avatar !== "" ? currentUser.avatar : "image://avatars/fallbackWhite"
                            sourceSize.width: Style.accountAvatarSize
                            sourceSize.height: Style.accountAvatarSize
                            cache: false
                        }
                        Rectangle {
                            objectName: "currentAccountStatusIndicatorBackground"
                            visible: currentUser && currentUser.serverHasUserStatus && currentUser.isConnected
                            width: 16
                            height: 16
                            radius: 8
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            color: trayWindowHeader.color
                            Image {
                                objectName: "currentAccountStatusIndicator"
                                anchors.centerIn: parent
                                width: 12
                                height: 12
                                source: currentUser ? currentUser.statusIcon : ""
                                sourceSize.width: 12
                                sourceSize.height: 12
                                Accessible.role: Accessible.Indicator
                                Accessible.name: {
                                    if (!currentUser)
                                        return ""
                                    switch (currentUser.status) {
                                    case UserStatus.Away: return qsTr("Current account status is away")
                                    case UserStatus.DoNotDisturb: return qsTr("Current account status is do not disturb")
                                    case UserStatus.Invisible: return qsTr("Current account status is invisible")
                                    default: return qsTr("Current account status is online")
                                    }
                                }
                            }
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        EnforcedPlainTextLabel {
                            objectName: "currentAccountName"
                            Layout.fillWidth: true
                            text: currentUser ? currentUser.name : qsTr("No account configured")
                            color: trayWindowHeader.textColor
                            font.bold: true
                        }
                        EnforcedPlainTextLabel {
                            objectName: "currentAccountStatus"
                            Layout.fillWidth: true
                            visible: currentUser && currentUser.serverHasUserStatus
                                     && (currentUser.statusEmoji !== "" || currentUser.statusMessage !== "")
                            text: currentUser ? (currentUser.statusEmoji + " " + currentUser.statusMessage).trim() : ""
                            color: trayWindowHeader.textColor
                        }
                    }

                    EnforcedPlainTextLabel {
                        text: "▾"
                        color: trayWindowHeader.textColor
                    }
                }
            }

            Item {
                Layout.fillWidth: true
            }

            ToolButton {
                id: openLocalFolderButton
                objectName: "openLocalFolderButton"
                Layout.fillHeight: true
                visible: currentUser ? (currentUser.hasLocalFolder || currentUser.groupFolders.length > 0) : false
                text: qsTr("Folders")
                contentItem: EnforcedPlainTextLabel {
                    text: parent.text
                    color: trayWindowHeader.textColor
                    verticalAlignment: Text.AlignVCenter
                }
                Accessible.name: qsTr("Open local or group folders")
                onClicked: {
                    if (currentUser.groupFolders.length > 0)
                        foldersMenu.popup(openLocalFolderButton, 0, openLocalFolderButton.height)
                    else
                        UserModel.openCurrentAccountLocalFolder()
                }

                Menu {
                    id: foldersMenu
                    objectName: "foldersMenu"
                    MenuItem {
                        objectName: "localFolderMenuItem"
                        visible: currentUser ? currentUser.hasLocalFolder : false
                        height: visible ? implicitHeight : 0
                        text: qsTr("Local folder")
                        onTriggered: UserModel.openCurrentAccountLocalFolder()
                    }
                    Instantiator {
                        model: currentUser ? currentUser.groupFolders : []
                        delegate: MenuItem {
                            id: groupFolderItem
                            objectName: "groupFolderMenuItem"
                            text: modelData.name
                            contentItem: EnforcedPlainTextLabel {
                                leftPadding: groupFolderItem.leftPadding
                                text: groupFolderItem.text
                                verticalAlignment: Text.AlignVCenter
                            }
                            onTriggered: UserModel.openCurrentAccountFolderFromTrayInfo(
                                modelData.fullPath)
                        }
                        onObjectAdded: function(index, object) { foldersMenu.insertItem(index + 1, object) }
                        onObjectRemoved: function(index, object) { foldersMenu.removeItem(object) }
                    }
                }
            }

            ToolButton {
                id: appsButton
                objectName: "trayWindowAppsButton"
                Layout.fillHeight: true
                Layout.rightMargin: Style.smallSpacing
                text: qsTr("Apps")
                contentItem: EnforcedPlainTextLabel {
                    text: parent.text
                    color: trayWindowHeader.textColor
                    verticalAlignment: Text.AlignVCenter
                }
                Accessible.name: qsTr("More apps")
                onClicked: {
                    if (appsMenuRepeater.count > 0)
                        appsMenu.popup(appsButton, 0, appsButton.height)
                    else
                        UserModel.openCurrentAccountServer()
                }

                Menu {
                    id: appsMenu
                    objectName: "appsMenu"
                    Instantiator {
                        id: appsMenuRepeater
                        model: UserAppsModel
                        delegate: MenuItem {
                            id: appItem
                            objectName: "appsMenuItem_" + index
                            text: model.appName
                            contentItem: RowLayout {
                                spacing: Style.smallSpacing
                                Image {
                                    Layout.preferredWidth: Style.smallIconSize
                                    Layout.preferredHeight: Style.smallIconSize
                                    source: model.appIconUrl
                                    sourceSize.width: Style.smallIconSize
                                    sourceSize.height: Style.smallIconSize
                                }
                                EnforcedPlainTextLabel {
                                    Layout.fillWidth: true
                                    text: appItem.text
                                }
                            }
                            onTriggered: UserAppsModel.openAppUrl(model.appUrl)
                        }
                        onObjectAdded: function(index, object) { appsMenu.insertItem(index, object) }
                        onObjectRemoved: function(index, object) { appsMenu.removeItem(object) }
                    }
                }
            }
        }
    }

    AccountMenu {
        id: accountMenu
        onSetStatusRequested: function(id) { trayWindow.openUserStatus(id) }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TextField {
            id: searchField
            objectName: "unifiedSearchInputField"
            Layout.fillWidth: true
            Layout.margins: Style.standardSpacing
            placeholderText: qsTr("Search files, messages, events …")
            selectByMouse: true
            enabled: currentUser ? currentUser.isConnected : false
            readonly property var searchModel: currentUser ? currentUser.unifiedSearchResultsListModel : null
            onTextEdited: {
                if (searchModel)
                    searchModel.searchTerm = text
            }
            Keys.onEscapePressed: {
                text = ""
                if (searchModel)
                    searchModel.searchTerm = ""
            }
        }

        SyncStatus {
            id: syncStatus
            objectName: "syncStatus"
            Layout.fillWidth: true
            Layout.bottomMargin: Style.smallSpacing
            visible: !searchResults.visible
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: Style.normalBorderWidth
            color: palette.mid
        }

        ActivityList {
            id: activityList
            objectName: "activityListView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !searchResults.visible
            model: activityModel

            // An activity that asks for an answer arrived while the user looks further down.
            Connections {
                target: activityModel
                ignoreUnknownSignals: true
                function onInteractiveActivityReceived() {
                    if (!activityList.atYBeginning)
                        newActivitiesButtonLoader.active = true
                }
            }

            Loader {
                id: newActivitiesButtonLoader
                objectName: "newActivitiesButtonLoader"
                z: 1
                active: false
                anchors.top: parent.top
                anchors.topMargin: 5
                anchors.horizontalCenter: parent.horizontalCenter
                width: Style.newActivitiesButtonWidth
                height: Style.newActivitiesButtonHeight

                sourceComponent: Button {
                    id: newActivitiesButton
                    objectName: "newActivitiesButton"
                    hoverEnabled: true
                    padding: Style.smallSpacing
                    text: qsTr("New activities")
                    icon.source: "image://svgimage-custom-color/expand-less-black.svg/" + palette.highlightedText
                    icon.width: Style.smallIconSize
                    icon.height: Style.smallIconSize
                    icon.color: "transparent"
                    highlighted: true
                    opacity: hovered ? Style.newActivitiesBgHoverOpacity : Style.newActivitiesBgNormalOpacity

                    onClicked: {
                        activityList.scrollToTop()
                        newActivitiesButtonLoader.active = false
                    }
                    onHoveredChanged: {
                        if (hovered) {
                            disappearTimer.stop()
                            fadeOut.stop()
                        } else {
                            disappearTimer.restart()
                        }
                    }

                    Timer {
                        id: disappearTimer
                        interval: Style.newActivityButtonDisappearTimeout
                        running: !newActivitiesButton.hovered
                        onTriggered: fadeOut.start()
                    }
                    NumberAnimation {
                        id: fadeOut
                        target: newActivitiesButton
                        property: "opacity"
                        to: 0
                        duration: Style.newActivityButtonDisappearFadeTimeout
                        onFinished: newActivitiesButtonLoader.active = false
                    }
                }
            }
        }

        UnifiedSearchResults {
            id: searchResults
            objectName: "unifiedSearchResultsView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            searchModel: searchField.searchModel
            visible: searchField.text !== "" && searchModel !== null
        }
    }

    Drawer {
        id: userStatusDrawer
        objectName: "userStatusDrawer"
        width: trayWindow.width
        height: trayWindow.height - trayWindowHeader.height
        edge: Qt.BottomEdge
        modal: true
        padding: Style.standardSpacing

        UserStatusSelector {
            id: userStatusSelector
            objectName: "userStatusSelector"
            anchors.fill: parent
            anchors.margins: Style.standardSpacing
            onFinished: userStatusDrawer.close()
        }
    }
}
