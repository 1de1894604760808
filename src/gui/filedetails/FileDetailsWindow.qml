import QtQuick
import QtQuick.Window
import QtQuick.Controls
import com.corvath.desktopclient

// The window of one synced item: its details, activities and shares.
ApplicationWindow {
    id: root
    objectName: "fileDetailsWindow"

    property var accountState: ({})
    property string localPath: ""

    width: 400
    height: 500
    minimumWidth: 300
    minimumHeight: 300

    LayoutMirroring.enabled: Application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    title: qsTr("File details of %1 · %2").arg(fileDetailsView.fileName).arg(Systray.windowTitle)

    FileDetailsView {
        id: fileDetailsView
        anchors.fill: parent
        accountState: root.accountState
        localPath: root.localPath
    }
}
