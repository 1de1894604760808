import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects

import Style

// The content of a result row: the provider's thumbnail or icon, the title and the subline.
RowLayout {
    id: unifiedSearchResultItemDetails

    property string title: ""
    property string subline: ""
    property string icons: ""
    property string iconPlaceholder: ""
    property bool iconsIsThumbnail: false
    property bool isRounded: false

    property int iconWidth: iconsIsThumbnail && icons !== "" ? Style.unifiedSearchResultIconWidth
                                                             : Style.unifiedSearchResultSmallIconWidth
    // Thumbnails and icons of both widths stand centred on the same column.
    readonly property real iconWidthReduction: Style.trayListItemIconSize - iconWidth
    // Masks need shaders, which the software scene graph does not run: there the image shows unmasked.
    readonly property bool masksDrawn: GraphicsInfo.api !== GraphicsInfo.Software

    // Server texts may carry line breaks: each line of the row shows one line.
    function singleLine(text) {
        return text.replace(/[\r\n]+/g, " ")
    }

    // The row that shows this content takes the press as its own click.
    function clickEnclosingRow() {
        for (let item = parent; item; item = item.parent) {
            if (item instanceof MouseArea) {
                item.clicked(null)
                return
            }
        }
    }

    spacing: Style.trayHorizontalMargin

    Accessible.role: Accessible.ListItem
    Accessible.name: title
    Accessible.onPressAction: clickEnclosingRow()

    Item {
        id: unifiedSearchResultImageContainer
        Layout.preferredWidth: unifiedSearchResultItemDetails.iconWidth
        Layout.preferredHeight: unifiedSearchResultItemDetails.iconWidth
        Layout.alignment: Qt.AlignVCenter
        Layout.leftMargin: Style.trayHorizontalMargin
                           + unifiedSearchResultItemDetails.iconWidthReduction * (0.5 - Style.thumbnailImageSizeReduction)
        Layout.rightMargin: unifiedSearchResultItemDetails.iconWidthReduction * (0.5 + Style.thumbnailImageSizeReduction)

        Image {
            id: unifiedSearchResultThumbnail
            anchors.fill: parent
            visible: !unifiedSearchResultItemDetails.masksDrawn && unifiedSearchResultItemDetails.icons !== ""
            source: unifiedSearchResultItemDetails.icons !== ""
                    ? "image://tray-image-provider/" + unifiedSearchResultItemDetails.icons : ""
            asynchronous: true
            cache: true
            sourceSize.width: width
            sourceSize.height: height
        }

        Rectangle {
            id: unifiedSearchResultThumbnailMask
            anchors.fill: parent
            visible: false
            radius: unifiedSearchResultItemDetails.isRounded ? width / 2 : 3
        }

        OpacityMask {
            objectName: "unifiedSearchResultThumbnail"
            anchors.fill: parent
            visible: unifiedSearchResultItemDetails.masksDrawn && unifiedSearchResultItemDetails.icons !== ""
            source: unifiedSearchResultThumbnail
            maskSource: unifiedSearchResultThumbnailMask
        }

        Image {
            objectName: "unifiedSearchResultPlaceholderIcon"
            anchors.centerIn: parent
            width: unifiedSearchResultItemDetails.iconWidth
            height: unifiedSearchResultItemDetails.iconWidth
            visible: unifiedSearchResultItemDetails.iconPlaceholder !== "" && unifiedSearchResultItemDetails.icons === ""
            source: visible ? "image://tray-image-provider/" + unifiedSearchResultItemDetails.iconPlaceholder : ""
            cache: true
            sourceSize.width: width
            sourceSize.height: height
        }
    }

    ListItemLineAndSubline {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        Layout.rightMargin: Style.trayHorizontalMargin
        spacing: Style.standardSpacing
        lineText: unifiedSearchResultItemDetails.singleLine(unifiedSearchResultItemDetails.title)
        sublineText: unifiedSearchResultItemDetails.singleLine(unifiedSearchResultItemDetails.subline)
    }
}
