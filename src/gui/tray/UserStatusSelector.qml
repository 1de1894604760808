import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient
import ".."

// The page that sets the online state and the status message of one account.
ColumnLayout {
    id: selector

    property int userIndex: -1
    property alias model: statusModel
    signal finished()

    spacing: Style.smallSpacing

    UserStatusSelectorModel {
        id: statusModel
        userIndex: selector.userIndex
        onFinished: selector.finished()
    }

    EnforcedPlainTextLabel {
        Layout.fillWidth: true
        text: qsTr("Online status")
        font.bold: true
    }

    GridLayout {
        Layout.fillWidth: true
        columns: 2
        columnSpacing: Style.smallSpacing
        rowSpacing: Style.smallSpacing

        Repeater {
            model: [
                { name: "onlineStatusButton", text: qsTr("Online"), icon: statusModel.onlineIcon, status: UserStatus.Online },
                { name: "awayStatusButton", text: qsTr("Away"), icon: statusModel.awayIcon, status: UserStatus.Away },
                { name: "dndStatusButton", text: qsTr("Do not disturb"), icon: statusModel.dndIcon, status: UserStatus.DoNotDisturb },
                { name: "invisibleStatusButton", text: qsTr("Invisible"), icon: statusModel.invisibleIcon, status: UserStatus.Invisible }
            ]
            delegate: Button {
                objectName: modelData.name
                Layout.fillWidth: true
                checkable: true
                checked: statusModel.onlineStatus === modelData.status
                icon.source: modelData.icon
                icon.color: "transparent"
                text: modelData.text
                onClicked: statusModel.onlineStatus = modelData.status
            }
        }
    }

    EnforcedPlainTextLabel {
        Layout.fillWidth: true
        Layout.topMargin: Style.smallSpacing
        text: qsTr("Status message")
        font.bold: true
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 0

        Button {
            id: emojiButton
            objectName: "emojiButton"
            Layout.preferredWidth: userStatusMessageField.implicitHeight
            Layout.preferredHeight: userStatusMessageField.implicitHeight
            // The button is as small as the field is high: no room for the style's padding.
            padding: 0
            text: statusModel.userStatusEmoji.length > 0 ? statusModel.userStatusEmoji : "😀"
            onClicked: emojiDialog.open()
            Accessible.name: qsTr("Choose an emoji")
        }

        TextField {
            id: userStatusMessageField
            objectName: "userStatusMessageField"
            Layout.fillWidth: true
            placeholderText: qsTr("What is your status?")
            text: statusModel.userStatusMessage
            selectByMouse: true
            onEditingFinished: statusModel.userStatusMessage = text
        }
    }

    Popup {
        id: emojiDialog
        objectName: "emojiPopup"
        padding: 0
        margins: 0
        modal: true
        // Below the button that opens it, moved in where the window ends.
        parent: emojiButton
        x: 0
        y: emojiButton.height
        width: Math.min(selector.width, 350)
        height: 250

        EmojiPicker {
            id: emojiPicker
            objectName: "statusEmojiPicker"
            anchors.fill: parent
            onChosen: function(emoji) {
                statusModel.userStatusEmoji = emoji
                emojiDialog.close()
            }
        }
    }

    ListView {
        id: predefinedStatusesList
        objectName: "predefinedStatuses"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 60
        clip: true
        model: statusModel.predefinedStatuses
        delegate: ItemDelegate {
            width: predefinedStatusesList.width
            contentItem: RowLayout {
                spacing: Style.smallSpacing
                EnforcedPlainTextLabel {
                    text: modelData.icon
                }
                EnforcedPlainTextLabel {
                    Layout.fillWidth: true
                    text: modelData.message
                }
                EnforcedPlainTextLabel {
                    text: "– " + statusModel.clearAtReadable(modelData)
                    opacity: 0.7
                }
            }
            onClicked: statusModel.setPredefinedStatus(modelData)
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: Style.smallSpacing

        EnforcedPlainTextLabel {
            text: qsTr("Clear status message after")
        }

        ComboBox {
            id: clearComboBox
            objectName: "clearAtComboBox"
            Layout.fillWidth: true
            model: statusModel.clearStageTypes
            textRole: "display"
            valueRole: "clearStageType"
            displayText: statusModel.clearAtDisplayString
            onActivated: statusModel.setClearAt(currentValue)
        }
    }

    ErrorBox {
        objectName: "userStatusErrorBox"
        Layout.fillWidth: true
        visible: statusModel.errorMessage !== ""
        text: qsTr("Error: %1").arg(statusModel.errorMessage)
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: Style.smallSpacing

        Button {
            objectName: "clearStatusMessageButton"
            Layout.fillWidth: true
            text: qsTr("Clear status message")
            onClicked: statusModel.clearUserStatus()
        }
        Button {
            objectName: "setStatusButton"
            Layout.fillWidth: true
            highlighted: true
            text: qsTr("Set status message")
            onClicked: {
                statusModel.userStatusMessage = userStatusMessageField.text
                statusModel.setUserStatus()
            }
        }
    }
}
