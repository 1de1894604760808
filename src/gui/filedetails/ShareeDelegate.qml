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
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            sourceSize.width: 20
            sourceSize.height: 20
            // Recipients the server sent no icon for get the icon of their kind.
            readonly property string kindIcon: model.type === Sharee.Group ? "group.svg"
                : model.type === Sharee.Email ? "email.svg"
                : model.type === Sharee.Room ? "chat-room.svg"
                : model.type === Sharee.Federated ? "external.svg" : "user.svg"
            source: model.icon ? model.icon : "image://svgimage-custom-color/" + kindIcon + "/" + palette.windowText
        }
        EnforcedPlainTextLabel {
            objectName: "shareeName"
            Layout.fillWidth: true
            text: model.display
            elide: Text.ElideRight
        }
    }
}
