import QtQuick
import QtQuick.Layouts

import Style

// The content of the row that loads a provider's next page: its label, or a busy indicator
// while that page is on its way.
ColumnLayout {
    id: unifiedSearchResultItemFetchMore

    property bool isFetchMoreInProgress: false
    property bool isWithinViewPort: false
    property int fontSize: Style.unifiedSearchResultTitleFontSize

    // The row that shows this content takes the press as its own click.
    function clickEnclosingRow() {
        for (let item = parent; item; item = item.parent) {
            if (item instanceof MouseArea) {
                item.clicked(null)
                return
            }
        }
    }

    spacing: 0

    Accessible.role: Accessible.ListItem
    Accessible.name: unifiedSearchResultItemFetchMoreText.text
    Accessible.onPressAction: clickEnclosingRow()

    EnforcedPlainTextLabel {
        id: unifiedSearchResultItemFetchMoreText
        objectName: "unifiedSearchFetchMoreLabel"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.leftMargin: Style.trayHorizontalMargin
        Layout.rightMargin: Style.trayHorizontalMargin
        visible: !unifiedSearchResultItemFetchMore.isFetchMoreInProgress
        text: qsTr("Load more results")
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        font.pixelSize: unifiedSearchResultItemFetchMore.fontSize
    }

    CVBusyIndicator {
        objectName: "unifiedSearchFetchMoreBusyIndicator"
        Layout.alignment: Qt.AlignCenter
        Layout.preferredWidth: unifiedSearchResultItemFetchMore.height * 0.70
        Layout.preferredHeight: unifiedSearchResultItemFetchMore.height * 0.70
        visible: unifiedSearchResultItemFetchMore.isFetchMoreInProgress && unifiedSearchResultItemFetchMore.isWithinViewPort
        running: visible
    }
}
