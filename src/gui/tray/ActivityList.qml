import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The rows of an account's activity: server activities and notifications with their action
// buttons, and the results of syncs. Every text from a server is shown as plain text.
ScrollView {
    id: root

    property var model: null
    // The list of one item's activities shows no action or dismiss buttons.
    property bool isFileActivityList: false
    property int iconSize: Style.trayListItemIconSize
    property int delegateHorizontalPadding: 0
    readonly property alias listView: activityList
    readonly property alias atYBeginning: activityList.atYBeginning
    property bool scrollingToTop: false

    signal openFile(string filePath)
    signal activityItemClicked(int index)

    readonly property alias count: activityList.count

    function scrollToTop() {
        scrollingToTop = true
    }

    // Repeated upward flicks until the top is reached; a wheel turn ends them. A flick that
    // came to rest short of the top (a slow machine drops its frames) is finished by a jump.
    Timer {
        interval: Style.activityListScrollToTopTimerInterval
        repeat: true
        running: root.scrollingToTop
        property bool flicked: false
        onRunningChanged: flicked = false
        onTriggered: {
            if (activityList.atYBeginning) {
                root.scrollingToTop = false
            } else if (!flicked || activityList.moving) {
                flicked = true
                activityList.flick(0, Style.activityListScrollToTopVelocity)
            } else {
                activityList.positionViewAtBeginning()
            }
        }
    }

    WheelHandler {
        target: activityList
        onWheel: root.scrollingToTop = false
    }

    clip: true
    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

    ListView {
        id: activityList
        objectName: "activityList"
        anchors.fill: parent
        model: SortedActivityListModel {
            sourceModel: root.model
        }
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Activity list")
        keyNavigationEnabled: true
        currentIndex: -1
        spacing: 0
        boundsBehavior: Flickable.StopAtBounds
        // Room below the last row, so that the scroll-to-top button never covers its buttons.
        bottomMargin: contentHeight > height ? scrollToTopButton.height + 2 * Style.smallSpacing : 0

        delegate: ItemDelegate {
            id: row
            objectName: "activityItem_" + index
            width: activityList.width - root.delegateHorizontalPadding * 2
            x: root.delegateHorizontalPadding
            padding: Style.standardSpacing

            readonly property var buttonLinks: model.linksForActionButtons || []
            readonly property var allLinks: model.links || []
            readonly property int activityIndex: model.activityIndex
            readonly property bool isOwnFile: model.isCurrentUserFileActivity && model.openablePath !== ""
            readonly property bool isServerRow: model.type === "Activity" || model.type === "Notification"
            readonly property bool isChatActivity: model.objectType === "chat" || model.objectType === "room"
                                                   || model.objectType === "call"
            readonly property bool isTalkReplyPossible: !!model.conversationToken
            property bool isTalkReplyOptionVisible: !!model.messageSent

            Accessible.role: Accessible.ListItem
            Accessible.name: model.path !== "" && model.displayPath !== "" ? qsTr("Open %1 locally").arg(model.displayPath)
                                                                           : model.message
            Accessible.onPressAction: row.clicked()


            // The button list skips links (a DELETE outside shares): find the link's own index.
            function actionIndexOf(link) {
                for (let i = 0; i < allLinks.length; ++i) {
                    if (allLinks[i].link === link.link && allLinks[i].label === link.label)
                        return i
                }
                return -1
            }

            onClicked: {
                if (isOwnFile) {
                    // Each segment encoded: a "#" or "%" in a file name stays part of the path.
                    root.openFile("file://" + model.openablePath.split("/").map(encodeURIComponent).join("/"))
                } else {
                    root.activityItemClicked(activityIndex)
                }
            }

            contentItem: RowLayout {
                spacing: Style.standardSpacing

                // The file's picture (a thumbnail or its type's icon) with the row's own icon as a
                // badge at its lower right; without a picture the icon alone.
                Item {
                    id: picture
                    objectName: "activityPicture"
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: root.iconSize
                    Layout.preferredHeight: root.iconSize
                    readonly property bool hasThumbnail: !!(model.thumbnail && model.thumbnail.source)

                    Image {
                        objectName: "activityThumbnail"
                        visible: picture.hasThumbnail
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.round(root.iconSize * (1 - Style.thumbnailImageSizeReduction))
                        height: width
                        source: picture.hasThumbnail ? model.thumbnail.source : ""
                        sourceSize.width: 64
                        sourceSize.height: 64
                        fillMode: Image.PreserveAspectFit
                        asynchronous: true
                        cache: true
                    }

                    Image {
                        objectName: "activityIcon"
                        readonly property int size: picture.hasThumbnail ? Math.round(root.iconSize * 0.4)
                                                                         : Math.round(root.iconSize * (1 - Style.thumbnailImageSizeReduction))
                        width: size
                        height: size
                        x: picture.hasThumbnail ? root.iconSize - size : 0
                        y: picture.hasThumbnail ? root.iconSize - size : (root.iconSize - size) / 2
                        source: model.icon ? model.icon + "/" + palette.text : ""
                        sourceSize.width: 64
                        sourceSize.height: 64
                        fillMode: Image.PreserveAspectFit
                        asynchronous: true
                        mipmap: true
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2

                    RowLayout {
                        Layout.fillWidth: true
                        EnforcedPlainTextLabel {
                            objectName: "activitySubject"
                            Layout.fillWidth: true
                            visible: text !== ""
                            // Server rows lead with their subject, sync rows with what happened.
                            text: row.isServerRow ? model.subject : model.message
                            wrapMode: Text.Wrap
                            maximumLineCount: 3
                            font.bold: true
                            color: model.activityTextTitleColor
                        }
                        EnforcedPlainTextLabel {
                            objectName: "activityTime"
                            Layout.alignment: Qt.AlignTop
                            text: model.dateTime
                            opacity: 0.6
                            font.pixelSize: Math.round(row.font.pixelSize * 0.9)
                        }
                        RoundButton {
                            id: fileDetailsButton
                            objectName: "fileDetailsButton"
                            Layout.alignment: Qt.AlignTop
                            // The details view's own list is already about one file.
                            visible: model.showFileDetails && !root.isFileActivityList
                            flat: true
                            implicitWidth: 24
                            implicitHeight: 24
                            padding: 0
                            display: AbstractButton.IconOnly
                            icon.source: "image://svgimage-custom-color/more.svg/" + palette.buttonText
                            icon.width: Style.smallIconSize
                            icon.height: Style.smallIconSize
                            icon.color: "transparent"
                            hoverEnabled: true
                            ToolTip.visible: hovered
                            ToolTip.delay: Qt.styleHints.mousePressAndHoldInterval
                            ToolTip.text: qsTr("Open file details")
                            Accessible.name: qsTr("Open file details")
                            onClicked: Systray.presentShareViewInTray(model.openablePath)
                        }
                        RoundButton {
                            id: dismissButton
                            objectName: "dismissActivityButton"
                            contentItem: EnforcedPlainTextLabel {
                                text: dismissButton.text
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                            }
                            Layout.alignment: Qt.AlignTop
                            visible: model.isDismissable && !root.isFileActivityList
                            flat: true
                            text: "✕"
                            implicitWidth: 24
                            implicitHeight: 24
                            padding: 0
                            Accessible.name: qsTr("Dismiss")
                            onClicked: root.model.slotTriggerDismiss(model.activityIndex)
                        }
                    }

                    EnforcedPlainTextLabel {
                        objectName: "activityMessage"
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: row.isServerRow ? model.message : model.subject
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        opacity: 0.8
                    }

                    EnforcedPlainTextLabel {
                        objectName: "activityLocation"
                        Layout.fillWidth: true
                        visible: text !== "" && text !== model.subject
                        text: model.displayLocation
                        opacity: 0.6
                    }

                    Flow {
                        Layout.fillWidth: true
                        spacing: Style.smallSpacing
                        visible: model.displayActions && !root.isFileActivityList && row.buttonLinks.length > 0

                        Repeater {
                            model: row.buttonLinks
                            delegate: Button {
                                objectName: "activityActionButton_" + index
                                id: actionButton
                                text: modelData.label
                                highlighted: modelData.primary
                                // A server's label is never markup.
                                contentItem: EnforcedPlainTextLabel {
                                    text: actionButton.text
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                    color: actionButton.highlighted ? palette.highlightedText : palette.buttonText
                                }
                                // A reply is written here, not on the server's page.
                                visible: modelData.verb !== "REPLY"
                                         || (!model.messageSent && !row.isTalkReplyOptionVisible)
                                onClicked: {
                                    if (modelData.verb === "REPLY")
                                        row.isTalkReplyOptionVisible = true
                                    else
                                        root.model.slotTriggerAction(row.activityIndex, row.actionIndexOf(modelData))
                                }
                            }
                        }
                    }

                    EnforcedPlainTextLabel {
                        objectName: "activityReplySent"
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: model.messageSent || ""
                        horizontalAlignment: Text.AlignRight
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }

                    Loader {
                        id: replyFieldLoader
                        objectName: "talkReplyFieldLoader"
                        Layout.preferredWidth: Style.talkReplyTextFieldPreferredWidth
                        Layout.preferredHeight: Style.talkReplyTextFieldPreferredHeight
                        active: row.isChatActivity && row.isTalkReplyPossible && !model.messageSent
                        visible: active && row.isTalkReplyOptionVisible
                        sourceComponent: TalkReplyTextField {
                            onSendReply: function(reply) {
                                UserModel.currentUser.sendReplyMessage(row.activityIndex, model.conversationToken,
                                                                       reply, model.messageId)
                                replyFieldLoader.visible = false
                            }
                        }
                    }
                }
            }
        }

        // Back to the newest rows from far down the list.
        RoundButton {
            id: scrollToTopButton
            objectName: "scrollToTopButton"
            parent: root
            z: 1
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: Style.smallSpacing
            hoverEnabled: true
            padding: Style.smallSpacing
            visible: !activityList.atYBeginning && activityList.contentHeight > activityList.height
            icon.source: "image://svgimage-custom-color/chevron-double-up.svg/" + palette.buttonText
            icon.width: Style.activityListButtonIconSize
            icon.height: Style.activityListButtonIconSize
            icon.color: "transparent"
            Accessible.name: qsTr("Scroll to top")
            onClicked: root.scrollToTop()
        }

        EnforcedPlainTextLabel {
            objectName: "noActivitiesLabel"
            anchors.centerIn: parent
            visible: activityList.count === 0
            text: qsTr("No activities yet")
            opacity: 0.7
        }
    }
}
