import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The accounts menu of the header: a row per account (the current one marked) with its status
// and actions, then adding an account, settings and quitting. Its rows are rebuilt each time it
// closes, so they follow accounts added or removed meanwhile.
Menu {
    id: accountMenu
    objectName: "accountMenu"

    signal setStatusRequested(int id)

    readonly property alias userLineInstantiator: userRows

    width: 320
    // No taller than the tray window below its header.
    height: Math.min(implicitHeight, Style.trayWindowHeight - Style.trayWindowHeaderHeight - 2 * Style.trayWindowBorderWidth)
    closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape

    onClosed: userRows.model = null
    onAboutToShow: {
        userRows.model = null
        userRows.model = UserModel
    }

    Instantiator {
        id: userRows
        model: UserModel
        delegate: MenuItem {
            id: userRow
            objectName: "accountRow_" + model.id
            height: implicitHeight
            onTriggered: UserModel.currentUserId = model.id
            Accessible.role: Accessible.MenuItem
            Accessible.name: qsTr("Switch to account") + " " + model.name

            contentItem: RowLayout {
                spacing: Style.smallSpacing
                Image {
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                    source: model.avatar !== "" ? model.avatar : "image://avatars/fallbackBlack"
                    sourceSize.width: 32
                    sourceSize.height: 32
                    cache: false
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    EnforcedPlainTextLabel {
                        objectName: "accountRowName"
                        Layout.fillWidth: true
                        text: model.name
                        font.bold: model.isCurrentUser
                    }
                    EnforcedPlainTextLabel {
                        objectName: "accountRowServer"
                        Layout.fillWidth: true
                        // The server tells accounts apart only once there are two of them.
                        visible: UserModel.numUsers() > 1
                        text: model.server
                        opacity: 0.7
                    }
                    EnforcedPlainTextLabel {
                        objectName: "accountRowStatus"
                        Layout.fillWidth: true
                        visible: model.serverHasUserStatus && text !== ""
                        text: (model.statusEmoji + " " + model.statusMessage).trim()
                        opacity: 0.7
                    }
                }
                ToolButton {
                    objectName: "accountRowMoreButton"
                    text: "⋯"
                    Accessible.name: qsTr("Account actions")
                    onClicked: userActions.popup()

                    Menu {
                        id: userActions
                        objectName: "accountActionsMenu"
                        MenuItem {
                            objectName: "setStatusMenuItem"
                            visible: model.serverHasUserStatus && model.isConnected
                            height: visible ? implicitHeight : 0
                            text: qsTr("Set status")
                            // Closing the menu drops its rows, and this row's names with them.
                            onTriggered: {
                                const id = model.id
                                const menu = accountMenu
                                menu.close()
                                menu.setStatusRequested(id)
                            }
                        }
                        MenuItem {
                            objectName: "logInOutMenuItem"
                            text: model.isConnected ? qsTr("Log out") : qsTr("Log in")
                            onTriggered: {
                                const id = model.id
                                const connected = model.isConnected
                                accountMenu.close()
                                if (connected)
                                    UserModel.logout(id)
                                else
                                    UserModel.login(id)
                            }
                        }
                        MenuItem {
                            objectName: "removeAccountMenuItem"
                            text: qsTr("Remove account")
                            onTriggered: {
                                const id = model.id
                                accountMenu.close()
                                UserModel.removeAccount(id)
                            }
                        }
                    }
                }
            }
        }
        onObjectAdded: function(index, object) { accountMenu.insertItem(index, object) }
        onObjectRemoved: function(index, object) { accountMenu.removeItem(object) }
    }

    MenuItem {
        objectName: "addAccountMenuItem"
        visible: Systray.enableAddAccount
        height: visible ? implicitHeight : 0
        icon.source: "image://svgimage-custom-color/add.svg/" + palette.windowText
        icon.width: Style.accountAvatarSize
        // Square: the icon keeps its shape.
        icon.height: Style.accountAvatarSize
        icon.color: "transparent"
        text: qsTr("Add account")
        onTriggered: UserModel.addAccount()
        Accessible.role: Accessible.MenuItem
        Accessible.name: qsTr("Add new account")
    }

    MenuSeparator {}

    MenuItem {
        objectName: "pauseSyncMenuItem"
        visible: Systray.anySyncFolders
        enabled: visible
        height: visible ? implicitHeight : 0
        font.pixelSize: Style.topLinePixelSize
        hoverEnabled: true
        text: Systray.syncIsPaused ? qsTr("Resume sync for all") : qsTr("Pause sync for all")
        onTriggered: Systray.syncIsPaused = !Systray.syncIsPaused
        Accessible.role: Accessible.MenuItem
        Accessible.name: Systray.syncIsPaused ? qsTr("Resume sync for all") : qsTr("Pause sync for all")
        Accessible.onPressAction: triggered()
    }
    MenuItem {
        objectName: "settingsMenuItem"
        text: qsTr("Settings")
        onTriggered: Systray.openSettings()
    }
    MenuItem {
        objectName: "exitMenuItem"
        text: qsTr("Exit")
        onTriggered: Systray.shutdown()
    }
}
