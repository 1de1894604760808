import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Qt.labs.platform as NativeDialogs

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
    color: "transparent"

    LayoutMirroring.enabled: Application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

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
    Binding { target: Style; property: "darkMode"; value: Theme.darkMode }
    Binding { target: Style; property: "cvBlue"; value: Theme.wizardHeaderBackgroundColor }
    Binding { target: Style; property: "cvHeaderTextColor"; value: Theme.wizardHeaderTitleColor }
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
        if (!Systray.useNormalWindow && !active)
            Systray.hideWindow()
    }
    onClosing: Systray.setIsOpen(false)
    // The account rows are built anew for each showing, so that they follow accounts added or
    // removed meanwhile; the status line tells the state of the current account's folders.
    onVisibleChanged: {
        trayWindowHeader.currentAccountHeaderButton.userLineInstantiator.active = false
        trayWindowHeader.currentAccountHeaderButton.userLineInstantiator.active = true
        syncStatus.model.load()
    }

    Component.onCompleted: Systray.forceWindowInit(trayWindow)

    Connections {
        target: UserModel
        function onCurrentUserChanged() {
            trayWindow.accountMenu.close()
            syncStatus.model.load()
        }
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
        function onShowErrorMessageDialog(error) {
            const dialog = errorMessageDialog.createObject(trayWindow, { text: error })
            dialog.open()
        }
    }

    Component {
        id: errorMessageDialog
        NativeDialogs.MessageDialog {
            title: Systray.windowTitle
            onAccepted: destroy()
            onRejected: destroy()
        }
    }

    background: Rectangle {
        radius: Systray.useNormalWindow ? 0.0 : Style.trayWindowRadius
        border.width: Style.trayWindowBorderWidth
        border.color: palette.dark
        color: palette.window
    }

    // Everything inside the border, cut to the window's rounded shape.
    Rectangle {
        id: trayWindowMainItem
        objectName: "trayWindowMainItem"

        readonly property var searchModel: trayWindow.currentUser ? trayWindow.currentUser.unifiedSearchResultsListModel
                                                                  : null
        readonly property string searchTerm: searchModel ? searchModel.searchTerm : ""
        readonly property bool isSearchInProgress: searchModel ? searchModel.isSearchInProgress : false
        readonly property string currentFetchMoreInProgressProviderId:
            searchModel ? searchModel.currentFetchMoreInProgressProviderId : ""
        readonly property string searchErrorString: searchModel ? searchModel.errorString : ""
        readonly property bool waitingForSearchTermEditEnd: searchModel ? searchModel.waitingForSearchTermEditEnd : false

        property bool isUnifiedSearchActive: unifiedSearchResultsListViewSkeletonLoader.active
                                             || unifiedSearchResultNothingFound.visible
                                             || unifiedSearchResultsErrorLabel.visible
                                             || unifiedSearchResultsListViewScrollView.visible
                                             || trayWindowUnifiedSearchInputContainer.activateSearchFocus

        anchors.fill: parent
        anchors.margins: Style.trayWindowBorderWidth
        clip: true
        radius: Systray.useNormalWindow ? 0.0 : Style.trayWindowRadius
        color: Style.colorWithoutTransparency(palette.base)

        Accessible.role: Accessible.Grouping
        Accessible.name: qsTr("Corvath desktop main dialog")

        // The mask needs shaders: the software scene graph (a machine without a graphics device)
        // would draw nothing through it, and shows the content cut to its rectangle instead.
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: OpacityMask {
            maskSource: Rectangle {
                width: trayWindowMainItem.width
                height: trayWindowMainItem.height
                radius: trayWindowMainItem.radius
            }
        }

        // A click on an empty area takes the focus from the search field.
        MouseArea {
            anchors.fill: parent
            onClicked: trayWindowMainItem.forceActiveFocus()
        }


        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            TrayWindowHeader {
                id: trayWindowHeader
                Layout.fillWidth: true
                Layout.preferredHeight: Style.trayWindowHeaderHeight
            }

            UnifiedSearchInputContainer {
                id: trayWindowUnifiedSearchInputContainer
                objectName: "unifiedSearchInputField"
                Layout.fillWidth: true
                Layout.preferredHeight: Style.unifiedSearchInputContainerHeight
                Layout.topMargin: Style.trayHorizontalMargin
                Layout.leftMargin: Style.trayHorizontalMargin
                Layout.rightMargin: Style.trayHorizontalMargin

                // Search focus: the field was entered to search, not passed through with Tab.
                property bool activateSearchFocus: false

                text: trayWindowMainItem.searchTerm
                readOnly: !trayWindow.currentUser || !trayWindow.currentUser.isConnected
                          || trayWindowMainItem.currentFetchMoreInProgressProviderId !== ""
                isSearchInProgress: trayWindowMainItem.isSearchInProgress

                onTextEdited: {
                    if (trayWindowMainItem.searchModel)
                        trayWindowMainItem.searchModel.searchTerm = text
                }
                onClearText: {
                    if (trayWindowMainItem.searchModel)
                        trayWindowMainItem.searchModel.searchTerm = ""
                }
                onActiveFocusChanged: activateSearchFocus = activeFocus && focusReason !== Qt.TabFocusReason
                                                            && focusReason !== Qt.BacktabFocusReason
                Keys.onEscapePressed: activateSearchFocus = false
            }

            Rectangle {
                objectName: "unifiedSearchSeparator"
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                Layout.topMargin: Style.trayHorizontalMargin
                color: palette.dark
                visible: trayWindowMainItem.isUnifiedSearchActive
            }

            // The search views, each shown by its own condition; the area takes the room of the sync
            // status and the activities while any of them shows.
            Item {
                id: unifiedSearchArea
                Layout.fillWidth: true
                Layout.fillHeight: trayWindowMainItem.isUnifiedSearchActive
                Layout.preferredHeight: 0
                clip: true

                ErrorBox {
                    id: unifiedSearchResultsErrorLabel
                    objectName: "unifiedSearchErrorBox"
                    anchors.top: parent.top
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.margins: Style.trayHorizontalMargin
                    text: trayWindowMainItem.searchErrorString
                    visible: trayWindowMainItem.searchErrorString !== ""
                             && !unifiedSearchResultsListViewScrollView.visible
                             && !trayWindowMainItem.isSearchInProgress
                             && trayWindowMainItem.currentFetchMoreInProgressProviderId === ""
                }

                UnifiedSearchPlaceholderView {
                    id: unifiedSearchPlaceholderView
                    objectName: "unifiedSearchPlaceholderView"
                    anchors.fill: parent
                    visible: trayWindowUnifiedSearchInputContainer.activateSearchFocus
                             && trayWindowMainItem.searchTerm === ""
                }

                UnifiedSearchResultNothingFound {
                    id: unifiedSearchResultNothingFound
                    objectName: "unifiedSearchResultNothingFound"
                    anchors.top: parent.top
                    anchors.topMargin: Style.trayWindowHeaderHeight
                    anchors.left: parent.left
                    anchors.right: parent.right
                    text: trayWindowMainItem.searchTerm
                    visible: !trayWindowMainItem.isSearchInProgress
                             && !trayWindowMainItem.waitingForSearchTermEditEnd
                             && trayWindowMainItem.searchTerm !== ""
                             && unifiedSearchResultsListView.count === 0
                             && trayWindowMainItem.searchErrorString === ""
                }

                Loader {
                    id: unifiedSearchResultsListViewSkeletonLoader
                    anchors.fill: parent
                    active: !unifiedSearchResultNothingFound.visible
                            && !unifiedSearchResultsListViewScrollView.visible
                            && trayWindowMainItem.searchErrorString === ""
                            && trayWindowMainItem.searchTerm !== ""
                    sourceComponent: UnifiedSearchResultItemSkeletonContainer {
                        objectName: "unifiedSearchSkeleton"
                        anchors.fill: parent
                        spacing: unifiedSearchResultsListView.spacing
                        animationRectangleWidth: trayWindow.width
                    }
                }

                ScrollView {
                    id: unifiedSearchResultsListViewScrollView
                    objectName: "unifiedSearchResultsView"
                    anchors.fill: parent
                    visible: unifiedSearchResultsListView.count > 0
                    contentWidth: availableWidth
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                    WheelHandler {
                        target: unifiedSearchResultsListView
                    }

                    ListView {
                        id: unifiedSearchResultsListView
                        objectName: "unifiedSearchResultsList"
                        anchors.fill: parent
                        spacing: 4
                        clip: true
                        keyNavigationEnabled: true
                        reuseItems: true
                        Accessible.role: Accessible.List
                        Accessible.name: qsTr("Unified search results list")
                        model: trayWindowMainItem.searchModel

                        delegate: UnifiedSearchResultListItem {
                            objectName: isFetchMoreTrigger ? "searchResultFetchMore_" + model.providerId
                                                           : "searchResultItem_" + index
                            width: unifiedSearchResultsListView.width
                            isSearchInProgress: trayWindowMainItem.isSearchInProgress
                            currentFetchMoreInProgressProviderId: trayWindowMainItem.currentFetchMoreInProgressProviderId
                            fetchMoreTriggerClicked: trayWindowMainItem.searchModel.fetchMoreTriggerClicked
                            resultClicked: trayWindowMainItem.searchModel.resultClicked
                            ListView.onPooled: isPooled = true
                            ListView.onReused: isPooled = false
                        }

                        section.property: "providerName"
                        section.criteria: ViewSection.FullString
                        section.delegate: UnifiedSearchResultSectionItem {
                            objectName: "searchResultSection_" + section
                            width: unifiedSearchResultsListView.width
                        }
                    }
                }
            }

            SyncStatus {
                id: syncStatus
                objectName: "syncStatus"
                Layout.fillWidth: true
                accentColor: Style.accentColor
                Layout.bottomMargin: Style.smallSpacing
                visible: !trayWindowMainItem.isUnifiedSearchActive
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: Style.normalBorderWidth
                color: palette.dark
                visible: !trayWindowMainItem.isUnifiedSearchActive
            }

            ActivityList {
                id: activityList
                objectName: "activityListView"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: !trayWindowMainItem.isUnifiedSearchActive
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
                        icon.source: "image://svgimage-custom-color/expand-less-black.svg" + "/" + Style.currentUserHeaderTextColor
                        // A small arrow: one as wide as an activity's label leaves no room for the text.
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
            radius: Systray.useNormalWindow ? 0.0 : Style.trayWindowRadius
            border.width: Style.trayWindowBorderWidth
            border.color: palette.dark
            color: Style.colorWithoutTransparency(palette.base)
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
            radius: Systray.useNormalWindow ? 0.0 : Style.trayWindowRadius
            border.width: Style.trayWindowBorderWidth
            border.color: palette.dark
            color: Style.colorWithoutTransparency(palette.base)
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
