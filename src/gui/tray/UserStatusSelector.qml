import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient
import ".."

// The content of the status page: the online status, the status message with its emoji, the
// server's predefined statuses, when the message clears itself, and the page's buttons.
ColumnLayout {
    id: rootLayout

    // Cancel: the page closes without applying the edits.
    signal finished

    property UserStatusSelectorModel userStatusSelectorModel

    spacing: Style.standardSpacing * 2

    ColumnLayout {
        id: statusButtonsLayout
        Layout.fillWidth: true
        spacing: Style.smallSpacing

        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            Layout.bottomMargin: Style.smallSpacing
            horizontalAlignment: Text.AlignHCenter
            font.bold: true
            text: qsTr("Online status")
        }

        GridLayout {
            id: topButtonsLayout
            Layout.fillWidth: true
            columns: 2
            rows: 2
            columnSpacing: Style.smallSpacing
            rowSpacing: Style.smallSpacing

            readonly property int maxButtonHeight: Math.max(dndStatusButton.implicitHeight,
                                                            invisibleStatusButton.implicitHeight)

            UserStatusSelectorButton {
                objectName: "onlineStatusButton"
                Layout.fillWidth: true
                implicitWidth: 200
                checkable: true
                checked: userStatusSelectorModel.onlineStatus === UserStatus.Online
                icon.source: userStatusSelectorModel.onlineIcon
                icon.color: "transparent"
                text: qsTr("Online")
                onClicked: {
                    userStatusSelectorModel.onlineStatus = UserStatus.Online
                    // A click toggles the button: the model alone tells which one is checked.
                    checked = Qt.binding(() => userStatusSelectorModel.onlineStatus === UserStatus.Online)
                }
            }
            UserStatusSelectorButton {
                objectName: "awayStatusButton"
                Layout.fillWidth: true
                implicitWidth: 200
                checkable: true
                checked: userStatusSelectorModel.onlineStatus === UserStatus.Away
                icon.source: userStatusSelectorModel.awayIcon
                icon.color: "transparent"
                text: qsTr("Away")
                onClicked: {
                    userStatusSelectorModel.onlineStatus = UserStatus.Away
                    // A click toggles the button: the model alone tells which one is checked.
                    checked = Qt.binding(() => userStatusSelectorModel.onlineStatus === UserStatus.Away)
                }
            }
            UserStatusSelectorButton {
                id: dndStatusButton
                objectName: "dndStatusButton"
                Layout.fillWidth: true
                Layout.preferredHeight: topButtonsLayout.maxButtonHeight
                implicitWidth: 200
                checkable: true
                checked: userStatusSelectorModel.onlineStatus === UserStatus.DoNotDisturb
                icon.source: userStatusSelectorModel.dndIcon
                icon.color: "transparent"
                text: qsTr("Do not disturb")
                secondaryText: qsTr("Mute all notifications")
                onClicked: {
                    userStatusSelectorModel.onlineStatus = UserStatus.DoNotDisturb
                    // A click toggles the button: the model alone tells which one is checked.
                    checked = Qt.binding(() => userStatusSelectorModel.onlineStatus === UserStatus.DoNotDisturb)
                }
            }
            UserStatusSelectorButton {
                id: invisibleStatusButton
                objectName: "invisibleStatusButton"
                Layout.fillWidth: true
                Layout.preferredHeight: topButtonsLayout.maxButtonHeight
                implicitWidth: 200
                checkable: true
                checked: userStatusSelectorModel.onlineStatus === UserStatus.Invisible
                         || userStatusSelectorModel.onlineStatus === UserStatus.Offline
                icon.source: userStatusSelectorModel.invisibleIcon
                icon.color: "transparent"
                text: qsTr("Invisible")
                secondaryText: qsTr("Appear offline")
                onClicked: {
                    userStatusSelectorModel.onlineStatus = UserStatus.Invisible
                    // A click toggles the button: the model alone tells which one is checked.
                    checked = Qt.binding(() => userStatusSelectorModel.onlineStatus === UserStatus.Invisible
                                                 || userStatusSelectorModel.onlineStatus === UserStatus.Offline)
                }
            }
        }
    }

    ColumnLayout {
        id: userStatusMessageLayout
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: Style.smallSpacing

        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            font.bold: true
            text: qsTr("Status message")
        }

        RowLayout {
            id: statusFieldLayout
            Layout.fillWidth: true
            spacing: 0

            Button {
                id: fieldButton
                objectName: "emojiButton"

                readonly property bool borderHighlighted: hovered || checked || emojiDialog.visible

                Layout.preferredWidth: userStatusMessageTextField.height
                Layout.preferredHeight: userStatusMessageTextField.height
                // Drawn above the field while its border is highlighted, so the border shows whole.
                z: borderHighlighted ? 1 : 0
                padding: 0
                hoverEnabled: true
                text: userStatusSelectorModel.userStatusEmoji
                Accessible.name: qsTr("Choose an emoji")

                contentItem: EnforcedPlainTextLabel {
                    text: fieldButton.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    color: fieldButton.palette.button
                    radius: Style.slightlyRoundedButtonRadius
                    border.width: Style.normalBorderWidth
                    border.color: fieldButton.borderHighlighted ? Style.cvBlue : fieldButton.palette.dark
                }

                onClicked: emojiDialog.open()
            }

            Popup {
                id: emojiDialog
                objectName: "emojiPopup"
                parent: Overlay.overlay
                anchors.centerIn: parent
                width: Math.min(rootLayout.width, 350)
                height: Math.min(rootLayout.height, 250)
                padding: 0
                margins: 0
                clip: true
                modal: true

                background: Rectangle {
                    color: emojiDialog.palette.base
                    radius: Style.slightlyRoundedButtonRadius
                    border.width: Style.normalBorderWidth
                    border.color: Style.cvBlue
                }

                EmojiPicker {
                    id: emojiPicker
                    objectName: "statusEmojiPicker"
                    anchors.fill: parent
                    onChosen: function(emoji) {
                        userStatusSelectorModel.userStatusEmoji = emoji
                        emojiDialog.close()
                    }
                }
            }

            TextField {
                id: userStatusMessageTextField
                objectName: "userStatusMessageField"
                Layout.fillWidth: true
                placeholderText: qsTr("What is your status?")
                text: userStatusSelectorModel.userStatusMessage
                selectByMouse: true
                // Leaving the field unchanged keeps a predefined status predefined.
                onEditingFinished: {
                    if (text !== userStatusSelectorModel.userStatusMessage)
                        userStatusSelectorModel.userStatusMessage = text
                }
            }
        }

        ScrollView {
            id: predefinedStatusesScrollView
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ListView {
                id: predefinedStatusesList
                objectName: "predefinedStatuses"
                spacing: 0
                model: userStatusSelectorModel.predefinedStatuses

                delegate: PredefinedStatusButton {
                    objectName: "predefinedStatusButton"
                    width: predefinedStatusesList.width
                    leftPadding: 0
                    emojiWidth: fieldButton.width
                    internalSpacing: statusFieldLayout.spacing + userStatusMessageTextField.leftPadding
                    emoji: modelData.icon
                    statusText: modelData.message
                    clearAtText: userStatusSelectorModel.clearAtReadable(modelData)
                    onClicked: userStatusSelectorModel.setPredefinedStatus(modelData)
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Style.smallSpacing

            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: qsTr("Clear status message after")
            }

            ComboBox {
                id: clearComboBox
                objectName: "clearAtComboBox"
                Layout.fillWidth: true
                model: userStatusSelectorModel.clearStageTypes
                textRole: "display"
                valueRole: "clearStageType"
                displayText: userStatusSelectorModel.clearAtDisplayString
                onActivated: userStatusSelectorModel.setClearAt(currentValue)
            }
        }
    }

    ErrorBox {
        objectName: "userStatusErrorBox"
        Layout.fillWidth: true
        visible: userStatusSelectorModel.errorMessage !== ""
        text: "Error: " + userStatusSelectorModel.errorMessage
    }

    RowLayout {
        Layout.fillWidth: true

        Button {
            objectName: "cancelStatusButton"
            text: qsTr("Cancel")
            onClicked: rootLayout.finished()
        }
        Item {
            Layout.fillWidth: true
        }
        Button {
            objectName: "clearStatusButton"
            text: qsTr("Clear")
            onClicked: userStatusSelectorModel.clearUserStatus()
        }
        Button {
            objectName: "applyStatusButton"
            focusPolicy: Qt.StrongFocus
            highlighted: true
            text: qsTr("Apply")
            onClicked: userStatusSelectorModel.setUserStatus()
        }
    }
}
