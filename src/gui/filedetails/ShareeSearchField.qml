import QtQuick
import QtQuick.Controls
import Style
import com.corvath.desktopclient
import "../tray"

// A search field for recipients with a list of suggestions below it.
TextField {
    id: root

    signal shareeSelected(var sharee)

    property var accountState: ({})
    property bool shareItemIsFolder: false
    property var shareeBlocklist: ({})
    readonly property bool isShareeFetchOngoing: shareeModel.fetchOngoing
    readonly property alias shareeModel: shareeModel

    function updatePopup() {
        if (shareeListView.count > 0 && activeFocus)
            suggestionsPopup.open();
        else
            suggestionsPopup.close();
    }

    implicitHeight: Math.max(Style.talkReplyTextFieldPreferredHeight, contentHeight)
    leftPadding: searchIcon.width + Style.smallSpacing * 2
    rightPadding: clearButton.visible ? clearButton.width + Style.smallSpacing : Style.smallSpacing
    placeholderText: enabled ? qsTr("Search for users or groups…") : qsTr("Sharing is not available for this folder")
    selectByMouse: true

    onActiveFocusChanged: updatePopup()
    onTextChanged: updatePopup()

    Keys.onPressed: event => {
        if (suggestionsPopup.visible) {
            if (event.key === Qt.Key_Escape) {
                suggestionsPopup.close();
                shareeListView.currentIndex = -1;
                event.accepted = true;
            } else if (event.key === Qt.Key_Up) {
                shareeListView.decrementCurrentIndex();
                event.accepted = true;
            } else if (event.key === Qt.Key_Down) {
                shareeListView.incrementCurrentIndex();
                event.accepted = true;
            } else if ((event.key === Qt.Key_Enter || event.key === Qt.Key_Return) && shareeListView.currentItem) {
                shareeListView.currentItem.choose();
                event.accepted = true;
            }
        } else if (event.key === Qt.Key_Down && shareeListView.count > 0) {
            suggestionsPopup.open();
            event.accepted = true;
        }
    }

    ShareeModel {
        id: shareeModel
        accountState: root.accountState
        shareItemIsFolder: root.shareItemIsFolder
        searchString: root.text
        shareeBlocklist: root.shareeBlocklist
    }

    Image {
        id: searchIcon
        anchors.left: parent.left
        anchors.leftMargin: Style.smallSpacing
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        visible: !shareeModel.fetchOngoing
        sourceSize.width: 16
        sourceSize.height: 16
        source: "image://svgimage-custom-color/search.svg/" + root.placeholderTextColor
    }
    CVBusyIndicator {
        objectName: "shareeBusyIndicator"
        color: root.placeholderTextColor
        anchors.fill: searchIcon
        visible: shareeModel.fetchOngoing
        running: visible
    }
    Button {
        id: clearButton
        objectName: "shareeClearButton"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        height: parent.height
        width: height
        flat: true
        visible: root.text !== ""
        icon.source: "image://svgimage-custom-color/clear.svg/" + root.placeholderTextColor
        onClicked: root.text = ""
    }

    Popup {
        id: suggestionsPopup
        objectName: "shareeSuggestions"
        y: root.height
        width: root.width
        // The rows stay inside the frame.
        padding: Style.normalBorderWidth
        closePolicy: Popup.CloseOnPressOutsideParent
        background: Rectangle {
            color: palette.base
            // Mid grey in light and dark schemes alike, so the list stands apart from the rows below it.
            border.color: palette.placeholderText
            border.width: Style.normalBorderWidth
            radius: Style.slightlyRoundedButtonRadius
        }
        height: Math.min(shareeListView.contentHeight + 2 * padding, root.Window.height - root.mapToItem(null, 0, root.height).y)

        contentItem: ListView {
            id: shareeListView
            objectName: "shareeList"
            clip: true
            model: shareeModel
            currentIndex: -1
            highlightFollowsCurrentItem: false
            onCountChanged: root.updatePopup()
            ScrollBar.vertical: ScrollBar {
                policy: shareeListView.contentHeight > suggestionsPopup.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            delegate: ShareeDelegate {
                width: shareeListView.width
                highlighted: ListView.isCurrentItem
                function choose() {
                    if (model.type === Sharee.LookupServerSearch) {
                        shareeListView.currentIndex = -1;
                        shareeModel.searchGlobally();
                    } else {
                        root.shareeSelected(model.sharee);
                        suggestionsPopup.close();
                        root.text = "";
                    }
                }
                onHoveredChanged: if (hovered && enabled) {
                    const y = shareeListView.contentY;
                    shareeListView.currentIndex = index;
                    shareeListView.contentY = y;
                }
                onClicked: choose()
            }
        }
    }
}
