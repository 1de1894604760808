import QtQuick
import QtQuick.Controls
import Style
import com.corvath.desktopclient

// A multi-line input with a confirm button at its bottom right.
TextArea {
    id: root

    property color accentColor: palette.highlight
    property color secondaryColor: palette.placeholderText
    property alias submitButton: submitButton

    wrapMode: TextEdit.Wrap
    selectByMouse: true
    rightPadding: submitButton.width

    Button {
        id: submitButton
        objectName: root.objectName + "Submit"
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        anchors.margins: 1
        width: Style.talkReplyTextFieldPreferredHeight
        height: width
        flat: true
        enabled: root.text !== ""
        icon.source: "image://svgimage-custom-color/confirm.svg/" + root.secondaryColor
        // The current user's accent colour; without a user, the field's own.
        icon.color: hovered && enabled ? (UserModel.currentUser ? UserModel.currentUser.accentColor : root.accentColor)
                                       : root.secondaryColor
        onClicked: root.editingFinished()
    }
}
