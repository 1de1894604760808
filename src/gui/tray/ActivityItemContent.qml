import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects

import Style
import com.corvath.desktopclient

// What one activity row shows: the file's picture (a thumbnail or its type's icon) with the
// activity's icon as a badge, the texts, the details and dismiss buttons and the actions.
// Every text from a server is shown as plain text.
RowLayout {
    id: root

    property var activityData: ({})
    property var activity: null
    property bool showDismissButton: false
    readonly property bool childHovered: fileDetailsButton.hovered || dismissActionButton.hovered
    property int iconSize: Style.trayListItemIconSize

    signal dismissButtonClicked()

    spacing: Style.standardSpacing

    Item {
        id: thumbnailItem
        objectName: "activityPicture"

        readonly property var thumbnail: root.activityData.thumbnail
        readonly property bool hasThumbnail: thumbnail !== undefined && thumbnail !== null && !!thumbnail.source
        readonly property bool isMimeTypeIcon: hasThumbnail && thumbnail.isMimeTypeIcon === true
        readonly property bool isUserAvatar: hasThumbnail && thumbnail.isUserAvatar === true
        readonly property int imageWidth: width * (1 - Style.thumbnailImageSizeReduction)
        readonly property int imageHeight: height * (1 - Style.thumbnailImageSizeReduction)
        readonly property real thumbnailRadius: isUserAvatar ? width / 2 : 3

        Layout.alignment: Qt.AlignTop | Qt.AlignLeft
        Layout.preferredWidth: root.iconSize
        Layout.preferredHeight: isMimeTypeIcon ? root.iconSize * 0.9 : root.iconSize
        implicitWidth: root.iconSize
        implicitHeight: isMimeTypeIcon ? root.iconSize * 0.9 : root.iconSize

        Loader {
            id: thumbnailImageLoader
            objectName: "activityThumbnailLoader"
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            width: thumbnailItem.imageWidth
            height: thumbnailItem.imageHeight
            active: thumbnailItem.hasThumbnail

            // File-type icons have air around their drawing: the badge sits on the drawing.
            readonly property real paintedWidthForLayout: !item ? 0
                                                               : (thumbnailItem.isMimeTypeIcon ? item.paintedWidth * 0.8 : item.paintedWidth)
            readonly property real paintedHeightForLayout: !item ? 0
                                                                : (thumbnailItem.isMimeTypeIcon ? item.paintedHeight * 0.55 : item.paintedHeight)

            sourceComponent: Item {
                id: thumbnailContainer

                readonly property alias paintedWidth: thumbnailImage.paintedWidth
                readonly property alias paintedHeight: thumbnailImage.paintedHeight
                // Windows drawn in software have no shader effects: the thumbnail then shows unmasked.
                readonly property bool effectsAvailable: GraphicsInfo.api !== GraphicsInfo.Software

                Image {
                    id: thumbnailImage
                    objectName: "activityThumbnail"
                    anchors.fill: parent
                    horizontalAlignment: Image.AlignLeft
                    verticalAlignment: Image.AlignVCenter
                    source: thumbnailItem.thumbnail.source
                    sourceSize.width: 64
                    sourceSize.height: 64
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                    cache: true
                    visible: !thumbnailContainer.effectsAvailable
                }

                Rectangle {
                    id: thumbnailMask
                    anchors.fill: parent
                    radius: thumbnailItem.thumbnailRadius
                    visible: false
                }

                OpacityMask {
                    anchors.fill: parent
                    visible: thumbnailContainer.effectsAvailable
                    source: thumbnailImage
                    maskSource: thumbnailMask
                }
            }
        }

        Image {
            id: activityIcon
            objectName: "activityIcon"

            readonly property real loaderWidth: thumbnailImageLoader.width
            readonly property real loaderHeight: thumbnailImageLoader.height

            width: thumbnailItem.hasThumbnail ? thumbnailItem.width * 0.4 : thumbnailItem.imageWidth
            height: thumbnailItem.hasThumbnail ? width : width * 0.9
            anchors.verticalCenter: thumbnailItem.hasThumbnail ? undefined : parent.verticalCenter
            anchors.left: thumbnailItem.hasThumbnail ? thumbnailImageLoader.right : parent.left
            anchors.top: thumbnailItem.hasThumbnail ? thumbnailImageLoader.bottom : undefined
            anchors.leftMargin: !thumbnailItem.hasThumbnail ? 0
                : -(width / 2 + (width - paintedWidth) / 2 + (loaderWidth - thumbnailItem.imageWidth) / 2
                    + (loaderWidth - thumbnailImageLoader.paintedWidthForLayout) / 2 + thumbnailItem.thumbnailRadius / 4)
            anchors.topMargin: !thumbnailItem.hasThumbnail ? 0
                : -(height / 2 + (height - paintedHeight) / 2 + (loaderHeight - thumbnailItem.imageHeight) / 4
                    + (loaderHeight - thumbnailImageLoader.paintedHeightForLayout) / 4 + thumbnailItem.thumbnailRadius / 4)
            source: root.activityData.icon ? root.activityData.icon + "/" + palette.text : ""
            sourceSize.width: 64
            sourceSize.height: 64
            fillMode: Image.PreserveAspectFit
            asynchronous: true
            cache: true
            mipmap: true
        }
    }

    ColumnLayout {
        id: activityTextColumn

        readonly property string activityType: root.activityData.type || ""

        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        spacing: Style.smallSpacing

        RowLayout {
            Layout.fillWidth: true
            spacing: Style.extraSmallSpacing

            EnforcedPlainTextLabel {
                id: activityTextTitle
                objectName: "activitySubject"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop | Qt.AlignLeft
                visible: text !== ""
                text: activityTextColumn.activityType === "Activity" || activityTextColumn.activityType === "Notification"
                      ? (root.activityData.subject || "") : (root.activityData.message || "")
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                maximumLineCount: 2
                font.pixelSize: Style.topLinePixelSize
            }

            Item {
                Layout.fillWidth: activityTextTitle.text === ""
            }

            EnforcedPlainTextLabel {
                id: activityTextDateTime
                objectName: "activityTime"
                Layout.alignment: Qt.AlignTop
                visible: text !== ""
                text: root.activityData.dateTime || ""
                font.pixelSize: Style.subLinePixelSize
            }

            Button {
                id: fileDetailsButton
                objectName: "fileDetailsButton"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: Style.activityListButtonWidth
                Layout.preferredHeight: Style.activityListButtonHeight
                visible: root.activityData.showFileDetails === true
                flat: true
                hoverEnabled: true
                display: AbstractButton.IconOnly
                icon.source: "image://svgimage-custom-color/more.svg/" + palette.buttonText
                icon.width: Style.activityListButtonIconSize
                icon.height: Style.activityListButtonIconSize
                icon.color: "transparent"
                ToolTip.visible: hovered
                ToolTip.delay: Qt.styleHints.mousePressAndHoldInterval
                ToolTip.text: qsTr("Open file details")
                Accessible.name: qsTr("Open file details")
                onClicked: Systray.presentShareViewInTray(root.activityData.openablePath)
            }

            Button {
                id: dismissActionButton
                objectName: "dismissActivityButton"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: Style.activityListButtonWidth
                Layout.preferredHeight: Style.activityListButtonHeight
                visible: root.showDismissButton
                flat: true
                hoverEnabled: true
                display: AbstractButton.IconOnly
                icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
                icon.width: Style.activityListButtonIconSize
                icon.height: Style.activityListButtonIconSize
                icon.color: "transparent"
                ToolTip.visible: hovered
                ToolTip.delay: Qt.styleHints.mousePressAndHoldInterval
                ToolTip.text: qsTr("Dismiss")
                Accessible.name: qsTr("Dismiss")
                onClicked: root.dismissButtonClicked()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            // From the texts, not the labels' visibility: a label in a hidden list reads as hidden,
            // and the line would stay hidden once the list shows again.
            visible: activityTextInfo.text !== "" || talkReplyMessageSent.text !== ""

            EnforcedPlainTextLabel {
                id: activityTextInfo
                objectName: "activityMessage"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop | Qt.AlignLeft
                visible: text !== ""
                text: {
                    switch (activityTextColumn.activityType) {
                    case "Sync":
                    case "File":
                        return root.activityData.subject || ""
                    case "Notification":
                        return root.activityData.message || ""
                    default:
                        return ""
                    }
                }
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                maximumLineCount: 2
                font.pixelSize: Style.subLinePixelSize
            }

            Item {
                Layout.fillWidth: true
                visible: talkReplyMessageSent.text === ""
            }

            EnforcedPlainTextLabel {
                id: talkReplyMessageSent
                objectName: "activityReplySent"
                Layout.maximumWidth: parent.width / 2
                Layout.alignment: Qt.AlignTop | Qt.AlignRight
                visible: text !== ""
                text: root.activityData.messageSent || ""
                horizontalAlignment: Text.AlignRight
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                maximumLineCount: 2
                font.pixelSize: Style.topLinePixelSize
            }
        }

        ActivityItemActions {
            id: activityActions
            objectName: "activityActions"

            Layout.fillWidth: true
            Layout.leftMargin: Style.trayListItemIconSize + Style.trayHorizontalMargin
            Layout.preferredHeight: Style.standardPrimaryButtonHeight
            Layout.alignment: Qt.AlignTop | Qt.AlignRight

            visible: !activityItem.isFileActivityList && linksForActionButtons.length > 0

            displayActions: root.activityData.displayActions === true
            objectType: root.activityData.objectType || ""
            linksForActionButtons: root.activityData.linksForActionButtons || []
            linksContextMenu: root.activityData.linksContextMenu || []
            maxActionButtons: activityItem.flickable.model.sourceModel ? activityItem.flickable.model.sourceModel.maxActionButtons : 0
            flickable: activityItem.flickable
            talkReplyButtonVisible: !root.activityData.messageSent && !activityItem.isTalkReplyOptionVisible

            onTriggerAction: function(actionIndex) {
                activityItem.flickable.model.sourceModel.slotTriggerAction(root.activityData.activityIndex, actionIndex)
            }
            onShowReplyField: activityItem.isTalkReplyOptionVisible = true
        }
    }
}
