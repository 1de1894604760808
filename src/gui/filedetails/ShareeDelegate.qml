import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.corvath.desktopclient
import "../tray"

// One suggested recipient; its name is server text and shown as it stands.
ItemDelegate {
    id: root
    objectName: "shareeDelegate"

    enabled: model.type !== Sharee.LookupServerSearchResults
    hoverEnabled: enabled

    contentItem: RowLayout {
        spacing: Style.standardSpacing
        Image {
            objectName: "shareeIcon"
            visible: source.toString() !== ""
            Layout.preferredWidth: shareeName.implicitHeight
            Layout.preferredHeight: shareeName.implicitHeight
            sourceSize.width: shareeName.implicitHeight
            sourceSize.height: shareeName.implicitHeight
            source: model.icon ? model.icon : ""
        }
        EnforcedPlainTextLabel {
            id: shareeName
            objectName: "shareeName"
            Layout.fillWidth: true
            text: model.display
            elide: Text.ElideRight
        }
    }
}
