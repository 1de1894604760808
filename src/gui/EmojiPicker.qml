import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.corvath.desktopclient
import "tray"

ColumnLayout {
    id: picker

    signal chosen(string emoji)

    spacing: 0

    property alias emojiModel: emojiModel

    FontMetrics {
        id: metrics
    }

    // The colour emoji font where the desktop has one, larger than the text: the text font's own
    // outline emoji would otherwise stand beside colour ones from the fallback.
    readonly property font emojiFont: Qt.font({ family: "Noto Color Emoji", pixelSize: Math.round(metrics.height * 1.25) })

    EmojiModel {
        id: emojiModel
    }

    ListView {
        id: headerLayout
        objectName: "emojiCategories"
        Layout.fillWidth: true
        Layout.margins: 1
        implicitWidth: contentItem.childrenRect.width
        implicitHeight: metrics.height * 2

        orientation: ListView.Horizontal
        model: emojiModel.emojiCategoriesModel

        delegate: ItemDelegate {
            id: headerDelegate
            objectName: "emojiCategory_" + model.label
            width: metrics.height * 2
            height: headerLayout.height
            // A cell is two lines high and wide: a style's padding (twelve pixels a side in some)
            // would leave the emoji no room, and the label would elide it to nothing.
            padding: 0

            background: Rectangle {
                color: palette.highlight
                radius: Style.slightlyRoundedButtonRadius
                visible: headerDelegate.ListView.isCurrentItem || headerDelegate.highlighted || headerDelegate.checked
                         || headerDelegate.down || headerDelegate.hovered
            }

            contentItem: EnforcedPlainTextLabel {
                objectName: "emojiCategoryLabel"
                font: picker.emojiFont
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: emoji
            }

            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: Style.thickBorderWidth
                visible: headerDelegate.ListView.isCurrentItem
                color: palette.dark
            }

            onClicked: emojiModel.setCategory(label)
        }
    }

    Rectangle {
        Layout.fillWidth: true
        height: Style.normalBorderWidth
        color: palette.dark
    }

    GridView {
        id: emojiView
        objectName: "emojiGrid"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: metrics.height * 8
        Layout.margins: Style.normalBorderWidth

        cellWidth: metrics.height * 2
        cellHeight: metrics.height * 2

        boundsBehavior: Flickable.DragOverBounds
        clip: true

        model: emojiModel.model

        delegate: ItemDelegate {
            id: emojiDelegate
            objectName: "emojiCell"
            width: metrics.height * 2
            height: metrics.height * 2
            padding: 0

            background: Rectangle {
                color: palette.highlight
                radius: Style.slightlyRoundedButtonRadius
                visible: emojiDelegate.ListView.isCurrentItem || emojiDelegate.highlighted || emojiDelegate.checked
                         || emojiDelegate.down || emojiDelegate.hovered
            }

            contentItem: EnforcedPlainTextLabel {
                objectName: "emojiCellLabel"
                font: picker.emojiFont
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: modelData === undefined ? "" : modelData.unicode
            }

            onClicked: {
                picker.chosen(modelData.unicode);
                emojiModel.emojiUsed(modelData);
            }
        }

        ScrollBar.vertical: ScrollBar {}
    }

    EnforcedPlainTextLabel {
        objectName: "noRecentEmojis"
        text: qsTr("No recent emojis")
        parent: emojiView
        anchors.centerIn: parent
        width: parent.width * 0.8
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.bold: true
        visible: emojiView.count === 0
    }
}
