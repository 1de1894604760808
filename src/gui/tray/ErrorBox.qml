import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style

// A framed error line; the text is plain, as errors may quote a server's reply.
Rectangle {
    id: errorBox

    property string text: ""
    property color backgroundColor: Qt.rgba(Style.errorBoxBackgroundColor.r, Style.errorBoxBackgroundColor.g,
                                            Style.errorBoxBackgroundColor.b, 0.12)
    property color borderColor: Style.errorBoxBackgroundColor

    implicitHeight: errorLabel.implicitHeight + Style.standardSpacing * 2
    color: backgroundColor
    border.color: borderColor
    border.width: Style.normalBorderWidth
    radius: Style.slightlyRoundedButtonRadius

    EnforcedPlainTextLabel {
        id: errorLabel
        objectName: "errorBoxText"
        anchors.fill: parent
        anchors.margins: Style.standardSpacing
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        color: "#7f1d1d"
        text: errorBox.text
    }
}
