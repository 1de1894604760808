import QtQuick
import QtQuick.Controls
import Style
import com.corvath.desktopclient

// A one-line input with a confirm button at its right edge.
TextField {
    id: root

    property color accentColor: Style.cvBlue
    property color secondaryColor: palette.placeholderText
    property alias submitButton: submitButton
    property bool validInput: true

    implicitHeight: Math.max(Style.talkReplyTextFieldPreferredHeight, contentHeight)
    selectByMouse: true
    rightPadding: submitButton.width
    verticalAlignment: Qt.AlignVCenter

    Button {
        id: submitButton
        objectName: root.objectName + "Submit"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        anchors.margins: 1
        width: height
        flat: true
        enabled: root.text !== "" && root.validInput
        icon.source: "image://svgimage-custom-color/confirm.svg/" + root.secondaryColor
        // The current user's accent colour; without a user, the field's own.
        icon.color: hovered && enabled ? (UserModel.currentUser ? UserModel.currentUser.accentColor : root.accentColor)
                                       : root.secondaryColor
        onClicked: root.accepted()
    }
}
