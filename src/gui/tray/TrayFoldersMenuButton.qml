import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The header's folders button: opens the account's local folder, or, when the account has group
// folders, a menu with the local folder and each group folder.
HeaderButton {
    id: root
    objectName: "openLocalFolderButton"

    signal folderEntryTriggered(string fullFolderPath, bool isGroupFolder)

    required property var currentUser
    readonly property bool userHasGroupFolders: currentUser ? currentUser.groupFolders.length > 0 : false
    property color parentBackgroundColor: "transparent"
    readonly property alias menu: foldersMenu

    function openMenu() {
        foldersMenu.popup(root, Style.trayWindowMenuOffsetX, root.height + Style.trayWindowMenuOffsetY)
    }
    function closeMenu() {
        foldersMenu.close()
    }
    function toggleMenuOpen() {
        if (foldersMenu.visible)
            closeMenu()
        else
            openMenu()
    }

    function openFolders() {
        if (userHasGroupFolders)
            toggleMenuOpen()
        else
            UserModel.openCurrentAccountLocalFolder()
    }

    readonly property string toolTipText: userHasGroupFolders ? qsTr("Open local or group folders")
                                                              : qsTr("Open local folder")

    visible: currentUser ? currentUser.hasLocalFolder : false
    icon.source: "image://svgimage-custom-color/folder.svg/" + textColor
    onClicked: openFolders()

    Accessible.role: userHasGroupFolders ? Accessible.ButtonMenu : Accessible.Button
    Accessible.name: toolTipText
    Accessible.onPressAction: openFolders()

    CVToolTip {
        visible: root.hovered && !foldersMenu.visible
        text: root.toolTipText
    }

    // With group folders the button opens a menu: a small caret says so.
    Image {
        objectName: "foldersMenuCaret"
        visible: root.userHasGroupFolders
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: root.width * Style.trayFoldersMenuButtonDropDownCaretIconSizeFraction / 2
        height: width
        source: "image://svgimage-custom-color/caret-down.svg/" + root.textColor
        sourceSize.width: width
        sourceSize.height: height
        fillMode: Image.PreserveAspectFit
    }

    AutoSizingMenu {
        id: foldersMenu
        objectName: "foldersMenu"

        width: Style.trayWindowWidth * Style.trayWindowMenuWidthFactor
        height: Math.min(implicitHeight, Style.trayWindowHeight - (root.y + root.height + Style.trayWindowMenuOffsetY))
        closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape

        Instantiator {
            model: root.currentUser ? root.currentUser.groupFolders : []
            delegate: TrayFolderListItem {
                objectName: modelData.isGroupFolder ? "groupFolderMenuItem" : "localFolderMenuItem"
                width: foldersMenu.width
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
                Accessible.onPressAction: triggered()
                onTriggered: {
                    foldersMenu.close()
                    root.folderEntryTriggered(modelData.fullPath, modelData.isGroupFolder)
                }
            }
            onObjectAdded: function(index, object) { foldersMenu.insertItem(index, object) }
            onObjectRemoved: function(index, object) { foldersMenu.removeItem(object) }
        }
    }
}
