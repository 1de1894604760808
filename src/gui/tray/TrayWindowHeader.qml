import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The tray window's header in the account's colours: the account button, then the folders, the
// featured app and the server's apps.
Rectangle {
    id: root
    objectName: "trayWindowHeader"

    readonly property var currentUser: UserModel.currentUser
    readonly property color textColor: Style.currentUserHeaderTextColor
    readonly property alias currentAccountHeaderButton: currentAccountHeaderButton
    readonly property alias openLocalFolderButton: openLocalFolderButton
    readonly property alias appsMenu: appsMenu

    implicitHeight: Style.trayWindowHeaderHeight
    color: Style.currentUserHeaderColor
    palette.text: Style.currentUserHeaderTextColor
    palette.windowText: Style.currentUserHeaderTextColor
    palette.buttonText: Style.currentUserHeaderTextColor
    palette.button: Style.adjustedCurrentUserHeaderColor

    RowLayout {
        anchors.fill: parent
        spacing: 0

        CurrentAccountHeaderButton {
            id: currentAccountHeaderButton
            Layout.fillHeight: true
            Layout.preferredWidth: Style.currentAccountButtonWidth
            parentBackgroundColor: root.color
        }

        Item {
            Layout.fillWidth: true
        }

        TrayFoldersMenuButton {
            id: openLocalFolderButton
            currentUser: root.currentUser
            textColor: root.textColor
            parentBackgroundColor: root.color
            onClicked: {
                if (userHasGroupFolders)
                    toggleMenuOpen()
                else
                    UserModel.openCurrentAccountLocalFolder()
            }
            onFolderEntryTriggered: function(fullFolderPath, isGroupFolder) {
                if (isGroupFolder)
                    UserModel.openCurrentAccountFolderFromTrayInfo(fullFolderPath)
                else
                    UserModel.openCurrentAccountLocalFolder()
            }
        }

        HeaderButton {
            id: featuredAppButton
            objectName: "featuredAppButton"
            visible: root.currentUser ? root.currentUser.isFeaturedAppEnabled : false
            textColor: root.textColor
            icon.source: root.currentUser ? root.currentUser.featuredAppIcon + "/" + root.textColor : ""
            onClicked: UserModel.openCurrentAccountFeaturedApp()
            Accessible.name: root.currentUser ? root.currentUser.featuredAppAccessibleName : ""
        }

        HeaderButton {
            id: appsButton
            objectName: "trayWindowAppsButton"
            textColor: root.textColor
            icon.source: "image://svgimage-custom-color/more-apps.svg/" + root.textColor
            Accessible.role: Accessible.ButtonMenu
            Accessible.name: qsTr("More apps")
            onClicked: {
                if (appsMenuRepeater.count === 0)
                    UserModel.openCurrentAccountServer()
                else if (appsMenu.visible)
                    appsMenu.close()
                else
                    appsMenu.open()
            }

            Menu {
                id: appsMenu
                objectName: "appsMenu"
                x: Style.trayWindowMenuOffsetX
                y: appsButton.height + Style.trayWindowMenuOffsetY
                width: Style.trayWindowWidth * Style.trayWindowMenuWidthFactor
                // Within the window: a long list scrolls rather than reaching past its bottom.
                height: Math.min(implicitHeight, Style.trayWindowHeight - y)
                closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent

                Instantiator {
                    id: appsMenuRepeater
                    model: UserAppsModel
                    delegate: MenuItem {
                        objectName: "appsMenuItem_" + index
                        text: "  " + model.appName
                        font.pixelSize: Style.topLinePixelSize
                        icon.source: model.appIconUrl
                        icon.color: palette.windowText
                        Accessible.role: Accessible.MenuItem
                        Accessible.name: qsTr("Open %1 in browser").arg(model.appName)
                        onTriggered: UserAppsModel.openAppUrl(model.appUrl)
                    }
                    onObjectAdded: function(index, object) { appsMenu.insertItem(index, object) }
                    onObjectRemoved: function(index, object) { appsMenu.removeItem(object) }
                }
            }
        }
    }
}
