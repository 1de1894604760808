import QtQuick
import com.corvath.desktopclient
import "../tray"

// The activities of one item, in the tray's activity list without its action buttons.
ActivityList {
    id: root
    objectName: "fileActivityView"

    property alias localPath: activityModel.localPath
    property alias accountState: activityModel.accountState

    isFileActivityList: true
    onOpenFile: function(filePath) { Qt.openUrlExternally(filePath) }
    onActivityItemClicked: function(index) { activityModel.slotTriggerDefaultAction(index) }
    model: FileActivityListModel {
        id: activityModel
    }
}
