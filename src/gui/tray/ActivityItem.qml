import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// One row of the activity list: its content, where the row's folder lies as a tool tip, and
// for chat messages the field to answer in.
ItemDelegate {
    id: activityItem

    property Flickable flickable
    property int iconSize: Style.trayListItemIconSize
    property bool isFileActivityList: false

    readonly property bool isChatActivity: model.objectType === "chat" || model.objectType === "room"
                                           || model.objectType === "call"
    readonly property bool isTalkReplyPossible: !!model.conversationToken
    property bool isTalkReplyOptionVisible: !!model.messageSent

    padding: Style.standardSpacing
    // The list makes the hovered row its current one, and the row shows its folder.
    hoverEnabled: true

    Accessible.role: Accessible.ListItem
    Accessible.name: model.path !== "" && model.displayPath !== "" ? qsTr("Open %1 locally").arg(model.displayPath)
                                                                   : model.message
    Accessible.onPressAction: activityItem.clicked()

    // The location is worked out when the row is read: whether a file is there locally may change
    // without the row being told. Read anew on each hover, text and visibility from the same
    // reading, so the tip never shows a bare "In".
    CVToolTip {
        objectName: "activityLocationToolTip"
        visible: activityItem.hovered && !activityContent.childHovered && text !== ""
        text: activityItem.hovered && model.displayLocation ? qsTr("In %1").arg(model.displayLocation) : ""
    }

    contentItem: ColumnLayout {
        spacing: Style.smallSpacing

        ActivityItemContent {
            id: activityContent
            objectName: "activityItemContent"
            Layout.fillWidth: true
            Layout.minimumHeight: Style.minActivityHeight
            showDismissButton: model.isDismissable
            activityData: model
            activity: model.activity
            iconSize: activityItem.iconSize
            onDismissButtonClicked: activityItem.flickable.model.sourceModel.slotTriggerDismiss(model.activityIndex)
        }

        Loader {
            id: talkReplyTextFieldLoader
            objectName: "talkReplyFieldLoader"
            Layout.preferredWidth: Style.talkReplyTextFieldPreferredWidth
            Layout.preferredHeight: Style.talkReplyTextFieldPreferredHeight
            Layout.leftMargin: Style.trayListItemIconSize + Style.trayHorizontalMargin
            active: activityItem.isChatActivity && activityItem.isTalkReplyPossible && !model.messageSent
            // An inactive loader would still take its room in the row.
            visible: active && activityItem.isTalkReplyOptionVisible

            sourceComponent: TalkReplyTextField {
                onSendReply: function(reply) {
                    UserModel.currentUser.sendReplyMessage(model.activityIndex, model.conversationToken,
                                                           reply, model.messageId)
                    talkReplyTextFieldLoader.visible = false
                }
            }
        }
    }
}
