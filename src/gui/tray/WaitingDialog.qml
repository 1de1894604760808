import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// A small frameless window in the middle of the screen that says what the program waits for;
// the tray closes it when the wait is over.
ApplicationWindow {
    id: root

    property string fileName: ""
    property string text: ""
    readonly property int fontPixelSize: Style.topLinePixelSize * 1.5
    readonly property int iconWidth: fontPixelSize * 2

    title: root.text
    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 320
    height: contentLayout.implicitHeight
    color: palette.base
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    Component.onCompleted: {
        Systray.forceWindowInit(root)
        x = screen.width / 2 - width / 2
        y = screen.height / 2 - height / 2
        root.show()
        root.raise()
        root.requestActivate()
    }

    Rectangle {
        anchors.fill: parent
        color: palette.base
        radius: Style.trayWindowRadius
        border.color: palette.dark
    }

    ColumnLayout {
        id: contentLayout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: Style.standardSpacing
        anchors.rightMargin: Style.standardSpacing
        spacing: Style.standardSpacing

        CVBusyIndicator {
            objectName: "waitingIndicator"
            Layout.topMargin: Style.standardSpacing
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: root.iconWidth
            Layout.preferredHeight: root.iconWidth
            padding: 0
            color: palette.windowText
            running: true
        }
        EnforcedPlainTextLabel {
            objectName: "waitingFileName"
            Layout.fillWidth: true
            visible: root.fileName !== ""
            text: root.fileName
            font.bold: true
            font.pixelSize: root.fontPixelSize
            elide: Text.ElideMiddle
            horizontalAlignment: Text.AlignHCenter
        }
        EnforcedPlainTextLabel {
            objectName: "waitingText"
            Layout.fillWidth: true
            Layout.bottomMargin: Style.standardSpacing
            text: root.text
            font.pixelSize: root.fontPixelSize
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
