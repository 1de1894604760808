import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style

// An error panel: a stripe along the left edge, the wrapped text, and on request an "Error"
// heading with a close button. The text is plain, as errors may quote a server's reply.
Item {
    id: errorBox

    signal closeButtonClicked

    property string text: ""
    property color backgroundColor: Style.errorBoxBackgroundColor
    property bool showCloseButton: false

    implicitHeight: errorGrid.implicitHeight + Style.standardSpacing * 2

    Rectangle {
        anchors.fill: parent
        color: errorBox.backgroundColor
        opacity: 0.2
    }

    Rectangle {
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        width: Style.errorBoxStripeWidth
        color: errorBox.backgroundColor
    }

    GridLayout {
        id: errorGrid
        anchors.fill: parent
        anchors.margins: Style.standardSpacing
        anchors.leftMargin: Style.standardSpacing + Style.errorBoxStripeWidth
        columns: 2
        rowSpacing: 0

        EnforcedPlainTextLabel {
            objectName: "errorBoxHeading"
            Layout.fillWidth: true
            visible: errorBox.showCloseButton
            text: qsTr("Error")
            font.bold: true
        }

        Button {
            objectName: "errorBoxCloseButton"
            Layout.preferredWidth: Style.iconButtonWidth
            Layout.preferredHeight: Style.iconButtonWidth
            visible: errorBox.showCloseButton
            background: null
            icon.source: "image://svgimage-custom-color/close.svg/" + palette.buttonText
            icon.color: "transparent"
            Accessible.name: qsTr("Close")
            onClicked: errorBox.closeButtonClicked()
        }

        EnforcedPlainTextLabel {
            id: errorLabel
            objectName: "errorBoxText"
            Layout.fillWidth: true
            Layout.columnSpan: 2
            wrapMode: Text.Wrap
            text: errorBox.text
        }
    }
}
