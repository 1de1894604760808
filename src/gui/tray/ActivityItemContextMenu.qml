import QtQuick
import QtQuick.Controls

// The further actions of an activity, beyond those shown as buttons.
AutoSizingMenu {
    id: root

    property int maxActionButtons: 0
    property var linksContextMenu: []

    signal menuEntryTriggered(int index)

    Instantiator {
        model: root.linksContextMenu

        delegate: MenuItem {
            objectName: "activityContextMenuItem_" + index
            text: modelData.label
            onTriggered: root.menuEntryTriggered(modelData.actionIndex)
        }
        onObjectAdded: function(index, object) { root.insertItem(index, object) }
        onObjectRemoved: function(index, object) { root.removeItem(object) }
    }
}
