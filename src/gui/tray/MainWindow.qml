import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient
import "../filedetails"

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
    readonly property int maxMenuHeight: Style.trayWindowHeight - Style.trayWindowHeaderHeight
                                         - 2 * Style.trayWindowBorderWidth
    readonly property alias userStatusDrawer: userStatusDrawer
    readonly property var accountMenu: trayWindowHeader.currentAccountHeaderButton.accountMenu
    readonly property alias fileDetailsDrawer: fileDetailsDrawer

    function openUserStatusDrawer(index) {
        console.log("About to show dialog for user with index " + index)
        userStatusDrawer.userIndex = index
        userStatusDrawer.open()
    }

    // The theme's colours and those of the current account, for every item that uses the style.
    Binding { target: Style; property: "darkMode"; value: GuiTheme.darkMode }
    Binding { target: Style; property: "cvBlue"; value: GuiTheme.wizardHeaderBackgroundColor }
    Binding { target: Style; property: "cvHeaderTextColor"; value: GuiTheme.wizardHeaderTitleColor }
    Binding { target: Style; property: "stateOnlineImageSource"; value: Theme.stateOnlineImageSource }
    Binding { target: Style; property: "stateOfflineImageSource"; value: Theme.stateOfflineImageSource }
    Binding {
        target: Style
        property: "accentColor"
        value: trayWindow.currentUser ? trayWindow.currentUser.accentColor : Style.cvBlue
    }
    Binding {
        target: Style
        property: "currentUserHeaderColor"
        value: trayWindow.currentUser ? trayWindow.currentUser.headerColor : Style.cvBlue
    }
    Binding {
        target: Style
        property: "currentUserHeaderTextColor"
        value: trayWindow.currentUser ? trayWindow.currentUser.headerTextColor : Style.cvHeaderTextColor
    }

    onActiveChanged: {
        if (!Systray.useNormalWindow && !active && !userStatusDrawer.opened && !fileDetailsDrawer.opened)
            Systray.hideWindow()
    }
    onClosing: Systray.setIsOpen(false)
    // The status line tells the state of the current account's folders from the first showing on.
    onVisibleChanged: syncStatus.model.load()

    Connections {
        target: UserModel
        function onCurrentUserChanged() {
            trayWindow.accountMenu.close()
            syncStatus.model.load()
        }
    }

    // The settings without the account menu, as in most desktop programs.
    Shortcut {
        sequence: "Ctrl+,"
        onActivated: Systray.openSettings()
    }

    Connections {
        target: Systray
        function onIsOpenChanged() {
            userStatusDrawer.close()
            fileDetailsDrawer.close()
            if (Systray.isOpen) {
                accountMenu.close()
                trayWindowHeader.appsMenu.close()
                trayWindowHeader.openLocalFolderButton.closeMenu()
            }
        }
        function onShowFileDetails(accountState, localPath, fileDetailsPage) {
            fileDetailsDrawer.openFileDetails(accountState, localPath, fileDetailsPage)
        }
    }

    header: TrayWindowHeader {
        id: trayWindowHeader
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
            accentColor: Style.accentColor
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
            activeFocusOnTab: true
            onOpenFile: function(filePath) { Qt.openUrlExternally(filePath) }
            onActivityItemClicked: function(index) { activityModel.slotTriggerDefaultAction(index) }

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

        property int userIndex: 0

        width: trayWindow.width
        height: trayWindow.height - Style.trayDrawerMargin
        edge: Qt.BottomEdge
        modal: true
        padding: 0

        background: Rectangle {
            color: Style.colorWithoutTransparency(palette.base)
            border.width: Style.trayWindowBorderWidth
            border.color: palette.dark
        }

        Loader {
            id: userStatusContents
            anchors.fill: parent
            active: userStatusDrawer.visible
            sourceComponent: UserStatusSelectorPage {
                objectName: "userStatusSelector"
                userIndex: userStatusDrawer.userIndex
                onFinished: userStatusDrawer.close()
            }
        }
    }

    // The details of one synced file (its activity and its shares) over the window, when the
    // file manager asks to share a file here rather than in a window of its own.
    Drawer {
        id: fileDetailsDrawer
        objectName: "fileDetailsDrawer"
        width: trayWindow.width - Style.trayDrawerMargin
        height: trayWindow.height
        edge: Qt.RightEdge
        modal: true
        padding: 0
        clip: true

        property var folderAccountState: ({})
        property string fileLocalPath: ""
        property var pageToShow: Systray.FileDetailsPage.Activity

        function openFileDetails(accountState, localPath, fileDetailsPage) {
            console.log("About to show file details view in tray for " + localPath)
            folderAccountState = accountState
            fileLocalPath = localPath
            pageToShow = fileDetailsPage
            if (!opened)
                open()
        }

        background: Rectangle {
            color: Style.colorWithoutTransparency(palette.base)
            border.width: Style.trayWindowBorderWidth
            border.color: palette.dark
        }

        Loader {
            id: fileDetailsContents
            objectName: "fileDetailsContents"
            anchors.fill: parent
            active: fileDetailsDrawer.visible
            // The view opens on its first page: tell it the page asked for once it exists.
            onLoaded: Systray.showFileDetailsPage(fileDetailsDrawer.fileLocalPath, fileDetailsDrawer.pageToShow)
            sourceComponent: FileDetailsView {
                accountState: fileDetailsDrawer.folderAccountState
                localPath: fileDetailsDrawer.fileLocalPath
                showCloseButton: true
                backgroundsVisible: false
                accentColor: Style.accentColor
                onCloseButtonClicked: fileDetailsDrawer.close()
            }
        }
    }
}
