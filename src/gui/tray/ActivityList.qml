import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The rows of an account's activity, newest first: server activities and notifications with
// their action buttons, and the results of syncs.
ScrollView {
    id: controlRoot

    property alias model: sortedActivityList.sourceModel
    readonly property alias count: activityList.count
    readonly property alias atYBeginning: activityList.atYBeginning
    // The list of one item's activities shows no action buttons.
    property bool isFileActivityList: false
    property int iconSize: Style.trayListItemIconSize
    property int delegateHorizontalPadding: 0
    property bool scrollingToTop: false

    signal openFile(string filePath)
    signal activityItemClicked(int index)

    function scrollToTop() {
        scrollingToTop = true
    }

    contentWidth: availableWidth
    padding: 0
    focus: false
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

    // Repeated upward flicks until the top is reached; a wheel turn ends them. A flick that came
    // to rest short of the top (a slow machine drops its frames) is finished by a jump.
    Timer {
        id: scrollToTopTimer
        interval: Style.activityListScrollToTopTimerInterval
        repeat: true
        running: controlRoot.scrollingToTop
        property bool flicked: false
        onRunningChanged: flicked = false
        onTriggered: {
            if (activityList.atYBeginning) {
                controlRoot.scrollingToTop = false
            } else if (!flicked || activityList.moving) {
                flicked = true
                activityList.flick(0, Style.activityListScrollToTopVelocity)
            } else {
                activityList.positionViewAtBeginning()
            }
        }
    }

    // The list is the scroll view's content item.
    WheelHandler {
        target: activityList
        onWheel: controlRoot.scrollingToTop = false
    }

    ListView {
        id: activityList
        objectName: "activityList"
        anchors.fill: parent

        Accessible.role: Accessible.List
        Accessible.name: qsTr("Activity list")

        keyNavigationEnabled: true
        clip: true
        spacing: 0
        currentIndex: -1
        interactive: true
        boundsBehavior: Flickable.StopAtBounds
        // Room below the last row, so that the scroll-to-top button never covers its buttons.
        bottomMargin: contentHeight > height ? scrollToTopButton.height + 2 * Style.smallSpacing : 0

        highlight: Rectangle {
            id: activityHover
            color: palette.highlight
            radius: Style.mediumRoundedButtonRadius
            visible: activityList.activeFocus
        }
        highlightFollowsCurrentItem: true
        highlightMoveDuration: 0
        highlightResizeDuration: 0
        highlightRangeMode: ListView.ApplyRange
        preferredHighlightBegin: 0
        preferredHighlightEnd: controlRoot.height

        model: SortedActivityListModel {
            id: sortedActivityList
        }

        delegate: ActivityItem {
            objectName: "activityItem_" + index
            background: null
            width: activityList.width - controlRoot.delegateHorizontalPadding * 2
            x: controlRoot.delegateHorizontalPadding
            isFileActivityList: controlRoot.isFileActivityList
            iconSize: controlRoot.iconSize
            flickable: activityList

            onHoveredChanged: {
                if (!hovered)
                    return
                // Make the hovered row current without scrolling the list to it.
                const savedPreferredHighlightBegin = activityList.preferredHighlightBegin
                const savedPreferredHighlightEnd = activityList.preferredHighlightEnd
                activityList.preferredHighlightBegin = -activityList.height
                activityList.preferredHighlightEnd = activityList.height * 2
                activityList.currentIndex = index
                activityList.preferredHighlightBegin = savedPreferredHighlightBegin
                activityList.preferredHighlightEnd = savedPreferredHighlightEnd
                forceActiveFocus()
            }

            onClicked: {
                if (model.isCurrentUserFileActivity && model.openablePath) {
                    // Each segment encoded: a "#" or "%" in a file name stays part of the path.
                    controlRoot.openFile("file://" + model.openablePath.split("/").map(encodeURIComponent).join("/"))
                } else {
                    controlRoot.activityItemClicked(model.activityIndex)
                }
            }
        }

        // Back to the newest rows from far down the list.
        Button {
            id: scrollToTopButton
            objectName: "scrollToTopButton"
            parent: controlRoot
            z: 1
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: Style.smallSpacing
            hoverEnabled: true
            padding: Style.smallSpacing
            visible: !activityList.atYBeginning && activityList.contentHeight > activityList.height
            display: AbstractButton.IconOnly
            icon.source: "image://svgimage-custom-color/chevron-double-up.svg/" + palette.buttonText
            icon.width: Style.activityListButtonIconSize
            icon.height: Style.activityListButtonIconSize
            icon.color: "transparent"
            Accessible.name: qsTr("Scroll to top")
            onClicked: controlRoot.scrollToTop()
        }

        ColumnLayout {
            objectName: "activityListEmptyPlaceholder"
            parent: controlRoot
            anchors.centerIn: parent
            width: parent.width * 0.8
            spacing: Style.standardSpacing
            visible: activityList.count === 0

            Image {
                Layout.fillWidth: true
                // A wide window must not push the picture over the items above the list.
                Layout.preferredHeight: Math.min(width, controlRoot.height - noActivitiesLabel.height - 2 * Style.standardSpacing)
                source: "image://svgimage-custom-color/activity.svg/" + palette.windowText
                sourceSize.width: width
                sourceSize.height: width
                fillMode: Image.PreserveAspectFit
            }

            EnforcedPlainTextLabel {
                id: noActivitiesLabel
                objectName: "noActivitiesLabel"
                Layout.fillWidth: true
                text: qsTr("No activities yet")
                font.bold: true
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
