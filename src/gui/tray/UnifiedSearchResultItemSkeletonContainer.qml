import QtQuick
import Qt5Compat.GraphicalEffects

import Style

// Placeholder rows for the search results while they are awaited: a section header and as many
// rows as fill the area.
Column {
    id: unifiedSearchResultsListViewSkeletonColumn

    property int animationRectangleWidth: Style.trayWindowWidth

    TextMetrics {
        id: sectionHeaderMetrics
        font.pixelSize: Style.unifiedSearchResultTitleFontSize
        text: "Dummy text"
    }

    Item {
        width: unifiedSearchResultsListViewSkeletonColumn.width
        height: sectionHeaderPlaceholder.height + Style.unifiedSearchResultSectionItemVerticalPadding

        Rectangle {
            id: sectionHeaderPlaceholder
            objectName: "unifiedSearchSkeletonSectionHeader"
            x: Style.unifiedSearchResultSectionItemLeftPadding
            y: Style.unifiedSearchResultSectionItemVerticalPadding / 2
            width: sectionHeaderMetrics.boundingRect.width
            height: sectionHeaderMetrics.boundingRect.height
            color: palette.light
            radius: Math.min(Style.veryRoundedButtonRadius, width / 2, height / 2)
            clip: true
            // Masks need shaders; the software scene graph draws the rounded shape without one.
            layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
            layer.effect: OpacityMask {
                maskSource: Rectangle {
                    width: sectionHeaderPlaceholder.width
                    height: sectionHeaderPlaceholder.height
                    radius: Style.veryRoundedButtonRadius
                }
            }

            Loader {
                x: -sectionHeaderPlaceholder.x
                width: unifiedSearchResultsListViewSkeletonColumn.animationRectangleWidth
                height: sectionHeaderPlaceholder.height
                sourceComponent: UnifiedSearchResultItemSkeletonGradientRectangle {}
            }
        }
    }

    Repeater {
        model: Math.ceil(unifiedSearchResultsListViewSkeletonColumn.height / Style.trayWindowHeaderHeight)
        delegate: UnifiedSearchResultItemSkeleton {
            objectName: "unifiedSearchResultItemSkeleton"
            width: unifiedSearchResultsListViewSkeletonColumn.width
            height: Style.trayWindowHeaderHeight
            animationRectangleWidth: unifiedSearchResultsListViewSkeletonColumn.animationRectangleWidth
        }
    }
}
