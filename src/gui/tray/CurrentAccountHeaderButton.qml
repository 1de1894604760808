import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The header's account button: avatar with status, name, server and status message. A click
// opens the account menu: a row per account, then adding an account, pausing, settings and
// quitting. The rows are rebuilt each time the menu closes, so they follow accounts added or
// removed meanwhile.
Button {
    id: root
    objectName: "currentAccountButton"

    readonly property alias userLineInstantiator: userLineInstantiator
    readonly property alias accountMenu: accountMenu
    property color parentBackgroundColor: "transparent"

    display: AbstractButton.IconOnly
    flat: true

    palette {
        text: Style.currentUserHeaderTextColor
        windowText: Style.currentUserHeaderTextColor
        buttonText: Style.currentUserHeaderTextColor
        button: Style.adjustedCurrentUserHeaderColor
    }

    Accessible.role: Accessible.ButtonMenu
    Accessible.name: qsTr("Current account")
    Accessible.onPressAction: root.clicked()

    onClicked: {
        syncPauseButton.text = Systray.syncIsPaused ? qsTr("Resume sync for all") : qsTr("Pause sync for all")
        if (accountMenu.visible)
            accountMenu.close()
        else
            accountMenu.open()
    }

    Menu {
        id: accountMenu
        objectName: "accountMenu"

        // Below the button, not where the mouse is.
        x: root.x + 2
        y: root.y + Style.trayWindowHeaderHeight + 2
        // No taller than the tray window below its header.
        height: Math.min(implicitHeight, Style.trayWindowHeight - Style.trayWindowHeaderHeight - 2 * Style.trayWindowBorderWidth)
        closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape

        onClosed: {
            userLineInstantiator.active = false
            userLineInstantiator.active = true
        }

        Instantiator {
            id: userLineInstantiator
            model: UserModel
            delegate: MenuItem {
                implicitHeight: instantiatedUserLine.height
                UserLine {
                    id: instantiatedUserLine
                    width: parent.width
                    onShowUserStatusSelector: function(id) {
                        // The status page lies in the tray window's drawer.
                        trayWindow.openUserStatusDrawer(id)
                        accountMenu.close()
                    }
                    // The window closes the menu when the current account changes.
                    onClicked: UserModel.currentUserId = index
                }
            }
            onObjectAdded: function(index, object) { accountMenu.insertItem(index, object) }
            onObjectRemoved: function(index, object) { accountMenu.removeItem(object) }
        }

        MenuItem {
            id: addAccountButton
            objectName: "addAccountMenuItem"
            visible: Systray.enableAddAccount
            height: visible ? implicitHeight : 0
            icon.source: "image://svgimage-custom-color/add.svg/" + palette.windowText
            icon.width: Style.accountAvatarSize
            // Square: the icon keeps its shape.
            icon.height: Style.accountAvatarSize
            icon.color: "transparent"
            text: qsTr("Add account")
            onClicked: UserModel.addAccount()
            Accessible.role: Accessible.MenuItem
            Accessible.name: qsTr("Add new account")
            Accessible.onPressAction: addAccountButton.clicked()
        }

        MenuSeparator {}

        MenuItem {
            id: syncPauseButton
            objectName: "pauseSyncMenuItem"
            visible: Systray.anySyncFolders
            enabled: visible
            height: visible ? implicitHeight : 0
            font.pixelSize: Style.topLinePixelSize
            hoverEnabled: true
            onClicked: Systray.syncIsPaused = !Systray.syncIsPaused
            Accessible.role: Accessible.MenuItem
            Accessible.name: Systray.syncIsPaused ? qsTr("Resume sync for all") : qsTr("Pause sync for all")
            Accessible.onPressAction: syncPauseButton.clicked()
        }

        MenuItem {
            id: settingsButton
            objectName: "settingsMenuItem"
            text: qsTr("Settings")
            font.pixelSize: Style.topLinePixelSize
            hoverEnabled: true
            onClicked: Systray.openSettings()
            Accessible.role: Accessible.MenuItem
            Accessible.name: text
            Accessible.onPressAction: settingsButton.clicked()
        }

        MenuItem {
            id: exitButton
            objectName: "exitMenuItem"
            text: qsTr("Exit")
            font.pixelSize: Style.topLinePixelSize
            hoverEnabled: true
            onClicked: Systray.shutdown()
            Accessible.role: Accessible.MenuItem
            Accessible.name: text
            Accessible.onPressAction: exitButton.clicked()
        }
    }

    contentItem: Item {
        RowLayout {
            id: accountControlRowLayout

            height: Style.trayWindowHeaderHeight
            width: parent.width
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0

            Image {
                id: currentAccountAvatar
                objectName: "currentAccountAvatar"
                Layout.leftMargin: Style.trayHorizontalMargin
                Layout.alignment: Qt.AlignVCenter
                Layout.preferredWidth: Style.accountAvatarSize
                Layout.preferredHeight: Style.accountAvatarSize
                source: UserModel.currentUser && UserModel.currentUser.avatar !== "" ? UserModel.currentUser.avatar
                                                                           : "image://avatars/fallbackWhite"
                sourceSize.width: Style.accountAvatarSize
                sourceSize.height: Style.accountAvatarSize
                cache: false
                Accessible.role: Accessible.Graphic
                Accessible.name: qsTr("Current account avatar")

                Rectangle {
                    id: currentAccountStatusIndicatorBackground
                    objectName: "currentAccountStatusIndicatorBackground"
                    // An invisible or offline user shows no dot: the header tells what others see.
                    visible: UserModel.currentUser !== null && UserModel.currentUser.isConnected
                             && UserModel.currentUser.serverHasUserStatus
                             && UserModel.currentUser.status !== UserStatus.Invisible
                             && UserModel.currentUser.status !== UserStatus.Offline
                    width: Style.accountAvatarStateIndicatorSize + Style.trayFolderStatusIndicatorSizeOffset
                    height: width
                    radius: width * Style.trayFolderStatusIndicatorRadiusFactor
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    color: root.parentBackgroundColor

                    Image {
                        objectName: "currentAccountStatusIndicator"
                        x: 1
                        y: 1
                        source: UserModel.currentUser ? UserModel.currentUser.statusIcon : ""
                        sourceSize.width: Style.accountAvatarStateIndicatorSize
                        sourceSize.height: Style.accountAvatarStateIndicatorSize
                        cache: false
                        Accessible.role: Accessible.Indicator
                        Accessible.name: UserModel.currentUser && UserModel.currentUser.desktopNotificationsAllowed
                                         ? qsTr("Current account status is online")
                                         : qsTr("Current account status is do not disturb")
                    }
                }
            }

            Column {
                id: accountLabels
                Layout.leftMargin: Style.userStatusSpacing
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter

                EnforcedPlainTextLabel {
                    id: currentAccountUser
                    objectName: "currentAccountName"
                    width: Style.currentAccountLabelWidth
                    text: UserModel.currentUser ? UserModel.currentUser.name : ""
                    elide: Text.ElideRight
                    color: Style.currentUserHeaderTextColor
                    font.pixelSize: Style.topLinePixelSize
                    font.bold: true
                }

                EnforcedPlainTextLabel {
                    id: currentAccountServer
                    objectName: "currentAccountServer"
                    width: Style.currentAccountLabelWidth
                    // The server tells accounts apart only once there are two of them. The menu's
                    // rows count the accounts as they come and go; a bare call would be read once.
                    visible: root.userLineInstantiator.count > 1 && UserModel.numUsers() > 1
                    text: UserModel.currentUser ? UserModel.currentUser.server : ""
                    elide: Text.ElideRight
                    color: Style.currentUserHeaderTextColor
                }

                Row {
                    id: currentUserStatus
                    objectName: "currentAccountStatus"
                    width: Style.currentAccountLabelWidth
                    visible: UserModel.currentUser !== null && UserModel.currentUser.isConnected
                             && UserModel.currentUser.serverHasUserStatus

                    EnforcedPlainTextLabel {
                        id: emoji
                        visible: UserModel.currentUser !== null && UserModel.currentUser.statusEmoji !== ""
                        width: Style.userStatusEmojiSize
                        text: UserModel.currentUser ? UserModel.currentUser.statusEmoji : ""
                        color: Style.currentUserHeaderTextColor
                    }
                    EnforcedPlainTextLabel {
                        id: message
                        objectName: "currentAccountStatusMessage"
                        width: parent.width - (emoji.visible ? emoji.width : 0)
                        visible: UserModel.currentUser !== null && UserModel.currentUser.statusMessage !== ""
                        text: UserModel.currentUser ? UserModel.currentUser.statusMessage : ""
                        elide: Text.ElideRight
                        color: Style.currentUserHeaderTextColor
                        font.pixelSize: Style.subLinePixelSize
                    }
                }
            }

            Image {
                objectName: "currentAccountCaret"
                // Styles that draw their own drop-down arrow need no second one.
                visible: !root.indicator
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                Layout.leftMargin: Style.accountDropDownCaretMargin
                Layout.preferredWidth: Style.accountDropDownCaretSize
                Layout.preferredHeight: Style.accountDropDownCaretSize
                source: "image://svgimage-custom-color/caret-down.svg/" + palette.windowText
                sourceSize.width: Style.accountDropDownCaretSize
                sourceSize.height: Style.accountDropDownCaretSize
                Accessible.role: Accessible.PopupMenu
                Accessible.name: qsTr("Account switcher and settings menu")
            }
        }
    }
}
