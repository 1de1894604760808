import QtQuick
import QtQuick.Controls

import Style

// A flat progress bar in the tray's colours.
ProgressBar {
    id: control

    property color fillColor: Style.cvBlue

    background: Rectangle {
        implicitWidth: Style.progressBarWidth
        implicitHeight: Style.progressBarBackgroundHeight
        radius: Style.progressBarRadius
        color: control.palette.base
        border.color: control.palette.dark
        border.width: Style.progressBarBackgroundBorderWidth
    }

    contentItem: Item {
        implicitHeight: Style.progressBarContentHeight

        Rectangle {
            width: control.visualPosition * parent.width
            height: parent.height
            radius: Style.progressBarRadius
            color: control.fillColor
            border.color: control.palette.dark
            border.width: Style.progressBarContentBorderWidth
        }
    }
}
