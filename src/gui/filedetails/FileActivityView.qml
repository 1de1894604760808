import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.corvath.desktopclient
import "../tray"

// The activities of one item: rows without action buttons, their texts as plain text.
ListView {
    id: root
    objectName: "fileActivityView"

    property alias localPath: activityModel.localPath
    property alias accountState: activityModel.accountState
    property int iconSize: 32
    property int delegateHorizontalPadding: 0
    readonly property bool isFileActivityList: true

    clip: true
    spacing: Style.smallSpacing
    model: FileActivityListModel {
        id: activityModel
    }

    ScrollBar.vertical: ScrollBar {}

    delegate: ColumnLayout {
        width: ListView.view.width - root.delegateHorizontalPadding * 2
        x: root.delegateHorizontalPadding
        spacing: 2
        EnforcedPlainTextLabel {
            objectName: "fileActivitySubject"
            Layout.fillWidth: true
            text: model.subject
            wrapMode: Text.Wrap
        }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            text: model.dateTime ?? ""
            color: palette.placeholderText
            font.pixelSize: 11
            elide: Text.ElideRight
        }
    }

    EnforcedPlainTextLabel {
        objectName: "noActivitiesLabel"
        anchors.centerIn: parent
        visible: root.count === 0
        text: qsTr("No activities yet")
        color: palette.placeholderText
    }
}
