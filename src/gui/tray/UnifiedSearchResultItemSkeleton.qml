import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects

import Style

// One placeholder row while results are awaited: a circle where the icon goes and two bars
// where the title and the subline go, with one strip sweeping over all three.
RowLayout {
    id: unifiedSearchResultItemSkeleton

    property int iconWidth: Style.unifiedSearchResultIconWidth
    property int titleFontSize: Style.unifiedSearchResultTitleFontSize
    property int sublineFontSize: Style.unifiedSearchResultSublineFontSize
    property color baseGradientColor: palette.light
    property int animationRectangleWidth: Style.trayWindowWidth

    readonly property real iconWidthReduction: Style.trayListItemIconSize - iconWidth

    // A shape of the row: it clips a strip as wide as the sweep, placed at the row's left edge,
    // so the strips of all shapes move in step across the row.
    component SkeletonShape: Rectangle {
        id: skeletonShape

        property real radiusOfMask: Style.veryRoundedButtonRadius
        property real rowX: 0

        color: unifiedSearchResultItemSkeleton.baseGradientColor
        radius: Math.min(radiusOfMask, width / 2, height / 2)
        clip: true
        // Masks need shaders; the software scene graph draws the rounded shape without one.
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: OpacityMask {
            maskSource: Rectangle {
                width: skeletonShape.width
                height: skeletonShape.height
                radius: skeletonShape.radiusOfMask
            }
        }

        Loader {
            x: -skeletonShape.rowX
            width: unifiedSearchResultItemSkeleton.animationRectangleWidth
            height: skeletonShape.height
            sourceComponent: UnifiedSearchResultItemSkeletonGradientRectangle {}
        }
    }

    height: Style.trayWindowHeaderHeight
    spacing: Style.trayHorizontalMargin

    Accessible.role: Accessible.ListItem
    Accessible.name: qsTr("Search result skeleton.")

    Item {
        id: skeletonIconContainer
        Layout.preferredWidth: unifiedSearchResultItemSkeleton.iconWidth
        Layout.preferredHeight: unifiedSearchResultItemSkeleton.iconWidth
        Layout.alignment: Qt.AlignVCenter
        Layout.leftMargin: Style.trayHorizontalMargin
                           + unifiedSearchResultItemSkeleton.iconWidthReduction * (0.5 - Style.thumbnailImageSizeReduction)
        Layout.rightMargin: unifiedSearchResultItemSkeleton.iconWidthReduction * (0.5 + Style.thumbnailImageSizeReduction)

        SkeletonShape {
            anchors.fill: parent
            radiusOfMask: 100
            rowX: skeletonIconContainer.x
        }
    }

    Column {
        id: skeletonTextColumn
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        Layout.rightMargin: Style.trayHorizontalMargin
        spacing: Style.standardSpacing

        SkeletonShape {
            width: parent.width
            height: unifiedSearchResultItemSkeleton.titleFontSize
            rowX: skeletonTextColumn.x
        }

        SkeletonShape {
            width: parent.width
            height: unifiedSearchResultItemSkeleton.sublineFontSize
            rowX: skeletonTextColumn.x
        }
    }
}
