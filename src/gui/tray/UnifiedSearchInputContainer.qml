import QtQuick
import QtQuick.Controls

import Style

// The search field of the tray window: a magnifying glass at the left, which turns into a busy
// indicator while answers are awaited, and a clear button at the right once there is a term.
TextField {
    id: trayWindowUnifiedSearchTextField

    property bool isSearchInProgress: false

    signal clearText()

    readonly property color textFieldIconsColor: palette.placeholderText
    readonly property int textFieldIconsOffset: Style.smallSpacing
    readonly property int textFieldHorizontalPaddingOffset: Style.smallSpacing

    topPadding: topInset
    bottomPadding: bottomInset
    leftPadding: textFieldIconSearch.width + textFieldIconSearch.x + textFieldHorizontalPaddingOffset
    // The room right of the clear icon's left edge (width - its x), told without the field's own
    // width, which follows the paddings.
    rightPadding: textFieldIconClear.width + textFieldIconsOffset + textFieldHorizontalPaddingOffset

    placeholderText: qsTr("Search files, messages, events …")
    selectByMouse: true
    verticalAlignment: Text.AlignVCenter

    Image {
        id: textFieldIconSearch
        objectName: "unifiedSearchSearchIcon"
        anchors.left: parent.left
        anchors.leftMargin: parent.textFieldIconsOffset
        anchors.top: parent.top
        anchors.topMargin: Style.extraSmallSpacing
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Style.extraSmallSpacing
        width: height
        visible: !trayWindowUnifiedSearchTextField.isSearchInProgress
        source: "image://svgimage-custom-color/search.svg" + "/" + parent.textFieldIconsColor
        sourceSize.width: width
        sourceSize.height: height
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }

    CVBusyIndicator {
        id: busyIndicator
        objectName: "unifiedSearchBusyIndicator"
        anchors.left: parent.left
        anchors.leftMargin: parent.textFieldIconsOffset
        anchors.top: parent.top
        anchors.topMargin: Style.extraSmallSpacing
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Style.extraSmallSpacing
        width: height
        padding: 0
        color: parent.textFieldIconsColor
        visible: trayWindowUnifiedSearchTextField.isSearchInProgress
        running: visible
    }

    Image {
        id: textFieldIconClear
        objectName: "unifiedSearchClearButton"
        anchors.right: parent.right
        anchors.rightMargin: parent.textFieldIconsOffset
        anchors.top: parent.top
        anchors.topMargin: Style.extraSmallSpacing
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Style.extraSmallSpacing
        width: height
        visible: trayWindowUnifiedSearchTextField.text !== ""
        source: "image://svgimage-custom-color/clear.svg" + "/" + parent.textFieldIconsColor
        sourceSize.width: width
        sourceSize.height: height
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true

        MouseArea {
            anchors.fill: parent
            onClicked: trayWindowUnifiedSearchTextField.clearText()
        }
    }
}
