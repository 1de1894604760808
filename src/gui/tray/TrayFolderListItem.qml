import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style

// One entry of the folders menu: the folder icon with a badge for group folders, the folder's
// name and where it lies.
MenuItem {
    id: root

    property string subline: ""
    property string iconSource: "image://svgimage-custom-color/account-group.svg/" + palette.buttonText
    property string backgroundIconSource: ""
    property string toolTipText: root.text

    CVToolTip {
        visible: root.hovered && root.toolTipText !== ""
        text: root.toolTipText
    }

    contentItem: RowLayout {
        spacing: Style.trayHorizontalMargin

        CVIconWithBackgroundImage {
            readonly property int side: root.height * Style.smallIconScaleFactor

            Layout.leftMargin: Style.trayWindowMenuEntriesMargin
            Layout.preferredWidth: side
            Layout.preferredHeight: side
            Layout.alignment: Qt.AlignVCenter
            source: root.backgroundIconSource
            sourceSize.width: side
            sourceSize.height: side
            icon.source: root.iconSource
            icon.sourceSize.width: side * Style.smallIconScaleFactor
            icon.sourceSize.height: side * Style.smallIconScaleFactor
        }

        ListItemLineAndSubline {
            Layout.rightMargin: Style.trayWindowMenuEntriesMargin
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: Style.extraSmallSpacing
            lineText: root.text
            sublineText: root.subline
        }
    }
}
