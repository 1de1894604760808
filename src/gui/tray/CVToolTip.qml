import QtQuick
import QtQuick.Controls


// A tool tip that opens after the platform's press-and-hold interval and wraps its plain text.
ToolTip {
    id: toolTip

    clip: true
    delay: Qt.styleHints.mousePressAndHoldInterval

    contentItem: EnforcedPlainTextLabel {
        text: toolTip.text
        wrapMode: Text.WordWrap
    }
}
