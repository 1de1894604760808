import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The header's folders button: the account's local folder, or, when the account has group
// folders, a menu with the local folder first and each group folder after it.
HeaderButton {
    id: root
    objectName: "openLocalFolderButton"

    signal folderEntryTriggered(string fullFolderPath, bool isGroupFolder)

    required property var currentUser
    readonly property bool userHasGroupFolders: currentUser !== null && currentUser.groupFolders.length > 0
    property color parentBackgroundColor: "transparent"

    property bool isMenuVisible: false

    readonly property string toolTipText: userHasGroupFolders ? qsTr("Open local or group folders")
                                                              : qsTr("Open local folder")

    function openMenu() {
        if (foldersMenuLoader.item)
            foldersMenuLoader.item.open()
    }
    function closeMenu() {
        if (foldersMenuLoader.item)
            foldersMenuLoader.item.close()
    }
    function toggleMenuOpen() {
        if (isMenuVisible)
            closeMenu()
        else
            openMenu()
    }

    visible: currentUser !== null && currentUser.hasLocalFolder
    display: AbstractButton.IconOnly
    flat: true

    palette {
        text: Style.currentUserHeaderTextColor
        windowText: Style.currentUserHeaderTextColor
        buttonText: Style.currentUserHeaderTextColor
        button: Style.adjustedCurrentUserHeaderColor
    }

    Accessible.role: userHasGroupFolders ? Accessible.ButtonMenu : Accessible.Button
    Accessible.name: toolTipText
    Accessible.onPressAction: root.clicked()

    CVToolTip {
        visible: root.hovered && !root.isMenuVisible
        text: root.toolTipText
    }

    contentItem: Item {
        implicitWidth: folderIconRow.implicitWidth
        implicitHeight: folderIconRow.implicitHeight

        Row {
            id: folderIconRow
            anchors.centerIn: parent
            spacing: 0

            Image {
                id: folderIcon
                objectName: "foldersButtonIcon"
                anchors.verticalCenter: parent.verticalCenter
                source: "image://svgimage-custom-color/folder.svg/" + palette.windowText
                sourceSize.width: root.width * Style.trayFoldersMenuButtonMainIconSizeFraction
                sourceSize.height: root.width * Style.trayFoldersMenuButtonMainIconSizeFraction
                fillMode: Image.PreserveAspectFit
                cache: true

                Rectangle {
                    objectName: "foldersButtonStateIndicatorBackground"
                    width: Style.folderStateIndicatorSize + Style.trayFolderStatusIndicatorSizeOffset
                    height: width
                    radius: width * Style.trayFolderStatusIndicatorRadiusFactor
                    anchors.centerIn: folderStateIndicator
                    color: root.parentBackgroundColor
                    z: 1
                }

                Image {
                    id: folderStateIndicator
                    objectName: "foldersButtonStateIndicator"
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: Style.trayFoldersMenuButtonStateIndicatorBottomOffset
                    z: 2
                    source: root.currentUser !== null && root.currentUser.isConnected ? Style.stateOnlineImageSource
                                                                                      : Style.stateOfflineImageSource
                    sourceSize.width: Style.folderStateIndicatorSize
                    sourceSize.height: Style.folderStateIndicatorSize
                    cache: false
                    Accessible.role: Accessible.Indicator
                    Accessible.name: root.currentUser !== null && root.currentUser.isConnected ? qsTr("Connected")
                                                                                               : qsTr("Disconnected")
                }
            }

            Image {
                objectName: "foldersMenuCaret"
                anchors.verticalCenter: parent.verticalCenter
                visible: root.userHasGroupFolders
                source: "image://svgimage-custom-color/caret-down.svg/" + palette.windowText
                sourceSize.width: root.width * Style.trayFoldersMenuButtonDropDownCaretIconSizeFraction
                sourceSize.height: root.width * Style.trayFoldersMenuButtonDropDownCaretIconSizeFraction
                fillMode: Image.PreserveAspectFit
            }
        }
    }

    // The menu exists only while there are group folders to choose from.
    Loader {
        id: foldersMenuLoader
        active: root.userHasGroupFolders
        onActiveChanged: {
            if (!active)
                root.isMenuVisible = false
        }

        sourceComponent: AutoSizingMenu {
            id: foldersMenu
            objectName: "foldersMenu"

            parent: root
            x: Style.trayWindowMenuOffsetX
            y: root.y + root.height + Style.trayWindowMenuOffsetY
            width: Style.trayWindowWidth * Style.trayWindowMenuWidthFactor
            height: implicitHeight + y > Style.trayWindowHeight ? Style.trayWindowHeight - y : implicitHeight
            closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape

            onVisibleChanged: root.isMenuVisible = visible

            contentItem: ScrollView {
                id: foldersMenuScrollView
                implicitWidth: foldersMenu.width
                implicitHeight: foldersList.contentHeight
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                ListView {
                    id: foldersList
                    objectName: "foldersMenuList"
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: root.currentUser !== null ? root.currentUser.groupFolders : []
                    Accessible.role: Accessible.PopupMenu
                    Accessible.name: qsTr("User group and local folders menu")

                    delegate: TrayFolderListItem {
                        id: folderEntry
                        objectName: modelData.isGroupFolder ? "groupFolderMenuItem" : "localFolderMenuItem"
                        width: foldersList.width
                        height: Style.standardPrimaryButtonHeight
                        text: modelData.name
                        subline: modelData.parentPath
                        toolTipText: modelData.isGroupFolder ? qsTr("Open group folder \"%1\"").arg(modelData.fullPath)
                                                             : qsTr("Open local folder \"%1\"").arg(modelData.fullPath)
                        backgroundIconSource: "image://svgimage-custom-color/folder.svg/" + palette.windowText
                        iconSource: modelData.isGroupFolder
                                    ? "image://svgimage-custom-color/account-group.svg/" + palette.windowText : ""
                        Accessible.role: Accessible.MenuItem
                        Accessible.name: qsTr("Open %1 in file explorer").arg(modelData.name)
                        Accessible.onPressAction: folderEntry.triggered()
                        onTriggered: {
                            const fullPath = modelData.fullPath
                            const isGroupFolder = modelData.isGroupFolder
                            foldersMenu.close()
                            root.folderEntryTriggered(fullPath, isGroupFolder)
                        }
                    }
                }
            }
        }
    }
}
