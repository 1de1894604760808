import QtQuick
import QtQuick.Controls

import Style
import com.corvath.desktopclient

// Answers a chat message from the activity list: Enter or the send button hands the text on.
TextField {
    id: root
    objectName: "talkReplyTextField"

    signal sendReply(string reply)

    function sendReplyMessage() {
        if (text === "")
            return
        root.sendReply(text)
    }

    height: Style.talkReplyTextFieldPreferredHeight
    placeholderText: qsTr("Reply to …")
    rightPadding: sendReplyButton.width
    onAccepted: sendReplyMessage()

    background: Rectangle {
        color: palette.base
        border.color: palette.dark
        radius: Style.trayWindowRadius
    }

    Button {
        id: sendReplyButton
        objectName: "sendReplyButton"
        anchors.top: parent.top
        anchors.right: parent.right
        width: Style.talkReplyTextFieldPreferredWidth * 0.12
        height: parent.height
        flat: true
        opacity: 0.8
        background: null
        enabled: root.text !== ""
        hoverEnabled: true
        icon.source: "image://svgimage-custom-color/send.svg/" + palette.dark
        icon.color: hovered || !enabled ? palette.dark
                                        : (UserModel.currentUser ? UserModel.currentUser.accentColor : Style.accentColor)
        Accessible.name: qsTr("Send reply to chat message")
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Send reply to chat message")
        onClicked: root.sendReplyMessage()
    }
}
