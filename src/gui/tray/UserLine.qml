import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// One account of the account menu: its avatar with the online status, its name and status
// message, and a menu of what can be done with the account. `model` is the account's row.
AbstractButton {
    id: userLine
    objectName: "accountRow_" + model.id

    signal showUserStatusSelector(int id)

    readonly property bool hasUserStatus: model.isConnected && model.serverHasUserStatus

    height: Style.trayWindowHeaderHeight
    hoverEnabled: true

    Accessible.role: Accessible.MenuItem
    Accessible.name: qsTr("Switch to account") + " " + model.name

    contentItem: RowLayout {
        spacing: Style.userLineSpacing

        Image {
            id: accountAvatar
            objectName: "accountRowAvatar"
            Layout.leftMargin: Style.accountIconsMenuMargin
            Layout.preferredWidth: Style.accountAvatarSize
            Layout.preferredHeight: Style.accountAvatarSize
            Layout.alignment: Qt.AlignVCenter
            source: model.avatar !== "" ? model.avatar
                                        : (Style.darkMode ? "image://avatars/fallbackWhite" : "image://avatars/fallbackBlack")
            sourceSize.width: Style.accountAvatarSize
            sourceSize.height: Style.accountAvatarSize
            cache: false

            Rectangle {
                objectName: "accountRowStatusIndicatorBackground"
                visible: userLine.hasUserStatus
                width: accountStatusIndicator.sourceSize.width + 2
                height: width
                radius: width * Style.trayFolderStatusIndicatorRadiusFactor
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                color: "white"

                Image {
                    id: accountStatusIndicator
                    objectName: "accountRowStatusIndicator"
                    x: 1
                    y: 1
                    source: model.statusIcon
                    sourceSize.width: Style.accountAvatarStateIndicatorSize
                    sourceSize.height: Style.accountAvatarStateIndicatorSize
                    cache: false
                    Accessible.role: Accessible.Indicator
                    Accessible.name: model.desktopNotificationsAllowed ? qsTr("Current account status is online")
                                                                       : qsTr("Current account status is do not disturb")
                }
            }
        }

        ColumnLayout {
            Layout.leftMargin: Style.accountLabelsSpacing
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            EnforcedPlainTextLabel {
                objectName: "accountRowName"
                Layout.fillWidth: true
                Layout.fillHeight: true
                verticalAlignment: Text.AlignBottom
                text: model.name
                elide: Text.ElideRight
                font.bold: true
                font.pixelSize: Style.topLinePixelSize
            }

            RowLayout {
                id: accountStatusRow
                objectName: "accountRowStatus"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: userLine.hasUserStatus && (model.statusEmoji !== "" || model.statusMessage !== "")

                EnforcedPlainTextLabel {
                    Layout.alignment: Qt.AlignTop
                    visible: model.statusEmoji !== ""
                    text: model.statusEmoji
                    topPadding: -Style.accountLabelsSpacing
                }
                EnforcedPlainTextLabel {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    visible: model.statusMessage !== ""
                    text: model.statusMessage
                    elide: Text.ElideRight
                    font.pixelSize: Style.subLinePixelSize
                    leftPadding: Style.accountLabelsSpacing
                }
            }
        }

        Button {
            id: userMoreButton
            objectName: "accountRowMoreButton"
            Layout.preferredWidth: Style.headerButtonIconSize
            Layout.fillHeight: true
            flat: true
            display: AbstractButton.IconOnly
            icon.source: "image://svgimage-custom-color/more.svg/" + palette.windowText
            icon.color: "transparent"
            Accessible.role: Accessible.ButtonMenu
            Accessible.name: qsTr("Account actions")
            Accessible.onPressAction: userMoreButton.toggleMenu()
            onClicked: toggleMenu()

            function toggleMenu() {
                if (userMoreButtonMenu.visible)
                    userMoreButtonMenu.close()
                else
                    userMoreButtonMenu.popup()
            }

            AutoSizingMenu {
                id: userMoreButtonMenu
                objectName: "accountActionsMenu"
                closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape

                // Closing the account menu drops its rows, and this row's names with them: each
                // action reads what it needs first.
                MenuItem {
                    objectName: "setStatusMenuItem"
                    visible: userLine.hasUserStatus
                    height: visible ? implicitHeight : 0
                    text: qsTr("Set status")
                    font.pixelSize: Style.topLinePixelSize
                    hoverEnabled: true
                    onClicked: userLine.showUserStatusSelector(index)
                }
                MenuItem {
                    objectName: "logInOutMenuItem"
                    text: model.isConnected ? qsTr("Log out") : qsTr("Log in")
                    font.pixelSize: Style.topLinePixelSize
                    hoverEnabled: true
                    Accessible.role: Accessible.MenuItem
                    Accessible.name: text
                    Accessible.onPressAction: logInOrOut()
                    onClicked: logInOrOut()

                    function logInOrOut() {
                        const row = index
                        const connected = model.isConnected
                        accountMenu.close()
                        if (connected)
                            UserModel.logout(row)
                        else
                            UserModel.login(row)
                    }
                }
                MenuItem {
                    objectName: "removeAccountMenuItem"
                    text: qsTr("Remove account")
                    font.pixelSize: Style.topLinePixelSize
                    hoverEnabled: true
                    Accessible.role: Accessible.MenuItem
                    Accessible.name: text
                    Accessible.onPressAction: clicked()
                    onClicked: {
                        const row = index
                        accountMenu.close()
                        UserModel.removeAccount(row)
                    }
                }
            }
        }
    }
}
