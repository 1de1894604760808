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

    property var currentUser: null
    readonly property bool userHasGroupFolders: currentUser ? currentUser.groupFolders.length > 0 : false
    readonly property alias menu: foldersMenu

    function toggleMenuOpen() {
        if (foldersMenu.visible)
            foldersMenu.close()
        else
            foldersMenu.popup(root, 0, root.height)
    }

    function openFolders() {
        if (userHasGroupFolders)
            toggleMenuOpen()
        else
            UserModel.openCurrentAccountLocalFolder()
    }

    visible: currentUser ? (currentUser.hasLocalFolder || userHasGroupFolders) : false
    icon.source: "image://svgimage-custom-color/folder.svg/" + textColor
    onClicked: openFolders()

    Accessible.role: Accessible.Graphic
    Accessible.name: qsTr("Open local or group folders")
    Accessible.onPressAction: openFolders()

    // With group folders the button opens a menu: a small caret says so.
    EnforcedPlainTextLabel {
        objectName: "foldersMenuCaret"
        visible: root.userHasGroupFolders
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: Style.extraSmallSpacing
        anchors.bottomMargin: Style.extraSmallSpacing
        text: "▾"
        font.pixelSize: Style.accountDropDownCaretSize + 4
        color: root.textColor
    }

    Menu {
        id: foldersMenu
        objectName: "foldersMenu"
        MenuItem {
            objectName: "localFolderMenuItem"
            visible: root.currentUser ? root.currentUser.hasLocalFolder : false
            height: visible ? implicitHeight : 0
            text: qsTr("Local folder")
            onTriggered: UserModel.openCurrentAccountLocalFolder()
        }
        Instantiator {
            model: root.currentUser ? root.currentUser.groupFolders : []
            delegate: MenuItem {
                id: groupFolderItem
                objectName: "groupFolderMenuItem"
                text: modelData.name
                contentItem: EnforcedPlainTextLabel {
                    leftPadding: groupFolderItem.leftPadding
                    text: groupFolderItem.text
                    verticalAlignment: Text.AlignVCenter
                }
                onTriggered: UserModel.openCurrentAccountFolderFromTrayInfo(modelData.fullPath)
            }
            onObjectAdded: function(index, object) { foldersMenu.insertItem(index + 1, object) }
            onObjectRemoved: function(index, object) { foldersMenu.removeItem(object) }
        }
    }
}
