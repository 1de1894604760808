import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient

// The action buttons of one activity: one text button per link the model offers as a button.
// A reply is written in the row itself, not on the server's page.
RowLayout {
    id: root

    property string objectType: ""
    property var linksForActionButtons: []
    property var linksContextMenu: []
    property bool displayActions: false
    property color moreActionsButtonColor: palette.base
    property int maxActionButtons: 0
    property Flickable flickable
    property bool talkReplyButtonVisible: true

    signal triggerAction(int actionIndex)
    signal showReplyField()

    // The model leaves some links out of the buttons (a DELETE outside shares): the server's
    // action is found by the link's place in the row's full list.
    function actionIndexOf(link) {
        const allLinks = model.links || []
        for (let i = 0; i < allLinks.length; ++i) {
            if (allLinks[i].link === link.link && allLinks[i].label === link.label && allLinks[i].verb === link.verb)
                return i
        }
        return -1
    }

    spacing: Style.smallSpacing

    // Keeps the buttons at the right.
    Item {
        Layout.fillWidth: true
    }

    Repeater {
        model: root.linksForActionButtons

        delegate: Button {
            id: activityActionButton
            objectName: "activityActionButton_" + index

            readonly property bool isTalkReplyButton: modelData.verb === "REPLY"

            Layout.alignment: Qt.AlignTop | Qt.AlignRight
            hoverEnabled: true
            padding: Style.smallSpacing
            display: AbstractButton.TextOnly
            text: modelData.label
            highlighted: modelData.primary === true
            icon.source: modelData.imageSource ? modelData.imageSource + Style.adjustedCurrentUserHeaderColor : ""
            visible: !isTalkReplyButton || root.talkReplyButtonVisible

            // A server's label is never markup.
            contentItem: EnforcedPlainTextLabel {
                text: activityActionButton.text
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: activityActionButton.highlighted ? palette.highlightedText : palette.buttonText
            }

            onClicked: {
                if (isTalkReplyButton)
                    root.showReplyField()
                else
                    root.triggerAction(root.actionIndexOf(modelData))
            }
        }
    }
}
