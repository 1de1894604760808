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
    property int iconSize: 32
    property int delegateHorizontalPadding: 0
    readonly property alias listView: activityList

    clip: true
    contentWidth: availableWidth

    ListView {
        id: activityList
        objectName: "activityList"
        anchors.fill: parent
        model: root.model
        spacing: 0
        boundsBehavior: Flickable.StopAtBounds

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

            // The button list skips links (a DELETE outside shares): find the link's own index.
            function actionIndexOf(link) {
                for (let i = 0; i < allLinks.length; ++i) {
                    if (allLinks[i].link === link.link && allLinks[i].label === link.label)
                        return i
                }
                return -1
            }

            onClicked: root.model.slotTriggerDefaultAction(activityIndex)

            contentItem: RowLayout {
                spacing: Style.standardSpacing

                Image {
                    objectName: "activityIcon"
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: root.iconSize
                    Layout.preferredHeight: root.iconSize
                    source: model.thumbnail && model.thumbnail.source ? model.thumbnail.source : model.icon
                    sourceSize.width: root.iconSize
                    sourceSize.height: root.iconSize
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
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
                            text: model.subject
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
                        text: model.message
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
                                onClicked: root.model.slotTriggerAction(row.activityIndex, row.actionIndexOf(modelData))
                            }
                        }
                    }
                }
            }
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
