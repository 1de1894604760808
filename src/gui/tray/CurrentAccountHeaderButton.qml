import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The header's account button: avatar with status, name and status message. A click opens the
// account menu, which the window owns.
ToolButton {
    id: currentAccountButton
    objectName: "currentAccountButton"

    // The account the header shows (none before the first one is set up) and the header's colours,
    // which the avatar's status ring and the labels take.
    property var currentUser: null
    property color headerColor: Style.cvBlue
    property color textColor: "white"
    property color parentBackgroundColor: "transparent"

    readonly property alias accountMenu: accountMenu
    readonly property alias userLineInstantiator: accountMenu.userLineInstantiator

    onClicked: {
        if (accountMenu.visible)
            accountMenu.close()
        else
            accountMenu.popup(currentAccountButton, 2, Style.trayWindowHeaderHeight + 2)
    }

    AccountMenu {
        id: accountMenu
        // The status page lies in the tray window's drawer.
        onSetStatusRequested: function(id) { trayWindow.openUserStatusDrawer(id) }
    }

    Accessible.role: Accessible.ButtonMenu
    Accessible.name: qsTr("Current account")
    Accessible.onPressAction: currentAccountButton.clicked()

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
                Accessible.role: Accessible.Graphic
                Accessible.name: qsTr("Current account avatar")
            }
            Rectangle {
                objectName: "currentAccountStatusIndicatorBackground"
                // An invisible or offline user shows no dot: the header tells nobody else's view.
                visible: currentUser && currentUser.serverHasUserStatus && currentUser.isConnected
                         && currentUser.status !== UserStatus.Invisible && currentUser.status !== UserStatus.Offline
                width: 16
                height: 16
                radius: 8
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                color: currentAccountButton.headerColor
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
                color: currentAccountButton.textColor
                font.bold: true
                font.pixelSize: Style.topLinePixelSize
            }
            EnforcedPlainTextLabel {
                objectName: "currentAccountServer"
                Layout.fillWidth: true
                // The server tells accounts apart only once there are two of them.
                visible: currentUser !== null && UserModel.numUsers() > 1
                text: currentUser ? currentUser.server : ""
                color: currentAccountButton.textColor
            }
            EnforcedPlainTextLabel {
                objectName: "currentAccountStatus"
                Layout.fillWidth: true
                visible: currentUser && currentUser.serverHasUserStatus
                         && (currentUser.statusEmoji !== "" || currentUser.statusMessage !== "")
                text: currentUser ? (currentUser.statusEmoji + " " + currentUser.statusMessage).trim() : ""
                color: currentAccountButton.textColor
                font.pixelSize: Style.subLinePixelSize
            }
        }

        Image {
            objectName: "currentAccountCaret"
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            Layout.leftMargin: Style.accountDropDownCaretMargin
            Layout.preferredWidth: Style.accountDropDownCaretSize
            Layout.preferredHeight: Style.accountDropDownCaretSize
            source: "image://svgimage-custom-color/caret-down.svg/" + currentAccountButton.textColor
            sourceSize.width: Style.accountDropDownCaretSize
            sourceSize.height: Style.accountDropDownCaretSize
            Accessible.role: Accessible.PopupMenu
            Accessible.name: qsTr("Account switcher and settings menu")
        }
    }
}
