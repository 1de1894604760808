import QtQuick
import QtQuick.Controls

// A tool tip that opens after the platform's press-and-hold interval and wraps its plain text.
ToolTip {
    id: toolTip

    clip: true
    delay: Qt.styleHints.mousePressAndHoldInterval
    // A wrapped text reports the width of its wrapped lines: without the text's whole width here
    // the tip would be as narrow as its first word, and clip the rest.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            Math.ceil(metrics.advanceWidth) + leftPadding + rightPadding)

    TextMetrics {
        id: metrics
        font: toolTip.font
        text: toolTip.text
    }

    contentItem: EnforcedPlainTextLabel {
        text: toolTip.text
        font: toolTip.font
        wrapMode: Text.WordWrap
    }
}
